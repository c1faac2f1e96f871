/*
 * Builds the three-namespace network the hotspot tests run against, and speaks raw TCP to servers
 * under test. The network is made first by a list of ip commands. Requests, lookups and services
 * are then started through `ip netns exec`, either run to completion for their output or left
 * running as child processes. InternetServices needs a finished HotspotNetwork and returns only
 * once its servers have answered. The TCP helpers are coroutines that turn network errors into
 * empty text or false, while the helpers that run programs block their thread.
 */
#include "hotspot_fixture.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <iterator>
#include <system_error>
#include <thread>

#include "support/eventually.h"

namespace vesk::network::portal_testing {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<std::string> exchange(std::uint16_t port, std::string request, bool half_close) {
    auto answer = co_await exchange_with({asio::ip::address_v4::loopback(), port},
                                         std::move(request), half_close);
    co_return answer;
}

asio::awaitable<std::string> exchange_with(tcp::endpoint server, std::string request,
                                           bool half_close,
                                           std::optional<asio::ip::address> source) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // Binding needs an open socket, so it is opened here for the server's address family; without
    // a source, async_connect opens it. Port 0 lets the kernel choose. A source of the other
    // family, or one this host does not have, ends as empty text.
    if (source) {
        boost::system::error_code bind_error;
        socket.open(server.protocol(), bind_error);
        if (!bind_error) socket.bind({*source, 0}, bind_error);
        if (bind_error) co_return std::string{};
    }
    auto [connect_error] =
        co_await socket.async_connect(server, asio::as_tuple(asio::use_awaitable));
    if (connect_error) co_return std::string{};
    // An empty request sends nothing, so with half_close the server sees a connection that ends at
    // once.
    if (!request.empty()) {
        // A server that closed unanswered may make this fail; the read below shows it.
        auto [write_error, written] = co_await asio::async_write(
            socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        (void)write_error;
        (void)written;
    }
    boost::system::error_code ignored;
    if (half_close) socket.shutdown(tcp::socket::shutdown_send, ignored);
    std::string answer;
    // Without a completion condition async_read goes on until an error, so end of file is the
    // normal finish, and bytes that came before a reset are still returned. No time limit applies
    // here: a server that keeps the connection open keeps this waiting.
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(answer),
                                             asio::as_tuple(asio::use_awaitable));
    (void)ec;  // eof, or a reset from a server that closed unanswered
    (void)n;
    co_return answer;
}

// The handshake is completed by the kernel from the listen queue, so true does not show that the
// server has accepted or read anything. The socket closes on return.
asio::awaitable<bool> can_connect(std::uint16_t port) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                              asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

asio::awaitable<void> serve_until(asio::awaitable<void> server, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    // When the token's wait completes, the operator cancels the server and resumes only after both
    // sides have finished, so the server's coroutine is not left running behind the caller.
    auto ended = co_await (std::move(server) || token.wait());
    (void)ended;
}

