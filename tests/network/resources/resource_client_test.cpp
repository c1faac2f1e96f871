/*
 * Runs the resource client as a coroutine against a fake transport and checks what it takes from
 * the packet queue, what it stores in its table and what it logs. A Client value holds the shared
 * pieces, and a test passes a pointer to it to a scenario coroutine. That coroutine starts the
 * client, pushes packets, polls until the effect shows and closes the queues as its last step;
 * exact log comparisons follow once the run has ended. The summary test needs no transport: it
 * fills a table directly and logs it once.
 */
#include "network/resources/resource_client.h"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "mesh/transport.h"
#include "network/resources/resource_test_support.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::ResourceType;
using resource_testing::eventually;
using resource_testing::offer;
using testing::FakeTransport;

const std::string target = "INFO vesk_node::network::resource_client: ";
// Tests that compare the whole log copy these two lines and append what they expect after them, so
// an extra or missing line fails the comparison.
const std::vector<std::string> start_lines{
    target + "Resource Client: Starting resource discovery service...",
    target + "Resource Client: Listening for resource announcements on mesh...",
};

// Returns serialized bytes rather than an Envelope, so the client has to parse what it receives
// just as it would from a real link.
Bytes envelope(mesh::MessageType type, Bytes payload) {
    return mesh::Envelope{1, type, std::move(payload)}.to_bytes();
}

mesh::IncomingPacket packet(Bytes data) { return {std::move(data), "serial:/dev/ttyUSB0", 115200}; }

// A client on a fake transport, its table on a clock the test sets, loops that stay quiet
// unless a test shortens them, and its log lines.
struct Client {
    // Declared first, so it is built before and destroyed after the other members, and nothing
    // they log is missed.
    testing::LogCapture logs{core::LogLevel::Info};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    // Shared and atomic because the table's clock function keeps its own reference to it while a
    // test moves the time forward.
    std::shared_ptr<std::atomic<std::uint64_t>> now =
        std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
    ResourceClientOptions options;

    // One hour is far longer than a test runs, so by default no prune or summary line can slip
    // into an exact log comparison, and after the queues close the receive loop logs once and then
    // rests.
    Client() {
        options.prune_period = 1h;
        options.summary_period = 1h;
        options.retry_pause = 1h;
        // The lambda copies the shared pointer instead of capturing this, so the clock stays valid
        // for as long as the table does.
        options.table = std::make_shared<ResourceTable>([now = now] { return now->load(); });
    }

    // What the client logged before the test closed the queues under it.
    std::vector<std::string> lines() const {
        auto out = logs.lines();
        // Only trailing lines are removed, so the same message in the middle of a run would still
        // show up. It is a loop because a short retry pause, such as the 50 ms one below, can log
        // the message several times before the context stops.
        while (!out.empty() && out.back().ends_with("Internal channel closed. Retrying...")) {
            out.pop_back();
        }
        return out;
    }
};

// Starts the client and waits until it has asked for its first packet, so its claim on
// resource announcements is in place.
asio::awaitable<void> start_client(Client* client) {
    auto executor = co_await asio::this_coro::executor;
    // Spawned, not awaited, because the client keeps running while the scenario goes on. The
    // Client must outlive the run, since this coroutine and its lambda hold a plain pointer to it.
    core::spawn(executor, "resource client",
                start_resource_client(client->transport, client->options));
    auto asked = [client] {
        return client->transport->calls(FakeTransport::Call::ReceivePacket) > 0;
    };
    auto ready = co_await eventually(asked);
    // EXPECT rather than ASSERT throughout the coroutines: a fatal assertion expands to a plain
    // return, which a coroutine does not allow.
    EXPECT_TRUE(ready);
}

// Wakes the receive loop out of the fake's queue, where a parked waiter would outlive the
// context and keep its frame; the loop then rests in its retry pause, which goes with the
// context.
asio::awaitable<void> stop_client(Client* client) {
    client->transport->close_queues();
    auto woke = [client] { return client->logs.contains("Internal channel closed"); };
    auto done = co_await eventually(woke);
    EXPECT_TRUE(done);
}

