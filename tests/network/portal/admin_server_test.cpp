#include "network/portal/admin_server.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/cancellation.h"
#include "core/runtime.h"
#include "hotspot_fixture.h"
#include "network/portal/captive_portal.h"
#include "support/background_runner.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using portal_testing::FakePrograms;
using vesk::testing::run_task;

const std::string identity = "00112233445566778899aabbccdd3f9a";

// Gives the full expected response, so a changed header, or a new header order, fails the tests
// that compare with it. Error bodies are expected through this helper too: the API reports them
// with status 200.
std::string json_answer(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// "@HOST" in `request` becomes 127.0.0.1 and `port`.
std::string with_host(std::string request, std::uint16_t port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (auto at = request.find("@HOST"); at != std::string::npos; at = request.find("@HOST")) {
        // 5 is the length of "@HOST".
        request.replace(at, 5, host);
    }
    return request;
}

const std::string not_found =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const std::string forbidden =
    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST(AdminBody, ExtractBodyTakesTheTextAfterTheFirstBlankLine) {
    struct Case {
        std::string request;
        std::string body;
    };
    // The second case has text after another blank line: the body stops there, and its leading
    // spaces are trimmed. The third needs the explicit length of 28 (15 for the request line, 4
    // for the blank line, 9 for the rest), because a plain literal would end at the first NUL;
    // NULs around the body are trimmed like spaces.
    const Case cases[] = {
        {"POST /api/grant HTTP/1.1\r\nHost: x\r\n\r\n{\"mac\":\"a\"}", "{\"mac\":\"a\"}"},
        {"POST / HTTP/1.1\r\n\r\n  {\"mac\":\"a\"}\r\n\r\ntrailing", "{\"mac\":\"a\"}"},
        {std::string("POST / HTTP/1.1\r\n\r\n\0\0 body \0", 28), "body"},
        {"POST / HTTP/1.1\nHost: x\n\n{\"mac\":\"a\"}", ""},  // no CRLF blank line
        {"POST / HTTP/1.1\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(extract_body(c.request), c.body);
    }
}

TEST(AdminBody, ExtractJsonStringReadsTheFirstQuotedValueAfterTheKey) {
    struct Case {
        std::string text;
        std::string value;
    };
    // When the key occurs twice the first one counts. A doubled colon is tolerated, a number or an
    // unclosed string gives an empty result, and "mace" does not match because the key is compared
    // with its closing quote.
    const Case cases[] = {
        {R"({"mac":"AA:BB"})", "AA:BB"}, {R"({ "mac" :  "aa" , "mac":"bb"})", "aa"},
        {R"({"mac"::"aa"})", "aa"},      {R"({"mac": 12})", ""},
        {R"({"mac":"unterminated)", ""}, {R"({"mac":"a\"b"})", "a\\"},  // escapes are not read
        {R"({"mace":"aa"})", ""},        {R"({"duration_secs":60})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(extract_json_string(c.text, "mac"), c.value);
    }
}

TEST(AdminBody, GrantDurationIsTheLeadingDigitsOrAnHour) {
    struct Case {
        std::string body;
        std::string mac;
        std::uint64_t duration;
    };
    // Digits must follow the colon, apart from spaces, so -5 and a quoted 7200 fall back to 3600,
    // while 1.5 stops at the point and gives 1. Zero is kept as zero, not replaced by the default.
    // The last two cases sit on either side of the 64-bit limit: the largest value is kept, and
    // one more does not fit and gives 3600. Letters in the address come out in lower case.
    const Case cases[] = {
        {R"({"mac":"AA:BB:CC:DD:EE:FF"})", "aa:bb:cc:dd:ee:ff", 3600},
        {R"({"mac":"aa:bb:cc:dd:ee:ff","duration_secs":86400})", "aa:bb:cc:dd:ee:ff", 86400},
        {R"({"duration_secs": 60})", "", 60},
        {R"({"duration_secs":-5})", "", 3600},
        {R"({"duration_secs":"7200"})", "", 3600},
        {R"({"duration_secs":abc})", "", 3600},
        {R"({"duration_secs":1.5})", "", 1},
        {R"({"duration_secs":0})", "", 0},
        {R"({"duration_secs":18446744073709551615})", "", 18446744073709551615u},
        {R"({"duration_secs":18446744073709551616})", "", 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto wanted = parse_grant_body(c.body);
        EXPECT_EQ(wanted.mac, c.mac);
        EXPECT_EQ(wanted.duration_secs, c.duration);
    }
}

TEST(AdminJson, RemainingDisplayRoundsDownToTwoUnits) {
    struct Case {
        std::int64_t remaining;
        std::string display;
    };
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds; the two largest units are shown and the 5
    // seconds are dropped. A zero second unit is still printed, as in "1h 0m", and zero or
    // negative time is "expired".
    const Case cases[] = {
        {3725, "1h 2m"}, {3600, "1h 0m"}, {3599, "59m 59s"}, {125, "2m 5s"},   {60, "1m 0s"},
        {42, "42s"},     {1, "1s"},       {0, "expired"},    {-30, "expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remaining);
        EXPECT_EQ(remaining_display(c.remaining), c.display);
    }
}

TEST(AdminJson, BodiesFollowTheTemplatesWithTextsEscaped) {
    EXPECT_EQ(json_escape("a\"b\\c\nd\te\x01"), "a\\\"b\\\\c\\nd\\te\\u0001");
    EXPECT_EQ(
        device_json({"aa:bb:cc:dd:ee:ff", "10.42.1.23", "ph\"one", true}),
        R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"10.42.1.23","hostname":"ph\"one","has_pass":true})");
    // The two times are 3725 seconds apart, matching the remaining time passed to pass_json. That
    // function takes the remaining seconds and their display as arguments, so the expected text
    // does not depend on the clock.
    AccessPass pass{"aa:bb:cc:dd:ee:ff", "unknown", "", 1700000000, 1700003725, {}, {}};
    EXPECT_EQ(pass_json(pass, 3725, "1h 2m"),
              R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"unknown","hostname":"","granted_at":1700000000,)"
              R"("expires_at":1700003725,"remaining_secs":3725,"remaining_display":"1h 2m"})");
    // An ended pass whose rules could not be removed says why.
    pass.close_error = "iptables: stuck.\n";
    EXPECT_EQ(pass_json(pass, -5, "expired"),
              R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"unknown","hostname":"","granted_at":1700000000,)"
              R"("expires_at":1700003725,"remaining_secs":-5,"remaining_display":"expired",)"
              R"("close_error":"iptables: stuck.\n"})");
    // An active one whose rules a renewal could not put back says so too.
    pass.close_error.clear();
    // With close_error cleared, only grant_error is expected: an empty error field is left out of
    // the object, not written as an empty string.
    pass.grant_error = "iptables-restore: line 3 failed\n";
    EXPECT_EQ(pass_json(pass, 3725, "1h 2m"),
              R"({"mac":"aa:bb:cc:dd:ee:ff","ip":"unknown","hostname":"","granted_at":1700000000,)"
              R"("expires_at":1700003725,"remaining_secs":3725,"remaining_display":"1h 2m",)"
              R"("grant_error":"iptables-restore: line 3 failed\n"})");
}

TEST(AdminAccess, OnlyTheLoopbackNamesOfThisPortAndItsOwnOriginGetThrough) {
    struct Case {
        std::string name;
        std::string request;
        bool allowed;
    };
    const Case cases[] = {
        {"loopback address", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8881\r\n\r\n", true},
        {"localhost in any case", "GET / HTTP/1.1\r\nhost:  LocalHost:8881 \r\n\r\n", true},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", false},
        {"nothing at all", "", false},
        {"another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8880\r\n\r\n", false},
        {"no port", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
        {"a rebound name", "GET / HTTP/1.1\r\nHost: evil.example:8881\r\n\r\n", false},
        {"two Hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8881\r\nHost: evil.example\r\n\r\n",
         false},
        {"a Host after the head is body text",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1:8881\r\n\r\nHost: evil.example\r\n", true},
        {"POST without Origin", "POST /api/revoke HTTP/1.1\r\nHost: 127.0.0.1:8881\r\n\r\n", true},
        {"POST from the page itself",
         "POST /api/revoke HTTP/1.1\r\nHost: localhost:8881\r\nOrigin: "
         "http://localhost:8881\r\n\r\n",
         true},
        {"POST from another site",
         "POST /api/revoke HTTP/1.1\r\nHost: 127.0.0.1:8881\r\nOrigin: http://evil.example\r\n\r\n",
         false},
        {"POST from a sandboxed page",
         "POST /api/grant HTTP/1.1\r\nHost: 127.0.0.1:8881\r\nOrigin: null\r\n\r\n", false},
        {"GET with a foreign Origin cannot change anything",
         "GET /api/devices HTTP/1.1\r\nHost: 127.0.0.1:8881\r\nOrigin: http://evil.example\r\n\r\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(admin_request_allowed(c.request, 8881), c.allowed);
    }
}

TEST(AdminPage, ShowsTheEscapedSsidAndSetsEveryValueAsText) {
    const std::string page = admin_page_html("Vesk-3F9A");
    EXPECT_NE(page.find("<title>Vesk Hotspot Admin \u2014 Vesk-3F9A</title>"), std::string::npos);
    EXPECT_NE(page.find("\U0001F512 Hotspot Admin \u2014 Vesk-3F9A"), std::string::npos);
    EXPECT_NE(page.find("Connected devices and access control \u2014 localhost only"),
              std::string::npos);
    // Host names are chosen by the connecting devices. Assigning them through innerHTML would let
    // a device put markup into the owner's page, so the word must not occur in the page at all.
    EXPECT_EQ(page.find("innerHTML"), std::string::npos);
    // This name tries to close the title element and start a script. Searching for the tag
    // together with x() keeps a script element belonging to the page from failing the check.
    const std::string hostile = admin_page_html("</title><script>x()</script>-0000");
    EXPECT_EQ(hostile.find("<script>x()"), std::string::npos);
    EXPECT_NE(hostile.find("&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;-0000"),
              std::string::npos);
}

// Requests against a live admin server whose service uses stand-in programs.
class AdminServer : public ::testing::Test {
protected:
    void SetUp() override {
        auto options = programs_.options();
        // The first lease has an upper-case address and a quote in its host name, to exercise
        // lower-casing and JSON escaping. The second has "*" for its host name, which the API
        // lists as an empty string.
        portal_testing::write_file(options.paths.leases,
                                   "1700000000 AA:BB:CC:DD:EE:FF 10.42.1.23 ph\"one *\n"
                                   "1700000000 11:22:33:44:55:66 10.42.1.25 * *\n");
        service_ = std::make_shared<CaptivePortalService>(CaptivePortalConfig{}, identity, options);
        // Grants wait for the firewall set-up.
        ASSERT_TRUE(runner_.run(service_->start()));
        // Starting the service runs commands of its own. Without clearing them here, the tests
        // that expect no calls at all would fail.
        programs_.forget_calls();
    }

    // Sends each (name, request) in turn; "@HOST" in a request becomes 127.0.0.1 and the port.
    std::map<std::string, std::string> run(
        std::vector<std::pair<std::string, std::string>> requests);

    FakePrograms programs_;
    std::shared_ptr<CaptivePortalService> service_;
    testing::BackgroundRunner runner_;  // where the service's sweep runs
};

// Starts the admin API on a port of its own, serving until `token` is cancelled; its port.
asio::awaitable<std::uint16_t> serve_admin(std::shared_ptr<CaptivePortalService> service,
                                           core::CancellationToken token,
                                           HttpServerOptions options = admin_server_options()) {
    CaptivePortalConfig config;
    // Port 0 lets the system pick a free port, so tests do not collide with each other or with a
    // running server. The number actually bound is known only through on_listening.
    config.admin_port = 0;
    // The port is shared because the callback is stored in the server's options and can outlive
    // this coroutine's frame. Zero stands for "not bound yet", which works since a bound port is
    // never 0.
    auto port = std::make_shared<std::uint16_t>(0);
    options.on_listening = [port](std::uint16_t bound) { *port = bound; };
    auto executor = co_await asio::this_coro::executor;
    core::spawn(executor, "admin under test",
                portal_testing::serve_until(start_admin_server(config, service, options), token));
    auto port_known = [port] { return *port != 0; };
    auto ready = co_await portal_testing::eventually(port_known);
    // EXPECT is used because ASSERT expands to a plain return statement, which a coroutine cannot
    // contain. After a failure the session therefore goes on with port 0.
    EXPECT_TRUE(ready);
    co_return *port;
}

// Sends the requests one after another and waits for each answer, so a later request sees the
// effects of the earlier ones. The answers pointer must stay valid until the session ends, which
// holds because run() waits for it.
asio::awaitable<void> admin_session(std::shared_ptr<CaptivePortalService> service,
                                    std::vector<std::pair<std::string, std::string>> requests,
                                    std::map<std::string, std::string>* answers) {
    core::CancellationToken token;
    const std::uint16_t port = co_await serve_admin(service, token);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (auto& [name, request] : requests) {
        request = with_host(request, port);
        // For a name that starts with "curl" the request is only a path, and the URL is built from
        // it. Other entries are complete HTTP texts.
        if (name.rfind("curl", 0) == 0) {
            const std::string url = "http://" + host + request;
            auto fetch = [url] { return portal_testing::curl({url}); };
            // The server runs on this coroutine's executor, so waiting for curl directly here
            // could hold up the very server that curl is waiting for.
            auto answer = co_await core::run_blocking(fetch);
            (*answers)[name] = std::move(answer);
        } else {
            auto answer = co_await portal_testing::exchange(port, request);
            (*answers)[name] = std::move(answer);
        }
    }
    token.cancel();
}

std::map<std::string, std::string> AdminServer::run(
    std::vector<std::pair<std::string, std::string>> requests) {
    // Answers are keyed by request name, so names within one run must differ: a repeated name
    // would overwrite the earlier answer.
    std::map<std::string, std::string> answers;
    run_task(admin_session(service_, std::move(requests), &answers));
    return answers;
}

// Content-Length is counted before with_host fills in the address, so "@HOST" may appear in the
// headers but not in the body.
std::string post(const std::string& path, const std::string& body) {
    return "POST " + path +
           " HTTP/1.1\r\nHost: @HOST\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string& path, const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: @HOST\r\n\r\n";
}

TEST_F(AdminServer, ListsGrantsAndRevokes) {
    testing::LogCapture logs;
    // The order is part of the test: the lists are read empty first, then after two grants, and
    // the revokes come last.
    auto answers = run({
        {"page", get("/")},
        {"devices", get("/api/devices")},
        {"no passes", get("/api/passes")},
        {"grant leased", post("/api/grant", R"({"mac":"AA:BB:CC:DD:EE:FF"})")},
        {"grant unleased",
         post("/api/grant", R"({"mac":"00:00:5e:00:53:01","duration_secs":3725})")},
        {"devices with a pass", get("/api/devices")},
        {"curl passes", "/api/passes"},
        {"revoke", post("/api/revoke", R"({"mac":"AA:BB:CC:DD:EE:FF"})")},
        {"revoke without a pass", post("/api/revoke", R"({"mac":"02:00:00:00:00:09"})")},
    });
    const std::string page = service_->admin_html();
    EXPECT_EQ(answers["page"],
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    EXPECT_EQ(
        answers["devices"],
        json_answer(
            R"([{"mac":"aa:bb:cc:dd:ee:ff","ip":"10.42.1.23","hostname":"ph\"one","has_pass":false},)"
            R"({"mac":"11:22:33:44:55:66","ip":"10.42.1.25","hostname":"","has_pass":false}])"));
    EXPECT_EQ(answers["no passes"], json_answer("[]"));
    EXPECT_EQ(
        answers["grant leased"],
        json_answer(
            R"({"message":"Access granted to ph\"one for 3600s","mac":"aa:bb:cc:dd:ee:ff"})"));
    // An address without a lease can still be granted access. It has no host name, which leaves
    // two spaces in the message.
    EXPECT_EQ(
        answers["grant unleased"],
        json_answer(R"({"message":"Access granted to  for 3725s","mac":"00:00:5e:00:53:01"})"));
    EXPECT_NE(answers["devices with a pass"].find(R"("hostname":"ph\"one","has_pass":true})"),
              std::string::npos);
    const std::string& passes = answers["curl passes"];
    // Searching backwards from position 0 is a prefix test. The pass without a lease is listed
    // first although it was granted second.
    EXPECT_EQ(passes.rfind(R"([{"mac":"00:00:5e:00:53:01","ip":"unknown","hostname":"",)", 0), 0u)
        << passes;
    // The display stays "1h 2m" from 3725 down to 3720 seconds, so up to five seconds may pass
    // between the grant and this listing.
    EXPECT_NE(
        passes.find(R"("remaining_display":"1h 2m"},{"mac":"aa:bb:cc:dd:ee:ff","ip":"10.42.1.23")"),
        std::string::npos)
        << passes;
    EXPECT_EQ(answers["revoke"],
              json_answer(R"({"message":"Access revoked for aa:bb:cc:dd:ee:ff"})"));
    // Revoking an address that holds no pass is answered as a success, not as an error.
    EXPECT_EQ(answers["revoke without a pass"],
              json_answer(R"({"message":"Access revoked for 02:00:00:00:00:09"})"));
    // The log line shows the configured port, which is 0 here, not the one the system picked.
    EXPECT_TRUE(
        logs.contains("Captive Portal: Admin panel listening on 127.0.0.1:0 (localhost only)"));
}

TEST_F(AdminServer, AnswersNotFoundForEverythingOffItsRoutes) {
    // Routes match on the exact method and the whole target, so a query string or a trailing slash
    // is enough to miss one. All of these carry a valid Host; otherwise they would be answered
    // with 403 instead.
    auto answers = run({
        {"query string", get("/api/devices?all=1")},
        {"trailing slash", get("/api/devices/")},
        {"HEAD", get("/", "HEAD")},
        {"lower-case method", get("/", "get")},
        {"POST to the page", post("/", "{}")},
        {"GET of an action", get("/api/grant")},
        {"unknown path", get("/admin")},
    });
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer, not_found);
    }
}

TEST_F(AdminServer, RefusesForeignHostsAndOriginsBeforeTouchingAnything) {
    testing::LogCapture logs;
    // The cross-site grant has a correct Host and a valid address, so the foreign Origin is the
    // only reason left to refuse it.
    auto answers = run({
        {"rebound name", "GET /api/devices HTTP/1.1\r\nHost: evil.example:8881\r\n\r\n"},
        {"no head at all", ""},
        {"cross-site grant",
         "POST /api/grant HTTP/1.1\r\nHost: @HOST\r\nOrigin: http://evil.example\r\n\r\n"
         R"({"mac":"aa:bb:cc:dd:ee:ff"})"},
    });
    for (const auto& [name, answer] : answers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer, forbidden);
    }
    EXPECT_TRUE(programs_.all_calls().empty());
    EXPECT_FALSE(logs.contains("Granting access"));
}

TEST_F(AdminServer, ValidatesTheMacBeforeAnyCommandOrLogLine) {
    testing::LogCapture logs;
    // Passed on unchecked, "--flush" would reach iptables as an option, and the text after the
    // full address would add arguments to the rule. A body without the key and an empty body both
    // count as a missing address, not an invalid one.
    auto answers = run({
        {"missing", post("/api/grant", R"({"duration_secs":60})")},
        {"empty body", post("/api/grant", "")},
        {"missing on revoke", post("/api/revoke", R"({"max":"aa"})")},
        {"option injection", post("/api/grant", R"({"mac":"--flush"})")},
        {"trailing words", post("/api/grant", R"({"mac":"aa:bb:cc:dd:ee:ff -j DROP"})")},
        {"short", post("/api/revoke", R"({"mac":"aa:bb:cc:dd:ee"})")},
    });
    const std::string missing = json_answer(R"({"error":"missing mac"})");
    const std::string invalid = json_answer(R"({"error":"invalid mac"})");
    EXPECT_EQ(answers["missing"], missing);
    EXPECT_EQ(answers["empty body"], missing);
    EXPECT_EQ(answers["missing on revoke"], missing);
    EXPECT_EQ(answers["option injection"], invalid);
    EXPECT_EQ(answers["trailing words"], invalid);
    EXPECT_EQ(answers["short"], invalid);
    EXPECT_TRUE(programs_.all_calls().empty());
    // Refused text must not reach the log either, so each captured message is searched for it.
    for (const auto& message : logs.messages()) {
        EXPECT_EQ(message.find("--flush"), std::string::npos) << message;
        EXPECT_EQ(message.find("-j DROP"), std::string::npos) << message;
    }
}

TEST_F(AdminServer, RefusedRuleReachesTheOwnerAsAnEscapedErrorBody) {
    // iptables -C asks whether a rule exists, and exit status 1 means it does not. The service
    // therefore goes on to insert the rule, and that insertion is what fails next.
    programs_.answer("iptables", "-C ", 1);
    programs_.answer("iptables", "-I vesk-hotspot", 1, "iptables: Index of insertion too big.");
    auto answers = run({
        {"grant", post("/api/grant", R"({"mac":"aa:bb:cc:dd:ee:ff"})")},
        {"passes", get("/api/passes")},
    });
    EXPECT_EQ(answers["grant"],
              json_answer(R"({"error":"iptables: Index of insertion too big.\n"})"));
    // A grant whose rule was refused leaves no pass behind.
    EXPECT_EQ(answers["passes"], json_answer("[]"));
}

TEST_F(AdminServer, ARevokeThatLeavesFlowsOpenSaysSo) {
    programs_.answer("conntrack", "-D", 1,
                     "conntrack v1.4.7 (conntrack-tools): Operation failed: Operation not "
                     "permitted");
    auto answers = run({
        {"grant", post("/api/grant", R"({"mac":"aa:bb:cc:dd:ee:ff"})")},
        {"revoke", post("/api/revoke", R"({"mac":"aa:bb:cc:dd:ee:ff"})")},
        {"passes", get("/api/passes")},
    });
    EXPECT_EQ(answers["revoke"],
              json_answer(R"({"message":"Access revoked for aa:bb:cc:dd:ee:ff, but its open )"
                          R"(connections could not be ended: conntrack -D --orig-src 10.42.1.23: )"
                          R"(conntrack v1.4.7 (conntrack-tools): Operation failed: Operation not )"
                          R"(permitted"})"));
    // Ended, and listed as still open until a sweep ends what it had open.
    EXPECT_NE(answers["passes"].find(
                  R"("remaining_display":"expired","close_error":"its open connections could )"
                  R"(not be ended: conntrack -D --orig-src 10.42.1.23: conntrack v1.4.7 )"
                  R"((conntrack-tools): Operation failed: Operation not permitted"}])"),
              std::string::npos)
        << answers["passes"];
}

