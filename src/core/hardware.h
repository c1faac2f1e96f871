#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// The helpers behind the probes, for other probes of the local machine. Texts are UTF-8;
// "white space" is Unicode's. Thread-safe; the file and command helpers block.
namespace probe {

std::string_view trim(std::string_view text);
std::vector<std::string_view> split_whitespace(std::string_view text);
// Cut at "\n", a "\r" before it dropped; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);
// The `index`th piece of `text` cut at `separator`; nullopt when there are fewer.
std::optional<std::string_view> piece(std::string_view text, char separator, std::size_t index);
// Digits only after an optional "+", at most `max`; nullopt for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);
// The whole file; nullopt when it cannot be read or is not valid UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path);
// Whether the path names anything (links followed).
bool path_exists(const std::filesystem::path& path);
// Entry names in listing order, up to the first unreadable entry; nullopt when unlistable.
std::optional<std::vector<std::string>> list_directory(const std::filesystem::path& path);

// A finished command: whether it exited 0, and its standard output with each broken UTF-8
// sequence replaced by U+FFFD.
struct CommandResult {
    bool success;
    std::string output;
};
// Runs `argv` with the options' search path and time limit; nullopt when it could not be
// started or ran out of time.
std::optional<CommandResult> run_command(const HardwareProbeOptions& options,
                                         const std::vector<std::string>& argv);

}  // namespace probe

}  // namespace vesk::core
