#include "mesh/zmp.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/utf8.h"

namespace vesk::mesh {

namespace {

// Storage reserved ahead of a list's elements, whatever count the input declares.
constexpr std::size_t max_reserve_bytes = 1 << 20;

constexpr std::size_t u64_size = 8;
constexpr std::size_t text_size(std::string_view text) { return u64_size + text.size(); }
constexpr std::size_t block_size(ByteView block) { return u64_size + block.size(); }

// Appends into a buffer reserved at its exact size beforehand: one allocation, and no zero fill
// of bytes that are written over at once.
class Writer {
public:
    explicit Writer(std::size_t size) : size_(size) { out_.reserve(size); }

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value) { little_endian<2>(value); }
    void u32(std::uint32_t value) { little_endian<4>(value); }
    void u64(std::uint64_t value) { little_endian<8>(value); }
    void i64(std::int64_t value) { u64(static_cast<std::uint64_t>(value)); }
    void boolean(bool value) { u8(value ? 1 : 0); }
    void text(std::string_view text) {
        u64(text.size());
        raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void block(ByteView block) {
        u64(block.size());
        raw(block.data(), block.size());
    }

    Bytes finish() {
        if (out_.size() != size_) throw std::logic_error("zmp: encoded size mismatch");
        return std::move(out_);
    }

private:
    template <std::size_t N>
    void little_endian(std::uint64_t value) {
        std::array<std::uint8_t, N> bytes;
        for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
        raw(bytes.data(), N);
    }
    void raw(const std::uint8_t* data, std::size_t size) {
        out_.insert(out_.end(), data, data + size);
    }

    std::size_t size_;
    Bytes out_;
};

// Reads fields in order. The first failure sticks: later reads give zero values and the caller
// checks ok() once at the end.
class Reader {
public:
    explicit Reader(ByteView input) : at_(input.data()), left_(input.size()) {}

    bool ok() const { return !error_; }
    const DecodeError& error() const { return *error_; }

    std::uint8_t u8() { return static_cast<std::uint8_t>(little_endian<1>()); }
    std::uint16_t u16() { return static_cast<std::uint16_t>(little_endian<2>()); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(little_endian<4>()); }
    std::uint64_t u64() { return little_endian<8>(); }
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }

    bool boolean() {
        const std::uint8_t byte = u8();
        if (byte > 1) fail(DecodeError::invalid_value(byte, "a boolean 0 or 1"));
        return byte == 1;
    }

    // An enumeration index below `count`.
    std::uint32_t index(std::uint32_t count) {
        const std::uint32_t value = u32();
        if (ok() && value >= count) {
            fail(
                DecodeError::invalid_value(value, fmt::format("variant index 0 <= i < {}", count)));
            return 0;
        }
        return value;
    }

    std::string text() {
        const std::uint64_t n = u64();
        if (!ok()) return {};
        if (n > left_) {
            fail(DecodeError::unexpected_end());
            return {};
        }
        const auto size = static_cast<std::size_t>(n);
        if (!core::valid_utf8(ByteView(at_, size))) {
            fail(DecodeError::invalid_utf8());
            return {};
        }
        std::string text(reinterpret_cast<const char*>(at_), size);
        skip(size);
        return text;
    }

    Bytes block() {
        const std::uint64_t n = u64();
        if (!ok()) return {};
        if (n > left_) {
            fail(DecodeError::unexpected_end());
            return {};
        }
        const auto size = static_cast<std::size_t>(n);
        Bytes block(at_, at_ + size);
        skip(size);
        return block;
    }

    // A list's count, refused at once when the input cannot hold that many elements of at least
    // `min_element_size` bytes each; `list` gets room for at most 1 MiB of elements.
    template <typename T>
    std::uint64_t list_count(std::vector<T>& list, std::size_t min_element_size) {
        const std::uint64_t count = u64();
        if (!ok()) return 0;
        if (count > left_ / min_element_size) {
            fail(DecodeError::unexpected_end());
            return 0;
        }
        list.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(count, max_reserve_bytes / sizeof(T))));
        return count;
    }

    void fail(DecodeError error) {
        if (!error_) error_ = std::move(error);
        left_ = 0;
    }

