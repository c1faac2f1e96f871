#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rns/common.h"
#include "rns/crypto.h"
#include "rns/destination.h"
#include "rns/error.h"
#include "rns/fanout.h"
#include "rns/identity.h"
#include "rns/interface.h"
#include "rns/packet.h"
#include "rns/transport.h"

namespace vesk::rns {

// Values as the reference's link states and teardown reasons.
// Whether LinkLayer::open hands out a link that is already open to the destination.
enum class LinkReuse { Open, New };

enum class LinkStatus : std::uint8_t {
    Pending = 0,
    Handshake = 1,
    Active = 2,
    Stale = 3,
    Closed = 4
};
enum class TeardownReason : std::uint8_t {
    None = 0,  // still open
    Timeout = 1,
    InitiatorClosed = 2,
    DestinationClosed = 3,
};

inline constexpr std::uint8_t link_mode_aes256_cbc = 1;  // the only mode the reference enables
inline constexpr std::size_t link_signalling_size = 3;   // LINK_MTU_SIZE
inline constexpr std::size_t link_request_size = 2 * half_key_size;  // X25519 ‖ Ed25519 public
inline constexpr std::size_t link_proof_size = signature_length + half_key_size;  // 96
inline constexpr std::uint8_t keepalive_request = 0xFF;  // initiator → responder
inline constexpr std::uint8_t keepalive_reply = 0xFE;

// Largest plaintext one link packet carries at link MTU `link_mtu`:
// floor((m − 1 − 19 − 48) / 16) · 16 − 1; 431 at 500, 8111 at 8192.
constexpr std::size_t link_mdu_for(std::size_t link_mtu) {
    return (link_mtu - ifac_min_size - header_minsize - token_overhead) / 16 * 16 - 1;
}

// The 3 signalling bytes: (mtu & 0x1FFFFF) | mode << 21, big-endian.
std::array<std::uint8_t, link_signalling_size> link_signalling_bytes(
    std::size_t link_mtu, std::uint8_t mode = link_mode_aes256_cbc);
struct LinkSignalling {
    std::size_t mtu = rns::mtu;
    std::uint8_t mode = link_mode_aes256_cbc;
};
// Reads 3 signalling bytes (the caller checked the length).
LinkSignalling parse_link_signalling(ByteView bytes);

// The link id of a LINKREQUEST: H16 of its hashable part without trailing signalling bytes,
// so hops, transport headers and signalling do not change it.
LinkId link_id_of(const Packet& link_request);

// The link MTU a link over `interface` may use: its hardware MTU (8192 on TCP), except on
// interfaces whose MTU reference peers do not autoconfigure (UDP), which stay at 500.
std::size_t link_mtu_of(const Interface& interface);

// The RTT value of the LRRTT packet: msgpack float64 as the reference sends; unpacking
// accepts any msgpack integer or float.
Bytes pack_rtt(double seconds);
std::optional<double> unpack_rtt(ByteView msgpack);

struct LinkConfig {
    // Links of both directions kept at once. A request that finds the table full takes the
    // place of the least recently active inbound link of the peer that holds the most, when
    // that peer holds more than the requester + 1; otherwise of the least useful inbound link
    // (still pending, oldest first; then the least recently active). open() takes only a
    // surplus place and fails otherwise.
    std::size_t max_links = 4096;
    // Shares of one peer: its remote address (or, with none, the interface it talks on, as
    // with a hub where all its peers arrive on one connection) and the /24 or /64 around it.
    // A full share makes room inside itself: a new request replaces the oldest request of
    // that share whose handshake is not complete, so that requests a peer never completes
    // cannot fill the table and one peer behind a hub cannot lock out the hub's others.
    std::size_t max_pending_per_peer = 128;
    std::size_t max_pending_per_prefix = 256;
    // Inbound links, pending or established: beyond it the least recently active one of the
    // same share gives way.
    std::size_t max_inbound_per_peer = 1024;
    std::size_t max_inbound_per_prefix = 2048;
    // Inbound links of one identity, once it identified itself: beyond it, its least recently
    // active other link is closed.
    std::size_t max_inbound_per_identity = 64;
    // Signal the interface's link MTU in requests (as reference TCP peers do); off: 500.
    bool mtu_discovery = true;
    // An initiator gives up after first_hop_timeout + per_hop × max(1, hops) without proof;
    // a responder waits as long for the RTT packet, which the initiator sends as soon as the
    // proof arrives (≈ 12 s for one hop, not the reference's 366 s: a request that never
    // completes must not hold a table slot for minutes).
    std::chrono::milliseconds first_hop_timeout{6000};  // DEFAULT_PER_HOP_TIMEOUT
    std::chrono::milliseconds establishment_timeout_per_hop{6000};
    // keepalive = clamp(rtt × keepalive_max / keepalive_max_rtt, min, max); stale after
    // stale_factor × keepalive without inbound traffic, closed stale_grace (+ 4 × rtt) later.
    std::chrono::milliseconds keepalive_min{5000};
    std::chrono::milliseconds keepalive_max{360000};
    std::chrono::milliseconds keepalive_max_rtt{1750};
    int stale_factor = 2;
    std::chrono::milliseconds stale_grace{5000};
    // Told of every link closed to make room for a request.
    ShareNotice notice{};
};

class LinkLayer;

// One link, either direction. Shared through shared_ptr; every method may be called
// concurrently from any thread. A closed link stays closed; open a new one.
class Link {
public:
    struct Passkey {
    private:
        friend class LinkLayer;
        Passkey() = default;
    };
    Link(Passkey, bool initiator, const LinkId& id, const DestinationHash& destination);
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    const LinkId& id() const { return id_; }
    // The destination the link goes to (ours for inbound links).
    const DestinationHash& destination_hash() const { return destination_; }
    bool is_initiator() const { return initiator_; }

