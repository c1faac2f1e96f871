#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/cancellation.h"
#include "core/pacer.h"
#include "mesh/transport.h"

namespace vesk::main {

// Registers `name` as a destination of the node and, when `discoverable`, announces it with
// `announce_data` as soon as an interface is online (after `first_wait` without one it says so
// and goes on waiting) and then `interval` after each announce completed, until the token is
// cancelled; each announce waits for its turn of `pacer` when one is given. A failed
// registration is logged and ends the task.
boost::asio::awaitable<void> korvast_name_task(
    std::shared_ptr<mesh::MeshTransport> transport, std::string name, Bytes announce_data,
    bool discoverable, core::CancellationToken shutdown_token,
    std::chrono::steady_clock::duration interval = std::chrono::seconds(120),
    std::chrono::steady_clock::duration first_wait = mesh::first_announce_wait,
    std::shared_ptr<core::Pacer> pacer = nullptr);

// Starts korvast_name_task as a detached task on the transport caller's executor.
void spawn_korvast_name_task(const boost::asio::any_io_executor& executor,
                             std::shared_ptr<mesh::MeshTransport> transport, std::string name,
                             Bytes announce_data, bool discoverable,
                             core::CancellationToken shutdown_token,
                             std::shared_ptr<core::Pacer> pacer = nullptr);

}  // namespace vesk::main
