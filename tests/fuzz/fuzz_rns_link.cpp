/*
 * Drives link and routing code with one peer packet per input, against a stack built on the first
 * call and kept for all later ones. Setup replays a peer's announce into the local transport and
 * then opens a link to that peer. Nothing is carried back to the peer, so it never answers the
 * request. There are no traps here: failures show only as crashes or sanitizer reports.
 */
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rns/link.h"
#include "rns/routing.h"

using namespace vesk::rns;

namespace {

// Keeps what the stack sends; never offline.
class Capture final : public Interface {
public:
    std::string name() const override { return "Capture"; }
    std::size_t hw_mtu() const override { return 8192; }
    std::uint64_t bitrate() const override { return 10'000'000; }
    bool is_online() const override { return true; }
    bool send(Bytes raw) override {
        // Bounds memory: packets past the 64th are dropped, yet still reported as sent.
        if (sent.size() < 64) sent.push_back(std::move(raw));
        return true;
    }
    void start(const boost::asio::any_io_executor&) override {}
    void stop() override {}
    // The inbound side: hands bytes to the stack as if they had arrived on this interface.
    void hear(Bytes raw) { deliver(std::move(raw)); }
    std::vector<Bytes> sent;
};

// A transport node with a destination that accepts links, an outbound link waiting for its
// proof, and the link handler and router both listening: every link and routing path that
// peer bytes can reach.
struct Stack {
    Transport transport{Identity::generate()};
    Transport peer{Identity::generate()};
    std::shared_ptr<LinkLayer> links;
    std::shared_ptr<TransportRouter> router;
    std::shared_ptr<Capture> wire = std::make_shared<Capture>();
    std::shared_ptr<Capture> peer_wire = std::make_shared<Capture>();

    Stack() {
        LinkConfig config;
        config.max_links = 32;
        links = LinkLayer::attach(transport, config);
        RoutingConfig routing;
        routing.max_link_entries = 32;
        routing.max_reverse_entries = 32;
        router = TransportRouter::attach(transport, routing);
        transport.add_interface(wire);
        peer.add_interface(peer_wire);
        auto ours = *Destination::create(transport.identity(), Direction::In,
                                         DestinationType::Single, "fuzz", {"ours"});
        ours->set_proof_strategy(ProofStrategy::ProveAll);
        (void)transport.register_destination(ours);
        auto theirs = *Destination::create(peer.identity(), Direction::In, DestinationType::Single,
                                           "fuzz", {"theirs"});
        (void)peer.register_destination(theirs);
        (void)peer.announce(theirs->hash());
        // Must come before the open below, which needs what the announce tells about the
        // destination.
        for (auto& raw : peer_wire->sent) wire->hear(raw);
        (void)links->open(theirs->hash());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Stack stack;
    if (size == 0) return 0;
    // A leading zero tests the RTT parser alone and leaves the stack untouched; any other value
    // sends the rest in as a packet.
    if (data[0] == 0) {
        (void)unpack_rtt(ByteView(data + 1, size - 1));
        return 0;
    }
    // Emptied for each input, so the cap on kept packets starts afresh.
    stack.wire->sent.clear();
    stack.wire->hear(Bytes(data + 1, data + size));
    // Periodic work runs right after the packet, on whatever state it left behind.
    stack.router->tick();
    stack.links->tick();
    return 0;
}
