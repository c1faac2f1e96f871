/*
 * Tests the hotspot's splash server from three sides: the functions that build its answers, the
 * running server over loopback sockets, and a start inside a network namespace. The pure tests
 * feed request text or a neighbour table to one function and compare the exact result. The socket
 * tests split in two: a coroutine spawns the server on its own executor, plays the clients and
 * stores what they received, then the test body asserts on those results once run_task returns.
 * Such a coroutine must learn that the server listens before connecting, and cancels the server's
 * token when it is done. Answers are compared byte for byte in most places, so a change to a
 * header or a log line shows up here.
 */
#include "network/portal/portal_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "network/portal/captive_portal.h"
#include "support/background_runner.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vesk::testing::run_task;

// The pages expected from a running server name the hotspot Vesk-3F9A, which matches the last four
// characters of this identity, 3f9a, in upper case. Changing the ending means changing those
// expectations too.
const std::string identity = "00112233445566778899aabbccdd3f9a";
const std::string redirect_default =
    "HTTP/1.1 302 Found\r\nLocation: http://10.42.1.1:8880/\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

TEST(PortalAnswer, RedirectsThePortalProbesAndServesThePageForTheRest) {
    const std::string page = splash_page_html("Vesk-3F9A");
    // Content-Length is taken from the bytes of the page, not its characters. The page holds
    // multi-byte UTF-8 text such as the dash in its title, so the two counts differ.
    const std::string page_answer =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    struct Case {
        std::string name;
        std::string request;
        bool redirect;
    };
    // A probe name counts wherever it stands in the request, as the Referer case shows, and its
    // case must match. Whatever holds no probe name gets the page, even TLS-like bytes or an empty
    // request.
    const Case cases[] = {
        {"Android probe", "GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"Windows probe", "GET /connecttest.txt HTTP/1.1\r\n\r\n", true},
        {"Apple probe", "GET /hotspot-detect.html HTTP/1.1\r\n\r\n", true},
        {"probe name in a header", "GET / HTTP/1.1\r\nReferer: http://x/ncsi.txt\r\n\r\n", true},
        {"probe names are case-sensitive", "GET /GENERATE_204 HTTP/1.1\r\n\r\n", false},
        {"ordinary page", "GET /index.html HTTP/1.1\r\n\r\n", false},
        {"not HTTP at all", "\x16\x03\x01 hello", false},
        {"nothing", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(portal_answer(c.request, page, "10.42.1.1:8880"),
                  c.redirect ? redirect_default : page_answer);
    }
    // Guards the literal itself: 20 bytes of status line, 34 of Location, 19 of Content-Length, 19
    // of Connection and 2 for the blank line make 94.
    EXPECT_EQ(redirect_default.size(), 94u);
}

TEST(GrantedAnswer, TellsAClientWithAPassItIsOnlineAndSendsItOnWhereItCan) {
    struct Case {
        std::string name;
        std::string request;
        std::string onward;  // empty: no address to send it on to
    };
    const Case cases[] = {
        {"a page of a site", "GET /news?id=7 HTTP/1.1\r\nHost: site.example\r\n\r\n",
         "http://site.example/news?id=7"},
        {"host with a port, header in any case",
         "GET / HTTP/1.1\r\nhOsT:  site.example:8080 \r\n\r\n", "http://site.example:8080/"},
        {"the splash server itself", "GET / HTTP/1.1\r\nHost: 10.42.1.1:8880\r\n\r\n", ""},
        {"the gateway's address", "GET / HTTP/1.1\r\nHost: 10.42.1.1\r\n\r\n", ""},
        {"no host", "GET / HTTP/1.0\r\n\r\n", ""},
        {"markup in the host", "GET / HTTP/1.1\r\nHost: x\"><script>\r\n\r\n", ""},
        {"markup in the path", "GET /\"><script> HTTP/1.1\r\nHost: site.example\r\n\r\n", ""},
        {"a target that is no path", "GET http://x/ HTTP/1.1\r\nHost: site.example\r\n\r\n", ""},
        {"not HTTP", "\x16\x03\x01", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string answer = granted_answer(c.request, "Vesk-3F9A", "10.42.1.1:8880");
        // Offset of the first byte after the blank line, so the head can be compared exactly while
        // its Content-Length is computed from the bytes that really follow it.
        const auto body = answer.find("\r\n\r\n") + 4;
        EXPECT_EQ(answer.substr(0, body),
                  "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                  "Cache-Control: no-store\r\nContent-Length: " +
                      std::to_string(answer.size() - body) + "\r\nConnection: close\r\n\r\n");
        EXPECT_NE(answer.find("<h1>\u2713 Access granted</h1>"), std::string::npos);
        EXPECT_EQ(answer.find("<script"), std::string::npos);
        EXPECT_EQ(answer.find("@"), std::string::npos);
        // Without an onward address the page must hold no refresh tag at all. With one, the same
        // address has to appear twice: in the five-second refresh and in a link the user can
        // follow by hand.
        if (c.onward.empty()) {
            EXPECT_EQ(answer.find("http-equiv"), std::string::npos);
        } else {
            EXPECT_NE(
                answer.find("<meta http-equiv=\"refresh\" content=\"5;url=" + c.onward + "\">"),
                std::string::npos);
            EXPECT_NE(answer.find("<a href=\"" + c.onward + "\">"), std::string::npos);
        }
    }
}

TEST(SplashAddress, UsesTheGatewayWhenItParsesWhole) {
    struct Case {
        std::string gateway_ip;
        std::string endpoint;
    };
    const Case cases[] = {
        {"10.42.1.1", "10.42.1.1:8880"},  {"192.168.7.1", "192.168.7.1:8880"},
        {"fd00::1", "[fd00::1]:8880"},    {"not-an-address", "10.42.1.1:8880"},
        {"10.42.1.1 ", "10.42.1.1:8880"}, {"10.42.1.300", "10.42.1.1:8880"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gateway_ip);
        EXPECT_EQ(endpoint_text({splash_address(c.gateway_ip), 8880}), c.endpoint);
    }
}

TEST(SplashPage, NamesTheHotspotWithItsTextEscaped) {
    const std::string page = splash_page_html("Vesk-3F9A");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // page begins with this text. The same idiom checks status lines further down.
    EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_NE(page.find("<title>Vesk WiFi \u2014 Vesk-3F9A</title>"), std::string::npos);
    EXPECT_NE(page.find("<h1>Welcome to Vesk-3F9A</h1>"), std::string::npos);
    EXPECT_NE(page.find("\u23f3 Waiting for the owner to grant access..."), std::string::npos);
    for (const char* absent : {"<script", "<form", "<link"}) {
        EXPECT_EQ(page.find(absent), std::string::npos) << absent;
    }
    // The name goes into the page as text, so the five characters that matter in HTML must come
    // out as entities. The rest, here the ending -0000, passes through unchanged.
    const std::string hostile = splash_page_html("<img src=x onerror=alert(1)>&\"'-0000");
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
    EXPECT_NE(hostile.find("<h1>Welcome to &lt;img src=x onerror=alert(1)&gt;&amp;&quot;&#39;-0000"
                           "</h1>"),
              std::string::npos);
}

// Results of splash_session. The test owns the object and the coroutine writes through a pointer,
// so it must outlive the run.
struct SplashSession {
    // Zero until the server reports the port it bound; the wait for readiness relies on that.
    std::uint16_t port = 0;
    std::string probe;
    std::string probe_in_header;
    std::string page_head_and_body;
    std::string silent_then_closed;
    std::string never_sends;
    std::chrono::steady_clock::duration never_sends_took{};
    // Starts as true so that the final check passes only if a connection attempt was really
    // refused after the cancel.
    bool accepting_after_cancel = true;
};

asio::awaitable<void> splash_session(std::shared_ptr<CaptivePortalService> service,
                                     SplashSession* out) {
    CaptivePortalConfig config;
    config.gateway_ip = "127.0.0.1";
    // Port 0 lets the kernel pick a free one, so runs do not collide. The real number arrives
    // through on_listening, and the redirect's Location has to carry it, not the configured 0.
    config.portal_port = 0;
    HttpServerOptions options;
    // Short, so that the client that sends nothing is dropped quickly; the test allows 2 s, twenty
    // times this limit.
    options.read_timeout = 100ms;
    options.on_listening = [out](std::uint16_t port) { out->port = port; };
    core::CancellationToken token;
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "splash under test",
                portal_testing::serve_until(start_portal_server(config, service, options), token));
    auto port_known = [out] { return out->port != 0; };
    auto ready = co_await portal_testing::eventually(port_known);
    EXPECT_TRUE(ready);
    const std::string base = "http://127.0.0.1:" + std::to_string(out->port);

    // Running curl blocks, and the server shares this coroutine's executor, so the call goes
    // through run_blocking to leave the server free to answer. The -i option puts the response
    // head into the output, and without -L curl returns the redirect instead of following it.
    auto probe = [base] { return portal_testing::curl({"-i", base + "/generate_204"}); };
    auto probe_answer = co_await core::run_blocking(probe);
    out->probe = std::move(probe_answer);
    auto in_header = [base] {
        return portal_testing::curl({"-i", "-H", "X-Test: ncsi.txt", base + "/"});
    };
    auto probe_in_header_answer = co_await core::run_blocking(in_header);
    out->probe_in_header = std::move(probe_in_header_answer);
    auto page = [base] { return portal_testing::curl({"-i", base + "/index.html"}); };
    auto page_head_and_body_answer = co_await core::run_blocking(page);
    out->page_head_and_body = std::move(page_head_and_body_answer);
    // Both exchanges send no bytes and differ only in the last argument. The first must bring the
    // page, the second nothing, because there the server gives up waiting for a request.
    auto silent_then_closed_answer = co_await portal_testing::exchange(out->port, "", true);
    out->silent_then_closed = std::move(silent_then_closed_answer);
    auto started = std::chrono::steady_clock::now();
    auto never_sends_answer = co_await portal_testing::exchange(out->port, "", false);
    out->never_sends = std::move(never_sends_answer);
    out->never_sends_took = std::chrono::steady_clock::now() - started;

    token.cancel();
    const std::uint16_t port = out->port;
    // The server task unwinds, and its listener closes with it; the loop bounds a failing run.
    for (int tries = 0; tries < 4000; ++tries) {
        auto accepting = co_await portal_testing::can_connect(port);
        out->accepting_after_cancel = accepting;
        if (!accepting) break;
        co_await core::sleep_for(5ms);
    }
}

TEST(SplashServer, AnswersCurlAndClosesSilentClients) {
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity);
    testing::LogCapture logs;
    SplashSession session;
    run_task(splash_session(service, &session));
    const std::string location = "Location: http://127.0.0.1:" + std::to_string(session.port) + "/";
    EXPECT_EQ(session.probe, "HTTP/1.1 302 Found\r\n" + location +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(session.probe_in_header, session.probe);
    const std::string page = splash_page_html("Vesk-3F9A");
    EXPECT_EQ(session.page_head_and_body,
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    // A peer that closes at once still gets the page; one that stays silent is dropped.
    EXPECT_EQ(session.silent_then_closed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(session.never_sends, "");
    EXPECT_LT(session.never_sends_took, 2s);
    EXPECT_FALSE(session.accepting_after_cancel);
    // The line shows the configured port, hence the 0, although the server had a real port by the
    // time it answered.
    EXPECT_TRUE(logs.contains("Captive Portal: Splash page server listening on 127.0.0.1:0"));
}

// "answer to GET /path"; for /busy only once `release` is cancelled, after `answering` is set.
asio::awaitable<std::string> busy_answer(std::string request, core::CancellationToken release,
                                         std::shared_ptr<std::atomic<bool>> answering) {
    // Keeps method and path: "GET /busy HTTP/1.1" becomes "GET /busy". If " HTTP" is absent, find
    // returns npos and the whole request is kept.
    const std::string line = request.substr(0, request.find(" HTTP"));
    if (line == "GET /busy") {
        *answering = true;
        co_await release.wait();
    }
    co_return "answer to " + line;
}

// Writes the result only after the exchange is over, so crowd_session can take a non-empty string
// as the sign that this client has finished.
asio::awaitable<void> busy_client(std::uint16_t port, std::string* out) {
    auto answer = co_await portal_testing::exchange(port, "GET /busy HTTP/1.1\r\n\r\n");
    *out = std::move(answer);
}

// Reads until the peer closes, appending to the string. End of file counts as an error in Asio;
// as_tuple returns it as a value where plain use_awaitable would throw. The code is dropped, so a
// close and a reset look alike, and what arrived before either stays in the string.
asio::awaitable<void> read_all(asio::ip::tcp::socket& socket, std::string* out) {
    auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(*out),
                                             asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
}

struct Crowd {
    std::string idle_holder;  // what the silent connection got after giving way
    std::string newcomer;
    // Reply to a request sent while the only slot was held by a connection being answered; empty
    // means closed without an answer.
    std::string while_busy;
    std::chrono::steady_clock::duration while_busy_took{};
    std::string busy;
};

// Drives a server with a single slot through two situations: the slot held by a silent connection,
// then by one whose answer is under way. The order matters, since the holder must have given way
// before the busy client arrives.
asio::awaitable<void> crowd_session(Crowd* out) {
    auto executor = co_await asio::this_coro::executor;
    auto acceptor = bind_listener(executor, {asio::ip::address_v4::loopback(), 0});
    EXPECT_TRUE(acceptor);
    // Read before the acceptor is moved into the server below. As the port is bound and known
    // here, this session needs no on_listening callback.
    const std::uint16_t port = acceptor->local_endpoint().port();
    core::CancellationToken release;
    auto answering = std::make_shared<std::atomic<bool>>(false);
    OneShotHandler handler = [release, answering](std::string request, std::string,
                                                  std::chrono::steady_clock::time_point) {
        return busy_answer(std::move(request), release, answering);
    };
    HttpServerOptions options;
    options.max_connections = 1;
    // Long enough that the silent holder cannot run into its timeout during the test. When its
    // connection closes, the newcomer's request is what caused it.
    options.read_timeout = 30s;
    core::CancellationToken stop;
    core::spawn(executor, "server under test",
                portal_testing::serve_until(
                    serve_one_shot(std::move(*acceptor), 1024, std::move(handler), options), stop));

    // A silent connection takes the only slot; a newcomer's request makes it give way.
    asio::ip::tcp::socket holder(executor);
    co_await holder.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    auto newcomer = co_await portal_testing::exchange(port, "GET / HTTP/1.1\r\n\r\n");
    out->newcomer = std::move(newcomer);
    co_await read_all(holder, &out->idle_holder);

    // A connection being answered keeps its slot: the next one is closed at once.
    core::spawn(executor, "busy client", busy_client(port, &out->busy));
    auto is_answering = [answering] { return answering->load(); };
    // Waits until the handler has begun on /busy. Without this the next request could arrive while
    // that connection still counts as idle, and would push it out instead of being refused.
    auto seen = co_await portal_testing::eventually(is_answering);
    EXPECT_TRUE(seen);
    const auto started = std::chrono::steady_clock::now();
    auto refused = co_await portal_testing::exchange(port, "GET / HTTP/1.1\r\n\r\n");
    out->while_busy = std::move(refused);
    out->while_busy_took = std::chrono::steady_clock::now() - started;
    // Comes after the refused exchange is timed, so the slot was held throughout it. The server is
    // stopped only once the busy client has its answer, which a stop here could cut off.
    release.cancel();
    auto answered = [out] { return !out->busy.empty(); };
    auto done = co_await portal_testing::eventually(answered);
    EXPECT_TRUE(done);
    stop.cancel();
}

TEST(OneShotServer, AnIdleConnectionGivesWayWhenFullAndOneBeingAnsweredDoesNot) {
    Crowd crowd;
    run_task(crowd_session(&crowd));
    EXPECT_EQ(crowd.newcomer, "answer to GET /");
    EXPECT_EQ(crowd.idle_holder, "");  // closed unanswered
    EXPECT_EQ(crowd.while_busy, "");
    // The limit also lies below the 30 s read timeout, so a close caused by that timeout would
    // fail the check.
    EXPECT_LT(crowd.while_busy_took, 20s);  // closed at once, not at the busy one's end
    EXPECT_EQ(crowd.busy, "answer to GET /busy");
}

asio::awaitable<void> bind_twice(std::shared_ptr<CaptivePortalService> service,
                                 std::uint16_t* taken) {
    auto executor = co_await asio::this_coro::executor;
    // This constructor opens, binds and listens. The acceptor lives until the coroutine ends, so
    // the port stays taken during the whole start below.
    asio::ip::tcp::acceptor holder(executor, {asio::ip::address_v4::loopback(), 0});
    *taken = holder.local_endpoint().port();
    CaptivePortalConfig config;
    config.gateway_ip = "127.0.0.1";
    config.portal_port = *taken;
    co_await start_portal_server(config, service);  // returns: the port is taken
}

TEST(SplashServer, ReturnsWithAnErrorLineWhenItCannotBind) {
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity);
    // Capturing begins after the service is built, so lines from its construction cannot disturb
    // the exact list compared below.
    testing::LogCapture logs;
    std::uint16_t port = 0;
    run_task(bind_twice(service, &port));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    // The listening line comes first even though the bind then fails: it is logged before the
    // attempt and does not prove that the port is open. An address already in use ends the server,
    // while one not yet on the interface is waited for, as the FreshBoot test shows.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Captive Portal: Splash page server listening on " + address,
                                   "Captive Portal: Failed to bind portal server on " + address +
                                       ": Address already in use"}));
}

