/*
 * Brings up the Wi-Fi hotspot by writing configuration files, running `ip`, `hostapd` and
 * `dnsmasq`, and reporting each failure as a HotspotError in a Result. WifiApManager::start()
 * validates the settings, writes the files, prepares the interface, turns forwarding on, starts
 * hostapd and finishes with start_dhcp(); start_resolver() brings up a second dnsmasq with its own
 * files. The dnsmasq processes are recognized by their command line and held by pidfd, so a pid
 * that changed hands is neither signalled nor watched. File work and program runs go to the
 * blocking pool as lambdas that own copies of their data. The run_* coroutines share one runner
 * and differ in what they make of the program's ending.
 */
#include "network/portal/hotspot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/bytes.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "sys/process.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::captive_portal"};

// More than any program's complaint; the rest is read and dropped.
constexpr std::size_t max_error_text = 64 * 1024;

// For log lines only: arguments are not quoted, so one that holds a space cannot be told from two.
std::string join(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg;
    }
    return text;
}

// Runs argv[0] with standard error captured and waits for the program itself to exit. A
// daemon it leaves behind may keep the pipe open, so what it wrote is read only until that
// exit.
Result<sys::ProcessOutput, HotspotError> run_capturing_errors(
    const CommandOptions& options, const std::vector<std::string>& argv,
    std::chrono::milliseconds limit, bool capture_stdout = false,
    std::optional<std::string> input = {}) {
    sys::ProcessOptions process;
    // The program is looked up along the options' search path, not at a fixed location.
    process.search_path = options.search_path;
    process.input = std::move(input);
    process.capture_stdout = capture_stdout;
    process.capture_stderr = true;
    process.stop_reading_at_exit = true;
    auto ran = sys::run_process(argv, limit, process, max_error_text);
    // A bad exit status is still a value here: callers must look at `status` themselves. The error
    // branch is for a program that could not be run or outlived `limit`.
    if (ran) return std::move(*ran);
    const auto& error = ran.error();
    // A timeout has no errno worth showing, so its message is kept as text; the other failures
    // carry the system error with the program's name as context.
    if (error.kind() == sys::ProcessError::Kind::TimedOut) {
        return unexpected(HotspotError::other(error.message()));
    }
    return unexpected(HotspotError::os(error.error_number(), argv.at(0)));
}

// Prefers the program's own words, then the signal, then the exit status. With nothing on standard
// error and status 3, `ip` gives "ip exited with status 3".
std::string describe_failure(const std::string& program, const sys::ProcessOutput& outcome) {
    std::string text = core::utf8_lossy(outcome.stderr_text);
    if (!text.empty()) return text;
    if (outcome.status.signal != 0) {
        return fmt::format("{} killed by signal {}", program, outcome.status.signal);
    }
    return fmt::format("{} exited with status {}", program, outcome.status.code);
}

