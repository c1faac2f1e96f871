#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "network/resources/resource_table.h"

namespace vesk::mesh {
class MeshTransport;
}

// The passive side of resource sharing: keeps a table of the resource announcements that
// reach the node, drops offers that fall silent and logs a ranked summary. Sends nothing.

namespace vesk::network {

// The link cost and flag recorded for every announcement heard.
inline constexpr std::uint32_t announce_link_cost = 50;
inline constexpr bool announce_link_flag = true;

struct ResourceClientOptions {
    std::chrono::steady_clock::duration prune_period = std::chrono::seconds(60);
    std::chrono::steady_clock::duration summary_period = std::chrono::seconds(30);
    std::chrono::steady_clock::duration retry_pause = std::chrono::seconds(1);
    // The table to fill; unset builds a new one. Tests pass their own to look into it.
    std::shared_ptr<ResourceTable> table;
};

// Takes the resource announcements (envelope type 9, and only those) from the transport's
// packet queue into the table, and starts the prune and summary loops as tasks of their own,
// which watch no token. Undecodable packets are dropped without a line; a receive error is
// logged and retried after a pause. Never returns: the caller races it against the token.
boost::asio::awaitable<void> start_resource_client(std::shared_ptr<mesh::MeshTransport> transport);
boost::asio::awaitable<void> start_resource_client(std::shared_ptr<mesh::MeshTransport> transport,
                                                   ResourceClientOptions options);

// The summary: the entry count, then per type (Compute, GPU, Storage, SerialConsole, Docker,
// BareMetal) its count and its three best entries. Nothing when the table is empty.
boost::asio::awaitable<void> log_resource_summary(ResourceTable& table);

}  // namespace vesk::network