// Polls because len() has to be awaited, which the plain predicates given to eventually cannot do.
// The count must match exactly, so a table that has overshot it gives false after 5000 tries, at
// least five seconds. The length is read before the first sleep, so a table that already matches
// returns without a delay.
asio::awaitable<bool> wait_for_entries(ResourceTable* table, std::size_t count) {
    for (int i = 0; i < 5000; ++i) {
        auto n = co_await table->len();
        if (n == count) co_return true;
        co_await core::sleep_for(1ms);
    }
    co_return false;
}

// The first packet the default consumer (the envelope listener) would take, if one waits.
asio::awaitable<std::optional<Bytes>> listener_takes(FakeTransport* transport) {
    auto receiving = transport->receive_packet();
    auto got = co_await core::with_timeout(1s, std::move(receiving));
    // A timeout and a failed receive both become nullopt, which equals no expected packet, so a
    // packet lost to the client shows as a failed comparison instead of a hang.
    if (!got || !*got) co_return std::nullopt;
    co_return (*got)->data;
}

// The vector is taken by value so that it lives in the coroutine frame across the suspensions.
asio::awaitable<void> announcements_only(Client* client, std::vector<Bytes> others) {
    co_await start_client(client);
    for (const auto& other : others) client->transport->push_packet(packet(other));
    // Pushed behind the others, so the client has to get its announcement past packets it must
    // leave alone. Waiting for it to be stored before draining ensures that the listener cannot
    // pick it up in place of the client.
    client->transport->push_packet(
        packet(envelope(mesh::MessageType::ResourceAnnounce, offer("gpu-1").to_bytes())));
    auto stored = co_await wait_for_entries(client->options.table.get(), 1);
    EXPECT_TRUE(stored);
    for (const auto& other : others) {
        auto taken = co_await listener_takes(client->transport.get());
        EXPECT_EQ(taken, other);  // in order, none of them lost to the client
    }
    co_await stop_client(client);
}

TEST(ResourceClient, TakesResourceAnnouncementsAndLeavesEveryOtherPacket) {
    Client client;
    const std::vector<Bytes> others{
        envelope(mesh::MessageType::SyncState, mesh::SyncStatePayload{"peer", {}}.to_bytes()),
        Bytes{0x01, 0x09},  // too short for an envelope header
        envelope(mesh::MessageType::GatewayAnnounce, mesh::GatewayAnnouncePayload{}.to_bytes()),
        envelope(mesh::MessageType::Proof, mesh::ZMPProofPayload{}.to_bytes()),
    };
    // run_and_stop ends the context although the client's loops have not returned; run_task is for
    // coroutines that finish by themselves.
    testing::run_and_stop(announcements_only(&client, others));

    auto expected = start_lines;
    // The comparison covers the whole log, so it also shows that the four other packets caused no
    // line.
    expected.push_back(target +
                       "Resource discovered: gpu-1 (Compute, 8 cores, 16000MB RAM, 50 $QUON/hr, "
                       "score: 237)");
    EXPECT_EQ(client.lines(), expected);
}

asio::awaitable<void> bad_then_good(Client* client, std::vector<Bytes> bad) {
    co_await start_client(client);
    for (const auto& payload : bad) {
        client->transport->push_packet(
            packet(envelope(mesh::MessageType::ResourceAnnounce, payload)));
    }
    // Handled in order: once this one is stored, every bad one before it has been seen.
    client->transport->push_packet(
        packet(envelope(mesh::MessageType::ResourceAnnounce,
                        offer("port-1", ResourceType::NetworkPort).to_bytes())));
    auto stored = co_await wait_for_entries(client->options.table.get(), 1);
    EXPECT_TRUE(stored);
    // A count of 1 could also come from a bad offer that was stored by mistake. The lookup by a
    // type that only the good offer was given tells the two apart.
    auto listed = co_await client->options.table->find_by_type(ResourceType::NetworkPort);
    EXPECT_EQ(listed.size(), 1u);
    // A failed EXPECT does not stop the coroutine, so the index needs its own guard.
    if (!listed.empty()) {
        EXPECT_EQ(listed[0].resource_id, "port-1");
    }
    co_await stop_client(client);
}