bool valid_interface_name(std::string_view name) {
    // Linux keeps interface names in 16 bytes including the closing NUL, which leaves 15.
    if (name.empty() || name.size() > 15) return false;
    // The set has no space, line break or slash, so a name that passes can be put into a
    // configuration line as it is.
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

// Values go in unescaped, one setting per line, so validate_hotspot_config must have passed first:
// a line break in the SSID would start a setting of its own. The network is open (wpa=0); who gets
// past the node is decided by the firewall, not by hostapd.
std::string hostapd_conf_text(const CaptivePortalConfig& config, std::string_view ssid) {
    return fmt::format(
        "interface={}\n"
        "driver=nl80211\n"
        "ssid={}\n"
        "hw_mode=g\n"
        "channel={}\n"
        "wmm_enabled=0\n"
        "macaddr_acl=0\n"
        "auth_algs=1\n"
        "wpa=0\n"
        "ieee80211n=1\n",
        config.wifi_interface, ssid, static_cast<unsigned>(config.channel));
}

// The second dnsmasq: no DHCP, no names of this machine, only the gateway address on its
// own port, forwarding to the system's upstream servers.
std::string resolver_conf_text(const CaptivePortalConfig& config, std::uint16_t port,
                               std::string_view upstream) {
    // The port must differ from the one the DHCP dnsmasq answers on, since both listen on the
    // gateway address. start_resolver() checks the port before this text is written to disk.
    return fmt::format(
        "# Clients with a pass: names resolved by the upstream servers\n"
        "listen-address={}\n"
        "port={}\n"
        "bind-interfaces\n"
        "no-hosts\n"
        "resolv-file={}\n",
        config.gateway_ip, port, upstream);
}

std::string dnsmasq_conf_text(const CaptivePortalConfig& config, std::string_view leases) {
    return fmt::format(
        "interface={}\n"
        "bind-interfaces\n"
        "dhcp-range={},{},255.255.255.0,24h\n"
        "dhcp-option=3,{}\n"
        "dhcp-option=6,{}\n"
        "dhcp-leasefile={}\n"
        "log-dhcp\n"
        "# Captive portal detection \u2014 redirect all DNS to gateway\n"
        "address=/#/{}\n"
        "# Clients without a pass get no answer from beyond the node, of any type\n"
        "local=/#/\n"
        "no-resolv\n",
        config.wifi_interface, config.dhcp_range_start, config.dhcp_range_end, config.gateway_ip,
        config.gateway_ip, leases, config.gateway_ip);
}

Result<void, HotspotError> write_setting(const std::string& path, std::string_view value) {
    // A kernel setting exists already: never create, never follow a link.
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return unexpected(HotspotError::os(errno, path));
    // The value has to go out in a single write; a short one counts as a failure and is not
    // continued, unlike in replace_file.
    if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        return unexpected(HotspotError::os(errno, path));
    }
    return {};
}

// dnsmasq opens its lease file as given, links included: make sure the name holds a plain
// file of ours. A link, a foreign or hard-linked file is removed first (the sticky /tmp lets
// us remove only our own, and anything else is an error); `create` makes it anew if absent.
// (The pid file is dnsmasq's own, made afresh by it: see stop_earlier_dnsmasq.)
Result<void, HotspotError> claim_daemon_file(const std::string& path, bool create) {
    struct stat info {};
    // lstat looks at the name itself, so a link is seen as a link and not as the file it points
    // to.
    if (::lstat(path.c_str(), &info) == 0) {
        // A link count above one means the same file is reachable under another name, where
        // dnsmasq's writes would show up too, so such a file is not accepted as ours.
        bool ours = S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
        if (ours) return {};
        if (::unlink(path.c_str()) != 0) {
            return unexpected(HotspotError::os(
                errno, fmt::format("{} (not a file of the node, cannot remove it)", path)));
        }
    } else if (errno != ENOENT) {
        // ENOENT is the one lstat failure that is fine: the name is free and there is nothing to
        // remove.
        return unexpected(HotspotError::os(errno, path));
    }
    if (!create) return {};
    // O_EXCL makes this fail if the name has been taken again since the check or the unlink above,
    // instead of opening what somebody else put there.
    sys::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return unexpected(HotspotError::os(errno, path));
    return {};
}

// Starts a program that puts itself into the background and waits for that first process to
// return: its exit status says whether the daemon came up.
Result<void, HotspotError> start_daemon(const HotspotOptions& options,
                                        const std::vector<std::string>& argv) {
    // Uses the limit for daemon starts, not the time limit that ordinary commands get in
    // run_program.
    auto ran = run_capturing_errors(options.commands, argv, options.daemon_start_limit);
    if (!ran) return unexpected(ran.error());
    // Success here says only that the first process returned well; the daemon's own pid has to
    // come from its pid file, as watch_dnsmasq does.
    if (!ran->status.success())
        return unexpected(HotspotError::other(describe_failure(argv[0], *ran)));
    return {};
}

