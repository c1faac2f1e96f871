/*
 * Converts mesh records to bytes and back, and holds the Bloom filter, SipHash and invoice
 * arithmetic that go with them. The field lists below drive the codec: encode walks a record once
 * for its exact size and once to write it, while decode walks the same list to fill a fresh value,
 * choosing a branch per field type at compile time. Integers are little-endian, texts, blocks and
 * lists begin with a u64 count, and enumerations and variant indexes take a u32. Reader keeps its
 * first error and yields zeros from then on, so decode tests for failure once, after the walk.
 */
#include "mesh/zmp.h"

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/utf8.h"

namespace vesk::mesh {

// Each record's fields in wire order, which is their order in zmp.h. The exact size, the encoder
// and the decoder all walk these lists; a record listed here that another one holds is written
// as its own fields in place.
BOOST_DESCRIBE_STRUCT(Envelope, (), (version, message_type, payload))
BOOST_DESCRIBE_STRUCT(CRDTPlayerState, (), (key, value, reserved, last_updated))
BOOST_DESCRIBE_STRUCT(SyncStatePayload, (), (origin, states))
BOOST_DESCRIBE_STRUCT(SimpleBloom, (), (bits, probe_count))
BOOST_DESCRIBE_STRUCT(SyncDigestPayload, (), (origin, bloom))
BOOST_DESCRIBE_STRUCT(RegistryUpdatePayload, (), (version, merkle_root))
BOOST_DESCRIBE_STRUCT(ZMPPullRequestPayload, (), (merkle_root, requester))
BOOST_DESCRIBE_STRUCT(ZMPProofPayload, (), (wallet, destination_hash, extra, public_key, signature))
BOOST_DESCRIBE_STRUCT(GatewayAnnouncePayload, (),
                      (gateway_id, upstream_type, quon_rate_per_mb, active_clients, max_clients,
                       bandwidth_up_kbps, bandwidth_down_kbps, latency_ms, jitter_ms,
                       packet_loss_permille, reserved_a, reserved_b, measured_at))
BOOST_DESCRIBE_STRUCT(ResourceCapabilities, (),
                      (cpu_model, cpu_cores, cpu_mhz, ram_total_mb, ram_available_mb, gpu_name,
                       gpu_memory_mb, disk_total_gb, disk_available_gb, serial_ports, network_mbps,
                       arch, os))
BOOST_DESCRIBE_STRUCT(ResourceAnnouncePayload, (),
                      (resource_id, resource_type, capabilities, quon_rate_per_hour, available,
                       active_leases, max_leases, note, cost_hint, reserved_a, reserved_b))
BOOST_DESCRIBE_STRUCT(TunnelConnect, (), (host, port))
BOOST_DESCRIBE_STRUCT(TunnelConnected, (), ())
BOOST_DESCRIBE_STRUCT(TunnelConnectFailed, (), (reason))
BOOST_DESCRIBE_STRUCT(TunnelData, (), (data))
BOOST_DESCRIBE_STRUCT(TunnelIpPacket, (), (packet))
BOOST_DESCRIBE_STRUCT(TunnelClose, (), ())
BOOST_DESCRIBE_STRUCT(GatewayTunnelPayload, (), (stream_id, command))
BOOST_DESCRIBE_STRUCT(BandwidthInvoice, (),
                      (gateway_id, gateway_wallet, total_bytes, quon_rate_per_mb, amount,
                       session_start, timestamp, invoice_id))
BOOST_DESCRIBE_STRUCT(BandwidthReceipt, (),
                      (gateway_id, gateway_wallet, total_bytes, quon_rate_per_mb, amount,
                       session_start, timestamp, invoice_id, signature))

namespace {

// Storage reserved ahead of a list's elements, whatever count the input declares.
constexpr std::size_t max_reserve_bytes = 1 << 20;

// The width of the length or count in front of each text, block and list; Writer, wire_size and
// min_size must agree on it.
constexpr std::size_t u64_size = 8;

// Appends into a buffer reserved at its exact size beforehand: one allocation, and no zero fill
// of bytes that are written over at once.
class Writer {
public:
    // `size` must be what wire_size gives for the record about to be written; finish() compares
    // the two.
    explicit Writer(std::size_t size) : size_(size) { out_.reserve(size); }

