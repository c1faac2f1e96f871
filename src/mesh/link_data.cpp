/*
 * Carries received link data from the stack's event handlers to the link's reader, and turns an
 * interface's running send counters into byte counts per link. Offered blocks enter a queue under
 * a byte budget; taking one gives its cost back and may open the latch that a paused interface
 * waits on. The sending and receiving tables share one channel object, so closing it through the
 * sending side ends the reader after the queued blocks. Delivery records hold queue marks in order
 * and move each from waiting to unacknowledged to settled as the counters pass it.
 */
#include "mesh/link_data.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace vesk::mesh {

namespace asio = boost::asio;

// The queue's own bound is never reached: the channel bounds itself in bytes.
LinkChannel::LinkChannel(std::size_t capacity_bytes)
    : capacity_(std::max<std::size_t>(capacity_bytes, 1)),
      queue_(std::numeric_limits<std::size_t>::max()) {}

// The bound is soft. With a capacity of 1000, blocks of 100 bytes cost 164 each: six are Queued
// (984), the seventh is Full (1148), the thirteenth still goes in (2132), and the fourteenth is
// Dropped.
LinkChannel::Offer LinkChannel::offer(Bytes block) {
    const std::size_t cost = block.size() + block_overhead;
    // Held across both the push and the count: a reader may pop the block at once, but its taken()
    // waits here until the cost has been added.
    std::scoped_lock lock(mutex_);
    if (queue_.is_closed()) return Offer::Closed;
    // Only what is already queued is tested, so one block of any size still enters below the
    // limit, and bytes_ can pass twice the capacity by that block.
    if (bytes_ >= 2 * capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return Offer::Dropped;
    }
    if (queue_.try_send(std::move(block)) != core::TrySend::Sent) return Offer::Closed;
    // The stall clock restarts only when the channel was empty; later arrivals must not hide that
    // the reader has stopped.
    if (bytes_ == 0) stalled_since_ = std::chrono::steady_clock::now();
    bytes_ += cost;
    return bytes_ >= capacity_ ? Offer::Full : Offer::Queued;
}

asio::awaitable<std::optional<Bytes>> LinkChannel::receive() {
    auto block = try_receive();
    if (block) co_return block;
    block = co_await queue_.receive();
    if (block) taken(*block);
    co_return block;
}

std::optional<Bytes> LinkChannel::try_receive() {
    auto block = queue_.try_receive();
    if (block) taken(*block);
    return block;
}

void LinkChannel::taken(const Bytes& block) {
    std::shared_ptr<rns::Latch> room;
    {
        std::scoped_lock lock(mutex_);
        // Clamped, because an unsigned count that went below zero would wrap and make the channel
        // look full for good.
        bytes_ -= std::min(bytes_, block.size() + block_overhead);
        stalled_since_ = std::chrono::steady_clock::now();
        taken_.fetch_add(1, std::memory_order_relaxed);
        // Room for the next block: the interface reads on at once, so a steady slow reader
        // keeps its sender's window open.
        if (room_ && bytes_ < capacity_) room = std::move(room_);
    }
    // Opened after the lock is released, so that whatever wakes can call this channel again
    // without meeting its mutex.
    if (room) room->open();
}

// Wakes both kinds of waiter: an interface paused on the room latch and a caller waiting on
// settled_ for the link to come up.
void LinkChannel::close() {
    std::shared_ptr<rns::Latch> room;
    {
        std::scoped_lock lock(mutex_);
        queue_.close();
        room = std::move(room_);
    }
    if (room) room->open();
    settled_->open();
}

std::size_t LinkChannel::bytes() const {
    std::scoped_lock lock(mutex_);
    return bytes_;
}

std::chrono::steady_clock::time_point LinkChannel::stalled_since() const {
    std::scoped_lock lock(mutex_);
    return stalled_since_;
}

// Mirrors the drop test in offer(). With a capacity of 1000 and 1500 bytes queued, 499 more fit
// and 500 do not.
bool LinkChannel::takes(std::size_t more) const {
    std::scoped_lock lock(mutex_);
    return bytes_ + more < 2 * capacity_;
}

// All callers share one latch until taken() or close() moves it out; the next time the channel
// fills, a new one is made, since the old one is open.
std::shared_ptr<rns::Latch> LinkChannel::room() {
    std::scoped_lock lock(mutex_);
    if (queue_.is_closed() || bytes_ < capacity_) return nullptr;
    if (!room_) room_ = std::make_shared<rns::Latch>();
    return room_;
}

std::shared_ptr<LinkChannel> LinkChannelTable::find(std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    auto found = channels_.find(link_id);
    return found == channels_.end() ? nullptr : found->second;
}

// The replaced channel is returned still open. Closing it is the caller's part, and happens
// outside the table's lock.
std::shared_ptr<LinkChannel> LinkChannelTable::put(std::string link_id,
                                                   std::shared_ptr<LinkChannel> channel) {
    std::scoped_lock lock(mutex_);
    auto& slot = channels_[std::move(link_id)];
    return std::exchange(slot, std::move(channel));
}

