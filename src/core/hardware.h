#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vesk::core {

// What the start-up probe found on this machine. has_ble, has_usb_wifi and serial_ports decide
// which bridges and local services start; the rest only feeds the banner. A plain record.
struct HardwareInventory {
    bool has_ble = false;
    std::size_t ble_adapters = 0;
    bool has_usb_wifi = false;
    std::optional<std::string> usb_wifi;  // the first interface named "wlx..."
    std::vector<std::string> serial_ports;
    bool has_gpu = false;
    std::optional<std::string> gpu;
    bool has_tun = false;
    std::vector<std::pair<std::string, std::string>> network_interfaces;  // (name, operstate)
    std::string cpu_model = "Unknown CPU";
    std::uint16_t cpu_cores = 1;
    std::uint32_t ram_mb = 0;
    std::uint32_t disk_total_gb = 0;
    std::uint32_t disk_available_gb = 0;

    // Logs the inventory banner, one INFO line per item.
    void log_banner() const;
};

// Where the probes look. Tests point these at fixture trees, recorder scripts and a private
// bus; the node uses the defaults.
struct HardwareProbeOptions {
    // /proc, /sys and /dev are read below this directory; reported paths stay "/dev/...".
    std::filesystem::path root = "/";
    // Where df, ip and nvidia-smi are looked up (as PATH); unset means the process's PATH.
    std::optional<std::string> search_path;
    // The system bus address; unset means sys::system_bus_address().
    std::optional<std::string> system_bus;
    // Per command and per bus call; when it runs out the probe gives its default.
    std::chrono::milliseconds time_limit{10'000};
};

// Logs "[Hardware] Probing local hardware...", runs the nine probes concurrently (files and
// commands on the blocking pool) and returns what they found. Never fails: a probe that
// cannot answer gives its default (no device, 0, "Unknown CPU" with 1 core).
boost::asio::awaitable<HardwareInventory> detect_hardware();
boost::asio::awaitable<HardwareInventory> detect_hardware(HardwareProbeOptions options);

}  // namespace vesk::core
