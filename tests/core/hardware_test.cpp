/*
 * Runs the hardware probe against prepared machines and compares the inventory it returns, and the
 * banner logged from it, with exact values. ProbeMachine brings together a file tree, scripted
 * commands and probe options; these must be set up before probe() is called. Bluetooth is answered
 * by a private bus in a child process, whose address is handed over through the options. Log
 * output is taken by a LogCapture, which must exist before the call that logs. One test probes the
 * real host instead, so it checks only what holds on any machine.
 */
#include "core/hardware.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/probe_machine.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ProbeMachine;
using testing::write_file;

const fs::path fixtures = VESK_FIXTURES_DIR;

// A private system bus with a mock BlueZ (python3-dbusmock) for the life of the object.
class MockBluezBus {
public:
    // Starts the helper script with adapters as its argument and takes the first line of its
    // output as the bus address. Throws if the process cannot start or no complete line arrives,
    // so a constructed object has had its address line in full.
    explicit MockBluezBus(std::string adapters) {
        const std::vector<std::string> argv{"/usr/bin/python3",
                                            (fixtures / "bin/bluez-mock-bus").string(), adapters};
        sys::ProcessOptions options;
        options.pipe_stdin = true;  // the helper stops when this closes
        auto spawned = sys::ChildProcess::spawn(argv, options);
        if (!spawned) throw std::runtime_error(spawned.error().message());
        // From here on a throw does not run ~MockBluezBus, as the object is not yet fully built;
        // only the destructors of the members run.
        child_.emplace(std::move(*spawned));
        int fd = child_->stdout_pipe().get();
        char c = 0;
        pollfd entry{fd, POLLIN, 0};
        // Reads one byte at a time so that nothing past the newline is consumed. The 20 seconds
        // apply to each byte, not to the whole line. A timeout, a poll error or end of file also
        // ends the loop.
        while (::poll(&entry, 1, 20'000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n') {
            address_.push_back(c);
        }
        // c keeps the last byte read, or 0 if there was none, so anything but a newline means the
        // line was cut short.
        if (c != '\n') throw std::runtime_error("mock bus did not start");
    }
    ~MockBluezBus() {
        // Must come before the wait: closing the pipe is what tells the helper to stop, and
        // without it the wait would just use up its 10 seconds.
        child_->stdin_pipe().reset();
        child_->wait_for(10s);
    }
    const std::string& address() const { return address_; }

private:
    std::optional<sys::ChildProcess> child_;
    std::string address_;
};

// Tests which interface is picked as the USB adapter: wlan0 lacks the wlx prefix, and of the two
// wlx names the first one listed is expected, although it has no carrier.
const char* const ip_link_listing =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT\n"
    "    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: wlan0: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT\n"
    "    link/ether 3c:a9:f4:00:00:01 brd ff:ff:ff:ff:ff:ff\n"
    "3: wlx00c0ca123456: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 state DOWN\n"
    "    link/ether 00:c0:ca:12:34:56 brd ff:ff:ff:ff:ff:ff\n"
    "4: wlx00c0ca999999: <BROADCAST,MULTICAST> mtu 1500 state DOWN\n";

TEST(DetectHardware, FindsEverythingOnAWellEquippedMachine) {
    // Declared before machine and so destroyed after it, which keeps the bus running for the whole
    // probe.
    MockBluezBus bus("2");
    ProbeMachine machine(fixtures / "hardware/full");
    machine.options().system_bus = bus.address();
    machine.command("df", "1G-blocks Avail\n      916   500\n");
    machine.command("ip", ip_link_listing);
    // With two GPUs listed, only the first is reported, and its name ends at the comma before the
    // memory size.
    machine.command("nvidia-smi", "NVIDIA GeForce RTX 3080, 10240\nNVIDIA A100, 40960\n");

    testing::LogCapture capture;
    auto found = machine.probe();
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"[Hardware] Probing local hardware..."});

    EXPECT_EQ(found.cpu_model, "Intel(R) Xeon(R) CPU @ 2.20GHz");
    EXPECT_EQ(found.cpu_cores, 4);
    // 8000000 / 1024 is 7812.5, and the fraction is dropped.
    EXPECT_EQ(found.ram_mb, 7812u);  // 8000000 kB in whole MB
    EXPECT_EQ(found.disk_total_gb, 916u);
    EXPECT_EQ(found.disk_available_gb, 500u);
    EXPECT_TRUE(found.has_ble);
    EXPECT_EQ(found.ble_adapters, 2u);
    EXPECT_TRUE(found.has_usb_wifi);
    EXPECT_EQ(found.usb_wifi, "wlx00c0ca123456");
    // ttyUSB1 links to ttyUSB0; ttyACM0 links nowhere; ttyUSB8 is beyond the probed numbers.
    EXPECT_EQ(found.serial_ports,
              (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM1"}));
    EXPECT_TRUE(found.has_gpu);
    // The same tree yields "DRM card0" when nvidia-smi gives no name, so this also shows that the
    // command's answer comes first.
    EXPECT_EQ(found.gpu, "NVIDIA GeForce RTX 3080");
    EXPECT_TRUE(found.has_tun);
    auto interfaces = found.network_interfaces;
    // Sorted by name because the order in which a directory lists its entries is not defined.
    std::sort(interfaces.begin(), interfaces.end());
    EXPECT_EQ(interfaces, (std::vector<std::pair<std::string, std::string>>{
                              {"br0", "unknown"},  // no operstate file
                              {"docker0", "down"},
                              {"eth0", "up"},
                              {"tun0", "unknown"},
                              {"wlx00c0ca123456", "dormant"}}));

    // The parsing depends on these exact arguments: a block size of 1G makes df print plain
    // numbers without a unit letter, and noheader,nounits leaves nvidia-smi with bare rows of name
    // and number.
    EXPECT_EQ(machine.calls("df"), "--output=size,avail --block-size=1G /\n");
    EXPECT_EQ(machine.calls("ip"), "link show\n");
    EXPECT_EQ(machine.calls("nvidia-smi"),
              "--query-gpu=name,memory.total --format=csv,noheader,nounits\n");
}

TEST(DetectHardware, FallsBackToDefaultsWhenNothingAnswers) {
    // Two kinds of nothing: an empty path, and a tree that has some of the files but no usable
    // values in them.
    for (const auto& root : {fs::path(), fixtures / "hardware/bare"}) {
        SCOPED_TRACE(root.string());
        ProbeMachine machine(root);  // no commands, no bus
        auto found = machine.probe();
        // A model line with nothing after its colon still counts as found, so it gives an empty
        // name and not the default.
        EXPECT_EQ(found.cpu_model, root.empty() ? "Unknown CPU" : "");  // "model name\t:"
        EXPECT_EQ(found.cpu_cores, 1);
        EXPECT_EQ(found.ram_mb, 0u);
        EXPECT_EQ(found.disk_total_gb, 0u);
        EXPECT_FALSE(found.has_ble);
        EXPECT_EQ(found.ble_adapters, 0u);
        EXPECT_FALSE(found.has_usb_wifi);
        EXPECT_TRUE(found.serial_ports.empty());
        EXPECT_FALSE(found.has_gpu);  // only a connector entry in the bare tree
        EXPECT_FALSE(found.gpu);
        EXPECT_FALSE(found.has_tun);
        EXPECT_TRUE(found.network_interfaces.empty());  // the loopback is never listed

        // Created after probe(), whose own "Probing" line would otherwise come first in the list.
        testing::LogCapture capture;
        found.log_banner();
        EXPECT_EQ(capture.messages(),
                  (std::vector<std::string>{
                      "[Hardware] ── Inventory ──────────────────────",
                      fmt::format("[Hardware]   CPU:     {} (1 cores)", found.cpu_model),
                      "[Hardware]   RAM:     0 MB",
                      "[Hardware]   Disk:    0 / 0 GB",
                      "[Hardware]   GPU:     ✗ None",
                      "[Hardware]   BLE:     ✗ No adapter",
                      "[Hardware]   WiFi:    ✗ No USB adapter (wlx*)",
                      "[Hardware]   Serial:  ✗ No ports",
                      "[Hardware]   TUN:     ✗ Not available",
                      "[Hardware]   Network: 0 interface(s) UP: none",
                      "[Hardware] ───────────────────────────────────",
                  }));
    }
}

TEST(DetectHardware, ProbesThisMachineWithTheDefaults) {
    auto found = testing::run_task(detect_hardware());
    EXPECT_GE(found.cpu_cores, 1);
    // In a probed inventory the flag and the optional must agree, whatever this host has.
    EXPECT_EQ(found.has_usb_wifi, found.usb_wifi.has_value());
    EXPECT_EQ(found.has_gpu, found.gpu.has_value());
}

TEST(ProbeFiles, ReadProcessorsAndMemoryAsTheKernelWritesThem) {
    struct Case {
        std::string_view name;
        // nullopt leaves the file out, while an empty string writes an empty file.
        std::optional<std::string> cpuinfo;
        std::optional<std::string> meminfo;
        std::string model;
        std::uint16_t cores;
        std::uint32_t ram_mb;
    };
    // In the second row "Chip: rev 2" is cut at its colon to "Chip", two processor lines give 2
    // cores, and 2048 / 1024 gives 2 MB. In the third, the MemTotal line without a value is passed
    // over and the next one gives 4096 / 1024 = 4. In the last row one bad byte discards the whole
    // file: two processor lines are there, yet the core count stays at its default of 1.
    const Case cases[] = {
        {"no files", std::nullopt, std::nullopt, "Unknown CPU", 1, 0},
        {"model up to the next colon, last one wins",
         "processor : 0\r\nmodel name : Old\r\nprocessor : 1\nmodel name\t:  Chip: rev 2 \n",
         "MemTotal: 2048 kB\r\n", "Chip", 2, 2},
        {"model line without a colon changes nothing", "model name\nprocessor\t: 0\n",
         "MemTotal:\nMemTotal: 4096 kB\n", "Unknown CPU", 1, 4},
        {"Unicode spaces separate fields", "model name\t:\u3000Wide\u00a0\n",
         "MemTotal:\u00a03072\u00a0kB\n", "Wide", 1, 3},
        {"a plus sign is allowed", "", "MemTotal: +1024 kB\n", "Unknown CPU", 1, 1},
        {"minus, unit suffix and overflow give 0", "", "MemTotal: -1024 kB\n", "Unknown CPU", 1, 0},
        {"unit glued to the number", "", "MemTotal: 8000000kB\n", "Unknown CPU", 1, 0},
        {"beyond 64 bits", "", "MemTotal: 99999999999999999999 kB\n", "Unknown CPU", 1, 0},
        {"not UTF-8 reads as missing", "processor : 0\nmodel name : \xff\xfe\nprocessor : 1\n",
         "MemTotal: 2048 kB \xc3\n", "Unknown CPU", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each row, so that no file is carried over from the row before.
        ProbeMachine machine;
        if (c.cpuinfo) write_file(machine.root() / "proc/cpuinfo", *c.cpuinfo);
        if (c.meminfo) write_file(machine.root() / "proc/meminfo", *c.meminfo);
        auto found = machine.probe();
        EXPECT_EQ(found.cpu_model, c.model);
        EXPECT_EQ(found.cpu_cores, c.cores);
        EXPECT_EQ(found.ram_mb, c.ram_mb);
    }
}

TEST(ProbeCommands, ReadDiskWifiAndGpuFromTheirOutput) {
    struct Command {
        std::string name;
        std::string output;
        // status is the exit code of the scripted command; sleep_seconds above 0 makes it stall.
        int status = 0;
        int sleep_seconds = 0;
    };
    struct Case {
        std::string_view name;
        std::vector<Command> commands;
        std::uint32_t total;
        std::uint32_t available;
        std::optional<std::string> wifi;
        std::optional<std::string> gpu;
    };
    // A failing exit status discards the output of df and nvidia-smi. The df fields are read
    // separately, so "916G" gives 0 while the 500 beside it counts, but a line with a lone 916
    // gives 0 for both. An empty GPU name, as in "  , 100", falls back to the DRM card, while a
    // line without a comma is taken whole and trimmed.
    const Case cases[] = {
        {"no commands: DRM card, not its connectors", {}, 0, 0, std::nullopt, "DRM card0"},
        {"failing commands",
         {{"df", "Size Avail\n916 500\n", 1},
          {"ip", ip_link_listing, 1},
          {"nvidia-smi", "NVIDIA A100, 40960\n", 9}},
         0,
         0,
         "wlx00c0ca123456",  // ip's exit status is not examined
         "DRM card0"},
        {"unit letters and short lines",
         {{"df", "Size Avail\n916G 500\n"},
          {"ip", "2: wlan0: <UP>\nwlx-no-colon\n"},
          {"nvidia-smi", "  , 100\n"}},
         0,
         500,
         std::nullopt,
         "DRM card0"},
        {"header only, one field",
         {{"df", "Size Avail\n"}, {"nvidia-smi", "  Tesla T4  \n"}},
         0,
         0,
         std::nullopt,
         "Tesla T4"},
        {"single field line", {{"df", "Size Avail\n916\n"}}, 0, 0, std::nullopt, "DRM card0"},
        {"commands that never answer are cut off",
         {{"df", "Size Avail\n916 500\n", 0, 30},
          {"ip", ip_link_listing, 0, 30},
          {"nvidia-smi", "NVIDIA A100, 40960\n", 0, 30}},
         0,
         0,
         std::nullopt,
         "DRM card0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeMachine machine(fixtures / "hardware/full");
        for (const auto& command : c.commands) {
            machine.command(command.name, command.output, command.status);
            if (command.sleep_seconds > 0) {
                // Only a command that never answers meets the short limit; the others keep
                // the machine's generous one, however slowly a loaded host starts them.
                machine.options().time_limit = 300ms;
                machine.slow(command.name, command.sleep_seconds);
            }
        }
        auto started = std::chrono::steady_clock::now();
        auto found = machine.probe();
        // A stalled command sleeps 30 seconds, so ending within 10 proves it was cut off. Three
        // limits of 300 ms add up to 0.9 s even one after another, which leaves ample room for a
        // slow host.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(found.disk_total_gb, c.total);
        EXPECT_EQ(found.disk_available_gb, c.available);
        EXPECT_EQ(found.usb_wifi, c.wifi);
        EXPECT_EQ(found.has_usb_wifi, c.wifi.has_value());
        EXPECT_EQ(found.gpu, c.gpu);
        EXPECT_EQ(found.has_gpu, c.gpu.has_value());
    }
}

TEST(ProbeBluetooth, CountsAdaptersOrFindsNone) {
    // The bus is up in all three cases, since the constructor throws otherwise. has_ble must
    // therefore follow the number of adapters and not the mere presence of a bus.
    for (const char* adapters : {"none", "0", "1"}) {
        SCOPED_TRACE(adapters);
        MockBluezBus bus(adapters);
        ProbeMachine machine;
        machine.options().system_bus = bus.address();
        auto found = machine.probe();
        EXPECT_EQ(found.has_ble, std::string(adapters) == "1");
        EXPECT_EQ(found.ble_adapters, std::string(adapters) == "1" ? 1u : 0u);
    }
}

TEST(HardwareInventory, BannerShowsWhatWasFound) {
    HardwareInventory inventory;
    inventory.has_ble = true;
    inventory.ble_adapters = 2;
    inventory.has_usb_wifi = true;
    inventory.usb_wifi = "wlx00c0ca123456";
    inventory.serial_ports = {"/dev/ttyUSB0", "/dev/ttyACM1"};
    // With the flag set and gpu empty, the banner prints "detected" in place of a name.
    inventory.has_gpu = true;  // found without a name
    inventory.has_tun = true;
    // The banner counts the states "up" and "unknown", the latter being what Linux commonly
    // reports for tunnel devices. The match is case-sensitive, so eth1 with "UP" is left out and 2
    // of the 6 remain: eth0 and tun0.
    inventory.network_interfaces = {
        {"eth0", "up"},      {"wlan0", "dormant"},      {"tun0", "unknown"},
        {"docker0", "down"}, {"br0", "lowerlayerdown"}, {"eth1", "UP"}};
    inventory.cpu_model = "ARM Cortex-A72";
    inventory.cpu_cores = 4;
    inventory.ram_mb = 3906;
    inventory.disk_total_gb = 29;
    // The banner puts the available space first, hence "12 / 29 GB".
    inventory.disk_available_gb = 12;

    testing::LogCapture capture;
    inventory.log_banner();
    // lines() keeps the level and module that messages() leaves out, so the prefix is checked here
    // and the text below.
    for (const auto& line : capture.lines()) {
        EXPECT_TRUE(line.starts_with("INFO vesk_node::core::hardware: ")) << line;
    }
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{
                  "[Hardware] ── Inventory ──────────────────────",
                  "[Hardware]   CPU:     ARM Cortex-A72 (4 cores)",
                  "[Hardware]   RAM:     3906 MB",
                  "[Hardware]   Disk:    12 / 29 GB",
                  "[Hardware]   GPU:     ✓ detected",
                  "[Hardware]   BLE:     ✓ 2 adapter(s)",
                  "[Hardware]   WiFi:    ✓ wlx00c0ca123456",
                  "[Hardware]   Serial:  ✓ 2 port(s): /dev/ttyUSB0, /dev/ttyACM1",
                  "[Hardware]   TUN:     ✓ /dev/net/tun",
                  "[Hardware]   Network: 2 interface(s) UP: eth0, tun0",
                  "[Hardware] ───────────────────────────────────",
              }));
}

}  // namespace
}  // namespace vesk::core
