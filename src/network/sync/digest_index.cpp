/*
 * Keeps a ready-hashed item for each state row, so that Bloom filters can be built and tested
 * without reading the database again. After one load from the database, record_written keeps the
 * items in step with later writes. The filter built here summarises one part of the rows, and
 * for_each_missing walks the same kind of part to find rows that a given filter lacks. Both choose
 * the part by an item's first hash.
 */
#include "network/sync/digest_index.h"

#include <algorithm>

#include "network/sync/gossip.h"
#include "network/sync/state_merge.h"

namespace vesk::network {

// Reads the database once; later calls return at once. A failed read leaves the index unloaded and
// its items untouched, so the call can be repeated.
Result<void, core::SqliteError> StateDigestIndex::load(core::VeskDB& db) {
    if (loaded_) return {};
    auto rows = crdt_digest_rows(db);
    if (!rows) return unexpected(rows.error());
    items_.clear();
    loaded_ = true;
    for (const auto& row : *rows) items_[row.key] = item_of(row.key, row.last_updated);
    return {};
}

void StateDigestIndex::record_written(const std::string& key, std::int64_t last_updated) {
    // Before the load there is nothing to keep in step, as load reads the rows itself.
    if (!loaded_) return;
    // The time is part of the hashed text, so an update needs new hashes and the old item is
    // replaced.
    items_[key] = item_of(key, last_updated);
}

mesh::SimpleBloom StateDigestIndex::filter(std::size_t bytes, std::uint32_t probes,
                                           const DigestPart& part) const {
    mesh::SimpleBloom bloom(bytes, probes);
    if (bytes == 0) return bloom;
    for (const auto& [key, item] : items_) {
        // The first hash decides the part here, in part_size and in for_each_missing. The three
        // tests must stay alike, or rows would be counted or reported for a part whose filter
        // never held them.
        if (digest_part_of(item.hashes[0], part.count) != part.index) continue;
        std::string text;  // formatted once, for the probes beyond the kept ones
        for (std::uint32_t i = 0; i < probes; ++i) {
            if (i < kept_probes) {
                bloom.set_probe(item.hashes[i]);
                continue;
            }
            if (text.empty()) text = digest_item(key, item.last_updated);
            bloom.set_probe(mesh::SimpleBloom::probe_hash(text, i));
        }
    }
    mark_digest_part(bloom, part);
    return bloom;
}

std::size_t StateDigestIndex::part_size(const DigestPart& part) const {
    if (part.whole()) return items_.size();
    std::size_t count = 0;
    for (const auto& entry : items_) {
        if (digest_part_of(entry.second.hashes[0], part.count) == part.index) ++count;
    }
    return count;
}

StateDigestIndex::Walk StateDigestIndex::for_each_missing(
    const mesh::SimpleBloom& bloom, const std::optional<std::string>& start_after,
    std::size_t offset, std::uint32_t max_probes,
    const std::function<bool(const std::string& key)>& visit, const DigestPart& part) const {
    Walk walk;
    if (items_.empty()) return walk;
    auto start = items_.begin();
    if (start_after) {
        start = items_.upper_bound(*start_after);
        // The walk is a ring. With keys a, c and e, starting after c visits e, a, c; starting
        // after e wraps to a. The given key need not exist any more, so starting after b begins at
        // c.
        if (start == items_.end()) start = items_.begin();
    } else {
        // The early return for an empty index keeps this modulo from dividing by zero. An offset
        // of 7 over 5 items starts at position 2.
        std::advance(start, static_cast<std::ptrdiff_t>(offset % items_.size()));
    }
    // The cap bounds the work per item. Testing fewer probes can hide a missing row but cannot
    // report one that the full test would find present.
    const std::uint32_t probes = std::min(bloom.probe_count, max_probes);
    auto at = start;
    do {
        const bool in_part = digest_part_of(at->second.hashes[0], part.count) == part.index;
        if (in_part && !contains(bloom, probes, at->first, at->second, walk.probes)) {
            // Counted before the visit, so the row at which the visitor stops the walk is
            // included.
            ++walk.lacking;
            if (!visit(at->first)) break;
        }
        // Wrapping before the loop condition is tested lets a walk that began at the first item
        // end there too.
        if (++at == items_.end()) at = items_.begin();
    } while (at != start);
    probes_tested_ += walk.probes;
    return walk;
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

bool StateDigestIndex::contains(const mesh::SimpleBloom& bloom, std::uint32_t probes,
                                const std::string& key, const Item& item, std::size_t& tested) {
    // A filter with no bits or no probes counts as containing everything, so nothing is reported
    // missing.
    if (probes == 0 || bloom.bits.empty()) return true;
    std::string text;
    for (std::uint32_t i = 0; i < probes; ++i) {
        ++tested;
        std::uint64_t hash = 0;
        if (i < kept_probes) {
            hash = item.hashes[i];
        } else {
            if (text.empty()) text = digest_item(key, item.last_updated);
            hash = mesh::SimpleBloom::probe_hash(text, i);
        }
        // One unset probe proves the row absent and ends the test; a failure at the third probe
        // adds 3 to `tested`. All probes set means only that the row is probably present, since
        // other rows may have set the same bits.
        if (!bloom.has_probe(hash)) return false;
    }
    return true;
}

}  // namespace vesk::network
