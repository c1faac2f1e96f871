#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rns/announce.h"
#include "rns/common.h"
#include "rns/destination.h"
#include "rns/error.h"
#include "rns/fanout.h"
#include "rns/identity.h"
#include "rns/interface.h"
#include "rns/packet.h"

namespace vesk::rns {

// Time as the transport sees it; tests inject their own.
struct TransportClock {
    // Monotonic time for table expiry and receipt deadlines.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
    // Wall-clock Unix seconds for announce emission times.
    std::function<std::uint64_t()> unix_seconds = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
};

// Bounds and intervals of the transport's tables. Defaults follow the reference where it has
// a bound and stay far below its million-entry hash list elsewhere.
struct TransportConfig {
    std::string name = "Transport";
    bool use_implicit_proof = true;  // proofs carry the signature only, as the reference sends
    std::size_t max_paths = 16384;
    std::size_t max_known_destinations = 16384;
    std::size_t max_packet_hashes = 200000;  // two generations of half this
    std::size_t max_path_request_tags = 32000;
    std::size_t max_receipts = 1024;
    std::chrono::seconds path_expiry{604800};         // PATHFINDER_E
    std::chrono::seconds destination_expiry{604800};  // known identities not heard again
    std::chrono::seconds ratchet_expiry{2592000};     // RATCHET_EXPIRY
    std::chrono::seconds per_hop_timeout{6};          // DEFAULT_PER_HOP_TIMEOUT, for receipts
    TransportClock clock;
};

// An announce that was accepted: new for its destination by the path rules.
struct AnnounceEvent {
    DestinationHash destination{};
    Identity identity;
    NameHash name_hash{};
    Bytes app_data;  // empty when the announce carried none
    std::uint8_t hops = 0;
    bool path_response = false;  // sent in answer to a path request
    std::optional<X25519Key> ratchet;
    std::shared_ptr<Interface> interface;  // where it was heard
};

// A packet for one of our destinations, decrypted.
struct DataEvent {
    DestinationHash destination{};
    Bytes data;
    Hash packet_hash{};
    PacketContext context = PacketContext::None;
    std::uint8_t hops = 0;
    std::shared_ptr<Interface> interface;
};

// What happened to an inbound link. Links are added by the links layer, which emits these
// through Transport::emit_link_event.
struct LinkEvent {
    enum class Kind { Established, Data, Closed, Other };
    Kind kind = Kind::Other;
    LinkId link_id{};
    DestinationHash destination{};  // our destination the link was opened to
    Bytes data;                     // Data only: the decrypted payload
    // Established only: the peer it came from, as shares key it: the interface's remote
    // address (a TCP peer), else the interface's name; empty when the interface is gone.
    std::string remote;
};

// The fate of a single packet we sent to a SINGLE destination.
struct ProofEvent {
    enum class Status { Delivered, TimedOut };
    Status status = Status::Delivered;
    Hash packet_hash{};
    DestinationHash destination{};
    std::chrono::steady_clock::duration round_trip{};  // Delivered only
};

struct SendResult {
    Hash packet_hash{};
    std::size_t interfaces = 0;  // interfaces that queued the packet; 0 when none took it
};

// What the path table knows of a destination.
struct PathInfo {
    TruncatedHash next_hop{};  // transport id of the next hop, or the destination when direct
    std::uint8_t hops = 0;
    std::shared_ptr<Interface> interface;
    std::chrono::steady_clock::time_point expires{};
    std::shared_ptr<const Packet> announce;  // the announce that made the path, as received
};

// The links layer plugs in here. Called on the receiving thread without the transport's lock.
class LinkHandler {
public:
    virtual ~LinkHandler() = default;
    // A LINKREQUEST to one of our destinations.
    virtual void link_request(const Packet& packet, const std::shared_ptr<Destination>& destination,
                              const std::shared_ptr<Interface>& from) = 0;
    // A packet addressed to a link id: link data, LRPROOF and link packet proofs.
    virtual void link_packet(const Packet& packet, const std::shared_ptr<Interface>& from) = 0;
    // Whether a link of that id is in the table (its packets are wanted).
    virtual bool has_link(const LinkId& id) const {
        (void)id;
        return false;
    }
    // The transport is going away: stop calling into it.
    virtual void transport_stopped() {}
};

// Transport-node routing plugs in here. Called on the receiving thread without the lock.
class Router {
public:
    virtual ~Router() = default;
    // Every packet that passed the receive filters, before local handling. True when the
    // router took it and it is not for us (forwarded): local handling is skipped.
    virtual bool inbound(const Packet& packet, const std::shared_ptr<Interface>& from) = 0;
    // An announce of another node that updated the path table (for rebroadcast).
    virtual void announce_accepted(const Packet& packet, const ValidAnnounce& announce,
                                   const std::shared_ptr<Interface>& from) = 0;
    // A path request for a destination that is not ours. `requester` is the requesting
    // transport node's id when the request carried one.
    virtual void path_request(const DestinationHash& destination,
                              const std::optional<TruncatedHash>& requester, ByteView tag,
                              const std::shared_ptr<Interface>& from) = 0;
    virtual void interface_detached(const Interface& interface) { (void)interface; }
    // The transport is going away: stop calling into it.
    virtual void transport_stopped() {}
};

// The transport of one stack instance: owns its interfaces, handles every inbound packet
// (interfaces call in from any I/O thread), keeps the path, identity, packet-hash, path
// request and receipt tables (each bounded and expiring), and hands announces, data, link
// events and proofs to subscribers. Every method may be called concurrently from any thread;
// no lock is held while a subscriber, hook or interface is called.
class Transport {
public:
    explicit Transport(Identity identity, TransportConfig config = {});
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    const Identity& identity() const;
    // Our transport id: the identity hash.
    const IdentityHash& transport_id() const;
    const TransportConfig& config() const;

