/*
 * Takes stock of the machine: CPU, memory, disk, Bluetooth, USB WiFi, serial ports, GPU, TUN
 * device and network interfaces. Each probe is a coroutine that runs one blocking job on the pool,
 * and the job reads files below options.root, runs a command or asks the system bus.
 * detect_hardware starts the probes together, waits for all of them and copies their values into
 * one inventory, which log_banner prints. A probe that finds nothing or fails gives a default
 * value, so one missing tool does not spoil the rest. The text helpers return views into their
 * input, which must outlive them.
 */
#include "core/hardware.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>
#include <system_error>

#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "sys/dbus.h"
#include "sys/process.h"

namespace vesk::core {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const Logger logger{"core::hardware"};

// Unicode White_Space.
bool is_space(char32_t c) {
    // The range stops at U+200A, so the zero width space U+200B counts as part of a word.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Calls `piece(begin, end)` for each run of non-space characters of valid UTF-8 `text`.
template <typename F>
void for_each_word(std::string_view text, F piece) {
    // npos means that no word is open; otherwise it is the offset where the current word began.
    // For " ab c" the calls are piece(1, 3) and piece(4, 5).
    std::size_t start = std::string_view::npos;
    for (std::size_t at = 0; at < text.size();) {
        auto decoded = decode_utf8(text, at);
        // A malformed sequence counts as part of a word, not as a space.
        bool space = decoded.valid && is_space(decoded.code_point);
        if (space && start != std::string_view::npos) {
            piece(start, at);
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
        // Steps over a whole character, so offsets handed to `piece` do not fall inside a valid
        // one. The loop relies on a length of at least 1 to make progress.
        at += decoded.length;
    }
    // A word that runs up to the end has no space after it to close it.
    if (start != std::string_view::npos) piece(start, text.size());
}

// Runs from the start of the first word to the end of the last, so inner spaces stay: "  Intel  i5
// " has words at 2 to 7 and 9 to 11 and gives "Intel  i5". Blank text gives an empty view.
std::string_view trim(std::string_view text) {
    std::size_t first = std::string_view::npos, last = 0;
    for_each_word(text, [&](std::size_t begin, std::size_t end) {
        if (first == std::string_view::npos) first = begin;
        last = end;
    });
    if (first == std::string_view::npos) return {};
    return text.substr(first, last - first);
}

// Runs of spaces do not produce empty words, and blank text gives an empty list, so callers check
// the size before they index.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> words;
    for_each_word(text, [&](std::size_t begin, std::size_t end) {
        words.push_back(text.substr(begin, end - begin));
    });
    return words;
}

// Lines end at a line feed; a carriage return before it is dropped; no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // "a\r\n\nb\n" gives "a", "" and "b": the empty line in the middle counts, the end after the
    // last line feed does not.
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        // Without this stop end + 1 would wrap to 0, nothing would be removed and the loop would
        // not end.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The `index`th piece of `text` cut at `separator`, if there are that many.
std::optional<std::string_view> piece(std::string_view text, char separator, std::size_t index) {
    for (std::size_t i = 0;; ++i) {
        auto end = text.find(separator);
        // Tested before the missing separator, so the last piece counts too: in "a:b", piece 1 is
        // "b" and piece 2 is nullopt. Index 0 succeeds for any text, even an empty one.
        if (i == index) return text.substr(0, end);
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// A plain unsigned decimal that fits T, optionally after one '+'.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Catches both empty input and a lone "+".
    if (text.empty()) return std::nullopt;
    T value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        T digit = static_cast<T>(c - '0');
        // Tests for overflow before it can happen. For 32 bits, with 429496729 read so far, a next
        // digit 5 gives the maximum 4294967295 and passes; a 6 makes the right side 429496728 and
        // is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// The whole file as UTF-8 text; nullopt when unreadable or not UTF-8.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads up to the end of the stream instead of asking for the size first, because files under
    // /proc report a size of 0.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return std::nullopt;
    return text;
}

bool path_exists(const fs::path& path) {
    struct stat info {};
    // Any failure of stat reads as absent, including a dangling link or a directory on the way
    // that may not be searched.
    return ::stat(path.c_str(), &info) == 0;  // follows links, as the device nodes often are
}

// The entry names of a directory in listing order, up to the first entry that cannot be
// read; nullopt when the directory cannot be opened.
std::optional<std::vector<std::string>> list_directory(const fs::path& path) {
    std::error_code error;
    fs::directory_iterator it(path, error);
    if (error) return std::nullopt;
    std::vector<std::string> names;
    // The forms that take an error_code are used so that a directory that changes or vanishes
    // during the walk does not throw.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        names.push_back(it->path().filename().string());
    }
    return names;
}

// Standard output (lossy UTF-8) and exit status, or nullopt when the command could not be
// started or ran out of time.
struct CommandResult {
    bool success;
    std::string output;
};

// Blocks until the command ends or options.time_limit runs out, so it belongs in a pool job. The
// output is made valid UTF-8 because the word helpers expect that.
std::optional<CommandResult> run_command(const HardwareProbeOptions& options,
                                         const std::vector<std::string>& argv) {
    sys::ProcessOptions process;
    process.search_path = options.search_path;
    auto ran = sys::run_process(argv, options.time_limit, process);
    if (!ran) return std::nullopt;
    return CommandResult{ran->status.success(), utf8_lossy(ran->stdout_text)};
}

// `job` for the pool, turning an escaping exception (out of memory) into `fallback`.
template <typename F, typename T>
auto guarded(F job, T fallback) {
    // The explicit return type gives the job and the fallback one common type. detect_hardware
    // reads only the value of each probe, so a job has to end with a value and not with an
    // exception.
    return [job = std::move(job), fallback = std::move(fallback)]() -> T {
        try {
            return job();
        } catch (const std::exception&) {
            return fallback;
        }
    };
}

// The initial values are what gets reported when /proc/cpuinfo cannot be read.
struct CpuInfo {
    std::string model = "Unknown CPU";
    std::uint16_t cores = 1;
};

// Sizes in units of 1 GiB, as df is asked for them; 0 also stands for a failed probe.
struct DiskInfo {
    std::uint32_t total = 0;
    std::uint32_t available = 0;
};

struct Bluetooth {
    bool found = false;
    std::size_t adapters = 0;
};

// The probe sets both members together: a GPU it reports as found has a name.
struct Gpu {
    bool found = false;
    std::optional<std::string> name;
};

using Interfaces = std::vector<std::pair<std::string, std::string>>;

// Counts "processor" lines, so the number is one of logical CPUs.
asio::awaitable<CpuInfo> probe_cpu(HardwareProbeOptions options) {
    auto job = [root = options.root] {
        CpuInfo info;
        auto text = read_text(root / "proc/cpuinfo");
        if (!text) return info;
        unsigned long count = 0;
        for (auto line : split_lines(*text)) {
            if (line.starts_with("model name")) {
                // The line comes once per logical CPU and each one overwrites the last. Without
                // such a line the model keeps its default.
                if (auto model = piece(line, ':', 1)) info.model = std::string(trim(*model));
            } else if (line.starts_with("processor")) {
                ++count;
            }
        }
        // A count of 0 becomes 1, and a count of 70000 becomes 65535 where a bare cast would wrap.
        info.cores = static_cast<std::uint16_t>(
            std::clamp<unsigned long>(count, 1, std::numeric_limits<std::uint16_t>::max()));
        return info;
    };
    auto safe = guarded(job, CpuInfo{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

// Gives the total memory in MiB, or 0 when it cannot be found out.
asio::awaitable<std::uint32_t> probe_ram(HardwareProbeOptions options) {
    auto job = [root = options.root]() -> std::uint32_t {
        auto text = read_text(root / "proc/meminfo");
        if (!text) return 0;
        for (auto line : split_lines(*text)) {
            if (!line.starts_with("MemTotal:")) continue;
            // For "MemTotal: 16384000 kB" the fields are the label, the number and the unit;
            // 16384000 / 1024 gives 16000.
            auto fields = split_whitespace(line);
            if (fields.size() < 2) continue;
            auto kilobytes = parse_unsigned<std::uint64_t>(fields[1]).value_or(0);
            // Capped before the cast, so that a huge figure gives the largest 32-bit value and not
            // its low bits.
            return static_cast<std::uint32_t>(std::min<std::uint64_t>(
                kilobytes / 1024, std::numeric_limits<std::uint32_t>::max()));
        }
        return 0;
    };
    auto safe = guarded(job, std::uint32_t{0});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

// Asks df about "/" itself; options.root plays no part here.
asio::awaitable<DiskInfo> probe_disk(HardwareProbeOptions options) {
    auto job = [options] {
        auto ran = run_command(options, {"df", "--output=size,avail", "--block-size=1G", "/"});
        if (!ran || !ran->success) return DiskInfo{};
        auto lines = split_lines(ran->output);
        if (lines.size() < 2) return DiskInfo{};
        auto fields = split_whitespace(lines[1]);
        if (fields.size() < 2) return DiskInfo{};
        return DiskInfo{parse_unsigned<std::uint32_t>(fields[0]).value_or(0),
                        parse_unsigned<std::uint32_t>(fields[1]).value_or(0)};
    };
    auto safe = guarded(job, DiskInfo{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

asio::awaitable<Bluetooth> probe_bluetooth(HardwareProbeOptions options) {
    auto job = [options] {
        // An address set in the options takes the place of the system's own bus address.
        auto address = options.system_bus.value_or(sys::system_bus_address());
        auto count = sys::count_bluez_adapters(address, options.time_limit);
        // A failed query and a count of zero end alike: no Bluetooth.
        if (!count || *count == 0) return Bluetooth{};
        return Bluetooth{true, *count};
    };
    auto safe = guarded(job, Bluetooth{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

asio::awaitable<std::optional<std::string>> probe_usb_wifi(HardwareProbeOptions options) {
    auto job = [options]() -> std::optional<std::string> {
        // The exit status is not examined: whatever was listed counts.
        auto ran = run_command(options, {"ip", "link", "show"});
        if (!ran) return std::nullopt;
        for (auto line : split_lines(ran->output)) {
            // In "3: wlxab: <UP>" piece 1 is " wlxab", trimmed to "wlxab". The indented address
            // lines of the listing also contain colons, but their piece 1 is a pair of hex digits
            // and fails the prefix test.
            auto name = piece(line, ':', 1);
            if (!name) continue;
            auto trimmed = trim(*name);
            // The first match in listing order wins, and further adapters are not reported.
            if (trimmed.starts_with("wlx")) return std::string(trimmed);
        }
        return std::nullopt;
    };
    auto safe = guarded(job, std::optional<std::string>{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

asio::awaitable<std::vector<std::string>> probe_serial_ports(HardwareProbeOptions options) {
    auto job = [root = options.root] {
        std::vector<std::string> ports;
        for (const char* prefix : {"ttyUSB", "ttyACM"}) {
            // Each number is tested by itself, so a gap does not end the search: ttyUSB2 is found
            // without ttyUSB0. Numbers from 8 up are not looked at.
            for (int number = 0; number <= 7; ++number) {
                auto name = fmt::format("{}{}", prefix, number);
                // The test happens below options.root, but the recorded name begins with /dev, so
                // the list looks the same under another root.
                if (path_exists(root / "dev" / name)) ports.push_back("/dev/" + name);
            }
        }
        return ports;
    };
    auto safe = guarded(job, std::vector<std::string>{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

// Tries nvidia-smi first and falls back to the kernel's DRM entries when the command is absent,
// fails or prints nothing.
asio::awaitable<Gpu> probe_gpu(HardwareProbeOptions options) {
    auto job = [options]() -> Gpu {
        auto ran = run_command(options, {"nvidia-smi", "--query-gpu=name,memory.total",
                                         "--format=csv,noheader,nounits"});
        if (ran && ran->success) {
            // With "GPU A, 8192" on the first line, the cut at the first comma leaves "GPU A".
            // Piece 0 exists even for empty output, so the dereference holds, and the empty name
            // is caught by the next test.
            auto first = trim(*piece(trim(ran->output), ',', 0));
            if (!first.empty()) return Gpu{true, std::string(first)};  // the first GPU
        }
        auto entries = list_directory(options.root / "sys/class/drm");
        if (!entries) return Gpu{};
        for (const auto& name : *entries) {
            // "card0" is a device; "card0-HDMI-A-1" is one of its connectors.
            if (name.starts_with("card") && name.find('-') == std::string::npos) {
                return Gpu{true, fmt::format("DRM {}", name)};
            }
        }
        return Gpu{};
    };
    auto safe = guarded(job, Gpu{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

asio::awaitable<bool> probe_tun(HardwareProbeOptions options) {
    // Checks that the device node exists; it does not try to open it.
    auto job = [root = options.root] { return path_exists(root / "dev/net/tun"); };
    auto safe = guarded(job, false);
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

// Pairs each interface except loopback with its state, in the order the directory lists them.
asio::awaitable<Interfaces> probe_network_interfaces(HardwareProbeOptions options) {
    auto job = [root = options.root] {
        Interfaces interfaces;
        const auto net = root / "sys/class/net";
        auto entries = list_directory(net);
        if (!entries) return interfaces;
        for (const auto& name : *entries) {
            if (name == "lo") continue;
            // The file ends in a line feed, hence the trim. Without it "up\n" would not match the
            // comparison in log_banner.
            auto state = read_text(net / name / "operstate");
            interfaces.emplace_back(name, state ? std::string(trim(*state)) : "unknown");
        }
        return interfaces;
    };
    auto safe = guarded(job, Interfaces{});
    auto running = run_blocking(safe);
    auto result = co_await std::move(running);
    co_return result;
}

}  // namespace

asio::awaitable<HardwareInventory> detect_hardware() {
    // The awaitable is built apart: g++ 12 mishandles a temporary argument inside co_await.
    HardwareProbeOptions defaults;
    auto probing = detect_hardware(defaults);
    auto inventory = co_await std::move(probing);
    co_return inventory;
}

asio::awaitable<HardwareInventory> detect_hardware(HardwareProbeOptions options) {
    logger.info("[Hardware] Probing local hardware...");
    auto executor = co_await asio::this_coro::executor;
    // The deferred operations start when the group is awaited, and each probe gets its own copy of
    // the options. The order here fixes the indexes used below, so a new probe belongs at the end.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(executor, probe_cpu(options), asio::deferred),
        asio::co_spawn(executor, probe_ram(options), asio::deferred),
        asio::co_spawn(executor, probe_disk(options), asio::deferred),
        asio::co_spawn(executor, probe_bluetooth(options), asio::deferred),
        asio::co_spawn(executor, probe_usb_wifi(options), asio::deferred),
        asio::co_spawn(executor, probe_serial_ports(options), asio::deferred),
        asio::co_spawn(executor, probe_gpu(options), asio::deferred),
        asio::co_spawn(executor, probe_tun(options), asio::deferred),
        asio::co_spawn(executor, probe_network_interfaces(options), asio::deferred));
    // wait_for_all lets each probe finish and cancels none, so the call takes at least as long as
    // the slowest one.
    auto results =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);

    // (completion order, then an exception and a value per probe, in the order above)
    HardwareInventory inventory;
    // Counting probes from 0, the value of probe k sits at index 2k + 2: the CPU at 2, RAM at 4
    // and the interfaces, probe 8, at 18. The index just before each value holds that probe's
    // exception.
    auto& cpu = std::get<2>(results);
    inventory.cpu_model = std::move(cpu.model);
    inventory.cpu_cores = cpu.cores;
    inventory.ram_mb = std::get<4>(results);
    inventory.disk_total_gb = std::get<6>(results).total;
    inventory.disk_available_gb = std::get<6>(results).available;
    inventory.has_ble = std::get<8>(results).found;
    inventory.ble_adapters = std::get<8>(results).adapters;
    inventory.usb_wifi = std::move(std::get<10>(results));
    // Derived from the inventory's own member, since the result has just been moved from.
    inventory.has_usb_wifi = inventory.usb_wifi.has_value();
    inventory.serial_ports = std::move(std::get<12>(results));
    inventory.has_gpu = std::get<14>(results).found;
    inventory.gpu = std::move(std::get<14>(results).name);
    inventory.has_tun = std::get<16>(results);
    inventory.network_interfaces = std::move(std::get<18>(results));
    co_return inventory;
}

// Logs only what the inventory already holds and probes nothing again.
void HardwareInventory::log_banner() const {
    logger.info("[Hardware] ── Inventory ──────────────────────");
    logger.info("[Hardware]   CPU:     {} ({} cores)", cpu_model, cpu_cores);
    logger.info("[Hardware]   RAM:     {} MB", ram_mb);
    logger.info("[Hardware]   Disk:    {} / {} GB", disk_available_gb, disk_total_gb);
    if (has_gpu) {
        logger.info("[Hardware]   GPU:     ✓ {}", gpu.value_or("detected"));
    } else {
        logger.info("[Hardware]   GPU:     ✗ None");
    }
    if (has_ble) {
        logger.info("[Hardware]   BLE:     ✓ {} adapter(s)", ble_adapters);
    } else {
        logger.info("[Hardware]   BLE:     ✗ No adapter");
    }
    if (has_usb_wifi) {
        logger.info("[Hardware]   WiFi:    ✓ {}", usb_wifi.value_or("detected"));
    } else {
        logger.info("[Hardware]   WiFi:    ✗ No USB adapter (wlx*)");
    }
    if (!serial_ports.empty()) {
        logger.info("[Hardware]   Serial:  ✓ {} port(s): {}", serial_ports.size(),
                    fmt::join(serial_ports, ", "));
    } else {
        logger.info("[Hardware]   Serial:  ✗ No ports");
    }
    if (has_tun) {
        logger.info("[Hardware]   TUN:     ✓ /dev/net/tun");
    } else {
        logger.info("[Hardware]   TUN:     ✗ Not available");
    }
    std::vector<std::string> up;
    for (const auto& [name, state] : network_interfaces) {
        // "unknown" counts as up because some drivers, such as those of tunnels, do not report a
        // state. It is also what the probe stores when the state file cannot be read.
        if (state == "up" || state == "unknown") up.push_back(name);
    }
    // With eth0 up, wlan0 down and tun0 unknown this logs 2 interfaces, "eth0, tun0".
    logger.info("[Hardware]   Network: {} interface(s) UP: {}", up.size(),
                up.empty() ? std::string("none") : fmt::format("{}", fmt::join(up, ", ")));
    logger.info("[Hardware] ───────────────────────────────────");
}

namespace probe {

// These wrappers make the file-local helpers callable from outside. The core:: prefix matters:
// without it each name would find the wrapper itself and call it without end.
std::string_view trim(std::string_view text) { return core::trim(text); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
    return core::split_whitespace(text);
}

std::vector<std::string_view> split_lines(std::string_view text) { return core::split_lines(text); }

std::optional<std::string_view> piece(std::string_view text, char separator, std::size_t index) {
    return core::piece(text, separator, index);
}

// Parses as 64 bits and then applies `max`, so one function can stand for the narrower types: with
// a max of 255, "255" passes and "256" gives nullopt.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    auto value = core::parse_unsigned<std::uint64_t>(text);
    if (!value || *value > max) return std::nullopt;
    return value;
}

std::optional<std::string> read_text(const fs::path& path) { return core::read_text(path); }

bool path_exists(const fs::path& path) { return core::path_exists(path); }

std::optional<std::vector<std::string>> list_directory(const fs::path& path) {
    return core::list_directory(path);
}

std::optional<CommandResult> run_command(const HardwareProbeOptions& options,
                                         const std::vector<std::string>& argv) {
    auto ran = core::run_command(options, argv);
    if (!ran) return std::nullopt;
    return CommandResult{ran->success, std::move(ran->output)};
}

}  // namespace probe

}  // namespace vesk::core
