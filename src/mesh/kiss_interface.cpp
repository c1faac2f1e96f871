/*
 * Carries packets over a serial line as KISS frames. Opening configures the device and splits it
 * into two descriptors: one moves into a detached reader task, the other stays with the interface
 * object for writing. Received bytes pass through the deframer, which keeps partial frames between
 * reads, and on to the transport; outgoing packets are encoded first and then written under a
 * mutex. The reader holds no reference to the interface object, so destroying that object does not
 * stop it.
 */
#include "mesh/kiss_interface.h"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "rns/link.h"
#include "rns/tcp_interface.h"

namespace vesk::mesh {

namespace asio = boost::asio;

namespace {
const core::Logger logger{"mesh::kiss_interface"};

// Breaks the build if the header's default packet limit and the link MTU calculation ever drift
// apart.
static_assert(kiss_default_max_packet == rns::link_mdu_for(rns::tcp_link_mtu));

// The reader asks the port for at most this much per read.
constexpr std::size_t read_area_size = 256;

asio::awaitable<void> reader_task(std::string port, asio::serial_port reader,
                                  std::shared_ptr<MeshTransport> transport, KissOptions options) {
    logger.info("KISS Reader: Listening on {} for incoming TNC frames...", port);
    const std::string source = "serial:" + port;
    // Lives outside the loop because a frame can span several reads; its partial frame also
    // survives a read error that is retried.
    KissDeframer deframer(options.max_packet);
    std::array<std::uint8_t, read_area_size> area{};
    for (;;) {
        auto [ec, n] = co_await reader.async_read_some(asio::buffer(area),
                                                       asio::as_tuple(asio::use_awaitable));
        // End of file ends the task for good, and nothing here reopens the port. Any other error
        // leads to a retry on the same descriptor.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            logger.warn("KISS Reader: Serial port {} closed (EOF)", port);
            co_return;
        }
        if (ec) {
            logger.error("KISS Reader: Serial read error on {}: {}. Retrying...", port,
                         ec.message());
            // Without the pause, a device that keeps failing would make this loop spin and flood
            // the log.
            co_await core::sleep_for(options.read_retry);
            continue;
        }
        logger.debug("KISS Reader: {} raw bytes from {}", n, port);
        // One read may complete no frame, one or several.
        auto output = deframer.push(ByteView(area.data(), n));
        if (output.oversized > 0) {
            logger.warn("KISS Reader: Dropped {} frame(s) over {} bytes from {}", output.oversized,
                        options.max_packet, port);
        }
        for (auto& packet : output.packets) {
            logger.debug("KISS Reader: Decoded frame ({} bytes) from {}", packet.size(), port);
            // Waiting here lets a full packet queue slow the radio down instead of losing frames.
            co_await transport->inject_packet(source, std::move(packet));
        }
    }
}

// Opens the device raw at `baud`, 8N1, no flow control.
boost::system::error_code open_serial(asio::serial_port& serial, const std::string& port,
                                      std::uint32_t baud) {
    using base = asio::serial_port_base;
    boost::system::error_code ec;
    serial.open(port, ec);
    if (ec) return ec;
    // Children started later must not inherit the radio.
    int flags = ::fcntl(serial.native_handle(), F_GETFD);
    if (flags < 0 || ::fcntl(serial.native_handle(), F_SETFD, flags | FD_CLOEXEC) < 0) {
        return {errno, boost::system::system_category()};
    }
    // Each option is set only if the previous one succeeded, so the returned code is that of the
    // first failure.
    serial.set_option(base::baud_rate(baud), ec);
    if (!ec) serial.set_option(base::character_size(8), ec);
    if (!ec) serial.set_option(base::parity(base::parity::none), ec);
    if (!ec) serial.set_option(base::stop_bits(base::stop_bits::one), ec);
    if (!ec) serial.set_option(base::flow_control(base::flow_control::none), ec);
    return ec;
}
}  // namespace

