#include "network/portal/captive_portal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>

#include "core/bytes.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "network/portal/admin_server.h"
#include "sys/unique_fd.h"

namespace vesk::network {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Whether a watched dnsmasq runs, as its watch last saw it.
struct DaemonStatus {
    std::mutex mutex;
    bool serving = false;
    std::string failure = "the access point has not started";

    void set(bool now_serving, std::string why) {
        std::scoped_lock lock(mutex);
        serving = now_serving;
        failure = std::move(why);
    }
};

namespace {

const core::Logger logger{"network::captive_portal"};

// dnsmasq keeps one line per client; far more than a hotspot ever has.
constexpr std::size_t max_lease_file = 1 << 20;

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::vector<std::string_view> fields_of(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) fields.push_back(line.substr(start, i - start));
    }
    return fields;
}

// The whole lease file, or nothing when it is missing, not a plain file (a link is not
// followed), too large or not UTF-8.
std::optional<std::string> read_lease_file(const std::string& path) {
    sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_lease_file) return std::nullopt;
    }
    if (!core::valid_utf8(text)) return std::nullopt;
    return text;
}

using Clock = std::function<std::uint64_t()>;

bool is_active(const AccessPass& pass, std::uint64_t now) { return remaining_secs(pass, now) > 0; }

// After a revoke of `mac`'s rules: its pass goes, unless what it had open could not be ended
// (that would flow on, marked as a passing client's). It then stays, ended and shown as still
// open, and each sweep tries again.
void settle_revoked(std::map<std::string, AccessPass>& passes, const std::string& mac,
                    const std::string& ip, const Revoked& revoked, std::uint64_t now) {
    if (!revoked.flows_left) {
        passes.erase(mac);
        return;
    }
    auto& pass = passes.try_emplace(mac, AccessPass{mac, ip, {}, now, now, {}, {}}).first->second;
    pass.expires_at = std::min(pass.expires_at, now);
    pass.close_error =
        fmt::format("its open connections could not be ended: {}", revoked.flows_left->message());
}

// Runs `task` unless `deadline` passes first: nothing (or false) then, the task having been
// cancelled at its wait.
template <typename T>
asio::awaitable<std::optional<T>> until(std::chrono::steady_clock::time_point deadline,
                                        asio::awaitable<T> task) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        co_return std::optional<T>(co_await std::move(task));
    }
    auto left = deadline - std::chrono::steady_clock::now();
    auto done = co_await core::with_timeout(std::max(left, left.zero()), std::move(task));
    co_return done;
}

asio::awaitable<bool> until(std::chrono::steady_clock::time_point deadline,
                            asio::awaitable<void> task) {
    if (deadline == std::chrono::steady_clock::time_point::max()) {
        co_await std::move(task);
        co_return true;
    }
    auto left = deadline - std::chrono::steady_clock::now();
    auto done = co_await core::with_timeout(std::max(left, left.zero()), std::move(task));
    co_return done;
}

HotspotError busy(std::string_view what) {
    return HotspotError::other(
        fmt::format("gave up waiting for {} (the request's time limit ran out)", what));
}

// The IPv4 addresses that `mac` holds in the kernel's neighbour table (in the format of
// /proc/net/arp: a header line, then address, type, flags, MAC, mask, device).
std::vector<std::string> neighbour_addresses(std::string_view table, const std::string& mac) {
    std::vector<std::string> addresses;
    bool header = true;
    while (!table.empty()) {
        auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        if (std::exchange(header, false)) continue;
        auto fields = fields_of(line);
        if (fields.size() >= 4 && lower(std::string(fields[3])) == mac) {
            addresses.emplace_back(fields[0]);
        }
    }
    return addresses;
}

