/*
 * Checks hash text parsing, error texts and message type extraction with plain calls, then drives
 * a fake transport through coroutines that a test runs to completion with run_task. In the
 * concurrent scenarios, receiver tasks spawned on the scenario's own executor append strings to a
 * shared, locked list, while the scenario injects packets, links or link data. Short sleeps after
 * a spawn let a receiver begin waiting before anything arrives, and a bounded poll waits for the
 * expected number of results. The list is then compared as it stands where order matters, and
 * sorted first where tasks may finish in either order.
 */
#include "mesh/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/fake_transport.h"
#include "support/run_task.h"

namespace vesk::mesh {
namespace {

namespace asio = boost::asio;
using testing::FakeTransport;
using testing::run_task;

TEST(HashText, AcceptsThirtyTwoLeadingHexDigitsOnly) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // Accepted texts start with 32 hex digits: 16 'a' plus 16 'F' is exactly enough, and "zz"
    // after 32 zeros is not looked at. The two non-hex cases put 'g' in the last and the first
    // position, so both halves of a byte's digit pair are checked.
    const Case cases[] = {
        {"either case", std::string(16, 'a') + std::string(16, 'F'), true},
        {"text after the digits is ignored", std::string(32, '0') + "zz", true},
        {"one digit short", std::string(31, 'a'), false},
        {"non-hex digit", std::string(31, 'a') + "g", false},
        {"non-hex digit in the high nibble", "g" + std::string(31, 'a'), false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_hash_text(c.text).has_value(), c.accepted);
    }
}

TEST(HashText, UpperCaseGivesTheSameHashAndOutputIsLowerCase) {
    const auto lower = parse_hash_text("00112233445566778899aabbccddeeff");
    const auto upper = parse_hash_text("00112233445566778899AABBCCDDEEFF trailing");
    ASSERT_TRUE(lower && upper);
    EXPECT_EQ(*lower, *upper);
    // The first digit pair becomes byte 0 and the last pair byte 15, so the text order is the byte
    // order.
    EXPECT_EQ((*lower)[0], 0x00);
    EXPECT_EQ((*lower)[15], 0xff);
    EXPECT_EQ(hash_text(*upper), "00112233445566778899aabbccddeeff");
}

TEST(TransportError, DisplayTexts) {
    EXPECT_EQ(TransportError::no_route("ab").message(), "No route to ab");
    EXPECT_EQ(TransportError::link_failed("peer gone").message(), "Link failed: peer gone");
    EXPECT_EQ(TransportError::timeout().message(), "Transport timeout");
    EXPECT_EQ(TransportError::channel_closed().message(), "Internal channel closed");
    EXPECT_EQ(TransportError::other("Invalid hash: x").message(),
              "Transport error: Invalid hash: x");
}

// Builds the smallest complete header, 13 bytes: one version byte, four type bytes with the lowest
// first, and an eight-byte payload length of zero. Setting only the lowest type byte limits this
// helper to types 0 to 255.
Bytes envelope_of_type(std::uint8_t type) {
    Bytes bytes{1, type, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return bytes;
}

TEST(EnvelopeMessageType, ReadsTheLittleEndianTypeOfACompleteHeader) {
    EXPECT_EQ(envelope_message_type(envelope_of_type(9)), 9u);
    // Four different type bytes expose a wrong byte order: 01 02 03 04 must read as 0x04030201.
    // The envelopes with a one-byte type also show order, but not whether the middle bytes are
    // placed correctly.
    Bytes wide{1, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(envelope_message_type(wide), 0x04030201u);
    // Twelve bytes already hold the type field, yet the header is one byte short, so no type may
    // be reported.
    EXPECT_FALSE(envelope_message_type(Bytes(12, 0)).has_value());
}

// Polls `done` every millisecond for at most a second; the tasks under test run meanwhile.
template <typename Done>
asio::awaitable<bool> eventually(Done done) {
    for (int i = 0; i < 1000 && !done(); ++i)
        co_await core::sleep_for(std::chrono::milliseconds(1));
    // Asks once more, so a condition that became true during the last sleep still counts. Callers
    // here ignore the result: a timeout shows up as missing entries in the final comparison
    // instead of a hang.
    co_return done();
}

// Results written by spawned tasks; the test reads them once the tasks are done.
struct Received {
    std::mutex mutex;
    std::vector<std::string> items;
    void add(std::string item) {
        // Each access through add and size takes the lock, because a spawned task may append while
        // the scenario polls the size.
        std::scoped_lock lock(mutex);
        items.push_back(std::move(item));
    }
    std::size_t size() {
        std::scoped_lock lock(mutex);
        return items.size();
    }
};

// The parameters are taken by value because the coroutine is spawned and runs on after the
// spawning statement has ended. References to temporaries such as the empty filter or the label
// would dangle at the first resumption.
asio::awaitable<void> receive_packets(std::shared_ptr<FakeTransport> transport, PacketFilter filter,
                                      int count, std::string label, std::shared_ptr<Received> out) {
    for (int i = 0; i < count; ++i) {
        auto packet = co_await transport->receive_packet(filter);
        // A failed receive ends the task early without an entry, so the caller sees fewer items
        // than it waits for.
        if (!packet) co_return;
        out->add(label + packet->source);
    }
}

asio::awaitable<std::vector<std::string>> two_waiters_three_packets(
    std::shared_ptr<FakeTransport> transport) {
    auto executor = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    core::spawn(executor, "first", receive_packets(transport, {}, 1, "", got));
    // Gives the first task time to reach its receive before the second is spawned; otherwise the
    // order of waiting, which the test checks, would not be fixed.
    co_await core::sleep_for(std::chrono::milliseconds(1));
    core::spawn(executor, "second", receive_packets(transport, {}, 1, "", got));
    co_await core::sleep_for(std::chrono::milliseconds(1));
    // Named values: g++ 12 miscompiles braced lists inside a co_await expression.
    for (std::string source : {"serial:one", "serial:two", "serial:three"}) {
        Bytes data(1, 0);
        co_await transport->inject_packet(source, std::move(data));
    }
    co_await eventually([&] { return got->size() == 2; });
    // Both waiters take one packet each and end, so the third packet must have been kept for a
    // later receive. If it had been given to a waiter or dropped, this call would not yield
    // "left:serial:three".
    auto left = co_await transport->receive_packet();
    if (left) got->add("left:" + left->source);
    co_return got->items;
}

TEST(ReceivePacket, WaitersAreServedInTheOrderTheyBeganToWait) {
    auto transport = std::make_shared<FakeTransport>();
    const auto got = run_task(two_waiters_three_packets(transport));
    // Not sorted before comparing: the order of the first two entries is the property under test.
    EXPECT_EQ(got, (std::vector<std::string>{"serial:one", "serial:two", "left:serial:three"}));
}

asio::awaitable<std::vector<std::string>> typed_and_default_receivers(
    std::shared_ptr<FakeTransport> transport) {
    auto executor = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    // The typed caller claims type 9 before anything arrives, as the resource client does.
    PacketFilter resources;
    resources.message_types.push_back(9);
    core::spawn(executor, "typed", receive_packets(transport, resources, 2, "typed:", got));
    // The claim has to be registered before the first packet is injected, or a type 9 packet could
    // end up with the default receiver.
    co_await core::sleep_for(std::chrono::milliseconds(1));
    co_await transport->inject_packet("a", envelope_of_type(2));
    co_await transport->inject_packet("b", envelope_of_type(9));
    // A single byte is shorter than the 13-byte header, so no type can be read and the packet
    // belongs to the default receiver.
    Bytes not_an_envelope(1, 0xff);
    co_await transport->inject_packet("c", std::move(not_an_envelope));
    co_await transport->inject_packet("d", envelope_of_type(9));
    // Runs in this coroutine with an empty filter and takes the two packets that nobody claimed,
    // "a" of type 2 and "c" without a type. The poll after it covers the typed task, which may
    // still be adding its entries.
    co_await receive_packets(transport, {}, 2, "default:", got);
    co_await eventually([&] { return got->size() == 4; });
    co_return got->items;
}

TEST(ReceivePacket, ClaimedMessageTypesReachOnlyTheirConsumer) {
    auto transport = std::make_shared<FakeTransport>();
    auto got = run_task(typed_and_default_receivers(transport));
    // The typed and the default receiver append independently, so only the set of entries is
    // fixed, not their order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"default:a", "default:c", "typed:b", "typed:d"}));
}

asio::awaitable<void> accept_one(std::shared_ptr<FakeTransport> transport,
                                 std::optional<std::string> name, std::shared_ptr<Received> out) {
    auto link = co_await transport->accept_link(name);
    // The entry pairs the requested name with the link id, so a link handed to the wrong acceptor
    // changes the text. A failed accept adds nothing.
    if (link) out->add(name.value_or("any") + ":" + link->link_id);
}

asio::awaitable<std::vector<std::string>> accept_by_destination(
    std::shared_ptr<FakeTransport> transport) {
    auto executor = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    // Both names are claimed first, as the two services do when they start.
    core::spawn(executor, "ota", accept_one(transport, "vesk.ota.server", got));
    core::spawn(executor, "gateway", accept_one(transport, "vesk.gateway.internet", got));
    co_await core::sleep_for(std::chrono::milliseconds(1));
    // The gateway link arrives first although the ota task was spawned first. Matching by waiting
    // order instead of destination would therefore swap the two ids.
    transport->push_link({std::string(32, '1'), "incoming", "vesk.gateway.internet"});
    transport->push_link({std::string(32, '2'), "incoming", "vesk.ota.server"});
    transport->push_link({std::string(32, '3'), "incoming", "vesk.other"});
    // Without a name, the accept takes the link whose destination nobody claimed, here the one to
    // "vesk.other".
    co_await accept_one(transport, std::nullopt, got);
    co_await eventually([&] { return got->size() == 3; });
    co_return got->items;
}

TEST(AcceptLink, LinksGoToTheServiceOfTheirDestination) {
    auto transport = std::make_shared<FakeTransport>();
    auto got = run_task(accept_by_destination(transport));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"any:" + std::string(32, '3'),
                                             "vesk.gateway.internet:" + std::string(32, '1'),
                                             "vesk.ota.server:" + std::string(32, '2')}));
}