// The pid in a pid file: a plain file (never through a link) holding one decimal number.
std::optional<pid_t> read_pid_file(const std::string& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat info {};
    // The check is made on the open descriptor, so it holds for the very file that is read next.
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    char buffer[32];
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    pid_t pid = 0;
    // At most nine digits, so the sum below stays at or under 999999999 and fits a 32-bit pid_t
    // without an overflow check in the loop. "1234\n" arrives here as "1234".
    if (text.empty() || text.size() > 9) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // 0 is no process and 1 is init; neither can be a dnsmasq of the node, so they must not reach
    // the code that sends signals.
    if (pid <= 1) return std::nullopt;
    return pid;
}

// The arguments process `pid` was started with; empty when it is gone.
std::vector<std::string> process_arguments(pid_t pid) {
    std::vector<std::string> argv;
    // The kernel gives the arguments one after another, each ended by a NUL.
    sys::UniqueFd fd(::open(fmt::format("/proc/{}/cmdline", pid).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return argv;
    std::string text;
    char buffer[4096];
    // The bound is tested before each read, so the text may pass 64 KiB by less than one buffer;
    // arguments beyond that are cut off.
    while (text.size() < 64 * 1024) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    std::string_view rest = text;
    while (!rest.empty()) {
        // "dnsmasq\0--x\0" gives two arguments. A last piece without its NUL is taken whole, and
        // an empty argument in the middle is kept as an empty string.
        auto end = rest.find('\0');
        argv.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    return argv;
}

// Needs the program name and both file arguments, spelled exactly as replace_dnsmasq passes them.
// That tells the node's dnsmasq from one of the system, and the DHCP instance from the resolver,
// which use different files. If the arguments change there, they must change here, or running
// daemons are no longer recognized.
bool is_our_dnsmasq(const std::vector<std::string>& argv, const std::string& conf_file,
                    const std::string& pid_file) {
    // A process that is gone yields no arguments and so never matches.
    if (argv.empty()) return false;
    const std::string& program = argv.front();
    auto slash = program.rfind('/');
    // Only the last path component counts: "/usr/sbin/dnsmasq" and "dnsmasq" both match.
    if (program.substr(slash == std::string::npos ? 0 : slash + 1) != "dnsmasq") return false;
    bool conf = false;
    bool pid = false;
    for (const auto& arg : argv) {
        conf = conf || arg == "--conf-file=" + conf_file;
        pid = pid || arg == "--pid-file=" + pid_file;
    }
    return conf && pid;
}

// Whether the process behind `pidfd` ended within `limit`.
bool ended_within(int pidfd, std::chrono::milliseconds limit) {
    // A pidfd becomes readable when its process terminates, so poll can wait for a process that
    // need not be a child of the node.
    pollfd entry{pidfd, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    // Zero is a timeout and a negative value a failed poll; both are reported as not ended.
    return ready > 0;
}

// A port the resolver may use: one below the first that unprivileged processes may bind
// (the kernel's 1024 when the setting cannot be read), so nobody else can hold it first.
Result<void, HotspotError> check_privileged_port(const std::string& setting, std::uint16_t port) {
    unsigned long first_open = 1024;
    sys::UniqueFd fd(::open(setting.c_str(), O_RDONLY | O_CLOEXEC));
    char buffer[32];
    // One byte is held back for the NUL that strtoul needs. An unreadable setting gives -1 and
    // leaves the default in place.
    ssize_t n = fd ? ::read(fd.get(), buffer, sizeof buffer - 1) : -1;
    if (n > 0) {
        buffer[n] = '\0';
        char* end = nullptr;
        unsigned long value = std::strtoul(buffer, &end, 10);
        // Text without a leading number leaves `end` at the start of the buffer, and 1024 stays in
        // force.
        if (end != buffer) first_open = value;
    }
    // With the usual 1024, port 1000 passes and 1053 is refused. With the setting at 0 no port
    // passes, as every port is then open to all. Port 0 is refused as well: dnsmasq reads it as no
    // DNS service.
    if (port != 0 && port < first_open) return {};
    return unexpected(HotspotError::other(
        fmt::format("the resolver port {} is open to unprivileged processes here "
                    "(net.ipv4.ip_unprivileged_port_start is {})",
                    port, first_open)));
}

}  // namespace

bool valid_ipv4(const std::string& text) {
    in_addr address{};
    // inet_pton takes only four decimal parts, so short forms such as "10.1" are refused.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

Result<void, HotspotError> stop_earlier_dnsmasq(const std::string& pid_file,
                                                const std::string& conf_file,
                                                std::chrono::milliseconds limit) {
    struct stat info {};
    // No pid file means there is no earlier daemon to look for, which is the normal first start
    // and counts as success.
    if (::lstat(pid_file.c_str(), &info) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(HotspotError::os(errno, pid_file));
    }
    // Anything but a plain file names no pid: no process is touched then, and only the name is
    // removed below.
    auto pid = S_ISREG(info.st_mode) ? read_pid_file(pid_file) : std::nullopt;
    // The pidfd is taken before the process is looked at, so a recycled pid cannot be hit.
    sys::UniqueFd pidfd(pid ? static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)) : -1);
    // A pid that is gone gives no pidfd, and one that now belongs to another program fails the
    // argument check. Either way no signal is sent and only the stale pid file goes.
    if (pidfd && is_our_dnsmasq(process_arguments(*pid), conf_file, pid_file)) {
        ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGTERM, nullptr, 0);
        // SIGTERM gets the full limit, and SIGKILL then gets the same again, so this step can
        // block for about twice `limit`.
        if (!ended_within(pidfd.get(), limit)) {
            ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
            ended_within(pidfd.get(), limit);
        }
        logger.info("Captive Portal: Stopped the earlier dnsmasq (pid {})", *pid);
    }
    // The name has to be free before a new dnsmasq writes its pid there. ENOENT is fine, since the
    // file may have gone while the daemon was ending.
    if (::unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
        return unexpected(HotspotError::os(
            errno, fmt::format("{} (not a file of the node, cannot remove it)", pid_file)));
    }
    return {};
}

Result<WatchedDaemon, HotspotError> watch_dnsmasq(const std::string& pid_file,
                                                  const std::string& conf_file) {
    // The pid is read from the file because the process start_daemon waited for is only the one
    // that put the daemon into the background.
    auto pid = read_pid_file(pid_file);
    if (!pid) {
        return unexpected(HotspotError::other(fmt::format("{} names no process", pid_file)));
    }
    // Taken before the process is looked at, so the one checked is the one watched.
    sys::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    if (!pidfd) return unexpected(HotspotError::os(errno, fmt::format("pid {}", *pid)));
    if (!is_our_dnsmasq(process_arguments(*pid), conf_file, pid_file)) {
        return unexpected(HotspotError::other(
            fmt::format("pid {} of {} is not the dnsmasq the node started", *pid, pid_file)));
    }
    // The caller takes over the pidfd, which becomes readable when this dnsmasq ends.
    return WatchedDaemon{*pid, std::move(pidfd)};
}

// The bound socket is the lock: the kernel lets only one socket hold a name and frees it when the
// descriptor closes, also when the process dies, so no stale lock can remain. The caller must keep
// the returned descriptor for as long as it runs the hotspot.
Result<sys::UniqueFd, HotspotError> lock_hotspot(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: a NUL first, then the name, no file anywhere.
    if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
        // The leading NUL takes one byte of `sun_path`, so with Linux's 108 bytes a name may have
        // at most 107.
        return unexpected(HotspotError::other(
            fmt::format("the hotspot lock name \"{}\" does not fit a socket address", name)));
    }
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Abstract names are compared over their full length, so the length must end with the name;
    // passing the whole structure would make the trailing zeros part of it. For
    // "vesk-hotspot:/tmp" it is 2 + 1 + 17 = 20.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    sys::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return unexpected(HotspotError::os(errno, "the hotspot lock socket"));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // A taken name is an expected case and gets its own message, apart from real socket
        // errors.
        if (errno == EADDRINUSE) {
            return unexpected(HotspotError::other(fmt::format(
                "another node instance runs the hotspot (@{} is locked); this one leaves it alone",
                name)));
        }
        return unexpected(HotspotError::os(errno, "@" + name));
    }
    return fd;
}

