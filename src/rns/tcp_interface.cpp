#include "rns/tcp_interface.h"

#include <fmt/format.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "rns/hdlc.h"
#include "rns/peer_share.h"

namespace vesk::rns {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t read_chunk = largest_read;
// What a reader takes at once while a consumer here drains slower than reads come: what it holds
// unread above the socket says nothing to the sender, so only a pause's worth at the slowest
// pace kept up with (1 KB/s) may wait there.
constexpr std::size_t held_read_chunk = 1024;
// After a failed accept (for example no free descriptor), so the loop does not spin.
constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

void set_user_timeout(int fd, std::chrono::steady_clock::duration timeout) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    const unsigned value = static_cast<unsigned>(std::clamp<long long>(ms, 1, 0x7fffffff));
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value);
}

// Linux fixes the largest window a connection offers from the receive buffer it had at set-up,
// and a buffer set later (which locks it) never raises it: over a long round trip the path would
// carry a small window's worth per round trip. So after each sizing the window may open as far
// as the buffer now holds.
void open_window(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) return;
    ::setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &size, sizeof size);
}

void configure_socket(tcp::socket& socket, std::chrono::steady_clock::duration ack_timeout,
                      std::size_t receive_buffer) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    const int idle = tcp_keepalive_idle_secs;
    const int interval = tcp_keepalive_interval_secs;
    const int probes = tcp_keepalive_probes;
    const int lowat = tcp_notsent_lowat;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    set_user_timeout(fd, ack_timeout);
    if (receive_buffer > 0) {
        const int size = static_cast<int>(std::min<std::size_t>(receive_buffer, 1 << 30));
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) open_window(fd);
    }
}

std::atomic<std::uint64_t> unacknowledged_closes{0};

// How often a connection with data waiting looks at what its peer acknowledged.
constexpr auto ack_check_interval = std::chrono::seconds(1);

// Ends (timed_out) once data waits for the peer and the peer acknowledged nothing for `limit`.
// The kernel's user timeout, set to `limit`, ends a connection whose data goes unacknowledged;
// while the peer's window is closed it counts from the closing, though, and would end a peer
// that answers every window probe. So while nothing is in flight the timeout is kept a whole
// limit (and a check, by which the kernel's first probe may come before this one's look) ahead
// of how long the window has been closed: never below the limit. The probes may then back off to
// lie further apart than the limit: a peer that answered the last one counts as heard, and
// one that vanishes with its window closed is noticed a limit after the first probe it leaves
// unanswered.
asio::awaitable<error_code> watch_acks(tcp::socket& socket,
                                       std::chrono::steady_clock::duration limit) {
    using Clock = std::chrono::steady_clock;
    asio::steady_timer timer(socket.get_executor());
    const int fd = socket.native_handle();
    std::optional<Clock::time_point> waiting_since;  // data waits for the peer
    std::optional<Clock::time_point> closed_since;   // and none of it is in flight
    std::optional<Clock::time_point> answered;       // its window probes answered, last seen
    const auto check = std::min<Clock::duration>(ack_check_interval, limit / 4);
    for (;;) {
        timer.expires_after(check);
        auto [waited] = co_await timer.async_wait(as_tuple_awaitable);
        (void)waited;
        int unacked = 0;  // sent or not
        int unsent = 0;
        tcp_info info{};
        socklen_t length = sizeof info;
        if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) continue;
        if (unacked > 0 && (::ioctl(fd, SIOCOUTQNSD, &unsent) != 0 ||
                            ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)) {
            continue;
        }
        const auto now = Clock::now();
        if (unacked <= 0) {
            waiting_since.reset();
            answered.reset();
            if (closed_since) set_user_timeout(fd, limit);
            closed_since.reset();
            continue;
        }
        if (!waiting_since) waiting_since = now;
        // With nothing in flight the kernel probes the closed window, backing off until the
        // probes may lie further apart than the limit. No probe waiting for its answer is word
        // from the peer: the last one was answered.
        if (unsent >= unacked && info.tcpi_probes == 0) answered = now;
        // An acknowledgement from before the data began to wait says nothing about it.
        const auto heard = std::max({now - std::chrono::milliseconds(info.tcpi_last_ack_recv),
                                     *waiting_since, answered.value_or(*waiting_since)});
        if (now - heard >= limit) co_return asio::error::timed_out;
        // Data in flight does not stop the kernel's clock for a closed window, which may run on
        // from the first closing: while data waits, the grant counts from then and never falls.
        if (unsent >= unacked) {
            if (!closed_since) closed_since = now;
            set_user_timeout(fd, now - *closed_since + limit + check);
        }
    }
}

// Bounds what the kernel keeps unread for one connection by time at the reader's own pace. The
// kernel grows a receive buffer by how fast the reader once took data (a hub, say, takes its
// first megabyte at once into a fresh next hop's queue), so a reader that is later held, or
// slower than its sender, would have megabytes wait unread, and a keep-alive or proof behind
// them as long as they take to read. So the node grows the buffer itself, from the kernel's
// first size on, only as far as tcp_receive_backlog_time at the reader's recent pace, and at
// most twice over each check (four times for a reader that keeps up). It never lowers it: a
// buffer set below what the peer was already allowed to send drops that data, and the
// retransmissions back off until the connection ends.
// Where the system would not let a program set what the pace asks for, the kernel grows it
// again until more than that waits. A buffer the node was told to size is left as it is.
class ReceiveBacklog {
public:
    explicit ReceiveBacklog(int fd) : fd_(fd), since_(std::chrono::steady_clock::now()) {
        int locks = 0;
        int size = 0;
        socklen_t length = sizeof locks;
        if (::getsockopt(fd_, SOL_SOCKET, SO_BUF_LOCK, &locks, &length) != 0 ||
            (locks & receive_lock) != 0 ||
            ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) {
            fd_ = -1;
            return;
        }
        set(size / 2);
    }

    // The reader stops for a consumer without room.
    void held() { held_ = true; }

