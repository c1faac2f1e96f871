/*
 * Accepts HTTP connections on the loopback address and answers each readable request with status
 * 404 and one fixed body, whatever the path. start_apt_mesh_bridge binds the listener, logs the
 * port and runs the accept loop, which claims a slot in a shared counter and spawns a task per
 * connection. That task races the request loop against a cancellation token. Destroying the bridge
 * cancels the token, so its connections end with it, while the counter and the token are handed to
 * the tasks because these may finish later.
 */
#include "network/gateway/apt_proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <atomic>
#include <cerrno>
#include <tuple>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

const core::Logger logger{"network::apt_proxy"};

// Releases a connection slot when the connection's task ends, however it ends.
class ConnectionSlot {
public:
    // Takes over a count that serve has already added and adds none itself, so exactly one slot
    // may be made per increment.
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> open)
        : open_(std::move(open)) {}
    ~ConnectionSlot() { open_->fetch_sub(1); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    // Shared with the bridge, so the decrement stays valid when the connection outlives it.
    std::shared_ptr<std::atomic<std::size_t>> open_;
};

asio::awaitable<void> serve_connection(tcp::socket socket, AptBridgeOptions options) {
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in the start of the next pipelined request;
    // those bytes must be kept for the next parser.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message only, so each round needs a new one, with its body limit
        // set before reading.
        http::request_parser<http::string_body> parser;
        parser.body_limit(options.max_body_bytes);
        // One deadline for the whole request, headers and body, which also bounds how long a
        // kept-alive connection may sit idle.
        stream.expires_after(options.read_timeout);
        auto [read_ec, read_bytes] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)read_bytes;
        if (read_ec == http::error::end_of_stream || read_ec == beast::error::timeout) break;
        if (read_ec) {
            // Not HTTP we can read (or a body over the limit): say so once, then hang up.
            if (read_ec.category() == http::make_error_code(http::error::bad_target).category()) {
                http::response<http::empty_body> refused{http::status::bad_request, 11};
                refused.keep_alive(false);
                refused.prepare_payload();
                stream.expires_after(options.read_timeout);
                auto [refuse_ec, refused_bytes] = co_await http::async_write(
                    stream, refused, asio::as_tuple(asio::use_awaitable));
                (void)refuse_ec;
                (void)refused_bytes;
            }
            break;
        }
        const auto& request = parser.get();
        const auto body = handle_apt_request(request_path(request.target()));

        http::response<http::string_body> response{http::status::not_found, 11};
        response.body() = std::string(body);
        response.keep_alive(request.keep_alive());
        // Derives Content-Length from the body, so it must follow the body assignment; a
        // kept-alive client needs it to find the end of the response.
        response.prepare_payload();
        // Renews the deadline, since the write would otherwise get only what the read left over.
        stream.expires_after(options.read_timeout);
        auto [write_ec, written] =
            co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
        (void)written;
        if (write_ec || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> connection_task(tcp::socket socket, AptBridgeOptions options,
                                      std::shared_ptr<std::atomic<std::size_t>> open,
                                      core::CancellationToken stop) {
    using namespace asio::experimental::awaitable_operators;
    const ConnectionSlot slot(std::move(open));
    auto serving = serve_connection(std::move(socket), options);
    auto stopped = stop.wait();
    // Neither awaitable runs before this point. Whichever finishes first cancels the other, so a
    // stop request interrupts a pending read or write.
    co_await (std::move(serving) || std::move(stopped));
}

}  // namespace

// A success code also yields false, so serve can call this before it has ruled out success.
bool is_transient_accept_error(const boost::system::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED: return true;
    default: return false;
    }
}

std::string request_path(std::string_view target) {
    if (target == "*") return "*";
    std::string_view path;
    if (!target.empty() && target.front() == '/') {
        path = target;
    } else if (const auto scheme = target.find("://"); scheme != std::string_view::npos) {
        // Starts past the three characters of "://", so that its own slashes are not taken for the
        // start of the path.
        const auto slash = target.find('/', scheme + 3);
        if (slash == std::string_view::npos) return "/";
        path = target.substr(slash);
    } else {
        return "";  // authority form (CONNECT): no path
    }
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() ? "/" : std::string(path);
}

