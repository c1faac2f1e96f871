/*
 * Resolves host names by driving c-ares from Asio on the caller's executor, with no thread of its
 * own. resolve_host_name first lets numeric_host settle texts that end in a number; the rest go to
 * a Lookup. c-ares reports which sockets it wants watched, settle() arms waits for them and one
 * retry timer, and their handlers feed ares_process_fd until result() stores the outcome and wakes
 * run(). A Lookup needs a successful open() before run() and serves a single run(), since close()
 * is final.
 */
#include "network/gateway/name_lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace vesk::network {

namespace asio = boost::asio;

namespace {

// Look-ups may start on several threads; the flag makes latecomers wait for the one set-up instead
// of repeating it.
void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// One socket c-ares asked us to watch. The descriptor only borrows the socket: c-ares opens and
// closes it, so it is always released, never closed, by us.
struct Watch {
    explicit Watch(const asio::any_io_executor& executor, ares_socket_t fd)
        : descriptor(executor, fd), socket(fd) {}
    asio::posix::stream_descriptor descriptor;
    ares_socket_t socket;
    bool want_read = false;
    bool want_write = false;
    // True while an Asio wait in that direction is pending, so that repeated settle() calls don't
    // stack a second one.
    bool reading = false;
    bool writing = false;
    // Cleared by forget(). A handler already queued by then still holds this record and must not
    // pass on a socket number that may since belong to another socket.
    bool active = true;
};

// One look-up: its channel, the sockets it waits on and its retry timer. Every call into
// c-ares and every handler runs on the look-up's executor, one at a time.
class Lookup : public std::enable_shared_from_this<Lookup> {
public:
    explicit Lookup(asio::any_io_executor executor)
        : executor_(executor), retry_(executor), done_(executor) {
        // Has no expiry of its own: the timer is a signal that result() raises by cancelling it.
        done_.expires_at(asio::steady_timer::time_point::max());
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() { close(); }

    // The channel's setup error, if any.
    std::optional<std::string> open(const ResolverSettings& settings) {
        ares_options options{};
        options.sock_state_cb = &Lookup::on_socket_state;
        options.sock_state_cb_data = this;
        const int status = ares_init_options(&channel_, &options, ARES_OPT_SOCK_STATE_CB);
        if (status != ARES_SUCCESS) {
            channel_ = nullptr;
            return std::string(ares_strerror(status));
        }
        if (!settings.servers.empty()) {
            const int set = ares_set_servers_ports_csv(channel_, settings.servers.c_str());
            if (set != ARES_SUCCESS) return std::string(ares_strerror(set));
        }
        return std::nullopt;
    }

    asio::awaitable<Result<ResolvedAddresses, std::string>> run(std::string host) {
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        ares_getaddrinfo(channel_, host.c_str(), nullptr, &hints, &Lookup::on_result, this);
        settle();
        // ares_getaddrinfo may call on_result before it returns. The cancel in result() then found
        // no waiter, and a wait begun now would miss the answer.
        if (!finished_) {
            // Ends when the answer is in (the timer is cancelled) or when the caller is
            // cancelled; either way nothing of the look-up outlives this frame.
            auto [ec] = co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)ec;
        }
        close();
        // Decided by finished_ and not by the wait's error code, because an answer also ends the
        // wait by cancelling it.
        if (!finished_) co_return unexpected(std::string("look-up cancelled"));
        if (status_ != ARES_SUCCESS) co_return unexpected(std::string(ares_strerror(status_)));
        co_return std::move(addresses_);
    }

private:
    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Lookup*>(data)->socket_state(fd, readable != 0, writable != 0);
    }

    static void on_result(void* arg, int status, int timeouts, ares_addrinfo* result) {
        (void)timeouts;
        static_cast<Lookup*>(arg)->result(status, result);
    }

    // Called from inside c-ares, so it starts no waits but records what is wanted for the settle()
    // that follows. Neither direction wanted means c-ares is done with the socket.
    void socket_state(ares_socket_t fd, bool readable, bool writable) {
        if (closing_) return;
        auto found = watches_.find(fd);
        if (!readable && !writable) {
            if (found != watches_.end()) forget(found);
            return;
        }
        if (found == watches_.end()) {
            found = watches_.emplace(fd, std::make_shared<Watch>(executor_, fd)).first;
        }
        found->second->want_read = readable;
        found->second->want_write = writable;
    }

    // Cancelled waits still run their handlers later, each holding its own reference to the Watch,
    // so erasing the entry doesn't free it under them. Without release() the descriptor's
    // destructor would close a socket that c-ares owns.
    void forget(std::map<ares_socket_t, std::shared_ptr<Watch>>::iterator found) {
        found->second->active = false;
        boost::system::error_code ignored;
        found->second->descriptor.cancel(ignored);
        (void)found->second->descriptor.release();
        watches_.erase(found);
    }

    // Keeps the first outcome. ARES_EDESTRUCTION comes from ares_destroy in close() and leaves
    // finished_ false, which run() reports as cancelled. cancel() only queues the wake-up of
    // run(), so the channel is not destroyed from within its own callback.
    void result(int status, ares_addrinfo* info) {
        if (!finished_ && status != ARES_EDESTRUCTION) {
            status_ = status;
            if (status == ARES_SUCCESS && info != nullptr) collect(info);
            finished_ = true;
        }
        if (info != nullptr) ares_freeaddrinfo(info);
        done_.cancel();
    }

