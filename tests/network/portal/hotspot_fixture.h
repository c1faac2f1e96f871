#pragma once

// Helpers shared by the hotspot tests: stand-ins for the programs the hotspot runs, namespaces
// wired for them, and a raw HTTP client for the one-read servers.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.h"
#include "core/runtime.h"
#include "network/portal/hotspot.h"
#include "support/net_namespace.h"
#include "support/temp_dir.h"
#include "sys/process.h"

namespace vesk::network::portal_testing {

namespace fs = std::filesystem;

using vesk::testing::NetNamespace;
using vesk::testing::read_file;
using vesk::testing::TempDir;
using vesk::testing::write_file;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Stand-ins for ip, iptables, ip6tables, iptables-restore, ip6tables-restore, hostapd, dnsmasq,
// sysctl and conntrack in a directory of their own, which is the only place the hotspot looks
// for programs. Each records its arguments (one line per call in NAME.calls, and "NAME args" in
// all.calls for the order across programs; a restore's batch goes to NAME.input) and exits 0 (1 for
// an iptables delete: it holds no rules; one installed with pass_to() runs its command instead),
// unless a rule of NAME.rules matches: the first line "PATTERN<TAB>STATUS<TAB>MESSAGE" whose
// pattern occurs in the argument text makes it print MESSAGE to standard error and exit with
// STATUS. refuse_call() fails the Nth call alone. NAME.sleep delays every answer. A call whose
// arguments hold the pattern in NAME.hold waits until release() (giving up after 30 s,
// noted in NAME.gave-up); one whose arguments hold the pattern in NAME.linger does its work
// and then does not exit (for 30 s), as a command that overruns its limit. The dnsmasq
// stand-in leaves a daemon behind, as dnsmasq does: a process that runs with dnsmasq's name
// and arguments until it is stopped (or the stand-ins go), named in its --pid-file.
class FakePrograms {
public:
    // Under `parent`, the temporary directory unless told (a process with a /tmp of its own
    // must still find them).
    explicit FakePrograms(const fs::path& parent = fs::temp_directory_path())
        : dir_("vesk-portal", parent) {
        bin_ = dir_.path() / "bin";
        fs::create_directories(bin_);
        for (const char* name :
             {"ip", "iptables", "ip6tables", "iptables-restore", "ip6tables-restore", "hostapd",
              "dnsmasq", "sysctl", "conntrack"}) {
            install(name);
        }
        files_ = dir_.path() / "files";
        fs::create_directories(files_);
        write_file(files_ / "ip_forward", "0");
    }
    ~FakePrograms() {
        for (const auto& line : lines_of(read_file(bin_ / "daemons"))) {
            if (!line.empty()) ::kill(static_cast<pid_t>(std::stol(line)), SIGKILL);
        }
    }
    FakePrograms(const FakePrograms&) = delete;
    FakePrograms& operator=(const FakePrograms&) = delete;

    // Options with every file under the scratch directory and programs only from bin.
    HotspotOptions options() const {
        HotspotOptions options;
        options.paths = HotspotPaths::under(files_.string());
        options.commands.search_path = bin_.string();
        options.commands.time_limit = std::chrono::seconds(5);
        options.daemon_start_limit = std::chrono::seconds(5);
        options.retry_first = std::chrono::milliseconds(10);
        options.retry_max = std::chrono::milliseconds(200);
        return options;
    }

