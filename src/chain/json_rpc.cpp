#include "chain/json_rpc.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/bounded_queue.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::chain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Kind = ChainClientError::Kind;

namespace {

const core::Logger logger{"chain::json_rpc"};

constexpr std::size_t outgoing_capacity = 64;

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

ChainClientError error(Kind kind, std::string text) {
    return ChainClientError(kind, std::move(text));
}

bool valid_host_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The last label is all digits: WHATWG URL reads such a host as an address, never a name.
bool ends_in_number(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const auto dot = name.rfind('.');
    const auto label = dot == std::string_view::npos ? name : name.substr(dot + 1);
    return !label.empty() &&
           std::all_of(label.begin(), label.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string base64(std::string_view text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One WebSocket connection, plain or over TLS. Used only on its strand.
class Connection {
public:
    virtual ~Connection() = default;
    virtual asio::awaitable<beast::error_code> write(const std::string& text) = 0;
    virtual asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) = 0;
    virtual void close() = 0;
};

template <typename Next>
class WsConnection final : public Connection {
public:
    explicit WsConnection(Next&& next) : ws_(std::move(next)) {}

    websocket::stream<Next>& ws() { return ws_; }

    asio::awaitable<beast::error_code> write(const std::string& text) override {
        ws_.text(true);
        auto [ec, n] =
            co_await ws_.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    asio::awaitable<beast::error_code> read(beast::flat_buffer& buffer) override {
        auto [ec, n] = co_await ws_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    }

    void close() override {
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

private:
    websocket::stream<Next> ws_;
};

// A connection, or the target of a redirection.
using Opened = std::variant<std::unique_ptr<Connection>, std::string>;

bool is_redirect(http::status status) {
    switch (status) {
    case http::status::moved_permanently:
    case http::status::found:
    case http::status::see_other:
    case http::status::temporary_redirect:
    case http::status::permanent_redirect: return true;
    default: return false;
    }
}

template <typename Next>
asio::awaitable<Result<Opened, ChainClientError>> websocket_handshake(
    Next next, const Endpoint& ep, const ChainClientOptions& options) {
    auto conn = std::make_unique<WsConnection<Next>>(std::move(next));
    auto& ws = conn->ws();
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{options.handshake_timeout,
                                                  websocket::stream_base::none(), false});
    ws.read_message_max(options.max_message_bytes);
    std::string authorization;
    if (!ep.credentials.empty()) authorization = "Basic " + base64(ep.credentials);
    auto decorate = [authorization](websocket::request_type& request) {
        request.set(http::field::user_agent, "vesk-node/0.1.0");
        if (!authorization.empty()) request.set(http::field::authorization, authorization);
    };
    ws.set_option(websocket::stream_base::decorator(decorate));
    websocket::response_type response;
    auto [ec] = co_await ws.async_handshake(response, ep.host_header, ep.target,
                                            asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return Opened(std::move(conn));
    if (ec == websocket::error::upgrade_declined && is_redirect(response.result())) {
        auto location = response.find(http::field::location);
        if (location == response.end() || location->value().empty()) {
            co_return unexpected(error(
                Kind::Redirect, fmt::format("Redirect from {} without a Location", ep.display)));
        }
        co_return Opened(std::string(location->value()));
    }
    if (ec == websocket::error::upgrade_declined) {
        co_return unexpected(
            error(Kind::Handshake, fmt::format("WebSocket handshake with {} failed: HTTP status {}",
                                               ep.display, response.result_int())));
    }
    co_return unexpected(
        error(Kind::Handshake,
              fmt::format("WebSocket handshake with {} failed: {}", ep.display, ec.message())));
}

// The addresses a connection to `ep` may go to: the address itself, or what its name
// resolves to, looked up once so that what was checked is what is connected to.
asio::awaitable<Result<std::vector<std::string>, ChainClientError>> resolve_endpoint(
    const Endpoint& ep, const ChainClientOptions& options) {
    boost::system::error_code not_an_address;
    auto address = asio::ip::make_address(ep.host, not_an_address);
    if (!not_an_address) co_return std::vector<std::string>{address.to_string()};
    HostResolver resolve = options.resolve;
    if (!resolve) {
        // No AI_ADDRCONFIG: "localhost" must resolve on a host whose only interface is the
        // loopback one.
        resolve = [](const std::string& host,
                     const std::string& port) -> Result<std::vector<std::string>, std::string> {
            asio::io_context context;
            tcp::resolver resolver(context);
            boost::system::error_code ec;
            auto found = resolver.resolve(host, port, tcp::resolver::flags(), ec);
            if (ec) return unexpected(ec.message());
            std::vector<std::string> out;
            for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
            return out;
        };
    }
    // Name look-ups block, so they run on the pool.
    auto look_up = [resolve, host = ep.host, port = ep.port] { return resolve(host, port); };
    auto resolved = co_await core::run_blocking(look_up);
    if (!resolved || resolved->empty()) {
        auto why = resolved ? std::string("no addresses") : resolved.error();
        co_return unexpected(
            error(Kind::Resolve, fmt::format("Failed to resolve {}: {}", ep.host, why)));
    }
    co_return std::move(*resolved);
}

asio::awaitable<Result<Opened, ChainClientError>> open_once(
    const Endpoint& ep, const std::vector<std::string>& addresses,
    const ChainClientOptions& options, ssl::context& tls) {
    auto executor = co_await asio::this_coro::executor;
    const auto port = static_cast<std::uint16_t>(std::stoul(ep.port));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
        boost::system::error_code bad;
        auto address = asio::ip::make_address(text, bad);
        if (!bad) endpoints.emplace_back(address, port);
    }
    if (endpoints.empty()) {
        co_return unexpected(
            error(Kind::Resolve, fmt::format("Failed to resolve {}: no addresses", ep.host)));
    }
    boost::system::error_code not_an_address;
    (void)asio::ip::make_address(ep.host, not_an_address);

    beast::tcp_stream stream(executor);
    boost::system::error_code last;
    bool connected = false;
    bool every_attempt_timed_out = true;
    for (const auto& endpoint : endpoints) {
        stream.expires_after(options.connect_timeout);
        auto [ec] = co_await stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            connected = true;
            break;
        }
        last = ec;
        if (ec != beast::error::timeout) every_attempt_timed_out = false;
        logger.debug("Connection attempt to {} port {} failed: {}", endpoint.address().to_string(),
                     endpoint.port(), ec.message());
    }
    if (!connected && every_attempt_timed_out) {
        co_return unexpected(error(Kind::ConnectTimeout,
                                   fmt::format("Connection to {}:{} timed out after {}", ep.host,
                                               ep.port, format_duration(options.connect_timeout))));
    }
    if (!connected) {
        co_return unexpected(error(Kind::Connect, fmt::format("Failed to connect to {}:{}: {}",
                                                              ep.host, ep.port, last.message())));
    }
    // Requests are small and answered one by one; Nagle would only hold them back.
    boost::system::error_code ignored;
    stream.socket().set_option(tcp::no_delay(true), ignored);

    if (!ep.tls) {
        auto opened = co_await websocket_handshake(std::move(stream), ep, options);
        co_return opened;
    }

    beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), tls);
    // Server name indication carries names only, never addresses. (SSL_set_tlsext_host_name()
    // is a macro with a C cast.)
    if (not_an_address &&
        !SSL_ctrl(secure.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                  const_cast<char*>(ep.host.c_str()))) {
        co_return unexpected(error(Kind::Tls, fmt::format("TLS set-up for {} failed", ep.host)));
    }
    secure.set_verify_mode(ssl::verify_peer);
    secure.set_verify_callback(ssl::host_name_verification(ep.host));
    beast::get_lowest_layer(secure).expires_after(options.handshake_timeout);
    auto [ec] = co_await secure.async_handshake(ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return unexpected(error(Kind::Tls, fmt::format("TLS handshake with {}:{} failed: {}",
                                                          ep.host, ep.port, ec.message())));
    }
    auto opened = co_await websocket_handshake(std::move(secure), ep, options);
    co_return opened;
}

}  // namespace

