/*
 * Checks how a block of bytes is cut into framed chunks for a link, and the fixed header each
 * chunk carries. The send tests run send_resource to completion against a FakeTransport that
 * records each link send, then inspect those frames. reassemble plays the receiver: it parses
 * every header, joins the payloads and checks the digest, so a test can compare the result with
 * the bytes it sent. The expected sizes rest on a 52-byte header, which leaves 1148 data bytes at
 * an MTU of 1200 and 348 at 400.
 */
#include "mesh/resource_transfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "rns/crypto.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::mesh {
namespace {

using testing::FakeTransport;
using testing::LogCapture;
using testing::run_task;

const std::string link_id(32, 'c');

// The values repeat only every 256 bytes, and neither 1148 nor 348 is a multiple of that, so
// neighbouring full chunks differ and a swap would show.
Bytes pattern(std::size_t size) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return data;
}

TEST(ResourceChunkHeader, HasTheFixedLittleEndianLayout) {
    ResourceChunkHeader header;
    header.transfer_id = 1;
    header.chunk_index = 0;
    header.chunk_count = 3;
    const auto bytes = header.to_bytes();

    // Four magic bytes, then the transfer id in 8 bytes, the chunk index in 4 and the count in 4,
    // lowest byte first. That makes 20; the resize adds the 32 zero bytes of the unset checksum.
    std::vector<std::uint8_t> expected = {'Z', 'M', 'P', 'R', 1, 0, 0, 0, 0, 0,
                                          0,   0,   0,   0,   0, 0, 3, 0, 0, 0};
    expected.resize(resource_header_size, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);

    header.transfer_id = 0x0102030405060708;
    header.chunk_index = 0x0A0B0C0D;
    header.checksum.fill(0xEE);
    auto parsed = ResourceChunkHeader::from_bytes(header.to_bytes());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, header);
    // One byte short of a full header must be refused, not read past its end.
    EXPECT_FALSE(ResourceChunkHeader::from_bytes(ByteView(bytes).first(51)));
}