    template <std::integral Int>
    void integer(Int value) {
        // Widening a negative value extends its sign, and only the low sizeof(Int) bytes are kept,
        // so it goes out in two's complement: a 16-bit -2 becomes FE FF.
        little_endian<sizeof(Int)>(static_cast<std::uint64_t>(value));
    }
    void boolean(bool value) { integer<std::uint8_t>(value ? 1 : 0); }
    void text(std::string_view text) {
        // The length counts bytes, not characters, and no terminator follows.
        integer<std::uint64_t>(text.size());
        raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    void block(ByteView block) {
        integer<std::uint64_t>(block.size());
        raw(block.data(), block.size());
    }

    Bytes finish() {
        // wire_size and write_field branch on types separately. If a change to one is not matched
        // in the other, this throws instead of letting a malformed record out.
        if (out_.size() != size_) throw std::logic_error("zmp: encoded size mismatch");
        // The buffer is moved out, so a Writer can be finished only once.
        return std::move(out_);
    }

private:
    template <std::size_t N>
    void little_endian(std::uint64_t value) {
        std::array<std::uint8_t, N> bytes;
        // Shifting instead of copying memory keeps the order independent of the host: 0x0102 in
        // two bytes is 02 01.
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
    // The input is borrowed and must outlive the Reader. Texts and blocks are copied out, so
    // decoded values do not refer to it.
    explicit Reader(ByteView input) : at_(input.data()), left_(input.size()) {}

    bool ok() const { return !error_; }
    // To be called only when ok() is false, as it reads the optional without a check.
    const DecodeError& error() const { return *error_; }

    template <std::integral Int>
    Int integer() {
        return static_cast<Int>(little_endian<sizeof(Int)>());
    }

    bool boolean() {
        const auto byte = integer<std::uint8_t>();
        // Any byte but 0 and 1 is refused, so a boolean has a single encoding. After an earlier
        // failure the byte reads as 0 and passes.
        if (byte > 1) fail(DecodeError::invalid_value(byte, "a boolean 0 or 1"));
        return byte == 1;
    }

    // An enumeration or variant index below `count`.
    std::uint32_t index(std::uint32_t count) {
        const auto value = integer<std::uint32_t>();
        if (ok() && value >= count) {
            fail(
                DecodeError::invalid_value(value, fmt::format("variant index 0 <= i < {}", count)));
            // Zero rather than the refused value: read_field uses the result to select a variant
            // alternative, which must exist.
            return 0;
        }
        return value;
    }

    std::string text() {
        const ByteView bytes = counted();
        // Checked on the borrowed bytes, before anything is allocated for the string.
        if (!core::valid_utf8(bytes)) {
            fail(DecodeError::invalid_utf8());
            return {};
        }
        return std::string(core::as_text(bytes));
    }

    Bytes block() {
        const ByteView bytes = counted();
        // The allocation cannot exceed the input, because counted() has already held the length
        // against the bytes left.
        return Bytes(bytes.begin(), bytes.end());
    }

    // A list's count, refused at once when the input cannot hold that many elements of at least
    // `min_element_size` bytes each; `list` gets room for at most 1 MiB of elements.
    template <typename T>
    std::uint64_t list_count(std::vector<T>& list, std::size_t min_element_size) {
        const auto count = integer<std::uint64_t>();
        if (!ok()) return 0;
        // Dividing avoids the overflow that count * min_element_size could have. With 40 bytes
        // left and elements of at least 16, the limit is 2, so a count of 3 fails.
        if (count > left_ / min_element_size) {
            fail(DecodeError::unexpected_end());
            return 0;
        }
        // An element may need more memory than its fewest wire bytes, so a plausible count could
        // still ask for a lot at once. This sets capacity only; a longer list grows as its
        // elements are really read.
        list.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(count, max_reserve_bytes / sizeof(T))));
        return count;
    }

