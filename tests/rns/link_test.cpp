/*
 * Checks encrypted links: their wire encoding, both handshake roles, the timers and the limits of
 * the link table. The reference tests run one stack and feed it recorded packets, with FixedRandom
 * supplying keys and IVs so that its packets match byte for byte, while LinkPair and LinkOverTcp
 * join two live stacks. Except over TCP, time stands still until a test moves clock.now, and a
 * tick must follow for the timers to act on it. Packets between joined memory ends wait for pump
 * or deliver_pending, so an effect on the peer can be checked only after one of these; inject
 * hands a packet to a stack at once.
 */
#include "rns/link.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "manual_clock.h"
#include "memory_interface.h"
#include "rns/tcp_interface.h"
#include "support/eventually.h"
#include "vectors.h"

namespace vesk::rns {
namespace {

using namespace std::chrono_literals;
using testing::concat;
using testing::config_with;
using testing::FixedRandom;
using testing::hash16;
using testing::hex;
using testing::ManualClock;
using testing::MemoryInterface;
using testing::pump;
using testing::vectors;
using vesk::testing::eventually;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every link event a stack reports, inbound and outbound.
struct LinkEvents {
    std::vector<LinkEvent> inbound;
    std::vector<LinkEvent> outbound;
    // Declared after the vectors, so that these exist before the callbacks that fill them are
    // registered.
    Subscription s1, s2;

    // Inbound links report through the transport and outbound ones through the link layer, so both
    // are subscribed to. The callbacks capture this, so the object must stay where it was built.
    LinkEvents(Transport& transport, LinkLayer& links)
        : s1(transport.on_link_event([this](const LinkEvent& e) { inbound.push_back(e); })),
          s2(links.on_outbound_event([this](const LinkEvent& e) { outbound.push_back(e); })) {}

    // Reduces events to their kinds in order of arrival, so a test can compare the whole sequence
    // and notice an extra or a missing event.
    static std::vector<LinkEvent::Kind> kinds(const std::vector<LinkEvent>& events) {
        std::vector<LinkEvent::Kind> out;
        for (const auto& e : events) out.push_back(e.kind);
        return out;
    }
};

using Kind = LinkEvent::Kind;

TEST(LinkWire, SignallingBytesAndMdusMatchTheReference) {
    for (const auto& row : vectors()["link_signalling_bytes"]) {
        SCOPED_TRACE(row.dump());
        const auto bytes =
            link_signalling_bytes(row["mtu"].get<std::size_t>(), row["mode"].get<std::uint8_t>());
        EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), hex(row["bytes"]));
        const LinkSignalling parsed = parse_link_signalling(bytes);
        EXPECT_EQ(parsed.mtu, row["mtu"].get<std::size_t>());
        EXPECT_EQ(parsed.mode, row["mode"].get<std::uint8_t>());
    }
    // Both results are one less than a multiple of 16 (27 × 16 − 1 and 507 × 16 − 1), so the
    // overhead is not constant: 69 bytes at an MTU of 500 and 81 at 8192. The tests below use 431
    // and 8111 as the largest payloads that send accepts.
    EXPECT_EQ(link_mdu_for(500), 431u);
    EXPECT_EQ(link_mdu_for(8192), 8111u);
}

TEST(LinkWire, RttValuesDecodeFromAnyMsgpackNumber) {
    // 0.0625 is a power of two, so a double holds it exactly and the encoded bytes can be
    // compared.
    EXPECT_EQ(pack_rtt(0.0625), hex(vectors()["link"]["rtt_packet"]["plaintext_msgpack"]));
    struct Case {
        std::string_view name;
        Bytes msgpack;
        std::optional<double> value;
    };
    // The expected values follow from the msgpack bytes: 0x3e800000 is 0.25 as a float32, 0x0100
    // is 256, and 0xfe as an int8 is −2, which is raised to 0. The string is well-formed but not a
    // number, so it gives no value, just like truncated input. NaN is refused although it is a
    // well-formed float, as no comparison against a time limit would hold for it.
    const Case cases[] = {
        {"float64", pack_rtt(0.25), 0.25},
        {"float32", {0xca, 0x3e, 0x80, 0x00, 0x00}, 0.25},
        {"positive fixint", {0x02}, 2.0},
        {"uint16", {0xcd, 0x01, 0x00}, 256.0},
        {"negative int8 counts as zero", {0xd0, 0xfe}, 0.0},
        {"truncated float64", {0xcb, 0x3f, 0xb0}, std::nullopt},
        {"string", {0xa1, 0x41}, std::nullopt},
        {"empty", {}, std::nullopt},
        {"NaN", pack_rtt(std::nan("")), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unpack_rtt(c.msgpack), c.value);
    }
}

TEST(LinkWire, LinkIdIgnoresSignallingHopsAndTransportHeader) {
    const auto& v = vectors()["link"];
    const LinkId expected = hash16(v["link_id"]);
    auto with = Packet::unpack(hex(v["link_request"]["raw"]));
    auto without =
        Packet::unpack(hex(vectors()["link_request_without_signalling"]["link_request_raw"]));
    ASSERT_TRUE(with && without);
    EXPECT_EQ(link_id_of(*with), expected);
    EXPECT_EQ(link_id_of(*without), expected);
    // The hop count and the transport header change while a request travels. If they counted, the
    // two ends would compute different ids for the same link.
    with->set_hops(3);
    auto via_hub =
        with->to_header2(hash16(vectors()["announce_rebroadcast_header2"]["transport_id"]));
    ASSERT_TRUE(via_hub);
    EXPECT_EQ(link_id_of(*via_hub), expected);
}

