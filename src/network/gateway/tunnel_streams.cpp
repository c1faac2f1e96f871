#include "network/gateway/tunnel_streams.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <tuple>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

const core::Logger logger{"network::tunnel_gateway"};

// The largest TCP read relayed in one Data frame, however large the link's frames may be.
constexpr std::size_t max_data_body = 4096;
// Client bytes the far end's socket may hold unsent.
constexpr std::size_t far_end_unsent_limit = 64 * 1024;

constexpr std::string_view not_allowed_reason = "Destination address not allowed";
constexpr std::string_view too_many_streams_reason = "Too many open streams";
constexpr std::string_view too_many_lookups_reason = "Too many name look-ups in flight";

// One name look-up counted against its link's share and the gateway's, for as long as it runs
// (a cancelled one included). `given_way` is cancelled when a newcomer's look-up took its place.
class LookupSlot {
public:
    static std::optional<LookupSlot> take(std::shared_ptr<TunnelLink> link) {
        const auto& options = link->gateway->options();
        if (link->lookups.fetch_add(1) >= options.max_lookups_per_link) {
            link->lookups.fetch_sub(1);
            return std::nullopt;
        }
        auto ticket = link->gateway->begin_lookup(link->client);
        if (!ticket) {
            link->lookups.fetch_sub(1);
            return std::nullopt;
        }
        return LookupSlot(std::move(link), std::move(*ticket));
    }
    LookupSlot(LookupSlot&& other) noexcept
        : link_(std::move(other.link_)), ticket_(std::move(other.ticket_)) {}
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;
    LookupSlot& operator=(LookupSlot&&) = delete;
    ~LookupSlot() {
        if (!link_) return;
        link_->gateway->end_lookup(ticket_.id);
        link_->lookups.fetch_sub(1);
    }
    const core::CancellationToken& given_way() const { return ticket_.given_way; }

private:
    LookupSlot(std::shared_ptr<TunnelLink> link, TunnelGateway::LookupTicket ticket)
        : link_(std::move(link)), ticket_(std::move(ticket)) {}
    std::shared_ptr<TunnelLink> link_;
    TunnelGateway::LookupTicket ticket_;
};

// What the reader and the writer of one open stream share.
struct StreamState {
    std::shared_ptr<TunnelLink> link;
    std::uint64_t stream_id = 0;
    std::shared_ptr<StreamBuffer> buffer;
    std::shared_ptr<StreamControl> control;
    tcp::socket socket;
    bool broken = false;  // given up by abandon_stream (reader and writer share a strand)
    bool finished = false;  // both directions ended by their own end of file or the client's Close
    bool writing = false;   // the writer holds bytes taken from the buffer and not yet written
    std::uint64_t written = 0;  // client bytes the socket took
    std::uint64_t billed = 0;   // of those, acknowledged by the far end and counted as usage

    StreamState(std::shared_ptr<TunnelLink> l, std::uint64_t id, std::shared_ptr<StreamBuffer> b,
                std::shared_ptr<StreamControl> k, tcp::socket s)
        : link(std::move(l)),
          stream_id(id),
          buffer(std::move(b)),
          control(std::move(k)),
          socket(std::move(s)) {}
    StreamState(const StreamState&) = delete;
    StreamState& operator=(const StreamState&) = delete;

    // How many of the written bytes the far end has acknowledged: what is still in the socket's
    // send queue has not reached it.
    std::uint64_t acknowledged() {
        int queued = 0;
        if (!socket.is_open() || ::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0 ||
            queued < 0) {
            return billed;
        }
        const auto unacked = static_cast<std::uint64_t>(queued);
        return std::max(billed, written > unacked ? written - unacked : 0);
    }
    // Uploads are billed by what reached the far end; true when it acknowledged more.
    bool bill_acknowledged() {
        const std::uint64_t now = acknowledged();
        if (now <= billed) return false;
        link->usage->bytes_from_client.fetch_add(now - billed);
        billed = now;
        return true;
    }
    // A stream given up any other way resets its far end: a FIN would read as the end of the
    // upload. Closed here, not by the socket's destructor, which would undo the linger.
    ~StreamState() {
        bill_acknowledged();  // what the reset throws away never reached the far end
        if (finished) return;
        boost::system::error_code ignored;
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }
};

