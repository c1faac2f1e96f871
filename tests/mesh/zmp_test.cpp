/*
 * Pins the byte layout of the mesh messages by comparing encoders with hand-written hex and
 * decoding the same bytes back. Most layouts go through one table-driven check, which also covers
 * trailing bytes and truncated input, while size checks confirm the totals for realistic
 * identifier lengths. Bad input is made by patching bytes of valid encodings or by writing short
 * frames, and is matched against error kinds and texts. The remaining tests fix the invoice
 * arithmetic, the Bloom filter with the hash functions, and the display and parsing of type names.
 * In the hex, integers are little-endian, and texts, byte blocks and lists start with an
 * eight-byte count.
 */
#include "mesh/zmp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::mesh {
namespace {

// Hex with spaces for readability; the spaces are dropped.
Bytes hex(std::string_view text) {
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    auto bytes = core::from_hex(digits);
    // A throw rather than an ASSERT, since gtest's fatal assertions need a function returning
    // void. A typo in a golden string thus fails the test instead of yielding wrong bytes.
    if (!bytes) throw std::logic_error("bad hex in test");
    return *bytes;
}

// One golden case: a value, its exact encoding, and the codec under test.
template <typename T>
struct Golden {
    std::string_view name;
    T value;
    // Only a view, so hex text built at run time, such as the receipt's further down, must stay
    // alive until check_goldens returns.
    std::string_view encoded;
};

// Encodes to the golden bytes, decodes them back (also with trailing bytes), and refuses every
// strict prefix: each record ends only after its last field.
template <typename T>
void check_goldens(const std::vector<Golden<T>>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes expected = hex(c.encoded);
        // Both sides are compared as hex text, so a mismatch prints readable bytes.
        EXPECT_EQ(core::to_hex(c.value.to_bytes()), core::to_hex(expected));

        auto decoded = T::from_bytes(expected);
        // A fatal failure leaves only this function: the remaining cases of this table are
        // skipped, while the calling test goes on to its next statement.
        ASSERT_TRUE(decoded) << decoded.error().message();
        EXPECT_TRUE(*decoded == c.value);

        Bytes padded = expected;
        // The decoder must stop after the last field and leave further bytes alone; the extra
        // bytes are not zero, so reading them as data would show.
        padded.insert(padded.end(), {0xde, 0xad, 0xbe, 0xef, 0x00});
        auto padded_decoded = T::from_bytes(padded);
        ASSERT_TRUE(padded_decoded);
        EXPECT_TRUE(*padded_decoded == c.value);

        // Runs from the empty input up to one byte less than the full record. A message type whose
        // last field were optional, or took whatever bytes remain, would not fit this check.
        for (std::size_t n = 0; n < expected.size(); ++n) {
            auto prefix = T::from_bytes(ByteView(expected).first(n));
            ASSERT_FALSE(prefix) << "prefix of " << n << " bytes decoded";
            EXPECT_EQ(prefix.error().kind(), DecodeError::Kind::UnexpectedEnd);
        }
    }
}

TEST(Envelope, Goldens) {
    // The header takes 1 + 4 + 8 = 13 bytes: version, type index, payload length. The versions 200
    // and 0 show that decoding does not insist on version 1.
    check_goldens<Envelope>({
        {"state, empty payload", {1, MessageType::SyncState, {}}, "01 02000000 0000000000000000"},
        {"version carried unchanged",
         {200, MessageType::ResourceAnnounce, {'a', 'b', 'c'}},
         "c8 09000000 0300000000000000 616263"},
        {"version 0, last reserved type",
         {0, MessageType::Reserved11, {0xff}},
         "00 0b000000 0100000000000000 ff"},
    });
}

