/*
 * Decides whether a mesh hub's proof earns trust, running the cheap local checks before the slow
 * chain query. validate_korvast_proof first has verify_korvast_signature check the Ed25519
 * signature, then ties the signing key to the named wallet, and only then asks for the stake. Two
 * mutex-guarded memories shape the outcome: VerifiedKorvasts lets a hub that passed earlier
 * through when the chain cannot be asked, and UnstakedWallets refuses a wallet lately found below
 * the minimum. Both take their lock inside each call, so neither is held while the query is
 * awaited.
 */
#include "network/sync/korvast_proof.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include "core/bytes.h"
#include "core/log.h"
#include "core/rate_limited_log.h"
#include "mesh/zmp.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::reticulum"};

constexpr std::size_t ed25519_signature_size = 64;
constexpr std::size_t ed25519_key_size = 32;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Takes the oldest error from this thread's OpenSSL queue and drops the rest, so a later failure
// is not reported with this one's leftovers. An empty queue (code 0) gives the fixed text.
std::string openssl_error_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "invalid public key";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

bool ed25519_verify(EVP_PKEY* key, ByteView message, ByteView signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes internally, so the digest argument has to be null, and the message goes
    // through the one-shot EVP_DigestVerify below instead of update and final calls.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
        ERR_clear_error();
        return false;
    }
    int verdict = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                   message.size());
    ERR_clear_error();
    // EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly a negative value on
    // other errors, so a plain truth test would take an error for a match.
    return verdict == 1;
}

std::string balance_text(core::u128 balance) { return core::to_string(balance); }

}  // namespace

bool VerifiedKorvasts::contains(std::string_view destination_hash) const {
    std::scoped_lock lock(mutex_);
    return hashes_.find(destination_hash) != hashes_.end();
}

void VerifiedKorvasts::insert(std::string destination_hash) {
    std::scoped_lock lock(mutex_);
    hashes_.insert(std::move(destination_hash));
}

// A capacity of 0 is raised to 1, so the eviction in insert always finds an entry to erase.
UnstakedWallets::UnstakedWallets(std::chrono::steady_clock::duration hold, std::size_t capacity,
                                 Clock clock)
    : hold_(hold), capacity_(std::max<std::size_t>(capacity, 1)), clock_(std::move(clock)) {}

bool UnstakedWallets::contains(std::string_view wallet) const {
    const auto now = clock_();
    std::scoped_lock lock(mutex_);
    auto found = found_.find(wallet);
    // An entry aged exactly `hold_` has lapsed: with a hold of one hour, 3,599 s still refuses and
    // 3,600 s does not. Lapsed entries stay in the map until replaced or evicted.
    return found != found_.end() && now - found->second < hold_;
}

void UnstakedWallets::insert(std::string wallet) {
    const auto now = clock_();
    std::scoped_lock lock(mutex_);
    // Only a new wallet in a full map pushes one out; a known wallet just gets a fresh time. At
    // capacity 4096, a 4,097th wallet costs one linear scan and the size stays 4096.
    if (found_.size() >= capacity_ && found_.find(wallet) == found_.end()) {
        auto oldest = std::min_element(found_.begin(), found_.end(),
                                       [](auto& l, auto& r) { return l.second < r.second; });
        found_.erase(oldest);
    }
    found_.insert_or_assign(std::move(wallet), now);
}

bool verify_korvast_signature(const mesh::ZMPProofPayload& proof) {
    auto hash_bytes = core::from_hex(proof.destination_hash);
    if (!hash_bytes) {
        logger.warn("ZMPProof: Invalid hex in destination hash '{}'", proof.destination_hash);
        return false;
    }
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> message{};
    SHA256(hash_bytes->data(), hash_bytes->size(), message.data());

    auto signature = core::from_hex(proof.signature);
    if (!signature) {
        logger.warn("ZMPProof: Invalid hex in Ed25519 signature");
        return false;
    }
    if (signature->size() != ed25519_signature_size) {
        logger.warn("ZMPProof: Ed25519 signature must be 64 bytes");
        return false;
    }
    auto public_key = core::from_hex(proof.public_key);
    if (!public_key) {
        logger.warn("ZMPProof: Invalid hex in Ed25519 pubkey");
        return false;
    }
    if (public_key->size() != ed25519_key_size) {
        logger.warn("ZMPProof: Ed25519 public key must be 32 bytes");
        return false;
    }
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, public_key->data(), public_key->size()));
    if (!key) {
        logger.warn("ZMPProof: Failed to parse Ed25519 pubkey: {}", openssl_error_text());
        return false;
    }
    // Signed is the 32-byte digest: neither the hash text nor the raw hash bytes.
    if (!ed25519_verify(key.get(), message, *signature)) {
        logger.warn("ZMPProof: ✗ Ed25519 signature INVALID for destination {}. Proof rejected.",
                    proof.destination_hash);
        return false;
    }
    logger.info("ZMPProof: ✓ Ed25519 signature VALID for destination {}", proof.destination_hash);
    return true;
}

