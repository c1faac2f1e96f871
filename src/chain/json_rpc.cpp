/*
 * Opens a JSON-RPC connection to a chain node and lets many requests share it. Opening is a loop:
 * the URL is checked, its host looked up, the addresses connected to and the handshakes run, and a
 * redirect answer starts the loop again with the new URL. The result is a State shared by the
 * client, a reader task, a writer task and the waiting requests. A request registers a reply queue
 * under its id, passes its text to the writer and awaits the queue, which the reader fills from
 * the matching answer. The connection is used on one strand, while the table of waiting requests
 * sits under a mutex because requests come from other threads. On shutdown the reason is recorded
 * before the queues are closed, so that waiters report that reason.
 */
#include "chain/json_rpc.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "chain/websocket.h"
#include "core/bounded_queue.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::chain {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using nlohmann::json;
using Kind = ChainClientError::Kind;

namespace {

const core::Logger logger{"chain::json_rpc"};

// Messages that may wait for the writer. A request awaits its place in the queue inside
// exchange(), so that wait counts toward its time limit.
constexpr std::size_t outgoing_capacity = 64;

ChainClientError error(Kind kind, std::string text) {
    return ChainClientError(kind, std::move(text));
}

// The addresses a connection to `ep` may go to: the address itself, or what its name
// resolves to, looked up once so that what was checked is what is connected to.
asio::awaitable<Result<std::vector<std::string>, ChainClientError>> resolve_endpoint(
    const Endpoint& ep, const ChainClientOptions& options) {
    // A host that is already an address is returned as it is and needs no look-up; the error code
    // serves here as the test for that.
    boost::system::error_code not_an_address;
    auto address = asio::ip::make_address(ep.host, not_an_address);
    if (!not_an_address) co_return std::vector<std::string>{address.to_string()};
    HostResolver resolve = options.resolve;
    if (!resolve) {
        // No AI_ADDRCONFIG: "localhost" must resolve on a host whose only interface is the
        // loopback one.
        resolve = [](const std::string& host,
                     const std::string& port) -> Result<std::vector<std::string>, std::string> {
            // The look-up is synchronous and happens on the calling thread, so this context exists
            // for the resolver's sake and is not run.
            asio::io_context context;
            tcp::resolver resolver(context);
            boost::system::error_code ec;
            auto found = resolver.resolve(host, port, tcp::resolver::flags(), ec);
            if (ec) return unexpected(ec.message());
            std::vector<std::string> out;
            // The port is dropped here; open_once() adds it again from the endpoint.
            for (const auto& entry : found) out.push_back(entry.endpoint().address().to_string());
            return out;
        };
    }
    // Name look-ups block, so they run on the pool.
    auto look_up = [resolve, host = ep.host, port = ep.port] { return resolve(host, port); };
    // The lambda holds copies of the resolver, host and port, so the pool thread does not depend
    // on this coroutine's references.
    auto resolved = co_await core::run_blocking(look_up);
    // An empty list counts as a failure too, so a caller that gets a list can rely on at least one
    // address.
    if (!resolved || resolved->empty()) {
        auto why = resolved ? std::string("no addresses") : resolved.error();
        co_return unexpected(
            error(Kind::Resolve, fmt::format("Failed to resolve {}: {}", ep.host, why)));
    }
    co_return std::move(*resolved);
}

// Tries the addresses in order until one accepts, then hands the bare socket to the plain or the
// TLS handshake. The result is either an open WebSocket or the location of a redirect, which
// open_connection() follows.
asio::awaitable<Result<Opened, ChainClientError>> open_once(
    const Endpoint& ep, const std::vector<std::string>& addresses,
    const ChainClientOptions& options, ssl::context& tls) {
    auto executor = co_await asio::this_coro::executor;
    // Takes ep.port to be a decimal number up to 65535: stoul throws on text without leading
    // digits, and the cast would wrap a larger number, 65537 becoming 1.
    const auto port = static_cast<std::uint16_t>(std::stoul(ep.port));
    std::vector<tcp::endpoint> endpoints;
    for (const auto& text : addresses) {
        boost::system::error_code bad;
        auto address = asio::ip::make_address(text, bad);
        // A text that is not an address is passed over; it matters only if no usable address is
        // left.
        if (!bad) endpoints.emplace_back(address, port);
    }
    if (endpoints.empty()) {
        co_return unexpected(
            error(Kind::Resolve, fmt::format("Failed to resolve {}: no addresses", ep.host)));
    }
    beast::tcp_stream stream(executor);
    boost::system::error_code last;
    bool connected = false;
    // Starts true and is cleared by the first failure of another kind. If one address times out
    // and the next refuses, the caller gets Connect with the refusal's text, not ConnectTimeout.
    // The list is not empty here, so at least one attempt backs the verdict.
    bool every_attempt_timed_out = true;
    for (const auto& endpoint : endpoints) {
        // Set anew for each address, so the limit is per attempt: three silent addresses at 10s
        // take up to 30s.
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
    // A failure here costs latency at most, so it does not end the opening.
    stream.socket().set_option(tcp::no_delay(true), ignored);

    // The connect deadline belongs to the stream and stays behind when the socket leaves it, so
    // connect_timeout does not cut into the handshakes.
    auto socket = stream.release_socket();
    if (!ep.tls) {
        auto opened = co_await open_websocket(std::move(socket), ep, options);
        co_return opened;
    }
    auto opened = co_await open_websocket_tls(std::move(socket), ep, options, tls);
    co_return opened;
}

}  // namespace

std::string format_duration(std::chrono::steady_clock::duration d) {
    // Anything below a millisecond is cut off before the choice of unit: 2000ms gives "2s", 1500ms
    // gives "1500ms", and 300 microseconds give "0s".
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    return fmt::format("{}ms", ms);
}

using Reply = Result<json, ChainClientError>;

// What outlives the client handle: the tasks and running requests hold it by shared_ptr. Its
// connection belongs to the strand, and the members after the mutex belong to whoever holds the
// lock.
struct JsonRpcClient::State {
    State(asio::any_io_executor executor, std::shared_ptr<ssl::context> context)
        : strand(std::move(executor)), tls(std::move(context)), outgoing(outgoing_capacity) {}

