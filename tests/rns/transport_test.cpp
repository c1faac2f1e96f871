/*
 * Tests a packet transport from the outside: packets go in through in-memory interfaces, and the
 * checks read the events it hands out, the raw bytes it sends, its path and identity lookups and
 * its counters. The TwoStacks tests join two transports by one link and pump it between sending
 * and checking, while the later ones mostly use a single transport and inject raw packets, many of
 * them reference vectors compared byte for byte. Timeouts and expiry depend on a manual clock that
 * moves only when a test advances it, after which tick() or the started upkeep has to run before
 * anything happens. Where exact output matters, a fixed random source stands in while the packet
 * is built.
 */
#include "rns/transport.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <thread>

#include "manual_clock.h"
#include "memory_interface.h"
#include "vectors.h"

namespace vesk::rns {
namespace {

using testing::config_with;
using testing::hex;
using testing::hex_array;
using testing::ManualClock;
using testing::MemoryInterface;
using testing::pump;
using testing::vectors;

std::shared_ptr<Destination> single_in(const Identity& identity, std::vector<std::string> aspects) {
    return *Destination::create(identity, Direction::In, DestinationType::Single, "vesk", aspects);
}

// Records what a transport hands out.
struct Recorder {
    std::vector<AnnounceEvent> announces;
    std::vector<DataEvent> data;
    std::vector<ProofEvent> proofs;
    // Declared after the vectors, so they are destroyed first, while the vectors that the handlers
    // write to still exist.
    Subscription s1, s2, s3;

    // The handlers capture this, so a Recorder has to stay where it was built: copies or moved
    // objects would not be the ones the events are written to. Events from before its construction
    // are not in it.
    explicit Recorder(Transport& transport)
        : s1(transport.on_announce([this](const AnnounceEvent& e) { announces.push_back(e); })),
          s2(transport.on_data([this](const DataEvent& e) { data.push_back(e); })),
          s3(transport.on_proof([this](const ProofEvent& e) { proofs.push_back(e); })) {}
};

// Two stacks, A and B, joined by one in-memory link.
class TwoStacks : public ::testing::Test {
protected:
    // Member order matters here: the clock and identities come first because both transports are
    // built from them, and the recorders come last because they subscribe to the transports.
    ManualClock clock;
    Identity identity_a = Identity::generate();
    Identity identity_b = Identity::generate();
    Transport a{identity_a, config_with(clock)};
    Transport b{identity_b, config_with(clock)};
    std::shared_ptr<MemoryInterface> a_end;
    std::shared_ptr<MemoryInterface> b_end;
    Recorder heard_by_a{a};
    Recorder heard_by_b{b};

    void SetUp() override {
        std::tie(a_end, b_end) = MemoryInterface::pair("Memory[a]", "Memory[b]");
        a.add_interface(a_end);
        b.add_interface(b_end);
    }
    // Carries what each end has sent across to the other. Tests call it after sending and before
    // looking at what the far side heard.
    void run() { pump(a_end, b_end); }
};

// A announces with app data and B without, so the one exchange covers both forms. B's side is then
// checked in three places: the event, the recalled identity and the stored path.
TEST_F(TwoStacks, HearEachOthersAnnouncesWithAppData) {
    auto state_a = single_in(identity_a, {"node", "state"});
    auto state_b = single_in(identity_b, {"node", "state"});
    ASSERT_TRUE(a.register_destination(state_a));
    ASSERT_TRUE(b.register_destination(state_b));

    auto sent = a.announce(state_a->hash(), view(std::string_view("hello")));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->interfaces, 1u);
    ASSERT_TRUE(b.announce(state_b->hash()));
    run();

    ASSERT_EQ(heard_by_b.announces.size(), 1u);
    const AnnounceEvent& event = heard_by_b.announces[0];
    EXPECT_EQ(event.destination, state_a->hash());
    EXPECT_EQ(event.identity.hash(), identity_a.hash());
    EXPECT_EQ(event.app_data, Bytes(view(std::string_view("hello")).begin(),
                                    view(std::string_view("hello")).end()));
    // A neighbour heard directly counts as one hop, not zero.
    EXPECT_EQ(event.hops, 1);
    EXPECT_FALSE(event.path_response);
    EXPECT_EQ(event.interface, b_end);

    ASSERT_EQ(heard_by_a.announces.size(), 1u);
    EXPECT_TRUE(heard_by_a.announces[0].app_data.empty());

