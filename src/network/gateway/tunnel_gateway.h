#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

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
#include <span>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/async_rwlock.h"
#include "core/bounded_queue.h"
#include "core/bytes.h"
#include "core/cancellation.h"
#include "core/rate_limited_log.h"
#include "core/result.h"
#include "network/gateway/name_lookup.h"

namespace vesk::mesh {
class MeshTransport;
class TransportError;
}  // namespace vesk::mesh

namespace vesk::network {

// Seconds since the Unix epoch from the system clock; 0 while the clock stands before it.
std::uint64_t now_unix();

// One tunnel link's traffic record, shared by the link task, its invoice task and its stream
// tasks. The counters may be added to and read from any thread at any time.
struct TunnelUsage {
    TunnelUsage(std::string client_text, std::uint64_t started) noexcept
        : client(std::move(client_text)), started_at(started) {}

    const std::string client;                         // the remote's id text of the link
    // Data the far ends acknowledged; IpPacket bodies that went out
    std::atomic<std::uint64_t> bytes_from_client{0};
    // TCP bytes and datagram frames the client's next hop acknowledged
    std::atomic<std::uint64_t> bytes_to_client{0};
    const std::uint64_t started_at;                   // Unix seconds when the link task started
    std::atomic<std::uint64_t> settled{0};            // of total(), already handed to billing

    // Both counters together, saturating rather than wrapping.
    std::uint64_t total() const;
    // The bytes counted since the last call, each byte handed out once whoever calls.
    std::uint64_t take_unsettled();
};

// Traffic to bill, by the client text of the links that carried it.
using ClientTraffic = std::map<std::string, std::uint64_t>;

// What one settlement pass takes from the ledger: the bytes counted since the last pass, by
// client, and the clients whose links ended since then (their last bytes are in `bytes`).
struct TrafficTake {
    ClientTraffic bytes;
    std::vector<std::string> ended;
};

// Bytes held against a budget shared by many buffers (a link's, the gateway's). Any thread.
struct BufferBudget {
    std::shared_ptr<std::atomic<std::size_t>> used = std::make_shared<std::atomic<std::size_t>>(0);
    std::size_t cap = 0;
};

// What the client sent on one stream that its far end has not taken yet, in order. put() never
// waits: bytes beyond the stream's own cap, its link's budget or the gateway's are refused, and
// the stream is then ended by its caller. Small pieces are gathered into larger chunks, so the
// memory held stays close to the bytes counted. Share it as std::shared_ptr; any thread.
class StreamBuffer {
public:
    enum class Put { Held, StreamFull, LinkFull, GatewayFull, Closed };

    StreamBuffer(std::size_t cap, BufferBudget link, BufferBudget gateway);
    ~StreamBuffer();
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    Put put(ByteView data);
    // The next bytes in order; nullopt once closed and empty (at once after discard()).
    boost::asio::awaitable<std::optional<Bytes>> take();
    // No more bytes will come; what is held is still taken.
    void close();
    // Closes and drops what is held.
    void discard();
    std::size_t held() const;
    std::size_t cap() const { return cap_; }

private:
    void release(std::size_t bytes);

    const std::size_t cap_;
    const BufferBudget link_;
    const BufferBudget gateway_;
    mutable std::mutex mutex_;  // guards the members below
    std::deque<Bytes> chunks_;
    std::size_t held_ = 0;
    bool closed_ = false;
    core::BoundedQueue<char> doorbell_{1};  // rung after a put and at close
};

// What the link task and one stream's tasks share besides the buffer. Any thread.
class StreamControl {
public:
    StreamControl() { progressed(); }

    core::CancellationToken replaced;  // a new Connect took the id: the stream ends silently
    core::CancellationToken given_up;  // ended alone, for the reason given_up_reason()
    std::atomic<bool> close_sent{false};  // at most one Close per stream, whoever ends it

    // Ends the stream alone; the first reason given is the one the client hears.
    void give_up(std::string reason);
    std::string given_up_reason() const;

