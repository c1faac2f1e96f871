// Turns of digest and answer between two nodes, with the real filter, hash, index, schedule and
// packing: how many turns until a node that starts empty holds every record of its peer, what
// the answers cost on the way, and what two nodes that already agree send each other per turn
// at rest, over many first turns (seeds), against the bound the digest's size sets. One peer,
// no loss, the per-peer answer budget each turn. Runs without arguments; GOSSIP_BENCH_SEEDS
// sets the seeds per table size (30), GOSSIP_BENCH_SEED_FROM the first one (0, so that runs
// can share the seeds out), GOSSIP_BENCH_SIZES the table sizes ("1000,10000,30000,50000").
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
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
constexpr std::int64_t stamp = 1'700'000'000;

// Makes one turn's filter over the digest sender's index.
using Schedule = std::function<mesh::SimpleBloom(const StateDigestIndex&)>;

Schedule node_schedule(std::uint64_t first_turn) {
    auto schedule = std::make_shared<network::GossipSchedule>(first_turn);
    return [schedule](const StateDigestIndex& index) { return schedule->next(index); };
}

struct Outcome {
    std::size_t turns = 0;
    std::size_t held = 0;   // records the empty node holds at the end
    std::size_t bytes = 0;  // answer bytes sent over all turns
    bool converged = false;
};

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

// The answer `holder` sends to a digest, as the listener builds it within one period's budget;
// the receiver merges what it carries. Returns the answer's bytes.
struct Answerer {
    std::optional<std::string> cursor;
    std::mt19937_64 random;

    // `held` is what the receiver holds: the merge refuses those, and only a new record is a
    // write that the receiver's schedule sees.
    std::size_t answer(const StateDigestIndex& holder, StateDigestIndex& receiver,
                       std::set<std::string>& held, const mesh::SimpleBloom& bloom) {
        const std::size_t room =
            network::digest_answer_packets_per_period * network::sync_state_packet_limit;
        std::vector<mesh::CRDTPlayerState> delta;
        std::size_t bytes = 0;
        const auto part = network::digest_part(bloom);
        const auto probes =
            network::gossip_probe_count(bloom.bits.size() * 8, holder.part_size(part));
        auto visit = [&](const std::string& key) {
            delta.push_back({key, value, 0, stamp});
            bytes += network::state_record_size(key.size(), value.size());
            return bytes < room;
        };
        holder.for_each_missing(bloom, cursor, random(), probes, visit, part);
        auto packed =
            network::pack_sync_state(origin, delta, network::digest_answer_packets_per_period);
        if (packed.consumed > 0) cursor = delta[packed.consumed - 1].key;
        for (std::size_t i = 0; i < packed.consumed; ++i) {
            if (held.insert(delta[i].key).second) receiver.record_written(delta[i].key, stamp);
        }
        std::size_t sent = 0;
        for (const auto& packet : packed.packets) sent += packet.size();
        return sent;
    }
};

Outcome converge(const std::filesystem::path& dir, std::size_t records, std::size_t trial,
                 Schedule schedule) {
    StateDigestIndex a = empty_index(dir, fmt::format("a{}-{}.sqlite", records, trial));
    StateDigestIndex b = empty_index(dir, fmt::format("b{}-{}.sqlite", records, trial));
    for (std::size_t i = 0; i < records; ++i) a.record_written(key_of(trial, i), stamp);
    Answerer answerer{std::nullopt, std::mt19937_64(trial)};
    std::set<std::string> held;
    Outcome out;
    std::size_t last_progress = 0;
    while (b.size() < records && out.turns < max_turns && out.turns - last_progress < stall_turns) {
        ++out.turns;
        const std::size_t before = b.size();
        out.bytes += answerer.answer(a, b, held, schedule(b));
        if (b.size() > before) last_progress = out.turns;
    }
    out.held = b.size();
    out.converged = b.size() == records;
    return out;
}

