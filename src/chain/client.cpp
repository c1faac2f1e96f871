/*
 * Reads a wallet's free balance from a Substrate node over JSON-RPC. connect() opens the RPC
 * client, fetches and decodes the runtime metadata, and puts both into one Client that the bridge
 * then shares as const. query_stake() hands that Client to read_stake(), which pins a finalized
 * block, builds the storage key from the metadata and decodes the stored record, all under one
 * time limit. A bridge without a Client is the disconnected mode, in which queries fail before any
 * request.
 */
#include "chain/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "chain/metadata.h"
#include "chain/ss58.h"
#include "core/bytes.h"
#include "core/log.h"
#include "core/runtime.h"

namespace vesk::chain {

namespace asio = boost::asio;
using core::VeskError;
using nlohmann::json;

namespace {
const core::Logger logger{"chain::client"};

// Hex text of the chain's JSON answers, with its "0x".
std::optional<Bytes> from_chain_hex(const json& value) {
    // Returns nullopt for JSON that is not a string or lacks the prefix. The size test comes first
    // so that text[0] and text[1] exist; "0x0a" passes "0a" on to from_hex.
    if (!value.is_string()) return std::nullopt;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() < 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    return core::from_hex(std::string_view(text).substr(2));
}

// Keeps the inner error's kind, so a caller that branches on it sees the same kind with or without
// the added text.
ChainClientError wrapped(const ChainClientError& inner, std::string_view what) {
    return ChainClientError(inner.kind(), fmt::format("{}: {}", what, inner.message()));
}

}  // namespace

// Defined here because the header only declares it, which keeps the metadata type out of the
// header.
struct SubstrateBridge::Client {
    std::shared_ptr<JsonRpcClient> rpc;
    RuntimeMetadata metadata;
};

namespace {

// Takes its arguments by value: the coroutine frame then owns the wallet text and a share of the
// client for as long as the read is suspended.
asio::awaitable<Result<StakeBalance, VeskError>> read_stake(
    std::shared_ptr<const SubstrateBridge::Client> client, std::string wallet) {
    // The address is decoded before the first request, so an invalid one costs no round trip.
    auto account = decode_ss58(wallet);
    if (!account)
        co_return unexpected(VeskError::chain_rpc(fmt::format("Invalid SS58 address: {}", wallet)));
    logger.info("Querying $QUON stake for wallet: {}", wallet);

    auto head = co_await client->rpc->request("chain_getFinalizedHead", json::array());
    if (!head) {
        co_return unexpected(
            VeskError::chain_rpc(fmt::format("Storage access failed: {}", head.error().message())));
    }
    // Only checks the form of the hash. The decoded bytes are dropped, and the node's own string
    // goes back to it in the storage request.
    if (!from_chain_hex(*head)) {
        co_return unexpected(
            VeskError::chain_rpc("Storage access failed: the finalized head is not a block hash"));
    }

    // A key that cannot be built counts as a failed read: 0 with answered false, not an error.
    auto key = account_storage_key(client->metadata, *account);
    if (!key) {
        logger.warn("Stake query failed: {}. Returning 0.", key.error().message());
        co_return StakeBalance{0, false};
    }
    // The second parameter pins the read to the finalized block; without it the node would answer
    // from its best block, which can still be reverted.
    json params = json::array({"0x" + core::to_hex(*key), *head});
    auto stored = co_await client->rpc->request("state_getStorage", std::move(params));
    if (!stored) {
        logger.warn("Stake query failed: {}. Returning 0.", stored.error().message());
        co_return StakeBalance{0, false};
    }
    // Null is how the node reports a key with no value. This must come before from_chain_hex,
    // which refuses null and would turn an absent account into a decode error.
    if (stored->is_null()) {
        logger.info("No account found for wallet: {}", wallet);
        co_return StakeBalance{0, true};
    }
    auto value = from_chain_hex(*stored);
    if (!value)
        co_return unexpected(VeskError::chain_rpc("Decode error: the storage value is not hex"));
    const StorageEntry* entry = client->metadata.storage_entry("System", "Account");
    auto balance = client->metadata.free_balance(entry->value_type, *value);
    if (!balance) {
        co_return unexpected(
            VeskError::chain_rpc(fmt::format("Decode error: {}", balance.error().message())));
    }
    logger.info("$QUON balance for {}: {} (raw units)", wallet, core::to_string(*balance));
    co_return StakeBalance{*balance, true};
}

}  // namespace

SubstrateBridge::SubstrateBridge(std::shared_ptr<const Client> client,
                                 std::chrono::steady_clock::duration stake_query_timeout)
    : client_(std::move(client)), stake_query_timeout_(stake_query_timeout) {}

asio::awaitable<Result<std::shared_ptr<SubstrateBridge>, ChainClientError>>
SubstrateBridge::connect(std::string url, BridgeOptions options) {
    using Kind = ChainClientError::Kind;
    // Logged before the call below, which moves `url` away, and redacted because the URL may carry
    // credentials.
    logger.info("Connecting to The Vesk Substrate L1 at: {}", redact_url(url));
    auto rpc = co_await JsonRpcClient::connect(std::move(url), options.client);
    if (!rpc) co_return unexpected(rpc.error());

    auto version = co_await (*rpc)->request("state_getRuntimeVersion", json::array());
    if (!version)
        co_return unexpected(wrapped(version.error(), "Failed to load the runtime version"));
    // Only the shape of the answer is checked; none of its fields are kept.
    if (!version->is_object()) {
        co_return unexpected(
            ChainClientError(Kind::Protocol, "The runtime version is not an object"));
    }
    auto raw = co_await (*rpc)->request("state_getMetadata", json::array());
    if (!raw) co_return unexpected(wrapped(raw.error(), "Failed to load the runtime metadata"));
    auto bytes = from_chain_hex(*raw);
    if (!bytes)
        co_return unexpected(ChainClientError(Kind::Protocol, "The runtime metadata is not hex"));
    auto metadata = RuntimeMetadata::parse(std::move(*bytes));
    if (!metadata) {
        co_return unexpected(ChainClientError(
            Kind::Protocol,
            fmt::format("Failed to decode the runtime metadata: {}", metadata.error().message())));
    }
    auto client = std::make_shared<Client>(Client{std::move(*rpc), std::move(*metadata)});
    logger.info("Successfully connected to Substrate L1.");
    co_return std::make_shared<SubstrateBridge>(std::move(client), options.stake_query_timeout);
}

std::shared_ptr<SubstrateBridge> SubstrateBridge::disconnected() {
    logger.warn("SubstrateBridge running in disconnected mode. Chain features disabled.");
    // The duration only fills the parameter: query_stake() returns on the null client before it
    // reads the limit.
    return std::make_shared<SubstrateBridge>(nullptr, std::chrono::seconds(10));
}

void SubstrateBridge::close() const {
    // Callable from a const method because the const Client holds a pointer to a non-const
    // JsonRpcClient. Without a client this does nothing.
    if (client_) client_->rpc->close();
}

asio::awaitable<Result<StakeBalance, VeskError>> SubstrateBridge::query_stake(
    std::string wallet) const {
    if (!client_) co_return unexpected(VeskError::chain_rpc("No chain connection for stake query"));
    // Creating the awaitable does not start it. The read first runs inside with_timeout, so the
    // limit covers both the block request and the storage request.
    auto query = read_stake(client_, std::move(wallet));
    auto answered = co_await core::with_timeout(stake_query_timeout_, std::move(query));
    // Two results are nested here: the outer one is empty when time ran out, the inner one is
    // read_stake's own balance or error and is passed on unchanged.
    if (!answered) {
        co_return unexpected(VeskError::chain_rpc(
            fmt::format("Stake query timed out after {}", format_duration(stake_query_timeout_))));
    }
    co_return std::move(*answered);
}

}  // namespace vesk::chain