    void collect(const ares_addrinfo* info) {
        for (const ares_addrinfo_node* node = info->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_family == AF_INET) {
                sockaddr_in in{};
                std::memcpy(&in, node->ai_addr, sizeof in);
                // sin_addr is in network byte order while address_v4 takes a host-order integer;
                // the IPv6 bytes below are copied as they stand.
                addresses_.emplace_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
            } else if (node->ai_family == AF_INET6) {
                sockaddr_in6 in6{};
                std::memcpy(&in6, node->ai_addr, sizeof in6);
                asio::ip::address_v6::bytes_type bytes{};
                std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
                addresses_.emplace_back(asio::ip::address_v6(bytes, in6.sin6_scope_id));
            }
        }
    }

    // After every step of c-ares: wait on what it wants, and on its next retry time.
    void settle() {
        if (closing_ || finished_) return;
        for (auto& [fd, watch] : watches_) {
            if (watch->want_read && !watch->reading) wait_on(watch, true);
            if (watch->want_write && !watch->writing) wait_on(watch, false);
        }
        timeval left{};
        const timeval* next = ares_timeout(channel_, nullptr, &left);
        // With no deadline from c-ares the timer still looks in after a second; otherwise 2 s and
        // 500000 us, say, give 2.5 s.
        const auto delay = next == nullptr ? std::chrono::microseconds(std::chrono::seconds(1))
                                           : std::chrono::seconds(next->tv_sec) +
                                                 std::chrono::microseconds(next->tv_usec);
        // A new expiry aborts the wait left by the previous settle(), whose handler then returns
        // on its error code.
        retry_.expires_after(delay);
        retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->closing_) return;
            // With no socket passed, c-ares only deals with queries that have timed out.
            ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
            self->settle();
        });
    }

    // A wait covers one readiness event: the handler clears the flag, passes the socket in the
    // slot for its direction and calls settle(), which arms the next wait if c-ares still wants
    // one.
    void wait_on(const std::shared_ptr<Watch>& watch, bool read) {
        (read ? watch->reading : watch->writing) = true;
        const auto kind = read ? asio::posix::descriptor_base::wait_read
                               : asio::posix::descriptor_base::wait_write;
        watch->descriptor.async_wait(
            kind, [self = shared_from_this(), watch, read](boost::system::error_code ec) {
                (read ? watch->reading : watch->writing) = false;
                if (ec || self->closing_ || !watch->active) return;
                ares_process_fd(self->channel_, read ? watch->socket : ARES_SOCKET_BAD,
                                read ? ARES_SOCKET_BAD : watch->socket);
                self->settle();
            });
    }

    void close() {
        if (closing_) return;
        // Set first because ares_destroy calls back into this object, and because handlers queued
        // earlier test it before they touch the channel. Watches go before the channel closes
        // their sockets.
        closing_ = true;
        while (!watches_.empty()) forget(watches_.begin());
        retry_.cancel();
        if (channel_ != nullptr) {
            ares_destroy(channel_);  // closes its sockets; a pending look-up ends as destroyed
            channel_ = nullptr;
        }
    }

    asio::any_io_executor executor_;
    ares_channel channel_ = nullptr;
    asio::steady_timer retry_;
    asio::steady_timer done_;
    std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
    bool closing_ = false;
    bool finished_ = false;
    int status_ = ARES_SUCCESS;
    ResolvedAddresses addresses_;
};

}  // namespace

NumericHostText numeric_host(std::string_view host) {
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    const auto dot = host.rfind('.');
    std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto is_hex = [&](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    bool number = false;
    if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
        number = std::all_of(last.begin() + 2, last.end(), is_hex);
    } else {
        number = !last.empty() && std::all_of(last.begin(), last.end(), is_digit);
    }
    if (!number) return {};
    // inet_aton stops at white space and takes what came before; only the bare text counts.
    const bool bare = std::all_of(host.begin(), host.end(), [&](char c) {
        return is_hex(c) || c == '.' || c == 'x' || c == 'X';
    });
    in_addr parsed{};
    if (!bare || ::inet_aton(std::string(host).c_str(), &parsed) == 0) {
        return {NumericHost::Invalid, {}};
    }
    return {NumericHost::Address, asio::ip::address_v4(ntohl(parsed.s_addr))};
}

asio::awaitable<Result<ResolvedAddresses, std::string>> resolve_host_name(
    std::string host, ResolverSettings settings) {
    switch (const auto numeric = numeric_host(host); numeric.kind) {
    case NumericHost::Name: break;
    case NumericHost::Address: co_return ResolvedAddresses{numeric.address};
    case NumericHost::Invalid: co_return unexpected(std::string("not a valid address"));
    }
    init_library_once();
    // The look-up takes no lock, so this executor must run its handlers one at a time.
    auto executor = co_await asio::this_coro::executor;
    auto lookup = std::make_shared<Lookup>(executor);
    if (auto failed = lookup->open(settings)) co_return unexpected(std::move(*failed));
    auto resolved = co_await lookup->run(std::move(host));
    co_return resolved;
}

HostResolver async_host_resolver(ResolverSettings settings) {
    return [settings](std::string host) { return resolve_host_name(std::move(host), settings); };
}

}  // namespace vesk::network
