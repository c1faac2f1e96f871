/*
 * Forwards the hub-proof check's questions to the chain bridge and the SS58 decoder, then
 * repackages the bridge's reading in the network layer's own type. Nothing is cached, so
 * connected() may change between two calls.
 */
#include "main/stake_query.h"

#include "chain/client.h"
#include "chain/ss58.h"

namespace vesk::main {

namespace {

class BridgeStakeQuery final : public network::StakeQuery {
public:
    explicit BridgeStakeQuery(std::shared_ptr<chain::SubstrateBridge> bridge)
        : bridge_(std::move(bridge)) {}

    bool connected() const override { return bridge_->is_connected(); }

    std::optional<network::AccountId> account_id(std::string_view wallet) const override {
        return chain::decode_ss58(wallet);
    }

    boost::asio::awaitable<Result<network::StakeReading, core::VeskError>> query_stake(
        std::string wallet) override;

private:
    // Used without a null check, so it must be set. The main task closes the same bridge at
    // shutdown; this reference keeps the object alive, not its connection.
    std::shared_ptr<chain::SubstrateBridge> bridge_;
};

boost::asio::awaitable<Result<network::StakeReading, core::VeskError>>
BridgeStakeQuery::query_stake(std::string wallet) {
    auto read = co_await bridge_->query_stake(std::move(wallet));
    if (!read) co_return unexpected(read.error());
    co_return network::StakeReading{read->raw, read->answered};
}

}  // namespace

std::shared_ptr<network::StakeQuery> make_stake_query(
    std::shared_ptr<chain::SubstrateBridge> bridge) {
    return std::make_shared<BridgeStakeQuery>(std::move(bridge));
}

}  // namespace vesk::main