asio::awaitable<void> one_client_many_connections(std::shared_ptr<CaptivePortalService> service,
                                                  std::string* third_from_hog,
                                                  std::string* other_client) {
    CaptivePortalConfig config;
    config.gateway_ip = "127.0.0.1";
    config.portal_port = 0;
    HttpServerOptions options;  // the default limits: 64 in all
    std::uint16_t port = 0;
    // The callback refers to a local of this coroutine, so it has to run while the coroutine is
    // alive. The wait for the port below sees to that order.
    options.on_listening = [&port](std::uint16_t bound) { port = bound; };
    core::CancellationToken token;
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "splash under test",
                portal_testing::serve_until(start_portal_server(config, service, options), token));
    auto port_known = [&port] { return port != 0; };
    auto ready = co_await portal_testing::eventually(port_known);
    EXPECT_TRUE(ready);
    const asio::ip::tcp::endpoint server{asio::ip::address_v4::loopback(), port};
    const auto hog = asio::ip::make_address("127.0.0.2");

    // One client opens as many silent connections as the whole server takes.
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 64; ++i) {
        asio::ip::tcp::socket socket(executor);
        socket.open(asio::ip::tcp::v4());
        socket.bind({hog, 0});
        // The connect succeeds even for connections beyond the client's share, because the kernel
        // completes the handshake before the server accepts and closes them.
        co_await socket.async_connect(server, asio::use_awaitable);
        // The sockets are kept open on purpose; destroying one would close it and free its slot on
        // the server.
        silent.push_back(std::move(socket));
    }
    auto from_hog =
        co_await portal_testing::exchange_with(server, "GET / HTTP/1.1\r\n\r\n", true, hog);
    *third_from_hog = std::move(from_hog);
    // Asked after the hog's 64 connections and from a new address, this request shows that room
    // was left for others.
    auto from_other = co_await portal_testing::exchange_with(server, "GET / HTTP/1.1\r\n\r\n", true,
                                                             asio::ip::make_address("127.0.0.3"));
    *other_client = std::move(from_other);
    silent.clear();
    token.cancel();
}

