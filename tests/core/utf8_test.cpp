/*
 * Checks strict UTF-8 validation, the decoding of one character and the lossy conversion that
 * replaces broken sequences. Both tables send every sample through the text and the byte overload
 * and expect the same outcome. The samples sit where decoders tend to slip: overlong forms,
 * surrogates, values past U+10FFFF and sequences cut short.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::core {
namespace {

using namespace std::string_literals;

TEST(Utf8, ValidatesStrictly) {
    struct Case {
        std::string_view name;
        // Owns its length, so the sample with a NUL inside is not cut there.
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ASCII past the eight-byte fast path", "plain ascii text, long enough", true},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"the edges U+7FF, U+800, U+FFFF, U+10FFFF",
         "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF", true},
        {"NUL is a character", "a\0b"s, true},
        {"overlong two bytes", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"lead byte F5", "\xF5\x80\x80\x80", false},
        {"lone continuation", "abc\x80", false},
        {"cut at the end", "abcdefgh\xE2\x82", false},
        {"non-ASCII after an ASCII run", "abcdefgh\xFF", false},
        {"ASCII in place of a continuation", "\xC3(", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.text), c.valid);
        EXPECT_EQ(valid_utf8(as_bytes(c.text)), c.valid);
    }
}

TEST(Utf8, DecodesCodePointsAndReplacesEachBrokenSequenceOnce) {
    const std::string text = "\xE2\x82\xAC";
    // The payload bits of the three bytes join as 0x2000 + 0x80 + 0x2C = 0x20AC.
    auto euro = decode_utf8(text, 0);
    EXPECT_TRUE(euro.valid);
    EXPECT_EQ(euro.code_point, U'\u20AC');
    EXPECT_EQ(euro.length, 3u);

    // One U+FFFD for each maximal broken prefix, from text and from bytes alike.
    struct Case {
        std::string_view name;
        std::string text;
        // E2 82 could still begin a valid character, so when `z` follows, the two bytes share one
        // replacement. In ED A0 80 the A0 may not follow ED, so ED is replaced alone and the two
        // continuations, now without a lead, get one each: three in all.
        std::string lossy;
    };
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"ascii", "key", "key"},
        {"two, three and four bytes", "ok \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "ok \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone continuation", "a\x80z", "a" + r + "z"},
        {"cut sequence before ascii", "a\xE2\x82z", "a" + r + "z"},
        {"cut four-byte sequence before ascii", "a\xF0\x9F\x98z", "a" + r + "z"},
        {"cut at the end", "\xF0\x9F\x98", r},
        {"bad leads, one each", "\xFF\xFE", r + r},
        {"overlong lead, then a lone continuation", "\xC0\xAF", r + r},
        {"a surrogate breaks at once", "\xED\xA0\x80", r + r + r},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8_lossy(c.text), c.lossy);
        EXPECT_EQ(utf8_lossy(as_bytes(c.text)), c.lossy);
    }
}

}  // namespace
}  // namespace vesk::core
