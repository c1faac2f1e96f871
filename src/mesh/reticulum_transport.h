#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/bounded_queue.h"
#include "core/broadcast.h"
#include "core/bytes.h"
#include "core/rate_limited_log.h"
#include "core/result.h"
#include "mesh/link_data.h"
#include "mesh/transport.h"
#include "rns/fanout.h"
#include "rns/identity.h"
#include "rns/interface.h"
#include "rns/transport.h"

namespace vesk::core {
struct NodeConfig;
}  // namespace vesk::core

namespace vesk::rns {
class Link;
class LinkLayer;
class TcpServerInterface;
class TransportRouter;
}  // namespace vesk::rns

namespace vesk::mesh {

// What the start-up code hands to ReticulumTransport::create.
struct ReticulumConfig {
    std::string transport_name;             // the configured network name
    std::vector<std::string> tcp_clients;   // "host:port" of each enabled TCP client, in order
    std::optional<std::string> tcp_server;  // "ip:port" when the TCP server is enabled
    std::filesystem::path identity_path;    // "reticulum_identity.hex" in the data directory
    bool transport_node = true;             // the node routes for others

    static ReticulumConfig from_node_config(const core::NodeConfig& config,
                                            const std::filesystem::path& data_dir);
};

// Queue sizes; the node uses the defaults, tests shrink them to reach back-pressure quickly.
struct ReticulumLimits {
    std::size_t packet_queue_capacity = 1024;  // per receive_packet route
    std::size_t link_queue_capacity = 64;      // per accept_link route
    std::size_t link_channel_bytes = 1 << 20;  // per link, see LinkChannel
    // How long link_send waits for room in the interface's send queue. Longer than a reader's
    // pause (rns::read_pause), which a full queue may wait out, through a hub as well.
    std::chrono::steady_clock::duration link_send_wait = std::chrono::seconds(20);
    std::size_t event_backlog = 1024;    // stack events a background task may fall behind by
    std::size_t tcp_receive_buffer = 0;  // each TCP socket's, as a small board's; 0: the kernel's
    std::size_t tcp_max_queued_bytes = 0;  // each TCP connection's send queue; 0: the stack's
    // A TCP connection whose peer acknowledges nothing for this long while data waits ends;
    // nullopt: the node's limit.
    std::optional<std::chrono::steady_clock::duration> tcp_ack_timeout;
};

// Why the identity file could not be used: `text` is "Failed to read identity file",
// "Failed to parse identity" or "Failed to persist identity", `reason` the underlying error.
struct IdentityFileError {
    std::string text;
    std::string reason;
};

struct LoadedIdentity {
    rns::Identity identity;
    bool created = false;  // no file existed: a new identity was written
};

// Reads the node identity file, or writes a new identity when (and only when) the file does
// not exist. Reading trims white space at both ends and takes the first 128 hex digits of
// either case. A new file is written under a temporary name with mode 0600, synced and
// renamed into place, never over an existing file; missing parent directories are created.
// Blocking file work: run it off the I/O threads.
Result<LoadedIdentity, IdentityFileError> read_or_create_identity(
    const std::filesystem::path& path);

// read_or_create_identity, logging "Generated new Reticulum identity -> {}" for a new file;
// any failure ends the process with a fatal report.
rns::Identity load_or_create_identity(const std::filesystem::path& path);

// Link speeds in bit/s by interface name; starts with the rows "LoRa", "Serial", "BLE",
// "WiFiMesh" and "TCP". Thread-safe.
class InterfaceSpeeds {
public:
    InterfaceSpeeds();

    std::optional<std::uint64_t> find(std::string_view name) const;
    void put(std::string name, std::uint64_t bits_per_second);
    std::map<std::string, std::uint64_t, std::less<>> rows() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::uint64_t, std::less<>> rows_;
};

// Used when the table has no row for the key asked for.
inline constexpr std::uint64_t tcp_default_speed = 100'000'000;

// The speed of a node-driven interface, from the words its name contains.
std::uint64_t interface_speed_for_name(std::string_view name);

// The speed table key, and the speed used without that row, for an injected packet's source.
struct SourceSpeed {
    std::string_view key;
    std::uint64_t fallback;
};
SourceSpeed source_speed_key(std::string_view source);

// The registered name of each of our destinations, by destination hash, so that an inbound
// link can be handed to the service that registered its destination. Thread-safe.
class DestinationNames {
public:
    void put(const HashBytes& hash, std::string name);
    std::optional<std::string> find(const HashBytes& hash) const;

private:
    mutable std::mutex mutex_;
    std::map<HashBytes, std::string> names_;
};

// The destination names whose announces other nodes make are handed to receive_packet, by the
// stack's name hash, each with the envelope types its app data may carry. Thread-safe.
class AnnounceDeliveries {
public:
    void put(const rns::NameHash& name_hash, std::vector<std::uint32_t> message_types);
    // Whether app data of this envelope type, announced under this name hash, is passed on.
    bool delivers(const rns::NameHash& name_hash, std::uint32_t message_type) const;

private:
    mutable std::mutex mutex_;
    std::map<rns::NameHash, std::vector<std::uint32_t>> types_;
};

// A stack fan-out as one background task reads it: the handler registration (kept while the
// task runs) and the lag-counting receiver it feeds.
template <typename Event>
struct StackEvents {
    rns::Subscription subscription;
    typename core::Broadcast<Event>::Receiver receiver;
};

// Background tasks started by create(); each ends when its events are closed, and logs one warn
// line when it fell behind. Neither ever waits for a route: a full route drops the packet,
// counted per route (see RouteDrops), so an unread route holds up no other.

// Packets dropped because their route was full, by the envelope type that routed them (none:
// the default route); one warn line per interval per route with the count held back.
// Thread-safe.
class RouteDrops {
public:
    explicit RouteDrops(std::chrono::steady_clock::duration log_interval = std::chrono::seconds(10))
        : log_interval_(log_interval) {}

