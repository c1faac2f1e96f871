/*
 * Carries IP packets between two network namespaces with a set delay, loss and rate, and measures
 * a TCP transfer through a relay. A TUN device stands in each namespace; one thread per direction
 * reads packets from one descriptor, holds them in a ring until they are due and writes them into
 * the other. The threads borrow the descriptors, so they must be joined before the devices close.
 * Callers share only atomics with them, the delay and the counters. The relay transfer uses
 * ordinary sockets, made inside the namespace they are to belong to.
 */
#include "support/delayed_path.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace vesk::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Packets taken from a device per wake-up before the due ones are sent on.
constexpr int read_batch = 256;
// What a socket of the relay waits at most for its peer, so that no transfer hangs.
constexpr int socket_limit_s = 60;

// `request` is a copy because the address overwrites the union in which ifreq also keeps flags and
// MTU. Only the interface name matters on entry.
bool set_address(int control, ifreq request, unsigned long what, const std::string& address) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) return false;
    std::memcpy(&request.ifr_addr, &in, sizeof in);
    return ::ioctl(control, what, &request) == 0;
}

// SIOCSIFFLAGS takes the whole set of flags, so the present ones are read first; writing the two
// alone would ask for the others to be cleared.
bool bring_up(int control, ifreq request) {
    if (::ioctl(control, SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
}

// A TUN device in `ns` with `address`/24, up, and lo up beside it; empty when it cannot be
// made. The descriptor stays usable from any thread.
sys::UniqueFd make_device(const NetNamespace& ns, const std::string& address, int mtu) {
    // A TUN device and a socket belong to the namespace they are opened in, so the whole setup
    // runs inside `ns`. The device is not made persistent: closing its descriptor, as on a failed
    // step, removes it.
    return ns.run([&] {
        // O_NONBLOCK ends a batch in take(): once the device is empty the read fails instead of
        // blocking the forwarder.
        sys::UniqueFd device(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (!device) return device;
        ifreq request{};
        // IFF_NO_PI leaves out the header before each packet, so a read gives one bare IP packet
        // that can be written to the other device unchanged.
        request.ifr_flags = IFF_TUN | IFF_NO_PI;
        // The kernel puts a free number for %d and writes the name back, for example path0. The
        // later settings and the `ip` command need that name.
        std::strncpy(request.ifr_name, "path%d", IFNAMSIZ - 1);
        if (::ioctl(device.get(), TUNSETIFF, &request) != 0) return sys::UniqueFd();
        const sys::UniqueFd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq setting = request;
        setting.ifr_mtu = mtu;
        bool made = control && ::ioctl(control.get(), SIOCSIFMTU, &setting) == 0;
        // Room for a burst the forwarder has not read yet: the default 500 would drop it. In a
        // user namespace only netlink may set it, so `ip` then.
        setting = request;
        setting.ifr_qlen = 10'000;
        const std::string by_ip =
            "ip link set dev " + std::string(request.ifr_name) + " txqueuelen 10000";
        made = made && (::ioctl(control.get(), SIOCSIFTXQLEN, &setting) == 0 ||
                        std::system(by_ip.c_str()) == 0);
        made = made && set_address(control.get(), request, SIOCSIFADDR, address) &&
               set_address(control.get(), request, SIOCSIFNETMASK, "255.255.255.0") &&
               bring_up(control.get(), request);
        ifreq loopback{};
        std::strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
        made = made && bring_up(control.get(), loopback);
        return made ? std::move(device) : sys::UniqueFd();
    });
}

// The period 251 shares no factor with the power-of-two block sizes, so a lost or moved block
// shows as wrong bytes: offset 65536 gives 25, offset 0 gives 0.
std::uint8_t pattern_at(std::size_t offset) { return static_cast<std::uint8_t>(offset % 251); }

// On Linux the receive limit also bounds accept() and the send limit connect(), so it must be set
// before those calls. When it runs out the call returns -1, which the transfer loops take as the
// end.
void limit_waits(int fd) {
    timeval limit{socket_limit_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

sockaddr_in endpoint(const std::string& address, std::uint16_t port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (::inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1) {
        throw std::runtime_error("not an IPv4 address: " + address);
    }
    return in;
}

// A listener on `address` and a port the system picks, made in the calling thread's namespace.
std::pair<sys::UniqueFd, std::uint16_t> listen_on(const std::string& address) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Port 0 lets the system choose; getsockname() then overwrites `in` with the port it took.
    sockaddr_in in = endpoint(address, 0);
    socklen_t length = sizeof in;
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
        ::listen(fd.get(), 4) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&in), &length) != 0) {
        throw std::runtime_error("cannot listen on " + address + ": " + std::strerror(errno));
    }
    limit_waits(fd.get());
    return {std::move(fd), ntohs(in.sin_port)};
}

sys::UniqueFd connect_to(const std::string& address, std::uint16_t port) {
    sys::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in in = endpoint(address, port);
    if (!fd) throw std::runtime_error("socket failed");
    limit_waits(fd.get());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) {
        throw std::runtime_error("cannot connect to " + address + ": " + std::strerror(errno));
    }
    return fd;
}