    void fail(DecodeError error) {
        // Later failures are mostly consequences of the first, so the first one is the one
        // reported.
        if (!error_) error_ = std::move(error);
        // With nothing left, no further bytes are consumed.
        left_ = 0;
    }

private:
    template <std::size_t N>
    std::uint64_t little_endian() {
        if (error_) return 0;
        // Nothing is consumed from a field that is cut short: three bytes left for a u32 is a
        // failure, not a partial value.
        if (N > left_) {
            fail(DecodeError::unexpected_end());
            return 0;
        }
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < N; ++i) value |= static_cast<std::uint64_t>(at_[i]) << (8 * i);
        skip(N);
        return value;
    }
    // The bytes of a text or block after its u64 length; none once reading failed.
    ByteView counted() {
        const auto n = integer<std::uint64_t>();
        if (!ok()) return {};
        // Compared as u64 before the narrowing below, so a huge length cannot wrap to a small one
        // where size_t has 32 bits.
        if (n > left_) {
            fail(DecodeError::unexpected_end());
            return {};
        }
        // Taken before skip(), which moves at_ past these bytes.
        const ByteView bytes(at_, static_cast<std::size_t>(n));
        skip(bytes.size());
        return bytes;
    }
    void skip(std::size_t n) {
        at_ += n;
        left_ -= n;
    }

    const std::uint8_t* at_;
    std::size_t left_;
    std::optional<DecodeError> error_;
};

// --- one size, writer and reader per field type ---

template <typename T>
constexpr bool is_list = false;
// Bytes match this too, so functions that treat them as one block must test for Bytes before
// is_list.
template <typename T>
constexpr bool is_list<std::vector<T>> = true;

template <typename T>
constexpr bool is_variant = false;
template <typename... Ts>
constexpr bool is_variant<std::variant<Ts...>> = true;

// True for types with a BOOST_DESCRIBE_STRUCT list above. A struct without one falls through to
// min_size's last branch and stops the build there.
template <typename T>
constexpr bool is_record = boost::describe::has_describe_members<T>::value;

template <typename T>
using fields_of = boost::describe::describe_members<T, boost::describe::mod_public>;

template <typename MemberPointer>
struct member_type_of;
// Splits a pointer to member into its record and field types; the field type is all that min_size
// needs, as it has no value to look at.
template <typename Record, typename Member>
struct member_type_of<Member Record::*> {
    using type = Member;
};
// The type of the field a descriptor of fields_of names.
template <typename Descriptor>
using field_type = typename member_type_of<std::remove_cv_t<decltype(Descriptor::pointer)>>::type;

// Calls `visit` with each field of `record`, in wire order.
template <typename Record, typename Visit>
void for_each_field(Record& record, Visit&& visit) {
    // The field list belongs to the non-const type, while `record` keeps its constness: the writer
    // visits const fields and the reader mutable ones.
    boost::mp11::mp_for_each<fields_of<std::remove_const_t<Record>>>(
        [&](auto field) { visit(record.*field.pointer); });
}

// How many indexes an enumeration has on reading; a larger index is refused.
constexpr std::optional<std::uint32_t> index_count(MessageType) { return message_type_count; }
// Chosen by the enumeration's type, so a new enumeration field cannot be read until it has an
// overload here.
constexpr std::optional<std::uint32_t> index_count(ResourceType) { return resource_type_count; }
// Carried unchecked: nobody reads it.
constexpr std::optional<std::uint32_t> index_count(UpstreamType) { return std::nullopt; }

// The fewest bytes a value of T takes on the wire: what a list's declared count is held against.
template <typename T>
constexpr std::size_t min_size() {
    if constexpr (std::is_same_v<T, std::string> || is_list<T>) {
        return u64_size;  // the length or count; Bytes are a list too
    } else if constexpr (is_variant<T>) {
        // The null pointer only carries the variant's type, so that its alternatives can be
        // deduced; it is not dereferenced.
        return []<typename... Alternatives>(std::variant<Alternatives...>*) {
            // The index plus the smallest alternative. One without fields adds 0, so a variant
            // that has such an alternative counts 4.
            return 4 + std::min({min_size<Alternatives>()...});
        }(static_cast<T*>(nullptr));
    } else if constexpr (is_record<T>) {
        std::size_t size = 0;
        boost::mp11::mp_for_each<fields_of<T>>(
            [&](auto field) { size += min_size<field_type<decltype(field)>>(); });
        return size;
    } else if constexpr (std::is_same_v<T, bool>) {
        return 1;
    } else if constexpr (std::is_enum_v<T>) {
        // The wire form is a u32, so an enumeration of another width would be cut or padded
        // without notice.
        static_assert(std::is_same_v<std::underlying_type_t<T>, std::uint32_t>);
        return 4;
    } else {
        static_assert(std::is_integral_v<T>, "no wire form for this field type");
        return sizeof(T);
    }
}

// The exact encoded size of a value.
template <typename T>
std::size_t wire_size(const T& value) {
    // Bytes are taken here, ahead of the list branch, so their size is one addition instead of a
    // walk over every byte.
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
        return u64_size + value.size();
    } else if constexpr (is_list<T>) {
        std::size_t size = u64_size;
        // Elements can differ in size, so each is measured.
        for (const auto& element : value) size += wire_size(element);
        return size;
    } else if constexpr (is_variant<T>) {
        return 4 +
               std::visit([](const auto& alternative) { return wire_size(alternative); }, value);
    } else if constexpr (is_record<T>) {
        std::size_t size = 0;
        for_each_field(value, [&](const auto& field) { size += wire_size(field); });
        return size;
    } else {
        return min_size<T>();  // integers, booleans and enumerations have one size
    }
}

