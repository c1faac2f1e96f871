#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/async_mutex.h"
#include "core/bytes.h"
#include "core/result.h"
#include "mesh/transport.h"

namespace vesk::mesh {

// KISS special bytes.
inline constexpr std::uint8_t kiss_fend = 0xC0;   // frame delimiter
inline constexpr std::uint8_t kiss_fesc = 0xDB;   // escape
inline constexpr std::uint8_t kiss_tfend = 0xDC;  // escaped FEND
inline constexpr std::uint8_t kiss_tfesc = 0xDD;  // escaped FESC

// The largest packet the reader takes: one link packet's plaintext at the TCP link MTU (8111
// bytes), the most that anything the node decodes can need. With it a frame buffer holds at
// most 1 + 2 * 8111 bytes (every byte escaped), and a full packet route of 1,024 frames about
// 8 MiB; a TNC speaking at the wrong baud rate can stream garbage without a closing FEND.
inline constexpr std::size_t kiss_default_max_packet = max_packet_size;

// The most raw bytes between two FENDs that can still unescape to `max_packet` bytes: the
// command byte and every byte escaped.
constexpr std::size_t kiss_max_escaped_frame(std::size_t max_packet) { return 1 + 2 * max_packet; }

// One data frame for modem port 0: FEND, command 0, the escaped packet, FEND.
Bytes kiss_encode(ByteView packet);

// Undoes the escapes of a frame body. An FESC before any byte other than TFEND or TFESC, or at
// the very end, stays in the packet as FESC, and the byte after it is read as usual.
Bytes kiss_unescape(ByteView escaped);

// Cuts the byte stream of a TNC into data frames. Every FEND ends the frame in progress and
// starts the next, so a stray FEND or one FEND shared by two frames loses nothing; bytes
// before the first FEND are noise. Empty frames and frames whose command byte is not 0 are
// dropped; a frame whose packet would exceed `max_packet` bytes is dropped (counted) and the
// stream resynchronises at the next FEND. Not thread-safe: one reader owns it.
class KissDeframer {
public:
    // What one push produced.
    struct Output {
        std::vector<Bytes> packets;  // unescaped data frames, in stream order
        std::size_t oversized = 0;   // frames dropped for outgrowing the bound
    };

    explicit KissDeframer(std::size_t max_packet = kiss_default_max_packet);

    // Feeds bytes as they arrive; returns the frames they completed.
    Output push(ByteView bytes);

private:
    enum class State { Hunting, InFrame, Discarding };

    std::size_t max_packet_;
    std::size_t max_frame_;  // raw bytes, escapes included
    State state_ = State::Hunting;
    Bytes frame_;  // raw bytes of the open frame
};

// Knobs for tests; the node uses the defaults.
struct KissOptions {
    std::size_t max_packet = kiss_default_max_packet;
    std::chrono::steady_clock::duration read_retry = std::chrono::seconds(1);
};

// A KISS TNC on a serial port, named "Serial:" plus the port. Frames from the modem reach the
// transport through inject_packet with the source "serial:" plus the port. send_raw may be
// called from any task; concurrent frames never interleave on the wire.
class KissInterface final : public MeshInterface {
public:
    // Opens `port` at `baud`, 8N1 without flow control, logs the opened line and starts the
    // reader task on the caller's executor before returning (frames may be injected before
    // the caller registers the interface). Failure: "KISS: Failed to open {}: {}", with no
    // log line and no task.
    static boost::asio::awaitable<Result<std::shared_ptr<KissInterface>, std::string>> open(
        std::string port, std::uint32_t baud, std::shared_ptr<MeshTransport> transport,
        KissOptions options = {});

    ~KissInterface() override;
    KissInterface(const KissInterface&) = delete;
    KissInterface& operator=(const KissInterface&) = delete;

    std::string name() const override;
    // Writes one KISS frame; a device failure is `Other` "KISS write error: {}".
    boost::asio::awaitable<Result<void, TransportError>> send_raw(ByteView data) override;

    const std::string& port() const { return port_; }

private:
    struct Writer;

    KissInterface(std::string port, std::unique_ptr<Writer> writer);

    std::string port_;
    core::AsyncMutex writer_mutex_;   // one frame on the wire at a time
    std::unique_ptr<Writer> writer_;  // used only under writer_mutex_
};

}  // namespace vesk::mesh
