#include "rns/routing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "manual_clock.h"
#include "memory_interface.h"
#include "rns/link.h"
#include "rns/tcp_interface.h"
#include "support/eventually.h"
#include "vectors.h"

namespace vesk::rns {
namespace {

using namespace std::chrono_literals;
using testing::config_with;
using testing::hash16;
using testing::hex;
using testing::ManualClock;
using testing::MemoryInterface;
using testing::pump;
using testing::vectors;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TransportRouter, RebroadcastsLikeTheReferenceOncePerInterface) {
    const auto& v = vectors()["announce_rebroadcast_header2"];
    ManualClock clock;
    Transport hub{*Identity::from_private_key(hex(v["transport_identity_private_key"])),
                  config_with(clock)};
    auto router = TransportRouter::attach(hub);
    auto [in, out] = MemoryInterface::pair();
    auto other = std::make_shared<MemoryInterface>("Memory[other]");
    hub.add_interface(in);
    hub.add_interface(other);
    ASSERT_EQ(hub.transport_id(), hash16(v["transport_id"]));

    in->inject(hex(vectors()["announce"]["raw"]));
    clock.advance(600ms);  // after a random 0–0.5 s
    router->tick();
    // On every interface, the one it came from included.
    EXPECT_EQ(other->sent(), std::vector<Bytes>{hex(v["raw"])});
    EXPECT_EQ(in->sent(), std::vector<Bytes>{hex(v["raw"])});
    // And never again: a client hears each forwarded announce once.
    for (int i = 0; i < 20; ++i) {
        clock.advance(1000ms);
        router->tick();
    }
    EXPECT_EQ(other->sent().size(), 1u);
    EXPECT_EQ(in->sent().size(), 1u);
    EXPECT_EQ(router->stats().rebroadcasts, 2u);
}

TEST(TransportRouter, NeighboursPassingTheAnnounceOnFirstLeaveItToThem) {
    const auto& v = vectors()["announce_rebroadcast_header2"];
    ManualClock clock;
    Transport hub{Identity::generate(), config_with(clock)};
    auto router = TransportRouter::attach(hub);
    auto in = std::make_shared<MemoryInterface>("Memory[in]");
    auto other = std::make_shared<MemoryInterface>("Memory[other]");
    hub.add_interface(in);
    hub.add_interface(other);
    router->tick();
    in->inject(hex(vectors()["announce"]["raw"]));
    // Two neighbours at our level pass it on (hops byte 1, as we would send it) before our
    // rebroadcast is due.
    other->inject(hex(v["raw"]));
    Bytes second = hex(v["raw"]);
    second[2] ^= 0x01;  // another transport id, same announce
    other->inject(second);
    clock.advance(6000ms);
    router->tick();
    EXPECT_TRUE(other->sent().empty());
    EXPECT_EQ(router->stats().rebroadcasts, 0u);
}

// Announces of `count` new destinations, each with `hops` already taken, as raw packets heard
// from a hub (HEADER_2).
std::vector<Bytes> announces_of_new_destinations(int count, std::uint8_t hops) {
    std::vector<Bytes> raws;
    TruncatedHash far_hub{};
    far_hub.fill(0x42);
    for (int i = 0; i < count; ++i) {
        auto destination = *Destination::create(Identity::generate(), Direction::In,
                                                DestinationType::Single, "vesk", {"flood"});
        auto announce = build_announce(*destination, {}, make_random_hash(ManualClock::start_unix));
        auto relayed = announce->to_header2(far_hub, mtu);
        relayed->set_hops(static_cast<std::uint8_t>(hops - 1));  // the receiver adds one
        raws.push_back(relayed->raw());
    }
    return raws;
}

TEST(TransportRouter, AnAnnounceFloodStaysWithinEachInterfacesCapWhateverTheListeners) {
    // 40 listeners at 80 kbit/s: a 2 % cap is 200 bytes/s each, about one rebroadcast a
    // second, while a peer floods 600 new destinations in 10 s.
    constexpr int listeners = 40;
    constexpr int flood = 600;
    constexpr auto flood_time = 10s;
    ManualClock clock;
    Transport hub{Identity::generate(), config_with(clock)};
    RoutingConfig config;
    config.announce_queue_size = 64;
    auto router = TransportRouter::attach(hub, config);
    auto flooder = std::make_shared<MemoryInterface>("Memory[flooder]");
    flooder->set_bitrate(80'000);
    hub.add_interface(flooder);
    std::vector<std::shared_ptr<MemoryInterface>> ends;
    for (int i = 0; i < listeners; ++i) {
        ends.push_back(
            std::make_shared<MemoryInterface>("Memory[listener " + std::to_string(i) + "]"));
        ends.back()->set_bitrate(80'000);
        hub.add_interface(ends.back());
    }
    router->tick();
    const auto raws = announces_of_new_destinations(flood, 1);
    const auto step = std::chrono::duration_cast<std::chrono::milliseconds>(flood_time) / flood;
    std::size_t queued_most = 0;
    for (const auto& raw : raws) {
        flooder->inject(raw);
        clock.advance(step);
        router->tick();
        queued_most = std::max(queued_most, router->stats().queued_rebroadcasts);
    }
    clock.advance(1000ms);
    router->tick();

    // Each listener got at most its cap's worth (plus the burst an idle interface may spend),
    // each announce once; the rest was dropped and counted, and the queues stayed bounded.
    const double seconds = std::chrono::duration<double>(flood_time + 2s).count();
    const double budget_bytes = 0.02 * 80'000 / 8 * (seconds + 1.0);
    std::size_t sent_in_all = 0;
    for (const auto& end : ends) {
        const auto sent = end->sent();
        std::size_t bytes = 0;
        for (const auto& raw : sent) bytes += raw.size();
        EXPECT_LE(static_cast<double>(bytes), budget_bytes + mtu) << end->name();
        EXPECT_GE(sent.size(), 5u) << end->name();
        std::vector<Bytes> unique = sent;
        std::sort(unique.begin(), unique.end());
        EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << end->name();
        sent_in_all += sent.size();
    }
    EXPECT_EQ(router->stats().rebroadcasts, sent_in_all + flooder->sent().size());
    EXPECT_GT(router->stats().rebroadcasts_dropped, static_cast<std::uint64_t>(flood));
    EXPECT_LE(queued_most, 8 * config.announce_queue_size);
}

TEST(TransportRouter, RebroadcastsWithFewerHopsGoFirstWhenTheCapIsTight) {
    ManualClock clock;
    Transport hub{Identity::generate(), config_with(clock)};
    auto router = TransportRouter::attach(hub);
    auto in = std::make_shared<MemoryInterface>("Memory[in]");
    auto listener = std::make_shared<MemoryInterface>("Memory[listener]");
    listener->set_bitrate(80'000);  // about one rebroadcast a second
    hub.add_interface(in);
    hub.add_interface(listener);
    router->tick();
    const auto far = announces_of_new_destinations(5, 4);
    const auto near = announces_of_new_destinations(5, 1);
    for (const auto& raw : far) in->inject(raw);
    for (const auto& raw : near) in->inject(raw);
    for (int i = 0; i < 30; ++i) {
        clock.advance(1000ms);
        router->tick();
    }
    const auto sent = listener->sent();
    ASSERT_EQ(sent.size(), 10u);
    // The first sent were the near ones (hops byte as received, 1), then the far ones.
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i][1], i < 5 ? 1 : 4);
    }
}

// A ⇄ hub ⇄ B, each joined by an in-memory pair; the hub is a transport node. A has a
// destination that accepts links.
class ThroughHub : public ::testing::Test {
protected:
    ManualClock clock;
    Transport a{Identity::generate(), config_with(clock)};
    Transport hub{Identity::generate(), config_with(clock)};
    Transport b{Identity::generate(), config_with(clock)};
    RoutingConfig routing;  // a fixture's constructor may change it: the hub's router
    std::shared_ptr<TransportRouter> router;
    std::shared_ptr<LinkLayer> links_a = LinkLayer::attach(a);
    std::shared_ptr<LinkLayer> links_hub = LinkLayer::attach(hub);
    std::shared_ptr<LinkLayer> links_b = LinkLayer::attach(b);
    std::shared_ptr<Destination> service = *Destination::create(
        a.identity(), Direction::In, DestinationType::Single, "vesk", {"node", "state"});
    std::shared_ptr<MemoryInterface> a_end, hub_a, hub_b, b_end;
    std::vector<AnnounceEvent> heard_by_b;
    std::vector<ProofEvent> proofs_at_b;
    std::vector<LinkEvent> events_a;
    std::vector<LinkEvent> events_b;
    Subscription s1 = b.on_announce([this](const AnnounceEvent& e) { heard_by_b.push_back(e); });
    Subscription s2 = b.on_proof([this](const ProofEvent& e) { proofs_at_b.push_back(e); });
    Subscription s3 = a.on_link_event([this](const LinkEvent& e) { events_a.push_back(e); });
    Subscription s4 =
        links_b->on_outbound_event([this](const LinkEvent& e) { events_b.push_back(e); });

