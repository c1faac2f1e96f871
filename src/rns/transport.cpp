#include "rns/transport.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "rns/bounded_map.h"
#include "rns/crypto.h"
#include "rns/frame_buffer.h"

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::size_t max_random_blobs = 64;  // MAX_RANDOM_BLOBS

// Deliveries running on this thread (they nest through in-memory interfaces).
thread_local int deliveries_here = 0;

struct PathEntry {
    TruncatedHash next_hop{};
    std::uint8_t hops = 0;
    std::weak_ptr<Interface> interface;
    const Interface* interface_key = nullptr;  // to forget paths when the interface goes
    TimePoint expires{};
    // A vector, not a deque: a deque's first block alone is 512 bytes per path, and a flood
    // of new identities fills the table with paths that hold one blob each.
    std::vector<RandomHash> random_blobs;
    std::uint64_t latest_emission = 0;
    std::shared_ptr<const Packet> announce;
};

struct Receipt {
    Hash packet_hash{};
    DestinationHash destination{};
    Identity identity;
    TimePoint sent{};
    TimePoint deadline{};
};

// Hashes of packets seen, in two generations so that the oldest half goes at once: a hash is
// known while it is in the current or the previous generation, and a full current generation
// becomes the previous one. The hashes sit in a ring in the order they came, found through an
// open-addressing index of ring slots; both grow to their bound once and are then reused, so
// a packet costs no allocation. Each index entry also keeps 32 bits of its hash's key, so a
// probe touches the ring only for a likely match and moving entries never reads it. The ring
// keeps the first 16 bytes of each hash (the truncated hash Reticulum names packets by), half
// the memory of whole hashes.
class PacketHashList {
public:
    // Ring slots are indexed in 32 bits, which bounds `max` far above any useful setting.
    explicit PacketHashList(std::size_t max)
        : generation_max_(std::clamp<std::size_t>(max / 2, 1, max_generation)),
          ring_capacity_(2 * generation_max_) {}

    // Where a hash was found, to hand to insert() while the list is unchanged.
    struct Found {
        std::uint32_t key = 0;
        std::size_t slot = no_slot;
        bool live() const { return slot != no_slot; }
    };

    Found find(const Hash& hash) const {
        Found found{key_of(hash)};
        found.slot = live_slot(hash, found.key);
        return found;
    }
    bool contains(const Hash& hash) const { return find(hash).live(); }

    void insert(const Hash& hash) { insert(hash, find(hash)); }
    // As insert(hash), with what find(hash) gave since the last change.
    void insert(const Hash& hash, Found found) {
        // A full generation turns over even when the hash is already in it.
        if (current_count_ >= generation_max_) {
            previous_start_ = current_start_;
            previous_count_ = current_count_;
            current_start_ = next_sequence_;
            current_count_ = 0;
            // What was found in the generation that just went is gone with it.
            if (found.live() && sequence_of(found.slot) < previous_start_) found.slot = no_slot;
        }
        if (found.live() && sequence_of(found.slot) >= current_start_) return;
        // Whatever this slot held is older than the previous generation: forget it.
        const std::size_t slot = static_cast<std::size_t>(next_sequence_ % ring_capacity_);
        if (slot < ring_.size()) {
            erase_index(key_of(ring_[slot]), slot);
            ring_[slot] = short_of(hash);
        } else {
            // Grown by doubling up to the bound, never past it.
            if (ring_.size() == ring_.capacity()) {
                ring_.reserve(std::min(ring_capacity_, std::max<std::size_t>(
                                                           initial_index_size, 2 * ring_.size())));
            }
            ring_.push_back(short_of(hash));
        }
        ++next_sequence_;
        ++current_count_;
        if (found.live()) {
            // Seen in the previous generation: now it is current, at its new slot.
            index_[index_position(found.key, found.slot)] = entry_of(found.key, slot);
        } else {
            add_index(found.key, slot);
        }
    }

    std::size_t size() const { return current_count_ + previous_count_; }

private:
    static constexpr std::size_t max_generation = std::numeric_limits<std::uint32_t>::max() / 4;
    static constexpr std::size_t no_slot = static_cast<std::size_t>(-1);
    static constexpr std::size_t initial_index_size = 1024;

    // An entry: ring slot + 1 in the high half (0 = empty), the hash's key in the low half.
    static std::uint64_t entry_of(std::uint32_t key, std::size_t slot) {
        return static_cast<std::uint64_t>(slot + 1) << 32 | key;
    }
    static std::size_t slot_of(std::uint64_t entry) {
        return static_cast<std::size_t>(entry >> 32) - 1;
    }
    static std::uint32_t key_in(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }
    // HashKey reads the first 16 bytes only: a whole hash and its ring copy have one key.
    template <std::size_t N>
    static std::uint32_t key_of(const std::array<std::uint8_t, N>& hash) {
        return static_cast<std::uint32_t>(HashKey{}(hash));
    }
    static TruncatedHash short_of(const Hash& hash) {
        TruncatedHash out{};
        std::copy_n(hash.begin(), out.size(), out.begin());
        return out;
    }

    std::uint64_t sequence_of(std::size_t slot) const {
        // The newest sequence number that maps to this slot.
        const std::uint64_t back = (next_sequence_ - 1 - slot) % ring_capacity_;
        return next_sequence_ - 1 - back;
    }