    // Takes a share of the interface and hears from it from then on; the caller starts it.
    // Peers that a server interface accepts are added the same way (already running).
    void add_interface(std::shared_ptr<Interface> interface);
    // Stops hearing from the interface and forgets the paths learned through it.
    void remove_interface(const Interface& interface);
    std::vector<std::shared_ptr<Interface>> interfaces() const;

    // One raw packet heard on `from`. Interfaces reach this through add_interface; tests may
    // call it directly. Bad packets are dropped and counted, never reported.
    void inbound(Bytes raw, Interface& from);

    // Our IN destinations (SINGLE or PLAIN). Replaces one of the same hash.
    Result<void> register_destination(std::shared_ptr<Destination> destination);
    void deregister_destination(const DestinationHash& hash);
    std::shared_ptr<Destination> find_destination(const DestinationHash& hash) const;

    // Builds, signs and sends an announce of a registered SINGLE destination on every
    // interface (app data empty: none). NotRegistered, TooLarge.
    Result<SendResult> announce(const DestinationHash& destination, ByteView app_data = {});

    // What accepted announces taught us.
    std::optional<KnownDestination> recall(const DestinationHash& destination) const;
    std::optional<PathInfo> path(const DestinationHash& destination) const;
    bool has_path(const DestinationHash& destination) const {
        return path(destination).has_value();
    }

    // A single packet to a SINGLE destination known from its announce: encrypted to it (to its
    // announced ratchet when there is one) and sent by the path rules; a receipt waits for its
    // proof (see on_proof). UnknownDestination when no announce of it was heard; TooLarge.
    Result<SendResult> send_data(const DestinationHash& destination, ByteView plaintext,
                                 PacketContext context = PacketContext::None);
    // A packet to an OUT destination we hold (SINGLE: encrypted to its identity; PLAIN: as is,
    // on every interface).
    Result<SendResult> send_data(const Destination& destination, ByteView plaintext,
                                 PacketContext context = PacketContext::None);

    // Sends a built packet by the outbound rules: on `via` alone when given; else SINGLE
    // DATA/LINKREQUEST by the path (HEADER_2 through the next hop when it is more than one
    // hop away), everything else, or without a path, on every interface. TooLarge beyond
    // `max_size` in the form that goes out.
    Result<SendResult> outbound(Packet packet, const std::shared_ptr<Interface>& via = nullptr,
                                std::size_t max_size = mtu);

    // Asks the network for a path to `destination` (with a fresh random tag), on `on` alone or
    // on every interface.
    Result<SendResult> request_path(const DestinationHash& destination,
                                    const std::shared_ptr<Interface>& on = nullptr);

    // Fan-outs for the transport's user.
    [[nodiscard]] Subscription on_announce(std::function<void(const AnnounceEvent&)> handler);
    [[nodiscard]] Subscription on_data(std::function<void(const DataEvent&)> handler);
    [[nodiscard]] Subscription on_link_event(std::function<void(const LinkEvent&)> handler);
    [[nodiscard]] Subscription on_proof(std::function<void(const ProofEvent&)> handler);
    // The links layer reports inbound link events here.
    void emit_link_event(const LinkEvent& event);

    void set_link_handler(std::shared_ptr<LinkHandler> handler);
    void set_router(std::shared_ptr<Router> router);

    // Upkeep: expires paths, identities and receipts (timed-out receipts are reported on
    // on_proof). start() runs it every `interval` on `executor` until stop() or destruction;
    // tests call tick() with their own clock.
    void tick();
    void start(const boost::asio::any_io_executor& executor,
               std::chrono::milliseconds interval = std::chrono::milliseconds(1000));
    void stop();

    struct Stats {
        std::uint64_t received = 0;   // raw packets handed in
        std::uint64_t malformed = 0;  // did not parse
        std::uint64_t filtered = 0;   // duplicates, wrong transport id, too many hops
        std::uint64_t invalid_announces = 0;
        std::uint64_t undeliverable = 0;  // for no destination of ours, or failed to decrypt
        std::size_t paths = 0;
        std::size_t known_destinations = 0;
        std::size_t packet_hashes = 0;
        std::size_t receipts = 0;
    };
    Stats stats() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// The PLAIN destination path requests go to: "rnstransport.path.request".
const DestinationHash& path_request_destination();

}  // namespace vesk::rns