    void SetUp() override {
        router = TransportRouter::attach(hub, routing);
        std::tie(a_end, hub_a) = MemoryInterface::pair("Memory[a]", "Memory[hub-a]");
        std::tie(hub_b, b_end) = MemoryInterface::pair("Memory[hub-b]", "Memory[b]");
        a.add_interface(a_end);
        hub.add_interface(hub_a);
        hub.add_interface(hub_b);
        b.add_interface(b_end);
        ASSERT_TRUE(a.register_destination(service));
    }
    void run() { pump(a_end, hub_a, hub_b, b_end); }
    // Lets the hub's rebroadcast and path response delays pass.
    void settle() {
        run();
        clock.advance(1000ms);
        router->tick();
        run();
    }
    void announce_service() {
        ASSERT_TRUE(a.announce(service->hash()));
        settle();
    }
    // 15 s of ticks at both ends: links that heard nothing meanwhile go stale and close.
    void pass_keepalive_limit() {
        for (int i = 0; i < 3; ++i) {
            clock.advance(5000ms);
            links_a->tick();
            links_b->tick();
            run();
        }
    }
    std::shared_ptr<Link> link_from_b() {
        auto link = links_b->open(service->hash());
        EXPECT_TRUE(link) << link.error().message();
        run();
        EXPECT_EQ((*link)->status(), LinkStatus::Active);
        return *link;
    }
};

TEST_F(ThroughHub, AnnouncesReachTheFarSideAsHeader2) {
    announce_service();
    ASSERT_EQ(heard_by_b.size(), 1u);
    EXPECT_EQ(heard_by_b[0].hops, 2);
    auto path = b.path(service->hash());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hops, 2);
    EXPECT_EQ(path->next_hop, hub.transport_id());
    // A hears its own announce back from the hub and ignores it.
    EXPECT_FALSE(a.path(service->hash()));
}