// Where the flows of `mac` may come from: the address of its pass, those of its leases and
// those the kernel's neighbour table holds for it. Blocking.
std::vector<std::string> client_addresses(const HotspotPaths& paths, const std::string& mac,
                                          const std::string& pass_ip) {
    std::vector<std::string> addresses{pass_ip};
    if (auto leases = read_lease_file(paths.leases)) {
        for (const auto& device : parse_leases(*leases)) {
            if (device.mac == mac) addresses.push_back(device.ip);
        }
    }
    sys::UniqueFd fd(::open(paths.neighbours.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd) {
        std::string table;
        char buffer[8192];
        for (;;) {
            ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || table.size() > max_lease_file) break;
            table.append(buffer, static_cast<std::size_t>(n));
        }
        auto found = neighbour_addresses(table, mac);
        addresses.insert(addresses.end(), found.begin(), found.end());
    }
    return addresses;
}

asio::awaitable<std::vector<std::string>> addresses_of(HotspotPaths paths, std::string mac,
                                                       std::string pass_ip) {
    auto look = [paths = std::move(paths), mac = std::move(mac), ip = std::move(pass_ip)] {
        return client_addresses(paths, mac, ip);
    };
    auto found = co_await core::run_blocking(std::move(look));
    co_return found;
}

// Revokes expired passes every `interval` for as long as the table exists. Holds the table's
// change lock over a whole sweep, so a grant or revoke of the same MAC waits for it.
asio::awaitable<void> pass_sweep_task(std::shared_ptr<FirewallGatekeeper> firewall,
                                      std::weak_ptr<PassTable> table, Clock clock,
                                      HotspotPaths paths,
                                      std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await core::sleep_for(interval);
        auto passes = table.lock();
        if (!passes) co_return;
        auto turn = co_await passes->changes.lock();
        std::vector<std::pair<std::string, std::string>> expired;  // MAC, address
        {
            auto reading = co_await passes->lock.read();
            for (const auto& [mac, pass] : passes->passes) {
                if (!is_active(pass, clock())) expired.emplace_back(mac, pass.ip);
            }
        }
        for (const auto& [mac, ip] : expired) {
            logger.info("Captive Portal: Pass expired for {}", mac);
            auto addresses = co_await addresses_of(paths, mac, ip);
            auto revoked = co_await firewall->revoke_access(mac, std::move(addresses));
            auto writing = co_await passes->lock.write();
            if (revoked) {
                settle_revoked(passes->passes, mac, ip, *revoked, clock());
                continue;
            }
            // The pass stays, shown as not closed, so the next sweep tries again.
            logger.error("Captive Portal: Could not revoke the expired pass of {}: {}", mac,
                         revoked.error().message());
            auto found = passes->passes.find(mac);
            if (found != passes->passes.end())
                found->second.close_error = revoked.error().message();
        }
    }
}

// True once the process behind `daemon` has ended, false once `status` is gone (the service
// ended), which is looked at every `interval`.
asio::awaitable<bool> daemon_ended(WatchedDaemon daemon, std::weak_ptr<DaemonStatus> status,
                                   std::chrono::steady_clock::duration interval) {
    auto executor = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor watch(executor, daemon.pidfd.release());
    for (;;) {
        auto ended = co_await (watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable)) ||
                               core::sleep_for(interval));
        if (ended.index() == 0) co_return true;
        if (status.expired()) co_return false;
    }
}

// Keeps a dnsmasq of the hotspot running: each time it ends (or could not start) it is
// started again with `start` after a pause that doubles with each failed try, up to `most`.
// Ends within `interval` of the service (when `status` is gone); the dnsmasq then stays.
asio::awaitable<void> daemon_watch_task(
    WifiApManager wifi,
    asio::awaitable<Result<WatchedDaemon, HotspotError>> (WifiApManager::*start)() const,
    std::string name, std::optional<WatchedDaemon> running, std::weak_ptr<DaemonStatus> weak_status,
    std::chrono::steady_clock::duration interval, std::chrono::milliseconds first,
    std::chrono::milliseconds most) {
    auto delay = first;
    for (;;) {
        if (running) {
            const pid_t pid = running->pid;
            auto ended = co_await daemon_ended(std::move(*running), weak_status, interval);
            running.reset();
            if (!ended) co_return;
            logger.error("Captive Portal: The {} dnsmasq (pid {}) ended; starting it again", name,
                         pid);
            if (auto status = weak_status.lock()) {
                status->set(false, fmt::format("the {} dnsmasq (pid {}) ended", name, pid));
            }
            delay = first;
        }
        co_await core::sleep_for(delay);
        if (weak_status.expired()) co_return;
        auto started = co_await (wifi.*start)();
        auto status = weak_status.lock();
        if (!status) co_return;
        if (!started) {
            status->set(false, started.error().message());
            delay = std::min(delay * 2, most);
            continue;
        }
        logger.info("Captive Portal: The {} dnsmasq runs again (pid {})", name, started->pid);
        status->set(true, {});
        running = std::move(*started);
    }
}