// A frame that ends or answers a Connect. One the link does not take would leave the client
// waiting on the stream for ever, so the link is closed instead: its end tells the client that
// every stream of it is over.
asio::awaitable<void> send_frame(const TunnelLink& link, std::uint64_t stream_id,
                                 mesh::GatewayTunnelCommand command) {
    const mesh::GatewayTunnelPayload frame{stream_id, std::move(command)};
    const Bytes bytes = frame.to_bytes();
    auto sent = co_await link.sender->send(bytes);
    if (sent) co_return;
    logger.warn("[Gateway] Stream={} frame not sent ({}): closing link {}", stream_id,
                sent.error().message(), link.link_id);
    auto closed = co_await link.transport->close_link(link.link_id);
    (void)closed;  // an unknown link is already gone
}

// At most one end per stream, whichever side ends it: Close for a far end that finished, or
// ConnectFailed with `failure` for a stream cut short, so that the client never takes a cut
// for a whole answer.
asio::awaitable<void> send_end_once(const TunnelLink& link, std::uint64_t stream_id,
                                    StreamControl& control, std::string failure = {}) {
    if (control.close_sent.exchange(true)) co_return;
    mesh::GatewayTunnelCommand end = mesh::TunnelClose{};
    if (!failure.empty()) end = mesh::TunnelConnectFailed{std::move(failure)};
    co_await send_frame(link, stream_id, std::move(end));
}

asio::awaitable<void> send_end_once(StreamState& state, std::string failure = {}) {
    co_await send_end_once(*state.link, state.stream_id, *state.control, std::move(failure));
}

// The stream is broken (a block lost on its way to the client or the far end): nothing after
// it may follow. The client hears why, the far end loses its connection, and the writer drops
// what is still queued.
asio::awaitable<void> abandon_stream(StreamState& state, std::string why) {
    state.broken = true;
    state.buffer->discard();
    boost::system::error_code ignored;
    state.socket.cancel(ignored);
    co_await send_end_once(state, std::move(why));
}

std::optional<asio::ip::address> address_literal(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) return std::nullopt;
    return address;
}

// Resolves `host` (within the link's and the gateway's look-up shares), checks every address
// against the link's rule, and connects to the allowed addresses in order. The error is the
// text for ConnectFailed. Cancelling it ends the look-up or connect at once.
asio::awaitable<Result<tcp::socket, std::string>> connect_host(std::shared_ptr<TunnelLink> link,
                                                               std::string host,
                                                               std::uint16_t port) {
    const auto& options = link->gateway->options();
    std::vector<asio::ip::address> addresses;
    const auto numeric = numeric_host(host);
    if (auto literal = address_literal(host)) {
        addresses.push_back(*literal);
    } else if (numeric.kind == NumericHost::Address) {
        addresses.emplace_back(numeric.address);
    } else if (numeric.kind == NumericHost::Invalid) {
        co_return unexpected(std::string("not a valid address"));
    } else {
        auto slot = LookupSlot::take(link);
        if (!slot) co_return unexpected(std::string(too_many_lookups_reason));
        auto lookup = options.resolve_host(host);
        auto outcome = co_await (std::move(lookup) || slot->given_way().wait());
        if (outcome.index() == 1) co_return unexpected(std::string(too_many_lookups_reason));
        auto& resolved = std::get<0>(outcome);
        if (!resolved) co_return unexpected(std::move(resolved.error()));
        addresses = std::move(*resolved);
    }
    if (addresses.empty()) co_return unexpected(std::string("could not resolve to any address"));
    // One refused address refuses the name: it may be pointed at the node's own network.
    for (const auto& address : addresses) {
        if (!options.address_allowed(address))
            co_return unexpected(std::string(not_allowed_reason));
    }

    auto executor = co_await asio::this_coro::executor;
    std::string last_error;
    for (const auto& address : addresses) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(tcp::endpoint(address, port),
                                                  asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return socket;
        last_error = ec.message();
    }
    co_return unexpected(std::move(last_error));
}

// The far end finished sending. While the client's bytes are still on their way to it, its end
// is not yet clean: a reset after the end of file means they went nowhere, and the client must
// hear that as ConnectFailed (from the writer), not as Close. So the Close waits until every
// byte sent so far was acknowledged, or until the far end took nothing for the pause.
asio::awaitable<void> end_after_upload(std::shared_ptr<StreamState> state) {
    const auto& options = state->link->gateway->options();
    const auto poll = std::min<std::chrono::steady_clock::duration>(
        options.stream_pause / 5, std::chrono::milliseconds(20));
    std::uint64_t acknowledged = state->acknowledged();
    auto last = std::chrono::steady_clock::now();
    for (;;) {
        if (state->broken) co_return;  // the writer told the client
        const std::uint64_t now_acknowledged = state->acknowledged();
        if (now_acknowledged > acknowledged) {
            acknowledged = now_acknowledged;
            last = std::chrono::steady_clock::now();
        }
        const bool pending =
            state->writing || state->buffer->held() > 0 || now_acknowledged < state->written;
        if (!pending) break;
        if (std::chrono::steady_clock::now() - last >= options.stream_pause) {
            co_await abandon_stream(*state, "Far end ended without taking the upload");
            co_return;
        }
        co_await core::sleep_for(poll);
    }
    co_await send_end_once(*state);
}

