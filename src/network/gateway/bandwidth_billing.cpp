/*
 * Bills a tunnel client for its traffic and logs the receipts that come back. The invoice loop
 * sleeps, refreshes the sender, builds an invoice from the shared usage record and sends it, until
 * a send fails. Receipt handling runs apart from that loop: it parses and logs a block, and
 * changes no usage.
 */
#include "network/gateway/bandwidth_billing.h"

#include "core/log.h"
#include "core/rate_limited_log.h"
#include "core/runtime.h"
#include "mesh/transport.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::tunnel_gateway"};

}  // namespace

mesh::BandwidthInvoice build_invoice(std::string node_id, std::string account,
                                     const TunnelUsage& usage, std::uint64_t quon_rate_per_mb,
                                     std::uint64_t issued_at) {
    return mesh::BandwidthInvoice::make(std::move(node_id), std::move(account), usage.total(),
                                        quon_rate_per_mb, usage.started_at, issued_at);
}

// The strings and shared pointers are taken by value so the coroutine frame owns them across each
// suspension, even after the caller's copies are gone.
asio::awaitable<void> invoice_task(std::string node_id, std::string account,
                                   std::shared_ptr<TunnelSender> sender,
                                   std::shared_ptr<TunnelUsage> usage,
                                   std::uint64_t quon_rate_per_mb,
                                   std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await core::sleep_for(interval);
        // Comes before build_invoice reads *usage, so the invoice uses the totals as they stand
        // after the refresh.
        sender->refresh();
        // Each invoice restates the link's whole traffic; a link that carried none owes nothing.
        const auto invoice = build_invoice(node_id, account, *usage, quon_rate_per_mb, now_unix());
        if (invoice.total_bytes == 0) continue;
        const Bytes bytes = invoice.to_bytes();
        logger.debug("[Gateway] Sending invoice to {} ({} bytes transferred)", usage->client,
                     invoice.total_bytes);
        auto sent = co_await sender->send(bytes);
        if (!sent) co_return;
    }
}

bool handle_receipt(ByteView block) {
    auto receipt = mesh::BandwidthReceipt::from_bytes(block);
    if (!receipt) return false;
    // One per receipt a client sends, as often as it likes.
    static core::RateLimitedLog receipt_lines{std::chrono::seconds(10), 5};
    // A suppressed line still returns true: the result tells whether the block parsed as a
    // receipt, not whether it was logged.
    if (!receipt_lines.allow()) return true;
    if (const auto held = receipt_lines.held_back(); held > 0) {
        logger.info("[Gateway] {} \"Received signed receipt\" line(s) held back", held);
    }
    logger.info("[Gateway] Received signed receipt from {}: {} bytes, {} $QUON",
                receipt->gateway_id, receipt->total_bytes, receipt->amount);
    return true;
}

}  // namespace vesk::network
