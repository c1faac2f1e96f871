#include "network/portal/firewall.h"

#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"

namespace vesk::network {

namespace asio = boost::asio;

namespace {

const core::Logger logger{"network::captive_portal"};

const std::string iptables = "iptables";
const std::string ip6tables = "ip6tables";
// The node's chain in both tables; setup() empties both, so no grant outlives a restart.
const std::string chain = "vesk-hotspot";
// The tunnel interface client traffic leaves through; fixed, no setting names it.
const std::string out_interface = "vesk0";
// Marks the DROP rules that hold the hotspot closed while set-up runs (and after it failed).
const std::string set_up_tag = "vesk-hotspot set-up";
// Copies of one rule an earlier run (or another program) may have left; deletes stop there.
constexpr int max_copies = 16;
// The connection mark of flows a client with a pass started; only they reach clients.
const std::string paid_mark = "0x40000000/0x40000000";

using Args = std::vector<std::string>;

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Args concat(const Args& a, const Args& b) {
    Args all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// One rule: the program, the table ({} for filter, {"-t", "nat"}), the chain and what
// follows the chain name.
struct Rule {
    std::string program;
    Args table;
    std::string chain;
    Args spec;

    // The arguments for `verb` ("-C", "-D", "-I", "-A") on this rule, `position` after the
    // chain when given.
    Args with(const std::string& verb, std::optional<std::string> position = {}) const {
        Args args = concat(table, {verb, chain});
        if (position) args.push_back(*position);
        return concat(args, spec);
    }
    std::string text() const { return fmt::format("{} {}", program, fmt::join(with("-A"), " ")); }
};

const Args nat = {"-t", "nat"};
// Verbs and positions as strings of their own: no literal reaches a co_await (GCC 12 cannot
// keep an array temporary in a coroutine frame).
const std::string check_verb = "-C";
const std::string delete_verb = "-D";
const std::string insert_verb = "-I";
const std::string append_verb = "-A";
const std::string first = "1";

// iptables waits for the xtables lock that another program holds, but gives up in time to
// report it itself rather than be killed at the command's limit.
Args waiting(const CommandOptions& commands, const Args& args) {
    auto limit = std::chrono::duration_cast<std::chrono::seconds>(commands.time_limit).count();
    return concat({"-w", std::to_string(std::max<long long>(1, limit / 2))}, args);
}

asio::awaitable<Result<void, HotspotError>> run(const CommandOptions& commands,
                                                const std::string& program, const Args& args) {
    auto ran = co_await run_cmd(commands, program, waiting(commands, args));
    co_return ran;
}

asio::awaitable<Result<bool, HotspotError>> check(const CommandOptions& commands,
                                                  const std::string& program, const Args& args) {
    auto found = co_await run_check(commands, program, waiting(commands, args));
    co_return found;
}

// Adds `rule` (`verb` "-I" or "-A", at `position`) only when `-C` does not find it; true when
// it was added here.
asio::awaitable<Result<bool, HotspotError>> ensure(const CommandOptions& commands, const Rule& rule,
                                                   const std::string& verb,
                                                   std::optional<std::string> position = {}) {
    auto present = co_await check(commands, rule.program, rule.with(check_verb));
    if (!present) co_return unexpected(present.error());
    if (*present) co_return false;
    auto added = co_await run(commands, rule.program, rule.with(verb, std::move(position)));
    if (!added) co_return unexpected(added.error());
    co_return true;
}

// Deletes every copy of `rule`; success once none is left.
asio::awaitable<Result<void, HotspotError>> remove_all(const CommandOptions& commands,
                                                       const Rule& rule) {
    for (int i = 0; i < max_copies; ++i) {
        auto deleted = co_await check(commands, rule.program, rule.with(delete_verb));
        if (!deleted) co_return unexpected(deleted.error());
        if (!*deleted) co_return Result<void, HotspotError>{};
    }
    co_return unexpected(HotspotError::other(
        fmt::format("{}: still present after {} deletes", rule.text(), max_copies)));
}

// What holds the hotspot shut while the chains are rebuilt: no forwarding from the
// interface and no way to the resolver, ahead of any other rule.
const Args closing_tag = {"-m", "comment", "--comment", set_up_tag, "-j", "DROP"};

std::vector<Rule> closing_rules(const std::string& interface, std::uint16_t resolver_port,
                                bool ipv6) {
    const std::string port = std::to_string(resolver_port);
    std::vector<Rule> rules = {
        {iptables, {}, "FORWARD", concat({"-i", interface}, closing_tag)},
        {iptables, {}, "FORWARD", concat({"-o", interface}, closing_tag)},
        {iptables,
         {},
         "INPUT",
         concat({"-i", interface, "-p", "udp", "--dport", port}, closing_tag)},
        {iptables,
         {},
         "INPUT",
         concat({"-i", interface, "-p", "tcp", "--dport", port}, closing_tag)},
    };
    if (ipv6) rules.push_back({ip6tables, {}, "FORWARD", concat({"-i", interface}, closing_tag)});
    return rules;
}

// The jumps from the built-in chains to the node's chains, in the order set-up moves them to
// the front. The resolver port is judged by the filter chain too: only clients with a pass
// reach it; so is what is forwarded towards the clients.
std::vector<Rule> jump_rules(const std::string& interface, std::uint16_t resolver_port) {
    const std::string port = std::to_string(resolver_port);
    return {
        {iptables, {}, "FORWARD", {"-i", interface, "-j", chain}},
        {iptables, {}, "FORWARD", {"-o", interface, "-j", chain}},
        {iptables, {}, "INPUT", {"-i", interface, "-p", "udp", "--dport", port, "-j", chain}},
        {iptables, {}, "INPUT", {"-i", interface, "-p", "tcp", "--dport", port, "-j", chain}},
        {iptables, nat, "PREROUTING", {"-i", interface, "-j", chain}},
    };
}

// The rules of one client with a pass, in the order a grant adds them: the filter accept,
// which lets it out, comes last. Its DNS to the gateway goes to the resolver, and its HTTP
// skips the redirect to the splash server, which stays last in the nat chain. HTTP to the
// gateway's own address still goes there: a browser that kept the gateway's address for a
// name is told it is online rather than refused. Every flow it starts is marked at its first
// packet (ahead of its other nat rules), and only marked flows are forwarded towards clients.
struct ClientRule {
    Rule rule;
    std::string verb;
    std::optional<std::string> position;
};

std::vector<ClientRule> client_rules(const std::string& mac, const std::string& gateway_ip,
                                     std::uint16_t resolver_port) {
    const Args from = {"-m", "mac", "--mac-source", mac};
    const std::string resolver = fmt::format("{}:{}", gateway_ip, resolver_port);
    auto dns = [&](const std::string& protocol) {
        return concat(from, {"-d", gateway_ip, "-p", protocol, "--dport", "53", "-j", "DNAT",
                             "--to-destination", resolver});
    };
    return {
        {{iptables, nat, chain, dns("udp")}, "-I", "1"},
        {{iptables, nat, chain, dns("tcp")}, "-I", "1"},
        {{iptables, nat, chain,
          concat(from, {"!", "-d", gateway_ip, "-p", "tcp", "--dport", "80", "-j", "ACCEPT"})},
         "-I",
         "1"},
        {{iptables, nat, chain, concat(from, {"-j", "CONNMARK", "--set-xmark", paid_mark})},
         "-I",
         "1"},
        // Behind the DNS and splash rules, ahead of the DROP.
        {{iptables, {}, chain, concat(from, {"-j", "ACCEPT"})}, "-I", "3"},
    };
}

// Removes every rule of one client, the filter accept first: while it may still be there the
// client may pass, and that is the error. A nat rule that stays is logged, as staying after
// the revoke or after the failed grant.
asio::awaitable<Result<void, HotspotError>> close_client(const CommandOptions& commands,
                                                         const std::vector<ClientRule>& rules,
                                                         const std::string& mac, bool revoke) {
    auto closed = co_await remove_all(commands, rules.back().rule);
    if (!closed) co_return closed;
    for (auto it = rules.rbegin() + 1; it != rules.rend(); ++it) {
        auto removed = co_await remove_all(commands, it->rule);
        if (removed) continue;
        if (revoke) {
            logger.error("Captive Portal: {} stays after the revoke of {}: {}", it->rule.text(),
                         mac, removed.error().message());
        } else {
            logger.error("Captive Portal: {} stays after the failed grant of {}: {}",
                         it->rule.text(), mac, removed.error().message());
        }
    }
    co_return Result<void, HotspotError>{};
}

// After a set-up that failed before it emptied the node's filter chain: the earlier run's
// chain may still let its clients through, so a DROP goes to its head, unless an earlier try
// put it there. Nothing to do (and a warning line) when the chain does not exist.
asio::awaitable<void> seal_earlier_chain(const CommandOptions& commands) {
    const Rule seal{iptables, {}, chain, closing_tag};
    auto sealed = co_await ensure(commands, seal, insert_verb, first);
    (void)sealed;  // a failure is logged; the set-up's own error is the one returned
}

// Ends the flows the kernel tracks from and to `address`. Success when none is left; the
// error says why some may be.
asio::awaitable<Result<void, HotspotError>> end_flows(const CommandOptions& commands,
                                                      const std::string& address) {
    static const std::string conntrack = "conntrack";
    static const std::vector<std::string> directions = {"--orig-src", "--orig-dst"};
    for (const auto& direction : directions) {
        const Args args = {"-D", direction, address};
        auto ended = co_await run_quiet(commands, conntrack, args);
        if (!ended) co_return unexpected(ended.error());
        // Nothing to delete is an exit of 1 with this count.
        const bool none =
            ended->code == 1 && ended->signal == 0 &&
            ended->error_text.find(" 0 flow entries have been deleted") != std::string::npos;
        if (ended->success() || none) continue;
        std::string text = ended->error_text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty()) {
            text = ended->signal != 0 ? fmt::format("killed by signal {}", ended->signal)
                                      : fmt::format("exit status {}", ended->code);
        }
        co_return unexpected(
            HotspotError::other(fmt::format("{} {}: {}", conntrack, fmt::join(args, " "), text)));
    }
    co_return Result<void, HotspotError>{};
}

// Nothing of IPv6 is forwarded from the hotspot, with or without a pass.
Rule no_ipv6_rule(const std::string& interface) {
    return {ip6tables, {}, "FORWARD", {"-i", interface, "-j", "DROP"}};
}

// Deletes every copy of `rule` and puts one back at the head of its chain: other programs
// insert rules of their own ahead of the node's over time.
asio::awaitable<Result<void, HotspotError>> to_front(const CommandOptions& commands,
                                                     const Rule& rule) {
    auto removed = co_await remove_all(commands, rule);
    if (!removed) co_return removed;
    auto inserted = co_await run(commands, rule.program, rule.with(insert_verb, first));
    co_return inserted;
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
                                       std::uint16_t portal_port, CommandOptions commands,
                                       std::uint16_t resolver_port, std::string ipv6_switch)
    : interface_(std::move(interface)),
      gateway_ip_(std::move(gateway_ip)),
      portal_port_(portal_port),
      resolver_port_(resolver_port),
      commands_(std::move(commands)),
      ipv6_switch_(std::move(ipv6_switch)) {}

asio::awaitable<Result<void, HotspotError>> FirewallGatekeeper::setup() {
    auto valid = validate_firewall_settings(interface_, gateway_ip_, portal_port_);
    if (!valid) co_return valid;
    auto guard = co_await changes_.lock();
    // Until this set-up holds, nothing stands as the node left it: a check renews it.
    if (standing_) standing_->clear();
    logger.info("Captive Portal: Setting up firewall rules for {}", interface_);
    auto probe = [path = ipv6_switch_] { return ::access(path.c_str(), F_OK) == 0; };
    const bool ipv6 = co_await core::run_blocking(std::move(probe));
    if (!ipv6) {
        logger.warn(
            "Captive Portal: The kernel has no IPv6 ({} is missing): nothing of IPv6 can be "
            "forwarded, so no IPv6 rule is set",
            ipv6_switch_);
    }
    // Each try of a set-up that keeps failing finds the rules of the one before: one of each.
    const auto closing = closing_rules(interface_, resolver_port_, ipv6);
    for (const auto& rule : closing) {
        auto closed = co_await ensure(commands_, rule, insert_verb, first);
        if (closed) continue;
        co_await seal_earlier_chain(commands_);
        co_return unexpected(closed.error());
    }
    if (ipv6) {
        auto moved = co_await to_front(commands_, no_ipv6_rule(interface_));
        if (!moved) {
            co_await seal_earlier_chain(commands_);
            co_return moved;
        }
    }

    // The chains may exist from an earlier run; emptying them drops that run's grants and
    // makes the appends below exact.
    const std::string portal_port = std::to_string(portal_port_);
    const std::vector<Args> filter_chain = {
        // Clients resolve through the gateway (INPUT); here the accept is held to the
        // gateway's address so that port 53 is no way out for a client without a pass.
        {"-A", chain, "-p", "udp", "--dport", "53", "-d", gateway_ip_, "-j", "ACCEPT"},
        {"-A", chain, "-p", "tcp", "--dport", portal_port, "-d", gateway_ip_, "-j", "ACCEPT"},
        // Towards the clients only what a client with a pass started, while it holds it.
        {"-A", chain, "-o", interface_, "-m", "connmark", "--mark", paid_mark, "-j", "ACCEPT"},
        {"-A", chain, "-j", "DROP"},
    };
    const Args create = {"-N", chain};
    const Args empty = {"-F", chain};
    auto created = co_await run(commands_, iptables, create);
    (void)created;  // the chain may exist; emptying it below fails if it does not
    auto emptied = co_await run(commands_, iptables, empty);
    if (!emptied) {
        co_await seal_earlier_chain(commands_);
        co_return emptied;
    }
    for (const auto& args : filter_chain) {
        auto added = co_await run(commands_, iptables, args);
        if (!added) co_return added;
    }
    // The redirect of plain HTTP to the splash server lives in the node's own chain, so a
    // set-up with another port or gateway leaves no redirect of an earlier one in force.
    const std::string splash = fmt::format("{}:{}", gateway_ip_, portal_port_);
    const Args redirect = {
        "-A", chain, "-p", "tcp", "--dport", "80", "-j", "DNAT", "--to-destination", splash};
    auto nat_created = co_await run(commands_, iptables, concat(nat, create));
    (void)nat_created;
    auto nat_emptied = co_await run(commands_, iptables, concat(nat, empty));
    if (!nat_emptied) co_return nat_emptied;
    auto redirected = co_await run(commands_, iptables, concat(nat, redirect));
    if (!redirected) co_return redirected;

    // Jumps go to the front, ahead of the closing rules: the chains they lead to are complete
    // by now, and the closing rules hold while a jump is moved.
    for (const auto& jump : jump_rules(interface_, resolver_port_)) {
        auto moved = co_await to_front(commands_, jump);
        if (!moved) co_return moved;
    }
    const Rule masquerade{iptables, nat, "POSTROUTING", {"-o", out_interface, "-j", "MASQUERADE"}};
    auto masqueraded = co_await ensure(commands_, masquerade, append_verb);
    if (!masqueraded) co_return unexpected(masqueraded.error());
    for (const auto& rule : closing) {
        auto opened = co_await remove_all(commands_, rule);
        if (!opened) co_return opened;
    }
    ipv6_ = ipv6;
    auto standing = co_await read_standing(false);
    if (!standing) co_return unexpected(standing.error());
    standing_ = std::move(*standing);
    logger.info("Captive Portal: Firewall rules installed (default: DROP all hotspot traffic)");
    co_return Result<void, HotspotError>{};
}

asio::awaitable<Result<void, GrantFailure>> FirewallGatekeeper::grant_access(std::string mac) {
    if (!is_valid_mac(mac)) {
        co_return unexpected(GrantFailure{HotspotError::other("invalid MAC address"), {}});
    }
    auto guard = co_await changes_.lock();
    logger.info("Captive Portal: Granting access to MAC {}", mac);
    const bool standing = co_await own_chains_standing();
    const auto rules = client_rules(mac, gateway_ip_, resolver_port_);
    for (const auto& wanted : rules) {
        auto done = co_await ensure(commands_, wanted.rule, wanted.verb, wanted.position);
        if (done) continue;
        // A command that failed may still have done its work (one killed at its time limit),
        // and an earlier grant may have left rules: every rule of the MAC goes.
        auto closed = co_await close_client(commands_, rules, mac, false);
        co_await note_standing(standing);
        if (!closed) {
            logger.error("Captive Portal: MAC {} may still pass after the failed grant: {}", mac,
                         closed.error().message());
            co_return unexpected(GrantFailure{done.error(), closed.error()});
        }
        co_return unexpected(GrantFailure{done.error(), {}});
    }
    co_await note_standing(standing);
    logger.info("Captive Portal: MAC {} can now access the internet via mesh", mac);
    co_return Result<void, GrantFailure>{};
}

asio::awaitable<Result<Revoked, HotspotError>> FirewallGatekeeper::revoke_access(
    std::string mac, std::vector<std::string> addresses) {
    if (!is_valid_mac(mac)) co_return Revoked{};
    auto guard = co_await changes_.lock();
    logger.info("Captive Portal: Revoking access for MAC {}", mac);
    const bool standing = co_await own_chains_standing();
    auto closed =
        co_await close_client(commands_, client_rules(mac, gateway_ip_, resolver_port_), mac, true);
    co_await note_standing(standing);
    if (!closed) co_return unexpected(closed.error());
    // Its rules are gone, but what the kernel already tracks would go on flowing.
    Revoked revoked;
    std::sort(addresses.begin(), addresses.end());
    addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
    for (const auto& address : addresses) {
        if (!valid_ipv4(address)) continue;
        auto ended = co_await end_flows(commands_, address);
        if (!ended) {
            revoked.flows_left = ended.error();
            break;
        }
    }
    if (revoked.flows_left) {
        logger.error(
            "Captive Portal: MAC {} access revoked, but its open connections could not "
            "be ended: {}",
            mac, revoked.flows_left->message());
    } else {
        logger.info("Captive Portal: MAC {} access revoked", mac);
    }
    co_return revoked;
}

std::vector<FirewallGatekeeper::Listing> FirewallGatekeeper::listings() const {
    // The built-in chains by the node's rules at their head, its own chains whole.
    std::vector<Listing> all = {
        {iptables, {}, "FORWARD", 2}, {iptables, {}, "INPUT", 2}, {iptables, nat, "PREROUTING", 1},
        {iptables, {}, chain, 0},     {iptables, nat, chain, 0},
    };
    if (ipv6_) all.push_back({ip6tables, {}, "FORWARD", 1});
    return all;
}

asio::awaitable<Result<std::vector<std::string>, HotspotError>> FirewallGatekeeper::read_standing(
    bool own_chains_only) {
    std::vector<std::string> texts;
    for (const auto& listing : listings()) {
        if (own_chains_only && listing.head != 0) {
            texts.emplace_back();  // not read
            continue;
        }
        const Args args = concat(listing.table, {"-S", listing.chain});
        auto listed = co_await run_read(commands_, listing.program, waiting(commands_, args));
        if (!listed) co_return unexpected(listed.error());
        if (listing.head == 0) {
            texts.push_back(std::move(*listed));
            continue;
        }
        std::string head;
        std::size_t rules = 0;
        std::string_view rest = *listed;
        while (!rest.empty() && rules < listing.head) {
            auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (!line.starts_with("-A ")) continue;
            head.append(line).push_back('\n');
            ++rules;
        }
        texts.push_back(std::move(head));
    }
    co_return texts;
}

asio::awaitable<bool> FirewallGatekeeper::own_chains_standing() {
    if (!standing_ || standing_->empty()) co_return false;
    auto now = co_await read_standing(true);
    if (!now) co_return false;
    const auto all = listings();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].head == 0 && (*now)[i] != (*standing_)[i]) co_return false;
    }
    co_return true;
}