namespace {

// Stops the dnsmasq an earlier run left with these files (it holds the address and port: a
// new one could not bind), starts a new one and watches it. Blocking.
Result<WatchedDaemon, HotspotError> replace_dnsmasq(const HotspotOptions& options,
                                                    const std::string& conf_file,
                                                    const std::string& pid_file) {
    auto stopped = stop_earlier_dnsmasq(pid_file, conf_file, options.daemon_start_limit);
    if (!stopped) return unexpected(stopped.error());
    // These two arguments are also the mark by which is_our_dnsmasq finds the process again, now
    // and after a restart of the node.
    auto started =
        start_daemon(options, {"dnsmasq", "--conf-file=" + conf_file, "--pid-file=" + pid_file});
    if (!started) return unexpected(started.error());
    return watch_dnsmasq(pid_file, conf_file);
}

}  // namespace

HotspotError HotspotError::os(int error_number, std::string context) {
    return HotspotError(Kind::Os, error_number, std::move(context));
}

HotspotError HotspotError::other(std::string message) {
    return HotspotError(Kind::Other, 0, std::move(message));
}

// Error number 2 with context "/x" gives "/x: No such file or directory (os error 2)"; without
// context the part before the system text is left out.
std::string HotspotError::message() const {
    switch (kind_) {
    case Kind::Os: {
        std::string system =
            fmt::format("{} (os error {})", std::strerror(error_number_), error_number_);
        if (text_.empty()) return system;
        return fmt::format("{}: {}", text_, system);
    }
    case Kind::Other: return text_;
    }
    // Reached only by a value outside the enumeration; a new Kind needs its own case above.
    throw std::logic_error("unknown HotspotError kind");
}

