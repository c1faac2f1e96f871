/*
 * Tests the service that makes a node an internet gateway while it has an upstream: its
 * announcements, the settlement of traffic, the loop that enters and leaves gateway mode, and the
 * link acceptor. All of it runs over FakeTransport, with probes and tunnel handler replaced
 * through GatewayOptions; two billing tests use the real handler. A scenario coroutine drives the
 * tasks and waits for conditions with eventually, then the test checks log lines and recorded
 * calls. Background tasks share the context, so scenarios end their links and wake waiting tasks
 * before it stops.
 */
#include "network/gateway/internet_gateway.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "mesh/transport.h"
#include "mesh/zmp.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeTransport;
using testing::LogCapture;
using testing::run_and_stop;
using testing::run_task;

// The length matters: the payload test expects 32 characters and computes every later offset from
// them.
const std::string node_identity = "0123456789abcdef0123456789abcdef";

// Polls `done` every millisecond; false when `limit` ran out first.
asio::awaitable<bool> eventually(std::function<bool()> done,
                                 std::chrono::milliseconds limit = 20000ms) {
    // The condition is looked at before the clock, so one that already holds gives true whatever
    // the limit. The sleep between looks hands the thread to the tasks that are being waited for.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) co_return false;
        co_await core::sleep_for(1ms);
    }
    co_return true;
}

// Wakes whatever still waits on the fake's queues, so that no suspended task keeps the
// transport alive once the context is gone.
asio::awaitable<void> release_waiters(std::shared_ptr<FakeTransport> transport) {
    // Closing the queues resumes the waiting tasks, and the short sleep gives them time to run to
    // their end before the caller finishes.
    transport->close_queues();
    co_await core::sleep_for(5ms);
}

// Every tunnel link task has ended: none is left parked when the test stops its context.
asio::awaitable<void> clients_ended(std::shared_ptr<InternetGatewayService> service) {
    auto clients = service->active_clients;
    auto none = [clients] { return clients->load() == 0; };
    // EXPECT rather than ASSERT: an ASSERT leaves with a plain return, which a coroutine may not
    // contain. A timeout is recorded as a failure and the scenario still goes on to its cleanup.
    EXPECT_TRUE(co_await eventually(none));
}

// Turns a plain value into an awaitable, the form in which the scripted probes have to answer. The
// value is a parameter by copy, so the coroutine frame owns it.
template <typename T>
asio::awaitable<T> ready(T value) {
    co_return value;
}

// Counts messages equal to the whole text. LogCapture::contains also accepts a part of a message,
// so it cannot replace this where the exact line matters.
std::size_t count_of(const LogCapture& logs, std::string_view message) {
    const auto messages = logs.messages();
    return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
}

