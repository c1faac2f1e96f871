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

    // A filter of `bytes` bytes with `probes` probes over every item, or, when `items` is less
    // than the count, over about that many of them chosen afresh by `seed`.
    mesh::SimpleBloom filter(std::size_t bytes, std::uint32_t probes,
                             std::size_t items = static_cast<std::size_t>(-1),
                             std::uint64_t seed = 0) const;

    // Calls `visit` with the key of each item that `bloom` lacks, in key order from just after
    // `start_after` round to it again (from the `offset`-th key, modulo the count, when
    // nullopt), until `visit` returns false. Returns how many items `bloom` lacks in all.
    std::size_t for_each_missing(const mesh::SimpleBloom& bloom,
                                 const std::optional<std::string>& start_after, std::size_t offset,
                                 const std::function<bool(const std::string& key)>& visit) const;

private:
    struct Item {
        std::int64_t last_updated = 0;
        std::array<std::uint64_t, kept_probes> hashes{};
    };

    static Item item_of(const std::string& key, std::int64_t last_updated);
    static bool contains(const mesh::SimpleBloom& bloom, const std::string& key, const Item& item);

    bool loaded_ = false;
    std::map<std::string, Item, std::less<>> items_;
};

}  // namespace vesk::network
