/*
 * Builds the Session over TLS here, taking over a stream whose handshakes are already done.
 */
#include "chain/websocket_session.h"

#include <boost/beast/websocket/ssl.hpp>

namespace vesk::chain::websocket_session {

std::unique_ptr<WebSocket> tls_session(TlsStream&& ws) {
    return std::make_unique<Session<beast::ssl_stream<beast::tcp_stream>>>(std::move(ws));
}

}  // namespace vesk::chain::websocket_session