// Every `interval`, while the table exists (looked at every `poll`), checks that the
// firewall stands as the node wants it; when not, puts right what differs, with the grants of
// the active passes, holding the table's change lock throughout. A renewal that fails shows
// on every active pass and refuses grants until one holds. Renewals are counted in the log.
asio::awaitable<void> rule_check_task(std::shared_ptr<FirewallGatekeeper> firewall,
                                      std::weak_ptr<PassTable> table, Clock clock,
                                      std::chrono::steady_clock::duration interval,
                                      std::chrono::steady_clock::duration poll) {
    using std::chrono::steady_clock;
    std::uint64_t renewals = 0;
    auto next = steady_clock::now() + interval;
    for (;;) {
        auto left = next - steady_clock::now();
        co_await core::sleep_for(std::clamp(left, steady_clock::duration::zero(), poll));
        if (table.expired()) co_return;
        if (steady_clock::now() < next) continue;
        next = steady_clock::now() + interval;
        auto passes = table.lock();
        if (!passes) co_return;
        auto turn = co_await passes->changes.lock();
        auto standing = co_await firewall->check_standing();
        if (!standing) {
            logger.warn("Captive Portal: Could not check the firewall rules: {}",
                        standing.error().message());
            continue;
        }
        if (!*standing) continue;
        ++renewals;
        logger.warn(
            "Captive Portal: Firewall rules not as the node left them ({}); renewing "
            "them (renewal {})",
            **standing, renewals);
        std::vector<std::string> active;
        {
            auto reading = co_await passes->lock.read();
            for (const auto& [mac, pass] : passes->passes) {
                if (is_active(pass, clock())) active.push_back(mac);
            }
        }
        auto renewed = co_await firewall->renew(active);
        std::string failure = renewed ? std::string() : renewed.error().message();
        {
            auto writing = co_await passes->lock.write();
            for (const auto& mac : active) {
                auto found = passes->passes.find(mac);
                if (found != passes->passes.end()) found->second.grant_error = failure;
            }
        }
        passes->renewal_failure = failure;
        if (!renewed) {
            // The hotspot is held shut and grants are refused: a pass granted now would be
            // shown but not hold. The next check tries again.
            logger.error("Captive Portal: Firewall renewal {} failed: {}", renewals, failure);
            continue;
        }
        logger.info("Captive Portal: Firewall rules renewed (renewal {}, {} of {} passes)",
                    renewals, active.size(), active.size());
    }
}

}  // namespace