std::string format_duration(std::chrono::steady_clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

Result<Endpoint, ChainClientError> parse_endpoint(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (!parsed) {
        return unexpected(
            error(Kind::InvalidUrl,
                  fmt::format("Invalid URL '{}': {}", redact_url(url), parsed.error().message())));
    }
    // Boost.URL 1.81 reads a host name that begins with a dotted quad ("127.0.0.1.nip.io") as
    // that address followed by a path. Read it again with the first dot escaped, which only a
    // name can hold.
    std::string reread;
    const bool cut_short = parsed->host_type() == urls::host_type::ipv4 &&
                           !parsed->encoded_path().empty() && parsed->encoded_path().front() != '/';
    if (cut_short) {
        std::size_t host_at = url.find("//") + 2;
        if (parsed->has_userinfo()) host_at += parsed->encoded_userinfo().size() + 1;
        reread = std::string(url);
        reread.replace(url.find('.', host_at), 1, "%2E");
        auto again = urls::parse_uri(reread);
        if (again && again->host_type() == urls::host_type::name) parsed = again;
    }
    const urls::url_view& u = *parsed;
    Endpoint ep;
    ep.display = redact_url(url);
    bool local = false;
    bool has_host = u.has_authority();
    switch (u.host_type()) {
    case urls::host_type::ipv4:
        ep.host = u.host_ipv4_address().to_string();
        local = u.host_ipv4_address().to_bytes()[0] == 127;
        break;
    case urls::host_type::ipv6:
        ep.host = u.host_ipv6_address().to_string();
        local = u.host_ipv6_address() == urls::ipv6_address::loopback();
        break;
    case urls::host_type::name:
        ep.host = lower(u.host_name());
        has_host = has_host && valid_host_name(ep.host);
        // A name read again must not end in a number ("1.2.3.4.5"): that is no host name.
        if (cut_short) has_host = has_host && !ends_in_number(ep.host);
        local = ep.host == "localhost";
        break;
    default: has_host = false; break;
    }
    // A path after an authority starts with '/'; anything else is a host the parser cut short
    // ("127.0.0.1.example" read as an address and a path).
    auto path = u.encoded_path();
    if (!path.empty() && path.front() != '/') has_host = false;
    if (!has_host) {
        return unexpected(
            error(Kind::InvalidUrl, fmt::format("Invalid URL '{}': no valid host", ep.display)));
    }
    std::string scheme = lower(u.scheme());
    bool secure = scheme == "wss" || scheme == "https";
    if (!secure && !local) {
        return unexpected(
            error(Kind::InsecureUrl,
                  fmt::format("Insecure URL {}: only wss, or ws to localhost or a loopback "
                              "address, is allowed",
                              ep.display)));
    }
    if (scheme != "ws" && scheme != "wss") {
        return unexpected(error(Kind::UnsupportedScheme,
                                fmt::format("Unsupported URL scheme '{}' in {} (only ws and wss)",
                                            scheme, ep.display)));
    }
    ep.tls = scheme == "wss";
    if (u.has_port() && !u.port().empty()) {
        auto port = u.port();
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoul(std::string(port)) == 0 ||
            std::stoul(std::string(port)) > 65535) {
            return unexpected(
                error(Kind::InvalidUrl, fmt::format("Invalid URL '{}': bad port", ep.display)));
        }
        ep.port = std::to_string(std::stoul(std::string(port)));
    } else {
        ep.port = ep.tls ? "443" : "80";
    }
    ep.loopback = local;
    // A name goes out as read, without escapes: a name read again holds one only for the
    // parser.
    const bool named = u.host_type() == urls::host_type::name;
    ep.host_header = named ? ep.host + (u.has_port() ? ":" + std::string(u.port()) : "")
                           : std::string(u.encoded_host_and_port());
    ep.url = std::string(u.buffer());
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query()) ep.target += "?" + std::string(u.encoded_query());
    if (u.has_userinfo()) ep.credentials = std::string(u.user()) + ":" + std::string(u.password());
    return ep;
}

