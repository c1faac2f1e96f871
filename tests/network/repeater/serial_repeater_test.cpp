/*
 * Tests the serial side of the repeater bridge at three levels: SLIP framing on plain byte
 * strings, the heartbeat probe of one device, and the scanner that claims devices and relays
 * packets both ways. The upper two run against Board, which plays the device on the master end of
 * a pseudo-terminal from a thread of its own, while the code under test opens the path. In the
 * SerialBridge fixture the scanner runs in the background and hands packets to a fake transport,
 * so a test drives both ends and waits for log lines or packets to learn how far the scanner has
 * come. A cancellation token ends the scanner before the fixture is torn down.
 */
#include "network/repeater/serial_repeater.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/cancellation.h"
#include "mesh/interface_manager.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/pseudo_terminal.h"
#include "support/temp_dir.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTransport;
using testing::LogCapture;

constexpr auto patience = 5s;  // only reached when something is broken

// Takes ints so that a test can list hex literals without casting each one; a value above 255
// would be cut to its low eight bits.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

// The bare packet, not yet framed: it is compared with decoded frames and goes through slip_encode
// before it is written to a line.
const Bytes heartbeat(repeater_heartbeat.begin(), repeater_heartbeat.end());

// ---- SLIP framing ----

TEST(SlipEncode, FramesAndEscapes) {
    struct Case {
        std::string_view name;
        Bytes packet;
        Bytes frame;
    };
    // Inside a packet 0xC0 becomes 0xDB 0xDC and 0xDB becomes 0xDB 0xDD, so the four bytes of
    // "mixed" grow to six, and to eight with an END on either side.
    const Case cases[] = {
        {"empty packet", {}, bytes({0xC0, 0xC0})},
        {"END", bytes({0xC0}), bytes({0xC0, 0xDB, 0xDC, 0xC0})},
        {"ESC", bytes({0xDB}), bytes({0xC0, 0xDB, 0xDD, 0xC0})},
        {"mixed", bytes({0x01, 0xC0, 0xDB, 0x02}),
         bytes({0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0x02, 0xC0})},
        {"escaped codes alone pass", bytes({0xDC, 0xDD}), bytes({0xC0, 0xDC, 0xDD, 0xC0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(slip_encode(c.packet), c.frame);
    }
}

TEST(SlipDecoder, ReturnsTheFramesEachChunkCompletes) {
    struct Case {
        std::string_view name;
        std::vector<Bytes> chunks;
        std::vector<std::vector<Bytes>> frames;  // per chunk
    };
    // An END with nothing before it yields no frame, which is why a leading END is optional and
    // two in a row give nothing. An escape takes the next byte along whatever it is: 0xDC and 0xDD
    // are translated, any other byte is kept as it stands, even an END.
    const Case cases[] = {
        {"back-to-back ENDs", {bytes({0xC0, 0xC0})}, {{}}},
        {"one frame", {bytes({0xC0, 0x01, 0x02, 0xC0})}, {{bytes({0x01, 0x02})}}},
        {"no leading END",
         {bytes({0x01, 0x02, 0xC0, 0x03, 0xC0})},
         {{bytes({0x01, 0x02}), bytes({0x03})}}},
        {"split over chunks", {bytes({0x01, 0x02}), bytes({0xC0})}, {{}, {bytes({0x01, 0x02})}}},
        {"ESC at a chunk's end", {bytes({0xDB}), bytes({0xDC, 0xC0})}, {{}, {bytes({0xC0})}}},
        {"ESC before another byte", {bytes({0xDB, 0x41, 0xC0})}, {{bytes({0x41})}}},
        {"ESC END does not end the frame",
         {bytes({0x01, 0xDB, 0xC0, 0x02, 0xC0})},
         {{bytes({0x01, 0xC0, 0x02})}}},
        {"ESC ESC", {bytes({0xDB, 0xDB, 0xC0})}, {{bytes({0xDB})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A decoder keeps unfinished input between calls, so each case needs a new one or bytes
        // left by one case would join the next.
        SlipDecoder decoder;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            // Compared after every chunk, because a frame has to come out of the very call that
            // brings its END, not a later one.
            EXPECT_EQ(decoder.feed(c.chunks[i]), c.frames[i]) << "chunk " << i;
        }
    }
}

TEST(SlipDecoder, RoundTripsPacketsHoweverTheStreamIsCut) {
    // The fixed seed gives the same packets on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::vector<Bytes> packets;
    Bytes stream;
    for (int i = 0; i < 50; ++i) {
        // Lengths run from 1 to 600. Zero is left out because the decoder reports no empty frames,
        // and out would then hold fewer packets than went in.
        Bytes packet(1 + random() % 600);
        // Biased towards the special bytes.
        for (auto& b : packet) b = (random() % 4 == 0) ? (random() % 2 ? 0xC0 : 0xDB) : random();
        auto frame = slip_encode(packet);
        stream.insert(stream.end(), frame.begin(), frame.end());
        packets.push_back(std::move(packet));
    }
    // A cut of 1 separates every escape from its second byte and every END from its frame; the
    // last cut feeds the whole stream in one call.
    for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{64}, stream.size()}) {
        SCOPED_TRACE(cut);
        SlipDecoder decoder;
        std::vector<Bytes> out;
        for (std::size_t at = 0; at < stream.size(); at += cut) {
            // The last chunk is usually shorter than the cut, and subspan must not reach past the
            // end of the stream.
            auto chunk = ByteView(stream).subspan(at, std::min(cut, stream.size() - at));
            for (auto& frame : decoder.feed(chunk)) out.push_back(std::move(frame));
        }
        EXPECT_EQ(out, packets);
    }
}

TEST(SlipDecoder, AssemblesLongFramesUpToItsBoundAndDropsLonger) {
    // The default bound is the largest packet there is: one that size comes whole, one byte
    // more is dropped and the frame after it still comes through.
    Bytes long_packet(slip_default_max_frame, 0x42);
    SlipDecoder decoder;
    auto frames = decoder.feed(slip_encode(long_packet));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], long_packet);
    EXPECT_TRUE(decoder.feed(slip_encode(Bytes(slip_default_max_frame + 1, 0x42))).empty());
    EXPECT_EQ(decoder.oversized(), 1u);
    EXPECT_EQ(decoder.feed(slip_encode(bytes({4, 5}))), std::vector<Bytes>{bytes({4, 5})});

    // Noise without an END is dropped once past the bound; the next frame still comes through.
    SlipDecoder bounded(16);
    // Forty bytes pass the bound of 16 before any END has been seen, so the decoder has to throw
    // them away while the frame is still open.
    Bytes noise(40, 0x11);
    EXPECT_TRUE(bounded.feed(noise).empty());
    // These bytes still belong to the frame being dropped. Its tail is swallowed up to the END
    // instead of coming out as a short frame of its own, and the whole frame counts once in
    // oversized().
    EXPECT_TRUE(bounded.feed(bytes({0xDB, 0xDC, 0x11, 0xC0})).empty());
    EXPECT_EQ(bounded.feed(slip_encode(bytes({1, 2, 3}))), std::vector<Bytes>{bytes({1, 2, 3})});
    EXPECT_EQ(bounded.oversized(), 1u);
    // The bound is inclusive: exactly 16 bytes come through.
    EXPECT_EQ(bounded.feed(slip_encode(Bytes(16, 0x22))), std::vector<Bytes>{Bytes(16, 0x22)});
}

// ---- Boards on pseudo-terminals ----

// A repeater board behind a pseudo-terminal: the node opens `path()`, the board's thread
// reads the master side, counts the heartbeats it gets and (when it answers) echoes them after
// `delay`, preceded by `chatter` frames.
class Board {
public:
    // The delay comes before the chatter as well as before the echo, and the board reads nothing
    // while it lasts.
    struct Behaviour {
        bool answers;
        std::chrono::milliseconds delay;
        std::vector<Bytes> chatter;
    };
    static Behaviour echoes() { return {true, 0ms, {}}; }
    static Behaviour silent() { return {false, 0ms, {}}; }

    Board() : Board(echoes()) {}
    // The thread starts in the constructor's body, when all the members it uses have been built.
    explicit Board(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
        thread_ = std::thread([this] { loop(); });
    }
    // Destroying a std::thread that is still joinable ends the program, so the join in unplug()
    // has to happen here too. After an earlier unplug() the second call does nothing more.
    ~Board() { unplug(); }

    const std::string& path() const { return pty_.path; }
    std::size_t heartbeats() const { return heartbeats_; }
    // Returns a copy made under the lock, since the board's thread may be appending at the same
    // time.
    std::vector<Bytes> frames() const {
        std::scoped_lock lock(mutex_);
        return frames_;
    }
    // Raw bytes onto the line, towards the node.
    void write(ByteView data) {
        // The test and the board's thread both write to the master; the lock keeps their frames
        // from mixing on the line.
        std::scoped_lock lock(mutex_);
        pty_.write(data);
    }
    // The cable is pulled: the node's reads fail from now on.
    void unplug() {
        // The order matters: stop the loop, join it, and only then close the two ends, because the
        // loop reads from the master until it returns.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        pty_.slave.reset();
        pty_.master.reset();
    }

private:
    void loop() {
        // Lives as long as the loop, so a frame split over several reads is put together.
        SlipDecoder decoder;
        // Reads are given only 10ms, so the loop comes back to look at stop_ even when the line is
        // quiet.
        while (!stop_) {
            for (auto& frame : decoder.feed(pty_.read_some(10ms))) {
                if (frame != heartbeat) {
                    // Held for the push alone. write() locks the same mutex, which is not
                    // recursive, so replying with it held would deadlock.
                    std::scoped_lock lock(mutex_);
                    frames_.push_back(std::move(frame));
                    continue;
                }
                // Counted before the decision to answer, so a silent board also shows how often it
                // was probed.
                ++heartbeats_;
                if (!behaviour_.answers) continue;
                std::this_thread::sleep_for(behaviour_.delay);
                for (const auto& other : behaviour_.chatter) write(slip_encode(other));
                write(slip_encode(heartbeat));
            }
        }
    }

    Behaviour behaviour_;
    testing::PseudoTerminal pty_{true};  // raw, as the node's boards are
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> heartbeats_{0};
    mutable std::mutex mutex_;  // guards frames_ and writes to the master
    std::vector<Bytes> frames_;
    std::thread thread_;
};

TEST(ProbeVeskRepeater, ClaimsOnlyBoardsThatEchoTheHeartbeatInTime) {
    struct Case {
        std::string_view name;
        Board::Behaviour board;
        bool repeater;
        // A format pattern: the path of the pseudo-terminal is known only once the board exists,
        // and it fills the braces then.
        std::string log;
    };
    // Each probe is given 200ms, so the board that waits 500ms does echo, but after the verdict.
    // Frames other than the heartbeat must neither satisfy the probe nor end it.
    const Case cases[] = {
        {"echo at once", Board::echoes(), true, "[Serial] \u2713 {} is a Vesk Repeater"},
        {"other frames first",
         {true, 0ms, {bytes({1, 2}), Bytes(4, 0x56)}},
         true,
         "[Serial] \u2713 {} is a Vesk Repeater"},
        {"silent", Board::silent(), false,
         "[Serial] {} is not a Vesk Repeater (no heartbeat response)"},
        {"echo too late",
         {true, 500ms, {}},
         false,
         "[Serial] {} is not a Vesk Repeater (no heartbeat response)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testing::BackgroundRunner runner{patience, 2};
        Board board(c.board);
        EXPECT_EQ(runner.run(probe_vesk_repeater(board.path(), 200ms)), c.repeater);
        // One probe sends one heartbeat; it does not repeat it while waiting.
        EXPECT_EQ(board.heartbeats(), 1u);
        EXPECT_TRUE(log.contains(fmt::format(fmt::runtime(c.log), board.path())));
    }
}

TEST(ProbeVeskRepeater, AMissingDeviceIsNoRepeater) {
    LogCapture log;
    testing::BackgroundRunner runner{patience, 2};
    EXPECT_FALSE(runner.run(probe_vesk_repeater("/nonexistent/ttyUSB0", 200ms)));
    EXPECT_TRUE(log.contains(
        "[Serial] Cannot open /nonexistent/ttyUSB0 for probe: No such file or directory"));
    // A device that never opened gets its own message and not the one for a device that kept
    // quiet.
    EXPECT_FALSE(log.contains("is not a Vesk Repeater (no heartbeat response)"));
}

// The scanner over a directory of device names that link to pseudo-terminals.
class SerialBridge : public ::testing::Test {
protected:
    ~SerialBridge() override { stop(); }

    // Removes the old link first, since create_symlink fails on an existing name. Calling it again
    // with another board is how a test replugs a device under the same name.
    std::string plug(const std::string& name, const Board& board) {
        auto link = dir_.path() / name;
        fs::remove(link);
        fs::create_symlink(board.path(), link);
        return link.string();
    }

    void start(SerialBridgeOptions options) {
        // Overrides whatever the test set for these two, to keep the passes short.
        options.pass_interval = 20ms;
        options.probe_timeout = 200ms;
        scanner_ = runner_.start(scan(transport_, manager_, std::move(options), token_));
    }
    void stop() {
        token_.cancel();
        // A test that never called start() has no valid future to wait on.
        if (scanner_.valid()) scanner_.wait_for(patience);
    }

    // The operator || finishes with whichever side ends first and cancels the other. Cancelling
    // the token therefore ends the scanner, and a scanner that returns by itself makes the future
    // ready without a cancel.
    static asio::awaitable<void> scan(std::shared_ptr<FakeTransport> transport,
                                      std::shared_ptr<mesh::InterfaceManager> manager,
                                      SerialBridgeOptions options, core::CancellationToken token) {
        using namespace asio::experimental::awaitable_operators;
        auto scanner = start_serial_scanner(transport, manager, std::move(options));
        co_await (std::move(scanner) || token.wait());
    }

    std::optional<mesh::ManagedInterface> entry(const std::string& name) {
        return runner_.run(manager_->find(name));
    }

    // Turns a failed receive into an exception, so tests can use the packet without checking it.
    mesh::IncomingPacket next_packet() {
        auto received = runner_.run(transport_->receive_packet());
        if (!received) throw std::runtime_error(received.error().message());
        return *received;
    }

    // Counts messages equal to the whole text, not those that merely contain it.
    std::size_t count(const std::string& message) const {
        auto messages = log_.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }

    LogCapture log_;  // outlives the runner, whose tasks log
    testing::BackgroundRunner runner_{patience, 2};
    testing::TempDir dir_{"vesk-serial"};
    core::CancellationToken token_;
    std::future<void> scanner_;
    std::shared_ptr<mesh::InterfaceManager> manager_ = std::make_shared<mesh::InterfaceManager>();
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(SerialBridge, ClaimsARepeaterRelaysBothWaysAndReclaimsItAfterReplug) {
    Board board;
    Board radio;  // would answer, but it is the KISS radio's port
    const auto path = plug("ttyUSB0", board);
    const auto radio_path = plug("ttyUSB1", radio);
    SerialBridgeOptions options;
    // No link is made for ttyACM0, so the list also holds a candidate that does not exist; the
    // scanner must get past it.
    options.candidates = {(dir_.path() / "ttyACM0").string(), path, radio_path};
    options.kiss_port = radio.path();  // the same device under its other name
    start(options);

    ASSERT_TRUE(eventually([&] { return log_.contains(path + " registered as MeshInterface"); }));
    EXPECT_EQ(transport_->registrations().at(0).key, "vesk.repeater.serial");
    // The scanner logs the claim after it has spawned the relay.
    EXPECT_TRUE(eventually([&] {
        return log_.contains("[Serial Bridge] \u2713 " + path + " claimed as Vesk Repeater");
    }));
    EXPECT_TRUE(log_.contains("InterfaceManager: Registering " + path +
                              " (Serial Repeater, cost=15, status=ACTIVE)"));
    auto interfaces = transport_->interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]->name(), path);

    // Board to mesh: heartbeat echoes and empty frames stay off the mesh.
    board.write(slip_encode(bytes({1, 2, 3})));
    board.write(bytes({0xC0, 0xC0}));
    board.write(slip_encode(heartbeat));
    board.write(slip_encode(bytes({0x56, 0x4B, 0x48, 0x43})));
    auto first = next_packet();
    EXPECT_EQ(first.source, path);
    EXPECT_EQ(first.data, bytes({1, 2, 3}));
    // That this frame comes second shows that the empty frame and the heartbeat written before it
    // were dropped, not queued.
    EXPECT_EQ(next_packet().data, bytes({0x56, 0x4B, 0x48, 0x43}));
    EXPECT_TRUE(log_.contains("[Serial] " + path + " \u2192 mesh (3 bytes)"));

    // Mesh to board, escaped on the line.
    auto sent = runner_.run(interfaces[0]->send_raw(bytes({0xC0, 0x07, 0xDB})));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_TRUE(eventually([&] { return !board.frames().empty(); }));
    // On the line the packet is C0 DB DC 07 DB DD C0; the board's own decoder has undone the
    // escapes.
    EXPECT_EQ(board.frames().at(0), bytes({0xC0, 0x07, 0xDB}));
    EXPECT_TRUE(log_.contains("[Serial] mesh \u2192 " + path + " (3 bytes)"));

    // Later passes leave the claimed board and the radio alone.
    std::this_thread::sleep_for(200ms);  // about ten passes
    // The single heartbeat is the one from the probe that claimed the board.
    EXPECT_EQ(board.heartbeats(), 1u);
    EXPECT_EQ(radio.heartbeats(), 0u);

    board.unplug();
    ASSERT_TRUE(eventually([&] { return log_.contains("[Serial] " + path + " relay stopped"); }));
    // A hang-up can surface as a failed read or as end of file, so either line will do.
    EXPECT_TRUE(log_.contains("[Serial] " + path + " read error: ") ||
                log_.contains("[Serial] " + path + " EOF \u2014 device removed?"));
    EXPECT_EQ(entry(path)->status, mesh::InterfaceStatus::Down);
    // The test still holds the interface of the unplugged board; sending through it has to return
    // an error.
    auto after = runner_.run(interfaces[0]->send_raw(bytes({1})));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().message().starts_with("Transport error: Serial write to " + path))
        << after.error().message();

    Board again;
    plug("ttyUSB0", again);
    // The fake transport still lists the interface of the first claim, so the second claim makes
    // two.
    ASSERT_TRUE(eventually([&] { return transport_->interfaces().size() == 2; }));
    EXPECT_TRUE(eventually([&] {
        return count("[Serial Bridge] \u2713 " + path + " claimed as Vesk Repeater") == 2;
    }));
    EXPECT_EQ(entry(path)->status, mesh::InterfaceStatus::Active);
    EXPECT_EQ(radio.heartbeats(), 0u);
}

