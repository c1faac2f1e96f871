#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rns/announce.h"
#include "rns/common.h"
#include "rns/interface.h"
#include "rns/packet.h"
#include "rns/transport.h"

namespace vesk::rns {

// Bounds and intervals of transport-node routing; defaults as the reference's.
struct RoutingConfig {
    // Links passing through. A full table takes the place of the oldest entry of the upstream
    // (the peer a link request came from: its remote address, else its interface) that holds
    // the most, so a flood of one upstream costs its own links only.
    std::size_t max_link_entries = 16384;
    // Link requests of one upstream passed on and not yet in use (no proof back, or no packet
    // of its initiator after the proof, within twice the proof's time): beyond this many its
    // requests are dropped (counted, told to `notice` now and then), so that its flood never
    // fills the pending share its next hop keeps for everyone behind this node.
    std::size_t max_pending_links_per_upstream = 32;
    std::size_t max_reverse_entries = 16384;   // packets whose proofs may come back
    std::size_t max_pending_announces = 4096;  // rebroadcasts and path responses waiting
    std::size_t max_rate_entries = 16384;
    // Per-destination rebroadcast limit: an announce less than `announce_rate_target` after
    // the last allowed one is a violation; beyond `announce_rate_grace` violations the
    // destination is not rebroadcast until last allowed + target + penalty.
    std::chrono::seconds announce_rate_target{3600};
    unsigned announce_rate_grace = 5;
    std::chrono::seconds announce_rate_penalty{0};
    std::chrono::milliseconds rebroadcast_jitter{500};  // PATHFINDER_RW
    unsigned local_rebroadcasts_max = 2;                // LOCAL_REBROADCASTS_MAX
    // Rebroadcasts go out on each interface once, within announce_cap of its bitrate
    // (ANNOUNCE_CAP), so what the node sends grows with the interfaces' speed, never with
    // announces × interfaces. They wait in one queue per hop count (1 to 7, 8 and more) of
    // announce_queue_size each, shared by every interface, each with its own place in it:
    // fewer hops go first, and an interface that falls behind the queue loses what left it
    // (counted), as does one whose own queue is half full. An interface idle for a while may
    // spend announce_burst of its budget at once. So under any flood rebroadcasts hold at most
    // 8 × announce_queue_size packets here, plus half of each interface's queue bound.
    double announce_cap = 0.02;
    std::size_t announce_queue_size = 512;
    std::chrono::milliseconds announce_burst{1000};
    std::chrono::milliseconds path_request_grace{400};  // PATH_REQUEST_GRACE
    std::chrono::seconds link_timeout{900};             // LINK_TIMEOUT
    std::chrono::seconds reverse_timeout{480};          // REVERSE_TIMEOUT
    std::chrono::milliseconds proof_timeout_per_hop{6000};
    // Where the router's warn lines go: a next hop given up and what it lost, an interface that
    // lost rebroadcasts it fell behind on. Empty: counters only.
    ShareNotice notice{};
    // Where the line of a link cut here goes (at most one per interval, with the count of links
    // cut meanwhile), so that next hops' lines never hide it. Empty: to `notice`.
    ShareNotice cut_notice{};
};

// The transport-node role: rebroadcasts accepted announces (rate-limited per destination,
// once per interface within its announce cap, not at all when neighbours passed it on first),
// answers path requests for destinations
// it has a path to with the cached announce, forwards HEADER_2 packets addressed to it
// toward the next hop, routes link traffic of links it forwarded the request of (after
// checking the LRPROOF signature), and sends proofs back along the reverse path. Every table
// is bounded and expires. Thread-safe; hooks run on the receiving thread.
class TransportRouter final : public Router, public std::enable_shared_from_this<TransportRouter> {
public:
    struct Passkey {
    private:
        friend class TransportRouter;
        Passkey() = default;
    };
    TransportRouter(Passkey, Transport& transport, RoutingConfig config);
    ~TransportRouter() override;

    // Makes the router and installs it on the transport, which becomes a transport node.
    static std::shared_ptr<TransportRouter> attach(Transport& transport, RoutingConfig config = {});

