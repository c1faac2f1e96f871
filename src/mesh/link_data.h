#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/bounded_queue.h"
#include "core/bytes.h"
#include "rns/interface.h"

// The node's link data path: a bounded channel per link that stops the interface it is fed
// from while full, and what each link's sends did once queued.
namespace vesk::mesh {

// One link's data channel: blocks in arrival order, bounded in bytes. The stack's events never
// wait for a reader: a block that fills the channel is still queued and asks the interface it
// came from to stop reading until the reader makes room (room()), so TCP slows the sender down;
// beyond twice the bound (blocks from interfaces that cannot stop) a block is dropped and
// counted, and the link must then be closed, never left with a hole. Thread-safe.
class LinkChannel {
public:
    enum class Offer { Queued, Full, Dropped, Closed };

    // What a block costs beyond its bytes, so that tiny blocks are bounded too.
    static constexpr std::size_t block_overhead = 64;

    explicit LinkChannel(std::size_t capacity_bytes);

    // Never waits. Full: queued, and the channel now holds its bound or more; Dropped (counted)
    // beyond twice the bound; Closed once the channel is closed.
    Offer offer(Bytes block);
    // The next block; nullopt once the channel is closed and drained. Blocks already queued are
    // taken without a hand-over between tasks.
    boost::asio::awaitable<std::optional<Bytes>> receive();
    std::optional<Bytes> try_receive();
    // Queued blocks stay readable; the reader then gets nullopt.
    void close();
    bool is_closed() const { return queue_.is_closed(); }
    std::size_t size() const { return queue_.size(); }
    // Bytes queued (with block_overhead each) and the bound.
    std::size_t bytes() const;
    std::size_t capacity() const { return capacity_; }
    // Opens once the reader has made room for the next block (the channel is below its bound
    // again) or it closed; nullptr while the channel is below its bound.
    std::shared_ptr<rns::Latch> room();
    // Opens when an outbound link is established, or the channel closes (an inbound link is
    // established before it has a channel).
    const std::shared_ptr<rns::Latch>& settled() const { return settled_; }
    // Blocks dropped so far because the reader did not keep up.
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Since when the reader took nothing while blocks waited: the later of its last take and
    // the arrival of the first block after it had taken all.
    std::chrono::steady_clock::time_point stalled_since() const;
    // Whether `more` bytes (as blocks of any size) still fit below what the channel holds at most.
    bool takes(std::size_t more) const;
    // Blocks the reader has taken so far.
    std::uint64_t taken() const { return taken_.load(std::memory_order_relaxed); }

private:
    void taken(const Bytes& block);

    const std::size_t capacity_;
    core::BoundedQueue<Bytes> queue_;
    const std::shared_ptr<rns::Latch> settled_ = std::make_shared<rns::Latch>();
    mutable std::mutex mutex_;  // taken before the queue's own lock
    std::size_t bytes_ = 0;
    std::chrono::steady_clock::time_point stalled_since_{};
    std::shared_ptr<rns::Latch> room_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> taken_{0};
};

// One half of the per-link channels (the sending ends or the receiving ends), by link id.
// Both halves hold the same channel object; removing or replacing a sending end closes the
// channel, so a waiting reader gets what is queued and then nothing. Thread-safe.
class LinkChannelTable {
public:
    std::shared_ptr<LinkChannel> find(std::string_view link_id) const;
    // Stores `channel` under the id; returns the channel it replaced, if any.
    std::shared_ptr<LinkChannel> put(std::string link_id, std::shared_ptr<LinkChannel> channel);
    std::shared_ptr<LinkChannel> remove(std::string_view link_id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<LinkChannel>, std::less<>> channels_;
};

// A new channel under `link_id` in both halves, closing the one it replaces.
void open_link_channel(LinkChannelTable& senders, LinkChannelTable& receivers,
                       const std::string& link_id, std::size_t capacity);
// Removes the sending end (closing the channel), then the receiving end.
void drop_link_channel(LinkChannelTable& senders, LinkChannelTable& receivers,
                       std::string_view link_id);

// What each link handed its interface, by the interface's send counters, so that a sender
// learns which of its bytes left the node's queue and, as far as the socket tells, the
// socket's. Bytes thrown away with a lost connection never count. Thread-safe.
class LinkDeliveries {
public:
    // After link data of `size` bytes was queued on `via` for the link.
    void queued(const std::string& link_id, const std::shared_ptr<rns::Interface>& via,
                std::size_t size);
    // The link's data bytes that left the node's queue so far; nullopt for an unknown link.
    std::optional<std::uint64_t> bytes_sent(std::string_view link_id) const;
    // Of those, the bytes that also left the socket's send queue (the next hop acknowledged
    // them, as far as the socket tells); nullopt for an unknown link.
    std::optional<std::uint64_t> bytes_delivered(std::string_view link_id) const;

    // Where the last data of the link stands. `left`: it left the node's queue; `delivered`:
    // it also left the socket's send queue; `lost`: its connection was lost since.
    struct Progress {
        bool left = false;
        bool delivered = false;
        bool lost = false;
    };
    // nullopt when nothing was queued for the link.
    std::optional<Progress> last(std::string_view link_id) const;
    void forget(std::string_view link_id);

private:
    struct Queued {
        std::uint64_t mark = 0;  // the interface's queued count once the packet was in
        std::size_t size = 0;
    };
    struct Entry {
        std::weak_ptr<rns::Interface> via;
        std::uint64_t resets = 0;
        std::deque<Queued> waiting;  // not yet known to have left, oldest first
        std::deque<Queued> unacknowledged;  // left, not yet known to be delivered, oldest first
        std::uint64_t sent = 0;
        std::uint64_t delivered = 0;
        std::uint64_t last_mark = 0;
        bool counted = true;  // the interface hands each packet on at once
    };
    static void settle(Entry& entry, const rns::SendCounters& counters);
    // Sent and delivered bytes of the link, settled now.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> counts(std::string_view link_id) const;

    mutable std::mutex mutex_;
    mutable std::map<std::string, Entry, std::less<>> links_;
};

}  // namespace vesk::mesh