// In order: latency, jitter, loss in permille, download, upload and time of measurement. Download
// comes before upload here, while the announce payload has them the other way round.
const QosMetrics measured{30, 4, 111, 50'000, 10'000, 1'700'000'123};

// Probes that follow a script: the n-th discovery answers script[n] (the last entry again once
// the script is used up); every measurement gives `measured`.
struct ScriptedProbes {
    // An empty optional stands for a discovery that finds no upstream. There must be at least one
    // entry by the time a discovery runs, since the index is clamped to size() - 1, which would
    // wrap for an empty script.
    std::vector<std::optional<UpstreamInterface>> script;
    // Both counters are shared because this struct is copied into coroutines and lambdas, and all
    // copies have to see the same progress.
    std::shared_ptr<std::size_t> discoveries = std::make_shared<std::size_t>(0);
    std::shared_ptr<std::size_t> measurements = std::make_shared<std::size_t>(0);

    GatewayProbes probes() const {
        GatewayProbes p;
        auto steps = script;
        auto n = discoveries;
        // With three entries, calls 0, 1 and 2 get their own entry and call 3 gets the last one
        // again. The lambda is a plain function and not a coroutine, so the count rises when the
        // probe is called and the captures are no longer needed once it has returned.
        p.discover = [steps, n] {
            const auto step = steps.at(std::min(*n, steps.size() - 1));
            ++*n;
            return ready(step);
        };
        auto m = measurements;
        p.probe_qos = [m] {
            ++*m;
            return ready(measured);
        };
        return p;
    }
    // Every scripted answer has been acted on once the loop asks again after the last.
    bool finished() const { return *discoveries > script.size(); }
};

// One call of the tunnel handler as the acceptor made it.
struct HandledLink {
    // `client` is the label used for billing and logs, while `peer` is the remote text of the
    // link. The acceptor tests check that the two are kept apart.
    std::string link_id, client, node_id, account, peer;
    std::uint64_t rate = 0;
    bool dev_mode = false;
    std::thread::id thread;  // where the link's task began
};

// A handler that records each call and serves the link until it ends.
struct RecordingHandler {
    // The mutex is needed because links may be served on several threads at once, as in the test
    // with four event loops.
    struct State {
        std::mutex mutex;
        std::vector<HandledLink> calls;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    // Static, with every argument by value, so the coroutine frame owns the state, the call and
    // the transport and does not depend on the handler object or on the lambda that started it.
    static asio::awaitable<void> serve(std::shared_ptr<State> state, HandledLink call,
                                       std::shared_ptr<mesh::MeshTransport> transport) {
        call.thread = std::this_thread::get_id();
        {
            // The lock covers just the push and is released before the first co_await. A coroutine
            // may resume on another thread, and a mutex must be unlocked by the thread that locked
            // it.
            std::scoped_lock lock(state->mutex);
            state->calls.push_back(call);
        }
        for (;;) {
            // Received data is thrown away. The loop is there to hold the link open until the
            // transport reports its end, which keeps it counted as an active client.
            auto block = co_await transport->link_receive(call.link_id);
            if (!block) co_return;
        }
    }

    TunnelClientHandler handler() const {
        auto s = state;
        return
            [s](std::string link_id, std::string client, std::string node_id, std::string account,
                std::shared_ptr<mesh::MeshTransport> transport, std::uint64_t rate, bool dev_mode,
                std::string peer) {
                // Filled by position in the struct's order, which is not the order of the
                // parameters: the peer arrives last but is stored before the rate. The thread id
                // stays empty here because serve sets it once the task really runs.
                HandledLink call{std::move(link_id), std::move(client), std::move(node_id),
                                 std::move(account), std::move(peer),   rate,
                                 dev_mode, {}};
                return serve(s, std::move(call), std::move(transport));
            };
    }
    // Returns a copy made under the lock, so a test can look at the calls while links are still
    // being served.
    std::vector<HandledLink> calls() const {
        std::scoped_lock lock(state->mutex);
        return state->calls;
    }
};

struct GatewayFixture {
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(node_identity);
    core::InternetGatewayConfig config;
    ScriptedProbes upstream;
    RecordingHandler handler;

    // Passes the configuration as it is at this moment, so a test has to change `config` before it
    // asks for the service.
    std::shared_ptr<InternetGatewayService> service() {
        return InternetGatewayService::create(config, transport);
    }
    GatewayOptions options() const {
        GatewayOptions o;
        // A check every millisecond gets through a script quickly. The periods of an hour keep the
        // repeating tasks from firing a second time during a test, so what is counted comes from
        // entering gateway mode itself. Tests that need repetition lower a single period.
        o.connectivity_check_interval = 1ms;
        o.announce_interval = 1h;
        o.settlement_interval = 1h;
        o.qos_refresh_interval = 1h;
        o.accept_retry_pause = 1ms;
        // probes() copies the script here, so it must be filled in before options() is called. The
        // counters remain shared with `upstream`.
        o.probes = upstream.probes();
        o.handler = handler.handler();
        return o;
    }
};

const UpstreamInterface eth0{"eth0", "192.0.2.7", 12};

// ---------------------------------------------------------------------------------------------
// Announcement

std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    // Little-endian, lowest byte first: the bytes 0x10 0x27 0 0 give 16 + 39 * 256 = 10,000. The
    // top byte is cast before its shift because a byte is promoted to a signed int, and a value of
    // 128 or more shifted by 24 does not fit in one.
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

TEST(GatewayAnnounce, DefaultConfigurationGivesThe88BytePayload) {
    auto transport = std::make_shared<FakeTransport>(node_identity);
    auto service = InternetGatewayService::create({}, transport);
    // Set by hand, since no probe runs in this test.
    service->qos->metrics = measured;
    const auto payload = run_task(service->build_announce());
    const Bytes bytes = payload.to_bytes();

    // The length of the id takes 8 bytes and the id 32, so the fixed fields begin at offset 40.
    // They take 48 bytes: upstream 4, rate 8, six fields of 4, loss 2, two single bytes, and 8 for
    // the time of measurement, of which the low half is compared.
    ASSERT_EQ(bytes.size(), 88u);
    EXPECT_EQ(bytes[0], 32);  // the node id's length, then its 32 characters
    EXPECT_EQ(core::as_text(ByteView(bytes).subspan(8, 32)), node_identity);
    EXPECT_EQ(u32_at(bytes, 40), 5u);   // upstream "unknown"
    EXPECT_EQ(u32_at(bytes, 44), 10u);  // rate, low half of the u64
    EXPECT_EQ(u32_at(bytes, 48), 0u);
    EXPECT_EQ(u32_at(bytes, 52), 0u);            // active clients
    EXPECT_EQ(u32_at(bytes, 56), 64u);           // max clients
    EXPECT_EQ(u32_at(bytes, 60), 10'000u);       // up
    EXPECT_EQ(u32_at(bytes, 64), 50'000u);       // down
    EXPECT_EQ(u32_at(bytes, 68), 30u);           // latency
    EXPECT_EQ(u32_at(bytes, 72), 4u);            // jitter
    EXPECT_EQ(bytes[76] | bytes[77] << 8, 111);  // loss
    EXPECT_EQ(bytes[78], 0);                     // reserved_a
    EXPECT_EQ(bytes[79], 255);                   // reserved_b
    EXPECT_EQ(u32_at(bytes, 80), 1'700'000'123u);
}

TEST(GatewayAnnounce, UpstreamTextIsComparedWholeIgnoringCase) {
    // The row with a leading space shows that the text is not trimmed. A word that is not in the
    // list gives Unknown instead of an error.
    const std::pair<std::string, mesh::UpstreamType> cases[] = {
        {"STARLINK", mesh::UpstreamType::Starlink}, {"Fiber", mesh::UpstreamType::Fiber},
        {"cable", mesh::UpstreamType::Cable},       {"LTE", mesh::UpstreamType::Lte},
        {"wifi", mesh::UpstreamType::Wifi},         {" starlink", mesh::UpstreamType::Unknown},
        {"satellite", mesh::UpstreamType::Unknown},
    };
    auto transport = std::make_shared<FakeTransport>(node_identity);
    for (const auto& [text, type] : cases) {
        SCOPED_TRACE(text);
        core::InternetGatewayConfig config;
        config.upstream_type = text;
        // The configuration goes in at creation, so each row needs a service of its own.
        auto service = InternetGatewayService::create(config, transport);
        EXPECT_EQ(run_task(service->build_announce()).upstream_type, type);
    }
}

asio::awaitable<void> announce_twice(std::shared_ptr<InternetGatewayService> service,
                                     std::shared_ptr<FakeTransport> transport) {
    using namespace asio::experimental::awaitable_operators;
    // In gateway mode the announcer goes on until it is stopped, so the wait is what ends the
    // pair: || cancels the side still running as soon as the other has finished.
    co_await (announce_task(service, 1ms, "vesk.gateway.internet") ||
              transport->wait_for_announces(2, 5000ms));
}

TEST(GatewayAnnounce, SendsAType8EnvelopeAndLogsFailures) {
    auto transport = std::make_shared<FakeTransport>(node_identity);
    (void)run_task(transport->register_destination("vesk.gateway.internet"));
    auto service = InternetGatewayService::create({}, transport);
    service->qos->metrics = measured;
    // Without this flag the announcer returns before its first announce, as
    // EndsWithoutAnnouncingOutsideGatewayMode checks.
    service->gateway_active->store(true);
    // Lets the first announce through and fails the second, so one run shows both log lines and
    // shows that a failure does not end the task with an error.
    transport->fail_nth(FakeTransport::Call::Announce, 2, mesh::TransportError::timeout());
    LogCapture logs;
    run_task(announce_twice(service, transport));

    const auto sent = transport->announces();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[0].to, "vesk.gateway.internet");
    const auto envelope = mesh::Envelope::from_bytes(sent[0].data).value();
    EXPECT_EQ(envelope.version, 1);
    EXPECT_EQ(envelope.message_type, mesh::MessageType::GatewayAnnounce);
    // Comparing with a payload built now works because nothing has changed the metrics or the
    // number of clients since the announce was sent.
    EXPECT_EQ(mesh::GatewayAnnouncePayload::from_bytes(envelope.payload).value(),
              run_task(service->build_announce()));
    // The loss of 111 permille is printed as 11.1%.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Gateway: Broadcast announce (30ms latency, 50000kbps down, 11.1% loss, 0 "
                  "clients, 10 $QUON/MB)",
                  "Gateway: Failed to broadcast announce: Transport timeout",
              }));
}

// Brings the fake's interface up once the announcer has said it waits, then waits for the
// first announce.
asio::awaitable<bool> online_once_waiting(std::shared_ptr<FakeTransport> transport,
                                          const LogCapture& logs) {
    // The deadline keeps a missing log line from hanging the run. The loop then ends anyway, and
    // the comparison of the log in the test reports what was missing.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!logs.contains("Gateway: No interface online yet; announcing as soon as one is") &&
           std::chrono::steady_clock::now() < deadline) {
        co_await core::sleep_for(1ms);
    }
    // Checked before the interface comes up, so that an announce sent while offline is noticed.
    EXPECT_TRUE(transport->announces().empty());
    transport->set_online(true);
    auto announced = co_await transport->wait_for_announces(1, 5000ms);
    co_return announced;
}

