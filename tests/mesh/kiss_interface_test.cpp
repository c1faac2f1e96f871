/*
 * Tests the KISS serial interface, first the framing code on byte arrays, then the whole interface
 * on a pseudo-terminal. In the second part the test plays the modem on the master side, while the
 * interface opens the slave side by its path. Bytes written to the master pass through the reader
 * and the deframer and come out of the FakeTransport as packets; send_raw goes the other way, and
 * its frames are read back from the master. The reader works in the background, so tests wait for
 * its log lines or packets before they go on.
 */
#include "mesh/kiss_interface.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <termios.h>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/pseudo_terminal.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTransport;
using testing::LogCapture;
using Pty = testing::PseudoTerminal;

constexpr auto patience = 5s;  // generous: only reached when something is broken

Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The bytes the reader has taken from the port so far, from its debug lines.
std::size_t raw_bytes_read(const LogCapture& log) {
    std::size_t total = 0;
    for (const auto& m : log.messages()) {
        constexpr std::string_view prefix = "KISS Reader: ";
        // Other reader lines share the prefix, such as those for decoded frames, and would spoil
        // the sum, so the second text has to be there as well.
        if (m.rfind(prefix, 0) != 0 || m.find(" raw bytes from ") == std::string::npos) continue;
        // The number comes right after the prefix, and stoul stops at the space behind it.
        total += std::stoul(m.substr(prefix.size()));
    }
    return total;
}