std::uint64_t now_unix_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::int64_t remaining_secs(const AccessPass& pass, std::uint64_t now) {
    // The expiry is read as a signed number, so an absurd duration lands in the past; the
    // difference saturates rather than overflow.
    const auto expires = static_cast<std::int64_t>(pass.expires_at);
    const auto clock = static_cast<std::int64_t>(std::min<std::uint64_t>(
        now, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    std::int64_t left = 0;
    if (__builtin_sub_overflow(expires, clock, &left))
        return std::numeric_limits<std::int64_t>::min();
    return left;
}

std::vector<DeviceInfo> parse_leases(std::string_view text) {
    std::vector<DeviceInfo> devices;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto fields = fields_of(line);
        if (fields.size() < 4) continue;
        DeviceInfo device;
        device.mac = lower(std::string(fields[1]));
        device.ip = std::string(fields[2]);
        if (fields[3] != "*") device.hostname = std::string(fields[3]);
        devices.push_back(std::move(device));
    }
    return devices;
}

CaptivePortalService::CaptivePortalService(CaptivePortalConfig config,
                                           std::string_view node_identity, HotspotOptions options)
    : config_(std::move(config)),
      options_(std::move(options)),
      wifi_(config_, node_identity, options_),
      firewall_(std::make_shared<FirewallGatekeeper>(config_.wifi_interface, config_.gateway_ip,
                                                     config_.portal_port, options_.commands,
                                                     options_.resolver_port, options_.paths.ipv6)),
      passes_(std::make_shared<PassTable>()),
      resolver_(std::make_shared<DaemonStatus>()),
      dhcp_(std::make_shared<DaemonStatus>()) {
    if (!options_.clock) options_.clock = now_unix_secs;
}

CaptivePortalService::~CaptivePortalService() = default;

std::uint64_t CaptivePortalService::now() const { return options_.clock(); }

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::start() {
    logger.info("Captive Portal: Starting service (SSID: {})", ssid());
    // A refused configuration touches nothing: the earlier run's rules stay as they were.
    auto valid = validate_hotspot_config(config_, ssid());
    if (valid) {
        // Another node that runs the hotspot keeps its rules, daemons and passes.
        auto locked = lock_hotspot(options_.paths.lock);
        if (locked) {
            hotspot_lock_ = std::move(*locked);
        } else {
            valid = unexpected(locked.error());
        }
    }
    if (!valid) {
        settle_firewall(FirewallState::Refused, valid.error().message());
        resolver_->set(false, valid.error().message());
        access_point_settled_.cancel();
        co_return valid;
    }
    // The firewall comes first, so no client is served by this run's access point before
    // it is blocked; until the set-up holds the access point stays down.
    co_await set_up_firewall();
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "captive portal pass sweep",
                pass_sweep_task(firewall_, passes_, options_.clock, options_.paths,
                                options_.pass_sweep_interval));
    core::spawn(executor, "captive portal rule check",
                rule_check_task(firewall_, passes_, options_.clock, options_.rule_check_interval,
                                options_.pass_sweep_interval));
    auto access_point = co_await wifi_.start();
    if (!access_point) {
        resolver_->set(false, fmt::format("the access point did not start: {}",
                                          access_point.error().message()));
        access_point_settled_.cancel();
        co_return unexpected(access_point.error());
    }
    // New devices get no address while the DHCP server is down: it is watched like the
    // resolver. Grants do not wait for it (leased clients keep their addresses).
    dhcp_->set(true, {});
    core::spawn(executor, "captive portal DHCP watch",
                daemon_watch_task(wifi_, &WifiApManager::start_dhcp, "DHCP",
                                  std::move(*access_point), dhcp_, options_.pass_sweep_interval,
                                  options_.retry_first, options_.retry_max));
    auto resolver = co_await wifi_.start_resolver();
    std::optional<WatchedDaemon> running;
    if (resolver) {
        running = std::move(*resolver);
        resolver_->set(true, {});
    } else {
        resolver_->set(false, resolver.error().message());
    }
    access_point_settled_.cancel();
    core::spawn(executor, "captive portal resolver watch",
                daemon_watch_task(wifi_, &WifiApManager::start_resolver, "resolver",
                                  std::move(running), resolver_, options_.pass_sweep_interval,
                                  options_.retry_first, options_.retry_max));
    if (!resolver) co_return unexpected(resolver.error());
    logger.info("Captive Portal: Service fully started");
    co_return Result<void, HotspotError>{};
}

asio::awaitable<void> CaptivePortalService::set_up_firewall() {
    auto delay = options_.retry_first;
    for (int attempt = 1;; ++attempt) {
        auto done = co_await firewall_->setup();
        if (done) {
            settle_firewall(FirewallState::Ready, {});
            co_return;
        }
        // The rules set-up left (or the earlier run's sealed chain) keep clients without a pass
        // blocked meanwhile, and grants fail with this error.
        settle_firewall(FirewallState::Failed, done.error().message());
        logger.error("Captive Portal: Firewall set-up failed (try {}): {}. Retrying in {} ms...",
                     attempt, done.error().message(), delay.count());
        co_await core::sleep_for(delay);
        delay = std::min(delay * 2, options_.retry_max);
    }
}

