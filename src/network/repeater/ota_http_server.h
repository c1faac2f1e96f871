#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "network/repeater/repeater_ota.h"

namespace vesk::network {

// The WiFi mesh access point's address: repeaters on it reach the server there.
inline constexpr std::string_view ota_http_mesh_ap_address = "192.168.4.1";
inline constexpr std::uint16_t ota_http_port = 8090;

// Knobs of the firmware HTTP server; the node uses the defaults.
struct OtaHttpOptions {
    std::uint16_t port = ota_http_port;
    // Connections served at once, and at once from one client address; further ones are
    // closed at once until a slot is free, so one host cannot lock the others out.
    std::size_t max_connections = 32;
    std::size_t max_connections_per_address = 4;
    // Time a client has to send each request (head and body).
    std::chrono::steady_clock::duration read_timeout = std::chrono::seconds(10);
    // Time a client has to take each slice of an answer: a slow client that keeps reading is
    // served to the end, one that stops is cut off. Each connection's kernel send buffer holds
    // two slices.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    std::size_t write_slice = 64 * 1024;
    // Where `ip` is looked up (':'-separated, as PATH); unset means the process's PATH.
    std::optional<std::string> search_path;
};

// The address to serve on: 192.168.4.1 when any interface holds it, else the first IPv4
// address of `adapter` (as `ip -4 -o addr show` lists them), else 0.0.0.0; always `port`.
// Runs `ip` and blocks until it ends: call it from the blocking pool. Logs its choice.
boost::asio::ip::tcp::endpoint resolve_bind_address(
    const std::optional<std::string>& adapter, std::uint16_t port = ota_http_port,
    const std::optional<std::string>& search_path = std::nullopt);

// One answer of the server.
struct OtaHttpResponse {
    unsigned status = 404;
    std::string content_type;  // empty: no Content-Type header
    Bytes body;                // the small answers (manifest, errors)
    // The image answer: a read of the store, held until the answer has been sent, so that
    // every client is served from the store's one copy of the image.
    std::shared_ptr<const FirmwareSlot::ReadGuard> image;

    // What the answer's body holds: the image while `image` is set, else `body`.
    ByteView payload() const;
};

// Answers a request for `target` (the request target; its query is ignored, its path compared
// exactly): "/firmware.bin" gives the image, "/manifest.json" its version, size and digest,
// both 404 while no firmware is loaded, and any other path 404 "Not found". Never fails.
boost::asio::awaitable<OtaHttpResponse> handle_ota_request(
    std::string_view target, std::shared_ptr<RepeaterOtaServer> store);

// The firmware HTTP server: binds the address resolve_bind_address chooses and serves HTTP/1.1
// there, one task per connection. Returns after a bind failure (logged with "HTTP OTA
// disabled."); otherwise runs until it is dropped (race it against the shutdown token).
boost::asio::awaitable<void> start_ota_http_server(std::shared_ptr<RepeaterOtaServer> store,
                                                   std::optional<std::string> adapter,
                                                   OtaHttpOptions options = {});

}  // namespace vesk::network