    // The far end took bytes (the stream's creation counts as the first time).
    void progressed() { last_progress_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    std::chrono::steady_clock::time_point last_progress() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(last_progress_.load()));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> last_progress_{0};
    mutable std::mutex mutex_;  // guards reason_
    std::string reason_;
};

// One open stream as the link task reaches it.
struct StreamEntry {
    std::shared_ptr<StreamBuffer> buffer;
    std::shared_ptr<StreamControl> control;
};

// A link's `stream_table`: stream id to the stream's entry. Hold `lock` for reading for one
// look-up, for writing for one insert or removal.
struct StreamTable {
    core::AsyncRwLock lock;
    std::map<std::uint64_t, StreamEntry> streams;
};

// When the client of a link was last heard, or nullopt when the transport cannot tell. Called
// on an I/O thread; may be called concurrently.
using LinkHeard =
    std::function<std::optional<std::chrono::steady_clock::time_point>(std::string_view link_id)>;

// Decides whether the gateway may send traffic to an address on a client's behalf. Called on
// an I/O thread, so it must answer quickly; may be called concurrently.
using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

// True for addresses that are globally reachable: false for loopback, unspecified, private,
// shared (CGNAT), link-local, multicast, broadcast, documentation, benchmarking, reserved and
// unique-local ranges. IPv4-mapped, NAT64 and 6to4 IPv6 addresses are judged by the IPv4
// address they carry.
bool is_public_address(const boost::asio::ip::address& address);

// The addresses configured on the machine's interfaces right now (empty when they cannot be
// listed).
std::vector<boost::asio::ip::address> local_addresses();

// The gateway's standard rule: public, and not one of `own` (the node's own addresses).
bool address_allowed(const boost::asio::ip::address& address,
                     std::span<const boost::asio::ip::address> own);

// The standard rule with the node's addresses read at every call.
AddressPolicy default_address_policy();

// How the tunnel gateway behaves. The defaults are the node's; tests shorten the intervals and
// inject the address rule and the name resolver.
struct TunnelOptions {
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration udp_timeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration invoice_interval = std::chrono::seconds(60);
    // How long a stream's far end may take nothing while the stream holds at least
    // stream_stall_bytes for it (the transport's own pause): then the stream alone is ended.
    std::chrono::steady_clock::duration stream_pause = std::chrono::seconds(5);
    std::size_t stream_stall_bytes = 256 * 1024;
    // What the client sent that far ends have not taken yet, held for one stream, for all
    // streams of one link and for the whole gateway. A stream whose next Data would go beyond
    // any of them is ended alone. 8 MiB holds a 6 MB upload to a far end that has taken
    // nothing of it yet; 64 MiB in all fits a small board.
    std::size_t stream_buffer_bytes = 8 * 1024 * 1024;
    std::size_t link_buffer_bytes = 16 * 1024 * 1024;
    std::size_t gateway_buffer_bytes = 64 * 1024 * 1024;
    // How often a link looks at what left the node (billing), and, while its frames wait, at
    // whether the link still stands.
    std::chrono::steady_clock::duration link_watch_interval = std::chrono::milliseconds(250);
    // Tunnel links served at once by one gateway, by one client (the peer its links came from,
    // IncomingLink::remote) and by the clients of one /24 or /64 (a client that is no address is
    // its own prefix). When one is full, the least useful link within it gives way to the
    // newcomer: one that has sent nothing since it opened, else the one that moved the fewest
    // bytes either way over the last link_work_interval (a send waiting for room counts as
    // moving).
    std::size_t max_links = 64;
    std::size_t max_links_per_client = 16;
    std::size_t max_links_per_prefix = 32;
    std::chrono::steady_clock::duration link_work_interval = std::chrono::seconds(10);
    std::size_t max_streams_per_link = 32;  // TCP streams alive at once on one link
    // Datagrams (IpPacket, DNS) forwarded at once for one link, each awaiting its own answer;
    // one beyond them is dropped, as a full router would.
    std::size_t max_datagrams_per_link = 16;
    // How long a new link may take to send its first message before it is closed.
    std::chrono::steady_clock::duration first_message_timeout = std::chrono::seconds(60);
    // Name look-ups in flight at once: on one link, for one client (the peer its links came
    // from, over all its links), for the clients of one /24 or /64 (a client that is no address
    // is its own prefix) and in all. A client over its own share is refused; when its prefix's
    // share or the whole table is full, the oldest look-up of the client holding most there
    // (more than the newcomer) gives way, so that holders cannot keep a newcomer out.
    std::size_t max_lookups_per_link = 4;
    std::size_t max_lookups_per_client = 16;
    std::size_t max_lookups_per_prefix = 32;
    std::size_t max_lookups = 128;
    // Where DNS queries of clients go (an IPv4 address text and its port).
    std::string dns_resolver = "9.9.9.9";
    std::uint16_t dns_resolver_port = 53;
    AddressPolicy address_allowed;  // empty: default_address_policy()
    HostResolver resolve_host;      // empty: async_host_resolver()
    // When the client was last heard on a link (any packet of it, keep-alives included), as
    // the transport tells. A download is then billed only for what the next hop acknowledged
    // up to that moment (or to the client's last frame), so bytes a hub dropped with a cut link
    // are not billed. Empty: billed by what the next hop acknowledged alone.
    LinkHeard link_heard;
};

struct TunnelLink;

// The bytes one link moved either way over about the last interval (between one and two of
// them). While a send waits for room the figure stands still, so a link held up by its own
// client's pace does not look idle. Any thread.
class WorkMeter {
public:
    explicit WorkMeter(std::chrono::steady_clock::duration interval);
    void moved(std::uint64_t bytes);
    // A send of the link began (true) or ended (false) waiting.
    void waiting(bool on);
    std::uint64_t recent() const;

private:
    using Clock = std::chrono::steady_clock;
    void roll(Clock::time_point now) const;

