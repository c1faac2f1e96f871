#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a revoke could not do once the client's rules were gone: end the flows the kernel
// already tracks for it (they would go on carrying traffic).
struct Revoked {
    std::optional<HotspotError> flows_left;
};

// Holds its settings, a lock and what its rules looked like after its last change; the state
// is the kernel's rule set, which outlives the node. Every change holds the lock for all its
// commands, so concurrent grants, revokes and set-ups never interleave their checks and inserts.
// The commands run on the blocking pool. Whichever command fails, clients without a pass stay
// blocked.
class FirewallGatekeeper {
public:
    FirewallGatekeeper(std::string interface, std::string gateway_ip, std::uint16_t portal_port,
                       CommandOptions commands = {},
                       std::uint16_t resolver_port = default_resolver_port,
                       std::string ipv6_switch = HotspotPaths{}.ipv6);

    // Refuses settings that fail validation before any command. Otherwise it first puts
    // DROP rules tagged "vesk-hotspot set-up" ahead of everything for `interface` (FORWARD
    // from and to it for IPv4, from it for IPv6, and INPUT to the resolver port), then moves
    // the ip6tables DROP of IPv6 forwarded from `interface` to the front, empties and fills
    // the chain "vesk-hotspot" of the filter table (DNS to the gateway, the splash server,
    // flows of clients with a pass towards the clients, DROP) and of the nat table (the port
    // 80 redirect to the splash server, behind the rules of granted clients), moves the jumps
    // to them to the front of their chains, makes sure of the masquerade out of "vesk0", ends
    // every flow a client with a pass started (no pass outlives a start), and only then
    // removes the tagged DROPs. A failure ends it with that command's error and
    // leaves the tagged DROPs in place; one before the filter chain was emptied also puts a
    // tagged DROP at the head of the earlier run's chain, so that no grant of that run stays
    // open. Each tagged DROP is inserted only when it is missing, so a try after failed ones
    // leaves one of each. Without IPv6 in the kernel (no `ipv6_switch`) it sets no IPv6 rule,
    // with a warn line.
    boost::asio::awaitable<Result<void, HotspotError>> setup();

    // Lets `mac` (lower-case, validated) through: its DNS to the resolver and its HTTP past
    // the splash redirect (but to the gateway's own address), then the filter accept that
    // opens the way, each added only when missing. On a failure every rule of `mac` is taken
    // out again, the filter accept first, whatever this or an earlier grant added.
    boost::asio::awaitable<Result<void, GrantFailure>> grant_access(std::string mac);

    // Removes every rule of `mac`, the filter accept first, then deletes the flows the kernel
    // tracks from and to each of `addresses` (the client's IPv4 addresses). Fails only when
    // the accept may still be there; a nat rule that stays is logged as an error, flows that
    // could not be deleted are logged and returned. A malformed MAC is ignored.
    boost::asio::awaitable<Result<Revoked, HotspotError>> revoke_access(
        std::string mac, std::vector<std::string> addresses = {});

    // Whether the rules stand as the node wants them: its jumps (and the IPv6 DROP) first in
    // the built-in chains, its own chains as its last set-up, grant, revoke or renewal left
    // them. Nothing when they do (or there was no set-up yet), else what differs.
    boost::asio::awaitable<Result<std::optional<std::string>, HotspotError>> check_standing();

    // Puts right only what differs, with `macs` (lower-case, validated) as the clients with a
    // pass: a displaced jump is moved (its copies deleted and one put first in the same
    // batch), an own chain that changed is rebuilt with the grants of `macs`, each table in
    // one `iptables-restore --noflush` batch, so no client with a pass is ever without its
    // rules. After a set-up or change that did not finish, everything is rebuilt and the
    // closing rules go. On a failure the closing rules are put back, the flows of clients with
    // a pass are ended and the next check tries again; the error is returned.
    boost::asio::awaitable<Result<void, HotspotError>> renew(std::vector<std::string> macs);

private:
    // The listings of the node's own chains, filter then nat.
    boost::asio::awaitable<Result<std::vector<std::string>, HotspotError>> read_own_chains();
    // The rule lines of a built-in chain.
    boost::asio::awaitable<Result<std::vector<std::string>, HotspotError>> read_head(
        const std::string& program, const std::vector<std::string>& table,
        const std::string& chain_name);
    // Whether the node's own chains are as it left them, before a change of its own.
    boost::asio::awaitable<bool> own_chains_standing();
    // After a change of the node's own chains: keeps what they now look like when they stood
    // before it, else marks the rules as not standing (the next check renews them).
    boost::asio::awaitable<void> note_standing(bool was_standing);

    std::string interface_;
    std::string gateway_ip_;
    std::uint16_t portal_port_;
    std::uint16_t resolver_port_;
    CommandOptions commands_;
    std::string ipv6_switch_;
    core::AsyncMutex changes_;
    // Guarded by `changes_`. Whether the last set-up found IPv6, and the listings of the own
    // chains after the node's last change: unset before the first set-up, empty after a
    // set-up or change that did not finish.
    bool ipv6_ = true;
    std::optional<std::vector<std::string>> standing_;
};

}  // namespace vesk::network