    // `command` (a shell command line) gets the arguments once the call is recorded; empty
    // means a stand-in that succeeds.
    void install(const std::string& name, const std::string& command = {}) {
        const fs::path script = bin_ / name;
        // A stand-in firewall holds no rules: a delete finds nothing to delete.
        const std::string stand_in =
            "case \"$name\" in iptables|ip6tables) case \" $* \" in *\" -D \"*) exit 1;; esac;; "
            "esac\n"
            "pidf=; for a; do case \"$a\" in --pid-file=*) pidf=${a#--pid-file=};; esac; done\n"
            "if [ \"$name\" = dnsmasq ] && [ -n \"$pidf\" ]; then\n"
            "  bash -c 'exec -a \"$0\" tail -f -- /dev/null \"$@\"' \"$0\" \"$@\" "
            "</dev/null >/dev/null 2>&1 &\n"
            "  pid=$!; echo \"$pid\" >> \"$dir/daemons\"; i=0\n"
            "  while [ $i -lt 1000 ]; do\n"
            "    case \"$(tr '\\0' ' ' < /proc/$pid/cmdline 2>/dev/null)\" in "
            "\"$0 -f -- /dev/null \"*) break;; esac\n"
            "    sleep 0.01; i=$((i+1))\n"
            "  done\n"
            "  echo \"$pid\" > \"$pidf\"\n"
            "fi\n"
            "exit 0\n";
        const std::string last = command.empty()
                                     ? stand_in
                                     : "if [ -f \"$dir/$name.linger\" ]; then case \"$*\" in "
                                       "*\"$(cat \"$dir/$name.linger\")\"*) " +
                                           command + " \"$@\"; sleep 30; exit 0;; esac; fi\nexec " +
                                           command + " \"$@\"\n";
        write_file(
            script,
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\"); name=$(basename \"$0\")\n"
            "printf '%s\\n' \"$*\" >> \"$dir/$name.calls\"\n"
            "printf '%s %s\\n' \"$name\" \"$*\" >> \"$dir/all.calls\"\n"
            // A batch on standard input is kept (NAME.input gathers them all) and handed on.
            "case \"$name\" in *-restore) cat > \"$dir/$name.last\"; "
            "cat \"$dir/$name.last\" >> \"$dir/$name.input\"; exec < \"$dir/$name.last\";; esac\n"
            "n=$(wc -l < \"$dir/$name.calls\")\n"
            "if [ -f \"$dir/$name.refuse\" ] && [ \"$n\" -eq \"$(cat \"$dir/$name.refuse\")\" ]; "
            "then\n"
            "  echo \"$name: refused call $n\" >&2; exit 4\n"
            "fi\n"
            "if [ -f \"$dir/$name.sleep\" ]; then sleep \"$(cat \"$dir/$name.sleep\")\"; fi\n"
            "if [ -f \"$dir/$name.hold\" ]; then\n"
            "  case \"$*\" in *\"$(cat \"$dir/$name.hold\")\"*)\n"
            "    i=0\n"
            "    while [ ! -f \"$dir/release\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); "
            "done\n"
            "    if [ ! -f \"$dir/release\" ]; then touch \"$dir/$name.gave-up\"; fi;;\n"
            "  esac\n"
            "fi\n"
            "if [ -f \"$dir/$name.rules\" ]; then\n"
            "  tab=$(printf '\\t')\n"
            "  while IFS=\"$tab\" read -r pattern status message; do\n"
            "    case \"$*\" in *\"$pattern\"*)\n"
            "      if [ -n \"$message\" ]; then printf '%s\\n' \"$message\" >&2; fi\n"
            "      exit \"$status\";;\n"
            "    esac\n"
            "  done < \"$dir/$name.rules\"\n"
            "fi\n" +
                last);
        fs::permissions(script, fs::perms::owner_all);
    }
    void remove(const std::string& name) { fs::remove(bin_ / name); }
    // `name` records its calls and then runs `command` with them.
    void pass_to(const std::string& name, const std::string& command) { install(name, command); }
    // The `n`th call of `name` from now on (counting from 1) fails with status 4, alone.
    void refuse_call(const std::string& name, std::size_t n) {
        fs::remove(bin_ / (name + ".calls"));
        write_file(bin_ / (name + ".refuse"), std::to_string(n));
    }