// One stack with the reference's identity and destination, heard through one memory end.
struct ReferenceResponder {
    // Members are initialized in this order, and it matters: the transport takes the clock, the
    // link layer and the destination need the transport, and the events need both the transport
    // and the link layer.
    ManualClock clock;
    Transport transport{*Identity::from_private_key(hex(vectors()["identity"]["private_key"])),
                        config_with(clock)};
    std::shared_ptr<LinkLayer> links = LinkLayer::attach(transport);
    std::shared_ptr<Destination> destination = *Destination::create(
        transport.identity(), Direction::In, DestinationType::Single, "vesk", {"node", "state"});
    std::shared_ptr<MemoryInterface> wire = std::make_shared<MemoryInterface>("Memory[ref]");
    LinkEvents events{transport, *links};

    ReferenceResponder() {
        transport.add_interface(wire);
        EXPECT_TRUE(transport.register_destination(destination));
    }
    // What the stack sent in answer to `raw`.
    std::vector<Bytes> answer(const Bytes& raw) {
        // Without this, packets sent in answer to earlier input would be counted as answers to
        // this one.
        wire->clear_sent();
        wire->inject(raw);
        return wire->sent();
    }
};

TEST(LinkResponder, AnswersTheReferenceInitiatorByteForByte) {
    const auto& v = vectors()["link"];
    ReferenceResponder responder;
    // Makes the responder answer link data with a proof, which the data step below expects.
    responder.destination->set_proof_strategy(ProofStrategy::ProveAll);
    const LinkId id = hash16(v["link_id"]);
    {
        // Supplies the responder's X25519 key, on which the proof depends. It ends with the block,
        // as the later replies match the vectors without fixed randomness.
        FixedRandom random(hex(v["responder_x25519_private"]));
        EXPECT_EQ(responder.answer(hex(v["link_request"]["raw"])),
                  std::vector<Bytes>{hex(v["link_proof"]["raw"])});
    }
    auto link = responder.links->find_inbound(id);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->status(), LinkStatus::Handshake);
    EXPECT_TRUE(responder.events.inbound.empty());  // not established before the RTT packet

    struct Step {
        std::string_view name;
        Bytes in;
        std::vector<Bytes> out;
        std::vector<Kind> events_after;
    };
    // The steps build on each other, so their order cannot change. events_after lists all events
    // since the start, not just the new ones: the keep-alive and the identify packet raise none,
    // so their lists equal the one before.
    const Step steps[] = {
        {"RTT packet establishes", hex(v["rtt_packet"]["raw"]), {}, {Kind::Established}},
        {"data is delivered and proved",
         hex(v["data_packet"]["raw"]),
         {hex(v["data_packet_proof"]["raw"])},
         {Kind::Established, Kind::Data}},
        {"keep-alive is answered",
         hex(v["keepalive_from_initiator"]["raw"]),
         {hex(v["keepalive_reply_from_responder"]["raw"])},
         {Kind::Established, Kind::Data}},
        {"identify reveals the initiator",
         hex(v["identify"]["raw"]),
         {},
         {Kind::Established, Kind::Data}},
        {"LINKCLOSE closes",
         hex(v["linkclose"]["raw"]),
         {},
         {Kind::Established, Kind::Data, Kind::Closed}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(responder.answer(step.in), step.out);
        EXPECT_EQ(LinkEvents::kinds(responder.events.inbound), step.events_after);
    }
    EXPECT_EQ(responder.events.inbound[1].data, hex(v["data_packet"]["plaintext"]));
    EXPECT_EQ(responder.events.inbound[1].destination, responder.destination->hash());
    ASSERT_TRUE(link->remote_identity());
    EXPECT_EQ(link->remote_identity()->public_key(),
              testing::hex_array<64>(vectors()["identity_b"]["public_key"]));
    EXPECT_EQ(link->status(), LinkStatus::Closed);
    // The reason names the role that closed the link, not the local side, so the responder records
    // the initiator here.
    EXPECT_EQ(link->teardown_reason(), TeardownReason::InitiatorClosed);
    // The link layer has let go of the closed link; the shared_ptr held by this test keeps the
    // object alive for the checks above.
    EXPECT_FALSE(responder.links->find(id));
}

TEST(LinkResponder, ConfirmsMtu500WhenTheRequestHasNoSignalling) {
    const auto& v = vectors()["link_request_without_signalling"];
    ReferenceResponder responder;
    FixedRandom random(hex(vectors()["link"]["responder_x25519_private"]));
    EXPECT_EQ(responder.answer(hex(v["link_request_raw"])),
              std::vector<Bytes>{hex(v["link_proof_raw"])});
}