sys::UniqueFd accept_one(int listener) {
    sys::UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) throw std::runtime_error(std::string("accept failed: ") + std::strerror(errno));
    limit_waits(fd.get());
    return fd;
}

}  // namespace

// One way of the path: a thread that reads what one device sends, holds each packet until it is
// due, and writes it into the other device. Due times never decrease (each is its arrival,
// or the end of the packet before it on a rated path, plus the delay), so the queue is a ring
// in order of due time and the thread sleeps until the head's.
class DelayedPath::Direction {
public:
    // At least one slot is made even for `queue_packets` 0, since ring indexes are taken modulo
    // the slot count. Slots lie in one block allocated here: an MTU of 1500 gives 1564 bytes a
    // slot, about 12.8 MB for 8192 of them.
    Direction(int from, int to, const PathOptions& options, std::uint32_t seed)
        : from_(from),
          to_(to),
          wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          slot_bytes_(static_cast<std::size_t>(options.mtu) + 64),
          storage_(slot_bytes_ * std::max<std::size_t>(options.queue_packets, 1)),
          slots_(std::max<std::size_t>(options.queue_packets, 1)),
          scratch_(slot_bytes_),
          loss_(options.loss),
          rate_(options.rate),
          random_(seed) {
        delay_us_ = options.delay.count();
        if (!wake_) throw std::runtime_error("eventfd failed");
        // Started last, when the members it reads are set. It captures `this`, so the object must
        // stay at its address.
        thread_ = std::thread([this] { run(); });
    }
    ~Direction() { stop(); }
    Direction(const Direction&) = delete;
    Direction& operator=(const Direction&) = delete;

    // The eventfd wakes the thread even from a wait without a timeout. Packets still in the ring
    // are dropped and appear in no counter. After the join the thread is not joinable, so a second
    // call returns at once.
    void stop() {
        if (!thread_.joinable()) return;
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }

    std::atomic<std::int64_t> delay_us_{0};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> lost_{0};
    std::atomic<std::uint64_t> overflowed_{0};

private:
    struct Slot {
        std::size_t size = 0;
        Clock::time_point due{};
    };

    std::uint8_t* data(std::size_t slot) { return storage_.data() + slot * slot_bytes_; }