TEST(SyncStatePayload, Goldens) {
    const std::string origin = "0123456789abcdef0123456789abcdef";
    // Counts before texts are in bytes, not characters: the two-byte UTF-8 value c3 a9 has length
    // 2. The time is a signed 64-bit number, so -1 becomes eight ff bytes, and 1700000000, which
    // is 0x6553f100, is written 00 f1 53 65 followed by four zero bytes.
    check_goldens<SyncStatePayload>({
        {"no records",
         {origin, {}},
         "2000000000000000 30313233343536373839616263646566 30313233343536373839616263646566 "
         "0000000000000000"},
        {"one record",
         {"n1", {{"a", "b", 0, 1700000000}}},
         "0200000000000000 6e31 0100000000000000 0100000000000000 61 0100000000000000 62 "
         "00000000 00f1536500000000"},
        {"reserved kept, negative time, UTF-8 value",
         {"n1", {{"k", "\xc3\xa9", 7, -1}, {"", "", 0, 2}}},
         "0200000000000000 6e31 0200000000000000 "
         "0100000000000000 6b 0200000000000000 c3a9 07000000 ffffffffffffffff "
         "0000000000000000 0000000000000000 00000000 0200000000000000"},
    });
    // The total is 8 + 32 for the origin and 8 for the record count, which is 48 even with no
    // records.
    EXPECT_EQ((SyncStatePayload{origin, {}}.to_bytes().size()), 48u);
}

TEST(SyncDigestPayload, Goldens) {
    SimpleBloom bloom;
    bloom.bits = {0x01, 0x80};
    bloom.probe_count = 5;
    check_goldens<SyncDigestPayload>({
        {"two filter bytes", {"n1", bloom}, "0200000000000000 6e31 0200000000000000 0180 05000000"},
        {"empty filter", {"", SimpleBloom{}}, "0000000000000000 0000000000000000 00000000"},
    });
    // The filter's first argument is a size in bytes, so the total is 8 + 32 for the id, 8 + 12000
    // for the filter and 4 for the probe count, which makes 12052.
    const SyncDigestPayload gossip{std::string(32, 'a'), SimpleBloom(12000, 5)};
    EXPECT_EQ(gossip.to_bytes().size(), 12052u);
}

TEST(RegistryAndPullAndProofPayloads, Goldens) {
    check_goldens<RegistryUpdatePayload>({
        {"registry update", {"1.0", "ab"}, "0300000000000000 312e30 0200000000000000 6162"},
    });
    check_goldens<ZMPPullRequestPayload>({
        {"pull request", {"r", "d"}, "0100000000000000 72 0100000000000000 64"},
    });
    // An empty text is still written as its eight-byte zero length; leaving it out would shift the
    // fields behind it.
    check_goldens<ZMPProofPayload>({
        {"proof with empty extra",
         {"w", "h", "", "k", "s"},
         "0100000000000000 77 0100000000000000 68 0000000000000000 0100000000000000 6b "
         "0100000000000000 73"},
    });
}

