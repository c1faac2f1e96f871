#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "rns/interface.h"

namespace vesk::rns {

// One raw packet per datagram, no framing. Reference UDP peers do not autoconfigure the link
// MTU of this interface, so links over it stay at 500 whatever hw_mtu() says.
inline constexpr std::size_t udp_hw_mtu = 1064;
inline constexpr std::uint64_t udp_bitrate = 10'000'000;

struct UdpInterfaceOptions {
    std::string listen_ip = "0.0.0.0";  // numeric IPv4 or IPv6 address
    std::uint16_t listen_port = 0;      // 0 picks a free port (see local_port())
    std::string forward_ip{};           // numeric; a broadcast address is allowed
    std::uint16_t forward_port = 0;
};

// A UDP socket bound to listen_ip:listen_port that sends every packet to
// forward_ip:forward_port and hands on every datagram it hears (of 1 to udp_hw_mtu bytes).
// Must be owned by a shared_ptr; call stop() before letting it go.
class UdpInterface final : public Interface {
public:
    explicit UdpInterface(UdpInterfaceOptions options);
    ~UdpInterface() override;

    // "UDPInterface[listen_ip:port]".
    std::string name() const override;
    std::size_t hw_mtu() const override { return udp_hw_mtu; }
    std::uint64_t bitrate() const override { return udp_bitrate; }
    bool is_online() const override;
    // Thread-safe and never waits: the datagram goes to the socket at once; false when
    // offline, empty, larger than udp_hw_mtu, or the socket's send buffer is full.
    bool send(Bytes raw) override;
    // Binds at once (a failure leaves it offline, see last_error()), then receives on a
    // strand of `executor`; only the first call does anything.
    void start(const boost::asio::any_io_executor& executor) override;
    void stop() override;

    // The bound port once started; 0 when not bound.
    std::uint16_t local_port() const;
    std::string last_error() const;

private:
    boost::asio::awaitable<void> receive_loop();

    const UdpInterfaceOptions options_;

    mutable std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    bool bound_ = false;
    std::uint16_t local_port_ = 0;
    std::string last_error_;
    boost::asio::ip::udp::endpoint forward_;

    std::optional<boost::asio::any_io_executor> strand_;
    // Opened by start(); then used by the receive loop on the strand, and by send() for its
    // descriptor only, under mutex_ while bound_.
    std::optional<boost::asio::ip::udp::socket> socket_;
    boost::asio::cancellation_signal cancel_;  // strand only
};

}  // namespace vesk::rns