TEST_F(ThroughHub, TheHubAnswersPathRequestsForDestinationsItKnows) {
    hub_b->set_online(false);  // B misses the rebroadcast
    announce_service();
    hub_b->set_online(true);
    ASSERT_FALSE(b.has_path(service->hash()));

    ASSERT_TRUE(b.request_path(service->hash()));
    run();
    EXPECT_FALSE(b.has_path(service->hash()));  // the hub waits its grace period first
    clock.advance(500ms);
    router->tick();
    run();
    ASSERT_EQ(heard_by_b.size(), 1u);
    EXPECT_TRUE(heard_by_b[0].path_response);
    auto path = b.path(service->hash());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hops, 2);
    EXPECT_EQ(path->next_hop, hub.transport_id());
    EXPECT_EQ(router->stats().path_responses, 1u);

    // Unknown destinations are not answered.
    const DestinationHash unknown{1, 2, 3};
    ASSERT_TRUE(b.request_path(unknown));
    settle();
    EXPECT_EQ(router->stats().path_responses, 1u);
}

TEST_F(ThroughHub, Header2PacketsAreDeliveredAndTheirProofsComeBack) {
    service->set_proof_strategy(ProofStrategy::ProveAll);
    std::vector<DataEvent> at_a;
    auto heard = a.on_data([&](const DataEvent& e) { at_a.push_back(e); });
    announce_service();
    hub_a->clear_sent();

    auto sent = b.send_data(service->hash(), text("via the hub"));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_FALSE(b_end->sent().empty());
    EXPECT_EQ(b_end->sent().back()[0], 0x50);  // HEADER_2, TRANSPORT, SINGLE DATA
    run();
    ASSERT_EQ(at_a.size(), 1u);
    EXPECT_EQ(at_a[0].data, text("via the hub"));
    EXPECT_EQ(at_a[0].hops, 2);
    ASSERT_FALSE(hub_a->sent().empty());
    EXPECT_EQ(hub_a->sent().back()[0], 0x00);  // the last hop gets HEADER_1
    ASSERT_EQ(proofs_at_b.size(), 1u);
    EXPECT_EQ(proofs_at_b[0].status, ProofEvent::Status::Delivered);
    EXPECT_EQ(router->stats().forwarded, 1u);
    EXPECT_EQ(router->stats().proofs_returned, 1u);
}

