#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/async_mutex.h"
#include "core/async_rwlock.h"
#include "core/cancellation.h"
#include "core/captive_portal_config.h"
#include "core/result.h"
#include "network/portal/firewall.h"
#include "network/portal/hotspot.h"
#include "sys/unique_fd.h"

// The captive portal hotspot: the access point, the firewall and the timed access passes of
// its clients, kept in memory only.

namespace vesk::network {

// One client's pass. Active while expires_at is after now.
struct AccessPass {
    std::string mac;  // lower-case, the key it is stored under
    std::string ip;   // from the client's lease, "unknown" without one
    std::string hostname;
    std::uint64_t granted_at = 0;  // Unix seconds
    std::uint64_t expires_at = 0;  // granted_at + duration
    // Why its rules could not be removed, or its open connections ended, once it ended; empty
    // otherwise. Such a pass stays until a sweep or a revoke has done both.
    std::string close_error;
    // Why its rules may not be in force: the last renewal of the firewall could not put them
    // back (the next check tries again). Empty once they are.
    std::string grant_error;

    bool operator==(const AccessPass&) const = default;
};

// One DHCP client from dnsmasq's lease file.
struct DeviceInfo {
    std::string mac;  // lower-cased
    std::string ip;
    std::string hostname;  // empty when the lease shows "*"
    bool has_pass = false;

    bool operator==(const DeviceInfo&) const = default;
};

// The current Unix time in whole seconds; 0 before 1970.
std::uint64_t now_unix_secs();

// expires_at - now as a signed number (a duration beyond the signed range counts as past).
std::int64_t remaining_secs(const AccessPass& pass, std::uint64_t now);

// The passes, keyed by lower-case MAC. Lock order: `changes` (held by a grant, a revoke or a
// sweep over its firewall commands and its table change, so that these never interleave),
// then the gatekeeper's own lock, then `lock` (held for the table alone, never over a command).
struct PassTable {
    core::AsyncMutex changes;
    core::AsyncRwLock lock;
    std::map<std::string, AccessPass> passes;
    // Why the last renewal of the rules failed; empty once one held. Guarded by `changes`.
    std::string renewal_failure;
};

struct DaemonStatus;

// Ties the hotspot together. Shared by reference count between the start task, the splash
// server and the admin API; every member may be called concurrently.
class CaptivePortalService {
public:
    // `node_identity` is the identity hash text (the SSID's suffix comes from it). Cannot fail.
    CaptivePortalService(CaptivePortalConfig config, std::string_view node_identity,
                         HotspotOptions options = {});
    // The service's own tasks (the sweep, the resolver's watch) end within a sweep interval;
    // the hotspot stays.
    ~CaptivePortalService();
    CaptivePortalService(const CaptivePortalService&) = delete;
    CaptivePortalService& operator=(const CaptivePortalService&) = delete;

    const CaptivePortalConfig& config() const { return config_; }
    const std::string& ssid() const { return wifi_.ssid(); }
    // The Unix time in seconds that passes are judged by.
    std::uint64_t now() const;

    // Validates the configuration (a refused one touches nothing) and takes the hotspot's
    // lock (held by another node in this network namespace, it leaves the hotspot alone).
    // Then it sets up the firewall, trying again after each failure (a log line per try, the
    // pause doubling from `retry_first` to `retry_max`) until the set-up holds; only then it
    // starts the pass sweep (every `pass_sweep_interval`) and the rule check (every
    // `rule_check_interval`: what is not as the node wants it is put right, the chains
    // rebuilt with the grants of the active passes where they changed), and brings up the access
    // point, its DHCP dnsmasq and the resolver; both dnsmasq are watched and started again whenever
    // they end. The tasks run on the caller's executor and end within a sweep interval of the
    // service. The first error is returned. Meant to run once.
    boost::asio::awaitable<Result<void, HotspotError>> start();

    // Returns once start() has finished with the access point, successfully or not: from
    // then on the gateway address is on the interface if it ever will be.
    boost::asio::awaitable<void> access_point_settled() const;