    // Appends a rule for `name`; an empty message prints nothing.
    void answer(const std::string& name, const std::string& pattern, int status,
                const std::string& message = {}) {
        std::ofstream(bin_ / (name + ".rules"), std::ios::app)
            << pattern << '\t' << status << '\t' << message << '\n';
    }
    // Calls of `name` whose arguments hold `pattern` wait for release().
    void hold(const std::string& name, const std::string& pattern) {
        write_file(bin_ / (name + ".hold"), pattern);
    }
    void release() { write_file(bin_ / "release", ""); }
    // Calls of `name` whose arguments hold `pattern` run their command and then keep running.
    void linger(const std::string& name, const std::string& pattern) {
        write_file(bin_ / (name + ".linger"), pattern);
    }
    bool gave_up(const std::string& name) const { return fs::exists(bin_ / (name + ".gave-up")); }
    void slow(const std::string& name, double seconds) {
        write_file(bin_ / (name + ".sleep"), std::to_string(seconds));
    }

    std::vector<std::string> calls(const std::string& name) const {
        return lines_of(read_file(bin_ / (name + ".calls")));
    }
    std::vector<std::string> all_calls() const { return lines_of(read_file(bin_ / "all.calls")); }
    // Every batch `name` (a restore) was given, one after the other.
    std::string input(const std::string& name) const { return read_file(bin_ / (name + ".input")); }
    void forget_calls() {
        for (const auto& entry : fs::directory_iterator(bin_)) {
            const auto extension = entry.path().extension();
            if (extension == ".calls" || extension == ".input") fs::remove(entry.path());
        }
    }

    const fs::path& bin() const { return bin_; }
    const fs::path& files() const { return files_; }

private:
    TempDir dir_;
    fs::path bin_;
    fs::path files_;
};

// Sends `request` as it is to 127.0.0.1:`port`, ends the sending side (unless told not to)
// and reads until the server closes; the empty text when nothing came back. Never throws.
boost::asio::awaitable<std::string> exchange(std::uint16_t port, std::string request,
                                             bool half_close = true);
// The same to `server`, from `source` (any port) when it is given.
boost::asio::awaitable<std::string> exchange_with(
    boost::asio::ip::tcp::endpoint server, std::string request, bool half_close = true,
    std::optional<boost::asio::ip::address> source = std::nullopt);

// Whether a TCP connection to 127.0.0.1:`port` is accepted by the kernel.
boost::asio::awaitable<bool> can_connect(std::uint16_t port);

// Runs `server` until `token` is cancelled, as the node's runners do.
boost::asio::awaitable<void> serve_until(boost::asio::awaitable<void> server,
                                         core::CancellationToken token);

// In `netns`: loopback up, and a veth pair wlan0/wlan0p standing in for the radio (this kernel
// has no dummy links). False when a step failed.
bool add_radio(const NetNamespace& netns);
// What `iptables -t table -S` shows inside `netns`; empty when it cannot run.
std::string rules(const NetNamespace& netns, const std::string& table);

// Makes ip, iptables, ip6tables, their restores, conntrack and dnsmasq of `programs` act in the
// namespace `netns`,
// recording their calls as the stand-ins do (hostapd stays a stand-in: there is no radio).
void act_in(FakePrograms& programs, const std::string& netns);

// The hotspot with real programs in three network namespaces of the test's own: the node,
// a client behind a veth pair standing in for the radio (the node's end is wlan0), and an
// "internet" behind the node's vesk0. Traffic from the client can reach the internet only
// if the node forwards it (the internet routes the hotspot's range back to the node).
//   client   wlan0p 10.42.1.50/24, MAC client_mac, default route via 10.42.1.1
//   node     wlan0 (no address until the hotspot gives it one), vesk0 198.51.100.2/24,
//            default route via 198.51.100.1, IPv4 forwarding on
//   internet vesk0p 198.51.100.1/24 (its DNS server) and the host 198.51.100.80
// The node's own resolver (its /etc/resolv.conf under `ip netns exec`) is the internet's
// DNS server, as a node's upstream would be.
class HotspotNetwork {
public:
    static constexpr const char* client_mac = "02:00:00:28:00:50";
    static constexpr const char* internet_host = "198.51.100.80";
    static constexpr const char* internet_dns = "198.51.100.1";
    static constexpr const char* internet_host6 = "2001:db8::80";
    static constexpr const char* internet_text = "the-way-out";