TEST_F(ThroughHub, LinksPassThroughWithDataBothWaysKeepAlivesAndClose) {
    announce_service();
    auto link = link_from_b();
    auto inbound = links_a->find_inbound(link->id());
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->status(), LinkStatus::Active);
    EXPECT_FALSE(links_hub->find(link->id()));  // the hub only routes it
    EXPECT_EQ(router->stats().link_entries, 1u);

    ASSERT_TRUE(link->send(text("to a")));
    ASSERT_TRUE(inbound->send(text("to b")));
    run();
    ASSERT_EQ(events_a.size(), 2u);
    EXPECT_EQ(events_a[0].kind, LinkEvent::Kind::Established);
    EXPECT_EQ(events_a[1].data, text("to a"));
    ASSERT_EQ(events_b.size(), 2u);
    EXPECT_EQ(events_b[1].data, text("to b"));

    for (int i = 0; i < 4; ++i) {
        clock.advance(5000ms);
        links_a->tick();
        links_b->tick();
        router->tick();
        run();
    }
    EXPECT_EQ(link->status(), LinkStatus::Active);
    EXPECT_EQ(inbound->status(), LinkStatus::Active);

    link->close();
    run();
    EXPECT_EQ(inbound->status(), LinkStatus::Closed);
    EXPECT_EQ(events_a.back().kind, LinkEvent::Kind::Closed);
}

// A link packet the hub could not pass on ends the link there: nothing of it is delivered
// after the hole, and its later packets are dropped and counted. A plain packet the hub could
// not pass on is lost alone.
TEST_F(ThroughHub, ALinkWhosePacketTheHubDroppedEndsThereWithNothingAfterTheHole) {
    std::vector<std::string> lines;
    router = TransportRouter::attach(
        hub, RoutingConfig{.notice = [&](const std::string& line) { lines.push_back(line); }});
    announce_service();
    auto link = link_from_b();
    auto inbound = links_a->find_inbound(link->id());
    ASSERT_TRUE(inbound);
    ASSERT_TRUE(link->send(text("one")));
    run();
    hub_a->set_refusing(true);
    ASSERT_TRUE(link->send(text("lost")));
    run();
    hub_a->set_refusing(false);
    for (const char* later : {"three", "four"}) ASSERT_TRUE(link->send(text(later)));
    run();
    std::vector<Bytes> data;
    for (const auto& event : events_a) {
        if (event.kind == LinkEvent::Kind::Data) data.push_back(event.data);
    }
    EXPECT_EQ(data, std::vector<Bytes>{text("one")});
    EXPECT_EQ(router->stats().link_entries, 0u);
    EXPECT_EQ(router->stats().links_cut, 1u);
    EXPECT_EQ(router->stats().dropped_after_cut, 2u);
    const auto logged = [&](std::string_view part) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != line.npos; });
    };
    EXPECT_TRUE(logged("cut at this hub: Memory[hub-a] dropped one of its packets"));
    EXPECT_TRUE(logged("dropped 1 later packet(s)"));

    // Its ends see the link go stale, as after any cut.
    pass_keepalive_limit();
    EXPECT_EQ(link->status(), LinkStatus::Closed);
    EXPECT_EQ(inbound->status(), LinkStatus::Closed);
}

// While the hub's reader of one end is held for a full consumer, what that end sends (its
// keep-alives too) waits unread: the hub keeps the other end hearing, so neither end judges the
// link stale for it. An end read as it comes gets none: its own keep-alives carry the link.
TEST_F(ThroughHub, ALinkWhoseEndWaitsBehindAHeldReaderIsNotJudgedStale) {
    announce_service();
    struct Case {
        const char* name;
        std::shared_ptr<MemoryInterface> held;  // the hub's end towards the held side
    };
    // 5 s on the clock, the ends' and the hub's upkeep, then what is heard goes on.
    auto five_seconds = [&](const std::function<void()>& deliver) {
        clock.advance(5000ms);
        links_a->tick();
        links_b->tick();
        router->tick();
        deliver();
    };
    for (const Case& side : {Case{"initiator held", hub_b}, Case{"destination held", hub_a}}) {
        auto link = link_from_b();
        auto inbound = links_a->find_inbound(link->id());
        ASSERT_TRUE(inbound);
        side.held->set_reading_held(true);
        const auto before = router->stats().keepalives_stood_in;
        // Twice what the ends allow without hearing (stale after 10 s, closed 5 s later).
        auto all_but_held = [&] {
            for (int round = 0; round < 100; ++round) {
                std::size_t moved = 0;
                for (const auto& end : {a_end, hub_a, hub_b, b_end}) {
                    if (end != side.held) moved += end->deliver_pending();
                }
                if (moved == 0) break;
            }
        };
        for (int i = 0; i < 6; ++i) five_seconds(all_but_held);
        EXPECT_EQ(link->status(), LinkStatus::Active) << side.name;
        EXPECT_EQ(inbound->status(), LinkStatus::Active) << side.name;
        EXPECT_GE(router->stats().keepalives_stood_in - before, 5u) << side.name;

        // Read on: what waited arrives, and the ends' own keep-alives carry the link again.
        side.held->set_reading_held(false);
        run();
        const auto after_hold = router->stats().keepalives_stood_in;
        for (int i = 0; i < 4; ++i) five_seconds([&] { run(); });
        EXPECT_EQ(link->status(), LinkStatus::Active) << side.name;
        EXPECT_EQ(router->stats().keepalives_stood_in, after_hold) << side.name;
        link->close();
        run();
    }
}

