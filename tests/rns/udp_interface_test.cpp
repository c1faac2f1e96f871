/*
 * Drives a UDP interface against a real socket over loopback and checks payloads, size limits,
 * stopping and bad addresses. The fixture serves the interface's io_context from a background
 * thread, while the test thread plays the peer with blocking calls. Datagrams reaching the
 * interface go to a callback that stores them under mutex_ and signals changed_, so tests wait for
 * that signal before they look at received_ or from_.
 */
#include "rns/udp_interface.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vesk::rns {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

constexpr auto patience = 5s;

Bytes packet(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    // The cast wraps modulo 256, so packet(300, 2) begins 2, 15, 28, and two different seeds
    // differ at each position.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return out;
}

// A UDP interface on 127.0.0.1 facing a plain blocking socket that plays the peer.
class UdpInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer_.open(udp::v4());
        // Port 0 lets the system pick a free port, which must be bound before forward_port is read
        // from it below.
        peer_.bind({asio::ip::make_address("127.0.0.1"), 0});
        timeval limit{5, 0};
        ::setsockopt(peer_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

        interface_ = std::make_shared<UdpInterface>(UdpInterfaceOptions{
            .listen_ip = "127.0.0.1",
            .listen_port = 0,
            .forward_ip = "127.0.0.1",
            .forward_port = peer_.local_endpoint().port(),
        });
        InterfaceEvents events;
        events.received = [this](Bytes raw, Interface& from) {
            std::scoped_lock lock(mutex_);
            received_.push_back(std::move(raw));
            from_ = &from;
            changed_.notify_all();
        };
        // The handler is in place before start(), and the context is served only after that, so no
        // datagram can arrive unobserved.
        interface_->set_events(events);
        interface_->start(context_.get_executor());
        thread_ = std::thread([this] { context_.run(); });
    }

    void TearDown() override {
        // The order matters: run() cannot return while the guard or a pending receive counts as
        // work, so join() would block without the two steps before it. A test may have called
        // stop() already, so a second call has to be harmless.
        interface_->stop();
        work_.reset();
        thread_.join();  // returns only once the receive loop has ended
    }

    udp::endpoint interface_endpoint() {
        return {asio::ip::make_address("127.0.0.1"), interface_->local_port()};
    }

    // The predicate is checked before sleeping, so packets that came earlier count too. The lock
    // is released on return, and callers must take it again to read the results.
    bool wait_received(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, patience, [&] { return received_.size() >= n; });
    }

    asio::io_context context_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        context_.get_executor()};
    std::thread thread_;
    asio::io_context peer_context_;
    udp::socket peer_{peer_context_};
    std::shared_ptr<UdpInterface> interface_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> received_;
    Interface* from_ = nullptr;
};

TEST_F(UdpInterfaceTest, OnePacketPerDatagramBothWays) {
    ASSERT_TRUE(interface_->is_online()) << interface_->last_error();
    ASSERT_NE(interface_->local_port(), 0);

    const auto out = packet(udp_hw_mtu, 1);
    ASSERT_TRUE(interface_->send(out));
    // The spare 100 bytes make an overlong datagram show up as a size mismatch instead of being
    // cut to the expected length.
    Bytes heard(udp_hw_mtu + 100);
    udp::endpoint sender;
    heard.resize(peer_.receive_from(asio::buffer(heard), sender));
    EXPECT_EQ(heard, out);
    EXPECT_EQ(sender.port(), interface_->local_port());

    const auto in = packet(300, 2);
    peer_.send_to(asio::buffer(in), interface_endpoint());
    ASSERT_TRUE(wait_received(1));
    std::scoped_lock lock(mutex_);
    EXPECT_EQ(received_[0], in);
    EXPECT_EQ(from_, interface_.get());
}

TEST_F(UdpInterfaceTest, OversizedDatagramsAreDroppedBothWays) {
    EXPECT_FALSE(interface_->send(packet(udp_hw_mtu + 1, 0)));
    EXPECT_FALSE(interface_->send({}));

    // A dropped datagram raises no event, so the fitting one sent after it serves as the marker:
    // once that has arrived, received_ must hold it alone.
    peer_.send_to(asio::buffer(packet(udp_hw_mtu + 1, 3)), interface_endpoint());
    const auto fits = packet(40, 4);
    peer_.send_to(asio::buffer(fits), interface_endpoint());
    ASSERT_TRUE(wait_received(1));
    std::scoped_lock lock(mutex_);
    EXPECT_EQ(received_, std::vector<Bytes>{fits});
}

TEST_F(UdpInterfaceTest, StoppedInterfaceRefusesSends) {
    interface_->stop();
    EXPECT_FALSE(interface_->is_online());
    EXPECT_FALSE(interface_->send(packet(100, 0)));
}

TEST(UdpInterface, BadAddressesLeaveItOffline) {
    struct Case {
        std::string_view name;
        UdpInterfaceOptions options;
    };
    const Case cases[] = {
        {"listen address", {.listen_ip = "any", .forward_ip = "127.0.0.1"}},
        {"forward address", {.listen_ip = "127.0.0.1", .forward_ip = "broadcast"}},
    };
    asio::io_context context;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto udp = std::make_shared<UdpInterface>(c.options);
        udp->start(context.get_executor());
        EXPECT_FALSE(udp->is_online());
        EXPECT_FALSE(udp->last_error().empty());
        udp->stop();
    }
    // With no work guard here, run() returns once nothing is pending; a receive left behind by a
    // failed start would make it hang.
    context.run();
}

}  // namespace
}  // namespace vesk::rns