TEST(ResourceClient, DropsAnnouncementsThatDoNotDecodeWithoutALine) {
    const Bytes good = offer("x").to_bytes();
    // Writes the value in little-endian order into a copy, so good stays intact for the next
    // variant. The type sits at offset 9, after the id's 8-byte length and its single character.
    auto set_u32 = [](Bytes bytes, std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        return bytes;
    };
    // From the end: reserved_b, reserved_a, the u64 hint, the empty note's u64 length, two
    // u32 lease counts, then the `available` byte.
    Bytes bad_boolean = good;
    // 1 + 1 + 8 + 8 + 8 = 26 bytes follow the flag, so it sits at size - 27. The value 2 is
    // neither false nor true.
    bad_boolean[good.size() - 27] = 2;
    Bytes truncated(good.begin(), good.end() - 1);

    Client client;
    testing::run_and_stop(bad_then_good(
        &client, {
                     set_u32(good, 8 + 1, 7),  // resource type index 7 (after the 1-byte id "x")
                     bad_boolean,
                     truncated,
                     offer("\xff\xfe").to_bytes(),  // an id that is not UTF-8
                     Bytes{},
                 }));

    auto expected = start_lines;
    expected.push_back(target +
                       "Resource discovered: port-1 (Network Port, 8 cores, 16000MB RAM, 50 "
                       "$QUON/hr, score: 237)");
    EXPECT_EQ(client.lines(), expected);
}

asio::awaitable<void> fail_once_then_wait(Client* client,
                                          std::chrono::steady_clock::duration* gap) {
    // Taken before the client starts, so the gap includes start-up time. It can therefore prove a
    // minimum pause but says nothing about a maximum.
    const auto started = std::chrono::steady_clock::now();
    co_await start_client(client);
    auto retried = [client] {
        // The first call is the one that fails, so a second call means the loop has come out of
        // its pause and is asking again.
        return client->transport->calls(FakeTransport::Call::ReceivePacket) >= 2;
    };
    auto done = co_await eventually(retried);
    EXPECT_TRUE(done);
    *gap = std::chrono::steady_clock::now() - started;
    co_await stop_client(client);
}

TEST(ResourceClient, PausesAfterAReceiveErrorAndGoesOn) {
    Client client;
    client.options.retry_pause = 50ms;
    // Set before the client starts, so that its very first receive meets the error.
    client.transport->fail_next(FakeTransport::Call::ReceivePacket,
                                mesh::TransportError::other("queue broke"));
    std::chrono::steady_clock::duration gap{};
    testing::run_and_stop(fail_once_then_wait(&client, &gap));

    EXPECT_GE(gap, 50ms);
    auto lines = client.lines();
    // Two start lines and the error; the lines from closing the queues have been stripped. The
    // size is asserted because the next check reads index 2.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2],
              "WARN vesk_node::network::resource_client: Resource Client: Receive error: "
              "Transport error: queue broke. Retrying...");
}

