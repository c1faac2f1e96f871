#pragma once

#include <boost/asio/awaitable.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/captive_portal_config.h"
#include "core/result.h"
#include "sys/unique_fd.h"

// The captive portal's access point: the hostapd and dnsmasq files, the interface address,
// forwarding, the two daemons, and the command runner the whole hotspot uses.

namespace vesk::network {

// Why a hotspot step failed: an operating-system error (code and system message, with the
// file or program it concerns), or a program's own message. message() is the text callers
// log and the admin API returns.
class HotspotError {
public:
    enum class Kind { Os, Other };

    static HotspotError os(int error_number, std::string context = {});
    static HotspotError other(std::string message);

    Kind kind() const { return kind_; }
    int error_number() const { return error_number_; }
    std::string message() const;

private:
    HotspotError(Kind kind, int error_number, std::string text)
        : kind_(kind), error_number_(error_number), text_(std::move(text)) {}

    Kind kind_;
    int error_number_;
    std::string text_;  // the context of an Os error, the whole message of Other
};

// How the hotspot runs programs.
struct CommandOptions {
    // Directories searched for the programs, as in PATH; unset means the process's PATH.
    std::optional<std::string> search_path;
    // A command still running after this is killed (with its process group) and fails.
    std::chrono::milliseconds time_limit{10'000};
};

// Runs `program` with `args` (no shell, standard input empty, output discarded, standard
// error captured) and waits for it on the blocking pool, so no I/O thread waits. A program
// that cannot start gives its Os error; a non-zero exit (or a signal) logs warn
// "{} {} failed: {}" and gives Other carrying its standard error as written. A program still
// running after `options.time_limit` is killed. May be called concurrently.
boost::asio::awaitable<Result<void, HotspotError>> run_cmd(CommandOptions options,
                                                           std::string program,
                                                           std::vector<std::string> args);

// Like run_cmd, with `input` as the program's standard input (for `iptables-restore`).
boost::asio::awaitable<Result<void, HotspotError>> run_fed(CommandOptions options,
                                                           std::string program,
                                                           std::vector<std::string> args,
                                                           std::string input);

// For `iptables -C` and `-D`: true when the program exited with 0, false when it exited with 1
// (no such rule), quietly. Any other ending (a program that cannot run, a held lock, a bad
// argument) is an error, logged like run_cmd's.
boost::asio::awaitable<Result<bool, HotspotError>> run_check(CommandOptions options,
                                                             std::string program,
                                                             std::vector<std::string> args);

// Like run_cmd, but success carries what the program wrote to standard output.
boost::asio::awaitable<Result<std::string, HotspotError>> run_read(CommandOptions options,
                                                                   std::string program,
                                                                   std::vector<std::string> args);

// How a program ended, for callers that judge its exit themselves.
struct CommandEnding {
    int code = 0;
    int signal = 0;
    std::string error_text;  // standard error, decoded as UTF-8 with replacements

    bool success() const { return code == 0 && signal == 0; }
};

// Runs `program` as run_cmd does but logs nothing: the caller judges the ending. An error only
// when it could not run (or overran its limit).
boost::asio::awaitable<Result<CommandEnding, HotspotError>> run_quiet(
    CommandOptions options, std::string program, std::vector<std::string> args);

// The files the hotspot writes or hands to dnsmasq. Tests point them into a directory of
// their own.
struct HotspotPaths {
    std::string hostapd_conf = "/tmp/vesk-hostapd.conf";
    std::string dnsmasq_conf = "/tmp/vesk-dnsmasq.conf";
    std::string dnsmasq_pid = "/tmp/vesk-dnsmasq.pid";
    std::string leases = "/tmp/vesk-hotspot-leases";
    std::string ip_forward = "/proc/sys/net/ipv4/ip_forward";
    // The second dnsmasq, which answers the DNS of clients with a pass from the upstream
    // servers named in `upstream_resolv`.
    std::string resolver_conf = "/tmp/vesk-dnsmasq-resolver.conf";
    std::string resolver_pid = "/tmp/vesk-dnsmasq-resolver.pid";
    std::string upstream_resolv = "/etc/resolv.conf";
    // The name of the abstract Unix socket that the one node running the hotspot holds for
    // its whole life. It lives in the network namespace, as do the firewall and the
    // interface it guards, so every instance there sees it whatever its /tmp.
    std::string lock = "vesk-hotspot";
    // The kernel's IPv4 neighbour table, where a client's current address is found.
    std::string neighbours = "/proc/net/arp";
    // Present when the kernel has IPv6 (and so something of it to forward).
    std::string ipv6 = "/proc/sys/net/ipv6";
    // Ports below this one are the administrator's alone.
    std::string unprivileged_port_start = "/proc/sys/net/ipv4/ip_unprivileged_port_start";

