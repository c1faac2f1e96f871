#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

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

#include "rns/interface.h"

namespace vesk::rns {

// Link MTU of every TCP interface, reported by hw_mtu(): what a reference TCP interface
// autoconfigures at its 10 Mbit/s bitrate guess. Reference peers drop frames above it, so
// send() refuses larger packets, and link requests over TCP may signal it (link MDU 8111).
inline constexpr std::size_t tcp_link_mtu = 8192;
// Largest frame accepted from a peer: the reference TCP hardware MTU, so nothing a reference
// peer may send is lost. It also bounds each connection's receive buffer.
inline constexpr std::size_t tcp_max_frame = 262144;
inline constexpr std::uint64_t tcp_bitrate = 10'000'000;

// Keep-alive of every TCP socket (client and accepted), so that a dead peer is noticed
// without any traffic of our own: first probe after 5 s idle, then every 2 s, 12 probes.
inline constexpr int tcp_keepalive_idle_secs = 5;
inline constexpr int tcp_keepalive_interval_secs = 2;
inline constexpr int tcp_keepalive_probes = 12;
// A connection with data waiting for its peer ends once the peer acknowledged nothing (data,
// window probes, keep-alives) for this long. A peer that answers while its window stays closed
// is alive at any pace; only silence ends it.
inline constexpr std::chrono::seconds tcp_ack_timeout{24};
// Unsent bytes each socket keeps in the kernel: a few frames, so that what waits for a slow
// peer waits in the node's own queue, where room and delivery follow what the peer takes, and
// an urgent frame goes ahead of all but these.
inline constexpr int tcp_notsent_lowat = 32 * 1024;
// How far a receive buffer may grow: this long at the pace its reader took data lately (it
// starts at the kernel's first size and never shrinks). Left to the kernel, a buffer grows to
// megabytes for a reader that is later held or slower than its sender, and a keep-alive or
// proof behind that data waits as long as it takes to read.
inline constexpr std::chrono::milliseconds tcp_receive_backlog_time{1000};

// Connections ended since start because their peer acknowledged nothing for tcp_ack_timeout.
std::uint64_t tcp_unacknowledged_closes();

// A "host:port" address text as the node's configuration gives it.
struct HostPort {
    std::string host;
    std::uint16_t port = 0;
};

// Parses "host:port", "[v6 address]:port" or "v6 address:port" (split at the last colon);
// nullopt when the host is empty or the port is not a decimal number in 0..65535.
std::optional<HostPort> parse_host_port(std::string_view text);

enum class TcpFraming { Hdlc, Kiss };

struct TcpClientOptions {
    std::string host{};  // a host name (resolved on every attempt) or a numeric address
    std::uint16_t port = 0;
    // The numeric address the connection leaves from (a host with several); empty: the
    // kernel's choice.
    std::string local_address{};
    // KISS instead of HDLC, for a peer configured that way; servers always speak HDLC.
    TcpFraming framing = TcpFraming::Hdlc;
    // Limit of each TCP connect (name resolution is not counted).
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(5);
    // Pause after a lost connection or failed attempt; it doubles after each failed attempt
    // up to reconnect_wait_max and falls back once a connection stands.
    std::chrono::steady_clock::duration reconnect_wait = std::chrono::seconds(5);
    std::chrono::steady_clock::duration reconnect_wait_max = std::chrono::seconds(60);
    // Framed bytes waiting for the writer: room() asks senders to wait beyond this many, and
    // send() refuses beyond twice as many.
    std::size_t max_queued_bytes = 1 << 20;
    // A connection whose peer acknowledges nothing for this long while data waits ends.
    std::chrono::steady_clock::duration ack_timeout = tcp_ack_timeout;
    // The socket's receive buffer (SO_RCVBUF); 0 leaves it to the kernel.
    std::size_t receive_buffer = 0;
    // Told, in words for the operator's log, of each connection ended for that.
    ShareNotice ended{};
};

namespace detail {
class TcpOutgoing;

// Starts `task` on `strand`; call it on that strand (the slot is not thread-safe). `on_end`
// runs on the strand however the task ended. Cancellation through `slot` is the normal way
// to stop; any other exception escaping is a bug and is rethrown.
void spawn_on_strand(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task,
                     boost::asio::cancellation_slot slot, std::function<void()> on_end);
}  // namespace detail

// A TCP connection to one peer (a hub). Connects when started and reconnects forever until
// stopped; online while a connection stands. Frames queued by send() are written in batches
// by one writer, so frames never interleave; undecodable input is dropped without a word.
// Must be owned by a shared_ptr; call stop() before letting it go (its coroutines hold it).
class TcpClientInterface final : public Interface {
public:
    explicit TcpClientInterface(TcpClientOptions options);
    ~TcpClientInterface() override;