    auto known = b.recall(state_a->hash());
    ASSERT_TRUE(known);
    EXPECT_EQ(known->identity.public_key(), identity_a.public_key());
    auto path = b.path(state_a->hash());
    ASSERT_TRUE(path);
    EXPECT_EQ(path->hops, 1);
    // With no hub in between, the next hop is the destination's own hash. Behind a hub it is the
    // hub's transport id, as the two-hop test further down shows.
    EXPECT_EQ(path->next_hop, state_a->hash());
    EXPECT_EQ(path->interface, b_end);
}

TEST_F(TwoStacks, ExchangeASinglePacketAndItsProof) {
    auto state_a = single_in(identity_a, {"node", "state"});
    // This is what makes A answer the data packet with a proof. The timeout test below leaves it
    // out and gets none.
    state_a->set_proof_strategy(ProofStrategy::ProveAll);
    ASSERT_TRUE(a.register_destination(state_a));
    ASSERT_TRUE(a.announce(state_a->hash()));
    // B has to hear the announce before it can send: without it send_data fails with
    // UnknownDestination.
    run();

    const Bytes message{'p', 'i', 'n', 'g'};
    auto sent = b.send_data(state_a->hash(), message);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->interfaces, 1u);
    // One second is well inside the twelve that a one-hop receipt waits, so the proof still
    // arrives in time.
    clock.advance(std::chrono::seconds(1));
    run();

    ASSERT_EQ(heard_by_a.data.size(), 1u);
    EXPECT_EQ(heard_by_a.data[0].destination, state_a->hash());
    EXPECT_EQ(heard_by_a.data[0].data, message);
    // Both sides work out the same packet hash, and that is how B matches the proof to the packet
    // it sent.
    EXPECT_EQ(heard_by_a.data[0].packet_hash, sent->packet_hash);
    EXPECT_EQ(heard_by_a.data[0].interface, a_end);

    ASSERT_EQ(heard_by_b.proofs.size(), 1u);
    EXPECT_EQ(heard_by_b.proofs[0].status, ProofEvent::Status::Delivered);
    EXPECT_EQ(heard_by_b.proofs[0].packet_hash, sent->packet_hash);
    EXPECT_EQ(heard_by_b.proofs[0].destination, state_a->hash());
    // A proven packet leaves no receipt behind, so it cannot time out later as well.
    EXPECT_EQ(b.stats().receipts, 0u);

    // The proof A sent is the reference's implicit form: signature only, 83 bytes.
    const auto sent_by_a = a_end->sent();
    ASSERT_FALSE(sent_by_a.empty());
    // A sent its announce first and the proof last, so the proof is at the back.
    const Bytes& proof = sent_by_a.back();
    // 2 header bytes + 16 of destination hash + 1 context byte + 64 of signature = 83.
    EXPECT_EQ(proof.size(), 83u);
    EXPECT_EQ(proof[0], 0x03);
}

// Shows both sides of the deadline: the data is delivered, but as A proves nothing, B's receipt
// stays open until tick() finds it overdue.
TEST_F(TwoStacks, WithoutProofTheReceiptTimesOut) {
    auto state_a = single_in(identity_a, {"node", "state"});
    ASSERT_TRUE(a.register_destination(state_a));
    ASSERT_TRUE(a.announce(state_a->hash()));
    run();
    auto sent = b.send_data(state_a->hash(), Bytes{1});
    ASSERT_TRUE(sent);
    run();
    EXPECT_EQ(heard_by_a.data.size(), 1u);

    // 11 s is still short of the 12 s limit, so this tick must report nothing.
    clock.advance(std::chrono::seconds(11));
    b.tick();
    EXPECT_TRUE(heard_by_b.proofs.empty());
    clock.advance(std::chrono::seconds(1));  // one hop: 6 s + 6 s
    // The clock now stands at exactly 12 s, so a receipt times out on reaching its limit, not only
    // after passing it. Moving the clock alone reports nothing; the event comes out of tick().
    b.tick();
    ASSERT_EQ(heard_by_b.proofs.size(), 1u);
    EXPECT_EQ(heard_by_b.proofs[0].status, ProofEvent::Status::TimedOut);
}

TEST_F(TwoStacks, DuplicatesAndOwnEchoesAreIgnored) {
    auto state_a = single_in(identity_a, {"node", "state"});
    ASSERT_TRUE(a.register_destination(state_a));
    ASSERT_TRUE(a.announce(state_a->hash()));
    // Kept as raw bytes so that the very same packet can be injected again below.
    const Bytes announce = a_end->sent().at(0);
    run();
    ASSERT_EQ(heard_by_b.announces.size(), 1u);

    // A hub passes every announce on twice, and echoes ours back to us.
    b_end->inject(announce);
    a_end->inject(announce);
    EXPECT_EQ(heard_by_b.announces.size(), 1u);
    // A holds this destination itself, so its own announce coming back must not show up as news
    // from a peer.
    EXPECT_TRUE(heard_by_a.announces.empty());

    // A data packet heard twice is delivered once.
    auto sent = b.send_data(state_a->hash(), Bytes{9});
    ASSERT_TRUE(sent);
    const Bytes data = b_end->sent().back();
    run();
    a_end->inject(data);
    // The first copy came over the link through run() and the second by inject(); only one reaches
    // the handler.
    EXPECT_EQ(heard_by_a.data.size(), 1u);
    // Only a lower bound, because A was also given its own announce back, and this test does not
    // fix which counter that one falls under.
    EXPECT_GE(a.stats().filtered, 1u);
}

