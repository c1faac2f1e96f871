/*
 * Keeps the latest offer per resource id and ranks offers by a score in which lower is better. An
 * announcement is turned into an entry and scored before the lock is taken, then replaces its
 * predecessor or is inserted, with room made first if the table is full. Lookups copy matching
 * entries out under the read lock, so callers hold no references into the table. Expiry is not
 * automatic: stale entries leave when prune_stale runs or when a new id meets a full table.
 */
#include "network/resources/resource_table.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/int128.h"
#include "core/log.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

// The table belongs to the resource client: its lines carry the client's target.
const core::Logger logger{"network::resource_client"};

// Stamps the entry with the local time `now`, so expiry does not depend on the announcer's clock.
ResourceEntry entry_from(const mesh::ResourceAnnouncePayload& announce, std::uint64_t now,
                         std::uint32_t link_cost, bool link_flag) {
    ResourceEntry entry;
    entry.resource_id = announce.resource_id;
    entry.resource_type = announce.resource_type;
    entry.capabilities = announce.capabilities;
    entry.price_per_hour = announce.quon_rate_per_hour;
    entry.available = announce.available;
    entry.active_leases = announce.active_leases;
    entry.max_leases = announce.max_leases;
    entry.reserved_text = announce.note;
    entry.score_hint = announce.cost_hint;
    entry.reserved_b = announce.reserved_b;
    entry.last_seen = now;
    entry.link_cost = link_cost;
    entry.link_flag = link_flag;
    return entry;
}

}  // namespace

// Availability and link_flag play no part in the score, so an offer with no free lease can still
// rank first.
std::uint64_t resource_score(const ResourceEntry& entry) {
    const auto& caps = entry.capabilities;
    const std::uint64_t capacity = std::uint64_t{caps.cpu_cores} * 100 +
                                   std::uint64_t{caps.ram_total_mb} / 10 +
                                   std::uint64_t{caps.disk_available_gb};
    // Bigger machines get a smaller term. With 8 cores, 16000 MB of RAM and 200 GB of free disk
    // the capacity is 800 + 1600 + 200 = 2600, giving 100000 / 2600 = 38 and then 7. Above 20000
    // the term is 0. A capacity of 0 would divide by zero and gets 20000, the same as a capacity
    // of 1.
    const std::uint64_t capacity_term = capacity == 0 ? 20000 : (100000 / capacity) / 5;

    const std::uint64_t hint = std::min<std::uint64_t>(entry.score_hint, 1000);
    // A hint of 0 counts like a hint of 1 and gives 200, the worst value. A hint of 50 gives 20 /
    // 5 = 4, and anything above 200 gives 0.
    const std::uint64_t hint_term = entry.score_hint == 0 ? 200 : (1000 / hint) / 5;

    // Three of four leases give 75. The announced numbers are not checked against each other, so
    // eight of four give 200; a maximum of 0 adds nothing instead of dividing by zero.
    const std::uint64_t load_term =
        entry.max_leases == 0
            ? 0
            : std::uint64_t{entry.active_leases} * 100 / std::uint64_t{entry.max_leases};

    // 35 % of the price, exact: the product is taken in 128 bits and the result always fits.
    const auto price_term =
        static_cast<std::uint64_t>(static_cast<core::u128>(entry.price_per_hour) * 35 / 100);

    const std::uint64_t link_term = entry.link_cost / 4;

    // At most 0.35 * 2^64 + 100 * 2^32 + 2^30 + 20200: the sum cannot wrap.
    return capacity_term + hint_term + load_term + price_term + link_term;
}

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A limit of 0 is raised to 1 because an insert adds its entry in any case, so a limit of 0 could
// not be kept.
ResourceTable::ResourceTable(Clock clock, std::size_t max_entries,
                             std::function<core::RateLimitedLog::Clock::time_point()> log_clock)
    : clock_(std::move(clock)),
      max_entries_(std::max<std::size_t>(max_entries, 1)),
      discovered_lines_(std::chrono::seconds(10), 5, std::move(log_clock)) {}

