/*
 * Checks the HDLC and KISS framers and their stream deframers against reference vectors and
 * against streams put together by hand. A stream is a list of chunks, each standing for one read,
 * and a single deframer takes them in order, so a half-received frame or a pending escape has to
 * survive from one feed to the next. The two rule tests cut the escaped content out of a framed
 * payload and place the delimiters themselves, which lets a case share, double or leave out a
 * delimiter.
 */
#include "rns/hdlc.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::rns {
namespace {

// Takes two digits at a time, and the condition i + 1 < size drops a trailing odd digit: "abc"
// gives the single byte 0xAB. std::stoi throws when a pair does not start with a hex digit.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A packet-sized payload that also holds the bytes both framings must escape.
Bytes payload(std::size_t size, std::uint8_t seed = 0) {
    static constexpr std::uint8_t specials[] = {0x7E, 0x7D, 0xC0, 0xDB, 0x5E, 0x5D};
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Since 7 leaves 1 when divided by 6, successive special positions step through the whole
        // table. With seed 0, i = 3 picks 0xDB, i = 10 picks 0x5E, i = 17 picks 0x5D and i = 24
        // picks 0x7E. The sixth position is i = 38, so a payload needs at least 39 bytes to be
        // sure of holding all six.
        out[i] = i % 7 == 3 ? specials[(i + seed) % 6] : static_cast<std::uint8_t>(i * 31 + seed);
    }
    return out;
}

const nlohmann::json& vectors() {
    // Parsed on the first call and kept for the rest of the run. A file that cannot be opened
    // reads as empty input, on which json::parse throws, so the static stays uninitialized and the
    // next call tries again.
    static const nlohmann::json doc = [] {
        std::ifstream in(VESK_RNS_VECTORS);
        return nlohmann::json::parse(in);
    }();
    return doc;
}

template <typename Deframer>
std::vector<Bytes> deframe(std::size_t max_frame, const std::vector<Bytes>& chunks) {
    Deframer deframer(max_frame);
    std::vector<Bytes> frames;
    for (const auto& chunk : chunks) deframer.feed(chunk, frames);
    return frames;
}

TEST(Framing, MatchesReferenceVectorsBothWays) {
    struct Case {
        std::string_view vector;
        Bytes (*frame)(ByteView);
        std::vector<Bytes> (*deframe)(std::size_t, const std::vector<Bytes>&);
    };
    const Case cases[] = {
        {"hdlc", hdlc::frame, deframe<HdlcDeframer>},
        {"kiss", kiss::frame, deframe<KissDeframer>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vector);
        const auto& v = vectors().at(std::string(c.vector));
        const auto raw = hex(v.at("raw").get<std::string>());
        const auto framed = hex(v.at("framed").get<std::string>());
        EXPECT_EQ(c.frame(raw), framed);
        EXPECT_EQ(c.deframe(8192, {framed}), std::vector<Bytes>{raw});

        // One byte per read puts a feed boundary between all neighbouring bytes, so it also falls
        // inside each escape sequence.
        std::vector<Bytes> one_byte_reads;
        for (auto b : framed) one_byte_reads.push_back({b});
        EXPECT_EQ(c.deframe(8192, one_byte_reads), std::vector<Bytes>{raw});
    }
}

TEST(HdlcDeframer, FrameSplitAtAnyPointIsReassembled) {
    const auto raw = payload(64);
    const auto framed = hdlc::frame(raw);
    // Both ends are included: cut 0 makes the first read empty and cut = framed.size() the second,
    // and an empty read must neither lose nor repeat the frame.
    for (std::size_t cut = 0; cut <= framed.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Bytes head(framed.begin(), framed.begin() + static_cast<std::ptrdiff_t>(cut));
        const Bytes tail(framed.begin() + static_cast<std::ptrdiff_t>(cut), framed.end());
        EXPECT_EQ(deframe<HdlcDeframer>(8192, {head, tail}), std::vector<Bytes>{raw});
    }
}

