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
const std::string iptables_restore = "iptables-restore";
const std::string ip6tables_restore = "ip6tables-restore";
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
// The tables of the node's own chains, in the order their listings are kept.
const std::vector<Args> own_tables = {{}, nat};
const std::vector<std::string> no_macs;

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

// A rule the node keeps at the head of a built-in chain, and the line `iptables -S` shows
// for it there, which the check compares the head with.
struct Jump {
    Rule rule;
    std::string listed;
};

// The jumps from the built-in chains to the node's chains, in the order set-up moves them to
// the front. The resolver port is judged by the filter chain too: only clients with a pass
// reach it; so is what is forwarded towards the clients.
std::vector<Jump> jump_rules(const std::string& interface, std::uint16_t resolver_port) {
    const std::string port = std::to_string(resolver_port);
    auto to_resolver = [&](const std::string& protocol) {
        return Jump{{iptables,
                     {},
                     "INPUT",
                     {"-i", interface, "-p", protocol, "--dport", port, "-j", chain}},
                    fmt::format("-A INPUT -i {} -p {} -m {} --dport {} -j {}", interface, protocol,
                                protocol, port, chain)};
    };
    return {
        {{iptables, {}, "FORWARD", {"-i", interface, "-j", chain}},
         fmt::format("-A FORWARD -i {} -j {}", interface, chain)},
        {{iptables, {}, "FORWARD", {"-o", interface, "-j", chain}},
         fmt::format("-A FORWARD -o {} -j {}", interface, chain)},
        to_resolver("udp"),
        to_resolver("tcp"),
        {{iptables, nat, "PREROUTING", {"-i", interface, "-j", chain}},
         fmt::format("-A PREROUTING -i {} -j {}", interface, chain)},
    };
}

// Nothing of IPv6 is forwarded from the hotspot, with or without a pass.
Jump no_ipv6_rule(const std::string& interface) {
    return {{ip6tables, {}, "FORWARD", {"-i", interface, "-j", "DROP"}},
            fmt::format("-A FORWARD -i {} -j DROP", interface)};
}

// A built-in chain whose head is the node's: its jumps in the order each is put first, so
// the head lists them the other way round.
struct Head {
    std::string program;
    Args table;
    std::string chain;
    std::vector<Jump> jumps;

    std::string name() const {
        return fmt::format("{} chain {} of table {}", program, chain,
                           table.empty() ? "filter" : "nat");
    }
};

std::vector<Head> heads_of(const std::string& interface, std::uint16_t resolver_port, bool ipv6) {
    std::vector<Head> heads;
    auto jumps = jump_rules(interface, resolver_port);
    if (ipv6) jumps.insert(jumps.begin(), no_ipv6_rule(interface));
    for (auto& jump : jumps) {
        auto same = [&](const Head& head) {
            return head.program == jump.rule.program && head.table == jump.rule.table &&
                   head.chain == jump.rule.chain;
        };
        auto found = std::find_if(heads.begin(), heads.end(), same);
        if (found == heads.end()) {
            heads.push_back({jump.rule.program, jump.rule.table, jump.rule.chain, {}});
            found = std::prev(heads.end());
        }
        found->jumps.push_back(std::move(jump));
    }
    return heads;
}

// The rule lines of an `iptables -S` listing, in order.
std::vector<std::string> rule_lines(std::string_view listed) {
    std::vector<std::string> lines;
    while (!listed.empty()) {
        auto end = listed.find('\n');
        std::string_view line = listed.substr(0, end);
        listed.remove_prefix(end == std::string_view::npos ? listed.size() : end + 1);
        if (line.starts_with("-A ")) lines.emplace_back(line);
    }
    return lines;
}

// Whether the listing of `head`'s chain starts with the node's jumps.
bool head_stands(const Head& head, const std::vector<std::string>& lines) {
    if (lines.size() < head.jumps.size()) return false;
    for (std::size_t i = 0; i < head.jumps.size(); ++i) {
        if (lines[i] != head.jumps[head.jumps.size() - 1 - i].listed) return false;
    }
    return true;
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

// Runs one `conntrack -D` with `filter`. Success when nothing it matches is left; the error
// says why some may be.
asio::awaitable<Result<void, HotspotError>> end_matching(const CommandOptions& commands,
                                                         const Args& filter) {
    static const std::string conntrack = "conntrack";
    const Args args = concat({"-D"}, filter);
    auto ended = co_await run_quiet(commands, conntrack, args);
    if (!ended) co_return unexpected(ended.error());
    // Nothing to delete is an exit of 1 with this count.
    const bool none =
        ended->code == 1 && ended->signal == 0 &&
        ended->error_text.find(" 0 flow entries have been deleted") != std::string::npos;
    if (ended->success() || none) co_return Result<void, HotspotError>{};
    std::string text = ended->error_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.empty()) {
        text = ended->signal != 0 ? fmt::format("killed by signal {}", ended->signal)
                                  : fmt::format("exit status {}", ended->code);
    }
    co_return unexpected(
        HotspotError::other(fmt::format("{} {}: {}", conntrack, fmt::join(args, " "), text)));
}

