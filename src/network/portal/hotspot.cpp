#include "network/portal/hotspot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include "core/bytes.h"
#include "core/log.h"
#include "network/sync/envelope_listener.h"
#include "sys/process.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace {

const core::Logger logger{"network::captive_portal"};

// More than any program's complaint; the rest is read and dropped.
constexpr std::size_t max_error_text = 64 * 1024;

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
Result<sys::ProcessOutput, HotspotError> run_capturing_errors(const CommandOptions& options,
                                                              const std::vector<std::string>& argv,
                                                              std::chrono::milliseconds limit) {
    sys::ProcessOptions process;
    process.search_path = options.search_path;
    process.capture_stdout = false;
    process.capture_stderr = true;
    process.stop_reading_at_exit = true;
    auto ran = sys::run_process(argv, limit, process, max_error_text);
    if (ran) return std::move(*ran);
    const auto& error = ran.error();
    if (error.kind() == sys::ProcessError::Kind::TimedOut) {
        return unexpected(HotspotError::other(error.message()));
    }
    return unexpected(HotspotError::os(error.error_number(), argv.at(0)));
}

std::string describe_failure(const std::string& program, const sys::ProcessOutput& outcome) {
    std::string text = utf8_lossy(core::as_bytes(outcome.stderr_text));
    if (!text.empty()) return text;
    if (outcome.status.signal != 0) {
        return fmt::format("{} killed by signal {}", program, outcome.status.signal);
    }
    return fmt::format("{} exited with status {}", program, outcome.status.code);
}

bool valid_interface_name(std::string_view name) {
    if (name.empty() || name.size() > 15) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '-';
    });
}

bool valid_ipv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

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
        "address=/#/{}\n",
        config.wifi_interface, config.dhcp_range_start, config.dhcp_range_end, config.gateway_ip,
        config.gateway_ip, leases, config.gateway_ip);
}

Result<void, HotspotError> write_setting(const std::string& path, std::string_view value) {
    // A kernel setting exists already: never create, never follow a link.
    sys::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return unexpected(HotspotError::os(errno, path));
    if (::write(fd.get(), value.data(), value.size()) != static_cast<ssize_t>(value.size())) {
        return unexpected(HotspotError::os(errno, path));
    }
    return {};
}

// dnsmasq opens its lease file as given, links included: make sure the name holds a plain
// file of ours. A link, a foreign or hard-linked file is removed first (the sticky /tmp lets
// us remove only our own, and anything else is an error); `create` makes it anew if absent.
Result<void, HotspotError> claim_daemon_file(const std::string& path, bool create) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        bool ours = S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
        if (ours) return {};
        if (::unlink(path.c_str()) != 0) {
            return unexpected(HotspotError::os(
                errno, fmt::format("{} (not a file of the node, cannot remove it)", path)));
        }
    } else if (errno != ENOENT) {
        return unexpected(HotspotError::os(errno, path));
    }
    if (!create) return {};
    sys::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return unexpected(HotspotError::os(errno, path));
    return {};
}

// Starts a program that puts itself into the background and waits for that first process to
// return: its exit status says whether the daemon came up.
Result<void, HotspotError> start_daemon(const HotspotOptions& options,
                                        const std::vector<std::string>& argv) {
    auto ran = run_capturing_errors(options.commands, argv, options.daemon_start_limit);
    if (!ran) return unexpected(ran.error());
    if (!ran->status.success())
        return unexpected(HotspotError::other(describe_failure(argv[0], *ran)));
    return {};
}

}  // namespace

HotspotError HotspotError::os(int error_number, std::string context) {
    return HotspotError(Kind::Os, error_number, std::move(context));
}

HotspotError HotspotError::other(std::string message) {
    return HotspotError(Kind::Other, 0, std::move(message));
}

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
    throw std::logic_error("unknown HotspotError kind");
}

Result<void, HotspotError> run_cmd(const CommandOptions& options, const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run_capturing_errors(options, argv, options.time_limit);
    if (!ran) return unexpected(ran.error());
    if (ran->status.success()) return {};
    std::string text = describe_failure(program, *ran);
    logger.warn("{} {} failed: {}", program, join(args), text);
    return unexpected(HotspotError::other(std::move(text)));
}

Result<bool, HotspotError> run_check(const CommandOptions& options, const std::string& program,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run_capturing_errors(options, argv, options.time_limit);
    if (!ran) return unexpected(ran.error());
    return ran->status.success();
}