TEST(LinkResponder, RefusesWhatItCannotUse) {
    const auto& v = vectors()["link"];
    const Bytes request = hex(v["link_request"]["raw"]);
    struct Case {
        std::string_view name;
        Bytes raw;
    };
    Bytes other_mode = request;
    // Overwrites the first of the three signalling bytes that end the request. The mode sits in
    // its top bits: 0x40 is 2 << 5.
    other_mode[request.size() - 3] = 0x40;  // mode 2 (AES-256-GCM), not enabled
    // A request carries 67 bytes of data: two 32-byte public keys and three signalling bytes.
    // Cutting two leaves 65, which is neither the 64 of a request without signalling nor the full
    // 67.
    const Case cases[] = {
        {"65-byte request", concat({ByteView(request).first(request.size() - 2)})},
        {"unknown mode", other_mode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReferenceResponder responder;
        EXPECT_TRUE(responder.answer(c.raw).empty());
        EXPECT_EQ(responder.links->stats().links, 0u);
    }
    // A data packet that fails to decrypt is dropped and leaves the link as it was.
    ReferenceResponder responder;
    // The recorded packets are encrypted for a link made with this responder key. With another key
    // not even the untouched data packet would decrypt, and dropping the forged one would prove
    // nothing.
    FixedRandom random(hex(v["responder_x25519_private"]));
    responder.answer(request);
    responder.answer(hex(v["rtt_packet"]["raw"]));
    Bytes forged = hex(v["data_packet"]["raw"]);
    forged.back() ^= 0x01;
    EXPECT_TRUE(responder.answer(forged).empty());
    EXPECT_EQ(LinkEvents::kinds(responder.events.inbound), std::vector<Kind>{Kind::Established});
}

TEST(LinkInitiator, SpeaksToTheReferenceResponderByteForByte) {
    const auto& v = vectors()["link"];
    ManualClock clock;
    Transport transport{Identity::generate(), config_with(clock)};
    auto links = LinkLayer::attach(transport);
    LinkEvents events{transport, *links};
    auto wire = std::make_shared<MemoryInterface>("Memory[ref]");
    transport.add_interface(wire);
    wire->inject(hex(vectors()["announce"]["raw"]));  // learn the responder
    wire->clear_sent();

    const Bytes iv_bytes = hex(v["iv_used_for_all_link_tokens_below"]);
    // Loaded in the order of the draws: the X25519 key and the Ed25519 seed for the request, then
    // one IV for each of the three encrypted packets, which are RTT, data and close. The
    // keep-alive draws nothing. The check of remaining() at the end shows that no draw was left
    // out.
    FixedRandom random(concat({hex(v["initiator_x25519_private"]), hex(v["initiator_ed25519_seed"]),
                               iv_bytes, iv_bytes, iv_bytes}));
    auto link = links->open(hash16(v["responder_destination_hash"]));
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ((*link)->id(), hash16(v["link_id"]));
    EXPECT_EQ(wire->sent(), std::vector<Bytes>{hex(v["link_request"]["raw"])});
    EXPECT_EQ((*link)->status(), LinkStatus::Pending);
    // A link that is still pending refuses data with the same error as a closed one.
    EXPECT_EQ((*link)->send(text("early")).error().name(), "LinkClosed");
    // Opening again while it is pending gives the same link.
    EXPECT_EQ(*links->open(hash16(v["responder_destination_hash"])), *link);

    wire->clear_sent();
    // The RTT runs from sending the request to receiving the proof, so the clock has to move
    // before the proof is injected. The 0.0625 s then goes into the RTT packet compared below.
    clock.now += 62500us;  // the vector's RTT
    wire->inject(hex(v["link_proof"]["raw"]));
    EXPECT_EQ((*link)->status(), LinkStatus::Active);
    EXPECT_EQ((*link)->mdu(), 431u);
    EXPECT_EQ(wire->sent(), std::vector<Bytes>{hex(v["rtt_packet"]["raw"])});
    EXPECT_EQ(LinkEvents::kinds(events.outbound), std::vector<Kind>{Kind::Established});
    EXPECT_TRUE(events.inbound.empty());

    wire->clear_sent();
    ASSERT_TRUE((*link)->send(hex(v["data_packet"]["plaintext"])));
    EXPECT_EQ(wire->sent(), std::vector<Bytes>{hex(v["data_packet"]["raw"])});

    // Keep-alive interval for this RTT: 0.0625 s × 360 / 1.75 = 12.9 s.
    wire->clear_sent();
    clock.now += 12s;
    links->tick();
    EXPECT_TRUE(wire->sent().empty());
    // The idle time is now 13 s, just past the 12.9 s interval; at 12 s the tick had nothing to
    // send.
    clock.now += 1s;
    links->tick();
    EXPECT_EQ(wire->sent(), std::vector<Bytes>{hex(v["keepalive_from_initiator"]["raw"])});

    wire->clear_sent();
    (*link)->close();
    EXPECT_EQ(wire->sent(), std::vector<Bytes>{hex(v["linkclose"]["raw"])});
    EXPECT_EQ(LinkEvents::kinds(events.outbound),
              (std::vector<Kind>{Kind::Established, Kind::Closed}));
    EXPECT_EQ((*link)->teardown_reason(), TeardownReason::InitiatorClosed);
    EXPECT_EQ(random.remaining(), 0u);
}

TEST(LinkInitiator, RefusesAProofWithABadSignatureAndTimesOut) {
    const auto& v = vectors()["link"];
    ManualClock clock;
    Transport transport{Identity::generate(), config_with(clock)};
    auto links = LinkLayer::attach(transport);
    LinkEvents events{transport, *links};
    auto wire = std::make_shared<MemoryInterface>("Memory[ref]");
    transport.add_interface(wire);
    // No announce has been heard yet, so the destination's keys are unknown and there is nothing
    // to build a request with.
    EXPECT_EQ(links->open(hash16(v["responder_destination_hash"])).error().name(),
              "UnknownDestination");
    wire->inject(hex(vectors()["announce"]["raw"]));

    // Holds key material for the request but no IV, because a refused proof must not lead to an
    // encrypted RTT packet.
    FixedRandom random(
        concat({hex(v["initiator_x25519_private"]), hex(v["initiator_ed25519_seed"])}));
    auto link = links->open(hash16(v["responder_destination_hash"]));
    ASSERT_TRUE(link);
    Bytes forged = hex(v["link_proof"]["raw"]);
    forged[20] ^= 0x01;  // inside the signature
    wire->inject(forged);
    EXPECT_EQ((*link)->status(), LinkStatus::Pending);

    // First-hop timeout plus one hop's establishment timeout, then it gives up.
    clock.now += 11s;
    links->tick();
    EXPECT_EQ((*link)->status(), LinkStatus::Pending);
    // This makes 12 s in total, 6 s for the first hop plus 6 s for the single hop to the
    // destination; at 11 s the link was still waiting.
    clock.now += 1s;
    links->tick();
    EXPECT_EQ((*link)->status(), LinkStatus::Closed);
    EXPECT_EQ((*link)->teardown_reason(), TeardownReason::Timeout);
    // A link that was never established still reports its end to the side that opened it.
    EXPECT_EQ(LinkEvents::kinds(events.outbound), std::vector<Kind>{Kind::Closed});
}

// Two stacks joined by an in-memory pair; B has a destination that accepts links.
class LinkPair : public ::testing::Test {
protected:
    // Shared by both stacks, so one step ages both ends of a link. It comes first because the
    // transports take it when they are built.
    ManualClock clock;
    Transport a{Identity::generate(), config_with(clock)};
    Transport b{Identity::generate(), config_with(clock)};
    std::shared_ptr<LinkLayer> links_a = LinkLayer::attach(a);
    std::shared_ptr<LinkLayer> links_b = LinkLayer::attach(b);
    std::shared_ptr<Destination> sink = *Destination::create(
        b.identity(), Direction::In, DestinationType::Single, "bench", {"sink"});
    std::shared_ptr<MemoryInterface> a_end;
    std::shared_ptr<MemoryInterface> b_end;
    LinkEvents events_a{a, *links_a};
    LinkEvents events_b{b, *links_b};

    void SetUp() override {
        std::tie(a_end, b_end) = MemoryInterface::pair();
        a.add_interface(a_end);
        b.add_interface(b_end);
        ASSERT_TRUE(b.register_destination(sink));
        // The announce teaches a the keys of the sink. Until run has delivered it, opening a link
        // from a would fail with UnknownDestination.
        ASSERT_TRUE(b.announce(sink->hash()));
        run();
    }
    // One call carries a whole exchange with its replies: established relies on it for the
    // request, the proof and the RTT packet.
    void run() { pump(a_end, b_end); }

    std::shared_ptr<Link> established() {
        auto link = links_a->open(sink->hash());
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and so do not
        // compile in a function that returns one.
        EXPECT_TRUE(link);
        run();
        EXPECT_EQ((*link)->status(), LinkStatus::Active);
        return *link;
    }
    // Both ends compute the same id, so the id of a's link finds b's side of it.
    std::shared_ptr<Link> peer_of(const Link& link) { return links_b->find_inbound(link.id()); }
};

TEST_F(LinkPair, CarriesDataBothWaysWithinTheMdu) {
    auto link = established();
    auto inbound = peer_of(*link);
    ASSERT_TRUE(inbound);
    EXPECT_EQ(inbound->status(), LinkStatus::Active);
    EXPECT_EQ(LinkEvents::kinds(events_b.inbound), std::vector<Kind>{Kind::Established});

    ASSERT_TRUE(link->send(Bytes(431, 'x')));
    ASSERT_TRUE(inbound->send(text("back")));
    // send_to returns the number of links it sent on. The sink's hash names the link at both ends,
    // but the direction differs: In at b, which owns the destination, and Out at a, which opened
    // the link.
    EXPECT_EQ(links_b->send_to(sink->hash(), Direction::In, text("to all")), 1u);
    EXPECT_EQ(links_a->send_to(sink->hash(), Direction::Out, text("from all")), 1u);
    run();
    // The Established event comes first, so the data starts at index 1, in the order in which it
    // was sent.
    ASSERT_EQ(events_b.inbound.size(), 3u);
    EXPECT_EQ(events_b.inbound[1].data, Bytes(431, 'x'));
    EXPECT_EQ(events_b.inbound[2].data, text("from all"));
    ASSERT_EQ(events_a.outbound.size(), 3u);
    EXPECT_EQ(events_a.outbound[1].data, text("back"));
    EXPECT_EQ(events_a.outbound[2].data, text("to all"));
    EXPECT_EQ(events_a.outbound[1].link_id, link->id());

    // One byte over the MDU of 431. The limit holds for both directions, as the responder's send
    // shows below.
    auto too_large = link->send(Bytes(432, 'x'));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().name(), "TooLarge");
    EXPECT_EQ(inbound->send(Bytes(432, 'x')).error().name(), "TooLarge");
}