// Results of crowd_session, filled in by the coroutine and checked by the test once it has ended.
struct Crowd {
    std::string passes_while_idle_held;
    std::string late_grant;
    std::chrono::steady_clock::duration late_grant_took{};
    std::string passes_while_busy;
    std::string first_grant;
};

// Stores the answer only when it is complete, so a non-empty string tells the waiting session that
// this request is done. The request is taken by value because the coroutine is spawned and
// outlives the caller's temporary; out must outlive it too.
asio::awaitable<void> grant_answer(std::uint16_t port, std::string request, std::string* out) {
    auto answer = co_await portal_testing::exchange(port, std::move(request));
    *out = std::move(answer);
}

asio::awaitable<void> crowd_session(std::shared_ptr<CaptivePortalService> service,
                                    FakePrograms* programs, Crowd* out) {
    HttpServerOptions options = admin_server_options();
    // Shortens the time limit so that the grant stuck behind another one gives up after about a
    // second.
    options.answer_limit = 1s;
    core::CancellationToken token;
    const std::uint16_t port = co_await serve_admin(service, token, options);
    auto executor = co_await asio::this_coro::executor;

    // Every client is this machine: more idle connections than the whole server holds
    // give way, and the owner's page gets its answers.
    std::vector<asio::ip::tcp::socket> idle;
    // Four more connections than the server holds are opened and send nothing. The vector keeps
    // them open until after the request for the passes has been answered.
    for (std::size_t i = 0; i < admin_server_options().max_connections + 4; ++i) {
        asio::ip::tcp::socket socket(executor);
        co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                      asio::use_awaitable);
        idle.push_back(std::move(socket));
    }
    auto passes = co_await portal_testing::exchange(port, with_host(get("/api/passes"), port));
    out->passes_while_idle_held = std::move(passes);
    idle.clear();

    // A grant whose firewall commands hang holds the changes; the next grant gives up at
    // its time limit with an answer that says so, while the page still gets its lists.
    core::spawn(
        executor, "first grant",
        grant_answer(port, with_host(post("/api/grant", R"({"mac":"aa:bb:cc:dd:ee:01"})"), port),
                     &out->first_grant));
    // The second grant may be sent only once the first has reached iptables. Sent earlier, it
    // could get its turn first and simply succeed.
    auto holding = [programs] { return !programs->calls("iptables").empty(); };
    auto held = co_await portal_testing::eventually(holding);
    EXPECT_TRUE(held);
    auto started = std::chrono::steady_clock::now();
    auto late = co_await portal_testing::exchange(
        port, with_host(post("/api/grant", R"({"mac":"aa:bb:cc:dd:ee:02"})"), port));
    out->late_grant = std::move(late);
    out->late_grant_took = std::chrono::steady_clock::now() - started;
    auto busy = co_await portal_testing::exchange(port, with_host(get("/api/passes"), port));
    out->passes_while_busy = std::move(busy);
    // Released only after the late grant and the busy listing have been answered, since both must
    // happen while the first grant is stuck.
    programs->release();
    auto answered = [out] { return !out->first_grant.empty(); };
    auto first_done = co_await portal_testing::eventually(answered);
    EXPECT_TRUE(first_done);
    token.cancel();
}