TEST(GatewayAnnouncePayload, Goldens) {
    // The figures set here all differ, so two exchanged fields change the encoding. The 00 and ff
    // bytes before the time come from fields left at their defaults, and a change of those
    // defaults breaks this golden.
    GatewayAnnouncePayload announce;
    announce.gateway_id = "g";
    announce.upstream_type = UpstreamType::Lte;
    announce.quon_rate_per_mb = 10;
    announce.active_clients = 1;
    announce.max_clients = 8;
    announce.bandwidth_up_kbps = 200;
    announce.bandwidth_down_kbps = 1000;
    announce.latency_ms = 30;
    announce.jitter_ms = 5;
    announce.packet_loss_permille = 12;
    announce.measured_at = 1700000000;
    check_goldens<GatewayAnnouncePayload>({
        {"every field", announce,
         "0100000000000000 67 03000000 0a00000000000000 01000000 08000000 c8000000 e8030000 "
         "1e000000 05000000 0c00 00 ff 00f1536500000000"},
    });
    announce.gateway_id = std::string(32, 'a');
    // The fixed fields take 48 bytes and the id 8 + 32, giving 88; the envelope's 13-byte header
    // then brings the whole message to 101.
    EXPECT_EQ(announce.to_bytes().size(), 88u);
    const Envelope envelope{1, MessageType::GatewayAnnounce, announce.to_bytes()};
    EXPECT_EQ(envelope.to_bytes().size(), 101u);

    // Nobody reads the upstream type, so an unknown index is carried, not refused.
    auto bytes = announce.to_bytes();
    // The id takes 8 + 32 bytes, so offset 40 is the lowest byte of the upstream type. Unlike the
    // envelope and resource types, which refuse an index out of range, this one has to survive
    // decoding.
    bytes[8 + 32] = 17;
    auto decoded = GatewayAnnouncePayload::from_bytes(bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(static_cast<std::uint32_t>(decoded->upstream_type), 17u);
}

// Has to stay in step with sample_resource_hex below. Fields not assigned here keep their
// defaults, which that text also spells out, and other tests compute byte offsets from the same
// layout.
ResourceAnnouncePayload sample_resource() {
    ResourceAnnouncePayload offer;
    offer.resource_id = "r";
    offer.resource_type = ResourceType::BareMetal;
    auto& caps = offer.capabilities;
    caps.cpu_model = "c";
    caps.cpu_cores = 4;
    caps.cpu_mhz = 2400;
    caps.ram_total_mb = 8192;
    caps.ram_available_mb = 4096;
    caps.gpu_name = "None";
    caps.disk_total_gb = 100;
    caps.disk_available_gb = 50;
    caps.serial_ports = {"/dev/ttyS0"};
    caps.network_mbps = 100;
    caps.arch = "x86_64";
    caps.os = "Linux linux";
    offer.quon_rate_per_hour = 5;
    offer.available = true;
    offer.max_leases = 2;
    return offer;
}

// The CPU core count takes two bytes (0400), while clock speed, memory and disk figures take four,
// so 2400 MHz is 60 09 00 00. The port list holds its count, then a length and bytes for each
// port: 1, then 10 and "/dev/ttyS0".
constexpr std::string_view sample_resource_hex =
    "0100000000000000 72 04000000 "
    "0100000000000000 63 0400 60090000 00200000 00100000 0400000000000000 4e6f6e65 00000000 "
    "64000000 32000000 0100000000000000 0a00000000000000 2f6465762f7474795330 64000000 "
    "0600000000000000 7838365f3634 0b00000000000000 4c696e7578206c696e7578 "
    "0500000000000000 01 00000000 02000000 0000000000000000 0000000000000000 00 ff";

TEST(ResourceAnnouncePayload, Goldens) {
    auto no_ports = sample_resource();
    // An empty list must still write its count, and the cleared flag changes the single
    // `available` byte from 01 to 00.
    no_ports.capabilities.serial_ports.clear();
    no_ports.available = false;
    // The sample's disk_total_gb and network_mbps are both 100: a swap of the two would not show.
    auto distinct = sample_resource();
    distinct.capabilities.network_mbps = 1000;
    check_goldens<ResourceAnnouncePayload>({
        {"every field", sample_resource(), sample_resource_hex},
        {"no two capability figures alike", distinct,
         "0100000000000000 72 04000000 "
         "0100000000000000 63 0400 60090000 00200000 00100000 0400000000000000 4e6f6e65 00000000 "
         "64000000 32000000 0100000000000000 0a00000000000000 2f6465762f7474795330 e8030000 "
         "0600000000000000 7838365f3634 0b00000000000000 4c696e7578206c696e7578 "
         "0500000000000000 01 00000000 02000000 0000000000000000 0000000000000000 00 ff"},
        {"empty port list is eight zero bytes", no_ports,
         "0100000000000000 72 04000000 "
         "0100000000000000 63 0400 60090000 00200000 00100000 0400000000000000 4e6f6e65 00000000 "
         "64000000 32000000 0000000000000000 64000000 "
         "0600000000000000 7838365f3634 0b00000000000000 4c696e7578206c696e7578 "
         "0500000000000000 00 00000000 02000000 0000000000000000 0000000000000000 00 ff"},
    });
}

TEST(GatewayTunnelPayload, Goldens) {
    // A frame is the eight-byte tunnel id, a four-byte command index and then the command's own
    // fields, so commands without fields take exactly 12 bytes. The port is two bytes wide: 80
    // becomes 50 00. An id of all ones checks that the full 64 bits are carried.
    check_goldens<GatewayTunnelPayload>({
        {"connect",
         {7, TunnelConnect{"a", 80}},
         "0700000000000000 00000000 0100000000000000 61 5000"},
        {"connected", {7, TunnelConnected{}}, "0700000000000000 01000000"},
        {"connect failed",
         {1, TunnelConnectFailed{"Connection timeout"}},
         "0100000000000000 02000000 1200000000000000 436f6e6e656374696f6e2074696d656f7574"},
        {"data",
         {std::numeric_limits<std::uint64_t>::max(), TunnelData{{1, 2, 3}}},
         "ffffffffffffffff 03000000 0300000000000000 010203"},
        {"ip packet", {9, TunnelIpPacket{{0x45}}}, "0900000000000000 04000000 0100000000000000 45"},
        {"close", {7, TunnelClose{}}, "0700000000000000 05000000"},
    });
}

TEST(BandwidthInvoiceAndReceipt, Goldens) {
    const auto invoice = BandwidthInvoice::make("g", "w", 3'500'000, 10, 100, 200);
    // 3,500,000 bytes are 3.34 MiB, of which 3 whole ones are charged at 10 each.
    EXPECT_EQ(invoice.amount, 30u);
    // The expected id equals 3,500,000 times 0x517CC1B727220A95 modulo 2^64, XORed with 200, the
    // last argument of make.
    EXPECT_EQ(invoice.invoice_id, 0x9a054b0d20e435a8u);
    constexpr std::string_view invoice_hex =
        "0100000000000000 67 0100000000000000 77 e067350000000000 0a00000000000000 "
        "1e00000000000000 6400000000000000 c800000000000000 a835e4200d4b059a";
    check_goldens<BandwidthInvoice>({{"invoice", invoice, invoice_hex}});

    const BandwidthReceipt receipt{"g", "w", 3'500'000, 10, 30, 100, 200, 0x9a054b0d20e435a8u, "s"};
    // A receipt's encoding is the invoice's bytes followed by one more text, so a layout change in
    // the shared part has to be made in both types.
    const std::string receipt_hex = std::string(invoice_hex) + " 0100000000000000 73";
    check_goldens<BandwidthReceipt>({{"receipt", receipt, receipt_hex}});

    // Two texts of 8 + 32 and 8 + 48 bytes and six eight-byte integers add up to 144.
    EXPECT_EQ(BandwidthInvoice::make(std::string(32, 'a'), std::string(48, 'w'), 1, 1, 0, 0)
                  .to_bytes()
                  .size(),
              144u);
}

TEST(BandwidthInvoice, AmountRoundsDownToWholeMebibytesAndSaturates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t total_bytes, rate, amount;
    };
    // One byte below 1 MiB costs nothing, and exactly 1 MiB costs the full rate. The largest byte
    // count holds 2^44 - 1 whole MiB: at a rate of 2^20 the product is 2^64 - 2^20 and still fits,
    // while at 2^21 it overflows and must stop at the maximum instead of wrapping.
    const Case cases[] = {
        {1'048'575, 10, 0},
        {1'048'576, 10, 10},
        {3'500'000, 10, 30},
        {0, max, 0},
        {max, max, max},
        {max, 1ULL << 21, max},
        {max, 1ULL << 20, (max >> 20) << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total_bytes);
        EXPECT_EQ(invoice_amount(c.total_bytes, c.rate), c.amount);
    }
    // With 1 and 0 the id is the bare multiplier, and with a first argument of 0 the second comes
    // through unchanged, so each input is pinned separately.
    EXPECT_EQ(invoice_id(1, 0), 0x517CC1B727220A95u);
    EXPECT_EQ(invoice_id(0, 12345), 12345u);
}

