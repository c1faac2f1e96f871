#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/async_mutex.h"
#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::mesh {

// LAN frame layout: "MLAN", the group id zero-padded to 32 bytes, the sender's identity hash,
// then the payload (empty in a beacon).
inline constexpr std::size_t lan_magic_size = 4;
inline constexpr std::size_t lan_group_size = 32;
inline constexpr std::size_t lan_identity_size = 16;
inline constexpr std::size_t lan_header_size = lan_magic_size + lan_group_size + lan_identity_size;
inline constexpr std::uint16_t lan_default_port = 4242;

using LanIdentity = std::array<std::uint8_t, lan_identity_size>;

// The identity bytes of a hash text: its first 32 characters (all of it when shorter) as hex
// pairs, zero-filled; all zero when that text has odd length or a non-hex character.
LanIdentity lan_identity_from_hash_text(std::string_view identity_hash);

// One LAN datagram. A group id longer than 32 bytes is cut at 32.
Bytes encode_lan_frame(std::string_view group_id, const LanIdentity& identity, ByteView payload);

// A datagram that has the frame's shape.
struct LanFrame {
    std::string group;   // the group bytes without their trailing zero bytes
    std::string sender;  // identity hash, 32 lower-case hex digits
    Bytes payload;
};

// nullopt for a datagram shorter than the header, with another magic, or whose group bytes are
// not valid UTF-8. Pure; any input is safe.
std::optional<LanFrame> parse_lan_frame(ByteView datagram);

// The LAN peers heard recently, by identity hash text. Bounded: when full, a new peer replaces
// the one heard longest ago. Thread-safe; the lock is held for one call only.
class PeerTable {
public:
    using Clock = std::chrono::steady_clock;

    struct PeerEntry {
        boost::asio::ip::udp::endpoint address;
        Clock::time_point last_seen;
    };

    explicit PeerTable(std::size_t capacity);

    // Inserts or refreshes the peer.
    void upsert(const std::string& identity, const boost::asio::ip::udp::endpoint& address,
                Clock::time_point now);
    // Removes every peer last seen at or before now - max_age; returns how many went.
    std::size_t evict_stale(Clock::time_point now, Clock::duration max_age);
    std::size_t size() const;
    std::optional<PeerEntry> find(const std::string& identity) const;

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, PeerEntry> peers_;
};

// Intervals and bounds; the node uses the defaults, tests pass short ones.
struct AutoInterfaceOptions {
    std::chrono::steady_clock::duration beacon_interval = std::chrono::seconds(30);
    std::chrono::steady_clock::duration peer_expiry = std::chrono::seconds(120);
    std::chrono::steady_clock::duration receive_retry = std::chrono::milliseconds(500);
    std::size_t max_peers = 1024;
};

// Discovery of and packet exchange with nodes of the same group on the local networks, over
// UDP/IPv6 to ff02::1. Frames from other nodes of the group reach the transport through
// inject_packet with the source "wifi:" plus the sender's identity hash. Shared by its beacon
// and receive loops; every member may be called from any task.
class AutoInterface {
public:
    // Binds a UDP socket to [::]:port (address and port reuse) on `executor` and joins ff02::1
    // on every interface that is up and multicast-capable (a warn line when none). Failure: the
    // failed set-up step's text, such as "AutoInterface: bind [::]:4242: {}" with the system
    // error. The socket belongs to the network namespace of the calling thread.
    static Result<std::shared_ptr<AutoInterface>, std::string> create(
        const boost::asio::any_io_executor& executor, std::string group_id, std::uint16_t port,
        std::string_view identity_hash, AutoInterfaceOptions options = {});

    ~AutoInterface();
    AutoInterface(const AutoInterface&) = delete;
    AutoInterface& operator=(const AutoInterface&) = delete;

    // Starts the beacon loop and the receive loop; they run for the life of the process.
    // `port` only names the receiver in its log line.
    static void spawn(std::shared_ptr<AutoInterface> self,
                      std::shared_ptr<mesh::MeshTransport> transport, std::uint16_t port);

    // Sends one frame around `payload` to ff02::1 on every joined interface. A failed send is
    // `Other` "AutoInterface broadcast: {}".
    boost::asio::awaitable<Result<void, mesh::TransportError>> broadcast(ByteView payload);

    // Forgets the peers silent for the expiry time and logs how many went.
    void evict_stale_peers();

    // The sender and payload of a frame of this node's group (nullopt for anything else; a
    // frame of another group is logged at debug).
    std::optional<LanFrame> decode_frame(ByteView datagram) const;

    std::size_t peer_count() const { return peers_.size(); }
    std::optional<PeerTable::PeerEntry> peer(const std::string& identity) const {
        return peers_.find(identity);
    }
    // Interface indexes on which ff02::1 was joined, in ascending order.
    const std::vector<unsigned>& joined_interfaces() const { return joined_; }

private:
    AutoInterface(std::string group_id, LanIdentity identity,
                  boost::asio::ip::udp::socket receive_socket,
                  boost::asio::ip::udp::socket send_socket, std::vector<unsigned> joined,
                  AutoInterfaceOptions options);

    static boost::asio::awaitable<void> beacon_loop(std::shared_ptr<AutoInterface> self);
    static boost::asio::awaitable<void> receive_loop(std::shared_ptr<AutoInterface> self,
                                                     std::shared_ptr<mesh::MeshTransport> transport,
                                                     std::uint16_t port);

    const std::string group_id_;
    const LanIdentity local_identity_;
    const std::string local_identity_hex_;
    const std::vector<unsigned> joined_;
    const AutoInterfaceOptions options_;
    PeerTable peers_;
    // The receive loop owns receive_socket_; senders share send_socket_, a second descriptor
    // of the same socket, one at a time under send_mutex_.
    boost::asio::ip::udp::socket receive_socket_;
    core::AsyncMutex send_mutex_;
    boost::asio::ip::udp::socket send_socket_;
};

}  // namespace vesk::mesh
