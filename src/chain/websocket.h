#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <variant>

#include "chain/json_rpc.h"
#include "core/result.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

// The chain client's WebSocket connection, plain or over TLS. Each kind lives in a unit of its
// own: the WebSocket stream's instances are by far the costliest code to compile.
namespace vesk::chain {

// One open connection. Used only on the client's strand.
class WebSocket {
public:
    virtual ~WebSocket() = default;
    // One text message.
    virtual boost::asio::awaitable<boost::system::error_code> write(const std::string& text) = 0;
    // The next whole message, at most max_message_bytes.
    virtual boost::asio::awaitable<boost::system::error_code> read(std::string& message) = 0;
    // Closes the socket: pending operations end with an error.
    virtual void close() = 0;
};

// A connection, or the Location that the endpoint redirects to.
using Opened = std::variant<std::unique_ptr<WebSocket>, std::string>;

// The WebSocket handshake with `ep` on a connected socket, within handshake_timeout.
// Fails with Handshake (or Redirect for a redirect without a Location).
boost::asio::awaitable<Result<Opened, ChainClientError>> open_websocket(
    boost::asio::ip::tcp::socket socket, const Endpoint& ep, const ChainClientOptions& options);

// TLS with `ep` (its host checked against the certificate, and named in the hello when it is a
// name), then the WebSocket handshake over it. Fails with Tls, or as open_websocket does.
boost::asio::awaitable<Result<Opened, ChainClientError>> open_websocket_tls(
    boost::asio::ip::tcp::socket socket, const Endpoint& ep, const ChainClientOptions& options,
    boost::asio::ssl::context& tls);

// Whether a read failed because the peer closed the WebSocket.
bool closed_by_peer(const boost::system::error_code& ec);

}  // namespace vesk::chain