TEST_F(LinkPair, KeepAlivesHoldAnIdleLinkOpen) {
    auto link = established();
    auto inbound = peer_of(*link);
    // Ten rounds cover 50 s, far beyond the 10 s of silence that make a link stale. The clock
    // stood still during the handshake, so the RTT is 0 and the interval is at its lower bound of
    // 5 s; each round is therefore just long enough for one keep-alive.
    for (int i = 0; i < 10; ++i) {
        clock.now += 5s;
        links_a->tick();
        links_b->tick();
        run();
    }
    EXPECT_EQ(link->status(), LinkStatus::Active);
    EXPECT_EQ(inbound->status(), LinkStatus::Active);
    // Only keep-alives went over the wire: a request and a reply each time.
    std::size_t keepalives = 0;
    for (const auto& raw : a_end->sent()) {
        // The list also holds the handshake packets, so keep-alives are picked out by shape: 19
        // header bytes, the last of them the context, and one payload byte that tells a request
        // from a reply.
        if (raw.size() == 20 && raw[18] == 0xFA && raw[19] == keepalive_request) ++keepalives;
    }
    EXPECT_EQ(keepalives, 10u);
}

TEST_F(LinkPair, BothSidesTimeOutAStaleLink) {
    auto link = established();
    auto inbound = peer_of(*link);
    // With both wires down, the keep-alives that the ticks below may send cannot reach the other
    // side and refresh the link.
    a_end->set_online(false);
    b_end->set_online(false);
    // Nothing heard for twice the 5 s keep-alive: stale; 5 s later: closed.
    clock.now += 10s;
    links_a->tick();
    links_b->tick();
    EXPECT_EQ(link->status(), LinkStatus::Stale);
    EXPECT_EQ(inbound->status(), LinkStatus::Stale);
    // Stale is a warning and not yet an end, so data is still accepted. Success does not mean
    // arrival here, as the interface is offline.
    EXPECT_TRUE(link->send(text("still allowed")));
    clock.now += 5s;
    links_a->tick();
    links_b->tick();
    EXPECT_EQ(link->status(), LinkStatus::Closed);
    EXPECT_EQ(inbound->status(), LinkStatus::Closed);
    EXPECT_EQ(link->teardown_reason(), TeardownReason::Timeout);
    EXPECT_EQ(LinkEvents::kinds(events_a.outbound),
              (std::vector<Kind>{Kind::Established, Kind::Closed}));
    EXPECT_EQ(LinkEvents::kinds(events_b.inbound),
              (std::vector<Kind>{Kind::Established, Kind::Closed}));
}

