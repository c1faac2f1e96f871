/*
 * Keeps an in-memory table of links by name and records their state changes. Each operation copies
 * the shared table pointer, then awaits the table's lock: registration and status changes take it
 * exclusively, lookups share it. Status reports drive the reconnect counter, from which the
 * back-off is worked out on demand and not stored.
 */
#include "mesh/interface_manager.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/async_rwlock.h"
#include "core/log.h"

namespace vesk::mesh {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::interface_manager"};

// Indexed by the enumerator's value, so the order must match InterfaceType: Lora is 4 and picks
// "LoRa". A new enumerator needs its text at the same position, or display_text throws.
constexpr std::array<std::string_view, 9> type_texts{
    "Ethernet",   "Wi-Fi",        "Wi-Fi HaLow",    "BLE", "LoRa", "KISS TNC",
    "TCP Tunnel", "Wi-Fi Direct", "Serial Repeater"};
constexpr std::array<std::string_view, 5> status_texts{"ACTIVE", "DEGRADED", "DOWN", "RECONNECTING",
                                                       "INITIALIZING"};

std::uint64_t unix_seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number in the
    // unsigned result.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

struct InterfaceManager::Table {
    core::AsyncRwLock lock;
    std::map<std::string, ManagedInterface, std::less<>> entries;  // guarded by `lock`
};

std::string_view display_text(InterfaceType type) {
    const auto index = static_cast<std::size_t>(type);
    if (index >= type_texts.size()) throw std::logic_error("unknown InterfaceType");
    return type_texts[index];
}

std::string_view display_text(InterfaceStatus status) {
    const auto index = static_cast<std::size_t>(status);
    if (index >= status_texts.size()) throw std::logic_error("unknown InterfaceStatus");
    return status_texts[index];
}

std::chrono::seconds reconnect_delay(std::uint32_t attempts) {
    // The exponent is limited before the shift, because shifting a 64-bit value by 64 or more is
    // undefined. Attempts 0, 3 and 6 give 1, 8 and 64 s; from 7 on, 128 is cut to 120.
    const auto power = std::min<std::uint32_t>(attempts, 7);
    return std::chrono::seconds(std::min<std::int64_t>(std::int64_t{1} << power, 120));
}

InterfaceManager::InterfaceManager() : interfaces_(std::make_shared<Table>()) {}

asio::awaitable<void> InterfaceManager::register_interface(ManagedInterface entry) {
    // This local copy keeps the table alive while the coroutine is suspended. Declared before the
    // guard, it is destroyed after it, so the lock is released while the table still exists.
    auto table = interfaces_;
    logger.info("InterfaceManager: Registering {} ({}, cost={}, status={})", entry.name,
                entry.interface_type, entry.cost, entry.status);
    auto guard = co_await table->lock.write();
    // The key is a separate copy because the entry is moved in the same call and must keep its own
    // name.
    auto name = entry.name;
    table->entries.insert_or_assign(std::move(name), std::move(entry));
}

asio::awaitable<void> InterfaceManager::set_status(std::string name, InterfaceStatus status) {
    auto table = interfaces_;
    auto guard = co_await table->lock.write();
    auto found = table->entries.find(name);
    if (found == table->entries.end()) co_return;
    auto& entry = found->second;
    const InterfaceStatus old = entry.status;
    entry.status = status;
    // The new status is already stored; the cases add side effects, some depending on the old one.
    // Going DOWN is logged only from ACTIVE, whereas each RECONNECTING report counts, even a
    // repeated one: the first after ACTIVE logs attempt 1 with a 2 s back-off.
    switch (status) {
    case InterfaceStatus::Active:
        entry.reconnect_attempts = 0;
        entry.last_active = unix_seconds_now();
        if (old != InterfaceStatus::Active) {
            logger.info("InterfaceManager: {} \u2192 ACTIVE (recovered)", entry.name);
        }
        break;
    case InterfaceStatus::Down:
        if (old == InterfaceStatus::Active)
            logger.warn("InterfaceManager: {} \u2192 DOWN", entry.name);
        break;
    case InterfaceStatus::Reconnecting:
        ++entry.reconnect_attempts;  // wraps at 2^32
        logger.warn("InterfaceManager: {} \u2192 RECONNECTING (attempt {}, backoff {}s)",
                    entry.name, entry.reconnect_attempts, entry.reconnect_delay().count());
        break;
    case InterfaceStatus::Degraded:
    case InterfaceStatus::Initializing: break;
    }
}

asio::awaitable<std::optional<ManagedInterface>> InterfaceManager::find(std::string name) const {
    auto table = interfaces_;
    auto guard = co_await table->lock.read();
    auto found = table->entries.find(name);
    if (found == table->entries.end()) co_return std::nullopt;
    // The entry is copied while the read lock is still held, so the caller's copy is consistent
    // but does not follow later changes.
    co_return found->second;
}

}  // namespace vesk::mesh