TEST_F(TwoStacks, AnnouncesMustBeNewerThanTheLastOneHeard) {
    auto state_a = single_in(identity_a, {"node", "state"});
    ASSERT_TRUE(a.register_destination(state_a));
    // The clock is not advanced anywhere in this test, so both announces are made at the same
    // clock reading.
    ASSERT_TRUE(a.announce(state_a->hash(), Bytes{1}));
    const Bytes first = a_end->sent().back();
    run();
    // A second announce within the same second is still heard: the emission time moves on.
    ASSERT_TRUE(a.announce(state_a->hash(), Bytes{2}));
    run();
    ASSERT_EQ(heard_by_b.announces.size(), 2u);

    // Replaying the first (older emission time) changes nothing: app data stays the newest.
    b_end->inject(first);
    EXPECT_EQ(heard_by_b.announces.size(), 2u);
    // The replay must not overwrite what is stored either: recall still gives the second
    // announce's data, not the first's.
    EXPECT_EQ(b.recall(state_a->hash())->app_data, Bytes{2});
}

TEST_F(TwoStacks, AnswersPathRequestsForItsOwnDestinations) {
    auto state_a = single_in(identity_a, {"node", "state"});
    // Nobody passes app data when an announce is made to answer a request, so the answer carries
    // this default.
    state_a->set_default_app_data(Bytes{'d'});
    ASSERT_TRUE(a.register_destination(state_a));

    auto sent = b.request_path(state_a->hash());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->interfaces, 1u);
    run();
    ASSERT_EQ(heard_by_b.announces.size(), 1u);
    // The flag sets an announce made in answer to a request apart from one a peer sent unasked.
    EXPECT_TRUE(heard_by_b.announces[0].path_response);
    EXPECT_EQ(heard_by_b.announces[0].app_data, Bytes{'d'});
    EXPECT_TRUE(b.has_path(state_a->hash()));

    // A request for a destination nobody here has goes unanswered.
    a_end->clear_sent();
    // Success here means only that the request was sent. That nobody answers shows up as silence,
    // not as an error.
    ASSERT_TRUE(b.request_path(Identity::generate().hash()));
    run();
    EXPECT_TRUE(a_end->sent().empty());
}

