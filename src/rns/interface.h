#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vesk::rns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class Interface;

// Where a share reports that it refused or evicted an entry, in words for the operator's log.
// Called with no lock held, on any thread; must not block (log it, rate-limited). Empty: nothing
// is reported beyond the share's counters.
using ShareNotice = std::function<void(const std::string& text)>;

// How long an interface reader stops reading for the consumers that asked it to (a full link
// channel, a full queue of the interface a hub forwards to), all of them together. A consumer
// that makes no room for this long is given up (a link is closed, a next hop drops its packets
// until it has room again).
inline constexpr std::chrono::seconds read_pause{5};

// The most one read of an interface reader takes from its socket, all delivered before the
// reader waits for a consumer of another node.
inline constexpr std::size_t largest_read = 64 * 1024;

// Opens once, from any thread; coroutines on any executor wait for it with a bound. Shared
// through a shared_ptr.
class Latch {
public:
    void open();
    bool is_open() const;
    // True once open; false when `bound` passed first.
    boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration bound);

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<boost::asio::steady_timer*> waiting_;  // timers of the waits in progress
};

// Why a consumer was given up: it made no room for a whole pause of its own, or (a next hop)
// the reader it would hold also brings packets for others.
enum class GiveUp { NoRoom, SharedUpstream };

// A consumer's request that the reader of the packet being delivered wait for `room` before it
// reads on; `expired` (may be empty) runs on the reader when the consumer is given up.
// `next_hop` names the interface a forwarded packet waits for; null for a consumer on this
// node, which `consumer` names (as it named itself to note_delivered). `stalled_since` is when
// the consumer last made room (took something) while it had something waiting: its pause
// counts from then, so one that made none for a pause already, unread while the reader was
// held for another, is given up at once. Unset: from the hold. `progress` (may be empty) tells
// a count that moves whenever something leaves the consumer's queue: one that drains, however
// slowly, is waited for, and given up only once nothing left it for a whole pause.
// `takes_more`: see ReadHolds.
struct ReadHold {
    std::shared_ptr<Latch> room;
    std::function<void(GiveUp)> expired;
    const Interface* next_hop = nullptr;
    std::chrono::steady_clock::time_point stalled_since{};
    const void* consumer = nullptr;
    std::function<std::uint64_t()> progress{};
    // A consumer of this node that can take a read beyond its bound.
    bool takes_more = false;
};

// Called by a consumer while a packet is being delivered to it. False when the packet does not
// come from a reader that can stop (a datagram, a test's direct call): the caller must cope.
bool hold_reading(ReadHold hold);
// Called by a hub for every packet it passes on while one is being delivered, so that the
// reader knows which next hops what it brings is for.
void note_forwarded(const Interface& next_hop);
// Called by a consumer of this node for every packet it takes while one is being delivered, so
// that the reader knows which consumers what it brings is for.
void note_delivered(const void* consumer);

// What the consumers of one delivered frame asked of its reader.
struct DeliveryAsks {
    std::vector<ReadHold> holds{};
    std::vector<const Interface*> forwarded_to{};
    std::vector<const void*> delivered_to{};
};

// One interface reader's holds. Forwarded traffic holds the reader only while what it brings is
// for the full next hop alone: a next hop waited for while the same read also brought packets
// for another consumer with room is given up at once. A consumer of this node that fills during
// a read lets the reader finish that read when it can take a read beyond its bound; from then
// on it stops the reader before the next frame, unless the reader brought packets for another
// consumer with room while it was full: then it is not waited for (it takes what comes until it
// can hold no more, and is then ended), so that it costs the others on the same upstream no
// more than a next hop would. Each consumer waited for is given up only for its own lack of room:
// once nothing left its queue for a pause of its own. Used by the reader's coroutine only.
class ReadHolds {
public:
    // Takes what `delivered` holds and leaves it empty, its capacity kept for the next frame.
    void add(DeliveryAsks&& delivered);
    // A consumer of this node asked to wait: the reader stops before the next frame.
    bool must_stop() const { return local_; }
    bool empty() const { return holds_.empty(); }
    // Waits for room for each hold and gives up those that got none; `held` is set meanwhile.
    boost::asio::awaitable<void> wait(std::atomic<bool>& held);
    // A read is handled: what it was forwarded to says nothing about the next one.
    void read_done() {
        forwarded_to_.clear();
        delivered_to_.clear();
        for (auto& full : full_) full.this_read = false;
    }

private:
    // A consumer of this node without room, while it has none.
    struct Full {
        const void* consumer;
        std::shared_ptr<Latch> room;
        bool shared = false;  // the reader brought packets for others with room meanwhile
        bool this_read = true;  // it filled during the read being handled
    };

    std::vector<ReadHold> holds_;
    std::vector<const Interface*> forwarded_to_;
    std::vector<const void*> delivered_to_;
    std::vector<Full> full_;
    bool local_ = false;
};

