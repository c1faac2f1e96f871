#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

// The node-to-node codec: envelopes, their payload records and the tunnel link frames. Every
// record is its fields in declaration order, little-endian, with a u64 length in front of texts,
// byte blocks and lists, u32 enumeration indexes and one-byte booleans. All functions are pure
// and may be called from any thread. Encoders size their buffer exactly and cannot fail.
// Decoders copy each text and block once, ignore bytes after the last field and never reserve
// more than the input can hold.

namespace vesk::mesh {

// Why bytes did not decode. The texts are informational: callers drop such input silently.
class DecodeError {
public:
    enum class Kind { UnexpectedEnd, InvalidValue, InvalidUtf8 };

    static DecodeError unexpected_end();
    // "invalid value: integer `{value}`, expected {expected}"
    static DecodeError invalid_value(std::uint64_t value, std::string_view expected);
    static DecodeError invalid_utf8();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

template <typename T>
using Decoded = Result<T, DecodeError>;

// ---------------------------------------------------------------------------------------------
// Envelope

// What an envelope's payload holds; written as its u32 index. Only the named types are written
// or handled; the reserved ones decode and are dropped by their readers.
enum class MessageType : std::uint32_t {
    Reserved0,
    Reserved1,
    SyncState,
    SyncDigest,
    RegistryUpdate,
    PullRequest,
    Proof,
    Reserved7,
    GatewayAnnounce,
    ResourceAnnounce,
    Reserved10,
    Reserved11,
};
inline constexpr std::uint32_t message_type_count = 12;

// A node-to-node message: version byte, u32 type, u64 payload length, payload (13 + n bytes).
struct Envelope {
    std::uint8_t version = 1;  // writers put 1; readers never check it
    MessageType message_type = MessageType::Reserved0;
    Bytes payload;

    Bytes to_bytes() const;
    // Fails on a short input or a type index of 12 or more.
    static Decoded<Envelope> from_bytes(ByteView bytes);

    bool operator==(const Envelope&) const = default;
};

// ---------------------------------------------------------------------------------------------
// State sync and trust payloads (types 2 to 6)

// One replicated record of the store's crdt_state table.
struct CRDTPlayerState {
    std::string key;
    std::string value;
    std::uint32_t reserved = 0;     // written 0, read by nobody
    std::int64_t last_updated = 0;  // Unix seconds, compared as a signed value

    bool operator==(const CRDTPlayerState&) const = default;
};

// Type 2: records that the receiver lacks, from the node `origin` (its identity hash text).
struct SyncStatePayload {
    std::string origin;
    std::vector<CRDTPlayerState> states;

    std::size_t encoded_size() const;
    Bytes to_bytes() const;
    static Decoded<SyncStatePayload> from_bytes(ByteView bytes);

    bool operator==(const SyncStatePayload&) const = default;
};

// A Bloom filter over item texts. Bit b is bit (b mod 8) of byte (b div 8), least significant
// first; probe i of an item selects bit SipHash-1-3(keys 0; item, 0xFF, i as u32 LE) mod m.
// A filter without probes, or without bits, contains every item.
struct SimpleBloom {
    // A received probe count above this is refused: each probe costs a hash per item tested.
    static constexpr std::uint32_t max_probe_count = 64;

    Bytes bits;
    std::uint32_t probe_count = 0;

    SimpleBloom() = default;
    SimpleBloom(std::size_t byte_count, std::uint32_t probes);

    void insert(std::string_view item);
    bool contains(std::string_view item) const;

    // The 64-bit hash behind probe `probe` of `item`; the probe's bit is this hash mod m,
    // whatever the filter's size, so an item's hashes can be kept and reused across filters.
    static std::uint64_t probe_hash(std::string_view item, std::uint32_t probe);
    // Sets, or tests, the bit of a probe hash (the filter must have bits).
    void set_probe(std::uint64_t hash);
    bool has_probe(std::uint64_t hash) const;

    bool operator==(const SimpleBloom&) const = default;
};

// Type 3: what `origin` holds, as a filter over "key:last_updated" items.
struct SyncDigestPayload {
    std::string origin;
    SimpleBloom bloom;

    Bytes to_bytes() const;
    // Also fails on a probe count above SimpleBloom::max_probe_count.
    static Decoded<SyncDigestPayload> from_bytes(ByteView bytes);

    bool operator==(const SyncDigestPayload&) const = default;
};

// Type 4: a new service registry version.
struct RegistryUpdatePayload {
    std::string version;
    std::string merkle_root;