// Covers three roles in turn: an endpoint that asks, a transport node that asks, and the owner
// that answers. The requests compared in the first two parts are fed to the owner in the third.
TEST(Transport, PathRequestsMatchTheReferenceAndTaglessOnesAreIgnored) {
    const auto& v = vectors()["path_request"];
    Identity identity = *Identity::from_private_key(hex(vectors()["identity"]["private_key"]));
    auto [mine, peer] = MemoryInterface::pair();
    Transport transport(Identity::generate());
    transport.add_interface(mine);
    {
        // While this object lives, the tag that request_path draws comes from the vector, so the
        // whole packet can be compared. The transport's identity is generated before this scope,
        // so it does not use up the fixed bytes.
        testing::FixedRandom random(hex(v["tag"]));
        ASSERT_TRUE(transport.request_path(testing::hash16(v["requested_destination"])));
    }
    EXPECT_EQ(to_hex(mine->sent().at(0)), v["from_endpoint"]["raw"]);
    EXPECT_EQ(to_hex(view(path_request_destination())), v["path_request_destination"]);

    // A transport node (one with a router) names itself in its requests.
    class NullRouter : public Router {
    public:
        bool inbound(const Packet&, const std::shared_ptr<Interface>&) override { return false; }
        void announce_accepted(const Packet&, const ValidAnnounce&,
                               const std::shared_ptr<Interface>&) override {}
        void path_request(const DestinationHash&, const std::optional<TruncatedHash>&, ByteView,
                          const std::shared_ptr<Interface>&) override {}
    };
    // The private key is fixed because the node's id ends up inside the request. The assertion
    // below makes sure it is the id the vector was made with.
    Transport node(*Identity::from_private_key(
        hex(vectors()["announce_rebroadcast_header2"]["transport_identity_private_key"])));
    ASSERT_EQ(to_hex(view(node.transport_id())), v["from_transport_node"]["transport_id"]);
    // Merely having a router is what counts here; its methods do nothing.
    node.set_router(std::make_shared<NullRouter>());
    auto [node_end, node_peer] = MemoryInterface::pair();
    node.add_interface(node_end);
    {
        testing::FixedRandom random(hex(v["tag"]));
        ASSERT_TRUE(node.request_path(testing::hash16(v["requested_destination"])));
    }
    EXPECT_EQ(to_hex(node_end->sent().at(0)), v["from_transport_node"]["raw"]);

    // The node that owns the destination answers each distinct request once, and none
    // without a tag.
    Transport owner(identity);
    auto [owner_end, asker_end] = MemoryInterface::pair();
    owner.add_interface(owner_end);
    auto state = single_in(identity, {"node", "state"});
    ASSERT_TRUE(owner.register_destination(state));
    Bytes tagless = hex(v["from_endpoint"]["raw"]);
    // The tag is the last 16 bytes of the request, so cutting them off leaves the requested
    // destination with no tag after it.
    tagless.resize(tagless.size() - 16);
    struct Case {
        const char* name;
        Bytes raw;
        std::size_t answers;
    };
    // The order matters, since all cases go to the same owner. The tagless request is ignored and
    // leaves the next one answerable; after that the tag is known, so the last two are repeats.
    // The final one differs in its bytes, as it names the transport node, but has the same tag and
    // so counts as the same request.
    const Case cases[] = {
        {"tagless", tagless, 0},
        {"from an endpoint", hex(v["from_endpoint"]["raw"]), 1},
        {"the same request again", hex(v["from_endpoint"]["raw"]), 0},
        {"from a transport node, same tag", hex(v["from_transport_node"]["raw"]), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty record, so the count below covers this request's answers
        // alone.
        owner_end->clear_sent();
        owner_end->inject(c.raw);
        const auto answers = owner_end->sent();
        ASSERT_EQ(answers.size(), c.answers);
        if (c.answers == 1) {
            auto answer = Packet::unpack(answers[0]);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->type(), PacketType::Announce);
            EXPECT_EQ(answer->context(), PacketContext::PathResponse);
            EXPECT_EQ(answer->destination(), state->hash());
        }
    }
}

TEST(Transport, SendsThroughTheHubWhenTheDestinationIsFurtherThanOneHop) {
    // The reference announce as a hub rebroadcast it: a path of two hops through that hub.
    const auto& rebroadcast = vectors()["announce_rebroadcast_header2"];
    auto [mine, hub] = MemoryInterface::pair();
    ManualClock clock;
    Transport transport(Identity::generate(), config_with(clock));
    transport.add_interface(mine);
    mine->inject(hex(rebroadcast["raw"]));
    const auto destination = *truncated_hash_from_hex("d5f2349a3568f40b7457462ac43dab10");
    auto path = transport.path(destination);
    ASSERT_TRUE(path);
    // Two hops is the smallest distance at which a packet is addressed to the hub; at one hop it
    // goes straight to the destination.
    EXPECT_EQ(path->hops, 2);
    EXPECT_EQ(to_hex(view(path->next_hop)), rebroadcast["transport_id"]);

    auto sent = transport.send_data(destination, Bytes(10, 1));
    ASSERT_TRUE(sent) << sent.error().message();
    const Bytes raw = mine->sent().back();
    EXPECT_EQ(raw[0], 0x50);  // HEADER_2, TRANSPORT, SINGLE, DATA
    EXPECT_EQ(raw[1], 0);
    EXPECT_EQ(to_hex(ByteView(raw).subspan(2, 16)), rebroadcast["transport_id"]);
    // HEADER_2 puts the 16-byte transport id at offset 2, which moves the destination hash from
    // offset 2 to 2 + 16 = 18.
    EXPECT_EQ(to_hex(ByteView(raw).subspan(18, 16)), "d5f2349a3568f40b7457462ac43dab10");
    // The packet hash is the HEADER_1 form's; the receipt and the proof use it.
    EXPECT_EQ(sent->packet_hash, packet_hash(raw));

    // Through the hub a SINGLE packet holds at most ENCRYPTED_MDU bytes.
    EXPECT_TRUE(transport.send_data(destination, Bytes(encrypted_mdu, 1)));
    // The limit is inclusive: encrypted_mdu bytes went out just above, and one more is refused
    // with an error instead of being cut short.
    auto too_big = transport.send_data(destination, Bytes(encrypted_mdu + 1, 1));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), Error::Kind::TooLarge);

    // The path expires; then the packet goes out as HEADER_1 everywhere.
    clock.advance(transport.config().path_expiry);
    transport.tick();
    EXPECT_FALSE(transport.has_path(destination));
    // Sending still works because the identity learned from the announce outlives the path, so the
    // packet can be encrypted even though no next hop is known.
    ASSERT_TRUE(transport.send_data(destination, Bytes(10, 1)));
    EXPECT_EQ(mine->sent().back()[0], 0x00);
}