// What a queued interface has taken and sent of its ordinary (data) lane, in framed bytes since
// it was made: `queued` counts what send() took, `left` what the writer handed to the socket,
// `delivered` what also left the socket's send queue as far as the socket tells (a lower
// bound). `resets` counts connection losses, at each of which what was queued was thrown away.
struct SendCounters {
    std::uint64_t queued = 0;
    std::uint64_t left = 0;
    std::uint64_t delivered = 0;
    std::uint64_t resets = 0;
};

// What an interface tells the transport. Called from the interface's own coroutines, on any
// I/O thread, so the receiver must be thread-safe and must not block.
struct InterfaceEvents {
    // One deframed raw packet heard on `from`.
    std::function<void(Bytes raw, Interface& from)> received;
    // A server interface accepted a peer: a new interface (one per connection) now exists.
    std::function<void(std::shared_ptr<Interface> spawned)> spawned;
    // An interface went away for good (a server's peer disconnected); drop what refers to it.
    std::function<void(Interface& gone)> detached;
};

// A link layer that the transport sends through and hears from (TCP client, one accepted TCP
// peer, UDP, or an in-memory pair in tests). Owned through shared_ptr; send() may be called
// from any thread.
class Interface : public std::enable_shared_from_this<Interface> {
public:
    virtual ~Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    // Display name, for example "TCPInterface[Client/127.0.0.1:4242]".
    virtual std::string name() const = 0;
    // Largest raw packet the link layer carries.
    virtual std::size_t hw_mtu() const = 0;
    // Link speed guess in bits per second (used for link MTU signalling).
    virtual std::uint64_t bitrate() const = 0;
    virtual bool is_online() const = 0;
    // Queues one raw packet for sending. False (nothing queued) when offline, the packet is
    // larger than hw_mtu(), or the outgoing queue is full.
    virtual bool send(Bytes raw) = 0;
    // As send(), in a lane ahead of queued data: keep-alives and proofs, which must not
    // wait behind data.
    virtual bool send_urgent(Bytes raw) { return send(std::move(raw)); }
    // As send() or send_urgent() of a copy of `raw`; an interface that frames as it queues
    // copies only once (a hub passing on a packet it keeps).
    virtual bool send_copy(ByteView raw, bool urgent) {
        Bytes copy(raw.begin(), raw.end());
        return urgent ? send_urgent(std::move(copy)) : send(std::move(copy));
    }
    // Opens once the queue has room for one more packet of the largest size, or nullptr when it
    // has room now. Interfaces without a queue bound always have room.
    virtual std::shared_ptr<Latch> room() { return nullptr; }
    // nullopt for an interface that hands each packet on at once.
    virtual std::optional<SendCounters> send_counters() const { return std::nullopt; }
    // A count that moves whenever the peer takes something of what waits to go out (ReadHold's
    // `progress`); nullopt for an interface that cannot tell.
    virtual std::optional<std::uint64_t> drained() const { return std::nullopt; }
    // True while the interface's reader is stopped for a consumer without room: the links whose
    // packets arrive here may have packets waiting unread.
    virtual bool is_reading_held() const { return false; }
    // Starts the interface's coroutines on `executor`; events go to the handlers set before.
    virtual void start(const boost::asio::any_io_executor& executor) = 0;
    // Closes sockets and ends the coroutines; idempotent.
    virtual void stop() = 0;

    // The peer's address when the interface is one connection to one peer (an accepted TCP
    // peer), IPv4-mapped addresses as IPv4; empty otherwise. Peer shares count by it.
    virtual std::string remote_address() const { return {}; }
    // A packet heard here did useful work: it was decrypted, proved, answered or forwarded, or
    // was an announce whose signature checks out. Only this counts as a live peer, never a
    // frame that merely arrived or a packet merely addressed to something the node knows.
    virtual void heard_packet() {}

    void set_events(InterfaceEvents events) {
        auto shared = std::make_shared<const InterfaceEvents>(std::move(events));
        std::scoped_lock lock(events_mutex_);
        events_ = std::move(shared);
    }

protected:
    Interface() = default;

    void deliver(Bytes raw) {
        // The handlers are shared, not copied: a copy per packet would allocate.
        const auto handlers = shared_events();
        if (handlers->received) handlers->received(std::move(raw), *this);
    }
    // As deliver(), for a reader that can stop reading: what the packet's consumers asked of the
    // reader (ReadHolds), before it reads on.
    DeliveryAsks deliver_holding(Bytes raw);
    // As above, collected into `asks` (empty on entry), whose capacity a reader reuses.
    void deliver_holding(Bytes raw, DeliveryAsks& asks);
    void announce_spawned(std::shared_ptr<Interface> spawned) {
        const auto handlers = shared_events();
        if (handlers->spawned) handlers->spawned(std::move(spawned));
    }
    void announce_detached() {
        const auto handlers = shared_events();
        if (handlers->detached) handlers->detached(*this);
    }
    InterfaceEvents events() const { return *shared_events(); }

private:
    std::shared_ptr<const InterfaceEvents> shared_events() const {
        std::scoped_lock lock(events_mutex_);
        return events_;
    }

    mutable std::mutex events_mutex_;
    std::shared_ptr<const InterfaceEvents> events_ = std::make_shared<const InterfaceEvents>();
};

}  // namespace vesk::rns
