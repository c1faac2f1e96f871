/*
 * Turns a scan of the local machine into periodic resource announcements and per-lease heartbeats.
 * The start routine settles both intervals, scans the hardware once, derives the offered types and
 * then spawns two independent loops. The announce loop reuses that one scan for as long as it
 * runs, so a hardware or configuration change shows only after the provider is started again. The
 * heartbeat loop shares the lease table by reference count and works on it under the table's write
 * lock, while the announce loop sees just an atomic lease count.
 */
#include "network/resources/resource_provider.h"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/bytes.h"
#include "core/log.h"
#include "core/runtime.h"
#include "network/resources/resource_discovery.h"
#include "network/resources/resource_table.h"

namespace vesk::network {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const core::Logger logger{"network::resource_provider"};

using LeaseCounter = std::atomic<std::uint32_t>;

constexpr auto idle_period = 5s;

// The arguments are taken by value because the spawned task can outlive the coroutine that started
// it. The shared counter pointer keeps the count alive in the same way.
asio::awaitable<void> announce_loop(std::vector<mesh::ResourceType> types,
                                    mesh::ResourceCapabilities found,
                                    std::shared_ptr<LeaseCounter> active_lease_count,
                                    std::uint64_t quon_rate_per_hour,
                                    std::chrono::steady_clock::duration interval,
                                    std::uint32_t max_leases) {
    for (;;) {
        for (auto type : types) {
            // The count is loaded afresh for each announcement, so a change shows in the next one
            // built, even within the same pass.
            auto announce = build_resource_announce(type, found, quon_rate_per_hour,
                                                    active_lease_count->load(), max_leases);
            mesh::Envelope envelope{1, mesh::MessageType::ResourceAnnounce, announce.to_bytes()};
            // Nothing carries offers to the mesh yet: the bytes are built and dropped.
            [[maybe_unused]] const Bytes bytes = envelope.to_bytes();
            logger.info(
                "Resource Provider: Broadcast {} ({} cores, {}MB RAM, {} $QUON/hr, {}/{} leases)",
                type, found.cpu_cores, found.ram_total_mb, announce.quon_rate_per_hour,
                announce.active_leases, announce.max_leases);
        }
        // Sleeping after the pass makes the first announcements go out at once. The time spent
        // building them comes on top of the interval.
        co_await core::sleep_for(interval);
    }
}

// Blocks until the external command has ended, so it must run on the blocking pool and not in a
// coroutine. A command that cannot be run, a failed exit and unreadable output all end as 0, which
// a reader cannot tell from an idle GPU.
std::uint8_t read_gpu_percent(const core::HardwareProbeOptions& options) {
    auto ran = core::probe::run_command(
        options, {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"});
    if (!ran || !ran->success) return 0;
    // Several GPUs print several lines, which is no number and reads as 0.
    auto value = core::probe::parse_unsigned(core::probe::trim(ran->output), 255);
    // The limit of 255 given to the parser is the largest value this narrowing cast can hold.
    return static_cast<std::uint8_t>(value.value_or(0));
}

}  // namespace

std::chrono::steady_clock::duration configured_interval(std::uint64_t seconds,
                                                        std::string_view key) {
    // 0 would make the loop spin, writing a log line per turn.
    if (seconds == 0) {
        logger.warn("Resource Provider: {} of 0 raised to 1 s", key);
        seconds = 1;
    }
    // Values beyond what the clock can hold wait "for ever" instead of wrapping to a negative,
    // and so immediate, wait.
    constexpr auto limit =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max())
            .count();
    // The comparison is done unsigned, before the conversion to the signed representation.
    // Converted first, a setting of 2^64 - 1 would become -1 and pass the limit as a small value.
    // With a 64-bit nanosecond clock the limit is 9223372036 s.
    const auto clamped = std::min<std::uint64_t>(seconds, static_cast<std::uint64_t>(limit));
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(clamped));
}

std::vector<mesh::ResourceType> offered_resource_types(const core::ResourceProviderConfig& config,
                                                       const mesh::ResourceCapabilities& found) {
    using mesh::ResourceType;
    // The push order below is the announcement order and the order in the log line. With SSH and
    // Docker exposed and nothing else, the result is Compute, BareMetal, Docker.
    std::vector<ResourceType> types;
    if (config.expose_ssh) {
        types.push_back(ResourceType::Compute);
        types.push_back(ResourceType::BareMetal);
    }
    // "None" is the default name in GpuInfo, so the switch alone does not offer a GPU on a machine
    // where the scan found none.
    if (config.expose_gpu && found.gpu_name != "None") types.push_back(ResourceType::GPU);
    if (!config.expose_storage_paths.empty()) types.push_back(ResourceType::Storage);
    if (!config.expose_serial_ports.empty()) types.push_back(ResourceType::SerialConsole);
    if (config.expose_docker) types.push_back(ResourceType::Docker);
    return types;
}

mesh::ResourceAnnouncePayload build_resource_announce(mesh::ResourceType type,
                                                      const mesh::ResourceCapabilities& found,
                                                      std::uint64_t quon_rate_per_hour,
                                                      std::uint32_t active_leases,
                                                      std::uint32_t max_leases) {
    mesh::ResourceAnnouncePayload announce;
    // The id depends on the type alone, so repeated announcements of one type carry the same id
    // and replace each other in a ResourceTable.
    announce.resource_id = fmt::format("mock_resource_{}", mesh::display_text(type));
    announce.resource_type = type;
    announce.capabilities = found;
    announce.quon_rate_per_hour = quon_rate_per_hour;
    announce.active_leases = active_leases;
    announce.max_leases = max_leases;
    // With a maximum of 4, three active leases still leave the offer available and four do not. A
    // maximum of 0 makes it unavailable from the start.
    announce.available = active_leases < max_leases;
    announce.note = {};
    announce.cost_hint = 0;
    announce.reserved_a = 0;
    announce.reserved_b = 255;
    return announce;
}

