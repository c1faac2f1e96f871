#include "network/sync/digest_index.h"

#include "network/sync/gossip.h"
#include "network/sync/state_merge.h"

namespace vesk::network {

namespace {

// Mixes an item's hash with the seed (the finaliser of splitmix64), so that every seed picks
// an unrelated subset.
std::uint64_t pick(std::uint64_t hash, std::uint64_t seed) {
    std::uint64_t z = hash ^ (seed * 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

Result<void, core::SqliteError> StateDigestIndex::load(core::VeskDB& db) {
    if (loaded_) return {};
    auto rows = crdt_digest_rows(db);
    if (!rows) return unexpected(rows.error());
    items_.clear();
    for (const auto& row : *rows)
        items_.insert_or_assign(row.key, item_of(row.key, row.last_updated));
    loaded_ = true;
    return {};
}

void StateDigestIndex::record_written(const std::string& key, std::int64_t last_updated) {
    if (!loaded_) return;
    items_.insert_or_assign(key, item_of(key, last_updated));
}

mesh::SimpleBloom StateDigestIndex::filter(std::size_t bytes, std::uint32_t probes,
                                           std::size_t items, std::uint64_t seed) const {
    mesh::SimpleBloom bloom(bytes, probes);
    if (bytes == 0) return bloom;
    const bool all = items >= items_.size();
    for (const auto& [key, item] : items_) {
        if (!all && pick(item.hashes[0], seed) % items_.size() >= items) continue;
        for (std::uint32_t i = 0; i < probes; ++i) {
            bloom.set_probe(i < kept_probes ? item.hashes[i]
                                            : mesh::SimpleBloom::probe_hash(
                                                  digest_item(key, item.last_updated), i));
        }
    }
    return bloom;
}

std::size_t StateDigestIndex::for_each_missing(
    const mesh::SimpleBloom& bloom, const std::optional<std::string>& start_after,
    std::size_t offset, const std::function<bool(const std::string& key)>& visit) const {
    if (items_.empty()) return 0;
    auto start = items_.begin();
    if (start_after) {
        start = items_.upper_bound(*start_after);
        if (start == items_.end()) start = items_.begin();
    } else {
        std::advance(start, static_cast<std::ptrdiff_t>(offset % items_.size()));
    }
    std::size_t missing = 0;
    bool visiting = true;
    auto at = start;
    do {
        if (!contains(bloom, at->first, at->second)) {
            ++missing;
            if (visiting) visiting = visit(at->first);
        }
        if (++at == items_.end()) at = items_.begin();
    } while (at != start);
    return missing;
}

StateDigestIndex::Item StateDigestIndex::item_of(const std::string& key,
                                                 std::int64_t last_updated) {
    Item item{last_updated, {}};
    const std::string text = digest_item(key, last_updated);
    for (std::uint32_t i = 0; i < kept_probes; ++i) {
        item.hashes[i] = mesh::SimpleBloom::probe_hash(text, i);
    }
    return item;
}

bool StateDigestIndex::contains(const mesh::SimpleBloom& bloom, const std::string& key,
                                const Item& item) {
    if (bloom.probe_count == 0 || bloom.bits.empty()) return true;
    for (std::uint32_t i = 0; i < bloom.probe_count; ++i) {
        const std::uint64_t hash =
            i < kept_probes ? item.hashes[i]
                            : mesh::SimpleBloom::probe_hash(digest_item(key, item.last_updated), i);
        if (!bloom.has_probe(hash)) return false;
    }
    return true;
}

}  // namespace vesk::network