asio::awaitable<void> hear_then_fall_silent(Client* client) {
    const auto* logs = &client->logs;
    co_await start_client(client);
    client->transport->push_packet(
        packet(envelope(mesh::MessageType::ResourceAnnounce, offer("cpu-9").to_bytes())));
    auto stored = co_await wait_for_entries(client->options.table.get(), 1);
    EXPECT_TRUE(stored);
    // The summary has to be seen before the clock moves, because the offer it counts is gone
    // afterwards.
    auto summarised = [logs] {
        return logs->contains("Resource Client: 1 resource providers discovered on mesh");
    };
    auto summary = co_await eventually(summarised);
    EXPECT_TRUE(summary);

    *client->now += 600;
    auto expired = [logs] { return logs->contains("Resource Client: Provider cpu-9 expired"); };
    auto gone = co_await eventually(expired);
    EXPECT_TRUE(gone);
    auto emptied = co_await wait_for_entries(client->options.table.get(), 0);
    EXPECT_TRUE(emptied);
    co_await stop_client(client);
}

// The checks sit in the coroutine and look for single messages, since the number of summaries
// logged depends on timing.
TEST(ResourceClient, ItsLoopsSummariseAndExpireOffers) {
    Client client;
    client.options.prune_period = 5ms;
    client.options.summary_period = 5ms;
    testing::run_and_stop(hear_then_fall_silent(&client));
}

// Fills a table and writes one summary.
asio::awaitable<void> summarise(std::vector<mesh::ResourceAnnouncePayload> offers) {
    ResourceTable table;
    for (const auto& o : offers) co_await table.update_from_announce(o, 50, true);
    co_await log_resource_summary(table);
}

// Adding an offer logs a discovery line too, and those lines are filtered out so that just the
// summary remains. It uses messages(), which leaves out the level and target prefix.
std::vector<std::string> summary_of(std::vector<mesh::ResourceAnnouncePayload> offers) {
    testing::LogCapture logs(core::LogLevel::Info);
    testing::run_task(summarise(std::move(offers)));
    std::vector<std::string> out;
    for (const auto& m : logs.messages()) {
        if (!m.starts_with("Resource discovered")) out.push_back(m);
    }
    return out;
}

TEST(LogResourceSummary, ListsTheThreeBestOfEachTypeInAFixedTypeOrder) {
    EXPECT_TRUE(summary_of({}).empty());
    // The port is counted in the heading but gets no section of its own.
    EXPECT_EQ(summary_of({offer("port", ResourceType::NetworkPort)}),
              std::vector<std::string>{"Resource Client: 1 resource providers discovered on mesh"});

    // A lower score ranks higher, and here it grows by 35 for each 100 of hourly rate: 220 at 0,
    // 255 at 100, 290 at 200. The offers go in unsorted, so c-0 must be moved up from fourth
    // place, while c-300 and c-400 are counted among the five but not listed. Docker comes before
    // Bare Metal although metal was added first, and the heading's 8 exceeds the 7 in the sections
    // because of the port.
    EXPECT_EQ(summary_of({
                  offer("c-300", ResourceType::Compute, 300),  // score 325
                  offer("c-100", ResourceType::Compute, 100),  // score 255
                  offer("c-400", ResourceType::Compute, 400),
                  offer("c-0", ResourceType::Compute, 0),  // score 220
                  offer("c-200", ResourceType::Compute, 200),
                  offer("metal", ResourceType::BareMetal, 0),
                  offer("box", ResourceType::Docker, 0),
                  offer("port", ResourceType::NetworkPort, 0),
              }),
              (std::vector<std::string>{
                  "Resource Client: 8 resource providers discovered on mesh",
                  "  Compute providers: 5",
                  "    #1 c-0 | 8 cores | 16000MB RAM | 0 $QUON/hr | score=220",
                  "    #2 c-100 | 8 cores | 16000MB RAM | 100 $QUON/hr | score=255",
                  "    #3 c-200 | 8 cores | 16000MB RAM | 200 $QUON/hr | score=290",
                  "  Docker providers: 1",
                  "    #1 box | 8 cores | 16000MB RAM | 0 $QUON/hr | score=220",
                  "  Bare Metal providers: 1",
                  "    #1 metal | 8 cores | 16000MB RAM | 0 $QUON/hr | score=220",
              }));
}

}  // namespace
}  // namespace vesk::network
