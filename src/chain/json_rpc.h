#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace vesk::chain {

// Why the chain client failed; message() is the text the node logs.
class ChainClientError {
public:
    enum class Kind {
        InvalidUrl,         // not a URL
        InsecureUrl,        // neither secure nor local: refused before any connection
        UnsupportedScheme,  // only ws and wss connect
        Resolve,
        Connect,
        ConnectTimeout,
        Tls,
        Handshake,
        Redirect,
        RequestTimeout,
        Rpc,       // the chain node answered with an error
        Protocol,  // an answer that is not what was asked for
        Closed,
    };

    ChainClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// A name look-up for the chain client: the addresses (IPv4 or IPv6 text) that `host` has for
// `port`, or why there are none. Blocking; the client calls it on the blocking pool.
using HostResolver = std::function<Result<std::vector<std::string>, std::string>(
    const std::string& host, const std::string& port)>;

// Limits of the chain client; tests pass short ones.
struct ChainClientOptions {
    // Each TCP connection attempt; each of the TLS and WebSocket handshakes; each request.
    std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(10);
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(60);
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(60);
    unsigned max_redirects = 5;
    std::size_t max_message_bytes = 64 * 1024 * 1024;  // runtime metadata is a few MiB as hex
    // PEM certificates trusted for wss besides the system's store.
    std::string extra_trusted_ca_pem;
    // Host names are looked up with this; empty: the system's resolver.
    HostResolver resolve;
};

// A parsed endpoint that passed the URL rule.
struct Endpoint {
    bool tls = false;
    bool loopback = false;    // "localhost", 127.x.x.x or ::1
    std::string host;         // for resolution, SNI and certificate checks (lower case)
    std::string port;         // decimal
    std::string host_header;  // the authority without user info
    std::string target;       // path and query
    std::string credentials;  // "user:password" from the URL, empty when none
    std::string display;      // what log lines show
    std::string url;          // the URL as read, the base for a relative redirect
};

// The URL rule, checked before any connection and for every redirect target: "wss" and
// "https" pass, as does a URL whose host is "localhost", an IPv4 address 127.x.x.x or ::1;
// anything else is InsecureUrl. A passing URL whose scheme is not ws or wss is
// UnsupportedScheme; a text that is not a URL with a host is InvalidUrl.
Result<Endpoint, ChainClientError> parse_endpoint(std::string_view url);

// Whether a connection to `address` (IPv4 or IPv6 text) ends on this host whatever its
// interfaces: a loopback or unspecified address, or an IPv4-mapped form of one. A text that
// is no address counts as one.
bool reaches_this_host(std::string_view address);

// The rule for a redirect on top of the URL rule: it may never go from TLS to plain text, nor
// from a remote host to a loopback one, judged by where it goes: refused when `to` names a
// loopback host or any of `to_addresses` (what its host resolved to, the only addresses then
// connected to) reaches this host. So a remote endpoint cannot steer the node onto a local
// service. Refused: Redirect.
Result<void, ChainClientError> check_redirect(const Endpoint& from, const Endpoint& to,
                                              const std::vector<std::string>& to_addresses);

// The URL without user info, query or fragment, for log lines; a text that is not a URL is
// cut the same way as far as its shape allows.
std::string redact_url(std::string_view url);

// "10s", or "250ms" for a limit that is not whole seconds.
std::string format_duration(std::chrono::steady_clock::duration duration);

// JSON-RPC 2.0 over one WebSocket connection. Requests from any task share the connection
// and are matched to their answers by id; each is given up after request_timeout. The client
// never reconnects: once the connection is lost, every request fails. Destroying the last
// handle closes the connection.
class JsonRpcClient {
public:
    // Resolves, connects (each TCP attempt limited to connect_timeout), runs TLS for wss and
    // the WebSocket handshake, following at most max_redirects redirections, each target
    // checked by parse_endpoint and, once resolved, by check_redirect; the connection goes to
    // the addresses that were checked, never to a second look-up's.
    static boost::asio::awaitable<Result<std::shared_ptr<JsonRpcClient>, ChainClientError>> connect(
        std::string url, ChainClientOptions options);

    ~JsonRpcClient();
    JsonRpcClient(const JsonRpcClient&) = delete;
    JsonRpcClient& operator=(const JsonRpcClient&) = delete;

    // The call's result (JSON null included), or its error. Safe from any task.
    boost::asio::awaitable<Result<nlohmann::json, ChainClientError>> request(std::string method,
                                                                             nlohmann::json params);

    // Ends the connection now, whatever the chain node does: waiting and later requests fail
    // with Closed, and the reader and writer end. Safe from any thread; idempotent.
    void close();

    struct State;  // shared with the connection's reader and writer tasks

private:
    explicit JsonRpcClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

    std::shared_ptr<State> state_;
};

}  // namespace vesk::chain
