/*
 * Sends and receives raw packets as UDP datagrams, one packet per datagram, through a single
 * socket bound to the listen address. start() binds synchronously and then posts the receive loop
 * to a strand, and the loop hands each datagram of acceptable size to deliver(). send() bypasses
 * the strand and writes to the descriptor directly, so mutex_ guards the bound_ flag that tells it
 * whether the descriptor may be used. stop() clears that flag and posts a cancellation to the
 * strand; the socket is closed once the loop has ended.
 */
#include "rns/udp_interface.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <utility>
#include <vector>

#include "rns/tcp_interface.h"

namespace vesk::rns {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// After a receive error other than a stop, so a persistent error does not spin the loop.
constexpr auto receive_retry_pause = std::chrono::milliseconds(100);

std::string address_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

}  // namespace

UdpInterface::UdpInterface(UdpInterfaceOptions options) : options_(std::move(options)) {}

UdpInterface::~UdpInterface() = default;

std::string UdpInterface::name() const {
    std::scoped_lock lock(mutex_);
    // local_port_ is not cleared on stop, so the name keeps the port that was bound; before a bind
    // it shows the configured one.
    auto port = local_port_ != 0 ? local_port_ : options_.listen_port;
    return fmt::format("UDPInterface[{}]", address_text(options_.listen_ip, port));
}

bool UdpInterface::is_online() const {
    std::scoped_lock lock(mutex_);
    return bound_;
}

std::uint16_t UdpInterface::local_port() const {
    std::scoped_lock lock(mutex_);
    return bound_ ? local_port_ : 0;
}

std::string UdpInterface::last_error() const {
    std::scoped_lock lock(mutex_);
    return last_error_;
}

bool UdpInterface::send(Bytes raw) {
    if (raw.empty() || raw.size() > udp_hw_mtu) return false;
    // Held across sendto, because the receive loop's end handler must take the same lock to clear
    // bound_ before it closes the socket.
    std::scoped_lock lock(mutex_);
    if (!bound_) return false;
    // A plain non-blocking sendto: datagrams cannot interleave, so no writer task is needed,
    // and a full send buffer is the bounded queue that refuses.
    auto sent =
        ::sendto(socket_->native_handle(), raw.data(), raw.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 forward_.data(), static_cast<socklen_t>(forward_.size()));
    // A full buffer or any other error returns -1, which fails this comparison and is reported as
    // false.
    return sent == static_cast<ssize_t>(raw.size());
}

void UdpInterface::start(const asio::any_io_executor& executor) {
    asio::any_io_executor strand;
    {
        std::scoped_lock lock(mutex_);
        // One-shot: started_ stays set even when the address or bind fails below, so a later call
        // does nothing.
        if (started_ || stopped_) return;
        started_ = true;
        strand = asio::make_strand(executor);
        strand_ = strand;

        error_code ec;
        auto listen_address = asio::ip::make_address(options_.listen_ip, ec);
        if (ec) {
            last_error_ = fmt::format("Invalid listen address {}", options_.listen_ip);
            return;
        }
        auto forward_address = asio::ip::make_address(options_.forward_ip, ec);
        if (ec) {
            last_error_ = fmt::format("Invalid forward address {}", options_.forward_ip);
            return;
        }
        forward_ = udp::endpoint(forward_address, options_.forward_port);
        const udp::endpoint listen(listen_address, options_.listen_port);
        socket_.emplace(strand);
        socket_->open(listen.protocol(), ec);
        if (!ec) socket_->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) socket_->set_option(asio::socket_base::broadcast(true), ec);
        if (!ec) socket_->bind(listen, ec);
        if (ec) {
            last_error_ =
                fmt::format("Could not bind {}: {}",
                            address_text(options_.listen_ip, options_.listen_port), ec.message());
            socket_.reset();
            return;
        }
        // With listen port 0 the system picks the port, so the real one is read back from the
        // socket.
        local_port_ = socket_->local_endpoint(ec).port();
        bound_ = true;
    }
    // Needs an owning shared_ptr. The captured copies keep the object alive until the loop has
    // ended and its handler has run.
    auto self = std::static_pointer_cast<UdpInterface>(shared_from_this());
    auto launch = [self, strand] {
        auto on_end = [self] {
            {
                std::scoped_lock lock(self->mutex_);
                self->bound_ = false;
            }
            error_code ignored;
            self->socket_->close(ignored);
        };
        detail::spawn_on_strand(strand, self->receive_loop(), self->cancel_.slot(),
                                std::move(on_end));
    };
    asio::post(strand, std::move(launch));
}

void UdpInterface::stop() {
    std::optional<asio::any_io_executor> strand;
    {
        std::scoped_lock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        bound_ = false;  // from here on send() leaves the descriptor alone
        strand = strand_;
    }
    // No strand means start() never ran, so there is no loop to cancel.
    if (!strand) return;
    auto self = std::static_pointer_cast<UdpInterface>(shared_from_this());
    auto cancel = [self] { self->cancel_.emit(asio::cancellation_type::terminal); };
    // Posted because a cancellation signal is not thread-safe and must be emitted on the strand
    // that runs the loop.
    asio::post(*strand, std::move(cancel));
}

asio::awaitable<void> UdpInterface::receive_loop() {
    auto executor = co_await asio::this_coro::executor;
    {
        std::scoped_lock lock(mutex_);
        // Catches a stop() whose cancellation ran before the loop was there to receive it.
        if (stopped_) co_return;
    }
    // One byte more than the limit, so an oversized datagram shows as such.
    std::vector<std::uint8_t> buffer(udp_hw_mtu + 1);
    udp::endpoint sender;
    for (;;) {
        auto [ec, n] =
            co_await socket_->async_receive_from(asio::buffer(buffer), sender, as_tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            asio::steady_timer pause(executor, receive_retry_pause);
            auto [paused] = co_await pause.async_wait(as_tuple_awaitable);
            (void)paused;
            continue;
        }
        // A longer datagram is cut to the buffer size, so n reaches udp_hw_mtu + 1 and it is
        // dropped rather than delivered truncated. Empty datagrams are legal in UDP but carry no
        // packet.
        if (n == 0 || n > udp_hw_mtu) continue;
        deliver(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
}

}  // namespace vesk::rns
