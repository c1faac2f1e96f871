#include "network/repeater/ota_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "sys/process.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

const core::Logger logger{"network::ota_http_server"};

constexpr auto ip_time_limit = std::chrono::seconds(5);
constexpr std::size_t header_limit = 8 * 1024;
constexpr std::size_t body_limit = 64 * 1024;  // requests carry no body worth reading
// What a client refused for want of a slot is told to wait before it tries again.
constexpr std::chrono::seconds retry_after{5};

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The text between "inet " and the next "/", trimmed; nullopt when the line has no such part.
std::optional<std::string_view> inet_address(std::string_view line) {
    auto inet = line.find("inet ");
    if (inet == std::string_view::npos) return std::nullopt;
    auto start = inet + 5;
    auto slash = line.find('/', start);
    if (slash == std::string_view::npos) return std::nullopt;
    return trim(line.substr(start, slash - start));
}

// The standard output of `ip` with `args`, or nullopt when it cannot be run.
std::optional<std::string> run_ip(std::vector<std::string> args,
                                  const std::optional<std::string>& search_path) {
    args.insert(args.begin(), "ip");
    sys::ProcessOptions options;
    options.search_path = search_path;
    auto ran = sys::run_process(args, ip_time_limit, options);
    if (!ran) return std::nullopt;
    return std::move(ran->stdout_text);
}

Bytes text_body(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

// The connections being served, in all and by client address. Thread-safe.
class ConnectionTable {
public:
    // A slot for a client at `address`, or false when the cap or its share is reached.
    bool take(const asio::ip::address& address, const OtaHttpOptions& options) {
        std::scoped_lock lock(mutex_);
        auto& mine = by_address_[address];
        if (total_ >= options.max_connections || mine >= options.max_connections_per_address) {
            if (mine == 0) by_address_.erase(address);
            return false;
        }
        ++mine;
        ++total_;
        return true;
    }
    void give_back(const asio::ip::address& address) {
        std::scoped_lock lock(mutex_);
        --total_;
        auto found = by_address_.find(address);
        if (found != by_address_.end() && --found->second == 0) by_address_.erase(found);
    }
    // A refusal being told, of at most max_connections at once; false beyond, and that
    // connection is closed bare.
    bool take_refusal(const OtaHttpOptions& options) {
        std::scoped_lock lock(mutex_);
        if (refusals_ >= options.max_connections) return false;
        ++refusals_;
        return true;
    }
    void give_back_refusal() {
        std::scoped_lock lock(mutex_);
        --refusals_;
    }

private:
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::map<asio::ip::address, std::size_t> by_address_;
    std::size_t refusals_ = 0;
};

// Holds one connection's slot (or, without an address, one refusal's) until it ends.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::optional<asio::ip::address> address)
        : table_(std::move(table)), address_(std::move(address)) {}
    ~ConnectionSlot() {
        if (address_) {
            table_->give_back(*address_);
        } else {
            table_->give_back_refusal();
        }
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<ConnectionTable> table_;
    std::optional<asio::ip::address> address_;
};

// Writes `body` in slices, each with its own time limit; false once one fails or times out.
asio::awaitable<bool> write_body(beast::tcp_stream& stream, ByteView body,
                                 const OtaHttpOptions& options) {
    const std::size_t slice = std::max<std::size_t>(options.write_slice, 1);
    for (std::size_t at = 0; at < body.size(); at += slice) {
        const auto part = body.subspan(at, std::min(slice, body.size() - at));
        stream.expires_after(options.write_timeout);
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(part.data(), part.size()),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) co_return false;
    }
    co_return true;
}

// Sends `response`'s head (its Content-Length given) and, unless `head_only`, `body` after it.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream,
                                   http::response<http::empty_body>& response, ByteView body,
                                   bool head_only, const OtaHttpOptions& options) {
    response.content_length(body.size());
    http::response_serializer<http::empty_body> serializer(response);
    stream.expires_after(options.write_timeout);
    auto [ec, n] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (head_only) co_return true;
    auto written = co_await write_body(stream, body, options);
    co_return written;
}

