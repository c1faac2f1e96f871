#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "mesh/zmp.h"

// Fixtures shared by the resource sharing tests.

namespace vesk::network::resource_testing {

inline const std::filesystem::path resource_fixtures =
    std::filesystem::path(VESK_FIXTURES_DIR) / "resource";

// The example offer: 8 cores, 16000 MB, 100 GB free, 0 of 4 leases, `price` per hour.
mesh::ResourceAnnouncePayload offer(std::string id,
                                    mesh::ResourceType type = mesh::ResourceType::Compute,
                                    std::uint64_t price = 50);

// Polls `done` every millisecond; false when `limit` passed first.
boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vesk::network::resource_testing