    // After a read of `bytes`.
    void took(std::size_t bytes) {
        if (fd_ < 0) return;
        taken_ += bytes;
        const auto now = std::chrono::steady_clock::now();
        if (now - since_ < check_interval) return;
        const double seconds = std::chrono::duration<double>(now - since_).count();
        const double taken = static_cast<double>(taken_);
        pace_ += (taken / seconds - pace_) * (1.0 - std::exp(-seconds / pace_horizon));
        // Reads come in bursts as room opens after a hold: a burst must not open the window
        // for seconds' worth, so the pace is the lower of the last check's and a mean over a
        // few seconds, which also forgets at once a reader that was fast and is slow now. A
        // reader that was never held and left nothing waiting took all the window let through:
        // the window, not the reader, set its pace, so the last check's pace holds and the
        // window may open as fast as the path's own ramp asks.
        int unread = 0;
        const bool kept_up = !held_ && ::ioctl(fd_, SIOCINQ, &unread) == 0 &&
                             static_cast<std::size_t>(unread) < largest_read;
        const double pace = kept_up ? taken / seconds : std::min(pace_, taken / seconds);
        const double growth = kept_up ? 4.0 : 2.0;
        held_ = false;
        taken_ = 0;
        since_ = now;
        const double window = std::chrono::duration<double>(tcp_receive_backlog_time).count();
        const double limit = pace * window;
        int size = 0;  // what the kernel keeps, its bookkeeping with the data: twice what is set
        socklen_t length = sizeof size;
        if (::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return;
        const double now_set = size / 2.0;
        if (!sized_) {
            // The kernel sizes it: held as it is once more than the pace's worth waits.
            int waiting = 0;
            if (::ioctl(fd_, SIOCINQ, &waiting) == 0 && waiting > limit) freeze();
            return;
        }
        if (limit > now_set * 33 / 32) set(std::min(limit, growth * now_set));
    }

private:
    static constexpr auto check_interval = std::chrono::milliseconds(250);
    static constexpr double pace_horizon = 2.0;  // seconds
    static constexpr int receive_lock = 2;       // SOCK_RCVBUF_LOCK

    // Holds the buffer at the size the kernel gave it; SO_RCVBUF cannot ask for a size past the
    // system's limit, and would lower it to that.
    void freeze() {
        const int lock = receive_lock;
        if (::setsockopt(fd_, SOL_SOCKET, SO_BUF_LOCK, &lock, sizeof lock) == 0) {
            sized_ = true;
            open_window(fd_);
        }
    }

    void set(double bytes) {
        const int asked = static_cast<int>(std::min<double>(bytes, 1 << 30));
        int got = 0;
        socklen_t length = sizeof got;
        if (asked < most_ && ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked) == 0 &&
            ::getsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &got, &length) == 0) {
            sized_ = true;
            open_window(fd_);
            if (got / 2 >= asked) return;
            most_ = asked;
        }
        if (!sized_) return;
        const int none = 0;
        if (::setsockopt(fd_, SOL_SOCKET, SO_BUF_LOCK, &none, sizeof none) == 0) sized_ = false;
    }

    int fd_;
    std::chrono::steady_clock::time_point since_;
    std::uint64_t taken_ = 0;
    double pace_ = 0;     // bytes per second
    bool sized_ = false;  // the node, not the kernel, sizes the buffer
    bool held_ = false;   // the reader stopped for a consumer since the last check
    int most_ = 1 << 30;  // a size the system would not let this set
};

std::string host_text(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
    return host_text(endpoint.address().to_string(), endpoint.port());
}

std::string ended_text(const error_code& ec, std::chrono::steady_clock::duration ack_timeout) {
    if (ec == asio::error::eof) return "Connection closed by peer";
    if (ec == asio::error::timed_out) {
        return fmt::format("No acknowledgement from the peer for {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(ack_timeout).count());
    }
    return ec.message();
}

// Counts and tells of a connection its peer left unacknowledged; the text of how it ended.
std::string connection_ended(const error_code& ec, const std::string& name,
                             std::chrono::steady_clock::duration ack_timeout,
                             const ShareNotice& notice) {
    std::string text = ended_text(ec, ack_timeout);
    if (ec == asio::error::timed_out) {
        unacknowledged_closes.fetch_add(1, std::memory_order_relaxed);
        if (notice) notice(fmt::format("{}: {}: connection closed", name, text));
    }
    return text;
}

}  // namespace

std::uint64_t tcp_unacknowledged_closes() { return unacknowledged_closes.load(); }

namespace detail {

// True for the exception a cancelled co_await throws, also when both halves of a
// `||` threw it.
static bool is_cancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& e) {
        return is_cancellation(e.first_exception());
    } catch (...) {
        return false;
    }
}

void spawn_on_strand(const asio::any_io_executor& strand, asio::awaitable<void> task,
                     asio::cancellation_slot slot, std::function<void()> on_end) {
    auto done = [on_end = std::move(on_end)](std::exception_ptr error) {
        on_end();
        if (error && !is_cancellation(error)) std::rethrow_exception(error);
    };
    asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, std::move(done)));
}

}  // namespace detail

std::size_t tcp_server_default_places() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
        return tcp_server_min_places;
    }
    return std::max<std::size_t>(tcp_server_min_places,
                                 static_cast<std::size_t>(files.rlim_cur / 2));
}

