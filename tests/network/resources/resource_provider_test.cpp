/*
 * Checks the provider side of resource sharing: which types are offered, how an offer is encoded,
 * and how the announce and heartbeat loops behave. Hardware comes from a ProbeMachine, so figures
 * in the logs can be predicted from its fixture files and scripted programs. The loops do not
 * return by themselves, so helper coroutines spawn them with intervals of a few milliseconds, wait
 * for enough log messages and let run_and_stop end the rest. A provider with nothing to offer does
 * return, and those tests use run_task instead.
 */
#include "network/resources/resource_provider.h"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "network/resources/resource_test_support.h"
#include "support/log_capture.h"
#include "support/probe_machine.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::ResourceType;
using resource_testing::eventually;
using testing::ProbeMachine;

const std::string target = "INFO vesk_node::network::resource_provider: ";

// Expects messages without the level and target prefix, since it compares from the first
// character. count_if returns a signed number, and the cast lets the result be compared with
// unsigned counts.
std::size_t count_starting(const std::vector<std::string>& messages, std::string_view prefix) {
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const auto& m) { return m.starts_with(prefix); }));
}

// Starts the provider and waits until two announce passes of two offers are logged.
asio::awaitable<void> run_provider_for_two_passes(core::ResourceProviderConfig config,
                                                  ResourceProviderOptions options,
                                                  const testing::LogCapture* logs) {
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "provider", start_resource_provider(config, options));
    auto passes = [logs] {
        // Two offered types in each of two passes make four broadcast lines. Seeing the second
        // pass proves that the interval loop runs and not just the first announcement.
        return count_starting(logs->messages(), "Resource Provider: Broadcast") >= 4;
    };
    auto done = co_await eventually(passes);
    EXPECT_TRUE(done);
}

// Runs the heartbeat loop every 5 ms until two lines are logged, then holds the lease map:
// taken between passes, so no heartbeat is running a program when the test ends.
asio::awaitable<void> run_two_heartbeat_passes(std::shared_ptr<LeaseMap> leases,
                                               ResourceProviderOptions options,
                                               const testing::LogCapture* logs) {
    auto executor = co_await asio::this_coro::executor;
    // The loop gets its own share of the lease map, so the map stays alive whichever coroutine
    // ends first.
    core::spawn(executor, "heartbeats", heartbeat_loop(leases, 5ms, options));
    auto two = [logs] { return logs->messages().size() >= 2; };
    auto done = co_await eventually(two);
    EXPECT_TRUE(done);
    // The guard is held until this coroutine returns. A heartbeat pass needs the same lock, so
    // none can start in between.
    auto guard = co_await leases->lock.write();
    // Read under the lock that the loop also takes. If lease 7 had disappeared, operator[] would
    // insert an empty one with a count of 0, and the check would fail.
    EXPECT_GE(leases->leases[7].heartbeats_sent, 2u);
}

