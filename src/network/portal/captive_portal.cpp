#include "network/portal/captive_portal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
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

bool is_active(const AccessPass& pass) { return remaining_secs(pass, now_unix_secs()) > 0; }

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

// Revokes expired passes every `interval` for as long as the table exists. Holds the table's
// change lock over a whole sweep, so a grant or revoke of the same MAC waits for it.
asio::awaitable<void> pass_sweep_task(std::shared_ptr<FirewallGatekeeper> firewall,
                                      std::weak_ptr<PassTable> table,
                                      std::chrono::steady_clock::duration interval) {
    for (;;) {
        co_await core::sleep_for(interval);
        auto passes = table.lock();
        if (!passes) co_return;
        auto turn = co_await passes->changes.lock();
        std::vector<std::string> expired;
        {
            auto reading = co_await passes->lock.read();
            for (const auto& [mac, pass] : passes->passes) {
                if (!is_active(pass)) expired.push_back(mac);
            }
        }
        for (const auto& mac : expired) {
            logger.info("Captive Portal: Pass expired for {}", mac);
            auto revoked = co_await firewall->revoke_access(mac);
            if (!revoked) {
                // The pass stays, so the next sweep tries again.
                logger.error("Captive Portal: Could not revoke the expired pass of {}: {}", mac,
                             revoked.error().message());
                continue;
            }
            auto writing = co_await passes->lock.write();
            passes->passes.erase(mac);
        }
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
                                                     options_.resolver_port)),
      passes_(std::make_shared<PassTable>()) {}

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::start() {
    logger.info("Captive Portal: Starting service (SSID: {})", ssid());
    // A refused configuration touches nothing: the earlier run's rules stay as they were.
    auto valid = validate_hotspot_config(config_, ssid());
    if (!valid) {
        settle_firewall(FirewallState::Refused, valid.error().message());
        access_point_settled_.cancel();
        co_return valid;
    }
    // The firewall comes first, so no client is served by this run's access point before
    // it is blocked; a failed set-up leaves the access point down.
    auto firewall = co_await firewall_->setup();
    if (!firewall) {
        settle_firewall(FirewallState::Failed, firewall.error().message());
        access_point_settled_.cancel();
        co_return firewall;
    }
    settle_firewall(FirewallState::Ready, {});
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "captive portal pass sweep",
                pass_sweep_task(firewall_, passes_, options_.pass_sweep_interval));
    auto access_point = co_await wifi_.start();
    access_point_settled_.cancel();
    if (!access_point) co_return access_point;
    logger.info("Captive Portal: Service fully started");
    co_return Result<void, HotspotError>{};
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
    const std::uint64_t now = now_unix_secs();
    AccessPass pass{key, std::move(ip), hostname, now, now};
    pass.expires_at = duration_secs > std::numeric_limits<std::uint64_t>::max() - now
                          ? std::numeric_limits<std::uint64_t>::max()
                          : now + duration_secs;
    auto granted = co_await firewall_->grant_access(key);
    if (!granted) {
        logger.error("Captive Portal: Grant for {} failed: {}", key, granted.error().message());
        co_return granted;
    }
    {
        auto writing = co_await passes_->lock.write();
        passes_->passes.insert_or_assign(key, std::move(pass));
    }
    logger.info("Captive Portal: Granted {}s pass to {} ({})", duration_secs, mac, hostname);
    co_return Result<void, HotspotError>{};
}

asio::awaitable<Result<void, HotspotError>> CaptivePortalService::revoke_pass(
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
        co_return usable;
    }
    auto revoked = co_await firewall_->revoke_access(key);
    if (!revoked) {
        logger.error("Captive Portal: Revoke for {} failed: {}", key, revoked.error().message());
        co_return revoked;
    }
    {
        auto writing = co_await passes_->lock.write();
        passes_->passes.erase(key);
    }
    logger.info("Captive Portal: Revoked pass for {}", key);
    co_return Result<void, HotspotError>{};
}

asio::awaitable<std::vector<DeviceInfo>> CaptivePortalService::list_devices() {
    auto read = [path = options_.paths.leases] { return read_lease_file(path); };
    auto text = co_await core::run_blocking(std::move(read));
    if (!text) co_return std::vector<DeviceInfo>{};
    auto devices = parse_leases(*text);
    auto guard = co_await passes_->lock.read();
    for (auto& device : devices) {
        auto found = passes_->passes.find(device.mac);
        device.has_pass = found != passes_->passes.end() && is_active(found->second);
    }
    co_return devices;
}

asio::awaitable<std::vector<AccessPass>> CaptivePortalService::active_passes() {
    auto guard = co_await passes_->lock.read();
    std::vector<AccessPass> active;
    for (const auto& [mac, pass] : passes_->passes) {
        if (is_active(pass)) active.push_back(pass);
    }
    co_return active;
}

std::string CaptivePortalService::admin_html() const { return admin_page_html(ssid()); }

asio::awaitable<void> run_captive_portal_start(std::shared_ptr<CaptivePortalService> service) {
    auto started = co_await service->start();
    if (!started) logger.error("Captive Portal: Failed to start: {}", started.error().message());
}

}  // namespace vesk::network