TEST(SplashServer, OneClientCannotTakeEveryConnection) {
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity);
    std::string more_from_hog, other;
    run_task(one_client_many_connections(service, &more_from_hog, &other));
    EXPECT_EQ(more_from_hog, "");  // beyond its share: closed unanswered
    EXPECT_EQ(other.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

TEST(NeighbourMac, ReadsCompleteEntriesOfTheKernelsTable) {
    const std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.42.1.23       0x1         0x2         AA:BB:CC:DD:EE:FF     *        wlan0\n"
        "10.42.1.24       0x1         0x0         00:00:00:00:00:00     *        wlan0\n"
        "10.42.1.25       0x1         0x6         02:00:00:00:00:25     *        wlan0\n";
    struct Case {
        std::string peer;
        std::optional<std::string> mac;
    };
    const Case cases[] = {
        {"10.42.1.23", "aa:bb:cc:dd:ee:ff"}, {"10.42.1.24", std::nullopt},  // still being resolved
        {"10.42.1.25", "02:00:00:00:00:25"}, {"10.42.1.2", std::nullopt},
        {"fd00::23", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.peer);
        EXPECT_EQ(neighbour_mac(table, asio::ip::make_address(c.peer)), c.mac);
    }
    EXPECT_EQ(neighbour_mac("", asio::ip::make_address("10.42.1.23")), std::nullopt);
}

asio::awaitable<void> one_device_many_addresses(std::shared_ptr<CaptivePortalService> service,
                                                std::string table, std::string* more_from_hog,
                                                std::string* other_device) {
    CaptivePortalConfig config;
    config.gateway_ip = "127.0.0.1";
    config.portal_port = 0;
    HttpServerOptions options;  // the default limits: 64 in all, 8 per device
    // Replaces the notion of who a client is: connections are counted by the device found in this
    // table, which is given as a file path, and not by peer address.
    options.client_of = device_of(table);
    std::uint16_t port = 0;
    options.on_listening = [&port](std::uint16_t bound) { port = bound; };
    core::CancellationToken token;
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "splash under test",
                portal_testing::serve_until(start_portal_server(config, service, options), token));
    auto port_known = [&port] { return port != 0; };
    auto ready = co_await portal_testing::eventually(port_known);
    EXPECT_TRUE(ready);
    const asio::ip::tcp::endpoint server{asio::ip::address_v4::loopback(), port};

    // One device picks itself nine addresses and opens as many connections as the server takes.
    std::vector<asio::ip::tcp::socket> silent;
    for (int i = 0; i < 64; ++i) {
        asio::ip::tcp::socket socket(executor);
        socket.open(asio::ip::tcp::v4());
        socket.bind({asio::ip::make_address("127.0.0." + std::to_string(2 + i % 9)), 0});
        co_await socket.async_connect(server, asio::use_awaitable);
        silent.push_back(std::move(socket));
    }
    auto from_hog = co_await portal_testing::exchange_with(server, "GET / HTTP/1.1\r\n\r\n", true,
                                                           asio::ip::make_address("127.0.0.10"));
    *more_from_hog = std::move(from_hog);
    auto from_other = co_await portal_testing::exchange_with(server, "GET / HTTP/1.1\r\n\r\n", true,
                                                             asio::ip::make_address("127.0.0.11"));
    *other_device = std::move(from_other);
    silent.clear();
    token.cancel();
}