TEST(OfferedResourceTypes, FollowTheExposeSwitchesInAFixedOrder) {
    // "None" is the name discovery gives when it finds no GPU, so the two machines differ in just
    // the value that decides whether a GPU is offered.
    mesh::ResourceCapabilities with_gpu;
    with_gpu.gpu_name = "DRM card0";
    mesh::ResourceCapabilities without_gpu;
    without_gpu.gpu_name = "None";

    struct Case {
        std::string_view name;
        core::ResourceProviderConfig config;
        // A reference, so the capabilities it names have to be declared before the table and
        // outlive it.
        const mesh::ResourceCapabilities& found;
        std::vector<ResourceType> expected;
    };
    core::ResourceProviderConfig everything;
    everything.expose_ssh = true;
    everything.expose_gpu = true;
    everything.expose_docker = true;
    everything.expose_serial_ports = {"/dev/ttyUSB0"};
    everything.expose_storage_paths = {"/srv"};
    core::ResourceProviderConfig gpu_only;
    gpu_only.expose_gpu = true;
    core::ResourceProviderConfig ssh_only;
    ssh_only.expose_ssh = true;

    // The ssh switch alone yields two types, Compute and BareMetal. Storage and serial consoles
    // have no switch and are offered when their lists are not empty. A GPU needs both its switch
    // and a detected card. The expected order is fixed by the function: Docker comes last although
    // its switch is set before the lists are filled.
    const Case cases[] = {
        {"nothing", core::ResourceProviderConfig{}, with_gpu, {}},
        {"everything",
         everything,
         with_gpu,
         {ResourceType::Compute, ResourceType::BareMetal, ResourceType::GPU, ResourceType::Storage,
          ResourceType::SerialConsole, ResourceType::Docker}},
        {"GPU asked for but none found", gpu_only, without_gpu, {}},
        {"GPU found", gpu_only, with_gpu, {ResourceType::GPU}},
        {"ssh", ssh_only, without_gpu, {ResourceType::Compute, ResourceType::BareMetal}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(offered_resource_types(c.config, c.found), c.expected);
    }
}

TEST(BuildResourceAnnounce, EncodesAnOfferAsATypeNineEnvelope) {
    mesh::ResourceCapabilities found;
    found.cpu_model = "X";
    found.cpu_cores = 8;
    struct Case {
        std::string_view name;
        ResourceType type;
        std::uint32_t active, max;
        std::string id;
        bool available;
    };
    // An offer is available while active leases are below the maximum: 0 of 4 is free, 4 of 4 is
    // full, and 0 of 0 is not available either, because there is no slot to take. The id ends in
    // the type's display name, which may contain a space.
    const Case cases[] = {
        {"free slots", ResourceType::BareMetal, 0, 4, "mock_resource_Bare Metal", true},
        {"no slots at all", ResourceType::SerialConsole, 0, 0, "mock_resource_Serial Console",
         false},
        {"all slots taken", ResourceType::GPU, 4, 4, "mock_resource_GPU", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto announce = build_resource_announce(c.type, found, 50, c.active, c.max);
        mesh::Envelope envelope{1, mesh::MessageType::ResourceAnnounce, announce.to_bytes()};
        // Goes through bytes twice, once for the envelope and once for the payload inside it, so
        // the fields below are checked as a receiver would decode them.
        auto decoded_envelope = mesh::Envelope::from_bytes(envelope.to_bytes());
        // Fatal, because the following lines dereference the result.
        ASSERT_TRUE(decoded_envelope);
        EXPECT_EQ(decoded_envelope->message_type, mesh::MessageType::ResourceAnnounce);
        auto decoded = mesh::ResourceAnnouncePayload::from_bytes(decoded_envelope->payload);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->resource_id, c.id);
        EXPECT_EQ(decoded->resource_type, c.type);
        EXPECT_EQ(decoded->capabilities, found);
        EXPECT_EQ(decoded->quon_rate_per_hour, 50u);
        EXPECT_EQ(decoded->available, c.available);
        EXPECT_EQ(decoded->active_leases, c.active);
        EXPECT_EQ(decoded->max_leases, c.max);
        // The call passes nothing for this field or the three after it, so these are the fixed
        // values that the builder fills in.
        EXPECT_EQ(decoded->note, "");
        EXPECT_EQ(decoded->cost_hint, 0u);
        EXPECT_EQ(decoded->reserved_a, 0);
        EXPECT_EQ(decoded->reserved_b, 255);
    }
}

TEST(StartResourceProvider, ReturnsAfterAWarningWhenNothingIsExposed) {
    ProbeMachine machine;
    ResourceProviderOptions options;
    options.probe = machine.options();
    core::ResourceProviderConfig config;
    // Shows that a switch which is on does not count as an offer by itself; the result is the same
    // warning as with an empty config.
    config.expose_gpu = true;  // but the machine has no GPU
    config.quon_rate_per_gpu_hour = 1;

    testing::LogCapture logs(core::LogLevel::Info);
    // run_task waits for the coroutine to finish, so reaching the next line already shows that no
    // announce loop was entered.
    testing::run_task(start_resource_provider(config, options));  // returns by itself
    auto lines = logs.lines();
    // The first line, the two lines of the hardware scan and the warning. An exact count shows
    // that nothing was advertised or registered.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], target + "Resource Provider: Initializing hardware access service...");
    EXPECT_EQ(lines[3],
              "WARN vesk_node::network::resource_provider: Resource Provider: No resources "
              "exposed. Enable at least one resource type in config.");
}

TEST(StartResourceProvider, AnnouncesEachOfferedTypeAtOnceAndThenEveryInterval) {
    ProbeMachine machine(resource_testing::resource_fixtures / "workstation");
    ResourceProviderOptions options;
    options.probe = machine.options();
    // Short enough for a second pass to follow quickly, without waiting for an interval counted in
    // whole seconds.
    options.announce_interval = 20ms;
    core::ResourceProviderConfig config;
    config.expose_ssh = true;
    config.quon_rate_per_hour = 75;

    testing::LogCapture logs(core::LogLevel::Info);
    testing::run_and_stop(run_provider_for_two_passes(config, options, &logs));

    auto messages = logs.messages();
    // No df is registered on this machine, hence 0GB disk. The Advertising line prints BareMetal,
    // while the registrations and broadcasts use the display name with a space.
    const std::vector<std::string> start{
        "Resource Provider: Initializing hardware access service...",
        "Resource Provider: Scanning local hardware...",
        "Resource Provider: Detected AMD Ryzen 7 5800X 8-Core Processor (4 cores @ 2893MHz), "
        "31250MB RAM, GPU: DRM card1, 0GB disk, 2 serial ports",
        "Resource Provider: Advertising 2 resource type(s): [Compute, BareMetal]",
        "Resource Provider: Registering Reticulum Destination: vesk.resource.Compute",
        "Resource Provider: Registering Reticulum Destination: vesk.resource.Bare Metal",
    };
    // Six start lines, at least four broadcasts and the listening line. It must be fatal, because
    // the range below would otherwise run past the end.
    ASSERT_GE(messages.size(), start.size() + 5);
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 6), start);

    // Each pass, every offer in order, the same figures each time; no heartbeat ever.
    std::vector<std::string> broadcasts;
    for (const auto& m : messages) {
        if (m.starts_with("Resource Provider: Broadcast")) broadcasts.push_back(m);
    }
    // Even positions are Compute and odd ones Bare Metal. The loop takes as many as were logged,
    // so it does not matter if the run was stopped in the middle of a pass.
    for (std::size_t i = 0; i < broadcasts.size(); ++i) {
        EXPECT_EQ(broadcasts[i],
                  i % 2 == 0
                      ? "Resource Provider: Broadcast Compute (4 cores, 31250MB RAM, 75 $QUON/hr, "
                        "0/4 leases)"
                      : "Resource Provider: Broadcast Bare Metal (4 cores, 31250MB RAM, 75 "
                        "$QUON/hr, 0/4 leases)");
    }
    // Counted rather than placed: it must appear once, however many passes were made.
    EXPECT_EQ(count_starting(messages,
                             "Resource Provider: Listening for incoming resource lease "
                             "requests..."),
              1u);
    EXPECT_EQ(count_starting(messages, "Resource Provider: Heartbeat"), 0u);
}