TEST(GatewayAnnounce, WaitsQuietlyForAnInterfaceAndAnnouncesAsSoonAsOneIsOnline) {
    auto transport = std::make_shared<FakeTransport>(node_identity);
    (void)run_task(transport->register_destination("vesk.gateway.internet"));
    // Must be offline before the announcer starts, otherwise the first announce would go out
    // without any wait.
    transport->set_online(false);
    auto service = InternetGatewayService::create({}, transport);
    service->qos->metrics = measured;
    service->gateway_active->store(true);
    LogCapture logs;
    using namespace asio::experimental::awaitable_operators;
    // An hour's period: only the wait for the interface can bring the announce.
    run_task(announce_task(service, 1h, "vesk.gateway.internet", nullptr, 10ms) ||
             online_once_waiting(transport, logs));
    EXPECT_EQ(transport->announces().size(), 1u);
    // The waiting line is expected once, however long the wait lasts.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Gateway: No interface online yet; announcing as soon as one is",
                  "Gateway: Broadcast announce (30ms latency, 50000kbps down, 11.1% loss, 0 "
                  "clients, 10 $QUON/MB)",
              }));
}

TEST(GatewayAnnounce, EndsWithoutAnnouncingOutsideGatewayMode) {
    auto transport = std::make_shared<FakeTransport>(node_identity);
    auto service = InternetGatewayService::create({}, transport);
    // gateway_active is false in a new service. run_task returns because the task ends by itself;
    // with a period of 1 ms, an announcer that ignored the flag would keep going.
    run_task(announce_task(service, 1ms, "vesk.gateway.internet"));
    EXPECT_TRUE(transport->announces().empty());
}

// ---------------------------------------------------------------------------------------------
// Settlement

TEST(Settlement, BillsWholeMebibytesAndResetsTheCounters) {
    SessionTable table;
    // The fields are client, bytes, rate per MiB, time of connection and time of the last
    // settlement. alpha has three whole MiB and 5 bytes, so it owes 3 * 10 = 30. beta is one byte
    // short of a MiB and owes nothing, but it had traffic and still gets its line. gamma had none
    // and gets no line.
    table.sessions["alpha"] = {"alpha", 3 * 1'048'576 + 5, 10, 100, 100};
    table.sessions["beta"] = {"beta", 1'048'575, 10, 200, 200};
    table.sessions["gamma"] = {"gamma", 0, 10, 300, 300};
    LogCapture logs;
    run_task(settle_sessions(table));

    // The total adds the bytes of both, 3,145,733 + 1,048,575 = 4,194,308. Its client count is the
    // number of sessions, so gamma is included although it has no line.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Gateway Settlement: Client alpha transferred 3145733 bytes, owes 30 $QUON",
                  "Gateway Settlement: Client beta transferred 1048575 bytes, owes 0 $QUON",
                  "Gateway Settlement: Total billing cycle: 4194308 bytes, 30 $QUON across 3 "
                  "clients",
              }));
    for (const auto& [key, session] : table.sessions) EXPECT_EQ(session.bytes_transferred, 0u);
    EXPECT_GT(table.sessions["alpha"].last_settled_at, 1'700'000'000u);
    EXPECT_GT(table.sessions["beta"].last_settled_at, 1'700'000'000u);
    EXPECT_EQ(table.sessions["gamma"].last_settled_at, 300u);  // not billed, not touched
    // Settling moves last_settled_at forward and leaves the time of connection alone.
    EXPECT_EQ(table.sessions["alpha"].connected_at, 100u);
}

TEST(Settlement, CarriesThePartOfAMebibyteNotYetBilledToTheNextPass) {
    // 0.9 MiB a pass: each pass bills the whole MiB that have gathered, as the invoices do.
    SessionTable table;
    table.sessions["slow"] = {"slow", 0, 10, 1, 1};
    const std::uint64_t slice = 943'718;
    LogCapture logs;
    for (int pass = 0; pass < 3; ++pass) {
        // The traffic comes in through the second argument: the bytes per link since the last
        // pass, then the links that have ended. Pass 1 has 943,718 bytes, less than a MiB, and
        // owes nothing. Pass 2 reaches 1,887,436, bills one MiB and carries 838,860. Pass 3
        // reaches 1,782,578, bills one more and carries 734,002.
        run_task(settle_sessions(table, TrafficTake{{{"slow", slice}}, {}}));
    }
    // Each line shows the bytes of its own pass, without the carried part. The first pass owes
    // nothing and therefore has no total line.
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Gateway Settlement: Client slow transferred 943718 bytes, owes 0 $QUON",
                  "Gateway Settlement: Client slow transferred 943718 bytes, owes 10 $QUON",
                  "Gateway Settlement: Total billing cycle: 943718 bytes, 10 $QUON across 1 "
                  "clients",
                  "Gateway Settlement: Client slow transferred 943718 bytes, owes 10 $QUON",
                  "Gateway Settlement: Total billing cycle: 943718 bytes, 10 $QUON across 1 "
                  "clients",
              }));
    // 2,831,154 bytes in all: two whole MiB billed, the rest still carried.
    EXPECT_EQ(table.sessions["slow"].unbilled_bytes, 3 * slice - 2 * 1'048'576);

    // A link that ended leaves with its pass, carried rest and all.
    run_task(settle_sessions(table, TrafficTake{{{"slow", 100}}, {"slow"}}));
    // The carried 734,002 bytes and the last 100 do not make a whole MiB, so the final line owes 0
    // and the rest is dropped with the session.
    EXPECT_TRUE(table.sessions.empty());
    EXPECT_TRUE(
        logs.contains("Gateway Settlement: Client slow transferred 100 bytes, owes 0 $QUON"));
}

