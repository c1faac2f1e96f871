#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/async_mutex.h"
#include "core/result.h"
#include "network/portal/hotspot.h"

// The hotspot's firewall: default deny for traffic from the hotspot interface, DNS and the
// splash server let through, plain HTTP of clients without a pass sent to the splash server,
// and one accept rule pair per client MAC with a pass. Every change runs `iptables`.

namespace vesk::network {

// True for six pairs of hex digits (either case) separated by colons: aa:bb:cc:dd:ee:ff.
bool is_valid_mac(std::string_view text);

// Holds only its settings and a lock; the state is the kernel's rule set, which outlives the
// node. Every change holds the lock for all its commands, so concurrent grants, revokes and
// set-ups never interleave their checks and inserts. The commands run on the blocking pool.
class FirewallGatekeeper {
public:
    FirewallGatekeeper(std::string interface, std::string gateway_ip, std::uint16_t portal_port,
                       CommandOptions commands = {});

    // Creates and empties the chain "vesk-hotspot" of the filter table (DNS to the gateway,
    // the splash server, DROP) and of the nat table (the accepts of granted clients), jumps
    // to them for `interface` from FORWARD and PREROUTING, redirects port 80 to the splash
    // server and masquerades out of "vesk0". A rule outside the chains is added only when
    // `iptables -C` does not find it, so restarts never stack copies. The first required
    // command that fails ends it.
    boost::asio::awaitable<Result<void, HotspotError>> setup();

    // Lets `mac` (lower-case, validated) through: one filter and one nat accept rule, each
    // added only when missing. Fails for a malformed MAC or when the filter rule is refused.
    boost::asio::awaitable<Result<void, HotspotError>> grant_access(std::string mac);

    // Removes both rules of `mac`; failures are only logged, and a malformed MAC is ignored.
    boost::asio::awaitable<void> revoke_access(std::string mac);

private:
    std::string interface_;
    std::string gateway_ip_;
    std::uint16_t portal_port_;
    CommandOptions commands_;
    core::AsyncMutex changes_;
};

}  // namespace vesk::network
