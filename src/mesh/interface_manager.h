#pragma once

#include <boost/asio/awaitable.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::mesh {

// The kind of a link a repeater bridge opened; formats as its display text ("Wi-Fi").
enum class InterfaceType : std::uint8_t {
    Ethernet,
    Wifi,
    WifiHalow,
    Ble,
    Lora,
    KissTnc,
    TcpTunnel,
    WifiDirect,
    SerialRepeater,
};

// The state of such a link; formats as its display text ("ACTIVE").
enum class InterfaceStatus : std::uint8_t { Active, Degraded, Down, Reconnecting, Initializing };

std::string_view display_text(InterfaceType type);
std::string_view display_text(InterfaceStatus status);

// The back-off for a reconnect counter: 2^min(attempts, 7) s, capped at 120 s.
std::chrono::seconds reconnect_delay(std::uint32_t attempts);

// One registered link.
struct ManagedInterface {
    std::string name;                      // also its key in the manager
    std::uint64_t last_active = 0;         // Unix seconds of the last ACTIVE report; 0 until then
    std::uint32_t reconnect_attempts = 0;  // RECONNECTING reports since the last ACTIVE one
    InterfaceStatus status = InterfaceStatus::Initializing;
    InterfaceType interface_type = InterfaceType::Ethernet;
    std::uint8_t cost = 0;  // higher is dearer

    std::chrono::seconds reconnect_delay() const {
        return mesh::reconnect_delay(reconnect_attempts);
    }
};

// The bookkeeping of one repeater bridge's links: kind, cost and state, with a log line at each
// change that matters. Holds no link handles and routes nothing. Copies share one table; every
// operation may be called from any task and never fails.
class InterfaceManager {
public:
    InterfaceManager();

    // Logs the registration, then stores `entry` under its name, replacing a previous entry.
    boost::asio::awaitable<void> register_interface(ManagedInterface entry);

    // Records a new status (ACTIVE resets the counter and stamps last_active, RECONNECTING
    // counts an attempt) and logs the changes that matter. An unknown name is ignored.
    boost::asio::awaitable<void> set_status(std::string name, InterfaceStatus status);

    // A copy of the entry stored under `name`.
    boost::asio::awaitable<std::optional<ManagedInterface>> find(std::string name) const;

private:
    struct Table;
    std::shared_ptr<Table> interfaces_;
};

}  // namespace vesk::mesh

template <>
struct fmt::formatter<vesk::mesh::InterfaceType> : fmt::formatter<std::string_view> {
    auto format(vesk::mesh::InterfaceType type, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vesk::mesh::display_text(type), ctx);
    }
};

template <>
struct fmt::formatter<vesk::mesh::InterfaceStatus> : fmt::formatter<std::string_view> {
    auto format(vesk::mesh::InterfaceStatus status, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vesk::mesh::display_text(status), ctx);
    }
};
