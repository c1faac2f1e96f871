// Throughput of the stack's TCP interface over loopback (goal: 100,000 packets/s of 400 bytes)
// and of the HDLC deframer alone.
#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "rns/hdlc.h"
#include "rns/tcp_interface.h"

namespace {

namespace asio = boost::asio;
using namespace vesk::rns;

// Times packets sent from a TCP client interface to a server interface over loopback, and HDLC
// frames parsed and built in memory. In the TCP run two threads serve one io_context while the
// benchmark's thread sends and then waits on an atomic counter raised by the server's receive
// callback. The HDLC runs use one thread and input prepared before the timed loop, so their
// figures hold framing work alone.
Bytes packet(std::size_t size) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7);
    return out;
}

void BM_TcpClientToServer(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    asio::io_context context;
    // Keeps run() from returning while nothing is pending yet; without it both threads could end
    // before the server starts.
    auto work = asio::make_work_guard(context);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { context.run(); });

    std::atomic<std::uint64_t> received{0};
    std::atomic<Interface*> peer{nullptr};
    auto server = std::make_shared<TcpServerInterface>(
        TcpServerOptions{.listen_ip = "127.0.0.1", .listen_port = 0});
    InterfaceEvents events;
    events.received = [&](Bytes, Interface&) { received.fetch_add(1, std::memory_order_relaxed); };
    events.spawned = [&](std::shared_ptr<Interface> p) { peer = p.get(); };
    server->set_events(events);
    server->start(context.get_executor());
    TcpClientOptions options;
    options.host = "127.0.0.1";
    options.port = server->local_port();
    auto client = std::make_shared<TcpClientInterface>(options);
    client->start(context.get_executor());
    while (!client->is_online() || peer.load() == nullptr) std::this_thread::yield();

    const auto raw = packet(size);
    std::uint64_t sent = 0;
    for (auto _ : state) {
        constexpr int batch = 10000;
        for (int i = 0; i < batch; ++i) {
            // A refused send means the queue is full: let the writer catch up.
            while (!client->send(raw)) std::this_thread::yield();
        }
        // The running total, not the batch, is the target: the second iteration waits for 20,000,
        // so its time includes delivery and not just queueing.
        sent += batch;
        while (received.load(std::memory_order_relaxed) < sent) std::this_thread::yield();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(sent));
    state.SetBytesProcessed(static_cast<std::int64_t>(sent * size));

    client->stop();
    server->stop();
    // run() can return only once the guard is gone, and the join must come before the locals that
    // the callbacks capture are destroyed.
    work.reset();
    for (auto& t : threads) t.join();
}
BENCHMARK(BM_TcpClientToServer)->Arg(400)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_HdlcDeframe(benchmark::State& state) {
    Bytes stream;
    // The i * 7 pattern gives 0x7E at i = 18 and 274 and 0x7D at 91 and 347, so each packet holds
    // four bytes that HDLC escapes.
    for (int i = 0; i < 1000; ++i) hdlc::append_frame(packet(400), stream);
    std::vector<Bytes> frames;
    for (auto _ : state) {
        HdlcDeframer deframer(tcp_max_frame);
        deframer.feed(stream, frames);
        benchmark::DoNotOptimize(frames.data());
        frames.clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
    // Counts framed bytes, so the rate is a little above the payload rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_HdlcDeframe);

// What a writer's batch costs to build: 1,000 frames of encrypted-looking (random) data.
void BM_HdlcAppendFrame(benchmark::State& state) {
    Bytes raw(483);
    // Xorshift needs a nonzero start, as zero would stay zero; the fixed seed gives the same bytes
    // in every run.
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (auto& b : raw) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = static_cast<std::uint8_t>(x);
    }
    Bytes batch;
    for (auto _ : state) {
        batch.clear();
        for (int i = 0; i < 1000; ++i) hdlc::append_frame(raw, batch);
        benchmark::DoNotOptimize(batch.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1000 * 483);
}
BENCHMARK(BM_HdlcAppendFrame);

}  // namespace

BENCHMARK_MAIN();