    asio::any_io_executor strand;       // every use of the connection runs here
    std::shared_ptr<ssl::context> tls;  // outlives the connection, declared before it
    // Filled in by open_connection() before the reader and writer start, so they find it set.
    std::unique_ptr<WebSocket> conn;
    // Closing it is how the writer is told to end and how a request still waiting to send learns
    // of the shutdown.
    core::BoundedQueue<std::string> outgoing;
    // This and `display` are set before the state is shared and not changed afterwards, so they
    // are read without the lock.
    std::chrono::steady_clock::duration request_timeout{};
    std::string display;

    // Held for short steps without a co_await inside: a coroutine may resume on another thread,
    // which must not be the one to unlock.
    std::mutex mutex;  // guards the members below
    // Requests awaiting an answer, by id. Whoever removes an entry under the lock decides its
    // fate, so a reply queue receives at most one reply.
    std::map<std::uint64_t, std::shared_ptr<core::BoundedQueue<Reply>>> pending;
    std::uint64_t next_id = 1;
    // Empty while the connection is usable. Once set it stays, and request() registers nothing
    // more.
    std::optional<ChainClientError> closed;

    // Ends the waiting requests and bars new ones in one locked step: a request registers either
    // before it and is failed here, or after it and sees `closed`. Without that, one could slip in
    // between and wait for its timeout.
    void fail_all(const ChainClientError& why) {
        std::scoped_lock lock(mutex);
        // The first reason wins: after close(), the reader's own failure does not replace it.
        // Later calls find `pending` empty.
        if (!closed) closed = why;
        for (auto& [id, queue] : pending) {
            // Sent before the queue is closed, so the waiter can get the reason from it; one that
            // finds the queue closed reads `closed` instead.
            queue->try_send(unexpected(why));
            queue->close();
        }
        pending.clear();
    }

