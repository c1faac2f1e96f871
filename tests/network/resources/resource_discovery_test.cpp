/*
 * Checks how the local machine's hardware is read, using temporary directories in place of the
 * file system root and scripted programs in place of the real ones. Two tests run the whole
 * discovery, once on a filled machine and once on an empty one, and the rest pin down one reader
 * at a time with tables of cases. Each case builds its own root or machine, so no file or program
 * carries over to the next. Much of the attention goes to missing, malformed and oversized input,
 * where a reader must fall back to a fixed value instead of failing.
 */
#include "network/resources/resource_discovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "network/resources/resource_test_support.h"
#include "support/log_capture.h"
#include "support/probe_machine.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace fs = std::filesystem;
using testing::ProbeMachine;
using testing::TempDir;
using testing::write_file;

const std::string target = "INFO vesk_node::network::resource_provider: ";

TEST(DiscoverLocalResources, DescribesAWorkstationFromItsFiles) {
    // The machine starts from the fixture's proc, sys and dev entries; a program exists on it only
    // if the test registers one with command().
    ProbeMachine machine(resource_testing::resource_fixtures / "workstation");
    machine.command("df", "1G-blocks Avail\n      916   500\n");  // no nvidia-smi: DRM is used

    testing::LogCapture logs(core::LogLevel::Info);
    auto found = testing::run_task(discover_local_resources(machine.options()));

    // The whole struct is compared, so a field that is not set here must still have its default
    // value.
    mesh::ResourceCapabilities expected;
    expected.cpu_model = "AMD Ryzen 7 5800X 8-Core Processor";
    expected.cpu_cores = 4;
    expected.cpu_mhz = 2893;           // the last processor's clock, fraction dropped
    // kB are divided by 1024: 32000000 / 1024 is exactly 31250, and 9000000 / 1024 is 8789.06,
    // which is cut to 8789.
    expected.ram_total_mb = 31250;     // the later of two MemTotal lines, 32000000 kB
    expected.ram_available_mb = 8789;  // 9000000 kB
    expected.gpu_name = "DRM card1";   // not its connector card1-DP-2, not renderD128
    expected.gpu_memory_mb = 0;
    expected.disk_total_gb = 916;
    expected.disk_available_gb = 500;
    // The order counts, because vectors compare element by element: the USB port comes before the
    // ttyS one.
    expected.serial_ports = {"/dev/ttyUSB1", "/dev/ttyS0"};  // ttyUSB8, ttyACM9 out of range
    expected.network_mbps = 1000;  // lo is left out, eth1 is down, wlan0 reports -1
    expected.arch = "x86_64";
    expected.os = "Linux linux";
    EXPECT_EQ(found, expected);

    EXPECT_EQ(logs.lines(),
              (std::vector<std::string>{
                  target + "Resource Provider: Scanning local hardware...",
                  target + "Resource Provider: Detected AMD Ryzen 7 5800X 8-Core Processor (4 "
                           "cores @ 2893MHz), 31250MB RAM, GPU: DRM card1, 916GB disk, 2 serial "
                           "ports",
              }));
    // Pins the exact arguments, because the parser depends on this column order and on
    // whole-gigabyte units.
    EXPECT_EQ(machine.calls("df"), "--output=size,avail --block-size=1G /\n");
}

TEST(DiscoverLocalResources, GivesTheDefaultsWhenNothingAnswers) {
    ProbeMachine machine;  // an empty root and no programs at all

    testing::LogCapture logs(core::LogLevel::Info);
    auto found = testing::run_task(discover_local_resources(machine.options()));

    // Fields left unset here must come back as zero or empty; the ones below have a fallback other
    // than that.
    mesh::ResourceCapabilities expected;
    expected.cpu_model = "Unknown CPU";
    expected.cpu_cores = 1;
    expected.gpu_name = "None";
    expected.network_mbps = 100;
    // The same as on the workstation although the root is empty, so neither of these two values
    // comes from the probed files.
    expected.arch = "x86_64";
    expected.os = "Linux linux";
    EXPECT_EQ(found, expected);
    // The last message is the result line, which is still written when nothing was found.
    EXPECT_EQ(logs.messages().back(),
              "Resource Provider: Detected Unknown CPU (1 cores @ 0MHz), 0MB RAM, GPU: None, 0GB "
              "disk, 0 serial ports");
}