TEST_F(LinkPair, AStaleLinkRevivesOnTraffic) {
    auto link = established();
    auto inbound = peer_of(*link);
    clock.now += 10s;
    // Just b ticks, so a sends no keep-alive of its own, and the revival below comes from the data
    // packet alone.
    links_b->tick();
    EXPECT_EQ(inbound->status(), LinkStatus::Stale);
    ASSERT_TRUE(link->send(text("here")));
    run();
    EXPECT_EQ(inbound->status(), LinkStatus::Active);
}

TEST_F(LinkPair, DataThatDoesNotCheckOutIsDroppedAndRevivesNothing) {
    auto link = established();
    auto inbound = peer_of(*link);
    // A second interface of b, on which this link was not set up. A link belongs to the interface
    // it was made on, so even an intact packet is dropped when heard here.
    auto [elsewhere, other_end] = MemoryInterface::pair("Memory[c]", "Memory[d]");
    b.add_interface(elsewhere);
    clock.now += 10s;
    links_b->tick();
    ASSERT_EQ(inbound->status(), LinkStatus::Stale);

    // build_packet encrypts and packs without sending, which lets the test alter the raw bytes and
    // choose the interface that hears them.
    auto built = [&](std::string_view data) { return link->build_packet(text(data))->raw(); };
    auto flipped = [&](std::string_view data, std::size_t from_end) {
        Bytes raw = built(data);
        raw[raw.size() - from_end] ^= 0x01;
        return raw;
    };
    auto cut = [&](std::string_view data) {
        Bytes raw = built(data);
        raw.resize(raw.size() - 16);
        return raw;
    };
    struct Case {
        std::string_view name;
        Bytes raw;
        MemoryInterface& heard_on;
    };
    // from_end counts back from the last byte: 1 hits the end of the HMAC, while 40 reaches past
    // the HMAC into the cipher text.
    const Case cases[] = {
        {"heard on another interface", built("astray"), *elsewhere},
        {"HMAC changed", flipped("forged", 1), *b_end},
        {"cipher text changed", flipped("forged", 40), *b_end},
        {"token cut short", cut("short"), *b_end},
    };
    const std::size_t events_before = events_b.inbound.size();
    std::uint64_t dropped = links_b->stats().packets_dropped;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.heard_on.inject(c.raw);
        // Raising the expected count for each case makes a packet that was ignored without being
        // counted, or counted twice, show up.
        EXPECT_EQ(links_b->stats().packets_dropped, ++dropped);
        EXPECT_EQ(events_b.inbound.size(), events_before);
        EXPECT_EQ(inbound->status(), LinkStatus::Stale);
    }
    // The control case: an unaltered packet on the right interface passes and revives the link, so
    // the refusals above were due to the changes and not to a broken link.
    b_end->inject(built("genuine"));
    EXPECT_EQ(links_b->stats().packets_dropped, dropped);
    ASSERT_EQ(events_b.inbound.size(), events_before + 1);
    EXPECT_EQ(events_b.inbound.back().data, text("genuine"));
    EXPECT_EQ(inbound->status(), LinkStatus::Active);
}

