#include "network/portal/firewall.h"

#include <fmt/format.h>

#include <vector>

#include "core/log.h"

namespace vesk::network {

namespace {

const core::Logger logger{"network::captive_portal"};

const std::string iptables = "iptables";
const std::string chain = "vesk-hotspot";
// The tunnel interface client traffic leaves through; fixed, no setting names it.
const std::string out_interface = "vesk0";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `rule` is the rule after the chain name, `table` empty or {"-t", "nat"}: checks with -C and
// adds it with `add` (the verb and chain, maybe a position) only when it is missing.
Result<void, HotspotError> ensure_rule(const CommandOptions& commands,
                                       const std::vector<std::string>& table,
                                       const std::string& rule_chain,
                                       const std::vector<std::string>& add,
                                       const std::vector<std::string>& rule) {
    std::vector<std::string> check = table;
    check.push_back("-C");
    check.push_back(rule_chain);
    check.insert(check.end(), rule.begin(), rule.end());
    auto present = run_check(commands, iptables, check);
    if (!present) return unexpected(present.error());
    if (*present) return {};
    std::vector<std::string> args = table;
    args.insert(args.end(), add.begin(), add.end());
    args.insert(args.end(), rule.begin(), rule.end());
    return run_cmd(commands, iptables, args);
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

Result<void, HotspotError> FirewallGatekeeper::setup() const {
    logger.info("Captive Portal: Setting up firewall rules for {}", interface_);
    const std::vector<std::string> nat = {"-t", "nat"};
    const std::string port = std::to_string(portal_port_);
    const std::string target = fmt::format("{}:{}", gateway_ip_, portal_port_);

    // The chain may exist from an earlier run; emptying it makes the appends below exact.
    (void)run_cmd(commands_, iptables, {"-N", chain});
    auto done = run_cmd(commands_, iptables, {"-F", chain});
    if (!done) return done;
    done = ensure_rule(commands_, {}, "FORWARD", {"-I", "FORWARD", "1"},
                       {"-i", interface_, "-j", chain});
    if (!done) return done;
    const std::vector<std::string> appends[] = {
        {"-A", chain, "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
        {"-A", chain, "-p", "tcp", "--dport", port, "-d", gateway_ip_, "-j", "ACCEPT"},
        {"-A", chain, "-j", "DROP"},
    };
    for (const auto& args : appends) {
        done = run_cmd(commands_, iptables, args);
        if (!done) return done;
    }
    done = ensure_rule(
        commands_, nat, "PREROUTING", {"-A", "PREROUTING"},
        {"-i", interface_, "-p", "tcp", "--dport", "80", "-j", "DNAT", "--to-destination", target});
    if (!done) return done;
    done = ensure_rule(commands_, nat, "POSTROUTING", {"-A", "POSTROUTING"},
                       {"-o", out_interface, "-j", "MASQUERADE"});
    if (!done) return done;
    logger.info("Captive Portal: Firewall rules installed (default: DROP all hotspot traffic)");
    return {};
}

Result<void, HotspotError> FirewallGatekeeper::grant_access(const std::string& mac) const {
    if (!is_valid_mac(mac)) return unexpected(HotspotError::other("invalid MAC address"));
    logger.info("Captive Portal: Granting access to MAC {}", mac);
    // Behind the DNS and splash rules, ahead of the DROP.
    auto granted = ensure_rule(commands_, {}, chain, {"-I", chain, "3"},
                               {"-m", "mac", "--mac-source", mac, "-j", "ACCEPT"});
    if (!granted) return granted;
    // Without it the client's HTTP would still be sent to the splash page.
    (void)ensure_rule(commands_, {"-t", "nat"}, "PREROUTING", {"-I", "PREROUTING", "1"},
                      {"-i", interface_, "-m", "mac", "--mac-source", mac, "-j", "ACCEPT"});
    logger.info("Captive Portal: MAC {} can now access the internet via mesh", mac);
    return {};
}

void FirewallGatekeeper::revoke_access(const std::string& mac) const {
    if (!is_valid_mac(mac)) return;
    logger.info("Captive Portal: Revoking access for MAC {}", mac);
    (void)run_cmd(commands_, iptables,
                  {"-D", chain, "-m", "mac", "--mac-source", mac, "-j", "ACCEPT"});
    (void)run_cmd(commands_, iptables,
                  {"-t", "nat", "-D", "PREROUTING", "-i", interface_, "-m", "mac", "--mac-source",
                   mac, "-j", "ACCEPT"});
    logger.info("Captive Portal: MAC {} access revoked", mac);
}

}  // namespace vesk::network
