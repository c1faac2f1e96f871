#include "network/repeater/ota_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"

namespace vesk::network {

namespace asio = boost::asio;
using mesh::TransportError;

namespace {

const core::Logger logger{"network::ota_service"};
// The transfer's own lines belong to the firmware store's server.
const core::Logger server_logger{"network::repeater_ota"};

constexpr std::uint8_t firmware_request = 1;
constexpr std::size_t progress_every = 100;  // chunks between progress lines
constexpr std::string_view not_in_time = "Transfer not complete within the transfer time";

asio::awaitable<std::array<std::uint8_t, 4>> read_announce_data(
    std::shared_ptr<RepeaterOtaServer> store) {
    auto held = co_await store->firmware()->read();
    co_return firmware_announce_data(held.image());
}

asio::awaitable<void> reannounce_loop(std::string key,
                                      std::shared_ptr<mesh::MeshTransport> transport,
                                      std::shared_ptr<RepeaterOtaServer> store,
                                      std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await core::sleep_for(interval);
        auto data = co_await read_announce_data(store);
        auto announced = co_await transport->announce(key, data);
        if (announced) {
            logger.debug("[OTA Service] Re-announced on mesh");
        } else {
            logger.warn("[OTA Service] Failed to re-announce: {}", announced.error().message());
        }
    }
}

// Lines that peers trigger per link, each kind under a limit of its own (a flood of one kind
// hides no other); the next line let through says how many were held back.
constexpr auto link_line_interval = std::chrono::seconds(10);
constexpr std::uint64_t link_line_burst = 10;

struct LinkLines {
    explicit LinkLines(const std::function<core::RateLimitedLog::Clock::time_point()>& clock)
        : connected(link_line_interval, link_line_burst, clock),
          served(link_line_interval, link_line_burst, clock),
          failed(link_line_interval, link_line_burst, clock),
          transfers(link_line_interval, link_line_burst, clock) {}

    core::RateLimitedLog connected;
    core::RateLimitedLog served;
    core::RateLimitedLog failed;
    core::RateLimitedLog transfers;
};

// True when the line may go out; null: no limit.
bool let_through(core::RateLimitedLog* limit, std::string_view what) {
    if (limit == nullptr) return true;
    if (!limit->allow()) return false;
    if (const auto held = limit->held_back(); held > 0) {
        logger.info("[OTA Service] {} {} line(s) held back", held, what);
    }
    return true;
}

// One firmware link as the service's table keeps it, from its acceptance to its end.
struct OtaLink {
    OtaLink(std::string id, std::string from)
        : link_id(std::move(id)), remote(std::move(from)), network(mesh::remote_network(remote)) {}

    const std::string link_id;
    const std::string remote;              // the peer its shares count it under
    const std::string network;             // and that peer's /24 or /64
    core::CancellationToken given_way;     // the table took its place for another
    std::atomic<std::uint64_t> handed{0};  // image bytes link_send took

    // Guarded by the table's mutex.
    std::string why;            // why it gave way
    bool asked = false;         // its request came: it no longer idles
    bool transferring = false;  // asked, and holds one of max_transfers
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point mark;  // start of the window its rate is judged over
    std::uint64_t mark_bytes = 0;                // its progress then
};

// Every firmware link the service holds: those still waiting for their request (at most
// max_waiting, and a share of them per peer and network; the oldest of the full share gives
// way to a newcomer) and the transfers (at most max_transfers, and a share per peer and
// network; one below the minimum rate over the window gives way to a repeater that waits).
// Counts and logs, rate-limited, every link that gave way or was refused. Shared by the accept
// loop and the link tasks; any thread.
class OtaLinkTable {
public:
    OtaLinkTable(std::shared_ptr<mesh::MeshTransport> transport, const OtaServiceOptions& options)
        : transport_(std::move(transport)), options_(options) {}