    // Routes one message of the chain node to the request with its id. Messages that match no
    // waiting request are dropped, and the connection goes on.
    void deliver(std::string_view text) {
        // With exceptions turned off, malformed text gives a discarded value instead of throwing
        // out of the reader task.
        json message = json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            logger.debug("Ignoring a chain message that is not a JSON object");
            return;
        }
        auto id = message.find("id");
        // The ids sent are unsigned integers, so an answer with an id of null, "7" or -1 cannot
        // belong to a request here.
        if (id == message.end() || !id->is_number_unsigned()) return;  // notifications
        std::shared_ptr<core::BoundedQueue<Reply>> queue;
        {
            std::scoped_lock lock(mutex);
            auto found = pending.find(id->get<std::uint64_t>());
            if (found == pending.end()) return;  // answer to a request given up
            queue = found->second;
            // Finding and removing share one lock, so a second answer with the same id finds
            // nothing. The queue pointer copied above keeps the queue alive for the send after the
            // lock.
            pending.erase(found);
        }
        auto failure = message.find("error");
        auto result = message.find("result");
        // The presence of "error" decides, even when there is a "result" beside it.
        if (failure != message.end()) {
            // These defaults stand for a part that is absent or of another type: an error that is
            // just the string "busy" becomes "RPC error 0: unknown error".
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
            // Answered at once, so the caller need not sit out its timeout for a reply that has
            // already come.
            queue->try_send(unexpected(error(Kind::Protocol, "Answer without result or error")));
        }
    }
};

namespace {

// Delivers messages until a read fails, then takes the connection down for everyone. Its
// shared_ptr keeps the state alive to the end of the loop, even after the client is destroyed.
asio::awaitable<void> read_loop(std::shared_ptr<JsonRpcClient::State> state) {
    std::string reason;
    for (;;) {
        std::string message;
        auto ec = co_await state->conn->read(message);
        if (ec) {
            reason = closed_by_peer(ec) ? std::string("Connection closed by the chain node")
                                        : fmt::format("Connection lost: {}", ec.message());
            break;
        }
        state->deliver(message);
    }
    logger.debug("{} ({})", reason, state->display);
    // Must come before the queue is closed: a sender woken by the close looks up `closed`, and
    // would otherwise find no reason there.
    state->fail_all(error(Kind::Closed, reason));
    state->outgoing.close();
    state->conn->close();
}

// Sends the queued messages in order. Each write is awaited before the next message is taken, so
// two writes do not overlap.
asio::awaitable<void> write_loop(std::shared_ptr<JsonRpcClient::State> state) {
    for (;;) {
        auto message = co_await state->outgoing.receive();
        // No message means the queue was closed, by the reader or by close().
        if (!message) break;
        auto ec = co_await state->conn->write(*message);
        if (ec) {
            // The reader sees the closed socket and fails every waiting request.
            state->conn->close();
            break;
        }
    }
}

// Hands a request's text to the writer and awaits its reply. A closed outgoing queue and a reply
// queue closed without a reply both end in the recorded reason.
asio::awaitable<Reply> exchange(std::shared_ptr<JsonRpcClient::State> state, std::string text,
                                std::shared_ptr<core::BoundedQueue<Reply>> reply) {
    bool sent = co_await state->outgoing.send(std::move(text));
    if (sent) {
        auto answer = co_await reply->receive();
        if (answer) co_return std::move(*answer);
    }
    // A fallback text; the shutdown paths set `closed` before they close a queue, so the recorded
    // reason normally replaces it.
    auto why = error(Kind::Closed, "Connection closed");
    {
        std::scoped_lock lock(state->mutex);
        if (state->closed) why = *state->closed;
    }
    co_return unexpected(why);
}

// Runs on the strand that the connection will use afterwards. The loop is left through a
// co_return: with a finished state, or with the first error met.
asio::awaitable<Result<std::shared_ptr<JsonRpcClient::State>, ChainClientError>> open_connection(
    asio::any_io_executor strand, std::string url, ChainClientOptions options) {
    // Shared because the state keeps it as long as the connection that was made from it.
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    // With these turned off, TLS 1.2 is the oldest version left.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    // Not fatal: the extra certificates may supply the trust that is needed, and ws needs none. A
    // malformed extra certificate, in contrast, ends the opening.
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
    // Empty in the first round, so the URL given by the caller meets the URL rule but not the
    // redirect rule; it may name a loopback host.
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
        if (auto* conn = std::get_if<std::unique_ptr<WebSocket>>(&*opened)) {
            auto state = std::make_shared<JsonRpcClient::State>(strand, tls);
            state->conn = std::move(*conn);
            state->request_timeout = options.request_timeout;
            state->display = ep->display;
            co_return state;
        }
        const std::string& location = std::get<std::string>(*opened);
        // `redirects` counts those already followed. With a limit of 5, five are followed and the
        // sixth is refused; with 0, the first one is.
        if (redirects >= options.max_redirects) {
            co_return unexpected(
                error(Kind::Redirect, fmt::format("Too many redirects (more than {}) from {}",
                                                  options.max_redirects, ep->display)));
        }
        // The location may be relative, so it is resolved against the URL just used. From the path
        // /v1/ws, "rpc" leads to /v1/rpc and "/rpc" to /rpc on the same host.
        auto base = urls::parse_uri(ep->url);
        auto reference = urls::parse_uri_reference(location);
        urls::url target;
        if (!base || !reference || !urls::resolve(*base, *reference, target)) {
            co_return unexpected(
                error(Kind::Redirect, fmt::format("Invalid redirect target '{}' from {}",
                                                  redact_url(location), ep->display)));
        }
        target.remove_fragment();
        // The next hop is judged against this one, not against the first URL. The endpoint is
        // copied because `ep` ends with this round.
        redirected_from = *ep;
        current = std::string(target.buffer());
        logger.debug("Redirected from {} to {}", ep->display, redact_url(current));
    }
}

}  // namespace

