#pragma once

#include <nlohmann/json_fwd.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/stack_peer.h"

// What the benchmarks share: their own network namespace, the hub (the node) as a child
// process, the figures read from /proc, and the sending and waiting around them.
namespace vesk::bench {

using Clock = std::chrono::steady_clock;

// The name error lines start with ("relay_bench: ...").
void set_program_name(std::string name);
[[noreturn]] void fail(const std::string& message);

// Runs the program again under "unshare -rn" with `flag` added to its arguments, unless `flag`
// is among them already (then returns): everything runs in a fresh network namespace where only
// lo exists, which bring_loopback_up() brings up. Returns only in the namespace.
void enter_namespace(int argc, char** argv, const std::string& flag);
// Brings lo up, first setting its MTU when `mtu` is given; ends the benchmark when it cannot.
void bring_loopback_up(std::optional<int> mtu = std::nullopt);
std::uint16_t free_port();

// CPU time of a live process, in microseconds: user (the process's own code) and in all (user
// + system, the kernel's socket work and wake-ups included).
struct CpuTimes {
    double user = 0;
    double total = 0;
};
std::optional<CpuTimes> cpu_us(pid_t pid);
// A field of /proc/PID/status in kB (or a count, for Threads).
std::optional<long> status_kb(pid_t pid, const std::string& key);
// Whether something listens on TCP `port` in the network namespace of process `pid`, by the
// kernel's socket tables.
bool listening(pid_t pid, std::uint16_t port);

// What the hub holds when idle: resident and anonymous memory, threads.
struct HubIdle {
    std::optional<long> rss_kb;
    std::optional<long> private_kb;
    std::optional<long> threads;

    static HubIdle of(pid_t pid);
    bool operator==(const HubIdle&) const = default;
};

// Idle is once the hub listens on `port` and its memory and threads have held still for 200 ms.
std::optional<HubIdle> wait_idle(pid_t pid, std::uint16_t port, Clock::time_point deadline,
                                 const std::function<bool()>& exited);

// Waiting for a condition or a delivery, and sending as fast as a link takes it: the tests'.
using vesk::testing::send_waiting;
using vesk::testing::wait_delivered;
using vesk::testing::wait_until;

// A figure that /proc may not have had: null in the report then.
nlohmann::json or_null(const std::optional<long>& value);

// Ends the benchmark (exit code 3) and kills the hub once `seconds` have passed, whatever
// happens, so a stuck run never lingers.
void start_time_limit(double seconds);

// The vesk-node command line of a hub with a TCP server on `listen_ip`:`port`, no TCP clients
// and the services that reach for other hosts switched off; its files under `dir`.
std::string node_command(const std::string& binary, const std::filesystem::path& dir,
                         std::uint16_t port, const std::string& listen_ip = "127.0.0.1");

// A new directory under the system's temporary one, named from `prefix`; removed with the
// object. Ends the benchmark when it cannot be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The hub as a child process ("exec COMMAND" under /bin/sh, output to `log`); stopped (TERM,
// then KILL) with the object, and killed when the benchmark itself dies.
class Hub {
public:
    Hub(const std::string& command, const std::filesystem::path& log);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    pid_t pid() const { return pid_; }
    bool exited();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace vesk::bench
