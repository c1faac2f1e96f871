#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

// The package-proxy endpoint on the loopback address, which the package manager can use as a
// package source. It fetches nothing yet: every request is logged and answered 404.

namespace vesk::network {

// The one answer every request gets.
inline constexpr unsigned apt_stub_status = 404;
inline constexpr std::string_view apt_stub_body =
    "APT Mesh Bridge Stub: Mesh Resource not yet wired to actual Reticulum stream";

// Limits of the endpoint's connections. A plain record.
struct AptBridgeOptions {
    std::size_t max_connections = 64;  // a connection beyond it is closed at once
    // How long a connection may take to send a request (and to take its answer) before it is
    // closed; also ends idle keep-alive connections.
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(30);
    std::size_t max_body_bytes = 1 << 20;  // a larger request body is refused like bad HTTP
    // The pause after an accept error that passes (descriptors or memory run out, a client
    // gave up before it was accepted), before accepting again.
    std::chrono::steady_clock::duration accept_retry_pause = std::chrono::milliseconds(100);
};

// True for the accept errors after which a listener pauses and goes on: EMFILE, ENFILE,
// ENOBUFS, ENOMEM, ECONNABORTED.
bool is_transient_accept_error(const boost::system::error_code& ec);

// The path of a request target as the HTTP layer reports it: origin form without its query,
// the path of an absolute form ("/" when it has none), "*" as it is.
std::string request_path(std::string_view target);

// What a request to `path` gets: logs the intercepted line, the forwarding line and the stub
// warning, and returns the 404 body. Never fails; may be called concurrently.
std::string_view handle_apt_request(std::string_view path);

// A bound HTTP/1.1 listener; serve() accepts until accepting fails or it is dropped, which
// also ends every connection it serves. A request that is not HTTP it can read gets 400 Bad
// Request and the connection is closed. Movable, not thread-safe: one task serves it.
class AptMeshBridge {
public:
    // Binds 127.0.0.1:`port` (0: any free port); the error is the system's text.
    static Result<AptMeshBridge, std::string> bind(const boost::asio::any_io_executor& executor,
                                                   std::uint16_t port,
                                                   AptBridgeOptions options = {});

    AptMeshBridge(AptMeshBridge&&) noexcept;
    AptMeshBridge& operator=(AptMeshBridge&&) noexcept;
    ~AptMeshBridge();

    std::uint16_t port() const;  // the bound port

    // Serves each connection in a task of its own. After a transient accept error it logs a warn
    // line, pauses and goes on; it returns the text of any other accept error, and success when
    // the accept is cancelled (shutdown).
    boost::asio::awaitable<Result<void, std::string>> serve();

private:
    struct Impl;
    explicit AptMeshBridge(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Binds, logs the listening line and the usage hint, serves, and logs "APT Mesh Bridge server
// error: {}" when serving ends with an error. A port that cannot be bound is logged as an
// error and the endpoint stays off. Returns only then.
boost::asio::awaitable<void> start_apt_mesh_bridge(std::uint16_t port,
                                                   AptBridgeOptions options = {});

}  // namespace vesk::network