    // The run-time files under `directory` with their usual names, "ip_forward" and an empty
    // neighbour table "arp", and a lock named after `directory`; the upstream servers, the
    // port setting and the IPv6 switch stay the system's.
    static HotspotPaths under(const std::string& directory);
};

// The port of the resolver for clients with a pass, unless HotspotOptions names another.
// Below 1024, so that no unprivileged process can take it before the resolver does (port 53
// of the gateway is the DHCP dnsmasq's).
inline constexpr std::uint16_t default_resolver_port = 54;

// Everything about the hotspot that is not configuration: files, programs, intervals.
struct HotspotOptions {
    HotspotPaths paths;
    CommandOptions commands;
    // hostapd -B and dnsmasq return once they run in the background (or failed to start).
    std::chrono::milliseconds daemon_start_limit{30'000};
    // Where the second dnsmasq listens on the gateway address; the firewall sends the DNS of
    // clients with a pass there.
    std::uint16_t resolver_port = default_resolver_port;
    // How often expired passes are revoked; also how often the service's own tasks look
    // whether the service still exists.
    std::chrono::steady_clock::duration pass_sweep_interval = std::chrono::seconds(30);
    // The pause before the next try of a firewall set-up that failed, or of a resolver that
    // ended or could not start; it doubles with each failed try, up to `retry_max`.
    std::chrono::milliseconds retry_first{1'000};
    std::chrono::milliseconds retry_max{60'000};
    // How often the node checks that its firewall rules still stand as it left them (its
    // jumps first, its chains unchanged), renewing them when not.
    std::chrono::steady_clock::duration rule_check_interval = std::chrono::seconds(10);
    // The Unix time in seconds that passes are judged by; unset means the system clock.
    std::function<std::uint64_t()> clock;
};

// A daemon of the hotspot that the node watches: its pid, and a descriptor of the process
// that turns readable when it ends.
struct WatchedDaemon {
    pid_t pid = 0;
    sys::UniqueFd pidfd;
};

// Takes the hotspot of this network namespace for as long as the returned descriptor stays
// open (the kernel lets go of it however the process ends): the abstract Unix socket `name`,
// bound. An error when another process holds it or it cannot be taken.
Result<sys::UniqueFd, HotspotError> lock_hotspot(const std::string& name);

// The dnsmasq named in `pid_file` when it runs with `conf_file` and `pid_file`, held by a
// descriptor from then on; an error otherwise. Blocking.
Result<WatchedDaemon, HotspotError> watch_dnsmasq(const std::string& pid_file,
                                                  const std::string& conf_file);

// Replaces the file at `path` with `content` without ever writing through a link or into a
// file someone else made: the text goes to a new file under a fresh temporary name, which is
// then renamed over `path`. Blocking.
Result<void, HotspotError> replace_file(const std::string& path, std::string_view content);

// Stops the dnsmasq named in `pid_file` when that process is a dnsmasq started with
// `conf_file` and `pid_file` (anything else of that pid is left alone), waiting up to `limit`
// for it to end (then SIGKILL), and removes the pid file, which dnsmasq writes afresh. A
// missing file is fine; a link or other non-file there is removed unread. Blocking.
Result<void, HotspotError> stop_earlier_dnsmasq(const std::string& pid_file,
                                                const std::string& conf_file,
                                                std::chrono::milliseconds limit);

// A dotted IPv4 address text.
bool valid_ipv4(const std::string& text);

// Checks what the firewall hands to iptables: the interface name [A-Za-z0-9_.-]{1,15}, the
// gateway as an IPv4 address and a portal port other than 0. The error names the bad key.
Result<void, HotspotError> validate_firewall_settings(std::string_view interface,
                                                      const std::string& gateway_ip,
                                                      std::uint16_t portal_port);

// Checks the configuration texts that reach hostapd's and dnsmasq's files and the `ip`
// commands (and the firewall's settings, above): interface name [A-Za-z0-9_.-]{1,15}, the SSID at
// most 32 bytes without CR, LF or NUL, the gateway and DHCP range as IPv4 addresses. The error
// names the bad key.
Result<void, HotspotError> validate_hotspot_config(const CaptivePortalConfig& config,
                                                   std::string_view ssid);

// The open access point on `wifi_interface`. Immutable after construction; start() may be
// called from any thread but is meant to run once.
class WifiApManager {
public:
    // `node_identity` is the identity hash text; its last four characters, upper-cased, end the
    // SSID ("0000" when it is shorter).
    WifiApManager(CaptivePortalConfig config, std::string_view node_identity,
                  HotspotOptions options = {});

    // `ssid_prefix`, "-", the suffix.
    const std::string& ssid() const { return ssid_; }

    // Validates the configuration, writes the hostapd and dnsmasq files, sets the interface
    // address and link, enables forwarding and starts hostapd and the DHCP dnsmasq
    // (start_dhcp), waiting until each is running in the background. The first failing step
    // ends it with its error; earlier steps stay in place. Blocking steps run on the pool.
    // Gives the DHCP dnsmasq, watched.
    boost::asio::awaitable<Result<WatchedDaemon, HotspotError>> start() const;

    // Starts the DHCP dnsmasq from the file start() wrote, stopping the one an earlier run
    // left (named in its pid file, and started with this configuration) first. Logs error
    // "Captive Portal: Failed to start dnsmasq: {}" on failure. May be called again once it
    // has ended.
    boost::asio::awaitable<Result<WatchedDaemon, HotspotError>> start_dhcp() const;

    // Writes the resolver's file and starts the resolver dnsmasq for clients with a pass
    // (the earlier run's is stopped first), refusing a port that unprivileged processes may
    // take here. Logs error "Captive Portal: Failed to start the resolver dnsmasq: {}" on
    // failure. May be called again once the resolver has ended.
    boost::asio::awaitable<Result<WatchedDaemon, HotspotError>> start_resolver() const;

private:
    CaptivePortalConfig config_;
    std::string ssid_suffix_;
    std::string ssid_;
    HotspotOptions options_;
};

}  // namespace vesk::network