// TCP to client: one Data frame per read, each small enough for one link message.
asio::awaitable<void> tcp_reader_task(std::shared_ptr<StreamState> state) {
    const TunnelLink& link = *state->link;
    auto mdu = co_await link.transport->link_mdu(link.link_id);
    if (!mdu) {
        state->broken = true;
        state->buffer->discard();
        co_return;  // the link is gone; nobody to tell
    }
    const std::size_t overhead = mesh::GatewayTunnelPayload::frame_overhead;
    const std::size_t body = std::min(max_data_body, *mdu > overhead ? *mdu - overhead : 0);
    if (body == 0) {
        logger.debug("[Gateway] Link frames of {} bytes cannot carry stream={} data", *mdu,
                     state->stream_id);
        state->broken = true;
        co_await send_end_once(*state, "Link frames too small to carry data");
        state->buffer->discard();
        co_return;
    }

    Bytes buffer(body);
    while (!state->broken) {
        auto [ec, n] = co_await state->socket.async_read_some(asio::buffer(buffer),
                                                              asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof) {
            co_await end_after_upload(state);
            break;
        }
        if (ec) {
            if (state->broken) break;  // the writer failed and has told the client
            logger.debug("[Gateway] TCP read error stream={}: {}", state->stream_id, ec.message());
            state->broken = true;  // a reset: the far end keeps nothing the client still sends
            co_await send_end_once(*state, ec.message());
            break;
        }
        mesh::TunnelData data{Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n))};
        const mesh::GatewayTunnelPayload frame{state->stream_id, std::move(data)};
        const Bytes bytes = frame.to_bytes();
        // Billed only once it has left the node.
        auto sent = co_await link.sender->send(bytes, n);
        if (!sent) {
            logger.debug("[Gateway] TCP stream={} ended: data not sent to the client: {}",
                         state->stream_id, sent.error().message());
            co_await abandon_stream(*state, "Data not sent to the client");
            break;
        }
    }
    // No more answers: the writer sends what the client sent, then half-closes.
    state->buffer->close();
}

// While a write waits for room, counts it as the far end's progress whenever it acknowledged
// more: a slow reader frees the socket's buffer only in steps. Never returns.
asio::awaitable<void> watch_acknowledged(std::shared_ptr<StreamState> state) {
    const auto interval = state->link->gateway->options().stream_pause / 5;
    for (;;) {
        co_await core::sleep_for(interval);
        if (state->bill_acknowledged()) state->control->progressed();
    }
}

// After the last write: bills what the far end acknowledges until it has all of it, or has
// taken nothing more for the pause (the rest is billed when the stream ends, if it arrives).
asio::awaitable<void> await_acknowledged(std::shared_ptr<StreamState> state) {
    const auto& options = state->link->gateway->options();
    const auto poll = std::min<std::chrono::steady_clock::duration>(
        options.stream_pause / 5, std::chrono::milliseconds(20));
    auto last = std::chrono::steady_clock::now();
    while (state->billed < state->written && !state->broken) {
        if (state->bill_acknowledged()) last = std::chrono::steady_clock::now();
        if (state->billed >= state->written) break;
        if (std::chrono::steady_clock::now() - last >= options.stream_pause) break;
        co_await core::sleep_for(poll);
    }
}