TEST(SplashServer, ADeviceWithManyAddressesHasOneShare) {
    portal_testing::TempDir dir;
    std::string table =
        "IP address       HW type     Flags       HW address            Mask     Device\n";
    for (int i = 2; i <= 10; ++i) {
        table += "127.0.0." + std::to_string(i) + " 0x1 0x2 02:00:00:00:00:0a * wlan0\n";
    }
    table += "127.0.0.11 0x1 0x2 02:00:00:00:00:0b * wlan0\n";
    const auto path = dir.path() / "arp";
    portal_testing::write_file(path, table);
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity);
    std::string more_from_hog, other;
    run_task(one_device_many_addresses(service, path.string(), &more_from_hog, &other));
    EXPECT_EQ(more_from_hog, "");  // beyond its device's share: closed unanswered
    EXPECT_EQ(other.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

// A fresh boot in a network namespace this test makes: the splash server is started at the
// same time as the portal start, before the gateway address is on the interface.
class FreshBoot : public ::testing::Test {
protected:
    void SetUp() override {
        netns_ = testing::NetNamespace::create_named("v22-boot");
        // A skip or a failed assertion in SetUp keeps the test body from running, so the body may
        // dereference netns_ without checking it.
        if (!netns_) GTEST_SKIP() << "needs root for ip netns";
        ASSERT_TRUE(portal_testing::add_radio(*netns_));
        // A wrapper that puts "-n" and the namespace's name before the arguments it gets. The
        // service can so run on a host thread while its ip commands change the interface inside
        // the namespace.
        portal_testing::write_file(programs_.bin() / "ip",
                                   "#!/bin/sh\nexec ip -n " + netns_->name() + " \"$@\"\n");
    }
    portal_testing::FakePrograms programs_;
    std::optional<testing::NetNamespace> netns_;
};

// Runs on the namespace's own thread: the listener and the client live in the namespace.
asio::awaitable<void> splash_in_namespace(std::shared_ptr<CaptivePortalService> service,
                                          const testing::NetNamespace* netns,
                                          std::atomic<bool>* bound, core::CancellationToken token,
                                          std::string* answer) {
    // Entering a namespace affects the calling thread only, and a socket belongs to the namespace
    // in which it was created. This therefore has to come before the server or the client opens
    // one.
    EXPECT_TRUE(netns->enter());
    HttpServerOptions options;
    options.on_listening = [bound](std::uint16_t) { *bound = true; };
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "splash under test",
                portal_testing::serve_until(
                    start_portal_server(service->config(), service, options), token));
    auto listening = [bound] { return bound->load(); };
    auto ready = co_await portal_testing::eventually(listening);
    // Leaves the answer empty, so the test fails on its last check instead of trying to reach a
    // server that is not there.
    if (!ready) co_return;
    auto page = co_await portal_testing::exchange_with({asio::ip::make_address("10.42.1.1"), 8880},
                                                       "GET /index.html HTTP/1.1\r\n\r\n");
    *answer = std::move(page);
}