// Ends the flows the kernel tracks from and to `address`.
asio::awaitable<Result<void, HotspotError>> end_flows(const CommandOptions& commands,
                                                      const std::string& address) {
    static const std::vector<std::string> directions = {"--orig-src", "--orig-dst"};
    for (const auto& direction : directions) {
        const Args filter = {direction, address};
        auto ended = co_await end_matching(commands, filter);
        if (!ended) co_return ended;
    }
    co_return Result<void, HotspotError>{};
}

// Ends every flow a client with a pass started: their far ends would otherwise go on
// reaching clients whose grants are gone (each datagram keeps its flow alive).
asio::awaitable<Result<void, HotspotError>> end_paid_flows(const CommandOptions& commands) {
    static const Args marked = {"--mark", paid_mark};
    auto ended = co_await end_matching(commands, marked);
    co_return ended;
}

// The node's filter chain, in order, with an accept for each of `macs` where grants go.
// Clients resolve through the gateway (INPUT); the DNS accept here is held to the gateway's
// address so that port 53 is no way out for a client without a pass. Towards the clients
// only what a client with a pass started, while it holds it.
std::vector<Args> filter_chain_rules(const std::string& interface, const std::string& gateway_ip,
                                     std::uint16_t portal_port,
                                     const std::vector<std::string>& macs) {
    std::vector<Args> rules = {
        {"-p", "udp", "--dport", "53", "-d", gateway_ip, "-j", "ACCEPT"},
        {"-p", "tcp", "--dport", std::to_string(portal_port), "-d", gateway_ip, "-j", "ACCEPT"},
    };
    for (const auto& mac : macs)
        rules.push_back({"-m", "mac", "--mac-source", mac, "-j", "ACCEPT"});
    rules.push_back({"-o", interface, "-m", "connmark", "--mark", paid_mark, "-j", "ACCEPT"});
    rules.push_back({"-j", "DROP"});
    return rules;
}

// The redirect of plain HTTP to the splash server, last in the node's nat chain.
Args splash_redirect(const std::string& gateway_ip, std::uint16_t portal_port) {
    return {"-p", "tcp",  "--dport",          "80",
            "-j", "DNAT", "--to-destination", fmt::format("{}:{}", gateway_ip, portal_port)};
}

// One argument of an `iptables-restore` line, quoted when it holds a space.
std::string restore_word(const std::string& word) {
    if (word.find_first_of(" \t\"") == std::string::npos && !word.empty()) return word;
    std::string quoted = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "\"";
}

std::string restore_line(const Args& args) {
    std::string line;
    for (const auto& word : args) {
        if (!line.empty()) line.push_back(' ');
        line += restore_word(word);
    }
    return line + "\n";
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
        auto moved = co_await to_front(commands_, no_ipv6_rule(interface_).rule);
        if (!moved) {
            co_await seal_earlier_chain(commands_);
            co_return moved;
        }
    }

    // The chains may exist from an earlier run; emptying them drops that run's grants and
    // makes the appends below exact.
    const Args create = {"-N", chain};
    const Args empty = {"-F", chain};
    auto created = co_await run(commands_, iptables, create);
    (void)created;  // the chain may exist; emptying it below fails if it does not
    auto emptied = co_await run(commands_, iptables, empty);
    if (!emptied) {
        co_await seal_earlier_chain(commands_);
        co_return emptied;
    }
    for (const auto& rule : filter_chain_rules(interface_, gateway_ip_, portal_port_, no_macs)) {
        const Args args = concat({append_verb, chain}, rule);
        auto added = co_await run(commands_, iptables, args);
        if (!added) co_return added;
    }
    // The redirect of plain HTTP to the splash server lives in the node's own chain, so a
    // set-up with another port or gateway leaves no redirect of an earlier one in force.
    auto nat_created = co_await run(commands_, iptables, concat(nat, create));
    (void)nat_created;
    auto nat_emptied = co_await run(commands_, iptables, concat(nat, empty));
    if (!nat_emptied) co_return nat_emptied;
    const Args redirect =
        concat(nat, concat({append_verb, chain}, splash_redirect(gateway_ip_, portal_port_)));
    auto redirected = co_await run(commands_, iptables, redirect);
    if (!redirected) co_return redirected;

    // Jumps go to the front, ahead of the closing rules: the chains they lead to are complete
    // by now, and the closing rules hold while a jump is moved.
    for (const auto& jump : jump_rules(interface_, resolver_port_)) {
        auto moved = co_await to_front(commands_, jump.rule);
        if (!moved) co_return moved;
    }
    const Rule masquerade{iptables, nat, "POSTROUTING", {"-o", out_interface, "-j", "MASQUERADE"}};
    auto masqueraded = co_await ensure(commands_, masquerade, append_verb);
    if (!masqueraded) co_return unexpected(masqueraded.error());
    // No pass outlives a start, so neither does a flow one started: while the closing rules
    // hold, none can start again.
    auto ended = co_await end_paid_flows(commands_);
    if (!ended) co_return ended;
    for (const auto& rule : closing) {
        auto opened = co_await remove_all(commands_, rule);
        if (!opened) co_return opened;
    }
    ipv6_ = ipv6;
    auto standing = co_await read_own_chains();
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