TEST_F(LinkPair, ClosingReachesThePeerAndANewLinkCanBeOpened) {
    struct Case {
        std::string_view name;
        bool initiator_closes;
        TeardownReason reason;
    };
    const Case cases[] = {
        {"initiator closes", true, TeardownReason::InitiatorClosed},
        {"responder closes", false, TeardownReason::DestinationClosed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto link = established();
        auto inbound = peer_of(*link);
        ASSERT_TRUE(inbound);
        // The id is the same at both ends, so link->id() also names the link in b's table.
        EXPECT_TRUE(c.initiator_closes ? links_a->close(link->id()) : links_b->close(link->id()));
        run();
        EXPECT_EQ(link->status(), LinkStatus::Closed);
        EXPECT_EQ(inbound->status(), LinkStatus::Closed);
        EXPECT_EQ(link->teardown_reason(), c.reason);
        EXPECT_EQ(inbound->teardown_reason(), c.reason);
        EXPECT_EQ(events_b.inbound.back().kind, Kind::Closed);
        EXPECT_EQ(events_a.outbound.back().kind, Kind::Closed);
        // The closed link has left the table, so a second close finds nothing and returns false.
        EXPECT_FALSE(links_a->close(link->id()));
        EXPECT_EQ(link->send(text("late")).error().name(), "LinkClosed");
        auto next = links_a->open(sink->hash());
        ASSERT_TRUE(next);
        EXPECT_NE((*next)->id(), link->id());
        // Leaves no open link to the sink behind; otherwise open in the next round could hand back
        // this one instead of a new link.
        links_a->close((*next)->id());
        run();
    }
}

TEST_F(LinkPair, LinkPacketProofsCountAsTraffic) {
    sink->set_proof_strategy(ProofStrategy::ProveAll);
    auto link = established();
    ASSERT_TRUE(link->send(text("prove me")));
    run();
    // The proof is the only thing the initiator heard after activation, and it keeps the
    // link from going stale at the 10 s mark.
    clock.now += 9s;
    ASSERT_TRUE(link->send(text("prove me too")));
    run();
    clock.now += 2s;
    // The tick comes at 11 s. The second proof arrived at 9 s, so the silence is just 2 s; if
    // proofs did not count as traffic, it would be 11 s and the link would be stale.
    links_a->tick();
    EXPECT_EQ(link->status(), LinkStatus::Active);
}

TEST_F(LinkPair, ResponderForgetsAHandshakeThatNeverCompletes) {
    // The RTT packet never arrives: the responder waits as long as an initiator waits for its
    // proof (6 s first hop + 6 s per hop), not minutes.
    auto link = links_a->open(sink->hash());
    ASSERT_TRUE(link);
    b_end->deliver_pending();  // request arrives, proof goes out but is never delivered
    ASSERT_EQ(links_b->stats().links, 1u);
    clock.now += 11s;
    links_b->tick();
    EXPECT_EQ(links_b->stats().links, 1u);
    clock.now += 1s;
    links_b->tick();
    EXPECT_EQ(links_b->stats().links, 0u);
    // The responder reports neither Established nor Closed for a handshake that was not completed,
    // whereas an initiator does report the end of its attempt.
    EXPECT_TRUE(events_b.inbound.empty());
}

// Three destinations registered and announced at `b`.
std::vector<DestinationHash> three_destinations(Transport& b) {
    std::vector<DestinationHash> hashes;
    for (const char* aspect : {"one", "two", "three"}) {
        auto destination = *Destination::create(b.identity(), Direction::In,
                                                DestinationType::Single, "t", {aspect});
        // Stops at the first failure and returns fewer hashes, so callers have to check the size
        // before they use them.
        if (!b.register_destination(destination) || !b.announce(destination->hash())) break;
        hashes.push_back(destination->hash());
    }
    return hashes;
}

TEST(LinkTable, OneInterfaceHoldsABoundedShareOfPendingRequests) {
    ManualClock clock;
    Transport a{Identity::generate(), config_with(clock)};
    Transport c{Identity::generate(), config_with(clock)};
    Transport b{Identity::generate(), config_with(clock)};
    LinkConfig small;
    small.max_pending_per_peer = 2;
    auto links_a = LinkLayer::attach(a);
    auto links_c = LinkLayer::attach(c);
    auto links_b = LinkLayer::attach(b, small);
    auto [a_end, b_for_a] = MemoryInterface::pair("Memory[a]", "Memory[b-a]");
    auto [c_end, b_for_c] = MemoryInterface::pair("Memory[c]", "Memory[b-c]");
    a.add_interface(a_end);
    c.add_interface(c_end);
    b.add_interface(b_for_a);
    b.add_interface(b_for_c);
    const auto hashes = three_destinations(b);
    ASSERT_EQ(hashes.size(), 3u);
    pump(a_end, b_for_a);
    pump(c_end, b_for_c);

    // a never completes its handshakes (its proofs are never delivered): two are kept, the
    // newest, each taking the place of the oldest in a's share.
    for (const auto& hash : hashes) ASSERT_TRUE(links_a->open(hash));
    // Delivers a's requests to b and leaves b's proofs waiting, so the third request finds a's
    // share of two already full.
    b_for_a->deliver_pending();
    EXPECT_EQ(links_b->stats().links, 2u);
    EXPECT_EQ(links_b->stats().requests_refused, 0u);
    EXPECT_EQ(links_b->stats().links_evicted, 1u);

    // Another interface still links, and completed links leave the pending share.
    for (const auto& hash : hashes) {
        auto link = links_c->open(hash);
        ASSERT_TRUE(link);
        // Completes each handshake before the next request, so c has at most one pending at a time
        // and can bring up three links through a share of two.
        pump(c_end, b_for_c);
        EXPECT_EQ((*link)->status(), LinkStatus::Active);
    }
    // Two stalled requests from a and three completed links from c.
    EXPECT_EQ(links_b->stats().links, 5u);

    // The stalled requests expire at the handshake timeout and a's share is free again.
    clock.now += 12s;
    links_b->tick();
    links_c->tick();
    // The three links from c remain. They have been silent for 12 s, which makes them stale but
    // falls short of the 15 s after which an idle link closes.
    EXPECT_EQ(links_b->stats().links, 3u);
    links_a->tick();           // a gives up on them too
    a_end->deliver_pending();  // the stale proofs find no link
    auto again = links_a->open(hashes[0]);
    ASSERT_TRUE(again);
    pump(a_end, b_for_a);
    EXPECT_EQ((*again)->status(), LinkStatus::Active);
    EXPECT_EQ(links_b->stats().links, 4u);
}

// A link request to `destination` with fresh keys, as a peer that never completes it sends.
Packet link_request_to(const DestinationHash& destination) {
    auto ephemeral = crypto::X25519PrivateKey::generate();
    auto signing = crypto::Ed25519PrivateKey::from_seed(crypto::random_array<32>());
    // The request data is the encryption key followed by the signing key, 64 bytes with no
    // signalling. Both private halves are gone when the function returns, so the handshake cannot
    // be completed. New keys give each request its own link id, so repeated requests count as
    // separate links.
    Bytes data(ephemeral.public_key().begin(), ephemeral.public_key().end());
    data.insert(data.end(), signing->public_key().begin(), signing->public_key().end());
    PacketHeader header;
    header.destination_type = DestinationType::Single;
    header.packet_type = PacketType::LinkRequest;
    header.destination = destination;
    return std::move(*Packet::pack(header, data));
}

TEST(LinkTable, EveryPeerHasASharePerAddressAndPrefixAndAFullTableMakesRoom) {
    struct Requests {
        std::size_t from;  // interface index
        std::size_t count;
    };
    struct Case {
        std::string_view name;
        // Lowers the one limit under test and leaves the others at their defaults, so that limit
        // alone explains the evictions.
        std::function<void(LinkConfig&)> limits;
        std::vector<std::string> addresses;  // one interface each; empty: none (a hub)
        std::vector<Requests> requests;      // in this order, a second apart
        std::vector<std::size_t> kept;       // per interface, in the table afterwards
        std::uint64_t evicted = 0;           // the oldest requests of the largest holder
    };
    // A full share makes room inside itself, so every newcomer gets in: the oldest request of
    // the share gives way.
    const Case cases[] = {
        {"pending share per address, over several connections",
         [](LinkConfig& c) { c.max_pending_per_peer = 2; },
         {"192.0.2.1", "192.0.2.1", "198.51.100.1"},
         {{0, 2}, {1, 2}, {2, 2}},
         {0, 2, 2},
         2},
        {"pending share per /24, every address holding one",
         [](LinkConfig& c) { c.max_pending_per_prefix = 3; },
         {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.3.1", "192.0.2.4"},
         {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}},
         {0, 1, 1, 1, 1},
         1},
        {"pending share per /64, IPv4-mapped addresses in their /24",
         [](LinkConfig& c) { c.max_pending_per_prefix = 2; },
         {"2001:db8::1", "2001:db8::2", "2001:db8:0:1::1", "::ffff:192.0.2.1", "192.0.2.9"},
         {{0, 1}, {1, 2}, {2, 2}, {3, 1}, {4, 2}},
         {0, 2, 2, 0, 2},
         2},
        {"interfaces without an address (a hub) have a share each, renewed from the oldest",
         [](LinkConfig& c) { c.max_pending_per_peer = 2; },
         {"", ""},
         {{0, 3}, {1, 3}},
         {2, 2},
         2},
        {"inbound share per address",
         [](LinkConfig& c) { c.max_inbound_per_peer = 2; },
         {"192.0.2.1", "198.51.100.1"},
         {{0, 3}, {1, 1}},
         {2, 1},
         1},
        {"inbound share per /24, every address holding one",
         [](LinkConfig& c) { c.max_inbound_per_prefix = 2; },
         {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
         {{0, 1}, {1, 1}, {2, 1}},
         {0, 1, 1},
         1},
        {"full table: the largest holder's oldest give way to newcomers",
         [](LinkConfig& c) { c.max_links = 4; },
         {"192.0.2.1", "198.51.100.1", "203.0.113.1"},
         {{0, 4}, {1, 1}, {2, 1}},
         {2, 1, 1},
         2},
        {"full table, every peer holding one: the oldest pending one gives way",
         [](LinkConfig& c) { c.max_links = 2; },
         {"192.0.2.1", "198.51.100.1", "203.0.113.1"},
         {{0, 1}, {1, 1}, {2, 1}},
         {0, 1, 1},
         1},
    };
    // Traced for the /64 case with a share of two: interfaces 0 and 1 lie in one /64 and send
    // three requests, so the oldest, from interface 0, goes. Interface 2 is in the next /64 and
    // keeps both of its own. The mapped address of interface 3 shares a /24 with interface 4, and
    // their third request pushes out the one from interface 3. That leaves {0, 2, 2, 0, 2} and two
    // evictions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        Transport b{Identity::generate(), config_with(clock)};
        LinkConfig limits;
        c.limits(limits);
        std::uint64_t notices = 0;
        // Counts the notices; the check at the end expects exactly one for each eviction.
        limits.notice = [&notices](const std::string&) { ++notices; };
        auto links = LinkLayer::attach(b, limits);
        auto destination = *Destination::create(b.identity(), Direction::In,
                                                DestinationType::Single, "t", {"shares"});
        ASSERT_TRUE(b.register_destination(destination));
        std::vector<std::shared_ptr<MemoryInterface>> wires;
        std::vector<std::vector<LinkId>> sent(c.addresses.size());
        for (const auto& address : c.addresses) {
            wires.push_back(std::make_shared<MemoryInterface>("Memory[" + address + "]"));
            wires.back()->set_remote_address(address);
            b.add_interface(wires.back());
        }
        for (const auto& requests : c.requests) {
            for (std::size_t i = 0; i < requests.count; ++i) {
                // Gives each request an age of its own, so that the oldest is well defined. No
                // case sends more than 8 requests, which stays below the 12 s handshake timeout.
                clock.now += 1s;
                auto request = link_request_to(destination->hash());
                // Ids are recorded in sending order, so the front of each list holds the oldest
                // requests of that interface.
                sent[requests.from].push_back(link_id_of(request));
                wires[requests.from]->inject(request.raw());
            }
        }
        for (std::size_t i = 0; i < wires.size(); ++i) {
            std::vector<bool> held;
            for (const auto& id : sent[i]) held.push_back(links->find(id) != nullptr);
            const auto count = static_cast<std::size_t>(std::count(held.begin(), held.end(), true));
            EXPECT_EQ(count, c.kept[i]) << "interface " << i;
            // The ones that gave way are the oldest.
            const auto first_kept = std::find(held.begin(), held.end(), true);
            // After the first kept request all later ones must be kept too, as in false, true,
            // true. With none kept the range is empty and this passes, which is why the count is
            // checked separately.
            EXPECT_TRUE(std::all_of(first_kept, held.end(), [](bool h) { return h; }));
        }
        EXPECT_EQ(links->stats().links_evicted, c.evicted);
        EXPECT_EQ(links->stats().requests_refused, 0u);
        EXPECT_EQ(notices, c.evicted);
    }
}

TEST(LinkTable, IsBounded) {
    ManualClock clock;
    Transport a{Identity::generate(), config_with(clock)};
    Transport b{Identity::generate(), config_with(clock)};
    LinkConfig small;
    small.max_links = 2;
    auto links_a = LinkLayer::attach(a);
    auto links_b = LinkLayer::attach(b, small);
    auto [a_end, b_end] = MemoryInterface::pair();
    a.add_interface(a_end);
    b.add_interface(b_end);
    const auto hashes = three_destinations(b);
    ASSERT_EQ(hashes.size(), 3u);
    pump(a_end, b_end);
    // All three requests are sent before b hears one of them. The third then takes the place of an
    // earlier link instead of being refused, so two remain and one eviction is counted.
    for (const auto& hash : hashes) ASSERT_TRUE(links_a->open(hash));
    pump(a_end, b_end);
    EXPECT_EQ(links_b->stats().links, 2u);
    EXPECT_EQ(links_b->stats().links_evicted, 1u);
}

// Two stacks over loopback TCP, on an io_context with two threads.
class LinkOverTcp : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        TcpServerOptions server_options;
        server_options.listen_ip = "127.0.0.1";
        // Port 0 lets the system pick a free port. The real number is known once start has bound
        // the socket, so local_port is read after it.
        server_options.listen_port = 0;
        server_ = std::make_shared<TcpServerInterface>(server_options);
        // Added before start, so the transport is already attached when the first packet can
        // arrive.
        b_.add_interface(server_);
        server_->start(io_.get_executor());
        ASSERT_NE(server_->local_port(), 0);
        TcpClientOptions client_options;
        client_options.host = "127.0.0.1";
        client_options.port = server_->local_port();
        client_ = std::make_shared<TcpClientInterface>(client_options);
        a_.add_interface(client_);
        client_->start(io_.get_executor());
        // Waits for both sides, because the client can be online before the server has counted it
        // as a peer.
        ASSERT_TRUE(eventually([&] { return client_->is_online() && server_->peer_count() == 1; }));
        ASSERT_TRUE(b_.register_destination(sink_));
    }
    void TearDown() override {
        client_->stop();
        server_->stop();
        // Has to come before the joins: as long as the guard exists, run does not return and join
        // would wait forever. The threads must be joined before their vector is destroyed, since
        // destroying a joinable std::thread ends the program.
        work_.reset();
        for (auto& t : threads_) t.join();
    }
    boost::asio::io_context io_;
    // Keeps run from returning while nothing is queued. SetUp starts the threads before an
    // interface has given them work, so without the guard they could finish at once.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::vector<std::thread> threads_;
    Transport a_{Identity::generate()};
    Transport b_{Identity::generate()};
    std::shared_ptr<LinkLayer> links_a_ = LinkLayer::attach(a_);
    std::shared_ptr<LinkLayer> links_b_ = LinkLayer::attach(b_);
    std::shared_ptr<Destination> sink_ = *Destination::create(
        b_.identity(), Direction::In, DestinationType::Single, "bench", {"sink"});
    std::shared_ptr<TcpServerInterface> server_;
    std::shared_ptr<TcpClientInterface> client_;
};