HotspotPaths HotspotPaths::under(const std::string& directory) {
    HotspotPaths paths;
    paths.hostapd_conf = directory + "/vesk-hostapd.conf";
    paths.dnsmasq_conf = directory + "/vesk-dnsmasq.conf";
    paths.dnsmasq_pid = directory + "/vesk-dnsmasq.pid";
    paths.leases = directory + "/vesk-hotspot-leases";
    paths.ip_forward = directory + "/ip_forward";
    return paths;
}

Result<void, HotspotError> replace_file(const std::string& path, std::string_view content) {
    std::random_device random;
    const std::uint64_t tag = (std::uint64_t{random()} << 32) ^ random();
    const std::string temporary = fmt::format("{}.{:016x}.tmp", path, tag);
    sys::UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return unexpected(HotspotError::os(errno, temporary));
    std::string_view rest = content;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::unlink(temporary.c_str());
            return unexpected(HotspotError::os(error, temporary));
        }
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

Result<void, HotspotError> validate_hotspot_config(const CaptivePortalConfig& config,
                                                   std::string_view ssid) {
    if (!valid_interface_name(config.wifi_interface)) {
        return unexpected(HotspotError::other(
            fmt::format("captive_portal.wifi_interface \"{}\" is not an interface name (1 to 15 of "
                        "A-Z a-z 0-9 _ . -)",
                        config.wifi_interface)));
    }
    if (ssid.size() > 32) {
        return unexpected(HotspotError::other(
            fmt::format("captive_portal.ssid_prefix gives the SSID \"{}\" of {} bytes (at most 32)",
                        ssid, ssid.size())));
    }
    if (ssid.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return unexpected(
            HotspotError::other("captive_portal.ssid_prefix holds a line break or NUL character"));
    }
    const std::pair<std::string_view, const std::string*> addresses[] = {
        {"gateway_ip", &config.gateway_ip},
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

WifiApManager::WifiApManager(CaptivePortalConfig config, std::string_view node_identity,
                             HotspotOptions options)
    : config_(std::move(config)), options_(std::move(options)) {
    if (node_identity.size() < 4) {
        ssid_suffix_ = "0000";
    } else {
        ssid_suffix_ = std::string(node_identity.substr(node_identity.size() - 4));
        for (char& c : ssid_suffix_) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
    }
    ssid_ = fmt::format("{}-{}", config_.ssid_prefix, ssid_suffix_);
}

Result<void, HotspotError> WifiApManager::start() const {
    auto valid = validate_hotspot_config(config_, ssid_);
    if (!valid) return valid;
    const auto& paths = options_.paths;
    const auto& interface = config_.wifi_interface;
    logger.info("Captive Portal: Starting WiFi AP '{}' on {}", ssid_, interface);

    auto written = replace_file(paths.hostapd_conf, hostapd_conf_text(config_, ssid_));
    if (!written) return written;
    written = replace_file(paths.dnsmasq_conf, dnsmasq_conf_text(config_, paths.leases));
    if (!written) return written;

    const std::vector<std::string> commands[] = {
        {"addr", "flush", "dev", interface},
        {"addr", "add", fmt::format("{}/24", config_.gateway_ip), "dev", interface},
        {"link", "set", interface, "up"},
    };
    for (const auto& args : commands) {
        auto ran = run_cmd(options_.commands, "ip", args);
        if (!ran) return ran;
    }
    auto forwarding = write_setting(paths.ip_forward, "1");
    if (!forwarding) return forwarding;

    auto hostapd = start_daemon(options_, {"hostapd", "-B", paths.hostapd_conf});
    if (!hostapd) {
        logger.error("Captive Portal: Failed to start hostapd: {}", hostapd.error().message());
        return hostapd;
    }

    auto leases = claim_daemon_file(paths.leases, true);
    auto pid_file = leases ? claim_daemon_file(paths.dnsmasq_pid, false) : leases;
    auto dnsmasq = pid_file
                       ? start_daemon(options_, {"dnsmasq", "--conf-file=" + paths.dnsmasq_conf,
                                                 "--pid-file=" + paths.dnsmasq_pid})
                       : pid_file;
    if (!dnsmasq) {
        logger.error("Captive Portal: Failed to start dnsmasq: {}", dnsmasq.error().message());
        return dnsmasq;
    }
    logger.info("Captive Portal: WiFi AP '{}' running on channel {}", ssid_,
                static_cast<unsigned>(config_.channel));
    return {};
}

}  // namespace vesk::network