namespace {

// A program that ended badly: logged as warn "{} {} failed: {}", its error text returned.
HotspotError logged_failure(const std::string& program, const std::vector<std::string>& args,
                            const sys::ProcessOutput& outcome) {
    // The returned error holds only the program's complaint; the full command line is in the log
    // line alone.
    std::string text = describe_failure(program, outcome);
    logger.warn("{} {} failed: {}", program, join(args), text);
    return HotspotError::other(std::move(text));
}

// Runs `program` with `args` on the blocking pool, within the options' time limit.
asio::awaitable<Result<sys::ProcessOutput, HotspotError>> run_program(
    const CommandOptions& options, const std::string& program, const std::vector<std::string>& args,
    bool capture_stdout = false, std::optional<std::string> input = {}) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The lambda runs on another thread and so owns its options, arguments and input. It gives its
    // input away when called, which is why it is mutable and good for one run.
    auto run = [options, argv = std::move(argv), capture_stdout,
                input = std::move(input)]() mutable {
        return run_capturing_errors(options, argv, options.time_limit, capture_stdout,
                                    std::move(input));
    };
    co_return co_await core::run_blocking(std::move(run));
}

}  // namespace

// Takes its parameters by value, as the other run_* coroutines do: they then live in the coroutine
// frame, and the references handed to run_program stay valid until it finishes.
asio::awaitable<Result<void, HotspotError>> run_cmd(CommandOptions options, std::string program,
                                                    std::vector<std::string> args) {
    auto ran = co_await run_program(options, program, args);
    // A program that could not be run or timed out is returned without a log line; only a bad
    // ending is logged, by logged_failure.
    if (!ran) co_return unexpected(ran.error());
    if (ran->status.success()) co_return Result<void, HotspotError>{};
    co_return unexpected(logged_failure(program, args, *ran));
}

