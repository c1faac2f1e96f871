#include "rns/routing.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rns/bounded_map.h"
#include "rns/crypto.h"
#include "rns/link.h"
#include "rns/udp_interface.h"

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

bool is_urgent(const Packet& packet) { return rns::is_urgent(packet.header()); }

// A next hop given up, or a link cut here, is told about at most this often, with what it lost
// meanwhile.
constexpr auto given_up_line_interval = std::chrono::seconds(10);

// Links cut here that are remembered, so that their later packets are dropped and counted.
constexpr std::size_t max_cut_links = 4096;

constexpr auto housekeeping_interval = std::chrono::seconds(1);

// While a reader here is held for a full consumer, what one end of a link sends waits unread
// behind that consumer's data, its keep-alives too (even when its data trickles through), and
// the other end would judge the link stale and close it. So the hub keeps the ends hearing, as
// the held end's keep-alives would: a request to a responder (its reply reaches the initiator),
// a reply to an initiator. This often: the ends' least keep-alive interval, half the time after
// which they judge a link stale.
constexpr auto stand_in_interval = std::chrono::seconds(5);

// Forwarding is useful work of the peer that sent the packet: it keeps its connection.
void heard_if_carried(const Result<SendResult>& sent, const std::shared_ptr<Interface>& from) {
    if (sent && sent->interfaces > 0 && from) from->heard_packet();
}

struct LinkEntry {
    TimePoint touched{};
    std::weak_ptr<Interface> next_hop_interface;
    const Interface* next_hop_key = nullptr;
    std::uint8_t remaining_hops = 0;  // hop count packets from the destination side arrive with
    std::weak_ptr<Interface> receiving_interface;
    const Interface* receiving_key = nullptr;
    std::uint8_t hops_taken = 0;  // hop count packets from the initiator side arrive with
    DestinationHash destination{};
    bool validated = false;
    TimePoint proof_deadline{};
    std::string upstream;  // the share it counts against
    bool pending = true;   // counts against its upstream's pending share
    TimePoint pending_until{};
    TimePoint stood_in{};  // when the hub last sent a keep-alive for one of its ends
};

// The peer a link request came from, as shares count it.
std::string upstream_of(const std::shared_ptr<Interface>& from) {
    if (!from) return {};
    std::string address = from->remote_address();
    if (!address.empty()) return address;
    return fmt::format("{}@{}", from->name(), static_cast<const void*>(from.get()));
}

// A refusal of an upstream's link requests is told about at most this often.
constexpr auto refusal_line_interval = std::chrono::seconds(10);
struct CutLink {
    std::string next_hop;  // the name of the interface that dropped its packet
    std::uint64_t dropped = 0;
    std::uint64_t unreported = 0;
    TimePoint next_line{};
};

struct ReverseEntry {
    std::weak_ptr<Interface> receiving_interface;
    const Interface* outbound_key = nullptr;
    TimePoint created{};
};

struct PendingAnnounce {
    Hash packet_hash{};
    std::shared_ptr<const Packet> packet;  // ready to send (HEADER_2 with our transport id)
    TimePoint due{};
    std::uint8_t hops = 0;  // as we received it
    unsigned local_rebroadcasts = 0;
};

// Rebroadcasts due, by hop count: queue c holds announces received with c + 1 hops (the last
// one those with more). Numbered in order, so that each interface keeps its place by number.
constexpr std::size_t hop_queues = 8;

struct RebroadcastQueue {
    std::deque<std::shared_ptr<const Packet>> packets;
    std::uint64_t first = 0;  // number of packets.front()
    std::uint64_t end() const { return first + packets.size(); }
};

// One interface's place in each queue and when its cap lets the next rebroadcast go.
struct InterfaceCap {
    std::weak_ptr<Interface> interface;
    std::array<std::uint64_t, hop_queues> next{};
    TimePoint allowed_at{};
    std::uint64_t dropped = 0;
};

std::size_t hop_queue(std::uint8_t hops) {
    return std::min<std::size_t>(std::max<std::size_t>(hops, 1), hop_queues) - 1;
}

