// The stack's per-packet work on the receive path (goal: 100,000 link packets/s of 400
// bytes): parsing and hashing, the transport's filters and dispatch, and the link token.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "rns/crypto.h"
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
    std::uint64_t serial = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bytes raw = link_packet(size, ++serial);
        state.ResumeTiming();
        transport.inbound(std::move(raw), *interface);
    }
    if (links->packets != serial) state.SkipWithError("packets were lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransportInboundLinkPacket)->Arg(400);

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

}  // namespace

BENCHMARK_MAIN();