// The branches must match those of wire_size in size and those of read_field in layout, type for
// type.
template <typename T>
void write_field(Writer& w, const T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        w.text(value);
    } else if constexpr (std::is_same_v<T, Bytes>) {
        w.block(value);
    } else if constexpr (is_list<T>) {
        w.integer<std::uint64_t>(value.size());
        // Elements follow the count directly, with no marker or length between them.
        for (const auto& element : value) write_field(w, element);
    } else if constexpr (is_variant<T>) {
        // The index is the alternative's position in the variant, so reordering the alternatives
        // changes what peers read.
        w.integer<std::uint32_t>(static_cast<std::uint32_t>(value.index()));
        std::visit([&](const auto& alternative) { write_field(w, alternative); }, value);
    } else if constexpr (is_record<T>) {
        // Neither names nor a record length are written. Field order alone gives the bytes their
        // meaning, so inserting or moving a field breaks exchange with nodes that use the old
        // list.
        for_each_field(value, [&](const auto& field) { write_field(w, field); });
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(value);
    } else if constexpr (std::is_enum_v<T>) {
        w.integer<std::uint32_t>(static_cast<std::uint32_t>(value));
    } else {
        w.integer<T>(value);
    }
}

// Checks a record needs beyond its fields' own, once they are read.
template <typename T>
void check_record(Reader&, const T&) {}

// A filter is its two fields, read as any others, and its probe count has a bound besides: each
// probe costs a hash per item tested.
void check_record(Reader& r, const SimpleBloom& b) {
    // As a non-template, this overload is preferred to the empty generic one for a SimpleBloom. It
    // runs after both fields are read, wherever the filter is nested.
    if (r.ok() && b.probe_count > SimpleBloom::max_probe_count) {
        r.fail(DecodeError::invalid_value(
            b.probe_count,
            fmt::format("a probe count 0 <= k <= {}", SimpleBloom::max_probe_count)));
    }
}