// How long a packet of `size` bytes keeps the interface's announce budget busy.
Clock::duration cap_time(std::size_t size, std::uint64_t bitrate, double cap) {
    constexpr double minimum_bitrate = 5.0;  // MINIMUM_BITRATE
    const double seconds =
        static_cast<double>(size) * 8.0 /
        (std::max(static_cast<double>(bitrate), minimum_bitrate) * std::clamp(cap, 1e-6, 1.0));
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

struct PathResponse {
    std::shared_ptr<const Packet> packet;
    std::weak_ptr<Interface> on;
    TimePoint due{};
};

struct RateEntry {
    TimePoint last{};
    unsigned violations = 0;
    TimePoint blocked_until{};
};

Clock::duration jitter(std::chrono::milliseconds window) {
    if (window.count() <= 0) return {};
    const auto random = crypto::random_array<4>();
    std::uint32_t value = 0;
    for (auto byte : random) value = value << 8 | byte;
    return std::chrono::duration_cast<Clock::duration>(window) * (value % 1001) / 1000;
}

// A LINKREQUEST's signalled MTU, lowered to what both of our sides carry, or the signalling
// stripped when the outgoing interface's link MTU is not autoconfigured (UDP).
Result<Packet> clamp_link_request(Packet packet, const Interface& in, const Interface& out) {
    ByteView data = packet.data();
    if (data.size() != link_request_size + link_signalling_size) return packet;
    Bytes rewritten(data.begin(), data.begin() + link_request_size);
    if (dynamic_cast<const UdpInterface*>(&out) == nullptr) {
        LinkSignalling asked = parse_link_signalling(data.subspan(link_request_size));
        const std::size_t limit = std::min(link_mtu_of(in), link_mtu_of(out));
        if (asked.mtu <= limit) return packet;
        const auto lowered = link_signalling_bytes(limit, asked.mode);
        rewritten.insert(rewritten.end(), lowered.begin(), lowered.end());
    }
    return Packet::pack(packet.header(), rewritten, header_maxsize + rewritten.size());
}

}  // namespace

// A keep-alive the hub sends for the end of a link whose packets wait unread behind a held
// reader, to the other end, with the hops that end's packets arrive with.
struct TransportRouter::StandIn {
    LinkId link{};
    std::shared_ptr<Interface> quiet_side;
    std::shared_ptr<Interface> heard_side;
    std::uint8_t hops = 0;
    std::uint8_t keepalive = 0;
};

struct TransportRouter::Impl {
    explicit Impl(const RoutingConfig& config)
        : links(config.max_link_entries),
          reverse(config.max_reverse_entries),
          announces(config.max_pending_announces),
          rates(config.max_rate_entries),
          cut_links(max_cut_links) {
        // Whoever removes an entry, its upstream's counts follow.
        links.on_remove([this](const auto& entry) {
            auto found = upstreams.find(entry.second.upstream);
            if (found == upstreams.end()) return;
            --found->second.entries;
            if (entry.second.pending) --found->second.pending;
        });
    }

    // What one upstream holds of the link table; its link ids in the order they came, some
    // perhaps gone already (skipped when met).
    struct Upstream {
        std::size_t entries = 0;
        std::size_t pending = 0;
        std::deque<LinkId> order;
    };

    void settle_locked(LinkEntry& entry) {
        if (!entry.pending) return;
        entry.pending = false;
        if (auto found = upstreams.find(entry.upstream); found != upstreams.end()) {
            --found->second.pending;
        }
    }