TEST_F(AdminServer, IdleLocalConnectionsAndAStuckChangeLeaveTheOwnerAnswers) {
    // Only commands naming the first address are held. The second grant's commands would run
    // freely, so their absence shows that it gave up before starting any.
    programs_.hold("iptables", "aa:bb:cc:dd:ee:01");
    Crowd crowd;
    run_task(crowd_session(service_, &programs_, &crowd));
    EXPECT_EQ(crowd.passes_while_idle_held, json_answer("[]"));
    EXPECT_EQ(crowd.late_grant,
              json_answer(R"x({"error":"gave up waiting for another firewall change (the )x"
                          R"x(request's time limit ran out)"})x"));
    // The limit is one second; 15 leaves room for a slow machine and still catches a grant that
    // waits far beyond it.
    EXPECT_LT(crowd.late_grant_took, 15s);
    // The first grant is still waiting for its commands at this point, and a pass is not listed
    // before they finish.
    EXPECT_EQ(crowd.passes_while_busy, json_answer("[]"));
    // This grant was held for longer than the one-second limit and still succeeds: the limit ends
    // a wait for another change, not a change already under way.
    EXPECT_EQ(crowd.first_grant, json_answer(R"({"message":"Access granted to  for 3600s",)"
                                             R"("mac":"aa:bb:cc:dd:ee:01"})"));
    EXPECT_FALSE(programs_.gave_up("iptables"));
    // Nothing of the grant that gave up was run.
    for (const auto& call : programs_.calls("iptables")) {
        EXPECT_EQ(call.find("aa:bb:cc:dd:ee:02"), std::string::npos) << call;
    }
}

