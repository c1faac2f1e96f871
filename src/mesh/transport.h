#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/bytes.h"
#include "core/result.h"

namespace vesk::mesh {

// A Reticulum address hash (identity, destination or link): 16 bytes.
inline constexpr std::size_t hash_length = 16;
using HashBytes = std::array<std::uint8_t, hash_length>;

// The 16 bytes of a hash text: its first 32 characters must be hex digits of either case, and
// anything after them is ignored. nullopt for a shorter text or a non-hex digit among the 32.
std::optional<HashBytes> parse_hash_text(std::string_view text);

// The hash as it crosses the transport boundary: 32 lower-case hex digits.
std::string hash_text(const HashBytes& hash);

// Why a transport operation failed; message() is the text callers log.
class TransportError {
public:
    enum class Kind { NoRoute, LinkFailed, Timeout, ChannelClosed, Other };

    static TransportError no_route(std::string destination_hash);
    static TransportError link_failed(std::string reason);
    static TransportError timeout();
    static TransportError channel_closed();
    static TransportError other(std::string reason);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string message() const;

    bool operator==(const TransportError&) const = default;

private:
    TransportError(Kind kind, std::string detail);

    Kind kind_;
    std::string detail_;  // the payload text; empty for Timeout and ChannelClosed
};

// One packet that reached the node.
struct IncomingPacket {
    Bytes data;
    // Stack deliveries: the destination hash text; injected packets: the link layer's source
    // text ("serial:/dev/ttyUSB0", "wifi:<identity hash>", a repeater's own text).
    std::string source;
    std::uint64_t link_speed = 0;  // bit/s of the kind of link it arrived on
    // The peer it came from, as fair shares key it: a TCP peer's remote address, else the name
    // of the interface it arrived on. Empty where the transport cannot tell (injected packets:
    // their source names the link layer). Never an identity.
    std::string remote = {};
};

// One link that a remote node opened to one of this node's destinations.
struct IncomingLink {
    std::string link_id;  // hash text; the handle for link_send, link_receive and close_link
    // The peer the link came from, as fair shares key it: a TCP peer's remote address
    // ("192.0.2.7"), else the name of the interface it arrived on (a hub the node is a client
    // of, UDP, the LAN); "incoming" where the transport cannot tell. Never an identity.
    std::string remote;
    std::string note;     // the registered name of the destination the link was opened to
};

// The network an IncomingLink's `remote` shares with its neighbours, as fair shares count it:
// the /24 of an IPv4 address, the /64 of an IPv6 one; any other remote (an interface name) is
// its own network.
std::string remote_network(std::string_view remote);

// What register_destination returns: `key` is the name exactly as given (announce takes it),
// `hash` the new destination's hash text.
struct RegisteredDestination {
    std::string key;
    std::string hash;
};

// What open_link returns: the new link's hash text and the destination hash as passed.
struct OpenedLink {
    std::string link_id;
    std::string destination_hash;
};

// Which packets a receive_packet caller takes, by the message type of the zmp envelope the
// packet carries. A caller that names types takes only packets of those types; once any caller
// has named a type, packets of that type go only to such callers. An empty filter takes every
// packet whose type nobody has claimed, packets that are no envelope included.
struct PacketFilter {
    std::vector<std::uint32_t> message_types;
};

// The message type of the zmp envelope at the start of `packet` (version byte, then the type as
// little-endian u32, then the u64 payload length); nullopt when the packet is too short for
// that header. Used only to route packets: the consumer still decodes the whole envelope.
std::optional<std::uint32_t> envelope_message_type(ByteView packet);

// A link layer that the node drives itself (KISS radio, repeater bridges, WiFi mesh).
// Implementations guard their own state: both calls may come from any task.
class MeshInterface {
public:
    virtual ~MeshInterface() = default;

    // A stable name; the transport keys its speed table by it ("Serial:/dev/ttyUSB0").
    virtual std::string name() const = 0;
    // Sends exactly one packet, framed as the link layer needs; a device or socket failure is
    // `Other` with the link layer's own text. `data` is borrowed for the call.
    virtual boost::asio::awaitable<Result<void, TransportError>> send_raw(ByteView data) = 0;
};

// The largest packet anything the node decodes can need: one link packet's plaintext at the
// TCP link MTU. Every reader of peer frames bounds its frames by it.
inline constexpr std::size_t max_packet_size = 8111;

// The node's one mesh endpoint, shared by every service as a shared_ptr. Every operation may be
// called from any task, also concurrently with itself; texts and byte views passed in are
// borrowed until the call completes. Hash and link id arguments follow the hash text rule.
class MeshTransport {
public:
    virtual ~MeshTransport() = default;

    // The node identity's hash text; cheap, never fails, fixed for the life of the process.
    virtual std::string identity_hash() const = 0;

    // Creates an inbound destination: "app.aspect" registers application and aspect, any other
    // name is the application with aspect "default". A second registration replaces the first.
    virtual boost::asio::awaitable<Result<RegisteredDestination, TransportError>>
    register_destination(std::string_view name) = 0;

