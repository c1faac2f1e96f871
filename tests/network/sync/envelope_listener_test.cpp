#include "network/sync/envelope_listener.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "mesh/zmp.h"
#include "network/sync/gossip.h"
#include "network/sync/state_merge.h"
#include "network/sync/sync_fakes.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::MessageType;
using testing::bytes_of;
using testing::FakeStakeQuery;
using testing::FakeTransport;
using testing::LogCapture;
using testing::run_task;
using testing::TempStore;
using testing::TestSigner;

const std::string peer = "0123456789abcdef0123456789abcdef";
const std::string own_identity(32, 'a');

template <typename Payload>
Bytes envelope(MessageType type, const Payload& payload) {
    return mesh::Envelope{1, type, payload.to_bytes()}.to_bytes();
}

std::int64_t now() { return unix_now_seconds(); }

// A listener over a fake transport, a fresh store and a fake chain.
struct ListenerFixture {
    TempStore store;
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(own_identity);
    std::shared_ptr<FakeStakeQuery> chain = std::make_shared<FakeStakeQuery>();
    std::shared_ptr<VerifiedKorvasts> verified = std::make_shared<VerifiedKorvasts>();
    std::shared_ptr<DigestAnswerBudget> answer_budget = std::make_shared<DigestAnswerBudget>();
    std::shared_ptr<StateDigestIndex> digest_index = std::make_shared<StateDigestIndex>();
    std::shared_ptr<ProofChecks> proof_checks = std::make_shared<ProofChecks>();

    ListenerContext context() const {
        return {transport,     store.handle(), chain,        verified,
                answer_budget, digest_index,   proof_checks, std::make_shared<UnstakedWallets>()};
    }

    void deliver(Bytes data, std::string source = peer, std::uint64_t speed = 10'000'000,
                 std::string remote = {}) {
        run_task(handle_packet(context(),
                               {std::move(data), std::move(source), speed, std::move(remote)}));
    }

    // The state payloads the node sent, in order.
    std::vector<std::pair<std::string, mesh::SyncStatePayload>> sent_states() const {
        std::vector<std::pair<std::string, mesh::SyncStatePayload>> out;
        for (const auto& sent : transport->packet_sends()) {
            auto env = mesh::Envelope::from_bytes(sent.data).value();
            EXPECT_EQ(env.message_type, MessageType::SyncState);
            out.emplace_back(sent.to, mesh::SyncStatePayload::from_bytes(env.payload).value());
        }
        return out;
    }
};

TEST(EnvelopeListener, MergesStateRecordsInListOrderUnderTheSendersOrigin) {
    ListenerFixture f;
    LogCapture logs;
    const auto t = now();
    // The merge reads the clock again: "j" stays over the 600 s limit however slow the delivery.
    mesh::SyncStatePayload state{
        "peer-origin", {{"k", "abc", 0, t - 1000}, {"k", "newer", 0, t}, {"j", "x", 0, t + 660}}};
    f.deliver(envelope(MessageType::SyncState, state));

    EXPECT_EQ(f.store.rows(),
              (std::vector<CrdtRecord>{{"k", bytes_of("newer"), t, "peer-origin"}}));
    EXPECT_TRUE(logs.contains("Gossip Merged: Updated 2 records from peer-origin (k to k)"));
    EXPECT_TRUE(logs.contains("CRDT: Rejecting future-dated record key='j'"));
}

// A peer may push records at will: one line per envelope with its count, a burst of them per
// interval, then a line with what was held back.
TEST(EnvelopeListener, MergeLinesAreOnePerEnvelopeAndLimited) {
    ListenerFixture f;
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    ListenerContext context = f.context();
    context.merged_lines = std::make_shared<MergedLines>([clock] { return *clock; });
    auto deliver = [&context](const mesh::SyncStatePayload& state) {
        run_task(handle_packet(context, {envelope(MessageType::SyncState, state), peer, 0, {}}));
    };
    auto merged_lines = [](const LogCapture& logs) {
        std::vector<std::string> out;
        for (const auto& m : logs.messages()) {
            if (m.starts_with("Gossip Merged")) out.push_back(m);
        }
        return out;
    };
    LogCapture logs;
    mesh::SyncStatePayload many{"o", {}};
    for (int i = 0; i < 40; ++i) many.states.push_back({fmt::format("k{:02}", i), "v", 0, 5});
    deliver(many);
    deliver(mesh::SyncStatePayload{"o", {{"single", "v", 0, 5}}});
    EXPECT_EQ(merged_lines(logs),
              (std::vector<std::string>{"Gossip Merged: Updated 40 records from o (k00 to k39)",
                                        "Gossip Merged: Updated single"}));
    for (int i = 0; i < 100; ++i)
        deliver(mesh::SyncStatePayload{"o", {{fmt::format("flood{:03}", i), "v", 0, 5}}});
    EXPECT_EQ(merged_lines(logs).size(), 20u);
    *clock += 11s;
    deliver(mesh::SyncStatePayload{"o", {{"later", "v", 0, 5}}});
    const auto lines = merged_lines(logs);
    ASSERT_EQ(lines.size(), 22u);
    EXPECT_EQ(lines[20], "Gossip Merged: 82 line(s) held back (82 records)");
    EXPECT_EQ(lines[21], "Gossip Merged: Updated later");
    EXPECT_EQ(f.store.rows().size(), 142u);
}

// A store that fails every write (a full disk) costs one line per envelope, not one per record.
TEST(EnvelopeListener, AStoreThatFailsEveryRecordLogsOnceAnEnvelope) {
    ListenerFixture f;
    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(),
                                     "CREATE TRIGGER full BEFORE INSERT ON crdt_state "
                                     "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"));
    }
    mesh::SyncStatePayload state{"o", {}};
    for (int i = 0; i < 20; ++i) state.states.push_back({"k" + std::to_string(i), "v", 0, 5});
    LogCapture logs;
    f.deliver(envelope(MessageType::SyncState, state));
    EXPECT_TRUE(f.store.rows().empty());
    std::vector<std::string> failures;
    for (const auto& m : logs.messages()) {
        if (m.starts_with("CRDT merge failed")) failures.push_back(m);
    }
    EXPECT_EQ(failures, std::vector<std::string>{
                            "CRDT merge failed: database or disk is full (20 records of the "
                            "envelope not merged)"});
}

TEST(EnvelopeListener, StoresTheValueTextAsItsBytes) {
    ListenerFixture f;
    f.deliver(envelope(MessageType::SyncState, mesh::SyncStatePayload{"o", {{"k", "abc", 9, 5}}}));
    EXPECT_EQ(f.store.rows().at(0).value, (Bytes{0x61, 0x62, 0x63}));
}

TEST(EnvelopeListener, IgnoresEmptyAndUndecodableEnvelopes) {
    ListenerFixture f;
    LogCapture logs;
    f.deliver(envelope(MessageType::SyncState, mesh::SyncStatePayload{"o", {}}));
    f.deliver(Bytes{1, 2, 0});                                             // no envelope
    f.deliver(mesh::Envelope{1, MessageType::SyncState, {9}}.to_bytes());  // bad payload
    f.deliver(mesh::Envelope{1, MessageType::ResourceAnnounce, {}}.to_bytes());
    EXPECT_TRUE(f.store.rows().empty());
    EXPECT_TRUE(logs.messages().empty());
    EXPECT_TRUE(f.transport->packet_sends().empty());
}

