#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "chain/json_rpc.h"
#include "core/error.h"
#include "core/int128.h"
#include "core/result.h"

namespace vesk::chain {

struct BridgeOptions {
    ChainClientOptions client;
    // The whole stake query gives up after this long, whatever the client's own limits.
    std::chrono::steady_clock::duration stake_query_timeout = std::chrono::seconds(10);
};

// What a stake read found: the chain's answer (the account's free balance, 0 for no account),
// or 0 standing in for a storage read that failed, which says nothing of the wallet.
struct StakeBalance {
    core::u128 raw = 0;
    bool answered = true;  // false: the storage read failed
};

// The node's handle on a Substrate chain: connected (a chain client with the chain's runtime
// metadata) or in disconnected mode, chosen once when it is built and never changed. Shared
// as std::shared_ptr; every member may be called from any task.
class SubstrateBridge {
public:
    // Connects to `url` (see parse_endpoint for the URL rule) and loads the runtime version
    // and metadata. Logs the connecting and connected lines; on failure returns the chain
    // client's error, which the caller logs before falling back to disconnected().
    static boost::asio::awaitable<Result<std::shared_ptr<SubstrateBridge>, ChainClientError>>
    connect(std::string url, BridgeOptions options = {});

    // A bridge without a chain client; logs the disconnected-mode warning.
    static std::shared_ptr<SubstrateBridge> disconnected();

    bool is_connected() const { return client_ != nullptr; }

    // At shutdown: ends the chain connection, so that nothing waits for the chain any more
    // (queries then fail as they do in disconnected mode). Idempotent.
    void close() const;

    // The free balance in raw units of the SS58 `wallet`'s System Account entry at the latest
    // finalized block. Fails with VeskError ChainRpc when disconnected, on an invalid address,
    // when the finalized block cannot be read, when the record does not decode, or after the
    // stake-query time limit; a failed storage read yields 0, not answered, and a warn line,
    // an absent account an answered 0.
    boost::asio::awaitable<Result<StakeBalance, core::VeskError>> query_stake(
        std::string wallet) const;

    struct Client;

    // Built by connect() and disconnected() only (public for std::make_shared).
    explicit SubstrateBridge(std::shared_ptr<const Client> client,
                             std::chrono::steady_clock::duration stake_query_timeout);

private:
    std::shared_ptr<const Client> client_;
    std::chrono::steady_clock::duration stake_query_timeout_;
};

}  // namespace vesk::chain