asio::awaitable<Result<void, HotspotError>> run_fed(CommandOptions options, std::string program,
                                                    std::vector<std::string> args,
                                                    std::string input) {
    // `input` becomes the program's standard input; the ending is judged as in run_cmd.
    auto ran = co_await run_program(options, program, args, false, std::move(input));
    if (!ran) co_return unexpected(ran.error());
    if (ran->status.success()) co_return Result<void, HotspotError>{};
    co_return unexpected(logged_failure(program, args, *ran));
}

asio::awaitable<Result<bool, HotspotError>> run_check(CommandOptions options, std::string program,
                                                      std::vector<std::string> args) {
    auto ran = co_await run_program(options, program, args);
    if (!ran) co_return unexpected(ran.error());
    if (ran->status.success()) co_return true;
    // Status 1 is the program's "no", as `iptables -C` gives for a missing rule, and is not
    // logged. Status 2 or a signal is an error, so a check that broke is not mistaken for a
    // negative answer.
    if (ran->status.signal == 0 && ran->status.code == 1) co_return false;
    co_return unexpected(logged_failure(program, args, *ran));
}

asio::awaitable<Result<std::string, HotspotError>> run_read(CommandOptions options,
                                                            std::string program,
                                                            std::vector<std::string> args) {
    // The one runner here that asks for standard output; the others leave it uncaptured.
    auto ran = co_await run_program(options, program, args, true);
    if (!ran) co_return unexpected(ran.error());
    if (ran->status.success()) co_return std::move(ran->stdout_text);
    co_return unexpected(logged_failure(program, args, *ran));
}

asio::awaitable<Result<CommandEnding, HotspotError>> run_quiet(CommandOptions options,
                                                               std::string program,
                                                               std::vector<std::string> args) {
    // Hands every ending to the caller, good or bad, without logging; an error means only that the
    // program could not be run to its end.
    auto ran = co_await run_program(options, program, args);
    if (!ran) co_return unexpected(ran.error());
    co_return CommandEnding{ran->status.code, ran->status.signal,
                            core::utf8_lossy(ran->stderr_text)};
}

// Puts the files the hotspot writes into one directory. Paths not set here, such as
// `upstream_resolv` and `unprivileged_port_start`, keep their defaults.
HotspotPaths HotspotPaths::under(const std::string& directory) {
    HotspotPaths paths;
    paths.hostapd_conf = directory + "/vesk-hostapd.conf";
    paths.dnsmasq_conf = directory + "/vesk-dnsmasq.conf";
    paths.dnsmasq_pid = directory + "/vesk-dnsmasq.pid";
    paths.leases = directory + "/vesk-hotspot-leases";
    // write_setting never creates a file, so this one must exist before start() runs.
    paths.ip_forward = directory + "/ip_forward";
    paths.resolver_conf = directory + "/vesk-dnsmasq-resolver.conf";
    paths.resolver_pid = directory + "/vesk-dnsmasq-resolver.pid";
    // The directory is part of the lock name, so instances with different directories do not shut
    // each other out.
    paths.lock = "vesk-hotspot:" + directory;
    paths.neighbours = directory + "/arp";
    return paths;
}

// The content goes to a new file beside `path`, which then takes over the name in one step. A
// reader sees the old text or the new one, never half of it, and a failed write leaves the old
// file untouched.
Result<void, HotspotError> replace_file(const std::string& path, std::string_view content) {
    std::random_device random;
    const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
    // The same directory means the same file system, which rename needs. The random tag keeps two
    // writers apart, and O_EXCL below turns a clash into an error.
    const std::string temporary = fmt::format("{}.{:016x}.tmp", path, tag);
    sys::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return unexpected(HotspotError::os(errno, temporary));
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because unlink may overwrite errno.
            int error = errno;
            ::unlink(temporary.c_str());
            return unexpected(HotspotError::os(error, temporary));
        }
        // A write may take only part: of 100 bytes with 60 taken, the next round writes the
        // remaining 40.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    fd.reset();
    // rename() replaces a link at `path` itself and never writes through it.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return unexpected(HotspotError::os(error, path));
    }
    return {};
}