    Bytes to_bytes() const;
    static Decoded<RegistryUpdatePayload> from_bytes(ByteView bytes);

    bool operator==(const RegistryUpdatePayload&) const = default;
};

// Type 5: a request for content; `requester` is the destination hash text to link back to.
struct ZMPPullRequestPayload {
    std::string merkle_root;
    std::string requester;

    Bytes to_bytes() const;
    static Decoded<ZMPPullRequestPayload> from_bytes(ByteView bytes);

    bool operator==(const ZMPPullRequestPayload&) const = default;
};

// Type 6: a hub's claim of trust. Keys and signature are hex texts; checking them is the
// state sync's job.
struct ZMPProofPayload {
    std::string wallet;
    std::string destination_hash;
    std::string extra;  // carried, read by nobody
    std::string public_key;
    std::string signature;

    Bytes to_bytes() const;
    static Decoded<ZMPProofPayload> from_bytes(ByteView bytes);

    bool operator==(const ZMPProofPayload&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Service payloads (types 8 and 9)

// The gateway's kind of upstream link; written as its u32 index and not checked on reading.
enum class UpstreamType : std::uint32_t { Starlink, Fiber, Cable, Lte, Wifi, Unknown };

// The configured `upstream_type` text, case-insensitively; anything else is Unknown.
UpstreamType parse_upstream_type(std::string_view configured);

// Type 8: the internet gateway's advertisement.
struct GatewayAnnouncePayload {
    std::string gateway_id;
    UpstreamType upstream_type = UpstreamType::Unknown;
    std::uint64_t quon_rate_per_mb = 0;
    std::uint32_t active_clients = 0;
    std::uint32_t max_clients = 0;
    std::uint32_t bandwidth_up_kbps = 0;
    std::uint32_t bandwidth_down_kbps = 0;
    std::uint32_t latency_ms = 0;
    std::uint32_t jitter_ms = 0;
    std::uint16_t packet_loss_permille = 0;
    std::uint8_t reserved_a = 0;
    std::uint8_t reserved_b = 255;
    std::uint64_t measured_at = 0;  // Unix seconds

    Bytes to_bytes() const;
    static Decoded<GatewayAnnouncePayload> from_bytes(ByteView bytes);

    bool operator==(const GatewayAnnouncePayload&) const = default;
};

// The kind of resource offered; written as its u32 index (below 7 on reading).
enum class ResourceType : std::uint32_t {
    Compute,
    GPU,
    Storage,
    SerialConsole,
    BareMetal,
    NetworkPort,
    Docker,
};
inline constexpr std::uint32_t resource_type_count = 7;

// "Serial Console", "Bare Metal", ...: for resource ids and log lines.
std::string_view display_text(ResourceType type);
// The enumerator's name ("SerialConsole"): for printed lists.
std::string_view debug_name(ResourceType type);
// "[Compute, GPU]"; expanded, one name per line indented by four spaces and followed by ",".
std::string format_resource_types(std::span<const ResourceType> types, bool expanded = false);

// The providing machine's hardware; copying it copies every text and the list.
struct ResourceCapabilities {
    std::string cpu_model;
    std::uint16_t cpu_cores = 0;
    std::uint32_t cpu_mhz = 0;
    std::uint32_t ram_total_mb = 0;
    std::uint32_t ram_available_mb = 0;
    std::string gpu_name;
    std::uint32_t gpu_memory_mb = 0;
    std::uint32_t disk_total_gb = 0;
    std::uint32_t disk_available_gb = 0;
    std::vector<std::string> serial_ports;
    std::uint32_t network_mbps = 0;
    std::string arch;
    std::string os;

    bool operator==(const ResourceCapabilities&) const = default;
};

// Type 9: one offered resource.
struct ResourceAnnouncePayload {
    std::string resource_id;
    ResourceType resource_type = ResourceType::Compute;
    ResourceCapabilities capabilities;
    std::uint64_t quon_rate_per_hour = 0;
    bool available = false;
    std::uint32_t active_leases = 0;
    std::uint32_t max_leases = 0;
    std::string note;  // written empty
    std::uint64_t cost_hint = 0;
    std::uint8_t reserved_a = 0;
    std::uint8_t reserved_b = 255;

    Bytes to_bytes() const;
    // Also fails on a type index of 7 or more and a boolean byte other than 0 or 1.
    static Decoded<ResourceAnnouncePayload> from_bytes(ByteView bytes);

    bool operator==(const ResourceAnnouncePayload&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Tunnel link frames (one link message each, no envelope)

// The commands of a tunnel stream; their order is the wire index.
struct TunnelConnect {  // client: open a TCP connection
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const TunnelConnect&) const = default;
};
struct TunnelConnected {  // gateway: the connection is open
    bool operator==(const TunnelConnected&) const = default;
};
struct TunnelConnectFailed {  // gateway: the connection could not be opened
    std::string reason;
    bool operator==(const TunnelConnectFailed&) const = default;
};
struct TunnelData {  // both: stream bytes
    Bytes data;
    bool operator==(const TunnelData&) const = default;
};
struct TunnelIpPacket {  // client: an IPv4 packet; gateway: the answering datagram's payload
    Bytes packet;
    bool operator==(const TunnelIpPacket&) const = default;
};
struct TunnelClose {  // both: the stream is finished
    bool operator==(const TunnelClose&) const = default;
};
using GatewayTunnelCommand = std::variant<TunnelConnect, TunnelConnected, TunnelConnectFailed,
                                          TunnelData, TunnelIpPacket, TunnelClose>;
inline constexpr std::uint32_t tunnel_command_count = std::variant_size_v<GatewayTunnelCommand>;

// One frame of a tunnel link: u64 stream id, u32 command index, the command's fields.
struct GatewayTunnelPayload {
    // Bytes of a frame around its text or block: id, index and the u64 length.
    static constexpr std::size_t frame_overhead = 8 + 4 + 8;

    std::uint64_t stream_id = 0;
    GatewayTunnelCommand command;

    std::size_t encoded_size() const;
    Bytes to_bytes() const;
    // Fails on fewer than 12 bytes, a command index of 6 or more or a short body.
    static Decoded<GatewayTunnelPayload> from_bytes(ByteView bytes);

    bool operator==(const GatewayTunnelPayload&) const = default;
};

// A bill the gateway sends on the tunnel link.
struct BandwidthInvoice {
    std::string gateway_id;
    std::string gateway_wallet;
    std::uint64_t total_bytes = 0;  // both directions since the link was accepted
    std::uint64_t quon_rate_per_mb = 0;
    std::uint64_t amount = 0;
    std::uint64_t session_start = 0;  // Unix seconds
    std::uint64_t timestamp = 0;      // Unix seconds
    std::uint64_t invoice_id = 0;

    // An invoice with `amount` and `invoice_id` computed from the figures.
    static BandwidthInvoice make(std::string gateway_id, std::string gateway_wallet,
                                 std::uint64_t total_bytes, std::uint64_t quon_rate_per_mb,
                                 std::uint64_t session_start, std::uint64_t timestamp);

    Bytes to_bytes() const;
    static Decoded<BandwidthInvoice> from_bytes(ByteView bytes);

    bool operator==(const BandwidthInvoice&) const = default;
};

// Whole MiB carried times the rate; saturates at the u64 maximum rather than wrapping.
std::uint64_t invoice_amount(std::uint64_t total_bytes, std::uint64_t quon_rate_per_mb);
// (total_bytes * 0x517CC1B727220A95 mod 2^64) xor timestamp.
std::uint64_t invoice_id(std::uint64_t total_bytes, std::uint64_t timestamp);

// The client's signed acknowledgement: an invoice's eight fields, then the signature text.
struct BandwidthReceipt {
    std::string gateway_id;
    std::string gateway_wallet;
    std::uint64_t total_bytes = 0;
    std::uint64_t quon_rate_per_mb = 0;
    std::uint64_t amount = 0;
    std::uint64_t session_start = 0;
    std::uint64_t timestamp = 0;
    std::uint64_t invoice_id = 0;
    std::string signature;  // not checked by the gateway

    Bytes to_bytes() const;
    static Decoded<BandwidthReceipt> from_bytes(ByteView bytes);

    bool operator==(const BandwidthReceipt&) const = default;
};

// ---------------------------------------------------------------------------------------------
// SipHash (64-bit output, 128-bit key as two u64 words), for the Bloom probes.

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, ByteView data);
std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, ByteView data);

}  // namespace vesk::mesh

// fmt::format("{}", type) gives the display text.
template <>
struct fmt::formatter<vesk::mesh::ResourceType> : fmt::formatter<std::string_view> {
    auto format(vesk::mesh::ResourceType type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vesk::mesh::display_text(type), ctx);
    }
};