TEST(ResourceMtu, FollowsTheLinkSpeed) {
    EXPECT_EQ(resource_mtu_for_speed(49'999), 400u);
    EXPECT_EQ(resource_mtu_for_speed(50'000), 1200u);
    EXPECT_EQ(resource_mtu_for_speed(100'000'000), 1200u);
}

// What a receiver sees: the frames of one transfer, checked and joined in index order.
struct Reassembled {
    std::uint64_t transfer_id = 0;
    Bytes data;
};

// Uses EXPECT and ADD_FAILURE throughout, since gtest's ASSERT macros need a function that returns
// void.
Reassembled reassemble(const std::vector<FakeTransport::Sent>& frames, std::size_t mtu) {
    Reassembled out;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("chunk " + std::to_string(i));
        const Bytes& frame = frames[i].data;
        EXPECT_LE(frame.size(), mtu);
        auto header = ResourceChunkHeader::from_bytes(frame);
        if (!header) {
            ADD_FAILURE() << "no header";
            continue;
        }
        if (i == 0) out.transfer_id = header->transfer_id;
        EXPECT_EQ(header->transfer_id, out.transfer_id);
        EXPECT_EQ(header->chunk_index, i);
        EXPECT_EQ(header->chunk_count, frames.size());
        if (i + 1 < frames.size()) {
            EXPECT_EQ(frame.size(), mtu) << "only the last chunk may be short";
            // Only the last chunk carries the digest of the whole block; the earlier ones leave
            // the field zero.
            EXPECT_EQ(header->checksum, decltype(header->checksum){});
        }
        out.data.insert(out.data.end(), frame.begin() + resource_header_size, frame.end());
    }
    if (!frames.empty()) {
        auto last = ResourceChunkHeader::from_bytes(frames.back().data);
        const auto digest = rns::crypto::sha256(out.data);
        if (last) {
            EXPECT_TRUE(std::equal(digest.begin(), digest.end(), last->checksum.begin()));
        }
    }
    return out;
}

TEST(SendResource, CutsTheBlockIntoFramesOfAtMostTheMtu) {
    struct Case {
        std::size_t size;
        std::size_t mtu;
        std::size_t frames;
        std::size_t last_frame;
    };
    // 1148 bytes just fill one frame; one more spills into a second of 52 + 1 = 53. 1049 bytes at
    // 400 give three full frames and one of 52 + 5 = 57. An MTU of 53 is the smallest that carries
    // data.
    const Case cases[] = {
        {1148, 1200, 1, 1200},
        {1149, 1200, 2, 53},
        {3 * 348 + 5, 400, 4, 57},
        {1, 53, 1, 53},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes at mtu " + std::to_string(c.mtu));
        auto transport = std::make_shared<FakeTransport>();
        transport->push_link({link_id, "incoming", ""});
        const Bytes data = pattern(c.size);
        auto sent = run_task(send_resource(transport, link_id, data, c.mtu));
        ASSERT_TRUE(sent) << sent.error().message();
        const auto frames = transport->link_sends();
        // Must stop the test on a mismatch, because back() on an empty vector is undefined.
        ASSERT_EQ(frames.size(), c.frames);
        EXPECT_EQ(frames.back().data.size(), c.last_frame);
        for (const auto& frame : frames) EXPECT_EQ(frame.to, link_id);
        EXPECT_EQ(reassemble(frames, c.mtu).data, data);
    }
}

TEST(SendResource, EmptyBlockSendsNothingAndSucceeds) {
    LogCapture logs;
    // No link is pushed: an empty block succeeds without one.
    auto transport = std::make_shared<FakeTransport>();
    auto sent = run_task(send_resource(transport, link_id, {}, 1200));
    ASSERT_TRUE(sent);
    EXPECT_TRUE(transport->link_sends().empty());
    EXPECT_TRUE(logs.contains("(0 bytes, 0 chunks, mtu=1200)"));
    EXPECT_TRUE(logs.contains("ResourceTransfer: All 0 chunks sent for transfer "));
}

TEST(SendResource, EachTransferDrawsItsOwnId) {
    auto transport = std::make_shared<FakeTransport>();
    transport->push_link({link_id, "incoming", ""});
    const Bytes data = pattern(2000);
    ASSERT_TRUE(run_task(send_resource(transport, link_id, data, 1200)));
    ASSERT_TRUE(run_task(send_resource(transport, link_id, data, 1200)));
    const auto frames = transport->link_sends();
    // 2000 bytes make two chunks (1148 + 852), so frames 0 and 2 open the two transfers.
    ASSERT_EQ(frames.size(), 4u);
    auto first = ResourceChunkHeader::from_bytes(frames[0].data);
    auto second = ResourceChunkHeader::from_bytes(frames[2].data);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->transfer_id, second->transfer_id);
}

TEST(SendResource, RefusesAnMtuWithoutRoomForData) {
    auto transport = std::make_shared<FakeTransport>();
    transport->push_link({link_id, "incoming", ""});
    // An MTU equal to the header size leaves zero bytes for data.
    auto sent = run_task(send_resource(transport, link_id, pattern(10), resource_header_size));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Transport error: MTU too small for resource headers");
    EXPECT_TRUE(transport->link_sends().empty());
}

TEST(SendResource, StopsAtTheFirstFailedChunk) {
    LogCapture logs;
    auto transport = std::make_shared<FakeTransport>();
    transport->push_link({link_id, "incoming", ""});
    transport->fail_nth_link_send(3, TransportError::link_failed("peer gone"));
    // 1740 bytes make five full chunks, so the failing third send falls mid-transfer.
    auto sent = run_task(send_resource(transport, link_id, pattern(5 * 348), 400));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Link failed: peer gone");
    EXPECT_EQ(transport->link_sends().size(), 3u);  // nothing after the failed chunk went out
    EXPECT_FALSE(logs.contains("ResourceTransfer: All"));
    // The log counts chunks from 1 and gives the frame size, header included: 348 + 52.
    EXPECT_TRUE(logs.contains("ResourceTransfer: Sent chunk 2/5 (400 bytes)"));
}

}  // namespace
}  // namespace vesk::mesh