TEST(KissCodec, EncodesOneEscapedDataFrame) {
    struct Case {
        std::string_view name;
        Bytes packet;
        Bytes frame;
    };
    // In the first case C0 becomes DB DC and DB becomes DB DD, so 4 bytes of packet grow to 6; the
    // command byte and two FENDs make 9.
    const Case cases[] = {
        {"both special bytes", bytes({0x01, 0xC0, 0xDB, 0x02}),
         bytes({0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0})},
        {"empty packet", {}, bytes({0xC0, 0x00, 0xC0})},
        {"escape codes alone are plain bytes", bytes({0xDC, 0xDD}),
         bytes({0xC0, 0x00, 0xDC, 0xDD, 0xC0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kiss_encode(c.packet), c.frame);
    }
}

TEST(KissDeframer, TakesDataFramesFromTheStream) {
    struct Case {
        std::string_view name;
        std::vector<Bytes> chunks;
        std::vector<Bytes> packets;
    };
    // An FESC that is not followed by DC or DD is kept as data: in DB DB DC the first DB stays and
    // the second begins a real escape, which gives DB C0. The command byte must be zero as a
    // whole, so 0x10, a data frame for another port, is dropped too. C0 C0 holds no command byte
    // and gives nothing, while C0 00 C0 gives an empty packet.
    const Case cases[] = {
        {"escaped FEND",
         {bytes({0xC0, 0x00, 0x41, 0xDB, 0xDC, 0x42, 0xC0})},
         {bytes({0x41, 0xC0, 0x42})}},
        {"escaped FESC", {bytes({0xC0, 0x00, 0xDB, 0xDD, 0xC0})}, {bytes({0xDB})}},
        {"invalid escape keeps the FESC",
         {bytes({0xC0, 0x00, 0x41, 0xDB, 0x41, 0xC0})},
         {bytes({0x41, 0xDB, 0x41})}},
        {"stray FESC before a real escape",
         {bytes({0xC0, 0x00, 0xDB, 0xDB, 0xDC, 0xC0})},
         {bytes({0xDB, 0xC0})}},
        {"FESC at the end", {bytes({0xC0, 0x00, 0x41, 0xDB, 0xC0})}, {bytes({0x41, 0xDB})}},
        {"noise before the first FEND",
         {bytes({0x11, 0x22, 0xC0, 0x00, 0x41, 0xC0})},
         {bytes({0x41})}},
        {"non-zero commands are dropped",
         {bytes({0xC0, 0x01, 0x41, 0xC0, 0xC0, 0x10, 0x42, 0xC0, 0xC0, 0x00, 0x43, 0xC0})},
         {bytes({0x43})}},
        {"adjacent FENDs are an empty frame",
         {bytes({0xC0, 0xC0, 0xC0, 0x00, 0x41, 0xC0})},
         {bytes({0x41})}},
        {"command byte alone is an empty packet", {bytes({0xC0, 0x00, 0xC0})}, {Bytes{}}},
        {"two frames in one read",
         {bytes({0xC0, 0x00, 0x41, 0xC0, 0xC0, 0x00, 0x42, 0xC0})},
         {bytes({0x41}), bytes({0x42})}},
        {"frame split over reads, escape cut in half",
         {bytes({0xC0}), bytes({0x00, 0x41, 0xDB}), bytes({0xDC}), bytes({0xC0})},
         {bytes({0x41, 0xC0})}},
        {"no closing FEND yet", {bytes({0xC0, 0x00, 0x41})}, {}},
        {"a stray FEND loses none of the frames after it",
         {bytes({0xC0}),
          bytes({0xC0, 0x00, 0x41, 0xC0, 0xC0, 0x00, 0x42, 0xC0, 0xC0, 0x00, 0x43, 0xC0})},
         {bytes({0x41}), bytes({0x42}), bytes({0x43})}},
        {"one FEND shared by two frames",
         {bytes({0xC0, 0x00, 0x50, 0xC0, 0x00, 0x51, 0xC0, 0x00, 0x52, 0xC0})},
         {bytes({0x50}), bytes({0x51}), bytes({0x52})}},
        {"noise between frames is a frame of another command",
         {bytes({0xC0, 0x00, 0x41, 0xC0, 0x11, 0x22, 0xC0, 0x00, 0x42, 0xC0})},
         {bytes({0x41}), bytes({0x42})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KissDeframer deframer;
        std::vector<Bytes> packets;
        // The chunks of a case go through one deframer, which has to remember an open frame, and
        // even half an escape, from one push to the next.
        for (const auto& chunk : c.chunks) {
            auto out = deframer.push(chunk);
            EXPECT_EQ(out.oversized, 0u);
            packets.insert(packets.end(), out.packets.begin(), out.packets.end());
        }
        EXPECT_EQ(packets, c.packets);
    }
}

TEST(KissDeframer, DropsAnOverlongFrameAndResynchronisesAtTheNextFend) {
    KissDeframer deframer(8);
    Bytes fits = {0xC0, 0x00};
    fits.insert(fits.end(), 7, 0x55);  // 8 bytes between the FENDs: the bound itself
    fits.push_back(0xC0);
    auto first = deframer.push(fits);
    ASSERT_EQ(first.packets.size(), 1u);
    EXPECT_EQ(first.packets[0], Bytes(7, 0x55));

    Bytes stream = {0xC0, 0x00};
    stream.insert(stream.end(), 100, 0x66);  // runs past the bound
    auto cut = deframer.push(stream);
    // The frame is reported as soon as it passes the bound, without waiting for its closing FEND,
    // and once for the whole run of bytes.
    EXPECT_EQ(cut.oversized, 1u);
    EXPECT_TRUE(cut.packets.empty());
    // The rest of the long frame, its closing FEND, then a good frame.
    auto rest = deframer.push(bytes({0x66, 0x66, 0xC0, 0xC0, 0x00, 0x41, 0xC0}));
    // The dropping state outlasts the push call, so the tail of the same frame is skipped without
    // being counted again.
    EXPECT_EQ(rest.oversized, 0u);
    EXPECT_EQ(rest.packets, std::vector<Bytes>{bytes({0x41})});

    // The bound is on the packet: eight escaped bytes fit, nine plain ones do not.
    Bytes escaped = {0xC0, 0x00};
    // Sixteen bytes on the wire become a packet of eight, so the size has to be counted after the
    // escapes are resolved.
    for (int i = 0; i < 8; ++i) escaped.insert(escaped.end(), {0xDB, 0xDC});
    escaped.push_back(0xC0);
    auto kept = deframer.push(escaped);
    EXPECT_EQ(kept.oversized, 0u);
    EXPECT_EQ(kept.packets, std::vector<Bytes>{Bytes(8, 0xC0)});
    Bytes nine = {0xC0, 0x00};
    nine.insert(nine.end(), 9, 0x55);
    nine.push_back(0xC0);
    auto refused = deframer.push(nine);
    EXPECT_EQ(refused.oversized, 1u);
    EXPECT_TRUE(refused.packets.empty());
}

TEST(KissDeframer, RoundTripsEveryByteValue) {
    Bytes packet;
    for (int i = 0; i < 256; ++i) packet.push_back(static_cast<std::uint8_t>(i));
    KissDeframer deframer;
    auto out = deframer.push(kiss_encode(packet));
    ASSERT_EQ(out.packets.size(), 1u);
    EXPECT_EQ(out.packets[0], packet);
}

// One interface on a fresh pseudo-terminal, with a fake transport behind it.
class KissOverPty : public ::testing::Test {
protected:
    // The return type is void because ASSERT_TRUE needs that; the message carries the error text
    // of a failed open.
    void open(KissOptions options = {}, std::uint32_t baud = 9600) {
        auto opened = runner_.run(KissInterface::open(pty_.path, baud, transport_, options));
        ASSERT_TRUE(opened) << opened.error();
        interface_ = *opened;
    }

    // The next packet the interface handed to the transport.
    IncomingPacket next_packet() {
        auto received = runner_.run(transport_->receive_packet());
        if (!received) throw std::runtime_error(received.error().message());
        return *received;
    }

    LogCapture log_;  // outlives the runner, whose tasks log
    testing::BackgroundRunner runner_{patience, 2};
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
    Pty pty_;
    std::shared_ptr<KissInterface> interface_;  // released before the runner's context
};

TEST_F(KissOverPty, OpensTheDeviceRawAtTheBaudRate8N1) {
    open({}, 19200);
    EXPECT_EQ(interface_->name(), "Serial:" + pty_.path);

    termios settings{};
    // Line settings belong to the terminal, not to a descriptor, so the fixture's own slave
    // descriptor shows what the interface set through the one it opened.
    ASSERT_EQ(::tcgetattr(pty_.slave.get(), &settings), 0);
    EXPECT_EQ(::cfgetispeed(&settings), static_cast<speed_t>(B19200));
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B19200));
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // With software flow control on, the terminal would take the bytes 0x11 and 0x13 for itself,
    // and in canonical mode it would hold input back until a line ends. Binary frames survive
    // neither.
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO), 0u);

    EXPECT_TRUE(log_.contains("KISS Interface: Opened " + pty_.path +
                              " at 19200 baud (AX.25/VHF-UHF packet radio)"));
    EXPECT_TRUE(eventually([&] {
        return log_.contains("KISS Reader: Listening on " + pty_.path +
                             " for incoming TNC frames...");
    }));
}