asio::awaitable<void> read_link(std::shared_ptr<FakeTransport> transport, std::string link_id,
                                int count, std::shared_ptr<Received> out) {
    for (int i = 0; i < count; ++i) {
        auto block = co_await transport->link_receive(link_id);
        // Errors are recorded as entries and the loop goes on, so the closure itself can be
        // checked in sequence with the data.
        out->add(block ? std::string(block->begin(), block->end()) : block.error().message());
    }
}

asio::awaitable<std::vector<std::string>> remote_closes_link(
    std::shared_ptr<FakeTransport> transport) {
    auto executor = co_await asio::this_coro::executor;
    auto got = std::make_shared<Received>();
    const std::string id(32, 'c');
    transport->push_link_data(id, Bytes{'h', 'i'});
    core::spawn(executor, "reader", read_link(transport, id, 2, got));
    // Waits until "hi" has been read before ending the link, which leaves the reader's second
    // receive to report the closure.
    co_await eventually([&] { return got->size() == 1; });
    transport->end_link(id);
    co_await eventually([&] { return got->size() == 2; });
    // The closure has been reported by now, so this further read finds no channel for the id and
    // gives a different error from the one before.
    co_await read_link(transport, id, 1, got);
    co_return got->items;
}

TEST(FakeTransport, ClosedLinkDeliversWhatWasQueuedThenReportsClosure) {
    auto transport = std::make_shared<FakeTransport>();
    const auto out = run_task(remote_closes_link(transport));
    EXPECT_EQ(out, (std::vector<std::string>{
                       "hi", "Internal channel closed",
                       "Link failed: link_receive: no channel for link " + std::string(32, 'c')}));
}