    std::size_t mask() const { return index_.size() - 1; }
    std::size_t home(std::uint32_t key) const { return key & mask(); }

    // The ring slot holding `hash` while it is in one of the two generations.
    std::size_t live_slot(const Hash& hash, std::uint32_t key) const {
        if (index_.empty()) return no_slot;
        const TruncatedHash wanted = short_of(hash);
        for (std::size_t at = home(key);; at = (at + 1) & mask()) {
            const std::uint64_t entry = index_[at];
            if (entry == 0) return no_slot;
            if (key_in(entry) != key) continue;
            const std::size_t slot = slot_of(entry);
            // An expired copy may sit before a live one: keep looking past it.
            if (ring_[slot] == wanted && sequence_of(slot) >= previous_start_) return slot;
        }
    }

    // Where the index refers to `slot` (whose hash has `key`); the caller knows it does.
    std::size_t index_position(std::uint32_t key, std::size_t slot) const {
        const std::uint64_t wanted = entry_of(key, slot);
        for (std::size_t at = home(key);; at = (at + 1) & mask()) {
            if (index_[at] == wanted) return at;
        }
    }

    void add_index(std::uint32_t key, std::size_t slot) {
        // At most half full, so probes stay short; the ring's bound caps the growth.
        if (2 * (indexed_ + 1) > index_.size()) grow_index();
        std::size_t at = home(key);
        while (index_[at] != 0) at = (at + 1) & mask();
        index_[at] = entry_of(key, slot);
        ++indexed_;
    }

    // Removes the index entry of `slot` if it still refers to it (a hash that moved on to a
    // newer slot left this one unreferenced). Backward-shift deletion keeps probe runs whole.
    void erase_index(std::uint32_t key, std::size_t slot) {
        const std::uint64_t wanted = entry_of(key, slot);
        std::size_t at = home(key);
        for (;; at = (at + 1) & mask()) {
            if (index_[at] == 0) return;
            if (index_[at] == wanted) break;
        }
        std::size_t hole = at;
        for (std::size_t next = (hole + 1) & mask(); index_[next] != 0; next = (next + 1) & mask()) {
            const std::size_t wanted_at = home(key_in(index_[next]));
            // Move the entry into the hole unless its home lies after the hole on its run.
            if (((next - wanted_at) & mask()) >= ((next - hole) & mask())) {
                index_[hole] = index_[next];
                hole = next;
            }
        }
        index_[hole] = 0;
        --indexed_;
    }

    void grow_index() {
        std::vector<std::uint64_t> old = std::move(index_);
        index_.assign(old.empty() ? initial_index_size : 2 * old.size(), 0);
        for (const std::uint64_t entry : old) {
            if (entry == 0) continue;
            std::size_t at = home(key_in(entry));
            while (index_[at] != 0) at = (at + 1) & mask();
            index_[at] = entry;
        }
    }

    const std::size_t generation_max_;
    const std::size_t ring_capacity_;
    std::vector<TruncatedHash> ring_;   // slot = sequence number % ring_capacity_
    std::vector<std::uint64_t> index_;  // entries as entry_of(); size a power of two
    std::size_t indexed_ = 0;
    std::uint64_t next_sequence_ = 0;
    std::uint64_t current_start_ = 0;
    std::uint64_t previous_start_ = 0;
    std::size_t current_count_ = 0;
    std::size_t previous_count_ = 0;
};

// Contexts that are byte-identical every time (keep-alives) or repeated by design, which
// duplicate filtering must let through.
bool bypasses_duplicate_filter(PacketContext context) {
    switch (context) {
    case PacketContext::Keepalive:
    case PacketContext::ResourceReq:
    case PacketContext::ResourcePrf:
    case PacketContext::Resource:
    case PacketContext::CacheRequest:
    case PacketContext::Channel: return true;
    default: return false;
    }
}

// Receipts are kept for data packets except link-internal and resource contexts.
bool wants_receipt(PacketContext context) {
    const auto value = static_cast<std::uint8_t>(context);
    return !(value >= 0x01 && value <= 0x07) && value < 0xFA;
}

bool contains_blob(const std::vector<RandomHash>& blobs, const RandomHash& blob) {
    return std::find(blobs.begin(), blobs.end(), blob) != blobs.end();
}

const std::shared_ptr<Destination>& path_request_plain_destination() {
    static const std::shared_ptr<Destination> destination = [] {
        auto made = Destination::create(std::nullopt, Direction::In, DestinationType::Plain,
                                        "rnstransport", {"path", "request"});
        return std::move(*made);
    }();
    return destination;
}

}  // namespace

const DestinationHash& path_request_destination() {
    return path_request_plain_destination()->hash();
}

struct Transport::Impl : std::enable_shared_from_this<Impl> {
    Impl(Identity identity_in, TransportConfig config_in)
        : identity(std::move(identity_in)),
          config(std::move(config_in)),
          paths(config.max_paths),
          known(config.max_known_destinations, config.destination_expiry, config.ratchet_expiry),
          hashes(config.max_packet_hashes),
          path_request_tags(config.max_path_request_tags),
          receipts(config.max_receipts) {}

