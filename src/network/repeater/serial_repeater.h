#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::mesh {
class InterfaceManager;
}  // namespace vesk::mesh

namespace vesk::network {

// SLIP special bytes (RFC 1055).
inline constexpr std::uint8_t slip_end = 0xC0;
inline constexpr std::uint8_t slip_esc = 0xDB;
inline constexpr std::uint8_t slip_esc_end = 0xDC;
inline constexpr std::uint8_t slip_esc_esc = 0xDD;

// The largest frame a decoder assembles: the largest packet there is. A board that streams
// noise without an END must not grow the buffer beyond it, and a full packet route of 1,024
// frames then holds about 8 MiB.
inline constexpr std::size_t slip_default_max_frame = mesh::max_packet_size;

// The complete frame of one packet: END, the escaped bytes, END. Never fails.
Bytes slip_encode(ByteView packet);

// The receive state of one serial byte stream; frames may arrive split over any number of
// chunks, an ESC at the end of one chunk applying to the next. Empty frames are never
// returned. A frame that outgrows `max_frame` is dropped whole, and the decoder picks up again
// after the next END. Not thread-safe: one reader owns it.
class SlipDecoder {
public:
    explicit SlipDecoder(std::size_t max_frame = slip_default_max_frame);

    // Every frame completed inside `chunk`, in arrival order, without the framing bytes.
    std::vector<Bytes> feed(ByteView chunk);

    // Frames dropped so far for outgrowing the bound.
    std::size_t oversized() const { return oversized_; }

private:
    std::size_t max_frame_;
    Bytes frame_;
    bool escape_ = false;
    bool discarding_ = false;  // inside an oversized frame, until the next END
    std::size_t oversized_ = 0;
};

// What the node sends to find a repeater and what the repeater firmware echoes back; in
// relay operation frames equal to it never reach the mesh.
inline constexpr std::array<std::uint8_t, 4> repeater_heartbeat{0x56, 0x4B, 0x48, 0x42};  // "VKHB"

// The line speed of the repeater boards (8N1, no flow control).
inline constexpr std::uint32_t repeater_baud = 921'600;

// /dev/ttyUSB0 to /dev/ttyUSB7, then /dev/ttyACM0 to /dev/ttyACM7: the paths each pass probes.
std::vector<std::string> serial_candidate_paths();

// Knobs of the serial bridge; the node uses the defaults apart from `kiss_port`.
struct SerialBridgeOptions {
    std::vector<std::string> candidates = serial_candidate_paths();
    // The KISS radio's port, when that interface is enabled: never probed, so that the radio
    // is not sent heartbeats or opened twice. Compared after resolving symbolic links.
    std::optional<std::string> kiss_port;
    std::chrono::steady_clock::duration pass_interval = std::chrono::seconds(15);
    std::chrono::steady_clock::duration probe_timeout = std::chrono::seconds(2);
    std::uint32_t baud = repeater_baud;
    // The longest frame a relay assembles; longer ones are dropped and logged.
    std::size_t max_frame = slip_default_max_frame;
};

// Opens `path`, writes the heartbeat frame and waits up to `timeout` for a frame equal to the
// heartbeat (other frames are skipped). True when it came; every failure is false, with a
// debug line. The port is closed before returning.
boost::asio::awaitable<bool> probe_vesk_repeater(
    std::string path, std::chrono::steady_clock::duration timeout = std::chrono::seconds(2),
    std::uint32_t baud = repeater_baud);

// The serial link of one claimed board. send_raw may be called from any task; frames of
// concurrent senders never interleave on the line. Once the relay has stopped, the port is
// closed and send_raw fails.
class SerialMeshInterface final : public mesh::MeshInterface {
public:
    struct Writer;  // the write half of the open port

    SerialMeshInterface(std::string name, std::unique_ptr<Writer> writer);
    ~SerialMeshInterface() override;
    SerialMeshInterface(const SerialMeshInterface&) = delete;
    SerialMeshInterface& operator=(const SerialMeshInterface&) = delete;

    // The device path.
    std::string name() const override;
    // One SLIP frame; a write failure is `Other` "Serial write to {path}: {error}".
    boost::asio::awaitable<Result<void, mesh::TransportError>> send_raw(ByteView data) override;

    // Closes the write half (after any frame in progress), so the device node is released.
    boost::asio::awaitable<void> close();

private:
    std::string name_;
    core::AsyncMutex writer_mutex_;   // one frame on the line at a time
    std::unique_ptr<Writer> writer_;  // used only under writer_mutex_
};

// Opens `path`, registers a SerialMeshInterface with the transport and hands every frame the
// board sends (empty frames and heartbeat echoes excepted) to inject_packet with the bare path
// as source; frames over `max_frame` are dropped with a warning that counts them. Returns when
// the port cannot be opened or is lost; the manager entry is then DOWN.
boost::asio::awaitable<void> relay_serial_repeater(std::string path,
                                                   std::shared_ptr<mesh::MeshTransport> transport,
                                                   std::shared_ptr<mesh::InterfaceManager> manager,
                                                   std::uint32_t baud = repeater_baud,
                                                   std::size_t max_frame = slip_default_max_frame);

// The serial repeater bridge: registers "vesk.repeater.serial", then probes every present,
// unclaimed candidate path each pass, claims the boards that answer and starts a relay task
// for each. Returns only when the destination cannot be registered; stop it by racing it
// against the shutdown token (relay tasks keep running until their port fails).
boost::asio::awaitable<void> start_serial_scanner(std::shared_ptr<mesh::MeshTransport> transport,
                                                  std::shared_ptr<mesh::InterfaceManager> manager,
                                                  SerialBridgeOptions options = {});

}  // namespace vesk::network