TEST(ConfiguredInterval, RaisesZeroToOneSecondWithAWarning) {
    struct Case {
        std::uint64_t seconds;
        std::chrono::steady_clock::duration interval;
        bool warned;
    };
    // The largest input cannot be converted directly, because turning it into clock ticks would
    // overflow. It is capped at the longest whole number of seconds the clock's duration can hold,
    // which is 9223372036 s with 64-bit nanosecond ticks.
    const Case cases[] = {
        {0, 1s, true},
        {1, 1s, false},
        {120, 120s, false},
        {std::numeric_limits<std::uint64_t>::max(),
         std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::steady_clock::duration::max()),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        // A new capture for each case, so the warning from the zero case cannot show up in the
        // others.
        testing::LogCapture logs(core::LogLevel::Info);
        EXPECT_EQ(configured_interval(c.seconds, "announce_interval_secs"), c.interval);
        const std::vector<std::string> warning{
            "WARN vesk_node::network::resource_provider: Resource Provider: "
            "announce_interval_secs of 0 raised to 1 s"};
        // Compares the complete log, so a valid interval must produce no line at all.
        EXPECT_EQ(logs.lines(), c.warned ? warning : std::vector<std::string>{});
    }
}

TEST(StartResourceProvider, WarnsAtStartUpOfIntervalsOfZero) {
    ProbeMachine machine;
    ResourceProviderOptions options;
    options.probe = machine.options();
    // Both intervals are checked before the provider finds that it has nothing to offer, so the
    // warnings appear even though no loop will use the values.
    core::ResourceProviderConfig config;  // nothing exposed: returns after the start-up lines
    config.announce_interval_secs = 0;
    config.heartbeat_interval_secs = 0;

    testing::LogCapture logs(core::LogLevel::Info);
    testing::run_task(start_resource_provider(config, options));
    auto lines = logs.lines();
    ASSERT_GE(lines.size(), 3u);
    // Index 0 is the initializing line. The warnings follow in a fixed order, announce first and
    // heartbeat second.
    EXPECT_EQ(lines[1],
              "WARN vesk_node::network::resource_provider: Resource Provider: "
              "announce_interval_secs of 0 raised to 1 s");
    EXPECT_EQ(lines[2],
              "WARN vesk_node::network::resource_provider: Resource Provider: "
              "heartbeat_interval_secs of 0 raised to 1 s");
}