// Five stored records; the peer's filter holds three of them.
struct DigestFixture : ListenerFixture {
    std::vector<CrdtRecord> records{{"a", bytes_of("1"), 100, "x"},
                                    {"b", bytes_of("2"), 200, "x"},
                                    {"c", bytes_of("3"), 300, "y"},
                                    {"d", bytes_of("4"), -400, "y"},
                                    {"e", bytes_of("5"), 500, "z"}};
    DigestFixture() {
        for (const auto& r : records) store.put(r);
    }
    mesh::SyncDigestPayload digest_holding(const std::vector<std::string>& items,
                                           std::uint32_t probes = 5,
                                           std::size_t bytes = gossip_filter_bytes) const {
        mesh::SimpleBloom bloom(bytes, probes);
        for (const auto& item : items) bloom.insert(item);
        return {"digest-sender", bloom};
    }
};

TEST(EnvelopeListener, AnswersADigestWithExactlyTheRecordsThePeerLacks) {
    DigestFixture f;
    LogCapture logs;
    // The peer holds "b" in an older version: another item, so "b" counts as missing.
    f.deliver(
        envelope(MessageType::SyncDigest, f.digest_holding({"a:100", "b:199", "c:300", "e:500"})));
    f.deliver(envelope(MessageType::SyncDigest, f.digest_holding({"a:100", "c:300", "e:500"})));

    auto sent = f.sent_states();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].first, peer);
    EXPECT_EQ(sent[1].second.origin, own_identity);
    auto states = sent[1].second.states;
    std::sort(states.begin(), states.end(), [](auto& l, auto& r) { return l.key < r.key; });
    EXPECT_EQ(states,
              (std::vector<mesh::CRDTPlayerState>{{"b", "2", 0, 200}, {"d", "4", 0, -400}}));
    EXPECT_EQ(logs.messages().back(), "Bloom Filter generated Delta of 2 states for digest-sender");
}

TEST(EnvelopeListener, DigestAnswerSizesFollowThePeersFilter) {
    struct Case {
        std::string_view name;
        std::vector<std::string> items;
        std::uint32_t probes;
        std::size_t bytes;
        std::size_t answered;  // records sent back; 0 means no packet at all
    };
    const Case cases[] = {
        {"filter holds everything", {"a:100", "b:200", "c:300", "d:-400", "e:500"}, 5, 12'000, 0},
        {"all-zero filter", {}, 5, 1, 5},
        {"no probes contains everything", {}, 0, 12'000, 0},
        {"no bits contains everything", {}, 5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DigestFixture f;
        LogCapture logs;
        f.deliver(envelope(MessageType::SyncDigest, f.digest_holding(c.items, c.probes, c.bytes)));
        auto sent = f.sent_states();
        if (c.answered == 0) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(logs.messages().empty());
        } else {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].second.states.size(), c.answered);
        }
    }
}