TEST(Transport, ReceivesTheReferenceSinglePacketAndProvesIt) {
    const auto& v = vectors()["single_packet"];
    Identity identity = *Identity::from_private_key(hex(vectors()["identity"]["private_key"]));
    auto [mine, peer] = MemoryInterface::pair();
    Transport transport(identity);
    transport.add_interface(mine);
    auto state = single_in(identity, {"node", "state"});
    state->set_proof_strategy(ProofStrategy::ProveAll);
    ASSERT_TRUE(transport.register_destination(state));
    Recorder heard(transport);

    // inject() hands the packet to the transport directly, so the results can be checked at once
    // without pumping.
    mine->inject(hex(v["raw"]));
    ASSERT_EQ(heard.data.size(), 1u);
    EXPECT_EQ(heard.data[0].data, hex(v["plaintext"]));
    EXPECT_EQ(heard.data[0].hops, 1);
    // The proof is the reference's implicit proof, byte for byte (signatures are deterministic).
    EXPECT_EQ(to_hex(mine->sent().at(0)), v["implicit_proof"]["raw"]);
}

TEST(Transport, EncryptsSinglePacketsLikeTheReference) {
    const auto& v = vectors()["single_packet"];
    auto [mine, peer] = MemoryInterface::pair();
    Transport transport(Identity::generate());
    transport.add_interface(mine);
    // Learn the destination from the reference announce.
    mine->inject(hex(vectors()["announce"]["raw"]));
    const auto destination = *truncated_hash_from_hex("d5f2349a3568f40b7457462ac43dab10");
    ASSERT_TRUE(transport.recall(destination));
    {
        // The bytes are in the order they are drawn: first the ephemeral key, then the IV. A
        // change in that order inside the encryption would change the packet and fail this test.
        testing::FixedRandom random(
            testing::concat({hex(v["ephemeral_private"]), hex(vectors()["token"]["iv"])}));
        ASSERT_TRUE(transport.send_data(destination, hex(v["plaintext"])));
    }
    EXPECT_EQ(to_hex(mine->sent().back()), v["raw"]);
}

TEST(Transport, AcceptsExplicitAndImplicitReferenceProofs) {
    const auto& v = vectors()["single_packet"];
    for (const char* form : {"implicit_proof", "explicit_proof"}) {
        SCOPED_TRACE(form);
        auto [mine, peer] = MemoryInterface::pair();
        // Each form gets a fresh transport, because the first valid proof settles the receipt and
        // a second form would then have nothing left to prove.
        Transport transport(Identity::generate());
        transport.add_interface(mine);
        Recorder heard(transport);
        mine->inject(hex(vectors()["announce"]["raw"]));
        const auto destination = *truncated_hash_from_hex("d5f2349a3568f40b7457462ac43dab10");
        {
            // The packet has to be the vector's own, because the reference proofs were made for
            // that packet's hash and fit no other.
            testing::FixedRandom random(
                testing::concat({hex(v["ephemeral_private"]), hex(vectors()["token"]["iv"])}));
            ASSERT_TRUE(transport.send_data(destination, hex(v["plaintext"])));
        }
        // A proof with a broken signature is not a delivery.
        Bytes forged = hex(v[form]["raw"]);
        // The signature is at the end in both forms, so flipping a bit in the last byte breaks it
        // and leaves the rest intact.
        forged.back() ^= 0x01;
        mine->inject(forged);
        EXPECT_TRUE(heard.proofs.empty());
        // The broken proof must not use up the receipt: the intact one that follows is still
        // accepted.
        mine->inject(hex(v[form]["raw"]));
        ASSERT_EQ(heard.proofs.size(), 1u);
        EXPECT_EQ(heard.proofs[0].status, ProofEvent::Status::Delivered);
        EXPECT_EQ(to_hex(view(heard.proofs[0].packet_hash)), v["packet_hash"]);
    }
}

