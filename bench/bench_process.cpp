#include "bench_process.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/hub_config.h"

namespace vesk::bench {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::string program_name = "bench";
// The hub's process, for the time limit to stop it too.
std::atomic<pid_t> hub_pid{0};
}  // namespace

void set_program_name(std::string name) { program_name = std::move(name); }

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program_name.c_str(), message.c_str());
    std::exit(1);
}

void enter_namespace(int argc, char** argv, const std::string& flag) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == flag) return;
    }
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) fail("cannot find its own program: " + ec.message());
    std::vector<std::string> args = {"unshare", "-rn", self.string(), flag};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> raw;
    for (auto& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    ::execvp("unshare", raw.data());
    fail(std::string("cannot run unshare -rn: ") + std::strerror(errno));
}

void bring_loopback_up(std::optional<int> mtu) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (mtu) {
        request.ifr_mtu = *mtu;
        if (::ioctl(fd, SIOCSIFMTU, &request) != 0) {
            fail(std::string("cannot set the MTU of lo: ") + std::strerror(errno));
        }
    }
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("cannot read the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("cannot bring lo up");
    ::close(fd);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("no free port on 127.0.0.1");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

std::optional<CpuTimes> cpu_us(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(end_of_name + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {  // field 3 is the state
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            const double tick = 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
            return CpuTimes{static_cast<double>(utime) * tick,
                            static_cast<double>(utime + stime) * tick};
        }
    }
    return std::nullopt;
}

std::optional<long> status_kb(pid_t pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(file, line);) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return std::nullopt;
}

bool listening(pid_t pid, std::uint16_t port) {
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream file("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(file, line);  // the column names
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.ends_with(wanted)) return true;
        }
    }
    return false;
}

HubIdle HubIdle::of(pid_t pid) {
    return {status_kb(pid, "VmRSS"), status_kb(pid, "RssAnon"), status_kb(pid, "Threads")};
}

// The node starts its services after its listener, so idle is once it is listening and its
// memory and threads have held still for 200 ms.
std::optional<HubIdle> wait_idle(pid_t pid, std::uint16_t port, Clock::time_point deadline,
                                 const std::function<bool()>& exited) {
    while (!listening(pid, port)) {
        if (exited() || Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    auto last = HubIdle::of(pid);
    for (int still = 0; still < 10 && Clock::now() < deadline && !exited();) {
        std::this_thread::sleep_for(20ms);
        const auto now = HubIdle::of(pid);
        still = now == last ? still + 1 : 0;
        last = now;
    }
    return last;
}

Hub::Hub(const std::string& command, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ < 0) fail(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        const std::string script = "exec " + command;
        ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    hub_pid = pid_;
}

Hub::~Hub() {
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && !exited(); ++i) std::this_thread::sleep_for(10ms);
    if (!exited()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    hub_pid = 0;
}

bool Hub::exited() {
    if (reaped_) return true;
    reaped_ = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
    return reaped_;
}

nlohmann::json or_null(const std::optional<long>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

void start_time_limit(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::fprintf(stderr, "%s: timeout reached\n", program_name.c_str());
        if (const pid_t hub = hub_pid.load(); hub > 0) ::kill(hub, SIGKILL);
        std::_Exit(3);
    }).detach();
}

std::string node_command(const std::string& binary, const fs::path& dir, std::uint16_t port,
                         const std::string& listen_ip) {
    const fs::path config = dir / "config.yaml";
    std::ofstream(config) << vesk::testing::hub_config(listen_ip, port);
    return binary + " --config " + config.string() + " --data-dir " + (dir / "data").string() +
           " --log-level warn";
}

ScratchDir::ScratchDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace vesk::bench