TEST(EnvelopeListener, DigestAnswerReplacesInvalidUtf8) {
    ListenerFixture f;
    f.store.put({"bin", Bytes{'o', 'k', 0xFF, 0xE2, 0x82}, 1, "x"});
    mesh::SimpleBloom nothing(16, 3);
    f.deliver(envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", nothing}));
    auto sent = f.sent_states();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.states.at(0).value, "ok\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(SplitSyncState, EachEnvelopeFitsOnePacketAndKeepsTheOrder) {
    const std::string origin(32, 'o');
    // Envelope 13 + sender 8 + 32 + list count 8 = 61 bytes; a record is 28 + key + value.
    const std::size_t room = sync_state_packet_limit - 61;  // 322
    auto record = [](std::string key, std::size_t size) {
        return mesh::CRDTPlayerState{key, std::string(size - 28 - key.size(), 'v'), 0, 7};
    };
    struct Case {
        std::string_view name;
        std::vector<mesh::CRDTPlayerState> states;
        std::vector<std::vector<std::string>> packets;  // keys per envelope
    };
    const Case cases[] = {
        {"one record fills a packet exactly", {record("a", room)}, {{"a"}}},
        {"one byte too large is left out", {record("a", room + 1), record("b", 40)}, {{"b"}}},
        {"two that do not fit together",
         {record("a", 200), record("b", 200), record("c", 100)},
         {{"a"}, {"b", "c"}}},
        {"many small ones",
         {record("a", 100), record("b", 100), record("c", 100)},
         {{"a", "b", "c"}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto packets = split_sync_state(origin, c.states);
        ASSERT_EQ(packets.size(), c.packets.size());
        for (std::size_t i = 0; i < packets.size(); ++i) {
            EXPECT_LE(packets[i].size(), sync_state_packet_limit);
            auto env = mesh::Envelope::from_bytes(packets[i]).value();
            EXPECT_EQ(env.message_type, MessageType::SyncState);
            auto state = mesh::SyncStatePayload::from_bytes(env.payload).value();
            EXPECT_EQ(state.origin, origin);
            std::vector<std::string> keys;
            for (const auto& s : state.states) keys.push_back(s.key);
            EXPECT_EQ(keys, c.packets[i]);
        }
    }
    EXPECT_EQ(split_sync_state(origin, {record("a", room)})[0].size(), sync_state_packet_limit);
}

// A manual clock for the answer budget.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>();
    DigestAnswerBudget::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration by) const { *now += by; }
};

DigestAnswerLimits limits(std::size_t peer_packets, std::size_t share_packets,
                          std::size_t all_packets, std::size_t max_peers = 1024) {
    DigestAnswerLimits l;
    l.period = 300s;
    l.peer_packets = peer_packets;
    l.share_packets = share_packets;
    l.all_packets = all_packets;
    l.max_peers = max_peers;
    return l;
}

DigestPeer on(std::string share, std::string who) { return {std::move(share), std::move(who)}; }

TEST(DigestAnswerBudget, EachPeerGetsItsPacketsPerPeriodAndNoMore) {
    ManualClock time;
    DigestAnswerBudget budget(limits(16, 1000, 1000, 2), time.clock());
    const auto p = on("tcp", "p");
    EXPECT_EQ(budget.take(p, 10), 10u);
    EXPECT_EQ(budget.take(p, 10), 6u);
    EXPECT_EQ(budget.take(p, 10), 0u);
    EXPECT_EQ(budget.take(on("tcp", "q"), 40), 16u);  // a bucket of its own
    time.advance(150s);
    EXPECT_EQ(budget.take(p, 40), 8u);  // half a period, half the packets
    time.advance(3000s);
    EXPECT_EQ(budget.take(p, 40), 16u);               // never more than one period's worth
    EXPECT_EQ(budget.take(on("tcp", "r"), 40), 16u);  // a third peer: q, heard from longest
    EXPECT_EQ(budget.take(p, 40), 0u);                // ago, goes; p is still remembered
    EXPECT_EQ(budget.take(on("tcp", "q"), 40), 16u);
    EXPECT_EQ(budget.take(on("udp", "p"), 40), 16u);  // the same source through another share
}

// A filter of `bytes` bytes and 5 probes over `items`: large enough for no false positive here.
mesh::SimpleBloom filter_of(const std::vector<std::string>& items, std::size_t bytes = 4096) {
    mesh::SimpleBloom bloom(bytes, 5);
    for (const auto& item : items) bloom.insert(item);
    return bloom;
}

// Standing is earned by a digest that holds all an earlier answer carried (the peer merged
// it), never by an answer of nothing, nor by a filter too blunt to say what it holds.
TEST(DigestAnswerBudget, StandingIsEarnedOnlyByMergingAnAnswer) {
    ManualClock time;
    DigestAnswerBudget budget(limits(16, 64, 256), time.clock());
    const std::vector<std::string> carried = {"a:1", "b:1", "c:1", "d:1", "e:1"};
    mesh::SimpleBloom saturated(252, 5);
    saturated.bits.assign(252, 0xFF);
    // One probe over a filter some 70 % full: it holds any item with odds 0.7, so a sham
    // holds a few of an answer's records by chance; this one holds all of them.
    mesh::SimpleBloom blunt(252, 1);
    std::mt19937 bits(7);
    for (auto& byte : blunt.bits) {
        for (int b = 0; b < 8; ++b) byte |= static_cast<std::uint8_t>((bits() % 10 < 7) << b);
    }
    for (const auto& item : carried) blunt.insert(item);
    struct Case {
        std::string_view name;
        std::vector<std::string> answer;  // what the answer carried; empty: nothing was lacking
        mesh::SimpleBloom next_digest;
        bool standing;
    };
    const Case cases[] = {
        {"merged the answer", carried, filter_of({"x:1", "a:1", "b:1", "c:1", "d:1", "e:1"}), true},
        {"answered with nothing", {}, filter_of({"x:1"}), false},
        {"did not merge", carried, filter_of({"x:1", "y:1"}), false},
        {"merged one record of it", carried, filter_of({"x:1", "c:1"}), false},
        {"claims everything", carried, saturated, false},
        {"a blunt filter", carried, blunt, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto who = on("hub", fmt::format("peer{}", n++));
        ASSERT_GT(budget.take(who, 1), 0u);
        budget.answered(who, c.answer);
        time.advance(300s);
        budget.judge(who, c.next_digest);
        EXPECT_EQ(budget.in_standing(who), c.standing);
        time.advance(300s);
    }
}

// The reserve of a share is served in turn among its peers in standing, whatever the number
// of fresh identities beside them and however often they send; the total is served in turn
// among the shares, so shares of many identities take no more than one of a single peer.
TEST(DigestAnswerBudget, ReserveInTurnAmongStandingPeersAndTotalAmongShares) {
    ManualClock time;
    DigestAnswerBudget budget(limits(16, 64, 256), time.clock());
    auto earn = [&budget](const DigestPeer& who) {
        budget.take(who, 1);
        budget.answered(who, {who.peer + ":1"});
        budget.judge(who, filter_of({who.peer + ":1"}));
        ASSERT_TRUE(budget.in_standing(who));
    };
    // Four shares of forty standing identities each, all sending five digests a period; a
    // fifth share holds one peer in standing.
    std::vector<DigestPeer> crowd;
    for (int s = 0; s < 4; ++s) {
        for (int i = 0; i < 40; ++i)
            crowd.push_back(on(fmt::format("198.51.{}.0/24", s), fmt::format("s{}i{}", s, i)));
    }
    for (const auto& who : crowd) earn(who);
    const auto real = on("203.0.113.0/24", "real");
    earn(real);
    std::size_t real_got = 0;
    std::size_t all_got = 0;
    constexpr int periods = 10;
    for (int period = 0; period < periods; ++period) {
        time.advance(300s);
        for (int round = 0; round < 5; ++round) {
            for (const auto& who : crowd) all_got += budget.take(who, 16);
        }
        const std::size_t got = budget.take(real, 16);
        real_got += got;
        all_got += got;
    }
    EXPECT_GE(real_got, periods * 16u - 16u);  // its full answer nearly every period
    EXPECT_LE(all_got, periods * 256u + 256u);
}

// A flood of fresh identities that fills the peer table does not push out the peers in
// standing: they keep their cursor and their place in the reserve.
// A real peer in standing, or answered and yet to show it merged the answer (its next digest
// of that part comes turns later), outlasts a flood of fresh identities.
TEST(DigestAnswerBudget, FreshIdentitiesDoNotPushPeersInStandingOrOnTrialOut) {
    for (const bool judged_before : {true, false}) {
        SCOPED_TRACE(judged_before ? "in standing" : "answered, not yet judged");
        ManualClock time;
        DigestAnswerBudget budget(limits(16, 1000, 1000, 4), time.clock());
        const auto real = on("hub", "real");
        ASSERT_EQ(budget.take(real, 1), 1u);
        budget.answered(real, {"player:042:1"});
        budget.set_cursor(real, "player:042");
        if (judged_before) budget.judge(real, filter_of({"player:042:1"}));
        time.advance(300s);
        for (int i = 0; i < 20; ++i) budget.take(on("hub", fmt::format("fresh{}", i)), 1);
        EXPECT_EQ(budget.cursor(real), "player:042");
        if (!judged_before) budget.judge(real, filter_of({"player:042:1"}));
        EXPECT_TRUE(budget.in_standing(real));
    }
}

// A peer whose digest lacks far more than one period's packets: the first digest gets the
// budget's worth, a second one in the same period nothing, the next period the next records.
TEST(EnvelopeListener, LargeDigestAnswersArePacedPerPeer) {
    ListenerFixture f;
    ManualClock time;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 256), time.clock());
    for (int i = 0; i < 300; ++i) {
        f.store.put({fmt::format("player:{:03}", i), bytes_of("somewhere"), 1000 + i, "x"});
    }
    std::set<std::string> received;
    auto answered = [&f, &received](std::size_t from) {
        std::size_t records = 0;
        auto sent = f.sent_states();
        for (std::size_t i = from; i < sent.size(); ++i) {
            EXPECT_LE(f.transport->packet_sends()[i].data.size(), sync_state_packet_limit);
            for (const auto& s : sent[i].second.states) {
                EXPECT_TRUE(received.insert(s.key).second) << s.key << " sent twice";
                ++records;
            }
        }
        return records;
    };
    auto digest_of_received = [&received] {
        mesh::SimpleBloom bloom(4096, 5);  // large enough to hold no false positive here
        for (const auto& key : received) {
            bloom.insert(digest_item(key, 1000 + std::stoi(key.substr(7))));
        }
        return envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"digest-sender", bloom});
    };

    f.deliver(digest_of_received());
    ASSERT_EQ(f.transport->packet_sends().size(), 16u);
    const std::size_t first = answered(0);
    EXPECT_GT(first, 16u);

    f.deliver(digest_of_received());
    EXPECT_EQ(f.transport->packet_sends().size(), 16u);
    f.deliver(digest_of_received(), "fedcba9876543210fedcba9876543210");  // another peer
    EXPECT_EQ(f.transport->packet_sends().size(), 32u);
    received.clear();
    for (const auto& [to, state] : f.sent_states()) {
        if (to != peer) continue;
        for (const auto& s : state.states) received.insert(s.key);
    }

    time.advance(300s);
    f.deliver(digest_of_received());
    ASSERT_EQ(f.transport->packet_sends().size(), 48u);
    EXPECT_EQ(answered(32), first);  // the next records, none of the first ones again
    EXPECT_EQ(received.size(), 2 * first);
}