    // A newly accepted link from `remote`, waiting for its request.
    std::shared_ptr<OtaLink> enter(std::string link_id, std::string remote) {
        auto link = std::make_shared<OtaLink>(std::move(link_id), std::move(remote));
        std::shared_ptr<OtaLink> oldest;
        std::string share;
        {
            const std::scoped_lock lock(mutex_);
            link->accepted = std::chrono::steady_clock::now();
            // The oldest waiting link of the newcomer's peer, else network, else of all, when
            // that share is full: a peer that opens links it never uses churns its own.
            struct Share {
                std::function<bool(const OtaLink&)> holds;
                std::size_t limit;
                std::string text;
            };
            const Share shares[] = {
                {[&](const OtaLink& l) { return l.remote == link->remote; },
                 options_.max_waiting_per_address,
                 fmt::format("{} of them from {}", options_.max_waiting_per_address, link->remote)},
                {[&](const OtaLink& l) { return l.network == link->network; },
                 options_.max_waiting_per_prefix,
                 fmt::format("{} of them from {}", options_.max_waiting_per_prefix, link->network)},
                {[](const OtaLink&) { return true; }, options_.max_waiting,
                 fmt::format("{} links", options_.max_waiting)},
            };
            for (const auto& candidate : shares) {
                std::size_t waiting = 0;
                std::shared_ptr<OtaLink> first;
                for (const auto& held : links_) {
                    if (held->asked || held->given_way.is_cancelled() || !candidate.holds(*held)) {
                        continue;
                    }
                    ++waiting;
                    if (!first || held->accepted < first->accepted) first = held;
                }
                if (waiting >= std::max<std::size_t>(candidate.limit, 1)) {
                    oldest = std::move(first);
                    share = candidate.text;
                    break;
                }
            }
            if (oldest) oldest->why = "Gave way to a newer link before asking";
            links_.push_back(link);
        }
        if (oldest) {
            oldest->given_way.cancel();
            const std::uint64_t count = ++idle_given_way_;
            if (idle_log_.allow()) {
                logger.warn(
                    "[OTA Service] Link {} gave way: {} already wait for their request ({} "
                    "given way so far, {} lines held back)",
                    oldest->link_id, share, count, idle_log_.held_back());
            }
        }
        return link;
    }

    LinkLines& lines() { return lines_; }

    // The link's request came: it waits for a slot now, and no idle newcomer pushes it out.
    void asked(OtaLink& link) {
        const std::scoped_lock lock(mutex_);
        link.asked = true;
    }

    // One of max_transfers for `link`, waiting up to slot_wait; meanwhile a transfer slower
    // than the minimum rate over the window gives its slot up. False: refused (logged).
    asio::awaitable<bool> start_transfer(std::shared_ptr<OtaLink> link) {
        const auto deadline = std::chrono::steady_clock::now() + options_.slot_wait;
        for (;;) {
            std::string over_share;
            if (try_start(*link, over_share)) co_return true;
            if (!over_share.empty()) {
                // Its own peer holds its share: no wait would bring it a place sooner.
                ++refused_;
                if (refused_log_.allow()) {
                    logger.warn("[OTA Service] Refused link {}: {} ({} more refused before)",
                                link->link_id, over_share, refused_log_.held_back());
                }
                co_return false;
            }
            if (link->given_way.is_cancelled()) co_return false;
            if (std::chrono::steady_clock::now() >= deadline) break;
            co_await core::sleep_for(slot_poll);
        }
        const std::uint64_t count = ++refused_;
        if (refused_log_.allow()) {
            logger.warn(
                "[OTA Service] Refused link {}: {} transfers already running ({} more refused "
                "before)",
                link->link_id, options_.max_transfers, refused_log_.held_back());
        }
        (void)count;
        co_return false;
    }

