// Encode and decode rates of the zmp codec next to a plain memcpy of the same size (goal: byte
// block payloads decode within 4x of memcpy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "mesh/zmp.h"

namespace {

using namespace vesk::mesh;
using vesk::Bytes;

// Builds the same payload for the same count, so the Memcpy, Encode and Decode runs of a group all
// work on equal bytes. Record 2 gets the key "player:2:position", the value
// {"x":6,"y":12,"zone":"n1"} and the time 1700000002; keys and values grow with the digits of i,
// so the encoded size is not a fixed multiple of the count.
SyncStatePayload state_payload(std::size_t records) {
    SyncStatePayload payload;
    payload.origin = std::string(32, 'a');
    for (std::size_t i = 0; i < records; ++i) {
        payload.states.push_back({"player:" + std::to_string(i) + ":position",
                                  "{\"x\":" + std::to_string(i * 3) + ",\"y\":12,\"zone\":\"n1\"}",
                                  0, 1700000000 + static_cast<std::int64_t>(i)});
    }
    return payload;
}

// The narrowing cast keeps the low 8 bits of i * 7: byte 36 is 252 and byte 37 is 259 - 256 = 3.
// The pattern repeats every 256 bytes.
GatewayTunnelPayload data_frame(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    return {42, TunnelData{std::move(data)}};
}

// Both buffers are allocated before the loop, so only the copy is timed.
void memcpy_of(benchmark::State& state, std::size_t size) {
    const Bytes source(size, 0x5a);
    Bytes target(size);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), size);
        benchmark::DoNotOptimize(target.data());
        // Makes the compiler treat the copied bytes as read by someone; without it the repeated
        // memcpy could be optimized away.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SyncState1000_Memcpy(benchmark::State& state) {
    // Measures the baseline on the encoded length, the same byte count the Encode and Decode rates
    // are computed from.
    memcpy_of(state, state_payload(1000).to_bytes().size());
}

void BM_SyncState1000_Encode(benchmark::State& state) {
    const auto payload = state_payload(1000);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = payload.to_bytes();
        // The length is known only once encoded. The payload never changes, so the last pass's
        // value holds for all iterations.
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_SyncState1000_Decode(benchmark::State& state) {
    const auto bytes = state_payload(1000).to_bytes();
    for (auto _ : state) {
        // The decoded result is built and destroyed within each pass, so its allocations and their
        // release count towards the time.
        auto decoded = SyncStatePayload::from_bytes(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_TunnelData4K_Memcpy(benchmark::State& state) {
    memcpy_of(state, data_frame(4096).to_bytes().size());
}

void BM_TunnelData4K_Encode(benchmark::State& state) {
    const auto frame = data_frame(4096);
    std::size_t size = 0;
    for (auto _ : state) {
        auto bytes = frame.to_bytes();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_TunnelData4K_Decode(benchmark::State& state) {
    const auto bytes = data_frame(4096).to_bytes();
    for (auto _ : state) {
        auto decoded = GatewayTunnelPayload::from_bytes(bytes);
        benchmark::DoNotOptimize(decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

}  // namespace

BENCHMARK(BM_SyncState1000_Memcpy);
BENCHMARK(BM_SyncState1000_Encode);
BENCHMARK(BM_SyncState1000_Decode);
BENCHMARK(BM_TunnelData4K_Memcpy);
BENCHMARK(BM_TunnelData4K_Encode);
BENCHMARK(BM_TunnelData4K_Decode);

BENCHMARK_MAIN();
