#include "network/gateway/tunnel_gateway.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <cstring>
#include <limits>
#include <tuple>
#include <utility>
#include <variant>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"
#include "network/gateway/bandwidth_billing.h"
#include "network/gateway/tunnel_streams.h"
#include "network/gateway/tunnel_udp.h"

namespace vesk::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const core::Logger logger{"network::tunnel_gateway"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

bool in_v4(std::uint32_t address, std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (address & mask) == (network & mask);
}

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return std::uint32_t{a} << 24 | std::uint32_t{b} << 16 | std::uint32_t{c} << 8 | d;
}

bool is_public_v4(const asio::ip::address_v4& address) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    // Every range the special-purpose registry marks as not globally reachable.
    static constexpr Range not_public[] = {
        {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
        {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
        {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 88, 99, 0), 24},
        {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
        {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
    };
    const std::uint32_t value = address.to_uint();
    for (const auto& range : not_public) {
        if (in_v4(value, range.network, range.prefix)) return false;
    }
    return true;
}

bool is_public_v6(const asio::ip::address_v6& address) {
    if (address.is_v4_mapped()) {
        return is_public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
    }
    const auto bytes = address.to_bytes();
    auto embedded = [&bytes](std::size_t at) {
        return asio::ip::address_v4(asio::ip::address_v4::bytes_type{bytes[at], bytes[at + 1],
                                                                     bytes[at + 2], bytes[at + 3]});
    };
    // NAT64 well-known prefix 64:ff9b::/96 reaches the IPv4 address it carries.
    static constexpr std::array<std::uint8_t, 12> nat64{0x00, 0x64, 0xff, 0x9b};
    if (std::equal(nat64.begin(), nat64.end(), bytes.begin())) return is_public_v4(embedded(12));
    // Only 2000::/3 is global unicast; everything else (::/8, ULA, link-local, multicast) is not.
    if ((bytes[0] & 0xE0) != 0x20) return false;
    if (bytes[0] == 0x20 && bytes[1] == 0x02) return is_public_v4(embedded(2));  // 6to4
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] < 0x02) return false;   // 2001::/23
    if (bytes[0] == 0x20 && bytes[1] == 0x01 && bytes[2] == 0x0d && bytes[3] == 0xb8) {
        return false;  // documentation
    }
    if (bytes[0] == 0x3f && bytes[1] == 0xff && (bytes[2] & 0xF0) == 0) return false;  // 3fff::/20
    return true;
}

// Takes one of `cap` places counted by `taken`; false when all are taken.
bool try_take(std::atomic<std::size_t>& taken, std::size_t cap) {
    std::size_t current = taken.load();
    while (current < cap) {
        if (taken.compare_exchange_weak(current, current + 1)) return true;
    }
    return false;
}

// Frees the link's slot and stops what the link started, however the handler ends.
class LinkScope {
public:
    LinkScope(std::shared_ptr<TunnelGateway> gateway, std::shared_ptr<TunnelLink> link, bool billed)
        : gateway_(std::move(gateway)), link_(std::move(link)), billed_(billed) {
        if (billed_) gateway_->track(link_->usage);
    }
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;
    ~LinkScope() {
        link_->ended.cancel();
        if (billed_) gateway_->untrack(link_->usage);
        gateway_->release(link_);
    }

private:
    std::shared_ptr<TunnelGateway> gateway_;
    std::shared_ptr<TunnelLink> link_;
    bool billed_;
};

using BlockQueue = core::BoundedQueue<Bytes>;

// How long a link's end waits for its streams to unwind (they do at once when it ends).
constexpr auto stream_unwind_limit = std::chrono::seconds(1);

// Returns once the link no longer stands (its text in `error_text`), looking every interval.
// Used only while the frame loop is held: otherwise link_receive tells the end soon enough.
asio::awaitable<void> watch_link_end(std::shared_ptr<TunnelLink> link, std::string& error_text) {
    const auto interval = link->gateway->options().link_watch_interval;
    for (;;) {
        co_await core::sleep_for(interval);
        auto standing = co_await link->transport->await_link_established(
            link->link_id, std::chrono::steady_clock::duration::zero());
        if (standing || standing.error().kind() == mesh::TransportError::Kind::Timeout) continue;
        error_text = standing.error().message();
        co_return;
    }
}

