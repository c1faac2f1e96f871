#include "network/repeater/ota_http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"
#include "sys/process.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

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

// The connections being served, in all and by client address, with what each is doing, so
// that a newcomer can take the slot of one that wastes it. Refusals and evictions are counted
// and logged, rate-limited. Thread-safe.
class ConnectionTable {
public:
    using Clock = std::chrono::steady_clock;

    struct Admitted {
        std::uint64_t id;
        core::CancellationToken evicted;  // cancelled when the slot goes to another
    };

    explicit ConnectionTable(OtaHttpOptions options) : options_(std::move(options)) {}

    // A slot for a client at `address`, made by evicting the least useful holder when the
    // server is full; nullopt when there is none to be had (logged).
    std::optional<Admitted> take(const asio::ip::address& address) {
        const auto now = Clock::now();
        std::optional<Entry> victim;
        std::optional<OtaHttpEviction> reason;
        std::uint64_t evictions = 0;
        std::uint64_t refusals = 0;
        std::optional<Admitted> admitted;
        {
            std::scoped_lock lock(mutex_);
            if (entries_.size() >= options_.max_connections) {
                std::vector<OtaHttpHolder> holders;
                std::vector<std::uint64_t> ids;
                holders.reserve(entries_.size());
                for (auto& [id, entry] : entries_) {
                    roll_window(entry, now);
                    holders.push_back(
                        {entry.address, entry.accepted, entry.idle_since, entry.slow});
                    ids.push_back(id);
                }
                if (auto chosen = choose_ota_http_victim(holders, address, now, options_)) {
                    auto found = entries_.find(ids[chosen->index]);
                    victim = std::move(found->second);
                    reason = chosen->reason;
                    entries_.erase(found);
                    evictions = ++evictions_;
                }
            }
            const bool room = entries_.size() < options_.max_connections &&
                              holding(address) < options_.max_connections_per_address;
            if (room) {
                admitted = Admitted{next_id_++, core::CancellationToken{}};
                entries_.emplace(admitted->id, Entry{address, now, now, admitted->evicted});
            } else {
                refusals = ++refusals_;
            }
        }
        if (victim) {
            victim->evicted.cancel();
            if (eviction_lines_.allow()) {
                logger.warn(
                    "[OTA HTTP] Gave the slot of {} ({}) to {} ({} given up in all, {} lines "
                    "held back)",
                    victim->address.to_string(), eviction_reason(*reason), address.to_string(),
                    evictions, eviction_lines_.held_back());
            }
        }
        if (!admitted && refusal_lines_.allow()) {
            logger.warn(
                "[OTA HTTP] Refused {}: no slot free or given up ({} refused in all, {} lines held "
                "back)",
                address.to_string(), refusals, refusal_lines_.held_back());
        }
        return admitted;
    }
    void give_back(std::uint64_t id) {
        std::scoped_lock lock(mutex_);
        entries_.erase(id);
    }
    // The connection waits for its next request from now on.
    void asking(std::uint64_t id) {
        std::scoped_lock lock(mutex_);
        if (auto found = entries_.find(id); found != entries_.end()) {
            found->second.idle_since = Clock::now();
        }
    }
    // The connection starts an answer; its rate is measured from now.
    void answering(std::uint64_t id) {
        std::scoped_lock lock(mutex_);
        if (auto found = entries_.find(id); found != entries_.end()) {
            auto& entry = found->second;
            entry.idle_since.reset();
            entry.window_start = Clock::now();
            entry.window_bytes = 0;
            entry.slow = false;
        }
    }
    // `n` more bytes of the answer went out.
    void sent(std::uint64_t id, std::size_t n) {
        std::scoped_lock lock(mutex_);
        if (auto found = entries_.find(id); found != entries_.end()) {
            found->second.window_bytes += n;
            roll_window(found->second, Clock::now());
        }
    }
    // A refusal being told, of at most max_connections at once; false beyond, and that
    // connection is closed bare.
    bool take_refusal() {
        std::scoped_lock lock(mutex_);
        if (refusals_told_ >= options_.max_connections) return false;
        ++refusals_told_;
        return true;
    }
    void give_back_refusal() {
        std::scoped_lock lock(mutex_);
        --refusals_told_;
    }

private:
    struct Entry {
        asio::ip::address address;
        Clock::time_point accepted;
        std::optional<Clock::time_point> idle_since;
        core::CancellationToken evicted;
        Clock::time_point window_start{};
        std::uint64_t window_bytes = 0;
        bool slow = false;
    };