private:
    template <std::size_t N>
    std::uint64_t little_endian() {
        if (error_) return 0;
        if (N > left_) {
            fail(DecodeError::unexpected_end());
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < N; ++i) value |= static_cast<std::uint64_t>(at_[i]) << (8 * i);
        skip(N);
        return value;
    }
    void skip(std::size_t n) {
        at_ += n;
        left_ -= n;
    }

    const std::uint8_t* at_;
    std::size_t left_;
    std::optional<DecodeError> error_;
};

template <typename T, typename Read>
Decoded<T> decode(ByteView bytes, Read read) {
    Reader reader(bytes);
    T value{};
    read(reader, value);
    if (!reader.ok()) return unexpected(reader.error());
    return value;
}

// --- SipHash ---

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

template <int CompressionRounds, int FinalRounds>
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    void write(const std::uint8_t* data, std::size_t n) {
        length_ += n;
        std::size_t i = 0;
        while (tail_count_ != 0 && i < n) {
            push_tail(data[i++]);
        }
        for (; n - i >= 8; i += 8) {
            std::uint64_t m = 0;
            for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
            compress(m);
        }
        for (; i < n; ++i) push_tail(data[i]);
    }

    std::uint64_t finish() const {
        SipHasher h = *this;
        const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | h.tail_;
        h.compress(last);
        h.v2_ ^= 0xff;
        for (int r = 0; r < FinalRounds; ++r) h.round();
        return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
    }

private:
    void push_tail(std::uint8_t byte) {
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_count_);
        if (++tail_count_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_count_ = 0;
        }
    }
    void compress(std::uint64_t m) {
        v3_ ^= m;
        for (int r = 0; r < CompressionRounds; ++r) round();
        v0_ ^= m;
    }
    void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;
    int tail_count_ = 0;
    std::uint64_t length_ = 0;
};

using BloomHasher = SipHasher<1, 3>;

// The hasher after the item's bytes and the 0xFF separator; each probe continues from a copy.
BloomHasher bloom_prefix(std::string_view item) {
    BloomHasher h(0, 0);
    h.write(reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
    const std::uint8_t separator = 0xFF;
    h.write(&separator, 1);
    return h;
}

std::uint64_t bloom_hash(const BloomHasher& prefix, std::uint32_t probe) {
    BloomHasher h = prefix;
    const std::array<std::uint8_t, 4> index{
        static_cast<std::uint8_t>(probe), static_cast<std::uint8_t>(probe >> 8),
        static_cast<std::uint8_t>(probe >> 16), static_cast<std::uint8_t>(probe >> 24)};
    h.write(index.data(), index.size());
    return h.finish();
}

std::uint64_t bloom_bit(const BloomHasher& prefix, std::uint32_t probe, std::uint64_t bit_count) {
    return bloom_hash(prefix, probe) % bit_count;
}

// --- record bodies, shared by nesting records ---

std::size_t state_size(const CRDTPlayerState& s) {
    return text_size(s.key) + text_size(s.value) + 4 + 8;
}
constexpr std::size_t min_state_size = 8 + 8 + 4 + 8;

void write_state(Writer& w, const CRDTPlayerState& s) {
    w.text(s.key);
    w.text(s.value);
    w.u32(s.reserved);
    w.i64(s.last_updated);
}
void read_state(Reader& r, CRDTPlayerState& s) {
    s.key = r.text();
    s.value = r.text();
    s.reserved = r.u32();
    s.last_updated = r.i64();
}

std::size_t bloom_size(const SimpleBloom& b) { return block_size(b.bits) + 4; }
void write_bloom(Writer& w, const SimpleBloom& b) {
    w.block(b.bits);
    w.u32(b.probe_count);
}
void read_bloom(Reader& r, SimpleBloom& b) {
    b.bits = r.block();
    b.probe_count = r.u32();
    if (r.ok() && b.probe_count > SimpleBloom::max_probe_count) {
        r.fail(DecodeError::invalid_value(
            b.probe_count,
            fmt::format("a probe count 0 <= k <= {}", SimpleBloom::max_probe_count)));
    }
}

std::size_t capabilities_size(const ResourceCapabilities& c) {
    std::size_t size = text_size(c.cpu_model) + 2 + 4 + 4 + 4 + text_size(c.gpu_name) + 4 + 4 + 4 +
                       u64_size + 4 + text_size(c.arch) + text_size(c.os);
    for (const auto& port : c.serial_ports) size += text_size(port);
    return size;
}
void write_capabilities(Writer& w, const ResourceCapabilities& c) {
    w.text(c.cpu_model);
    w.u16(c.cpu_cores);
    w.u32(c.cpu_mhz);
    w.u32(c.ram_total_mb);
    w.u32(c.ram_available_mb);
    w.text(c.gpu_name);
    w.u32(c.gpu_memory_mb);
    w.u32(c.disk_total_gb);
    w.u32(c.disk_available_gb);
    w.u64(c.serial_ports.size());
    for (const auto& port : c.serial_ports) w.text(port);
    w.u32(c.network_mbps);
    w.text(c.arch);
    w.text(c.os);
}
void read_capabilities(Reader& r, ResourceCapabilities& c) {
    c.cpu_model = r.text();
    c.cpu_cores = r.u16();
    c.cpu_mhz = r.u32();
    c.ram_total_mb = r.u32();
    c.ram_available_mb = r.u32();
    c.gpu_name = r.text();
    c.gpu_memory_mb = r.u32();
    c.disk_total_gb = r.u32();
    c.disk_available_gb = r.u32();
    const std::uint64_t ports = r.list_count(c.serial_ports, u64_size);
    for (std::uint64_t i = 0; i < ports && r.ok(); ++i) c.serial_ports.push_back(r.text());
    c.network_mbps = r.u32();
    c.arch = r.text();
    c.os = r.text();
}

constexpr std::array<std::string_view, resource_type_count> resource_display_texts{
    "Compute", "GPU", "Storage", "Serial Console", "Bare Metal", "Network Port", "Docker"};
constexpr std::array<std::string_view, resource_type_count> resource_debug_names{
    "Compute", "GPU", "Storage", "SerialConsole", "BareMetal", "NetworkPort", "Docker"};

// The body of a tunnel command after its index.
struct CommandBodySize {
    std::size_t operator()(const TunnelConnect& c) const { return text_size(c.host) + 2; }
    std::size_t operator()(const TunnelConnected&) const { return 0; }
    std::size_t operator()(const TunnelConnectFailed& c) const { return text_size(c.reason); }
    std::size_t operator()(const TunnelData& c) const { return block_size(c.data); }
    std::size_t operator()(const TunnelIpPacket& c) const { return block_size(c.packet); }
    std::size_t operator()(const TunnelClose&) const { return 0; }
};
struct CommandBodyWriter {
    Writer& w;
    void operator()(const TunnelConnect& c) const {
        w.text(c.host);
        w.u16(c.port);
    }
    void operator()(const TunnelConnected&) const {}
    void operator()(const TunnelConnectFailed& c) const { w.text(c.reason); }
    void operator()(const TunnelData& c) const { w.block(c.data); }
    void operator()(const TunnelIpPacket& c) const { w.block(c.packet); }
    void operator()(const TunnelClose&) const {}
};

}  // namespace