std::optional<HostPort> parse_host_port(std::string_view text) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace detail {

class TcpOutgoing;

// The queues that pushes made during the read this thread's TCP reader is handling found
// with an idle writer: the reader writes each once, when the read is handled. Null outside.
thread_local std::vector<std::shared_ptr<TcpOutgoing>>* write_batch = nullptr;

// The frames waiting to go out on one connection, already framed, in two lanes (urgent
// frames go ahead of data), and the connection's single writer. push() may come from any
// thread; the writer runs on the connection's strand and writes data in slices cut at frame
// boundaries, so that an urgent frame waits for one slice at most and room opens as the
// queue drains, not only once it is empty.
class TcpOutgoing : public std::enable_shared_from_this<TcpOutgoing> {
public:
    TcpOutgoing(TcpFraming framing, std::size_t max_queued_bytes)
        : framing_(framing), max_queued_bytes_(max_queued_bytes) {}

    bool push(ByteView raw, bool urgent = false) {
        bool wake = false;
        std::optional<asio::any_io_executor> strand;
        {
            std::scoped_lock lock(mutex_);
            if (!open_ || raw.size() > tcp_link_mtu) return false;
            Bytes& lane = urgent ? urgent_ : pending_;
            const std::size_t before = lane.size();
            if (urgent) {
                if (urgent_.size() >= max_urgent_bytes) return false;
            } else if (queued_locked() >= hard_bound()) {
                return false;
            }
            if (framing_ == TcpFraming::Kiss) {
                kiss::append_frame(raw, lane);
            } else {
                hdlc::append_frame(raw, lane);
            }
            if (!urgent) {
                data_queued_ += pending_.size() - before;
                if (pending_.size() - cut_start_ >= write_slice) {
                    cuts_.push_back(pending_.size());
                    cut_start_ = pending_.size();
                }
            }
            if (writer_idle_) {
                // A reader passing on what one read brought writes once, when the read is
                // done; anyone else writes at once. Either way without waking the writer.
                if (write_batch != nullptr) {
                    if (!in_batch_) {
                        in_batch_ = true;
                        write_batch->push_back(shared_from_this());
                    }
                } else {
                    // Sends that follow each other closely go to the writer, which takes
                    // all that came meanwhile in one write.
                    const auto now = std::chrono::steady_clock::now();
                    if (now - last_direct_write_ < direct_write_gap) {
                        writer_idle_ = false;
                        wake = true;
                    } else {
                        last_direct_write_ = now;
                        wake = !write_now_locked();
                    }
                }
            }
            if (wake) strand = strand_;
        }
        if (wake) wake_writer(strand);
        return true;
    }

    // Writes what a reader's batch left queued, or hands it to the writer.
    void flush_batch() {
        std::optional<asio::any_io_executor> strand;
        {
            std::scoped_lock lock(mutex_);
            in_batch_ = false;
            if (writer_idle_ && open_ && !write_now_locked()) strand = strand_;
        }
        wake_writer(strand);
    }

    void open(const asio::any_io_executor& strand) {
        std::scoped_lock lock(mutex_);
        open_ = true;
        writer_idle_ = false;
        strand_ = strand;
    }

    void close() {
        std::shared_ptr<Latch> room;
        {
            std::scoped_lock lock(mutex_);
            if (open_) {
                // Thrown away unsent: counted as gone, so the counters of a new connection
                // compare with the old marks, and the reset says it never reached the peer.
                data_written_ += pending_.size() + unwritten_;
                ++resets_;
            }
            open_ = false;
            Bytes().swap(pending_);
            Bytes().swap(urgent_);
            cuts_.clear();
            cut_start_ = 0;
            head_ = 0;
            unwritten_ = 0;
            dropped_batch_ = true;
            room = std::move(room_);
        }
        // Whoever waits for room learns at once that nothing goes out any more.
        if (room) room->open();
    }

    // Room means room for one more frame of the largest size below the bound; send() takes up
    // to twice the bound, so that a read that ends up over the bound loses nothing.
    std::shared_ptr<Latch> room() {
        std::scoped_lock lock(mutex_);
        if (!open_ || has_room_locked()) return nullptr;
        if (!room_) room_ = std::make_shared<Latch>();
        return room_;
    }

    bool is_open() const {
        std::scoped_lock lock(mutex_);
        return open_;
    }

    SendCounters counters() const {
        std::scoped_lock lock(mutex_);
        SendCounters counters{data_queued_, data_written_, data_written_, resets_};
        int unsent = 0;
        // Urgent bytes may be among those the socket still holds: all of them count as data.
        if (fd_ >= 0 && ::ioctl(fd_, SIOCOUTQ, &unsent) == 0 && unsent > 0) {
            counters.delivered -= std::min<std::uint64_t>(counters.delivered, unsent);
        } else if (fd_ < 0) {
            counters.delivered = counters.left;
        }
        return counters;
    }

    // Moves as the writer hands data to the socket or the peer acknowledges what the socket
    // holds: a slow peer's queue drains in slices, but its socket's queue falls with every
    // acknowledgement.
    std::uint64_t drained() const {
        std::scoped_lock lock(mutex_);
        int unacknowledged = 0;
        if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
        return (data_written_ << 32) ^ static_cast<std::uint32_t>(unacknowledged);
    }

    std::atomic<bool>& reading_held() { return reading_held_; }
    bool is_reading_held() const { return reading_held_.load(); }

    // Ends with the write error, or when the queue is closed.
    asio::awaitable<error_code> write_loop(tcp::socket& socket);

private:
    // Small, so that an urgent frame waits little behind data the socket takes slowly.
    static constexpr std::size_t write_slice = 16 * 1024;
    // A send this soon after the last one written at once is left to the writer.
    static constexpr auto direct_write_gap = std::chrono::microseconds(20);
    static constexpr std::size_t max_urgent_bytes = 256 * 1024;
    // A frame of tcp_link_mtu bytes, every byte escaped, and its flags.
    static constexpr std::size_t largest_frame = 2 * tcp_link_mtu + 2;

    std::size_t queued_locked() const { return pending_.size() + unwritten_; }

    // With the writer idle: writes both lanes (urgent first) to the socket without blocking.
    // False when something is left that the writer must take (the socket is full, failed, or
    // the writer is not running); the writer is then no longer idle.
    bool write_now_locked() {
        if (fd_ < 0 || !write_lane_locked(urgent_) || !write_lane_locked(pending_)) {
            writer_idle_ = false;
            return false;
        }
        return true;
    }

    // True when the lane went out whole.
    bool write_lane_locked(Bytes& lane) {
        const bool data = &lane == &pending_;
        std::size_t written = 0;
        while (written < lane.size()) {
            const ssize_t n = ::send(fd_, lane.data() + written, lane.size() - written,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // full or failed: the writer finds out which
            written += static_cast<std::size_t>(n);
        }
        if (data) {
            data_written_ += written;
            if (written == lane.size()) {
                cuts_.clear();
                cut_start_ = 0;
            } else {
                // Cuts are offsets into the lane, which now starts `written` later, perhaps
                // inside a frame: the rest of that frame goes before any urgent one.
                const std::size_t end = frame_end(lane, written);
                std::erase_if(cuts_, [end](std::size_t cut) { return cut <= end; });
                for (auto& cut : cuts_) cut -= written;
                head_ = end - written;
                if (head_ > 0) cuts_.insert(cuts_.begin(), head_);
                cut_start_ = cut_start_ > written ? cut_start_ - written : 0;
            }
            if (room_ && written > 0 && has_room_locked()) {
                // Latch::open takes only its own lock, so it may open under ours.
                room_->open();
                room_.reset();
            }
        }
        lane.erase(lane.begin(), lane.begin() + static_cast<std::ptrdiff_t>(written));
        return lane.empty();
    }

    // Where the frame that `at` falls in ends; `at` itself at a frame boundary. The lane starts
    // at one, and every frame opens and closes with the delimiter, which never occurs inside.
    std::size_t frame_end(const Bytes& lane, std::size_t at) const {
        const std::uint8_t delimiter = framing_ == TcpFraming::Kiss ? kiss::fend : hdlc::flag;
        const auto from = lane.begin() + static_cast<std::ptrdiff_t>(at);
        if (std::count(lane.begin(), from, delimiter) % 2 == 0) return at;
        return static_cast<std::size_t>(std::find(from, lane.end(), delimiter) - lane.begin()) + 1;
    }

    // Called with the strand that push() or flush_batch() read under the lock.
    void wake_writer(const std::optional<asio::any_io_executor>& strand) {
        if (!strand) return;
        auto wake = [self = shared_from_this()] {
            if (self->wake_timer_) self->wake_timer_->cancel();
        };
        asio::post(*strand, std::move(wake));
    }
    std::size_t hard_bound() const { return 2 * max_queued_bytes_; }
    bool has_room_locked() const {
        return queued_locked() + largest_frame <= std::max(max_queued_bytes_, largest_frame);
    }

    const TcpFraming framing_;
    const std::size_t max_queued_bytes_;

    mutable std::mutex mutex_;
    Bytes pending_;
    std::vector<std::size_t> cuts_;  // frame ends in pending_ where a slice may stop
    std::size_t cut_start_ = 0;
    Bytes urgent_;
    std::size_t unwritten_ = 0;   // of the batch the writer took
    bool dropped_batch_ = false;  // close() threw the writer's batch away
    std::uint64_t data_queued_ = 0;
    std::uint64_t data_written_ = 0;
    std::uint64_t resets_ = 0;
    int fd_ = -1;                  // the writer's socket while it runs
    std::shared_ptr<Latch> room_;  // opened once has_room_locked()
    bool open_ = false;
    bool writer_idle_ = false;
    bool in_batch_ = false;  // in the batch of a reader's read
    std::chrono::steady_clock::time_point last_direct_write_{};
    std::size_t head_ = 0;  // bytes at the front of pending_ that end a frame begun on the wire
    std::optional<asio::any_io_executor> strand_;
    std::atomic<bool> reading_held_{false};

    // The idle writer waits on this timer; a wake cancels the wait. Strand only.
    asio::steady_timer* wake_timer_ = nullptr;
};

asio::awaitable<error_code> TcpOutgoing::write_loop(tcp::socket& socket) {
    asio::steady_timer timer(socket.get_executor(), asio::steady_timer::time_point::max());
    wake_timer_ = &timer;
    {
        std::scoped_lock lock(mutex_);
        fd_ = socket.native_handle();
        dropped_batch_ = false;
    }
    struct Forget {
        TcpOutgoing* self;
        ~Forget() {
            self->wake_timer_ = nullptr;
            std::scoped_lock lock(self->mutex_);
            self->fd_ = -1;
        }
    } forget{this};

    Bytes batch;
    std::vector<std::size_t> cuts;
    std::size_t offset = 0;  // of batch, written
    std::size_t next_cut = 0;
    Bytes urgent;
    for (;;) {
        std::size_t slice = 0;
        {
            std::scoped_lock lock(mutex_);
            if (!open_) co_return error_code{};
            if (dropped_batch_) {
                batch.clear();
                offset = 0;
                dropped_batch_ = false;
            }
            if (!urgent_.empty() && head_ == 0) {
                urgent.swap(urgent_);
            } else {
                if (offset == batch.size() && !pending_.empty()) {
                    batch.clear();
                    batch.swap(pending_);
                    cuts.clear();
                    cuts.swap(cuts_);
                    cut_start_ = 0;
                    head_ = 0;  // the batch's first slice ends it
                    offset = 0;
                    next_cut = 0;
                    unwritten_ = batch.size();
                }
                if (offset == batch.size()) {
                    writer_idle_ = true;
                } else {
                    while (next_cut < cuts.size() && cuts[next_cut] <= offset) ++next_cut;
                    const std::size_t end = next_cut < cuts.size() ? cuts[next_cut] : batch.size();
                    slice = end - offset;
                }
            }
        }
        if (!urgent.empty()) {
            auto [ec, written] =
                co_await asio::async_write(socket, asio::buffer(urgent), as_tuple_awaitable);
            (void)written;
            if (ec) co_return ec;
            urgent.clear();
            continue;
        }
        if (slice == 0) {
            auto [woken] = co_await timer.async_wait(as_tuple_awaitable);
            (void)woken;
            continue;
        }
        auto [ec, written] = co_await asio::async_write(
            socket, asio::buffer(batch.data() + offset, slice), as_tuple_awaitable);
        (void)written;
        if (ec) co_return ec;
        offset += slice;
        std::shared_ptr<Latch> room;
        {
            std::scoped_lock lock(mutex_);
            if (dropped_batch_) continue;  // closed while writing: counted there
            unwritten_ -= std::min(unwritten_, slice);
            data_written_ += slice;
            if (room_ && has_room_locked()) room = std::move(room_);
        }
        if (room) room->open();
    }
}

}  // namespace detail

namespace {

// Delivers one frame; collects what its consumers asked of the reader into the asks given.
using FrameSink = std::function<void(Bytes, DeliveryAsks&)>;

// Frames delivered while one lives have their writes batched (see write_batch); its end sends
// what they queued, one write per connection, and must come before the reader waits.
// `due` is the reader's own list, kept between reads so that a batch allocates nothing.
class WriteBatch {
public:
    using Due = std::vector<std::shared_ptr<detail::TcpOutgoing>>;
    explicit WriteBatch(Due& due) : due_(due), outer_(std::exchange(detail::write_batch, &due)) {}
    ~WriteBatch() {
        detail::write_batch = outer_;
        for (auto& outgoing : due_) outgoing->flush_batch();
        due_.clear();
    }
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;

private:
    Due& due_;
    Due* outer_;
};

// Hands each frame of `frames` to `sink` with the writes batched; stops early, at the frame
// after which a consumer here asked the reader to wait. Returns the frames handed on.
std::size_t deliver_frames(std::vector<Bytes>& frames, std::size_t from, const FrameSink& sink,
                           DeliveryAsks& asks, ReadHolds& holds, WriteBatch::Due& due) {
    // No co_await in here: the batch belongs to this thread while it lives.
    WriteBatch batch(due);
    std::size_t at = from;
    while (at < frames.size()) {
        sink(std::move(frames[at++]), asks);
        holds.add(std::move(asks));
        // A consumer here stops the rest of the read too: the socket is not read meanwhile,
        // so TCP slows the sender down. Forwarded frames of the read are passed on first, so
        // the reader knows whether it brings packets for others too.
        if (holds.must_stop()) break;
    }
    return at - from;
}

// What one read takes from a socket goes here: one buffer per I/O thread, used only between a
// read and the deframing of what it brought (no co_await between), so that a connection
// that waits for input holds no read buffer of its own.
std::vector<std::uint8_t>& thread_read_buffer() {
    thread_local std::vector<std::uint8_t> buffer(read_chunk);
    return buffer;
}

// The most one read takes. A receive buffer the node was told to size (a small board's) is read
// an eighth of it at a time, so that what waits above the socket, where the sender sees nothing
// of the reader's pace, stays small beside what the socket tells.
std::size_t read_size(int fd) {
    int locks = 0;
    int size = 0;
    socklen_t length = sizeof locks;
    if (::getsockopt(fd, SOL_SOCKET, SO_BUF_LOCK, &locks, &length) != 0 || (locks & 2) == 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size <= 0) {
        return read_chunk;
    }
    // The kernel reports twice what was set.
    return std::clamp<std::size_t>(static_cast<std::size_t>(size) / 16, held_read_chunk,
                                   read_chunk);
}

asio::awaitable<error_code> read_loop(tcp::socket& socket, TcpFraming framing,
                                      const FrameSink& sink, std::size_t max_frame,
                                      std::atomic<bool>& held) {
    HdlcDeframer hdlc_deframer(max_frame);
    KissDeframer kiss_deframer(max_frame);
    std::vector<Bytes> frames;
    DeliveryAsks asks;
    WriteBatch::Due due;
    ReadHolds holds;
    // Before the node sizes the buffer itself: only a size it was told to set counts here.
    const std::size_t most = read_size(socket.native_handle());
    ReceiveBacklog backlog(socket.native_handle());
    {
        error_code failed;
        socket.non_blocking(true, failed);
        if (failed) co_return failed;
    }
    // When a read last stopped for a consumer here. One that drains slower than reads come
    // catches up now and then, and a full read after that would put seconds of it above the
    // socket again: reads stay small until a pause passed without a stop.
    std::chrono::steady_clock::time_point stopped_at{};
    for (;;) {
        // Read first, wait only when nothing is there: the wait then ends with the next data.
        auto& buffer = thread_read_buffer();
        error_code ec;
        const bool slow_consumer = std::chrono::steady_clock::now() - stopped_at < read_pause;
        const std::size_t asked = slow_consumer ? held_read_chunk : most;
        const std::size_t n = socket.read_some(asio::buffer(buffer.data(), asked), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [waited] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple_awaitable);
            if (waited) co_return waited;
            continue;
        }
        if (ec) co_return ec;
        backlog.took(n);
        ByteView chunk(buffer.data(), n);
        if (framing == TcpFraming::Kiss) {
            kiss_deframer.feed(chunk, frames);
        } else {
            hdlc_deframer.feed(chunk, frames);
        }
        for (std::size_t at = 0; at < frames.size();) {
            at += deliver_frames(frames, at, sink, asks, holds, due);
            if (holds.must_stop()) {
                // What a read takes beyond what such a consumer takes waits above the socket,
                // where the sender sees nothing of the reader's pace.
                stopped_at = std::chrono::steady_clock::now();
                backlog.held();
                co_await holds.wait(held);
            }
        }
        frames.clear();
        if (!holds.empty()) {
            backlog.held();
            co_await holds.wait(held);
        }
        holds.read_done();
        // A full read may have more behind it: the other connections of this thread go first.
        if (n == asked) co_await asio::post(socket.get_executor(), asio::use_awaitable);
    }
}

// Runs one connected socket until either direction fails or the peer acknowledges nothing
// for `ack_timeout`; the rest is then cancelled.
asio::awaitable<error_code> run_connection(tcp::socket& socket, detail::TcpOutgoing& outgoing,
                                           TcpFraming framing, const FrameSink& sink,
                                           std::chrono::steady_clock::duration ack_timeout,
                                           std::size_t max_frame = tcp_max_frame) {
    using namespace asio::experimental::awaitable_operators;
    auto ended = co_await (read_loop(socket, framing, sink, max_frame, outgoing.reading_held()) ||
                           outgoing.write_loop(socket) || watch_acks(socket, ack_timeout));
    co_return std::visit([](const error_code& ec) { return ec; }, ended);
}

}  // namespace