    // Announces the destination registered under `key`; empty `app_data` means none.
    virtual boost::asio::awaitable<Result<void, TransportError>> announce(std::string_view key,
                                                                          ByteView app_data) = 0;

    // Best effort: success means handed to the mesh. A malformed hash is
    // `Other` "Invalid hash: {}".
    virtual boost::asio::awaitable<Result<void, TransportError>> send_packet(
        std::string_view destination_hash, ByteView data) = 0;

    // The next packet that `filter` takes (see PacketFilter). Each packet goes to one caller;
    // callers with the same filter are served in the order in which they began to wait.
    // `ChannelClosed` once no packet can come any more.
    virtual boost::asio::awaitable<Result<IncomingPacket, TransportError>> receive_packet(
        PacketFilter filter = {}) = 0;

    // Starts a link and returns its id at once; the id is valid for link_send, link_receive and
    // close_link right away. An unknown destination is `NoRoute`.
    virtual boost::asio::awaitable<Result<OpenedLink, TransportError>> open_link(
        std::string_view destination_hash) = 0;

    // The next inbound link. With `destination_name`, only links opened to the destination
    // registered under that name (IncomingLink::note); once a caller has asked for a name, its
    // links go only to such callers. Without, every link to a destination nobody asked for.
    virtual boost::asio::awaitable<Result<IncomingLink, TransportError>> accept_link(
        std::optional<std::string> destination_name = std::nullopt) = 0;

    // One link message. An unknown link is `LinkFailed` "Link {} not tracked".
    virtual boost::asio::awaitable<Result<void, TransportError>> link_send(std::string_view link_id,
                                                                           ByteView data) = 0;

    // The next block that arrived on the link, in arrival order. A link without a channel is
    // `LinkFailed` "link_receive: no channel for link {}"; a closed one gives `ChannelClosed`.
    virtual boost::asio::awaitable<Result<Bytes, TransportError>> link_receive(
        std::string_view link_id) = 0;

    // Sends a block of any size as a sequence of link sends; fails with the first failed send.
    virtual boost::asio::awaitable<Result<void, TransportError>> send_resource(
        std::string_view link_id, ByteView data) = 0;

    // Closes the link and drops its channel; an unknown id succeeds.
    virtual boost::asio::awaitable<Result<void, TransportError>> close_link(
        std::string_view link_id) = 0;

    // Records a node-driven link layer with a speed derived from its name. Never fails.
    virtual boost::asio::awaitable<void> register_interface(
        std::shared_ptr<MeshInterface> interface) = 0;

    // Forgets a link layer registered before (this very object), once its link has ended, so
    // that the transport no longer holds it; one it does not hold is ignored. Never fails.
    virtual boost::asio::awaitable<void> unregister_interface(
        std::shared_ptr<MeshInterface> interface) = 0;

    // Hands in a packet that a node-driven link layer received; it is delivered through
    // receive_packet with `source` unchanged. Waits while the queue is full; never fails.
    // A packet over max_packet_size is dropped (counted): no packet can be larger.
    virtual boost::asio::awaitable<void> inject_packet(std::string_view source, Bytes data) = 0;

    // Starts a UDP interface bound to `bind` that sends to `forward` ("address:port" each).
    virtual boost::asio::awaitable<Result<void, TransportError>> spawn_udp_interface(
        std::string_view bind, std::string_view forward) = 0;

    // The largest data block one link_send on this link can carry, so that services size their
    // frames to fit. Unknown link: `LinkFailed` "Link {} not tracked".
    virtual boost::asio::awaitable<Result<std::size_t, TransportError>> link_mdu(
        std::string_view link_id) = 0;

    // Waits, at most `limit`, until the link has come up and link_send can carry data (before
    // that, link_send fails with "data_packet failed: LinkClosed"). `Timeout` when it did not
    // come up in time, `Other` "data_packet failed: LinkClosed" when it closed first, and for an
    // unknown link what link_mdu says. A transport whose links carry data at once answers as
    // link_mdu does.
    virtual boost::asio::awaitable<Result<void, TransportError>> await_link_established(
        std::string_view link_id, std::chrono::steady_clock::duration limit);

    // Waits, at most `limit`, until every byte that link_send and send_resource took on this
    // link before the call has left the node (the transport's own queues, and the socket's send
    // queue as far as the socket tells), then as long as the peer may still close the link for an
    // overrun, and checks that the link still stands: only then does the sender know the peer
    // could have read it all. `Timeout`
    // when the bytes did not leave in time, `LinkFailed` with the reason when the link ended
    // first. A transport that hands each send to the wire at once answers as
    // await_link_established does.
    virtual boost::asio::awaitable<Result<void, TransportError>> await_link_delivered(
        std::string_view link_id, std::chrono::steady_clock::duration limit);