// Records the peer's merge rule refuses (it holds a version of its own that wins) stay in the
// delta every turn. Answers go on after the last key sent, so the records behind them arrive.
TEST(EnvelopeListener, RecordsThePeerRefusesDoNotKeepTheOthersOut) {
    ListenerFixture f;
    ManualClock time;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 256), time.clock());
    const std::int64_t at = now();
    std::set<std::string> fresh;
    for (int i = 0; i < 120; ++i) {
        f.store.put({fmt::format("contested:{:03}", i), bytes_of("ours"), at, "a"});
    }
    for (int i = 0; i < 100; ++i) {
        const std::string key = fmt::format("fresh:{:03}", i);
        f.store.put({key, bytes_of("somewhere"), at, "a"});
        fresh.insert(key);
    }
    std::set<std::string> peer_holds;
    std::size_t turns = 0;
    for (; turns < 10 && !fresh.empty(); ++turns) {
        mesh::SimpleBloom bloom(4096, 5);  // no false positive at this size
        for (int i = 0; i < 120; ++i) {
            bloom.insert(digest_item(fmt::format("contested:{:03}", i), at + 10));
        }
        for (const auto& key : peer_holds) bloom.insert(digest_item(key, at));
        const std::size_t before = f.transport->packet_sends().size();
        f.deliver(envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"peer", bloom}));
        auto sent = f.sent_states();
        for (std::size_t i = before; i < sent.size(); ++i) {
            for (const auto& s : sent[i].second.states) {
                if (fresh.erase(s.key) > 0) peer_holds.insert(s.key);  // the others are refused
            }
        }
        time.advance(300s);
    }
    EXPECT_TRUE(fresh.empty()) << fresh.size() << " fresh records never arrived";
    EXPECT_LE(turns, 4u);  // 220 lacking, about 90 records per turn
}

// Identities cost nothing: forty of them, each once answered with nothing (a digest that
// lacks nothing), then sending digests that lack everything, five to ten a period each, ahead
// of a real peer that starts with nothing, through the real peer's own address, through the
// hub it is a client of, or from four addresses of their own. The real peer's records keep
// flowing at about a full answer a period once it has merged its first one, and the node
// sends no more per period than the bound shared by all. LAN frames beside them, which the
// node cannot answer, cost no budget.
TEST(EnvelopeListener, AgedIdentitiesBesideARealPeerLeaveItsRecordsFlowing) {
    constexpr int records = 1000;
    struct Case {
        std::string_view name;
        std::vector<std::string> crowd_remotes;
        std::string real_remote;
    };
    const std::string hub = "TCPInterface[Client/hub.example:4965]";
    const Case cases[] = {
        {"one address", {"192.0.2.7"}, "192.0.2.7"},
        {"through a hub", {hub}, hub},
        {"four addresses",
         {"198.51.100.7", "198.51.101.7", "198.51.102.7", "198.51.103.7"},
         "203.0.113.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ListenerFixture f;
        ManualClock time;
        f.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 256), time.clock());
        {
            auto db = f.store.lock();
            ASSERT_TRUE(core::exec_batch(db.connection(), "BEGIN"));
            for (int i = 0; i < records; ++i) {
                ASSERT_TRUE(
                    core::execute(db.connection(), "INSERT INTO crdt_state VALUES (?1, ?2, ?3, ?4)",
                                  fmt::format("player:{:04}", i), ByteView(bytes_of("somewhere")),
                                  std::int64_t{1000 + i}, std::string("x")));
            }
            ASSERT_TRUE(core::exec_batch(db.connection(), "COMMIT"));
        }
        mesh::SimpleBloom everything(252, 1);
        everything.bits.assign(252, 0xFF);
        const auto lacking_nothing =
            envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", everything});
        const auto lacking_everything = envelope(
            MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(252, 1)});
        auto crowd = [](int i) { return fmt::format("{:032x}", i + 1); };
        auto crowd_remote = [&c](int i) { return c.crowd_remotes[i % c.crowd_remotes.size()]; };
        for (int i = 0; i < 40; ++i)
            f.deliver(lacking_nothing, crowd(i), 10'000'000, crowd_remote(i));
        std::set<std::string> real_holds;
        auto real_digest = [&real_holds] {
            std::vector<std::string> items;
            for (const auto& key : real_holds)
                items.push_back(digest_item(key, 1000 + std::stoi(key.substr(7))));
            return envelope(MessageType::SyncDigest,
                            mesh::SyncDigestPayload{"real", filter_of(items, 8192)});
        };
        std::size_t seen = 0;
        std::size_t period_bytes = 0;
        auto collect = [&] {
            const auto sends = f.transport->packet_sends();
            for (; seen < sends.size(); ++seen) {
                period_bytes += sends[seen].data.size();
                if (sends[seen].to != peer) continue;
                auto env = mesh::Envelope::from_bytes(sends[seen].data).value();
                auto state = mesh::SyncStatePayload::from_bytes(env.payload).value();
                for (const auto& s : state.states) real_holds.insert(s.key);
            }
        };
        int turns = 0;
        for (; turns < 30 && real_holds.size() < records; ++turns) {
            time.advance(300s);
            period_bytes = 0;
            for (int i = 0; i < 40; ++i) {
                for (int d = 0; d < 5 + i % 6; ++d)
                    f.deliver(lacking_everything, crowd(i), 10'000'000, crowd_remote(i));
            }
            for (int i = 0; i < 40; ++i)
                f.deliver(lacking_everything, fmt::format("wifi:{:032x}", i));
            f.deliver(real_digest(), peer, 10'000'000, c.real_remote);
            collect();
            EXPECT_LE(period_bytes,
                      digest_answer_packets_per_period_all_peers * sync_state_packet_limit);
        }
        EXPECT_EQ(real_holds.size(), static_cast<std::size_t>(records));
        EXPECT_LE(turns, 18);  // about 80 records per full answer, after its first ones
    }
}

// `records` rows "player:0000" on, written in one transaction.
void put_players(TempStore& store, int records) {
    auto db = store.lock();
    ASSERT_TRUE(core::exec_batch(db.connection(), "BEGIN"));
    for (int i = 0; i < records; ++i) {
        ASSERT_TRUE(core::execute(db.connection(), "INSERT INTO crdt_state VALUES (?1, ?2, ?3, ?4)",
                                  fmt::format("player:{:04}", i), ByteView(bytes_of("somewhere")),
                                  std::int64_t{1000 + i}, std::string("x")));
    }
    ASSERT_TRUE(core::exec_batch(db.connection(), "COMMIT"));
}

// A real peer that merges every answer and sends a digest of what it holds.
struct MergingPeer {
    std::set<std::string> holds;
    std::size_t seen = 0;

    Bytes digest() const {
        std::vector<std::string> items;
        for (const auto& key : holds)
            items.push_back(digest_item(key, 1000 + std::stoi(key.substr(7))));
        return envelope(MessageType::SyncDigest,
                        mesh::SyncDigestPayload{"real", filter_of(items, 8192)});
    }
    // Merges what the node sent it since the last call; the count of packets sent to others.
    std::size_t collect(const FakeTransport& transport) {
        std::size_t to_others = 0;
        const auto sends = transport.packet_sends();
        for (; seen < sends.size(); ++seen) {
            if (sends[seen].to != peer) {
                ++to_others;
                continue;
            }
            auto env = mesh::Envelope::from_bytes(sends[seen].data).value();
            const auto state = mesh::SyncStatePayload::from_bytes(env.payload).value();
            for (const auto& s : state.states) holds.insert(s.key);
        }
        return to_others;
    }
};