TEST(Decoders, RefuseBadInputWithTheirTexts) {
    struct Case {
        std::string_view name;
        std::function<std::optional<DecodeError>()> decode;
        DecodeError::Kind kind;
        std::string_view message;  // empty: not checked
    };
    // This helper and those after it return a closure that owns its bytes. The table runs the
    // closures later, when the helper's locals are gone, so a reference capture would dangle.
    auto envelope = [](std::string_view h) {
        return [bytes = hex(h)]() -> std::optional<DecodeError> {
            auto d = Envelope::from_bytes(bytes);
            return d ? std::nullopt : std::optional(d.error());
        };
    };
    auto tunnel = [](std::string_view h) {
        return [bytes = hex(h)]() -> std::optional<DecodeError> {
            auto d = GatewayTunnelPayload::from_bytes(bytes);
            return d ? std::nullopt : std::optional(d.error());
        };
    };
    // Patches one byte of an otherwise valid encoding, so an error can only stem from that byte.
    auto resource = [](std::size_t at, std::uint8_t byte) {
        auto bytes = hex(sample_resource_hex);
        bytes[at] = byte;
        return [bytes]() -> std::optional<DecodeError> {
            auto d = ResourceAnnouncePayload::from_bytes(bytes);
            return d ? std::nullopt : std::optional(d.error());
        };
    };
    // Wraps the given bytes as the first text of a registry update. The length is written into one
    // byte with seven zeros after it, so a body may have at most 255 bytes.
    auto registry = [](std::string_view version_hex) {
        auto body = hex(version_hex);
        Bytes bytes{static_cast<std::uint8_t>(body.size()), 0, 0, 0, 0, 0, 0, 0};
        bytes.insert(bytes.end(), body.begin(), body.end());
        // Eight zero bytes form the empty second text; without them even a valid first text would
        // end in UnexpectedEnd.
        bytes.insert(bytes.end(), 8, 0);
        return [bytes]() -> std::optional<DecodeError> {
            auto d = RegistryUpdatePayload::from_bytes(bytes);
            return d ? std::nullopt : std::optional(d.error());
        };
    };
    // Empty id, a filter of one zero byte, then the probe count, whose upper three bytes stay
    // zero.
    auto digest_with_probes = [](std::uint8_t probes) {
        Bytes bytes = hex("0000000000000000 0100000000000000 00");
        bytes.insert(bytes.end(), {probes, 0, 0, 0});
        return [bytes]() -> std::optional<DecodeError> {
            auto d = SyncDigestPayload::from_bytes(bytes);
            return d ? std::nullopt : std::optional(d.error());
        };
    };
    constexpr auto end = DecodeError::Kind::UnexpectedEnd;
    constexpr auto value = DecodeError::Kind::InvalidValue;
    constexpr auto utf8 = DecodeError::Kind::InvalidUtf8;
    // Offset of the resource type index and of the `available` byte in the sample.
    const std::size_t type_at = 9;
    // Counted back from the end: two single bytes, two eight-byte fields and two four-byte fields
    // follow the flag, and the last 1 is the flag itself. Adding a field behind `available`
    // requires a new term here.
    const std::size_t available_at = hex(sample_resource_hex).size() - 1 - 1 - 8 - 8 - 4 - 4 - 1;
    // Index cases use the first value past the range, such as 12 where 0 to 11 are valid. The
    // length 2^64-1 would wrap if added to a read position, so it must be compared with the bytes
    // left. In the UTF-8 cases, eda080 would encode U+D800 and f4908080 U+110000, and the eight
    // ASCII bytes before e2 82 check that a bad ending is found after a long valid run.
    const Case cases[] = {
        {"envelope of 12 bytes", envelope("01 02000000 00000000000000"), end,
         "unexpected end of input"},
        {"envelope type 12", envelope("01 0c000000 0000000000000000"), value,
         "invalid value: integer `12`, expected variant index 0 <= i < 12"},
        {"payload length 2^64-1 over 10 bytes",
         envelope("01 02000000 ffffffffffffffff 00010203040506070809"), end, ""},
        {"tunnel frame of 11 bytes", tunnel("0700000000000000 010000"), end, ""},
        {"tunnel command 6", tunnel("0700000000000000 06000000"), value,
         "invalid value: integer `6`, expected variant index 0 <= i < 6"},
        {"data block longer than the frame",
         tunnel("0700000000000000 03000000 0500000000000000 01"), end, ""},
        {"resource type 7", resource(type_at, 7), value,
         "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {"available byte 2", resource(available_at, 2), value,
         "invalid value: integer `2`, expected a boolean 0 or 1"},
        {"lone continuation byte", registry("80"), utf8, "invalid UTF-8 in text"},
        {"overlong NUL", registry("c080"), utf8, ""},
        {"UTF-16 surrogate", registry("eda080"), utf8, ""},
        {"above U+10FFFF", registry("f4908080"), utf8, ""},
        {"truncated sequence after ASCII", registry("6161616161616161e282"), utf8, ""},
        {"probe count 65", digest_with_probes(65), value,
         "invalid value: integer `65`, expected a probe count 0 <= k <= 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = c.decode();
        // Fatal, because the next lines dereference the error; a decoder that wrongly accepts the
        // input would otherwise lead to reading an empty optional.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(error->message(), c.message);
        }
    }

    // The same helpers with acceptable values must decode, which shows that the refusals above
    // come from the chosen bytes and not from a badly built message.
    EXPECT_FALSE(resource(available_at, 1)().has_value());
    // Holds one sequence each of four, three, two and one bytes, so every valid UTF-8 length is
    // accepted.
    EXPECT_FALSE(registry("f09f9880 e282ac c3a9 41")().has_value()) << "valid UTF-8 refused";
    // Together with the refused 65 above, this fixes 64 as the largest accepted probe count.
    EXPECT_FALSE(digest_with_probes(64)().has_value());
}

