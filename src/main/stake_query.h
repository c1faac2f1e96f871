#pragma once

#include <memory>

#include "network/sync/korvast_proof.h"

namespace vesk::chain {
class SubstrateBridge;
}

namespace vesk::main {

// The hub-proof check's view of the chain: SS58 decoding and the bridge's stake query.
std::shared_ptr<network::StakeQuery> make_stake_query(
    std::shared_ptr<chain::SubstrateBridge> bridge);

}  // namespace vesk::main