    const Clock::duration interval_;
    mutable std::mutex mutex_;  // guards the members below
    mutable Clock::time_point bucket_start_;
    mutable std::uint64_t current_ = 0;
    mutable std::uint64_t previous_ = 0;
    int waiting_ = 0;
    Clock::time_point waiting_since_{};
};

// State that one gateway shares across its tunnel links: the options, the count of links and
// of name look-ups, and the traffic not yet billed. Share it as std::shared_ptr; any thread
// may call.
class TunnelGateway {
public:
    explicit TunnelGateway(TunnelOptions options = {});

    const TunnelOptions& options() const { return options_; }
    std::size_t active_links() const;

    // Takes a link slot for `link`. When its client's share or the whole table is full, the
    // least useful link (of that client, else of all) is told to give way (`given_way`), counted
    // and logged. False only when no link can ever be served (a cap of 0).
    bool admit(const std::shared_ptr<TunnelLink>& link);
    void release(const std::shared_ptr<TunnelLink>& link);
    // Links that gave way to a newcomer, since the start.
    std::uint64_t links_given_way() const { return links_given_way_.load(); }

    // Takes one of the gateway's look-up slots for `client` (see TunnelOptions for the shares),
    // perhaps in the place of an older one, whose `given_way` is then cancelled. Nullopt when
    // the client's own share is full or nobody holds more than it where room is needed.
    struct LookupTicket {
        std::uint64_t id = 0;
        core::CancellationToken given_way;
    };
    std::optional<LookupTicket> begin_lookup(const std::string& client);
    // Frees the ticket's slot (one that gave way already has none).
    void end_lookup(std::uint64_t id);
    std::size_t lookups_in_flight() const { return lookups_.load(); }
    // Look-ups that gave way to a newcomer's, since the start.
    std::uint64_t lookups_given_way() const { return lookups_given_way_.load(); }

    // Billing: a link's usage is tracked while the link is served; when it ends, its unbilled
    // bytes stay here until taken. end_client() notes that a client's link is over (after its
    // usage was untracked). take_traffic() hands out every byte counted since the last call, by
    // client, with the clients ended since.
    void track(std::shared_ptr<TunnelUsage> usage);
    void untrack(const std::shared_ptr<TunnelUsage>& usage);
    void end_client(std::string client);
    TrafficTake take_traffic();