    // The transfer's image bytes that link_send took so far; its rate window moves on while it
    // keeps up.
    void progressed(OtaLink& link, std::uint64_t handed) {
        link.handed.store(handed);
        const auto now = std::chrono::steady_clock::now();
        const std::scoped_lock lock(mutex_);
        const auto since = now - link.mark;
        if (since < options_.slow_window) return;
        const std::uint64_t moved = progress(link) - link.mark_bytes;
        if (!below_rate(moved, since)) {
            link.mark = now;
            link.mark_bytes = progress(link);
        }
    }

    // Why `link` gave way, once it has.
    std::string reason(const OtaLink& link) {
        const std::scoped_lock lock(mutex_);
        return link.why;
    }

    void leave(const std::shared_ptr<OtaLink>& link) {
        const std::scoped_lock lock(mutex_);
        std::erase(links_, link);
    }

private:
    static constexpr std::chrono::milliseconds slot_poll{50};

    // What left the node, where the transport tells; else what it took.
    std::uint64_t progress(const OtaLink& link) const {
        return transport_->link_bytes_sent(link.link_id).value_or(link.handed.load());
    }

    bool below_rate(std::uint64_t moved, std::chrono::steady_clock::duration over) const {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(over).count();
        // moved / seconds < rate, without dividing; a product past the range is no limit.
        std::uint64_t moved_ms = 0;
        std::uint64_t owed = 0;
        if (__builtin_mul_overflow(moved, std::uint64_t{1000}, &moved_ms)) return false;
        if (__builtin_mul_overflow(options_.min_transfer_rate, static_cast<std::uint64_t>(ms),
                                   &owed)) {
            return true;
        }
        return moved_ms < owed;
    }

    // False with `over_share` set when the link's peer or network runs its share already.
    bool try_start(OtaLink& link, std::string& over_share) {
        std::shared_ptr<OtaLink> slowest;
        {
            const std::scoped_lock lock(mutex_);
            std::size_t running = 0;
            std::size_t of_peer = 0;
            std::size_t of_network = 0;
            bool yielding = false;  // one gave way already; its slot is on its way
            const auto now = std::chrono::steady_clock::now();
            for (const auto& held : links_) {
                if (!held->transferring) continue;
                ++running;
                if (held->given_way.is_cancelled()) {
                    yielding = true;
                    continue;
                }
                of_peer += held->remote == link.remote;
                of_network += held->network == link.network;
                const auto since = now - held->mark;
                if (since < options_.slow_window) continue;
                if (below_rate(progress(*held) - held->mark_bytes, since) &&
                    (!slowest || held->mark < slowest->mark)) {
                    slowest = held;
                }
            }
            if (of_peer >= std::max<std::size_t>(options_.max_transfers_per_address, 1)) {
                over_share = fmt::format("{} runs {} of the {} transfers already", link.remote,
                                         of_peer, options_.max_transfers);
                return false;
            }
            if (of_network >= std::max<std::size_t>(options_.max_transfers_per_prefix, 1)) {
                over_share = fmt::format("{} runs {} of the {} transfers already", link.network,
                                         of_network, options_.max_transfers);
                return false;
            }
            if (running < options_.max_transfers) {
                link.transferring = true;
                link.mark = now;
                link.mark_bytes = 0;
                return true;
            }
            if (yielding || !slowest) return false;
            const auto window =
                std::chrono::duration_cast<std::chrono::milliseconds>(options_.slow_window);
            slowest->why =
                fmt::format("Gave way to a waiting repeater: slower than {} bytes/s for {} ms",
                            options_.min_transfer_rate, window.count());
        }
        slowest->given_way.cancel();
        const std::uint64_t count = ++slow_given_way_;
        if (slow_log_.allow()) {
            logger.warn(
                "[OTA Service] Transfer on link {} gave way to a waiting repeater: slower than {} "
                "bytes/s ({} given way so far, {} lines held back)",
                slowest->link_id, options_.min_transfer_rate, count, slow_log_.held_back());
        }
        return false;
    }