bool reaches_this_host(std::string_view text) {
    boost::system::error_code bad;
    auto address = asio::ip::make_address(text, bad);
    if (bad) return true;
    auto local_v4 = [](const asio::ip::address_v4& v4) {
        return v4.is_loopback() || v4.is_unspecified();
    };
    if (address.is_v4()) return local_v4(address.to_v4());
    const auto v6 = address.to_v6();
    if (v6.is_loopback() || v6.is_unspecified()) return true;
    return v6.is_v4_mapped() && local_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
}

Result<void, ChainClientError> check_redirect(const Endpoint& from, const Endpoint& to,
                                              const std::vector<std::string>& to_addresses) {
    if (from.tls && !to.tls) {
        return unexpected(error(Kind::Redirect, fmt::format("Refused redirect from {} to {}: it "
                                                            "leaves TLS for plain text",
                                                            from.display, to.display)));
    }
    const bool to_this_host =
        to.loopback || std::any_of(to_addresses.begin(), to_addresses.end(),
                                   [](const std::string& a) { return reaches_this_host(a); });
    if (!from.loopback && to_this_host) {
        return unexpected(error(Kind::Redirect, fmt::format("Refused redirect from {} to {}: it "
                                                            "moves from a remote host to a "
                                                            "loopback one",
                                                            from.display, to.display)));
    }
    return {};
}