TEST(Settlement, NothingOwedMeansNoSummaryAndNoTrafficNoLineAtAll) {
    SessionTable table;
    table.sessions["idle"] = {"idle", 0, 10, 1, 1};
    LogCapture logs;
    run_task(settle_sessions(table));
    EXPECT_TRUE(logs.messages().empty());

    // `idle` stays in the table for the second pass, so the exact list below also shows that it
    // gets no line next to a client that has one.
    table.sessions["small"] = {"small", 1'048'575, 10, 1, 1};
    run_task(settle_sessions(table));
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Gateway Settlement: Client small transferred 1048575 bytes, owes 0 $QUON"}));
}

// A link's traffic counted, then `ends` (the period's end or the node's stop) is cancelled long
// before the next pass would be due.
asio::awaitable<void> count_then_end(std::shared_ptr<InternetGatewayService> service,
                                     core::CancellationToken period_over,
                                     core::CancellationToken stop, core::CancellationToken ends) {
    using namespace asio::experimental::awaitable_operators;
    auto usage = std::make_shared<TunnelUsage>("link-9", 0);
    // The settlement reads its traffic from the tracked links, so the usage has to be registered
    // before any bytes can be billed.
    service->tunnels->track(usage);
    usage->bytes_to_client += 3 * 1'048'576;
    // The token is passed by value. Its copies share one state, so cancelling this one reaches the
    // settlement task. The lambda captures nothing, and so the coroutine does not depend on the
    // lambda object.
    auto ending = [](core::CancellationToken token) -> asio::awaitable<void> {
        co_await core::sleep_for(10ms);
        token.cancel();
    };
    // && waits for both sides, so the settlement task has to return by itself after the
    // cancellation. With a period of an hour, a pass within the test can only be the one made on
    // the way out.
    co_await (settlement_task(service, 1h, period_over, stop) && ending(ends));
    service->tunnels->untrack(usage);
}

TEST(Settlement, TheEndOfAPeriodAndACleanStopSettleWhatWasCounted) {
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "the node stops" : "the upstream went away");
        auto transport = std::make_shared<FakeTransport>(node_identity);
        core::InternetGatewayConfig config;
        config.quon_rate_per_mb = 10;
        auto service = InternetGatewayService::create(config, transport);
        service->gateway_active->store(true);
        LogCapture logs;
        core::CancellationToken period_over;
        core::CancellationToken stopped;
        // The last argument is one of the two tokens passed before it, chosen by the loop. Both
        // ways of ending must settle the same 3 MiB for 30.
        run_task(count_then_end(service, period_over, stopped, stop ? stopped : period_over));
        EXPECT_TRUE(logs.contains(
            "Gateway Settlement: Client link-9 transferred 3145728 bytes, owes 30 $QUON"));
    }
}

TEST(Settlement, AmountsSaturateInsteadOfWrapping) {
    SessionTable table;
    // The largest byte count holds 2^44 - 1 whole MiB. Multiplied by the largest rate, that does
    // not fit in 64 bits, so the amount must stop at the greatest value, 18446744073709551615.
    table.sessions["big"] = {"big", ~std::uint64_t{0}, ~std::uint64_t{0}, 1, 1};
    LogCapture logs;
    run_task(settle_sessions(table));
    EXPECT_TRUE(logs.contains("owes 18446744073709551615 $QUON"));
}

// ---------------------------------------------------------------------------------------------
// Service loop

asio::awaitable<void> run_script(std::shared_ptr<InternetGatewayService> service,
                                 GatewayOptions options, ScriptedProbes upstream) {
    using namespace asio::experimental::awaitable_operators;
    // Takes a copy of the probes; the shared counters inside it still follow the discoveries that
    // the service makes.
    auto done = [upstream] { return upstream.finished(); };
    // The service loop goes on probing, so the used-up script ends the pair and || cancels the
    // loop.
    co_await (run_gateway_service(service, std::move(options)) || eventually(done));
}

TEST(GatewayService, WithoutUpstreamItProbesAgainAndDoesNothingElse) {
    GatewayFixture f;
    // Three misses in a row must add nothing to the two starting lines, because leaving gateway
    // mode is reported only when it was on.
    f.upstream.script = {std::nullopt, std::nullopt, std::nullopt};
    auto service = f.service();
    LogCapture logs;
    run_and_stop(run_script(service, f.options(), f.upstream));

    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "Internet Gateway: Starting automatic mode selection...",
                  "Internet Gateway: Will probe all network interfaces (no default route "
                  "required)",
              }));
    EXPECT_TRUE(f.transport->registrations().empty());
    // Quality is measured on entering gateway mode, so without an upstream no measurement takes
    // place.
    EXPECT_EQ(*f.upstream.measurements, 0u);
    EXPECT_FALSE(service->gateway_active->load());
}

asio::awaitable<void> run_script_then_wait_for_announces(
    std::shared_ptr<InternetGatewayService> service, GatewayOptions options,
    ScriptedProbes upstream, std::shared_ptr<FakeTransport> transport, std::size_t announces) {
    // The script can be used up while the last announce is still on its way, so the scenario waits
    // for the expected number before it wakes the remaining tasks.
    co_await run_script(service, std::move(options), upstream);
    (void)co_await transport->wait_for_announces(announces, 5000ms);
    co_await release_waiters(transport);
}