// Client to TCP: the stream's buffer in order, then a half-close. Every chunk taken and every
// byte the far end took counts as its progress: a writer waiting for the client is not stalled.
asio::awaitable<void> tcp_writer_task(std::shared_ptr<StreamState> state) {
    using namespace asio::experimental::awaitable_operators;
    auto& control = *state->control;
    control.progressed();
    boost::system::error_code ignored;
    state->socket.non_blocking(true, ignored);  // so that a write can be tried without waiting
    for (;;) {
        auto block = co_await state->buffer->take();
        if (state->broken) co_return;  // given up: what is still queued goes nowhere
        if (!block) break;
        control.progressed();
        state->writing = true;
        for (std::size_t at = 0; at < block->size();) {
            const auto rest = asio::buffer(block->data() + at, block->size() - at);
            boost::system::error_code ec;
            std::size_t n = state->socket.write_some(rest, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                auto writing =
                    state->socket.async_write_some(rest, asio::as_tuple(asio::use_awaitable));
                auto watching = watch_acknowledged(state);
                auto outcome = co_await (std::move(writing) || std::move(watching));
                std::tie(ec, n) = std::get<0>(outcome);
            }
            if (n > 0) {
                control.progressed();
                state->written += n;
                at += n;
                // Billed once it reached the far end, not when it was queued for it.
                state->bill_acknowledged();
            }
            if (state->broken) co_return;
            if (ec || n == 0) {
                // The connection is broken both ways: end the stream and tell the client.
                // Named first: a conditional's temporary inside a co_await is destroyed twice
                // by the compiler in use.
                std::string why = ec ? ec.message() : std::string("Far end took no data");
                co_await abandon_stream(*state, std::move(why));
                co_return;
            }
        }
        state->writing = false;
    }
    state->socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_await await_acknowledged(state);
}

asio::awaitable<void> handle_tcp_connect(std::shared_ptr<TunnelLink> link, std::string host,
                                         std::uint16_t port, std::uint64_t stream_id,
                                         StreamEntry entry) {
    logger.debug("[Gateway] TCP connect stream={} → {}:{}", stream_id, host, port);
    const std::string address_text = fmt::format("{}:{}", host, port);
    const auto limit = link->gateway->options().connect_timeout;
    auto connecting = connect_host(link, host, port);
    auto connected = co_await core::with_timeout(limit, std::move(connecting));
    if (!connected) {
        logger.warn("[Gateway] TCP connect timeout: stream={} → {}", stream_id, address_text);
        mesh::GatewayTunnelCommand failed = mesh::TunnelConnectFailed{"Connection timeout"};
        co_await send_frame(*link, stream_id, std::move(failed));
        co_return;
    }
    if (!*connected && connected->error() == too_many_lookups_reason) {
        // A client can ask for this at will: counted, and told at a bounded rate.
        auto& gateway = *link->gateway;
        const std::uint64_t count = gateway.count_refused_lookup();
        if (gateway.lookup_log().allow()) {
            logger.warn(
                "[Gateway] TCP connect failed: stream={} → {} : {} ({} refused so far, {} lines "
                "held back)",
                stream_id, address_text, too_many_lookups_reason, count,
                gateway.lookup_log().held_back());
        }
    } else if (!*connected) {
        logger.warn("[Gateway] TCP connect failed: stream={} → {} : {}", stream_id, address_text,
                    connected->error());
    }
    if (!*connected) {
        mesh::GatewayTunnelCommand failed = mesh::TunnelConnectFailed{connected->error()};
        co_await send_frame(*link, stream_id, std::move(failed));
        co_return;
    }
    logger.info("[Gateway] TCP connected: stream={} → {}", stream_id, address_text);
    mesh::GatewayTunnelCommand opened = mesh::TunnelConnected{};
    co_await send_frame(*link, stream_id, std::move(opened));

    auto state = std::make_shared<StreamState>(link, stream_id, std::move(entry.buffer),
                                               std::move(entry.control), std::move(**connected));
    // Little unsent data in the kernel, so that the writer's room follows the far end's reads
    // and the stream's buffer drains at its pace rather than in rare large steps.
    const int unsent_limit = static_cast<int>(far_end_unsent_limit);
    ::setsockopt(state->socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_limit,
                 sizeof unsent_limit);
    // Either side may end first; the other runs on (half-close) until its own end.
    auto reader = tcp_reader_task(state);
    auto writer = tcp_writer_task(state);
    co_await (std::move(reader) && std::move(writer));
    state->finished = !state->broken;
    logger.debug("[Gateway] TCP stream={} closed", stream_id);
}

// Returns once the stream's far end has taken nothing for the pause while the stream held at
// least the stall floor for it: waiting for a far end that reads at any pace is fine, holding
// the gateway's memory for one that reads nothing is not.
asio::awaitable<void> stalled(const TunnelLink& link, const StreamBuffer& buffer,
                              const StreamControl& control) {
    const auto& options = link.gateway->options();
    const auto look = std::max<std::chrono::steady_clock::duration>(options.stream_pause / 5,
                                                                    std::chrono::milliseconds(1));
    for (;;) {
        const auto due = control.last_progress() + options.stream_pause;
        const auto now = std::chrono::steady_clock::now();
        if (now >= due && buffer.held() >= options.stream_stall_bytes) co_return;
        const auto wait = now >= due ? look : std::min(look, due - now);
        co_await core::sleep_for(wait);
    }
}