// Answer bytes per turn one node sends another that holds the same records, over `turns`.
double at_rest(const std::filesystem::path& dir, std::size_t records, std::size_t turns,
               Schedule schedule) {
    StateDigestIndex a = empty_index(dir, fmt::format("ra{}.sqlite", records));
    StateDigestIndex b = empty_index(dir, fmt::format("rb{}.sqlite", records));
    std::set<std::string> held;
    for (std::size_t i = 0; i < records; ++i) {
        a.record_written(key_of(0, i), stamp);
        b.record_written(key_of(0, i), stamp);
        held.insert(key_of(0, i));
    }
    Answerer answerer{std::nullopt, std::mt19937_64(7)};
    std::size_t bytes = 0;
    for (std::size_t turn = 0; turn < turns; ++turn) {
        bytes += answerer.answer(a, b, held, schedule(b));
    }
    return static_cast<double>(bytes) / static_cast<double>(turns);
}

std::string describe(const Outcome& o, std::size_t records) {
    if (o.converged) {
        return fmt::format("{} turns, {:.0f} answer bytes per turn", o.turns,
                           static_cast<double>(o.bytes) / static_cast<double>(o.turns));
    }
    return fmt::format("stalled: {} of {} ({:.1f} %) after {} turns", o.held, records,
                       100.0 * static_cast<double>(o.held) / static_cast<double>(records), o.turns);
}

std::vector<std::size_t> sizes_from(const char* text) {
    std::vector<std::size_t> sizes;
    std::string list = text != nullptr ? text : "1000,10000,30000,50000";
    std::size_t at = 0;
    while (at < list.size()) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        sizes.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
    }
    return sizes;
}

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("vesk-gossip-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    const char* seeds_text = std::getenv("GOSSIP_BENCH_SEEDS");
    const std::size_t seeds = seeds_text != nullptr ? std::stoul(seeds_text) : 30;
    const char* from_text = std::getenv("GOSSIP_BENCH_SEED_FROM");
    const std::size_t seed_from = from_text != nullptr ? std::stoul(from_text) : 0;
    const auto sizes = sizes_from(std::getenv("GOSSIP_BENCH_SIZES"));
    // The most lacking records one digest can point out: the items of a part filter at its
    // low false-positive rate, for the largest and smallest size a round sends.
    const std::size_t largest = network::gossip_filter_bytes;
    const std::size_t smallest = largest - network::gossip_part_sizes + 1;
    std::printf(
        "digest bound: a part filter of %zu to %zu bytes tells apart %zu to %zu items per turn; "
        "one answer carries %zu records of this bench's size\n",
        smallest, largest, network::gossip_part_capacity(smallest),
        network::gossip_part_capacity(largest),
        network::digest_answer_packets_per_period *
            ((network::sync_state_packet_limit - network::sync_state_envelope_overhead) /
             network::state_record_size(key_of(0, 0).size(), value.size())));
    std::printf("gossip convergence: turns until an empty node holds all records of one peer\n");
    for (const std::size_t records : sizes) {
        std::size_t sum = 0, worst = 0, best = static_cast<std::size_t>(-1), converged = 0;
        double bytes = 0;
        for (std::size_t trial = seed_from; trial < seed_from + seeds; ++trial) {
            std::mt19937_64 seed(trial);
            auto o = converge(dir, records, trial, node_schedule(seed()));
            std::printf("  %zu records, seed %zu: %s\n", records, trial,
                        describe(o, records).c_str());
            if (!o.converged) continue;
            ++converged;
            sum += o.turns;
            worst = std::max(worst, o.turns);
            best = std::min(best, o.turns);
            bytes += static_cast<double>(o.bytes) / static_cast<double>(o.turns);
        }
        if (converged > 0) {
            std::printf(
                "%zu records: mean %.0f turns, best %zu, worst %zu (%zu of %zu seeds converged), "
                "%.0f answer bytes per turn, %u parts\n",
                records, static_cast<double>(sum) / static_cast<double>(converged), best, worst,
                converged, seeds, bytes / static_cast<double>(converged),
                network::gossip_part_count(records));
        } else {
            std::printf("%zu records: never converged\n", records);
        }
        std::fflush(stdout);
    }
    std::printf("at rest: answer bytes per turn and direction between two nodes that agree\n");
    for (std::size_t records : {100, 1'000, 3'000, 5'000, 10'000, 30'000}) {
        std::printf("%zu records: %.0f bytes per turn\n", records,
                    at_rest(dir, records, 400, node_schedule(12345)));
        std::fflush(stdout);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
