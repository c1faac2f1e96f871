// Turns of digest and answer until a node that starts empty holds every record of its peer,
// with the real filter, hash, index and packing: the varied filter with answers that go on
// where the last one stopped, against a fixed filter answered from the top of the table.
// One peer, no loss, the per-peer answer budget each turn. Runs without arguments.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db.h"
#include "mesh/zmp.h"
#include "network/sync/digest_index.h"
#include "network/sync/envelope_listener.h"
#include "network/sync/gossip.h"

namespace {

using namespace vesk;
using network::StateDigestIndex;

const std::string origin(32, 'a');
const std::string value = "north gate, level 2";

struct Outcome {
    std::size_t turns = 0;
    std::size_t held = 0;  // records the empty node holds at the end
    bool converged = false;
};

// A turn in which nothing flowed for this long in a row ends the run: the filter is full.
constexpr std::size_t stall_turns = 3000;
constexpr std::size_t max_turns = 60'000;

std::string key_of(std::size_t trial, std::size_t i) {
    return fmt::format("player:{}:{:06}", trial, i);
}

// An index that is loaded from an empty store, then filled by hand.
StateDigestIndex empty_index(const std::filesystem::path& dir, const std::string& name) {
    auto db = core::VeskDB::open(dir / name);
    if (!db) throw std::runtime_error(db.error().message());
    StateDigestIndex index;
    if (!index.load(*db)) throw std::runtime_error("index load failed");
    return index;
}

Outcome varied(const std::filesystem::path& dir, std::size_t records, std::size_t trial) {
    StateDigestIndex a = empty_index(dir, fmt::format("a{}-{}.sqlite", records, trial));
    StateDigestIndex b = empty_index(dir, fmt::format("b{}-{}.sqlite", records, trial));
    for (std::size_t i = 0; i < records; ++i) a.record_written(key_of(trial, i), 1'700'000'000);
    std::mt19937_64 random(trial);
    std::uint64_t turn = random();
    std::optional<std::string> cursor;
    const std::size_t room =
        network::digest_answer_packets_per_period * network::sync_state_packet_limit;
    Outcome out;
    std::size_t last_progress = 0;
    while (b.size() < records && out.turns < max_turns && out.turns - last_progress < stall_turns) {
        ++out.turns;
        const auto bloom = network::state_digest_filter(b, turn++);
        std::vector<mesh::CRDTPlayerState> delta;
        std::size_t bytes = 0;
        a.for_each_missing(bloom, cursor, random(), [&](const std::string& key) {
            delta.push_back({key, value, 0, 1'700'000'000});
            bytes += 28 + key.size() + value.size();
            return bytes < room;
        });
        auto packed =
            network::pack_sync_state(origin, delta, network::digest_answer_packets_per_period);
        if (packed.consumed > 0) cursor = delta[packed.consumed - 1].key;
        const std::size_t before = b.size();
        for (std::size_t i = 0; i < packed.consumed; ++i)
            b.record_written(delta[i].key, 1'700'000'000);
        if (b.size() > before) last_progress = out.turns;
    }
    out.held = b.size();
    out.converged = b.size() == records;
    return out;
}

Outcome fixed(std::size_t records, std::size_t trial) {
    std::vector<std::string> table;
    for (std::size_t i = 0; i < records; ++i) table.push_back(key_of(trial, i));
    std::vector<bool> held(records, false);
    std::size_t held_count = 0;
    Outcome out;
    std::size_t last_progress = 0;
    // With a fixed filter a turn that brings nothing leaves every later turn the same.
    while (held_count < records && out.turns < max_turns && out.turns == last_progress) {
        ++out.turns;
        mesh::SimpleBloom bloom(
            network::gossip_filter_bytes,
            network::gossip_probe_count(network::gossip_filter_bytes * 8, held_count));
        for (std::size_t i = 0; i < records; ++i) {
            if (held[i]) bloom.insert(network::digest_item(table[i], 1'700'000'000));
        }
        std::vector<mesh::CRDTPlayerState> delta;
        std::vector<std::size_t> rows;
        for (std::size_t i = 0; i < records; ++i) {
            if (bloom.contains(network::digest_item(table[i], 1'700'000'000))) continue;
            delta.push_back({table[i], value, 0, 1'700'000'000});
            rows.push_back(i);
        }
        auto packed =
            network::pack_sync_state(origin, delta, network::digest_answer_packets_per_period);
        for (std::size_t i = 0; i < packed.consumed; ++i) {
            if (!held[rows[i]]) {
                held[rows[i]] = true;
                ++held_count;
                last_progress = out.turns;
            }
        }
    }
    out.held = held_count;
    out.converged = held_count == records;
    return out;
}

std::string describe(const Outcome& o, std::size_t records) {
    if (o.converged) return fmt::format("{} turns", o.turns);
    return fmt::format("stalled: {} of {} ({:.1f} %) after {} turns", o.held, records,
                       100.0 * static_cast<double>(o.held) / static_cast<double>(records), o.turns);
}

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("vesk-gossip-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    struct Size {
        std::size_t records;
        std::size_t trials;
    };
    const Size sizes[] = {{1'000, 10}, {2'000, 10}, {5'000, 5}, {10'000, 5}, {100'000, 1}};
    std::printf("gossip convergence: turns until an empty node holds all records of one peer\n");
    for (const auto& size : sizes) {
        std::size_t sum = 0, worst = 0, converged = 0;
        for (std::size_t trial = 0; trial < size.trials; ++trial) {
            auto o = varied(dir, size.records, trial);
            std::printf("  varied filter, %zu records, trial %zu: %s\n", size.records, trial,
                        describe(o, size.records).c_str());
            if (o.converged) {
                ++converged;
                sum += o.turns;
                worst = std::max(worst, o.turns);
            }
        }
        if (converged > 0) {
            std::printf(
                "varied filter, %zu records: mean %.0f turns, worst %zu (%zu of %zu "
                "runs converged)\n",
                size.records, static_cast<double>(sum) / static_cast<double>(converged), worst,
                converged, size.trials);
        } else {
            std::printf("varied filter, %zu records: never converged\n", size.records);
        }
        auto old = fixed(size.records, 0);
        std::printf("fixed filter, %zu records: %s\n", size.records,
                    describe(old, size.records).c_str());
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