asio::awaitable<Result<std::vector<std::string>, HotspotError>>
FirewallGatekeeper::read_own_chains() {
    std::vector<std::string> texts;
    for (const auto& table : own_tables) {
        const Args args = waiting(commands_, concat(table, {"-S", chain}));
        auto listed = co_await run_read(commands_, iptables, args);
        if (!listed) co_return unexpected(listed.error());
        texts.push_back(std::move(*listed));
    }
    co_return texts;
}

asio::awaitable<bool> FirewallGatekeeper::own_chains_standing() {
    if (!standing_ || standing_->empty()) co_return false;
    auto now = co_await read_own_chains();
    co_return now&&* now == *standing_;
}

asio::awaitable<void> FirewallGatekeeper::note_standing(bool was_standing) {
    if (!standing_) co_return;  // never set up: nothing to keep standing yet
    // A change on top of rules someone else changed must not make those the standard.
    if (!was_standing) {
        standing_->clear();  // the next check renews them
        co_return;
    }
    auto now = co_await read_own_chains();
    if (!now) {
        standing_->clear();  // the next check cannot compare: it renews, which is safe
        co_return;
    }
    standing_ = std::move(*now);
}

asio::awaitable<Result<std::vector<std::string>, HotspotError>> FirewallGatekeeper::read_head(
    const std::string& program, const std::vector<std::string>& table,
    const std::string& chain_name) {
    const Args args = waiting(commands_, concat(table, {"-S", chain_name}));
    auto listed = co_await run_read(commands_, program, args);
    if (!listed) co_return unexpected(listed.error());
    co_return rule_lines(*listed);
}

asio::awaitable<Result<std::optional<std::string>, HotspotError>>
FirewallGatekeeper::check_standing() {
    auto guard = co_await changes_.lock();
    if (!standing_) co_return std::optional<std::string>{};
    if (standing_->empty()) {
        co_return std::optional<std::string>("the last set-up or change did not finish");
    }
    // Each head is held to the node's own jumps, whatever stood there at its last change.
    for (const auto& head : heads_of(interface_, resolver_port_, ipv6_)) {
        auto lines = co_await read_head(head.program, head.table, head.chain);
        if (!lines) co_return unexpected(lines.error());
        if (!head_stands(head, *lines)) {
            co_return std::optional<std::string>(
                fmt::format("{} does not start with the node's rules", head.name()));
        }
    }
    auto now = co_await read_own_chains();
    if (!now) co_return unexpected(now.error());
    const char* tables[] = {"filter", "nat"};
    for (std::size_t i = 0; i < now->size(); ++i) {
        if ((*now)[i] == (*standing_)[i]) continue;
        co_return std::optional<std::string>(
            fmt::format("{} chain {} of table {} changed", iptables, chain, tables[i]));
    }
    co_return std::optional<std::string>{};
}