TEST(Transport, AnnounceAndSendErrors) {
    auto [mine, peer] = MemoryInterface::pair();
    Identity identity = Identity::generate();
    Transport transport(identity);
    transport.add_interface(mine);
    auto state = single_in(identity, {"node", "state"});

    // The destination exists but has not been registered yet; the same object is registered a few
    // lines below.
    auto unregistered = transport.announce(state->hash());
    ASSERT_FALSE(unregistered);
    EXPECT_EQ(unregistered.error().kind(), Error::Kind::NotRegistered);

    ASSERT_TRUE(transport.register_destination(state));
    // One byte over the limit, so this also catches a check that is off by one.
    auto too_big = transport.announce(state->hash(), Bytes(announce_max_app_data + 1, 0));
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind(), Error::Kind::TooLarge);
    EXPECT_TRUE(mine->sent().empty());  // nothing truncated went out

    auto unknown = transport.send_data(Identity::generate().hash(), Bytes{1});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), Error::Kind::UnknownDestination);

    // Offline interfaces take nothing; the caller sees that no interface carried it.
    mine->set_online(false);
    auto offline = transport.announce(state->hash());
    ASSERT_TRUE(offline);
    EXPECT_EQ(offline->interfaces, 0u);

    // This one is made for sending, Direction::Out, and registering it is refused.
    auto out = *Destination::create(std::nullopt, Direction::Out, DestinationType::Plain, "vesk",
                                    {"broadcast"});
    EXPECT_FALSE(transport.register_destination(out));
}

TEST(Transport, DropsWhatItCannotUse) {
    auto [mine, peer] = MemoryInterface::pair();
    Transport transport(Identity::generate());
    transport.add_interface(mine);
    Recorder heard(transport);
    const Bytes announce = hex(vectors()["announce"]["raw"]);
    Bytes flipped_signature = announce;
    flipped_signature[120] ^= 0x01;
    Bytes too_many_hops = announce;
    // Byte 1 is the hop count. A packet that already shows pathfinder_m hops is dropped.
    too_many_hops[1] = pathfinder_m;

    mine->inject(Bytes{0x00, 0x01, 0x02});  // malformed
    mine->inject(flipped_signature);
    mine->inject(too_many_hops);
    mine->inject(hex(vectors()["single_packet"]["raw"]));  // not for us
    EXPECT_TRUE(heard.announces.empty());
    EXPECT_TRUE(heard.data.empty());
    const auto stats = transport.stats();
    // The four packets each raise a different one of the counters below, 1 + 1 + 1 + 1 = 4, so a
    // packet counted twice or under the wrong reason shows up.
    EXPECT_EQ(stats.received, 4u);
    EXPECT_EQ(stats.malformed, 1u);
    EXPECT_EQ(stats.invalid_announces, 1u);
    EXPECT_EQ(stats.filtered, 1u);
    EXPECT_EQ(stats.undeliverable, 1u);
    EXPECT_EQ(stats.paths, 0u);

    // The intact announce is still taken after its damaged copy.
    mine->inject(announce);
    // The copy with too many hops differs from this one only in its hop byte, so dropping it must
    // not leave a record that would make the good one look like a duplicate.
    EXPECT_EQ(heard.announces.size(), 1u);
}