    void add_interface(std::shared_ptr<Interface> interface);
    void remove_interface(const Interface& interface);
    void inbound(Bytes raw, Interface& from_ref);
    bool passes_filter(const Packet& packet, const PacketHashList::Found& seen) const;
    void handle_announce(const Packet& packet, const std::shared_ptr<Interface>& from,
                         const std::shared_ptr<Router>& router);
    bool update_path(const Packet& packet, const ValidAnnounce& announce,
                     const std::shared_ptr<Interface>& from, TimePoint now);
    void handle_data(const Packet& packet, const std::shared_ptr<Interface>& from,
                     const std::shared_ptr<Router>& router,
                     const std::shared_ptr<LinkHandler>& link_handler);
    void handle_path_request(ByteView data, const std::shared_ptr<Interface>& from,
                             const std::shared_ptr<Router>& router);
    void handle_proof(const Packet& packet, const std::shared_ptr<Interface>& from,
                      const std::shared_ptr<LinkHandler>& link_handler);
    void prove(const Packet& packet, const Destination& destination,
               const std::shared_ptr<Interface>& from);
    Result<SendResult> announce(const DestinationHash& hash, ByteView app_data,
                                PacketContext context, const std::shared_ptr<Interface>& via);
    Result<SendResult> send_single(const DestinationHash& hash, const Identity& identity,
                                   const std::optional<X25519Key>& ratchet, ByteView plaintext,
                                   PacketContext context);
    Result<SendResult> outbound(Packet packet, const std::shared_ptr<Interface>& via,
                                std::size_t max_size);
    void tick();
    void shutdown();
    void arm_timer(std::chrono::milliseconds interval);

    const Identity identity;
    const TransportConfig config;

    FanOut<AnnounceEvent> announce_fanout;
    FanOut<DataEvent> data_fanout;
    FanOut<LinkEvent> link_fanout;
    FanOut<ProofEvent> proof_fanout;

    std::atomic<std::uint64_t> received{0};
    std::atomic<std::uint64_t> malformed{0};
    std::atomic<std::uint64_t> filtered{0};
    std::atomic<std::uint64_t> invalid_announces{0};
    std::atomic<std::uint64_t> undeliverable{0};
    std::atomic<int> deliveries{0};  // inbound() calls in progress, on any thread

    mutable std::mutex mutex;  // guards every member below; never held while calling out
    std::vector<std::shared_ptr<Interface>> interfaces;
    std::unordered_map<DestinationHash, std::shared_ptr<Destination>, HashKey> destinations;
    BoundedMap<DestinationHash, PathEntry> paths;
    KnownDestinations known;
    PacketHashList hashes;
    BoundedMap<Hash, bool> path_request_tags;  // keyed by H(destination ‖ tag)
    BoundedMap<TruncatedHash, Receipt> receipts;
    std::shared_ptr<LinkHandler> link_handler;
    std::shared_ptr<Router> router;
    std::shared_ptr<asio::steady_timer> timer;
    bool stopped = false;
};

void Transport::Impl::add_interface(std::shared_ptr<Interface> interface) {
    if (!interface) return;
    {
        std::scoped_lock lock(mutex);
        if (std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end()) return;
        interfaces.push_back(interface);
    }
    std::weak_ptr<Impl> weak = weak_from_this();
    InterfaceEvents events;
    events.received = [weak](Bytes raw, Interface& from) {
        if (auto impl = weak.lock()) impl->inbound(std::move(raw), from);
    };
    events.spawned = [weak](std::shared_ptr<Interface> spawned) {
        if (auto impl = weak.lock()) impl->add_interface(std::move(spawned));
    };
    events.detached = [weak](Interface& gone) {
        if (auto impl = weak.lock()) impl->remove_interface(gone);
    };
    interface->set_events(std::move(events));
}

void Transport::Impl::remove_interface(const Interface& interface) {
    std::shared_ptr<Interface> removed;
    std::shared_ptr<Router> current_router;
    {
        std::scoped_lock lock(mutex);
        auto it = std::find_if(interfaces.begin(), interfaces.end(),
                               [&](const auto& i) { return i.get() == &interface; });
        if (it == interfaces.end()) return;
        removed = *it;
        interfaces.erase(it);
        paths.erase_if([&](const auto& entry) { return entry.second.interface_key == &interface; });
        current_router = router;
    }
    removed->set_events({});
    if (current_router) current_router->interface_detached(interface);
}

bool Transport::Impl::passes_filter(const Packet& packet,
                                    const PacketHashList::Found& seen) const {
    const PacketHeader& header = packet.header();
    if (header.header_type == HeaderType::Header2 && header.packet_type != PacketType::Announce &&
        header.transport_id != identity.hash()) {
        return false;
    }
    if (bypasses_duplicate_filter(header.context)) return true;
    if (header.destination_type == DestinationType::Plain ||
        header.destination_type == DestinationType::Group) {
        // Single-hop only; their announces are not valid at all.
        return header.packet_type != PacketType::Announce && header.hops <= 1;
    }
    if (!seen.live()) return true;
    // Announces always reach the announce rules, which ignore copies of known ones.
    return header.packet_type == PacketType::Announce;
}