TEST(ReadCpuInfo, TakesTheLastModelAndClockAndCountsProcessors) {
    struct Case {
        std::string_view name;
        std::optional<std::string> cpuinfo;  // nullopt: no file
        CpuInfo expected;
    };
    // Expected values are model, core count and clock. The count never drops below 1, even without
    // a processor line. The clock must parse as a whole, so 2893.2 GHz gives 0, while 1e12 is a
    // valid number and is capped at the 32-bit maximum. An empty model after a colon replaces the
    // default, but a line without a colon does not. One bad byte discards the whole file, which is
    // why that case gives the default model.
    const Case cases[] = {
        {"no file", std::nullopt, {"Unknown CPU", 1, 0}},
        {"no processor lines still one core", "model name : X\n", {"X", 1, 0}},
        {"a second colon ends the model", "model name\t: A:B\nprocessor\t: 0\n", {"A", 1, 0}},
        {"empty model", "model name\t:\n", {"", 1, 0}},
        {"no colon leaves the model", "model name\nprocessor : 0\n", {"Unknown CPU", 1, 0}},
        {"clock fraction dropped", "cpu MHz\t\t: 2893.204\n", {"Unknown CPU", 1, 2893}},
        {"clock not a number", "cpu MHz : 2893.2 GHz\n", {"Unknown CPU", 1, 0}},
        {"negative clock", "cpu MHz : -5.5\n", {"Unknown CPU", 1, 0}},
        {"huge clock saturates", "cpu MHz : 1e12\n", {"Unknown CPU", 1, 4294967295u}},
        {"CRLF lines", "processor : 0\r\nprocessor : 1\r\nmodel name : Z \r\n", {"Z", 2, 0}},
        {"not UTF-8 counts as unreadable", "model name : \xff\n", {"Unknown CPU", 1, 0}},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since all cases share the same assertion.
        SCOPED_TRACE(c.name);
        TempDir root;
        // With no value the file is never created, which is a different case from an empty file.
        if (c.cpuinfo) write_file(root.path() / "proc/cpuinfo", *c.cpuinfo);
        EXPECT_EQ(read_cpu_info(root.path()), c.expected);
    }
}