// Forty sham identities beside a real peer in its /24, each sending every turn a fresh filter
// some 70 % full with one probe: it lacks a part of everything, so it is answered, and holds
// any record with odds 0.7, so it seems to hold what it was answered. None earns standing;
// the real peer, which merges what it gets and sends the node's own digests, does, and gets
// every record.
TEST(EnvelopeListener, ShamsWithBluntFiltersBesideARealPeerEarnNoStanding) {
    constexpr int records = 1000;
    ListenerFixture f;
    ManualClock time;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 256), time.clock());
    put_players(f.store, records);
    std::mt19937 random(56);
    auto blunt = [&random] {
        mesh::SimpleBloom bloom(gossip_filter_bytes, 1);
        for (auto& byte : bloom.bits) {
            for (int b = 0; b < 8; ++b) byte |= static_cast<std::uint8_t>((random() % 10 < 7) << b);
        }
        return envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"sham", bloom});
    };
    auto sham = [](int i) { return fmt::format("{:032x}", i + 1); };
    // The real peer's digests are the node's own: part filters by its schedule, over an index
    // of what it merged.
    MergingPeer real;
    TempStore real_store;
    StateDigestIndex real_index;
    ASSERT_TRUE(real_index.load(*real_store.lock()));
    GossipSchedule schedule;
    int turns = 0;
    for (; turns < 30 && real.holds.size() < records; ++turns) {
        time.advance(300s);
        for (int i = 0; i < 40; ++i)
            f.deliver(blunt(), sham(i), 10'000'000, fmt::format("192.0.2.{}", 10 + i));
        f.deliver(envelope(MessageType::SyncDigest,
                           mesh::SyncDigestPayload{"real", schedule.next(real_index)}),
                  peer, 10'000'000, "192.0.2.7");
        real.collect(*f.transport);
        for (const auto& key : real.holds)
            real_index.record_written(key, 1000 + std::stoi(key.substr(7)));
    }
    std::cout << "real peer beside 40 shams: " << real.holds.size() << " records in " << turns
              << " turns\n";
    EXPECT_EQ(real.holds.size(), static_cast<std::size_t>(records));
    EXPECT_TRUE(f.answer_budget->in_standing(on("192.0.2.0/24", peer)));
    for (int i = 0; i < 40; ++i)
        EXPECT_FALSE(f.answer_budget->in_standing(on("192.0.2.0/24", sham(i)))) << sham(i);
}

// A hub whose 300 peers, each on a /24 of its own, are at rest: each sends a digest a turn
// that lacks nothing. They are sent nothing and cost no answer; a newcomer that starts with
// nothing gets every record.
TEST(EnvelopeListener, ANewcomerBesidePeersAtRestGetsEveryRecord) {
    constexpr int records = 1000;
    ListenerFixture f;
    ManualClock time;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(DigestAnswerLimits{}, time.clock());
    put_players(f.store, records);
    mesh::SimpleBloom everything(gossip_filter_bytes, 1);
    everything.bits.assign(gossip_filter_bytes, 0xFF);
    const auto at_rest =
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", everything});
    auto resting = [](int i) { return fmt::format("{:032x}", i + 1); };
    auto resting_remote = [](int i) { return fmt::format("10.{}.{}.9", i / 200, i % 200); };
    // A turn at rest first, as after the hub's restart.
    for (int i = 0; i < 300; ++i) f.deliver(at_rest, resting(i), 10'000'000, resting_remote(i));
    MergingPeer newcomer;
    int turns = 0;
    for (; turns < 30 && newcomer.holds.size() < records; ++turns) {
        time.advance(300s);
        for (int i = 0; i < 300; ++i) f.deliver(at_rest, resting(i), 10'000'000, resting_remote(i));
        f.deliver(newcomer.digest(), peer, 10'000'000, "203.0.113.5");
        EXPECT_EQ(newcomer.collect(*f.transport), 0u);  // nothing for the peers at rest
    }
    EXPECT_EQ(newcomer.holds.size(), static_cast<std::size_t>(records));
    EXPECT_EQ(f.answer_budget->refused(), 0u);
    RecordProperty("newcomer_turns", turns);
    std::cout << "newcomer beside 300 peers at rest: " << newcomer.holds.size() << " records in "
              << turns << " turns\n";
}

// Digests that lack nothing cost no answer, but each costs a look-up: a flood of them through
// one share is bounded per period, and other shares are still looked up and answered.
TEST(EnvelopeListener, LookUpsOfDigestsThatLackNothingAreBoundedPerShare) {
    ListenerFixture f;
    ManualClock time;
    DigestAnswerLimits bounded;
    bounded.share_lookups = 50;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(bounded, time.clock());
    put_players(f.store, 200);
    mesh::SimpleBloom everything(gossip_filter_bytes, 1);
    everything.bits.assign(gossip_filter_bytes, 0xFF);
    const auto at_rest =
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", everything});
    const auto before = f.digest_index->probes_tested();
    for (int i = 0; i < 80; ++i)
        f.deliver(at_rest, fmt::format("{:032x}", i + 1), 10'000'000, "198.51.100.7");
    EXPECT_EQ(f.digest_index->probes_tested() - before, 50u * 200u);
    EXPECT_EQ(f.answer_budget->refused(), 30u);
    EXPECT_TRUE(f.transport->packet_sends().empty());
    MergingPeer other;
    f.deliver(other.digest(), peer, 10'000'000, "203.0.113.5");
    EXPECT_EQ(f.transport->packet_sends().size(), digest_answer_packets_per_period);
    time.advance(300s);
    f.deliver(at_rest, fmt::format("{:032x}", 99), 10'000'000, "198.51.100.7");
    EXPECT_EQ(f.answer_budget->refused(), 30u);  // a new period, new look-ups
}

// Waits on a timer of its loop again and again until `stop`, keeping the worst lateness.
struct LoopProbe {
    std::thread::id thread;
    std::chrono::steady_clock::duration worst{};
};
asio::awaitable<void> probe_loop(const std::atomic<bool>& stop, LoopProbe& probe) {
    probe.thread = std::this_thread::get_id();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!stop) {
        const auto due = std::chrono::steady_clock::now() + 5ms;
        timer.expires_at(due);
        co_await timer.async_wait(asio::use_awaitable);
        probe.worst = std::max(probe.worst, std::chrono::steady_clock::now() - due);
    }
}

// Hands the listener `envelopes` from one source, then a digest lacking everything from
// another, one after the other; sets `done` at the end.
asio::awaitable<void> feed_listener(const ListenerContext& context,
                                    const std::vector<Bytes>& envelopes, std::atomic<bool>& done) {
    for (const auto& data : envelopes) {
        mesh::IncomingPacket packet{data, "p", 0, {}};
        co_await handle_packet(context, std::move(packet));
    }
    mesh::IncomingPacket digest{
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(252, 1)}),
        peer, 10'000'000, "192.0.2.7"};
    co_await handle_packet(context, std::move(digest));
    done = true;
}

