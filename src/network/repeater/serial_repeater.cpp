/*
 * Finds serial boards that echo a heartbeat and carries mesh packets to and from them as SLIP
 * frames. The scanner walks the candidate paths, skips those that are absent, claimed or the
 * radio's own, probes the rest and gives a board that answers its own relay task. The relay opens
 * the device again, registers an interface for outgoing packets and passes what it reads through a
 * decoder into the transport. Scanner and relays coordinate through the set of claimed paths: a
 * path is added before its relay starts and removed once the relay has ended, so a later pass can
 * probe it again.
 */
#include "network/repeater/serial_repeater.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "core/async_rwlock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mesh/interface_manager.h"

namespace vesk::network {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::TransportError;

namespace {

const core::Logger logger{"network::serial_repeater"};

constexpr std::uint8_t repeater_cost = 15;
// An encoded heartbeat takes six bytes (END, four plain bytes, END), so a small buffer will do; a
// longer burst just takes more reads.
constexpr std::size_t probe_read_size = 64;
// Bounds one read, not one frame: the decoder joins a frame that spans several reads.
constexpr std::size_t relay_read_size = 8192;

// The paths that passed their probe and whose relay has not ended yet.
struct ClaimedPorts {
    // Held just for a lookup, an insert or an erase, and released before a probe starts, so a slow
    // device does not hold up a relay that is ending.
    core::AsyncRwLock lock;
    std::set<std::string> paths;  // guarded by `lock`
};

// The four-iterator form of std::equal also compares the lengths, so a frame that merely begins
// with the heartbeat, such as 56 4B 48 42 00, counts as traffic.
bool is_heartbeat(ByteView frame) {
    return std::equal(frame.begin(), frame.end(), repeater_heartbeat.begin(),
                      repeater_heartbeat.end());
}

// Opens the device raw at `baud`, 8N1, no flow control, not inherited by children.
boost::system::error_code open_serial(asio::serial_port& serial, const std::string& path,
                                      std::uint32_t baud) {
    using base = asio::serial_port_base;
    boost::system::error_code ec;
    serial.open(path, ec);
    if (ec) return ec;
    // The current flags are read first so that setting FD_CLOEXEC keeps the others. Without it a
    // program the node starts would inherit the device and hold it open.
    int flags = ::fcntl(serial.native_handle(), F_GETFD);
    if (flags < 0 || ::fcntl(serial.native_handle(), F_SETFD, flags | FD_CLOEXEC) < 0) {
        ec = {errno, boost::system::system_category()};
    }
    if (!ec) serial.set_option(base::baud_rate(baud), ec);
    if (!ec) serial.set_option(base::character_size(8), ec);
    if (!ec) serial.set_option(base::parity(base::parity::none), ec);
    if (!ec) serial.set_option(base::stop_bits(base::stop_bits::one), ec);
    if (!ec) serial.set_option(base::flow_control(base::flow_control::none), ec);
    // A failure after the open leaves the port open, so it is closed here: the caller gets either
    // a fully configured port or a closed one. The close reports into its own variable to keep the
    // first error.
    if (ec) {
        boost::system::error_code ignored;
        serial.close(ignored);
    }
    return ec;
}

// Refers to the port and the frame's bytes without copying them, so both must stay alive until the
// write ends. async_write carries on after partial writes until all bytes are out or an error
// comes.
asio::awaitable<boost::system::error_code> write_frame(asio::serial_port& port, ByteView frame) {
    auto [ec, written] = co_await asio::async_write(port, asio::buffer(frame.data(), frame.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    co_return ec;
}

// Reads until a heartbeat frame arrives (true) or the stream ends or fails (false).
asio::awaitable<bool> await_heartbeat(asio::serial_port& port) {
    // Lives outside the read loop, so a heartbeat split over two reads is still recognised.
    SlipDecoder decoder;
    std::array<std::uint8_t, probe_read_size> buffer{};
    for (;;) {
        // Has no time limit of its own; the probe sets one around the whole wait.
        auto [ec, n] = co_await port.async_read_some(asio::buffer(buffer),
                                                     asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return false;
        // Other output before the echo does no harm. With "boot" followed by C0 56 4B 48 42 C0,
        // the first END closes "boot" as a frame of its own, and the next frame is the heartbeat.
        for (const auto& frame : decoder.feed(ByteView(buffer.data(), n))) {
            if (is_heartbeat(frame)) co_return true;
        }
    }
}

// Whether `path` is the radio's port, also when one of the two names is a symbolic link.
bool is_kiss_port(const std::string& path, const struct stat& info,
                  const std::optional<std::string>& kiss_port) {
    if (!kiss_port) return false;
    if (path == *kiss_port) return true;
    struct stat radio {};
    // A radio path that does not exist at the moment can match by its text alone, which was
    // compared above.
    if (::stat(kiss_port->c_str(), &radio) != 0) return false;
    // stat follows links, and a character device is identified by the device number it stands for,
    // so two different nodes of one device match as well. Other files are compared by file system
    // and inode.
    if (S_ISCHR(info.st_mode) && S_ISCHR(radio.st_mode)) return info.st_rdev == radio.st_rdev;
    return info.st_dev == radio.st_dev && info.st_ino == radio.st_ino;
}

// The relay of one claimed path; the path is released when the relay ends, so the next pass
// probes it again.
asio::awaitable<void> run_relay(std::string path, std::shared_ptr<mesh::MeshTransport> transport,
                                std::shared_ptr<mesh::InterfaceManager> manager,
                                std::shared_ptr<ClaimedPorts> claimed, std::uint32_t baud,
                                std::size_t max_frame) {
    // The path is passed as a copy because it is needed again below for the release.
    co_await relay_serial_repeater(path, std::move(transport), std::move(manager), baud, max_frame);
    auto guard = co_await claimed->lock.write();
    claimed->paths.erase(path);
}

}  // namespace

// Example: the packet 01 C0 DB 02 becomes C0 01 DB DC DB DD 02 C0, so END appears on the line as a
// frame boundary and nowhere else.
Bytes slip_encode(ByteView packet) {
    Bytes frame;
    frame.reserve(packet.size() + 4);
    // The leading END closes whatever noise the receiver has gathered, so that it does not stick
    // to this packet. Two ENDs in a row between frames give an empty frame, which the decoder
    // skips.
    frame.push_back(slip_end);
    for (auto byte : packet) {
        if (byte == slip_end) {
            frame.push_back(slip_esc);
            frame.push_back(slip_esc_end);
        } else if (byte == slip_esc) {
            frame.push_back(slip_esc);
            frame.push_back(slip_esc_esc);
        } else {
            frame.push_back(byte);
        }
    }
    frame.push_back(slip_end);
    return frame;
}

SlipDecoder::SlipDecoder(std::size_t max_frame) : max_frame_(max_frame) {
    frame_.reserve(std::min<std::size_t>(512, max_frame_));
}

// The state carries over between calls. Fed C0 01 DB, it returns nothing and remembers the escape;
// fed DC 02 C0 next, it returns the single frame 01 C0 02.
std::vector<Bytes> SlipDecoder::feed(ByteView chunk) {
    std::vector<Bytes> frames;
    for (auto byte : chunk) {
        // Tested before END and ESC, because the byte after an ESC is data. One that is neither of
        // the two escape codes is kept unchanged.
        if (escape_) {
            escape_ = false;
            if (byte == slip_esc_end) {
                byte = slip_end;
            } else if (byte == slip_esc_esc) {
                byte = slip_esc;
            }
        } else if (byte == slip_end) {
            // The END of an oversized frame just ends the discarding; the bytes gathered before
            // the overflow are already gone.
            if (discarding_) {
                discarding_ = false;
            } else if (!frame_.empty()) {
                frames.push_back(std::move(frame_));
                frame_ = Bytes();
                frame_.reserve(std::min<std::size_t>(512, max_frame_));
            }
            continue;
        } else if (byte == slip_esc) {
            escape_ = true;
            continue;
        }
        // Comes after the framing checks, so END and ESC keep their meaning inside a dropped frame
        // while its data bytes are skipped.
        if (discarding_) continue;
        // A frame of exactly max_frame_ bytes still passes, and the next data byte drops it. With
        // a bound of 4, 01 02 03 04 C0 is returned, but a fifth byte before the END loses the
        // whole frame. An escaped pair counts as one byte.
        if (frame_.size() >= max_frame_) {
            ++oversized_;
            discarding_ = true;
            frame_.clear();
            frame_.shrink_to_fit();
            continue;
        }
        frame_.push_back(byte);
    }
    return frames;
}

std::vector<std::string> serial_candidate_paths() {
    std::vector<std::string> paths;
    for (const char* prefix : {"/dev/ttyUSB", "/dev/ttyACM"}) {
        for (int index = 0; index < 8; ++index) paths.push_back(fmt::format("{}{}", prefix, index));
    }
    return paths;
}

asio::awaitable<bool> probe_vesk_repeater(std::string path,
                                          std::chrono::steady_clock::duration timeout,
                                          std::uint32_t baud) {
    auto executor = co_await asio::this_coro::executor;
    asio::serial_port port(executor);
    auto ec = open_serial(port, path, baud);
    if (ec) {
        logger.debug("[Serial] Cannot open {} for probe: {}", path, ec.message());
        co_return false;
    }

    // Has to be a named local: write_frame refers to these bytes while it is suspended.
    const auto frame = slip_encode(repeater_heartbeat);
    auto writing = write_frame(port, frame);
    // The limit applies to the write and to the wait separately, so a probe may take about twice
    // `timeout`, 4 seconds with the default of 2.
    auto written = co_await core::with_timeout(timeout, std::move(writing));
    // No value means the time ran out; a value that is a set error code means the write itself
    // failed.
    if (!written || *written) {
        auto reason = written ? written->message() : std::string("Operation timed out");
        logger.debug("[Serial] Write probe to {} failed: {}", path, reason);
        co_return false;
    }

    auto waiting = await_heartbeat(port);
    auto answered = co_await core::with_timeout(timeout, std::move(waiting));
    // A timeout gives no value and an ended stream gives false; both count as "not a repeater".
    const bool repeater = answered.value_or(false);
    if (repeater) {
        logger.info("[Serial] \u2713 {} is a Vesk Repeater", path);
    } else {
        logger.debug("[Serial] {} is not a Vesk Repeater (no heartbeat response)", path);
    }
    co_return repeater;
}

struct SerialMeshInterface::Writer {
    asio::serial_port port;
};

SerialMeshInterface::SerialMeshInterface(std::string name, std::unique_ptr<Writer> writer)
    : name_(std::move(name)), writer_(std::move(writer)) {}

// Defaulted here, where Writer is a complete type, since unique_ptr needs that to delete it.
SerialMeshInterface::~SerialMeshInterface() = default;

std::string SerialMeshInterface::name() const { return name_; }

asio::awaitable<Result<void, TransportError>> SerialMeshInterface::send_raw(ByteView data) {
    const auto frame = slip_encode(data);
    // Held until the write has ended: async_write may need several partial writes, and another
    // sender's bytes between them would break both frames.
    auto guard = co_await writer_mutex_.lock();
    // Checked under the lock that close() also takes, so a sender that was waiting while the relay
    // shut down finds the port closed here.
    if (!writer_->port.is_open()) {
        co_return unexpected(
            TransportError::other(fmt::format("Serial write to {}: port closed", name_)));
    }
    auto [ec, written] = co_await asio::async_write(writer_->port, asio::buffer(frame),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) {
        co_return unexpected(
            TransportError::other(fmt::format("Serial write to {}: {}", name_, ec.message())));
    }
    logger.debug("[Serial] mesh \u2192 {} ({} bytes)", name_, data.size());
    co_return Result<void, TransportError>{};
}

asio::awaitable<void> SerialMeshInterface::close() {
    auto guard = co_await writer_mutex_.lock();
    boost::system::error_code ignored;
    writer_->port.close(ignored);
}

asio::awaitable<void> relay_serial_repeater(std::string path,
                                            std::shared_ptr<mesh::MeshTransport> transport,
                                            std::shared_ptr<mesh::InterfaceManager> manager,
                                            std::uint32_t baud, std::size_t max_frame) {
    logger.info("[Serial] Starting relay on {}", path);
    auto executor = co_await asio::this_coro::executor;
    asio::serial_port reader(executor);
    auto ec = open_serial(reader, path, baud);
    // The write half is a second descriptor of the same device, so that reading and writing
    // never share one I/O object across tasks.
    auto writer = std::make_unique<SerialMeshInterface::Writer>(
        SerialMeshInterface::Writer{asio::serial_port(executor)});
    if (!ec) {
        // The duplicate refers to the same open device, so the line settings made by open_serial
        // hold for it too.
        int write_fd = ::fcntl(reader.native_handle(), F_DUPFD_CLOEXEC, 0);
        if (write_fd < 0) {
            ec = {errno, boost::system::system_category()};
        } else {
            // The port owns the descriptor only if assign succeeds; after a failure it must be
            // closed by hand.
            writer->port.assign(write_fd, ec);
            if (ec) ::close(write_fd);
        }
    }
    if (ec) {
        logger.error("[Serial] Failed to open {} for relay: {}", path, ec.message());
        // The scanner registered this path as Active before it started the relay, so a failed open
        // has to take that back.
        co_await manager->set_status(path, mesh::InterfaceStatus::Down);
        co_return;
    }

    auto interface = std::make_shared<SerialMeshInterface>(path, std::move(writer));
    // Done before the first read, so the transport knows the interface by the time packets arrive
    // with its name as their source.
    co_await transport->register_interface(interface);
    logger.info("[Serial] {} registered as MeshInterface", path);

    SlipDecoder decoder(max_frame);
    Bytes buffer(relay_read_size);
    for (;;) {
        auto [read_ec, n] = co_await reader.async_read_some(asio::buffer(buffer),
                                                            asio::as_tuple(asio::use_awaitable));
        // The end of the stream can show up as the eof error or as a read of zero bytes without an
        // error.
        if (read_ec == asio::error::eof || (!read_ec && n == 0)) {
            logger.warn("[Serial] {} EOF \u2014 device removed?", path);
            break;
        }
        if (read_ec) {
            logger.warn("[Serial] {} read error: {} \u2014 disconnecting", path, read_ec.message());
            break;
        }
        // The decoder keeps a running total, so the difference is what this chunk added: 3 before
        // and 5 after means two frames are reported.
        const std::size_t oversized_before = decoder.oversized();
        auto frames = decoder.feed(ByteView(buffer.data(), n));
        // Counted when a frame first outgrows the bound, so a long one is reported once.
        if (decoder.oversized() > oversized_before) {
            logger.warn("[Serial] Dropped {} frame(s) over {} bytes from {}",
                        decoder.oversized() - oversized_before, max_frame, path);
        }
        for (auto& frame : frames) {
            // Heartbeat echoes keep the board's link alive; they are not mesh traffic.
            if (frame.empty() || is_heartbeat(frame)) continue;
            logger.debug("[Serial] {} \u2192 mesh ({} bytes)", path, frame.size());
            // Awaited frame by frame, which keeps arrival order and holds back the next read until
            // the transport has taken these packets.
            co_await transport->inject_packet(path, std::move(frame));
        }
    }
    co_await manager->set_status(path, mesh::InterfaceStatus::Down);
    logger.warn("[Serial] {} relay stopped", path);
    // Releasing the device lets the kernel give a replugged board the same name again.
    boost::system::error_code ignored;
    reader.close(ignored);
    // Reader and writer are two descriptors of one device, which is released only once both are
    // closed. This waits for a frame still being written.
    co_await interface->close();
}

asio::awaitable<void> start_serial_scanner(std::shared_ptr<mesh::MeshTransport> transport,
                                           std::shared_ptr<mesh::InterfaceManager> manager,
                                           SerialBridgeOptions options) {
    logger.info("[Serial Bridge] Starting serial repeater scanner...");
    auto registered = co_await transport->register_destination("vesk.repeater.serial");
    if (!registered) {
        logger.error("[Serial Bridge] Failed to register mesh destination: {}",
                     registered.error().message());
        co_return;
    }

    // Shared ownership, because relay tasks may still run after the scanner has been stopped.
    auto claimed = std::make_shared<ClaimedPorts>();
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        for (const auto& path : options.candidates) {
            struct stat info {};
            if (::stat(path.c_str(), &info) != 0) continue;
            if (is_kiss_port(path, info, options.kiss_port)) continue;
            bool taken = false;
            {
                auto guard = co_await claimed->lock.read();
                taken = claimed->paths.contains(path);
            }
            // A probe of a claimed port would take bytes away from its relay and put a heartbeat
            // in among its frames.
            if (taken) continue;

            const bool repeater =
                co_await probe_vesk_repeater(path, options.probe_timeout, options.baud);
            if (!repeater) {
                logger.debug("[Serial Bridge] {} is not a Vesk Repeater \u2014 available for LoRa",
                             path);
                continue;
            }
            mesh::ManagedInterface entry{
                .name = path,
                .status = mesh::InterfaceStatus::Active,
                .interface_type = mesh::InterfaceType::SerialRepeater,
                .cost = repeater_cost,
            };
            // Must come before the relay starts, since a relay that fails at once marks this entry
            // Down; in the other order the failed board would end up Active.
            co_await manager->register_interface(std::move(entry));
            {
                // Also before the spawn: a relay that ends at once erases the path, and an insert
                // after that would leave it claimed with no relay behind it.
                auto guard = co_await claimed->lock.write();
                claimed->paths.insert(path);
            }
            // run_relay takes its arguments by value, so the task does not depend on the scanner's
            // frame.
            core::spawn(
                executor, "serial_relay",
                run_relay(path, transport, manager, claimed, options.baud, options.max_frame));
            logger.info("[Serial Bridge] \u2713 {} claimed as Vesk Repeater", path);
        }
        // The pause starts when a pass ends, so the time between passes is this interval plus
        // whatever the probes took.
        co_await core::sleep_for(options.pass_interval);
    }
}

}  // namespace vesk::network
