#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/hardware.h"
#include "mesh/zmp.h"

// The resource provider's description of the machine it runs on: what goes into every
// resource announcement, and the CPU counters behind a lease heartbeat's load figure.

namespace vesk::network {

// The aggregate CPU counters of /proc/stat, in clock ticks since boot.
struct CpuSample {
    std::uint64_t idle = 0;   // idle plus iowait
    std::uint64_t total = 0;  // every counter of the line, summed with wrap-around

    bool operator==(const CpuSample&) const = default;
};

struct CpuInfo {
    std::string model = "Unknown CPU";
    std::uint16_t cores = 1;
    std::uint32_t mhz = 0;

    bool operator==(const CpuInfo&) const = default;
};

struct GpuInfo {
    std::string name = "None";
    std::uint32_t memory_mb = 0;

    bool operator==(const GpuInfo&) const = default;
};

// Logs the scan and its result, and returns the machine's record. Never fails: a probe that
// finds nothing gives its default. `options` says where /proc, /sys and /dev are and where
// df and nvidia-smi are looked up; the files and commands run on the blocking pool.
boost::asio::awaitable<mesh::ResourceCapabilities> discover_local_resources();
boost::asio::awaitable<mesh::ResourceCapabilities> discover_local_resources(
    core::HardwareProbeOptions options);

// The steps of the scan, each blocking, each with its default when nothing answers.
CpuInfo read_cpu_info(const std::filesystem::path& root);
// (total, available) in MiB from /proc/meminfo.
std::pair<std::uint32_t, std::uint32_t> read_memory_mb(const std::filesystem::path& root);
// (total, available) in GiB of "/" from df.
std::pair<std::uint32_t, std::uint32_t> read_root_disk_gb(
    const core::HardwareProbeOptions& options);
GpuInfo detect_gpu(const core::HardwareProbeOptions& options);
// /dev/ttyUSB0-7, /dev/ttyACM0-7, /dev/ttyS0-7 that exist, in that order.
std::vector<std::string> detect_serial_ports(const std::filesystem::path& root);
// The fastest speed in Mbit/s of an interface that is up, the loopback left out; 100 when
// none reports one.
std::uint32_t detect_network_speed(const std::filesystem::path& root);

// One sample of /proc/stat under `root`; nullopt when it is unreadable or its first line
// holds fewer than four counters. A short blocking read.
std::optional<CpuSample> read_cpu_utilization(const std::filesystem::path& root = "/");

// The CPU load in percent (0 to 100) between two samples; 0 when either is missing or the
// counters did not advance.
std::uint8_t cpu_load_percent(const std::optional<CpuSample>& before,
                              const std::optional<CpuSample>& after);

}  // namespace vesk::network