TEST_F(FreshBoot, SplashServerListensOnceTheAccessPointHasItsAddress) {
    auto options = programs_.options();
    options.pass_sweep_interval = 10ms;
    auto service = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
    testing::LogCapture logs;
    // These three are declared outside the inner block because the namespace thread uses them; the
    // runners are destroyed at the end of the block, before the variables are.
    std::atomic<bool> bound = false;
    std::string answer;
    core::CancellationToken token;
    {
        testing::BackgroundRunner on_host(20s);  // where the start runs, and its sweep after it
        testing::BackgroundRunner in_namespace(20s);
        auto splash =
            in_namespace.start(splash_in_namespace(service, &*netns_, &bound, token, &answer));
        // The splash server tries its bind first, as on a fresh boot.
        for (int i = 0; i < 2000 && !logs.contains("Splash page server listening on"); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        auto started = on_host.run(service->start());
        // The streamed text is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(started) << started.error().message();
        EXPECT_EQ(splash.wait_for(20s), std::future_status::ready);
        // Comes after the wait for the client's exchange, so the server is not stopped before it
        // has answered, and before the runners are destroyed, so that it has been told to end by
        // then.
        token.cancel();
    }
    service.reset();
    // A missing gateway address must not be reported as a bind failure: the server keeps trying
    // until the start has put the address on the interface.
    EXPECT_FALSE(logs.contains("Failed to bind portal server"));
    EXPECT_TRUE(bound);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace vesk::network
