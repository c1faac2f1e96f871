#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "core/error.h"
#include "mesh/zmp.h"
#include "network/sync/korvast_proof.h"
#include "network/sync/state_merge.h"

struct evp_pkey_st;

// Fixtures shared by the state sync and hub trust tests.

namespace vesk::testing {

// A migrated store in a fresh directory, removed with the object.
class TempStore {
public:
    // Through the SQLite VFS named `vfs` (core::slow_sync_vfs) when not empty.
    explicit TempStore(const std::string& vfs = {});
    ~TempStore();
    TempStore(const TempStore&) = delete;
    TempStore& operator=(const TempStore&) = delete;

    const core::VeskDBHandle& handle() const { return store_; }
    // The store, for checks while no task holds it; throws when it is held.
    core::SharedVeskDB::Guard lock();
    // Writes a row as it stands, bypassing the merge rule.
    void put(const network::CrdtRecord& record);
    // Every row, by key.
    std::vector<network::CrdtRecord> rows();

private:
    std::filesystem::path dir_;
    core::VeskDBHandle store_;
};

Bytes bytes_of(std::string_view text);

// An Ed25519 key pair from a fixed seed, for signing hub proofs.
class TestSigner {
public:
    explicit TestSigner(std::uint8_t seed_byte);
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    const network::AccountId& public_key() const { return public_key_; }
    std::string public_key_hex() const { return core::to_hex(public_key_); }
    Bytes sign(ByteView message) const;
    // A proof for `destination_hash` signed as hubs do: over SHA-256 of the hash bytes.
    mesh::ZMPProofPayload proof(std::string wallet, std::string destination_hash) const;

private:
    evp_pkey_st* key_ = nullptr;
    network::AccountId public_key_{};
};

// A chain that knows a few wallets and answers every stake query with one chosen result.
class FakeStakeQuery : public network::StakeQuery {
public:
    bool is_connected = true;
    std::map<std::string, network::AccountId, std::less<>> accounts;
    Result<network::StakeReading, core::VeskError> answer = network::StakeReading{};
    // Answers for the next queries, in order, before `answer` again.
    std::vector<Result<network::StakeReading, core::VeskError>> next_answers;
    std::vector<std::string> queried;    // wallets, in call order
    std::chrono::milliseconds delay{0};  // how long each query takes to answer

    bool connected() const override { return is_connected; }
    std::optional<network::AccountId> account_id(std::string_view wallet) const override;
    boost::asio::awaitable<Result<network::StakeReading, core::VeskError>> query_stake(
        std::string wallet) override;
};

}  // namespace vesk::testing
