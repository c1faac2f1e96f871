/*
 * Sends signed proofs through validate_korvast_proof against a fake chain, then checks the
 * verdict, the log text, the wallets asked about and the hubs remembered. The expected order is
 * signature first, then the wallet's own key, then the stake, so a proof refused early leaves
 * chain.queried empty. Two memories change the path: VerifiedKorvasts answers when the chain
 * cannot, and the optional UnstakedWallets refuses a wallet lately found short without asking
 * again. ProofFixture ties signer, chain and cache together, and a repeated call on one fixture
 * sees what the earlier calls left behind.
 */
#include "network/sync/korvast_proof.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "mesh/zmp.h"
#include "network/sync/sync_fakes.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

using testing::FakeStakeQuery;
using testing::LogCapture;
using testing::run_task;
using testing::TestSigner;

// 32 hex digits, so it decodes to 16 bytes. It must stay valid hex of even length, since the
// bad-signature test decodes it and makes a broken hash by adding one digit.
const std::string hub = "5a0b2c8d9e7f61234567890abcdef012";
const std::string wallet = "5HubWalletOfTheSignerXXXXXXXXXXXXXXXXXXXXXXXXXXX";
// Exactly this balance passes and one unit less fails. It has to equal the minimum that the
// validator applies, because the boundary tests and the expected log lines are built on it.
const core::u128 min_stake = 1'000'000'000'000;

// A connected chain that knows the signer's wallet and holds `balance` for it.
struct ProofFixture {
    TestSigner signer{7};
    FakeStakeQuery chain;
    VerifiedKorvasts verified;

    // The default sits right on the minimum, so the tests that expect success also cover the
    // inclusive side of the limit. The wallet is entered with the signer's own key, without which
    // the proof would be refused before the balance counts.
    explicit ProofFixture(core::u128 balance = min_stake) {
        chain.accounts[wallet] = signer.public_key();
        chain.answer = StakeReading{balance};
    }

    // Passes no UnstakedWallets, so a refusal for low stake is not remembered between calls made
    // this way. Tests of that memory bring their own helper.
    bool validate(const mesh::ZMPProofPayload& proof) {
        return run_task(validate_korvast_proof(proof, chain, verified));
    }
};

std::array<std::uint8_t, 32> sha256(ByteView bytes) {
    // SHA256 writes 32 bytes to the buffer it is given, so the array must not be smaller.
    std::array<std::uint8_t, 32> digest{};
    SHA256(bytes.data(), bytes.size(), digest.data());
    return digest;
}

TEST(KorvastProof, TrustsASignedProofWithEnoughStake) {
    LogCapture logs;
    ProofFixture f;
    EXPECT_TRUE(f.validate(f.signer.proof(wallet, hub)));
    // Success has a lasting effect: the hub enters the cache, which later lets it pass while the
    // chain is away.
    EXPECT_TRUE(f.verified.contains(hub));
    EXPECT_EQ(f.chain.queried, std::vector<std::string>{wallet});
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "ZMPProof: ✓ Ed25519 signature VALID for destination " + hub,
                  "ZMPProof VALID: Wallet " + wallet +
                      " holds 1000000000000 $VESK (>= 1000000000000 min). Trusting " + hub +
                      " as Korvast.",
              }));
}

// The other side of the limit: 1000000000000 - 1 = 999999999999 is refused, and the hub stays out
// of the cache.
TEST(KorvastProof, RejectsABalanceOneUnitShortOfTheMinimum) {
    LogCapture logs;
    ProofFixture f(min_stake - 1);
    EXPECT_FALSE(f.validate(f.signer.proof(wallet, hub)));
    EXPECT_FALSE(f.verified.contains(hub));
    EXPECT_EQ(logs.lines().back(),
              "WARN vesk_node::network::reticulum: ZMPProof REJECTED: Wallet " + wallet +
                  " holds 999999999999 $VESK (below 1000000000000 minimum). Sybil resistance "
                  "enforced.");
}

