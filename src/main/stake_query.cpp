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

    boost::asio::awaitable<Result<core::u128, core::VeskError>> query_stake(
        std::string wallet) override {
        return bridge_->query_stake(std::move(wallet));
    }

private:
    std::shared_ptr<chain::SubstrateBridge> bridge_;
};

}  // namespace

std::shared_ptr<network::StakeQuery> make_stake_query(
    std::shared_ptr<chain::SubstrateBridge> bridge) {
    return std::make_shared<BridgeStakeQuery>(std::move(bridge));
}

}  // namespace vesk::main
