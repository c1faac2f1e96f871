// What the splash and admin pages show and do in Debian's headless Chromium.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/cancellation.h"
#include "headless_chromium.h"
#include "hotspot_fixture.h"
#include "network/portal/admin_server.h"
#include "network/portal/captive_portal.h"
#include "network/portal/portal_server.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/log_capture.h"

namespace vesk::network {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using portal_testing::HeadlessChromium;

// Ends in 3f9a, which gives the "-3F9A" in hostile_ssid below.
const std::string identity = "00112233445566778899aabbccdd3f9a";
// Markup in the SSID and in a client's host name must show as text and never run.
const std::string hostile_prefix = "<img src=x onerror=pwned=1>";
// The prefix has 27 bytes and the suffix 5, so the SSID has exactly the 32 bytes it may have at
// most. If the markup ever ran, it would set a global variable named pwned, which is what the
// tests look for.
const std::string hostile_ssid = hostile_prefix + "-3F9A";
// Slashes stand where blanks would be, because a lease line is split at blanks; HTML accepts them
// between attributes, so as markup this would still be a working image element.
const std::string hostile_host = "<img/src=x/onerror=pwned=2>";

// Each test puts a real page server in front of one CaptivePortalService and looks at it through
// the browser. SetUp makes the browser, the configuration and the service, and completes the
// firewall set-up; a test then starts the server it needs on runner_, which works in the
// background while the test drives the page.
class PagesInChromium : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "Chromium runs as root here only with --no-sandbox";
        auto started = HeadlessChromium::start();
        // start() gives either a browser or the reason why there is none; the second skips the
        // test and does not fail it.
        if (auto* reason = std::get_if<std::string>(&started)) GTEST_SKIP() << *reason;
        browser_ = std::move(std::get<0>(started));
        config_.ssid_prefix = hostile_prefix;
        auto options = programs_.options();
        // A clock that stands still: the remaining time a page shows cannot change between
        // two of its draws.
        options.clock = [] { return std::uint64_t{1'700'000'000}; };
        leases_ = options.paths.leases;
        service_ = std::make_shared<CaptivePortalService>(config_, identity, options);
        // Grants wait for the firewall set-up (made with the stand-in programs).
        auto firewall = runner_.run(service_->start());
        ASSERT_TRUE(firewall) << firewall.error().message();
    }
    // Cancelling the token ends the servers that were started with it, before the members they use
    // are destroyed. This also runs after a skipped SetUp, when there is no server and browser_ is
    // still null.
    void TearDown() override {
        token_.cancel();
        browser_.reset();
    }

    // A failed evaluation becomes a text that matches no expected value, so the comparison fails
    // and its message shows the expression at fault.
    json eval(const std::string& expression) {
        auto value = browser_->evaluate(expression);
        return value ? *value : json("evaluation failed: " + expression);
    }

    // Members are destroyed from the last to the first: runner_ goes before service_ and config_,
    // which its tasks use, and programs_ with its files goes last.
    portal_testing::FakePrograms programs_;
    CaptivePortalConfig config_;
    std::string leases_;
    std::shared_ptr<CaptivePortalService> service_;
    testing::BackgroundRunner runner_{20s};
    core::CancellationToken token_;
    std::unique_ptr<HeadlessChromium> browser_;
};

TEST_F(PagesInChromium, SplashPageNamesTheHotspotAndAProbeLandsOnIt) {
    config_.gateway_ip = "127.0.0.1";
    // Port 0 lets the system choose a free one. The real number arrives through on_listening,
    // which is called while the server runs in the background, hence the atomic and the wait for a
    // value other than 0.
    config_.portal_port = 0;
    std::atomic<std::uint16_t> bound = 0;
    HttpServerOptions options;
    options.on_listening = [&bound](std::uint16_t p) { bound = p; };
    runner_.start(
        portal_testing::serve_until(start_portal_server(config_, service_, options), token_));
    ASSERT_TRUE(testing::eventually([&bound] { return bound != 0; }));
    const std::uint16_t port = bound;
    ASSERT_NE(port, 0);

    // Android's probe is redirected to the page, as a phone's portal window would be.
    ASSERT_TRUE(browser_->navigate("http://127.0.0.1:" + std::to_string(port) + "/generate_204"));
    // The browser asked for /generate_204, so the path "/" shows that it followed the redirect.
    EXPECT_EQ(eval("location.pathname"), "/");
    EXPECT_EQ(eval("document.title"), "Vesk WiFi \u2014 " + hostile_ssid);
    EXPECT_EQ(eval("document.querySelector('h1').textContent"), "Welcome to " + hostile_ssid);
    EXPECT_EQ(eval("document.querySelector('.status').textContent"),
              "\u23f3 Waiting for the owner to grant access...");
    // The SSID in the title and the heading is an image tag as text, so the document must hold no
    // image. typeof gives "undefined" for a name never set, where reading the name itself would
    // throw.
    EXPECT_EQ(eval("[document.scripts.length, document.images.length, typeof pwned]"),
              json::array({0, 0, "undefined"}));
}

// The cells of the row of `mac`, Status and Remaining included, and the action's controls.
std::string row(const std::string& mac) {
    // Builds a JavaScript expression, not a value: the table row whose second cell holds the MAC.
    // It is evaluated anew at each use, so it finds the current row even after the table has been
    // redrawn.
    return "[...document.querySelectorAll('#devices tr')].find(r => r.cells[1].textContent === '" +
           mac + "')";
}
std::string cells(const std::string& mac) {
    // Gives the texts of the first five cells: name, MAC, address, status and remaining time. The
    // row is looked up once and kept in r, and a missing row gives null.
    return "(() => { const r = " + row(mac) +
           "; return r ? [...r.cells].slice(0, 5).map(c => c.textContent) : null; })()";
}
std::string button(const std::string& mac) { return row(mac) + ".querySelector('button')"; }

// Follows three devices through the page: the list as first drawn, a grant with a chosen duration,
// a revoke, and clicks repeated while a grant is under way.
TEST_F(PagesInChromium, AdminPageListsDevicesAndGrantsAndRevokes) {
    // The first device has its MAC in upper case and "*" for no name, and must be shown in lower
    // case and as "(unknown)". The second has the markup as its name; the third gets a pass before
    // the page is opened.
    const std::string leases =
        "1700000000 AA:BB:CC:DD:EE:01 10.42.1.21 * 01:aa:bb:cc:dd:ee:01\n"
        "1700000000 aa:bb:cc:dd:ee:02 10.42.1.22 " +
        hostile_host +
        " *\n"
        "1700000000 aa:bb:cc:dd:ee:03 10.42.1.23 laptop *\n";
    portal_testing::write_file(leases_, leases);
    auto granted =
        runner_.run(service_->grant_pass("aa:bb:cc:dd:ee:03", "10.42.1.23", "laptop", 7200));
    ASSERT_TRUE(granted);
    config_.admin_port = 0;
    std::atomic<std::uint16_t> bound = 0;
    HttpServerOptions options = admin_server_options();
    options.on_listening = [&bound](std::uint16_t p) { bound = p; };
    runner_.start(
        portal_testing::serve_until(start_admin_server(config_, service_, options), token_));
    ASSERT_TRUE(testing::eventually([&bound] { return bound != 0; }));
    const std::uint16_t port = bound;
    ASSERT_NE(port, 0);
    // Made after the first grant to aa:bb:cc:dd:ee:03, so that one is not among the messages
    // counted at the end, where just one grant for that MAC is expected.
    testing::LogCapture logs;

    ASSERT_TRUE(browser_->navigate("http://127.0.0.1:" + std::to_string(port) + "/"));
    // The rows are filled in by the page's script after loading, so they have to be waited for.
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#devices tr').length === 3"));
    EXPECT_EQ(eval("document.title"), "Vesk Hotspot Admin \u2014 " + hostile_ssid);
    EXPECT_EQ(eval("document.querySelector('h1').textContent"),
              "\U0001F512 Hotspot Admin \u2014 " + hostile_ssid);
    EXPECT_EQ(
        eval(cells("aa:bb:cc:dd:ee:01")),
        json::array({"(unknown)", "aa:bb:cc:dd:ee:01", "10.42.1.21", "\u2717 Blocked", "\u2014"}));
    EXPECT_EQ(
        eval(cells("aa:bb:cc:dd:ee:02")),
        json::array({hostile_host, "aa:bb:cc:dd:ee:02", "10.42.1.22", "\u2717 Blocked", "\u2014"}));
    const json active = eval(cells("aa:bb:cc:dd:ee:03"));
    ASSERT_TRUE(active.is_array());
    EXPECT_EQ(active[3], "\u2713 Active");
    // The pass was given for 7200 s and the clock stands still, so exactly two hours remain
    // however long the test takes.
    EXPECT_EQ(active[4], "2h 0m");
    EXPECT_EQ(eval(button("aa:bb:cc:dd:ee:03") + ".textContent"), "Revoke");
    EXPECT_EQ(eval(button("aa:bb:cc:dd:ee:01") + ".textContent"), "Grant");
    // The values are seconds, the texts what the owner reads: 14400 s are the 4 hours chosen
    // below. The id of each list carries the MAC, so every row has a choice of its own.
    EXPECT_EQ(eval("[...document.getElementById('dur-aa:bb:cc:dd:ee:01').options]"
                   ".map(o => [o.value, o.textContent])"),
              json::parse(R"([["1800","30 min"],["3600","1 hour"],["14400","4 hours"],)"
                          R"(["86400","24 hours"]])"));
    EXPECT_EQ(eval("document.getElementById('dur-aa:bb:cc:dd:ee:01').value"), "1800");
    EXPECT_EQ(eval("[document.images.length, typeof pwned]"), json::array({0, "undefined"}));
    // A redraw that would show the same replaces nothing, so no click under way is lost.
    ASSERT_TRUE(browser_->evaluate("document.querySelector('#devices tr').seen = true"));
    ASSERT_TRUE(browser_->evaluate("refresh()"));
    EXPECT_EQ(eval("document.querySelector('#devices tr').seen === true"), true);

    // Grant with a chosen duration.
    ASSERT_TRUE(
        browser_->evaluate("document.getElementById('dur-aa:bb:cc:dd:ee:01').value = "
                           "'14400'"));
    // A redraw before the click (here for a new device) keeps the duration chosen.
    portal_testing::write_file(leases_, leases + "1700000000 aa:bb:cc:dd:ee:04 10.42.1.24 tv *\n");
    ASSERT_TRUE(browser_->evaluate("refresh()"));
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#devices tr').length === 4"));
    EXPECT_EQ(eval("document.getElementById('dur-aa:bb:cc:dd:ee:01').value"), "14400");
    ASSERT_TRUE(browser_->click(button("aa:bb:cc:dd:ee:01")));
    // There are two blanks after "to" because this device has no name to put between them. The
    // badge is awaited together with the line, since the row changes only when the table is drawn
    // again.
    EXPECT_TRUE(browser_->wait_for(
        "document.getElementById('status').textContent === 'Access granted to  for 14400s' && " +
        cells("aa:bb:cc:dd:ee:01") + "[3] === '\u2713 Active'"))
        << eval("document.getElementById('status').textContent");
    auto passes = runner_.run(service_->active_passes());
    // One pass from the set-up and one from the click. The new one must last the 14400 s chosen,
    // not the 1800 s the list starts with.
    ASSERT_EQ(passes.size(), 2u);
    EXPECT_EQ(passes[0].mac, "aa:bb:cc:dd:ee:01");
    EXPECT_EQ(passes[0].expires_at - passes[0].granted_at, 14400u);

    // Revoke.
    ASSERT_TRUE(browser_->click(button("aa:bb:cc:dd:ee:03")));
    // The line, the badge and the remaining time must all have changed for this to hold, so a page
    // that only reports success without updating the row does not pass.
    EXPECT_TRUE(
        browser_->wait_for("document.getElementById('status').textContent === 'Access revoked for "
                           "aa:bb:cc:dd:ee:03' && " +
                           cells("aa:bb:cc:dd:ee:03") + "[3] === '\u2717 Blocked' && " +
                           cells("aa:bb:cc:dd:ee:03") + "[4] === '\u2014'"))
        << eval("document.getElementById('status').textContent") << " "
        << eval(cells("aa:bb:cc:dd:ee:03"));

    // A double click on Grant grants once.
    ASSERT_TRUE(browser_->click(button("aa:bb:cc:dd:ee:02"), 2));
    EXPECT_TRUE(browser_->wait_for(cells("aa:bb:cc:dd:ee:02") + "[3] === '\u2713 Active'"));
    // So does a second click after the periodic redraw, while the first grant is still on its
    // way: the redraw must not bring back a Grant button that sends a second one.
    programs_.hold("iptables", "aa:bb:cc:dd:ee:03");
    ASSERT_TRUE(browser_->click(button("aa:bb:cc:dd:ee:03")));
    auto held = [this] {
        const auto calls = programs_.calls("iptables");
        return std::any_of(calls.begin(), calls.end(), [](const std::string& call) {
            return call.find("aa:bb:cc:dd:ee:03") != std::string::npos;
        });
    };
    ASSERT_TRUE(testing::eventually(held));
    ASSERT_TRUE(browser_->evaluate("refresh()"));
    ASSERT_TRUE(browser_->click(button("aa:bb:cc:dd:ee:03")));
    programs_.release();
    EXPECT_TRUE(browser_->wait_for(cells("aa:bb:cc:dd:ee:03") + "[3] === '\u2713 Active'"));
    EXPECT_TRUE(browser_->wait_for(button("aa:bb:cc:dd:ee:03") + ".disabled === false"))
        << "the redraw after the grant gives the row a button that works";
    // A revoke queues behind any grant still in progress, so all grants are counted below.
    auto revoked = runner_.run(service_->revoke_pass("aa:bb:cc:dd:ee:0f"));
    EXPECT_TRUE(revoked);
    for (const std::string mac : {"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:03"}) {
        const auto messages = logs.messages();
        // A grant logs this line once, so the count is the number of grants the service began: one
        // for the double click, and one for the two clicks around the redraw.
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "Captive Portal: Granting access to MAC " + mac),
                  1)
            << mac;
    }
    EXPECT_EQ(eval("typeof pwned"), "undefined");
}