    LinkStatus status() const;
    // Active or Stale: data may be sent.
    bool is_established() const;
    TeardownReason teardown_reason() const;
    // When a packet of the peer last arrived on this link (or the link was last kept from going
    // stale while its packets waited unread), on the link layer's clock.
    std::chrono::steady_clock::time_point last_inbound() const;
    // Link MTU and the largest plaintext per send(); 500 / 431 until the proof sets them.
    std::size_t mtu() const;
    std::size_t mdu() const;
    // Initiator: request sent to proof validated. Responder: the larger of its own
    // measurement and the initiator's report.
    std::chrono::steady_clock::duration rtt() const;
    // Where the link's packets go; null before the proof (initiator) or once it is gone.
    std::shared_ptr<Interface> interface() const;
    // The initiator's identity once it identified itself over the link.
    std::optional<Identity> remote_identity() const;

    // Encrypts `data` into one link DATA packet and queues it on the link's interface.
    // LinkClosed when not established, TooLarge beyond mdu(). interfaces == 0 in the result
    // means the interface refused it (offline or its queue is full): retry later.
    Result<SendResult> send(ByteView data) const;
    // The encrypted packet without sending it (context NONE unless given). Same errors.
    Result<Packet> build_packet(ByteView data, PacketContext context = PacketContext::None) const;
    // Sends LINKCLOSE when established and closes; idempotent.
    void close();

private:
    friend class LinkLayer;
    using TimePoint = std::chrono::steady_clock::time_point;

    // The link's token once keyed_ is set; null before.
    const crypto::Token* keyed_token() const;
    unexpected<Error> not_established() const;
    static unexpected<Error> too_large(std::size_t size, std::size_t link_mtu);
    // One encrypted DATA packet; the caller saw the link established.
    Packet seal(ByteView data, PacketContext context) const;

    const bool initiator_;
    const LinkId id_;
    const DestinationHash destination_;
    std::weak_ptr<LinkLayer> layer_;
    // Set once token_ and interface_key_ hold the values they keep for good: whoever sees it
    // set reads those two without the lock.
    std::atomic<bool> keyed_{false};

    mutable std::mutex mutex_;  // guards everything below
    LinkStatus status_ = LinkStatus::Pending;
    TeardownReason reason_ = TeardownReason::None;
    std::optional<crypto::X25519PrivateKey> ephemeral_;  // dropped once the key is derived
    std::optional<crypto::Ed25519PrivateKey> signing_;   // initiator: signs its packet proofs
    std::array<std::uint8_t, 32> peer_signing_key_{};    // verifies the peer's packet proofs
    std::optional<crypto::Token> token_;
    std::shared_ptr<Destination> local_;  // responder: our destination
    std::size_t mtu_ = rns::mtu;
    std::size_t requested_mtu_ = rns::mtu;  // initiator: what the request signalled
    std::weak_ptr<Interface> interface_;
    const Interface* interface_key_ = nullptr;
    std::uint8_t hops_ = 0;  // hops of the request (responder) or of the path (initiator)
    TimePoint created_{};
    TimePoint activated_{};
    TimePoint last_inbound_{};
    mutable TimePoint last_outbound_{};  // send() is const
    TimePoint last_keepalive_{};
    TimePoint stale_since_{};
    std::chrono::steady_clock::duration rtt_{};
    std::optional<Identity> remote_identity_;
    bool established_reported_ = false;

    // Guarded by the layer's table lock: the shares an inbound link counts against (peer,
    // prefix, identity once known; empty: none) and whether it still counts as pending.
    bool holds_pending_ = false;
    std::string share_peer_;
    std::string share_prefix_;
    std::string share_identity_;
    std::uint64_t arrival_ = 0;  // order among inbound links, for ties between equals
};

// The links of one Transport: both roles of the handshake, key derivation, link data,
// packet proofs, keep-alive, stale timeout, LINKCLOSE and MTU signalling. Inbound links
// report Established / Data / Closed through Transport::on_link_event; outbound links
// through on_outbound_event. Events run on the thread that caused them (an I/O thread, or
// the upkeep timer) with no lock held, so handlers may call back in but must not block.
// Every method may be called concurrently. Stop it (or let it go) before the transport.
class LinkLayer final : public LinkHandler, public std::enable_shared_from_this<LinkLayer> {
public:
    struct Passkey {
    private:
        friend class LinkLayer;
        Passkey() = default;
    };
    LinkLayer(Passkey, Transport& transport, LinkConfig config);
    ~LinkLayer() override;