    // Empty when the namespaces could not be made (the test then skips).
    static std::optional<HotspotNetwork> make();

    const NetNamespace& node() const { return node_; }
    const NetNamespace& client() const { return client_; }
    const NetNamespace& internet() const { return internet_; }

    // act_in() the node namespace.
    void wire(FakePrograms& programs) const { act_in(programs, node_.name()); }
    // What `command` prints when run in `netns` (empty when it fails). Blocking.
    static std::string run_in(const NetNamespace& netns, std::vector<std::string> command);
    // The text an HTTP GET from the client to `address`:`port` gets, empty when it gets no
    // answer within `connect_limit`. Blocking.
    std::string client_get(const std::string& address, std::uint16_t port,
                           std::chrono::seconds connect_limit = std::chrono::seconds(1)) const;
    // As client_get for a way that should be open: asked again while it answers nothing, for
    // at most a minute, since a loaded machine can drop a first try. Blocking.
    std::string client_get_open(const std::string& address, std::uint16_t port) const;
    // The answers the client's query for `name` to the gateway's DNS gets (`options` are
    // more dig options: a type, +tcp). Blocking.
    std::string client_resolve(const std::string& name,
                               std::vector<std::string> options = {}) const;

private:
    // /etc/netns/<name>, which `ip netns exec` lays over /etc; removed with the network.
    struct EtcOverlay {
        fs::path dir;
        ~EtcOverlay() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    };

    HotspotNetwork(NetNamespace node, NetNamespace client, NetNamespace internet)
        : node_(std::move(node)), client_(std::move(client)), internet_(std::move(internet)) {}

    NetNamespace node_;
    NetNamespace client_;
    NetNamespace internet_;
    std::unique_ptr<EtcOverlay> node_etc_;
};

// Serves `text` as the whole answer to every TCP connection to `address`:`port` inside
// `netns` (the answer kept in a file under `scratch`); empty when it did not come up.
std::optional<sys::ChildProcess> serve_text(const NetNamespace& netns, const std::string& address,
                                            std::uint16_t port, const std::string& text,
                                            const fs::path& scratch);

// The internet's services: a web server on internet_host port 8443 that answers
// "internet", and a DNS server on internet_dns that knows site.example as internet_host,
// as internet_host6 (AAAA) and with the text record internet_text.
// Stopped with the object.
class InternetServices {
public:
    // Empty when they did not come up.
    static std::unique_ptr<InternetServices> start(const HotspotNetwork& network,
                                                   const fs::path& scratch);

private:
    InternetServices() = default;
    std::optional<sys::ChildProcess> web_;
    std::optional<sys::ChildProcess> dns_;
};

// Runs curl against 127.0.0.1 with `args` after the usual quiet, proxy-free options; its
// standard output (-i puts the head before the body). Blocking: run it on the pool.
inline std::string curl(std::vector<std::string> args) {
    std::vector<std::string> argv{"curl", "-s", "--noproxy", "*", "--max-time", "5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = sys::run_process(argv, std::chrono::seconds(10));
    return ran ? ran->stdout_text : "curl could not run";
}

// Waits (briefly, in small steps) until `ready` holds; false when it never did.
template <typename F>
boost::asio::awaitable<bool> eventually(
    F ready, std::chrono::milliseconds limit = std::chrono::milliseconds(20000)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await core::sleep_for(std::chrono::milliseconds(5));
    }
    co_return true;
}

}  // namespace vesk::network::portal_testing
