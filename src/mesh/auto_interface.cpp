/*
 * Finds and reaches other nodes on the local network with UDP frames sent to an IPv6 link-local
 * multicast group. create() prepares one bound socket under two descriptors and joins the group on
 * each usable interface; spawn() then starts two endless tasks. The beacon task broadcasts empty
 * frames and drops silent peers; the receive task parses datagrams, ignores foreign groups and its
 * own echoes, records the sender and passes the payload to the transport. The tasks meet in the
 * peer table, which locks its own mutex, and both keep the object alive through shared ownership.
 */
#include "mesh/auto_interface.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "sys/unique_fd.h"

namespace vesk::mesh {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {
const core::Logger logger{"network::auto_interface"};

constexpr std::string_view lan_magic = "MLAN";
// Longer datagrams are cut to this by the receive call.
constexpr std::size_t receive_buffer_size = 2048;

// Link-local, so routers do not forward it. It carries no scope here; broadcast() sets one on a
// copy for each link.
const asio::ip::address_v6 all_nodes = asio::ip::make_address_v6("ff02::1");

std::string errno_text(int error) { return std::system_category().message(error); }

// Indexes of the interfaces that can carry link-local multicast: up, multicast-capable, not
// loopback, with an IPv6 address.
std::vector<unsigned> multicast_interfaces() {
    // getifaddrs lists one entry per address, so an interface with two IPv6 addresses appears
    // twice; the set keeps one index and avoids a second join.
    std::set<unsigned> found;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    for (auto* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface without an address is listed with a null ifa_addr, so the pointer is tested
        // before its family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6) continue;
        auto flags = entry->ifa_flags;
        if ((flags & IFF_UP) == 0 || (flags & IFF_MULTICAST) == 0 || (flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        // Index 0 means the name no longer resolves, for example because the interface went away
        // after the list was taken.
        if (auto index = ::if_nametoindex(entry->ifa_name); index != 0) found.insert(index);
    }
    ::freeifaddrs(list);
    return {found.begin(), found.end()};
}

// "[fe80::1%3]:4242": the scope as its number, as the kernel reports it.
std::string endpoint_text(const udp::endpoint& endpoint) {
    auto address = endpoint.address();
    if (!address.is_v6() || address.to_v6().scope_id() == 0) {
        return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
    }
    // Rebuilding the address from its bytes drops the scope; otherwise to_string() would add its
    // own "%..." suffix beside the number printed here.
    auto v6 = address.to_v6();
    return fmt::format("[{}%{}]:{}", asio::ip::address_v6(v6.to_bytes()).to_string(), v6.scope_id(),
                       endpoint.port());
}

Result<void, std::string> set_flag(int fd, int level, int option, const char* name) {
    int one = 1;
    if (::setsockopt(fd, level, option, &one, sizeof one) != 0) {
        return unexpected(fmt::format("AutoInterface: {}: {}", name, errno_text(errno)));
    }
    return {};
}
}  // namespace

LanIdentity lan_identity_from_hash_text(std::string_view identity_hash) {
    LanIdentity identity{};
    // Two hex digits make one byte. A text that is too short fills only the leading bytes, and one
    // that does not decode leaves every byte zero.
    auto decoded = core::from_hex(identity_hash.substr(0, 2 * lan_identity_size));
    if (decoded)
        std::copy_n(decoded->begin(), std::min(decoded->size(), identity.size()), identity.begin());
    return identity;
}

Bytes encode_lan_frame(std::string_view group_id, const LanIdentity& identity, ByteView payload) {
    Bytes frame;
    frame.reserve(lan_header_size + payload.size());
    frame.insert(frame.end(), lan_magic.begin(), lan_magic.end());
    auto group = group_id.substr(0, lan_group_size);
    frame.insert(frame.end(), group.begin(), group.end());
    // Pads the group with zeros to its fixed width, so the identity starts at the same offset in
    // every frame. A four-letter group adds four bytes after the magic, and this fills the
    // remaining lan_group_size - 4.
    frame.resize(lan_magic_size + lan_group_size, 0);
    frame.insert(frame.end(), identity.begin(), identity.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::optional<LanFrame> parse_lan_frame(ByteView datagram) {
    // This check keeps the fixed-offset slices below in range. A datagram of exactly the header
    // size passes and yields an empty payload, which is what a beacon is.
    if (datagram.size() < lan_header_size) return std::nullopt;
    if (core::as_text(datagram.first(lan_magic_size)) != lan_magic) return std::nullopt;
    auto group = datagram.subspan(lan_magic_size, lan_group_size);
    if (!core::valid_utf8(group)) return std::nullopt;
    auto text = core::as_text(group);
    // Undoes the padding: only trailing zeros go, while a zero between other characters stays. A
    // field of nothing but zeros gives an empty group.
    auto end = text.find_last_not_of('\0');
    LanFrame frame;
    frame.group = std::string(end == std::string_view::npos ? "" : text.substr(0, end + 1));
    frame.sender =
        core::to_hex(datagram.subspan(lan_magic_size + lan_group_size, lan_identity_size));
    auto payload = datagram.subspan(lan_header_size);
    frame.payload.assign(payload.begin(), payload.end());
    return frame;
}

// At least one slot, because upsert() makes room by erasing an existing entry and a capacity of 0
// would send it looking for one in an empty table.
PeerTable::PeerTable(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void PeerTable::upsert(const std::string& identity, const udp::endpoint& address,
                       Clock::time_point now) {
    std::scoped_lock lock(mutex_);
    auto found = peers_.find(identity);
    // A known peer is refreshed in place, with its latest address and time, even when the table is
    // full; only a new identity can push another out.
    if (found != peers_.end()) {
        found->second = {address, now};
        return;
    }
    if (peers_.size() >= capacity_) {
        // Anyone on the LAN can invent identities; the quietest peer makes room.
        auto oldest = std::min_element(
            peers_.begin(), peers_.end(),
            [](const auto& a, const auto& b) { return a.second.last_seen < b.second.last_seen; });
        // Scans the whole table, but only for a new identity at full capacity. With room for two,
        // A last seen at 10 s and B at 20 s, a new C replaces A.
        peers_.erase(oldest);
    }
    peers_.emplace(identity, PeerEntry{address, now});
}

std::size_t PeerTable::evict_stale(Clock::time_point now, Clock::duration max_age) {
    std::scoped_lock lock(mutex_);
    // A peer exactly max_age old is dropped too. At 100 s with a limit of 30 s the cutoff is 70 s:
    // last seen at 70 s goes, at 71 s stays.
    auto cutoff = now - max_age;
    return std::erase_if(peers_,
                         [cutoff](const auto& peer) { return peer.second.last_seen <= cutoff; });
}

std::size_t PeerTable::size() const {
    std::scoped_lock lock(mutex_);
    return peers_.size();
}

// Returns a copy, since a reference into the map could dangle once the lock is released and the
// other task evicts the entry.
std::optional<PeerTable::PeerEntry> PeerTable::find(const std::string& identity) const {
    std::scoped_lock lock(mutex_);
    auto found = peers_.find(identity);
    if (found == peers_.end()) return std::nullopt;
    return found->second;
}

AutoInterface::AutoInterface(std::string group_id, LanIdentity identity, udp::socket receive_socket,
                             udp::socket send_socket, std::vector<unsigned> joined,
                             AutoInterfaceOptions options)
    : group_id_(std::move(group_id)),
      local_identity_(identity),
      local_identity_hex_(core::to_hex(identity)),
      joined_(std::move(joined)),
      options_(options),
      peers_(options.max_peers),
      receive_socket_(std::move(receive_socket)),
      send_socket_(std::move(send_socket)) {}

AutoInterface::~AutoInterface() = default;

// Options come before bind, and group joins after both sockets exist. A failure up to that point
// returns an error and closes what was opened; a failed join does not.
Result<std::shared_ptr<AutoInterface>, std::string> AutoInterface::create(
    const asio::any_io_executor& executor, std::string group_id, std::uint16_t port,
    std::string_view identity_hash, AutoInterfaceOptions options) {
    auto identity = lan_identity_from_hash_text(identity_hash);

    sys::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return unexpected(fmt::format("AutoInterface: socket() failed: {}", errno_text(errno)));
    // Every node on the machine (and a restarted one) shares the port.
    if (auto set = set_flag(fd.get(), SOL_SOCKET, SO_REUSEADDR, "SO_REUSEADDR"); !set) {
        return unexpected(set.error());
    }
    if (auto set = set_flag(fd.get(), SOL_SOCKET, SO_REUSEPORT, "SO_REUSEPORT"); !set) {
        return unexpected(set.error());
    }
    // Asks for a dual-stack socket, which has to happen before bind. The result is ignored because
    // the multicast traffic here needs only IPv6.
    int zero = 0;
    (void)::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    // Set before the descriptor is duplicated: duplicates share their status flags, so this one
    // call covers the receiving and the sending side.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        return unexpected(fmt::format("AutoInterface: O_NONBLOCK: {}", errno_text(errno)));
    }

    sockaddr_in6 bind_address{};
    bind_address.sin6_family = AF_INET6;
    bind_address.sin6_port = htons(port);
    bind_address.sin6_addr = in6addr_any;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&bind_address), sizeof bind_address) !=
        0) {
        return unexpected(fmt::format("AutoInterface: bind [::]:{}: {}", port, errno_text(errno)));
    }

    // Both descriptors refer to the same kernel socket, so frames leave from the bound port, while
    // each asio socket has a descriptor of its own to register and close.
    sys::UniqueFd send_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!send_fd) {
        return unexpected(fmt::format("AutoInterface: from_std failed: {}", errno_text(errno)));
    }
    udp::socket receive_socket(executor);
    udp::socket send_socket(executor);
    boost::system::error_code ec;
    receive_socket.assign(udp::v6(), fd.get(), ec);
    if (ec) return unexpected(fmt::format("AutoInterface: from_std failed: {}", ec.message()));
    // Ownership passes to the asio socket only once assign succeeded. Releasing earlier would leak
    // the descriptor on the error path; not releasing would close it twice.
    fd.release();
    send_socket.assign(udp::v6(), send_fd.get(), ec);
    if (ec) return unexpected(fmt::format("AutoInterface: from_std failed: {}", ec.message()));
    send_fd.release();

