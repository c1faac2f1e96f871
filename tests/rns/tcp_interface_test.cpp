#include "rns/tcp_interface.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rns/hdlc.h"
#include "support/eventually.h"

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vesk::testing::eventually;

constexpr auto patience = 5s;  // upper bound of every wait; waits end as soon as they can

Bytes packet(std::size_t size, std::uint32_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
    // Bytes the framing must escape, and a sequence number.
    out[0] = hdlc::flag;
    out[1] = hdlc::esc;
    for (int k = 0; k < 4; ++k) out[2 + k] = static_cast<std::uint8_t>(seed >> (8 * k));
    return out;
}

// The first byte of frames the recorder takes for junk that no transport wants.
constexpr std::uint8_t junk_marker = 0xEE;

// Everything the interfaces report, for the test thread to wait on.
class Recorder {
public:
    InterfaceEvents events() {
        InterfaceEvents e;
        e.received = [this](Bytes raw, Interface& from) {
            // Stands in for the transport: every frame but junk is a packet it wants.
            if (raw.empty() || raw[0] != junk_marker) from.heard_packet();
            std::scoped_lock lock(mutex_);
            received_.push_back({std::move(raw), &from});
            changed_.notify_all();
        };
        e.spawned = [this](std::shared_ptr<Interface> peer) {
            std::scoped_lock lock(mutex_);
            spawned_.push_back(std::move(peer));
            changed_.notify_all();
        };
        e.detached = [this](Interface& gone) {
            std::scoped_lock lock(mutex_);
            detached_.push_back(&gone);
            changed_.notify_all();
        };
        return e;
    }

    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, done);
    }

    struct Heard {
        Bytes raw;
        Interface* from;
    };
    std::vector<Heard> received_;
    std::vector<std::shared_ptr<Interface>> spawned_;
    std::vector<Interface*> detached_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// An io_context run by `threads` threads; at the end every interface is stopped and the
// context must run dry, which shows that stop() ends every coroutine.
class TcpInterfaceTest : public ::testing::Test {
protected:
    void run_threads(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
    }

    void SetUp() override { run_threads(2); }

    void TearDown() override {
        for (auto& i : interfaces_) i->stop();
        work_.reset();
        if (!eventually([this] { return context_.stopped(); })) {
            ADD_FAILURE() << "coroutines still running after stop()";
            context_.stop();
        }
        for (auto& t : threads_) t.join();
    }

    std::shared_ptr<TcpServerInterface> start_server(TcpServerOptions options = {}) {
        options.listen_ip = "127.0.0.1";
        auto server = std::make_shared<TcpServerInterface>(options);
        server->set_events(server_events_.events());
        server->start(context_.get_executor());
        interfaces_.push_back(server);
        return server;
    }

    std::shared_ptr<TcpClientInterface> start_client(std::uint16_t port,
                                                     TcpClientOptions options = {}) {
        options.host = "127.0.0.1";
        options.port = port;
        options.reconnect_wait = 10ms;
        options.reconnect_wait_max = 40ms;
        auto client = std::make_shared<TcpClientInterface>(options);
        client->set_events(client_events_.events());
        client->start(context_.get_executor());
        interfaces_.push_back(client);
        return client;
    }

    // The server's peer for the n-th accepted connection.
    std::shared_ptr<Interface> peer(std::size_t n) {
        EXPECT_TRUE(server_events_.wait([&] { return server_events_.spawned_.size() > n; }));
        std::scoped_lock lock(server_events_.mutex_);
        return server_events_.spawned_.size() > n ? server_events_.spawned_[n] : nullptr;
    }

    // Connects `reader`, its receive buffer small, to a new server that ends silent peers after
    // `limit`, and queues `count` frames of 400 bytes for it there: the server's side of the
    // connection (null if it failed) and the frames.
    template <typename RawReader>
    std::pair<std::shared_ptr<Interface>, std::vector<Bytes>> small_reader(
        RawReader& reader, std::chrono::seconds limit, std::uint32_t count) {
        auto server = start_server({.listen_port = 0, .ack_timeout = limit});
        const int small = 4096;
        reader.socket.open(tcp::v4());
        ::setsockopt(reader.socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        reader.connect(server->local_port());
        auto sender = peer(0);
        std::vector<Bytes> frames;
        for (std::uint32_t i = 0; sender && i < count; ++i) {
            frames.push_back(packet(400, i));
            if (!sender->send(frames.back())) return {nullptr, {}};
        }
        return {sender, frames};
    }

    // Reads steadily for `steady_for`, then not at all for a long while, then the rest.
    void stall_then_read_all(std::chrono::seconds steady_for);

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        context_.get_executor()};
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<Interface>> interfaces_;
    Recorder server_events_;
    Recorder client_events_;
};

class TcpInterfaceSingleThreadTest : public TcpInterfaceTest {
protected:
    void SetUp() override { run_threads(1); }
};

// A blocking socket on its own context, for playing a peer byte by byte.
struct RawSocket {
    asio::io_context context;
    tcp::socket socket{context};