void CaptivePortalService::settle_firewall(FirewallState state, std::string failure) {
    {
        std::scoped_lock lock(firewall_mutex_);
        firewall_state_ = state;
        firewall_failure_ = std::move(failure);
    }
    firewall_settled_.cancel();
}

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::firewall_usable(
    std::chrono::steady_clock::time_point deadline, bool for_revoke) {
    auto settled = co_await until(deadline, firewall_settled_.wait());
    if (!settled) co_return unexpected(busy("the firewall set-up"));
    std::scoped_lock lock(firewall_mutex_);
    switch (firewall_state_) {
    case FirewallState::Ready: co_return Result<void, HotspotError>{};
    case FirewallState::Failed:
        if (for_revoke) co_return Result<void, HotspotError>{};
        break;
    case FirewallState::Pending:
    case FirewallState::Refused: break;
    }
    co_return unexpected(
        HotspotError::other(fmt::format("the firewall is not set up: {}", firewall_failure_)));
}

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::resolver_serving(
    std::chrono::steady_clock::time_point deadline) {
    auto settled = co_await until(deadline, access_point_settled_.wait());
    if (!settled) co_return unexpected(busy("the access point start"));
    std::scoped_lock lock(resolver_->mutex);
    if (resolver_->serving) co_return Result<void, HotspotError>{};
    co_return unexpected(HotspotError::other(fmt::format(
        "the resolver for clients with a pass is not running: {}", resolver_->failure)));
}

asio::awaitable<void> CaptivePortalService::access_point_settled() const {
    co_await access_point_settled_.wait();
}

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::grant_pass(
    std::string mac, std::string ip, std::string hostname, std::uint64_t duration_secs,
    std::chrono::steady_clock::time_point deadline) {
    std::string key = lower(mac);
    if (!is_valid_mac(key)) co_return unexpected(HotspotError::other("invalid MAC address"));
    // A grant made before the set-up would be emptied by it: the pass shown must be a rule.
    auto usable = co_await firewall_usable(deadline, false);
    if (usable) {
        // Without its resolver a client with a pass has no names: the grant would not hold.
        auto serving = co_await resolver_serving(deadline);
        usable = std::move(serving);
    }
    if (!usable) {
        logger.error("Captive Portal: Grant for {} failed: {}", key, usable.error().message());
        co_return usable;
    }
    // Held from the first command to the table change: a sweep or revoke of this MAC cannot
    // slip in between and leave rules and pass disagreeing.
    auto turn = co_await until(deadline, passes_->changes.lock());
    if (!turn) {
        auto error = busy("another firewall change");
        logger.error("Captive Portal: Grant for {} failed: {}", key, error.message());
        co_return unexpected(std::move(error));
    }
    if (!passes_->renewal_failure.empty()) {
        auto error = HotspotError::other(
            fmt::format("the firewall is not set up: {}", passes_->renewal_failure));
        logger.error("Captive Portal: Grant for {} failed: {}", key, error.message());
        co_return unexpected(std::move(error));
    }
    const std::uint64_t now = this->now();
    AccessPass pass{key, std::move(ip), hostname, now, now, {}, {}};
    pass.expires_at = duration_secs > std::numeric_limits<std::uint64_t>::max() - now
                          ? std::numeric_limits<std::uint64_t>::max()
                          : now + duration_secs;
    auto granted = co_await firewall_->grant_access(key);
    if (!granted) {
        const GrantFailure& failure = granted.error();
        {
            // The MAC's rules are gone, an earlier grant's too: so is its pass. Rules that
            // could not be taken out are shown as a pass that is not closed, and swept.
            auto writing = co_await passes_->lock.write();
            if (failure.left_open) {
                pass.expires_at = now;
                pass.close_error = failure.left_open->message();
                passes_->passes.insert_or_assign(key, std::move(pass));
            } else {
                passes_->passes.erase(key);
            }
        }
        logger.error("Captive Portal: Grant for {} failed: {}", key, failure.error.message());
        co_return unexpected(failure.error);
    }
    {
        auto writing = co_await passes_->lock.write();
        passes_->passes.insert_or_assign(key, std::move(pass));
    }
    logger.info("Captive Portal: Granted {}s pass to {} ({})", duration_secs, mac, hostname);
    co_return Result<void, HotspotError>{};
}