TEST_F(LinkOverTcp, NegotiatesTheTcpLinkMtuAndCarriesFullPackets) {
    // The callbacks run on the io_context threads while the test thread polls the vectors, so both
    // sides take this lock.
    std::mutex mutex;
    std::vector<Bytes> at_b;
    std::vector<Bytes> at_a;
    auto heard_b = b_.on_link_event([&](const LinkEvent& e) {
        if (e.kind == Kind::Data) {
            std::scoped_lock lock(mutex);
            at_b.push_back(e.data);
        }
    });
    auto heard_a = links_a_->on_outbound_event([&](const LinkEvent& e) {
        if (e.kind == Kind::Data) {
            std::scoped_lock lock(mutex);
            at_a.push_back(e.data);
        }
    });
    // The sink answers a path request; then the link comes up.
    ASSERT_TRUE(a_.request_path(sink_->hash()));
    ASSERT_TRUE(eventually([&] { return a_.has_path(sink_->hash()); }));
    auto link = links_a_->open(sink_->hash());
    ASSERT_TRUE(link);
    ASSERT_TRUE(eventually([&] { return (*link)->status() == LinkStatus::Active; }));
    EXPECT_EQ((*link)->mtu(), tcp_link_mtu);
    EXPECT_EQ((*link)->mdu(), 8111u);
    // Active at a does not yet mean established at b: a gets there on receiving the proof, b when
    // the RTT packet arrives. Until then find_inbound may give null or a link still in its
    // handshake.
    ASSERT_TRUE(eventually([&] {
        return links_b_->find_inbound((*link)->id()) != nullptr &&
               links_b_->find_inbound((*link)->id())->is_established();
    }));
    auto inbound = links_b_->find_inbound((*link)->id());
    EXPECT_EQ(inbound->mdu(), 8111u);

    // Each packet is filled with its own index, so the comparison below catches a lost, repeated
    // or reordered packet as well as a damaged one.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE((*link)->send(Bytes(8111, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(inbound->send(Bytes(8111, 'b')));
    EXPECT_EQ((*link)->send(Bytes(8112, 'x')).error().name(), "TooLarge");
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock lock(mutex);
        return at_b.size() == 100 && at_a.size() == 1;
    }));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(at_b[static_cast<std::size_t>(i)], Bytes(8111, static_cast<std::uint8_t>(i)));

    links_a_->close((*link)->id());
    // The close packet still has to cross the connection, so the peer's state is polled and not
    // checked at once.
    ASSERT_TRUE(eventually([&] { return inbound->status() == LinkStatus::Closed; }));
}

}  // namespace
}  // namespace vesk::rns