// Reads the link ahead of the frame handling by one block. While the frame loop is held, the
// link's end is looked for apart from link_receive, which would first hand out every block
// still queued: the end must reach the frame loop (and stop its waits) at once. True when the
// end was found that way, with blocks perhaps still queued.
asio::awaitable<bool> pump_link(std::shared_ptr<TunnelLink> link, BlockQueue& blocks,
                                std::string& error_text) {
    bool seen_early = false;
    // A link that never speaks would hold its slot for nothing.
    const auto first_wait = link->gateway->options().first_message_timeout;
    auto receiving = link->transport->link_receive(link->link_id);
    auto next = co_await core::with_timeout(first_wait, std::move(receiving));
    if (!next) {
        error_text = fmt::format(
            "No message within {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(first_wait).count());
        seen_early = true;
    }
    while (next) {
        auto block = std::move(*next);
        if (!block) {
            error_text = block.error().message();
            break;
        }
        // The pump alone sends into `blocks`, so room seen here stays until the send.
        if (blocks.size() < blocks.capacity()) {
            if (blocks.try_send(std::move(*block)) != core::TrySend::Sent) break;
        } else {
            auto queued = blocks.send(std::move(*block));
            auto watched = watch_link_end(link, error_text);
            auto outcome = co_await (std::move(queued) || std::move(watched));
            if (outcome.index() == 1) {
                seen_early = true;
                break;
            }
            if (!std::get<0>(outcome)) break;
        }
        auto received = co_await link->transport->link_receive(link->link_id);
        next = std::move(received);
    }
    link->ended.cancel();
    blocks.close();
    co_return seen_early;
}

// Why a stream whose Data went beyond a budget is ended.
std::string overflow_reason(StreamBuffer::Put put, const TunnelLink& link,
                            const StreamBuffer& buffer) {
    const auto& options = link.gateway->options();
    switch (put) {
        case StreamBuffer::Put::StreamFull:
            return fmt::format("Far end too slow: {} bytes not yet taken, the stream holds {}",
                               buffer.held(), options.stream_buffer_bytes);
        case StreamBuffer::Put::LinkFull:
            return fmt::format("Link holds too much for slow far ends ({} bytes)",
                               options.link_buffer_bytes);
        default:
            return fmt::format("Gateway holds too much for slow far ends ({} bytes)",
                               options.gateway_buffer_bytes);
    }
}

// Never waits for the stream: its bytes are held for its far end, or the stream alone ends.
asio::awaitable<void> handle_data(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                  Bytes data) {
    StreamEntry entry;
    {
        auto guard = co_await link->streams->lock.read();
        auto found = link->streams->streams.find(stream_id);
        if (found != link->streams->streams.end()) entry = found->second;
    }
    if (!entry.buffer) {
        link->gateway->count_dropped_data();
        logger.debug("[Gateway] Data for unknown stream {}", stream_id);
        co_return;
    }
    // Counted by the stream's writer once its far end acknowledged it.
    auto put = entry.buffer->put(data);
    // The gateway's budget is shared: a stream holding more than this one would gives way.
    if (put == StreamBuffer::Put::GatewayFull &&
        link->gateway->make_buffer_room(entry.buffer->held() + data.size())) {
        put = entry.buffer->put(data);
    }
    if (put == StreamBuffer::Put::Held) co_return;
    // Ended already (given up, or its writer failed and told the client): dropped.
    link->gateway->count_dropped_data();
    if (put == StreamBuffer::Put::Closed) co_return;
    auto reason = overflow_reason(put, *link, *entry.buffer);
    entry.buffer->discard();
    entry.control->give_up(std::move(reason));
}

asio::awaitable<void> handle_close(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id) {
    auto guard = co_await link->streams->lock.write();
    auto found = link->streams->streams.find(stream_id);
    if (found == link->streams->streams.end()) co_return;
    // The writer sends what is held, then half-closes; the reader relays to end of file.
    found->second.buffer->close();
    link->streams->streams.erase(found);
    logger.debug("[Gateway] Client closed stream {}", stream_id);
}

asio::awaitable<void> until_ended(asio::awaitable<void> task, core::CancellationToken ended) {
    auto link_gone = ended.wait();
    auto outcome = co_await (std::move(task) || std::move(link_gone));
    (void)outcome;
}

// Counts one forward of the link as in flight for as long as it runs.
class DatagramSlot {
public:
    explicit DatagramSlot(std::shared_ptr<TunnelLink> link) : link_(std::move(link)) {}
    DatagramSlot(const DatagramSlot&) = delete;
    DatagramSlot& operator=(const DatagramSlot&) = delete;
    ~DatagramSlot() { link_->datagrams.fetch_sub(1); }

private:
    std::shared_ptr<TunnelLink> link_;
};

asio::awaitable<void> datagram_task(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                    Bytes packet) {
    const DatagramSlot slot(link);
    // Nobody hears an answer once the link is gone.
    co_await until_ended(handle_ip_packet(link, stream_id, std::move(packet)), link->ended);
}

// Each datagram waits for its answer in a task of its own: the frames behind it go on.
asio::awaitable<void> forward_datagram(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                       Bytes packet) {
    auto& gateway = *link->gateway;
    if (!try_take(link->datagrams, gateway.options().max_datagrams_per_link)) {
        const std::uint64_t count = gateway.count_dropped_datagram();
        if (gateway.datagram_log().allow()) {
            logger.warn(
                "[Gateway] Datagram of {} bytes on stream={} dropped: {} of the link's await "
                "their answer ({} dropped so far, {} lines held back)",
                packet.size(), stream_id, gateway.options().max_datagrams_per_link, count,
                gateway.datagram_log().held_back());
        }
        co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "tunnel_datagram", datagram_task(link, stream_id, std::move(packet)));
}

asio::awaitable<void> handle_block(std::shared_ptr<TunnelLink> link, Bytes block) {
    auto frame = mesh::GatewayTunnelPayload::from_bytes(block);
    if (!frame) {
        if (!handle_receipt(block)) {
            logger.debug("[Gateway] Unrecognized data from client ({} bytes)", block.size());
        }
        co_return;
    }
    const std::uint64_t id = frame->stream_id;
    auto& command = frame->command;
    if (auto* connect = std::get_if<mesh::TunnelConnect>(&command)) {
        co_await open_stream(link, id, std::move(connect->host), connect->port);
    } else if (auto* data = std::get_if<mesh::TunnelData>(&command)) {
        co_await handle_data(link, id, std::move(data->data));
    } else if (auto* packet = std::get_if<mesh::TunnelIpPacket>(&command)) {
        co_await forward_datagram(link, id, std::move(packet->packet));
    } else if (std::holds_alternative<mesh::TunnelClose>(command)) {
        co_await handle_close(link, id);
    } else {
        logger.debug("[Gateway] Unexpected command from client");
    }
}

asio::awaitable<void> process_blocks(std::shared_ptr<TunnelLink> link, BlockQueue& blocks) {
    for (;;) {
        auto block = co_await blocks.receive();
        if (!block) co_return;
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        link->last_message.store(now);
        link->last_activity->store(now);
        link->work->moved(block->size());
        link->sender->heard();
        co_await handle_block(link, std::move(*block));
    }
}

// Keeps the link's billing up with what leaves the node while nothing is being sent.
asio::awaitable<void> refresh_billing(std::shared_ptr<TunnelLink> link) {
    const auto interval = link->gateway->options().link_watch_interval;
    for (;;) {
        co_await core::sleep_for(interval);
        link->sender->refresh();
    }
}

}  // namespace

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