    // How many bytes of this link's link_send data (the `data` sizes, summed in send order) have
    // left the node's own queues so far; services bill by it, so that what was still queued when
    // a link ends is not billed. nullopt for an unknown link, and from a transport that cannot
    // tell (this base): its caller counts a send once link_send returned.
    virtual std::optional<std::uint64_t> link_bytes_sent(std::string_view link_id) const;
    // Of those, how many the next hop has acknowledged (they left the socket's send queue too,
    // as far as the socket tells): what a service bills a download by. This base: as
    // link_bytes_sent.
    virtual std::optional<std::uint64_t> link_bytes_delivered(std::string_view link_id) const;
    // When the link's remote end was last heard on it (any packet of it, a keep-alive too);
    // nullopt for an unknown link, and from a transport that cannot tell (this base).
    virtual std::optional<std::chrono::steady_clock::time_point> link_last_heard(
        std::string_view link_id) const;

    // Whether some interface could carry an announce right now. A transport that cannot tell
    // says yes.
    virtual bool any_interface_online() const { return true; }
    // From now on, the app data of each announce that another node makes for a destination
    // registered under `name` comes through receive_packet as one packet whose source is the
    // announcing destination's hash text, when it is a zmp envelope of one of `message_types`;
    // other app data is dropped. Announces the stack drops as copies are not passed on.
    virtual void deliver_announces(std::string_view name,
                                   std::vector<std::uint32_t> message_types) = 0;

    // Whether the hash text names one of this node's own registered destinations: packets the
    // stack delivers carry such a hash as their source, which says nothing about the sender.
    virtual bool is_own_destination(std::string_view destination_hash) const = 0;
};

// How long an announcer's first announce waits for an interface to come online.
inline constexpr std::chrono::seconds first_announce_wait{30};

// Waits until `transport` has an interface online, for at most `limit`. True when one is
// online.
boost::asio::awaitable<bool> wait_until_online(
    const MeshTransport& transport,
    std::chrono::steady_clock::duration limit = first_announce_wait);

// An announcer's wait before its first announce: until an interface is online, however long
// that takes (an announce before then reaches nobody). When none is after `patience`,
// `still_waiting` is called once, so that the announcer can say so; a hub whose clients come
// later is not a fault. Cancelled at its next poll.
boost::asio::awaitable<void> wait_for_first_interface(const MeshTransport& transport,
                                                      std::chrono::steady_clock::duration patience,
                                                      std::function<void()> still_waiting);

// The routing behind receive_packet and accept_link, shared by every implementation: one
// bounded FIFO queue per filter. The first filter that names a tag claims it; items with a
// claimed tag go to that filter's queue, every other item to the default (empty) filter's.
// Claims last as long as the table: the callers that name tags are long-running services that
// come back for the next item, and an item that arrives between their calls must wait for them.
// Thread-safe.
template <typename T, typename Tag>
class RoutedQueue {
public:
    using Queue = core::BoundedQueue<T>;

    explicit RoutedQueue(std::size_t capacity_per_route)
        : capacity_(capacity_per_route), default_(std::make_shared<Queue>(capacity_per_route)) {}

    // The queue from which callers asking for `tags` receive (empty: the default route).
    std::shared_ptr<Queue> route(std::vector<Tag> tags) {
        std::sort(tags.begin(), tags.end());
        tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
        std::scoped_lock lock(mutex_);
        if (tags.empty()) {
            default_served_ = true;
            return default_;
        }
        auto& queue = routes_[tags];
        if (!queue) {
            queue = std::make_shared<Queue>(capacity_);
            if (closed_) queue->close();
            for (const auto& tag : tags) claimed_.try_emplace(tag, queue);
        }
        return queue;
    }

    // The queue an item with `tag` goes to (nullopt: an item without a tag).
    std::shared_ptr<Queue> queue_for(const std::optional<Tag>& tag) const {
        if (!tag) return default_;
        std::scoped_lock lock(mutex_);
        auto found = claimed_.find(*tag);
        return found == claimed_.end() ? default_ : found->second;
    }

    // As queue_for, but only a queue that some caller has asked for: nullptr when nobody
    // receives items with `tag`, so the caller can refuse the item instead of parking it.
    std::shared_ptr<Queue> served_queue_for(const std::optional<Tag>& tag) const {
        std::scoped_lock lock(mutex_);
        if (tag) {
            auto found = claimed_.find(*tag);
            if (found != claimed_.end()) return found->second;
        }
        return default_served_ ? default_ : nullptr;
    }

    // Ends every route: receivers get what is queued, then nothing.
    void close() {
        std::scoped_lock lock(mutex_);
        closed_ = true;
        default_->close();
        for (auto& [tags, queue] : routes_) queue->close();
    }

private:
    const std::size_t capacity_;
    const std::shared_ptr<Queue> default_;
    mutable std::mutex mutex_;
    bool closed_ = false;
    bool default_served_ = false;  // some caller asked for the default route
    std::map<std::vector<Tag>, std::shared_ptr<Queue>> routes_;
    std::map<Tag, std::shared_ptr<Queue>> claimed_;
};

using PacketRoutes = RoutedQueue<IncomingPacket, std::uint32_t>;
using LinkRoutes = RoutedQueue<IncomingLink, std::string>;

}  // namespace vesk::mesh