// The delimiter value must not appear inside the body, so it and the escape byte each become two
// bytes. Packet C0 01 is sent as C0 00 DB DC 01 C0.
Bytes kiss_encode(ByteView packet) {
    Bytes frame;
    frame.reserve(packet.size() + 4);
    frame.push_back(kiss_fend);
    frame.push_back(0x00);
    for (auto byte : packet) {
        if (byte == kiss_fend) {
            frame.push_back(kiss_fesc);
            frame.push_back(kiss_tfend);
        } else if (byte == kiss_fesc) {
            frame.push_back(kiss_fesc);
            frame.push_back(kiss_tfesc);
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(kiss_fend);
    return frame;
}

// Reads left to right, looking one byte ahead after an FESC. DB DC 41 gives C0 41, while DB DB DC
// gives DB C0: the first DB has no valid partner and is kept, and the second starts a real escape.
// The output is never longer than the input.
Bytes kiss_unescape(ByteView escaped) {
    Bytes packet;
    packet.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        auto byte = escaped[i];
        if (byte == kiss_fesc && i + 1 < escaped.size()) {
            auto next = escaped[i + 1];
            if (next == kiss_tfend) {
                packet.push_back(kiss_fend);
                ++i;
                continue;
            }
            if (next == kiss_tfesc) {
                packet.push_back(kiss_fesc);
                ++i;
                continue;
            }
        }
        packet.push_back(byte);
    }
    return packet;
}

KissDeframer::KissDeframer(std::size_t max_packet)
    : max_packet_(max_packet), max_frame_(kiss_max_escaped_frame(max_packet)) {
    frame_.reserve(512);
}

KissDeframer::Output KissDeframer::push(ByteView bytes) {
    Output output;
    for (auto byte : bytes) {
        if (byte == kiss_fend) {
            // Every FEND ends the frame in progress and opens the next, so a stray or shared
            // FEND never shifts the framing; empty frames are ignored. Command byte 0 is a data
            // frame for modem port 0, the only kind we take.
            if (state_ == State::InFrame && !frame_.empty() && frame_.front() == 0x00) {
                auto packet = kiss_unescape(ByteView(frame_).subspan(1));
                // The raw limit alone is not enough, as it assumes every byte is escaped. With a
                // limit of 10 packet bytes, 21 raw bytes are allowed, so 15 plain bytes get this
                // far and are rejected here.
                if (packet.size() > max_packet_) {
                    ++output.oversized;
                } else {
                    output.packets.push_back(std::move(packet));
                }
            }
            frame_.clear();
            state_ = State::InFrame;
            continue;
        }
        if (state_ != State::InFrame) continue;  // noise before the first FEND, or a cut frame
        // Tested before storing, so a frame of exactly the maximum raw length still completes if
        // an FEND comes next. Discarding then skips the remaining bytes, so an overlong frame is
        // counted once.
        if (frame_.size() >= max_frame_) {
            ++output.oversized;
            frame_.clear();
            state_ = State::Discarding;
        } else {
            frame_.push_back(byte);
        }
    }
    return output;
}

struct KissInterface::Writer {
    asio::serial_port port;
};

KissInterface::KissInterface(std::string port, std::unique_ptr<Writer> writer)
    : port_(std::move(port)), writer_(std::move(writer)) {}

// Defined here, where Writer is complete, because unique_ptr needs the full type to delete it.
KissInterface::~KissInterface() = default;

asio::awaitable<Result<std::shared_ptr<KissInterface>, std::string>> KissInterface::open(
    std::string port, std::uint32_t baud, std::shared_ptr<MeshTransport> transport,
    KissOptions options) {
    using Opened = Result<std::shared_ptr<KissInterface>, std::string>;
    auto executor = co_await asio::this_coro::executor;
    asio::serial_port reader(executor);
    auto ec = open_serial(reader, port, baud);
    // The write half is a second descriptor of the same device, so that reading and writing
    // never share one I/O object across tasks.
    int write_fd = -1;
    if (!ec) {
        // The close-on-exec flag belongs to a descriptor and is not inherited by a duplicate, so
        // it is requested again here. The line settings belong to the device and need no
        // repeating.
        write_fd = ::fcntl(reader.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (write_fd < 0) ec = {errno, boost::system::system_category()};
    }
    auto writer = std::make_unique<Writer>(Writer{asio::serial_port(executor)});
    if (!ec) {
        writer->port.assign(write_fd, ec);
        // The port object takes ownership only when assign succeeds; after a failure the
        // descriptor must be closed by hand.
        if (ec) ::close(write_fd);
    }
    if (ec)
        co_return Opened(
            unexpected(fmt::format("KISS: Failed to open {}: {}", port, ec.message())));

    logger.info("KISS Interface: Opened {} at {} baud (AX.25/VHF-UHF packet radio)", port, baud);
    core::spawn(executor, "kiss_reader",
                reader_task(port, std::move(reader), std::move(transport), options));
    // The constructor is private, so make_shared cannot reach it.
    co_return Opened(std::shared_ptr<KissInterface>(new KissInterface(port, std::move(writer))));
}

std::string KissInterface::name() const { return "Serial:" + port_; }

asio::awaitable<Result<void, TransportError>> KissInterface::send_raw(ByteView data) {
    // Encoding copies the caller's bytes into this coroutine's own buffer before it first
    // suspends, and that buffer stays alive for the whole write.
    auto frame = kiss_encode(data);
    logger.debug("KISS: Sending {} KISS-encoded bytes to {}", frame.size(), port_);
    // async_write may need several partial writes; holding the lock across all of them keeps
    // another sender's bytes out of the frame.
    auto guard = co_await writer_mutex_.lock();
    auto [ec, written] = co_await asio::async_write(writer_->port, asio::buffer(frame),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return unexpected(
            TransportError::other(fmt::format("KISS write error: {}", ec.message())));
    }
    co_return Result<void, TransportError>{};
}

}  // namespace vesk::mesh