    // Makes the link layer and installs it as the transport's link handler.
    static std::shared_ptr<LinkLayer> attach(Transport& transport, LinkConfig config = {});

    const LinkConfig& config() const { return config_; }
    Transport& transport() const { return transport_; }

    // A link to a destination known from its announce: the existing outbound link to it
    // unless that one is closed (or `reuse` is New), else a new one whose request goes out at
    // once (by the path
    // rules: HEADER_2 through a hub when the destination is further than one hop). The link
    // is Pending until the proof arrives (then Active, with an Established event) or the
    // establishment timeout closes it (Closed event, reason Timeout). UnknownDestination
    // when no announce of it was heard; LinkClosed when the link table is full.
    Result<std::shared_ptr<Link>> open(const DestinationHash& destination,
                                       LinkReuse reuse = LinkReuse::Open);

    std::shared_ptr<Link> find(const LinkId& id) const;
    std::shared_ptr<Link> find_outbound(const LinkId& id) const;
    std::shared_ptr<Link> find_inbound(const LinkId& id) const;
    std::vector<std::shared_ptr<Link>> links() const;

    // Sends `data` over every established link to `destination`: Direction::Out for links we
    // opened to it, Direction::In for links peers opened to our destination of that hash.
    // Returns how many links queued it; links where it does not fit are skipped.
    std::size_t send_to(const DestinationHash& destination, Direction direction, ByteView data);

    // Closes the link (inbound first, then outbound), sending LINKCLOSE when it was
    // established. False when no such link is open.
    bool close(const LinkId& id);

    // Events of outbound links: Established, Data, Closed (also when establishment failed).
    [[nodiscard]] Subscription on_outbound_event(std::function<void(const LinkEvent&)> handler);

    // Upkeep: establishment timeouts, keep-alives, stale links. start() runs it every
    // `interval` on `executor` until stop() or destruction; tests call tick() with the
    // transport's injected clock.
    void tick();
    void start(const boost::asio::any_io_executor& executor,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
    void stop();

    struct Stats {
        std::size_t links = 0;
        std::uint64_t requests_refused = 0;  // malformed, table full or unknown
        std::uint64_t links_evicted = 0;     // closed to make room for another peer
        std::uint64_t packets_dropped = 0;   // failed to decrypt, wrong interface, unknown link
    };
    Stats stats() const;

    // LinkHandler: called by the transport.
    void link_request(const Packet& packet, const std::shared_ptr<Destination>& destination,
                      const std::shared_ptr<Interface>& from) override;
    void link_packet(const Packet& packet, const std::shared_ptr<Interface>& from) override;
    bool has_link(const LinkId& id) const override { return find(id) != nullptr; }

    // The transport went away: nothing more is done.
    void transport_stopped() override;

private:
    friend class Link;
    struct Impl;
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const;
    void emit(const Link& link, LinkEvent::Kind kind, Bytes data = {});
    void closed(Link& link, TeardownReason reason, bool send_close);
    void remove(const LinkId& id);
    void release_pending(Link& link);
    // With the table lock held: whether a peer may add one more inbound link; takes a link
    // off the table and its shares; the least recently active inbound link for which `pick`
    // holds; the link that gives way when the table is full and `requester` asks.
    bool within_shares_locked(const std::string& peer, const std::string& prefix) const;
    void forget_locked(Link& link);
    std::shared_ptr<Link> least_active_locked(const std::function<bool(const Link&)>& pick) const;
    std::shared_ptr<Link> evictee_locked(const std::string& requester, bool among_equals) const;
    // A link of a share of `peer` or `prefix` that is full (pending, then inbound), with the
    // share's description; nullopt when none is full.
    std::optional<std::pair<std::shared_ptr<Link>, std::string>> share_evictee_locked(
        const std::string& peer, const std::string& prefix) const;
    void evict(const std::shared_ptr<Link>& link);
    void send_on_link(Link& link, Packet packet);
    void mark_inbound(Link& link);
    // With the link's lock held: mark_inbound() but for telling the interface, which the
    // caller does with the lock released.
    std::shared_ptr<Interface> note_inbound_locked(Link& link);
    bool activate(Link& link, std::optional<double> reported_rtt);
    void prove(Link& link, const Packet& packet);
    void link_proof(const std::shared_ptr<Link>& link, const Packet& packet,
                    const std::shared_ptr<Interface>& from);
    void packet_proof(Link& link, const Packet& packet, const std::shared_ptr<Interface>& from);
    void link_data(const std::shared_ptr<Link>& link, const Packet& packet,
                   const std::shared_ptr<Interface>& from);
    void link_payload(const std::shared_ptr<Link>& link, const Packet& packet,
                      const crypto::Token& token);
    std::chrono::steady_clock::duration keepalive_interval(
        std::chrono::steady_clock::duration rtt) const;
    void arm_timer(std::chrono::milliseconds interval);

    Transport& transport_;
    const LinkConfig config_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::rns