    // Each LAN is its own link-local scope, so the group is joined on each one.
    std::vector<unsigned> joined;
    for (auto index : multicast_interfaces()) {
        ipv6_mreq request{};
        auto group = all_nodes.to_bytes();
        std::memcpy(&request.ipv6mr_multiaddr, group.data(), group.size());
        request.ipv6mr_interface = index;
        if (::setsockopt(receive_socket.native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request,
                         sizeof request) != 0) {
            // One interface that refuses does not stop the others. Only successful joins are
            // recorded, and broadcast() sends to exactly those.
            continue;
        }
        logger.info("AutoInterface: Joined ff02::1 on interface index {} (port {})", index, port);
        joined.push_back(index);
    }
    // Not an error: the interface is still created, and broadcast() then leaves the choice of link
    // to the kernel.
    if (joined.empty()) {
        logger.warn(
            "AutoInterface: Could not join ff02::1 multicast — LAN discovery may be limited");
    }

    logger.info("AutoInterface: Bound on :::{}  (group='{}', identity={}...)", port, group_id,
                identity_hash.substr(0, 8));
    return std::shared_ptr<AutoInterface>(
        new AutoInterface(std::move(group_id), identity, std::move(receive_socket),
                          std::move(send_socket), std::move(joined), options));
}

void AutoInterface::spawn(std::shared_ptr<AutoInterface> self,
                          std::shared_ptr<mesh::MeshTransport> transport, std::uint16_t port) {
    // Taken before self is moved into the receiver below. The beacon task gets a copy first, so
    // each loop holds its own reference.
    auto executor = self->receive_socket_.get_executor();
    core::spawn(executor, "auto_interface_beacon", beacon_loop(self));
    core::spawn(executor, "auto_interface_receiver",
                receive_loop(std::move(self), std::move(transport), port));
}

asio::awaitable<Result<void, mesh::TransportError>> AutoInterface::broadcast(ByteView payload) {
    // The payload is copied into the frame before the first wait, so the caller's view need not
    // stay valid while the sends are pending.
    auto frame = encode_lan_frame(group_id_, local_identity_, payload);
    boost::system::error_code ec;
    // Sends to the port this node is itself bound to, so nodes must share a port to hear each
    // other. The default serves only when the socket cannot report its own.
    auto local = send_socket_.local_endpoint(ec);
    std::uint16_t port = ec ? lan_default_port : local.port();
    logger.debug("AutoInterface: Broadcasting {} bytes to ff02::1", frame.size());

    // Without a joined interface the kernel picks the link by its routes (scope 0).
    std::vector<unsigned> scopes = joined_.empty() ? std::vector<unsigned>{0} : joined_;
    std::optional<std::string> failure;
    // Held across all the links, so a beacon and another broadcast do not interleave their sends
    // on the shared socket.
    auto guard = co_await send_mutex_.lock();
    for (auto scope : scopes) {
        auto group = all_nodes;
        group.scope_id(scope);
        udp::endpoint destination(group, port);
        auto [sent, n] = co_await send_socket_.async_send_to(asio::buffer(frame), destination,
                                                             asio::as_tuple(asio::use_awaitable));
        // Keeps the first error and goes on to the remaining links. An error result therefore
        // means at least one link failed, not that nothing was sent.
        if (sent && !failure) failure = sent.message();
    }
    if (failure) {
        co_return unexpected(
            mesh::TransportError::other(fmt::format("AutoInterface broadcast: {}", *failure)));
    }
    co_return Result<void, mesh::TransportError>{};
}

void AutoInterface::evict_stale_peers() {
    auto evicted = peers_.evict_stale(PeerTable::Clock::now(), options_.peer_expiry);
    if (evicted > 0) logger.info("AutoInterface: Evicted {} stale peer(s)", evicted);
}

// Gives nothing both for a malformed datagram and for a well-formed frame of another group; only
// the latter is logged, so unrelated traffic on the port stays quiet.
std::optional<LanFrame> AutoInterface::decode_frame(ByteView datagram) const {
    auto frame = parse_lan_frame(datagram);
    if (!frame) return std::nullopt;
    if (frame->group != group_id_) {
        logger.debug("AutoInterface: Ignoring frame for group '{}'", frame->group);
        return std::nullopt;
    }
    return frame;
}

asio::awaitable<void> AutoInterface::beacon_loop(std::shared_ptr<AutoInterface> self) {
    for (;;) {
        // The wait comes first, so a node's first beacon goes out one full interval after the
        // start.
        co_await core::sleep_for(self->options_.beacon_interval);
        // An empty payload is enough: the header already carries the group and identity that
        // receivers need to record this peer.
        auto sent = co_await self->broadcast({});
        if (!sent) logger.warn("AutoInterface: Beacon failed: {}", sent.error().message());
        // Runs even when the beacon failed. As eviction happens only here, a silent peer can
        // outlive its expiry by about one interval.
        self->evict_stale_peers();
        auto active = self->peers_.size();
        if (active > 0) logger.info("AutoInterface: {} LAN peer(s) active", active);
    }
}

asio::awaitable<void> AutoInterface::receive_loop(std::shared_ptr<AutoInterface> self,
                                                  std::shared_ptr<mesh::MeshTransport> transport,
                                                  std::uint16_t port) {
    Bytes buffer(receive_buffer_size);
    logger.info("AutoInterface: Receiver task running on port {}", port);
    for (;;) {
        udp::endpoint sender;
        auto [ec, n] = co_await self->receive_socket_.async_receive_from(
            asio::buffer(buffer), sender, asio::as_tuple(asio::use_awaitable));
        // The pause keeps a lasting socket error from turning this loop into a busy spin that
        // floods the log.
        if (ec) {
            logger.warn("AutoInterface: Receive error: {}", ec.message());
            co_await core::sleep_for(self->options_.receive_retry);
            continue;
        }
        // Only the n bytes just received are viewed, as the buffer still holds the tail of longer
        // earlier datagrams. The parser copies what it keeps, so the buffer can be reused.
        auto frame = self->decode_frame(ByteView(buffer.data(), n));
        if (!frame) continue;
        // Our own beacons come back to us over multicast loopback.
        if (frame->sender == self->local_identity_hex_) continue;
        logger.debug("AutoInterface: Frame from {} ({} bytes)", endpoint_text(sender),
                     frame->payload.size());
        if (sender.address().is_v6()) {
            self->peers_.upsert(frame->sender, sender, PeerTable::Clock::now());
        }
        // The sender's hex identity, not its address, names the source, so the name survives an
        // address change. The next datagram is read only after this returns; until then, arrivals
        // wait in the kernel's socket buffer.
        co_await transport->inject_packet("wifi:" + frame->sender, std::move(frame->payload));
    }
}

}  // namespace vesk::mesh
