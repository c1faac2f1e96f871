#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "mesh/zmp.h"
#include "network/gateway/tunnel_gateway.h"

namespace vesk::network {

// The invoice for all traffic of the link so far, issued at `issued_at` (Unix seconds).
// Amounts saturate at the u64 maximum.
mesh::BandwidthInvoice build_invoice(std::string node_id, std::string account,
                                     const TunnelUsage& usage, std::uint64_t quon_rate_per_mb,
                                     std::uint64_t issued_at);

// Every `interval`, once the link has carried traffic, sends the client an invoice for the
// link's whole traffic (as `sender` has billed it) as a raw link frame. Ends at the first
// failed send; runs until then or until cancelled.
boost::asio::awaitable<void> invoice_task(std::string node_id, std::string account,
                                          std::shared_ptr<TunnelSender> sender,
                                          std::shared_ptr<TunnelUsage> usage,
                                          std::uint64_t quon_rate_per_mb,
                                          std::chrono::steady_clock::duration interval);

// Logs `block` when it is a client's receipt; false when it is not one.
bool handle_receipt(ByteView block);

}  // namespace vesk::network