// The stream alone ends, for `reason`: told to the client, counted and logged at a bounded rate.
asio::awaitable<void> report_given_up(const TunnelLink& link, std::uint64_t stream_id,
                                      StreamControl& control, std::string reason) {
    auto& gateway = *link.gateway;
    const std::uint64_t count = gateway.count_stalled_stream();
    if (gateway.stall_log().allow()) {
        logger.warn(
            "[Gateway] TCP stream={} given up: {}; the link goes on ({} streams given up so far, "
            "{} Data frames dropped, {} lines held back)",
            stream_id, reason, count, gateway.dropped_data_frames(),
            gateway.stall_log().held_back());
    }
    co_await send_end_once(link, stream_id, control, std::move(reason));
}

asio::awaitable<void> tunnel_stream_task(std::shared_ptr<TunnelLink> link, std::string host,
                                         std::uint16_t port, std::uint64_t stream_id,
                                         StreamEntry entry) {
    // Replaced by a new Connect, given up, or the link is gone: the far end is reset as the
    // stream unwinds.
    auto stream = handle_tcp_connect(link, host, port, stream_id, entry);
    auto replaced = entry.control->replaced.wait();
    auto given_up = entry.control->given_up.wait();
    auto link_gone = link->ended.wait();
    auto stuck = stalled(*link, *entry.buffer, *entry.control);
    auto outcome = co_await (std::move(stream) || std::move(replaced) || std::move(given_up) ||
                             std::move(link_gone) || std::move(stuck));
    entry.buffer->discard();
    if (outcome.index() == 4) {
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(
            link->gateway->options().stream_pause);
        entry.control->give_up(fmt::format("Far end took nothing for {} ms", pause.count()));
    }
    if (outcome.index() == 2 || outcome.index() == 4) {
        co_await report_given_up(*link, stream_id, *entry.control,
                                 entry.control->given_up_reason());
    }
    {
        auto guard = co_await link->streams->lock.write();
        auto found = link->streams->streams.find(stream_id);
        // A later Connect may have put a new stream under the same id: leave that one.
        if (found != link->streams->streams.end() && found->second.buffer == entry.buffer) {
            link->streams->streams.erase(found);
        }
    }
    // The link's last count waits for what its streams' far ends acknowledged.
    if (link->live_streams.fetch_sub(1) == 1 && link->ended.is_cancelled()) {
        link->streams_unwound.cancel();
    }
}

}  // namespace

asio::awaitable<void> open_stream(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                  std::string host, std::uint16_t port) {
    const auto& options = link->gateway->options();
    StreamEntry entry{std::make_shared<StreamBuffer>(options.stream_buffer_bytes, link->buffered,
                                                     link->gateway->buffer_budget()),
                      std::make_shared<StreamControl>()};
    bool refused = false;
    {
        auto guard = co_await link->streams->lock.write();
        auto& table = link->streams->streams;
        auto existing = table.find(stream_id);
        if (existing != table.end()) {
            // A reused id ends the stream that had it; its frames would be mistaken for the
            // new stream's.
            existing->second.buffer->discard();
            existing->second.control->replaced.cancel();
            table.erase(existing);
        }
        // Counted until each stream task has ended, replaced ones included, so that reusing
        // one id cannot pile up connections that are still unwinding.
        if (link->live_streams.load() >= link->gateway->options().max_streams_per_link) {
            refused = true;
        } else {
            table.emplace(stream_id, entry);
            link->live_streams.fetch_add(1);
        }
    }
    if (refused) {
        logger.warn("[Gateway] TCP connect failed: stream={} → {}:{} : {}", stream_id, host, port,
                    too_many_streams_reason);
        mesh::GatewayTunnelCommand failed =
            mesh::TunnelConnectFailed{std::string(too_many_streams_reason)};
        co_await send_frame(*link, stream_id, std::move(failed));
        co_return;
    }
    link->gateway->hold_buffer(entry.buffer, entry.control);
    auto executor = co_await asio::this_coro::executor;
    auto task = tunnel_stream_task(link, std::move(host), port, stream_id, std::move(entry));
    core::spawn(executor, "tunnel_stream", std::move(task));
}

}  // namespace vesk::network