    void connect(std::uint16_t port, const char* from = nullptr) {
        if (from) {
            socket.open(tcp::v4());
            socket.bind({asio::ip::make_address(from), 0});
        }
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        timeval limit{5, 0};
        ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void write(const Bytes& bytes) { asio::write(socket, asio::buffer(bytes)); }
    Bytes read(std::size_t n) {
        Bytes out(n);
        asio::read(socket, asio::buffer(out));
        return out;
    }
    // True when the peer closed the connection.
    bool closed() {
        std::uint8_t byte;
        boost::system::error_code ec;
        socket.read_some(asio::buffer(&byte, 1), ec);
        return ec == asio::error::eof || ec == asio::error::connection_reset;
    }
};

TEST_F(TcpInterfaceTest, ClientAndServerPeerExchangeFramesBothWays) {
    auto server = start_server({.listen_port = 0});
    ASSERT_TRUE(server->is_online()) << server->last_error();
    ASSERT_NE(server->local_port(), 0);
    auto client = start_client(server->local_port());
    auto accepted = peer(0);
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(accepted->name().starts_with("TCPInterface[Peer/127.0.0.1:"));
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));

    const auto up = packet(400, 1);
    const auto down = packet(8192, 2);
    ASSERT_TRUE(client->send(up));
    ASSERT_TRUE(accepted->send(down));

    ASSERT_TRUE(server_events_.wait([&] { return !server_events_.received_.empty(); }));
    ASSERT_TRUE(client_events_.wait([&] { return !client_events_.received_.empty(); }));
    std::scoped_lock lock(server_events_.mutex_, client_events_.mutex_);
    EXPECT_EQ(server_events_.received_[0].raw, up);
    EXPECT_EQ(server_events_.received_[0].from, accepted.get());
    EXPECT_EQ(client_events_.received_[0].raw, down);
    EXPECT_EQ(client_events_.received_[0].from, client.get());
}

// A second io_context, run by one thread, that a server places its connections on. Sockets of
// it wait in the server's accept, so it ends after the fixture's context has run dry.
class TcpInterfacePlacedTest : public TcpInterfaceTest {
protected:
    void TearDown() override {
        TcpInterfaceTest::TearDown();
        placed_work_.reset();
        EXPECT_TRUE(eventually([this] { return placed_.stopped(); }))
            << "a placed connection still running after stop()";
        placed_.stop();
        placed_thread_.join();
        std::scoped_lock lock(server_events_.mutex_);
        server_events_.spawned_.clear();
    }

    asio::io_context placed_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> placed_work_{
        placed_.get_executor()};
    std::thread placed_thread_{[this] { placed_.run(); }};
};

TEST_F(TcpInterfacePlacedTest, AnAcceptedConnectionReadsAndWritesOnTheLoopItWasPlacedOn) {
    TcpServerOptions options{.listen_ip = "127.0.0.1", .listen_port = 0};
    options.place = [this] { return asio::any_io_executor(placed_.get_executor()); };
    std::mutex mutex;
    std::vector<std::thread::id> readers;
    auto server = std::make_shared<TcpServerInterface>(options);
    auto events = server_events_.events();
    events.received = [&, record = events.received](Bytes raw, Interface& from) {
        {
            std::scoped_lock lock(mutex);
            readers.push_back(std::this_thread::get_id());
        }
        // Answered from the reader, as a hub forwards: the write goes out on this loop too.
        from.send(raw);
        record(std::move(raw), from);
    };
    server->set_events(std::move(events));
    server->start(context_.get_executor());
    interfaces_.push_back(server);
    ASSERT_TRUE(server->is_online()) << server->last_error();

    auto client = start_client(server->local_port());
    const auto frame = packet(400, 3);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));
    ASSERT_TRUE(client->send(frame));
    ASSERT_TRUE(client_events_.wait([&] { return !client_events_.received_.empty(); }));
    std::scoped_lock lock(client_events_.mutex_, mutex);
    EXPECT_EQ(client_events_.received_[0].raw, frame);
    ASSERT_EQ(readers.size(), 1u);
    EXPECT_EQ(readers[0], placed_thread_.get_id());
}

TEST_F(TcpInterfaceTest, ManyQueuedFramesArriveWholeAndInOrder) {
    auto server = start_server({.listen_port = 0, .max_queued_bytes = 8 << 20});
    auto client = start_client(server->local_port(), {.max_queued_bytes = 8 << 20});
    auto accepted = peer(0);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));

    constexpr std::uint32_t count = 5000;
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < count; ++i) sent.push_back(packet(400, i));
    // From two threads at once: frames of one sender keep their order, none interleave.
    std::thread other([&] {
        for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(accepted->send(sent[i]));
    });
    for (std::uint32_t i = 0; i < count; ++i) ASSERT_TRUE(client->send(sent[i]));
    other.join();

    ASSERT_TRUE(server_events_.wait([&] { return server_events_.received_.size() == count; }));
    ASSERT_TRUE(client_events_.wait([&] { return client_events_.received_.size() == count; }));
    std::scoped_lock lock(server_events_.mutex_, client_events_.mutex_);
    for (std::uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(server_events_.received_[i].raw, sent[i]) << i;
        ASSERT_EQ(client_events_.received_[i].raw, sent[i]) << i;
    }
}

TEST_F(TcpInterfaceTest, PeerGoneGivesDetachedOnce) {
    auto server = start_server({.listen_port = 0});
    auto client = start_client(server->local_port());
    auto accepted = peer(0);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));
    EXPECT_EQ(server->peer_count(), 1u);

    client->stop();
    ASSERT_TRUE(server_events_.wait([&] { return !server_events_.detached_.empty(); }));
    EXPECT_TRUE(eventually([&] { return server->peer_count() == 0; }));
    EXPECT_FALSE(accepted->is_online());
    EXPECT_FALSE(accepted->send(packet(100, 0)));
    std::scoped_lock lock(server_events_.mutex_);
    EXPECT_EQ(server_events_.detached_, std::vector<Interface*>{accepted.get()});
}