    // Frees one place of a full table: the oldest entry of the upstream holding the most.
    void make_room_locked() {
        auto largest = upstreams.end();
        for (auto it = upstreams.begin(); it != upstreams.end(); ++it) {
            if (largest == upstreams.end() || it->second.entries > largest->second.entries) {
                largest = it;
            }
        }
        if (largest == upstreams.end()) return;
        auto& order = largest->second.order;
        while (!order.empty()) {
            const LinkId id = order.front();
            order.pop_front();
            const LinkEntry* entry = links.find(id);
            if (entry && entry->upstream == largest->first) {
                links.erase(id);
                link_entries_given_way.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }

    // Keeps `order` from growing with ids that left meanwhile.
    void compact_locked(const std::string& key, Upstream& upstream) {
        if (upstream.order.size() <= 2 * upstream.entries + 64) return;
        std::erase_if(upstream.order, [&](const LinkId& id) {
            const LinkEntry* entry = links.find(id);
            return !entry || entry->upstream != key;
        });
    }

    mutable std::mutex mutex;  // guards the members below; never held while calling out
    BoundedMap<LinkId, LinkEntry> links;
    BoundedMap<TruncatedHash, ReverseEntry> reverse;
    BoundedMap<DestinationHash, PendingAnnounce> announces;
    std::deque<PathResponse> path_responses;
    BoundedMap<DestinationHash, RateEntry> rates;
    BoundedMap<LinkId, CutLink> cut_links;
    std::array<RebroadcastQueue, hop_queues> rebroadcast_queues;
    std::unordered_map<const Interface*, InterfaceCap> caps;
    TimePoint last_housekeeping{};
    std::shared_ptr<asio::steady_timer> timer;
    bool stopped = false;

    std::atomic<std::uint64_t> forwarded{0};
    std::atomic<std::uint64_t> link_forwarded{0};
    std::atomic<std::uint64_t> proofs_returned{0};
    std::atomic<std::uint64_t> rebroadcasts{0};
    std::atomic<std::uint64_t> rebroadcasts_dropped{0};
    std::atomic<std::uint64_t> rate_limited{0};
    std::atomic<std::uint64_t> path_responses_sent{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> dropped_given_up{0};
    std::atomic<std::uint64_t> link_requests_refused{0};
    std::atomic<std::uint64_t> link_entries_given_way{0};
    std::unordered_map<std::string, Upstream> upstreams;  // guarded by mutex
    std::uint64_t refusals_unreported = 0;
    TimePoint next_refusal_line{};
    std::atomic<std::uint64_t> links_cut{0};
    std::atomic<std::uint64_t> keepalives_stood_in{0};
    std::atomic<std::uint64_t> dropped_after_cut{0};
    std::uint64_t cuts_unreported = 0;  // guarded by mutex, as next_cut_line
    TimePoint next_cut_line{};

    // A next hop whose queue stayed full for the pause: its packets are dropped at once until
    // it has room again, and no reader is held for it meanwhile.
    struct NextHop {
        bool given_up = false;
        std::uint64_t dropped = 0;
        std::uint64_t episode = 0;  // dropped since it was last given up
        Clock::time_point next_line{};
    };
    std::map<const Interface*, NextHop> next_hops;  // guarded by mutex
    std::atomic<int> given_up_count{0};              // of next_hops, changed under mutex

    // Counts a packet dropped for a given-up next hop; the line to log when one is due.
    std::optional<std::string> drop_locked(const Interface& out, NextHop& state) {
        dropped_given_up.fetch_add(1, std::memory_order_relaxed);
        ++state.dropped;
        ++state.episode;
        const auto now = Clock::now();
        if (now < state.next_line) return std::nullopt;
        state.next_line = now + given_up_line_interval;
        return fmt::format("Next hop {} is given up: dropped {} packet(s) so far", out.name(),
                           state.episode);
    }

    // Counts a later packet of a link cut here; the line to log when one is due.
    std::optional<std::string> drop_cut_locked(const LinkId& link, CutLink& cut) {
        dropped_after_cut.fetch_add(1, std::memory_order_relaxed);
        ++cut.dropped;
        ++cut.unreported;
        const auto now = Clock::now();
        if (now < cut.next_line) return std::nullopt;
        cut.next_line = now + given_up_line_interval;
        return fmt::format("Link {} was cut at this hub ({} dropped one of its packets): "
                           "dropped {} later packet(s) of it",
                           to_hex(view(link)), cut.next_hop, std::exchange(cut.unreported, 0));
    }
};

TransportRouter::TransportRouter(Passkey, Transport& transport, RoutingConfig config)
    : transport_(transport), config_(std::move(config)), impl_(std::make_shared<Impl>(config_)) {}

TransportRouter::~TransportRouter() { stop(); }

std::shared_ptr<TransportRouter> TransportRouter::attach(Transport& transport,
                                                         RoutingConfig config) {
    auto router = std::make_shared<TransportRouter>(Passkey{}, transport, std::move(config));
    transport.set_router(router);
    return router;
}

bool TransportRouter::inbound(const Packet& packet, const std::shared_ptr<Interface>& from) {
    const PacketHeader& header = packet.header();
    if (header.packet_type == PacketType::Announce) {
        // A neighbour passing on an announce we are about to rebroadcast again: the reference
        // counts copies at our level and stops once its own copy was taken a hop further.
        std::scoped_lock lock(impl_->mutex);
        PendingAnnounce* pending = impl_->announces.find(header.destination);
        if (pending && pending->packet_hash == packet.hash() &&
            packet.hops() == pending->hops + 1 &&
            ++pending->local_rebroadcasts >= config_.local_rebroadcasts_max) {
            impl_->announces.erase(header.destination);
        }
        return false;  // announces always go on to the announce rules
    }
    if (header.header_type == HeaderType::Header2 &&
        header.transport_id == transport_.transport_id()) {
        if (transport_.find_destination(header.destination)) return false;  // ours
        return forward(packet, from);
    }
    if (header.destination_type == DestinationType::Link) return forward_link(packet, from);
    if (header.packet_type == PacketType::Proof) return return_proof(packet, from);
    return false;
}

bool TransportRouter::forward(const Packet& packet, const std::shared_ptr<Interface>& from) {
    auto path = transport_.path(packet.destination());
    if (!path || !path->interface) {
        impl_->dropped.fetch_add(1, std::memory_order_relaxed);
        return true;  // addressed to us for routing, but we cannot
    }
    const bool link_request = packet.type() == PacketType::LinkRequest;
    std::string upstream;
    if (link_request) {
        // Checked before any work: a flood costs this lookup per request, nothing more.
        upstream = upstream_of(from);
        bool refused = false;
        std::optional<std::string> line;
        {
            std::scoped_lock lock(impl_->mutex);
            auto found = impl_->upstreams.find(upstream);
            const std::size_t share =
                std::max<std::size_t>(config_.max_pending_links_per_upstream, 1);
            if (found != impl_->upstreams.end() && found->second.pending >= share &&
                !impl_->links.contains(link_id_of(packet))) {
                refused = true;
                impl_->link_requests_refused.fetch_add(1, std::memory_order_relaxed);
                ++impl_->refusals_unreported;
                const TimePoint now = Clock::now();
                if (now >= impl_->next_refusal_line) {
                    impl_->next_refusal_line = now + refusal_line_interval;
                    line = fmt::format(
                        "Link requests from {} hold their {} pending places: dropped {} "
                        "request(s)",
                        from ? from->name() : upstream, share,
                        std::exchange(impl_->refusals_unreported, 0));
                }
            }
        }
        if (line && config_.notice) config_.notice(*line);
        if (refused) return true;
    }
    const std::shared_ptr<Interface>& out = path->interface;
    Result<Packet> rewritten = path->hops > 1 ? packet.to_header2(path->next_hop, out->hw_mtu())
                                              : Result<Packet>(packet.to_header1());
    if (rewritten && packet.type() == PacketType::LinkRequest && from) {
        rewritten = clamp_link_request(std::move(*rewritten), *from, *out);
    }
    if (!rewritten) {
        impl_->dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    const TimePoint now = transport_.config().clock.now();
    {
        std::scoped_lock lock(impl_->mutex);
        if (link_request) {
            const LinkId id = link_id_of(packet);
            if (!impl_->links.contains(id) && impl_->links.size() >= config_.max_link_entries) {
                impl_->make_room_locked();
            }
            LinkEntry entry;
            entry.touched = now;
            entry.next_hop_interface = out;
            entry.next_hop_key = out.get();
            entry.remaining_hops = path->hops;
            entry.receiving_interface = from;
            entry.receiving_key = from.get();
            entry.hops_taken = packet.hops();
            entry.destination = packet.destination();
            entry.proof_deadline =
                now + config_.proof_timeout_per_hop * std::max<int>(1, path->hops);
            // The initiator's first packet follows the proof within as long again.
            entry.pending_until =
                entry.proof_deadline + config_.proof_timeout_per_hop * std::max<int>(1, path->hops);
            entry.upstream = upstream;
            impl_->links.put(id, std::move(entry));
            auto& held = impl_->upstreams[upstream];
            ++held.entries;
            ++held.pending;
            held.order.push_back(id);
            impl_->compact_locked(upstream, held);
        } else {
            impl_->reverse.put(packet.truncated_hash(), ReverseEntry{from, out.get(), now});
        }
    }
    impl_->forwarded.fetch_add(1, std::memory_order_relaxed);
    pass_on(std::move(*rewritten), out, from);
    return true;
}

bool TransportRouter::forward_link(const Packet& packet, const std::shared_ptr<Interface>& from) {
    const Interface* arrived = from.get();
    const bool lr_proof =
        packet.type() == PacketType::Proof && packet.context() == PacketContext::LrProof;
    std::shared_ptr<Interface> out;
    DestinationHash destination{};
    std::optional<std::string> cut_line;
    bool cut = false;
    {
        std::scoped_lock lock(impl_->mutex);
        LinkEntry* entry = impl_->links.find(packet.destination());
        if (!entry) {
            CutLink* cut_entry = impl_->cut_links.find(packet.destination());
            if (!cut_entry) return false;  // not passing through: perhaps a link of ours
            cut = true;
            cut_line = impl_->drop_cut_locked(packet.destination(), *cut_entry);
        } else if (lr_proof) {
            if (entry->validated || arrived != entry->next_hop_key) {
                impl_->dropped.fetch_add(1, std::memory_order_relaxed);
                return true;
            }
            destination = entry->destination;
        } else if (entry->validated) {
            const std::uint8_t hops = packet.hops();
            if (entry->next_hop_key == entry->receiving_key) {
                if (hops == entry->remaining_hops || hops == entry->hops_taken) {
                    out = entry->next_hop_interface.lock();
                }
            } else if (arrived == entry->next_hop_key) {
                if (hops == entry->remaining_hops) out = entry->receiving_interface.lock();
            } else if (arrived == entry->receiving_key) {
                if (hops == entry->hops_taken) out = entry->next_hop_interface.lock();
            }
            if (out) {
                entry->touched = transport_.config().clock.now();
                // The initiator's side carries it: the link is in use, no longer pending.
                if (arrived == entry->receiving_key) impl_->settle_locked(*entry);
            }
        }
    }
    if (cut) {
        if (cut_line && config_.notice) config_.notice(*cut_line);
        return true;
    }
    if (lr_proof) {
        // Passed on only when it is the destination's: signed with its announced key.
        ByteView data = packet.data();
        auto known = transport_.recall(destination);
        if (!known || (data.size() != link_proof_size &&
                       data.size() != link_proof_size + link_signalling_size)) {
            impl_->dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        const auto signing_key = known->identity.signing_public_key();
        Bytes signed_data(packet.destination().begin(), packet.destination().end());
        signed_data.insert(signed_data.end(), data.begin() + signature_length,
                           data.begin() + link_proof_size);
        signed_data.insert(signed_data.end(), signing_key.begin(), signing_key.end());
        signed_data.insert(signed_data.end(), data.begin() + link_proof_size, data.end());
        if (!crypto::ed25519_verify(signing_key, signed_data, data.first(signature_length))) {
            impl_->dropped.fetch_add(1, std::memory_order_relaxed);
            return true;
        }
        std::scoped_lock lock(impl_->mutex);
        LinkEntry* entry = impl_->links.find(packet.destination());
        if (!entry || entry->validated) return true;
        entry->validated = true;
        // A proof that took another number of hops re-balances the entry.
        entry->remaining_hops = packet.hops();
        entry->touched = transport_.config().clock.now();
        out = entry->receiving_interface.lock();
    }
    if (!out) {
        impl_->dropped.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (pass_on(packet, out, from)) {
        impl_->link_forwarded.fetch_add(1, std::memory_order_relaxed);
    } else if (!lr_proof) {
        cut_link(packet.destination(), *out);
    }
    return true;
}

void TransportRouter::cut_link(const LinkId& link, const Interface& out) {
    std::uint64_t meanwhile = 0;
    {
        std::scoped_lock lock(impl_->mutex);
        if (!impl_->links.find(link)) return;
        impl_->links.erase(link);
        CutLink entry;
        entry.next_hop = out.name();
        impl_->cut_links.put(link, std::move(entry));
        impl_->links_cut.fetch_add(1, std::memory_order_relaxed);
        const auto now = transport_.config().clock.now();
        if (now < impl_->next_cut_line) {
            ++impl_->cuts_unreported;
            return;
        }
        impl_->next_cut_line = now + given_up_line_interval;
        meanwhile = std::exchange(impl_->cuts_unreported, 0);
    }
    const auto& notice = config_.cut_notice ? config_.cut_notice : config_.notice;
    if (!notice) return;
    std::string line = fmt::format("Link {} cut at this hub: {} dropped one of its packets, so its "
                                   "later packets are dropped too",
                                   to_hex(view(link)), out.name());
    if (meanwhile > 0) {
        line += fmt::format(" ({} other link(s) cut since the last line)", meanwhile);
    }
    notice(line);
}

void TransportRouter::pass_on(Packet&& rewritten, const std::shared_ptr<Interface>& out,
                              const std::shared_ptr<Interface>& from) {
    const bool urgent = is_urgent(rewritten);
    if (!urgent && !may_pass(out)) return;
    if (!urgent) note_forwarded(*out);
    auto sent = transport_.outbound(std::move(rewritten), out, out->hw_mtu());
    heard_if_carried(sent, from);
    if (!urgent) hold_if_full(out, from);
}

bool TransportRouter::pass_on(const Packet& received, const std::shared_ptr<Interface>& out,
                              const std::shared_ptr<Interface>& from) {
    if (is_urgent(received)) {
        auto sent = transport_.outbound(Packet(received), out, out->hw_mtu());
        heard_if_carried(sent, from);
        return true;
    }
    if (!may_pass(out)) return false;
    note_forwarded(*out);
    // Its hash went into the list as it came in, the same whatever hops it carries now, so
    // the copy goes straight to the interface's queue.
    const bool sent = received.size() <= out->hw_mtu() && out->send_copy(received.raw(), false);
    if (sent) {
        if (from) from->heard_packet();
    } else {
        impl_->dropped.fetch_add(1, std::memory_order_relaxed);
    }
    hold_if_full(out, from);
    return sent;
}

bool TransportRouter::may_pass(const std::shared_ptr<Interface>& out) {
    // Only a next hop given up needs a look before the send; the rest go straight on.
    if (impl_->given_up_count.load(std::memory_order_acquire) == 0) return true;
    auto full = out->room();
    std::optional<std::string> line;
    {
        std::scoped_lock lock(impl_->mutex);
        auto found = impl_->next_hops.find(out.get());
        if (found == impl_->next_hops.end() || !found->second.given_up) return true;
        if (!full) {
            // Room again: taken back, with what it lost meanwhile told.
            found->second.given_up = false;
            impl_->given_up_count.fetch_sub(1, std::memory_order_release);
            if (found->second.episode > 0) {
                line = fmt::format("Next hop {} has room again: {} packet(s) were dropped for it",
                                   out->name(), std::exchange(found->second.episode, 0));
            }
        } else {
            line = impl_->drop_locked(*out, found->second);
        }
    }
    if (line && config_.notice) config_.notice(*line);
    return !full;
}

void TransportRouter::hold_if_full(const std::shared_ptr<Interface>& out,
                                   const std::shared_ptr<Interface>& from) {
    auto room = out->room();
    if (!room) return;
    // The reader this came from waits for room, unless it also brings packets for others.
    std::weak_ptr<Impl> weak = impl_;
    std::weak_ptr<Interface> weak_out = out;
    std::weak_ptr<Interface> weak_from = from;
    auto expired = [weak, weak_out, weak_from, warn = config_.notice](GiveUp why) {
        auto impl = weak.lock();
        auto next_hop = weak_out.lock();
        if (!impl || !next_hop) return;
        {
            std::scoped_lock lock(impl->mutex);
            auto& state = impl->next_hops[next_hop.get()];
            if (state.given_up) return;
            state.given_up = true;
            state.episode = 0;
            state.next_line = {};
            impl->given_up_count.fetch_add(1, std::memory_order_release);
        }
        if (!warn) return;
        if (why == GiveUp::NoRoom) {
            warn(fmt::format("Next hop {} made no room within {} s: dropping its packets until it "
                             "has room",
                             next_hop->name(), read_pause.count()));
        } else {
            auto upstream = weak_from.lock();
            warn(fmt::format("Next hop {} is full and {} also brings packets for other next hops: "
                             "dropping its packets until it has room",
                             next_hop->name(), upstream ? upstream->name() : "its upstream"));
        }
    };
    ReadHold hold{std::move(room), std::move(expired), out.get()};
    if (out->drained()) {
        hold.progress = [weak_out] {
            auto next_hop = weak_out.lock();
            return next_hop ? next_hop->drained().value_or(0) : 0;
        };
    }
    hold_reading(std::move(hold));
}

bool TransportRouter::return_proof(const Packet& packet, const std::shared_ptr<Interface>& from) {
    std::shared_ptr<Interface> back;
    {
        std::scoped_lock lock(impl_->mutex);
        ReverseEntry* entry = impl_->reverse.find(packet.destination());
        if (!entry || entry->outbound_key != from.get()) return false;
        back = entry->receiving_interface.lock();
        impl_->reverse.erase(packet.destination());
    }
    if (!back) return true;
    impl_->proofs_returned.fetch_add(1, std::memory_order_relaxed);
    auto sent = transport_.outbound(Packet(packet), back, back->hw_mtu());
    heard_if_carried(sent, from);
    return true;
}

void TransportRouter::announce_accepted(const Packet& packet, const ValidAnnounce& announce,
                                        const std::shared_ptr<Interface>& from) {
    (void)from;
    // Path responses answer one requester and are never passed on.
    if (packet.context() == PacketContext::PathResponse || packet.hops() >= pathfinder_m) return;
    const TimePoint now = transport_.config().clock.now();
    {
        std::scoped_lock lock(impl_->mutex);
        RateEntry* rate = impl_->rates.find(announce.destination);
        if (!rate) {
            impl_->rates.put(announce.destination, RateEntry{now, 0, {}});
        } else {
            bool blocked = true;
            if (now > rate->blocked_until) {
                if (now - rate->last < config_.announce_rate_target) {
                    ++rate->violations;
                } else if (rate->violations > 0) {
                    --rate->violations;
                }
                if (rate->violations > config_.announce_rate_grace) {
                    rate->blocked_until =
                        rate->last + config_.announce_rate_target + config_.announce_rate_penalty;
                } else {
                    rate->last = now;
                    blocked = false;
                }
            }
            if (blocked) {
                impl_->rate_limited.fetch_add(1, std::memory_order_relaxed);
                return;
            }
        }
    }
    // Too large once the transport header goes in: taken here, never propagated.
    auto rebroadcast = packet.to_header2(transport_.transport_id(), mtu);
    if (!rebroadcast) return;
    PendingAnnounce pending;
    pending.packet_hash = packet.hash();
    pending.packet = std::make_shared<const Packet>(std::move(*rebroadcast));
    pending.due = now + jitter(config_.rebroadcast_jitter);
    pending.hops = packet.hops();
    std::scoped_lock lock(impl_->mutex);
    impl_->announces.put(announce.destination, std::move(pending));
}

void TransportRouter::path_request(const DestinationHash& destination,
                                   const std::optional<TruncatedHash>& requester, ByteView tag,
                                   const std::shared_ptr<Interface>& from) {
    (void)tag;
    auto path = transport_.path(destination);
    // Unknown destinations are not searched for further, as a default reference hub does;
    // a requester that is our next hop would only get its own path back.
    if (!path || !path->announce || (requester && *requester == path->next_hop)) return;
    PacketHeader header = path->announce->header();
    header.header_type = HeaderType::Header2;
    header.transport_type = TransportType::Transport;
    header.transport_id = transport_.transport_id();
    header.hops = path->hops;
    header.context = PacketContext::PathResponse;
    auto response = Packet::pack(header, path->announce->data(), mtu);
    if (!response) return;
    // Answered: the request did useful work.
    if (from) from->heard_packet();
    PathResponse pending{std::make_shared<const Packet>(std::move(*response)), from,
                         transport_.config().clock.now() + config_.path_request_grace};
    std::scoped_lock lock(impl_->mutex);
    if (impl_->path_responses.size() >= config_.max_pending_announces) {
        impl_->path_responses.pop_front();
    }
    impl_->path_responses.push_back(std::move(pending));
}

void TransportRouter::interface_detached(const Interface& interface) {
    const Interface* gone = &interface;
    std::scoped_lock lock(impl_->mutex);
    if (auto found = impl_->next_hops.find(gone); found != impl_->next_hops.end()) {
        if (found->second.given_up) impl_->given_up_count.fetch_sub(1, std::memory_order_release);
        impl_->next_hops.erase(found);
    }
    impl_->links.erase_if([gone](const auto& entry) {
        return entry.second.next_hop_key == gone || entry.second.receiving_key == gone;
    });
    impl_->reverse.erase_if([gone](const auto& entry) {
        return entry.second.outbound_key == gone || entry.second.receiving_interface.expired();
    });
    impl_->caps.erase(gone);
}

void TransportRouter::tick() {
    const TimePoint now = transport_.config().clock.now();
    const auto interfaces = transport_.interfaces();
    // Rebroadcasts wait in our bounded queue, not in an interface's: one whose queue is half
    // full (a slow or stalled reader) gets none until it drained.
    std::unordered_set<const Interface*> backed_up;
    std::unordered_set<const Interface*> held_readers;  // waiting for a full consumer
    for (const auto& interface : interfaces) {
        if (interface->room()) backed_up.insert(interface.get());
        if (interface->is_reading_held()) held_readers.insert(interface.get());
    }
    std::vector<std::pair<std::shared_ptr<const Packet>, std::shared_ptr<Interface>>> rebroadcasts;
    std::vector<std::pair<std::shared_ptr<const Packet>, std::shared_ptr<Interface>>> responses;
    std::vector<std::string> notices;
    std::vector<StandIn> stand_ins;
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) return;
        // An interface takes part from the first tick that sees it, in what is due from then.
        for (const auto& interface : interfaces) {
            auto [cap, added] = impl_->caps.try_emplace(interface.get());
            if (!added) continue;
            cap->second.interface = interface;
            for (std::size_t q = 0; q < hop_queues; ++q) {
                cap->second.next[q] = impl_->rebroadcast_queues[q].end();
            }
        }
        std::erase_if(impl_->caps,
                      [](const auto& entry) { return entry.second.interface.expired(); });

        std::vector<DestinationHash> due;
        for (const auto& [destination, pending] : impl_->announces) {
            if (now >= pending.due) due.push_back(destination);
        }
        for (const auto& destination : due) {
            PendingAnnounce* pending = impl_->announces.find(destination);
            auto& queue = impl_->rebroadcast_queues[hop_queue(pending->hops)];
            queue.packets.push_back(std::move(pending->packet));
            if (queue.packets.size() > std::max<std::size_t>(config_.announce_queue_size, 1)) {
                queue.packets.pop_front();
                ++queue.first;
            }
            impl_->announces.erase(destination);
        }
        for (auto& [key, cap] : impl_->caps) {
            auto interface = cap.interface.lock();
            if (!interface || backed_up.count(key) != 0) continue;
            std::uint64_t dropped = 0;
            while (now >= cap.allowed_at) {
                RebroadcastQueue* from = nullptr;
                std::size_t q = 0;
                for (; q < hop_queues; ++q) {
                    auto& queue = impl_->rebroadcast_queues[q];
                    if (cap.next[q] < queue.first) {
                        dropped += queue.first - cap.next[q];
                        cap.next[q] = queue.first;
                    }
                    if (cap.next[q] < queue.end()) {
                        from = &queue;
                        break;
                    }
                }
                if (!from) break;
                const auto& packet = from->packets[cap.next[q] - from->first];
                ++cap.next[q];
                cap.allowed_at =
                    std::max(cap.allowed_at, now - config_.announce_burst) +
                    cap_time(packet->size(), interface->bitrate(), config_.announce_cap);
                rebroadcasts.emplace_back(packet, interface);
            }
            if (dropped > 0) {
                cap.dropped += dropped;
                impl_->rebroadcasts_dropped.fetch_add(dropped, std::memory_order_relaxed);
                if (config_.notice) {
                    notices.push_back(fmt::format(
                        "Announce cap: {} fell behind and dropped {} rebroadcast(s) ({} so far)",
                        interface->name(), dropped, cap.dropped));
                }
            }
        }
        while (!impl_->path_responses.empty() && now >= impl_->path_responses.front().due) {
            auto& front = impl_->path_responses.front();
            if (auto on = front.on.lock()) responses.emplace_back(front.packet, std::move(on));
            impl_->path_responses.pop_front();
        }
        if (now - impl_->last_housekeeping >= housekeeping_interval) {
            impl_->last_housekeeping = now;
            impl_->links.erase_if([&](const auto& entry) {
                const LinkEntry& link = entry.second;
                if (!link.validated) return now >= link.proof_deadline;
                return now - link.touched >= config_.link_timeout ||
                       link.next_hop_interface.expired() || link.receiving_interface.expired();
            });
            // A link proved but never used by its initiator stops counting against its
            // upstream's pending share when its time is up; upstreams holding nothing go.
            impl_->links.for_each([&](const LinkId& id, LinkEntry& link) {
                if (link.pending && now >= link.pending_until) impl_->settle_locked(link);
                if (!link.validated || link.next_hop_key == link.receiving_key ||
                    now - link.stood_in < stand_in_interval) {
                    return;
                }
                const bool initiator_held = held_readers.contains(link.receiving_key);
                const bool destination_held = held_readers.contains(link.next_hop_key);
                if (!initiator_held && !destination_held) return;
                auto initiator = link.receiving_interface.lock();
                auto destination = link.next_hop_interface.lock();
                if (!initiator || !destination) return;
                if (initiator_held) {
                    stand_ins.push_back(
                        StandIn{id, initiator, destination, link.hops_taken, keepalive_request});
                }
                if (destination_held) {
                    stand_ins.push_back(
                        StandIn{id, destination, initiator, link.remaining_hops, keepalive_reply});
                }
            });
            std::erase_if(impl_->upstreams,
                          [](const auto& held) { return held.second.entries == 0; });
            // Written once each, so the oldest come first.
            impl_->reverse.erase_oldest_while([&](const auto& entry) {
                return now - entry.second.created >= config_.reverse_timeout;
            });
            impl_->rates.erase_if([&](const auto& entry) {
                const RateEntry& rate = entry.second;
                return now >= rate.blocked_until &&
                       now - rate.last >= config_.announce_rate_target * 2;
            });
        }
    }
    for (auto& [packet, on] : rebroadcasts) {
        impl_->rebroadcasts.fetch_add(1, std::memory_order_relaxed);
        (void)transport_.outbound(Packet(*packet), on, mtu);
    }
    for (auto& [packet, on] : responses) {
        impl_->path_responses_sent.fetch_add(1, std::memory_order_relaxed);
        (void)transport_.outbound(Packet(*packet), on, mtu);
    }
    for (const auto& text : notices) config_.notice(text);
    stand_in(stand_ins, now);
}

void TransportRouter::stand_in(const std::vector<StandIn>& quiet, TimePoint now) {
    std::vector<LinkId> spoken_for;
    for (const auto& link : quiet) {
        // An end whose packets are read as they come sends its own.
        if (!link.quiet_side->is_reading_held()) continue;
        PacketHeader header;
        header.destination_type = DestinationType::Link;
        header.packet_type = PacketType::Data;
        header.destination = link.link;
        header.context = PacketContext::Keepalive;
        header.hops = link.hops;
        auto packet = Packet::pack(header, ByteView(&link.keepalive, 1), header_minsize + 1);
        if (!packet || !link.heard_side->send_copy(packet->raw(), true)) continue;
        spoken_for.push_back(link.link);
        impl_->keepalives_stood_in.fetch_add(1, std::memory_order_relaxed);
    }
    if (spoken_for.empty()) return;
    std::scoped_lock lock(impl_->mutex);
    for (const auto& id : spoken_for) {
        if (LinkEntry* entry = impl_->links.find(id)) entry->stood_in = now;
    }
}

void TransportRouter::arm_timer(std::chrono::milliseconds interval) {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || !impl_->timer) return;
        current = impl_->timer;
    }
    current->expires_after(interval);
    std::weak_ptr<TransportRouter> weak = weak_from_this();
    current->async_wait([weak, interval](const boost::system::error_code& ec) {
        if (ec) return;
        auto router = weak.lock();
        if (!router) return;
        router->tick();
        router->arm_timer(interval);
    });
}

void TransportRouter::start(const boost::asio::any_io_executor& executor,
                            std::chrono::milliseconds interval) {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || impl_->timer) return;
        impl_->timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor));
    }
    arm_timer(interval);
}