TEST(Decoders, ForgedCountsFailWithoutReservingForThem) {
    // A list count of 2^63 over a few bytes must fail at once, not try to reserve.
    auto state = SyncStatePayload::from_bytes(hex("0000000000000000 0000000000000080 00"));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind(), DecodeError::Kind::UnexpectedEnd);

    ResourceCapabilities caps;
    auto offer = sample_resource();
    auto bytes = offer.to_bytes();
    // Serial port count sits after resource id, type and the fixed capability fields.
    const std::size_t ports_at = 9 + 4 + 9 + 2 + 4 + 4 + 4 + 12 + 4 + 4 + 4;
    // Confirms that the offset, 60, points at the port count of 1 before it is patched. If the
    // layout moved, the test would otherwise corrupt some other field.
    ASSERT_EQ(bytes[ports_at], 1);
    // Changes the highest byte of the little-endian count, turning 1 into 0x7f00000000000001 while
    // the bytes behind it stay the same.
    bytes[ports_at + 7] = 0x7f;
    auto decoded = ResourceAnnouncePayload::from_bytes(bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), DecodeError::Kind::UnexpectedEnd);
}

TEST(SimpleBloom, SetsTheBitsOfTheProbeRule) {
    SimpleBloom bloom(12000, 5);
    bloom.insert("abc:1");
    std::vector<std::uint32_t> set;
    // Goes through all 12000 * 8 = 96000 bits. Bit n lives in byte n / 8 at position n % 8 counted
    // from the lowest bit, so 3086 is bit 6 of byte 385.
    for (std::uint32_t bit = 0; bit < 96000; ++bit) {
        if (bloom.bits[bit / 8] & (1u << (bit % 8))) set.push_back(bit);
    }
    std::vector<std::uint32_t> expected{48769, 3086, 36470, 31007, 85586};
    // The scan collects positions in ascending order, so the expected ones are sorted to match.
    // Comparing the whole list also catches bits set beyond the five.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(set, expected);
    EXPECT_TRUE(bloom.contains("abc:1"));
    EXPECT_FALSE(bloom.contains("abc:2"));
}