    std::size_t holding(const asio::ip::address& address) const {
        return static_cast<std::size_t>(
            std::count_if(entries_.begin(), entries_.end(),
                          [&](const auto& entry) { return entry.second.address == address; }));
    }
    // Judges a whole window once it has passed, and starts the next one.
    void roll_window(Entry& entry, Clock::time_point now) const {
        if (entry.idle_since) return;
        const auto elapsed = now - entry.window_start;
        if (elapsed < options_.rate_window) return;
        const double seconds = std::chrono::duration<double>(elapsed).count();
        entry.slow = static_cast<double>(entry.window_bytes) <
                     static_cast<double>(options_.min_rate) * seconds;
        entry.window_start = now;
        entry.window_bytes = 0;
    }

    const OtaHttpOptions options_;
    core::RateLimitedLog refusal_lines_{std::chrono::seconds(10)};
    core::RateLimitedLog eviction_lines_{std::chrono::seconds(10)};
    std::mutex mutex_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t next_id_ = 0;
    std::uint64_t refusals_ = 0;
    std::uint64_t evictions_ = 0;
    std::size_t refusals_told_ = 0;
};

// Holds one connection's slot until it ends, and tells the table what the connection does.
class ConnectionSlot {
public:
    ConnectionSlot(std::shared_ptr<ConnectionTable> table, std::uint64_t id)
        : table_(std::move(table)), id_(id) {}
    ~ConnectionSlot() { table_->give_back(id_); }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    void asking() { table_->asking(id_); }
    void answering() { table_->answering(id_); }
    void sent(std::size_t n) { table_->sent(id_, n); }

private:
    std::shared_ptr<ConnectionTable> table_;
    std::uint64_t id_;
};

// Holds one refusal's place until it has been told.
class RefusalSlot {
public:
    explicit RefusalSlot(std::shared_ptr<ConnectionTable> table) : table_(std::move(table)) {}
    ~RefusalSlot() { table_->give_back_refusal(); }
    RefusalSlot(const RefusalSlot&) = delete;
    RefusalSlot& operator=(const RefusalSlot&) = delete;

private:
    std::shared_ptr<ConnectionTable> table_;
};

// Writes `body` in slices, each with its own time limit, telling `slot` (when set) of every
// part that went out; false once one fails or times out.
asio::awaitable<bool> write_body(beast::tcp_stream& stream, ByteView body,
                                 const OtaHttpOptions& options, ConnectionSlot* slot) {
    const std::size_t slice = std::max<std::size_t>(options.write_slice, 1);
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t end = std::min(at + slice, body.size());
        stream.expires_after(options.write_timeout);
        while (at < end) {
            auto [ec, n] = co_await stream.async_write_some(
                asio::buffer(body.data() + at, end - at), asio::as_tuple(asio::use_awaitable));
            if (ec) co_return false;
            at += n;
            if (slot != nullptr) slot->sent(n);
        }
    }
    co_return true;
}

