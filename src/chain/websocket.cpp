/*
 * Runs the shared handshake over plain TCP and wraps the open stream in a Session, or passes on
 * the redirect target.
 */
#include "chain/websocket.h"

#include "chain/websocket_session.h"

namespace vesk::chain {

boost::asio::awaitable<Result<Opened, ChainClientError>> open_websocket(
    boost::asio::ip::tcp::socket socket, const Endpoint& ep, const ChainClientOptions& options) {
    using Stream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
    Stream ws(boost::beast::tcp_stream(std::move(socket)));
    auto done = co_await websocket_session::handshake(ws, ep, options);
    if (!done) co_return unexpected(done.error());
    // `done` holds an optional: a value is a redirect's Location, and empty means the stream is
    // open.
    if (*done) co_return Opened(std::move(**done));
    co_return Opened(
        std::make_unique<websocket_session::Session<boost::beast::tcp_stream>>(std::move(ws)));
}

bool closed_by_peer(const boost::system::error_code& ec) {
    return ec == boost::beast::websocket::error::closed;
}

}  // namespace vesk::chain