// An interface's heard() count should rise only for packets the transport could make use of. Ten
// packets, from malformed to answered, each show whether they count.
TEST(Transport, OnlyUsefulWorkCountsAsAPeersActivity) {
    // The node under test holds one destination; a sender that heard its announce makes what a
    // real peer sends, and a stranger makes what costs nothing.
    const Identity node_identity = Identity::generate();
    auto state = single_in(node_identity, {"node", "state"});
    Transport sender(Identity::generate());
    auto [sender_end, unused] = MemoryInterface::pair();
    sender.add_interface(sender_end);
    // Filled in by a short-lived node that owns the destination. Only its announce is needed, so
    // the node is gone before the cases run.
    Bytes announce_of_state;
    {
        Transport node(node_identity);
        auto [end, other] = MemoryInterface::pair();
        node.add_interface(end);
        ASSERT_TRUE(node.register_destination(state));
        ASSERT_TRUE(node.announce(state->hash()));
        announce_of_state = end->sent().back();
    }
    // Hearing the announce lets the sender encrypt for the destination, which gives a packet that
    // really decrypts.
    sender_end->inject(announce_of_state);
    ASSERT_TRUE(sender.send_data(state->hash(), Bytes(12, 0x33)));
    const Bytes decryptable = sender_end->sent().back();
    Bytes undecryptable = decryptable;
    undecryptable.back() ^= 0x01;            // its HMAC fails
    // 2 header bytes + 16 for the destination hash copied in below + 40 of filler, 58 in all. It
    // is addressed correctly but holds nothing that decrypts.
    Bytes junk_to_state(2 + 16 + 40, 0x5A);  // random bytes addressed to the destination
    junk_to_state[0] = 0x00;
    junk_to_state[1] = 0x00;
    std::copy(state->hash().begin(), state->hash().end(), junk_to_state.begin() + 2);

    const Bytes announce = hex(vectors()["announce"]["raw"]);
    Bytes flipped_signature = announce;
    flipped_signature[120] ^= 0x01;
    Bytes junk(24, 0x5A);  // parses as a packet, for nothing we hold
    junk[0] = 0x00;
    Bytes to_link = junk;  // a link packet for no link
    // The destination type sits in this byte: 0x00 is SINGLE and 0x08 is PLAIN elsewhere in this
    // test, and 0x0C is a link.
    to_link[0] = 0x0C;
    // Builds the request by hand: 2 header bytes, 16 of the path request destination, 1 context
    // byte, 16 of the wanted destination and 16 of tag, 51 in all. The tag must be there, since a
    // request without one is ignored.
    auto path_request_for = [](const DestinationHash& destination) {
        Bytes request(2, 0);
        request[0] = 0x08;  // DATA to a PLAIN destination
        request.insert(request.end(), path_request_destination().begin(),
                       path_request_destination().end());
        request.push_back(0x00);  // context NONE
        request.insert(request.end(), destination.begin(), destination.end());
        request.insert(request.end(), 16, 0x11);  // the tag
        return request;
    };
    DestinationHash nobody{};
    nobody.fill(0x77);
    struct Case {
        std::string_view name;
        Bytes raw;
        std::size_t heard;
    };
    // Several cases come in pairs that differ only in being useful, such as the same data packet
    // with and without a flipped bit, or the same request for an unknown and for a held
    // destination.
    const Case cases[] = {
        {"malformed", Bytes{0x00, 0x01, 0x02}, 0},
        {"junk that parses", junk, 0},
        {"junk addressed to our destination", junk_to_state, 0},
        {"a packet for our destination that does not decrypt", undecryptable, 0},
        {"a packet for our destination that decrypts", decryptable, 1},
        {"link packet for no link", to_link, 0},
        {"announce with a bad signature", flipped_signature, 0},
        {"valid announce", announce, 1},
        {"path request for a destination nobody knows", path_request_for(nobody), 0},
        {"path request for our destination, answered", path_request_for(state->hash()), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [mine, peer] = MemoryInterface::pair();
        // A new transport for each case keeps earlier packets from affecting later ones. It reuses
        // the node's identity and destination, so the packet made by the sender can be decrypted.
        Transport transport(node_identity);
        ASSERT_TRUE(transport.register_destination(state));
        transport.add_interface(mine);
        mine->inject(c.raw);
        EXPECT_EQ(mine->heard(), c.heard);
    }
}

TEST(Transport, ARemovedInterfaceTakesItsPathsAlong) {
    auto [mine, peer] = MemoryInterface::pair();
    Transport transport(Identity::generate());
    transport.add_interface(mine);
    mine->inject(hex(vectors()["announce"]["raw"]));
    const auto destination = *truncated_hash_from_hex("d5f2349a3568f40b7457462ac43dab10");
    ASSERT_TRUE(transport.has_path(destination));
    // Detaching drops the interface from the transport along with the paths learned through it,
    // without a tick() in between.
    mine->detach();  // a server's peer disconnected
    EXPECT_FALSE(transport.has_path(destination));
    EXPECT_TRUE(transport.interfaces().empty());
    // Nothing more arrives from it.
    mine->inject(hex(vectors()["announce_path_response"]["raw"]));
    // The one packet counted is the announce from before the detach; the path response injected
    // afterwards never gets in.
    EXPECT_EQ(transport.stats().received, 1u);
}

TEST(Transport, TablesStayWithinTheirBounds) {
    auto [mine, peer] = MemoryInterface::pair();
    ManualClock clock;
    TransportConfig config = config_with(clock);
    // Both limits are below the ten destinations announced below, so the last six must either push
    // out older entries or be left out.
    config.max_paths = 4;
    config.max_known_destinations = 4;
    Transport transport(Identity::generate(), config);
    transport.add_interface(mine);
    for (int i = 0; i < 10; ++i) {
        Identity peer_identity = Identity::generate();
        auto destination = single_in(peer_identity, {"node", "state"});
        // Built directly from each destination, which saves setting up a transport for every peer.
        // Each announce belongs to a new identity, so none is dropped as a repeat.
        auto packet = build_announce(*destination, {}, make_random_hash(clock.unix));
        mine->inject(packet->raw());
    }
    const auto stats = transport.stats();
    EXPECT_EQ(stats.paths, 4u);
    EXPECT_EQ(stats.known_destinations, 4u);
}

TEST(Transport, SpawnedInterfacesAreHeardToo) {
    // A server interface reports each accepted peer as a new interface.
    class Server : public MemoryInterface {
    public:
        using MemoryInterface::MemoryInterface;
        void accept(std::shared_ptr<Interface> peer) { announce_spawned(std::move(peer)); }
    };
    auto server = std::make_shared<Server>("Server");
    Transport transport(Identity::generate());
    transport.add_interface(server);
    auto [accepted, remote] = MemoryInterface::pair("Server[peer]", "remote");
    server->accept(accepted);
    // The server stays listed next to the interface it reported, hence two.
    EXPECT_EQ(transport.interfaces().size(), 2u);
    Recorder heard(transport);
    accepted->inject(hex(vectors()["announce"]["raw"]));
    ASSERT_EQ(heard.announces.size(), 1u);
    // The event names the accepted peer's interface, not the server's, so an answer can go back to
    // the right peer.
    EXPECT_EQ(heard.announces[0].interface, accepted);
}

// Four threads inject packets and call tick() on one transport while the data handler calls back
// into it. A deadlock would hang the test, and a lost or doubled delivery would make the final
// count wrong.
TEST(Transport, HandlesPacketsFromManyThreadsWhileHandlersCallBackIn) {
    auto [mine, peer] = MemoryInterface::pair();
    Identity identity = Identity::generate();
    Transport transport(identity);
    transport.add_interface(mine);
    auto state = single_in(identity, {"node", "state"});
    ASSERT_TRUE(transport.register_destination(state));
    // Atomic because the handler may run on several of the injecting threads at once.
    std::atomic<int> delivered{0};
    // Handlers run without the transport's lock, so they may call back into it.
    auto subscription = transport.on_data([&](const DataEvent& event) {
        (void)transport.stats();
        (void)transport.recall(event.destination);
        delivered.fetch_add(1);
    });

    // The sending side of the same destination, built from the public key alone, as a remote peer
    // would have it.
    auto out =
        *Destination::create(*Identity::from_public_key(view(identity.public_key())),
                             Direction::Out, DestinationType::Single, "vesk", {"node", "state"});
    constexpr int threads = 4;
    constexpr int per_thread = 50;
    std::vector<std::vector<Bytes>> packets(threads);
    // Every packet is made before the threads start. The plaintext is the same each time, but each
    // encryption draws a new ephemeral key and IV, so the packets differ and are not dropped as
    // duplicates.
    for (auto& batch : packets) {
        for (int i = 0; i < per_thread; ++i) {
            PacketHeader header;
            header.destination = state->hash();
            batch.push_back(Packet::pack(header, *out->encrypt(Bytes{1, 2, 3}))->raw());
        }
    }
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and stays alive until the joins below.
        workers.emplace_back([&, t] {
            for (auto& raw : packets[static_cast<std::size_t>(t)]) mine->inject(raw);
            // Runs the upkeep while other threads may still be delivering, so the two overlap.
            for (int i = 0; i < 20; ++i) transport.tick();
        });
    }
    for (auto& worker : workers) worker.join();
    // 4 threads with 50 packets each must give exactly 200 deliveries.
    EXPECT_EQ(delivered.load(), threads * per_thread);
}

}  // namespace
}  // namespace vesk::rns