std::shared_ptr<LinkChannel> LinkChannelTable::remove(std::string_view link_id) {
    std::scoped_lock lock(mutex_);
    auto found = channels_.find(link_id);
    if (found == channels_.end()) return nullptr;
    auto removed = std::move(found->second);
    channels_.erase(found);
    return removed;
}

std::size_t LinkChannelTable::size() const {
    std::scoped_lock lock(mutex_);
    return channels_.size();
}

// The replaced channel is closed through the sending table only. The receiving table holds the
// same object, so its old row is just overwritten.
void open_link_channel(LinkChannelTable& senders, LinkChannelTable& receivers,
                       const std::string& link_id, std::size_t capacity) {
    auto channel = std::make_shared<LinkChannel>(capacity);
    if (auto replaced = senders.put(link_id, channel)) replaced->close();
    receivers.put(link_id, std::move(channel));
}

// A reader already waiting holds its own share of the channel, so it still drains the queued
// blocks after both rows are gone.
void drop_link_channel(LinkChannelTable& senders, LinkChannelTable& receivers,
                       std::string_view link_id) {
    if (auto sender = senders.remove(link_id)) sender->close();
    receivers.remove(link_id);
}

// Only the front of each queue is looked at, which relies on marks being added in rising order.
// With marks 3 (100 bytes) and 5 (200 bytes) and counters left = 4, delivered = 3, the first block
// adds 100 to both totals and the second stays waiting.
void LinkDeliveries::settle(Entry& entry, const rns::SendCounters& counters) {
    // The entry keeps its old resets value here, so last() goes on reporting the loss until
    // queued() records data on the new connection.
    if (counters.resets != entry.resets) {
        // Thrown away with the connection, unless it was written before: not known, not billed.
        entry.waiting.clear();
        entry.unacknowledged.clear();
        return;
    }
    while (!entry.waiting.empty() && entry.waiting.front().mark <= counters.left) {
        entry.sent += entry.waiting.front().size;
        entry.unacknowledged.push_back(entry.waiting.front());
        entry.waiting.pop_front();
    }
    while (!entry.unacknowledged.empty() &&
           entry.unacknowledged.front().mark <= counters.delivered) {
        entry.delivered += entry.unacknowledged.front().size;
        entry.unacknowledged.pop_front();
    }
}

void LinkDeliveries::queued(const std::string& link_id, const std::shared_ptr<rns::Interface>& via,
                            std::size_t size) {
    const auto counters = via ? via->send_counters() : std::nullopt;
    std::scoped_lock lock(mutex_);
    Entry& entry = links_[link_id];
    // Without counters nothing can be followed later, so the bytes count as sent and delivered at
    // once.
    if (!counters) {
        entry.counted = true;
        entry.sent += size;
        entry.delivered += size;
        return;
    }
    if (entry.via.lock() != via || entry.resets != counters->resets) {
        settle(entry, *counters);
        entry.via = via;
        entry.resets = counters->resets;
        entry.waiting.clear();
        entry.unacknowledged.clear();
    }
    entry.counted = false;
    entry.last_mark = counters->queued;
    entry.waiting.push_back(Queued{counters->queued, size});
    // The counters were read after the packet went in, so they may already cover it.
    settle(entry, *counters);
}

// Settling is lazy: totals move only when someone asks or queues more. Once the interface is gone,
// the last settled totals are returned.
std::optional<std::pair<std::uint64_t, std::uint64_t>> LinkDeliveries::counts(
    std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    auto found = links_.find(link_id);
    if (found == links_.end()) return std::nullopt;
    Entry& entry = found->second;
    if (auto via = entry.via.lock()) {
        if (auto counters = via->send_counters()) settle(entry, *counters);
    }
    return std::pair{entry.sent, entry.delivered};
}

std::optional<std::uint64_t> LinkDeliveries::bytes_sent(std::string_view link_id) const {
    auto both = counts(link_id);
    if (!both) return std::nullopt;
    return both->first;
}

std::optional<std::uint64_t> LinkDeliveries::bytes_delivered(std::string_view link_id) const {
    auto both = counts(link_id);
    if (!both) return std::nullopt;
    return both->second;
}

// Compares only the newest mark. With last_mark 7, left 7 and delivered 6, the data has left the
// node's queue but is not yet delivered.
std::optional<LinkDeliveries::Progress> LinkDeliveries::last(std::string_view link_id) const {
    std::scoped_lock lock(mutex_);
    auto found = links_.find(link_id);
    if (found == links_.end()) return std::nullopt;
    const Entry& entry = found->second;
    if (entry.counted) return Progress{true, true, false};
    auto via = entry.via.lock();
    auto counters = via ? via->send_counters() : std::nullopt;
    if (!counters || counters->resets != entry.resets) return Progress{false, false, true};
    return Progress{counters->left >= entry.last_mark, counters->delivered >= entry.last_mark,
                    false};
}

void LinkDeliveries::forget(std::string_view link_id) {
    std::scoped_lock lock(mutex_);
    if (auto found = links_.find(link_id); found != links_.end()) links_.erase(found);
}

}  // namespace vesk::mesh