TEST(SimpleBloom, FiltersWithoutProbesOrBitsContainEverything) {
    // Membership means that no probe finds a clear bit, which holds trivially when there are no
    // probes. The filter without bits must give the same answer, although it has no position to
    // probe.
    EXPECT_TRUE(SimpleBloom(12000, 0).contains("anything"));
    EXPECT_TRUE(SimpleBloom(0, 5).contains("anything"));
    SimpleBloom no_bits(0, 5);
    no_bits.insert("x");  // nothing to set, and no crash
    EXPECT_TRUE(no_bits.bits.empty());
    // The counterpart: eight clear bits and one probe must give false, whichever bit the text
    // hashes to.
    EXPECT_FALSE(SimpleBloom(1, 1).contains("anything"));
}

TEST(SipHash, MatchesTheReferenceVectors) {
    Bytes input(64);
    std::iota(input.begin(), input.end(), std::uint8_t{0});
    // A view into input, which has to outlive it. Byte i has the value i, so a prefix of n bytes
    // is 00 up to n-1.
    const auto prefix = [&](std::size_t n) { return ByteView(input).first(n); };

    // Key 00 01 .. 0f, input 00 01 .. n-1.
    const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    // Each half of the key is read as a little-endian integer, which is why k0 shows its bytes 00
    // to 07 in reverse. The lengths 7, 8 and 15 lie around SipHash's eight-byte block: only a
    // partial block, one full block, and one full block with seven bytes left.
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(0)), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(1)), 0x74f839c593dc67fdu);
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(7)), 0xab0200f58b01d137u);
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(8)), 0x93f5f5799a932462u);
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(15)), 0xa129ca6149be45e5u);
    EXPECT_EQ(siphash_2_4(k0, k1, prefix(63)), 0x958a324ceb064572u);

    // The 1-3 variant with both keys 0, as the Bloom probes use it.
    EXPECT_EQ(siphash_1_3(0, 0, prefix(0)), 0xd1fba762150c532cu);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(1)), 0x68a914128e01e473u);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(2)), 0x010bac45c41e3669u);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(3)), 0x4d4c9a4a8ef6e0adu);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(8)), 0xead411e67ebe2eeau);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(15)), 0xf30eb725bb91c9eau);
    EXPECT_EQ(siphash_1_3(0, 0, prefix(16)), 0x8972188433a5c5b7u);
    EXPECT_EQ(siphash_1_3(0, 0, core::as_bytes("abc")), 0xc03bc3a0042630f2u);
}