void Transport::Impl::inbound(Bytes raw, Interface& from_ref) {
    // Counted, so that the transport outlives every delivery: the router and the link layer
    // refer to it by reference.
    deliveries.fetch_add(1, std::memory_order_acq_rel);
    ++deliveries_here;
    struct Delivered {
        std::atomic<int>& count;
        ~Delivered() {
            --deliveries_here;
            count.fetch_sub(1, std::memory_order_acq_rel);
        }
    } delivered{deliveries};
    received.fetch_add(1, std::memory_order_relaxed);
    auto parsed = Packet::unpack(std::move(raw));
    if (!parsed) {
        malformed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Packet& packet = *parsed;
    // The frame's buffer goes back to the reader's pool once the packet is handled; whoever
    // keeps a packet keeps a copy.
    struct Recycle {
        Packet& packet;
        ~Recycle() { give_back_frame_buffer(std::move(packet).take_raw()); }
    } recycle{packet};
    if (packet.hops() >= pathfinder_m) {
        filtered.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    packet.set_hops(static_cast<std::uint8_t>(packet.hops() + 1));
    const std::shared_ptr<Interface> from = from_ref.weak_from_this().lock();

    std::shared_ptr<Router> current_router;
    std::shared_ptr<LinkHandler> current_link_handler;
    {
        std::scoped_lock lock(mutex);
        // One look-up serves the filter and the insert.
        const auto seen = hashes.find(packet.hash());
        if (stopped || !passes_filter(packet, seen)) {
            filtered.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // A link request proof counts only once a pending link takes it (links layer).
        if (!(packet.type() == PacketType::Proof && packet.context() == PacketContext::LrProof)) {
            hashes.insert(packet.hash(), seen);
        }
        current_router = router;
        current_link_handler = link_handler;
    }
    // A packet keeps its peer's connection alive only by the work it did (heard_packet where
    // it was decrypted, proved, answered or forwarded), never by being addressed to something
    // we know: anyone can address a packet.
    if (current_router && current_router->inbound(packet, from)) return;

    switch (packet.type()) {
    case PacketType::Announce: handle_announce(packet, from, current_router); break;
    case PacketType::Data: handle_data(packet, from, current_router, current_link_handler); break;
    case PacketType::Proof: handle_proof(packet, from, current_link_handler); break;
    case PacketType::LinkRequest: {
        std::shared_ptr<Destination> destination;
        {
            std::scoped_lock lock(mutex);
            auto it = destinations.find(packet.destination());
            if (it != destinations.end()) destination = it->second;
        }
        if (destination && destination->type() == DestinationType::Single && current_link_handler) {
            current_link_handler->link_request(packet, destination, from);
        } else {
            undeliverable.fetch_add(1, std::memory_order_relaxed);
        }
        break;
    }
    }
}

void Transport::Impl::handle_announce(const Packet& packet, const std::shared_ptr<Interface>& from,
                                      const std::shared_ptr<Router>& current_router) {
    auto fields = split_announce(packet);
    if (!fields) {
        invalid_announces.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const RandomHash blob = take<10>(fields->random_hash);
    {
        // Cheap checks before the signature: our own announces echoed back by a hub, and
        // copies of an announce already taken (hubs send each one twice).
        std::scoped_lock lock(mutex);
        if (destinations.count(packet.destination()) != 0) return;
        const auto* entry = paths.find(packet.destination());
        if (entry && contains_blob(entry->random_blobs, blob)) {
            filtered.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    auto valid = validate_announce(packet);
    if (!valid) {
        invalid_announces.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (from) from->heard_packet();
    const TimePoint now = config.clock.now();
    {
        std::scoped_lock lock(mutex);
        if (destinations.count(valid->destination) != 0) return;
        if (known.conflicts(valid->destination, valid->identity.public_key())) {
            invalid_announces.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (!update_path(packet, *valid, from, now)) return;
        (void)known.remember(valid->destination, valid->identity, valid->app_data, packet.hash(),
                             valid->ratchet, now);
    }
    AnnounceEvent event{valid->destination, valid->identity,
                        valid->name_hash,   valid->app_data,
                        packet.hops(),      packet.context() == PacketContext::PathResponse,
                        valid->ratchet,     from};
    announce_fanout.emit(event);
    if (current_router) current_router->announce_accepted(packet, *valid, from);
}

// The reference's rules for whether an announce is new (and so replaces the path).
bool Transport::Impl::update_path(const Packet& packet, const ValidAnnounce& announce,
                                  const std::shared_ptr<Interface>& from, TimePoint now) {
    const std::uint8_t hops = packet.hops();
    PathEntry* known_path = paths.find(announce.destination);
    if (known_path) {
        const bool blob_new = !contains_blob(known_path->random_blobs, announce.random_hash);
        const bool newer = announce.emission_time > known_path->latest_emission;
        const bool expired = now >= known_path->expires;
        const bool accept =
            hops <= known_path->hops ? blob_new && newer : blob_new && (expired || newer);
        if (!accept) return false;
    }
    PathEntry entry;
    if (known_path) {
        entry.random_blobs = std::move(known_path->random_blobs);
        entry.latest_emission = known_path->latest_emission;
    }
    entry.random_blobs.push_back(announce.random_hash);
    if (entry.random_blobs.size() > max_random_blobs) {
        entry.random_blobs.erase(entry.random_blobs.begin(),
                                 entry.random_blobs.end() - max_random_blobs);
    }
    entry.latest_emission = std::max(entry.latest_emission, announce.emission_time);
    entry.next_hop = packet.header().header_type == HeaderType::Header2
                         ? packet.header().transport_id
                         : announce.destination;
    entry.hops = hops;
    entry.interface = from;
    entry.interface_key = from.get();
    entry.expires = now + config.path_expiry;
    entry.announce = std::make_shared<const Packet>(packet);
    paths.put(announce.destination, std::move(entry));
    return true;
}

void Transport::Impl::handle_data(const Packet& packet, const std::shared_ptr<Interface>& from,
                                  const std::shared_ptr<Router>& current_router,
                                  const std::shared_ptr<LinkHandler>& current_link_handler) {
    const DestinationType type = packet.header().destination_type;
    if (type == DestinationType::Link) {
        if (current_link_handler) {
            current_link_handler->link_packet(packet, from);
        } else {
            undeliverable.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    if (type == DestinationType::Plain && packet.destination() == path_request_destination()) {
        handle_path_request(packet.data(), from, current_router);
        return;
    }
    std::shared_ptr<Destination> destination;
    {
        std::scoped_lock lock(mutex);
        auto it = destinations.find(packet.destination());
        if (it != destinations.end()) destination = it->second;
    }
    if (!destination || destination->type() != type) {
        undeliverable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    auto plaintext = destination->decrypt(packet.data());
    if (!plaintext) {
        undeliverable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A PLAIN packet decrypts to itself: only what a SINGLE destination could decrypt was work
    // the sender had to do.
    if (from && type == DestinationType::Single) from->heard_packet();
    if (type == DestinationType::Single && destination->should_prove(*plaintext)) {
        prove(packet, *destination, from);
    }
    DataEvent event{destination->hash(), std::move(*plaintext), packet.hash(),
                    packet.context(),    packet.hops(),         from};
    data_fanout.emit(event);
}

void Transport::Impl::prove(const Packet& packet, const Destination& destination,
                            const std::shared_ptr<Interface>& from) {
    auto signature = destination.identity()->sign(view(packet.hash()));
    if (!signature) return;
    Bytes data;
    data.reserve(explicit_proof_length);
    if (!config.use_implicit_proof)
        data.insert(data.end(), packet.hash().begin(), packet.hash().end());
    data.insert(data.end(), signature->begin(), signature->end());
    PacketHeader header;
    header.destination_type = DestinationType::Single;
    header.packet_type = PacketType::Proof;
    header.destination = packet.truncated_hash();
    auto proof = Packet::pack(header, data);
    if (!proof) return;
    // Back the way the packet came; hubs route it by their reverse table.
    (void)outbound(std::move(*proof), from, mtu);
}

void Transport::Impl::handle_path_request(ByteView data, const std::shared_ptr<Interface>& from,
                                          const std::shared_ptr<Router>& current_router) {
    // destination ‖ tag, or destination ‖ requesting transport id ‖ tag; tagless ones are
    // ignored, as the reference does.
    if (data.size() <= truncated_hash_length) return;
    const DestinationHash destination = take<truncated_hash_length>(data);
    std::optional<TruncatedHash> requester;
    ByteView tag;
    if (data.size() > 2 * truncated_hash_length) {
        requester = take<truncated_hash_length>(data.subspan(truncated_hash_length));
        tag = data.subspan(2 * truncated_hash_length);
    } else {
        tag = data.subspan(truncated_hash_length);
    }
    if (tag.size() > truncated_hash_length) tag = tag.first(truncated_hash_length);
    const Hash key = crypto::sha256({view(destination), tag});

    bool ours = false;
    {
        std::scoped_lock lock(mutex);
        if (path_request_tags.contains(key)) return;
        path_request_tags.put(key, true);
        auto it = destinations.find(destination);
        ours = it != destinations.end() && it->second->type() == DestinationType::Single;
    }
    if (ours) {
        // A fresh announce with the default app data, on the asking interface only.
        auto answered = announce(destination, {}, PacketContext::PathResponse, from);
        if (answered && answered->interfaces > 0 && from) from->heard_packet();
    } else if (current_router) {
        current_router->path_request(destination, requester, tag, from);
    }
}

void Transport::Impl::handle_proof(const Packet& packet, const std::shared_ptr<Interface>& from,
                                   const std::shared_ptr<LinkHandler>& current_link_handler) {
    if (packet.header().destination_type == DestinationType::Link ||
        packet.context() == PacketContext::LrProof) {
        if (current_link_handler) {
            current_link_handler->link_packet(packet, from);
        } else {
            undeliverable.fetch_add(1, std::memory_order_relaxed);
        }
        return;
    }
    std::optional<Receipt> receipt;
    {
        std::scoped_lock lock(mutex);
        if (const Receipt* found = receipts.find(packet.destination())) receipt = *found;
    }
    if (!receipt) {
        undeliverable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ByteView data = packet.data();
    ByteView signature;
    if (data.size() == explicit_proof_length) {
        if (!std::equal(data.begin(), data.begin() + hash_length, receipt->packet_hash.begin())) {
            undeliverable.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        signature = data.subspan(hash_length);
    } else if (data.size() == implicit_proof_length) {
        signature = data;
    } else {
        undeliverable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (!receipt->identity.verify(signature, view(receipt->packet_hash))) {
        undeliverable.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const TimePoint now = config.clock.now();
    {
        std::scoped_lock lock(mutex);
        if (!receipts.erase(packet.destination())) return;  // proved or timed out meanwhile
    }
    if (from) from->heard_packet();
    ProofEvent event{ProofEvent::Status::Delivered, receipt->packet_hash, receipt->destination,
                     now - receipt->sent};
    proof_fanout.emit(event);
}

Result<SendResult> Transport::Impl::announce(const DestinationHash& hash, ByteView app_data,
                                             PacketContext context,
                                             const std::shared_ptr<Interface>& via) {
    std::shared_ptr<Destination> destination;
    {
        std::scoped_lock lock(mutex);
        auto it = destinations.find(hash);
        if (it != destinations.end()) destination = it->second;
    }
    if (!destination || destination->type() != DestinationType::Single) {
        return fail(Error::Kind::NotRegistered, to_hex(view(hash)));
    }
    Bytes default_app_data;
    if (context == PacketContext::PathResponse) {
        default_app_data = destination->default_app_data();
        app_data = default_app_data;
    }
    if (app_data.size() > announce_max_app_data) {
        return fail(Error::Kind::TooLarge,
                    "announce app data of " + std::to_string(app_data.size()) + " bytes; at most " +
                        std::to_string(announce_max_app_data) + " fit");
    }
    const std::uint64_t now_unix = config.clock.unix_seconds();
    const std::uint64_t emitted = context == PacketContext::PathResponse
                                      ? destination->path_response_time(now_unix)
                                      : destination->next_announce_time(now_unix);
    auto packet =
        build_announce(*destination, app_data, make_random_hash(emitted), std::nullopt, context);
    if (!packet) return unexpected(packet.error());
    return outbound(std::move(*packet), via, mtu);
}

Result<SendResult> Transport::Impl::send_single(const DestinationHash& hash, const Identity& peer,
                                                const std::optional<X25519Key>& ratchet,
                                                ByteView plaintext, PacketContext context) {
    // Fail before encrypting: the encrypted form has a fixed overhead.
    const std::size_t encrypted = half_key_size + crypto::Token::encrypted_size(plaintext.size());
    if (header_minsize + encrypted > mtu) {
        return fail(Error::Kind::TooLarge, "single packet of " +
                                               std::to_string(header_minsize + encrypted) +
                                               " bytes exceeds the MTU of " + std::to_string(mtu));
    }
    Bytes ciphertext = peer.encrypt(plaintext, ratchet);
    PacketHeader header;
    header.destination_type = DestinationType::Single;
    header.packet_type = PacketType::Data;
    header.destination = hash;
    header.context = context;
    auto packet = Packet::pack(header, ciphertext);
    if (!packet) return unexpected(packet.error());
    const Hash packet_hash = packet->hash();
    auto sent = outbound(std::move(*packet), nullptr, mtu);
    if (!sent || sent->interfaces == 0 || !wants_receipt(context)) return sent;

    const TimePoint now = config.clock.now();
    std::scoped_lock lock(mutex);
    const PathEntry* path_entry = paths.find(hash);
    const auto hops = std::max<int>(1, path_entry ? path_entry->hops : 1);
    Receipt receipt{packet_hash, hash, peer, now, now + config.per_hop_timeout * (1 + hops)};
    receipts.put(take<truncated_hash_length>(view(packet_hash)), std::move(receipt));
    return sent;
}

Result<SendResult> Transport::Impl::outbound(Packet packet, const std::shared_ptr<Interface>& via,
                                             std::size_t max_size) {
    std::vector<std::shared_ptr<Interface>> targets;
    std::optional<TruncatedHash> next_hop;
    // With `via` given (links, replies) nothing needs the tables until the hash goes in.
    if (!via) {
        std::scoped_lock lock(mutex);
        const PacketHeader& header = packet.header();
        const bool routed = header.destination_type == DestinationType::Single &&
                            header.header_type == HeaderType::Header1 &&
                            (header.packet_type == PacketType::Data ||
                             header.packet_type == PacketType::LinkRequest);
        if (routed) {
            const PathEntry* entry = paths.find(header.destination);
            if (entry && config.clock.now() < entry->expires) {
                if (auto interface = entry->interface.lock()) {
                    targets.push_back(std::move(interface));
                    // Further than one hop: through the next hop as HEADER_2.
                    if (entry->hops > 1) next_hop = entry->next_hop;
                }
            }
        }
        if (targets.empty()) targets = interfaces;
    }
    if (next_hop) {
        auto inserted = packet.to_header2(*next_hop, max_size);
        if (!inserted) return unexpected(inserted.error());
        packet = std::move(*inserted);
    } else if (packet.size() > max_size) {
        return fail(Error::Kind::TooLarge, "packet of " + std::to_string(packet.size()) +
                                               " bytes exceeds the MTU of " +
                                               std::to_string(max_size));
    }
    SendResult result{packet.hash(), 0};
    {
        // Echoes of what we sent come back through hubs; drop them like any duplicate.
        std::scoped_lock lock(mutex);
        if (stopped) return result;
        hashes.insert(packet.hash());
    }
    if (via) {
        const bool urgent = is_urgent(packet.header());
        const bool close = packet.context() == PacketContext::LinkClose;
        Bytes raw = std::move(packet).take_raw();
        if (urgent) {
            if (via->send_urgent(std::move(raw))) ++result.interfaces;
        } else if (close) {
            // Behind the link's data; a queue too full to take it still gets the close ahead,
            // since a close that never arrives leaves the peer's side open until it goes stale.
            if (via->send_copy(raw, false) || via->send_urgent(std::move(raw))) {
                ++result.interfaces;
            }
        } else if (via->send(std::move(raw))) {
            ++result.interfaces;
        }
        return result;
    }
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const bool last = i + 1 == targets.size();
        Bytes raw = last ? std::move(packet).take_raw() : packet.raw();
        if (targets[i]->send(std::move(raw))) ++result.interfaces;
    }
    return result;
}

void Transport::Impl::tick() {
    const TimePoint now = config.clock.now();
    std::vector<ProofEvent> timed_out;
    {
        std::scoped_lock lock(mutex);
        // Every path lives equally long from its last update, so the oldest expire first.
        paths.erase_oldest_while([&](const auto& entry) { return now >= entry.second.expires; });
        known.expire(now);
        receipts.erase_if([&](const auto& entry) {
            if (now < entry.second.deadline) return false;
            timed_out.push_back(ProofEvent{ProofEvent::Status::TimedOut,
                                           entry.second.packet_hash,
                                           entry.second.destination,
                                           {}});
            return true;
        });
    }
    for (const auto& event : timed_out) proof_fanout.emit(event);
}

void Transport::Impl::arm_timer(std::chrono::milliseconds interval) {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(mutex);
        if (stopped || !timer) return;
        current = timer;
    }
    current->expires_after(interval);
    std::weak_ptr<Impl> weak = weak_from_this();
    current->async_wait([weak, interval](const boost::system::error_code& ec) {
        if (ec) return;
        auto impl = weak.lock();
        if (!impl) return;
        impl->tick();
        impl->arm_timer(interval);
    });
}

void Transport::Impl::shutdown() {
    std::vector<std::shared_ptr<Interface>> owned;
    std::shared_ptr<asio::steady_timer> current_timer;
    std::shared_ptr<LinkHandler> old_link_handler;
    std::shared_ptr<Router> old_router;
    {
        std::scoped_lock lock(mutex);
        stopped = true;
        owned.swap(interfaces);
        current_timer = std::move(timer);
        old_link_handler = std::move(link_handler);
        old_router = std::move(router);
    }
    if (old_link_handler) old_link_handler->transport_stopped();
    if (old_router) old_router->transport_stopped();
    if (current_timer) {
        asio::post(current_timer->get_executor(), [current_timer] { current_timer->cancel(); });
    }
    for (const auto& interface : owned) {
        interface->set_events({});
        interface->stop();
    }
}

Transport::Transport(Identity identity, TransportConfig config)
    : impl_(std::make_shared<Impl>(std::move(identity), std::move(config))) {
    // Path requests arrive at this PLAIN destination.
    impl_->destinations.emplace(path_request_destination(), path_request_plain_destination());
}

Transport::~Transport() {
    impl_->shutdown();
    // Deliveries on other threads took their hooks before the shutdown and are short (they
    // never wait); one on this thread (the last owner let go inside it) is not waited for.
    while (impl_->deliveries.load(std::memory_order_acquire) > deliveries_here) {
        std::this_thread::yield();
    }
}

const Identity& Transport::identity() const { return impl_->identity; }
const IdentityHash& Transport::transport_id() const { return impl_->identity.hash(); }
const TransportConfig& Transport::config() const { return impl_->config; }

void Transport::add_interface(std::shared_ptr<Interface> interface) {
    impl_->add_interface(std::move(interface));
}

void Transport::remove_interface(const Interface& interface) { impl_->remove_interface(interface); }

std::vector<std::shared_ptr<Interface>> Transport::interfaces() const {
    std::scoped_lock lock(impl_->mutex);
    return impl_->interfaces;
}

void Transport::inbound(Bytes raw, Interface& from) { impl_->inbound(std::move(raw), from); }

Result<void> Transport::register_destination(std::shared_ptr<Destination> destination) {
    if (!destination || destination->direction() != Direction::In ||
        (destination->type() != DestinationType::Single &&
         destination->type() != DestinationType::Plain)) {
        return fail(Error::Kind::InvalidArgument, "only SINGLE or PLAIN IN destinations register");
    }
    if (destination->hash() == path_request_destination()) {
        return fail(Error::Kind::InvalidArgument,
                    "the path request destination is the transport's");
    }
    std::scoped_lock lock(impl_->mutex);
    impl_->destinations[destination->hash()] = std::move(destination);
    return {};
}

void Transport::deregister_destination(const DestinationHash& hash) {
    if (hash == path_request_destination()) return;
    std::scoped_lock lock(impl_->mutex);
    impl_->destinations.erase(hash);
}

std::shared_ptr<Destination> Transport::find_destination(const DestinationHash& hash) const {
    std::scoped_lock lock(impl_->mutex);
    auto it = impl_->destinations.find(hash);
    return it == impl_->destinations.end() ? nullptr : it->second;
}

Result<SendResult> Transport::announce(const DestinationHash& destination, ByteView app_data) {
    return impl_->announce(destination, app_data, PacketContext::None, nullptr);
}

std::optional<KnownDestination> Transport::recall(const DestinationHash& destination) const {
    std::scoped_lock lock(impl_->mutex);
    const KnownDestination* known = impl_->known.recall(destination);
    if (!known) return std::nullopt;
    return *known;
}

std::optional<PathInfo> Transport::path(const DestinationHash& destination) const {
    std::scoped_lock lock(impl_->mutex);
    const PathEntry* entry = impl_->paths.find(destination);
    if (!entry || impl_->config.clock.now() >= entry->expires) return std::nullopt;
    auto interface = entry->interface.lock();
    if (!interface) return std::nullopt;
    return PathInfo{entry->next_hop, entry->hops, std::move(interface), entry->expires,
                    entry->announce};
}

Result<SendResult> Transport::send_data(const DestinationHash& destination, ByteView plaintext,
                                        PacketContext context) {
    std::optional<Identity> peer;
    std::optional<X25519Key> ratchet;
    {
        std::scoped_lock lock(impl_->mutex);
        if (const KnownDestination* known = impl_->known.recall(destination)) {
            peer = known->identity;
            ratchet = impl_->known.ratchet(destination, impl_->config.clock.now());
        }
    }
    if (!peer) return fail(Error::Kind::UnknownDestination, to_hex(view(destination)));
    return impl_->send_single(destination, *peer, ratchet, plaintext, context);
}

Result<SendResult> Transport::send_data(const Destination& destination, ByteView plaintext,
                                        PacketContext context) {
    if (destination.direction() != Direction::Out) {
        return fail(Error::Kind::InvalidArgument, "send to an OUT destination");
    }
    if (destination.type() == DestinationType::Single) {
        std::optional<X25519Key> ratchet;
        {
            std::scoped_lock lock(impl_->mutex);
            ratchet = impl_->known.ratchet(destination.hash(), impl_->config.clock.now());
        }
        return impl_->send_single(destination.hash(), *destination.identity(), ratchet, plaintext,
                                  context);
    }
    PacketHeader header;
    header.destination_type = destination.type();
    header.packet_type = PacketType::Data;
    header.destination = destination.hash();
    header.context = context;
    auto packet = Packet::pack(header, plaintext);
    if (!packet) return unexpected(packet.error());
    return impl_->outbound(std::move(*packet), nullptr, mtu);
}

Result<SendResult> Transport::outbound(Packet packet, const std::shared_ptr<Interface>& via,
                                       std::size_t max_size) {
    return impl_->outbound(std::move(packet), via, max_size);
}

Result<SendResult> Transport::request_path(const DestinationHash& destination,
                                           const std::shared_ptr<Interface>& on) {
    const auto tag = crypto::random_array<truncated_hash_length>();
    Bytes data(destination.begin(), destination.end());
    {
        std::scoped_lock lock(impl_->mutex);
        // A transport node names itself, so that others do not answer with a path through it.
        if (impl_->router) {
            data.insert(data.end(), impl_->identity.hash().begin(), impl_->identity.hash().end());
        }
        // Our own request may come back through a hub: never answer it.
        impl_->path_request_tags.put(crypto::sha256({view(destination), view(tag)}), true);
    }
    data.insert(data.end(), tag.begin(), tag.end());
    PacketHeader header;
    header.destination_type = DestinationType::Plain;
    header.packet_type = PacketType::Data;
    header.destination = path_request_destination();
    auto packet = Packet::pack(header, data);
    if (!packet) return unexpected(packet.error());
    return impl_->outbound(std::move(*packet), on, mtu);
}

Subscription Transport::on_announce(std::function<void(const AnnounceEvent&)> handler) {
    return impl_->announce_fanout.subscribe(std::move(handler));
}

Subscription Transport::on_data(std::function<void(const DataEvent&)> handler) {
    return impl_->data_fanout.subscribe(std::move(handler));
}

Subscription Transport::on_link_event(std::function<void(const LinkEvent&)> handler) {
    return impl_->link_fanout.subscribe(std::move(handler));
}

Subscription Transport::on_proof(std::function<void(const ProofEvent&)> handler) {
    return impl_->proof_fanout.subscribe(std::move(handler));
}

void Transport::emit_link_event(const LinkEvent& event) { impl_->link_fanout.emit(event); }

void Transport::set_link_handler(std::shared_ptr<LinkHandler> handler) {
    std::scoped_lock lock(impl_->mutex);
    impl_->link_handler = std::move(handler);
}

void Transport::set_router(std::shared_ptr<Router> router) {
    std::scoped_lock lock(impl_->mutex);
    impl_->router = std::move(router);
}

void Transport::tick() { impl_->tick(); }

void Transport::start(const boost::asio::any_io_executor& executor,
                      std::chrono::milliseconds interval) {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || impl_->timer) return;
        // On a strand: the wait handler and stop()'s cancel may come from different threads.
        impl_->timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor));
    }
    impl_->arm_timer(interval);
}

void Transport::stop() {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(impl_->mutex);
        current = std::move(impl_->timer);
    }
    if (current) asio::post(current->get_executor(), [current] { current->cancel(); });
}

Transport::Stats Transport::stats() const {
    Stats stats;
    stats.received = impl_->received.load();
    stats.malformed = impl_->malformed.load();
    stats.filtered = impl_->filtered.load();
    stats.invalid_announces = impl_->invalid_announces.load();
    stats.undeliverable = impl_->undeliverable.load();
    std::scoped_lock lock(impl_->mutex);
    stats.paths = impl_->paths.size();
    stats.known_destinations = impl_->known.size();
    stats.packet_hashes = impl_->hashes.size();
    stats.receipts = impl_->receipts.size();
    return stats;
}

}  // namespace vesk::rns