asio::awaitable<Result<void, HotspotError>> FirewallGatekeeper::renew(
    std::vector<std::string> macs) {
    for (const auto& mac : macs) {
        if (!is_valid_mac(mac)) {
            co_return unexpected(HotspotError::other(fmt::format("invalid MAC address {}", mac)));
        }
    }
    auto guard = co_await changes_.lock();
    if (!standing_) {
        co_return unexpected(HotspotError::other("the firewall was never set up"));
    }
    const bool finished = !standing_->empty();
    // One batch a program, each table in it changed at once: no moment without a jump or a
    // client's rules. What stands as the node's is left alone.
    std::string batch;
    std::string batch6;
    std::vector<std::size_t> rebuilt_counts(2, 0);  // rules written into each own chain
    std::vector<bool> rebuild(2, !finished);
    if (finished) {
        auto now = co_await read_own_chains();
        for (std::size_t i = 0; i < rebuild.size(); ++i) {
            // An own chain that cannot be listed may be gone: declaring it makes it anew.
            rebuild[i] = !now || (*now)[i] != (*standing_)[i];
        }
    }
    const auto heads = heads_of(interface_, resolver_port_, ipv6_);
    for (const auto& table : own_tables) {
        const bool is_nat = !table.empty();
        std::string section;
        if (rebuild[is_nat ? 1 : 0]) {
            section += restore_line({":" + chain, "-", "[0:0]"});
            std::vector<Args> rules;
            if (!is_nat) {
                rules = filter_chain_rules(interface_, gateway_ip_, portal_port_, macs);
            } else {
                for (const auto& mac : macs) {
                    const auto client = client_rules(mac, gateway_ip_, resolver_port_);
                    // Each is put first in turn by a grant: the last one leads.
                    for (auto it = client.rbegin(); it != client.rend(); ++it) {
                        if (!it->rule.table.empty()) rules.push_back(it->rule.spec);
                    }
                }
                rules.push_back(splash_redirect(gateway_ip_, portal_port_));
            }
            for (const auto& rule : rules)
                section += restore_line(concat({append_verb, chain}, rule));
            rebuilt_counts[is_nat ? 1 : 0] = rules.size();
        }
        std::string moves6;
        for (const auto& head : heads) {
            if (head.table != table) continue;
            auto lines = co_await read_head(head.program, head.table, head.chain);
            if (!lines) co_return unexpected(lines.error());
            if (head_stands(head, *lines)) continue;
            // Moved, not reinserted: each copy goes and one comes back first, in one batch.
            std::string moves;
            for (const auto& jump : head.jumps) {
                const auto copies = std::count(lines->begin(), lines->end(), jump.listed);
                for (long i = 0; i < copies; ++i) {
                    moves += restore_line(concat({delete_verb, head.chain}, jump.rule.spec));
                }
            }
            for (const auto& jump : head.jumps) {
                moves += restore_line(concat({insert_verb, head.chain, first}, jump.rule.spec));
            }
            (head.program == ip6tables ? moves6 : section) += moves;
        }
        if (!section.empty()) batch += (is_nat ? "*nat\n" : "*filter\n") + section + "COMMIT\n";
        if (!moves6.empty()) batch6 += "*filter\n" + moves6 + "COMMIT\n";
    }
    const Args restore = waiting(commands_, {"--noflush"});
    auto failed = [&](HotspotError error) -> asio::awaitable<Result<void, HotspotError>> {
        standing_->clear();  // the next check tries again
        // Held shut until a renewal holds: no client may pass on rules the node cannot vouch
        // for, nor go on receiving what it started under them.
        for (const auto& rule : closing_rules(interface_, resolver_port_, ipv6_)) {
            auto closed = co_await ensure(commands_, rule, insert_verb, first);
            if (!closed) {
                logger.error(
                    "Captive Portal: Could not close the hotspot after a failed renewal: {}",
                    closed.error().message());
            }
        }
        auto ended = co_await end_paid_flows(commands_);
        if (!ended) {
            logger.error("Captive Portal: Could not end the flows of clients with a pass: {}",
                         ended.error().message());
        }
        co_return unexpected(std::move(error));
    };
    if (!batch.empty()) {
        auto done = co_await run_fed(commands_, iptables_restore, restore, batch);
        if (!done) co_return co_await failed(done.error());
    }
    if (!batch6.empty()) {
        auto done = co_await run_fed(commands_, ip6tables_restore, restore, batch6);
        if (!done) co_return co_await failed(done.error());
    }
    if (!finished) {
        // After a change that did not finish: its closing rules go once the rest is in.
        const Rule masquerade{
            iptables, nat, "POSTROUTING", {"-o", out_interface, "-j", "MASQUERADE"}};
        auto masqueraded = co_await ensure(commands_, masquerade, append_verb);
        if (!masqueraded) co_return co_await failed(masqueraded.error());
        for (const auto& rule : closing_rules(interface_, resolver_port_, ipv6_)) {
            auto opened = co_await remove_all(commands_, rule);
            if (!opened) co_return co_await failed(opened.error());
        }
    }
    auto now = co_await read_own_chains();
    if (!now) {
        standing_->clear();
        co_return Result<void, HotspotError>{};
    }
    // What was just written stands as the node's only if nothing slipped in meanwhile.
    for (std::size_t i = 0; i < now->size(); ++i) {
        if (rebuild[i] && rule_lines((*now)[i]).size() != rebuilt_counts[i]) {
            standing_->clear();
            co_return Result<void, HotspotError>{};
        }
    }
    if (finished) {
        for (std::size_t i = 0; i < now->size(); ++i) {
            if (!rebuild[i]) continue;
            (*standing_)[i] = std::move((*now)[i]);
        }
    } else {
        standing_ = std::move(*now);
    }
    co_return Result<void, HotspotError>{};
}

}  // namespace vesk::network