// Links cut in a burst are told in one line per interval, the next one counting those between.
TEST_F(ThroughHub, LinksCutHereAreToldOncePerIntervalWithTheCountOfThoseBetween) {
    std::vector<std::string> lines;
    router = TransportRouter::attach(
        hub, RoutingConfig{.notice = [&](const std::string& line) { lines.push_back(line); }});
    announce_service();
    auto cut_one = [&] {
        auto link = link_from_b();
        hub_a->set_refusing(true);
        ASSERT_TRUE(link->send(text("lost")));
        run();
        hub_a->set_refusing(false);
        link->close();
        run();
    };
    auto cut_lines = [&] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("cut at this hub:") != line.npos;
        });
    };
    for (int i = 0; i < 3; ++i) cut_one();
    EXPECT_EQ(router->stats().links_cut, 3u);
    EXPECT_EQ(cut_lines(), 1);
    clock.advance(10000ms);
    cut_one();
    EXPECT_EQ(cut_lines(), 2);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("cut at this hub:") != line.npos &&
               line.find("(2 other link(s) cut since the last line)") != line.npos;
    }));
}

TEST_F(ThroughHub, LinksTimeOutWhenTheHubGoesQuiet) {
    announce_service();
    auto link = link_from_b();
    auto inbound = links_a->find_inbound(link->id());
    hub_a->set_online(false);
    hub_b->set_online(false);
    pass_keepalive_limit();
    EXPECT_EQ(link->status(), LinkStatus::Closed);
    EXPECT_EQ(inbound->status(), LinkStatus::Closed);
    EXPECT_EQ(link->teardown_reason(), TeardownReason::Timeout);
    // The hub forgets the link after LINK_TIMEOUT without traffic.
    clock.advance(900000ms);
    router->tick();
    EXPECT_EQ(router->stats().link_entries, 0u);
}

TEST_F(ThroughHub, AForgedLinkProofIsNotPassedOn) {
    announce_service();
    // A second stack pretends to be A behind the hub's A side: it answers B's request with a
    // proof signed by another identity.
    a.set_link_handler(nullptr);
    auto link = links_b->open(service->hash());
    ASSERT_TRUE(link);
    run();
    ASSERT_EQ(router->stats().link_entries, 1u);
    const LinkId id = (*link)->id();
    PacketHeader header;
    header.destination_type = DestinationType::Link;
    header.packet_type = PacketType::Proof;
    header.destination = id;
    header.context = PacketContext::LrProof;
    auto forged = Packet::pack(header, Bytes(99, 0x20));
    ASSERT_TRUE(forged);
    a_end->send(forged->raw());
    run();
    EXPECT_EQ((*link)->status(), LinkStatus::Pending);
    // Unproved entries go at the proof deadline (6 s per hop).
    clock.advance(7000ms);
    router->tick();
    EXPECT_EQ(router->stats().link_entries, 0u);
}

TEST_F(ThroughHub, RebroadcastsAreRateLimitedPerDestination) {
    // 13 announces 2 s apart: the hub passes on the first 6, then none within the hour.
    for (int i = 0; i < 13; ++i) {
        ASSERT_TRUE(a.announce(service->hash()));
        settle();
        clock.advance(1000ms);
    }
    EXPECT_EQ(heard_by_b.size(), 6u);
    EXPECT_EQ(router->stats().rate_limited, 7u);
    // The hub itself keeps the newest path all the same.
    auto known = hub.path(service->hash());
    ASSERT_TRUE(known);
    // An hour after the last allowed one, announces pass again.
    clock.advance(3600000ms);
    ASSERT_TRUE(a.announce(service->hash()));
    settle();
    EXPECT_EQ(heard_by_b.size(), 7u);
}

// x, another client of the hub, asks for links it never completes: the proofs never reach it.
// a hears x and b through its one interface to the hub, one share for all of them, so the hub
// passes on only x's own share of requests.
class ThroughHubWithAFlooder : public ThroughHub {
protected:
    Transport x{Identity::generate(), config_with(clock)};
    std::shared_ptr<LinkLayer> links_x = LinkLayer::attach(x);
    std::shared_ptr<MemoryInterface> x_end, hub_x;
    std::vector<std::string> notices;