TEST(HeartbeatLoop, LogsEachLeaseEveryIntervalUnderTheWriteLock) {
    ProbeMachine machine(resource_testing::resource_fixtures / "workstation");
    machine.command("nvidia-smi", "37\n");
    ResourceProviderOptions options;
    options.probe = machine.options();
    // The CPU load needs two samples with a pause between them, and a short pause keeps each pass
    // quick.
    options.cpu_sample_pause = 1ms;

    auto leases = std::make_shared<LeaseMap>();
    // Taken from the system clock and not the steady one, because a lease's start is stored as
    // seconds since the epoch.
    const auto now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    // The key 7 and the lease's own reference 70 differ on purpose of the check: the log line must
    // show the key. The lease is added without the lock, which is fine as the loop has not started
    // yet.
    leases->leases[7] = ActiveLease{"client", 70, now - 100, 1234, 0};

    testing::LogCapture logs(core::LogLevel::Info);
    testing::run_and_stop(run_two_heartbeat_passes(leases, options, &logs));

    auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u);
    for (const auto& m : messages) {
        // Uptime from the lease's start; a slow machine may have crossed a second boundary.
        EXPECT_TRUE(m == "Resource Provider: Heartbeat for lease 7 (uptime: 100s, bytes: 1234)" ||
                    m == "Resource Provider: Heartbeat for lease 7 (uptime: 101s, bytes: 1234)")
            << m;
    }
}

TEST(GenerateHeartbeat, CountsTheLeaseAndReadsTheGpuLoad) {
    struct Case {
        std::string_view name;
        std::optional<std::string> nvidia;
        int status;
        std::uint8_t gpu_percent;
    };
    // The trimmed output must be one number that fits in a byte: 255 passes, and 256 gives 0
    // rather than being cut to its low bits. Two GPUs give two lines, which do not parse as one
    // number, so the load is 0 as well.
    const Case cases[] = {
        {"one GPU", " 37 \n", 0, 37},      {"the largest byte", "255\n", 0, 255},
        {"out of range", "256\n", 0, 0},   {"several GPUs", "37\n12\n", 0, 0},
        {"failing program", "37\n", 1, 0}, {"no program", std::nullopt, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeMachine machine(resource_testing::resource_fixtures / "workstation");
        if (c.nvidia) machine.command("nvidia-smi", *c.nvidia, c.status);
        ResourceProviderOptions options;
        options.probe = machine.options();
        options.cpu_sample_pause = 1ms;

        // The start lies far in the future, where a plain unsigned subtraction would wrap to a
        // huge uptime; 0 is expected instead. The count starts at 4 so that the increment can be
        // told from a reset.
        ActiveLease lease{"client", 70, 4'000'000'000'000ull, 99, 4};  // started in the future
        auto heartbeat =
            testing::run_task(generate_heartbeat(lease, "local_provider_hash", options));
        // The lease itself is changed, and the heartbeat's sequence is the count after the
        // increment: 4 becomes 5 in both.
        EXPECT_EQ(lease.heartbeats_sent, 5u);
        EXPECT_EQ(heartbeat.sequence, 5u);
        EXPECT_EQ(heartbeat.provider_hash, "local_provider_hash");
        EXPECT_EQ(heartbeat.aux_text, "");
        EXPECT_EQ(heartbeat.lease_ref, 70u);
        EXPECT_EQ(heartbeat.uptime_secs, 0u);
        EXPECT_EQ(heartbeat.bytes_served, 99u);
        // Rules out a zero or a time since boot without depending on the exact moment of the run.
        EXPECT_GT(heartbeat.timestamp, 1'600'000'000u);
        EXPECT_EQ(heartbeat.cpu_percent, 0);  // the fixture's counters stand still
        EXPECT_EQ(heartbeat.gpu_percent, c.gpu_percent);
        // The cases without the program have no recorded call to compare.
        if (c.nvidia) {
            EXPECT_EQ(machine.calls("nvidia-smi"),
                      "--query-gpu=utilization.gpu --format=csv,noheader,nounits\n");
        }
    }
}

}  // namespace
}  // namespace vesk::network