Result<void, HotspotError> validate_firewall_settings(std::string_view interface,
                                                      const std::string& gateway_ip,
                                                      std::uint16_t portal_port) {
    // These values end up in commands and configuration files, so they are checked before any of
    // that starts.
    if (!valid_interface_name(interface)) {
        return unexpected(HotspotError::other(
            fmt::format("captive_portal.wifi_interface \"{}\" is not an interface name (1 to 15 of "
                        "A-Z a-z 0-9 _ . -)",
                        interface)));
    }
    if (!valid_ipv4(gateway_ip)) {
        return unexpected(HotspotError::other(
            fmt::format("captive_portal.gateway_ip \"{}\" is not an IPv4 address", gateway_ip)));
    }
    if (portal_port == 0) {
        return unexpected(HotspotError::other("captive_portal.portal_port 0 is not a port"));
    }
    return {};
}

Result<void, HotspotError> validate_hotspot_config(const CaptivePortalConfig& config,
                                                   std::string_view ssid) {
    auto firewall =
        validate_firewall_settings(config.wifi_interface, config.gateway_ip, config.portal_port);
    if (!firewall) return firewall;
    // The limit of Wi-Fi is 32 bytes, not characters, and covers the suffix: a dash and four
    // single-byte characters leave 27 bytes for the prefix.
    if (ssid.size() > 32) {
        return unexpected(HotspotError::other(
            fmt::format("captive_portal.ssid_prefix gives the SSID \"{}\" of {} bytes (at most 32)",
                        ssid, ssid.size())));
    }
    // The explicit length 3 is needed: built from the literal alone, the view would end before the
    // NUL and the search would miss that character.
    if (ssid.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return unexpected(
            HotspotError::other("captive_portal.ssid_prefix holds a line break or NUL character"));
    }
    // Each value travels with its key, so the error names the setting to correct.
    const std::pair<std::string_view, const std::string*> addresses[] = {
        {"dhcp_range_start", &config.dhcp_range_start},
        {"dhcp_range_end", &config.dhcp_range_end},
    };
    for (const auto& [key, value] : addresses) {
        if (!valid_ipv4(*value)) {
            return unexpected(HotspotError::other(
                fmt::format("captive_portal.{} \"{}\" is not an IPv4 address", key, *value)));
        }
    }
    return {};
}