TEST(KorvastProof, BadSignaturesAreRejectedWithoutAChainQuery) {
    // Made with the same number as the fixture's signer, so the proofs start out good for the
    // fixture's wallet and each case fails for its one change alone.
    TestSigner signer(7);
    const auto good = signer.proof(wallet, hub);
    const auto hash_bytes = core::from_hex(hub).value();
    // Copies the good proof before changing it, so one case's damage does not leak into the next.
    auto with = [&](auto change) {
        auto proof = good;
        change(proof);
        return proof;
    };
    struct Case {
        std::string_view name;
        mesh::ZMPProofPayload proof;
        // The line that names the exact cause. It is followed by a general rejection line that is
        // the same for all cases but for the hash.
        std::string first_line;
    };
    const std::string invalid = "ZMPProof: ✗ Ed25519 signature INVALID for destination ";
    // The first three signatures are well formed but fail to verify: two cover the wrong message
    // (the hex text, the undigested bytes), and the third covers the digest but comes from another
    // key. The rest are malformed. Two hex digits make a byte, so 126 digits give a 63-byte
    // signature and 62 digits a 31-byte key, while the hash with an extra "a" has 33 digits and
    // cannot be paired.
    const Case cases[] = {
        {"signed over the hash text",
         with([&](auto& p) { p.signature = core::to_hex(signer.sign(core::as_bytes(hub))); }),
         invalid + hub + ". Proof rejected."},
        {"signed over the raw hash bytes",
         with([&](auto& p) { p.signature = core::to_hex(signer.sign(hash_bytes)); }),
         invalid + hub + ". Proof rejected."},
        {"signed by another key",
         with([&](auto& p) { p.signature = core::to_hex(TestSigner(8).sign(sha256(hash_bytes))); }),
         invalid + hub + ". Proof rejected."},
        {"63-byte signature", with([](auto& p) { p.signature.resize(126); }),
         "ZMPProof: Ed25519 signature must be 64 bytes"},
        {"signature not hex", with([](auto& p) { p.signature[0] = 'x'; }),
         "ZMPProof: Invalid hex in Ed25519 signature"},
        {"odd-length destination hash", with([](auto& p) { p.destination_hash += "a"; }),
         "ZMPProof: Invalid hex in destination hash '" + hub + "a'"},
        {"key not hex", with([](auto& p) { p.public_key[5] = 'g'; }),
         "ZMPProof: Invalid hex in Ed25519 pubkey"},
        {"31-byte key", with([](auto& p) { p.public_key.resize(62); }),
         "ZMPProof: Ed25519 public key must be 32 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture and fixture per case, because the messages are compared as a whole list
        // and queried must be empty for this case alone.
        LogCapture logs;
        ProofFixture f;
        EXPECT_FALSE(f.validate(c.proof));
        EXPECT_TRUE(f.chain.queried.empty());
        EXPECT_EQ(logs.messages(),
                  (std::vector<std::string>{
                      c.first_line,
                      "ZMPProof REJECTED: Cryptographic signature invalid for " +
                          c.proof.destination_hash + ". No chain query will be made.",
                  }));
    }
}

// The fixture holds enough stake, so the key comparison alone can refuse the stranger. The second
// half names a wallet that was never entered in the fake chain's accounts.
TEST(KorvastProof, KeyMustBeTheWalletsOwn) {
    LogCapture logs;
    ProofFixture f;
    // A valid signature by a key that does not own the staked wallet: borrowing its stake.
    TestSigner stranger(9);
    EXPECT_FALSE(f.validate(stranger.proof(wallet, hub)));
    EXPECT_TRUE(f.chain.queried.empty());
    EXPECT_EQ(logs.lines().back(),
              "WARN vesk_node::network::reticulum: ZMPProof REJECTED: "
              "Ed25519 key of " +
                  hub + " is not the key of wallet " + wallet + ". No chain query will be made.");

    EXPECT_FALSE(f.validate(f.signer.proof("not-an-address", hub)));
    EXPECT_TRUE(f.chain.queried.empty());
    EXPECT_EQ(logs.messages().back(),
              "ZMPProof REJECTED: Wallet not-an-address is not a valid "
              "SS58 address. No chain query will be made.");
    EXPECT_FALSE(f.verified.contains(hub));
}

TEST(KorvastProof, DisconnectedModeAnswersFromTheCacheOnly) {
    LogCapture logs;
    ProofFixture f;
    f.chain.is_connected = false;
    const auto proof = f.signer.proof(wallet, hub);

    EXPECT_FALSE(f.validate(proof));
    EXPECT_EQ(logs.messages().back(), "ZMPProof REJECTED: " + hub +
                                          " not in verified cache and chain is disconnected. "
                                          "Cannot verify.");
    // A refusal must not fill the cache, or the same proof would pass on its second try.
    EXPECT_FALSE(f.verified.contains(hub));

    // Does by hand what an earlier successful validation would have done while the chain was
    // connected.
    f.verified.insert(hub);
    EXPECT_TRUE(f.validate(proof));
    EXPECT_EQ(logs.messages().back(),
              "ZMPProof: " + hub + " validated from cache (disconnected mode).");
    EXPECT_TRUE(f.chain.queried.empty());
}

TEST(KorvastProof, FailedChainQueryFallsBackToTheCache) {
    LogCapture logs;
    ProofFixture f;
    // The chain still counts as connected here; it is the query itself that returns an error,
    // which takes another path and logs other lines than disconnected mode.
    f.chain.answer = unexpected(core::VeskError::chain_rpc("Storage access failed: gone"));
    const auto proof = f.signer.proof(wallet, hub);
    const std::string fallback =
        "ZMPProof: Chain query failed (chain RPC error: Storage access failed: gone). Falling "
        "back to cache.";

    EXPECT_FALSE(f.validate(proof));
    EXPECT_EQ(logs.messages().back(), fallback);

    f.verified.insert(hub);
    EXPECT_TRUE(f.validate(proof));
    auto messages = logs.messages();
    // A cache hit adds one more line after the fallback line, which therefore stands second to
    // last.
    EXPECT_EQ(messages[messages.size() - 2], fallback);
    EXPECT_EQ(messages.back(),
              "ZMPProof: " + hub + " found in verified korvast cache (chain unavailable).");
}

// The cache stands in for a missing answer, not for a bad one: once the chain has reported a
// balance of 0, the earlier entry does not help.
TEST(KorvastProof, AbsentAccountIsRejectedEvenForACachedHub) {
    ProofFixture f(0);
    f.verified.insert(hub);
    EXPECT_FALSE(f.validate(f.signer.proof(wallet, hub)));
}

// Anyone can name a wallet without stake: once found so, the wallet costs no second chain
// query until the memory lets it go, and another wallet still gets its query.
TEST(KorvastProof, WalletsFoundUnstakedAreRefusedWithoutAQuery) {
    LogCapture logs;
    ProofFixture f(min_stake - 1);
    // The lambda below copies this pointer, so the test can move the time forward while the memory
    // reads the same clock.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    UnstakedWallets unstaked(std::chrono::minutes(10), 2, [now] { return *now; });
    auto validate = [&f, &unstaked](const mesh::ZMPProofPayload& proof) {
        return run_task(validate_korvast_proof(proof, f.chain, f.verified, &unstaked));
    };
    EXPECT_FALSE(validate(f.signer.proof(wallet, hub)));
    EXPECT_FALSE(validate(f.signer.proof(wallet, hub)));
    // Two refusals but one query: the first asked the chain and remembered the wallet, the second
    // stopped at the memory.
    EXPECT_EQ(f.chain.queried, std::vector<std::string>{wallet});
    EXPECT_TRUE(logs.contains("ZMPProof REJECTED: Wallet " + wallet +
                              " was found below the 1000000000000 minimum lately. No chain query "
                              "will be made."));

    TestSigner other(9);
    const std::string other_wallet = "5OtherWallet";
    f.chain.accounts[other_wallet] = other.public_key();
    EXPECT_FALSE(validate(other.proof(other_wallet, hub)));
    // The hub is the same as before, so the memory must go by wallet and not by hub.
    EXPECT_EQ(f.chain.queried.size(), 2u);

    *now += std::chrono::minutes(10);  // forgotten: the wallet may have been staked since
    // At exactly ten minutes the entry no longer counts. The chain is asked a third time and now
    // reports the minimum, so the proof passes.
    f.chain.answer = StakeReading{min_stake};
    EXPECT_TRUE(validate(f.signer.proof(wallet, hub)));
    EXPECT_EQ(f.chain.queried.size(), 3u);
}

// A stake read that failed says nothing of the wallet: it rejects that proof, yet the next
// proof asks the chain again and, the chain answering, trusts the hub. Only the chain's word
// that a wallet holds too little is remembered.
TEST(KorvastProof, AFailedStakeReadIsNotTakenForAnUnstakedWallet) {
    struct Case {
        std::string_view name;
        Result<StakeReading, core::VeskError> first;
        bool remembered;
    };
    // The first two rows both lack a real answer, one as a reading flagged false and one as an
    // error. The third also reads 0, but flagged true, and so is the one to be remembered.
    const Case cases[] = {
        {"storage read failed", StakeReading{0, false}, false},
        {"chain unreachable", unexpected(core::VeskError::chain_rpc("Storage access failed: gone")),
         false},
        {"chain answered: no account", StakeReading{0, true}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProofFixture f(min_stake);
        // Serves the first query; the second falls to chain.answer, which holds the full minimum.
        f.chain.next_answers = {c.first};
        UnstakedWallets unstaked;
        auto validate = [&f, &unstaked] {
            return run_task(validate_korvast_proof(f.signer.proof(wallet, hub), f.chain, f.verified,
                                                   &unstaked));
        };
        EXPECT_FALSE(validate());
        EXPECT_EQ(unstaked.contains(wallet), c.remembered);
        EXPECT_EQ(validate(), !c.remembered);
        EXPECT_EQ(f.verified.contains(hub), !c.remembered);
        // A remembered wallet is refused the second time without a query, leaving 1. Otherwise the
        // second proof asks again and passes, making 2.
        EXPECT_EQ(f.chain.queried.size(), c.remembered ? 1u : 2u);
    }
}

// Upper and lower case hex decode to the same bytes, yet they are different entries here, so
// callers must keep to one spelling.
TEST(VerifiedKorvasts, ComparesExactTexts) {
    VerifiedKorvasts verified;
    verified.insert("abcd");
    EXPECT_TRUE(verified.contains("abcd"));
    EXPECT_FALSE(verified.contains("ABCD"));
}

}  // namespace
}  // namespace vesk::network