namespace {
// Pieces are gathered into chunks of about this size.
constexpr std::size_t buffer_chunk = 16 * 1024;

// Takes `bytes` of a shared budget; false (and nothing taken) when it would go beyond the cap.
bool take_budget(const BufferBudget& budget, std::size_t bytes) {
    std::size_t current = budget.used->load();
    for (;;) {
        if (current > budget.cap || bytes > budget.cap - current) return false;
        if (budget.used->compare_exchange_weak(current, current + bytes)) return true;
    }
}
}  // namespace

StreamBuffer::StreamBuffer(std::size_t cap, BufferBudget link, BufferBudget gateway)
    : cap_(cap), link_(std::move(link)), gateway_(std::move(gateway)) {}

StreamBuffer::~StreamBuffer() { release(held_); }

void StreamBuffer::release(std::size_t bytes) {
    if (bytes == 0) return;
    link_.used->fetch_sub(bytes);
    gateway_.used->fetch_sub(bytes);
}

StreamBuffer::Put StreamBuffer::put(ByteView data) {
    {
        const std::scoped_lock lock(mutex_);
        if (closed_) return Put::Closed;
        if (data.empty()) return Put::Held;
        if (data.size() > cap_ - std::min(held_, cap_)) return Put::StreamFull;
        if (!take_budget(link_, data.size())) return Put::LinkFull;
        if (!take_budget(gateway_, data.size())) {
            link_.used->fetch_sub(data.size());
            return Put::GatewayFull;
        }
        held_ += data.size();
        if (!chunks_.empty() && chunks_.back().size() + data.size() <= buffer_chunk) {
            chunks_.back().insert(chunks_.back().end(), data.begin(), data.end());
        } else {
            Bytes chunk;
            chunk.reserve(std::max(buffer_chunk, data.size()));
            chunk.assign(data.begin(), data.end());
            chunks_.push_back(std::move(chunk));
        }
    }
    (void)doorbell_.try_send('\0');  // already rung is as good
    return Put::Held;
}