TEST(GatewayService, FoundLostAndFoundAgainEntersGatewayModeTwice) {
    GatewayFixture f;
    // Step by step: nothing found, enter, unchanged, leave, still nothing, enter again. That makes
    // two entries and one exit, and neither the repeated hit nor the repeated miss may log or
    // start anything.
    f.upstream.script = {std::nullopt, eth0, eth0, std::nullopt, std::nullopt, eth0};
    auto service = f.service();
    LogCapture logs;
    run_and_stop(
        run_script_then_wait_for_announces(service, f.options(), f.upstream, f.transport, 2));

    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: Internet detected on eth0 (192.0.2.7) → "
                       "entering GATEWAY mode"),
              2u);
    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: No internet-capable interface found → "
                       "deactivating gateway mode"),
              1u);
    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: Registering Reticulum Destination: "
                       "vesk.gateway.internet"),
              2u);
    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: Listening for tunnel Links (DEV MODE — no "
                       "billing)..."),
              2u);
    ASSERT_EQ(f.transport->registrations().size(), 2u);
    EXPECT_EQ(f.transport->registrations()[0].key, "vesk.gateway.internet");
    // One measurement per entry; the refresh period of an hour adds none.
    EXPECT_EQ(*f.upstream.measurements, 2u);
    EXPECT_TRUE(service->gateway_active->load());
    EXPECT_EQ(service->qos->metrics, measured);
    // One announce at each entry, right away, with the figures measured on entry.
    const auto sent = f.transport->announces();
    // The second announce is the one decoded, which shows that the later entry also announces
    // measured figures and not the defaults.
    ASSERT_EQ(sent.size(), 2u);
    const auto envelope = mesh::Envelope::from_bytes(sent[1].data).value();
    const auto payload = mesh::GatewayAnnouncePayload::from_bytes(envelope.payload).value();
    EXPECT_EQ(payload.latency_ms, 30u);
    EXPECT_EQ(payload.measured_at, measured.measured_at);
}

// Once the flaps are over, the next announces come one interval apart, as from one announcer:
// the time they take is at least the intervals between them, however slow the machine.
asio::awaitable<void> announces_after_flaps(std::shared_ptr<InternetGatewayService> service,
                                            GatewayOptions options, ScriptedProbes upstream,
                                            std::shared_ptr<FakeTransport> transport,
                                            std::chrono::steady_clock::duration& took) {
    using namespace asio::experimental::awaitable_operators;
    // Captures by reference, which works because `watch` and the variables it uses stay in this
    // coroutine's frame until the co_await below has finished.
    auto watch = [&]() -> asio::awaitable<void> {
        auto done = [upstream] { return upstream.finished(); };
        EXPECT_TRUE(co_await eventually(done));
        // Counted only after the script is over, so that announces sent during the flaps do not
        // shorten the measured time.
        const auto before = transport->announces().size();
        const auto started = std::chrono::steady_clock::now();
        // The first of the four may come at once, so there are three full intervals between it and
        // the fourth. A leftover announcer would fill in some of the four and end the wait
        // earlier.
        EXPECT_TRUE(co_await transport->wait_for_announces(before + 4, 20000ms));
        took = std::chrono::steady_clock::now() - started;
    };
    co_await (run_gateway_service(service, std::move(options)) || watch());
    co_await release_waiters(transport);
}

TEST(GatewayService, UpstreamFlapsLeaveOneSetOfGatewayTasks) {
    GatewayFixture f;
    // Four hits with a miss between each pair, so gateway mode is entered four times and left
    // three times. Every exit has to end the tasks of its entry.
    f.upstream.script = {eth0, std::nullopt, eth0, std::nullopt, eth0, std::nullopt, eth0};
    auto service = f.service();
    auto options = f.options();
    options.announce_interval = 200ms;
    LogCapture logs;
    std::chrono::steady_clock::duration took{};
    run_and_stop(announces_after_flaps(service, options, f.upstream, f.transport, took));

    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: Internet detected on eth0 (192.0.2.7) → "
                       "entering GATEWAY mode"),
              4u);
    // Three intervals of 200 ms make at least 600 ms. It is a lower bound, so a slow machine
    // cannot make it fail.
    EXPECT_GE(took, 3 * options.announce_interval) << "more than one announcer";
}

TEST(GatewayService, AFailedRegistrationStartsNoTaskUntilTheUpstreamReturns) {
    GatewayFixture f;
    // The upstream stays up for the whole script, so there is one entry and one attempt to
    // register.
    f.upstream.script = {eth0, eth0, eth0};
    // Only the next call fails. A second attempt would go through and show up in the call counts
    // below.
    f.transport->fail_next(FakeTransport::Call::RegisterDestination,
                           mesh::TransportError::other("no identity"));
    auto service = f.service();
    LogCapture logs;
    run_and_stop(run_script(service, f.options(), f.upstream));

    EXPECT_EQ(count_of(logs,
                       "Failed to register gateway destination: Transport error: no "
                       "identity"),
              1u);
    EXPECT_EQ(f.transport->calls(FakeTransport::Call::RegisterDestination), 1u);
    EXPECT_EQ(f.transport->calls(FakeTransport::Call::AcceptLink), 0u);
    EXPECT_TRUE(f.transport->announces().empty());
    // The mode follows the upstream and not the registration, so the flag stays set although no
    // gateway task was started.
    EXPECT_TRUE(service->gateway_active->load());
}

// ---------------------------------------------------------------------------------------------
// Link acceptor

mesh::IncomingLink gateway_link(std::string id, std::string remote) {
    // Addressed to the gateway's own destination, since the acceptor does not hand over links for
    // any other.
    return {std::move(id), std::move(remote), std::string(gateway_destination_name)};
}