TEST_F(TcpInterfaceTest, StoppingTheServerDetachesItsPeers) {
    auto server = start_server({.listen_port = 0});
    auto first = start_client(server->local_port());
    auto second = start_client(server->local_port());
    auto a = peer(0);
    auto b = peer(1);

    server->stop();
    ASSERT_TRUE(server_events_.wait([&] { return server_events_.detached_.size() == 2; }));
    EXPECT_FALSE(server->is_online());
    EXPECT_TRUE(eventually([&] { return !first->is_online() && !second->is_online(); }));
}

TEST_F(TcpInterfaceTest, ClientReconnectsAfterServerRestarts) {
    auto server = start_server({.listen_port = 0});
    const auto port = server->local_port();
    auto client = start_client(port);
    peer(0);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));

    server->stop();
    ASSERT_TRUE(eventually([&] { return !client->is_online(); }));
    EXPECT_FALSE(client->send(packet(100, 0)));

    // Give the client a few refused attempts before the server comes back.
    ASSERT_TRUE(eventually([&] { return client->last_error().starts_with("Could not connect"); }));
    auto restarted = start_server({.listen_port = port});
    ASSERT_TRUE(restarted->is_online()) << restarted->last_error();
    auto accepted = peer(1);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));
    const auto frame = packet(300, 7);
    ASSERT_TRUE(client->send(frame));
    ASSERT_TRUE(server_events_.wait([&] { return !server_events_.received_.empty(); }));
    std::scoped_lock lock(server_events_.mutex_);
    EXPECT_EQ(server_events_.received_[0].raw, frame);
    EXPECT_EQ(server_events_.received_[0].from, accepted.get());
}