    ThroughHubWithAFlooder() {
        routing.notice = [this](const std::string& text) { notices.push_back(text); };
    }
    void SetUp() override {
        ThroughHub::SetUp();
        std::tie(x_end, hub_x) = MemoryInterface::pair("Memory[x]", "Memory[hub-x]");
        x.add_interface(x_end);
        hub.add_interface(hub_x);
        announce_service();
        x_end->deliver_pending();
        ASSERT_TRUE(x.has_path(service->hash()));
    }
    void flood(int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(links_x->open(service->hash(), LinkReuse::New));
        }
        hub_x->deliver_pending();
    }
};

TEST_F(ThroughHubWithAFlooder, APeerOfTheHubStillLinksWhileAnotherFloodsPendingRequests) {
    flood(130);
    run();
    // b's request reaches a, then far more of the flood than a's share holds, then b's
    // handshake goes on.
    auto link = links_b->open(service->hash());
    ASSERT_TRUE(link);
    hub_b->deliver_pending();
    flood(200);
    run();
    EXPECT_EQ((*link)->status(), LinkStatus::Active);
    ASSERT_FALSE(events_a.empty());
    EXPECT_EQ(events_a.back().kind, LinkEvent::Kind::Established);
    EXPECT_EQ(events_a.back().link_id, (*link)->id());
    EXPECT_EQ(events_a.back().remote, "Memory[a]");  // the interface: it has no address
    // The hub passed on x's share alone: a made room for nobody.
    const auto share = routing.max_pending_links_per_upstream;
    EXPECT_EQ(router->stats().link_requests_refused, 130u + 200 - share);
    EXPECT_EQ(links_a->stats().links_evicted, 0u);
    EXPECT_EQ(links_a->stats().requests_refused, 0u);
    ASSERT_FALSE(notices.empty());  // told once per interval, with the count
    EXPECT_EQ(notices[0], fmt::format("Link requests from Memory[hub-x] hold their {} pending "
                                      "places: dropped 1 request(s)",
                                      share));

    // Once x's links are past their time, x may ask again, within its share.
    clock.advance(30s);
    router->tick();
    flood(share + 5);
    run();
    EXPECT_EQ(router->stats().link_requests_refused, 130u + 200 - share + 5);
}

class ThroughHubWithASmallLinkTable : public ThroughHubWithAFlooder {
protected:
    ThroughHubWithASmallLinkTable() {
        routing.max_link_entries = 20;
        routing.max_pending_links_per_upstream = 1000;
    }
};

// A full table of links in passing takes its places from the upstream that holds the most:
// b's links stay while x floods the table many times over.
TEST_F(ThroughHubWithASmallLinkTable, AFloodOfOneUpstreamTakesOnlyItsOwnEntries) {
    std::vector<std::shared_ptr<Link>> kept;
    for (int i = 0; i < 5; ++i) {
        auto link = links_b->open(service->hash(), LinkReuse::New);
        ASSERT_TRUE(link);
        run();
        ASSERT_EQ((*link)->status(), LinkStatus::Active);
        kept.push_back(*link);
    }
    flood(100);
    run();
    EXPECT_EQ(router->stats().link_entries, 20u);
    EXPECT_EQ(router->stats().link_entries_given_way, 100u - 15);
    const std::size_t heard = events_a.size();
    for (const auto& link : kept) ASSERT_TRUE(link->send(text("still here")));
    run();
    ASSERT_EQ(events_a.size(), heard + kept.size());
    for (std::size_t i = heard; i < events_a.size(); ++i) {
        EXPECT_EQ(events_a[i].data, text("still here"));
    }
}

TEST(TransportRouterTables, AreBounded) {
    ManualClock clock;
    Transport hub{Identity::generate(), config_with(clock)};
    RoutingConfig small;
    small.max_pending_announces = 2;
    auto router = TransportRouter::attach(hub, small);
    auto in = std::make_shared<MemoryInterface>("Memory[in]");
    hub.add_interface(in);
    Transport origin{Identity::generate(), config_with(clock)};
    auto origin_end = std::make_shared<MemoryInterface>("Memory[origin]");
    origin.add_interface(origin_end);
    for (int i = 0; i < 5; ++i) {
        auto destination =
            *Destination::create(origin.identity(), Direction::In, DestinationType::Single, "t",
                                 {"d" + std::to_string(i)});
        ASSERT_TRUE(origin.register_destination(destination));
        ASSERT_TRUE(origin.announce(destination->hash()));
    }
    for (const auto& raw : origin_end->sent()) in->inject(raw);
    EXPECT_EQ(router->stats().pending_announces, 2u);
}