asio::awaitable<void> accept_scenario(GatewayFixture& f,
                                      std::shared_ptr<InternetGatewayService> service,
                                      GatewayOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // Spawned beside the scenario, since the acceptor keeps waiting for further links. The 7 is
    // the rate per MiB and false means that billing is on.
    core::spawn(executor, "acceptor", link_acceptor_task(service, 7, false, options));
    auto transport = f.transport;
    auto waiting = [transport] { return transport->calls(FakeTransport::Call::AcceptLink) >= 1; };
    EXPECT_TRUE(co_await eventually(waiting));
    // A link for another destination goes first. The acceptor has to pass over it and still take
    // the one behind it.
    f.transport->push_link({"ota-1", "flasher", "vesk.ota.server"});
    f.transport->push_link(gateway_link("link-1", "incoming"));
    auto handler = f.handler;
    // Waiting for the first link to be handled before pushing more makes sure that it is calls[0].
    auto one = [handler] { return handler.calls().size() == 1; };
    EXPECT_TRUE(co_await eventually(one));
    f.transport->push_link(gateway_link("link-2", "192.0.2.7"));
    f.transport->push_link(gateway_link("link-3", "incoming"));
    auto three = [handler] { return handler.calls().size() == 3; };
    EXPECT_TRUE(co_await eventually(three));
    // All three are still open here, because the recording handler holds each link until end_link
    // makes its receive fail.
    EXPECT_EQ(service->active_clients->load(), 3u);
    for (const char* id : {"link-1", "link-2", "link-3"}) f.transport->end_link(id);
    auto clients = service->active_clients;
    auto none = [clients] { return clients->load() == 0; };
    EXPECT_TRUE(co_await eventually(none));
    // The acceptor is still waiting for a link at this point, and closing the queues wakes it.
    co_await release_waiters(transport);
}

TEST(LinkAcceptor, HandsEachGatewayLinkToTheHandlerAndKeepsOneSessionPerLink) {
    GatewayFixture f;
    auto service = f.service();
    service->gateway_active->store(true);
    auto options = f.options();
    options.account_address = "5Account";
    LogCapture logs;
    run_and_stop(accept_scenario(f, service, options));

    const auto calls = f.handler.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].link_id, "link-1");
    EXPECT_EQ(calls[0].client, "link-1");  // the remote text is the same label for every link
    EXPECT_EQ(calls[0].node_id, node_identity);
    EXPECT_EQ(calls[0].account, "5Account");
    // The rate is the one passed to the acceptor task, which differs from the default of 10.
    EXPECT_EQ(calls[0].rate, 7u);
    EXPECT_FALSE(calls[0].dev_mode);
    EXPECT_EQ(calls[1].client, "link-2");
    EXPECT_EQ(calls[1].peer, "192.0.2.7");  // shares go by the peer the link came from
    EXPECT_EQ(calls[2].link_id, "link-3");
    for (const auto& c : calls) EXPECT_NE(c.link_id, "ota-1");  // not the gateway's link

    // Sessions outlive their links: all three have ended, but no settlement pass has run to remove
    // them.
    ASSERT_EQ(service->sessions->sessions.size(), 3u);
    const auto& first = service->sessions->sessions.at("link-1");
    EXPECT_EQ(first.client, "link-1");
    EXPECT_EQ(first.bytes_transferred, 0u);
    EXPECT_EQ(first.rate_per_mb, 7u);
    // A new session counts as settled at the moment it connects.
    EXPECT_EQ(first.connected_at, first.last_settled_at);
    EXPECT_GT(first.connected_at, 1'700'000'000u);

    EXPECT_EQ(count_of(logs, "Internet Gateway: Listening for incoming mesh tunnel Links..."), 1u);
    for (const char* id : {"link-1", "link-2", "link-3"}) {
        EXPECT_EQ(count_of(logs, fmt::format("Internet Gateway: Tunnel Link accepted from {}", id)),
                  1u);
    }
}

asio::awaitable<void> accept_after_error(GatewayFixture& f,
                                         std::shared_ptr<InternetGatewayService> service,
                                         GatewayOptions options) {
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "acceptor", link_acceptor_task(service, 10, true, options));
    auto transport = f.transport;
    // The second call shows that the acceptor came back after the error. The link is pushed only
    // then, so it is served by an acceptor that has already failed once.
    auto retried = [transport] { return transport->calls(FakeTransport::Call::AcceptLink) >= 2; };
    EXPECT_TRUE(co_await eventually(retried));
    f.transport->push_link(gateway_link("link-1", "incoming"));
    auto handler = f.handler;
    auto served = [handler] { return handler.calls().size() == 1; };
    EXPECT_TRUE(co_await eventually(served));
    f.transport->end_link("link-1");
    co_await release_waiters(transport);
}

TEST(LinkAcceptor, AnAcceptErrorIsLoggedAndTheAcceptorGoesOn) {
    GatewayFixture f;
    auto service = f.service();
    service->gateway_active->store(true);
    // Has to be set before the acceptor starts, so that its very first accept is the one that
    // fails.
    f.transport->fail_next(FakeTransport::Call::AcceptLink, mesh::TransportError::timeout());
    LogCapture logs;
    run_and_stop(accept_after_error(f, service, f.options()));

    EXPECT_EQ(count_of(logs, "Internet Gateway: Link accept error: Transport timeout"), 1u);
    EXPECT_EQ(count_of(logs,
                       "Internet Gateway: Listening for tunnel Links (DEV MODE — no "
                       "billing)..."),
              1u);
    ASSERT_EQ(f.handler.calls().size(), 1u);
    EXPECT_TRUE(f.handler.calls()[0].dev_mode);
}

// An ICMP packet of `size` bytes: the real handler counts it whole and forwards nothing.
Bytes icmp_packet(std::size_t size) {
    // Zero-filled, then two header fields are set, so `size` has to be at least 10.
    Bytes packet(size, 0);
    // IPv4 with a header of five 32-bit words, that is 20 bytes. Byte 9 holds the protocol, and 1
    // is ICMP.
    packet[0] = 0x45;
    packet[9] = 1;
    return packet;
}

Bytes tunnel_frame(std::uint64_t stream_id, mesh::GatewayTunnelCommand command) {
    return mesh::GatewayTunnelPayload{stream_id, std::move(command)}.to_bytes();
}

asio::awaitable<bool> logged(const LogCapture& logs, std::string text) {
    // The text is captured by copy, while the log is captured by reference and has to outlive the
    // wait.
    auto seen = [&logs, text] { return logs.contains(text); };
    auto done = co_await eventually(seen);
    co_return done;
}