    // Counts one dropped packet of the route and logs it when a line is due.
    void dropped(std::optional<std::uint32_t> type);
    std::uint64_t count(std::optional<std::uint32_t> type) const;
    // A route that made no room within the pause is given up: its packets are dropped without
    // a wait until it takes one again.
    bool is_given_up(std::optional<std::uint32_t> type) const;
    void give_up(std::optional<std::uint32_t> type);
    void take_back(std::optional<std::uint32_t> type);

private:
    struct Route;
    std::shared_ptr<Route> route(std::optional<std::uint32_t> type);
    const std::chrono::steady_clock::duration log_interval_;
    mutable std::mutex mutex_;
    std::map<std::optional<std::uint32_t>, std::shared_ptr<Route>> routes_;
};

// Every packet the stack delivers to one of our destinations becomes an IncomingPacket with
// the destination's hash text and the "TCP" speed.
boost::asio::awaitable<void> data_receiver_task(StackEvents<rns::DataEvent> events,
                                                std::shared_ptr<InterfaceSpeeds> speeds,
                                                std::shared_ptr<PacketRoutes> packets,
                                                std::shared_ptr<RouteDrops> drops);

// Routes the stack's link events as they happen, on the stack's own thread, and never waits,
// so no link can hold up another. Inbound: an established link gets a channel and goes to the
// accept route of its destination's name (IncomingLink::note); a link to a destination that no
// service accepts, or whose accept route is full, is refused (`close` closes it at the stack,
// one warn line). Both directions: data goes into the link's channel; a channel that fills
// stops the interface the data came from for up to rns::read_pause, and a link whose reader
// made no room by then, or that lost a block, is closed at both ends (counted, one warn line),
// so its reader sees the end, never a hole; a closed link's channel is closed.
// Thread-safe: the stack may call it from any I/O thread.
class LinkEventRouter : public std::enable_shared_from_this<LinkEventRouter> {
public:
    LinkEventRouter(std::shared_ptr<LinkRoutes> links, std::shared_ptr<LinkChannelTable> senders,
                    std::shared_ptr<LinkChannelTable> receivers,
                    std::shared_ptr<const DestinationNames> names, std::size_t channel_bytes,
                    std::function<void(const rns::LinkId&)> close);

    void inbound(const rns::LinkEvent& event);
    // The row and the receiving end of a closed outbound link stay until close_link; its
    // reader drains the channel and then learns that the link is over.
    void outbound(const rns::LinkEvent& event);

    // Inbound links refused so far.
    std::uint64_t refused() const { return refused_.load(std::memory_order_relaxed); }
    // Links closed so far because their reader did not keep up (no room within the pause, or a
    // block dropped).
    std::uint64_t overrun() const { return overrun_.load(std::memory_order_relaxed); }

private:
    void established(const rns::LinkEvent& event, const std::string& link_id);
    void data(const rns::LinkEvent& event, const std::string& link_id);
    void closed(const std::string& link_id, LinkChannelTable& table);
    // Ends a link whose reader fell behind: its channel and the link at both ends.
    void overran(const rns::LinkId& id, const std::string& link_id, LinkChannel& channel,
                 std::string_view why);