    // UDP answers dropped for being larger than any reply may be, since the start.
    std::uint64_t oversized_udp_answers() const { return oversized_udp_.load(); }
    std::uint64_t count_oversized_udp_answer() { return oversized_udp_.fetch_add(1) + 1; }
    // Streams ended alone (their far end took nothing for the pause, or their buffer would have
    // gone beyond a budget), since the start; and the limit of the line about each, which a
    // client can cause at will.
    std::uint64_t stalled_streams() const { return stalled_streams_.load(); }
    std::uint64_t count_stalled_stream() { return stalled_streams_.fetch_add(1) + 1; }
    core::RateLimitedLog& stall_log() { return stall_log_; }
    // Bytes held for far ends right now over the whole gateway, against gateway_buffer_bytes.
    const BufferBudget& buffer_budget() const { return buffered_; }
    // Streams holding bytes against that budget, so that when it is full the largest holder
    // can give way to a smaller one (register once, at the stream's start).
    void hold_buffer(std::shared_ptr<StreamBuffer> buffer, std::shared_ptr<StreamControl> control);
    // Ends the stream holding the most, when it holds more than `than`, to make room; true
    // when one was ended.
    bool make_buffer_room(std::size_t than);
    // Data frames dropped since the start: for a stream that had ended or that was unknown.
    std::uint64_t dropped_data_frames() const { return dropped_data_.load(); }
    std::uint64_t count_dropped_data() { return dropped_data_.fetch_add(1) + 1; }
    // Datagrams dropped because their link had max_datagrams_per_link in flight, since the
    // start, and their line's limit.
    std::uint64_t dropped_datagrams() const { return dropped_datagrams_.load(); }
    std::uint64_t count_dropped_datagram() { return dropped_datagrams_.fetch_add(1) + 1; }
    core::RateLimitedLog& datagram_log() { return datagram_log_; }
    // Connects refused for want of a look-up slot, since the start, and their line's limit.
    std::uint64_t refused_lookups() const { return refused_lookups_.load(); }
    std::uint64_t count_refused_lookup() { return refused_lookups_.fetch_add(1) + 1; }
    core::RateLimitedLog& lookup_log() { return lookup_log_; }

private:
    TunnelOptions options_;
    mutable std::mutex links_mutex_;  // guards the member below
    std::vector<std::shared_ptr<TunnelLink>> links_;
    std::atomic<std::uint64_t> links_given_way_{0};
    core::RateLimitedLog given_way_log_{std::chrono::seconds(10)};
    struct Lookup {
        std::uint64_t id;
        std::string client;
        std::string prefix;
        core::CancellationToken given_way;
    };
    std::atomic<std::size_t> lookups_{0};
    std::mutex lookups_mutex_;  // guards the two members below
    std::vector<Lookup> lookup_table_;  // oldest first
    std::uint64_t next_lookup_ = 0;
    std::atomic<std::uint64_t> lookups_given_way_{0};
    core::RateLimitedLog lookup_way_log_{std::chrono::seconds(10)};
    std::atomic<std::uint64_t> oversized_udp_{0};
    std::atomic<std::uint64_t> stalled_streams_{0};
    core::RateLimitedLog stall_log_{std::chrono::seconds(10)};
    BufferBudget buffered_;
    std::mutex holders_mutex_;  // guards the member below; never held across co_await
    std::vector<std::pair<std::weak_ptr<StreamBuffer>, std::weak_ptr<StreamControl>>> holders_;
    std::atomic<std::uint64_t> dropped_data_{0};
    std::atomic<std::uint64_t> dropped_datagrams_{0};
    core::RateLimitedLog datagram_log_{std::chrono::seconds(10)};
    std::atomic<std::uint64_t> refused_lookups_{0};
    core::RateLimitedLog lookup_log_{std::chrono::seconds(10)};
    std::mutex traffic_mutex_;  // guards the three members below; never held across co_await
    std::vector<std::shared_ptr<TunnelUsage>> live_;
    ClientTraffic ended_;
    std::vector<std::string> ended_clients_;
};

// Sends the frames of one link in one order, so that what arrived can be told frame by frame:
// a frame's billable bytes reach the usage record's bytes_to_client only once the transport
// says the next hop acknowledged the whole frame (link_bytes_delivered), or, from a transport
// that cannot tell, once link_send returned. With `heard`, only what was acknowledged by the
// last moment the client was heard is billed. What is still queued when the link ends is never
// billed. Share it as std::shared_ptr; any task may call.
class TunnelSender {
public:
    // `activity`, when given, is set to the steady clock's ticks whenever a frame was taken;
    // `work`, when given, is told of every frame and of every wait for room.
    TunnelSender(std::string link_id, std::shared_ptr<mesh::MeshTransport> transport,
                 std::shared_ptr<TunnelUsage> usage,
                 std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> activity = nullptr,
                 std::shared_ptr<WorkMeter> work = nullptr, LinkHeard heard = {});