asio::awaitable<Result<Revoked, HotspotError>> CaptivePortalService::revoke_pass(
    std::string mac, std::chrono::steady_clock::time_point deadline) {
    std::string key = lower(std::move(mac));
    if (!is_valid_mac(key)) co_return unexpected(HotspotError::other("invalid MAC address"));
    auto usable = co_await firewall_usable(deadline, true);
    std::optional<core::AsyncMutex::Guard> turn;
    if (usable) {
        turn = co_await until(deadline, passes_->changes.lock());
        if (!turn) usable = unexpected(busy("another firewall change"));
    }
    if (!usable) {
        logger.error("Captive Portal: Revoke for {} failed: {}", key, usable.error().message());
        co_return unexpected(usable.error());
    }
    std::string pass_ip;
    {
        auto reading = co_await passes_->lock.read();
        auto found = passes_->passes.find(key);
        if (found != passes_->passes.end()) pass_ip = found->second.ip;
    }
    auto addresses = co_await addresses_of(options_.paths, key, pass_ip);
    auto revoked = co_await firewall_->revoke_access(key, std::move(addresses));
    if (!revoked) {
        {
            auto writing = co_await passes_->lock.write();
            auto found = passes_->passes.find(key);
            if (found != passes_->passes.end() && !is_active(found->second, now())) {
                found->second.close_error = revoked.error().message();
            }
        }
        logger.error("Captive Portal: Revoke for {} failed: {}", key, revoked.error().message());
        co_return unexpected(revoked.error());
    }
    {
        auto writing = co_await passes_->lock.write();
        settle_revoked(passes_->passes, key, pass_ip.empty() ? "unknown" : pass_ip, *revoked,
                       now());
    }
    logger.info("Captive Portal: Revoked pass for {}", key);
    co_return revoked;
}

asio::awaitable<std::vector<DeviceInfo>> CaptivePortalService::list_devices() {
    auto read = [path = options_.paths.leases] { return read_lease_file(path); };
    auto text = co_await core::run_blocking(std::move(read));
    if (!text) co_return std::vector<DeviceInfo>{};
    auto devices = parse_leases(*text);
    auto guard = co_await passes_->lock.read();
    for (auto& device : devices) {
        auto found = passes_->passes.find(device.mac);
        device.has_pass = found != passes_->passes.end() && is_active(found->second, now());
    }
    co_return devices;
}

asio::awaitable<std::vector<AccessPass>> CaptivePortalService::active_passes() {
    auto guard = co_await passes_->lock.read();
    std::vector<AccessPass> active;
    for (const auto& [mac, pass] : passes_->passes) {
        if (is_active(pass, now())) active.push_back(pass);
    }
    co_return active;
}

asio::awaitable<std::vector<AccessPass>> CaptivePortalService::listed_passes() {
    auto guard = co_await passes_->lock.read();
    std::vector<AccessPass> listed;
    for (const auto& [mac, pass] : passes_->passes) {
        if (is_active(pass, now()) || !pass.close_error.empty()) listed.push_back(pass);
    }
    co_return listed;
}

asio::awaitable<bool> CaptivePortalService::has_active_pass(std::string mac) {
    const std::string key = lower(std::move(mac));
    auto guard = co_await passes_->lock.read();
    auto found = passes_->passes.find(key);
    co_return found != passes_->passes.end() && is_active(found->second, now());
}

std::string CaptivePortalService::admin_html() const { return admin_page_html(ssid()); }

asio::awaitable<void> run_captive_portal_start(std::shared_ptr<CaptivePortalService> service) {
    auto started = co_await service->start();
    if (!started) logger.error("Captive Portal: Failed to start: {}", started.error().message());
}

}  // namespace vesk::network
