#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "network/portal/hotspot.h"

// The hotspot's firewall: default deny for traffic from the hotspot interface, DNS and the
// splash server let through, plain HTTP of clients without a pass sent to the splash server,
// and one accept rule pair per client MAC with a pass. Every change runs `iptables`.

namespace vesk::network {

// True for six pairs of hex digits (either case) separated by colons: aa:bb:cc:dd:ee:ff.
bool is_valid_mac(std::string_view text);

// Holds only its settings; the state is the kernel's rule set, which outlives the node.
// No lock: concurrent calls run their commands interleaved, each blocking its thread for at
// most the command time limit.
class FirewallGatekeeper {
public:
    FirewallGatekeeper(std::string interface, std::string gateway_ip, std::uint16_t portal_port,
                       CommandOptions commands = {});

    // Creates and empties the chain "vesk-hotspot" (DNS, splash, DROP), jumps to it from
    // FORWARD for `interface`, redirects port 80 to the splash server and masquerades out of
    // "vesk0". A rule outside the chain is added only when `iptables -C` does not find it, so
    // restarts never stack copies. The first required command that fails ends it.
    Result<void, HotspotError> setup() const;

    // Lets `mac` (lower-case, validated) through: one filter and one nat accept rule, each
    // added only when missing. Fails for a malformed MAC or when the filter rule is refused.
    Result<void, HotspotError> grant_access(const std::string& mac) const;

    // Removes both rules of `mac`; failures are only logged, and a malformed MAC is ignored.
    void revoke_access(const std::string& mac) const;

private:
    std::string interface_;
    std::string gateway_ip_;
    std::uint16_t portal_port_;
    CommandOptions commands_;
};

}  // namespace vesk::network