    void run() {
        for (;;) {
            timespec wait{};
            timespec* timeout = nullptr;
            if (count_ > 0) {
                // An overdue head gives a negative difference, which ppoll() would refuse as
                // invalid; the floor of zero makes it poll without sleeping.
                const auto left = std::max(slots_[head_].due - Clock::now(), Clock::duration{});
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
                timeout = &wait;
            }
            pollfd fds[2] = {{from_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            // After a signal `revents` still holds the zeros set above, so the round goes on to
            // send_due() and then waits again.
            if (::ppoll(fds, 2, timeout, nullptr) < 0 && errno != EINTR) return;
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
            if ((fds[0].revents & POLLIN) != 0) take();
            send_due();
        }
    }

    // Reads up to a batch of packets, all stamped with one arrival time.
    void take() {
        const auto now = Clock::now();
        const auto delay = std::chrono::microseconds(delay_us_.load());
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        for (int i = 0; i < read_batch; ++i) {
            // In a full ring `tail` equals `head_`, and reading there would overwrite the oldest
            // held packet. The scratch buffer takes the bytes instead, so the device is still
            // drained and the packet is counted as dropped.
            const bool full = count_ == slots_.size();
            const std::size_t tail = (head_ + count_) % slots_.size();
            std::uint8_t* into = full ? scratch_.data() : data(tail);
            const ssize_t n = ::read(from_, into, slot_bytes_);
            if (n <= 0) return;
            if (loss_ > 0 && chance(random_) < loss_) {
                ++lost_;
                continue;
            }
            if (full) {
                ++overflowed_;
                continue;
            }
            auto leaves = now;
            if (rate_ > 0) {
                // A packet starts when the path is free, or now if that is later, and takes n /
                // rate seconds. At 1'500'000 bytes per second two packets of 1500 bytes read
                // together leave after 1 ms and 2 ms; a delay of 10 ms makes them due at 11 ms and
                // 12 ms. Lost and overflowed packets take no time on the path.
                free_at_ = std::max(free_at_, now) +
                           std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(static_cast<double>(n) / rate_));
                leaves = free_at_;
            }
            // A delay made shorter meanwhile must not let this one pass the packets before it.
            auto due = leaves + delay;
            if (count_ > 0) {
                // The size is added first so that the unsigned index cannot wrap below zero: with
                // 4 slots, the one before slot 0 is (0 + 4 - 1) % 4 = 3.
                const std::size_t before = (tail + slots_.size() - 1) % slots_.size();
                due = std::max(due, slots_[before].due);
            }
            slots_[tail] = {static_cast<std::size_t>(n), due};
            ++count_;
        }
    }

    // A refused write is not retried: the packet is counted and its slot freed, as otherwise the
    // head would hold up those behind it.
    void send_due() {
        const auto now = Clock::now();
        while (count_ > 0 && slots_[head_].due <= now) {
            if (::write(to_, data(head_), slots_[head_].size) < 0) {
                ++overflowed_;
            } else {
                ++forwarded_;
            }
            head_ = (head_ + 1) % slots_.size();
            --count_;
        }
    }

    int from_;
    int to_;
    sys::UniqueFd wake_;
    std::size_t slot_bytes_;
    std::vector<std::uint8_t> storage_;
    std::vector<Slot> slots_;
    std::vector<std::uint8_t> scratch_;
    // The oldest held packet; the `count_` slots from here on, modulo the ring size, are in use.
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    double loss_;
    double rate_;
    std::mt19937 random_;
    Clock::time_point free_at_{};
    std::thread thread_;
};

std::unique_ptr<DelayedPath> DelayedPath::create(const NetNamespace& a, const NetNamespace& b,
                                                 const PathOptions& options) {
    std::unique_ptr<DelayedPath> path(new DelayedPath());
    path->device_a_ = make_device(a, address_a(), options.mtu);
    path->device_b_ = make_device(b, address_b(), options.mtu);
    if (!path->device_a_ || !path->device_b_) return nullptr;
    // The seeds differ by one so that the two directions draw their losses from different
    // sequences.
    path->a_to_b_ = std::make_unique<Direction>(path->device_a_.get(), path->device_b_.get(),
                                                options, options.seed);
    path->b_to_a_ = std::make_unique<Direction>(path->device_b_.get(), path->device_a_.get(),
                                                options, options.seed + 1);
    return path;
}

DelayedPath::~DelayedPath() { stop(); }

void DelayedPath::set_delay(std::chrono::microseconds delay) {
    a_to_b_->delay_us_ = delay.count();
    b_to_a_->delay_us_ = delay.count();
}

// The counters are read one by one while the forwarders run, so the sums are no snapshot of one
// instant. After stop() they are final.
PathCounts DelayedPath::counts() const {
    PathCounts counts;
    for (const auto* way : {a_to_b_.get(), b_to_a_.get()}) {
        counts.forwarded += way->forwarded_;
        counts.lost += way->lost_;
        counts.overflowed += way->overflowed_;
    }
    return counts;
}

void DelayedPath::stop() {
    if (a_to_b_) a_to_b_->stop();
    if (b_to_a_) b_to_a_->stop();
}

RelayedTransfer relay_transfer(const NetNamespace& relay, const std::string& relay_address,
                               const NetNamespace& ends, std::size_t bytes) {
    auto [from_writer, writer_port] = relay.run([&] { return listen_on(relay_address); });
    auto [to_reader, reader_port] = relay.run([&] { return listen_on(relay_address); });
    RelayedTransfer result;
    // connect() completes once the listener has queued the connection, so one thread can connect
    // first and accept afterwards. Only the reader's connect is timed.
    const sys::UniqueFd reader = ends.run([&] {
        const auto start = Clock::now();
        auto fd = connect_to(relay_address, reader_port);
        result.connect_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        return fd;
    });
    const sys::UniqueFd relay_out = accept_one(to_reader.get());
    const sys::UniqueFd writer = ends.run([&] { return connect_to(relay_address, writer_port); });
    const sys::UniqueFd relay_in = accept_one(from_writer.get());

    const auto start = Clock::now();
    // Both threads are declared after the sockets, so they are joined before the sockets close.
    // The end travels down the chain: the sender shuts its side, the copier reads 0 and shuts
    // `relay_out`, and the reader below reads 0.
    std::jthread copier([&] {
        std::vector<std::uint8_t> buffer(256 * 1024);
        for (;;) {
            const ssize_t n = ::read(relay_in.get(), buffer.data(), buffer.size());
            if (n <= 0) break;
            for (ssize_t sent = 0; sent < n;) {
                const ssize_t m = ::write(relay_out.get(), buffer.data() + sent,
                                          static_cast<std::size_t>(n - sent));
                if (m <= 0) break;
                sent += m;
            }
        }
        ::shutdown(relay_out.get(), SHUT_WR);
    });
    std::jthread sender([&] {
        std::vector<std::uint8_t> block(64 * 1024);
        for (std::size_t offset = 0; offset < bytes;) {
            const std::size_t n = std::min(block.size(), bytes - offset);
            for (std::size_t i = 0; i < n; ++i) block[i] = pattern_at(offset + i);
            const ssize_t m = ::write(writer.get(), block.data(), n);
            if (m <= 0) break;
            offset += static_cast<std::size_t>(m);
        }
        ::shutdown(writer.get(), SHUT_WR);
    });
    std::vector<std::uint8_t> buffer(256 * 1024);
    // Starts at `start`, so a transfer that delivers nothing lasts 0 seconds.
    auto last = start;
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // The expected byte follows from the position in the whole stream, so one missing byte
            // makes nearly all later ones count as wrong.
            result.intact += buffer[static_cast<std::size_t>(i)] ==
                             pattern_at(result.received + static_cast<std::size_t>(i));
        }
        result.received += static_cast<std::size_t>(n);
        last = Clock::now();
    }
    result.seconds = std::chrono::duration<double>(last - start).count();
    return result;
}

}  // namespace vesk::testing