template <typename T>
void read_field(Reader& r, T& value) {
    if constexpr (std::is_same_v<T, std::string>) {
        value = r.text();
    } else if constexpr (std::is_same_v<T, Bytes>) {
        value = r.block();
    } else if constexpr (is_list<T>) {
        constexpr std::size_t min_element_size = min_size<typename T::value_type>();
        // A zero here would make list_count divide by zero and would let any count pass.
        static_assert(min_element_size > 0, "a list of elements without bytes has no bound");
        const std::uint64_t count = r.list_count(value, min_element_size);
        // The count was checked only against minimum sizes, so elements can still run out of input
        // midway; testing ok() ends the loop at that point instead of appending zero elements up
        // to the count.
        for (std::uint64_t i = 0; i < count && r.ok(); ++i) read_field(r, value.emplace_back());
    } else if constexpr (is_variant<T>) {
        // After a failure the index is 0: the first alternative reads zeros.
        const std::uint32_t index = r.index(std::variant_size_v<T>);
        // Turns the run-time index into a compile-time one, as emplace needs. The index must be
        // below the number of alternatives, which Reader::index ensures.
        boost::mp11::mp_with_index<std::variant_size_v<T>>(
            index, [&](auto alternative) { read_field(r, value.template emplace<alternative>()); });
    } else if constexpr (is_record<T>) {
        for_each_field(value, [&](auto& field) { read_field(r, field); });
        // Runs as soon as this record's own fields are done, before the enclosing record reads its
        // next field.
        check_record(r, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        value = r.boolean();
    } else if constexpr (std::is_enum_v<T>) {
        // T{} serves only to pick the overload. Where that gives nullopt, any u32 is accepted, so
        // the value may match no named enumerator.
        constexpr auto count = index_count(T{});
        value = static_cast<T>(count ? r.index(*count) : r.integer<std::uint32_t>());
    } else {
        value = r.integer<T>();
    }
}

template <typename T>
Bytes encode(const T& record) {
    // The record is walked twice, and must not change between the two.
    Writer w(wire_size(record));
    write_field(w, record);
    return w.finish();
}

template <typename T>
Decoded<T> decode(ByteView bytes) {
    Reader reader(bytes);
    T value{};
    read_field(reader, value);
    // A partly filled value is discarded on failure. Bytes after the last field are left unread
    // and are not reported.
    if (!reader.ok()) return unexpected(reader.error());
    return value;
}

// --- SipHash ---

constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Hashes a stream of bytes, so that input may come in pieces. The round counts are template
// arguments: <1, 3> is SipHash-1-3 and <2, 4> is SipHash-2-4.
template <int CompressionRounds, int FinalRounds>
class SipHasher {
public:
    SipHasher(std::uint64_t k0, std::uint64_t k1)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    // The result depends on the bytes in order and not on how they are split into calls, because
    // words are cut at multiples of 8 from the start of the stream.
    void write(const std::uint8_t* data, std::size_t n) {
        length_ += n;
        std::size_t i = 0;
        // A word left open by an earlier call is completed first. With 3 bytes pending, a write of
        // 14 uses 5 here, compresses the next 8 directly and leaves 1 pending.
        while (tail_count_ != 0 && i < n) {
            push_tail(data[i++]);
        }
        // The subtraction cannot wrap, as i never exceeds n. If a word is still open, i equals n
        // and this loop does not run.
        for (; n - i >= 8; i += 8) {
            std::uint64_t m = 0;
            for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + b]) << (8 * b);
            compress(m);
        }
        for (; i < n; ++i) push_tail(data[i]);
    }

    std::uint64_t finish() const {
        // Works on a copy, so the hasher itself stays open for more input.
        SipHasher h = *this;
        // At most 7 bytes are pending, so they fill the low 56 bits and leave the top byte for the
        // length modulo 256. After 10 bytes, the top byte is 10 and the two lowest hold the last
        // two bytes.
        const std::uint64_t last = (static_cast<std::uint64_t>(length_ & 0xff) << 56) | h.tail_;
        h.compress(last);
        h.v2_ ^= 0xff;
        for (int r = 0; r < FinalRounds; ++r) h.round();
        return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
    }

private:
    void push_tail(std::uint8_t byte) {
        // Earlier bytes go lower, the same order in which write() assembles whole words.
        tail_ |= static_cast<std::uint64_t>(byte) << (8 * tail_count_);
        if (++tail_count_ == 8) {
            compress(tail_);
            tail_ = 0;
            tail_count_ = 0;
        }
    }
    void compress(std::uint64_t m) {
        // The word enters v3 before the rounds and v0 after them; both are part of the algorithm.
        v3_ ^= m;
        for (int r = 0; r < CompressionRounds; ++r) round();
        v0_ ^= m;
    }
    void round() {
        // Additions wrap modulo 2^64 by design. Each statement uses what earlier ones left behind,
        // so the order matters.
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
    // Between calls this is 0 to 7; the eighth byte compresses the word and resets it.
    int tail_count_ = 0;
    std::uint64_t length_ = 0;
};

using BloomHasher = SipHasher<1, 3>;

// The hasher after the item's bytes and the 0xFF separator; each probe continues from a copy.
BloomHasher bloom_prefix(std::string_view item) {
    BloomHasher h(0, 0);
    h.write(reinterpret_cast<const std::uint8_t*>(item.data()), item.size());
    // This byte occurs in no UTF-8 text, so it marks where such an item ends and the probe index
    // begins.
    const std::uint8_t separator = 0xFF;
    h.write(&separator, 1);
    return h;
}

std::uint64_t bloom_hash(const BloomHasher& prefix, std::uint32_t probe) {
    // Copying the state saves hashing the item again for each probe.
    BloomHasher h = prefix;
    const std::array<std::uint8_t, 4> index{
        static_cast<std::uint8_t>(probe), static_cast<std::uint8_t>(probe >> 8),
        static_cast<std::uint8_t>(probe >> 16), static_cast<std::uint8_t>(probe >> 24)};
    h.write(index.data(), index.size());
    return h.finish();
}