// The path goes only into the log and the result does not refer to it, so callers may pass a
// temporary string.
std::string_view handle_apt_request(std::string_view path) {
    logger.info("APT Bridge Intercepted Request: {}", path);
    logger.info("Forwarding APT request {} to Reticulum Resource at apt.vesk", path);
    logger.warn("Reticulum APT Proxy is currently a stub. Resource not served.");
    return apt_stub_body;
}

struct AptMeshBridge::Impl {
    Impl(tcp::acceptor bound, AptBridgeOptions limits)
        : acceptor(std::move(bound)), options(limits) {}
    // Ends the connections still served when the listener goes.
    ~Impl() { stop.cancel(); }

    tcp::acceptor acceptor;
    AptBridgeOptions options;
    core::CancellationToken stop;
    std::shared_ptr<std::atomic<std::size_t>> open = std::make_shared<std::atomic<std::size_t>>(0);
};

AptMeshBridge::AptMeshBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AptMeshBridge::AptMeshBridge(AptMeshBridge&&) noexcept = default;
// Assigning over a live bridge destroys its former Impl and so ends that bridge's connections. A
// moved-from bridge must not be asked for its port or served.
AptMeshBridge& AptMeshBridge::operator=(AptMeshBridge&&) noexcept = default;
AptMeshBridge::~AptMeshBridge() = default;

// Each step runs only if those before it succeeded, so the error text belongs to the first
// failure. Port 0 lets the system choose one, which port() then reports.
Result<AptMeshBridge, std::string> AptMeshBridge::bind(const asio::any_io_executor& executor,
                                                       std::uint16_t port,
                                                       AptBridgeOptions options) {
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // Must precede bind to have effect; it allows a restart while old connections on the port are
    // still in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(ec.message());
    return AptMeshBridge(std::make_unique<Impl>(std::move(acceptor), options));
}

std::uint16_t AptMeshBridge::port() const {
    boost::system::error_code ec;
    const auto local = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : local.port();
}

// Holds a reference to the Impl throughout, so the bridge must outlive this coroutine.
asio::awaitable<Result<void, std::string>> AptMeshBridge::serve() {
    auto& impl = *impl_;
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        auto [ec, socket] =
            co_await impl.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return Result<void, std::string>{};
        // When descriptors run out the connection can stay queued, so retrying without a pause
        // would spin.
        if (is_transient_accept_error(ec)) {
            logger.warn("APT Mesh Bridge accept error: {}. Retrying...", ec.message());
            // A cancelled pause (shutdown) ends the loop here: the sleep throws.
            co_await core::sleep_for(impl.options.accept_retry_pause);
            continue;
        }
        if (ec) co_return unexpected(ec.message());
        // Claims first and checks the earlier count, leaving no gap between test and increment.
        // With a limit of 2, earlier counts 0 and 1 pass, while 2 is refused and undone.
        if (impl.open->fetch_add(1) >= impl.options.max_connections) {
            impl.open->fetch_sub(1);
            boost::system::error_code ignored;
            socket.close(ignored);  // over the limit: the client sees the connection end at once
            continue;
        }
        core::spawn(executor, "apt_connection",
                    connection_task(std::move(socket), impl.options, impl.open, impl.stop));
    }
}

// A failure to bind or serve is only logged; the caller sees a normal return either way.
asio::awaitable<void> start_apt_mesh_bridge(std::uint16_t port, AptBridgeOptions options) {
    auto executor = co_await asio::this_coro::executor;
    auto bridge = AptMeshBridge::bind(executor, port, options);
    if (!bridge) {
        logger.error("APT Mesh Bridge cannot listen on 127.0.0.1:{}: {}", port, bridge.error());
        co_return;
    }
    const std::uint16_t bound = bridge->port();
    logger.info("APT Mesh Bridge listening on http://127.0.0.1:{}", bound);
    logger.info(
        "To use: echo 'deb http://127.0.0.1:{} stable main' | sudo tee "
        "/etc/apt/sources.list.d/vesk.list",
        bound);
    // The bridge lives in this coroutine's frame, so returning from here closes the listener and
    // cancels the remaining connections.
    auto served = co_await bridge->serve();
    if (!served) logger.error("APT Mesh Bridge server error: {}", served.error());
}

}  // namespace vesk::network
