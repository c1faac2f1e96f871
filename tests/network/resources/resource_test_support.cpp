/*
 * Builds the sample offer and the polling wait that the resource tests share.
 */
#include "network/resources/resource_test_support.h"

#include <utility>

#include "core/runtime.h"

namespace vesk::network::resource_testing {

// Tests expect scores and log texts worked out from these fixed capacities, so changing one shifts
// them.
mesh::ResourceAnnouncePayload offer(std::string id, mesh::ResourceType type, std::uint64_t price) {
    mesh::ResourceAnnouncePayload announce;
    announce.resource_id = std::move(id);
    announce.resource_type = type;
    announce.capabilities.cpu_cores = 8;
    announce.capabilities.ram_total_mb = 16000;
    announce.capabilities.disk_available_gb = 100;
    announce.quon_rate_per_hour = price;
    announce.available = true;
    announce.max_leases = 4;
    return announce;
}

boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is asked before the deadline, so one that already holds succeeds even with a
    // limit of zero.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        // Suspends instead of blocking the thread, so other tasks on the loop can make the
        // condition true.
        co_await core::sleep_for(std::chrono::milliseconds(1));
    }
    co_return true;
}

}  // namespace vesk::network::resource_testing
