/*
 * Checks ScaleReader against byte strings written out as hex, from compact and fixed-width
 * integers to counts, text and booleans. Most tests pair accepted input with input that must be
 * refused, and look at the result's has-value state before its value. Where a reader is used for
 * several reads in a row, their order matters, because each successful read moves it on.
 */
#include "chain/scale.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace vesk::chain {
namespace {

// Dereferences the result unchecked, so each literal must be valid hex.
Bytes hex(std::string_view text) { return *core::from_hex(text); }

// The low two bits of the first byte choose the form: 0, 1 and 2 mean one, two and four bytes with
// the value in the remaining bits, little-endian, so "fdff" is 0xfffd >> 2 = 16383. Form 3 puts a
// byte count less four in the upper six bits: 0x07 >> 2 = 1, so five bytes follow. A value that
// fits a shorter form must fail.
TEST(ScaleReader, DecodesCompactIntegersInCanonicalFormOnly) {
    struct Case {
        std::string_view name;
        std::string_view input;
        std::optional<std::uint64_t> as_u32;  // nullopt: fails
        std::optional<std::uint64_t> as_u64;
    };
    const Case cases[] = {
        {"zero", "00", 0, 0},
        {"largest single byte", "fc", 63, 63},
        {"smallest two bytes", "0101", 64, 64},
        {"largest two bytes", "fdff", 16383, 16383},
        {"smallest four bytes", "02000100", 16384, 16384},
        {"largest four bytes", "feffffff", (1u << 30) - 1, (1u << 30) - 1},
        {"big-integer mode, 4 bytes", "0300000040", 1u << 30, 1u << 30},
        {"u32 max", "03ffffffff", 0xffffffffu, 0xffffffffu},
        {"five bytes: too wide for u32", "070000000001", std::nullopt, 1ull << 32},
        {"u64 max", "13ffffffffffffffff", std::nullopt, ~0ull},
        {"zero in two bytes", "0100", std::nullopt, std::nullopt},
        {"63 in two bytes", "fd00", std::nullopt, std::nullopt},
        {"small value in four bytes", "02010000", std::nullopt, std::nullopt},
        {"below 2^30 in big-integer mode", "03ffffff3f", std::nullopt, std::nullopt},
        {"big-integer top byte zero", "07ffffffff00", std::nullopt, std::nullopt},
        {"truncated two bytes", "01", std::nullopt, std::nullopt},
        {"truncated big integer", "03ffff", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.input);
        ScaleReader r32(bytes);
        auto v32 = r32.compact_u32();
        // Asserted rather than expected, because the values are dereferenced below.
        ASSERT_EQ(v32.has_value(), c.as_u32.has_value());
        if (c.as_u32) {
            EXPECT_EQ(*v32, *c.as_u32);
            EXPECT_EQ(r32.remaining(), 0u);
        }
        // A fresh reader, since the first has already consumed the bytes.
        ScaleReader r64(bytes);
        auto v64 = r64.compact_u64();
        ASSERT_EQ(v64.has_value(), c.as_u64.has_value());
        if (c.as_u64) {
            EXPECT_EQ(*v64, *c.as_u64);
        }
    }
}

TEST(ScaleReader, CompactU128CoversTheFullRange) {
    // 0x33 >> 2 = 12, plus four gives the 16 bytes of a u128; 0x37 below announces 17.
    auto max = hex("33ffffffffffffffffffffffffffffffff");
    ScaleReader r(max);
    auto v = r.compact_u128();
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::numeric_limits<core::u128>::max());

    auto seventeen_bytes = hex("37" + std::string(34, 'f'));
    ScaleReader too_wide(seventeen_bytes);
    EXPECT_FALSE(too_wide.compact_u128());
}

TEST(ScaleReader, FixedWidthValuesAreLittleEndianAndChecked) {
    auto bytes = hex("0102030405060708090a0b0c0d0e0f10");
    // The three reads take 2 + 4 + 8 = 14 of the 16 bytes, each starting where the last stopped.
    ScaleReader r(bytes);
    EXPECT_EQ(*r.u16(), 0x0201u);
    EXPECT_EQ(*r.u32(), 0x06050403u);
    EXPECT_EQ(*r.u64(), 0x0e0d0c0b0a090807ull);
    auto past_end = r.u32();  // two bytes left
    ASSERT_FALSE(past_end);
    EXPECT_EQ(r.remaining(), 2u);  // a failed read does not move on
    EXPECT_NE(past_end.error().message().find("4 more bytes needed, 2 left"), std::string::npos);

    auto big = hex(std::string(32, '0') + std::string(30, '0') + "01");  // 2^248 as u256
    ScaleReader wide(big);
    // A value too large for u128 is clamped to its maximum instead of failing.
    EXPECT_EQ(*wide.u256_saturated(), std::numeric_limits<core::u128>::max());
}

TEST(ScaleReader, RefusesCountsLongerThanTheInput) {
    // 0x14 >> 2 = 5. Even at one byte an item, five cannot fit in three.
    auto bytes = hex("14aabbcc");  // five items declared, three bytes follow
    ScaleReader r(bytes);
    EXPECT_FALSE(r.count());
    auto three_pairs = hex("0caabbccddeeff");  // three items of two bytes fit
    ScaleReader two_byte_items(three_pairs);
    // The argument is the smallest size of an item: 3 * 2 = 6 bytes, exactly what is left.
    EXPECT_EQ(*two_byte_items.count(2), 3u);
    // Declares 2^64 - 1 bytes with nothing after it, so the length has to be checked against the
    // input.
    auto huge_count = hex("13ffffffffffffffff");
    ScaleReader huge(huge_count);
    EXPECT_FALSE(huge.byte_vector());
}

TEST(ScaleReader, TextsMustBeUtf8AndBooleansZeroOrOne) {
    struct Case {
        std::string_view name;
        std::string_view input;
        bool ok;
    };
    // The prefix counts bytes, not characters: 0x10 >> 2 = 4 for a single four-byte character. In
    // the refused cases "c0af" would decode to "/" and "eda080" to U+D800.
    const Case texts[] = {
        {"ASCII", "0c616263", true},
        {"two-byte character", "08c3a9", true},
        {"four-byte character", "10f09f9880", true},
        {"lone continuation byte", "0480", false},
        {"overlong slash", "08c0af", false},
        {"surrogate", "0ceda080", false},
        {"truncated sequence", "04e2", false},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.name);
        auto bytes = hex(c.input);
        ScaleReader r(bytes);
        EXPECT_EQ(r.text().has_value(), c.ok);
    }
    // One byte per flag; the third, 2, is neither false nor true.
    auto flags = hex("000102");
    ScaleReader r(flags);
    EXPECT_EQ(*r.boolean(), false);
    EXPECT_EQ(*r.boolean(), true);
    EXPECT_FALSE(r.boolean());
}

}  // namespace
}  // namespace vesk::chain