// ---- client ----

TcpClientInterface::TcpClientInterface(TcpClientOptions options)
    : options_(std::move(options)),
      outgoing_(
          std::make_shared<detail::TcpOutgoing>(options_.framing, options_.max_queued_bytes)) {}

TcpClientInterface::~TcpClientInterface() = default;

std::string TcpClientInterface::name() const {
    return fmt::format("TCPInterface[Client/{}]", host_text(options_.host, options_.port));
}

bool TcpClientInterface::is_online() const { return outgoing_->is_open(); }

bool TcpClientInterface::send(Bytes raw) { return outgoing_->push(raw); }

bool TcpClientInterface::send_urgent(Bytes raw) { return outgoing_->push(raw, true); }

bool TcpClientInterface::send_copy(ByteView raw, bool urgent) {
    return outgoing_->push(raw, urgent);
}

std::optional<SendCounters> TcpClientInterface::send_counters() const {
    return outgoing_->counters();
}

bool TcpClientInterface::is_reading_held() const { return outgoing_->is_reading_held(); }

std::shared_ptr<Latch> TcpClientInterface::room() { return outgoing_->room(); }

std::optional<std::uint64_t> TcpClientInterface::drained() const { return outgoing_->drained(); }

std::string TcpClientInterface::last_error() const {
    std::scoped_lock lock(mutex_);
    return last_error_;
}