asio::awaitable<void> FirewallGatekeeper::note_standing(bool was_standing) {
    if (!standing_) co_return;  // never set up: nothing to keep standing yet
    // A change on top of rules someone else changed must not make those the standard.
    if (!was_standing) {
        standing_->clear();  // the next check renews them
        co_return;
    }
    auto now = co_await read_standing(true);
    if (!now) {
        standing_->clear();  // the next check cannot compare: it renews, which is safe
        co_return;
    }
    const auto all = listings();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].head == 0) (*standing_)[i] = std::move((*now)[i]);
    }
}

asio::awaitable<Result<std::optional<std::string>, HotspotError>>
FirewallGatekeeper::check_standing() {
    auto guard = co_await changes_.lock();
    if (!standing_) co_return std::optional<std::string>{};
    if (standing_->empty()) {
        co_return std::optional<std::string>("the last set-up or change did not finish");
    }
    auto now = co_await read_standing(false);
    if (!now) co_return unexpected(now.error());
    const auto all = listings();
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i < standing_->size() && (*now)[i] == (*standing_)[i]) continue;
        const auto& listing = all[i];
        const std::string table = listing.table.empty() ? "filter" : "nat";
        co_return std::optional<std::string>(
            listing.head == 0
                ? fmt::format("{} chain {} of table {} changed", listing.program, listing.chain,
                              table)
                : fmt::format("{} chain {} of table {} does not start with the node's rules",
                              listing.program, listing.chain, table));
    }
    co_return std::optional<std::string>{};
}

}  // namespace vesk::network
