#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "network/gateway/tunnel_gateway.h"

namespace vesk::network {

// Answers a client's Connect: refuses it with ConnectFailed when the link already has
// max_streams_per_link streams, else puts a new channel in the stream table (replacing and
// stopping a stream under the same id) and starts the stream's task. Called by the link task
// only; returns without waiting for the connection.
boost::asio::awaitable<void> open_stream(std::shared_ptr<TunnelLink> link, std::uint64_t stream_id,
                                         std::string host, std::uint16_t port);

}  // namespace vesk::network