std::string redact_url(std::string_view url) {
    auto parsed = urls::parse_uri(url);
    if (parsed) {
        const urls::url_view& u = *parsed;
        std::string out = std::string(u.scheme()) + ":";
        if (u.has_authority()) out += "//" + std::string(u.encoded_host_and_port());
        out += std::string(u.encoded_path());
        return out;
    }
    std::string_view text = url.substr(0, url.find_first_of("?#"));
    auto authority = text.find("://");
    authority = authority == std::string_view::npos ? 0 : authority + 3;
    auto end = text.find('/', authority);
    auto at = text.substr(0, end).rfind('@');
    if (at != std::string_view::npos && at >= authority) {
        return std::string(text.substr(0, authority)) + std::string(text.substr(at + 1));
    }
    return std::string(text);
}

using Reply = Result<json, ChainClientError>;

struct JsonRpcClient::State {
    State(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
        : strand(std::move(executor)), tls(std::move(context)), outgoing(outgoing_capacity) {}

    asio::any_io_executor strand;       // every use of the connection runs here
    std::shared_ptr<ssl::context> tls;  // outlives the connection, declared before it
    std::unique_ptr<Connection> conn;
    core::BoundedQueue<std::string> outgoing;
    std::chrono::steady_clock::duration request_timeout{};
    std::string display;

    std::mutex mutex;  // guards the members below
    std::map<std::uint64_t, std::shared_ptr<core::BoundedQueue<Reply>>> pending;
    std::uint64_t next_id = 1;
    std::optional<ChainClientError> closed;

    void fail_all(const ChainClientError& why) {
        std::scoped_lock lock(mutex);
        if (!closed) closed = why;
        for (auto& [id, queue] : pending) {
            queue->try_send(unexpected(why));
            queue->close();
        }
        pending.clear();
    }

    void deliver(std::string_view text) {
        json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            logger.debug("Ignoring a chain message that is not a JSON object");
            return;
        }
        auto id = message.find("id");
        if (id == message.end() || !id->is_number_unsigned()) return;  // notifications
        std::shared_ptr<core::BoundedQueue<Reply>> queue;
        {
            std::scoped_lock lock(mutex);
            auto found = pending.find(id->get<std::uint64_t>());
            if (found == pending.end()) return;  // answer to a request given up
            queue = found->second;
            pending.erase(found);
        }
        auto failure = message.find("error");
        auto result = message.find("result");
        if (failure != message.end()) {
            std::string text_of = "unknown error";
            long long code = 0;
            if (failure->is_object()) {
                auto m = failure->find("message");
                if (m != failure->end() && m->is_string()) text_of = m->get<std::string>();
                auto c = failure->find("code");
                if (c != failure->end() && c->is_number_integer()) code = c->get<long long>();
            }
            queue->try_send(
                unexpected(error(Kind::Rpc, fmt::format("RPC error {}: {}", code, text_of))));
        } else if (result != message.end()) {
            queue->try_send(Reply(std::move(*result)));
        } else {
            queue->try_send(unexpected(error(Kind::Protocol, "Answer without result or error")));
        }
    }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<JsonRpcClient::State> state) {
    std::string reason;
    for (;;) {
        beast::flat_buffer buffer;
        auto ec = co_await state->conn->read(buffer);
        if (ec) {
            reason = ec == websocket::error::closed
                         ? std::string("Connection closed by the chain node")
                         : fmt::format("Connection lost: {}", ec.message());
            break;
        }
        state->deliver(beast::buffers_to_string(buffer.data()));
    }
    logger.debug("{} ({})", reason, state->display);
    state->fail_all(error(Kind::Closed, reason));
    state->outgoing.close();
    state->conn->close();
}

asio::awaitable<void> write_loop(std::shared_ptr<JsonRpcClient::State> state) {
    for (;;) {
        auto message = co_await state->outgoing.receive();
        if (!message) break;
        auto ec = co_await state->conn->write(*message);
        if (ec) {
            // The reader sees the closed socket and fails every waiting request.
            state->conn->close();
            break;
        }
    }
}

asio::awaitable<Reply> exchange(std::shared_ptr<JsonRpcClient::State> state, std::string text,
                                std::shared_ptr<core::BoundedQueue<Reply>> reply) {
    bool sent = co_await state->outgoing.send(std::move(text));
    if (sent) {
        auto answer = co_await reply->receive();
        if (answer) co_return std::move(*answer);
    }
    auto why = error(Kind::Closed, "Connection closed");
    {
        std::scoped_lock lock(state->mutex);
        if (state->closed) why = *state->closed;
    }
    co_return unexpected(why);
}

