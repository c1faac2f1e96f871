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

#include "chain/endpoint.h"
#include "core/result.h"

namespace vesk::chain {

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
