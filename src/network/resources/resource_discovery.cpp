/*
 * Measures the local machine for a resource offer and, separately, computes CPU load from two
 * counter samples. The asynchronous entry point hands a scan to the blocking pool; the scan runs
 * each probe in turn and gathers the results into one capabilities value. Probes read files below
 * a configurable root or run a command, and a source that cannot be read yields a fallback value
 * instead of an error, so a scan always produces a result. The load calculation is not part of the
 * scan: it needs two samples taken by the caller at different times.
 */
#include "network/resources/resource_discovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <tuple>

#include "core/int128.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::network {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace probe = core::probe;

namespace {

// The discovery belongs to the provider: its lines carry the provider's target.
const core::Logger logger{"network::resource_provider"};

#if defined(__x86_64__)
// Fixed by the compiler's target, not read from the machine: a 32-bit x86 build running on a
// 64-bit kernel still reports "x86".
constexpr std::string_view build_architecture = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view build_architecture = "aarch64";
#elif defined(__arm__)
constexpr std::string_view build_architecture = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::string_view build_architecture = "riscv64";
#elif defined(__i386__)
constexpr std::string_view build_architecture = "x86";
#else
constexpr std::string_view build_architecture = "unknown";
#endif

// The text between the first ":" and the next one (or the end), trimmed.
std::optional<std::string_view> field_after_colon(std::string_view line) {
    auto field = probe::piece(line, ':', 1);
    if (!field) return std::nullopt;
    return probe::trim(*field);
}

// A decimal floating-point text as whole MHz: fraction dropped, negatives and NaN 0, beyond
// the u32 range its maximum.
std::optional<std::uint32_t> parse_mhz(std::string_view text) {
    // std::from_chars accepts a minus but no leading plus, so the plus is removed by hand. The
    // second check keeps "+-5" from then being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be consumed, so "2400.5x" is refused. A number too large for a double,
    // such as "1e999", also ends here as no value, whereas "inf" parses and becomes the maximum
    // below.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    // These range checks must come before the cast, because converting a NaN or an out-of-range
    // double to an integer is undefined behaviour.
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t saturate_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A signed 32-bit decimal that is greater than 0.
std::optional<std::uint32_t> parse_positive_speed(std::string_view text) {
    if (!text.empty() && text.front() == '-') return std::nullopt;  // never above 0
    auto value = probe::parse_unsigned(text, std::numeric_limits<std::int32_t>::max());
    if (!value || *value == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// Blocks on file reads and on child programs, so it belongs on the blocking pool and not on an
// executor thread. The architecture and OS fields are constants; the others come from probes.
mesh::ResourceCapabilities scan(const core::HardwareProbeOptions& options) {
    mesh::ResourceCapabilities found;
    auto cpu = read_cpu_info(options.root);
    found.cpu_model = std::move(cpu.model);
    found.cpu_cores = cpu.cores;
    found.cpu_mhz = cpu.mhz;
    std::tie(found.ram_total_mb, found.ram_available_mb) = read_memory_mb(options.root);
    auto gpu = detect_gpu(options);
    found.gpu_name = std::move(gpu.name);
    found.gpu_memory_mb = gpu.memory_mb;
    std::tie(found.disk_total_gb, found.disk_available_gb) = read_root_disk_gb(options);
    found.serial_ports = detect_serial_ports(options.root);
    found.arch = std::string(build_architecture);
    found.os = "Linux linux";
    found.network_mbps = detect_network_speed(options.root);
    return found;
}

}  // namespace

// An unreadable file returns the default CpuInfo straight away, without passing through the clamp
// that raises the core count to at least 1.
CpuInfo read_cpu_info(const fs::path& root) {
    CpuInfo info;
    auto text = probe::read_text(root / "proc/cpuinfo");
    if (!text) return info;
    std::uint64_t count = 0;
    for (auto line : probe::split_lines(*text)) {
        if (line.starts_with("model name")) {
            if (auto model = field_after_colon(line)) info.model = std::string(*model);
        } else if (line.starts_with("processor")) {
            // Linux writes one "processor" entry per logical CPU, so a 4-core chip with two
            // threads per core counts as 8.
            ++count;
        } else if (line.starts_with("cpu MHz")) {
            if (auto field = field_after_colon(line)) info.mhz = parse_mhz(*field).value_or(0);
        }
    }
    // Last processor's model and clock win; a count of 0 (no "processor" lines) still means one.
    info.cores = static_cast<std::uint16_t>(
        std::clamp<std::uint64_t>(count, 1, std::numeric_limits<std::uint16_t>::max()));
    return info;
}

// The kernel reports these values in units of 1024 bytes, so "MemTotal: 16384000 kB" becomes
// 16000. A missing or unparsable line leaves its value at 0 without affecting the other.
std::pair<std::uint32_t, std::uint32_t> read_memory_mb(const fs::path& root) {
    auto text = probe::read_text(root / "proc/meminfo");
    if (!text) return {0, 0};
    std::uint64_t total_kib = 0, available_kib = 0;
    for (auto line : probe::split_lines(*text)) {
        std::uint64_t* target = nullptr;
        if (line.starts_with("MemTotal:")) {
            target = &total_kib;
        } else if (line.starts_with("MemAvailable:")) {
            target = &available_kib;
        } else {
            continue;
        }
        auto tokens = probe::split_whitespace(line);
        if (tokens.size() < 2) continue;
        *target =
            probe::parse_unsigned(tokens[1], std::numeric_limits<std::uint64_t>::max()).value_or(0);
    }
    return {saturate_u32(total_kib / 1024), saturate_u32(available_kib / 1024)};
}

std::pair<std::uint32_t, std::uint32_t> read_root_disk_gb(
    const core::HardwareProbeOptions& options) {
    // The path is the literal "/", so options.root does not alter which filesystem is asked about.
    // The output is a header line followed by one line with size and available space, in units of
    // 1024^3 bytes, which is why the second line is read.
    auto ran = probe::run_command(options, {"df", "--output=size,avail", "--block-size=1G", "/"});
    if (!ran || !ran->success) return {0, 0};
    auto lines = probe::split_lines(ran->output);
    if (lines.size() < 2) return {0, 0};
    auto tokens = probe::split_whitespace(lines[1]);
    if (tokens.size() < 2) return {0, 0};
    const auto max = std::numeric_limits<std::uint32_t>::max();
    return {static_cast<std::uint32_t>(probe::parse_unsigned(tokens[0], max).value_or(0)),
            static_cast<std::uint32_t>(probe::parse_unsigned(tokens[1], max).value_or(0))};
}

// Tries nvidia-smi first, where a line like "Some GPU, 8192" gives both name and memory. If the
// command fails or either piece is missing, it falls back to the DRM device list, which supplies
// only a device name, so memory is 0.
GpuInfo detect_gpu(const core::HardwareProbeOptions& options) {
    auto ran = probe::run_command(
        options, {"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"});
    if (ran && ran->success) {
        auto output = probe::trim(ran->output);
        auto name = probe::piece(output, ',', 0);
        auto memory = probe::piece(output, ',', 1);
        if (name && memory) {
            // With several GPUs the second piece runs into the next line and reads as 0.
            auto mb = probe::parse_unsigned(probe::trim(*memory),
                                            std::numeric_limits<std::uint32_t>::max());
            return GpuInfo{std::string(probe::trim(*name)),
                           static_cast<std::uint32_t>(mb.value_or(0))};
        }
    }
    auto entries = probe::list_directory(options.root / "sys/class/drm");
    if (!entries) return GpuInfo{};
    for (const auto& name : *entries) {
        // "card0" is a device; "card0-HDMI-A-1" is one of its connectors.
        if (name.starts_with("card") && name.find('-') == std::string::npos) {
            return GpuInfo{fmt::format("DRM {}", name), 0};
        }
    }
    return GpuInfo{};
}

// Probes a fixed set of 24 names, so higher-numbered ports are not reported. The root is used only
// for the existence check; the returned paths always begin with "/dev/".
std::vector<std::string> detect_serial_ports(const fs::path& root) {
    std::vector<std::string> ports;
    for (const char* prefix : {"ttyUSB", "ttyACM", "ttyS"}) {
        for (int number = 0; number <= 7; ++number) {
            auto name = fmt::format("{}{}", prefix, number);
            if (probe::path_exists(root / "dev" / name)) ports.push_back("/dev/" + name);
        }
    }
    return ports;
}

// Reports the fastest interface that is up: with links of 1000 and 2500 the result is 2500. The
// fallback of 100 also stands for "nothing usable found", so callers cannot tell it from a
// measured 100.
std::uint32_t detect_network_speed(const fs::path& root) {
    const auto net = root / "sys/class/net";
    auto entries = probe::list_directory(net);
    if (!entries) return 100;
    std::uint32_t best = 0;
    for (const auto& name : *entries) {
        if (name == "lo") continue;
        auto state = probe::read_text(net / name / "operstate");
        if (!state || probe::trim(*state) != "up") continue;
        auto speed_text = probe::read_text(net / name / "speed");
        if (!speed_text) continue;
        // Interfaces without a link report -1 (or refuse the read).
        auto speed = parse_positive_speed(probe::trim(*speed_text));
        if (speed) best = std::max(best, *speed);
    }
    return best == 0 ? 100 : best;
}

// The first line of /proc/stat sums all CPUs, with counters in the order user, nice, system, idle,
// iowait. For "cpu 100 0 50 800 50" the sample has idle 850, since waiting for I/O counts as idle,
// and total 1000. The counters accumulate from boot, so one sample alone says nothing about
// current load.
std::optional<CpuSample> read_cpu_utilization(const fs::path& root) {
    auto text = probe::read_text(root / "proc/stat");
    if (!text) return std::nullopt;
    auto lines = probe::split_lines(*text);
    if (lines.empty()) return std::nullopt;
    auto tokens = probe::split_whitespace(lines.front());
    std::vector<std::uint64_t> values;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        auto value = probe::parse_unsigned(tokens[i], std::numeric_limits<std::uint64_t>::max());
        if (value) values.push_back(*value);
    }
    // Idle is the fourth counter, so a shorter line has none to read; iowait is optional and
    // counts as 0 when absent.
    if (values.size() < 4) return std::nullopt;
    CpuSample sample;
    sample.idle = values[3] + (values.size() > 4 ? values[4] : 0);
    for (auto value : values) sample.total += value;
    return sample;
}

// Load is the part of the elapsed ticks that was not idle. From idle 850, total 1000 to idle 910,
// total 1100, 60 of 100 ticks were idle, giving 40. The idle share is rounded down, so load rounds
// up: 2 idle ticks of 3 give 66 and a load of 34.
std::uint8_t cpu_load_percent(const std::optional<CpuSample>& before,
                              const std::optional<CpuSample>& after) {
    // Requiring the total to have grown rules out both a division by zero and an unsigned wrap in
    // the subtraction below.
    if (!before || !after || after->total <= before->total) return 0;
    const std::uint64_t idle = after->idle > before->idle ? after->idle - before->idle : 0;
    const std::uint64_t total = after->total - before->total;
    // Widened: idle * 100 can pass 2^64 when counters jump.
    const auto ratio = static_cast<core::u128>(idle) * 100 / static_cast<core::u128>(total);
    // Idle can grow by more than the total when counters are inconsistent; without this check the
    // unsigned subtraction from 100 would wrap.
    if (ratio > 100) return 0;
    return static_cast<std::uint8_t>(100 - static_cast<unsigned>(ratio));
}

asio::awaitable<mesh::ResourceCapabilities> discover_local_resources() {
    core::HardwareProbeOptions defaults;
    auto discovering = discover_local_resources(defaults);
    auto found = co_await std::move(discovering);
    co_return found;
}

asio::awaitable<mesh::ResourceCapabilities> discover_local_resources(
    core::HardwareProbeOptions options) {
    logger.info("Resource Provider: Scanning local hardware...");
    // The job captures its own copy of the options, so it holds no reference into this coroutine
    // while it runs on the pool.
    auto job = [options] { return scan(options); };
    auto found = co_await core::run_blocking(job);
    logger.info(
        "Resource Provider: Detected {} ({} cores @ {}MHz), {}MB RAM, GPU: {}, {}GB disk, {} "
        "serial ports",
        found.cpu_model, found.cpu_cores, found.cpu_mhz, found.ram_total_mb, found.gpu_name,
        found.disk_total_gb, found.serial_ports.size());
    co_return found;
}

}  // namespace vesk::network