const std::string no_room =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// A script that grants more at once than the server holds, while the first grant's firewall
// commands are slow: every request gets an answer.
asio::awaitable<void> grant_many(std::shared_ptr<CaptivePortalService> service,
                                 FakePrograms* programs, std::vector<std::string>* answers) {
    core::CancellationToken token;
    const std::uint16_t port = co_await serve_admin(service, token);
    auto executor = co_await asio::this_coro::executor;
    const std::size_t beyond = 4;
    const std::size_t total = admin_server_options().max_connections + beyond;
    // Sized once, before anything is spawned, because each grant keeps a pointer to its own
    // element. Growing the vector later would leave those pointers dangling.
    answers->assign(total, std::string());
    for (std::size_t i = 0; i < total; ++i) {
        // Doubled braces are literal ones, and the index becomes two hex digits: 10 gives
        // aa:bb:cc:dd:ee:0a. The address stays valid as long as there are at most 256 requests.
        const std::string body = fmt::format(R"({{"mac":"aa:bb:cc:dd:ee:{:02x}"}})", i);
        core::spawn(executor, "grant",
                    grant_answer(port, with_host(post("/api/grant", body), port), &(*answers)[i]));
    }
    // Those beyond the server's room are told so at once, while the others wait their turn.
    auto told = [answers, beyond] {
        return static_cast<std::size_t>(
                   std::count_if(answers->begin(), answers->end(),
                                 [](const std::string& a) { return !a.empty(); })) >= beyond;
    };
    // No grant can finish while the commands are held, so the answers that arrive before the
    // release are the refusals. Releasing earlier would free places and change how many requests
    // are turned away.
    EXPECT_TRUE(co_await portal_testing::eventually(told));
    programs->release();
    auto all = [answers] {
        return std::none_of(answers->begin(), answers->end(),
                            [](const std::string& a) { return a.empty(); });
    };
    // The grants take their turns one after another, so this wait gets a longer limit.
    EXPECT_TRUE(co_await portal_testing::eventually(all, std::chrono::seconds(60)));
    token.cancel();
}

TEST_F(AdminServer, ARequestBeyondItsRoomIsAnsweredUnavailable) {
    // The prefix is shared by every address grant_many builds, so whichever grant comes first is
    // held. Unlike idle connections, requests in progress do not give way to new ones.
    programs_.hold("iptables", "aa:bb:cc:dd:ee:");
    std::vector<std::string> answers;
    run_task(grant_many(service_, &programs_, &answers));
    std::size_t unavailable = 0;
    for (const auto& answer : answers) {
        if (answer == no_room) {
            ++unavailable;
            continue;
        }
        // Only the status and content type are compared. A grant that ran out of time while
        // waiting is also answered with 200 and an error body, and that counts as an answer here.
        EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", 0), 0u)
            << answer;
    }
    // Exactly the four requests sent beyond max_connections are refused. A higher count would mean
    // that the server turned away requests it had room for.
    EXPECT_EQ(unavailable, 4u);
}

}  // namespace
}  // namespace vesk::network