namespace vesk::rns {
namespace {

TEST(Transport, StartRunsTheUpkeepUntilStopped) {
    auto [mine, peer] = MemoryInterface::pair();
    ManualClock clock;
    Transport transport(Identity::generate(), config_with(clock));
    transport.add_interface(mine);
    Recorder heard(transport);
    mine->inject(hex(vectors()["announce"]["raw"]));
    ASSERT_TRUE(transport.send_data(
        testing::hash16(vectors()["announce"]["fields"]["destination_hash"]), Bytes{1}));
    // Far past the 12 s that a one-hop receipt waits, and done before start(), so the receipt is
    // already overdue when the upkeep first runs.
    clock.advance(std::chrono::seconds(60));

    boost::asio::io_context io;
    transport.start(io.get_executor(), std::chrono::milliseconds(1));
    // Up to 2000 rounds of at most 1 ms each, so about two seconds if the event never comes. The
    // loop ends as soon as it does.
    for (int i = 0; i < 2000 && heard.proofs.empty(); ++i)
        io.run_one_for(std::chrono::milliseconds(1));
    ASSERT_EQ(heard.proofs.size(), 1u);
    EXPECT_EQ(heard.proofs[0].status, ProofEvent::Status::TimedOut);

    transport.stop();
    // run_for returns early once no work is left, and the context then counts as stopped. If the
    // timer were still being rearmed, it would run out the two seconds and the check below would
    // fail.
    io.run_for(std::chrono::seconds(2));
    EXPECT_TRUE(io.stopped());  // the timer is gone: nothing left to run
}

}  // namespace
}  // namespace vesk::rns