// Ends a connection whose request was not read whole: stops sending, then takes what the client
// still sends (bounded in bytes and, in all, by one read timeout), so that closing does not
// reset the connection before the client has read the answer.
asio::awaitable<void> drain(beast::tcp_stream& stream, const OtaHttpOptions& options) {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    std::array<char, 4096> sink{};
    stream.expires_after(options.read_timeout);  // one deadline for every read below
    for (std::size_t taken = 0; taken < body_limit;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        taken += n;
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<RepeaterOtaServer> store,
                                       OtaHttpOptions options,
                                       [[maybe_unused]] std::shared_ptr<ConnectionSlot> slot) {
    // A kernel send buffer of two slices: the image is not copied into every connection's
    // socket, and the slice limit sees how fast the client really takes it.
    boost::system::error_code ignored_ec;
    socket.set_option(asio::socket_base::send_buffer_size(static_cast<int>(std::min<std::size_t>(
                          2 * options.write_slice, std::numeric_limits<int>::max()))),
                      ignored_ec);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(header_limit);
        parser.body_limit(body_limit);
        stream.expires_after(options.read_timeout);
        auto [read_ec, read_n] =
            co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        if (read_ec == http::error::header_limit || read_ec == http::error::body_limit) {
            // Said rather than dropped, so the client knows why; the stream cannot go on.
            const auto status = read_ec == http::error::header_limit
                                    ? http::status::request_header_fields_too_large
                                    : http::status::payload_too_large;
            http::response<http::empty_body> refused{status, 11};
            refused.keep_alive(false);
            auto sent = co_await write_answer(stream, refused, {}, false, options);
            if (sent) co_await drain(stream, options);
            break;
        }
        if (read_ec) break;  // closed, timed out or not HTTP: this connection only
        const auto& request = parser.get();
        const std::string target(request.target());
        auto answer = co_await handle_ota_request(target, store);

        http::response<http::empty_body> response{static_cast<http::status>(answer.status),
                                                  request.version()};
        if (!answer.content_type.empty())
            response.set(http::field::content_type, answer.content_type);
        response.keep_alive(request.keep_alive());
        // HEAD: the headers of the answer, with its length, and no body.
        const bool head_only = request.method() == http::verb::head;
        auto written =
            co_await write_answer(stream, response, answer.payload(), head_only, options);
        if (!written || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// A connection over the cap or its address's share: told to come back later, then closed
// as a served one is, so that the client reads the answer rather than a reset.
asio::awaitable<void> refuse_connection(tcp::socket socket, OtaHttpOptions options,
                                        [[maybe_unused]] std::shared_ptr<ConnectionSlot> slot) {
    beast::tcp_stream stream(std::move(socket));
    http::response<http::empty_body> busy{http::status::service_unavailable, 11};
    busy.set(http::field::retry_after, std::to_string(retry_after.count()));
    busy.keep_alive(false);
    auto sent = co_await write_answer(stream, busy, {}, false, options);
    if (sent) co_await drain(stream, options);
}

}  // namespace

tcp::endpoint resolve_bind_address(const std::optional<std::string>& adapter, std::uint16_t port,
                                   const std::optional<std::string>& search_path) {
    const auto mesh_ap = asio::ip::make_address_v4(ota_http_mesh_ap_address);
    if (auto all = run_ip({"-4", "-o", "addr", "show"}, search_path)) {
        for (auto line : lines_of(*all)) {
            if (inet_address(line) == ota_http_mesh_ap_address) {
                tcp::endpoint endpoint(mesh_ap, port);
                logger.info("[OTA HTTP] Binding to mesh AP: {}", endpoint_text(endpoint));
                return endpoint;
            }
        }
    }
    if (adapter) {
        if (auto listed = run_ip({"-4", "-o", "addr", "show", *adapter}, search_path)) {
            for (auto line : lines_of(*listed)) {
                auto text = inet_address(line);
                if (!text) continue;
                boost::system::error_code ec;
                auto address = asio::ip::make_address_v4(std::string(*text), ec);
                if (ec) break;  // only the first address line counts
                tcp::endpoint endpoint(address, port);
                logger.info("[OTA HTTP] Binding to WiFi adapter {} ({})", *adapter,
                            endpoint_text(endpoint));
                return endpoint;
            }
        }
    }
    tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    logger.info("[OTA HTTP] No mesh AP or WiFi adapter IP found \u2014 binding to {}",
                endpoint_text(endpoint));
    return endpoint;
}

ByteView OtaHttpResponse::payload() const {
    if (image && image->image() != nullptr) return image->image()->data;
    return body;
}

asio::awaitable<OtaHttpResponse> handle_ota_request(std::string_view target,
                                                    std::shared_ptr<RepeaterOtaServer> store) {
    const auto path = target.substr(0, target.find('?'));
    OtaHttpResponse response;
    if (path == "/firmware.bin") {
        auto held = co_await store->firmware()->read();
        if (const FirmwareImage* image = held.image()) {
            logger.info("[OTA HTTP] Serving firmware v{} ({} bytes)", image->version(),
                        image->data.size());
            response.status = 200;
            response.content_type = "application/octet-stream";
            response.image = std::make_shared<const FirmwareSlot::ReadGuard>(std::move(held));
        } else {
            logger.warn("[OTA HTTP] No firmware loaded");
            response.body = text_body("No firmware loaded");
        }
        co_return response;
    }
    if (path == "/manifest.json") {
        auto held = co_await store->firmware()->read();
        std::string body;
        if (const FirmwareImage* image = held.image()) {
            response.status = 200;
            response.content_type = "application/json";
            body = fmt::format(R"({{"major":{},"minor":{},"patch":{},"size":{},"sha256":"{}"}})",
                               image->major, image->minor, image->patch, image->data.size(),
                               core::to_hex(image->sha256));
        } else {
            body = R"({"error":"no firmware"})";
        }
        response.body = text_body(body);
        co_return response;
    }
    response.body = text_body("Not found");
    co_return response;
}

asio::awaitable<void> start_ota_http_server(std::shared_ptr<RepeaterOtaServer> store,
                                            std::optional<std::string> adapter,
                                            OtaHttpOptions options) {
    auto resolve = [adapter, port = options.port, search_path = options.search_path] {
        return resolve_bind_address(adapter, port, search_path);
    };
    const tcp::endpoint address = co_await core::run_blocking(resolve);

    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        logger.warn("[OTA HTTP] Failed to bind {} \u2014 {}", endpoint_text(address), ec.message());
        logger.warn("[OTA HTTP] HTTP OTA disabled.");
        co_return;
    }
    logger.info("[OTA HTTP] Serving firmware on http://{}",
                endpoint_text(acceptor.local_endpoint()));

    auto table = std::make_shared<ConnectionTable>();
    for (;;) {
        auto [accept_ec, socket] =
            co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (accept_ec) {
            // Out of descriptors and the like: fatal for no one, so pause and go on.
            if (accept_ec == asio::error::operation_aborted) co_return;
            logger.warn("[OTA HTTP] Server error: {}", accept_ec.message());
            co_await core::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        boost::system::error_code peer_ec;
        const auto peer = socket.remote_endpoint(peer_ec);
        const bool admitted = !peer_ec && table->take(peer.address(), options);
        if (!admitted) {
            // Refusals in flight are bounded too; beyond them the connection is closed bare.
            if (!peer_ec && table->take_refusal(options)) {
                auto refusal = std::make_shared<ConnectionSlot>(table, std::nullopt);
                core::spawn(executor, "ota_http_refusal",
                            refuse_connection(std::move(socket), options, std::move(refusal)));
            } else {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
            continue;
        }
        auto slot = std::make_shared<ConnectionSlot>(table, peer.address());
        core::spawn(executor, "ota_http_connection",
                    serve_connection(std::move(socket), store, options, std::move(slot)));
    }
}

}  // namespace vesk::network
