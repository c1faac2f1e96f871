#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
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
    // Connections served at once, and at once from one client address; one host cannot lock
    // the others out. When every slot is held, a newcomer takes the slot of the least useful
    // holder (choose_ota_http_victim); when none gives way it is told 503 and closed.
    std::size_t max_connections = 32;
    std::size_t max_connections_per_address = 4;
    // A holder gives way to a newcomer once it has waited `idle_grace` for its next request,
    // or once a whole `rate_window` of its answer moved fewer than `min_rate` bytes a second
    // (what fills the socket buffers at the start counts: a slow reader shows in the second
    // window at the latest).
    std::chrono::steady_clock::duration idle_grace = std::chrono::seconds(2);
    std::size_t min_rate = 16 * 1024;
    std::chrono::steady_clock::duration rate_window = std::chrono::seconds(10);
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

// What the server knows of a slot's holder when a newcomer wants its slot.
struct OtaHttpHolder {
    boost::asio::ip::address address;
    std::chrono::steady_clock::time_point accepted;
    // Waiting for a request: since when. Unset while an answer is going out.
    std::optional<std::chrono::steady_clock::time_point> idle_since;
    bool slow = false;  // its last whole rate window moved less than the minimum rate
};

// Why a holder gave its slot away; the text is that of the server's eviction line.
enum class OtaHttpEviction { Idle, Slow, OverShare };
std::string_view eviction_reason(OtaHttpEviction reason);

struct OtaHttpVictim {
    std::size_t index;  // into the holders
    OtaHttpEviction reason;
};

// The holder that gives its slot to a newcomer from `newcomer` when all `holders` fill the
// server: the one idle longest (past the grace), else a slow one (of the address holding the
// most, oldest first), else the youngest of an address holding more than the newcomer's would
// after it came in. Nothing while the newcomer's address holds its share or no holder gives
// way. Pure.
std::optional<OtaHttpVictim> choose_ota_http_victim(std::span<const OtaHttpHolder> holders,
                                                    const boost::asio::ip::address& newcomer,
                                                    std::chrono::steady_clock::time_point now,
                                                    const OtaHttpOptions& options);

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