void TcpClientInterface::set_last_error(std::string text) {
    std::scoped_lock lock(mutex_);
    last_error_ = std::move(text);
}

void TcpClientInterface::start(const asio::any_io_executor& executor) {
    asio::any_io_executor strand;
    {
        std::scoped_lock lock(mutex_);
        if (started_) return;
        started_ = true;
        strand = asio::make_strand(executor);
        strand_ = strand;
        resolver_.emplace(strand);
    }
    auto self = std::static_pointer_cast<TcpClientInterface>(shared_from_this());
    auto launch = [self, strand] {
        auto on_end = [self] { self->outgoing_->close(); };
        detail::spawn_on_strand(strand, self->run(), self->cancel_.slot(), std::move(on_end));
    };
    asio::post(strand, std::move(launch));
}

void TcpClientInterface::stop() {
    std::optional<asio::any_io_executor> strand;
    {
        std::scoped_lock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        strand = strand_;
    }
    outgoing_->close();
    if (!strand) return;
    auto self = std::static_pointer_cast<TcpClientInterface>(shared_from_this());
    auto cancel = [self] {
        self->cancel_.emit(asio::cancellation_type::terminal);
        // Name resolution does not take part in per-operation cancellation.
        if (self->resolver_) self->resolver_->cancel();
    };
    asio::post(*strand, std::move(cancel));
}