    // "TCPInterface[Client/host:port]".
    std::string name() const override;
    std::size_t hw_mtu() const override { return tcp_link_mtu; }
    std::uint64_t bitrate() const override { return tcp_bitrate; }
    bool is_online() const override;
    // Thread-safe; false when offline, larger than tcp_link_mtu or the queue is full.
    bool send(Bytes raw) override;
    bool send_urgent(Bytes raw) override;
    bool send_copy(ByteView raw, bool urgent) override;
    // Thread-safe; non-null while the queue has no room for a frame of the largest size.
    std::shared_ptr<Latch> room() override;
    std::optional<SendCounters> send_counters() const override;
    std::optional<std::uint64_t> drained() const override;
    bool is_reading_held() const override;
    // Runs on a strand of `executor`; only the first call does anything.
    void start(const boost::asio::any_io_executor& executor) override;
    void stop() override;

    // Why the last connection attempt failed or the connection ended; empty before any.
    std::string last_error() const;

private:
    boost::asio::awaitable<void> run();
    boost::asio::awaitable<boost::system::error_code> connect(boost::asio::ip::tcp::socket& socket);
    void set_last_error(std::string text);

    const TcpClientOptions options_;
    const std::shared_ptr<detail::TcpOutgoing> outgoing_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    std::string last_error_;

    // Used on the strand only.
    std::optional<boost::asio::any_io_executor> strand_;
    std::optional<boost::asio::ip::tcp::resolver> resolver_;
    boost::asio::cancellation_signal cancel_;
};

// An accepted peer that sends no packet the transport wants for this long is closed: the
// longest keep-alive interval of a link (360 s) and a margin, so a quiet but live peer always
// stays.
inline constexpr std::chrono::seconds tcp_server_idle_timeout{390};

// Places of a server whose options leave max_peers at 0: half of what the process may hold open
// (RLIMIT_NOFILE, which the node raises at start), so links, files and the tunnel keep the
// other half; never fewer than 1,024.
std::size_t tcp_server_default_places();
inline constexpr std::size_t tcp_server_min_places = 1024;

struct TcpServerOptions {
    std::string listen_ip = "0.0.0.0";  // a numeric IPv4 or IPv6 address
    std::uint16_t listen_port = 4242;   // 0 picks a free port (see local_port())
    // Shares: max_peers_per_address connections of one remote address, max_peers_per_prefix of
    // its /24 (IPv4, IPv4-mapped included) or /64 (IPv6), max_peers in all (0: from the
    // open-file limit, tcp_server_default_places()). When a share the newcomer counts against
    // is full, a connection of that share gives way only when it has been connected for
    // `tenure` and has done no useful work (Interface::heard_packet) for `give_way_idle`; the
    // least useful of those goes (one that never sent a useful packet, oldest first; else the
    // least recently active). A full server looks first at the address (else the prefix)
    // holding the most when it holds more than the newcomer's + 1, then at everyone. When no
    // connection may give way the newcomer is refused and closed (counted, told to `notice`):
    // over its places the server serves the peers it holds instead of rotating them.
    std::size_t max_peers = 0;
    std::size_t max_peers_per_address = 8;
    std::size_t max_peers_per_prefix = 32;
    std::chrono::steady_clock::duration tenure = std::chrono::seconds(60);
    std::chrono::steady_clock::duration give_way_idle = std::chrono::seconds(120);
    // A peer that sends nothing the transport takes (Interface::heard_packet) for this long is
    // closed; junk frames and a frame in progress count as nothing.
    std::chrono::steady_clock::duration idle_timeout = tcp_server_idle_timeout;
    // Largest frame (after unescaping) taken from a peer; a longer frame in progress is
    // dropped and the deframer's memory stays below it.
    std::size_t max_frame = tcp_max_frame;
    // Per accepted peer, as TcpClientOptions::max_queued_bytes, ack_timeout, receive_buffer
    // and ended.
    std::size_t max_queued_bytes = 1 << 20;
    std::chrono::steady_clock::duration ack_timeout = tcp_ack_timeout;
    std::size_t receive_buffer = 0;
    ShareNotice ended{};
    // Told of every connection closed to make room for a newcomer and of every newcomer refused.
    ShareNotice notice{};
    // Where each accepted connection runs (its reads, its writer and what it hands on), asked
    // before each accept; empty: the executor the server was started on.
    std::function<boost::asio::any_io_executor()> place{};
};

// A TCP listener. Each accepted connection becomes an interface of its own
// ("TCPInterface[Peer/address:port]", HDLC framing, hw_mtu() tcp_link_mtu): it gets a copy of
// this server's events (so `received` and `detached` name the peer), is handed to `spawned`
// (whose handler may set other events on it) and is then started; when the connection ends
// or the server stops it reports `detached` once. The server itself sends nothing.
// Must be owned by a shared_ptr; call stop() before letting it go.
class TcpServerInterface final : public Interface {
public:
    explicit TcpServerInterface(TcpServerOptions options);
    ~TcpServerInterface() override;