// 2,000 records pushed unasked into a store whose every sync takes 20 ms, as on an SD card,
// then a digest answered from them: no sync runs on an event loop, and a task on every loop,
// the listener's own included, keeps its pace meanwhile.
TEST(EnvelopeListener, MergesOnASlowStoreHoldUpNoLoop) {
    constexpr int records = 2000;
    constexpr unsigned loops = 3;
    ListenerFixture f;
    TempStore slow(core::slow_sync_vfs(20ms));
    core::take_slow_syncs([](std::thread::id) {});
    ListenerContext context = f.context();
    context.store = slow.handle();
    std::vector<mesh::CRDTPlayerState> states;
    for (int i = 0; i < records; ++i)
        states.push_back({fmt::format("player:{:04}", i), "somewhere", 0, 1000 + i});
    const auto envelopes = split_sync_state("origin", states);

    std::atomic<bool> stop{false};
    std::vector<LoopProbe> probes(loops);
    std::vector<std::future<void>> probing;
    std::promise<void> fed;
    {
        core::Runtime runtime(loops);
        for (unsigned i = 0; i < loops; ++i) {
            probing.push_back(asio::co_spawn(core::next_loop(runtime.executor()),
                                             probe_loop(stop, probes[i]), asio::use_future));
        }
        asio::co_spawn(runtime.executor(), feed_listener(context, envelopes, stop),
                       [&fed](std::exception_ptr) { fed.set_value(); });
        fed.get_future().get();
        for (auto& p : probing) p.get();
    }
    EXPECT_EQ(slow.rows().size(), static_cast<std::size_t>(records));
    EXPECT_EQ(f.transport->packet_sends().size(), digest_answer_packets_per_period);

    std::size_t syncs = 0;
    std::size_t on_loops = 0;
    core::take_slow_syncs([&](std::thread::id thread) {
        ++syncs;
        for (const auto& p : probes) on_loops += p.thread == thread ? 1 : 0;
    });
    EXPECT_GT(syncs, 0u);
    EXPECT_LE(syncs, 2 * envelopes.size() + 8);  // a transaction per envelope, not per record
    EXPECT_EQ(on_loops, 0u);
    std::chrono::steady_clock::duration worst{};
    for (const auto& p : probes) worst = std::max(worst, p.worst);
    std::cout << "worst loop delay while " << records << " records in " << envelopes.size()
              << " envelopes merged on a slow store: "
              << std::chrono::duration<double, std::milli>(worst).count() << " ms; " << syncs
              << " syncs, " << on_loops << " on a loop\n";
    EXPECT_LT(worst, 50ms);
}

// A digest the node could not answer (its source is no destination, as for a LAN frame)
// takes no budget: the answers of peers the node can reach stay whole.
TEST(EnvelopeListener, DigestsFromSendersTheNodeCannotAnswerCostNothing) {
    ListenerFixture f;
    ManualClock time;
    f.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 64), time.clock());
    for (int i = 0; i < 200; ++i) {
        f.store.put({fmt::format("player:{:03}", i), bytes_of("somewhere"), 1000 + i, "x"});
    }
    const auto lacking_everything =
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(252, 1)});
    for (int i = 0; i < 20; ++i) f.deliver(lacking_everything, fmt::format("wifi:{:032x}", i));
    EXPECT_EQ(f.transport->calls(FakeTransport::Call::SendPacket), 0u);
    EXPECT_EQ(f.answer_budget->refused(), 0u);
    f.deliver(lacking_everything, peer, 10'000'000, "192.0.2.7");
    EXPECT_EQ(f.transport->packet_sends().size(), 16u);
}

// Two nodes that hold the same 10,000 records, the asker's digests by the node's own
// schedule: every filter holds all of the part it names, so no turn draws an answer.
TEST(EnvelopeListener, TwoNodesThatAgreeSendNothingAtRest) {
    constexpr int records = 10'000;
    ListenerFixture holder;  // answers
    ListenerFixture asker;   // sends the digests and merges the answers
    ManualClock time;
    holder.answer_budget = std::make_shared<DigestAnswerBudget>(limits(16, 64, 256), time.clock());
    // The asker's rows carry an origin that wins over the holder's: at rest nothing is written.
    for (auto* f : {&holder, &asker}) {
        auto db = f->store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(), "BEGIN"));
        for (int i = 0; i < records; ++i) {
            ASSERT_TRUE(core::execute(db.connection(),
                                      "INSERT INTO crdt_state VALUES (?1, ?2, ?3, ?4)",
                                      fmt::format("player:{:05}", i), ByteView(bytes_of("here")),
                                      std::int64_t{1000}, std::string(32, 'z')));
        }
        ASSERT_TRUE(core::exec_batch(db.connection(), "COMMIT"));
    }
    {
        auto db = asker.store.lock();
        ASSERT_TRUE(asker.digest_index->load(*db));
    }
    GossipSchedule schedule(4242);
    constexpr std::size_t turns = 80;  // beyond a round of the asker's 64 parts
    for (std::size_t turn = 0; turn < turns; ++turn) {
        const auto bloom = schedule.next(*asker.digest_index);
        holder.deliver(envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"asker", bloom}),
                       peer, 10'000'000, "TCPInterface[Server/192.0.2.8]");
        time.advance(300s);
    }
    EXPECT_EQ(schedule.last_part().count, 64u);
    EXPECT_EQ(holder.transport->packet_sends().size(), 0u);
}

// A digest's probe count buys no work: the node tests no more probes per record than its own
// sizing would use for a filter of that size over its records, and stops walking once the
// answer is full.
TEST(EnvelopeListener, DigestWorkIsBoundedWhateverTheProbeCount) {
    ListenerFixture f;
    constexpr int records = 10'000;
    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(), "BEGIN"));
        for (int i = 0; i < records; ++i) {
            ASSERT_TRUE(core::execute(db.connection(),
                                      "INSERT INTO crdt_state VALUES (?1, ?2, ?3, ?4)",
                                      fmt::format("player:{:05}", i), ByteView(bytes_of("here")),
                                      std::int64_t{1000}, std::string("x")));
        }
        ASSERT_TRUE(core::exec_batch(db.connection(), "COMMIT"));
    }
    auto work = [&f](std::uint32_t probes, std::uint8_t fill, std::string source) {
        mesh::SimpleBloom bloom(252, probes);
        bloom.bits.assign(252, fill);
        const auto before = f.digest_index->probes_tested();
        f.deliver(envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", bloom}),
                  std::move(source));
        return f.digest_index->probes_tested() - before;
    };
    // All bits set: every record looks held, so every one is tested with every probe allowed.
    const auto four = work(4, 0xFF, std::string(32, 'a'));
    const auto sixty_four = work(64, 0xFF, std::string(32, 'b'));
    EXPECT_LE(sixty_four, four);
    EXPECT_LE(four, static_cast<std::uint64_t>(records) * gossip_probe_count(2016, records));
    // No bit set: every record looks lacking, and the walk ends with the answer's room (as
    // many of the smallest records as its packets could carry).
    EXPECT_LE(
        work(64, 0x00, std::string(32, 'c')),
        digest_answer_packets_per_period * sync_state_packet_limit / state_record_size(0, 0) + 1);
}

// Beyond what one packet of an answer carries a record could never leave this node again: it
// is refused at the merge, with a line; one at the limit is kept and travels on.
TEST(EnvelopeListener, RecordsNoAnswerCouldCarryAreRefusedAtTheMerge) {
    ListenerFixture f;
    LogCapture logs;
    const std::string fits(sync_state_max_record_bytes - 4, 'v');
    const std::string too_large(sync_state_max_record_bytes - 3, 'v');
    f.deliver(
        envelope(MessageType::SyncState,
                 mesh::SyncStatePayload{"o", {{"keep", fits, 0, 5}, {"lost", too_large, 0, 5}}}));
    ASSERT_EQ(f.store.rows().size(), 1u);
    EXPECT_EQ(f.store.rows()[0].key, "keep");
    EXPECT_TRUE(
        logs.contains("CRDT: Refusing record key='lost' of 295 bytes: over the 294 "
                      "bytes one packet can carry on (1 refused in all)"));

    f.deliver(
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(8, 1)}));
    auto sent = f.sent_states();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.states.at(0).value, fits);
    EXPECT_EQ(f.transport->packet_sends()[0].data.size(), sync_state_packet_limit);
}

