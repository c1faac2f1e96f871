#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/captive_portal_config.h"
#include "core/result.h"

// The splash page server that hotspot clients without a pass meet, and the one-read,
// one-answer connection handling it shares with the admin API.

namespace vesk::network {

class CaptivePortalService;

// Names the client behind a peer address, for the per-client share.
using ClientOf = std::function<std::string(const boost::asio::ip::address& peer)>;

// Limits of one hotspot HTTP server; these defaults are the splash server's.
struct HttpServerOptions {
    // Connections served at once; one beyond it is closed unanswered.
    std::size_t max_connections = 64;
    // Of those, the most one client may hold, so that one client cannot fill them; none for
    // a server whose every client is the same machine.
    std::optional<std::size_t> max_per_client = 8;
    // Who a peer is; unset means its address (the splash server looks up the device).
    ClientOf client_of;
    // For the single read of a request; a silent client is closed unanswered.
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
    // From the end of the read: the deadline a handler is given for its answer.
    std::chrono::steady_clock::duration answer_limit = std::chrono::seconds(20);
    // What a connection the server has no room for is told (one that gives way, too), its
    // request then read and dropped; as many at once as `max_connections`, the rest closed
    // unanswered. Empty: closed unanswered. A constant text (it is not copied).
    std::string_view full_answer;
    // Called with the bound port before the first accept (tests bind port 0).
    std::function<void(std::uint16_t port)> on_listening;
};

// The admin API's limits: every client is this machine, so no per-client share, and a small
// cap of its own; a request beyond it is answered 503.
HttpServerOptions admin_server_options();

// Makes the answer to one request, the text of the server's single read, from the client
// named by the server's ClientOf, by `deadline` (a handler that waits is to give up by then
// and answer so).
using OneShotHandler = std::function<boost::asio::awaitable<std::string>(
    std::string request, std::string client, std::chrono::steady_clock::time_point deadline)>;

// The MAC of `peer` in a neighbour table in the format of /proc/net/arp (a header line,
// then address, type, flags, MAC, mask, device), lower-cased; none when it has no complete
// entry.
std::optional<std::string> neighbour_mac(std::string_view table,
                                         const boost::asio::ip::address& peer);

// Names a peer by its device: the MAC from the neighbour table at `table_path`, the address
// when the table has none for it.
ClientOf device_of(std::string table_path = "/proc/thread-self/net/arp");

// Accepts for ever on `acceptor`: each connection gets a task of its own that reads once (at
// most `max_request` bytes, decoded as UTF-8 with replacement; a peer that closes at once
// sends the empty text), writes what `handler` answers, shuts down its sending side and
// closes. A client beyond its share is closed unanswered; when the server is full, the
// oldest connection still waiting for its request gives way (closed unanswered), and only
// with none waiting is the new one closed. Read, write and accept errors are dropped. Ends
// only when cancelled.
boost::asio::awaitable<void> serve_one_shot(boost::asio::ip::tcp::acceptor acceptor,
                                            std::size_t max_request, OneShotHandler handler,
                                            HttpServerOptions options);

// Binds a TCP listener (address reuse on, as listeners here always have); the system's error
// on failure.
Result<boost::asio::ip::tcp::acceptor, boost::system::error_code> bind_listener(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::tcp::endpoint& endpoint);

// "host:port" with an IPv6 host in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// &, <, >, " and ' as character references, for text placed into HTML.
std::string html_escape(std::string_view text);

// The splash page, the SSID escaped into its title and heading.
std::string splash_page_html(std::string_view ssid);

// `gateway_ip` when the whole text is an IPv4 or IPv6 address, else 10.42.1.1.
boost::asio::ip::address splash_address(const std::string& gateway_ip);

// The answer to one request: the redirect to "http://{location}/" for the operating systems'
// portal probes (generate_204, connecttest.txt, hotspot-detect.html, ncsi.txt anywhere in
// the text), the page for anything else.
std::string portal_answer(std::string_view request, std::string_view page,
                          std::string_view location);

// The answer to a client with a pass that still reaches the splash server (its browser kept
// the gateway's address for a name): a short page, never cached, saying it is online, which
// reloads the http address the request named after a few seconds (not when that address is
// the splash server's `location` itself, or not one to send a browser to).
std::string granted_answer(std::string_view request, std::string_view ssid,
                           std::string_view location);

// The splash server on `gateway_ip` (see splash_address) and `portal_port`: logs the
// address, binds and serves for ever; a client whose device holds an active pass gets
// granted_answer(), the others portal_answer(). While the address is not on any interface yet, it
// waits for the service's access point start to settle and binds then. A bind that fails for good
// logs error "Captive Portal: Failed to bind portal server on {}: {}" and returns. The caller
// races it against the token.
boost::asio::awaitable<void> start_portal_server(CaptivePortalConfig config,
                                                 std::shared_ptr<CaptivePortalService> service,
                                                 HttpServerOptions options = {});

}  // namespace vesk::network
