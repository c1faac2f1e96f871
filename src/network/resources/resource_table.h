#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/async_rwlock.h"
#include "core/rate_limited_log.h"
#include "mesh/zmp.h"

// The client side's memory of the resource offers announced on the mesh: one entry per
// resource id, expiring after ten minutes of silence, ranked by resource_score (lower first).

namespace vesk::network {

// One received offer, as last announced. Plain record.
struct ResourceEntry {
    std::string resource_id;
    mesh::ResourceType resource_type = mesh::ResourceType::Compute;
    mesh::ResourceCapabilities capabilities;
    std::uint64_t price_per_hour = 0;  // Quon units
    bool available = false;
    std::uint32_t active_leases = 0;
    std::uint32_t max_leases = 0;
    std::string reserved_text;
    std::uint64_t score_hint = 0;
    std::uint8_t reserved_b = 0;
    std::uint64_t last_seen = 0;  // Unix seconds of the last announcement
    std::uint32_t link_cost = 0;
    bool link_flag = false;

    bool operator==(const ResourceEntry&) const = default;
};

// The rank of an offer, lower first: the sum of a capacity, a hint, a load, a price and a link
// term. Pure. Exact for every field value an announcer can choose: nothing wraps.
std::uint64_t resource_score(const ResourceEntry& entry);

// Seconds since 1970 from the system clock; 0 before it.
std::uint64_t unix_seconds_now();

// Shared by the client's tasks as one shared_ptr; every operation may be called from any task.
// Entries live under one reader-writer lock; the table holds at most `max_entries` of them.
class ResourceTable {
public:
    using Clock = std::function<std::uint64_t()>;  // Unix seconds

    static constexpr std::uint64_t default_stale_timeout_secs = 600;
    // Enough for every offer a mesh neighbourhood makes; beyond it a flood of invented ids
    // displaces the stalest offers instead of growing the node.
    static constexpr std::size_t default_max_entries = 4096;

    // `log_clock` paces the "Resource discovered" lines (a few per 10 s, then a count of the
    // ones held back): every announce of every provider would give one.
    explicit ResourceTable(Clock clock = unix_seconds_now,
                           std::size_t max_entries = default_max_entries,
                           std::function<core::RateLimitedLog::Clock::time_point()> log_clock =
                               &core::RateLimitedLog::Clock::now);

    std::uint64_t stale_timeout_secs() const { return stale_timeout_secs_; }
    std::size_t max_entries() const { return max_entries_; }

    // Stores the announcement under its resource id (replacing an older one of that id) and
    // logs it with its score. A new id in a full table first drops expired entries, then the
    // one heard longest ago. `announce` is borrowed for the call.
    boost::asio::awaitable<void> update_from_announce(const mesh::ResourceAnnouncePayload& announce,
                                                      std::uint32_t link_cost, bool link_flag);
    // Drops, with one line each, the entries not heard for stale_timeout_secs (and those heard
    // "after" now, which a clock set back leaves behind).
    boost::asio::awaitable<void> prune_stale();
    // Copies of the entries of `type`, lowest score first.
    boost::asio::awaitable<std::vector<ResourceEntry>> find_by_type(mesh::ResourceType type);
    boost::asio::awaitable<std::size_t> len();

private:
    using Entries = std::unordered_map<std::string, ResourceEntry>;

    bool expired(const ResourceEntry& entry, std::uint64_t now) const;
    // With the write lock held.
    void remove_expired(std::uint64_t now);
    void evict_stalest();

    const Clock clock_;
    const std::size_t max_entries_;
    const std::uint64_t stale_timeout_secs_ = default_stale_timeout_secs;
    core::AsyncRwLock lock_;
    Entries entries_;  // under lock_
    core::RateLimitedLog discovered_lines_;
};

}  // namespace vesk::network