// A hub's router that passes announces and path requests on at once.
std::shared_ptr<TransportRouter> quick_router(Transport& hub,
                                              const boost::asio::any_io_executor& executor) {
    RoutingConfig quick;
    quick.rebroadcast_jitter = 0ms;
    quick.path_request_grace = 0ms;
    auto router = TransportRouter::attach(hub, quick);
    router->start(executor, 10ms);
    return router;
}

// The same three roles over loopback TCP: the hub serves, A and B connect.
TEST(ThroughHubOverTcp, LinkWithDataBothWays) {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
    auto eventually = [](const std::function<bool()>& done) {
        return vesk::testing::eventually(done, 10s);
    };
    {
        Transport hub{Identity::generate()};
        Transport a{Identity::generate()};
        Transport b{Identity::generate()};
        auto router = quick_router(hub, io.get_executor());
        auto links_a = LinkLayer::attach(a);
        auto links_b = LinkLayer::attach(b);
        auto service = *Destination::create(a.identity(), Direction::In, DestinationType::Single,
                                            "vesk", {"node", "state"});
        ASSERT_TRUE(a.register_destination(service));

        TcpServerOptions server_options;
        server_options.listen_ip = "127.0.0.1";
        server_options.listen_port = 0;
        auto server = std::make_shared<TcpServerInterface>(server_options);
        hub.add_interface(server);
        server->start(io.get_executor());
        std::vector<std::shared_ptr<TcpClientInterface>> clients;
        for (Transport* t : {&a, &b}) {
            TcpClientOptions options;
            options.host = "127.0.0.1";
            options.port = server->local_port();
            auto client = std::make_shared<TcpClientInterface>(options);
            t->add_interface(client);
            client->start(io.get_executor());
            clients.push_back(client);
        }
        ASSERT_TRUE(eventually([&] { return server->peer_count() == 2; }));
        // The hub may accept before a client has seen its own connect complete.
        ASSERT_TRUE(eventually([&] { return clients[0]->is_online() && clients[1]->is_online(); }));

        std::mutex mutex;
        std::vector<Bytes> at_a;
        std::vector<Bytes> at_b;
        auto heard_a = a.on_link_event([&](const LinkEvent& e) {
            if (e.kind != LinkEvent::Kind::Data) return;
            std::scoped_lock lock(mutex);
            at_a.push_back(e.data);
            auto inbound = links_a->find_inbound(e.link_id);
            if (inbound) (void)inbound->send(text("echo"));
        });
        auto heard_b = links_b->on_outbound_event([&](const LinkEvent& e) {
            if (e.kind != LinkEvent::Kind::Data) return;
            std::scoped_lock lock(mutex);
            at_b.push_back(e.data);
        });

        ASSERT_TRUE(a.announce(service->hash()));
        ASSERT_TRUE(eventually([&] { return b.has_path(service->hash()); }));
        EXPECT_EQ(b.path(service->hash())->hops, 2);
        auto link = links_b->open(service->hash());
        ASSERT_TRUE(link);
        ASSERT_TRUE(eventually([&] { return (*link)->status() == LinkStatus::Active; }));
        EXPECT_EQ((*link)->mtu(), tcp_link_mtu);  // both hops are TCP
        ASSERT_TRUE((*link)->send(text("through")));
        ASSERT_TRUE(eventually([&] {
            std::scoped_lock lock(mutex);
            return at_b.size() == 1;
        }));
        EXPECT_EQ(at_a, std::vector<Bytes>{text("through")});
        EXPECT_EQ(at_b, std::vector<Bytes>{text("echo")});

        router->stop();
        for (auto& client : clients) client->stop();
        server->stop();
    }
    work.reset();
    for (auto& t : threads) t.join();
}

// One end over loopback TCP with an I/O thread of its own, so that a reader that takes its time
// on that thread slows only its own socket's reading.
struct TcpEnd {
    explicit TcpEnd(std::uint16_t port) {
        links = LinkLayer::attach(transport);
        links->start(io.get_executor());
        transport.start(io.get_executor());
        TcpClientOptions options;
        options.host = "127.0.0.1";
        options.port = port;
        client = std::make_shared<TcpClientInterface>(options);
        transport.add_interface(client);
        client->start(io.get_executor());
        thread = std::thread([this] { io.run(); });
    }
    ~TcpEnd() {
        links->stop();
        transport.stop();
        client->stop();
        work.reset();
        io.stop();
        thread.join();
    }
    TcpEnd(const TcpEnd&) = delete;
    TcpEnd& operator=(const TcpEnd&) = delete;

    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{
        io.get_executor()};
    Transport transport{Identity::generate()};
    std::shared_ptr<LinkLayer> links;
    std::shared_ptr<TcpClientInterface> client;
    std::thread thread;
};