asio::awaitable<Result<std::shared_ptr<JsonRpcClient::State>, ChainClientError>> open_connection(
    asio::any_io_executor strand, std::string url, ChainClientOptions options) {
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) logger.debug("No system trust store: {}", ec.message());
    if (!options.extra_trusted_ca_pem.empty()) {
        tls->add_certificate_authority(asio::buffer(options.extra_trusted_ca_pem), ec);
        if (ec) {
            co_return unexpected(
                error(Kind::Tls, fmt::format("Invalid trusted certificate: {}", ec.message())));
        }
    }

    std::string current = std::move(url);
    std::optional<Endpoint> redirected_from;
    for (unsigned redirects = 0;; ++redirects) {
        auto ep = parse_endpoint(current);
        if (!ep) co_return unexpected(ep.error());
        // Checked before any redirect target is resolved: one that leaves TLS gets no look-up.
        if (redirected_from) {
            auto allowed = check_redirect(*redirected_from, *ep, {});
            if (!allowed) co_return unexpected(allowed.error());
        }
        auto addresses = co_await resolve_endpoint(*ep, options);
        if (!addresses) co_return unexpected(addresses.error());
        if (redirected_from) {
            auto allowed = check_redirect(*redirected_from, *ep, *addresses);
            if (!allowed) co_return unexpected(allowed.error());
        }
        auto opened = co_await open_once(*ep, *addresses, options, *tls);
        if (!opened) co_return unexpected(opened.error());
        if (auto* conn = std::get_if<std::unique_ptr<Connection>>(&*opened)) {
            auto state = std::make_shared<JsonRpcClient::State>(strand, tls);
            state->conn = std::move(*conn);
            state->request_timeout = options.request_timeout;
            state->display = ep->display;
            co_return state;
        }
        const std::string& location = std::get<std::string>(*opened);
        if (redirects >= options.max_redirects) {
            co_return unexpected(
                error(Kind::Redirect, fmt::format("Too many redirects (more than {}) from {}",
                                                  options.max_redirects, ep->display)));
        }
        auto base = urls::parse_uri(ep->url);
        auto reference = urls::parse_uri_reference(location);
        urls::url target;
        if (!base || !reference || !urls::resolve(*base, *reference, target)) {
            co_return unexpected(
                error(Kind::Redirect, fmt::format("Invalid redirect target '{}' from {}",
                                                  redact_url(location), ep->display)));
        }
        target.remove_fragment();
        redirected_from = *ep;
        current = std::string(target.buffer());
        logger.debug("Redirected from {} to {}", ep->display, redact_url(current));
    }
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<JsonRpcClient>, ChainClientError>> JsonRpcClient::connect(
    std::string url, ChainClientOptions options) {
    auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor strand = asio::make_strand(executor);
    auto opening = open_connection(strand, std::move(url), std::move(options));
    auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
    if (!opened) co_return unexpected(opened.error());
    auto state = *opened;
    core::spawn(strand, "chain rpc reader", read_loop(state));
    core::spawn(strand, "chain rpc writer", write_loop(state));
    co_return std::shared_ptr<JsonRpcClient>(new JsonRpcClient(state));
}

JsonRpcClient::~JsonRpcClient() { close(); }

void JsonRpcClient::close() {
    auto state = state_;
    state->fail_all(error(Kind::Closed, "Connection closed"));
    state->outgoing.close();
    auto close = [state] { state->conn->close(); };
    asio::post(state->strand, close);
}

asio::awaitable<Result<json, ChainClientError>> JsonRpcClient::request(std::string method,
                                                                       json params) {
    auto state = state_;
    auto reply = std::make_shared<core::BoundedQueue<Reply>>(1);
    std::uint64_t id = 0;
    std::optional<ChainClientError> closed;
    {
        std::scoped_lock lock(state->mutex);
        closed = state->closed;
        if (!closed) {
            id = state->next_id++;
            state->pending.emplace(id, reply);
        }
    }
    if (closed) co_return unexpected(*closed);
    json message = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto exchanged = exchange(state, message.dump(), reply);
    auto answered = co_await core::with_timeout(state->request_timeout, std::move(exchanged));
    {
        std::scoped_lock lock(state->mutex);
        state->pending.erase(id);
    }
    if (!answered) {
        co_return unexpected(
            error(Kind::RequestTimeout, fmt::format("Request {} timed out after {}", method,
                                                    format_duration(state->request_timeout))));
    }
    co_return std::move(*answered);
}

}  // namespace vesk::chain
