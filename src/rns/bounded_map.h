#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "rns/common.h"

namespace vesk::rns {

// A map that keeps at most `capacity` entries, ordered by their last write: writing an entry
// moves it to the back, and a write beyond the capacity evicts from the front (the entry
// written longest ago). Tables whose entries all live equally long expire from the front too.
// Not thread-safe: the owner locks.
template <typename K, typename V, typename Hasher = HashKey>
class BoundedMap {
public:
    using Entry = std::pair<const K, V>;

    explicit BoundedMap(std::size_t capacity) : capacity_(capacity) {
        if (capacity == 0) throw std::logic_error("BoundedMap needs a capacity");
    }

    // Told of every entry that leaves, however (evicted, erased, or replaced by put), while it
    // is still in the map; it must not change the map. For owners that count entries by kind.
    void on_remove(std::function<void(const Entry&)> removed) { removed_ = std::move(removed); }

    V* find(const K& key) {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    const V* find(const K& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &it->second->second;
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }

    // Inserts or replaces, and makes the entry the newest one. Returns the stored value.
    V& put(const K& key, V value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            if (removed_) removed_(*it->second);
            it->second->second = std::move(value);
            order_.splice(order_.end(), order_, it->second);
            return it->second->second;
        }
        order_.emplace_back(key, std::move(value));
        index_.emplace(key, std::prev(order_.end()));
        while (order_.size() > capacity_) {
            if (removed_) removed_(order_.front());
            index_.erase(order_.front().first);
            order_.pop_front();
        }
        return order_.back().second;
    }

    // Makes an existing entry the newest one.
    void touch(const K& key) {
        auto it = index_.find(key);
        if (it != index_.end()) order_.splice(order_.end(), order_, it->second);
    }

    bool erase(const K& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return false;
        if (removed_) removed_(*it->second);
        order_.erase(it->second);
        index_.erase(it);
        return true;
    }

    // Removes entries from the oldest on while `stale(entry)` holds.
    template <typename Pred>
    std::size_t erase_oldest_while(Pred stale) {
        std::size_t removed = 0;
        while (!order_.empty() && stale(order_.front())) {
            if (removed_) removed_(order_.front());
            index_.erase(order_.front().first);
            order_.pop_front();
            ++removed;
        }
        return removed;
    }

    // Removes every entry for which `pred(entry)` holds, wherever it sits.
    template <typename Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t removed = 0;
        for (auto it = order_.begin(); it != order_.end();) {
            if (pred(*it)) {
                if (removed_) removed_(*it);
                index_.erase(it->first);
                it = order_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }

    // Calls `visit(key, value)` for every entry, oldest first; it may change the value only.
    template <typename F>
    void for_each(F visit) {
        for (auto& entry : order_) visit(entry.first, entry.second);
    }

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    std::size_t capacity() const { return capacity_; }
    auto begin() const { return order_.cbegin(); }
    auto end() const { return order_.cend(); }

private:
    std::size_t capacity_;
    std::function<void(const Entry&)> removed_;
    std::list<Entry> order_;
    std::unordered_map<K, typename std::list<Entry>::iterator, Hasher> index_;
};

}  // namespace vesk::rns