    // One link_send of `frame` after every earlier one of this sender; `billable` of its bytes
    // are billed once it has left. Fails as link_send does.
    boost::asio::awaitable<Result<void, mesh::TransportError>> send(ByteView frame,
                                                                   std::uint64_t billable = 0);
    // Bills what left the node since the last look.
    void refresh();
    // The client was heard just now (one of its frames arrived).
    void heard();

private:
    const std::string link_id_;
    const std::shared_ptr<mesh::MeshTransport> transport_;
    const std::shared_ptr<TunnelUsage> usage_;
    const std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> activity_;
    const std::shared_ptr<WorkMeter> work_;
    const LinkHeard heard_;
    core::AsyncMutex order_;  // held across one link_send
    std::mutex mutex_;        // guards the members below; never held across co_await
    std::uint64_t taken_ = 0;  // bytes link_send took, in its order
    bool tells_ = false;       // the transport has told what left, so it can
    // Frames not yet known to have left: where each ends in the link's bytes, and what it bills.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> queued_;
    // With heard_: what had left by the last moment the client was heard, and the last look
    // (when, and what had left by then).
    std::uint64_t heard_mark_ = 0;
    std::chrono::steady_clock::time_point looked_at_{};
    std::uint64_t left_at_look_ = 0;
};

// What the tasks of one tunnel link share: its id, the transport, the gateway, the usage
// record, the stream table, and the signal that the link is gone (its streams and its invoice
// task stop on it). Built by handle_tunnel_client; shared as std::shared_ptr.
struct TunnelLink {
    std::string link_id;
    std::string client;  // for shares: the peer the link came from; billing goes by `usage`
    std::shared_ptr<mesh::MeshTransport> transport;
    std::shared_ptr<TunnelGateway> gateway;
    std::shared_ptr<TunnelUsage> usage;
    std::shared_ptr<StreamTable> streams;
    std::shared_ptr<TunnelSender> sender;  // every frame to the client goes through it
    core::CancellationToken ended;
    std::atomic<std::size_t> live_streams{0};  // stream tasks not yet ended
    core::CancellationToken streams_unwound;   // the last stream task ended after `ended`
    std::atomic<std::size_t> lookups{0};       // name look-ups of this link in flight
    std::atomic<std::size_t> datagrams{0};     // IpPacket forwards of this link in flight
    BufferBudget buffered;                     // bytes its streams hold for their far ends
    core::CancellationToken given_way;         // its slot went to a newcomer
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    // When the client last sent a message (ticks of the steady clock); 0: nothing yet.
    std::atomic<std::chrono::steady_clock::rep> last_message{0};
    // When a frame last went either way, the client's or one to it (ticks; 0: none yet).
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> last_activity =
        std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    std::shared_ptr<WorkMeter> work;  // what it moved lately, by which it is judged for eviction
};

// Serves one client's tunnel link until link_receive fails: TCP streams, UDP and DNS
// forwarding, and (unless `dev_mode`) a bandwidth invoice every invoice interval once traffic
// flowed; in `dev_mode` the link's traffic reaches no ledger either. `link_id` is the
// IncomingLink's first text, `client` the key its traffic is billed under, `node_id` the node's
// identity hash text, `account` the account address text put in invoices, `peer` the peer the
// link came from (IncomingLink::remote), by which its shares are counted (empty: `client`).
// When the gateway's slots (or the peer's share) are full, the least useful link gives way to
// it; a link that sends nothing within first_message_timeout is closed. The frame loop never
// waits for a stream: each holds what its far end has not taken in a buffer of its own, within
// the stream's, the link's and the gateway's budgets. A stream whose Data would go beyond one,
// or whose far end takes nothing for stream_pause while it holds stream_stall_bytes, is ended
// alone (ConnectFailed with the reason to the client, a reset to the far end, its later Data
// dropped and counted). Each datagram is
// forwarded in a task of its own (max_datagrams_per_link at once), so no answer holds up the
// frames behind it. A stream cut after Connected (a reset, a read or write error, given up)
// ends with ConnectFailed and the reason, one whose far end finished with Close. The link's end
// is seen at once, whatever the link still has queued; streams still open then are reset. `gateway` may be null: default options, and a link cap for this link alone.
boost::asio::awaitable<void> handle_tunnel_client(std::string link_id, std::string client,
                                                  std::string node_id, std::string account,
                                                  std::shared_ptr<mesh::MeshTransport> transport,
                                                  std::uint64_t quon_rate_per_mb, bool dev_mode,
                                                  std::shared_ptr<TunnelGateway> gateway,
                                                  std::string peer = {});

// Sends `message` to the options' DNS resolver from a socket connected to it and waits up to
// udp_timeout for the answer carrying the query's id (other datagrams are ignored); the answer
// is returned whole. nullopt for an empty message, a failure or no answer in time.
boost::asio::awaitable<std::optional<Bytes>> forward_dns_query(Bytes message,
                                                               const TunnelOptions& options);

}  // namespace vesk::network
