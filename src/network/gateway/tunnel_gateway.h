#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/async_rwlock.h"
#include "core/bounded_queue.h"
#include "core/bytes.h"
#include "core/cancellation.h"
#include "core/result.h"

namespace vesk::mesh {
class MeshTransport;
}

namespace vesk::network {

// Seconds since the Unix epoch from the system clock; 0 while the clock stands before it.
std::uint64_t now_unix();

// One tunnel link's traffic record, shared by the link task, its invoice task and its stream
// tasks. The counters may be added to and read from any thread at any time.
struct TunnelUsage {
    TunnelUsage(std::string client_text, std::uint64_t started) noexcept
        : client(std::move(client_text)), started_at(started) {}

    const std::string client;                         // the remote's id text of the link
    std::atomic<std::uint64_t> bytes_from_client{0};  // Data and IpPacket body bytes received
    std::atomic<std::uint64_t> bytes_to_client{0};    // reply frames and relayed TCP bytes sent
    const std::uint64_t started_at;                   // Unix seconds when the link task started

    // Both counters together, saturating rather than wrapping.
    std::uint64_t total() const;
};

// The client's bytes for one stream, in arrival order; capacity 256 blocks. Closing it is how
// the stream's writer learns that no more bytes will come.
using StreamChannel = core::BoundedQueue<Bytes>;
inline constexpr std::size_t stream_channel_capacity = 256;

// One open stream as the link task reaches it.
struct StreamEntry {
    std::shared_ptr<StreamChannel> channel;
    core::CancellationToken stop;  // ends the whole stream at once (replaced by a new Connect)
};

// A link's `stream_table`: stream id to the stream's entry. Hold `lock` for reading for one
// look-up and the channel send after it, for writing for one insert or removal.
struct StreamTable {
    core::AsyncRwLock lock;
    std::map<std::uint64_t, StreamEntry> streams;
};

// Decides whether the gateway may send traffic to an address on a client's behalf. Called on
// an I/O thread, so it must answer quickly; may be called concurrently.
using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

// Turns a host name into addresses, in the order to try them, or the lookup's error text.
// Blocking: it runs on the blocking pool. May be called concurrently.
using HostResolver =
    std::function<Result<std::vector<boost::asio::ip::address>, std::string>(const std::string&)>;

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

// The system's resolver (getaddrinfo); errors carry its text.
HostResolver system_host_resolver();

// How the tunnel gateway behaves. The defaults are the node's; tests shorten the intervals and
// inject the address rule and the name resolver.
struct TunnelOptions {
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration udp_timeout = std::chrono::seconds(5);
    std::chrono::steady_clock::duration invoice_interval = std::chrono::seconds(60);
    std::size_t max_links = 64;             // tunnel links served at once by one gateway
    std::size_t max_streams_per_link = 32;  // TCP streams alive at once on one link
    // Where DNS queries of clients go (an IPv4 address text and its port).
    std::string dns_resolver = "9.9.9.9";
    std::uint16_t dns_resolver_port = 53;
    AddressPolicy address_allowed;  // empty: default_address_policy()
    HostResolver resolve_host;      // empty: system_host_resolver()
};

// State that one gateway shares across its tunnel links: the options and the count of links
// being served. Share it as std::shared_ptr; any thread may call.
class TunnelGateway {
public:
    explicit TunnelGateway(TunnelOptions options = {});

    const TunnelOptions& options() const { return options_; }
    std::size_t active_links() const { return active_links_.load(); }

    // Takes one link slot; false when max_links are already served.
    bool try_admit_link();
    void release_link();

private:
    TunnelOptions options_;
    std::atomic<std::size_t> active_links_{0};
};

// What the tasks of one tunnel link share: its id, the transport, the gateway, the usage
// record, the stream table, and the signal that the link is gone (its streams and its invoice
// task stop on it). Built by handle_tunnel_client; shared as std::shared_ptr.
struct TunnelLink {
    std::string link_id;
    std::shared_ptr<mesh::MeshTransport> transport;
    std::shared_ptr<TunnelGateway> gateway;
    std::shared_ptr<TunnelUsage> usage;
    std::shared_ptr<StreamTable> streams;
    core::CancellationToken ended;
    std::atomic<std::size_t> live_streams{0};  // stream tasks not yet ended
};

// Serves one client's tunnel link until link_receive fails: TCP streams, UDP and DNS
// forwarding, and (unless `dev_mode`) a bandwidth invoice every invoice interval once traffic
// flowed. `link_id` and `client` are the IncomingLink's first two texts, `node_id` the node's
// identity hash text, `account` the account address text put in invoices. When the gateway
// already serves max_links links, the link is closed at once. Streams still open when the link
// ends are closed. `gateway` may be null: default options, and a link cap for this link alone.
boost::asio::awaitable<void> handle_tunnel_client(std::string link_id, std::string client,
                                                  std::string node_id, std::string account,
                                                  std::shared_ptr<mesh::MeshTransport> transport,
                                                  std::uint64_t quon_rate_per_mb, bool dev_mode,
                                                  std::shared_ptr<TunnelGateway> gateway);

// Sends `message` to the options' DNS resolver from a socket connected to it and waits up to
// udp_timeout for the answer carrying the query's id (other datagrams are ignored); the answer
// is cut to 512 bytes. nullopt for an empty message, a failure or no answer in time.
boost::asio::awaitable<std::optional<Bytes>> forward_dns_query(Bytes message,
                                                               const TunnelOptions& options);

}  // namespace vesk::network