TEST_F(KissOverPty, OpenFailuresReturnTheirTextAndLogNothing) {
    struct Case {
        std::string_view name;
        std::string port;
        std::uint32_t baud;
        std::string error;
    };
    // The device /dev/null can be opened but has no terminal settings, so the failure comes from a
    // later step than for the missing path.
    const Case cases[] = {
        {"missing device", "/nonexistent/ttyS9", 9600,
         "KISS: Failed to open /nonexistent/ttyS9: No such file or directory"},
        {"not a terminal", "/dev/null", 9600,
         "KISS: Failed to open /dev/null: Inappropriate ioctl for device"},
        {"unsupported baud rate", pty_.path, 12345,
         "KISS: Failed to open " + pty_.path + ": Invalid argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = runner_.run(KissInterface::open(c.port, c.baud, transport_));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(KissOverPty, InjectsTheRadiosDataFrames) {
    open();
    const std::string source = "serial:" + pty_.path;
    // An escaped frame, a frame for modem port 1, then a frame split over two reads.
    std::vector<Bytes> chunks = {
        bytes({0x99, 0xC0, 0x00, 0x41, 0xDB, 0xDC, 0x42, 0xC0}),
        bytes({0xC0, 0x10, 0x50, 0xC0}),
        bytes({0xC0, 0x00, 0x43}),
        bytes({0x44, 0xC0}),
    };
    // The chunks are 8, 4, 3 and 2 bytes long, so the loop waits for totals of 8, 12, 15 and 17.
    // Written without a pause, they could reach the reader in one read, and the split frame would
    // no longer be split.
    std::size_t written = 0;
    for (const auto& chunk : chunks) {
        pty_.write(chunk);
        written += chunk.size();
        // One chunk per read: wait until the reader took it before writing the next.
        ASSERT_TRUE(eventually([&] { return raw_bytes_read(log_) >= written; }));
    }
    auto first = next_packet();
    EXPECT_EQ(first.data, bytes({0x41, 0xC0, 0x42}));
    EXPECT_EQ(first.source, source);
    // This is the split frame. If the one for port 1 had been let through, it would have come
    // before it.
    auto second = next_packet();
    EXPECT_EQ(second.data, bytes({0x43, 0x44}));
    EXPECT_EQ(second.source, source);
    EXPECT_TRUE(log_.contains("KISS Reader: Decoded frame (3 bytes) from " + pty_.path));
}

TEST_F(KissOverPty, SkipsAnOverlongFrameAndKeepsReading) {
    KissOptions options;
    options.max_packet = 64;
    open(options);
    Bytes stream = {0xC0, 0x00};
    stream.insert(stream.end(), 1000, 0x77);  // no FEND for far longer than the bound
    // The first FEND closes the long frame and the second opens the good one.
    stream.insert(stream.end(), {0xC0, 0xC0, 0x00, 0x45, 0xC0});
    pty_.write(stream);
    auto packet = next_packet();
    EXPECT_EQ(packet.data, bytes({0x45}));
    EXPECT_TRUE(log_.contains("KISS Reader: Dropped 1 frame(s) over 64 bytes from " + pty_.path));
}

TEST_F(KissOverPty, SendRawWritesOneFrame) {
    open();
    auto sent = runner_.run(interface_->send_raw(bytes({0x01, 0xC0, 0xDB, 0x02})));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(pty_.read(9), bytes({0xC0, 0x00, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0}));
    EXPECT_TRUE(log_.contains("KISS: Sending 9 KISS-encoded bytes to " + pty_.path));
}

TEST_F(KissOverPty, ConcurrentSendsNeverInterleave) {
    open();
    // Frames larger than the pty buffer's free space, so writes go out in pieces.
    std::vector<Bytes> packets;
    // Each packet is 3000 copies of its own number, so bytes of another send in the middle of a
    // frame would show. The numbers 0 to 11 need no escaping.
    for (int i = 0; i < 12; ++i) packets.emplace_back(3000, static_cast<std::uint8_t>(i));
    std::vector<std::future<Result<void, TransportError>>> sends;
    for (const auto& packet : packets) {
        // A strand of its own for each send lets them overlap; on a shared one, their steps could
        // not run at the same time.
        sends.push_back(asio::co_spawn(asio::make_strand(runner_.context()),
                                       interface_->send_raw(packet), asio::use_future));
    }
    KissDeframer deframer;
    std::vector<Bytes> received;
    auto deadline = std::chrono::steady_clock::now() + patience;
    // The sends cannot finish unless the master side is drained, so the reading has to come before
    // their futures are waited for.
    while (received.size() < packets.size() && std::chrono::steady_clock::now() < deadline) {
        auto chunk = pty_.read_some();
        auto out = deframer.push(chunk);
        received.insert(received.end(), out.packets.begin(), out.packets.end());
    }
    for (auto& send : sends) {
        ASSERT_EQ(send.wait_for(patience), std::future_status::ready);
        EXPECT_TRUE(send.get());
    }
    // The order in which the sends finish is not fixed. The expected packets are already in
    // ascending order, so sorting the received ones makes the lists comparable.
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, packets);
}

TEST_F(KissOverPty, EndOfFileEndsTheReaderButNotTheInterface) {
    open();
    // The modem side going away hangs the line up, as unplugging an adapter does.
    pty_.master.reset();
    ASSERT_TRUE(eventually(
        [&] { return log_.contains("KISS Reader: Serial port " + pty_.path + " closed (EOF)"); }));
    // The reader has ended, yet the interface still accepts the call and returns the device's I/O
    // error as a value.
    auto sent = runner_.run(interface_->send_raw(bytes({0x01})));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), TransportError::Kind::Other);
    EXPECT_EQ(sent.error().message(), "Transport error: KISS write error: Input/output error");
}

}  // namespace
}  // namespace vesk::mesh