TEST(ResourceType, TextsAndListForms) {
    EXPECT_EQ(display_text(ResourceType::BareMetal), "Bare Metal");
    EXPECT_EQ(display_text(ResourceType::SerialConsole), "Serial Console");
    // Formatting through fmt gives the display text with its space, not the enumerator's name, so
    // strings built this way depend on the display text staying the same.
    EXPECT_EQ(fmt::format("mock_resource_{}", ResourceType::NetworkPort),
              "mock_resource_Network Port");
    EXPECT_EQ(debug_name(ResourceType::BareMetal), "BareMetal");
    const std::vector<ResourceType> two{ResourceType::Compute, ResourceType::GPU};
    EXPECT_EQ(format_resource_types(two), "[Compute, GPU]");
    // The multi-line form puts each name on its own line, indented by four spaces and followed by
    // a comma, including the last. An empty list stays "[]" in both forms, without a line break.
    EXPECT_EQ(format_resource_types(two, true), "[\n    Compute,\n    GPU,\n]");
    EXPECT_EQ(format_resource_types({}), "[]");
    EXPECT_EQ(format_resource_types({}, true), "[]");
}

TEST(UpstreamType, MapsConfiguredTextsCaseInsensitively) {
    struct Case {
        std::string_view text;
        UpstreamType type;
    };
    // Unrecognised and empty texts map to Unknown just as the word "unknown" does, so a caller
    // cannot tell a mistyped setting from a deliberate one.
    const Case cases[] = {
        {"Starlink", UpstreamType::Starlink}, {"fiber", UpstreamType::Fiber},
        {"CABLE", UpstreamType::Cable},       {"LTE", UpstreamType::Lte},
        {"wifi", UpstreamType::Wifi},         {"unknown", UpstreamType::Unknown},
        {"5g", UpstreamType::Unknown},        {"", UpstreamType::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_upstream_type(c.text), c.type);
    }
}

}  // namespace
}  // namespace vesk::mesh