// The bytes and the amount of every settlement line for `who` so far, added up.
struct Settled {
    std::uint64_t bytes = 0;
    std::uint64_t amount = 0;
    std::size_t lines = 0;
};
Settled settled(const LogCapture& logs, const std::string& who) {
    // The prefix runs on to " transferred ", so the name must match in full: link-1 does not pick
    // up lines for link-10.
    const std::string prefix = "Gateway Settlement: Client " + who + " transferred ";
    Settled sum;
    for (const auto& message : logs.messages()) {
        if (!message.starts_with(prefix)) continue;
        // stoull stops at the first character that is not a digit, so it reads 1200000 from
        // "1200000 bytes, owes". In the next line, 7 is the length of ", owes ", which puts the
        // start at the amount.
        sum.bytes += std::stoull(message.substr(prefix.size()));
        sum.amount += std::stoull(message.substr(message.find(", owes ") + 7));
        ++sum.lines;
    }
    return sum;
}

// The latest invoice sent on `link`, if any.
std::optional<mesh::BandwidthInvoice> last_invoice(const FakeTransport& transport,
                                                   const std::string& link) {
    std::optional<mesh::BandwidthInvoice> last;
    for (const auto& sent : transport.link_sends()) {
        if (sent.to != link) continue;
        // Other frames travel on the same link, and those that do not decode as an invoice are
        // passed over. A later invoice replaces an earlier one.
        if (auto invoice = mesh::BandwidthInvoice::from_bytes(sent.data)) last = *invoice;
    }
    return last;
}

// Frames of `packets` ICMP packets of `size` bytes each on `link`, then a refused Connect that
// is answered only once the packets before it were handled (and counted).
void send_counted_traffic(FakeTransport& transport, const std::string& link, std::size_t packets,
                          std::size_t size) {
    // The packets use stream 1 and the closing Connect stream 9, the number refused_connects looks
    // for. The two have to stay different, or answers could not be told apart.
    for (std::size_t i = 0; i < packets; ++i) {
        transport.push_link_data(link, tunnel_frame(1, mesh::TunnelIpPacket{icmp_packet(size)}));
    }
    transport.push_link_data(link, tunnel_frame(9, mesh::TunnelConnect{"10.0.0.1", 80}));
}

bool refused_connects(const FakeTransport& transport, const std::string& link, std::size_t n) {
    std::size_t seen = 0;
    for (const auto& sent : transport.link_sends()) {
        auto decoded = mesh::GatewayTunnelPayload::from_bytes(sent.data);
        if (sent.to == link && decoded && decoded->stream_id == 9) ++seen;
    }
    // At least n, so it also holds if it is polled late, after further answers have arrived.
    return seen >= n;
}

asio::awaitable<bool> invoiced(std::shared_ptr<FakeTransport> transport, std::string link,
                               std::uint64_t total) {
    // An invoice states the bytes of the link since its start, so `total` is a running sum and not
    // the size of the last slice. The captures are copies, so the check does not depend on the
    // caller's variables.
    auto stated = [transport, link, total] {
        auto invoice = last_invoice(*transport, link);
        return invoice && invoice->total_bytes == total;
    };
    auto done = co_await eventually(stated);
    co_return done;
}