    // Sends due rebroadcasts and path responses and expires the tables. start() runs it
    // every `interval` on `executor` until stop() or destruction; tests call tick() with the
    // transport's injected clock.
    void tick();
    void start(const boost::asio::any_io_executor& executor,
               std::chrono::milliseconds interval = std::chrono::milliseconds(250));
    void stop();

    // Packets dropped for `next_hop` while it was given up.
    std::uint64_t dropped_for(const Interface& next_hop) const;

    struct Stats {
        std::uint64_t forwarded = 0;        // HEADER_2 packets passed on
        std::uint64_t link_forwarded = 0;   // link packets passed on (proofs included)
        std::uint64_t proofs_returned = 0;  // by the reverse table
        std::uint64_t rebroadcasts = 0;     // announce transmissions, one per interface
        std::uint64_t rebroadcasts_dropped = 0;  // left the queue before an interface sent them
        std::uint64_t rate_limited = 0;     // announces not rebroadcast for their rate
        std::uint64_t path_responses = 0;
        std::uint64_t dropped = 0;  // for us to route but unroutable
        std::uint64_t dropped_given_up = 0;  // for a next hop given up while it had no room
        std::uint64_t link_requests_refused = 0;  // over their upstream's pending share
        std::uint64_t link_entries_given_way = 0;  // taken by another upstream's request
        std::uint64_t links_cut = 0;  // link table entries ended for a packet dropped here
        std::uint64_t dropped_after_cut = 0;  // later packets of links cut here
        // Keep-alives sent for an end whose packets waited behind a held reader.
        std::uint64_t keepalives_stood_in = 0;
        std::size_t link_entries = 0;
        std::size_t reverse_entries = 0;
        std::size_t pending_announces = 0;
        std::size_t queued_rebroadcasts = 0;
    };
    Stats stats() const;

    // Router: called by the transport.
    bool inbound(const Packet& packet, const std::shared_ptr<Interface>& from) override;
    void announce_accepted(const Packet& packet, const ValidAnnounce& announce,
                           const std::shared_ptr<Interface>& from) override;
    void path_request(const DestinationHash& destination,
                      const std::optional<TruncatedHash>& requester, ByteView tag,
                      const std::shared_ptr<Interface>& from) override;
    void interface_detached(const Interface& interface) override;
    void transport_stopped() override;

private:
    struct Impl;

    bool forward(const Packet& packet, const std::shared_ptr<Interface>& from);
    bool forward_link(const Packet& packet, const std::shared_ptr<Interface>& from);
    bool return_proof(const Packet& packet, const std::shared_ptr<Interface>& from);
    // Sends a forwarded packet to `out`; a full `out` holds the reader it came from (see
    // ReadHolds) and, once given up, drops its packets until it has room again. A packet
    // rewritten here goes out by the transport's rules (its new hash goes into the list); one
    // passed on as it came in, whose hash went in then, is copied straight to the queue.
    void pass_on(Packet&& rewritten, const std::shared_ptr<Interface>& out,
                 const std::shared_ptr<Interface>& from);
    // False when the packet was dropped (its next hop given up, or its queue refused it).
    bool pass_on(const Packet& received, const std::shared_ptr<Interface>& out,
                 const std::shared_ptr<Interface>& from);
    // A link whose packet was dropped here ends here: its entry goes and its later packets
    // are dropped, so its ends see a cut, never a stream with a hole.
    void cut_link(const LinkId& link, const Interface& out);
    // False when `out` is given up and still full: the packet is dropped, counted.
    bool may_pass(const std::shared_ptr<Interface>& out);
    void hold_if_full(const std::shared_ptr<Interface>& out, const std::shared_ptr<Interface>& from);
    void arm_timer(std::chrono::milliseconds interval);
    // Sends the keep-alives due for links one of whose ends is held (see stand_in_interval).
    struct StandIn;
    void stand_in(const std::vector<StandIn>& quiet, std::chrono::steady_clock::time_point now);

    Transport& transport_;
    const RoutingConfig config_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::rns