// Derives the SSID once, from the prefix and the last four characters of the identity in upper
// case: prefix "Vesk" and identity "node-12ab3c" give "Vesk-AB3C". Nothing is validated here;
// start() and start_resolver() do that and return the error.
WifiApManager::WifiApManager(CaptivePortalConfig config, std::string_view node_identity,
                             HotspotOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
    if (node_identity.size() < 4) {
        // An identity too short for four characters gets a fixed suffix, so the SSID keeps its
        // form.
        ssid_suffix_ = "0000";
    } else {
        ssid_suffix_ = std::string(node_identity.substr(node_identity.size() - 4));
        for (char& c : ssid_suffix_) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    ssid_ = fmt::format("{}-{}", config_.ssid_prefix, ssid_suffix_);
}

// The steps depend on their order: files before the programs that read them, the address before
// the dnsmasq that binds it. The first failure ends it, and what earlier steps did stays in place.
asio::awaitable<Result<WatchedDaemon, HotspotError>> WifiApManager::start() const {
    auto valid = validate_hotspot_config(config_, ssid_);
    if (!valid) co_return unexpected(valid.error());
    const HotspotOptions options = options_;
    const auto& paths = options.paths;
    const auto& interface = config_.wifi_interface;
    logger.info("Captive Portal: Starting WiFi AP '{}' on {}", ssid_, interface);

    // Both texts are built here and moved to the pool with the lambda, so the pool thread never
    // touches this object.
    auto write_files = [paths, hostapd = hostapd_conf_text(config_, ssid_),
                        dnsmasq = dnsmasq_conf_text(config_, paths.leases)] {
        auto written = replace_file(paths.hostapd_conf, hostapd);
        if (written) written = replace_file(paths.dnsmasq_conf, dnsmasq);
        return written;
    };
    auto written = co_await core::run_blocking(std::move(write_files));
    if (!written) co_return unexpected(written.error());

    const std::vector<std::vector<std::string>> commands = {
        {"addr", "flush", "dev", interface},
        {"addr", "add", fmt::format("{}/24", config_.gateway_ip), "dev", interface},
        {"link", "set", interface, "up"},
    };
    for (const auto& args : commands) {
        auto ran = co_await run_cmd(options.commands, "ip", args);
        if (!ran) co_return unexpected(ran.error());
    }
    auto forward = [path = paths.ip_forward] { return write_setting(path, "1"); };
    auto forwarding = co_await core::run_blocking(std::move(forward));
    if (!forwarding) co_return unexpected(forwarding.error());

    auto start_hostapd = [options] {
        // `-B` sends hostapd into the background once it is set up, which is what start_daemon
        // waits for.
        return start_daemon(options, {"hostapd", "-B", options.paths.hostapd_conf});
    };
    auto hostapd = co_await core::run_blocking(std::move(start_hostapd));
    if (!hostapd) {
        logger.error("Captive Portal: Failed to start hostapd: {}", hostapd.error().message());
        co_return unexpected(hostapd.error());
    }

    // Comes last because dnsmasq with bind-interfaces needs the gateway address to be on the
    // interface already. A failure has been logged in start_dhcp, so it is passed on without
    // another line.
    auto dhcp = co_await start_dhcp();
    if (!dhcp) co_return dhcp;
    logger.info("Captive Portal: WiFi AP '{}' running on channel {}", ssid_,
                static_cast<unsigned>(config_.channel));
    co_return dhcp;
}

// Can replace the DHCP dnsmasq on its own, but does not write its configuration: start() must have
// done so before.
asio::awaitable<Result<WatchedDaemon, HotspotError>> WifiApManager::start_dhcp() const {
    auto start = [options = options_]() -> Result<WatchedDaemon, HotspotError> {
        const auto& files = options.paths;
        // Done before dnsmasq starts, since it opens this name without checking what lies behind
        // it.
        auto leases = claim_daemon_file(files.leases, true);
        if (!leases) return unexpected(leases.error());
        return replace_dnsmasq(options, files.dnsmasq_conf, files.dnsmasq_pid);
    };
    auto dnsmasq = co_await core::run_blocking(std::move(start));
    if (!dnsmasq) {
        logger.error("Captive Portal: Failed to start dnsmasq: {}", dnsmasq.error().message());
    }
    co_return dnsmasq;
}

asio::awaitable<Result<WatchedDaemon, HotspotError>> WifiApManager::start_resolver() const {
    // Checked again here because this call does not depend on start() having run, and the gateway
    // address goes into the configuration text.
    auto valid = validate_hotspot_config(config_, ssid_);
    if (!valid) co_return unexpected(valid.error());
    auto start = [options = options_,
                  conf = resolver_conf_text(
                      config_, options_.resolver_port,
                      options_.paths.upstream_resolv)]() -> Result<WatchedDaemon, HotspotError> {
        const auto& files = options.paths;
        // Tested before anything is written or stopped, so a refused port leaves a running
        // resolver and its file as they were.
        auto privileged =
            check_privileged_port(files.unprivileged_port_start, options.resolver_port);
        if (!privileged) return unexpected(privileged.error());
        auto written = replace_file(files.resolver_conf, conf);
        if (!written) return unexpected(written.error());
        // With its own configuration and pid file, replacing the resolver cannot stop the DHCP
        // dnsmasq. It hands out no addresses, so no lease file is claimed.
        return replace_dnsmasq(options, files.resolver_conf, files.resolver_pid);
    };
    auto resolver = co_await core::run_blocking(std::move(start));
    if (!resolver) {
        logger.error("Captive Portal: Failed to start the resolver dnsmasq: {}",
                     resolver.error().message());
    }
    co_return resolver;
}

}  // namespace vesk::network