// Two clients at once over links that the real transport labels alike, "incoming".
asio::awaitable<void> bill_real_links(GatewayFixture& f,
                                      std::shared_ptr<InternetGatewayService> service,
                                      GatewayOptions options, LogCapture& logs) {
    auto executor = co_await asio::this_coro::executor;
    auto transport = f.transport;
    core::spawn(executor, "acceptor", link_acceptor_task(service, 10, false, options));
    f.transport->push_link(gateway_link("link-1", "incoming"));
    f.transport->push_link(gateway_link("link-2", "192.0.2.7"));
    // 2 * 600,000 = 1,200,000 bytes on link-1 and 3 * 700,000 = 2,100,000 on link-2.
    send_counted_traffic(*f.transport, "link-1", 2, 600'000);
    send_counted_traffic(*f.transport, "link-2", 3, 700'000);
    auto counted = [transport] {
        return refused_connects(*transport, "link-1", 1) &&
               refused_connects(*transport, "link-2", 1);
    };
    EXPECT_TRUE(co_await eventually(counted));

    // Started only after both clients' traffic has been counted, so the first pass sees the full
    // amounts and bills both together. An earlier start could split them over several passes, and
    // the exact lines would not appear.
    core::spawn(executor, "settlement", settlement_task(service, 10ms));
    // Passes without traffic write no line, so each count stays at one until more data is sent.
    auto both = [&logs] {
        return settled(logs, "link-1").lines == 1 && settled(logs, "link-2").lines == 1;
    };
    EXPECT_TRUE(co_await eventually(both));

    // A second slice on link-1 is billed at a later pass, with what the first left short of a
    // MiB; then the link ends and its session goes with the pass after.
    send_counted_traffic(*f.transport, "link-1", 1, 1'000'000);
    // The first pass left 1,200,000 - 1,048,576 = 151,424 bytes unbilled. With the new 1,000,000
    // they come to one more whole MiB, so link-1 owes 20 in the end. Waiting for the invoice makes
    // sure that the slice has been counted before the link ends.
    EXPECT_TRUE(co_await invoiced(transport, "link-1", 2'200'000));
    EXPECT_TRUE(co_await invoiced(transport, "link-2", 2'100'000));
    f.transport->end_link("link-1");
    auto sessions = service->sessions;
    // link-2 is still open, so its session must stay while the ended one goes.
    auto dropped = [sessions] {
        return !sessions->sessions.contains("link-1") && sessions->sessions.contains("link-2");
    };
    EXPECT_TRUE(co_await eventually(dropped));
    f.transport->end_link("link-2");
    co_await clients_ended(service);
    co_await release_waiters(f.transport);
}

TEST(Settlement, BillsEachOfTwoClientsOnItsOwnLineAsMuchAsItsInvoices) {
    GatewayFixture f;
    TunnelOptions tunnel;
    tunnel.invoice_interval = 10ms;
    auto service = InternetGatewayService::create(f.config, f.transport, tunnel);
    service->gateway_active->store(true);
    auto options = f.options();
    options.handler = nullptr;  // the real tunnel handler
    LogCapture logs;
    run_and_stop(bill_real_links(f, service, options, logs));

    EXPECT_EQ(count_of(logs,
                       "Gateway Settlement: Client link-1 transferred 1200000 bytes, owes "
                       "10 $QUON"),
              1u);
    EXPECT_EQ(count_of(logs,
                       "Gateway Settlement: Client link-2 transferred 2100000 bytes, owes "
                       "20 $QUON"),
              1u);
    // Both clients in one pass: 1,200,000 + 2,100,000 bytes, and 10 + 20 for them.
    EXPECT_EQ(count_of(logs,
                       "Gateway Settlement: Total billing cycle: 3300000 bytes, 30 $QUON "
                       "across 2 clients"),
              1u);
    EXPECT_EQ(count_of(logs, "Internet Gateway: Tunnel Link accepted from link-1"), 1u);
    EXPECT_EQ(count_of(logs, "[Gateway] Client connected: link-2"), 1u);
    for (const std::string link : {"link-1", "link-2"}) {
        SCOPED_TRACE(link);
        const auto invoice = last_invoice(*f.transport, link);
        ASSERT_TRUE(invoice);
        const auto billed = settled(logs, link);
        // Settlement and invoices reach their figures separately, one by adding up passes and the
        // other from the link's running total. Equal sums show that carrying the rest loses
        // nothing and bills nothing twice.
        EXPECT_EQ(billed.bytes, invoice->total_bytes);
        EXPECT_EQ(billed.amount, invoice->amount);
    }
}

asio::awaitable<void> serve_in_development_mode(GatewayFixture& f,
                                                std::shared_ptr<InternetGatewayService> service,
                                                GatewayOptions options, LogCapture& logs) {
    auto executor = co_await asio::this_coro::executor;
    auto transport = f.transport;
    core::spawn(executor, "acceptor", link_acceptor_task(service, 10, true, options));
    // A pass every millisecond gives the settlement many chances to bill while traffic arrives and
    // after the link has ended.
    core::spawn(executor, "settlement", settlement_task(service, 1ms));
    f.transport->push_link(gateway_link("link-1", "incoming"));
    send_counted_traffic(*f.transport, "link-1", 3, 700'000);
    auto counted = [transport] { return refused_connects(*transport, "link-1", 1); };
    EXPECT_TRUE(co_await eventually(counted));
    f.transport->end_link("link-1");
    // The traffic is still counted in this mode, 3 * 700,000 = 2,100,000 bytes; it is just not
    // charged.
    EXPECT_TRUE(
        co_await logged(logs, "[Gateway] Client link-1 session ended: 2100000 bytes total"));
    // Passes that run after the link's end, and so after all of its traffic.
    auto sessions = service->sessions;
    // An empty table shows that a pass has run after the link's end. Without this wait, the
    // missing settlement lines could simply mean that no pass had come yet.
    auto gone = [sessions] { return sessions->sessions.empty(); };
    EXPECT_TRUE(co_await eventually(gone));
    co_await clients_ended(service);
    co_await release_waiters(f.transport);
}

TEST(Settlement, DevelopmentModeBillsNothing) {
    GatewayFixture f;
    f.config.dev_mode = true;
    TunnelOptions tunnel;
    tunnel.invoice_interval = 1ms;
    auto service = InternetGatewayService::create(f.config, f.transport, tunnel);
    service->gateway_active->store(true);
    auto options = f.options();
    options.handler = nullptr;
    LogCapture logs;
    run_and_stop(serve_in_development_mode(f, service, options, logs));

    EXPECT_EQ(count_of(logs, "[Gateway] Client connected: link-1 (DEV MODE — no billing)"), 1u);
    // Every message is looked at, since a single settlement line of any kind would mean that
    // billing took place.
    for (const auto& message : logs.messages()) {
        EXPECT_FALSE(message.starts_with("Gateway Settlement:")) << message;
    }
    EXPECT_FALSE(last_invoice(*f.transport, "link-1"));
}

// Links accepted by an acceptor that runs, as the node runs it, on a strand of one loop of a
// runtime with several.
asio::awaitable<void> accept_many_links(GatewayFixture& f,
                                        std::shared_ptr<InternetGatewayService> service) {
    auto executor = co_await asio::this_coro::executor;
    core::CancellationToken period_over;
    core::spawn(executor, "acceptor",
                link_acceptor_task(service, 10, true, f.options(), period_over));
    // Sixteen links, so that a spread over four loops shows clearly in the recorded thread ids.
    for (int i = 0; i < 16; ++i) {
        f.transport->push_link(gateway_link("link-" + std::to_string(i), "incoming"));
    }
    auto handler = f.handler;
    auto all = [handler] { return handler.calls().size() == 16; };
    EXPECT_TRUE(co_await eventually(all));
    for (int i = 0; i < 16; ++i) f.transport->end_link("link-" + std::to_string(i));
    // Ends the acceptor through its token. After that the scenario waits until no client is
    // counted, so that no link task is left when the runtime goes.
    period_over.cancel();
    co_await clients_ended(service);
}

TEST(LinkAcceptor, SpreadsLinksOverTheEventLoops) {
    GatewayFixture f;
    auto service = f.service();
    service->gateway_active->store(true);
    // Declared after the fixture and the service, so it is destroyed before them and its threads
    // cannot touch them too late.
    core::Runtime runtime{4};
    auto done = asio::co_spawn(runtime.executor(), accept_many_links(f, service), asio::use_future);
    // Waiting with a limit first turns a hang into a failed test after 60 seconds. get() then
    // passes on any exception thrown in the scenario.
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    done.get();
    std::set<std::thread::id> threads;
    for (const auto& call : f.handler.calls()) threads.insert(call.thread);
    // More than one thread is enough. How evenly the links are spread depends on the runtime and
    // is not checked.
    EXPECT_GT(threads.size(), 1u) << "every link on one core";
}

TEST(LinkAcceptor, EndsOutsideGatewayModeWithoutAccepting) {
    GatewayFixture f;
    auto service = f.service();
    // The flag is still false, so the task has to return before its first accept. If it went on to
    // wait for a link, run_task would not come back.
    run_task(link_acceptor_task(service, 10, true, f.options()));
    EXPECT_EQ(f.transport->calls(FakeTransport::Call::AcceptLink), 0u);
}

}  // namespace
}  // namespace vesk::network
