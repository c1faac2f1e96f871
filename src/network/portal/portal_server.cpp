#include "network/portal/portal_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/cancellation.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "network/portal/captive_portal.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

const core::Logger logger{"network::captive_portal"};

constexpr std::size_t max_portal_request = 2048;
constexpr auto accept_error_pause = 50ms;  // so that a full descriptor table is no busy loop

const char splash_template[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Vesk WiFi — @SSID@</title>
<style>
  * { box-sizing: border-box; margin: 0; padding: 0; }
  body {
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
    background: linear-gradient(135deg, #0a0a1a 0%, #1a1a3e 50%, #0d0d2b 100%);
    color: #e0e0ff;
    min-height: 100vh;
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 20px;
  }
  .container { max-width: 420px; width: 100%; text-align: center; }
  .logo { font-size: 4rem; margin-bottom: 16px; }
  h1 {
    font-size: 1.8rem;
    margin-bottom: 8px;
    background: linear-gradient(90deg, #00d4ff, #7b2fff);
    -webkit-background-clip: text;
    background-clip: text;
    -webkit-text-fill-color: transparent;
  }
  .subtitle { color: #8888aa; margin-bottom: 24px; }
  .card {
    background: rgba(255, 255, 255, 0.05);
    border: 1px solid rgba(255, 255, 255, 0.1);
    border-radius: 12px;
    padding: 24px;
    backdrop-filter: blur(10px);
    -webkit-backdrop-filter: blur(10px);
    margin-bottom: 24px;
  }
  .card p { line-height: 1.6; margin-bottom: 12px; }
  strong { color: #00d4ff; }
  .status {
    color: #ffaa33;
    background: rgba(255, 170, 51, 0.1);
    border: 1px solid rgba(255, 170, 51, 0.3);
    border-radius: 8px;
    padding: 12px;
    margin-top: 16px;
  }
  .footer { font-size: 0.75rem; color: #555; }
</style>
</head>
<body>
<div class="container">
  <div class="logo">📡</div>
  <h1>Welcome to @SSID@</h1>
  <p class="subtitle">Vesk Mesh WiFi Hotspot</p>
  <div class="card">
    <p>This is a <strong>Vesk Edge Node</strong> WiFi hotspot. Internet access
    is routed through an encrypted mesh network.</p>
    <p>To get online, <strong>ask the hotspot owner</strong>
    to grant you a timed access pass.</p>
    <div class="status">⏳ Waiting for the owner to grant access...</div>
  </div>
  <p class="footer">Powered by The Vesk — the internet, carried by its neighbours</p>
</div>
</body>
</html>
)";

// What a client with a pass meets when its browser still sends it here.
const char granted_template[] = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
@REFRESH@
<title>Vesk WiFi — @SSID@</title>
<style>
  body {
    font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif;
    background: #0a0a1a;
    color: #e0e0ff;
    text-align: center;
    padding: 48px 20px;
  }
  h1 { color: #00d4ff; font-size: 1.6rem; }
  a { color: #00d4ff; }
</style>
</head>
<body>
  <h1>✓ Access granted</h1>
  <p>You are online on @SSID@.@ONWARD@</p>
</body>
</html>
)";

std::string fill_ssid(std::string_view page_template, std::string_view ssid) {
    const std::string escaped = html_escape(ssid);
    std::string page;
    constexpr std::string_view marker = "@SSID@";
    for (;;) {
        auto at = page_template.find(marker);
        page.append(page_template.substr(0, at));
        if (at == std::string_view::npos) return page;
        page.append(escaped);
        page_template.remove_prefix(at + marker.size());
    }
}

class ConnectionSlot;

// The connections a server holds, in all and per client, and those still waiting for their
// request, oldest first: when the server is full, the oldest of these gives way to a new one.
struct ConnectionCounts {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::string, std::size_t> per_client;
    std::list<ConnectionSlot*> waiting;
    // Connections being told there is no room (HttpServerOptions::full_answer).
    std::size_t refusing = 0;
};

// A place among the connections being refused with an answer; given back when it goes.
class RefusalSlot {
public:
    // None when `limit` refusals are under way already.
    static std::shared_ptr<RefusalSlot> take(const std::shared_ptr<ConnectionCounts>& counts,
                                             std::size_t limit) {
        std::scoped_lock lock(counts->mutex);
        if (counts->refusing >= limit) return nullptr;
        ++counts->refusing;
        return std::shared_ptr<RefusalSlot>(new RefusalSlot(counts));
    }
    RefusalSlot(const RefusalSlot&) = delete;
    RefusalSlot& operator=(const RefusalSlot&) = delete;
    ~RefusalSlot() {
        std::scoped_lock lock(counts_->mutex);
        --counts_->refusing;
    }

private:
    explicit RefusalSlot(std::shared_ptr<ConnectionCounts> counts) : counts_(std::move(counts)) {}
    std::shared_ptr<ConnectionCounts> counts_;
};

// A connection's place in its server: given back when the connection task ends, however it
// ends, or earlier when the connection gives way while it still waits for its request.
class ConnectionSlot {
public:
    // A slot for `client`, or none when that client's share is full, or the server is and no
    // connection waits for its request.
    static std::shared_ptr<ConnectionSlot> take(std::shared_ptr<ConnectionCounts> counts,
                                                std::string client,
                                                const HttpServerOptions& options) {
        std::optional<core::CancellationToken> evicted;
        std::shared_ptr<ConnectionSlot> slot;
        {
            std::scoped_lock lock(counts->mutex);
            auto& mine = counts->per_client[client];
            bool share_full = options.max_per_client && mine >= *options.max_per_client;
            bool full = counts->total >= options.max_connections;
            if (share_full || (full && counts->waiting.empty())) {
                if (mine == 0) counts->per_client.erase(client);
                return nullptr;
            }
            if (full) evicted = counts->waiting.front()->release_locked();
            ++counts->total;
            ++counts->per_client[client];
            slot.reset(new ConnectionSlot(counts, std::move(client)));
            counts->waiting.push_back(slot.get());
            slot->place_ = std::prev(counts->waiting.end());
            slot->waiting_ = true;
        }
        if (evicted) evicted->cancel();
        return slot;
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;
    ~ConnectionSlot() {
        std::scoped_lock lock(counts_->mutex);
        release_locked();
    }

    // The request has come: from now on the connection keeps its slot. False when it has
    // already given way.
    bool answering() {
        std::scoped_lock lock(counts_->mutex);
        if (released_) return false;
        counts_->waiting.erase(place_);
        waiting_ = false;
        return true;
    }
    // Cancelled when the connection gives way.
    const core::CancellationToken& evicted() const { return evicted_; }

private:
    ConnectionSlot(std::shared_ptr<ConnectionCounts> counts, std::string client)
        : counts_(std::move(counts)), client_(std::move(client)) {}

    // Gives the slot back, under the counts' mutex; the token to cancel (outside it).
    core::CancellationToken release_locked() {
        if (!released_) {
            released_ = true;
            --counts_->total;
            auto mine = counts_->per_client.find(client_);
            if (--mine->second == 0) counts_->per_client.erase(mine);
            if (waiting_) counts_->waiting.erase(place_);
            waiting_ = false;
        }
        return evicted_;
    }

    std::shared_ptr<ConnectionCounts> counts_;
    std::string client_;
    std::list<ConnectionSlot*>::iterator place_;
    bool waiting_ = false;   // in counts_->waiting, at place_
    bool released_ = false;  // its counts given back
    core::CancellationToken evicted_;
};

// The single read: the bytes, none for an orderly close, nullopt for an error.
asio::awaitable<std::optional<std::size_t>> read_once(tcp::socket& socket, std::string& buffer) {
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return std::nullopt;
    co_return n;
}

asio::awaitable<void> write_all(tcp::socket& socket, const std::string& answer) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(answer),
                                              asio::as_tuple(asio::use_awaitable));
    (void)ec;  // the peer may be gone; nothing is reported per connection
    (void)n;
}

// The single read, unless the connection gives way first: nullopt then.
asio::awaitable<std::optional<std::size_t>> read_unless_evicted(tcp::socket& socket,
                                                                std::string& buffer,
                                                                core::CancellationToken evicted) {
    auto read = co_await (read_once(socket, buffer) || evicted.wait());
    if (read.index() == 1) co_return std::nullopt;
    co_return std::get<0>(read);
}

// Reads and drops what the peer sends until it closes, for at most `timeout`.
asio::awaitable<void> drain(tcp::socket& socket) {
    std::string buffer(4096, '\0');
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

// Tells a connection the server has no room for so: the answer, then the peer's request is
// read and dropped until it closes (within `timeout`), so that it reads the answer rather
// than a reset.
asio::awaitable<void> refuse(tcp::socket socket, std::string answer,
                             std::chrono::steady_clock::duration timeout,
                             std::shared_ptr<RefusalSlot> refusal) {
    auto written = co_await core::with_timeout(timeout, write_all(socket, answer));
    boost::system::error_code ignored;
    if (written) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        auto drained = co_await core::with_timeout(timeout, drain(socket));
        (void)drained;
    }
    socket.close(ignored);
    refusal.reset();
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::size_t max_request,
                                       OneShotHandler handler, std::string client,
                                       std::shared_ptr<const HttpServerOptions> options,
                                       std::shared_ptr<ConnectionCounts> counts,
                                       std::shared_ptr<ConnectionSlot> slot) {
    const auto timeout = options->read_timeout;
    const auto answer_limit = options->answer_limit;
    std::string buffer(max_request, '\0');
    auto read =
        co_await core::with_timeout(timeout, read_unless_evicted(socket, buffer, slot->evicted()));
    if (slot->evicted().is_cancelled() && !options->full_answer.empty()) {
        // It gave way to a newcomer: told so, where the server says it.
        slot.reset();
        if (auto refusal = RefusalSlot::take(counts, options->max_connections)) {
            std::string answer(options->full_answer);
            co_await refuse(std::move(socket), std::move(answer), timeout, std::move(refusal));
        }
        co_return;
    }
    // Timed out, failed or gave way: closed without an answer.
    if (!read || !*read || !slot->answering()) co_return;
    buffer.resize(**read);
    std::string request = core::utf8_lossy(buffer);
    const auto deadline = std::chrono::steady_clock::now() + answer_limit;
    std::string answer = co_await handler(std::move(request), std::move(client), deadline);
    auto written = co_await core::with_timeout(timeout, write_all(socket, answer));
    (void)written;
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// The executor beneath the caller's strand, so that each connection gets a strand of its own
// rather than sharing the accept loop's.
asio::any_io_executor base_executor(const asio::any_io_executor& executor) {
    if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) {
        return strand->get_inner_executor();
    }
    return executor;
}

asio::awaitable<std::string> splash_reply(std::shared_ptr<CaptivePortalService> service,
                                          std::string page, std::string location,
                                          std::string request, std::string client) {
    constexpr std::string_view by_mac = "mac ";
    if (client.starts_with(by_mac)) {
        auto paid = co_await service->has_active_pass(client.substr(by_mac.size()));
        if (paid) co_return granted_answer(request, service->ssid(), location);
    }
    co_return portal_answer(request, page, location);
}

// The http address `request` names (its Host and target), when it is one to send a browser
// on to; empty otherwise.
std::string requested_address(std::string_view request, std::string_view location) {
    auto line_end = request.find("\r\n");
    if (line_end == std::string_view::npos) return {};
    std::string_view line = request.substr(0, line_end);
    auto first_space = line.find(' ');
    auto second_space = line.find(' ', first_space + 1);
    if (first_space == std::string_view::npos || second_space == std::string_view::npos) return {};
    std::string_view target = line.substr(first_space + 1, second_space - first_space - 1);
    std::string_view host;
    for (std::string_view rest = request.substr(line_end + 2); !rest.empty();) {
        auto end = rest.find("\r\n");
        std::string_view header = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
        if (header.empty()) break;
        constexpr std::string_view name = "host:";
        if (header.size() < name.size()) continue;
        bool is_host = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            is_host = is_host && std::tolower(static_cast<unsigned char>(header[i])) == name[i];
        }
        if (!is_host) continue;
        host = header.substr(name.size());
        while (!host.empty() && (host.front() == ' ' || host.front() == '\t'))
            host.remove_prefix(1);
        while (!host.empty() && (host.back() == ' ' || host.back() == '\t')) host.remove_suffix(1);
    }
    auto host_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' ||
               c == '[' || c == ']';
    };
    auto target_char = [](char c) {
        return c > 0x20 && c < 0x7f && c != '"' && c != '<' && c != '>' && c != '\\' && c != '`' &&
               c != '\'';
    };
    if (host.empty() || host.size() > 255 || target.empty() || target.front() != '/' ||
        target.size() > 1024 || !std::all_of(host.begin(), host.end(), host_char) ||
        !std::all_of(target.begin(), target.end(), target_char)) {
        return {};
    }
    // Its own address would only bring the client back here.
    auto colon = location.rfind(':');
    std::string_view own_host = location.substr(0, colon);
    auto host_colon = host.rfind(':');
    std::string_view bare_host = host.front() == '[' || host_colon == std::string_view::npos
                                     ? host
                                     : host.substr(0, host_colon);
    if (host == location || bare_host == own_host || host == own_host) return {};
    return fmt::format("http://{}{}", host, target);
}

// Far larger than the neighbour table of any hotspot.
constexpr std::size_t max_neighbour_table = 256 * 1024;

std::string read_small_file(const std::string& path) {
    std::string text;
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return text;
    char buffer[8192];
    while (text.size() < max_neighbour_table) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// What the admin server tells a request it has no room for.
constexpr std::string_view admin_no_room =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

HttpServerOptions admin_server_options() {
    HttpServerOptions options;
    options.max_connections = 16;
    options.max_per_client = std::nullopt;
    options.full_answer = admin_no_room;
    return options;
}

std::optional<std::string> neighbour_mac(std::string_view table, const asio::ip::address& peer) {
    const std::string wanted = peer.to_string();
    bool header = true;
    while (!table.empty()) {
        auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (std::exchange(header, false)) continue;
        std::vector<std::string_view> fields;
        for (std::size_t i = 0; i < line.size() && fields.size() < 4;) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
            if (i > start) fields.push_back(line.substr(start, i - start));
        }
        if (fields.size() < 4 || fields[0] != wanted) continue;
        // Flag 0x2: the entry is complete; an incomplete one shows a MAC of zeros.
        unsigned long flags = std::strtoul(std::string(fields[2]).c_str(), nullptr, 16);
        if ((flags & 0x2) == 0 || fields[3] == "00:00:00:00:00:00") return std::nullopt;
        std::string mac(fields[3]);
        for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return mac;
    }
    return std::nullopt;
}

ClientOf device_of(std::string table_path) {
    return [table_path = std::move(table_path)](const asio::ip::address& peer) {
        // The table is the kernel's, in memory: reading it does not wait on a disk.
        auto mac = neighbour_mac(read_small_file(table_path), peer);
        return mac ? "mac " + *mac : peer.to_string();
    };
}

Result<tcp::acceptor, boost::system::error_code> bind_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return unexpected(ec);
    return acceptor;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string splash_page_html(std::string_view ssid) { return fill_ssid(splash_template, ssid); }

asio::ip::address splash_address(const std::string& gateway_ip) {
    boost::system::error_code ec;
    auto address = asio::ip::make_address(gateway_ip, ec);
    if (ec) return asio::ip::make_address_v4("10.42.1.1");
    return address;
}

std::string portal_answer(std::string_view request, std::string_view page,
                          std::string_view location) {
    // The captive-portal probes of Android, Windows, Apple systems and older Windows.
    constexpr std::string_view probes[] = {"generate_204", "connecttest.txt", "hotspot-detect.html",
                                           "ncsi.txt"};
    for (auto probe : probes) {
        if (request.find(probe) != std::string_view::npos) {
            return fmt::format(
                "HTTP/1.1 302 Found\r\nLocation: http://{}/\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n",
                location);
        }
    }
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        page.size(), page);
}

std::string granted_answer(std::string_view request, std::string_view ssid,
                           std::string_view location) {
    const std::string address = requested_address(request, location);
    std::string refresh;
    std::string onward;
    if (!address.empty()) {
        const std::string escaped = html_escape(address);
        // A browser keeps a name's address for about a minute: it reloads until it asks anew.
        refresh = fmt::format("<meta http-equiv=\"refresh\" content=\"5;url={}\">\n", escaped);
        onward =
            fmt::format("\n    Taking you on to <a href=\"{}\">{}</a>\u2026", escaped, escaped);
    }
    std::string page = fill_ssid(granted_template, ssid);
    for (auto [marker, text] :
         {std::pair<std::string_view, std::string_view>{"@REFRESH@\n", refresh},
          {"@ONWARD@", onward}}) {
        auto at = page.find(marker);
        if (at != std::string::npos) page.replace(at, marker.size(), text);
    }
    return fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        page.size(), page);
}

asio::awaitable<void> serve_one_shot(tcp::acceptor acceptor, std::size_t max_request,
                                     OneShotHandler handler, HttpServerOptions options) {
    auto counts = std::make_shared<ConnectionCounts>();
    const auto connections = base_executor(acceptor.get_executor());
    // Connection tasks may outlive this loop (a cancelled server lets them finish).
    auto shared_options = std::make_shared<const HttpServerOptions>(options);
    for (;;) {
        auto [ec, socket] =
            co_await acceptor.async_accept(connections, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            co_await core::sleep_for(accept_error_pause);
            continue;
        }
        boost::system::error_code peer_error;
        const auto peer = socket.remote_endpoint(peer_error);
        if (peer_error) continue;
        std::string client =
            options.client_of ? options.client_of(peer.address()) : peer.address().to_string();
        auto slot = ConnectionSlot::take(counts, client, options);
        if (!slot) {
            // Told so where the server says it, as many at once as it serves; beyond that, and
            // elsewhere, the socket closes unanswered as it goes out of scope.
            if (options.full_answer.empty()) continue;
            auto refusal = RefusalSlot::take(counts, options.max_connections);
            if (!refusal) continue;
            core::spawn(connections, "captive portal refusal",
                        refuse(std::move(socket), std::string(options.full_answer),
                               options.read_timeout, std::move(refusal)));
            continue;
        }
        core::spawn(connections, "captive portal connection",
                    serve_connection(std::move(socket), max_request, handler, std::move(client),
                                     shared_options, counts, std::move(slot)));
    }
}

asio::awaitable<void> start_portal_server(CaptivePortalConfig config,
                                          std::shared_ptr<CaptivePortalService> service,
                                          HttpServerOptions options) {
    const tcp::endpoint endpoint(splash_address(config.gateway_ip), config.portal_port);
    logger.info("Captive Portal: Splash page server listening on {}", endpoint_text(endpoint));
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(executor, endpoint);
    if (!acceptor && acceptor.error() == boost::system::errc::address_not_available) {
        // The portal start puts the address on the interface alongside this task.
        co_await service->access_point_settled();
        acceptor = bind_listener(executor, endpoint);
    }
    if (!acceptor) {
        logger.error("Captive Portal: Failed to bind portal server on {}: {}",
                     endpoint_text(endpoint), acceptor.error().message());
        co_return;
    }
    const tcp::endpoint bound = acceptor->local_endpoint();
    std::string page = splash_page_html(service->ssid());
    std::string location = endpoint_text(bound);
    if (options.on_listening) options.on_listening(bound.port());
    if (!options.client_of) options.client_of = device_of();
    OneShotHandler handler = [service, page, location](std::string request, std::string client,
                                                       std::chrono::steady_clock::time_point) {
        return splash_reply(service, page, location, std::move(request), std::move(client));
    };
    co_await serve_one_shot(std::move(*acceptor), max_portal_request, std::move(handler),
                            std::move(options));
}

}  // namespace vesk::network