// --- DecodeError ---

DecodeError DecodeError::unexpected_end() {
    return {Kind::UnexpectedEnd, "unexpected end of input"};
}
DecodeError DecodeError::invalid_value(std::uint64_t value, std::string_view expected) {
    return {Kind::InvalidValue, fmt::format("invalid value: {}, expected {}",
                                            fmt::format("integer `{}`", value), expected)};
}
DecodeError DecodeError::invalid_utf8() { return {Kind::InvalidUtf8, "invalid UTF-8 in text"}; }

// --- Envelope ---

Bytes Envelope::to_bytes() const {
    Writer w(1 + 4 + block_size(payload));
    w.u8(version);
    w.u32(static_cast<std::uint32_t>(message_type));
    w.block(payload);
    return w.finish();
}

Decoded<Envelope> Envelope::from_bytes(ByteView bytes) {
    return decode<Envelope>(bytes, [](Reader& r, Envelope& e) {
        e.version = r.u8();
        e.message_type = static_cast<MessageType>(r.index(message_type_count));
        e.payload = r.block();
    });
}

// --- sync and trust payloads ---

std::size_t SyncStatePayload::encoded_size() const {
    std::size_t size = text_size(origin) + u64_size;
    for (const auto& s : states) size += state_size(s);
    return size;
}

Bytes SyncStatePayload::to_bytes() const {
    Writer w(encoded_size());
    w.text(origin);
    w.u64(states.size());
    for (const auto& s : states) write_state(w, s);
    return w.finish();
}

Decoded<SyncStatePayload> SyncStatePayload::from_bytes(ByteView bytes) {
    return decode<SyncStatePayload>(bytes, [](Reader& r, SyncStatePayload& p) {
        p.origin = r.text();
        const std::uint64_t count = r.list_count(p.states, min_state_size);
        for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
            read_state(r, p.states.emplace_back());
        }
    });
}