asio::awaitable<std::optional<Bytes>> StreamBuffer::take() {
    for (;;) {
        {
            const std::scoped_lock lock(mutex_);
            if (!chunks_.empty()) {
                Bytes chunk = std::move(chunks_.front());
                chunks_.pop_front();
                held_ -= chunk.size();
                release(chunk.size());
                co_return chunk;
            }
            if (closed_) co_return std::nullopt;
        }
        // A put or close after the look above has rung (or closed) the bell meanwhile.
        auto rung = co_await doorbell_.receive();
        (void)rung;
    }
}

void StreamBuffer::close() {
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
    }
    doorbell_.close();
}

void StreamBuffer::discard() {
    std::size_t dropped = 0;
    {
        const std::scoped_lock lock(mutex_);
        closed_ = true;
        dropped = std::exchange(held_, 0);
        chunks_.clear();
    }
    release(dropped);
    doorbell_.close();
}

std::size_t StreamBuffer::held() const {
    const std::scoped_lock lock(mutex_);
    return held_;
}

void StreamControl::give_up(std::string reason) {
    {
        const std::scoped_lock lock(mutex_);
        if (reason_.empty()) reason_ = std::move(reason);
    }
    given_up.cancel();
}

std::string StreamControl::given_up_reason() const {
    const std::scoped_lock lock(mutex_);
    return reason_;
}

WorkMeter::WorkMeter(Clock::duration interval)
    : interval_(std::max<Clock::duration>(interval, std::chrono::milliseconds(1))),
      bucket_start_(Clock::now()) {}

void WorkMeter::roll(Clock::time_point now) const {
    // Standing still while a send waits.
    if (waiting_ > 0) now = std::min(now, waiting_since_);
    if (now - bucket_start_ < interval_) return;
    previous_ = now - bucket_start_ < 2 * interval_ ? current_ : 0;
    current_ = 0;
    bucket_start_ = now - (now - bucket_start_) % interval_;
}

void WorkMeter::moved(std::uint64_t bytes) {
    const std::scoped_lock lock(mutex_);
    roll(Clock::now());
    current_ = saturating_add(current_, bytes);
}

void WorkMeter::waiting(bool on) {
    const std::scoped_lock lock(mutex_);
    const auto now = Clock::now();
    roll(now);
    if (on && waiting_++ == 0) waiting_since_ = now;
    if (!on && waiting_ > 0 && --waiting_ == 0) {
        // The wait counts as time spent moving: the buckets resume from now.
        bucket_start_ += now - waiting_since_;
    }
}

std::uint64_t WorkMeter::recent() const {
    const std::scoped_lock lock(mutex_);
    roll(Clock::now());
    return saturating_add(current_, previous_);
}

std::uint64_t TunnelUsage::total() const {
    return saturating_add(bytes_from_client.load(), bytes_to_client.load());
}