    // "TCPServerInterface[listen_ip:port]".
    std::string name() const override;
    std::size_t hw_mtu() const override { return tcp_link_mtu; }
    std::uint64_t bitrate() const override { return tcp_bitrate; }
    // True while listening.
    bool is_online() const override;
    // Always false: packets go out through the accepted peers' interfaces.
    bool send(Bytes raw) override;
    // Binds and listens at once (a failure leaves it offline, see last_error()), then
    // accepts on a strand of `executor`; only the first call does anything.
    void start(const boost::asio::any_io_executor& executor) override;
    // Closes the listener and every accepted peer.
    void stop() override;

    // The bound port once started (useful with listen_port 0); 0 when not listening.
    std::uint16_t local_port() const;
    std::string last_error() const;
    // Accepted peers still connected, and how many it may hold.
    std::size_t peer_count() const;
    std::size_t places() const { return max_peers_; }
    // Connections closed at once (no place could be made), peers closed for idling, and peers
    // closed to make room for a newcomer, since start.
    struct Stats {
        std::uint64_t refused = 0;
        std::uint64_t idle_closed = 0;
        std::uint64_t evicted = 0;
    };
    Stats stats() const;

private:
    class Peer;

    boost::asio::awaitable<void> accept_loop();
    // False when stopped or refused: a full share makes room only from a peer that may give
    // way (see TcpServerOptions).
    bool add_peer(const std::shared_ptr<Peer>& peer, const boost::asio::ip::address& from);
    void remove_peer(const Interface* peer, const boost::asio::ip::address& from);
    void forget_peer_locked(const Interface* peer, const boost::asio::ip::address& from);
    void count_idle_close();

    const TcpServerOptions options_;
    const std::size_t max_peers_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    bool listening_ = false;
    std::uint16_t local_port_ = 0;
    std::string last_error_;
    std::vector<std::shared_ptr<Peer>> peers_;
    std::map<boost::asio::ip::address, std::size_t> peers_by_address_;
    std::map<boost::asio::ip::address, std::size_t> peers_by_prefix_;
    Stats stats_;

    std::optional<boost::asio::any_io_executor> executor_;
    std::optional<boost::asio::any_io_executor> strand_;
    // Used on the strand only, once started.
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    boost::asio::cancellation_signal cancel_;
};

}  // namespace vesk::rns