std::uint64_t bloom_bit(const BloomHasher& prefix, std::uint32_t probe, std::uint64_t bit_count) {
    // `bit_count` must not be zero; insert and contains return early for a filter without bits.
    return bloom_hash(prefix, probe) % bit_count;
}

// Indexed by the enumeration's number, so the order must follow ResourceType. A missing entry
// would still compile and show as an empty text.
constexpr std::array<std::string_view, resource_type_count> resource_display_texts{
    "Compute", "GPU", "Storage", "Serial Console", "Bare Metal", "Network Port", "Docker"};
// Same order as the texts above; the entries differ only where a display text has a space, as in
// "Serial Console".
constexpr std::array<std::string_view, resource_type_count> resource_debug_names{
    "Compute", "GPU", "Storage", "SerialConsole", "BareMetal", "NetworkPort", "Docker"};

}  // namespace

// --- DecodeError ---

DecodeError DecodeError::unexpected_end() {
    return {Kind::UnexpectedEnd, "unexpected end of input"};
}
DecodeError DecodeError::invalid_value(std::uint64_t value, std::string_view expected) {
    // For 2 and "a boolean 0 or 1" the text reads: invalid value: integer `2`, expected a boolean
    // 0 or 1.
    return {Kind::InvalidValue, fmt::format("invalid value: {}, expected {}",
                                            fmt::format("integer `{}`", value), expected)};
}
DecodeError DecodeError::invalid_utf8() { return {Kind::InvalidUtf8, "invalid UTF-8 in text"}; }

// --- the records' codecs: the generic ones over each field list ---

#define VESK_ZMP_CODEC(Record)                               \
    Bytes Record::to_bytes() const { return encode(*this); } \
    Decoded<Record> Record::from_bytes(ByteView bytes) { return decode<Record>(bytes); }

// Only records that are encoded on their own get these methods. Those only held by others, such as
// SimpleBloom or ResourceCapabilities, are handled in place by the generic code through their
// field lists.
VESK_ZMP_CODEC(Envelope)
VESK_ZMP_CODEC(SyncStatePayload)
VESK_ZMP_CODEC(SyncDigestPayload)
VESK_ZMP_CODEC(RegistryUpdatePayload)
VESK_ZMP_CODEC(ZMPPullRequestPayload)
VESK_ZMP_CODEC(ZMPProofPayload)
VESK_ZMP_CODEC(GatewayAnnouncePayload)
VESK_ZMP_CODEC(ResourceAnnouncePayload)
VESK_ZMP_CODEC(GatewayTunnelPayload)
VESK_ZMP_CODEC(BandwidthInvoice)
VESK_ZMP_CODEC(BandwidthReceipt)

#undef VESK_ZMP_CODEC

std::size_t SyncStatePayload::encoded_size() const { return wire_size(*this); }
// Measures by walking the value, without allocating or encoding, so a sender can check the size
// first.
std::size_t GatewayTunnelPayload::encoded_size() const { return wire_size(*this); }

// --- SimpleBloom ---

SimpleBloom::SimpleBloom(std::size_t byte_count, std::uint32_t probes)
    : bits(byte_count, 0), probe_count(probes) {}