std::uint64_t TunnelUsage::take_unsettled() {
    const std::uint64_t now = total();
    std::uint64_t before = settled.load();
    // total() only grows, so whoever moves `settled` up to `now` owns the difference.
    while (before < now) {
        if (settled.compare_exchange_weak(before, now)) return now - before;
    }
    return 0;
}

bool is_public_address(const asio::ip::address& address) {
    return address.is_v4() ? is_public_v4(address.to_v4()) : is_public_v6(address.to_v6());
}

std::vector<asio::ip::address> local_addresses() {
    std::vector<asio::ip::address> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            sockaddr_in in{};
            std::memcpy(&in, entry->ifa_addr, sizeof in);
            out.emplace_back(asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            sockaddr_in6 in6{};
            std::memcpy(&in6, entry->ifa_addr, sizeof in6);
            asio::ip::address_v6::bytes_type bytes{};
            std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
            out.emplace_back(asio::ip::address_v6(bytes));
        }
    }
    ::freeifaddrs(list);
    return out;
}

bool address_allowed(const asio::ip::address& address, std::span<const asio::ip::address> own) {
    if (!is_public_address(address)) return false;
    // A mapped address names the same host as its IPv4 form.
    asio::ip::address plain = address;
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        plain = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    }
    for (const auto& mine : own) {
        if (mine == plain) return false;
    }
    return true;
}

AddressPolicy default_address_policy() {
    return [](const asio::ip::address& address) {
        if (!is_public_address(address)) return false;
        const auto own = local_addresses();
        return address_allowed(address, own);
    };
}

TunnelGateway::TunnelGateway(TunnelOptions options) : options_(std::move(options)) {
    if (!options_.address_allowed) options_.address_allowed = default_address_policy();
    if (!options_.resolve_host) options_.resolve_host = async_host_resolver();
    buffered_.cap = options_.gateway_buffer_bytes;
}


std::size_t TunnelGateway::active_links() const {
    const std::scoped_lock lock(links_mutex_);
    return links_.size();
}