SimpleBloom::SimpleBloom(std::size_t byte_count, std::uint32_t probes)
    : bits(byte_count, 0), probe_count(probes) {}

void SimpleBloom::insert(std::string_view item) {
    if (bits.empty()) return;  // no bit to set; such a filter contains everything anyway
    const std::uint64_t bit_count = static_cast<std::uint64_t>(bits.size()) * 8;
    const auto prefix = bloom_prefix(item);
    for (std::uint32_t i = 0; i < probe_count; ++i) {
        const std::uint64_t bit = bloom_bit(prefix, i, bit_count);
        bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
}

bool SimpleBloom::contains(std::string_view item) const {
    if (probe_count == 0 || bits.empty()) return true;
    const std::uint64_t bit_count = static_cast<std::uint64_t>(bits.size()) * 8;
    const auto prefix = bloom_prefix(item);
    for (std::uint32_t i = 0; i < probe_count; ++i) {
        const std::uint64_t bit = bloom_bit(prefix, i, bit_count);
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return false;
    }
    return true;
}

std::uint64_t SimpleBloom::probe_hash(std::string_view item, std::uint32_t probe) {
    return bloom_hash(bloom_prefix(item), probe);
}

void SimpleBloom::set_probe(std::uint64_t hash) {
    const std::uint64_t bit = hash % (static_cast<std::uint64_t>(bits.size()) * 8);
    bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

bool SimpleBloom::has_probe(std::uint64_t hash) const {
    const std::uint64_t bit = hash % (static_cast<std::uint64_t>(bits.size()) * 8);
    return (bits[bit / 8] & (1u << (bit % 8))) != 0;
}

Bytes SyncDigestPayload::to_bytes() const {
    Writer w(text_size(origin) + bloom_size(bloom));
    w.text(origin);
    write_bloom(w, bloom);
    return w.finish();
}

Decoded<SyncDigestPayload> SyncDigestPayload::from_bytes(ByteView bytes) {
    return decode<SyncDigestPayload>(bytes, [](Reader& r, SyncDigestPayload& p) {
        p.origin = r.text();
        read_bloom(r, p.bloom);
    });
}

Bytes RegistryUpdatePayload::to_bytes() const {
    Writer w(text_size(version) + text_size(merkle_root));
    w.text(version);
    w.text(merkle_root);
    return w.finish();
}

Decoded<RegistryUpdatePayload> RegistryUpdatePayload::from_bytes(ByteView bytes) {
    return decode<RegistryUpdatePayload>(bytes, [](Reader& r, RegistryUpdatePayload& p) {
        p.version = r.text();
        p.merkle_root = r.text();
    });
}

Bytes ZMPPullRequestPayload::to_bytes() const {
    Writer w(text_size(merkle_root) + text_size(requester));
    w.text(merkle_root);
    w.text(requester);
    return w.finish();
}

Decoded<ZMPPullRequestPayload> ZMPPullRequestPayload::from_bytes(ByteView bytes) {
    return decode<ZMPPullRequestPayload>(bytes, [](Reader& r, ZMPPullRequestPayload& p) {
        p.merkle_root = r.text();
        p.requester = r.text();
    });
}

Bytes ZMPProofPayload::to_bytes() const {
    Writer w(text_size(wallet) + text_size(destination_hash) + text_size(extra) +
             text_size(public_key) + text_size(signature));
    w.text(wallet);
    w.text(destination_hash);
    w.text(extra);
    w.text(public_key);
    w.text(signature);
    return w.finish();
}

Decoded<ZMPProofPayload> ZMPProofPayload::from_bytes(ByteView bytes) {
    return decode<ZMPProofPayload>(bytes, [](Reader& r, ZMPProofPayload& p) {
        p.wallet = r.text();
        p.destination_hash = r.text();
        p.extra = r.text();
        p.public_key = r.text();
        p.signature = r.text();
    });
}

// --- service payloads ---

UpstreamType parse_upstream_type(std::string_view configured) {
    std::string lower(configured);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower == "starlink") return UpstreamType::Starlink;
    if (lower == "fiber") return UpstreamType::Fiber;
    if (lower == "cable") return UpstreamType::Cable;
    if (lower == "lte") return UpstreamType::Lte;
    if (lower == "wifi") return UpstreamType::Wifi;
    return UpstreamType::Unknown;
}

Bytes GatewayAnnouncePayload::to_bytes() const {
    Writer w(text_size(gateway_id) + 4 + 8 + 6 * 4 + 2 + 1 + 1 + 8);
    w.text(gateway_id);
    w.u32(static_cast<std::uint32_t>(upstream_type));
    w.u64(quon_rate_per_mb);
    w.u32(active_clients);
    w.u32(max_clients);
    w.u32(bandwidth_up_kbps);
    w.u32(bandwidth_down_kbps);
    w.u32(latency_ms);
    w.u32(jitter_ms);
    w.u16(packet_loss_permille);
    w.u8(reserved_a);
    w.u8(reserved_b);
    w.u64(measured_at);
    return w.finish();
}

Decoded<GatewayAnnouncePayload> GatewayAnnouncePayload::from_bytes(ByteView bytes) {
    return decode<GatewayAnnouncePayload>(bytes, [](Reader& r, GatewayAnnouncePayload& p) {
        p.gateway_id = r.text();
        p.upstream_type = static_cast<UpstreamType>(r.u32());  // not checked: nobody reads it
        p.quon_rate_per_mb = r.u64();
        p.active_clients = r.u32();
        p.max_clients = r.u32();
        p.bandwidth_up_kbps = r.u32();
        p.bandwidth_down_kbps = r.u32();
        p.latency_ms = r.u32();
        p.jitter_ms = r.u32();
        p.packet_loss_permille = r.u16();
        p.reserved_a = r.u8();
        p.reserved_b = r.u8();
        p.measured_at = r.u64();
    });
}

std::string_view display_text(ResourceType type) {
    const auto index = static_cast<std::uint32_t>(type);
    if (index >= resource_type_count) throw std::logic_error("unknown ResourceType");
    return resource_display_texts[index];
}

std::string_view debug_name(ResourceType type) {
    const auto index = static_cast<std::uint32_t>(type);
    if (index >= resource_type_count) throw std::logic_error("unknown ResourceType");
    return resource_debug_names[index];
}

std::string format_resource_types(std::span<const ResourceType> types, bool expanded) {
    std::string out = "[";
    if (expanded && !types.empty()) {
        out += '\n';
        for (auto type : types) out += fmt::format("    {},\n", debug_name(type));
    } else {
        for (std::size_t i = 0; i < types.size(); ++i) {
            if (i != 0) out += ", ";
            out += debug_name(types[i]);
        }
    }
    out += ']';
    return out;
}

Bytes ResourceAnnouncePayload::to_bytes() const {
    Writer w(text_size(resource_id) + 4 + capabilities_size(capabilities) + 8 + 1 + 4 + 4 +
             text_size(note) + 8 + 1 + 1);
    w.text(resource_id);
    w.u32(static_cast<std::uint32_t>(resource_type));
    write_capabilities(w, capabilities);
    w.u64(quon_rate_per_hour);
    w.boolean(available);
    w.u32(active_leases);
    w.u32(max_leases);
    w.text(note);
    w.u64(cost_hint);
    w.u8(reserved_a);
    w.u8(reserved_b);
    return w.finish();
}

Decoded<ResourceAnnouncePayload> ResourceAnnouncePayload::from_bytes(ByteView bytes) {
    return decode<ResourceAnnouncePayload>(bytes, [](Reader& r, ResourceAnnouncePayload& p) {
        p.resource_id = r.text();
        p.resource_type = static_cast<ResourceType>(r.index(resource_type_count));
        read_capabilities(r, p.capabilities);
        p.quon_rate_per_hour = r.u64();
        p.available = r.boolean();
        p.active_leases = r.u32();
        p.max_leases = r.u32();
        p.note = r.text();
        p.cost_hint = r.u64();
        p.reserved_a = r.u8();
        p.reserved_b = r.u8();
    });
}

// --- tunnel frames ---

std::size_t GatewayTunnelPayload::encoded_size() const {
    return 8 + 4 + std::visit(CommandBodySize{}, command);
}

Bytes GatewayTunnelPayload::to_bytes() const {
    Writer w(encoded_size());
    w.u64(stream_id);
    w.u32(static_cast<std::uint32_t>(command.index()));
    std::visit(CommandBodyWriter{w}, command);
    return w.finish();
}

Decoded<GatewayTunnelPayload> GatewayTunnelPayload::from_bytes(ByteView bytes) {
    return decode<GatewayTunnelPayload>(bytes, [](Reader& r, GatewayTunnelPayload& p) {
        p.stream_id = r.u64();
        switch (r.index(tunnel_command_count)) {
        case 0: {
            TunnelConnect connect;
            connect.host = r.text();
            connect.port = r.u16();
            p.command = std::move(connect);
            break;
        }
        case 1: p.command = TunnelConnected{}; break;
        case 2: p.command = TunnelConnectFailed{r.text()}; break;
        case 3: p.command = TunnelData{r.block()}; break;
        case 4: p.command = TunnelIpPacket{r.block()}; break;
        default: p.command = TunnelClose{}; break;
        }
    });
}

std::uint64_t invoice_amount(std::uint64_t total_bytes, std::uint64_t quon_rate_per_mb) {
    std::uint64_t amount = 0;
    if (__builtin_mul_overflow(total_bytes / 1048576, quon_rate_per_mb, &amount)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return amount;
}

std::uint64_t invoice_id(std::uint64_t total_bytes, std::uint64_t timestamp) {
    return (total_bytes * 0x517CC1B727220A95ULL) ^ timestamp;  // wraps by design: an id, not a sum
}

BandwidthInvoice BandwidthInvoice::make(std::string gateway_id, std::string gateway_wallet,
                                        std::uint64_t total_bytes, std::uint64_t quon_rate_per_mb,
                                        std::uint64_t session_start, std::uint64_t timestamp) {
    BandwidthInvoice invoice;
    invoice.gateway_id = std::move(gateway_id);
    invoice.gateway_wallet = std::move(gateway_wallet);
    invoice.total_bytes = total_bytes;
    invoice.quon_rate_per_mb = quon_rate_per_mb;
    invoice.amount = invoice_amount(total_bytes, quon_rate_per_mb);
    invoice.session_start = session_start;
    invoice.timestamp = timestamp;
    invoice.invoice_id = mesh::invoice_id(total_bytes, timestamp);
    return invoice;
}

Bytes BandwidthInvoice::to_bytes() const {
    Writer w(text_size(gateway_id) + text_size(gateway_wallet) + 6 * 8);
    w.text(gateway_id);
    w.text(gateway_wallet);
    w.u64(total_bytes);
    w.u64(quon_rate_per_mb);
    w.u64(amount);
    w.u64(session_start);
    w.u64(timestamp);
    w.u64(invoice_id);
    return w.finish();
}

Decoded<BandwidthInvoice> BandwidthInvoice::from_bytes(ByteView bytes) {
    return decode<BandwidthInvoice>(bytes, [](Reader& r, BandwidthInvoice& p) {
        p.gateway_id = r.text();
        p.gateway_wallet = r.text();
        p.total_bytes = r.u64();
        p.quon_rate_per_mb = r.u64();
        p.amount = r.u64();
        p.session_start = r.u64();
        p.timestamp = r.u64();
        p.invoice_id = r.u64();
    });
}

Bytes BandwidthReceipt::to_bytes() const {
    Writer w(text_size(gateway_id) + text_size(gateway_wallet) + 6 * 8 + text_size(signature));
    w.text(gateway_id);
    w.text(gateway_wallet);
    w.u64(total_bytes);
    w.u64(quon_rate_per_mb);
    w.u64(amount);
    w.u64(session_start);
    w.u64(timestamp);
    w.u64(invoice_id);
    w.text(signature);
    return w.finish();
}

Decoded<BandwidthReceipt> BandwidthReceipt::from_bytes(ByteView bytes) {
    return decode<BandwidthReceipt>(bytes, [](Reader& r, BandwidthReceipt& p) {
        p.gateway_id = r.text();
        p.gateway_wallet = r.text();
        p.total_bytes = r.u64();
        p.quon_rate_per_mb = r.u64();
        p.amount = r.u64();
        p.session_start = r.u64();
        p.timestamp = r.u64();
        p.invoice_id = r.u64();
        p.signature = r.text();
    });
}

// --- SipHash ---

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, ByteView data) {
    SipHasher<1, 3> h(k0, k1);
    h.write(data.data(), data.size());
    return h.finish();
}

std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, ByteView data) {
    SipHasher<2, 4> h(k0, k1);
    h.write(data.data(), data.size());
    return h.finish();
}

}  // namespace vesk::mesh