void TransportRouter::stop() {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(impl_->mutex);
        current = std::move(impl_->timer);
    }
    if (current) asio::post(current->get_executor(), [current] { current->cancel(); });
}

void TransportRouter::transport_stopped() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->stopped = true;
    }
    stop();
}

std::uint64_t TransportRouter::dropped_for(const Interface& next_hop) const {
    std::scoped_lock lock(impl_->mutex);
    auto found = impl_->next_hops.find(&next_hop);
    return found == impl_->next_hops.end() ? 0 : found->second.dropped;
}

TransportRouter::Stats TransportRouter::stats() const {
    Stats stats;
    stats.forwarded = impl_->forwarded.load();
    stats.link_forwarded = impl_->link_forwarded.load();
    stats.proofs_returned = impl_->proofs_returned.load();
    stats.rebroadcasts = impl_->rebroadcasts.load();
    stats.rebroadcasts_dropped = impl_->rebroadcasts_dropped.load();
    stats.rate_limited = impl_->rate_limited.load();
    stats.path_responses = impl_->path_responses_sent.load();
    stats.dropped = impl_->dropped.load();
    stats.dropped_given_up = impl_->dropped_given_up.load();
    stats.link_requests_refused = impl_->link_requests_refused.load();
    stats.link_entries_given_way = impl_->link_entries_given_way.load();
    stats.links_cut = impl_->links_cut.load();
    stats.keepalives_stood_in = impl_->keepalives_stood_in.load();
    stats.dropped_after_cut = impl_->dropped_after_cut.load();
    std::scoped_lock lock(impl_->mutex);
    stats.link_entries = impl_->links.size();
    stats.reverse_entries = impl_->reverse.size();
    stats.pending_announces = impl_->announces.size();
    for (const auto& queue : impl_->rebroadcast_queues) {
        stats.queued_rebroadcasts += queue.packets.size();
    }
    return stats;
}

}  // namespace vesk::rns