    const std::shared_ptr<LinkRoutes> links_;
    const std::shared_ptr<LinkChannelTable> senders_;
    const std::shared_ptr<LinkChannelTable> receivers_;
    const std::shared_ptr<const DestinationNames> names_;
    const std::size_t channel_bytes_;
    const std::function<void(const rns::LinkId&)> close_;
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> overrun_{0};
    // Refusals are peer-triggered: a few lines per interval, the rest counted.
    core::RateLimitedLog refusal_lines_{std::chrono::seconds(10), 10};
    // So are links established, data for links gone and links cut: the same, each kind apart.
    core::RateLimitedLog established_lines_{std::chrono::seconds(10), 10};
    core::RateLimitedLog stray_lines_{std::chrono::seconds(10), 10};
    core::RateLimitedLog cut_lines_{std::chrono::seconds(10), 10};
};

// Logs each announce heard; app data that `deliveries` asks for becomes an IncomingPacket from
// the announcing destination's hash text with the "TCP" speed.
boost::asio::awaitable<void> announce_receiver_task(
    StackEvents<rns::AnnounceEvent> events, std::shared_ptr<const AnnounceDeliveries> deliveries,
    std::shared_ptr<InterfaceSpeeds> speeds, std::shared_ptr<PacketRoutes> packets,
    std::shared_ptr<RouteDrops> drops);

// The MeshTransport on our Reticulum stack: the node identity, the TCP links, the packet and
// link queues, a channel per link, the speed table and the node's own interfaces. Created once
// and shared; every operation may be called from any task. Lock order: the stack lock before
// any table lock; table locks are never held across a wait.
class ReticulumTransport final : public MeshTransport,
                                 public std::enable_shared_from_this<ReticulumTransport> {
    struct Private {};

public:
    // Loads or creates the identity (a failure there ends the process with a fatal report),
    // creates the stack with its TCP server and clients on `executor`, and starts the data
    // receiver, the link-event routers (inbound and outbound) and the announce receiver there.
    static boost::asio::awaitable<std::shared_ptr<ReticulumTransport>> create(
        ReticulumConfig config, boost::asio::any_io_executor executor, ReticulumLimits limits = {});

    ReticulumTransport(Private, rns::Identity identity, std::shared_ptr<rns::Transport> stack,
                       boost::asio::any_io_executor executor, ReticulumLimits limits);
    ~ReticulumTransport() override;
    ReticulumTransport(const ReticulumTransport&) = delete;
    ReticulumTransport& operator=(const ReticulumTransport&) = delete;

    // MeshTransport
    std::string identity_hash() const override;
    boost::asio::awaitable<Result<RegisteredDestination, TransportError>> register_destination(
        std::string_view name) override;
    boost::asio::awaitable<Result<void, TransportError>> announce(std::string_view key,
                                                                  ByteView app_data) override;
    boost::asio::awaitable<Result<void, TransportError>> send_packet(
        std::string_view destination_hash, ByteView data) override;
    boost::asio::awaitable<Result<IncomingPacket, TransportError>> receive_packet(
        PacketFilter filter = {}) override;
    boost::asio::awaitable<Result<OpenedLink, TransportError>> open_link(
        std::string_view destination_hash) override;
    boost::asio::awaitable<Result<IncomingLink, TransportError>> accept_link(
        std::optional<std::string> destination_name = std::nullopt) override;
    boost::asio::awaitable<Result<void, TransportError>> link_send(std::string_view link_id,
                                                                   ByteView data) override;
    boost::asio::awaitable<Result<Bytes, TransportError>> link_receive(
        std::string_view link_id) override;
    boost::asio::awaitable<Result<void, TransportError>> send_resource(std::string_view link_id,
                                                                       ByteView data) override;
    boost::asio::awaitable<Result<void, TransportError>> close_link(
        std::string_view link_id) override;
    boost::asio::awaitable<void> register_interface(
        std::shared_ptr<MeshInterface> interface) override;
    boost::asio::awaitable<void> unregister_interface(
        std::shared_ptr<MeshInterface> interface) override;
    boost::asio::awaitable<void> inject_packet(std::string_view source, Bytes data) override;
    boost::asio::awaitable<Result<void, TransportError>> spawn_udp_interface(
        std::string_view bind, std::string_view forward) override;
    boost::asio::awaitable<Result<std::size_t, TransportError>> link_mdu(
        std::string_view link_id) override;
    boost::asio::awaitable<Result<void, TransportError>> await_link_established(
        std::string_view link_id, std::chrono::steady_clock::duration limit) override;
    // Every byte queued on the link before the call left the interface's queue and the
    // socket's send queue (as SIOCOUTQ tells), then the peer's overrun limit passed (two read
    // pauses and a second), the link standing throughout. Polls: the socket says nothing when it
    // has sent.
    boost::asio::awaitable<Result<void, TransportError>> await_link_delivered(
        std::string_view link_id, std::chrono::steady_clock::duration limit) override;
    std::optional<std::uint64_t> link_bytes_sent(std::string_view link_id) const override;
    std::optional<std::uint64_t> link_bytes_delivered(std::string_view link_id) const override;
    std::optional<std::chrono::steady_clock::time_point> link_last_heard(
        std::string_view link_id) const override;
    // A stack interface that can send: the TCP server only accepts, its peers send.
    bool any_interface_online() const override;
    void deliver_announces(std::string_view name,
                           std::vector<std::uint32_t> message_types) override;
    bool is_own_destination(std::string_view destination_hash) const override;

    // Asks the mesh for a path to the destination; "Invalid hash: {}" for a bad hash text.
    boost::asio::awaitable<Result<void, TransportError>> request_path(
        std::string_view destination_hash);

    // The TCP server's bound port (useful with port 0); nullopt without a listening server.
    std::optional<std::uint16_t> tcp_server_port() const;
    // Blocks of the link dropped because its reader did not keep up (0 for an unknown link).
    std::uint64_t link_blocks_dropped(std::string_view link_id) const;
    // Links closed because their reader did not keep up, since start.
    std::uint64_t links_overrun() const;
    // Packets this node, routing for others, dropped for next hops it gave up, since start.
    std::uint64_t next_hop_drops() const;
    // Packets dropped for a full receive_packet route, by the envelope type that routed them.
    std::uint64_t packets_dropped(std::optional<std::uint32_t> type) const;
    // Packets inject_packet dropped for being larger than any packet can be.
    std::uint64_t oversized_packets() const {
        return oversized_packets_.load(std::memory_order_relaxed);
    }
    // Whether the stack knows the destination from an announce.
    bool knows_destination(std::string_view destination_hash) const;
    std::map<std::string, std::uint64_t, std::less<>> interface_speeds() const;
    std::size_t interface_count() const;

private:
    void start_background_tasks();
    bool is_outbound_link(std::string_view link_id) const;
    // The stack's link of that id text; null for none or a bad id.
    boost::asio::awaitable<std::shared_ptr<rns::Link>> find_link(std::string_view link_id);
    // Success while the stack has the link established; LinkFailed saying why otherwise.
    boost::asio::awaitable<Result<void, TransportError>> link_standing(std::string_view link_id);
    // Closes a link the router refused, under the stack lock.
    static boost::asio::awaitable<void> close_refused_link(std::weak_ptr<ReticulumTransport> weak,
                                                           rns::LinkId id);

    const rns::Identity private_identity_;
    const std::string identity_hash_hex_;
    const HashBytes identity_address_hash_;
    const boost::asio::any_io_executor executor_;
    const ReticulumLimits limits_;
    std::atomic<std::uint64_t> oversized_packets_{0};

    // The stack; every call into it holds this lock.
    core::AsyncMutex rns_mutex_;
    // A peer can open and drop links at will: its closes must not fill the log.
    core::RateLimitedLog closed_lines_{std::chrono::seconds(10), 10};
    const std::shared_ptr<rns::Transport> stack_;
    std::shared_ptr<rns::LinkLayer> links_;
    std::shared_ptr<rns::TransportRouter> router_;  // only in transport-node mode
    std::shared_ptr<rns::TcpServerInterface> tcp_server_;

    // Fan-outs that feed the background tasks; closed when the transport goes.
    const std::shared_ptr<core::Broadcast<rns::DataEvent>> data_events_;
    const std::shared_ptr<core::Broadcast<rns::AnnounceEvent>> announce_events_;
    // Link events go straight to the router, never through a lossy fan-out.
    std::shared_ptr<LinkEventRouter> link_router_;
    rns::Subscription inbound_link_events_;
    rns::Subscription outbound_link_events_;

    mutable std::mutex destinations_mutex_;  // taken after rns_mutex_ when both are held
    std::map<std::string, std::shared_ptr<rns::Destination>, std::less<>> destinations_;
    const std::shared_ptr<DestinationNames> destination_names_;
    const std::shared_ptr<AnnounceDeliveries> announce_deliveries_;

    // Links this node opened: link id -> destination hash. Taken after rns_mutex_.
    mutable std::mutex link_destinations_mutex_;
    std::map<std::string, HashBytes, std::less<>> link_destinations_;

    const std::shared_ptr<PacketRoutes> packets_;
    const std::shared_ptr<RouteDrops> route_drops_;
    const std::shared_ptr<LinkRoutes> inbound_links_;
    const std::shared_ptr<LinkChannelTable> link_senders_;
    const std::shared_ptr<LinkChannelTable> link_receivers_;
    const std::shared_ptr<LinkDeliveries> link_deliveries_;
    const std::shared_ptr<InterfaceSpeeds> interface_speeds_;

    mutable std::mutex interfaces_mutex_;
    std::vector<std::shared_ptr<MeshInterface>> interfaces_;
};

// Once, 5 s (`delay`) after start-up: a path request for each listed destination hash, in
// order; a failed request is skipped without a line.
boost::asio::awaitable<void> path_request_task(
    std::vector<std::string> known_destinations, std::shared_ptr<ReticulumTransport> transport,
    std::chrono::steady_clock::duration delay = std::chrono::seconds(5));

}  // namespace vesk::mesh