TEST(HdlcDeframer, FollowsTheReferenceStreamRules) {
    const Bytes flag{hdlc::flag};
    // The sizes sit on either side of the limit of 40 used below: with max_frame 40, a fits
    // exactly and b is one byte over.
    const auto a = payload(40, 1);
    const auto b = payload(41, 2);
    const auto body = [](const Bytes& raw) {  // escaped content without flags
        auto f = hdlc::frame(raw);
        return Bytes(f.begin() + 1, f.end() - 1);
    };
    struct Case {
        std::string_view name;
        std::size_t max_frame;
        std::vector<Bytes> chunks;
        std::vector<Bytes> expected;
    };
    // Lengths are counted after unescaping: a takes more than 40 bytes on the wire because it
    // holds 0x7E and 0x7D, yet it passes a max_frame of 40. An escape followed by 0x5E becomes
    // 0x7E even when a read ends between them, while one followed by 0x41 or by the closing flag
    // stays in the frame as a plain byte.
    const Case cases[] = {
        {"closing flag opens the next frame",
         8192,
         {cat({flag, body(a), flag, body(b), flag})},
         {a, b}},
        {"empty frames between flags are ignored",
         8192,
         {cat({flag, flag, body(a), flag, flag, flag, body(b), flag})},
         {a, b}},
        {"bytes before the first flag are discarded",
         8192,
         {cat({Bytes(30, 0x55), body(b), flag, body(a), flag})},
         {a}},
        {"19-byte frame is dropped, 20-byte frame kept",
         8192,
         {cat({flag, body(payload(19)), flag, body(payload(20)), flag})},
         {payload(20)}},
        {"frame of exactly max_frame is kept", 40, {cat({flag, body(a), flag})}, {a}},
        {"frame over max_frame is dropped, the next one survives",
         40,
         {cat({flag, body(b), flag, body(a), flag})},
         {a}},
        {"unterminated frame is held back", 8192, {cat({flag, body(a), flag, body(b)})}, {a}},
        {"escape split from its byte across reads",
         8192,
         {cat({flag, Bytes(20, 0x11), {hdlc::esc}}), cat({{0x5E}, Bytes(3, 0x22), flag})},
         {cat({Bytes(20, 0x11), {hdlc::flag}, Bytes(3, 0x22)})}},
        {"stray escapes stay as they are",
         8192,
         {cat({flag, Bytes(20, 0x11), {hdlc::esc, 0x41}, Bytes(2, 0x22), {hdlc::esc}, flag})},
         {cat({Bytes(20, 0x11), {hdlc::esc, 0x41}, Bytes(2, 0x22), {hdlc::esc}})}},
        {"over-long garbage then a good frame",
         64,
         {cat({flag, Bytes(1000, 0x33)}), Bytes(1000, 0x44), cat({flag, body(a), flag})},
         {a}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deframe<HdlcDeframer>(c.max_frame, c.chunks), c.expected);
    }
}

TEST(KissDeframer, FollowsTheReferenceStreamRules) {
    const Bytes fend{kiss::fend};
    const auto a = payload(40, 1);
    const auto b = payload(41, 2);
    const auto body = [](const Bytes& raw) {  // escaped content without FENDs or command
        auto f = kiss::frame(raw);
        // The command byte sits between the opening FEND and the content, hence + 2 where the HDLC
        // test skips one byte.
        return Bytes(f.begin() + 2, f.end() - 1);
    };
    struct Case {
        std::string_view name;
        std::size_t max_frame;
        std::vector<Bytes> chunks;
        std::vector<Bytes> expected;
    };
    // Unlike an HDLC flag, a closing FEND does not open the next frame, so in the first case 0x00
    // and b lie outside a frame and are lost. There is no 20-byte minimum either: {1, 2} is
    // delivered. Command 0x10 has a low nibble of 0 and counts as data, while 0x06 does not.
    const Case cases[] = {
        {"a FEND shared between frames loses the second",
         8192,
         {cat({fend, {0x00}, body(a), fend, {0x00}, body(b), fend})},
         {a}},
        {"doubled FENDs between frames",
         8192,
         {cat({fend, {0x00}, body(a), fend, fend, {0x00}, body(b), fend})},
         {a, b}},
        {"other commands are skipped",
         8192,
         {cat({fend, {0x06}, body(b), fend, fend, {0x00}, body(a), fend})},
         {a}},
        {"the port nibble is masked off", 8192, {cat({fend, {0x10}, body(a), fend})}, {a}},
        {"short frames are kept", 8192, {cat({fend, {0x00}, Bytes{1, 2}, fend})}, {Bytes{1, 2}}},
        {"empty frames are ignored", 8192, {cat({fend, {0x00}, fend})}, {}},
        {"oversized frame is dropped, not cut short",
         40,
         {cat({fend, {0x00}, body(b), fend, fend, {0x00}, body(a), fend})},
         {a}},
        {"escape split from its byte across reads",
         8192,
         {cat({fend, {0x00}, Bytes(2, 0x11), {kiss::fesc}}), cat({{kiss::tfend}, fend})},
         {cat({Bytes(2, 0x11), {kiss::fend}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deframe<KissDeframer>(c.max_frame, c.chunks), c.expected);
    }
}

}  // namespace
}  // namespace vesk::rns