asio::awaitable<error_code> TcpClientInterface::connect(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    auto [resolve_error, endpoints] = co_await resolver_->async_resolve(
        options_.host, std::to_string(options_.port), as_tuple_awaitable);
    if (resolve_error) co_return resolve_error;

    asio::steady_timer timer(socket.get_executor(), options_.connect_timeout);
    if (!options_.local_address.empty()) {
        // Bound before connecting, to the first address of the same family.
        error_code ec;
        const auto local = asio::ip::make_address(options_.local_address, ec);
        if (ec) co_return ec;
        auto entry = std::find_if(endpoints.begin(), endpoints.end(), [&](const auto& e) {
            return e.endpoint().address().is_v4() == local.is_v4();
        });
        if (entry == endpoints.end()) co_return asio::error::address_family_not_supported;
        socket.open(entry->endpoint().protocol(), ec);
        if (!ec) socket.bind(tcp::endpoint(local, 0), ec);
        if (ec) co_return ec;
        auto outcome = co_await (socket.async_connect(entry->endpoint(), as_tuple_awaitable) ||
                                 timer.async_wait(as_tuple_awaitable));
        if (outcome.index() == 1) co_return asio::error::timed_out;
        co_return std::get<0>(std::get<0>(outcome));
    }
    auto outcome = co_await (asio::async_connect(socket, endpoints, as_tuple_awaitable) ||
                             timer.async_wait(as_tuple_awaitable));
    if (outcome.index() == 1) co_return asio::error::timed_out;
    co_return std::get<0>(std::get<0>(outcome));
}

asio::awaitable<void> TcpClientInterface::run() {
    auto executor = co_await asio::this_coro::executor;
    const FrameSink sink = [this](Bytes raw, DeliveryAsks& asks) {
        deliver_holding(std::move(raw), asks);
    };
    auto wait = options_.reconnect_wait;
    for (;;) {
        {
            std::scoped_lock lock(mutex_);
            if (stopped_) co_return;
        }
        tcp::socket socket(executor);
        auto failed = co_await connect(socket);
        if (failed) {
            set_last_error(fmt::format("Could not connect to {}: {}",
                                       host_text(options_.host, options_.port), failed.message()));
            asio::steady_timer pause(executor, wait);
            auto [paused] = co_await pause.async_wait(as_tuple_awaitable);
            (void)paused;
            wait =
                std::min(wait * 2, std::max(options_.reconnect_wait_max, options_.reconnect_wait));
            continue;
        }
        configure_socket(socket, options_.ack_timeout, options_.receive_buffer);
        wait = options_.reconnect_wait;
        {
            // A stop() that came while connecting has closed the queue already.
            std::scoped_lock lock(mutex_);
            if (stopped_) co_return;
            outgoing_->open(executor);
        }
        auto ended = co_await run_connection(socket, *outgoing_, options_.framing, sink,
                                             options_.ack_timeout);
        outgoing_->close();
        set_last_error(connection_ended(ended, name(), options_.ack_timeout, options_.ended));
        error_code ignored;
        socket.close(ignored);

        asio::steady_timer pause(executor, options_.reconnect_wait);
        auto [paused] = co_await pause.async_wait(as_tuple_awaitable);
        (void)paused;
    }
}

// ---- server ----

// One accepted connection: online from the start, never reconnects.
class TcpServerInterface::Peer final : public Interface {
public:
    Peer(tcp::socket socket, std::string name, asio::ip::address from,
         const TcpServerOptions& options, std::weak_ptr<TcpServerInterface> server)
        : socket_(std::move(socket)),
          name_(std::move(name)),
          from_(std::move(from)),
          idle_timeout_(options.idle_timeout),
          max_frame_(options.max_frame),
          ack_timeout_(options.ack_timeout),
          ended_notice_(options.ended),
          outgoing_(
              std::make_shared<detail::TcpOutgoing>(TcpFraming::Hdlc, options.max_queued_bytes)),
          server_(std::move(server)) {
        outgoing_->open(socket_.get_executor());
    }

    std::string name() const override { return name_; }
    std::size_t hw_mtu() const override { return tcp_link_mtu; }
    std::uint64_t bitrate() const override { return tcp_bitrate; }
    bool is_online() const override { return outgoing_->is_open(); }
    bool send(Bytes raw) override { return outgoing_->push(raw); }
    bool send_urgent(Bytes raw) override { return outgoing_->push(raw, true); }
    bool send_copy(ByteView raw, bool urgent) override { return outgoing_->push(raw, urgent); }
    std::shared_ptr<Latch> room() override { return outgoing_->room(); }
    std::optional<SendCounters> send_counters() const override { return outgoing_->counters(); }
    std::optional<std::uint64_t> drained() const override { return outgoing_->drained(); }
    bool is_reading_held() const override { return outgoing_->is_reading_held(); }
    std::string remote_address() const override { return from_.to_string(); }
    void heard_packet() override {
        last_active_.store(std::chrono::steady_clock::now());
        useful_.store(true);
    }
    std::chrono::steady_clock::time_point last_active() const { return last_active_.load(); }
    std::chrono::steady_clock::time_point connected_at() const { return connected_at_; }
    // Whether it ever sent a packet that did useful work.
    bool useful() const { return useful_.load(); }
    const asio::ip::address& address() const { return from_; }

    void start(const asio::any_io_executor&) override {
        {
            std::scoped_lock lock(mutex_);
            if (started_) return;
            started_ = true;
        }
        auto self = std::static_pointer_cast<Peer>(shared_from_this());
        auto strand = socket_.get_executor();
        auto launch = [self, strand] {
            auto on_end = [self] { self->finished(); };
            detail::spawn_on_strand(strand, self->run(), self->cancel_.slot(), std::move(on_end));
        };
        asio::post(strand, std::move(launch));
    }

