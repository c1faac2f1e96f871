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
// and per client MAC with a pass an accept rule and its DNS sent to the resolver. No IPv6 is
// forwarded from the interface. Every change runs `iptables` (or `ip6tables`) with `-w`.

namespace vesk::network {

// True for six pairs of hex digits (either case) separated by colons: aa:bb:cc:dd:ee:ff.
bool is_valid_mac(std::string_view text);

// Holds only its settings and a lock; the state is the kernel's rule set, which outlives the
// node. Every change holds the lock for all its commands, so concurrent grants, revokes and
// set-ups never interleave their checks and inserts. The commands run on the blocking pool.
// Whichever command fails, clients without a pass stay blocked.
class FirewallGatekeeper {
public:
    FirewallGatekeeper(std::string interface, std::string gateway_ip, std::uint16_t portal_port,
                       CommandOptions commands = {},
                       std::uint16_t resolver_port = default_resolver_port);

    // Refuses settings that fail validation before any command. Otherwise it first puts
    // DROP rules tagged "vesk-hotspot set-up" ahead of everything for `interface` (FORWARD,
    // and INPUT to the resolver port), then empties and fills the chain "vesk-hotspot" of
    // the filter table (DNS to the gateway, the splash server, DROP) and of the nat table
    // (the rules of granted clients), makes sure of the jumps to them, the port 80 redirect
    // to the splash server, the masquerade out of "vesk0" and an ip6tables DROP of IPv6
    // forwarded from `interface`, and only then removes the tagged DROPs. A failure ends it
    // with that command's error and leaves the tagged DROPs in place.
    boost::asio::awaitable<Result<void, HotspotError>> setup();

    // Lets `mac` (lower-case, validated) through: its DNS to the resolver and its accept in
    // the nat chain, then the filter accept that opens the way, each added only when
    // missing. On a failure what it added is taken out again and the error returned.
    boost::asio::awaitable<Result<void, HotspotError>> grant_access(std::string mac);

    // Removes every rule of `mac`, the filter accept first. Fails only when that accept may
    // still be there; a nat rule that stays is logged as an error. A malformed MAC is ignored.
    boost::asio::awaitable<Result<void, HotspotError>> revoke_access(std::string mac);

private:
    std::string interface_;
    std::string gateway_ip_;
    std::uint16_t portal_port_;
    std::uint16_t resolver_port_;
    CommandOptions commands_;
    core::AsyncMutex changes_;
};

}  // namespace vesk::network
