#include "hotspot_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

namespace vesk::network::portal_testing {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::string> exchange(std::uint16_t port, std::string request, bool half_close) {
    auto answer = co_await exchange_with({asio::ip::address_v4::loopback(), port},
                                         std::move(request), half_close);
    co_return answer;
}

asio::awaitable<std::string> exchange_with(tcp::endpoint server, std::string request,
                                           bool half_close,
                                           std::optional<asio::ip::address> source) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    if (source) {
        boost::system::error_code bind_error;
        socket.open(server.protocol(), bind_error);
        if (!bind_error) socket.bind({*source, 0}, bind_error);
        if (bind_error) co_return std::string{};
    }
    auto [connect_error] =
        co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return std::string{};
    if (!request.empty()) {
        // A server that closed unanswered may make this fail; the read below shows it.
        auto [write_error, written] = co_await asio::async_write(
            socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        (void)write_error;
        (void)written;
    }
    boost::system::error_code ignored;
    if (half_close) socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string answer;
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                             asio::as_tuple(asio::use_awaitable));
    (void)ec;  // eof, or a reset from a server that closed unanswered
    (void)n;
    co_return answer;
}

asio::awaitable<bool> can_connect(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> serve_until(asio::awaitable<void> server, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (std::move(server) || token.wait());
    (void)ended;
}

}  // namespace vesk::network::portal_testing
