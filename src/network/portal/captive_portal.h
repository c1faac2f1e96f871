#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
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
};

// Ties the hotspot together. Shared by reference count between the start task, the splash
// server and the admin API; every member may be called concurrently.
class CaptivePortalService {
public:
    // `node_identity` is the identity hash text (the SSID's suffix comes from it). Cannot fail.
    CaptivePortalService(CaptivePortalConfig config, std::string_view node_identity,
                         HotspotOptions options = {});

    const CaptivePortalConfig& config() const { return config_; }
    const std::string& ssid() const { return wifi_.ssid(); }

    // Brings up the access point, then the firewall (also when the access point failed: the
    // set-up empties the earlier run's grants), then starts the pass sweep (every
    // `pass_sweep_interval`) as a task of its own on the caller's executor; the sweep ends
    // once the service is gone. The first error is returned. Meant to run once.
    boost::asio::awaitable<Result<void, HotspotError>> start();

    // Returns once start() has finished with the access point, successfully or not: from
    // then on the gateway address is on the interface if it ever will be.
    boost::asio::awaitable<void> access_point_settled() const;

    // Opens the firewall for `mac` and stores its pass for `duration_secs`, replacing an
    // earlier one. A malformed MAC or a refused rule stores nothing and gives the error.
    boost::asio::awaitable<Result<void, HotspotError>> grant_pass(std::string mac, std::string ip,
                                                                  std::string hostname,
                                                                  std::uint64_t duration_secs);

    // Closes the firewall for `mac` and drops its pass; succeeds also when it had none. Only
    // a malformed MAC is an error (nothing is run or logged then).
    boost::asio::awaitable<Result<void, HotspotError>> revoke_pass(std::string mac);

    // The DHCP clients in lease-file order, each marked when it holds an active pass. An
    // unreadable lease file (or a link in its place) gives an empty list.
    boost::asio::awaitable<std::vector<DeviceInfo>> list_devices();

    // A copy of every active pass, in MAC order.
    boost::asio::awaitable<std::vector<AccessPass>> active_passes();

    // The admin page with the SSID filled in.
    std::string admin_html() const;

private:
    CaptivePortalConfig config_;
    HotspotOptions options_;
    WifiApManager wifi_;
    std::shared_ptr<FirewallGatekeeper> firewall_;
    std::shared_ptr<PassTable> passes_;
    core::CancellationToken access_point_settled_;  // cancelled once, as an event
};

// The portal start task: runs start() once and logs error "Captive Portal: Failed to start: {}"
// when it fails. Holds no token; there is no retry.
boost::asio::awaitable<void> run_captive_portal_start(
    std::shared_ptr<CaptivePortalService> service);

// Parses dnsmasq's lease lines (expiry, MAC, IP, host name, ...); lines of fewer than four
// fields are skipped. `has_pass` is left false.
std::vector<DeviceInfo> parse_leases(std::string_view text);

}  // namespace vesk::network
