// The stack's per-packet work on the receive path (goal: 100,000 link packets/s of 400
// bytes): parsing and hashing, the transport's filters and dispatch, and the link token.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/link.h"
#include "rns/packet.h"
#include "rns/transport.h"

namespace {

using namespace vesk::rns;

class NullInterface : public Interface {
public:
    std::string name() const override { return "Null"; }
    std::size_t hw_mtu() const override { return 8192; }
    std::uint64_t bitrate() const override { return 10'000'000; }
    bool is_online() const override { return true; }
    bool send(Bytes) override { return true; }
    void start(const boost::asio::any_io_executor&) override {}
    void stop() override {}
};

class CountingLinks : public LinkHandler {
public:
    void link_request(const Packet&, const std::shared_ptr<Destination>&,
                      const std::shared_ptr<Interface>&) override {}
    void link_packet(const Packet&, const std::shared_ptr<Interface>&) override { ++packets; }
    std::uint64_t packets = 0;
};

// A link data packet of `size` bytes whose payload carries `serial`, so that no two are
// duplicates.
Bytes link_packet(std::size_t size, std::uint64_t serial) {
    PacketHeader header;
    header.destination_type = DestinationType::Link;
    header.destination = TruncatedHash{0x80, 0x86};
    Bytes data(size - header_minsize, 0x5a);
    std::memcpy(data.data(), &serial, sizeof serial);
    return Packet::pack(header, data, 1 << 16)->raw();
}

void BM_PacketUnpack(benchmark::State& state) {
    const Bytes raw = link_packet(static_cast<std::size_t>(state.range(0)), 1);
    for (auto _ : state) {
        auto packet = Packet::unpack(raw);
        benchmark::DoNotOptimize(packet->hash());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketUnpack)->Arg(400);

void BM_TransportInboundLinkPacket(benchmark::State& state) {
    Transport transport(Identity::generate());
    auto interface = std::make_shared<NullInterface>();
    auto links = std::make_shared<CountingLinks>();
    transport.add_interface(interface);
    transport.set_link_handler(links);
    const auto size = static_cast<std::size_t>(state.range(0));
    // Packets are made 1,000 at a time outside the timing; long runs pass the packet-hash
    // list's bound, so its turnover is part of the figure.
    constexpr int batch = 1000;
    std::vector<Bytes> raws(batch);
    std::uint64_t serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& raw : raws) raw = link_packet(size, ++serial);
        state.ResumeTiming();
        for (auto& raw : raws) transport.inbound(std::move(raw), *interface);
    }
    if (links->packets != serial) state.SkipWithError("packets were lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(serial));
}
BENCHMARK(BM_TransportInboundLinkPacket)->Arg(400)->MinTime(2);

void BM_TokenEncrypt(benchmark::State& state) {
    crypto::Token token(crypto::random_array<64>());
    const Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x33);
    for (auto _ : state) benchmark::DoNotOptimize(token.encrypt(plaintext));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenEncrypt)->Arg(350);

void BM_TokenDecrypt(benchmark::State& state) {
    crypto::Token token(crypto::random_array<64>());
    const Bytes sealed = token.encrypt(Bytes(static_cast<std::size_t>(state.range(0)), 0x33));
    for (auto _ : state) benchmark::DoNotOptimize(token.decrypt(sealed));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenDecrypt)->Arg(350);

// One end of an in-memory pair at the TCP link MTU: sent packets wait for pump(), so a whole
// exchange runs on the benchmark's thread.
class QueueInterface : public Interface {
public:
    std::string name() const override { return "Queue"; }
    std::size_t hw_mtu() const override { return 8192; }
    std::uint64_t bitrate() const override { return 10'000'000; }
    bool is_online() const override { return true; }
    bool send(Bytes raw) override {
        std::scoped_lock lock(mutex_);
        peer_->inbox_.push_back(std::move(raw));
        return true;
    }
    void start(const boost::asio::any_io_executor&) override {}
    void stop() override {}

    // Delivers what the peer sent; returns how many packets arrived.
    std::size_t pump() {
        std::size_t delivered = 0;
        for (;;) {
            Bytes raw;
            {
                std::scoped_lock lock(peer_->mutex_);
                if (inbox_.empty()) return delivered;
                raw = std::move(inbox_.front());
                inbox_.pop_front();
            }
            deliver(std::move(raw));
            ++delivered;
        }
    }

    static void connect(QueueInterface& a, QueueInterface& b) {
        a.peer_ = &b;
        b.peer_ = &a;
    }

private:
    QueueInterface* peer_ = nullptr;
    std::mutex mutex_;  // of the sender: guards the peer's inbox
    std::deque<Bytes> inbox_;
};

// Two stacks with an established link from `a` to a destination of `b`.
struct LinkedPair {
    LinkedPair() {
        QueueInterface::connect(*if_a, *if_b);
        a.add_interface(if_a);
        b.add_interface(if_b);
        sink = *Destination::create(b.identity(), Direction::In, DestinationType::Single, "bench",
                                    {"sink"});
        (void)b.register_destination(sink);
        (void)b.announce(sink->hash());
        pump();
        link = *links_a->open(sink->hash());
        pump();
    }
    void pump() {
        while (if_a->pump() + if_b->pump() != 0) {
        }
    }

    Transport a{Identity::generate()};
    Transport b{Identity::generate()};
    std::shared_ptr<QueueInterface> if_a = std::make_shared<QueueInterface>();
    std::shared_ptr<QueueInterface> if_b = std::make_shared<QueueInterface>();
    std::shared_ptr<LinkLayer> links_a = LinkLayer::attach(a);
    std::shared_ptr<LinkLayer> links_b = LinkLayer::attach(b);
    std::shared_ptr<Destination> sink;
    std::shared_ptr<Link> link;
};

// The whole per-packet work of both stacks for one 400-byte link packet, without sockets:
// encrypt, pack and hash, the sender's transport, then the receiver's filters, link lookup,
// decryption and the data event.
void BM_LinkDataPacket(benchmark::State& state) {
    LinkedPair pair;
    if (!pair.link->is_established()) {
        state.SkipWithError("link did not come up");
        return;
    }
    std::uint64_t heard = 0;
    auto subscription = pair.b.on_link_event([&](const LinkEvent& event) {
        if (event.kind == LinkEvent::Kind::Data) ++heard;
    });
    const Bytes payload(static_cast<std::size_t>(state.range(0)), 0x44);
    for (auto _ : state) {
        (void)pair.link->send(payload);
        pair.if_b->pump();
    }
    if (heard != static_cast<std::uint64_t>(state.iterations())) {
        state.SkipWithError("packets were lost");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkDataPacket)->Arg(400);

}  // namespace

BENCHMARK_MAIN();
