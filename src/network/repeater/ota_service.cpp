#include "network/repeater/ota_service.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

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

// Holds one of the service's transfer places for as long as it lives.
class TransferSlot {
public:
    explicit TransferSlot(std::shared_ptr<std::atomic<std::size_t>> count)
        : count_(std::move(count)) {}
    TransferSlot(TransferSlot&& other) noexcept = default;
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    TransferSlot& operator=(TransferSlot&&) = delete;
    ~TransferSlot() {
        if (count_) count_->fetch_sub(1);
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
};

// A transfer that holds one of the service's places until it ends.
asio::awaitable<void> serve_link(std::string link_id,
                                 std::shared_ptr<mesh::MeshTransport> transport,
                                 std::shared_ptr<RepeaterOtaServer> store,
                                 OtaServiceOptions options, TransferSlot slot) {
    (void)slot;
    co_await serve_repeater_link(std::move(link_id), std::move(transport), std::move(store),
                                 std::move(options));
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
    using Served = Result<void, std::string>;
    const auto started = std::chrono::steady_clock::now();
    auto receiving = transport->link_receive(link_id);
    auto received = co_await core::with_timeout(options.request_timeout, std::move(receiving));
    if (!received) co_return Served(unexpected(std::string("No OTA request in time")));
    auto& request = *received;
    if (!request) {
        co_return Served(
            unexpected(fmt::format("Link receive error: {}", request.error().message())));
    }
    if (request->empty() || (*request)[0] != firmware_request) {
        co_return Served(unexpected(std::string("Invalid OTA request")));
    }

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
    server_logger.info("[OTA Server] Serving firmware v{} ({} bytes) to {}", image->version(),
                       data.size(), link_id);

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

    for (std::size_t i = 0; i < chunks; ++i) {
        const auto chunk =
            data.subspan(i * chunk_size, std::min(chunk_size, data.size() - i * chunk_size));
        auto sent = co_await transport->link_send(link_id, chunk);
        if (!sent) {
            co_return Served(
                unexpected(fmt::format("Failed to send chunk {}: {}", i, sent.error().message())));
        }
        if (i % progress_every == 0 || i + 1 == chunks) {
            server_logger.info("[OTA Server] Sent chunk {}/{} ({} bytes)", i + 1, chunks,
                               chunk.size());
        }
    }
    // Queued is not delivered: the repeater may stop reading, or its side close the link, while
    // the last megabytes still wait in the node's queues. Only bytes that left, on a link that
    // still stood a read pause later, count.
    const auto left = options.max_transfer_time - (std::chrono::steady_clock::now() - started);
    auto delivered = co_await transport->await_link_delivered(
        link_id, std::max(left, std::chrono::steady_clock::duration::zero()));
    if (!delivered && delivered.error().kind() == TransportError::Kind::Timeout) {
        co_return Served(unexpected(std::string("Transfer not complete within the transfer time")));
    }
    if (!delivered) {
        co_return Served(unexpected(fmt::format("Link closed before the transfer was complete: {}",
                                                delivered.error().message())));
    }
    server_logger.info("[OTA Server] Firmware transfer complete");
    co_return Served{};
}

asio::awaitable<void> serve_repeater_link(std::string link_id,
                                          std::shared_ptr<mesh::MeshTransport> transport,
                                          std::shared_ptr<RepeaterOtaServer> store,
                                          OtaServiceOptions options) {
    auto serving = serve_firmware(link_id, transport, std::move(store), std::move(options));
    auto served = co_await std::move(serving);
    if (served) {
        logger.info("[OTA Service] Firmware served to {}", link_id);
    } else {
        logger.warn("[OTA Service] Firmware transfer failed: {}", served.error());
    }
    auto closed = co_await transport->close_link(link_id);
    (void)closed;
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
    auto transfers = std::make_shared<std::atomic<std::size_t>>(0);
    core::RateLimitedLog refusals(std::chrono::seconds(10));
    for (;;) {
        // Only links opened to the firmware destination: tunnel clients never land here.
        auto link = co_await transport->accept_link(std::string(ota_destination_name));
        if (!link) {
            logger.warn("[OTA Service] Accept link failed: {}. Retrying in 5s...",
                        link.error().message());
            co_await core::sleep_for(options.accept_retry);
            continue;
        }
        if (transfers->fetch_add(1) >= options.max_transfers) {
            transfers->fetch_sub(1);
            if (refusals.allow()) {
                logger.warn(
                    "[OTA Service] Refused link {}: {} transfers already running ({} "
                    "more refused before)",
                    link->link_id, options.max_transfers, refusals.held_back());
            }
            auto closed = co_await transport->close_link(link->link_id);
            (void)closed;
            continue;
        }
        logger.info("[OTA Service] Repeater connected: link={}, remote={}", link->link_id,
                    link->remote);
        core::spawn(executor, "ota_transfer",
                    serve_link(link->link_id, transport, store, options, TransferSlot(transfers)));
    }
}

}  // namespace vesk::network