TEST(ReadMemoryMb, ReadsTotalAndAvailableInMiB) {
    struct Case {
        std::string_view name;
        std::string meminfo;
        std::pair<std::uint32_t, std::uint32_t> expected;
    };
    // Values are kB rounded down to MiB, so 1025 gives 1, and the unit after the number may be
    // missing. A malformed number sets its own field to 0 and leaves the other alone, whereas a
    // line with no number at all keeps the earlier value. 9000000000000000 / 1024 is about 8.8
    // million million, far above 32 bits, so it is capped.
    const Case cases[] = {
        {"both", "MemTotal: 2048 kB\nMemAvailable: 1025 kB\n", {2, 1}},
        {"not a number gives 0", "MemTotal: lots kB\nMemAvailable: 4096 kB\n", {0, 4}},
        {"no second token changes nothing", "MemTotal: 4096\nMemTotal:\n", {4, 0}},
        {"later line wins", "MemTotal: 4096\nMemTotal: 8192\n", {8, 0}},
        {"beyond 32 bits saturates", "MemTotal: 9000000000000000 kB\n", {4294967295u, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        write_file(root.path() / "proc/meminfo", c.meminfo);
        EXPECT_EQ(read_memory_mb(root.path()), c.expected);
    }
}

TEST(ReadRootDiskGb, ZeroUnlessDfAnswersWithTwoFigures) {
    struct Case {
        std::string_view name;
        std::optional<std::string> output;  // nullopt: no df at all
        int status;
        std::pair<std::uint32_t, std::uint32_t> expected;
    };
    // The figures come from the line after the header, and both must be present or the result is
    // zero for both. A figure that is present but malformed costs only itself: 916G becomes 0
    // while 500 is kept. Output from a program that exits with an error is ignored even if it
    // looks right.
    const Case cases[] = {
        {"answer", "1G-blocks Avail\n  916  500\n", 0, {916, 500}},
        {"missing program", std::nullopt, 0, {0, 0}},
        {"failing program", "1G-blocks Avail\n  916  500\n", 1, {0, 0}},
        {"header only", "1G-blocks Avail\n", 0, {0, 0}},
        {"one figure", "1G-blocks Avail\n 916\n", 0, {0, 0}},
        {"figure not a number", "1G-blocks Avail\n 916G 500\n", 0, {0, 500}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeMachine machine;
        // Without a registered command the program cannot be started, as opposed to starting and
        // failing.
        if (c.output) machine.command("df", *c.output, c.status);
        EXPECT_EQ(read_root_disk_gb(machine.options()), c.expected);
    }
}

TEST(DetectGpu, PrefersNvidiaSmiThenADrmCard) {
    struct Case {
        std::string_view name;
        std::optional<std::string> nvidia;  // nullopt: not installed
        int status;
        std::vector<std::string> drm;  // entries of /sys/class/drm
        GpuInfo expected;
    };
    // The answer is split at commas. With two GPUs the second field is 8192, a line break and RTX
    // B, which is no number, so the name is kept and the memory is 0. An answer without a comma,
    // or a failing exit status, leads to the DRM entries, where a name such as card0-DP-1 does not
    // count as a card.
    const Case cases[] = {
        {"one GPU",
         "  NVIDIA GeForce RTX 4090 , 24576\n",
         0,
         {"card0"},
         {"NVIDIA GeForce RTX 4090", 24576}},
        {"two GPUs: the memory runs into the next line",
         "RTX A, 8192\nRTX B, 4096\n",
         0,
         {},
         {"RTX A", 0}},
        {"no comma falls back to DRM", "No devices were found\n", 0, {"card0"}, {"DRM card0", 0}},
        {"failing program falls back", "RTX A, 8192\n", 9, {"card2"}, {"DRM card2", 0}},
        {"connectors and render nodes are no card",
         std::nullopt,
         0,
         {"card0-DP-1", "renderD128"},
         {"None", 0}},
        {"nothing at all", std::nullopt, 0, {}, {"None", 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeMachine machine;
        if (c.nvidia) machine.command("nvidia-smi", *c.nvidia, c.status);
        for (const auto& entry : c.drm) {
            // Empty directories are enough, because the result is built from the entry's name.
            fs::create_directories(machine.root() / "sys/class/drm" / entry);
        }
        EXPECT_EQ(detect_gpu(machine.options()), c.expected);
        // The query is checked in the fallback cases as well, since the program is tried first
        // whenever it is installed.
        if (c.nvidia) {
            EXPECT_EQ(machine.calls("nvidia-smi"),
                      "--query-gpu=name,memory.total --format=csv,noheader,nounits\n");
        }
    }
}

TEST(DetectNetworkSpeed, FastestInterfaceThatIsUp) {
    struct Interface {
        std::string name;
        std::optional<std::string> operstate;
        std::optional<std::string> speed;
    };
    struct Case {
        std::string_view name;
        std::vector<Interface> interfaces;
        std::uint32_t expected;
    };
    // 100 is the fallback when no interface qualifies, not a minimum: the case with +40 returns
    // 40. 2147483648 is one more than a signed 32-bit number can hold, so it is skipped like junk.
    // The state and speed are accepted with or without a trailing line break.
    const Case cases[] = {
        {"fastest up wins", {{"eth0", "up\n", "1000\n"}, {"eth1", "up\n", "2500\n"}}, 2500},
        {"loopback and down ones left out",
         {{"lo", "up", "10000"}, {"eth0", "down", "10000"}, {"eth1", "up", "100"}},
         100},
        {"unknown operstate is not up", {{"eth0", "unknown", "1000"}}, 100},
        {"no speed, -1 and junk are skipped",
         {{"a", "up", std::nullopt}, {"b", "up", "-1"}, {"c", "up", "fast"}, {"d", "up", "+40"}},
         40},
        {"all down", {{"eth0", "down", "1000"}}, 100},
        {"beyond signed 32 bits is no speed", {{"eth0", "up", "2147483648"}}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        const auto net = root.path() / "sys/class/net";
        for (const auto& interface : c.interfaces) {
            // The interface's directory is created even when it has no files, so the reader meets
            // an interface whose speed cannot be read.
            fs::create_directories(net / interface.name);
            const auto dir = net / interface.name;
            if (interface.operstate) write_file(dir / "operstate", *interface.operstate);
            if (interface.speed) write_file(dir / "speed", *interface.speed);
        }
        EXPECT_EQ(detect_network_speed(root.path()), c.expected);
    }
    TempDir empty;
    EXPECT_EQ(detect_network_speed(empty.path()), 100u);  // no /sys/class/net
}

TEST(ReadCpuUtilization, SumsTheFirstLine) {
    struct Case {
        std::string_view name;
        std::optional<std::string> stat;
        std::optional<CpuSample> expected;
    };
    // A sample is idle time, then total. In the first case idle is 100 + 20 = 120, the fourth and
    // fifth counters, and the total is 10 + 0 + 5 + 100 + 20 = 135; the cpu0 line is not added.
    // Dropping a junk token moves the later ones forward, so 1 x 2 3 4 reads the same as 1 2 3 4.
    // At least four counters are needed.
    const Case cases[] = {
        {"ten counters", "cpu  10 0 5 100 20 0 0 0 0 0\ncpu0 1 1 1 1 1\n", CpuSample{120, 135}},
        {"four counters: no iowait", "cpu 1 2 3 4\n", CpuSample{4, 10}},
        {"junk tokens are dropped", "cpu 1 x 2 3 4\n", CpuSample{4, 10}},
        {"three counters", "cpu 1 2 3\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        if (c.stat) write_file(root.path() / "proc/stat", *c.stat);
        EXPECT_EQ(read_cpu_utilization(root.path()), c.expected);
    }
}

TEST(CpuLoadPercent, IsTheBusyShareBetweenTwoSamples) {
    struct Case {
        std::string_view name;
        std::optional<CpuSample> before, after;
        std::uint8_t expected;
    };
    // Half busy: idle grows by 50 while the total grows by 100, which leaves 50 percent. A total
    // that stands still or goes back gives 0, so there is no division by zero. Idle going back
    // counts as no idle time and gives 100; idle growing by more than the total gives 0. In the
    // last case idle grows by 2^62 of 2^63, and multiplying that by 100 in 64 bits would overflow.
    const Case cases[] = {
        {"half busy", CpuSample{100, 200}, CpuSample{150, 300}, 50},
        {"identical samples", CpuSample{100, 200}, CpuSample{100, 200}, 0},
        {"all busy", CpuSample{100, 200}, CpuSample{100, 300}, 100},
        {"idle went back", CpuSample{150, 200}, CpuSample{100, 300}, 100},
        {"idle beyond total", CpuSample{0, 200}, CpuSample{500, 300}, 0},
        {"total went back", CpuSample{100, 300}, CpuSample{150, 200}, 0},
        {"missing sample", std::nullopt, CpuSample{150, 300}, 0},
        {"huge idle jump does not overflow", CpuSample{0, 0}, CpuSample{1ull << 62, 1ull << 63},
         50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cpu_load_percent(c.before, c.after), c.expected);
    }
}

}  // namespace
}  // namespace vesk::network