TEST_F(SerialBridge, ReportsAnOversizedFrameOnceAndRelaysTheNext) {
    Board board;
    const auto path = plug("ttyUSB0", board);
    SerialBridgeOptions options;
    options.candidates = {path};
    options.max_frame = 64;
    start(options);
    ASSERT_TRUE(eventually([&] { return log_.contains(path + " registered as MeshInterface"); }));

    // Long enough to span many reads of the relay: still one frame, one line.
    board.write(slip_encode(Bytes(20'000, 0x11)));
    board.write(slip_encode(bytes({4, 5})));
    auto packet = next_packet();
    EXPECT_EQ(packet.data, bytes({4, 5}));
    const auto line = "[Serial] Dropped 1 frame(s) over 64 bytes from " + path;
    // Counted after the later frame has arrived, when the relay has read past the whole oversized
    // one. One line per read would show up here as a higher count.
    EXPECT_EQ(count(line), 1u);
}

TEST_F(SerialBridge, KeepsProbingABoardThatDoesNotAnswer) {
    Board modem(Board::silent());
    const auto path = plug("ttyUSB0", modem);
    SerialBridgeOptions options;
    options.candidates = {path};
    start(options);
    ASSERT_TRUE(eventually([&] { return modem.heartbeats() >= 2; }));
    // The second probe may still be waiting when the count is taken, so only the first verdict is
    // certain to be logged.
    EXPECT_GE(
        count("[Serial Bridge] " + path + " is not a Vesk Repeater \u2014 available for LoRa"), 1u);
    EXPECT_TRUE(transport_->interfaces().empty());
}

TEST_F(SerialBridge, StopsWhenItsDestinationCannotBeRegistered) {
    Board board;
    transport_->fail_next(FakeTransport::Call::RegisterDestination,
                          mesh::TransportError::other("stack down"));
    SerialBridgeOptions options;
    options.candidates = {plug("ttyUSB0", board)};
    start(options);
    // Nothing has cancelled the token, so the future gets ready only if the scanner returns by
    // itself.
    ASSERT_EQ(scanner_.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(log_.contains(
        "[Serial Bridge] Failed to register mesh destination: Transport error: stack down"));
    // The destination is registered before any device is probed, so the board has heard nothing.
    EXPECT_EQ(board.heartbeats(), 0u);
}

}  // namespace
}  // namespace vesk::network