// The arguments taken by reference must outlive the awaited call, as the coroutine uses them again
// after the chain query.
asio::awaitable<bool> validate_korvast_proof(const mesh::ZMPProofPayload& proof, StakeQuery& stake,
                                             VerifiedKorvasts& verified,
                                             UnstakedWallets* unstaked) {
    if (!verify_korvast_signature(proof)) {
        logger.warn(
            "ZMPProof REJECTED: Cryptographic signature invalid for {}. No chain query will be "
            "made.",
            proof.destination_hash);
        co_return false;
    }

    // A valid signature only shows that someone holds the key; unless that key owns the wallet,
    // any hub could borrow a rich stranger's stake.
    auto account = stake.account_id(proof.wallet);
    if (!account) {
        logger.warn(
            "ZMPProof REJECTED: Wallet {} is not a valid SS58 address. No chain query will be "
            "made.",
            proof.wallet);
        co_return false;
    }
    auto public_key = core::from_hex(proof.public_key);  // checked by the signature step
    // The four-iterator std::equal also compares lengths, so a shorter or longer key cannot match
    // on a prefix.
    if (!public_key ||
        !std::equal(account->begin(), account->end(), public_key->begin(), public_key->end())) {
        logger.warn(
            "ZMPProof REJECTED: Ed25519 key of {} is not the key of wallet {}. No chain query "
            "will be made.",
            proof.destination_hash, proof.wallet);
        co_return false;
    }

    // Anyone can name a wallet without stake: once found so, it costs no second query.
    if (unstaked != nullptr && unstaked->contains(proof.wallet)) {
        // One static limiter serves every call, whatever the wallet, so repeated refusals share a
        // single allowance of log lines.
        static core::RateLimitedLog lines(std::chrono::seconds(10), 5);
        if (lines.allow()) {
            logger.warn(
                "ZMPProof REJECTED: Wallet {} was found below the {} minimum lately. No chain "
                "query will be made. ({} such lines held back)",
                proof.wallet, balance_text(korvast_min_stake), lines.held_back());
        }
        co_return false;
    }

    // This comes after the look-up in `unstaked`, so a wallet remembered as below the minimum is
    // refused even when its hub is in `verified`.
    if (!stake.connected()) {
        if (verified.contains(proof.destination_hash)) {
            logger.info("ZMPProof: {} validated from cache (disconnected mode).",
                        proof.destination_hash);
            co_return true;
        }
        logger.warn(
            "ZMPProof REJECTED: {} not in verified cache and chain is disconnected. Cannot "
            "verify.",
            proof.destination_hash);
        co_return false;
    }

    auto balance = co_await stake.query_stake(proof.wallet);
    // An error says nothing about the stake, so an earlier pass still counts; without one the
    // proof is refused.
    if (!balance) {
        logger.warn("ZMPProof: Chain query failed ({}). Falling back to cache.",
                    balance.error().message());
        if (verified.contains(proof.destination_hash)) {
            logger.info("ZMPProof: {} found in verified korvast cache (chain unavailable).",
                        proof.destination_hash);
            co_return true;
        }
        co_return false;
    }
    // The bound is inclusive: 1,000,000,000,000 raw units pass and 999,999,999,999 do not.
    if (balance->balance >= korvast_min_stake) {
        logger.info("ZMPProof VALID: Wallet {} holds {} $VESK (>= {} min). Trusting {} as Korvast.",
                    proof.wallet, balance_text(balance->balance), balance_text(korvast_min_stake),
                    proof.destination_hash);
        // Recorded once the stake check has passed, so that the cache branches above can honour
        // this hub when the chain is out of reach.
        verified.insert(proof.destination_hash);
        co_return true;
    }
    logger.warn(
        "ZMPProof REJECTED: Wallet {} holds {} $VESK (below {} minimum). Sybil resistance "
        "enforced.",
        proof.wallet, balance_text(balance->balance), balance_text(korvast_min_stake));
    // Only the chain's word is kept: a read that failed stands for nothing about the wallet.
    if (unstaked != nullptr && balance->answered) unstaked->insert(proof.wallet);
    co_return false;
}

}  // namespace vesk::network
