#include "network/portal/firewall.h"

#include <fmt/format.h>

#include <vector>

#include "core/log.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::captive_portal"};

const std::string iptables = "iptables";
// The node's chain in both tables; setup() empties both, so no grant outlives a restart.
const std::string chain = "vesk-hotspot";
// The tunnel interface client traffic leaves through; fixed, no setting names it.
const std::string out_interface = "vesk0";

using Args = std::vector<std::string>;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Args concat(const Args& a, const Args& b) {
    Args all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A rule added only when `iptables -C` does not find it: `table` empty or {"-t", "nat"},
// `add` the verb and chain (maybe a position), `rule` what follows the chain name.
struct WantedRule {
    Args table;
    std::string chain;
    Args add;
    Args rule;
};

asio::awaitable<Result<void, HotspotError>> ensure_rule(CommandOptions commands,
                                                        WantedRule wanted) {
    Args check = concat(concat(wanted.table, {"-C", wanted.chain}), wanted.rule);
    auto present = co_await run_check(commands, iptables, check);
    if (!present) co_return unexpected(present.error());
    if (*present) co_return Result<void, HotspotError>{};
    Args args = concat(concat(wanted.table, wanted.add), wanted.rule);
    auto added = co_await run_cmd(commands, iptables, args);
    co_return added;
}

Args mac_accept(const std::string& mac) {
    return {"-m", "mac", "--mac-source", mac, "-j", "ACCEPT"};
}

// setup()'s commands that run as they are, in order; `required` ends it on failure.
struct SetupCommand {
    Args args;
    bool required;
};

std::vector<SetupCommand> chain_commands(const std::string& gateway_ip, std::uint16_t port) {
    const Args nat = {"-t", "nat"};
    const std::string portal_port = std::to_string(port);
    return {
        // The chains may exist from an earlier run; emptying them drops that run's grants
        // and makes the appends below exact.
        {{"-N", chain}, false},
        {{"-F", chain}, true},
        {concat(nat, {"-N", chain}), false},
        {concat(nat, {"-F", chain}), true},
        // Clients resolve through the gateway (INPUT); here the accept is held to the
        // gateway's address so that port 53 is no way out for a client without a pass.
        {{"-A", chain, "-p", "udp", "--dport", "53", "-d", gateway_ip, "-j", "ACCEPT"}, true},
        {{"-A", chain, "-p", "tcp", "--dport", portal_port, "-d", gateway_ip, "-j", "ACCEPT"},
         true},
        {{"-A", chain, "-j", "DROP"}, true},
    };
}

std::vector<WantedRule> hook_rules(const std::string& interface, const std::string& gateway_ip,
                                   std::uint16_t port) {
    const Args nat = {"-t", "nat"};
    const std::string target = fmt::format("{}:{}", gateway_ip, port);
    return {
        {{}, "FORWARD", {"-I", "FORWARD", "1"}, {"-i", interface, "-j", chain}},
        {nat, "PREROUTING", {"-I", "PREROUTING", "1"}, {"-i", interface, "-j", chain}},
        {nat,
         "PREROUTING",
         {"-A", "PREROUTING"},
         {"-i", interface, "-p", "tcp", "--dport", "80", "-j", "DNAT", "--to-destination", target}},
        {nat, "POSTROUTING", {"-A", "POSTROUTING"}, {"-o", out_interface, "-j", "MASQUERADE"}},
    };
}

}  // namespace

bool is_valid_mac(std::string_view text) {
    if (text.size() != 17) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool ok = i % 3 == 2 ? text[i] == ':' : is_hex(text[i]);
        if (!ok) return false;
    }
    return true;
}

FirewallGatekeeper::FirewallGatekeeper(std::string interface, std::string gateway_ip,
                                       std::uint16_t portal_port, CommandOptions commands)
    : interface_(std::move(interface)),
      gateway_ip_(std::move(gateway_ip)),
      portal_port_(portal_port),
      commands_(std::move(commands)) {}

asio::awaitable<Result<void, HotspotError>> FirewallGatekeeper::setup() {
    auto guard = co_await changes_.lock();
    logger.info("Captive Portal: Setting up firewall rules for {}", interface_);
    const auto commands = chain_commands(gateway_ip_, portal_port_);
    for (const auto& command : commands) {
        auto ran = co_await run_cmd(commands_, iptables, command.args);
        if (!ran && command.required) co_return ran;
    }
    const auto hooks = hook_rules(interface_, gateway_ip_, portal_port_);
    for (const auto& hook : hooks) {
        auto done = co_await ensure_rule(commands_, hook);
        if (!done) co_return done;
    }
    logger.info("Captive Portal: Firewall rules installed (default: DROP all hotspot traffic)");
    co_return Result<void, HotspotError>{};
}

asio::awaitable<Result<void, HotspotError>> FirewallGatekeeper::grant_access(std::string mac) {
    if (!is_valid_mac(mac)) co_return unexpected(HotspotError::other("invalid MAC address"));
    auto guard = co_await changes_.lock();
    logger.info("Captive Portal: Granting access to MAC {}", mac);
    // Behind the DNS and splash rules, ahead of the DROP.
    WantedRule filter{{}, chain, {"-I", chain, "3"}, mac_accept(mac)};
    auto granted = co_await ensure_rule(commands_, std::move(filter));
    if (!granted) co_return granted;
    // Without it the client's HTTP would still be sent to the splash page.
    WantedRule nat{{"-t", "nat"}, chain, {"-I", chain, "1"}, mac_accept(mac)};
    auto skipped = co_await ensure_rule(commands_, std::move(nat));
    (void)skipped;
    logger.info("Captive Portal: MAC {} can now access the internet via mesh", mac);
    co_return Result<void, HotspotError>{};
}

asio::awaitable<void> FirewallGatekeeper::revoke_access(std::string mac) {
    if (!is_valid_mac(mac)) co_return;
    auto guard = co_await changes_.lock();
    logger.info("Captive Portal: Revoking access for MAC {}", mac);
    const Args filter = concat({"-D", chain}, mac_accept(mac));
    auto filter_removed = co_await run_cmd(commands_, iptables, filter);
    (void)filter_removed;
    const Args nat = concat({"-t", "nat", "-D", chain}, mac_accept(mac));
    auto nat_removed = co_await run_cmd(commands_, iptables, nat);
    (void)nat_removed;
    logger.info("Captive Portal: MAC {} access revoked", mac);
}

}  // namespace vesk::network