    void stop() override {
        bool started = false;
        {
            std::scoped_lock lock(mutex_);
            if (stopped_) return;
            stopped_ = true;
            started = started_;
        }
        outgoing_->close();
        if (!started) return;
        auto self = std::static_pointer_cast<Peer>(shared_from_this());
        auto cancel = [self] { self->cancel_.emit(asio::cancellation_type::terminal); };
        asio::post(socket_.get_executor(), std::move(cancel));
    }

private:
    asio::awaitable<void> run();
    // Ends once no frame has completed for idle_timeout_.
    asio::awaitable<void> watch_idle();

    // On the strand, once, however the connection ended.
    void finished() {
        outgoing_->close();
        error_code ignored;
        socket_.close(ignored);
        if (auto server = server_.lock()) server->remove_peer(this, from_);
        announce_detached();
    }

    tcp::socket socket_;
    const std::string name_;
    const asio::ip::address from_;
    const std::chrono::steady_clock::duration idle_timeout_;
    const std::size_t max_frame_;
    const std::chrono::steady_clock::duration ack_timeout_;
    const ShareNotice ended_notice_;
    const std::chrono::steady_clock::time_point connected_at_ = std::chrono::steady_clock::now();
    std::atomic<std::chrono::steady_clock::time_point> last_active_{connected_at_};
    std::atomic<bool> useful_{false};
    const std::shared_ptr<detail::TcpOutgoing> outgoing_;
    const std::weak_ptr<TcpServerInterface> server_;

    std::mutex mutex_;
    bool started_ = false;
    bool stopped_ = false;
    asio::cancellation_signal cancel_;  // strand only
};

asio::awaitable<void> TcpServerInterface::Peer::run() {
    {
        std::scoped_lock lock(mutex_);
        if (stopped_) co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    // Only a packet the transport wants counts as activity (heard_packet), not any frame.
    const FrameSink sink = [this](Bytes raw, DeliveryAsks& asks) {
        deliver_holding(std::move(raw), asks);
    };
    auto ended = co_await (
        run_connection(socket_, *outgoing_, TcpFraming::Hdlc, sink, ack_timeout_, max_frame_) ||
        watch_idle());
    if (ended.index() == 1) {
        if (auto server = server_.lock()) server->count_idle_close();
    } else {
        (void)connection_ended(std::get<0>(ended), name_, ack_timeout_, ended_notice_);
    }
}

asio::awaitable<void> TcpServerInterface::Peer::watch_idle() {
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
        const auto deadline = last_active_.load() + idle_timeout_;
        if (std::chrono::steady_clock::now() >= deadline) co_return;
        timer.expires_at(deadline);
        auto [waited] = co_await timer.async_wait(as_tuple_awaitable);
        (void)waited;
    }
}

TcpServerInterface::TcpServerInterface(TcpServerOptions options)
    : options_(std::move(options)),
      max_peers_(options_.max_peers != 0 ? options_.max_peers : tcp_server_default_places()) {}

TcpServerInterface::~TcpServerInterface() = default;

std::string TcpServerInterface::name() const {
    std::scoped_lock lock(mutex_);
    auto port = local_port_ != 0 ? local_port_ : options_.listen_port;
    return fmt::format("TCPServerInterface[{}]", host_text(options_.listen_ip, port));
}

bool TcpServerInterface::is_online() const {
    std::scoped_lock lock(mutex_);
    return listening_;
}

bool TcpServerInterface::send(Bytes) { return false; }

std::uint16_t TcpServerInterface::local_port() const {
    std::scoped_lock lock(mutex_);
    return listening_ ? local_port_ : 0;
}

std::string TcpServerInterface::last_error() const {
    std::scoped_lock lock(mutex_);
    return last_error_;
}

std::size_t TcpServerInterface::peer_count() const {
    std::scoped_lock lock(mutex_);
    return peers_.size();
}

TcpServerInterface::Stats TcpServerInterface::stats() const {
    std::scoped_lock lock(mutex_);
    return stats_;
}

void TcpServerInterface::count_idle_close() {
    std::scoped_lock lock(mutex_);
    ++stats_.idle_closed;
}

void TcpServerInterface::start(const asio::any_io_executor& executor) {
    asio::any_io_executor strand;
    {
        std::scoped_lock lock(mutex_);
        if (started_ || stopped_) return;
        started_ = true;
        executor_ = executor;
        strand = asio::make_strand(executor);
        strand_ = strand;

        error_code ec;
        auto address = asio::ip::make_address(options_.listen_ip, ec);
        if (ec) {
            last_error_ = fmt::format("Invalid listen address {}", options_.listen_ip);
            return;
        }
        const tcp::endpoint endpoint(address, options_.listen_port);
        acceptor_.emplace(strand);
        acceptor_->open(endpoint.protocol(), ec);
        if (!ec) acceptor_->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_->bind(endpoint, ec);
        if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            last_error_ =
                fmt::format("Could not listen on {}: {}",
                            host_text(options_.listen_ip, options_.listen_port), ec.message());
            acceptor_.reset();
            return;
        }
        local_port_ = acceptor_->local_endpoint(ec).port();
        listening_ = true;
    }
    auto self = std::static_pointer_cast<TcpServerInterface>(shared_from_this());
    auto launch = [self, strand] {
        auto on_end = [self] {
            std::scoped_lock lock(self->mutex_);
            self->listening_ = false;
        };
        detail::spawn_on_strand(strand, self->accept_loop(), self->cancel_.slot(),
                                std::move(on_end));
    };
    asio::post(strand, std::move(launch));
}

void TcpServerInterface::stop() {
    std::optional<asio::any_io_executor> strand;
    std::vector<std::shared_ptr<Interface>> peers;
    {
        std::scoped_lock lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
        listening_ = false;
        strand = strand_;
        peers.assign(peers_.begin(), peers_.end());
    }
    if (strand) {
        auto self = std::static_pointer_cast<TcpServerInterface>(shared_from_this());
        auto cancel = [self] {
            self->cancel_.emit(asio::cancellation_type::terminal);
            error_code ignored;
            if (self->acceptor_) self->acceptor_->close(ignored);
        };
        asio::post(*strand, std::move(cancel));
    }
    for (auto& peer : peers) peer->stop();
}

