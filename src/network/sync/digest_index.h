#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/sqlite.h"
#include "mesh/zmp.h"
#include "network/sync/gossip.h"

namespace vesk::core {
class VeskDB;
}

// The digest items of crdt_state ("key:last_updated"), kept in memory between digests with the
// first probe hashes of each, so that neither building the node's filter nor testing a peer's
// one reads or hashes the whole table again.

namespace vesk::network {

// One item per row, loaded once from the store and then kept up to date by every write the
// node makes to crdt_state. Ordered by key, so that a digest answer can go on after the last
// key it sent. Guarded by the store lock: every call needs the caller to hold it.
class StateDigestIndex {
public:
    // Probe hashes kept per item; a filter with more probes hashes the rest on demand.
    static constexpr std::uint32_t kept_probes = 4;

    // Reads every row's key and timestamp the first time; afterwards does nothing. Fails with
    // the store's first error, and is then tried again on the next call.
    Result<void, core::SqliteError> load(core::VeskDB& db);

    // A row of crdt_state was written: its item replaces the key's earlier one. Before the
    // load this does nothing, as the load reads the row.
    void record_written(const std::string& key, std::int64_t last_updated);

    std::size_t size() const { return items_.size(); }
    // Probes of peers' filters tested since the start: the work digests cost.
    std::uint64_t probes_tested() const { return probes_tested_; }

    // A filter of `bytes` bytes with `probes` probes over the items of `part` (every item when
    // whole), with the part's markers.
    mesh::SimpleBloom filter(std::size_t bytes, std::uint32_t probes,
                             const DigestPart& part = {}) const;
    // How many items fall in `part`.
    std::size_t part_size(const DigestPart& part) const;

    // What a walk over a peer's filter cost: the lacking items it visited and the probes it
    // tested.
    struct Walk {
        std::size_t lacking = 0;
        std::size_t probes = 0;
    };

    // Calls `visit` with the key of each item of `part` that `bloom` lacks, in key order from
    // just after `start_after` round to it again (from the `offset`-th key, modulo the count,
    // when nullopt), and stops as soon as `visit` returns false. Tests at most `max_probes` of
    // the filter's probes per item: fewer probes only let more items look held, never fewer,
    // so a peer's probe count cannot buy more work than the bound.
    Walk for_each_missing(const mesh::SimpleBloom& bloom,
                          const std::optional<std::string>& start_after, std::size_t offset,
                          std::uint32_t max_probes,
                          const std::function<bool(const std::string& key)>& visit,
                          const DigestPart& part = {}) const;

private:
    struct Item {
        std::int64_t last_updated = 0;
        std::array<std::uint64_t, kept_probes> hashes{};
    };

    static Item item_of(const std::string& key, std::int64_t last_updated);
    // Tests the first `probes` probes; adds them to `tested`.
    static bool contains(const mesh::SimpleBloom& bloom, std::uint32_t probes,
                         const std::string& key, const Item& item, std::size_t& tested);

    bool loaded_ = false;
    mutable std::uint64_t probes_tested_ = 0;
    std::map<std::string, Item, std::less<>> items_;
};

}  // namespace vesk::network