// A row only an outside tool could write (its key a blob) is left out with a line; the
// others are answered.
TEST(EnvelopeListener, UnreadableRowsDoNotStopTheAnswers) {
    DigestFixture f;
    LogCapture logs;
    {
        auto db = f.store.lock();
        ASSERT_TRUE(core::exec_batch(db.connection(),
                                     "INSERT INTO crdt_state VALUES (x'6b6579', x'00', 1, 'z')"));
    }
    f.deliver(
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(8, 1)}));
    auto sent = f.sent_states();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].second.states.size(), f.records.size());
    EXPECT_TRUE(logs.contains("CRDT: Skipping unreadable row"));
}

// The digest items are kept between digests: a record merged after the first digest is in the
// answer to the next one, at its merged version.
TEST(EnvelopeListener, DigestAnswersFollowTheRecordsMergedSinceTheLastDigest) {
    ListenerFixture f;
    f.store.put({"a", bytes_of("1"), 100, "x"});
    const auto lacking_everything =
        envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", mesh::SimpleBloom(64, 3)});
    f.deliver(lacking_everything);
    const std::int64_t at = now();
    f.deliver(envelope(MessageType::SyncState,
                       mesh::SyncStatePayload{"o", {{"a", "2", 0, at}, {"b", "3", 0, at}}}));
    f.deliver(lacking_everything, "fedcba9876543210fedcba9876543210");
    auto sent = f.sent_states();
    ASSERT_EQ(sent.size(), 2u);
    auto states = sent[1].second.states;
    std::sort(states.begin(), states.end(), [](auto& l, auto& r) { return l.key < r.key; });
    EXPECT_EQ(states, (std::vector<mesh::CRDTPlayerState>{{"a", "2", 0, at}, {"b", "3", 0, at}}));

    // A peer whose filter holds the merged versions lacks nothing.
    mesh::SimpleBloom holds(64, 3);
    holds.insert(digest_item("a", at));
    holds.insert(digest_item("b", at));
    f.deliver(envelope(MessageType::SyncDigest, mesh::SyncDigestPayload{"s", holds}),
              "00000000000000000000000000000001");
    EXPECT_EQ(f.transport->packet_sends().size(), 2u);
}

TEST(EnvelopeListener, AcceptsRegistryUpdatesOnlyFromVerifiedHubs) {
    ListenerFixture f;
    LogCapture logs;
    const auto update =
        envelope(MessageType::RegistryUpdate, mesh::RegistryUpdatePayload{"v2", "root9"});
    f.deliver(update, peer);
    EXPECT_EQ(logs.lines().back(),
              "WARN vesk_node::network::reticulum: SECURITY ALERT: Dropped `RegistryUpdate` from "
              "untrusted node " +
                  peer + ". Sybil Korvast spoofing attempt.");

    f.verified->insert(peer);
    f.deliver(update, peer);
    EXPECT_EQ(logs.lines().back(),
              "INFO vesk_node::network::reticulum: TRUSTED Mesh Registry Update Received! "
              "Version: v2, Merkle Root: root9");
}

TEST(EnvelopeListener, HubProofThenRegistryUpdateFromThatHubIsTrusted) {
    ListenerFixture f;
    LogCapture logs;
    TestSigner signer(3);
    f.chain->accounts["5Wallet"] = signer.public_key();
    f.chain->answer = StakeReading{2'000'000'000'000};
    f.deliver(envelope(MessageType::Proof, signer.proof("5Wallet", peer)));
    EXPECT_TRUE(f.verified->contains(peer));
    EXPECT_TRUE(logs.contains(
        "Received Korvast ZMPProof. Substrate Wallet: 5Wallet, Reticulum Hash: " + peer));

    f.deliver(envelope(MessageType::RegistryUpdate, mesh::RegistryUpdatePayload{"v", "r"}), peer);
    EXPECT_TRUE(logs.contains("TRUSTED Mesh Registry Update Received!"));
}

// The node's own destination hashes are public and are the source of every packet that the
// stack delivers: trust under one of them would be trust in anyone.
TEST(EnvelopeListener, OwnDestinationsAreNeverATrustedHub) {
    ListenerFixture f;
    LogCapture logs;
    const auto own = run_task(f.transport->register_destination("vesk.node.state"))->hash;
    TestSigner signer(3);
    f.chain->accounts["5Wallet"] = signer.public_key();
    f.chain->answer = StakeReading{2'000'000'000'000};
    std::string upper_own = own;
    for (char& c : upper_own) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const auto& hash : {own, upper_own}) {
        SCOPED_TRACE(hash);
        f.deliver(envelope(MessageType::Proof, signer.proof("5Wallet", hash)), own);
        EXPECT_FALSE(f.verified->contains(hash));
        EXPECT_EQ(logs.lines().back(),
                  "WARN vesk_node::network::reticulum: ZMPProof REJECTED: " + hash +
                      " is a destination of this node. No chain query will be made.");
    }
    EXPECT_TRUE(f.chain->queried.empty());

    // Even a set that somehow holds it does not make a packet from it trusted.
    f.verified->insert(own);
    f.deliver(envelope(MessageType::RegistryUpdate, mesh::RegistryUpdatePayload{"v", "r"}), own);
    EXPECT_TRUE(logs.lines().back().find("SECURITY ALERT: Dropped `RegistryUpdate` from "
                                         "untrusted node " +
                                         own) != std::string::npos);
}

