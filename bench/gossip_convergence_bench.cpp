// Turns of digest and answer between two nodes, with the real filter, hash, index, schedule and
// packing: how many turns until a node that starts empty holds every record of its peer, what
// the answers cost on the way, and what two nodes that already agree send each other per turn
// at rest. The node's schedule is set against the one it replaced (a part turn every other
// turn over as many items as bits). One peer, no loss, the per-peer answer budget each turn.
// Runs without arguments.
#include <unistd.h>

#include <cstdio>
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

Schedule previous_schedule(std::uint64_t first_turn) {
    auto turn = std::make_shared<std::uint64_t>(first_turn);
    return [turn](const StateDigestIndex& index) {
        const std::uint64_t t = (*turn)++;
        const std::size_t bytes = network::gossip_filter_size(index.size(), t);
        const std::size_t bits = bytes * 8;
        const bool in_part = index.size() > 2 * bits && t % 2 == 1;
        const std::size_t items = in_part ? bits : index.size();
        return index.filter(bytes, network::gossip_probe_count(bits, items), items, t);
    };
}

struct Outcome {
    std::size_t turns = 0;
    std::size_t held = 0;  // records the empty node holds at the end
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
        const auto probes = network::gossip_probe_count(bloom.bits.size() * 8, holder.size());
        holder.for_each_missing(bloom, cursor, random(), probes, [&](const std::string& key) {
            delta.push_back({key, value, 0, stamp});
            bytes += network::state_record_size(key.size(), value.size());
            return bytes < room;
        });
        auto packed =
            network::pack_sync_state(origin, delta, network::digest_answer_packets_per_period);
        if (packed.consumed > 0) cursor = delta[packed.consumed - 1].key;
        for (std::size_t i = 0; i < packed.consumed; ++i) {
            if (held.insert(delta[i].key).second)
                receiver.record_written(delta[i].key, stamp, value.size());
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
    for (std::size_t i = 0; i < records; ++i)
        a.record_written(key_of(trial, i), stamp, value.size());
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
        a.record_written(key_of(0, i), stamp, value.size());
        b.record_written(key_of(0, i), stamp, value.size());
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

}  // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("vesk-gossip-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    struct Size {
        std::size_t records;
        std::size_t trials;
    };
    const Size sizes[] = {{1'000, 10}, {2'000, 10}, {5'000, 5}, {10'000, 5}};
    struct Kind {
        const char* name;
        std::function<Schedule(std::uint64_t)> make;
    };
    const Kind kinds[] = {{"node schedule", node_schedule},
                          {"previous schedule", previous_schedule}};
    std::printf("gossip convergence: turns until an empty node holds all records of one peer\n");
    for (const auto& size : sizes) {
        for (const auto& kind : kinds) {
            std::size_t sum = 0, worst = 0, converged = 0;
            double bytes = 0;
            for (std::size_t trial = 0; trial < size.trials; ++trial) {
                std::mt19937_64 seed(trial);
                auto o = converge(dir, size.records, trial, kind.make(seed()));
                std::printf("  %s, %zu records, trial %zu: %s\n", kind.name, size.records, trial,
                            describe(o, size.records).c_str());
                if (o.converged) {
                    ++converged;
                    sum += o.turns;
                    worst = std::max(worst, o.turns);
                    bytes += static_cast<double>(o.bytes) / static_cast<double>(o.turns);
                }
            }
            if (converged > 0) {
                std::printf(
                    "%s, %zu records: mean %.0f turns, worst %zu (%zu of %zu runs converged), "
                    "%.0f answer bytes per turn\n",
                    kind.name, size.records,
                    static_cast<double>(sum) / static_cast<double>(converged), worst, converged,
                    size.trials, bytes / static_cast<double>(converged));
            } else {
                std::printf("%s, %zu records: never converged\n", kind.name, size.records);
            }
            std::fflush(stdout);
        }
    }
    std::printf("at rest: answer bytes per turn and direction between two nodes that agree\n");
    for (std::size_t records : {100, 1'000, 3'000, 5'000, 10'000, 30'000}) {
        for (const auto& kind : kinds) {
            std::printf("%s, %zu records: %.0f bytes per turn\n", kind.name, records,
                        at_rest(dir, records, 400, kind.make(12345)));
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
