/*
 * Runs encrypted links over a packet transport, as the side that opens them and the side that
 * accepts them. An opener goes Pending to Active when the destination's signed proof arrives; an
 * accepting side starts in Handshake and turns Active on the first RTT or data packet that
 * decrypts. A shared table finds links by id and counts inbound ones per peer, network and
 * identity, so that a full share gives up an old link for a new one. A periodic tick handles
 * timeouts, keep-alives and staleness. Teardown by close, timeout or eviction goes through
 * closed(), which acts once per link.
 */
#include "rns/link.h"

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "rns/peer_share.h"
#include "rns/udp_interface.h"

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The low 21 bits of the three signalling bytes, so 2,097,151 at most; the top three bits of the
// first byte carry the mode.
constexpr std::size_t max_signalled_mtu = 0x1FFFFF;  // MTU_BYTEMASK
// A reported RTT beyond this is nonsense; it would only stretch the keep-alive.
constexpr double max_reported_rtt_seconds = 3600.0;

// The body goes in exactly as given. LINKCLOSE and RTT callers encrypt it first, while link
// proofs, packet proofs and keep-alives travel in the clear. The size limit passed to pack() is
// just what this packet needs.
Packet link_packet_of(const LinkId& id, PacketType type, PacketContext context, ByteView data) {
    PacketHeader header;
    header.destination_type = DestinationType::Link;
    header.packet_type = type;
    header.destination = id;
    header.context = context;
    // Link control packets are small; only data is checked against the link MTU.
    return std::move(*Packet::pack(header, data, header_minsize + data.size()));
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

Clock::duration from_seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Builds the byte strings that get signed or verified, so the order of the parts is part of the
// protocol: both ends must list them alike. The sizes are added up first so that the buffer is
// allocated once.
Bytes join(std::initializer_list<ByteView> parts) {
    Bytes out;
    std::size_t total = 0;
    for (auto part : parts) total += part.size();
    out.reserve(total);
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Both ends get the same key because each feeds in the same X25519 secret and the same link id.
// The id ties the key to one link request.
crypto::Token derive_token(const X25519Key& shared, const LinkId& id) {
    Bytes key = crypto::hkdf(derived_key_length, view(shared), view(id));
    return crypto::Token(take<derived_key_length>(key));
}

using ShareCounts = std::unordered_map<std::string, std::size_t>;

// An empty key stands for "no such share" and is skipped here, in count_down() and in count_of()
// alike, so callers can pass a missing prefix or identity without testing for it.
void count_up(ShareCounts& counts, const std::string& key) {
    if (!key.empty()) ++counts[key];
}

// An entry is erased when it reaches zero, so the map holds no more keys than there are shares in
// use, however many peers come and go. A key that is not there is ignored rather than wrapped
// below zero.
void count_down(ShareCounts& counts, const std::string& key) {
    if (key.empty()) return;
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

std::size_t count_of(const ShareCounts& counts, const std::string& key) {
    if (key.empty()) return 0;
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

// The prefixes keep different kinds of share apart in one map. Network and identity shares start
// differently, so is_peer_share() can pass over them when evictee_locked() looks for the peer with
// the most links.
constexpr std::string_view peer_share = "peer/";
constexpr std::string_view interface_share = "interface/";

bool is_peer_share(const std::string& key) {
    return key.starts_with(peer_share) || key.starts_with(interface_share);
}

// The shares a request heard on `from` counts against: the remote address and its prefix,
// or the interface itself when it is not one connection to one peer.
// How a notice names the peer of `from`.
std::string shown_peer(const std::shared_ptr<Interface>& from) {
    // Used for display only: the remote address if there is one, else the interface's name, and an
    // empty string when there is no interface.
    if (!from) return {};
    std::string address = from->remote_address();
    return address.empty() ? from->name() : address;
}

// Returns the peer share first and the network share second. Without a remote address the
// interface's pointer value serves as the peer key and the network share is empty, so only the
// peer limits bind. All traffic through such an interface then counts as one peer.
std::pair<std::string, std::string> shares_of(const std::shared_ptr<Interface>& from) {
    const std::string address = from ? from->remote_address() : std::string{};
    if (address.empty()) {
        return {std::string(interface_share) +
                    std::to_string(reinterpret_cast<std::uintptr_t>(from.get())),
                {}};
    }
    const std::string prefix = peer_prefix_text(address);
    return {std::string(peer_share) + address, prefix.empty() ? prefix : "prefix/" + prefix};
}

}  // namespace

// Packs 21 bits of MTU and 3 bits of mode, most significant byte first. For an MTU of 500 and mode
// 1 the value is 0x200000 | 0x1F4, sent as 20 01 f4. Higher bits of either argument are cut off,
// so callers bound the MTU beforehand.
std::array<std::uint8_t, link_signalling_size> link_signalling_bytes(std::size_t link_mtu,
                                                                     std::uint8_t mode) {
    const std::uint32_t value = static_cast<std::uint32_t>(link_mtu & max_signalled_mtu) |
                                (static_cast<std::uint32_t>(mode << 5 & 0xE0) << 16);
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

// The reverse of link_signalling_bytes(): 20 01 f4 gives MTU 500 and mode 1. It reads three bytes
// without checking the length; the callers here compare the packet's exact size first.
LinkSignalling parse_link_signalling(ByteView bytes) {
    const std::uint32_t value = static_cast<std::uint32_t>(bytes[0]) << 16 |
                                static_cast<std::uint32_t>(bytes[1]) << 8 | bytes[2];
    return LinkSignalling{value & max_signalled_mtu, static_cast<std::uint8_t>(bytes[0] >> 5)};
}

// Both ends must compute the same id from the request as each sees it. The upper four flag bits
// are therefore masked out (0x52 counts as 0x02), the hop count is left out, and data past
// link_request_size, which is the signalling, is cut off. Changing what is hashed here gives ids
// that the peer does not recognise.
LinkId link_id_of(const Packet& link_request) {
    const PacketHeader& header = link_request.header();
    ByteView data = link_request.data();
    if (data.size() > link_request_size) data = data.first(link_request_size);
    const std::uint8_t masked = header.flags() & 0x0F;
    const auto context = static_cast<std::uint8_t>(header.context);
    const Hash hash = crypto::sha256(
        {ByteView(&masked, 1), view(header.destination), ByteView(&context, 1), data});
    return take<truncated_hash_length>(view(hash));
}

// UDP links keep the base MTU whatever the interface says. Others use the interface's own size,
// held between the base MTU and what the signalling can express, so 3,000,000 would become
// 2,097,151.
std::size_t link_mtu_of(const Interface& interface) {
    if (dynamic_cast<const UdpInterface*>(&interface) != nullptr) return mtu;
    return std::clamp(interface.hw_mtu(), mtu, max_signalled_mtu);
}

// Writes a MessagePack float 64: the tag 0xcb, then the eight bytes of the double, high byte
// first. 1.5 becomes cb 3f f8 followed by six zero bytes.
Bytes pack_rtt(double value) {
    Bytes out(9);
    out[0] = 0xcb;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    return out;
}

// Accepts the MessagePack integer and float forms, since a peer may encode the number differently
// from pack_rtt(). The bytes cd 01 2c give 300; d0 ff is -1 and is clamped to 0; 5000 is clamped
// to 3600. Empty input, other tags, a wrong length, NaN and infinity give nullopt, on which
// link_data() tears the link down.
std::optional<double> unpack_rtt(ByteView in) {
    if (in.empty()) return std::nullopt;
    // The message must be exactly the tag and n bytes; a shorter or longer one yields nothing, so
    // trailing bytes are not silently ignored.
    auto big_endian = [&](std::size_t n) -> std::optional<std::uint64_t> {
        if (in.size() != 1 + n) return std::nullopt;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) v = v << 8 | in[1 + i];
        return v;
    };
    const std::uint8_t tag = in[0];
    std::optional<double> value;
    if (tag <= 0x7f && in.size() == 1) {
        value = tag;
    } else if (tag >= 0xe0 && in.size() == 1) {
        value = static_cast<std::int8_t>(tag);
    } else if (tag == 0xca) {
        if (auto v = big_endian(4)) value = std::bit_cast<float>(static_cast<std::uint32_t>(*v));
    } else if (tag == 0xcb) {
        if (auto v = big_endian(8)) value = std::bit_cast<double>(*v);
    } else if (tag >= 0xcc && tag <= 0xcf) {
        // The four unsigned tags follow each other with sizes of 1, 2, 4 and 8 bytes, so the
        // distance from 0xcc is the power of two: 0xce is 2 away and reads 4 bytes.
        if (auto v = big_endian(std::size_t{1} << (tag - 0xcc))) value = static_cast<double>(*v);
    } else if (tag >= 0xd0 && tag <= 0xd3) {
        const std::size_t n = std::size_t{1} << (tag - 0xd0);
        if (auto v = big_endian(n)) {
            // Sign-extend the n-byte value.
            const unsigned shift = static_cast<unsigned>(64 - 8 * n);
            // The value is moved to the top of the 64 bits and shifted back as a signed number,
            // which copies its sign bit down. A single byte 0xff is shifted by 56 each way and
            // comes out as -1.
            value = static_cast<double>(static_cast<std::int64_t>(*v << shift) >> shift);
        }
    }
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return std::clamp(*value, 0.0, max_reported_rtt_seconds);
}

// ---- Link ----

Link::Link(Passkey, bool initiator, const LinkId& id, const DestinationHash& destination)
    : initiator_(initiator), id_(id), destination_(destination) {}

LinkStatus Link::status() const {
    std::scoped_lock lock(mutex_);
    return status_;
}

// A stale link still counts: it has gone quiet but keeps its key and may yet revive, so sending on
// it stays allowed until closed() runs.
bool Link::is_established() const {
    std::scoped_lock lock(mutex_);
    return status_ == LinkStatus::Active || status_ == LinkStatus::Stale;
}

TeardownReason Link::teardown_reason() const {
    std::scoped_lock lock(mutex_);
    return reason_;
}

std::chrono::steady_clock::time_point Link::last_inbound() const {
    std::scoped_lock lock(mutex_);
    return last_inbound_;
}

std::size_t Link::mtu() const {
    std::scoped_lock lock(mutex_);
    return mtu_;
}

std::size_t Link::mdu() const { return link_mdu_for(mtu()); }

Clock::duration Link::rtt() const {
    std::scoped_lock lock(mutex_);
    return rtt_;
}

// The link holds its interface weakly, so this is null once the interface is gone. tick() notices
// the same and closes the link.
std::shared_ptr<Interface> Link::interface() const {
    std::scoped_lock lock(mutex_);
    return interface_.lock();
}

std::optional<Identity> Link::remote_identity() const {
    std::scoped_lock lock(mutex_);
    return remote_identity_;
}

// Lets the receive path reach the key without the link's lock. The acquire here pairs with the
// release store made after token_ is written, so whoever sees the flag sees the finished token.
// The pointer leads into the link, so the caller must keep the link alive while using it.
const crypto::Token* Link::keyed_token() const {
    return keyed_.load(std::memory_order_acquire) ? &*token_ : nullptr;
}

// Encrypts without sending, and leaves the last-outbound time alone. The state and MTU are read
// under the lock and the encryption runs after it, so a long payload does not block other users of
// the link.
Result<Packet> Link::build_packet(ByteView data, PacketContext context) const {
    std::size_t link_mtu = 0;
    {
        std::scoped_lock lock(mutex_);
        if (status_ != LinkStatus::Active && status_ != LinkStatus::Stale) return not_established();
        link_mtu = mtu_;
    }
    if (data.size() > link_mdu_for(link_mtu)) return too_large(data.size(), link_mtu);
    return seal(data, context);
}

// Checks fail in a fixed order: not established, too large, layer gone, interface gone. The layer
// is locked first so that it stays alive through the call to the transport.
Result<SendResult> Link::send(ByteView data) const {
    auto layer = layer_.lock();
    std::shared_ptr<Interface> via;
    std::size_t link_mtu = 0;
    {
        std::scoped_lock lock(mutex_);
        if (status_ != LinkStatus::Active && status_ != LinkStatus::Stale) return not_established();
        link_mtu = mtu_;
        // The outbound time moves only for data that fits, because tick() uses it to decide
        // whether a keep-alive is due; a rejected oversized send must not postpone one.
        if (layer && data.size() <= link_mdu_for(link_mtu)) {
            via = interface_.lock();
            last_outbound_ = layer->transport().config().clock.now();
        }
    }
    if (data.size() > link_mdu_for(link_mtu)) return too_large(data.size(), link_mtu);
    if (!layer) return fail(Error::Kind::LinkClosed, "link layer gone");
    if (!via) return fail(Error::Kind::LinkClosed, "link interface gone");
    return layer->transport().outbound(seal(data, PacketContext::None), via, link_mtu);
}

unexpected<Error> Link::not_established() const {
    return fail(Error::Kind::LinkClosed, "link " + to_hex(view(id_)) + " not established");
}

unexpected<Error> Link::too_large(std::size_t size, std::size_t link_mtu) {
    return fail(Error::Kind::TooLarge, "link data of " + std::to_string(size) +
                                           " bytes exceeds the link MDU of " +
                                           std::to_string(link_mdu_for(link_mtu)));
}

Packet Link::seal(ByteView data, PacketContext context) const {
    // Header and token in one buffer, which the packet takes over: the data is encrypted once,
    // into the bytes that go out. Established links are keyed, and the key never changes.
    Bytes raw;
    // Reserves the final size, header plus token, so that encrypt() can append its output without
    // the buffer being moved.
    raw.reserve(header_minsize + crypto::Token::encrypted_size(data.size()));
    PacketHeader header;
    header.destination_type = DestinationType::Link;
    header.packet_type = PacketType::Data;
    raw.push_back(header.flags());
    raw.push_back(0);
    raw.insert(raw.end(), id_.begin(), id_.end());
    raw.push_back(static_cast<std::uint8_t>(context));
    token_->encrypt(data, crypto::random_iv(), raw);
    return std::move(*Packet::unpack(std::move(raw)));
}

// Closing from this side, so the reason names our own role. It does nothing once the layer is
// gone, and a repeated call stops inside closed().
void Link::close() {
    auto layer = layer_.lock();
    if (!layer) return;
    layer->closed(*this,
                  initiator_ ? TeardownReason::InitiatorClosed : TeardownReason::DestinationClosed,
                  true);
}

// ---- LinkLayer ----

struct LinkLayer::Impl {
    // Lock order: this mutex may be held while a link's own mutex is taken, as open() and
    // least_active_locked() do. Code that holds a link's mutex must let it go before taking this
    // one, or two threads can deadlock; closed() and activate() are split into blocks for that
    // reason.
    mutable std::mutex mutex;  // guards the members below; never held while calling out
    std::unordered_map<LinkId, std::shared_ptr<Link>, HashKey> links;
    // Null before start() and again after stop(). Shared, because a wait being armed or a posted
    // cancel may outlast its place here.
    std::shared_ptr<asio::steady_timer> timer;
    // Set by transport_stopped() and not by stop(): a layer that was merely stopped can be started
    // again, while this flag makes open(), link_request(), tick() and start() refuse.
    bool stopped = false;

    // Inbound links by the shares they count against (peer, prefix, identity), and those of
    // them still in their handshake (peer, prefix).
    ShareCounts inbound;
    ShareCounts pending;
    std::uint64_t arrivals = 0;  // numbers inbound links in the order they came

    // Events of links opened from here. Those of inbound links go through the transport instead;
    // emit() chooses between the two.
    FanOut<LinkEvent> outbound_fanout;
    std::atomic<std::uint64_t> requests_refused{0};
    std::atomic<std::uint64_t> links_evicted{0};
    std::atomic<std::uint64_t> packets_dropped{0};
};

LinkLayer::LinkLayer(Passkey, Transport& transport, LinkConfig config)
    : transport_(transport), config_(std::move(config)), impl_(std::make_shared<Impl>()) {}

LinkLayer::~LinkLayer() { stop(); }

// The layer has to be owned by a shared_ptr, since links and the timer's handler refer back to it
// through weak_from_this().
std::shared_ptr<LinkLayer> LinkLayer::attach(Transport& transport, LinkConfig config) {
    auto layer = std::make_shared<LinkLayer>(Passkey{}, transport, std::move(config));
    transport.set_link_handler(layer);
    return layer;
}

// Sends a link request and returns at once, normally with the link still Pending; success or
// failure comes later as an Established or Closed event. With LinkReuse::Open an existing outbound
// link to the destination is returned, even one that is still waiting for its proof. The
// destination's identity must be known already, since the proof is checked against its signing
// key.
Result<std::shared_ptr<Link>> LinkLayer::open(const DestinationHash& destination, LinkReuse reuse) {
    if (reuse == LinkReuse::Open) {
        std::scoped_lock lock(impl_->mutex);
        for (const auto& [id, link] : impl_->links) {
            if (link->initiator_ && link->destination_ == destination &&
                link->status() != LinkStatus::Closed) {
                return link;
            }
        }
    }
    auto known = transport_.recall(destination);
    if (!known) return fail(Error::Kind::UnknownDestination, to_hex(view(destination)));
    auto path = transport_.path(destination);
    std::size_t requested = mtu;
    // Asks for what the first hop can carry. Without a known path or with discovery off, the
    // request signals the base MTU, and link_proof() will accept no more than was asked.
    if (config_.mtu_discovery && path && path->interface) {
        requested = link_mtu_of(*path->interface);
    }

    auto ephemeral = crypto::X25519PrivateKey::generate();
    auto signing = crypto::Ed25519PrivateKey::from_seed(crypto::random_array<32>());
    if (!signing) return unexpected(signing.error());
    const auto signalling = link_signalling_bytes(requested);
    Bytes data;
    data.reserve(link_request_size + link_signalling_size);
    // The order is what link_request() reads back: the X25519 key for the exchange, the Ed25519
    // key that checks this side's proofs, then the signalling.
    data.insert(data.end(), ephemeral.public_key().begin(), ephemeral.public_key().end());
    data.insert(data.end(), signing->public_key().begin(), signing->public_key().end());
    data.insert(data.end(), signalling.begin(), signalling.end());
    PacketHeader header;
    header.destination_type = DestinationType::Single;
    header.packet_type = PacketType::LinkRequest;
    header.destination = destination;
    auto request = Packet::pack(header, data);
    if (!request) return unexpected(request.error());

    auto link = std::make_shared<Link>(Link::Passkey{}, true, link_id_of(*request), destination);
    link->layer_ = weak_from_this();
    link->ephemeral_ = std::move(ephemeral);
    link->signing_ = std::move(*signing);
    link->peer_signing_key_ = known->identity.signing_public_key();
    link->requested_mtu_ = requested;
    // Without a known path one hop is assumed. tick() multiplies this into the time allowed for
    // the proof.
    link->hops_ = path ? path->hops : 1;
    link->created_ = transport_.config().clock.now();
    std::shared_ptr<Link> evicted;
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) return fail(Error::Kind::LinkClosed, "link layer stopped");
        // An empty requester counts as holding nothing, so a place is freed only if some peer has
        // at least two inbound links (2 > 0 + 1 is false, so in fact three at peers' own rate does
        // not matter here).
        if (impl_->links.size() >= config_.max_links) {
            // Our own links go before a peer's surplus.
            evicted = evictee_locked({}, false);
            if (!evicted) return fail(Error::Kind::LinkClosed, "link table full");
            forget_locked(*evicted);
        }
        // Entered before the request is sent, because the proof may come back on another thread
        // before outbound() returns and link_packet() must find the link.
        impl_->links.emplace(link->id_, link);
    }
    // Done after the lock is released: closing sends a packet, takes the table's mutex again and
    // runs event handlers.
    if (evicted) evict(evicted);
    auto sent = transport_.outbound(std::move(*request));
    if (!sent) {
        // The caller learns of this failure from the returned error. remove() only clears the
        // table, so no Closed event is emitted.
        remove(link->id_);
        return unexpected(sent.error());
    }
    return link;
}

std::shared_ptr<Link> LinkLayer::find(const LinkId& id) const {
    std::scoped_lock lock(impl_->mutex);
    auto it = impl_->links.find(id);
    return it == impl_->links.end() ? nullptr : it->second;
}

std::shared_ptr<Link> LinkLayer::find_outbound(const LinkId& id) const {
    auto link = find(id);
    return link && link->initiator_ ? link : nullptr;
}

std::shared_ptr<Link> LinkLayer::find_inbound(const LinkId& id) const {
    auto link = find(id);
    return link && !link->initiator_ ? link : nullptr;
}

// A snapshot, so that send_to() and tick() can send and close without holding the table's lock. A
// link in it may close before its turn comes, and the calls made on it allow for that.
std::vector<std::shared_ptr<Link>> LinkLayer::links() const {
    std::vector<std::shared_ptr<Link>> out;
    std::scoped_lock lock(impl_->mutex);
    out.reserve(impl_->links.size());
    for (const auto& entry : impl_->links) out.push_back(entry.second);
    return out;
}

// Returns how many links handed the data to at least one interface. Links that are not established
// or whose interface is gone fail in send() and are simply not counted.
std::size_t LinkLayer::send_to(const DestinationHash& destination, Direction direction,
                               ByteView data) {
    const bool outbound = direction == Direction::Out;
    std::size_t carried = 0;
    for (const auto& link : links()) {
        if (link->initiator_ != outbound || link->destination_ != destination) continue;
        auto sent = link->send(data);
        if (sent && sent->interfaces > 0) ++carried;
    }
    return carried;
}

bool LinkLayer::close(const LinkId& id) {
    auto link = find(id);
    if (!link) return false;
    closed(*link,
           link->initiator_ ? TeardownReason::InitiatorClosed : TeardownReason::DestinationClosed,
           true);
    return true;
}

Subscription LinkLayer::on_outbound_event(std::function<void(const LinkEvent&)> handler) {
    return impl_->outbound_fanout.subscribe(std::move(handler));
}

// Must be called without the link's lock, since link.interface() takes it, and without the table's
// lock, since handlers run from here. The remote name is filled in for Established alone and stays
// empty if the interface has already gone.
void LinkLayer::emit(const Link& link, LinkEvent::Kind kind, Bytes data) {
    LinkEvent event{kind, link.id_, link.destination_, std::move(data), {}};
    if (kind == LinkEvent::Kind::Established) {
        if (auto via = link.interface()) event.remote = shown_peer(via);
    }
    if (link.initiator_) {
        impl_->outbound_fanout.emit(event);
    } else {
        transport_.emit_link_event(event);
    }
}

void LinkLayer::remove(const LinkId& id) {
    std::scoped_lock lock(impl_->mutex);
    auto found = impl_->links.find(id);
    if (found == impl_->links.end()) return;
    // The table may hold the last reference, so this copy keeps the link alive until
    // forget_locked() has finished with it.
    auto link = found->second;
    forget_locked(*link);
}

void LinkLayer::release_pending(Link& link) {
    std::scoped_lock lock(impl_->mutex);
    // The flag makes sure that a handshake place is given back once, whether the link became
    // active or left the table first. It belongs to the table's mutex, not the link's.
    if (!link.holds_pending_) return;
    link.holds_pending_ = false;
    count_down(impl_->pending, link.share_peer_);
    count_down(impl_->pending, link.share_prefix_);
}

// Asks whether one more link fits, hence the strict comparison: with a limit of 8, seven held
// passes and eight does not. An empty key counts as zero.
bool LinkLayer::within_shares_locked(const std::string& peer, const std::string& prefix) const {
    return count_of(impl_->pending, peer) < config_.max_pending_per_peer &&
           count_of(impl_->pending, prefix) < config_.max_pending_per_prefix &&
           count_of(impl_->inbound, peer) < config_.max_inbound_per_peer &&
           count_of(impl_->inbound, prefix) < config_.max_inbound_per_prefix;
}

// Takes the link off the table and gives back what it was counted for; for outbound links the keys
// are empty and nothing changes. It does not close the link, so whoever calls it to evict must
// call evict() after unlocking. The pointer comparison keeps a late call from removing another
// link stored under the same id.
void LinkLayer::forget_locked(Link& link) {
    auto found = impl_->links.find(link.id_);
    if (found == impl_->links.end() || found->second.get() != &link) return;
    if (link.holds_pending_) {
        link.holds_pending_ = false;
        count_down(impl_->pending, link.share_peer_);
        count_down(impl_->pending, link.share_prefix_);
    }
    count_down(impl_->inbound, link.share_peer_);
    count_down(impl_->inbound, link.share_prefix_);
    count_down(impl_->inbound, link.share_identity_);
    impl_->links.erase(found);
}

std::shared_ptr<Link> LinkLayer::least_active_locked(
    const std::function<bool(const Link&)>& pick) const {
    std::shared_ptr<Link> oldest;
    // Ties (one clock reading for a burst) go to the one that came first.
    std::pair<TimePoint, std::uint64_t> oldest_at{TimePoint::max(), 0};
    // Considers inbound links only. Activity is the later of creation and last inbound packet, so
    // a link that has heard nothing yet is judged by its age. The result is null when no link
    // satisfies pick.
    for (const auto& [id, link] : impl_->links) {
        if (link->initiator_ || !pick(*link)) continue;
        std::pair<TimePoint, std::uint64_t> at;
        {
            std::scoped_lock lock(link->mutex_);
            at = {std::max(link->created_, link->last_inbound_), link->arrival_};
        }
        if (at < oldest_at) {
            oldest_at = at;
            oldest = link;
        }
    }
    return oldest;
}

std::shared_ptr<Link> LinkLayer::evictee_locked(const std::string& requester,
                                                bool among_equals) const {
    // The peer holding the most inbound links gives way when it holds clearly more than the
    // requester; else, for a peer's request, the least useful inbound link of anyone (one
    // still in its handshake, the oldest first, then the least recently active), so that a
    // full table has room for a newcomer even when every peer holds one.
    const std::string* holder = nullptr;
    std::size_t most = 0;
    for (const auto& [key, count] : impl_->inbound) {
        if (is_peer_share(key) && count > most) {
            most = count;
            holder = &key;
        }
    }
    // The margin of one avoids pointless swaps: if the requester holds 1, a peer with 3 gives one
    // up (3 > 2) but a peer with 2 does not. A requester that is itself the largest holder never
    // passes this test.
    if (holder != nullptr && most > count_of(impl_->inbound, requester) + 1) {
        const std::string key = *holder;
        return least_active_locked([&key](const Link& link) { return link.share_peer_ == key; });
    }
    if (!among_equals) return nullptr;
    // Reached for a peer's request only. The result can still be null when the table holds nothing
    // but outbound links, and link_request() then refuses.
    auto pending = least_active_locked([](const Link& link) { return link.holds_pending_; });
    if (pending) return pending;
    return least_active_locked([](const Link&) { return true; });
}

// Finds the first full share and the link in it that should go. Nullopt means either that no share
// is full or that a full one has no link to offer, as with a limit of zero; within_shares_locked()
// tells the two apart afterwards.
std::optional<std::pair<std::shared_ptr<Link>, std::string>> LinkLayer::share_evictee_locked(
    const std::string& peer, const std::string& prefix) const {
    struct Share {
        const ShareCounts& counts;
        const std::string& key;
        std::size_t max;
        bool pending;  // a pending request gives way to a pending one
        std::string_view name;
    };
    // Handshake shares come first because a pending link is counted among the inbound ones too, so
    // removing it frees a place in both.
    const Share shares[] = {
        {impl_->pending, peer, config_.max_pending_per_peer, true, "pending requests of its peer"},
        {impl_->pending, prefix, config_.max_pending_per_prefix, true,
         "pending requests of its network"},
        {impl_->inbound, peer, config_.max_inbound_per_peer, false, "inbound links of its peer"},
        {impl_->inbound, prefix, config_.max_inbound_per_prefix, false,
         "inbound links of its network"},
    };
    for (const auto& share : shares) {
        if (share.key.empty() || count_of(share.counts, share.key) < share.max) continue;
        // Compares addresses, not text: each entry refers to one of the two parameters, and this
        // tells which, and so which field of the links to match.
        const bool by_prefix = &share.key == &prefix;
        const std::string& key = share.key;
        const bool pending = share.pending;
        auto out = least_active_locked([&](const Link& link) {
            return (by_prefix ? link.share_prefix_ : link.share_peer_) == key &&
                   (!pending || link.holds_pending_);
        });
        if (!out) return std::nullopt;
        return std::make_pair(std::move(out),
                              fmt::format("the {} hold their {}", share.name, share.max));
    }
    return std::nullopt;
}

// A link already taken off the table closes (with LINKCLOSE when established).
void LinkLayer::evict(const std::shared_ptr<Link>& link) {
    // Expects the caller to have run forget_locked() already and to hold no lock. The remove()
    // inside closed() then finds nothing left to do.
    impl_->links_evicted.fetch_add(1, std::memory_order_relaxed);
    closed(*link, TeardownReason::Timeout, true);
}

// Every shown teardown ends here, and the first call wins. The state changes and the LINKCLOSE
// packet is built under the link's lock; sending, removal from the table and the event follow
// without it. The event comes last, so a handler finds the link already gone from the table.
void LinkLayer::closed(Link& link, TeardownReason reason, bool send_close) {
    std::optional<Packet> close_packet;
    std::shared_ptr<Interface> via;
    bool report = false;
    {
        std::scoped_lock lock(link.mutex_);
        if (link.status_ == LinkStatus::Closed) return;
        const bool established =
            link.status_ == LinkStatus::Active || link.status_ == LinkStatus::Stale;
        if (send_close && established && link.token_) {
            // LINKCLOSE carries the link id, encrypted; a pending link closes silently.
            Bytes data;
            data.reserve(crypto::Token::encrypted_size(truncated_hash_length));
            link.token_->encrypt(view(link.id_), crypto::random_array<16>(), data);
            close_packet =
                link_packet_of(link.id_, PacketType::Data, PacketContext::LinkClose, data);
            via = link.interface_.lock();
        }
        link.status_ = LinkStatus::Closed;
        link.reason_ = reason;
        // The one-time private key has no further use; link_proof() also checks for it before it
        // accepts a proof.
        link.ephemeral_.reset();
        // Outbound callers wait for success or failure; inbound users only knew of it once
        // it was established.
        report = link.initiator_ || link.established_reported_;
    }
    if (close_packet && via) (void)transport_.outbound(std::move(*close_packet), via, mtu);
    remove(link.id_);
    if (report) emit(link, LinkEvent::Kind::Closed);
}

// The accepting side of the handshake: check the request, agree on an MTU, derive the key, sign a
// proof, find a place in the table, send the proof. The link stays in Handshake until the opener
// shows that it has the key. Refusals are counted but not answered.
void LinkLayer::link_request(const Packet& packet, const std::shared_ptr<Destination>& destination,
                             const std::shared_ptr<Interface>& from) {
    ByteView data = packet.data();
    if ((data.size() != link_request_size &&
         data.size() != link_request_size + link_signalling_size) ||
        !destination->identity() || !destination->identity()->has_private_key()) {
        impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const LinkId id = link_id_of(packet);
    // Named variables, not a structured binding: the lambda below captures them.
    const auto shares = shares_of(from);
    const std::string& peer = shares.first;
    const std::string& prefix = shares.second;
    {
        // An early look, so that a repeated request costs no key exchange or signature. The lock
        // is dropped afterwards, which is why the same test is made again before the link is
        // entered.
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || impl_->links.count(id) != 0) {
            impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
    std::size_t link_mtu = mtu;
    if (data.size() > link_request_size) {
        const LinkSignalling asked = parse_link_signalling(data.subspan(link_request_size));
        if (asked.mode != link_mode_aes256_cbc) {
            impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::size_t ours = config_.mtu_discovery && from ? link_mtu_of(*from) : mtu;
        // The smaller of what was asked and what our interface carries, but at least the base MTU:
        // asked 262144 on an interface of 8192 gives 8192. The inner max keeps the upper bound
        // from falling below the lower one, which std::clamp does not allow.
        link_mtu = std::clamp(asked.mtu, mtu, std::max(ours, mtu));
    }
    const X25519Key peer_key = take<half_key_size>(data);
    auto ephemeral = crypto::X25519PrivateKey::generate();
    auto shared = ephemeral.exchange(peer_key);
    if (!shared) {
        impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const Identity& identity = *destination->identity();
    const auto signing_key = identity.signing_public_key();
    const auto signalling = link_signalling_bytes(link_mtu);
    // The opener rebuilds exactly this sequence in link_proof(). The agreed signalling is covered
    // by the signature, so a changed MTU makes the check fail.
    auto signature = identity.sign(
        join({view(id), view(ephemeral.public_key()), view(signing_key), view(signalling)}));
    if (!signature) {
        impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    Bytes proof_data;
    proof_data.reserve(link_proof_size + link_signalling_size);
    // Sent as signature, exchange key, signalling. The signing key is signed above but not sent,
    // since the opener already has it from the destination's identity.
    proof_data.insert(proof_data.end(), signature->begin(), signature->end());
    proof_data.insert(proof_data.end(), ephemeral.public_key().begin(),
                      ephemeral.public_key().end());
    proof_data.insert(proof_data.end(), signalling.begin(), signalling.end());

    // No other thread can see the link until it is in the table, so its fields are filled in
    // without its lock.
    auto link = std::make_shared<Link>(Link::Passkey{}, false, id, destination->hash());
    link->layer_ = weak_from_this();
    link->status_ = LinkStatus::Handshake;
    link->token_ = derive_token(*shared, id);
    link->local_ = destination;
    link->peer_signing_key_ = take<32>(data.subspan(half_key_size));
    link->mtu_ = link_mtu;
    link->interface_ = from;
    link->interface_key_ = from.get();
    // Stored after token_ and interface_key_, both of which link_data() reads without a lock once
    // it has seen this flag.
    link->keyed_.store(true, std::memory_order_release);
    link->hops_ = packet.hops();
    link->created_ = transport_.config().clock.now();
    std::vector<std::pair<std::shared_ptr<Link>, std::string>> evicted;  // with the reason
    const bool taken = [&] {
        // In the table before the proof leaves, so that the RTT packet finds it.
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || impl_->links.count(id) != 0) return false;
        // A full share makes room inside itself: behind a hub every peer of the hub shares
        // one, so refusing would let one of them lock the others out.
        for (int share = 0; share < 4; ++share) {  // each full share gives one place
            auto out = share_evictee_locked(peer, prefix);
            if (!out) break;
            // Each eviction is taken off the table at once so that the next round sees the lowered
            // counts. Closing must wait until the lock is released, so the links are collected
            // along with the reason.
            forget_locked(*out->first);
            evicted.push_back(std::move(*out));
        }
        // Still full when a share had nothing to give up; the request is then refused.
        if (!within_shares_locked(peer, prefix)) return false;
        if (impl_->links.size() >= config_.max_links) {
            auto out = evictee_locked(peer, true);
            if (!out) return false;
            forget_locked(*out);
            auto why = fmt::format("all {} places of the link table are taken", config_.max_links);
            evicted.emplace_back(std::move(out), std::move(why));
        }
        // Share keys are recorded on the link with the counts they raise, under one lock, so that
        // forget_locked() can later lower the same entries.
        link->share_peer_ = peer;
        link->share_prefix_ = prefix;
        link->holds_pending_ = true;
        count_up(impl_->pending, peer);
        count_up(impl_->pending, prefix);
        count_up(impl_->inbound, peer);
        count_up(impl_->inbound, prefix);
        link->arrival_ = ++impl_->arrivals;
        impl_->links.emplace(id, link);
        return true;
    }();
    // Those taken off the table close, whatever became of the request.
    for (const auto& [out, why] : evicted) {
        evict(out);
        if (config_.notice) {
            config_.notice(
                fmt::format("Links: closed link {} to make room for a request from {}: {}",
                            to_hex(view(out->id_)), shown_peer(from), why));
        }
    }
    if (!taken) {
        // The new link never entered the table, so dropping the pointer is all the cleanup. Links
        // evicted on the way stay closed.
        impl_->requests_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    (void)transport_.outbound(
        link_packet_of(id, PacketType::Proof, PacketContext::LrProof, proof_data), from, mtu);
}

// Sorts packets that arrive for a link id. Proofs go by context to the handshake or to the packet
// proof check, data goes to link_data(), and other types or unknown ids are counted as dropped.
void LinkLayer::link_packet(const Packet& packet, const std::shared_ptr<Interface>& from) {
    auto link = find(packet.destination());
    if (!link) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (packet.type() == PacketType::Proof) {
        if (packet.context() == PacketContext::LrProof) {
            link_proof(link, packet, from);
        } else {
            packet_proof(*link, packet, from);
        }
        return;
    }
    if (packet.type() != PacketType::Data) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    link_data(link, packet, from);
}

Clock::time_point LinkLayer::now() const { return transport_.config().clock.now(); }

// For small control packets, hence the base MTU. Takes the link's lock, so it must be called
// without it. If the interface is gone the packet is silently discarded.
void LinkLayer::send_on_link(Link& link, Packet packet) {
    std::shared_ptr<Interface> via;
    {
        std::scoped_lock lock(link.mutex_);
        via = link.interface_.lock();
        link.last_outbound_ = now();
    }
    if (via) (void)transport_.outbound(std::move(packet), via, mtu);
}

// Any inbound packet that checks out keeps the link alive and revives a stale one; it is
// useful work, so it keeps the peer's connection too.
void LinkLayer::mark_inbound(Link& link) {
    std::shared_ptr<Interface> via;
    {
        std::scoped_lock lock(link.mutex_);
        via = note_inbound_locked(link);
    }
    if (via) via->heard_packet();
}

// The caller holds the link's lock and must call heard_packet() on the returned interface only
// after releasing it. Of the states only Stale changes, so this cannot activate a handshake or
// reopen a closed link.
std::shared_ptr<Interface> LinkLayer::note_inbound_locked(Link& link) {
    link.last_inbound_ = now();
    if (link.status_ == LinkStatus::Stale) link.status_ = LinkStatus::Active;
    return link.interface_.lock();
}

// Completes the handshake on the opening side. Nothing on the link changes before the signature
// and the key exchange have succeeded, so a bad proof leaves it Pending and a good one can still
// follow until tick() times it out.
void LinkLayer::link_proof(const std::shared_ptr<Link>& link, const Packet& packet,
                           const std::shared_ptr<Interface>& from) {
    ByteView data = packet.data();
    if (!link->initiator_ ||
        (data.size() != link_proof_size && data.size() != link_proof_size + link_signalling_size)) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::optional<Packet> rtt_packet;
    {
        std::scoped_lock lock(link->mutex_);
        if (link->status_ != LinkStatus::Pending || !link->ephemeral_) return;  // a copy
        std::size_t confirmed = mtu;
        if (data.size() > link_proof_size) {
            const LinkSignalling signalled = parse_link_signalling(data.subspan(link_proof_size));
            if (signalled.mode != link_mode_aes256_cbc) return;
            // The responder may lower what we asked for, never raise it.
            confirmed = std::clamp(signalled.mtu, mtu, link->requested_mtu_);
        }
        const X25519Key peer_key = take<half_key_size>(data.subspan(signature_length));
        // The same order as signed by link_request(). Our known signing key for the destination is
        // used, not one from the packet; without signalling the last part is empty.
        const Bytes signed_data =
            join({view(link->id_), view(peer_key), view(link->peer_signing_key_),
                  data.subspan(link_proof_size)});
        if (!crypto::ed25519_verify(link->peer_signing_key_, signed_data,
                                    data.first(signature_length))) {
            impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        auto shared = link->ephemeral_->exchange(peer_key);
        if (!shared) return;
        const TimePoint at = now();
        link->token_ = derive_token(*shared, link->id_);
        link->ephemeral_.reset();
        link->mtu_ = confirmed;
        link->status_ = LinkStatus::Active;
        // The time from building the request to handling the proof, so a request made at 10.0 s
        // and proved at 10.4 s gives 0.4 s. It sets the keep-alive rate and is reported to the
        // other side.
        link->rtt_ = at - link->created_;
        link->activated_ = link->last_inbound_ = link->last_outbound_ = at;
        // The link is bound to the interface that brought the proof. From now on link_data() and
        // packet_proof() ignore packets for it from elsewhere.
        link->interface_ = from;
        link->interface_key_ = from.get();
        link->keyed_.store(true, std::memory_order_release);
        link->established_reported_ = true;
        Bytes encrypted;
        link->token_->encrypt(pack_rtt(seconds(link->rtt_)), crypto::random_array<16>(), encrypted);
        rtt_packet = link_packet_of(link->id_, PacketType::Data, PacketContext::Lrrtt, encrypted);
    }
    if (from) {
        from->heard_packet();  // a proof signed by the destination
        (void)transport_.outbound(std::move(*rtt_packet), from, mtu);
    }
    // Emitted after the RTT packet has been handed over, so that data a handler sends at once
    // comes behind it.
    emit(*link, LinkEvent::Kind::Established);
}

void LinkLayer::packet_proof(Link& link, const Packet& packet,
                             const std::shared_ptr<Interface>& from) {
    ByteView data = packet.data();
    std::array<std::uint8_t, 32> key{};
    {
        std::scoped_lock lock(link.mutex_);
        if (link.status_ == LinkStatus::Closed || from.get() != link.interface_key_) return;
        // The key is copied so that the signature check runs outside the lock.
        key = link.peer_signing_key_;
    }
    // Link packet proofs are always explicit: packet hash ‖ signature.
    if (data.size() != explicit_proof_length ||
        !crypto::ed25519_verify(key, data.first(hash_length), data.subspan(hash_length))) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    mark_inbound(link);
}

void LinkLayer::link_data(const std::shared_ptr<Link>& link, const Packet& packet,
                          const std::shared_ptr<Interface>& from) {
    // Key and interface are checked without the link's lock, which keeps the bulk path cheap.
    // Ordinary data branches off here; the remaining contexts check the link's state first, and
    // those that are not encrypted are dealt with before decryption is tried.
    const crypto::Token* token = link->keyed_token();
    if (!token || from.get() != link->interface_key_) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const PacketContext context = packet.context();
    if (context == PacketContext::None) {
        link_payload(link, packet, *token);
        return;
    }
    bool handshake = false;
    {
        std::scoped_lock lock(link->mutex_);
        if (link->status_ == LinkStatus::Closed || link->status_ == LinkStatus::Pending) {
            impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        handshake = link->status_ == LinkStatus::Handshake;
    }
    ByteView data = packet.data();
    switch (context) {
    case PacketContext::Keepalive:
        if (data.size() != 1) break;
        // Keep-alives are one-sided: the opener asks and the accepting side answers. Each role
        // reacts only to the byte meant for it.
        if (!link->initiator_ && data[0] == keepalive_request) {
            mark_inbound(*link);
            const std::uint8_t reply = keepalive_reply;
            send_on_link(*link, link_packet_of(link->id_, PacketType::Data,
                                               PacketContext::Keepalive, ByteView(&reply, 1)));
        } else if (link->initiator_ && data[0] == keepalive_reply) {
            // A request that reaches the initiator refreshes nothing.
            mark_inbound(*link);
        }
        return;
    case PacketContext::Resource:
    case PacketContext::CacheRequest:
        // Not encrypted by the link; we take part in neither, but it is traffic.
        mark_inbound(*link);
        return;
    default: break;
    }

    Bytes plaintext;
    if (!token->decrypt(data, plaintext)) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    switch (context) {
    case PacketContext::Lrrtt: {
        if (link->initiator_) return;
        auto reported = unpack_rtt(plaintext);
        if (!reported) {
            // The initiator's RTT must decode, or the link is torn down.
            closed(*link, TeardownReason::InitiatorClosed, false);
            return;
        }
        // A repeated RTT packet on an active link skips this and merely counts as traffic, so the
        // RTT is not replaced.
        if (handshake) (void)activate(*link, reported);
        mark_inbound(*link);
        return;
    }
    case PacketContext::LinkClose:
        // The encrypted body must repeat the link's id; otherwise the packet is ignored and the
        // link stays open.
        if (plaintext.size() == truncated_hash_length &&
            std::equal(plaintext.begin(), plaintext.end(), link->id_.begin())) {
            closed(*link,
                   link->initiator_ ? TeardownReason::DestinationClosed
                                    : TeardownReason::InitiatorClosed,
                   false);
        }
        return;
    case PacketContext::LinkIdentify: {
        // Only the opener can identify itself. The body is its public key followed by a signature
        // over link id and key, so a signature made for one link does not verify on another.
        if (link->initiator_ || plaintext.size() != key_size + signature_length) return;
        ByteView public_key = ByteView(plaintext).first(key_size);
        auto identity = Identity::from_public_key(public_key);
        if (!identity || !identity->verify(ByteView(plaintext).subspan(key_size),
                                           join({view(link->id_), public_key}))) {
            impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        const std::string share = "identity/" + identity->hex_hash();
        {
            std::scoped_lock lock(link->mutex_);
            link->remote_identity_ = std::move(*identity);
        }
        mark_inbound(*link);
        std::shared_ptr<Link> surplus;
        {
            std::scoped_lock lock(impl_->mutex);
            // A link that has left the table must not be counted, since nothing would lower the
            // count again. The test for an empty share key means that a link which identifies
            // itself repeatedly is counted once.
            auto found = impl_->links.find(link->id_);
            if (found == impl_->links.end() || found->second != link ||
                !link->share_identity_.empty()) {
                return;
            }
            link->share_identity_ = share;
            count_up(impl_->inbound, share);
            // The link that just identified itself stays and another one of the same identity
            // goes: with a limit of 4, the fifth pushes out the least active of the other four.
            if (count_of(impl_->inbound, share) > config_.max_inbound_per_identity) {
                surplus = least_active_locked([&](const Link& other) {
                    return &other != link.get() && other.share_identity_ == share;
                });
                if (surplus) forget_locked(*surplus);
            }
        }
        if (surplus) evict(surplus);
        return;
    }
    default:
        // Requests, channels and resources of reference peers: traffic we do not serve.
        mark_inbound(*link);
        return;
    }
}

// Link data, the bulk of the traffic: decrypted first, then checked and noted under the link's
// lock once.
void LinkLayer::link_payload(const std::shared_ptr<Link>& link, const Packet& packet,
                             const crypto::Token& token) {
    Bytes plaintext;
    if (!token.decrypt(packet.data(), plaintext)) {
        impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    bool handshake = false;
    std::shared_ptr<Interface> via;
    {
        std::scoped_lock lock(link->mutex_);
        if (link->status_ == LinkStatus::Closed) {
            impl_->packets_dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        handshake = link->status_ == LinkStatus::Handshake;
        if (!handshake) via = note_inbound_locked(*link);
    }
    // Data that decrypts proves that the opener has the key, so it ends the handshake even if the
    // RTT packet was lost or comes later. With no reported value the RTT is our own measurement.
    if (handshake) {
        if (!activate(*link, std::nullopt)) return;
        mark_inbound(*link);
    } else if (via) {
        via->heard_packet();
    }
    // Asked before the event, because the plaintext is moved into it afterwards. Only the
    // accepting side proves, as it alone has the destination's identity here.
    if (!link->initiator_ && link->local_ && link->local_->should_prove(plaintext)) {
        prove(*link, packet);
    }
    emit(*link, LinkEvent::Kind::Data, std::move(plaintext));
}

// Responder: Handshake → Active, once. True when this call did it.
bool LinkLayer::activate(Link& link, std::optional<double> reported_rtt) {
    {
        std::scoped_lock lock(link.mutex_);
        // Tested and changed under one lock, so of two packets arriving together one activates the
        // link and the event goes out once.
        if (link.status_ != LinkStatus::Handshake) return false;
        const TimePoint at = now();
        Clock::duration rtt = at - link.created_;
        // The larger value wins: 0.2 s measured here and 0.5 s reported gives 0.5 s, so the
        // keep-alive follows the slower view.
        if (reported_rtt) rtt = std::max(rtt, from_seconds(*reported_rtt));
        link.rtt_ = rtt;
        link.status_ = LinkStatus::Active;
        link.activated_ = link.last_inbound_ = at;
        link.established_reported_ = true;
    }
    // Outside the link's lock, because it takes the table's mutex. The link stops counting as
    // pending but remains in the inbound counts.
    release_pending(link);
    emit(link, LinkEvent::Kind::Established);
    return true;
}

// Signs the packet's hash with the destination's key, which the opener holds as peer_signing_key_
// and uses in packet_proof(). Requires link.local_ to be set; if signing fails, no proof is sent.
void LinkLayer::prove(Link& link, const Packet& packet) {
    auto signature = link.local_->identity()->sign(view(packet.hash()));
    if (!signature) return;
    const Bytes data = join({view(packet.hash()), view(*signature)});
    send_on_link(link, link_packet_of(link.id_, PacketType::Proof, PacketContext::None, data));
}

// Grows in proportion to the RTT and reaches keepalive_max at keepalive_max_rtt. If those were 360
// s and 2 s, the factor would be 180 and an RTT of 0.5 s would give 90 s. The result is then held
// between the configured minimum and maximum.
Clock::duration LinkLayer::keepalive_interval(Clock::duration rtt) const {
    const double factor = seconds(config_.keepalive_max) / seconds(config_.keepalive_max_rtt);
    const auto interval = from_seconds(seconds(rtt) * factor);
    return std::clamp<Clock::duration>(interval, config_.keepalive_min, config_.keepalive_max);
}

// Decides for each link under its lock what is due, then acts with the lock released, because
// closed() and send_on_link() take it themselves. At most one action is carried out per link and
// tick.
void LinkLayer::tick() {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped) return;
    }
    const TimePoint at = now();
    for (const auto& link : links()) {
        enum class Action { None, Keepalive, KeepaliveReply, Close, CloseQuietly } action =
            Action::None;
        {
            std::scoped_lock lock(link->mutex_);
            const auto hops = std::max<int>(1, link->hops_);
            switch (link->status_) {
            case LinkStatus::Pending:
                // The time allowed grows with the distance: with 5 s for the first hop and 6 s per
                // hop, three hops get 23 s from creation. Handshake below uses the same rule.
                if (at >= link->created_ + config_.first_hop_timeout +
                              config_.establishment_timeout_per_hop * hops) {
                    action = Action::CloseQuietly;
                }
                break;
            case LinkStatus::Handshake:
                if (at >= link->created_ + config_.first_hop_timeout +
                              config_.establishment_timeout_per_hop * hops) {
                    action = Action::CloseQuietly;
                }
                break;
            case LinkStatus::Active:
            case LinkStatus::Stale: {
                // Without an interface there is nothing to send a LINKCLOSE through, so the link
                // closes quietly.
                if (link->interface_.expired()) {
                    action = Action::CloseQuietly;
                    break;
                }
                const auto keepalive = keepalive_interval(link->rtt_);
                const auto stale_time = keepalive * config_.stale_factor;
                auto via = link->interface_.lock();
                if (via && via->is_reading_held()) {
                    // Its packets may wait unread behind a consumer without room: the link is
                    // not stale for that, and its peer hears from us meanwhile.
                    link->last_inbound_ = at;
                    if (link->status_ == LinkStatus::Stale) link->status_ = LinkStatus::Active;
                    // An unrequested reply, because the opener's request may be among the unread
                    // packets. It counts as inbound traffic there, and last_keepalive_ limits it
                    // to one per interval.
                    if (!link->initiator_ && at - link->last_keepalive_ >= keepalive) {
                        link->last_keepalive_ = at;
                        action = Action::KeepaliveReply;
                        break;
                    }
                }
                // Silence for stale_factor intervals makes the link stale: 20 s for an interval of
                // 10 s and a factor of 2. It closes only after the grace time and four more RTTs,
                // and an inbound packet that checks out before then makes it active again.
                if (link->status_ == LinkStatus::Active && at - link->last_inbound_ >= stale_time) {
                    link->status_ = LinkStatus::Stale;
                    link->stale_since_ = at;
                } else if (link->status_ == LinkStatus::Stale &&
                           at >= link->stale_since_ + config_.stale_grace + 4 * link->rtt_) {
                    action = Action::Close;
                    break;
                }
                // The opener probes when either direction has been idle for an interval, at most
                // once per interval. A link that has just become stale also gets here, so it is
                // still probed during its grace time.
                if (link->initiator_ &&
                    (at - link->last_inbound_ >= keepalive ||
                     at - link->last_outbound_ >= keepalive) &&
                    at - link->last_keepalive_ >= keepalive) {
                    link->last_keepalive_ = at;
                    action = Action::Keepalive;
                }
                break;
            }
            case LinkStatus::Closed: break;
            }
        }
        switch (action) {
        case Action::None: break;
        case Action::Keepalive: {
            const std::uint8_t request = keepalive_request;
            send_on_link(*link, link_packet_of(link->id_, PacketType::Data,
                                               PacketContext::Keepalive, ByteView(&request, 1)));
            break;
        }
        case Action::KeepaliveReply: {
            const std::uint8_t reply = keepalive_reply;
            send_on_link(*link, link_packet_of(link->id_, PacketType::Data,
                                               PacketContext::Keepalive, ByteView(&reply, 1)));
            break;
        }
        case Action::Close: closed(*link, TeardownReason::Timeout, true); break;
        case Action::CloseQuietly: closed(*link, TeardownReason::Timeout, false); break;
        }
    }
}

// Arms one wait, whose handler runs tick() and arms the next. The interval counts from the end of
// a tick, so ticks of this chain do not overlap. The chain ends when the wait is cancelled, the
// timer is taken away or the layer is gone.
void LinkLayer::arm_timer(std::chrono::milliseconds interval) {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || !impl_->timer) return;
        current = impl_->timer;
    }
    current->expires_after(interval);
    // A weak reference, so that a waiting timer does not keep the layer alive.
    std::weak_ptr<LinkLayer> weak = weak_from_this();
    current->async_wait([weak, interval](const boost::system::error_code& ec) {
        if (ec) return;
        auto layer = weak.lock();
        if (!layer) return;
        layer->tick();
        layer->arm_timer(interval);
    });
}

void LinkLayer::start(const boost::asio::any_io_executor& executor,
                      std::chrono::milliseconds interval) {
    {
        std::scoped_lock lock(impl_->mutex);
        if (impl_->stopped || impl_->timer) return;
        // The strand keeps the wait's handler and the cancel posted by stop() from running at the
        // same time. A second start() leaves the running timer alone.
        impl_->timer = std::make_shared<asio::steady_timer>(asio::make_strand(executor));
    }
    arm_timer(interval);
}

// Ends the ticking but closes no links. Taking the timer out first means a handler already running
// cannot arm it again after this point; a second call finds nothing to cancel.
void LinkLayer::stop() {
    std::shared_ptr<asio::steady_timer> current;
    {
        std::scoped_lock lock(impl_->mutex);
        current = std::move(impl_->timer);
    }
    // The handler holds its own reference, so the timer lives until the cancel has run even if the
    // layer is destroyed meanwhile.
    if (current) asio::post(current->get_executor(), [current] { current->cancel(); });
}

// Final, unlike stop(): with the flag set no new link is opened or accepted. The lock is released
// before stop(), which takes the same mutex.
void LinkLayer::transport_stopped() {
    {
        std::scoped_lock lock(impl_->mutex);
        impl_->stopped = true;
    }
    stop();
}

// The counters are read one by one while traffic may go on, so the figures need not belong to a
// single moment. Only the table's size needs the lock.
LinkLayer::Stats LinkLayer::stats() const {
    Stats stats;
    stats.requests_refused = impl_->requests_refused.load();
    stats.packets_dropped = impl_->packets_dropped.load();
    stats.links_evicted = impl_->links_evicted.load();
    std::scoped_lock lock(impl_->mutex);
    stats.links = impl_->links.size();
    return stats;
}

}  // namespace vesk::rns