namespace {
// The share a client's links and look-ups count in besides its own: its address's /24 or /64;
// a client that is no address (an interface's name) is a prefix of its own.
std::string address_prefix(const std::string& client) {
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(client, ec);
    if (ec) return client;
    if (address.is_v4()) return fmt::format("{}/24", address.to_v4().to_uint() >> 8);
    auto bytes = address.to_v6().to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The link that gives way first among those `within` admits: one whose client has sent nothing
// (the oldest such), else the one that moved the fewest bytes lately, either way (a link that
// carries data to its client is in use however little the client says), the least recently
// active of those. Links already giving way are left out.
std::shared_ptr<TunnelLink> least_useful(const std::vector<std::shared_ptr<TunnelLink>>& links,
                                         const std::function<bool(const TunnelLink&)>& within) {
    std::shared_ptr<TunnelLink> pick;
    auto key = [](const TunnelLink& link) {
        const bool silent = link.last_message.load() == 0;
        // Silent links sort before every active one, among themselves by age.
        if (silent) return std::tuple{0, std::uint64_t{0}, link.opened.time_since_epoch().count()};
        const std::uint64_t work = link.work ? link.work->recent() : 0;
        return std::tuple{1, work, link.last_activity->load()};
    };
    for (const auto& link : links) {
        if (link->given_way.is_cancelled()) continue;
        if (!within(*link)) continue;
        if (!pick || key(*link) < key(*pick)) pick = link;
    }
    return pick;
}
}  // namespace

bool TunnelGateway::admit(const std::shared_ptr<TunnelLink>& link) {
    if (options_.max_links == 0 || options_.max_links_per_client == 0 ||
        options_.max_links_per_prefix == 0) {
        return false;
    }
    const std::string prefix = address_prefix(link->client);
    std::shared_ptr<TunnelLink> victim;
    std::size_t served = 0;
    {
        const std::scoped_lock lock(links_mutex_);
        std::size_t total = 0;
        std::size_t mine = 0;
        std::size_t in_prefix = 0;
        for (const auto& held : links_) {
            if (held->given_way.is_cancelled()) continue;  // on its way out
            ++total;
            if (held->client == link->client) ++mine;
            if (address_prefix(held->client) == prefix) ++in_prefix;
        }
        // Room inside the client's own share first, then its prefix's, so that a client (or a
        // network) can only push out itself.
        if (mine >= options_.max_links_per_client) {
            victim = least_useful(links_, [&](const TunnelLink& held) {
                return held.client == link->client;
            });
        } else if (in_prefix >= options_.max_links_per_prefix) {
            victim = least_useful(links_, [&](const TunnelLink& held) {
                return address_prefix(held.client) == prefix;
            });
        } else if (total >= options_.max_links) {
            victim = least_useful(links_, [](const TunnelLink&) { return true; });
        }
        links_.push_back(link);
        served = total;
    }
    if (!victim) return true;
    victim->given_way.cancel();
    const std::uint64_t count = links_given_way_.fetch_add(1) + 1;
    if (given_way_log_.allow()) {
        logger.warn(
            "[Gateway] Client {} gave way to a new link of {}: {} tunnel links served ({} given "
            "way so far, {} lines held back)",
            victim->link_id, link->client, served, count, given_way_log_.held_back());
    }
    return true;
}

void TunnelGateway::release(const std::shared_ptr<TunnelLink>& link) {
    const std::scoped_lock lock(links_mutex_);
    std::erase(links_, link);
}

std::optional<TunnelGateway::LookupTicket> TunnelGateway::begin_lookup(const std::string& client) {
    const std::string prefix = address_prefix(client);
    std::optional<Lookup> victim;
    LookupTicket ticket;
    {
        const std::scoped_lock lock(lookups_mutex_);
        std::size_t mine = 0;
        std::size_t in_prefix = 0;
        for (const auto& held : lookup_table_) {
            mine += held.client == client ? 1 : 0;
            in_prefix += held.prefix == prefix ? 1 : 0;
        }
        if (mine >= options_.max_lookups_per_client || options_.max_lookups_per_prefix == 0 ||
            options_.max_lookups == 0) {
            return std::nullopt;
        }
        const bool prefix_full = in_prefix >= options_.max_lookups_per_prefix;
        if (prefix_full || lookup_table_.size() >= options_.max_lookups) {
            // The client holding most where room is needed, if it holds more than the newcomer.
            std::map<std::string_view, std::size_t> held_by;
            for (const auto& held : lookup_table_) {
                if (!prefix_full || held.prefix == prefix) ++held_by[held.client];
            }
            std::string_view most;
            std::size_t most_held = mine;
            // Oldest first, so that of two clients holding as many, the older holder gives way.
            for (const auto& held : lookup_table_) {
                const auto count = held_by.find(held.client);
                if (count != held_by.end() && count->second > most_held) {
                    most = held.client;
                    most_held = count->second;
                }
            }
            if (most_held == mine) return std::nullopt;
            auto oldest = std::find_if(lookup_table_.begin(), lookup_table_.end(),
                                       [&most](const Lookup& held) { return held.client == most; });
            victim = std::move(*oldest);
            lookup_table_.erase(oldest);
        }
        ticket.id = ++next_lookup_;
        lookup_table_.push_back(Lookup{ticket.id, client, prefix, ticket.given_way});
        lookups_.store(lookup_table_.size());
    }
    if (victim) {
        victim->given_way.cancel();
        const std::uint64_t count = lookups_given_way_.fetch_add(1) + 1;
        if (lookup_way_log_.allow()) {
            logger.warn(
                "[Gateway] A name look-up of {} gave way to one of {} ({} given way so far, {} "
                "lines held back)",
                victim->client, client, count, lookup_way_log_.held_back());
        }
    }
    return ticket;
}

void TunnelGateway::end_lookup(std::uint64_t id) {
    const std::scoped_lock lock(lookups_mutex_);
    std::erase_if(lookup_table_, [id](const Lookup& held) { return held.id == id; });
    lookups_.store(lookup_table_.size());
}

void TunnelGateway::hold_buffer(std::shared_ptr<StreamBuffer> buffer,
                                std::shared_ptr<StreamControl> control) {
    const std::scoped_lock lock(holders_mutex_);
    std::erase_if(holders_, [](const auto& held) { return held.first.expired(); });
    holders_.emplace_back(buffer, control);
}

bool TunnelGateway::make_buffer_room(std::size_t than) {
    std::shared_ptr<StreamBuffer> largest;
    std::shared_ptr<StreamControl> control;
    {
        const std::scoped_lock lock(holders_mutex_);
        std::size_t most = than;
        for (const auto& [weak_buffer, weak_control] : holders_) {
            auto buffer = weak_buffer.lock();
            if (!buffer) continue;
            const std::size_t held = buffer->held();
            if (held <= most) continue;
            most = held;
            largest = std::move(buffer);
            control = weak_control.lock();
        }
    }
    if (!largest || !control) return false;
    largest->discard();
    control->give_up(fmt::format("Gave way: the gateway's buffers for slow far ends are full ({} "
                                 "bytes), and this stream held the most",
                                 options_.gateway_buffer_bytes));
    return true;
}

void TunnelGateway::track(std::shared_ptr<TunnelUsage> usage) {
    const std::scoped_lock lock(traffic_mutex_);
    live_.push_back(std::move(usage));
}

void TunnelGateway::untrack(const std::shared_ptr<TunnelUsage>& usage) {
    const std::scoped_lock lock(traffic_mutex_);
    std::erase(live_, usage);
    const std::uint64_t rest = usage->take_unsettled();
    if (rest > 0) {
        auto& owed = ended_[usage->client];
        owed = saturating_add(owed, rest);
    }
}

void TunnelGateway::end_client(std::string client) {
    const std::scoped_lock lock(traffic_mutex_);
    ended_clients_.push_back(std::move(client));
}

TrafficTake TunnelGateway::take_traffic() {
    const std::scoped_lock lock(traffic_mutex_);
    TrafficTake out{std::exchange(ended_, {}), std::exchange(ended_clients_, {})};
    for (const auto& usage : live_) {
        const std::uint64_t bytes = usage->take_unsettled();
        if (bytes == 0) continue;
        auto& owed = out.bytes[usage->client];
        owed = saturating_add(owed, bytes);
    }
    return out;
}

TunnelSender::TunnelSender(std::string link_id, std::shared_ptr<mesh::MeshTransport> transport,
                           std::shared_ptr<TunnelUsage> usage,
                           std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> activity,
                           std::shared_ptr<WorkMeter> work, LinkHeard heard)
    : link_id_(std::move(link_id)),
      transport_(std::move(transport)),
      usage_(std::move(usage)),
      activity_(std::move(activity)),
      work_(std::move(work)),
      heard_(std::move(heard)) {}

asio::awaitable<Result<void, mesh::TransportError>> TunnelSender::send(ByteView frame,
                                                                       std::uint64_t billable) {
    // The transport counts what left in the order link_send took it: so must we.
    auto turn = co_await order_.lock();
    if (work_) {
        work_->moved(frame.size());
        work_->waiting(true);
    }
    auto sent = co_await transport_->link_send(link_id_, frame);
    if (work_) work_->waiting(false);
    if (!sent) co_return sent;
    if (activity_) activity_->store(std::chrono::steady_clock::now().time_since_epoch().count());
    {
        const std::scoped_lock lock(mutex_);
        taken_ += frame.size();
        if (billable > 0) queued_.emplace_back(taken_, billable);
    }
    refresh();
    co_return sent;
}

void TunnelSender::refresh() {
    // A download is billed by what the client's next hop acknowledged, not by what merely left
    // for it: what still sits in the node's socket may never arrive.
    const auto left = transport_->link_bytes_delivered(link_id_);
    const auto heard = heard_ ? heard_(link_id_) : std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    const std::scoped_lock lock(mutex_);
    if (left) tells_ = true;
    // A transport that told before and no longer does has forgotten the link: what it still
    // held never left. One that never tells: count each frame once link_send took it.
    if (!left && tells_) return;
    std::uint64_t limit = left ? *left : std::numeric_limits<std::uint64_t>::max();
    if (heard_) {
        // Heard since the last look: what had left by then reached a client that was there.
        if (heard && *heard >= looked_at_) heard_mark_ = std::max(heard_mark_, left_at_look_);
        looked_at_ = now;
        left_at_look_ = left ? *left : taken_;
        // A next hop that is a hub acknowledges what it may drop with a cut link: what went out
        // after the client was last heard waits until it is heard again.
        limit = std::min(limit, heard_mark_);
    }
    while (!queued_.empty() && queued_.front().first <= limit) {
        usage_->bytes_to_client.fetch_add(queued_.front().second);
        queued_.pop_front();
    }
}

void TunnelSender::heard() {
    if (!heard_) return;
    const auto left = transport_->link_bytes_delivered(link_id_);
    const std::scoped_lock lock(mutex_);
    heard_mark_ = std::max(heard_mark_, left ? *left : taken_);
}

asio::awaitable<void> handle_tunnel_client(std::string link_id, std::string client,
                                           std::string node_id, std::string account,
                                           std::shared_ptr<mesh::MeshTransport> transport,
                                           std::uint64_t quon_rate_per_mb, bool dev_mode,
                                           std::shared_ptr<TunnelGateway> gateway,
                                           std::string peer) {
    if (!gateway) gateway = std::make_shared<TunnelGateway>();
    auto link = std::make_shared<TunnelLink>();
    link->link_id = link_id;
    link->client = peer.empty() ? client : std::move(peer);
    link->transport = transport;
    link->gateway = gateway;
    link->buffered.cap = gateway->options().link_buffer_bytes;
    link->work = std::make_shared<WorkMeter>(gateway->options().link_work_interval);
    if (!gateway->admit(link)) {
        logger.warn("[Gateway] Refusing client {}: {} tunnel links already served", client,
                    gateway->options().max_links);
        auto closed = co_await transport->close_link(link_id);
        (void)closed;
        co_return;
    }

    if (dev_mode) {
        logger.info("[Gateway] Client connected: {} (DEV MODE — no billing)", client);
    } else {
        logger.info("[Gateway] Client connected: {}", client);
    }
    link->usage = std::make_shared<TunnelUsage>(client, now_unix());
    link->streams = std::make_shared<StreamTable>();
    link->sender =
        std::make_shared<TunnelSender>(link_id, transport, link->usage, link->last_activity,
                                       link->work, gateway->options().link_heard);
    // Development mode bills nothing, so its traffic never reaches the ledger.
    LinkScope scope(gateway, link, !dev_mode);

    auto executor = co_await asio::this_coro::executor;
    if (!dev_mode) {
        auto invoices = invoice_task(node_id, account, link->sender, link->usage,
                                     quon_rate_per_mb, gateway->options().invoice_interval);
        auto billing = until_ended(std::move(invoices), link->ended);
        core::spawn(executor, "tunnel_invoice", std::move(billing));
    }

    core::spawn(executor, "tunnel_billing", until_ended(refresh_billing(link), link->ended));

    BlockQueue blocks(1);
    std::string error_text;
    auto pump = pump_link(link, blocks, error_text);
    auto process = process_blocks(link, blocks);
    auto served = (std::move(pump) && std::move(process));
    auto given_way = link->given_way.wait();
    auto outcome = co_await (std::move(served) || std::move(given_way));
    // Given way, or ended by the gateway with blocks still queued: the link is ours to close.
    const bool close = outcome.index() == 1 || std::get<0>(outcome);
    if (outcome.index() == 1) error_text = "Gave way to a newer link";

    logger.info("[Gateway] Client {} disconnected: {}", client, error_text);
    link->ended.cancel();
    // Its streams unwind at once; their far ends' last acknowledgements belong to this count.
    if (link->live_streams.load() > 0) {
        auto unwound = co_await core::with_timeout(stream_unwind_limit, link->streams_unwound.wait());
        (void)unwound;
    }
    link->sender->refresh();
    if (close) {
        // What the transport still holds for the link is nobody's any more.
        auto dropped = co_await transport->close_link(link_id);
        (void)dropped;
    }
    const std::uint64_t now = now_unix();
    const std::uint64_t started = link->usage->started_at;
    logger.info("[Gateway] Client {} session ended: {} bytes total, uptime {}s", client,
                link->usage->total(), now >= started ? now - started : 0);
}

}  // namespace vesk::network