TEST(EnvelopeListener, PullRequestsNeedAFastEnoughLink) {
    ListenerFixture f;
    LogCapture logs;
    const auto pull = envelope(MessageType::PullRequest, mesh::ZMPPullRequestPayload{"root", peer});

    f.deliver(pull, "serial:/dev/ttyS1", 49'999);
    EXPECT_TRUE(f.transport->opened_links().empty());
    EXPECT_EQ(logs.messages().back(),
              "ZMPPull DENIED: Interface speed (49999 bps) too slow for large payload. LoRa "
              "meshes must not be flooded.");

    f.deliver(pull, "wifi:x", 50'000);
    ASSERT_EQ(f.transport->opened_links().size(), 1u);
    EXPECT_EQ(f.transport->opened_links()[0].destination_hash, peer);
    EXPECT_EQ(f.transport->closed_links(),
              std::vector<std::string>{f.transport->opened_links()[0].link_id});
    EXPECT_TRUE(f.transport->link_sends().empty());
    EXPECT_EQ(logs.messages().back(),
              "Initiating Reticulum Resource Stream for Merkle Root: root to " + peer);

    f.transport->fail_next(FakeTransport::Call::OpenLink, mesh::TransportError::no_route(peer));
    f.deliver(pull);
    EXPECT_EQ(logs.lines().back(),
              "ERROR vesk_node::network::reticulum: Failed to open Link for "
              "ZMPPull response: No route to " +
                  peer);
}

// Runs the listener; once `ready` holds (the listener is waiting on the queue), calls
// `deliver`; then runs until `done` holds or a bound passes, and cancels the listener.
struct ListenerScript {
    std::function<bool()> ready;
    std::function<void()> deliver;
    std::function<bool()> done;
};

asio::awaitable<bool> play(ListenerScript script) {
    int turns = 0;
    for (; turns < 5000 && !script.ready(); ++turns) co_await core::sleep_for(1ms);
    script.deliver();
    for (; turns < 5000 && !script.done(); ++turns) co_await core::sleep_for(1ms);
    co_return script.done();
}

asio::awaitable<bool> listen_until(ListenerContext context, ListenerScript script) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome =
        co_await (packet_listener_task(std::move(context), 20ms) || play(std::move(script)));
    co_return outcome.index() == 1 && std::get<1>(outcome);
}

asio::awaitable<void> outcome_of(asio::awaitable<bool> task, bool& out) {
    out = co_await std::move(task);
}

TEST(PacketListener, LeavesOtherMessageTypesToTheirOwnConsumers) {
    ListenerFixture f;
    LogCapture logs;
    auto transport = f.transport;
    transport->claim_packet_types({static_cast<std::uint32_t>(MessageType::ResourceAnnounce)});
    ListenerScript script{
        [transport] { return transport->calls(FakeTransport::Call::ReceivePacket) >= 1; },
        [transport] {
            transport->push_packet(
                {mesh::Envelope{1, MessageType::ResourceAnnounce, {7}}.to_bytes(), peer, 1});
            transport->push_packet(
                {envelope(MessageType::SyncState, mesh::SyncStatePayload{"o", {{"k", "v", 0, 1}}}),
                 peer, 1});
        },
        [&logs] { return logs.contains("Gossip Merged: Updated k"); }};
    ASSERT_TRUE(run_task(listen_until(f.context(), script)));

    mesh::PacketFilter resource_client{{static_cast<std::uint32_t>(MessageType::ResourceAnnounce)}};
    auto other = run_task(f.transport->receive_packet(resource_client));
    ASSERT_TRUE(other);
    EXPECT_EQ(mesh::envelope_message_type(other->data), 9u);
}

TEST(PacketListener, LogsAReceiveErrorAndCarriesOn) {
    ListenerFixture f;
    LogCapture logs;
    auto transport = f.transport;
    transport->fail_next(FakeTransport::Call::ReceivePacket, mesh::TransportError::other("hiccup"));
    ListenerScript script{
        [transport] { return transport->calls(FakeTransport::Call::ReceivePacket) >= 2; },
        [transport] {
            transport->push_packet(
                {envelope(MessageType::SyncState, mesh::SyncStatePayload{"o", {{"k", "v", 0, 1}}}),
                 peer, 1});
        },
        [&logs] { return logs.contains("Gossip Merged: Updated k"); }};
    ASSERT_TRUE(run_task(listen_until(f.context(), script)));
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Packet listener bound. Waiting for incoming ZMP envelopes...",
                                   "Packet receive error: Transport error: hiccup. Retrying...",
                                   "Gossip Merged: Updated k",
                               }));
}

// Anyone can send a hub proof, and the chain may take seconds to answer each: proofs are
// checked beside the listener, a few at a time per share (a few more waiting their turn), so
// a state record behind fifty of them merges at once, and a proof through another share still
// gets its query.
TEST(PacketListener, ProofsWithASlowChainLeaveStateRecordsToMerge) {
    ListenerFixture f;
    LogCapture logs;
    f.chain->delay = 120s;  // never answers while the test runs
    auto transport = f.transport;
    auto chain = f.chain;
    std::vector<std::unique_ptr<TestSigner>> signers;
    for (int i = 0; i < 51; ++i) {
        signers.push_back(std::make_unique<TestSigner>(static_cast<std::uint8_t>(i + 1)));
        f.chain->accounts[fmt::format("5Wallet{}", i)] = signers.back()->public_key();
    }
    const std::string hub = "TCPInterface[Client/hub.example:4965]";
    ListenerScript script{
        [transport] { return transport->calls(FakeTransport::Call::ReceivePacket) >= 1; },
        [&] {
            for (int i = 0; i < 50; ++i) {
                auto proof =
                    signers[i]->proof(fmt::format("5Wallet{}", i), fmt::format("{:032x}", i));
                transport->push_packet({envelope(MessageType::Proof, proof), peer, 1, hub});
            }
            transport->push_packet(
                {envelope(MessageType::SyncState, mesh::SyncStatePayload{"o", {{"k", "v", 0, 1}}}),
                 peer, 1, hub});
            auto other = signers[50]->proof("5Wallet50", fmt::format("{:032x}", 50));
            transport->push_packet(
                {envelope(MessageType::Proof, other), peer, 1, "TCPInterface[Server/192.0.2.9]"});
        },
        [&logs, chain] {
            return logs.contains("Gossip Merged: Updated k") && chain->queried.size() >= 3;
        }};
    // Stopped with the listener: the proof checks would wait for the chain for good.
    bool done = false;
    testing::run_and_stop(outcome_of(listen_until(f.context(), script), done));
    ASSERT_TRUE(done);
    EXPECT_EQ(chain->queried.size(), 3u);  // two through the hub, one through the other share
    EXPECT_EQ(chain->queried.back(), "5Wallet50");
    EXPECT_EQ(f.proof_checks->refused(), 32u);  // two in check, sixteen waiting their turn
    EXPECT_TRUE(logs.contains("ZMPProof REFUSED: too many hub proofs in check through " + hub));
}

// A source that keeps a share's checks busy gets no more of them than another source: freed
// slots go to the sources waiting in turn (one waiting proof each), and a proof through a
// share with room starts at once.
TEST(ProofChecks, FreedSlotsGoToTheWaitingSourcesInTurn) {
    auto checks = std::make_shared<ProofChecks>(2, 8, 4);
    std::vector<std::string> started;
    std::deque<ProofChecks::Slot> slots;
    auto submit = [&](const std::string& share, const std::string& source) {
        return checks->submit(share, source, [&, source](ProofChecks::Slot slot) {
            started.push_back(source);
            slots.push_back(std::move(slot));
        });
    };
    EXPECT_TRUE(submit("hub", "flood"));
    EXPECT_TRUE(submit("hub", "flood"));
    EXPECT_TRUE(submit("hub", "flood"));    // waits
    EXPECT_FALSE(submit("hub", "flood"));   // one waiting proof per source
    EXPECT_TRUE(submit("hub", "honest"));   // waits behind the flood's one
    EXPECT_TRUE(submit("other", "third"));  // another share with room: at once
    EXPECT_EQ(started, (std::vector<std::string>{"flood", "flood", "third"}));
    EXPECT_EQ(checks->waiting(), 2u);
    // Ends the oldest check; its slot is handed on once it is out of the list.
    auto finish_oldest = [&slots] {
        ProofChecks::Slot done = std::move(slots.front());
        slots.pop_front();
        done.finish();
    };

    finish_oldest();                      // a flood check ends: its waiting proof starts
    EXPECT_TRUE(submit("hub", "flood"));  // and the flood's next one waits again
    finish_oldest();                      // the honest source's turn comes before it
    EXPECT_EQ(started, (std::vector<std::string>{"flood", "flood", "third", "flood", "honest"}));
    EXPECT_EQ(checks->refused(), 1u);
    while (!slots.empty()) finish_oldest();
    EXPECT_EQ(started.back(), "flood");
    EXPECT_EQ(checks->waiting(), 0u);
    EXPECT_EQ(checks->running(), 0u);
}

}  // namespace
}  // namespace vesk::network
