#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/result.h"
#include "mesh/transport.h"
#include "network/repeater/repeater_ota.h"

namespace vesk::network {

// The firmware service's mesh destination; it accepts only links opened to it.
inline constexpr std::string_view ota_destination_name = "vesk.ota.server";

// The largest image chunk in one link message. Links whose MDU is smaller get MDU-sized
// chunks, so that every send fits.
inline constexpr std::size_t ota_chunk_size = 480;

// Knobs of the firmware link service; the node uses the defaults.
struct OtaServiceOptions {
    // How long the first announce waits for an interface before the service says it goes on
    // waiting.
    std::chrono::steady_clock::duration first_announce_wait = mesh::first_announce_wait;
    std::chrono::steady_clock::duration reannounce_interval = std::chrono::seconds(300);
    std::chrono::steady_clock::duration accept_retry = std::chrono::seconds(5);
    // How long a new link may take to send its request before it is closed. Links that have
    // not asked yet hold no transfer slot; at most max_waiting of them wait, and the oldest
    // gives way to a newcomer.
    std::chrono::steady_clock::duration request_timeout = std::chrono::seconds(5);
    std::size_t max_waiting = 16;
    // Transfers that run at once. A repeater that asks while all run waits up to slot_wait for
    // one; meanwhile a transfer that moved fewer than min_transfer_rate bytes/s over the last
    // slow_window gives its slot up. Refused after that.
    std::size_t max_transfers = 4;
    // Shares of one peer (the link's remote: a TCP peer's address, else the interface it came
    // on) and of its /24 or /64, so that one peer cannot hold every place: transfers running at
    // once, and links waiting for their request. A request over its transfer share is refused
    // and its link closed at once; a newcomer over its waiting share takes the place of the
    // oldest waiting link of that share.
    std::size_t max_transfers_per_address = 2;
    std::size_t max_transfers_per_prefix = 3;
    std::size_t max_waiting_per_address = 4;
    std::size_t max_waiting_per_prefix = 8;
    std::chrono::steady_clock::duration slot_wait = std::chrono::seconds(10);
    std::uint64_t min_transfer_rate = 1000;  // bytes/s
    std::chrono::steady_clock::duration slow_window = std::chrono::seconds(60);
    // The longest one transfer may take, the wait for its last bytes to leave the node included:
    // 32 MB at 5 kB/s.
    std::chrono::steady_clock::duration max_transfer_time = std::chrono::hours(2);
    // Paces the rate-limited lines of links that gave way, were refused or ended.
    std::function<std::chrono::steady_clock::time_point()> log_clock =
        &std::chrono::steady_clock::now;
};

// The 4 bytes announced with the destination: major, minor, patch big-endian; all zero when
// no image is loaded.
std::array<std::uint8_t, 4> firmware_announce_data(const FirmwareImage* image);

// Answers one repeater on `link_id`: waits up to `request_timeout` for its request (first
// byte 1; "No OTA request in time" after it), then sends the
// image size (u32 big-endian), the SHA-256 digest and the image in chunks of at most
// ota_chunk_size bytes (no larger than the link's MDU), holding a read of the store
// throughout. Each send waits (bounded, in the transport) for room in the link's interface;
// the first that fails ends the transfer. Success only once every byte has left the node and
// the link still stood a read pause after that, all within max_transfer_time: a link that
// closed first, or bytes still queued then, fail it. Fails with the text the service logs
// ("Invalid OTA request", "No firmware loaded", "Failed to send chunk {i}: {error}", ...);
// the caller closes the link.
boost::asio::awaitable<Result<void, std::string>> serve_firmware(
    std::string link_id, std::shared_ptr<mesh::MeshTransport> transport,
    std::shared_ptr<RepeaterOtaServer> store, OtaServiceOptions options = {});

// The per-link task: serve_firmware on `link_id`, then the outcome's line ("[OTA Service]
// Firmware served to {link}" or "[OTA Service] Firmware transfer failed: {error}"), then
// close_link, whatever happened.
boost::asio::awaitable<void> serve_repeater_link(std::string link_id,
                                                 std::shared_ptr<mesh::MeshTransport> transport,
                                                 std::shared_ptr<RepeaterOtaServer> store,
                                                 OtaServiceOptions options = {});

// The firmware link service: registers and announces "vesk.ota.server" (again every
// reannounce_interval), then serves every link opened to it in a task of its own, within the
// shares of OtaServiceOptions, and closes each link afterwards. The lines each link brings
// ("Repeater connected", its outcome, the transfer's own) are rate-limited per kind, with a
// count of those held back. Returns only when the destination cannot be registered; stop it
// by racing it against the shutdown token (transfers in progress run to their end).
boost::asio::awaitable<void> start_ota_service(std::shared_ptr<mesh::MeshTransport> transport,
                                               std::shared_ptr<RepeaterOtaServer> store,
                                               OtaServiceOptions options = {});

}  // namespace vesk::network
