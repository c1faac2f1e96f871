/*
 * Holds what plain and TLS connections share, as templates over the layer beneath the WebSocket.
 * handshake() sets the stream's timeouts, size limit and request headers, then sorts the reply
 * into open, redirected or failed. An open stream is then moved into a Session, which serves reads
 * and writes until close().
 */
#pragma once

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "chain/websocket.h"

// The WebSocket session over a next layer, for the two units that open one: each instantiates
// it for its own layer only. Not for other includes.
namespace vesk::chain::websocket_session {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;

inline std::string base64(std::string_view text) {
    // Every 3 input bytes, rounded up, become 4 characters, and EVP_EncodeBlock also writes a
    // terminating NUL. Four bytes of text need 4 * 2 + 1 = 9; the returned length, 8, leaves out
    // the NUL, so the resize trims it.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

inline bool is_redirect(http::status status) {
    switch (status) {
    case http::status::moved_permanently:
    case http::status::found:
    case http::status::see_other:
    case http::status::temporary_redirect:
    case http::status::permanent_redirect: return true;
    default: return false;
    }
}

// An open connection over `Next`.
template <typename Next>
class Session final : public WebSocket {
public:
    explicit Session(websocket::stream<Next>&& ws) : ws_(std::move(ws)) {}

    boost::asio::awaitable<beast::error_code> write(const std::string& text) override {
        // Marks the outgoing message as text rather than binary; the setting belongs to the
        // stream, not to the single write.
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(boost::asio::buffer(text),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return ec;
    }

    boost::asio::awaitable<beast::error_code> read(std::string& message) override {
        // async_read appends to its buffer until a message is complete, so a fresh one per call
        // keeps messages apart. `message` is left untouched on an error.
        beast::flat_buffer buffer;
        auto [ec, n] =
            co_await ws_.async_read(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!ec) message = beast::buffers_to_string(buffer.data());
        co_return ec;
    }

    void close() override {
        beast::error_code ec;
        // Closes the TCP socket under all layers, without a WebSocket close frame or TLS shutdown.
        // Passing `ec` keeps a failing close from throwing.
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    websocket::stream<Next> ws_;
};

// The WebSocket handshake on `ws`: nullopt once it is open, else the Location that the
// endpoint redirects to.
template <typename Next>
boost::asio::awaitable<Result<std::optional<std::string>, ChainClientError>> handshake(
    websocket::stream<Next>& ws, const Endpoint& ep, const ChainClientOptions& options) {
    using Kind = ChainClientError::Kind;
    // The WebSocket stream keeps its own timers, set next. A deadline left on the TCP layer, such
    // as the one for the TLS handshake, would otherwise still run and cut off later reads.
    beast::get_lowest_layer(ws).expires_never();
    // Only the handshake is timed here: an open connection has no idle limit and sends no
    // keep-alive pings, so a quiet endpoint does not end a pending read.
    ws.set_option(websocket::stream_base::timeout{options.handshake_timeout,
                                                  websocket::stream_base::none(), false});
    // A message over this limit fails the read instead of growing the buffer further.
    ws.read_message_max(options.max_message_bytes);
    std::string authorization;
    if (!ep.credentials.empty()) authorization = "Basic " + base64(ep.credentials);
    // Captures the header value by copy because the stream stores the decorator, and the stream
    // outlives this coroutine's locals.
    auto decorate = [authorization](websocket::request_type& request) {
        request.set(http::field::user_agent, "vesk-node/0.1.0");
        if (!authorization.empty()) request.set(http::field::authorization, authorization);
    };
    ws.set_option(websocket::stream_base::decorator(decorate));
    // Kept outside the call so that the status and Location can still be read after the endpoint
    // declines the upgrade.
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, ep.host_header, ep.target,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) co_return std::nullopt;
    if (ec == websocket::error::upgrade_declined && is_redirect(response.result())) {
        auto location = response.find(http::field::location);
        if (location == response.end() || location->value().empty()) {
            co_return unexpected(ChainClientError(
                Kind::Redirect, fmt::format("Redirect from {} without a Location", ep.display)));
        }
        // Copies the text, since the header value is a view into `response`, which ends with this
        // coroutine.
        co_return std::string(location->value());
    }
    // The endpoint answered in HTTP but neither upgraded nor redirected, so its status, such as
    // 403, says more than the error code's text.
    if (ec == websocket::error::upgrade_declined) {
        co_return unexpected(ChainClientError(
            Kind::Handshake, fmt::format("WebSocket handshake with {} failed: HTTP status {}",
                                         ep.display, response.result_int())));
    }
    co_return unexpected(ChainClientError(
        Kind::Handshake,
        fmt::format("WebSocket handshake with {} failed: {}", ep.display, ec.message())));
}

// The session over TLS, built in a unit of its own: its reads and writes over TLS cost as
// much to compile as the handshakes.
using TlsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
std::unique_ptr<WebSocket> tls_session(TlsStream&& ws);

}  // namespace vesk::chain::websocket_session