void SimpleBloom::insert(std::string_view item) {
    if (bits.empty()) return;  // no bit to set; such a filter contains everything anyway
    // Widened before the multiplication, so the bit count cannot overflow where size_t has 32
    // bits.
    const std::uint64_t bit_count = static_cast<std::uint64_t>(bits.size()) * 8;
    const auto prefix = bloom_prefix(item);
    for (std::uint32_t i = 0; i < probe_count; ++i) {
        const std::uint64_t bit = bloom_bit(prefix, i, bit_count);
        // Bits count from the lowest of each byte: bit 19 is in byte 2 with mask 1 << 3 = 8.
        // Probes may meet on a bit that is already set, which changes nothing.
        bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
}

bool SimpleBloom::contains(std::string_view item) const {
    // Without a probe or a bit nothing can rule an item out, so the answer is yes; this also keeps
    // the modulo below from dividing by zero.
    if (probe_count == 0 || bits.empty()) return true;
    const std::uint64_t bit_count = static_cast<std::uint64_t>(bits.size()) * 8;
    const auto prefix = bloom_prefix(item);
    for (std::uint32_t i = 0; i < probe_count; ++i) {
        const std::uint64_t bit = bloom_bit(prefix, i, bit_count);
        // One clear bit proves that the item was not inserted with this probe count. All bits set
        // proves nothing, since other items may have set them.
        if ((bits[bit / 8] & (1u << (bit % 8))) == 0) return false;
    }
    return true;
}

std::uint64_t SimpleBloom::probe_hash(std::string_view item, std::uint32_t probe) {
    // The hash is not yet reduced to a bit, so a caller can compute it once and use it on filters
    // of different sizes through set_probe and has_probe.
    return bloom_hash(bloom_prefix(item), probe);
}

void SimpleBloom::set_probe(std::uint64_t hash) {
    // The filter must have at least one byte, or this divides by zero. For the same item and probe
    // it finds the bit that insert sets.
    const std::uint64_t bit = hash % (static_cast<std::uint64_t>(bits.size()) * 8);
    bits[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
}

bool SimpleBloom::has_probe(std::uint64_t hash) const {
    const std::uint64_t bit = hash % (static_cast<std::uint64_t>(bits.size()) * 8);
    // Answers for one probe only; an item may be present only if this holds for each of its
    // probes.
    return (bits[bit / 8] & (1u << (bit % 8))) != 0;
}

// --- upstream and resource types ---

UpstreamType parse_upstream_type(std::string_view configured) {
    std::string lower(configured);
    // Folds ASCII letters by hand, so the result does not depend on the locale; other bytes stay
    // as they are.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    if (lower == "starlink") return UpstreamType::Starlink;
    if (lower == "fiber") return UpstreamType::Fiber;
    if (lower == "cable") return UpstreamType::Cable;
    if (lower == "lte") return UpstreamType::Lte;
    if (lower == "wifi") return UpstreamType::Wifi;
    // Reached for an empty text too: an unrecognised setting is not an error.
    return UpstreamType::Unknown;
}

std::string_view display_text(ResourceType type) {
    const auto index = static_cast<std::uint32_t>(type);
    // An enumeration can hold any u32, so this guards the table access. Decoded values have
    // already passed the same bound in index_count.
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
    // Expanded output gives each type its own indented line with a trailing comma; otherwise the
    // form is [Compute, GPU]. An empty list is [] either way.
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

// --- bandwidth invoices ---

std::uint64_t invoice_amount(std::uint64_t total_bytes, std::uint64_t quon_rate_per_mb) {
    std::uint64_t amount = 0;
    // Only whole units of 1048576 bytes are charged: 1572864 bytes at a rate of 10 cost 10, and
    // anything below one unit costs 0. A product beyond 64 bits becomes the largest value instead
    // of wrapping to a small amount.
    if (__builtin_mul_overflow(total_bytes / 1048576, quon_rate_per_mb, &amount)) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return amount;
}

std::uint64_t invoice_id(std::uint64_t total_bytes, std::uint64_t timestamp) {
    // The same total and timestamp give the same id. As the multiplier is odd, different totals at
    // one timestamp give different ids.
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
    // Amount and id are derived here from the values stored in the invoice, so a holder can
    // recompute both from its fields.
    invoice.amount = invoice_amount(total_bytes, quon_rate_per_mb);
    invoice.session_start = session_start;
    invoice.timestamp = timestamp;
    // The qualifier is needed: inside this class the bare name means the field, not the function.
    invoice.invoice_id = mesh::invoice_id(total_bytes, timestamp);
    return invoice;
}

// --- SipHash ---

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, ByteView data) {
    // One write of the whole input equals any split of it. An empty input is valid and hashes just
    // the closing word.
    SipHasher<1, 3> h(k0, k1);
    h.write(data.data(), data.size());
    return h.finish();
}

std::uint64_t siphash_2_4(std::uint64_t k0, std::uint64_t k1, ByteView data) {
    // Differs from siphash_1_3 only in its round counts, yet the results are unrelated, so both
    // sides must use the same variant.
    SipHasher<2, 4> h(k0, k1);
    h.write(data.data(), data.size());
    return h.finish();
}

}  // namespace vesk::mesh
