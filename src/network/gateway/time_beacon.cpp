/*
 * Announces the node's clock and the start of its id over the mesh, once at the start and then at
 * a fixed rate. The beacon registers its destination, waits for an interface, takes a turn of the
 * pacer if there is one, and builds each payload just before sending it. A failed registration
 * ends the beacon, while a failed announce is logged and the next tick tries again.
 */
#include "network/gateway/time_beacon.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "core/log.h"
#include "mesh/transport.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::time_beacon"};

// A clock set before 1970 gives 0; casting the negative count would give a huge time instead.
std::uint64_t unix_seconds() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace

// Bytes 0 to 3 hold the low 32 bits of the time, lowest byte first, and bytes 4 to 7 the first
// four characters of the id. Time 0x11223344 with id "abcdef" gives 44 33 22 11, then "abcd"; a
// shorter id leaves zeros at the end.
Bytes build_announce_data(std::string_view node_id, std::uint64_t unix_time) {
    Bytes data(8, 0);
    for (int i = 0; i < 4; ++i) data[i] = static_cast<std::uint8_t>(unix_time >> (8 * i));
    const auto id = core::as_bytes(node_id.substr(0, std::min<std::size_t>(4, node_id.size())));
    std::copy(id.begin(), id.end(), data.begin() + 4);
    return data;
}

Bytes build_announce_data(std::string_view node_id) {
    return build_announce_data(node_id, unix_seconds());
}

asio::awaitable<void> start_time_beacon(std::shared_ptr<mesh::MeshTransport> transport,
                                        std::chrono::steady_clock::duration period,
                                        std::chrono::steady_clock::duration first_wait,
                                        std::shared_ptr<core::Pacer> pacer) {
    logger.info("[Time Beacon] Starting (every {}s via Reticulum announce)",
                std::chrono::duration_cast<std::chrono::seconds>(period).count());
    auto registered = co_await transport->register_destination(time_beacon_destination_name);
    if (!registered) {
        logger.warn("[Time Beacon] Failed to register destination: {} — disabled",
                    registered.error().message());
        co_return;
    }
    const std::string node_id = transport->identity_hash();
    auto waiting = [] {
        logger.info("[Time Beacon] No interface online yet; announcing as soon as one is");
    };
    co_await mesh::wait_for_first_interface(*transport, first_wait, waiting);
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    if (pacer) co_await pacer->turn();
    // Fixed rate: each tick is due one period after the previous one was due, however long
    // the announce in between took. The first is one period after the initial announce: a
    // second copy at once would only count against the peers' announce ingress limit.
    auto next_tick = std::chrono::steady_clock::now() + period;

    const Bytes initial = build_announce_data(node_id);
    auto sent = co_await transport->announce(registered->key, initial);
    if (sent) {
        logger.info("[Time Beacon] Initial announce sent (epoch={})", unix_seconds());
    } else {
        logger.warn("[Time Beacon] Failed to send initial announce: {}", sent.error().message());
    }
    for (;;) {
        timer.expires_at(next_tick);
        co_await timer.async_wait(asio::use_awaitable);
        // Advanced from the due time, not from now. With a 60 s period, if the announce due at 60
        // s ends at 130 s, the tick due at 120 s fires at once and the next stays at 180 s.
        next_tick += period;
        if (pacer) co_await pacer->turn();
        // Built after the pacer's turn, so that time spent waiting for it does not make the
        // announced time stale.
        const Bytes data = build_announce_data(node_id);
        auto broadcast = co_await transport->announce(registered->key, data);
        if (broadcast) {
            logger.info("[Time Beacon] Announce broadcast (epoch={})", unix_seconds());
        } else {
            logger.warn("[Time Beacon] Failed to broadcast: {}", broadcast.error().message());
        }
    }
}

}  // namespace vesk::network