asio::awaitable<void> start_resource_provider(core::ResourceProviderConfig config) {
    ResourceProviderOptions defaults;
    auto running = start_resource_provider(std::move(config), std::move(defaults));
    co_await std::move(running);
}

asio::awaitable<void> start_resource_provider(core::ResourceProviderConfig config,
                                              ResourceProviderOptions options) {
    logger.info("Resource Provider: Initializing hardware access service...");
    // An interval set in the options is used as it is, without the raising of 0 and the clamping
    // that configured_interval applies to the configured seconds.
    const auto announce_interval =
        options.announce_interval
            ? *options.announce_interval
            : configured_interval(config.announce_interval_secs, "announce_interval_secs");
    const auto heartbeat_interval =
        options.heartbeat_interval
            ? *options.heartbeat_interval
            : configured_interval(config.heartbeat_interval_secs, "heartbeat_interval_secs");
    auto discovering = discover_local_resources(options.probe);
    auto found = co_await std::move(discovering);

    auto types = offered_resource_types(config, found);
    // This exit comes before any task is spawned, so a provider with nothing to offer leaves no
    // loop behind.
    if (types.empty()) {
        logger.warn(
            "Resource Provider: No resources exposed. Enable at least one resource type in "
            "config.");
        co_return;
    }
    logger.info("Resource Provider: Advertising {} resource type(s): {}", types.size(),
                mesh::format_resource_types(types));

    auto leases = std::make_shared<LeaseMap>();
    auto active_lease_count = std::make_shared<LeaseCounter>(0);
    for (auto type : types) {
        // Offers are not reachable on the mesh yet; the name is only reported.
        logger.info("Resource Provider: Registering Reticulum Destination: vesk.resource.{}", type);
    }

    // Both loops run on the executor of this coroutine, but as separate tasks: ending this
    // coroutine does not end them.
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "resource announce loop",
                announce_loop(types, found, active_lease_count, config.quon_rate_per_hour,
                              announce_interval, config.max_concurrent_leases));
    core::spawn(executor, "resource heartbeat loop",
                heartbeat_loop(leases, heartbeat_interval, options));
    logger.info("Resource Provider: Listening for incoming resource lease requests...");
    // Nothing is checked on waking; the loop just keeps the coroutine from returning, since a
    // return means that nothing is offered.
    for (;;) co_await core::sleep_for(idle_period);
}

asio::awaitable<void> heartbeat_loop(std::shared_ptr<LeaseMap> leases,
                                     std::chrono::steady_clock::duration interval,
                                     ResourceProviderOptions options) {
    for (;;) {
        // The wait comes before the lock is taken, so the table stays free for other tasks between
        // passes.
        co_await core::sleep_for(interval);
        // Held for the whole pass, sampling pauses included, so a pass sees one table.
        auto guard = co_await leases->lock.write();
        // The write lock is needed because each heartbeat changes its lease. It also keeps the
        // reference valid while generate_heartbeat is suspended, as no other holder can erase the
        // entry meanwhile. Leases are handled one after another, so at the default pause of 100 ms
        // ten leases hold the lock for at least one second.
        for (auto& [id, lease] : leases->leases) {
            auto generating = generate_heartbeat(lease, "local_provider_hash", options);
            auto heartbeat = co_await std::move(generating);
            logger.info("Resource Provider: Heartbeat for lease {} (uptime: {}s, bytes: {})", id,
                        heartbeat.uptime_secs, heartbeat.bytes_served);
        }
    }
}

asio::awaitable<LeaseHeartbeat> generate_heartbeat(ActiveLease& lease, std::string provider_hash,
                                                   ResourceProviderOptions options) {
    // Taken before the sampling pause, so the timestamp and uptime describe the start of the
    // measurement.
    const auto now = unix_seconds_now();
    // Counted before it is copied, so the first heartbeat of a lease has sequence 1. The count
    // goes up even when the load readings fail.
    ++lease.heartbeats_sent;

    LeaseHeartbeat heartbeat;
    heartbeat.provider_hash = std::move(provider_hash);
    heartbeat.lease_ref = lease.lease_ref;
    // The comparison guards the unsigned subtraction. A start at 1000 and a present time of 1090
    // give 90 s; if the clock was set back to 990 the result is 0, not a number near 2^64.
    heartbeat.uptime_secs = now > lease.started_at ? now - lease.started_at : 0;
    heartbeat.bytes_served = lease.bytes_served;
    heartbeat.timestamp = now;
    heartbeat.sequence = lease.heartbeats_sent;

    // /proc/stat is one short kernel read, taken inline.
    const auto before = read_cpu_utilization(options.probe.root);
    // The counters run since boot, so a single sample would give the average since then. The
    // difference across this pause gives the present load, and suspending here leaves the thread
    // free for other tasks.
    co_await core::sleep_for(options.cpu_sample_pause);
    const auto after = read_cpu_utilization(options.probe.root);
    heartbeat.cpu_percent = cpu_load_percent(before, after);

    // The job owns a copy of the probe options, so the blocking pool does not depend on this
    // coroutine's parameters.
    auto job = [probe_options = options.probe] { return read_gpu_percent(probe_options); };
    const auto gpu_percent = co_await core::run_blocking(job);
    heartbeat.gpu_percent = gpu_percent;
    co_return heartbeat;
}

}  // namespace vesk::network
