#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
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

// Why a grant failed, and, when its rules could not all be taken back, why: the client may
// then still pass.
struct GrantFailure {
    HotspotError error;
    std::optional<HotspotError> left_open;
};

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
    // DROP rules tagged "vesk-hotspot set-up" ahead of everything for `interface` (FORWARD
    // for IPv4 and IPv6, and INPUT to the resolver port), then moves the ip6tables DROP of
    // IPv6 forwarded from `interface` to the front, empties and fills the chain
    // "vesk-hotspot" of the filter table (DNS to the gateway, the splash server, DROP) and of
    // the nat table (the port 80 redirect to the splash server, behind the rules of granted
    // clients), moves the jumps to them to the front of their chains, makes sure of the
    // masquerade out of "vesk0", and only then removes the tagged DROPs. A failure ends it
    // with that command's error and leaves the tagged DROPs in place; one before the filter
    // chain was emptied also puts a DROP at the head of the earlier run's chain, so that no
    // grant of that run stays open.
    boost::asio::awaitable<Result<void, HotspotError>> setup();

    // Lets `mac` (lower-case, validated) through: its DNS to the resolver and its HTTP past
    // the splash redirect (but to the gateway's own address), then the filter accept that
    // opens the way, each added only when missing. On a failure every rule of `mac` is taken
    // out again, the filter accept first, whatever this or an earlier grant added.
    boost::asio::awaitable<Result<void, GrantFailure>> grant_access(std::string mac);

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