asio::awaitable<std::vector<bool>> send_five(std::shared_ptr<FakeTransport> transport) {
    std::vector<bool> results;
    auto opened = co_await transport->open_link(std::string(32, 'd'));
    // An empty result makes the comparison with five values fail, so a failed open cannot pass
    // unnoticed.
    if (!opened) co_return results;
    for (int i = 0; i < 5; ++i) {
        const Bytes chunk(1, static_cast<std::uint8_t>(i));
        auto sent = co_await transport->link_send(opened->link_id, chunk);
        results.push_back(sent.has_value());
    }
    co_return results;
}

TEST(FakeTransport, FailsTheChosenCallOnly) {
    auto transport = std::make_shared<FakeTransport>();
    transport->fail_nth_link_send(3, TransportError::link_failed("peer gone"));
    const auto results = run_task(send_five(transport));
    EXPECT_EQ(results, (std::vector<bool>{true, true, false, true, true}));
    // The failed send is recorded as well, hence five entries. The call number counts from 1 and
    // the list from 0, so failing call 3 marks sends[2].
    const auto sends = transport->link_sends();
    ASSERT_EQ(sends.size(), 5u);
    EXPECT_TRUE(sends[2].failed);
    EXPECT_FALSE(sends[3].failed);
}

}  // namespace
}  // namespace vesk::mesh