// With the timeout of 600 s and `now` at 1000, an entry heard at 400 is expired and one heard at
// 401 is not. One stamped 1001 gives a difference of 2^64 - 1 and is expired.
bool ResourceTable::expired(const ResourceEntry& entry, std::uint64_t now) const {
    // Wrapping on purpose: an entry stamped after `now` (the clock went back) counts as old.
    return now - entry.last_seen >= stale_timeout_secs_;
}

void ResourceTable::remove_expired(std::uint64_t now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (expired(it->second, now)) {
            logger.info("Resource Client: Provider {} expired", it->first);
            // Erasing invalidates the iterator, so the loop goes on from the one returned. The log
            // line has to come first because it reads the key of the entry.
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
}

void ResourceTable::evict_stalest() {
    // Heard longest ago goes first; among those, the worst ranked.
    auto stalest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
            if (a.second.last_seen != b.second.last_seen) {
                return a.second.last_seen < b.second.last_seen;
            }
            // The comparison is reversed so that the minimum is the highest score: of two entries
            // heard in the same second with scores 50 and 300, the one with 300 goes.
            return resource_score(a.second) > resource_score(b.second);
        });
    if (stalest == entries_.end()) return;
    logger.debug("Resource Client: Table full ({} entries), dropped {}", entries_.size(),
                 stalest->first);
    entries_.erase(stalest);
}

// The caller must keep `announce` alive until the coroutine completes, since it is read again
// after the wait for the lock.
asio::awaitable<void> ResourceTable::update_from_announce(
    const mesh::ResourceAnnouncePayload& announce, std::uint32_t link_cost, bool link_flag) {
    const auto now = clock_();
    auto entry = entry_from(announce, now, link_cost, link_flag);
    const auto score = resource_score(entry);

    auto guard = co_await lock_.write();
    auto found = entries_.find(announce.resource_id);
    if (found != entries_.end()) {
        found->second = std::move(entry);
    } else {
        // The size is tested twice because dropping expired entries may already have made room, in
        // which case no live offer is evicted. Replacing a known id does not grow the table and
        // skips both steps.
        if (entries_.size() >= max_entries_) remove_expired(now);
        if (entries_.size() >= max_entries_) evict_stalest();
        entries_.emplace(announce.resource_id, std::move(entry));
    }
    // The entry is already stored here, so the limiter affects log lines only. The write lock is
    // still held, which also keeps concurrent updates from using the limiter at once.
    if (!discovered_lines_.allow()) co_return;
    if (const auto held = discovered_lines_.held_back(); held > 0) {
        logger.info("Resource Client: {} resource announce line(s) held back", held);
    }
    logger.info("Resource discovered: {} ({}, {} cores, {}MB RAM, {} $QUON/hr, score: {})",
                announce.resource_id, announce.resource_type, announce.capabilities.cpu_cores,
                announce.capabilities.ram_total_mb, announce.quon_rate_per_hour, score);
}

asio::awaitable<void> ResourceTable::prune_stale() {
    const auto now = clock_();
    auto guard = co_await lock_.write();
    remove_expired(now);
}

asio::awaitable<std::vector<ResourceEntry>> ResourceTable::find_by_type(mesh::ResourceType type) {
    auto guard = co_await lock_.read();
    std::vector<std::pair<std::uint64_t, ResourceEntry>> ranked;
    for (const auto& [id, entry] : entries_) {
        // Each score is computed once and kept beside its copy, so the sort does not recompute it.
        // Entries past the timeout but not yet removed are included.
        if (entry.resource_type == type) ranked.emplace_back(resource_score(entry), entry);
    }
    // Equal scores keep the iteration order of the hash map, which is unspecified, so callers
    // cannot rely on the order of ties.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ResourceEntry> out;
    out.reserve(ranked.size());
    for (auto& [score, entry] : ranked) out.push_back(std::move(entry));
    co_return out;
}

asio::awaitable<std::size_t> ResourceTable::len() {
    auto guard = co_await lock_.read();
    co_return entries_.size();
}

}  // namespace vesk::network
