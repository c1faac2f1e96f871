/*
 * Tests announce validation in two ways on each input: directly, on a packet built with a
 * well-formed announce header, then through a transport that takes the untouched bytes. A broken
 * rule ends in a trap, which the fuzzer sees as a crash. The transport outlives each input, so a
 * failure there can depend on inputs that came before.
 */
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rns/announce.h"
#include "rns/transport.h"

using namespace vesk::rns;

namespace {

// Takes whatever the transport sends and drops it.
class Sink : public Interface {
public:
    std::string name() const override { return "Sink"; }
    std::size_t hw_mtu() const override { return 1064; }
    std::uint64_t bitrate() const override { return 10'000'000; }
    bool is_online() const override { return true; }
    bool send(Bytes) override { return true; }
    void start(const boost::asio::any_io_executor&) override {}
    void stop() override {}
};

struct Stack {
    // Declared before the transport, which is constructed from it; members initialise in
    // declaration order.
    Identity identity = Identity::generate();
    Transport transport{identity};
    std::shared_ptr<Sink> sink = std::make_shared<Sink>();
    Stack() {
        transport.add_interface(sink);
        auto destination = Destination::create(identity, Direction::In, DestinationType::Single,
                                               "vesk", {"node", "state"});
        (*destination)->set_proof_strategy(ProofStrategy::ProveAll);
        (void)transport.register_destination(*destination);
    }
};

}  // namespace

// The input is the payload of an announce (first byte: with or without ratchet), and, as a
// whole, a raw packet handed to a transport.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Stack stack;
    if (size == 0) return 0;
    PacketHeader header;
    header.packet_type = PacketType::Announce;
    // Only the lowest bit counts: 0x03 sets the flag, 0x02 clears it.
    header.context_flag = (data[0] & 1) != 0;
    auto packet = Packet::pack(header, ByteView(data + 1, size - 1), 1 << 16);
    if (packet) {
        auto valid = validate_announce(*packet);
        if (valid) {
            if (destination_hash(valid->name_hash, valid->identity.hash()) != valid->destination) {
                __builtin_trap();
            }
            // Must agree both ways: no ratchet without the flag, no flag without a ratchet.
            if (valid->ratchet.has_value() != header.context_flag) __builtin_trap();
        }
    }
    stack.transport.inbound(Bytes(data, data + size), *stack.sink);
    if (stack.transport.stats().paths > stack.transport.config().max_paths) __builtin_trap();
    return 0;
}