// A source as fast as its connection takes packets sends 12,000 link packets of 400 bytes
// through the hub to a sink whose stack takes 300 packets a second off its socket. Nothing
// comes back but the link's keep-alive replies, which wait behind what the hub's and the
// sink's kernels hold unread: the link stands at both ends only if that stays within its stale
// time. Every packet arrives, in order.
TEST(ThroughHubOverTcp, ASinkReadingItsSocketSteadilyGetsEveryPacketAndKeepsItsLink) {
    constexpr int total = 12'000;
    constexpr int per_second = 300;
    constexpr std::size_t size = 400;
    boost::asio::io_context hub_io;
    auto hub_work = boost::asio::make_work_guard(hub_io);
    std::thread hub_thread([&] { hub_io.run(); });
    {
        Transport hub{Identity::generate()};
        auto router = quick_router(hub, hub_io.get_executor());
        TcpServerOptions server_options;
        server_options.listen_ip = "127.0.0.1";
        server_options.listen_port = 0;
        auto server = std::make_shared<TcpServerInterface>(server_options);
        hub.add_interface(server);
        server->start(hub_io.get_executor());

        TcpEnd sink(server->local_port());
        TcpEnd source(server->local_port());
        auto service = *Destination::create(sink.transport.identity(), Direction::In,
                                            DestinationType::Single, "vesk", {"ota", "server"});
        ASSERT_TRUE(sink.transport.register_destination(service));

        std::mutex mutex;
        std::vector<std::uint32_t> heard;
        std::optional<std::chrono::steady_clock::time_point> paced_since;  // the sink's thread only
        auto reading = sink.transport.on_link_event([&](const LinkEvent& e) {
            if (e.kind != LinkEvent::Kind::Data || e.data.size() != size) return;
            const auto now = std::chrono::steady_clock::now();
            std::size_t count = 0;
            {
                std::scoped_lock lock(mutex);
                heard.push_back(std::uint32_t{e.data[0]} << 24 | std::uint32_t{e.data[1]} << 16 |
                                std::uint32_t{e.data[2]} << 8 | e.data[3]);
                count = heard.size();
            }
            if (!paced_since) paced_since = now;
            // The sink's I/O thread is the reader of its socket: it takes its time here.
            std::this_thread::sleep_until(*paced_since + count * 1'000'000us / per_second);
        });

        ASSERT_TRUE(vesk::testing::eventually(
            [&] { return sink.client->is_online() && source.client->is_online(); }, 10s));
        ASSERT_TRUE(vesk::testing::eventually(
            [&] {
                (void)sink.transport.announce(service->hash());
                return vesk::testing::eventually(
                    [&] { return source.transport.has_path(service->hash()); }, 1s);
            },
            20s));
        auto opened = source.links->open(service->hash(), LinkReuse::New);
        ASSERT_TRUE(opened);
        auto link = *opened;
        ASSERT_TRUE(
            vesk::testing::eventually([&] { return link->status() == LinkStatus::Active; }, 20s));

        std::thread sending([&] {
            Bytes payload(size, 'x');
            for (int i = 0; i < total && link->status() != LinkStatus::Closed; ++i) {
                for (int b = 0; b < 4; ++b)
                    payload[b] = static_cast<std::uint8_t>(i >> (24 - 8 * b));
                // A full queue is waited out, as long as the link stands.
                while (link->status() != LinkStatus::Closed) {
                    auto sent = link->send(payload);
                    if (!sent || sent->interfaces > 0) break;
                    std::this_thread::sleep_for(1ms);
                }
            }
        });
        const bool all = vesk::testing::eventually(
            [&] {
                std::scoped_lock lock(mutex);
                return heard.size() == total || link->status() == LinkStatus::Closed;
            },
            300s);
        sending.join();
        EXPECT_TRUE(all);
        EXPECT_EQ(link->status(), LinkStatus::Active) << "the source's link timed out";
        {
            std::scoped_lock lock(mutex);
            EXPECT_EQ(heard.size(), std::size_t{total});
            for (std::size_t i = 0; i < heard.size(); ++i) {
                if (heard[i] == i) continue;
                ADD_FAILURE() << "packet " << i << " is " << heard[i];
                break;
            }
        }
        const auto stats = router->stats();
        EXPECT_EQ(stats.dropped_given_up + stats.links_cut, 0u);
        router->stop();
        server->stop();
    }
    hub_work.reset();
    hub_thread.join();
}

}  // namespace
}  // namespace vesk::rns