namespace {

std::size_t count_of(const std::map<asio::ip::address, std::size_t>& counts,
                     const asio::ip::address& key) {
    auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

void count_down(std::map<asio::ip::address, std::size_t>& counts, const asio::ip::address& key) {
    auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

}  // namespace

bool TcpServerInterface::add_peer(const std::shared_ptr<Peer>& peer,
                                  const asio::ip::address& from) {
    std::shared_ptr<Peer> gives_way;
    std::string why;
    std::string refused_why;  // set when the newcomer is refused
    {
        // Under the lock that stop() takes, so no peer slips past a stop.
        std::scoped_lock lock(mutex_);
        if (stopped_) return false;
        const auto prefix = peer_prefix(from);
        // The share the place comes from: the newcomer's own address or prefix when that is
        // full, else, on a full server, the largest holder when it holds clearly more than
        // the newcomer, then everyone.
        std::function<bool(const Peer&)> in_share;
        bool anyone_next = false;
        if (count_of(peers_by_address_, from) >= options_.max_peers_per_address) {
            in_share = [&from](const Peer& p) { return p.address() == from; };
            why = fmt::format("address {} holds its {}", from.to_string(),
                              options_.max_peers_per_address);
        } else if (count_of(peers_by_prefix_, prefix) >= options_.max_peers_per_prefix) {
            in_share = [&prefix](const Peer& p) { return peer_prefix(p.address()) == prefix; };
            why = fmt::format("network {} holds its {}", prefix.to_string(),
                              options_.max_peers_per_prefix);
        } else if (peers_.size() >= max_peers_) {
            auto largest = [](const auto& counts) {
                return std::max_element(
                    counts.begin(), counts.end(),
                    [](const auto& a, const auto& b) { return a.second < b.second; });
            };
            const auto address = largest(peers_by_address_);
            const auto network = largest(peers_by_prefix_);
            anyone_next = true;
            if (address != peers_by_address_.end() &&
                address->second > count_of(peers_by_address_, from) + 1) {
                const auto holder = address->first;
                in_share = [holder](const Peer& p) { return p.address() == holder; };
            } else if (network != peers_by_prefix_.end() &&
                       network->second > count_of(peers_by_prefix_, prefix) + 1) {
                const auto holder = network->first;
                in_share = [holder](const Peer& p) { return peer_prefix(p.address()) == holder; };
            } else {
                in_share = [](const Peer&) { return true; };
                anyone_next = false;
            }
            why = fmt::format("all {} places are taken", max_peers_);
        }
        if (in_share) {
            // Only a peer past its tenure and idle for a while may give way, so a newcomer
            // never takes the place of one that works or has just come (and would come back).
            const auto now = std::chrono::steady_clock::now();
            auto may_give_way = [&](const Peer& p) {
                return now - p.connected_at() >= options_.tenure &&
                       now - p.last_active() >= options_.give_way_idle;
            };
            // Idle first: one that never sent a useful packet, the longest connected; then the
            // least recently active.
            auto less_useful = [](const Peer& a, const Peer& b) {
                if (a.useful() != b.useful()) return !a.useful();
                return a.last_active() < b.last_active();
            };
            auto pick = [&](const std::function<bool(const Peer&)>& share) {
                std::shared_ptr<Peer> best;
                for (const auto& candidate : peers_) {
                    if (!share(*candidate) || !may_give_way(*candidate)) continue;
                    if (!best || less_useful(*candidate, *best)) best = candidate;
                }
                return best;
            };
            gives_way = pick(in_share);
            if (!gives_way && anyone_next) gives_way = pick([](const Peer&) { return true; });
            if (!gives_way) {
                ++stats_.refused;
                refused_why = std::move(why);
            } else {
                forget_peer_locked(gives_way.get(), gives_way->address());
                ++stats_.evicted;
            }
        }
        if (refused_why.empty()) {
            ++peers_by_address_[from];
            ++peers_by_prefix_[prefix];
            peers_.push_back(peer);
        }
    }
    if (!refused_why.empty()) {
        if (options_.notice) {
            options_.notice(fmt::format(
                "TCP server: refused a connection from {}: {}, none idle for {} s past its "
                "tenure of {} s",
                from.to_string(), refused_why,
                std::chrono::duration_cast<std::chrono::seconds>(options_.give_way_idle).count(),
                std::chrono::duration_cast<std::chrono::seconds>(options_.tenure).count()));
        }
        return false;
    }
    if (gives_way) {
        if (options_.notice) {
            options_.notice(fmt::format(
                "TCP server: closed {} ({}) to make room for {}: {}", gives_way->name(),
                gives_way->useful() ? "least recently active" : "idle", from.to_string(), why));
        }
        gives_way->stop();
    }
    return true;
}

void TcpServerInterface::forget_peer_locked(const Interface* peer, const asio::ip::address& from) {
    const auto removed = std::erase_if(peers_, [peer](const auto& p) { return p.get() == peer; });
    if (removed == 0) return;
    count_down(peers_by_address_, from);
    count_down(peers_by_prefix_, peer_prefix(from));
}

void TcpServerInterface::remove_peer(const Interface* peer, const asio::ip::address& from) {
    std::scoped_lock lock(mutex_);
    forget_peer_locked(peer, from);
}

asio::awaitable<void> TcpServerInterface::accept_loop() {
    auto executor = co_await asio::this_coro::executor;
    auto self = std::static_pointer_cast<TcpServerInterface>(shared_from_this());
    for (;;) {
        asio::any_io_executor peer_strand =
            asio::make_strand(options_.place ? options_.place() : *executor_);
        auto [ec, socket] = co_await acceptor_->async_accept(peer_strand, as_tuple_awaitable);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) {
            {
                std::scoped_lock lock(mutex_);
                last_error_ = fmt::format("Accept failed: {}", ec.message());
            }
            asio::steady_timer pause(executor, accept_retry_pause);
            auto [paused] = co_await pause.async_wait(as_tuple_awaitable);
            (void)paused;
            continue;
        }
        error_code remote_error;
        auto remote = socket.remote_endpoint(remote_error);
        if (remote_error) {
            socket.close(remote_error);
            continue;
        }
        configure_socket(socket, options_.ack_timeout, options_.receive_buffer);
        const auto from = peer_address(remote.address());
        auto peer = std::make_shared<Peer>(
            std::move(socket), fmt::format("TCPInterface[Peer/{}]", endpoint_text(remote)), from,
            options_, self);
        peer->set_events(events());
        if (!add_peer(peer, from)) {
            {
                std::scoped_lock lock(mutex_);
                if (stopped_) co_return;
            }
            peer->stop();  // never started: its socket closes as it goes
            continue;
        }
        announce_spawned(peer);
        peer->start(peer_strand);
    }
}

}  // namespace vesk::rns