    // Opens the firewall for `mac` and stores its pass for `duration_secs`, replacing an
    // earlier one. Waits for the firewall set-up and the access point first, and fails while
    // the firewall is not set up or the resolver of clients with a pass is not running. A
    // malformed MAC or a refused rule stores nothing and gives the error (and the MAC's rules
    // are taken out, with its earlier pass; one whose rules could not be taken out stays
    // listed as not closed), as does a wait for the set-up or for another change that lasts
    // beyond `deadline` (nothing was run then).
    boost::asio::awaitable<Result<void, HotspotError>> grant_pass(
        std::string mac, std::string ip, std::string hostname, std::uint64_t duration_secs,
        std::chrono::steady_clock::time_point deadline =
            std::chrono::steady_clock::time_point::max());

    // Closes the firewall for `mac`, ends the flows the kernel tracks for its addresses (its
    // pass's, its leases', its neighbour entries') and drops its pass; succeeds also when it
    // had none, telling when flows could not be ended. A malformed MAC (nothing is run or
    // logged then), a wait beyond `deadline` or a rule that could not be removed is an error,
    // and the pass stays while its rule may (an expired one marked with that error).
    boost::asio::awaitable<Result<Revoked, HotspotError>> revoke_pass(
        std::string mac, std::chrono::steady_clock::time_point deadline =
                             std::chrono::steady_clock::time_point::max());

    // The DHCP clients in lease-file order, each marked when it holds an active pass. An
    // unreadable lease file (or a link in its place) gives an empty list.
    boost::asio::awaitable<std::vector<DeviceInfo>> list_devices();

    // A copy of every active pass, in MAC order.
    boost::asio::awaitable<std::vector<AccessPass>> active_passes();

    // What the owner is shown: every active pass and every expired one whose rules could not
    // be removed (with its close_error), in MAC order.
    boost::asio::awaitable<std::vector<AccessPass>> listed_passes();

    // Whether `mac` (any case) holds an active pass.
    boost::asio::awaitable<bool> has_active_pass(std::string mac);

    // The admin page with the SSID filled in.
    std::string admin_html() const;

private:
    enum class FirewallState { Pending, Ready, Failed, Refused };

    void settle_firewall(FirewallState state, std::string failure);
    // Runs the firewall set-up until it holds.
    boost::asio::awaitable<void> set_up_firewall();
    // Success once the set-up has held; an error when it failed or took beyond `deadline`.
    // `for_revoke` accepts a failed set-up too (removing rules only ever closes).
    boost::asio::awaitable<Result<void, HotspotError>> firewall_usable(
        std::chrono::steady_clock::time_point deadline, bool for_revoke);
    // Success while the resolver of clients with a pass runs, once the access point settled.
    boost::asio::awaitable<Result<void, HotspotError>> resolver_serving(
        std::chrono::steady_clock::time_point deadline);

    CaptivePortalConfig config_;
    HotspotOptions options_;
    WifiApManager wifi_;
    std::shared_ptr<FirewallGatekeeper> firewall_;
    std::shared_ptr<PassTable> passes_;
    std::shared_ptr<DaemonStatus> resolver_;
    std::shared_ptr<DaemonStatus> dhcp_;
    sys::UniqueFd hotspot_lock_;                    // held from start() to the end
    core::CancellationToken access_point_settled_;  // cancelled once, as an event
    core::CancellationToken firewall_settled_;      // the same, once the first set-up try ended
    std::mutex firewall_mutex_;
    FirewallState firewall_state_ = FirewallState::Pending;
    std::string firewall_failure_;
};

// The portal start task: runs start() once and logs error "Captive Portal: Failed to start: {}"
// when it fails. Holds no token.
boost::asio::awaitable<void> run_captive_portal_start(
    std::shared_ptr<CaptivePortalService> service);

// Parses dnsmasq's lease lines (expiry, MAC, IP, host name, ...); lines of fewer than four
// fields are skipped. `has_pass` is left false.
std::vector<DeviceInfo> parse_leases(std::string_view text);

}  // namespace vesk::network