// Opens the connection on a new strand, then starts the two tasks there once the state is
// complete. The caller continues on its own executor.
asio::awaitable<Result<std::shared_ptr<JsonRpcClient>, ChainClientError>> JsonRpcClient::connect(
    std::string url, ChainClientOptions options) {
    auto executor = co_await asio::this_coro::executor;
    asio::any_io_executor strand = asio::make_strand(executor);
    auto opening = open_connection(strand, std::move(url), std::move(options));
    auto opened = co_await asio::co_spawn(strand, std::move(opening), asio::use_awaitable);
    if (!opened) co_return unexpected(opened.error());
    auto state = *opened;
    // The tasks hold the state, not the client. If they held the client, its last handle could not
    // go away while they ran, and its destructor would not close the connection.
    core::spawn(strand, "chain rpc reader", read_loop(state));
    core::spawn(strand, "chain rpc writer", write_loop(state));
    // The constructor is private, so make_shared cannot reach it.
    co_return std::shared_ptr<JsonRpcClient>(new JsonRpcClient(state));
}

JsonRpcClient::~JsonRpcClient() { close(); }

void JsonRpcClient::close() {
    // The posted step keeps this copy, so it may run after the client is gone.
    auto state = state_;
    // Done here rather than on the strand, so that waiters are released even if the strand is
    // busy.
    state->fail_all(error(Kind::Closed, "Connection closed"));
    state->outgoing.close();
    auto close = [state] { state->conn->close(); };
    // Posted because the caller may be on another thread and the connection is used on its strand
    // alone.
    asio::post(state->strand, close);
}

// Registers a reply queue, runs the exchange under the time limit, then removes the registration
// whatever the outcome.
asio::awaitable<Result<json, ChainClientError>> JsonRpcClient::request(std::string method,
                                                                       json params) {
    // Held for the whole call: if the client is destroyed meanwhile, the request ends with Closed
    // and its state is still there.
    auto state = state_;
    // One place is enough, since an id gets at most one reply.
    auto reply = std::make_shared<core::BoundedQueue<Reply>>(1);
    std::uint64_t id = 0;
    std::optional<ChainClientError> closed;
    {
        std::scoped_lock lock(state->mutex);
        closed = state->closed;
        // Looking at `closed` and registering belong under the same lock; fail_all() relies on it.
        if (!closed) {
            id = state->next_id++;
            state->pending.emplace(id, reply);
        }
    }
    if (closed) co_return unexpected(*closed);
    json message = {
        {"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    auto exchanged = exchange(state, message.dump(), reply);
    // The limit covers the wait for a place in the queue, the write and the answer. After a
    // timeout the message may still go out or be answered; deliver() drops that late answer.
    auto answered = co_await core::with_timeout(state->request_timeout, std::move(exchanged));
    {
        std::scoped_lock lock(state->mutex);
        // Needed after a timeout, when the entry is still there; after an answer or a shutdown it
        // is already gone and this does nothing.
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