std::string status_is(const std::string& text) {
    // Writing the text as JSON gives a quoted JavaScript string with its line breaks escaped,
    // which the error texts ending in one need.
    return "document.getElementById('status').textContent === " + nlohmann::json(text).dump();
}

// The first device has a MAC of five bytes, which the page lists but a grant refuses. For the
// other two the firewall command fails, once on a grant and once on a revoke, and the page must
// show that error and leave the row as it was.
TEST_F(PagesInChromium, ARefusedGrantOrRevokeShowsItsErrorNotSuccess) {
    portal_testing::write_file(leases_,
                               "1700000000 aa:bb:cc:dd:ee 10.42.1.20 broken *\n"
                               "1700000000 aa:bb:cc:dd:ee:01 10.42.1.21 * *\n"
                               "1700000000 aa:bb:cc:dd:ee:03 10.42.1.23 laptop *\n");
    auto granted =
        runner_.run(service_->grant_pass("aa:bb:cc:dd:ee:03", "10.42.1.23", "laptop", 7200));
    ASSERT_TRUE(granted);
    programs_.answer("iptables", "-C ", 1);  // the new rules are not there yet
    programs_.answer("iptables", "-I vesk-hotspot 3", 1, "iptables: Index of insertion too big.");
    // Deleting the rule fails, so the revoke is refused and the pass has to stay: the badge
    // expected for this device is still Active.
    programs_.answer("iptables", "-D vesk-hotspot -m mac --mac-source aa:bb:cc:dd:ee:03", 4,
                     "iptables: Resource temporarily unavailable.");
    config_.admin_port = 0;
    std::atomic<std::uint16_t> bound = 0;
    HttpServerOptions options = admin_server_options();
    options.on_listening = [&bound](std::uint16_t p) { bound = p; };
    runner_.start(
        portal_testing::serve_until(start_admin_server(config_, service_, options), token_));
    ASSERT_TRUE(testing::eventually([&bound] { return bound != 0; }));
    ASSERT_TRUE(browser_->navigate("http://127.0.0.1:" + std::to_string(bound) + "/"));
    ASSERT_TRUE(browser_->wait_for("document.querySelectorAll('#devices tr').length === 3"));

    struct Case {
        std::string mac;
        std::string status;  // the line shown, and the row's state after it
        std::string badge;
    };
    const Case cases[] = {
        {"aa:bb:cc:dd:ee", "Error: invalid mac", "\u2717 Blocked"},
        {"aa:bb:cc:dd:ee:01", "Error: iptables: Index of insertion too big.\n", "\u2717 Blocked"},
        {"aa:bb:cc:dd:ee:03", "Error: iptables: Resource temporarily unavailable.\n",
         "\u2713 Active"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        // The same button grants for the first two devices, which are blocked, and revokes for the
        // third, which has a pass.
        ASSERT_TRUE(browser_->click(button(c.mac)));
        // The button is enabled again once the table is drawn after the answer: no redraw
        // is then on its way to take the next click's press and release apart.
        EXPECT_TRUE(browser_->wait_for(status_is(c.status) + " && " + cells(c.mac) +
                                       "[3] === " + nlohmann::json(c.badge).dump() + " && " +
                                       button(c.mac) + ".disabled === false"))
            << eval("document.getElementById('status').textContent");
        // Empties the line so that the next case can be satisfied only by the answer to its own
        // click.
        ASSERT_TRUE(browser_->evaluate("document.getElementById('status').textContent = ''"));
    }
    // What remains is the pass given at the start: the refused grants added none and the refused
    // revoke did not take it away.
    EXPECT_EQ(runner_.run(service_->active_passes()).size(), 1u);
}

}  // namespace
}  // namespace vesk::network