// Sends `response`'s head (its Content-Length given) and, unless `head_only`, `body` after it.
asio::awaitable<bool> write_answer(beast::tcp_stream& stream,
                                   http::response<http::empty_body>& response, ByteView body,
                                   bool head_only, const OtaHttpOptions& options,
                                   ConnectionSlot* slot = nullptr) {
    response.content_length(body.size());
    http::response_serializer<http::empty_body> serializer(response);
    stream.expires_after(options.write_timeout);
    auto [ec, n] =
        co_await http::async_write_header(stream, serializer, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return false;
    if (head_only) co_return true;
    auto written = co_await write_body(stream, body, options, slot);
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

asio::awaitable<void> serve_requests(tcp::socket socket, std::shared_ptr<RepeaterOtaServer> store,
                                     OtaHttpOptions options, std::shared_ptr<ConnectionSlot> slot) {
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
        slot->asking();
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
        slot->answering();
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
            co_await write_answer(stream, response, answer.payload(), head_only, options, &*slot);
        if (!written || !response.keep_alive()) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// One connection, served until it ends or its slot goes to a newcomer; then its socket closes
// as the serving frame unwinds.
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<RepeaterOtaServer> store,
                                       OtaHttpOptions options, std::shared_ptr<ConnectionSlot> slot,
                                       core::CancellationToken evicted) {
    auto serving =
        serve_requests(std::move(socket), std::move(store), std::move(options), std::move(slot));
    co_await (std::move(serving) || evicted.wait());
}

// A connection over the cap or its address's share: told to come back later, then closed
// as a served one is, so that the client reads the answer rather than a reset.
asio::awaitable<void> refuse_connection(tcp::socket socket, OtaHttpOptions options,
                                        [[maybe_unused]] std::shared_ptr<RefusalSlot> slot) {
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

std::string_view eviction_reason(OtaHttpEviction reason) {
    switch (reason) {
    case OtaHttpEviction::Idle: return "idle";
    case OtaHttpEviction::Slow: return "below the minimum rate";
    case OtaHttpEviction::OverShare: return "over its address's share";
    }
    throw std::logic_error("unknown OtaHttpEviction");
}

std::optional<OtaHttpVictim> choose_ota_http_victim(std::span<const OtaHttpHolder> holders,
                                                    const asio::ip::address& newcomer,
                                                    std::chrono::steady_clock::time_point now,
                                                    const OtaHttpOptions& options) {
    std::map<asio::ip::address, std::size_t> held;
    for (const auto& holder : holders) ++held[holder.address];
    const std::size_t mine = held[newcomer];
    if (mine >= options.max_connections_per_address) return std::nullopt;

    std::optional<OtaHttpVictim> idle;
    std::optional<OtaHttpVictim> slow;
    std::optional<OtaHttpVictim> over;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const auto& holder = holders[i];
        if (holder.idle_since) {
            if (now - *holder.idle_since < options.idle_grace) continue;
            if (!idle || *holder.idle_since < *holders[idle->index].idle_since) {
                idle = OtaHttpVictim{i, OtaHttpEviction::Idle};
            }
            continue;
        }
        if (holder.slow) {
            const auto& best = slow ? holders[slow->index] : holder;
            const auto count = held[holder.address];
            const auto best_count = held[best.address];
            if (!slow || count > best_count ||
                (count == best_count && holder.accepted < best.accepted)) {
                slow = OtaHttpVictim{i, OtaHttpEviction::Slow};
            }
            continue;
        }
        // A fair share: after the swap the newcomer's address holds no more than this one's.
        if (held[holder.address] > mine + 1) {
            const auto& best = over ? holders[over->index] : holder;
            const auto count = held[holder.address];
            const auto best_count = held[best.address];
            if (!over || count > best_count ||
                (count == best_count && holder.accepted > best.accepted)) {
                over = OtaHttpVictim{i, OtaHttpEviction::OverShare};
            }
        }
    }
    if (idle) return idle;
    if (slow) return slow;
    return over;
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

    auto table = std::make_shared<ConnectionTable>(options);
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
        std::optional<ConnectionTable::Admitted> admitted;
        if (!peer_ec) admitted = table->take(peer.address());
        if (!admitted) {
            // Refusals in flight are bounded too; beyond them the connection is closed bare.
            if (!peer_ec && table->take_refusal()) {
                auto refusal = std::make_shared<RefusalSlot>(table);
                core::spawn(executor, "ota_http_refusal",
                            refuse_connection(std::move(socket), options, std::move(refusal)));
            } else {
                boost::system::error_code ignored;
                socket.close(ignored);
            }
            continue;
        }
        auto slot = std::make_shared<ConnectionSlot>(table, admitted->id);
        core::spawn(executor, "ota_http_connection",
                    serve_connection(std::move(socket), store, options, std::move(slot),
                                     std::move(admitted->evicted)));
    }
}

}  // namespace vesk::network
