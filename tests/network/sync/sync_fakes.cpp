/*
 * Backs the sync tests with a real on-disk store, a deterministic Ed25519 signer and a scripted
 * stake source. The store is opened inside a directory made for it, and both put and rows reach it
 * through the same non-blocking lock. The signer turns one seed byte into a key pair and builds
 * hub proofs from it. The stake fake notes each wallet, picks its answer, and only then waits, so
 * a test can look at or change the fake while a query is pending.
 */
#include "network/sync/sync_fakes.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "core/runtime.h"
#include "core/sqlite.h"

namespace vesk::testing {

TempStore::TempStore(const std::string& vfs) {
    // mkdtemp overwrites the six trailing X characters in place, so the pattern has to be a
    // mutable string, and dir_ is taken from it only after the call has succeeded.
    std::string pattern = (std::filesystem::temp_directory_path() / "vesk-sync-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    auto db = core::VeskDB::open(dir_ / "veskdb.sqlite", vfs);
    if (!db) throw std::runtime_error(db.error().message());
    store_ = std::make_shared<core::SharedVeskDB>(std::move(*db));
}

TempStore::~TempStore() {
    // The store is released before its directory is deleted. A copy of handle() that is still
    // alive shares ownership and keeps the store open past this reset, so tasks should drop theirs
    // first.
    store_.reset();
    std::filesystem::remove_all(dir_);
}

core::SharedVeskDB::Guard TempStore::lock() {
    // The attempt does not wait. put and rows come through here too, so calling either one while
    // still holding a Guard from lock() ends in the logic_error.
    auto guard = store_->try_lock();
    if (!guard) throw std::logic_error("store is held");
    return std::move(*guard);
}

void TempStore::put(const network::CrdtRecord& record) {
    auto db = lock();
    auto written =
        core::execute(db.connection(), "INSERT OR REPLACE INTO crdt_state VALUES (?1, ?2, ?3, ?4)",
                      record.key, ByteView(record.value), record.last_updated, record.origin_node);
    if (!written) throw std::runtime_error(written.error().message());
}

std::vector<network::CrdtRecord> TempStore::rows() {
    auto db = lock();
    auto all = network::crdt_all(*db);
    if (!all) throw std::runtime_error(all.error().message());
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return std::move(*all);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TestSigner::TestSigner(std::uint8_t seed_byte) {
    std::array<std::uint8_t, 32> seed{};
    // All 32 seed bytes get the same value, so equal seed_byte arguments give equal key pairs and
    // different ones give a test distinct signers.
    seed.fill(seed_byte);
    key_ = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    std::size_t size = public_key_.size();
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, public_key_.data(), &size) != 1) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
}

TestSigner::~TestSigner() { EVP_PKEY_free(key_); }

Bytes TestSigner::sign(ByteView message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Bytes signature(64);
    std::size_t size = signature.size();
    const bool signed_ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, signature.data(), &size, message.data(), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!signed_ok) throw std::runtime_error("Ed25519 signing failed");
    return signature;
}

mesh::ZMPProofPayload TestSigner::proof(std::string wallet, std::string destination_hash) const {
    auto hash = core::from_hex(destination_hash).value();
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    // The digest is taken over the decoded bytes, not over the hex text, and is then signed as an
    // ordinary message.
    SHA256(hash.data(), hash.size(), digest.data());
    return {std::move(wallet), std::move(destination_hash), "unused", public_key_hex(),
            core::to_hex(sign(digest))};
}

std::optional<network::AccountId> FakeStakeQuery::account_id(std::string_view wallet) const {
    auto found = accounts.find(wallet);
    if (found == accounts.end()) return std::nullopt;
    return found->second;
}

boost::asio::awaitable<Result<network::StakeReading, core::VeskError>> FakeStakeQuery::query_stake(
    std::string wallet) {
    queried.push_back(std::move(wallet));
    // The answer is copied before the wait, so changing `answer` or `next_answers` during the
    // delay affects later queries but not this one.
    auto chosen = answer;
    if (!next_answers.empty()) {
        chosen = next_answers.front();
        next_answers.erase(next_answers.begin());
    }
    if (delay > std::chrono::milliseconds(0)) co_await core::sleep_for(delay);
    co_return chosen;
}

}  // namespace vesk::testing
