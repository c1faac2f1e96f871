/*
 * Puts TLS on a connected socket, then runs the same WebSocket handshake over it as a plain
 * connection gets. The server name and the certificate checks are set before the TLS handshake,
 * because that is when they are used.
 */
#include "chain/websocket.h"

#include <openssl/ssl.h>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "chain/websocket_session.h"

namespace vesk::chain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Kind = ChainClientError::Kind;

asio::awaitable<Result<Opened, ChainClientError>> open_websocket_tls(
    asio::ip::tcp::socket socket, const Endpoint& ep, const ChainClientOptions& options,
    ssl::context& tls) {
    boost::system::error_code not_an_address;
    (void)asio::ip::make_address(ep.host, not_an_address);
    beast::ssl_stream<beast::tcp_stream> secure(beast::tcp_stream(std::move(socket)), tls);
    // Server name indication carries names only, never addresses. (SSL_set_tlsext_host_name()
    // is a macro with a C cast.)
    if (not_an_address &&
        !SSL_ctrl(secure.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(ep.host.c_str()))) {
        co_return unexpected(
            ChainClientError(Kind::Tls, fmt::format("TLS set-up for {} failed", ep.host)));
    }
    secure.set_verify_mode(ssl::verify_peer);
    // verify_peer alone accepts any certificate with a trusted chain; this callback also requires
    // it to match the host.
    secure.set_verify_callback(ssl::host_name_verification(ep.host));
    // Bounds the TLS handshake only. handshake() clears this deadline and applies the same timeout
    // anew, so the two phases together may take twice as long.
    beast::get_lowest_layer(secure).expires_after(options.handshake_timeout);
    auto [ec] = co_await secure.async_handshake(ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return unexpected(ChainClientError(
            Kind::Tls,
            fmt::format("TLS handshake with {}:{} failed: {}", ep.host, ep.port, ec.message())));
    }
    websocket_session::TlsStream ws(std::move(secure));
    auto done = co_await websocket_session::handshake(ws, ep, options);
    if (!done) co_return unexpected(done.error());
    if (*done) co_return Opened(std::move(**done));
    co_return Opened(websocket_session::tls_session(std::move(ws)));
}

}  // namespace vesk::chain