// A reader that takes nothing fills the kernel's buffers and then the queue: sends are refused
// beyond its bound, urgent frames still go ahead, and once the reader reads it gets every frame
// whole and in order (sends written straight to the socket may stop inside a frame).
TEST_F(TcpInterfaceSingleThreadTest, AStalledReaderFillsTheQueueAndThenGetsEveryFrameWhole) {
    tcp::acceptor acceptor(context_, {asio::ip::make_address("127.0.0.1"), 0});
    const int small = 4096;  // the accepted socket's window, so the kernel's buffers fill soon
    ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto client = start_client(acceptor.local_endpoint().port(), {.max_queued_bytes = 4000});
    EXPECT_FALSE(client->send(packet(100, 0))) << "offline before connecting";
    tcp::socket stalled = acceptor.accept();
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));

    // On the context's only thread the writer cannot run between these sends.
    std::vector<Bytes> data;
    std::vector<Bytes> urgent;
    bool refused = false;
    bool oversized_refused = false;
    bool waits_for_room = false;
    std::mutex done_mutex;
    std::condition_variable done;
    bool finished = false;
    asio::post(context_, [&] {
        for (std::uint32_t i = 0; i < 200'000 && !refused; ++i) {
            Bytes frame = packet(400, i);
            if (!client->send(frame)) {
                refused = true;
                break;
            }
            data.push_back(std::move(frame));
            if (i % 50 == 0) {
                Bytes ahead = packet(120, 0x80000000u | i);
                if (client->send_urgent(ahead)) urgent.push_back(std::move(ahead));
            }
        }
        oversized_refused = !client->send(packet(tcp_link_mtu + 1, 9));
        waits_for_room = client->room() != nullptr;
        std::scoped_lock lock(done_mutex);
        finished = true;
        done.notify_all();
    });
    {
        std::unique_lock lock(done_mutex);
        ASSERT_TRUE(done.wait_for(lock, patience, [&] { return finished; }));
    }
    ASSERT_TRUE(refused) << "a reader that takes nothing fills the queue";
    EXPECT_TRUE(oversized_refused);
    EXPECT_TRUE(waits_for_room);

    // The reader starts: every frame comes whole, data in order, urgent frames in theirs.
    timeval limit{5, 0};
    ::setsockopt(stalled.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    HdlcDeframer deframer(tcp_max_frame);
    std::vector<Bytes> heard;
    Bytes buffer(64 * 1024);
    while (heard.size() < data.size() + urgent.size()) {
        boost::system::error_code ec;
        const std::size_t n = stalled.read_some(asio::buffer(buffer), ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << heard.size() << " frames";
        deframer.feed(ByteView(buffer.data(), n), heard);
    }
    std::vector<Bytes> heard_data;
    std::vector<Bytes> heard_urgent;
    for (auto& frame : heard) {
        (frame.size() == 400 ? heard_data : heard_urgent).push_back(std::move(frame));
    }
    EXPECT_EQ(heard_data, data);
    EXPECT_EQ(heard_urgent, urgent);

    EXPECT_TRUE(eventually([&] { return client->room() == nullptr; })) << "room once written";
    const auto full_size = packet(tcp_link_mtu, 6);
    ASSERT_TRUE(eventually([&] { return client->send(full_size); }))
        << "a full-size frame fits once the queue is empty";
    heard.clear();
    while (heard.empty()) {
        boost::system::error_code ec;
        const std::size_t n = stalled.read_some(asio::buffer(buffer), ec);
        ASSERT_FALSE(ec) << ec.message();
        deframer.feed(ByteView(buffer.data(), n), heard);
    }
    EXPECT_EQ(heard, std::vector<Bytes>{full_size});
}

// A reader with a small board's receive buffer taking 1 KB/s: its window stays closed for
// seconds at a time, but it answers every window probe, so its connection stays up far past
// the acknowledgement limit and it gets every frame in order.
TEST_F(TcpInterfaceTest, APeerThatKeepsAnsweringWhileItsWindowIsClosedKeepsItsConnection) {
    constexpr auto limit = 6s;
    const auto closes_before = tcp_unacknowledged_closes();
    RawSocket reader;
    auto [sender, frames] = small_reader(reader, limit, 40);
    ASSERT_TRUE(sender);
    // About 16 KB framed at 500 B/s through a small window, closed for seconds at a time and
    // opened in small steps with data in flight between: over five times the limit.
    HdlcDeframer deframer(tcp_max_frame);
    std::vector<Bytes> heard;
    Bytes buffer(200);
    const auto started = std::chrono::steady_clock::now();
    std::size_t taken = 0;
    while (heard.size() < frames.size()) {
        boost::system::error_code ec;
        const std::size_t n = reader.socket.read_some(asio::buffer(buffer), ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << heard.size() << " frames";
        deframer.feed(ByteView(buffer.data(), n), heard);
        taken += n;
        std::this_thread::sleep_until(started + taken * 2ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - started, 3 * limit);
    EXPECT_EQ(heard, frames);
    EXPECT_TRUE(sender->is_online());
    EXPECT_EQ(tcp_unacknowledged_closes(), closes_before);
}

// A reader that stops reading altogether, its window closed, but whose kernel answers every
// window probe: alive however long the stall, its connection stays and it gets every frame.
// `steady_for`: how long it first takes frames at 1 KB/s, its window opening and closing.
void TcpInterfaceTest::stall_then_read_all(std::chrono::seconds steady_for) {
    constexpr auto limit = 3s;
    const auto closes_before = tcp_unacknowledged_closes();
    RawSocket reader;
    auto [sender, frames] = small_reader(reader, limit, 600);
    ASSERT_TRUE(sender);
    HdlcDeframer deframer(tcp_max_frame);
    std::vector<Bytes> heard;
    Bytes buffer(64 * 1024);
    auto take = [&](std::size_t most) {
        boost::system::error_code ec;
        const std::size_t n = reader.socket.read_some(asio::buffer(buffer.data(), most), ec);
        EXPECT_FALSE(ec) << ec.message() << " after " << heard.size() << " frames";
        deframer.feed(ByteView(buffer.data(), n), heard);
        return ec ? 0 : n;
    };
    const auto started = std::chrono::steady_clock::now();
    for (int turn = 1; std::chrono::steady_clock::now() - started < steady_for; ++turn) {
        if (heard.size() == frames.size() || take(2048) == 0) return;
        std::this_thread::sleep_until(started + turn * 100ms);
    }
    // The kernel backs its probes off, doubling, far past the limit unless told otherwise.
    std::this_thread::sleep_for(12 * limit);
    EXPECT_TRUE(sender->is_online());
    while (heard.size() < frames.size()) {
        if (take(buffer.size()) == 0) return;
    }
    EXPECT_EQ(heard, frames);
    EXPECT_EQ(tcp_unacknowledged_closes(), closes_before);
}

TEST_F(TcpInterfaceTest, AStalledPeerThatAnswersProbesKeepsItsConnection) {
    stall_then_read_all(0s);
}

TEST_F(TcpInterfaceTest, APeerThatStallsAfterReadingSteadilyAndAnswersProbesKeepsItsConnection) {
    stall_then_read_all(8s);
}

// A reader that took its first megabyte at once, as a hub does into a fresh next hop's queue,
// then 120 KB/s: what waits for it in the kernel stays within a few seconds at that pace, so a
// frame the sender writes now (a keep-alive, say) reaches it within them.
TEST_F(TcpInterfaceTest, WhatWaitsUnreadForASlowReaderIsBoundedByItsPace) {
    constexpr std::size_t size = 400;
    constexpr std::size_t fast = 4'000'000;
    constexpr std::size_t per_second = 120'000;
    constexpr std::uint8_t data = 0;
    constexpr std::uint8_t marker = 1;
    using Clock = std::chrono::steady_clock;
    // Shared with the connection's reader, which may run on while the test ends.
    struct Reader {
        std::size_t taken = 0;  // read thread only
        std::optional<Clock::time_point> slow_since;
        std::atomic<bool> paced_a_while{false};
        std::atomic<bool> heard_marker{false};
        std::atomic<Clock::rep> marker_at{0};
    };
    auto reader = std::make_shared<Reader>();
    auto server = start_server({.listen_port = 0});
    InterfaceEvents events;
    events.spawned = [this, reader](std::shared_ptr<Interface> spawned) {
        InterfaceEvents mine;
        mine.received = [reader](Bytes raw, Interface&) {
            if (raw.at(0) == marker) {
                reader->marker_at = Clock::now().time_since_epoch().count();
                reader->heard_marker = true;
            }
            reader->taken += raw.size();
            if (reader->taken < fast || reader->heard_marker) return;
            const auto now = Clock::now();
            if (!reader->slow_since) reader->slow_since = now;
            const auto slow = reader->taken - fast;
            if (slow > 5 * per_second) reader->paced_a_while = true;
            // This reader's thread is the socket's reader: it takes its time here.
            std::this_thread::sleep_until(*reader->slow_since +
                                          std::chrono::microseconds(slow * 1'000'000 / per_second));
        };
        spawned->set_events(mine);
        server_events_.events().spawned(std::move(spawned));
    };
    server->set_events(events);
    RawSocket sender;
    sender.connect(server->local_port());
    // The sender's own kernel keeps little unsent, as the node's does.
    const int lowat = 16 * 1024;
    ::setsockopt(sender.socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat,
                 sizeof lowat);
    auto framed = [](std::uint8_t first) {
        Bytes out;
        Bytes raw(size, 0x55);
        raw[0] = first;
        hdlc::append_frame(raw, out);
        return out;
    };
    const Bytes frame = framed(data);
    std::atomic<Clock::rep> marker_sent{0};
    std::thread writing([&] {
        const auto give_up = Clock::now() + 120s;
        while (!reader->heard_marker && Clock::now() < give_up) {
            if (reader->paced_a_while && marker_sent == 0) {
                sender.write(framed(marker));
                marker_sent = Clock::now().time_since_epoch().count();
            }
            sender.write(frame);
        }
    });
    const bool heard = eventually([&] { return reader->heard_marker.load(); }, 150s);
    writing.join();
    ASSERT_TRUE(heard);
    const auto waited = Clock::duration(reader->marker_at - marker_sent);
    EXPECT_LT(waited, 4s) << "the marker waited "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                          << " ms behind what the reader's kernel held";
}

// A read that once brought a packet for another next hop says nothing about later reads: a
// later packet for a full next hop alone holds the reader until that hop has room.
TEST_F(TcpInterfaceTest, AConnectionThatEarlierCarriedForAnotherPeerStillHolds) {
    struct Hops {
        // Never started: they only name next hops.
        std::shared_ptr<Interface> other = std::make_shared<TcpServerInterface>(TcpServerOptions{});
        std::shared_ptr<Interface> full = std::make_shared<TcpServerInterface>(TcpServerOptions{});
        std::shared_ptr<Latch> room = std::make_shared<Latch>();
        std::atomic<int> given_up{0};
        std::atomic<int> heard{0};
    } hops;
    auto server = start_server({.listen_port = 0});
    InterfaceEvents events;
    events.spawned = [&](std::shared_ptr<Interface> spawned) {
        InterfaceEvents mine;
        mine.received = [&](Bytes raw, Interface&) {
            if (raw.at(0) == 1) {
                note_forwarded(*hops.other);
            } else if (raw.at(0) == 2) {
                note_forwarded(*hops.full);
                hold_reading(
                    ReadHold{hops.room, [&](GiveUp) { ++hops.given_up; }, hops.full.get()});
            }
            ++hops.heard;
        };
        spawned->set_events(mine);
        server_events_.events().spawned(std::move(spawned));
    };
    server->set_events(events);
    RawSocket client;
    client.connect(server->local_port());
    auto framed = [](std::uint8_t first) {
        Bytes out;
        Bytes raw(40, 0);
        raw[0] = first;
        hdlc::append_frame(raw, out);
        return out;
    };
    client.write(framed(1));
    ASSERT_TRUE(eventually([&] { return hops.heard == 1; }));
    client.write(framed(2));
    ASSERT_TRUE(eventually([&] { return hops.heard == 2; }));
    auto connection = peer(0);
    ASSERT_TRUE(connection);
    EXPECT_TRUE(eventually([&] { return connection->is_reading_held(); }))
        << "held for the full next hop";
    client.write(framed(3));
    EXPECT_EQ(hops.heard, 2) << "nothing read while held";
    EXPECT_EQ(hops.given_up, 0);
    hops.room->open();
    EXPECT_TRUE(eventually([&] { return hops.heard == 3; }));
    EXPECT_EQ(hops.given_up, 0);
}

TEST_F(TcpInterfaceTest, UndecodableInputIsDroppedAndTheConnectionStays) {
    auto server = start_server({.listen_port = 0});
    RawSocket raw;
    raw.connect(server->local_port());
    peer(0);

    const auto good = packet(200, 3);
    const auto big = packet(20000, 4);      // above the link MTU but a legal reference frame
    raw.write(Bytes(50, 0x55));             // noise before any flag
    raw.write(hdlc::frame(packet(19, 0)));  // too short for a packet header
    raw.write(hdlc::frame(packet(tcp_max_frame + 1, 0)));  // longer than any peer may send
    raw.write(hdlc::frame(good));
    raw.write(hdlc::frame(big));
    ASSERT_TRUE(server_events_.wait([&] { return server_events_.received_.size() >= 2; }));
    std::scoped_lock lock(server_events_.mutex_);
    ASSERT_EQ(server_events_.received_.size(), 2u);
    EXPECT_EQ(server_events_.received_[0].raw, good);
    EXPECT_EQ(server_events_.received_[1].raw, big);
}

TEST_F(TcpInterfaceTest, AFullServerStaysWithinMaxPeersAndLetsTheNewcomerIn) {
    auto server =
        start_server({.listen_port = 0, .max_peers = 1, .tenure = 0s, .give_way_idle = 0s});
    RawSocket first;
    first.connect(server->local_port(), "127.0.0.2");
    peer(0);
    RawSocket second;
    second.connect(server->local_port(), "127.0.1.2");
    peer(1);
    EXPECT_TRUE(first.closed());
    EXPECT_TRUE(eventually([&] { return server->peer_count() == 1; }));
}

TEST_F(TcpInterfaceTest, OneAddressGetsABoundedShareOfTheServer) {
    auto server = start_server({.listen_port = 0,
                                .max_peers = 8,
                                .max_peers_per_address = 2,
                                .tenure = 0s,
                                .give_way_idle = 0s});
    const auto port = server->local_port();
    RawSocket first;
    RawSocket second;
    first.connect(port);
    second.connect(port);
    peer(1);
    // A third connection of the address takes the place of its own oldest.
    RawSocket third;
    third.connect(port);
    peer(2);
    EXPECT_TRUE(first.closed());
    RawSocket elsewhere;  // another host is served beside it
    elsewhere.connect(port, "127.0.0.2");
    peer(3);
    EXPECT_TRUE(eventually([&] { return server->peer_count() == 3; }));
    EXPECT_EQ(server->stats().refused, 0u);
    EXPECT_EQ(server->stats().evicted, 1u);

    // A peer that leaves frees its address's place: nobody gives way for the next.
    second.socket.close();
    ASSERT_TRUE(eventually([&] { return server->peer_count() == 2; }));
    RawSocket again;
    again.connect(port);
    peer(4);
    EXPECT_TRUE(eventually([&] { return server->peer_count() == 3; }));
    EXPECT_EQ(server->stats().evicted, 1u);
}

TEST_F(TcpInterfaceTest, EveryAddressAndPrefixHasAShareAndAFullServerMakesRoom) {
    struct Connection {
        const char* from;
        bool stays;
    };
    struct Case {
        std::string_view name;
        TcpServerOptions options;
        std::vector<Connection> connections;  // in this order
        std::vector<std::size_t> speak;       // send a packet before the last one connects
        std::uint64_t evicted = 0;
    };
    // In every case the newcomer (the last connection) gets in: every peer may give way.
    const Case cases[] = {
        {"share per address: its own idle connection gives way",
         {.max_peers_per_address = 2},
         {{"127.0.0.2", true}, {"127.0.0.2", false}, {"127.0.0.3", true}, {"127.0.0.2", true}},
         {0},
         1},
        {"share of one per address",
         {.max_peers_per_address = 1},
         {{"127.0.0.2", false}, {"127.0.0.3", true}, {"127.0.0.2", true}},
         {0},
         1},
        {"share per /24, every address holding one: the idle one gives way",
         {.max_peers_per_prefix = 3},
         {{"127.0.0.2", true},
          {"127.0.0.3", false},
          {"127.0.0.4", true},
          {"127.0.1.2", true},
          {"127.0.0.5", true}},
         {0, 2},
         1},
        {"a full server: the least recently active of the largest holder gives way",
         {.max_peers = 4},
         {{"127.0.0.2", true},
          {"127.0.0.2", false},
          {"127.0.0.2", true},
          {"127.0.1.2", true},
          {"127.0.2.2", true}},
         {0, 2},
         1},
        {"a full server, every address and /24 holding one: the idle one gives way",
         {.max_peers = 3},
         {{"127.0.0.2", true}, {"127.0.1.2", false}, {"127.0.2.2", true}, {"127.0.3.2", true}},
         {2, 0},
         1},
        {"a full server where every holder spoke: the least recently active gives way",
         {.max_peers = 2},
         {{"127.0.0.2", false}, {"127.0.1.2", true}, {"127.0.2.2", true}},
         {0, 1},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex notices_mutex;
        std::vector<std::string> notices;
        auto server = start_server([&] {
            auto options = c.options;
            options.listen_port = 0;
            options.tenure = 0s;
            options.give_way_idle = 0s;
            options.notice = [&](const std::string& text) {
                std::scoped_lock lock(notices_mutex);
                notices.push_back(text);
            };
            return options;
        }());
        std::vector<std::unique_ptr<RawSocket>> sockets;
        std::vector<std::shared_ptr<Interface>> peers;  // null for a refused connection
        for (std::size_t i = 0; i < c.connections.size(); ++i) {
            if (i + 1 == c.connections.size()) {
                for (auto n : c.speak) {
                    const std::size_t before = [&] {
                        std::scoped_lock lock(server_events_.mutex_);
                        return server_events_.received_.size();
                    }();
                    sockets[n]->write(hdlc::frame(packet(40, static_cast<std::uint32_t>(n))));
                    ASSERT_TRUE(server_events_.wait(
                        [&] { return server_events_.received_.size() > before; }));
                }
            }
            const std::size_t spawned = [&] {
                std::scoped_lock lock(server_events_.mutex_);
                return server_events_.spawned_.size();
            }();
            const auto refused = server->stats().refused;
            sockets.push_back(std::make_unique<RawSocket>());
            sockets.back()->connect(server->local_port(), c.connections[i].from);
            ASSERT_TRUE(eventually([&] {
                std::scoped_lock lock(server_events_.mutex_);
                return server_events_.spawned_.size() > spawned ||
                       server->stats().refused > refused;
            }));
            std::scoped_lock lock(server_events_.mutex_);
            peers.push_back(server_events_.spawned_.size() > spawned
                                ? server_events_.spawned_.back()
                                : nullptr);
        }
        std::size_t staying = 0;
        for (std::size_t i = 0; i < c.connections.size(); ++i) {
            SCOPED_TRACE(i);
            if (c.connections[i].stays) {
                ++staying;
                EXPECT_NE(peers[i], nullptr);
            } else {
                EXPECT_TRUE(sockets[i]->closed());
            }
        }
        EXPECT_TRUE(eventually([&] { return server->peer_count() == staying; }));
        EXPECT_EQ(server->stats().evicted, c.evicted);
        EXPECT_EQ(server->stats().refused, 0u);
        {
            // Each place taken back is reported, naming the connection that gave way.
            std::scoped_lock lock(notices_mutex);
            EXPECT_EQ(notices.size(), c.evicted);
            if (!notices.empty()) {
                EXPECT_NE(notices[0].find("to make room for"), std::string::npos) << notices[0];
            }
        }
        server->stop();
    }
}

// A full share makes room only from a peer past its tenure that did no useful work for the
// stated idle time; otherwise the newcomer is refused and closed, and the holders stay.
TEST_F(TcpInterfaceTest, AFullShareTakesAPlaceOnlyFromAPeerPastItsTenureAndIdle) {
    struct Case {
        std::string_view name;
        TcpServerOptions options;
        bool holders_speak;
        bool newcomer_gets_in;
    };
    const Case cases[] = {
        {"past its tenure and idle: gives way", {.tenure = 0s, .give_way_idle = 0s}, true, true},
        {"never useful but within its tenure", {.tenure = 1h, .give_way_idle = 0s}, false, false},
        {"past its tenure but active", {.tenure = 0s, .give_way_idle = 1h}, true, false},
        {"never useful, not idle for long since it came",
         {.tenure = 0s, .give_way_idle = 1h},
         false,
         false},
        {"the node's defaults keep a peer that has just come", {}, false, false},
    };
    struct Share {
        std::string_view name;
        std::size_t max_peers;
        std::size_t per_address;
        std::size_t per_prefix;
        std::vector<const char*> holders;
        const char* newcomer;
    };
    const Share shares[] = {
        {"a full server", 2, 8, 32, {"127.0.0.2", "127.0.1.2"}, "127.0.2.2"},
        {"a full address", 8, 2, 32, {"127.0.0.2", "127.0.0.2"}, "127.0.0.2"},
        {"a full /24", 8, 8, 2, {"127.0.0.2", "127.0.0.3"}, "127.0.0.4"},
    };
    for (const auto& share : shares) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(share.name) + ", " + std::string(c.name));
            std::mutex notices_mutex;
            std::vector<std::string> notices;
            auto options = c.options;
            options.listen_port = 0;
            options.max_peers = share.max_peers;
            options.max_peers_per_address = share.per_address;
            options.max_peers_per_prefix = share.per_prefix;
            options.notice = [&](const std::string& text) {
                std::scoped_lock lock(notices_mutex);
                notices.push_back(text);
            };
            const std::size_t spawned_before = [&] {
                std::scoped_lock lock(server_events_.mutex_);
                return server_events_.spawned_.size();
            }();
            auto server = start_server(options);
            std::vector<std::unique_ptr<RawSocket>> holders;
            for (const char* from : share.holders) {
                holders.push_back(std::make_unique<RawSocket>());
                holders.back()->connect(server->local_port(), from);
                peer(spawned_before + holders.size() - 1);
                if (!c.holders_speak) continue;
                const std::size_t heard = [&] {
                    std::scoped_lock lock(server_events_.mutex_);
                    return server_events_.received_.size();
                }();
                holders.back()->write(hdlc::frame(packet(40, 1)));
                ASSERT_TRUE(
                    server_events_.wait([&] { return server_events_.received_.size() > heard; }));
            }
            RawSocket newcomer;
            newcomer.connect(server->local_port(), share.newcomer);
            if (c.newcomer_gets_in) {
                peer(spawned_before + holders.size());
                EXPECT_TRUE(holders[0]->closed());
                EXPECT_EQ(server->stats().evicted, 1u);
                EXPECT_EQ(server->stats().refused, 0u);
            } else {
                EXPECT_TRUE(newcomer.closed());
                EXPECT_EQ(server->stats().refused, 1u);
                EXPECT_EQ(server->stats().evicted, 0u);
                EXPECT_EQ(server->peer_count(), holders.size());
                std::scoped_lock lock(server_events_.mutex_);
                EXPECT_EQ(server_events_.spawned_.size(), spawned_before + holders.size());
                std::scoped_lock told(notices_mutex);
                ASSERT_EQ(notices.size(), 1u);
                EXPECT_NE(notices[0].find("TCP server: refused a connection from "),
                          std::string::npos)
                    << notices[0];
            }
            server->stop();
        }
    }
}

// More clients than places, each reconnecting as soon as it is refused: the clients the server
// holds keep their connections and their traffic, the rest are refused, with no rotation.
TEST_F(TcpInterfaceTest, OverItsPlacesTheServerServesThePeersItHoldsAndRefusesTheRest) {
    constexpr std::size_t places = 3;
    auto server = start_server({.listen_port = 0, .max_peers = places});
    std::vector<std::shared_ptr<TcpClientInterface>> served;
    for (std::size_t i = 0; i < places; ++i) {
        served.push_back(start_client(server->local_port()));
        peer(i);
        ASSERT_TRUE(eventually([&] { return served.back()->is_online(); }));
    }
    for (std::size_t i = 0; i < 2 * places; ++i) start_client(server->local_port());
    // Dozens of refused attempts, each one a chance to take a served client's place.
    ASSERT_TRUE(eventually([&] { return server->stats().refused >= 60; }));
    EXPECT_EQ(server->stats().evicted, 0u);
    EXPECT_EQ(server->peer_count(), places);
    {
        std::scoped_lock lock(server_events_.mutex_);
        EXPECT_EQ(server_events_.spawned_.size(), places);
        EXPECT_TRUE(server_events_.detached_.empty());
    }
    // The served clients still get through, each on the connection it had.
    for (std::size_t i = 0; i < places; ++i) {
        const std::size_t heard = [&] {
            std::scoped_lock lock(server_events_.mutex_);
            return server_events_.received_.size();
        }();
        ASSERT_TRUE(served[i]->send(packet(100, static_cast<std::uint32_t>(i))));
        ASSERT_TRUE(server_events_.wait([&] { return server_events_.received_.size() > heard; }));
        std::scoped_lock lock(server_events_.mutex_);
        EXPECT_EQ(server_events_.received_.back().from, server_events_.spawned_[i].get());
    }
}

TEST_F(TcpInterfaceTest, PeerThatSendsNoWantedPacketIsClosedAtTheIdleLimit) {
    auto server = start_server({.listen_port = 0, .idle_timeout = 1s, .max_frame = 1000});
    RawSocket idle;
    RawSocket junk;
    RawSocket busy;
    idle.connect(server->local_port());
    junk.connect(server->local_port());
    busy.connect(server->local_port());
    peer(2);
    // A frame in progress is no frame: the idle peer dribbles one that never ends.
    idle.write({hdlc::flag, 0x01, 0x02, 0x03});
    std::atomic<bool> done{false};
    std::thread talker([&] {
        for (std::uint32_t i = 0; i < 100 && !done; ++i) {
            busy.write(hdlc::frame(packet(200, i)));
            Bytes noise = packet(24, i);  // frames that nothing wants keep no peer
            noise[0] = junk_marker;
            junk.write(hdlc::frame(noise));
            std::this_thread::sleep_for(100ms);
        }
    });
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(junk.closed());
    done = true;
    talker.join();
    EXPECT_EQ(server->peer_count(), 1u) << "the peer with traffic stays";
    EXPECT_EQ(server->stats().idle_closed, 2u);

    // The frame bound is the server's option.
    const std::size_t before = [&] {
        std::scoped_lock lock(server_events_.mutex_);
        return server_events_.received_.size();
    }();
    busy.write(hdlc::frame(packet(1001, 7)));
    busy.write(hdlc::frame(packet(1000, 8)));
    ASSERT_TRUE(server_events_.wait([&] { return server_events_.received_.size() >= before + 1; }));
    std::scoped_lock lock(server_events_.mutex_);
    EXPECT_EQ(server_events_.received_.back().raw, packet(1000, 8));
    EXPECT_EQ(server_events_.received_.size(), before + 1);
}

TEST_F(TcpInterfaceTest, ServerThatCannotListenStaysOffline) {
    auto taken = start_server({.listen_port = 0});
    ASSERT_TRUE(taken->is_online());
    struct Case {
        std::string_view name;
        TcpServerOptions options;
    };
    const Case cases[] = {
        {"port in use", {.listen_ip = "127.0.0.1", .listen_port = taken->local_port()}},
        {"not an address", {.listen_ip = "localhost", .listen_port = 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto server = std::make_shared<TcpServerInterface>(c.options);
        server->start(context_.get_executor());
        interfaces_.push_back(server);
        EXPECT_FALSE(server->is_online());
        EXPECT_EQ(server->local_port(), 0);
        EXPECT_FALSE(server->last_error().empty());
    }
}

TEST_F(TcpInterfaceTest, KissClientFramesWithKiss) {
    tcp::acceptor acceptor(context_, {asio::ip::make_address("127.0.0.1"), 0});
    auto client = start_client(acceptor.local_endpoint().port(), {.framing = TcpFraming::Kiss});
    RawSocket raw;
    acceptor.accept(raw.socket);
    timeval limit{5, 0};
    ::setsockopt(raw.socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(eventually([&] { return client->is_online(); }));

    const auto up = packet(100, 1);
    ASSERT_TRUE(client->send(up));
    const auto expected = kiss::frame(up);
    EXPECT_EQ(raw.read(expected.size()), expected);

    const auto down = packet(60, 2);
    raw.write(kiss::frame(down));
    ASSERT_TRUE(client_events_.wait([&] { return !client_events_.received_.empty(); }));
    std::scoped_lock lock(client_events_.mutex_);
    EXPECT_EQ(client_events_.received_[0].raw, down);
}

TEST(ParseHostPort, SplitsAtTheLastColon) {
    struct Case {
        std::string_view text;
        std::optional<std::pair<std::string, std::uint16_t>> expected;
    };
    const Case cases[] = {
        {"0.0.0.0:4242", {{"0.0.0.0", 4242}}},
        {"hub.example.org:4243", {{"hub.example.org", 4243}}},
        {"[::1]:80", {{"::1", 80}}},
        {"fe80::1:65535", {{"fe80::1", 65535}}},
        {"host:0", {{"host", 0}}},
        {"host", std::nullopt},
        {":4242", std::nullopt},
        {"host:", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:42a", std::nullopt},
        {"host:-1", std::nullopt},
        {"[::1]80", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_host_port(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->host, c.expected->first);
        EXPECT_EQ(parsed->port, c.expected->second);
    }
}

}  // namespace
}  // namespace vesk::rns
