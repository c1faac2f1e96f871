/*
 * Keeps a table of the resource offers heard on the mesh and logs a ranked digest of it. Starting
 * the client picks or builds the table, spawns two background loops that prune and summarise it,
 * and then runs the receive loop in the caller's own task. A packet passes through two decodings,
 * envelope first and payload second, before it reaches the table, and failing either drops it. All
 * three loops share the table through shared_ptr copies, so it lives as long as the
 * longest-running of them.
 */
#include "network/resources/resource_client.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::resource_client"};

// NetworkPort offers are stored and counted but listed under no type.
constexpr std::array summary_types{
    mesh::ResourceType::Compute,       mesh::ResourceType::GPU,    mesh::ResourceType::Storage,
    mesh::ResourceType::SerialConsole, mesh::ResourceType::Docker, mesh::ResourceType::BareMetal,
};
// An upper bound on the lines logged for one type; the count logged above them still covers every
// ranked entry.
constexpr std::size_t entries_per_type = 3;

// Sleeps before the first prune, so a freshly started client leaves the table untouched for one
// full period.
asio::awaitable<void> prune_loop(std::shared_ptr<ResourceTable> table,
                                 std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await core::sleep_for(period);
        co_await table->prune_stale();
    }
}

asio::awaitable<void> summary_loop(std::shared_ptr<ResourceTable> table,
                                   std::chrono::steady_clock::duration period) {
    for (;;) {
        co_await core::sleep_for(period);
        co_await log_resource_summary(*table);
    }
}

asio::awaitable<void> receive_loop(std::shared_ptr<mesh::MeshTransport> transport,
                                   std::shared_ptr<ResourceTable> table,
                                   std::chrono::steady_clock::duration retry_pause) {
    // Claims type 9 in the shared packet queue: announcements wait for this loop, and every
    // other type stays with the envelope listener.
    const mesh::PacketFilter filter{
        {static_cast<std::uint32_t>(mesh::MessageType::ResourceAnnounce)}};
    // Handles one packet at a time: the next is not taken from the queue until the table update
    // for the current one has finished.
    for (;;) {
        auto packet = co_await transport->receive_packet(filter);
        if (!packet) {
            logger.warn("Resource Client: Receive error: {}. Retrying...",
                        packet.error().message());
            // Without this pause a transport that fails immediately every time would turn the loop
            // into a busy spin that floods the log.
            co_await core::sleep_for(retry_pause);
            continue;
        }
        auto envelope = mesh::Envelope::from_bytes(packet->data);
        // The filter selects on the packet's type, while this checks the type in the decoded
        // envelope, so the payload parser only sees envelopes that call themselves announcements.
        if (!envelope || envelope->message_type != mesh::MessageType::ResourceAnnounce) continue;
        auto announce = mesh::ResourceAnnouncePayload::from_bytes(envelope->payload);
        if (!announce) continue;
        co_await table->update_from_announce(*announce, announce_link_cost, announce_link_flag);
    }
}

}  // namespace

asio::awaitable<void> start_resource_client(std::shared_ptr<mesh::MeshTransport> transport) {
    ResourceClientOptions defaults;
    auto running = start_resource_client(std::move(transport), std::move(defaults));
    co_await std::move(running);
}

asio::awaitable<void> start_resource_client(std::shared_ptr<mesh::MeshTransport> transport,
                                            ResourceClientOptions options) {
    logger.info("Resource Client: Starting resource discovery service...");
    auto table = options.table ? options.table : std::make_shared<ResourceTable>();
    auto executor = co_await asio::this_coro::executor;
    // Both spawned loops get their own copy of the table pointer, so these calls must stay ahead
    // of the receive_loop call, which moves the pointer away and leaves it null here.
    core::spawn(executor, "resource prune loop", prune_loop(table, options.prune_period));
    core::spawn(executor, "resource summary loop", summary_loop(table, options.summary_period));
    logger.info("Resource Client: Listening for resource announcements on mesh...");
    auto receiving = receive_loop(std::move(transport), std::move(table), options.retry_pause);
    co_await std::move(receiving);
}

// The count and each type's ranking are awaited separately, so they need not describe the same
// moment if the table changes in between.
asio::awaitable<void> log_resource_summary(ResourceTable& table) {
    const auto count = co_await table.len();
    if (count == 0) co_return;
    logger.info("Resource Client: {} resource providers discovered on mesh", count);
    for (auto type : summary_types) {
        auto ranked = co_await table.find_by_type(type);
        if (ranked.empty()) continue;
        logger.info("  {} providers: {}", type, ranked.size());
        // With 7 ranked entries this gives 3 lines, with 2 it gives 2, so the index below stays
        // within the vector.
        const auto shown = std::min(ranked.size(), entries_per_type);
        for (std::size_t rank = 0; rank < shown; ++rank) {
            const auto& entry = ranked[rank];
            logger.info("    #{} {} | {} cores | {}MB RAM | {} $QUON/hr | score={}", rank + 1,
                        entry.resource_id, entry.capabilities.cpu_cores,
                        entry.capabilities.ram_total_mb, entry.price_per_hour,
                        resource_score(entry));
        }
    }
}

}  // namespace vesk::network