    const std::shared_ptr<mesh::MeshTransport> transport_;
    const OtaServiceOptions options_;
    std::mutex mutex_;  // guards the links' table fields and links_
    std::vector<std::shared_ptr<OtaLink>> links_;
    std::atomic<std::uint64_t> idle_given_way_{0};
    std::atomic<std::uint64_t> slow_given_way_{0};
    std::atomic<std::uint64_t> refused_{0};
    core::RateLimitedLog idle_log_{std::chrono::seconds(10), 1, options_.log_clock};
    core::RateLimitedLog slow_log_{std::chrono::seconds(10), 1, options_.log_clock};
    core::RateLimitedLog refused_log_{std::chrono::seconds(10), 5, options_.log_clock};
    LinkLines lines_{options_.log_clock};
};

// Waits for the repeater's request, up to request_timeout.
asio::awaitable<Result<void, std::string>> receive_request(
    const std::string& link_id, const std::shared_ptr<mesh::MeshTransport>& transport,
    std::chrono::steady_clock::duration request_timeout) {
    using Received = Result<void, std::string>;
    auto receiving = transport->link_receive(link_id);
    auto received = co_await core::with_timeout(request_timeout, std::move(receiving));
    if (!received) co_return Received(unexpected(std::string("No OTA request in time")));
    auto& request = *received;
    if (!request) {
        co_return Received(
            unexpected(fmt::format("Link receive error: {}", request.error().message())));
    }
    if (request->empty() || (*request)[0] != firmware_request) {
        co_return Received(unexpected(std::string("Invalid OTA request")));
    }
    co_return Received{};
}

// Size, digest, chunks, then the wait until every byte left the node. `progressed` hears the
// image bytes link_send took so far after each chunk.
asio::awaitable<Result<void, std::string>> send_image(
    std::string link_id, std::shared_ptr<mesh::MeshTransport> transport,
    std::shared_ptr<RepeaterOtaServer> store, std::chrono::steady_clock::duration delivery_limit,
    std::function<void(std::uint64_t)> progressed, bool log_progress = true) {
    using Served = Result<void, std::string>;
    // Held for the whole transfer: the image is sent from the store without a copy.
    auto held = co_await store->firmware()->read();
    const FirmwareImage* image = held.image();
    if (image == nullptr) co_return Served(unexpected(std::string("No firmware loaded")));

    // Each chunk must fit one link message; a link with a small MDU gets smaller chunks.
    auto mdu = co_await transport->link_mdu(link_id);
    if (!mdu) {
        co_return Served(
            unexpected(fmt::format("Link MDU unavailable: {}", mdu.error().message())));
    }
    const std::size_t chunk_size = std::min(ota_chunk_size, *mdu);
    if (chunk_size == 0) co_return Served(unexpected(std::string("Link MDU unavailable: 0")));

    const ByteView data = image->data;
    const auto size = static_cast<std::uint32_t>(data.size());
    const std::size_t chunks = (data.size() + chunk_size - 1) / chunk_size;
    if (log_progress) {
        server_logger.info("[OTA Server] Serving firmware v{} ({} bytes) to {}", image->version(),
                           data.size(), link_id);
    }

    const std::array<std::uint8_t, 4> size_bytes{
        static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
        static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    // Each send waits, bounded, for room in the link's interface; one that fails ends it all.
    auto sent_size = co_await transport->link_send(link_id, size_bytes);
    if (!sent_size) {
        co_return Served(
            unexpected(fmt::format("Failed to send size: {}", sent_size.error().message())));
    }
    auto sent_hash = co_await transport->link_send(link_id, image->sha256);
    if (!sent_hash) {
        co_return Served(
            unexpected(fmt::format("Failed to send hash: {}", sent_hash.error().message())));
    }

    std::uint64_t handed = size_bytes.size() + image->sha256.size();
    for (std::size_t i = 0; i < chunks; ++i) {
        const auto chunk =
            data.subspan(i * chunk_size, std::min(chunk_size, data.size() - i * chunk_size));
        auto sent = co_await transport->link_send(link_id, chunk);
        if (!sent) {
            co_return Served(
                unexpected(fmt::format("Failed to send chunk {}: {}", i, sent.error().message())));
        }
        handed += chunk.size();
        if (progressed) progressed(handed);
        if (log_progress && (i % progress_every == 0 || i + 1 == chunks)) {
            server_logger.info("[OTA Server] Sent chunk {}/{} ({} bytes)", i + 1, chunks,
                               chunk.size());
        }
    }
    // Queued is not delivered: the repeater may stop reading, or its side close the link, while
    // the last megabytes still wait in the node's queues. Only bytes that left, on a link that
    // still stood a read pause later, count.
    auto delivered = co_await transport->await_link_delivered(link_id, delivery_limit);
    if (!delivered && delivered.error().kind() == TransportError::Kind::Timeout) {
        co_return Served(unexpected(std::string(not_in_time)));
    }
    if (!delivered) {
        co_return Served(unexpected(fmt::format("Link closed before the transfer was complete: {}",
                                                delivered.error().message())));
    }
    if (log_progress) server_logger.info("[OTA Server] Firmware transfer complete");
    co_return Served{};
}

// The outcome's line (within `lines`' limits when given), then close_link whatever happened.
asio::awaitable<void> finish_link(const std::string& link_id,
                                  const std::shared_ptr<mesh::MeshTransport>& transport,
                                  const Result<void, std::string>& served,
                                  LinkLines* lines = nullptr) {
    if (served) {
        if (let_through(lines ? &lines->served : nullptr, "\"Firmware served\"")) {
            logger.info("[OTA Service] Firmware served to {}", link_id);
        }
    } else if (let_through(lines ? &lines->failed : nullptr, "\"Firmware transfer failed\"")) {
        logger.warn("[OTA Service] Firmware transfer failed: {}", served.error());
    }
    auto closed = co_await transport->close_link(link_id);
    (void)closed;
}

// Races `task` against the link giving way in the table (its reason then) and against the
// transfer time.
asio::awaitable<Result<void, std::string>> unless_given_way(
    asio::awaitable<Result<void, std::string>> task, std::shared_ptr<OtaLinkTable> table,
    std::shared_ptr<OtaLink> link, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    using Served = Result<void, std::string>;
    auto given_way = link->given_way.wait();
    auto over = core::sleep_for(limit);
    auto outcome = co_await (std::move(task) || std::move(given_way) || std::move(over));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    if (outcome.index() == 2) co_return Served(unexpected(std::string(not_in_time)));
    co_return Served(unexpected(table->reason(*link)));
}

// One link of the service: its request (unless it gives way first), a transfer slot, the
// image within the transfer time; then its line and close_link.
asio::awaitable<void> serve_link(std::string link_id, std::string remote,
                                 std::shared_ptr<mesh::MeshTransport> transport,
                                 std::shared_ptr<RepeaterOtaServer> store,
                                 OtaServiceOptions options, std::shared_ptr<OtaLinkTable> table) {
    auto link = table->enter(link_id, std::move(remote));
    auto requesting = receive_request(link_id, transport, options.request_timeout);
    auto asked =
        co_await unless_given_way(std::move(requesting), table, link, options.max_transfer_time);
    if (!asked) {
        co_await finish_link(link_id, transport, asked, &table->lines());
        table->leave(link);
        co_return;
    }
    table->asked(*link);
    auto starting = table->start_transfer(link);
    const bool started = co_await std::move(starting);
    if (!started) {
        // Refused for want of a slot: logged by the table, rate-limited.
        auto closed = co_await transport->close_link(link_id);
        (void)closed;
        table->leave(link);
        co_return;
    }
    auto progressed = [table, link](std::uint64_t handed) { table->progressed(*link, handed); };
    const bool log_progress = let_through(&table->lines().transfers, "transfer");
    auto sending = send_image(link_id, transport, store, options.max_transfer_time,
                              std::move(progressed), log_progress);
    auto served =
        co_await unless_given_way(std::move(sending), table, link, options.max_transfer_time);
    co_await finish_link(link_id, transport, served, &table->lines());
    table->leave(link);
}
}  // namespace

std::array<std::uint8_t, 4> firmware_announce_data(const FirmwareImage* image) {
    if (image == nullptr) return {0, 0, 0, 0};
    return {image->major, image->minor, static_cast<std::uint8_t>(image->patch >> 8),
            static_cast<std::uint8_t>(image->patch & 0xFF)};
}

asio::awaitable<Result<void, std::string>> serve_firmware(
    std::string link_id, std::shared_ptr<mesh::MeshTransport> transport,
    std::shared_ptr<RepeaterOtaServer> store, OtaServiceOptions options) {
    auto asked = co_await receive_request(link_id, transport, options.request_timeout);
    if (!asked) co_return asked;
    auto sending = send_image(link_id, transport, std::move(store), options.max_transfer_time, {});
    auto sent = co_await core::with_timeout(options.max_transfer_time, std::move(sending));
    if (!sent) co_return Result<void, std::string>(unexpected(std::string(not_in_time)));
    co_return std::move(*sent);
}

asio::awaitable<void> serve_repeater_link(std::string link_id,
                                          std::shared_ptr<mesh::MeshTransport> transport,
                                          std::shared_ptr<RepeaterOtaServer> store,
                                          OtaServiceOptions options) {
    auto serving = serve_firmware(link_id, transport, std::move(store), std::move(options));
    auto served = co_await std::move(serving);
    co_await finish_link(link_id, transport, served);
}

asio::awaitable<void> start_ota_service(std::shared_ptr<mesh::MeshTransport> transport,
                                        std::shared_ptr<RepeaterOtaServer> store,
                                        OtaServiceOptions options) {
    auto registered = co_await transport->register_destination(ota_destination_name);
    if (!registered) {
        logger.error("[OTA Service] Failed to register destination: {}",
                     registered.error().message());
        co_return;
    }
    logger.info("[OTA Service] Registered destination: {} ({})", registered->key, registered->hash);

    // No link can come before an interface is up, so waiting delays no request.
    auto waiting = [] {
        logger.info("[OTA Service] No interface online yet; announcing as soon as one is");
    };
    co_await mesh::wait_for_first_interface(*transport, options.first_announce_wait, waiting);
    auto data = co_await read_announce_data(store);
    auto announced = co_await transport->announce(registered->key, data);
    if (announced) {
        logger.info("[OTA Service] Announced on mesh with firmware version");
    } else {
        logger.warn("[OTA Service] Failed to announce: {}", announced.error().message());
    }

    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "ota_reannounce",
                reannounce_loop(registered->key, transport, store, options.reannounce_interval));

    logger.info("[OTA Service] Waiting for repeater firmware requests...");
    auto table = std::make_shared<OtaLinkTable>(transport, options);
    for (;;) {
        // Only links opened to the firmware destination: tunnel clients never land here.
        auto link = co_await transport->accept_link(std::string(ota_destination_name));
        if (!link) {
            logger.warn("[OTA Service] Accept link failed: {}. Retrying in 5s...",
                        link.error().message());
            co_await core::sleep_for(options.accept_retry);
            continue;
        }
        if (let_through(&table->lines().connected, "\"Repeater connected\"")) {
            logger.info("[OTA Service] Repeater connected: link={}, remote={}", link->link_id,
                        link->remote);
        }
        core::spawn(executor, "ota_transfer",
                    serve_link(link->link_id, link->remote, transport, store, options, table));
    }
}

}  // namespace vesk::network