std::optional<HotspotNetwork> HotspotNetwork::make() {
    auto node = NetNamespace::create_named("v28-node");
    if (!node) return std::nullopt;
    auto client = NetNamespace::create_named("v28-cli");
    auto internet = NetNamespace::create_named("v28-net");
    if (!client || !internet) return std::nullopt;
    const std::string& n = node->name();
    const std::string& c = client->name();
    const std::string& i = internet->name();
    const std::vector<std::vector<std::string>> steps = {
        {"-n", n, "link", "set", "lo", "up"},
        {"-n", c, "link", "set", "lo", "up"},
        {"-n", i, "link", "set", "lo", "up"},
        {"-n", n, "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p", "netns", c},
        {"-n", n, "link", "add", "vesk0", "type", "veth", "peer", "name", "vesk0p", "netns", i},
        {"-n", c, "link", "set", "wlan0p", "address", client_mac},
        {"-n", c, "addr", "add", "10.42.1.50/24", "dev", "wlan0p"},
        {"-n", c, "link", "set", "wlan0p", "up"},
        {"-n", c, "route", "add", "default", "via", "10.42.1.1"},
        {"-n", n, "link", "set", "wlan0", "up"},
        {"-n", n, "addr", "add", "198.51.100.2/24", "dev", "vesk0"},
        {"-n", n, "link", "set", "vesk0", "up"},
        {"-n", n, "route", "add", "default", "via", internet_dns},
        {"-n", i, "addr", "add", "198.51.100.1/24", "dev", "vesk0p"},
        {"-n", i, "addr", "add", std::string(internet_host) + "/32", "dev", "vesk0p"},
        {"-n", i, "link", "set", "vesk0p", "up"},
        {"-n", i, "route", "add", "10.42.1.0/24", "via", "198.51.100.2"},
    };
    for (const auto& step : steps) {
        if (!NetNamespace::ip(step)) return std::nullopt;
    }
    HotspotNetwork network(std::move(*node), std::move(*client), std::move(*internet));
    // IPv4 forwarding is a setting of each network namespace, so this leaves the machine's own
    // value alone.
    run_in(network.node_, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    // Held by pointer so that returning the network moves the cleanup along; as a plain member,
    // its destructor would also run for the moved-from local.
    network.node_etc_ = std::make_unique<EtcOverlay>();
    network.node_etc_->dir = fs::path("/etc/netns") / n;
    std::error_code made;
    fs::create_directories(network.node_etc_->dir, made);
    if (made) return std::nullopt;
    write_file(network.node_etc_->dir / "resolv.conf",
               std::string("nameserver ") + internet_dns + "\n");
    return network;
}

// Both ends stay in the one namespace, and only the peer is brought up; wlan0 itself is left down.
// The first failed step stops the rest.
bool add_radio(const NetNamespace& netns) {
    const std::string& name = netns.name();
    return NetNamespace::ip({"-n", name, "link", "set", "lo", "up"}) &&
           NetNamespace::ip(
               {"-n", name, "link", "add", "wlan0", "type", "veth", "peer", "name", "wlan0p"}) &&
           NetNamespace::ip({"-n", name, "link", "set", "wlan0p", "up"});
}

// The exit status is not looked at, unlike in run_in.
std::string rules(const NetNamespace& netns, const std::string& table) {
    const std::vector<std::string> argv{"ip",       "netns", "exec", netns.name(),
                                        "iptables", "-t",    table,  "-S"};
    auto ran = sys::run_process(argv, std::chrono::seconds(10));
    return ran ? ran->stdout_text : "";
}

void act_in(FakePrograms& programs, const std::string& netns) {
    const std::string enter = "ip netns exec " + netns + " ";
    programs.pass_to("ip", "ip -n " + netns);
    programs.pass_to("iptables", enter + "iptables");
    programs.pass_to("ip6tables", enter + "ip6tables");
    programs.pass_to("iptables-restore", enter + "iptables-restore");
    programs.pass_to("ip6tables-restore", enter + "ip6tables-restore");
    programs.pass_to("conntrack", enter + "conntrack");
    programs.pass_to("dnsmasq", enter + "/usr/sbin/dnsmasq");
}

// Empty text can mean a failed start, a non-zero exit or a command that printed nothing. The 20
// seconds leave room for the commands' own limits, such as curl's 10 or dig's two tries of 5.
std::string HotspotNetwork::run_in(const NetNamespace& netns, std::vector<std::string> command) {
    command.insert(command.begin(), {"ip", "netns", "exec", netns.name()});
    auto ran = sys::run_process(command, std::chrono::seconds(20));
    return ran && ran->status.success() ? ran->stdout_text : "";
}

// Only the body is returned. Without curl's -f an HTTP error page counts as an answer, and an
// empty body looks the same as none.
std::string HotspotNetwork::client_get(const std::string& address, std::uint16_t port,
                                       std::chrono::seconds connect_limit) const {
    return run_in(client_, {"curl", "-s", "--noproxy", "*", "--connect-timeout",
                            std::to_string(connect_limit.count()), "--max-time", "10",
                            "http://" + address + ":" + std::to_string(port) + "/"});
}

// The connect limit rises from 1 to 10 seconds because a lost SYN is resent only after about a
// second, which the default would miss. `got` keeps the last try's answer.
std::string HotspotNetwork::client_get_open(const std::string& address, std::uint16_t port) const {
    std::string got;
    testing::eventually(
        [&] {
            got = client_get(address, port, std::chrono::seconds(10));
            return !got.empty();
        },
        std::chrono::seconds(60));
    return got;
}

// Options follow the name, where dig takes a type as well: {"AAAA", "+tcp"} asks for IPv6
// addresses over TCP. Several answers stay separated by newlines, and dig prints text records in
// quotes.
std::string HotspotNetwork::client_resolve(const std::string& name,
                                           std::vector<std::string> options) const {
    std::vector<std::string> command{"dig", "+short", "+time=5", "+tries=2", "@10.42.1.1", name};
    command.insert(command.end(), options.begin(), options.end());
    std::string answer = run_in(client_, command);
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

namespace {

// A value means only that the process was started, not that it listens yet. Nothing here reads a
// service's output, so it is not captured.
std::optional<sys::ChildProcess> spawn_in(const NetNamespace& netns,
                                          std::vector<std::string> command) {
    command.insert(command.begin(), {"ip", "netns", "exec", netns.name()});
    sys::ProcessOptions options;
    options.capture_stdout = false;
    auto child = sys::ChildProcess::spawn(command, options);
    return child ? std::optional<sys::ChildProcess>(std::move(*child)) : std::nullopt;
}

}  // namespace

// socat forks for each connection and sends the file whatever the request was, so `text` must hold
// any HTTP head itself. The path passes through socat's address syntax and a shell, so `scratch`
// must be free of spaces, commas and the like. Address and port in the file name let several
// servers share one directory.
std::optional<sys::ChildProcess> serve_text(const NetNamespace& netns, const std::string& address,
                                            std::uint16_t port, const std::string& text,
                                            const fs::path& scratch) {
    const fs::path answer = scratch / ("answer-" + address + "-" + std::to_string(port));
    write_file(answer, text);
    return spawn_in(
        netns,
        {"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=" + address + ",reuseaddr,fork",
         "SYSTEM:cat " + answer.string()});
}

std::unique_ptr<InternetServices> InternetServices::start(const HotspotNetwork& network,
                                                          const fs::path& scratch) {
    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<InternetServices> services(new InternetServices);
    // With no Content-Length, the closing connection marks the end of the body.
    services->web_ = serve_text(network.internet(), HotspotNetwork::internet_host, 8443,
                                "HTTP/1.0 200 OK\r\n\r\ninternet", scratch);
    const std::string site = "site.example,";
    // Staying in the foreground keeps dnsmasq the child held here, so its exit can be noticed
    // below. The machine's own configuration, resolvers and hosts file are shut out, leaving the
    // records given here.
    services->dns_ = spawn_in(network.internet(),
                              {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null",
                               "--no-resolv", "--no-hosts", "--bind-interfaces",
                               "--listen-address=" + std::string(HotspotNetwork::internet_dns),
                               "--pid-file=" + (scratch / "internet-dns.pid").string(),
                               "--host-record=" + site + HotspotNetwork::internet_host + "," +
                                   HotspotNetwork::internet_host6,
                               "--txt-record=" + site + HotspotNetwork::internet_text});
    if (!services->web_ || !services->dns_) return nullptr;
    // Both answer from inside the internet itself before the test goes on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // DNS is asked only after the web server has answered, and both must succeed in the same
    // round. The deadline is checked between rounds, so the last one may run a little past it.
    while (std::chrono::steady_clock::now() < deadline) {
        bool web = HotspotNetwork::run_in(network.internet(),
                                          {"curl", "-s", "--max-time", "2",
                                           "http://" + std::string(HotspotNetwork::internet_host) +
                                               ":8443/"}) == "internet";
        bool dns = web && HotspotNetwork::run_in(
                              network.internet(),
                              {"dig", "+short", "+time=1", "+tries=1",
                               "@" + std::string(HotspotNetwork::internet_dns), "site.example"})
                              .starts_with(HotspotNetwork::internet_host);
        if (web && dns) return services;
        // A zero wait just asks whether a service has already ended, in which case more polling
        // would be pointless.
        if (services->web_->wait_for(std::chrono::milliseconds(0)) ||
            services->dns_->wait_for(std::chrono::milliseconds(0))) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

}  // namespace vesk::network::portal_testing
