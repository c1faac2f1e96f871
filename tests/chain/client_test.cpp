/*
 * Tests the chain bridge against mock nodes: connecting, following redirects, checking
 * certificates and querying stakes. Each test gives a MockChainNode a handler, runs a coroutine to
 * its end with run_task, then checks the outcome, the node's counters and the captured log.
 * Handlers are layered, with funded_chain() as the base and except() replacing the answer to one
 * method. Options start from quick(), and a test shortens just the limit it wants to see run out.
 * Connection failures pass through expect_failure() and connect_outcome(), while most stake
 * results come from stakes_of() and are compared as text by describe(). A LogCapture has to exist
 * before the action whose lines it should hold.
 */
#include "chain/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chain/json_rpc.h"
#include "chain/metadata.h"
#include "chain/ss58.h"
#include "core/bytes.h"
#include "core/log.h"
#include "metadata_builder.h"
#include "mock_chain_node.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::chain {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = ChainClientError::Kind;
using nlohmann::json;
using testing::MockChainNode;
using testing::Reply;
using vesk::testing::LogCapture;
using vesk::testing::run_task;

// In raw units. The stake tests spell this value, and the value one below it, as decimal text, so
// changing it means changing those literals too.
constexpr core::u128 minimum_stake = 1'000'000'000'000;
const std::string alice = "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY";
const std::string bob = "5FHneW46xGXgs5mUiveU4sbTyGBzmstUspZC92UhjJM694ty";
// Has no entry in funded_chain(), so a query for it takes the path for an account that does not
// exist.
const std::string charlie = "5FLSigC9HGRKVhB9FiEo4Y3koPsNmBmLJbpXg2mp1hXcS59Y";
// Has an entry of a single zero byte: the account is present, but its record cannot be decoded.
const std::string dave = "5DAAnrj7VHTznn2AWBemMuyBwZWs6FNFjdyVXUeYum3PTXFy";

// Limits short enough for tests and long enough for a loaded machine; a test that waits for
// one to run out shortens that one.
BridgeOptions quick() {
    // The limit for a whole stake query is twice that for one request, so a single unanswered
    // request reaches its own limit first.
    BridgeOptions o;
    o.client.connect_timeout = 2s;
    o.client.handshake_timeout = 2s;
    o.client.request_timeout = 2s;
    o.stake_query_timeout = 4s;
    return o;
}

// Shortens the request limit alone. A silent node then fails a request after 300 ms, well before
// the 4 s limit of the whole stake query.
BridgeOptions short_requests() {
    auto o = quick();
    o.client.request_timeout = 300ms;
    return o;
}

// Hex without a "0x" prefix, as the map in funded_chain() uses it; a comparison with a request
// parameter has to add the prefix. The wallet must be a valid SS58 address, because the decoded
// results are dereferenced unchecked.
std::string key_hex(const std::string& wallet) {
    auto metadata = RuntimeMetadata::parse(testing::polkadot_like_metadata().bytes);
    auto key = account_storage_key(*metadata, *decode_ss58(wallet));
    return core::to_hex(*key);
}

// A chain whose System.Account holds Alice at the minimum stake and Bob one unit below.
testing::Handler funded_chain() {
    // Charlie is left out on purpose, and Dave's "00" is a record that exists but does not decode.
    return testing::substrate_handler(
        testing::polkadot_like_metadata().bytes,
        {{key_hex(alice), core::to_hex(testing::account_info(minimum_stake))},
         {key_hex(bob), core::to_hex(testing::account_info(minimum_stake - 1))},
         {key_hex(dave), "00"}});
}

// A handler that answers `method` with `reply` and everything else as `base` does.
testing::Handler except(testing::Handler base, std::string method, Reply reply) {
    // Captures copies, since the handler outlives this call's arguments. The replaced method gets
    // the same reply each time, whatever its parameters.
    return [base, method, reply](const std::string& m, const json& params) {
        return m == method ? reply : base(m, params);
    };
}

// Returns the error, or nullopt when the connection succeeded. The arguments are taken by value so
// that they live in the coroutine frame across the suspensions.
asio::awaitable<std::optional<ChainClientError>> connect_outcome(std::string url,
                                                                 BridgeOptions options) {
    auto bridge = co_await SubstrateBridge::connect(std::move(url), options);
    if (!bridge) co_return bridge.error();
    EXPECT_TRUE((*bridge)->is_connected());
    co_return std::nullopt;
}

// An empty result means success, so EXPECT_FALSE(try_connect(url)) asserts that the connection was
// made.
std::optional<ChainClientError> try_connect(std::string url, BridgeOptions options = quick()) {
    return run_task(connect_outcome(std::move(url), options));
}

// `text` need only occur somewhere in the message. The ASSERT leaves this helper alone, so the
// calling test goes on to its next check after a failure here.
void expect_failure(const std::string& url, Kind kind, std::string_view text,
                    BridgeOptions options = quick()) {
    auto failed = try_connect(url, options);
    ASSERT_TRUE(failed) << url << " connected";
    EXPECT_EQ(failed->kind(), kind) << failed->message();
    EXPECT_NE(failed->message().find(text), std::string::npos) << failed->message();
}

using Stake = Result<StakeBalance, core::VeskError>;

// Asks for the wallets one after another over a single connection, so the results keep the order
// of `wallets` and a failed query does not stop the later ones.
asio::awaitable<std::vector<Stake>> stakes_of(std::string url, BridgeOptions options,
                                              std::vector<std::string> wallets) {
    auto bridge = co_await SubstrateBridge::connect(std::move(url), options);
    // Throws because the ASSERT macros contain a plain return, which a coroutine does not allow.
    if (!bridge) throw std::runtime_error(bridge.error().message());
    std::vector<Stake> out;
    for (const auto& wallet : wallets) {
        auto stake = co_await (*bridge)->query_stake(wallet);
        out.push_back(stake);
    }
    co_return out;
}

// Keeps two kinds of zero apart: "0" is an answer from the chain, while "0 (read failed)" is the
// fallback after a storage read that failed. Errors become their message, so one string comparison
// covers all three outcomes.
std::string describe(const Stake& stake) {
    if (!stake) return stake.error().message();
    return core::to_string(stake->raw) + (stake->answered ? "" : " (read failed)");
}

TEST(SubstrateBridge, ConnectsAndLoadsTheRuntime) {
    MockChainNode node(funded_chain());
    LogCapture log;
    // Covers a numeric host and a name, both reaching the same node.
    for (const std::string& url :
         {node.url(), "ws://localhost:" + std::to_string(node.port()) + "/"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(try_connect(url));
    }
    // Two successful connections should make two sockets, and load the runtime version and the
    // metadata once each. A higher count would mean a retry or a repeated load.
    EXPECT_EQ(node.connections(), 2);
    auto calls = node.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "state_getRuntimeVersion"), 2);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "state_getMetadata"), 2);
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO vesk_node::chain::client: Connecting to The Vesk Substrate L1 at: " +
                            node.url()),
              lines.end());
    EXPECT_TRUE(log.contains("Successfully connected to Substrate L1."));
}

TEST(SubstrateBridge, SendsUrlCredentialsButNeverLogsThem) {
    MockChainNode node(funded_chain());
    LogCapture log;
    auto port = std::to_string(node.port());
    EXPECT_FALSE(try_connect("ws://alice:s3cret@127.0.0.1:" + port + "/rpc?token=t0ken#frag"));
    EXPECT_EQ(node.last_authorization(), "Basic YWxpY2U6czNjcmV0");
    // The path and query are sent to the node, but the fragment is not, as it has meaning to the
    // client alone. The log line checked next must stop at the path.
    EXPECT_EQ(node.last_target(), "/rpc?token=t0ken");
    EXPECT_TRUE(
        log.contains("Connecting to The Vesk Substrate L1 at: ws://127.0.0.1:" + port + "/rpc"));
    // Looks through all captured lines, not just the connecting message, so a secret that slips
    // into another log line fails the test as well.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("t0ken"), std::string::npos) << line;
        EXPECT_EQ(line.find("frag"), std::string::npos) << line;
    }
}

TEST(SubstrateBridge, RefusesBadEndpointsWithoutConnecting) {
    MockChainNode node(funded_chain());
    auto port = std::to_string(node.port());
    expect_failure("ws://192.0.2.1:9944", Kind::InsecureUrl, "Insecure URL ws://192.0.2.1:9944");
    expect_failure("", Kind::InvalidUrl, "Invalid URL");
    // This URL points at the running node, so the zero connection count below shows that the
    // scheme was refused before anything was dialled.
    expect_failure("https://127.0.0.1:" + port, Kind::UnsupportedScheme,
                   "Unsupported URL scheme 'https'");
    EXPECT_EQ(node.connections(), 0);
}

TEST(SubstrateBridge, ConnectionFailuresNameTheirCause) {
    // A port that nothing listens on.
    int closed_port;
    {
        // Takes a port from a live node and frees it at the end of the block. Connecting there is
        // refused at once, which gives Connect and not ConnectTimeout.
        MockChainNode gone(funded_chain());
        closed_port = gone.port();
    }
    expect_failure("ws://127.0.0.1:" + std::to_string(closed_port), Kind::Connect,
                   "Failed to connect to 127.0.0.1");

    // The next three nodes fail the same metadata request in different ways: an error reply gives
    // Rpc, a result that does not decode gives Protocol, and no reply gives RequestTimeout.
    MockChainNode failing(
        except(funded_chain(), "state_getMetadata", Reply::error(-32000, "no state")));
    expect_failure(failing.url(), Kind::Rpc,
                   "Failed to load the runtime metadata: RPC error -32000: no state");

    MockChainNode garbled(
        except(funded_chain(), "state_getMetadata", Reply::result("0x6d65746114ff")));
    expect_failure(garbled.url(), Kind::Protocol, "Failed to decode the runtime metadata");

    MockChainNode silent_metadata(except(funded_chain(), "state_getMetadata", Reply::silent()));
    expect_failure(
        silent_metadata.url(), Kind::RequestTimeout,
        "Failed to load the runtime metadata: Request state_getMetadata timed out after 300ms",
        short_requests());

    // This node accepts the TCP connection and then says nothing, so the handshake limit is the
    // one that runs out. It alone is shortened.
    MockChainNode mute(funded_chain());
    mute.stay_silent_before_upgrade();
    auto short_handshake = quick();
    short_handshake.client.handshake_timeout = 300ms;
    expect_failure(mute.url(), Kind::Handshake, "WebSocket handshake with " + mute.url(),
                   short_handshake);
}

// A listener whose accept queue is full, so that the kernel drops further connection attempts.
class FullListener {
public:
    // Binds to port 0 so that the kernel picks a free one, then reads the choice back into `addr`,
    // which the connects below reuse. If any of these calls fails, full_ stays false and the test
    // skips itself.
    FullListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), length) != 0 || ::listen(fd_, 0) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Nothing ever accepts, so finished connections pile up in the queue until one attempt
        // hangs. The loop stops at that attempt, or after 16 if the kernel keeps letting them
        // through.
        for (int i = 0; i < 16 && !full_; ++i) {
            int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            clients_.push_back(client);
            ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd p{client, POLLOUT, 0};
            // A connect that completes or fails makes the socket ready and poll returns 1. A
            // return of 0 after 200 ms means the attempt is still pending, which is the sign of a
            // full queue.
            full_ = ::poll(&p, 1, 200) == 0;
        }
    }
    ~FullListener() {
        for (int c : clients_) ::close(c);
        ::close(fd_);
    }
    bool full() const { return full_; }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
    bool full_ = false;
    // Kept open until the destructor, so that the queued connections go on occupying the accept
    // queue while the test runs.
    std::vector<int> clients_;
};

// The expected text carries the 300 ms limit, which shows that the shortened setting was applied.
// The 5 s bound is loose so that a loaded machine does not fail the test.
TEST(SubstrateBridge, GivesUpEachTcpAttemptAfterTheConnectLimit) {
    FullListener listener;
    if (!listener.full()) GTEST_SKIP() << "the kernel accepted every connection attempt";
    auto short_attempts = quick();
    short_attempts.client.connect_timeout = 300ms;
    auto started = std::chrono::steady_clock::now();
    expect_failure("ws://127.0.0.1:" + std::to_string(listener.port()), Kind::ConnectTimeout,
                   "timed out after 300ms", short_attempts);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(SubstrateBridge, ChecksEveryRedirectTargetAndLimitsTheirNumber) {
    MockChainNode target(funded_chain());
    MockChainNode to_public(funded_chain());
    to_public.redirect_to("ws://example.com:9944/");
    expect_failure(to_public.url(), Kind::InsecureUrl, "Insecure URL ws://example.com:9944/");

    // The redirect leads to a live node, so the zero connections to `target` show that the scheme
    // check comes before the dialling.
    MockChainNode to_http(funded_chain());
    to_http.redirect_to("http://127.0.0.1:" + std::to_string(target.port()) + "/");
    expect_failure(to_http.url(), Kind::UnsupportedScheme, "Unsupported URL scheme 'http'");
    EXPECT_EQ(target.connections(), 0);

    MockChainNode to_local(funded_chain());
    to_local.redirect_to(target.url("/node"));
    EXPECT_FALSE(try_connect(to_local.url()));
    EXPECT_EQ(target.upgrade_requests(), 1);
    EXPECT_EQ(target.last_target(), "/node");

    MockChainNode loop(funded_chain());
    loop.redirect_to("/again");  // relative to the current URL
    expect_failure(loop.url(), Kind::Redirect, "Too many redirects (more than 5)");
    // The first request plus the five redirects that are followed make 6 upgrade requests; the
    // redirect in the sixth answer is the one refused.
    EXPECT_EQ(loop.upgrade_requests(), 6);
    EXPECT_EQ(loop.last_target(), "/again");
}

// A name the resolver seam answers, so that names can resolve to loopback addresses offline.
struct FakeNames {
    // Maps a host to a list of answers, each of which is a list of addresses. Every host entered
    // needs at least one answer, because the resolver subtracts one from the list's size.
    std::map<std::string, std::vector<std::vector<std::string>>> answers;  // one per look-up
    // Shared, because the resolver is copied into the options. The test can still read the counts
    // that those copies made.
    std::shared_ptr<std::map<std::string, int>> looked_up =
        std::make_shared<std::map<std::string, int>>();

    HostResolver resolver() const {
        return [answers = answers, looked_up = looked_up](
                   const std::string& host,
                   const std::string&) -> Result<std::vector<std::string>, std::string> {
            auto found = answers.find(host);
            if (found == answers.end()) return unexpected(std::string("unknown name"));
            // The post-increment yields the number of earlier look-ups of this host.
            const int n = (*looked_up)[host]++;
            const auto& list = found->second;
            // The last answer repeats once the list is used up: with two answers, look-ups 0, 1
            // and 2 get the first, the second and the second again.
            return list[std::min<std::size_t>(static_cast<std::size_t>(n), list.size() - 1)];
        };
    }
};

// A remote chain endpoint redirecting to a name that resolves to this host: refused before any
// connection to the loopback service, which sees nothing (not even a TLS hello).
TEST(SubstrateBridge, ARedirectIsJudgedByTheAddressesItsTargetResolvesTo) {
    // One certificate names both hosts and is trusted below, so a failed TLS check cannot be what
    // stops the redirect.
    auto identity = testing::self_signed_identity("DNS:chain.example,DNS:rebind.example");
    MockChainNode remote(funded_chain(), identity);
    MockChainNode local_service(funded_chain(), identity);
    auto options = quick();
    options.client.extra_trusted_ca_pem = identity.certificate_pem;
    FakeNames names;
    names.answers["chain.example"] = {{"127.0.0.1"}};  // plays a remote host
    // The loopback address stands second, behind one that is not loopback, so a check of the first
    // address alone would let this redirect through.
    names.answers["rebind.example"] = {{"203.0.113.9", "127.0.0.1"}};
    options.client.resolve = names.resolver();
    const std::string remote_url = "wss://chain.example:" + std::to_string(remote.port()) + "/";
    remote.redirect_to("wss://rebind.example:" + std::to_string(local_service.port()) + "/");
    expect_failure(remote_url, Kind::Redirect, "moves from a remote host to a loopback one",
                   options);
    EXPECT_EQ(remote.upgrade_requests(), 1);
    EXPECT_EQ(local_service.connections(), 0);
}

// The connection goes to the addresses that were checked: a second look-up that would answer
// otherwise is never made.
TEST(SubstrateBridge, ConnectsToTheAddressesItChecked) {
    auto identity = testing::self_signed_identity("IP:127.0.0.1,DNS:localhost,DNS:next.example");
    MockChainNode first(funded_chain(), identity);
    MockChainNode next(funded_chain(), identity);
    auto options = quick();
    options.client.extra_trusted_ca_pem = identity.certificate_pem;
    FakeNames names;
    // Nothing listens on 127.0.0.3 at that port: only the first answer reaches the node.
    names.answers["localhost"] = {{"127.0.0.1"}};
    // A second look-up would return an address where the node cannot be reached, so connecting
    // again by name would fail the test.
    names.answers["next.example"] = {{"127.0.0.1"}, {"127.0.0.3"}};
    options.client.resolve = names.resolver();
    // Starting from localhost makes this a move between loopback hosts, so the rule against going
    // from a remote host to a loopback one does not apply.
    first.redirect_to("wss://next.example:" + std::to_string(next.port()) + "/node");
    auto failed = try_connect("wss://localhost:" + std::to_string(first.port()) + "/", options);
    EXPECT_FALSE(failed) << failed->message();
    EXPECT_EQ(next.last_target(), "/node");
    // One look-up serves both the check and the connection. The successful connect alone would not
    // show this, as an unused second look-up could go unnoticed.
    EXPECT_EQ((*names.looked_up)["next.example"], 1);
}

TEST(SubstrateBridge, ATlsEndpointCannotRedirectToPlainText) {
    MockChainNode plain(funded_chain());
    auto identity = testing::self_signed_identity("IP:127.0.0.1,DNS:localhost");
    MockChainNode secure(funded_chain(), identity);
    secure.redirect_to(plain.url("/node"));
    // With the certificate trusted and both ends on loopback, the step from TLS to plain text is
    // the only reason left to refuse.
    auto trusting = quick();
    trusting.client.extra_trusted_ca_pem = identity.certificate_pem;
    expect_failure(secure.url(), Kind::Redirect, "leaves TLS for plain text", trusting);
    EXPECT_EQ(secure.upgrade_requests(), 1);
    EXPECT_EQ(plain.connections(), 0);
}

TEST(SubstrateBridge, WssNeedsATrustedCertificateForTheHost) {
    auto identity = testing::self_signed_identity("IP:127.0.0.1,DNS:localhost");
    MockChainNode node(funded_chain(), identity);
    auto localhost = "wss://localhost:" + std::to_string(node.port()) + "/";

    // The certificate names this host correctly but nothing trusts it yet, so trust is the only
    // thing missing here.
    expect_failure(node.url(), Kind::Tls, "certificate verify failed");

    auto trusting = quick();
    trusting.client.extra_trusted_ca_pem = identity.certificate_pem;
    EXPECT_FALSE(try_connect(node.url(), trusting));
    EXPECT_FALSE(try_connect(localhost, trusting));

    // The opposite case: the certificate is trusted but names a different host, so the failure
    // comes from the name check.
    auto elsewhere = testing::self_signed_identity("DNS:chain.example");
    MockChainNode misnamed(funded_chain(), elsewhere);
    auto trusting_elsewhere = quick();
    trusting_elsewhere.client.extra_trusted_ca_pem = elsewhere.certificate_pem;
    expect_failure(misnamed.url(), Kind::Tls, "TLS handshake", trusting_elsewhere);
}

TEST(StakeQuery, ReadsTheFreeBalanceAtTheFinalizedHead) {
    MockChainNode node(funded_chain());
    LogCapture log;
    auto stakes =
        run_task(stakes_of(node.url(), quick(), {alice, bob, charlie, "not-an-address", dave}));
    ASSERT_EQ(stakes.size(), 5u);
    EXPECT_EQ(describe(stakes[0]), "1000000000000");
    EXPECT_EQ(describe(stakes[1]), "999999999999");
    EXPECT_EQ(describe(stakes[2]), "0");
    EXPECT_EQ(describe(stakes[3]), "chain RPC error: Invalid SS58 address: not-an-address");
    EXPECT_EQ(stakes[3].error().kind(), core::VeskError::Kind::ChainRpc);
    EXPECT_TRUE(describe(stakes[4]).starts_with("chain RPC error: Decode error: "))
        << describe(stakes[4]);

    auto messages = log.messages();
    auto has = [&](const std::string& m) {
        return std::find(messages.begin(), messages.end(), m) != messages.end();
    };
    EXPECT_TRUE(has("Querying $QUON stake for wallet: " + alice));
    EXPECT_TRUE(has("$QUON balance for " + alice + ": 1000000000000 (raw units)"));
    EXPECT_TRUE(has("$QUON balance for " + bob + ": 999999999999 (raw units)"));
    EXPECT_TRUE(has("No account found for wallet: " + charlie));
    // The address is decoded before the query is announced, so an invalid one never gets that log
    // line.
    EXPECT_FALSE(has("Querying $QUON stake for wallet: not-an-address"));
}

// A storage read that is refused or unanswered yields zero, marked as not answered, with a
// warning. A failed finalized head, a value that does not decode and the limit on the whole query
// are all errors.
TEST(StakeQuery, FailedReadsFollowTheirOwnRules) {
    struct Case {
        std::string_view name;
        std::string method;
        Reply reply;
        BridgeOptions options;
        std::string result;        // balance, or the error's display text
        std::string warning = {};  // expected warn line
    };
    auto slow_requests = quick();
    // Reverses the usual order of the limits: one request may take 5 s but the whole query only
    // 300 ms, so the outer limit has to fire first.
    slow_requests.client.request_timeout = 5s;
    slow_requests.stake_query_timeout = 300ms;
    const Case cases[] = {
        {"finalized head refused", "chain_getFinalizedHead", Reply::error(-32000, "busy"), quick(),
         "chain RPC error: Storage access failed: RPC error -32000: busy"},
        {"finalized head not a hash", "chain_getFinalizedHead", Reply::result(5), quick(),
         "chain RPC error: Storage access failed: the finalized head is not a block hash"},
        {"storage read refused", "state_getStorage", Reply::error(-32001, "pruned"), quick(),
         "0 (read failed)", "Stake query failed: RPC error -32001: pruned. Returning 0."},
        {"storage read unanswered", "state_getStorage", Reply::silent(), short_requests(),
         "0 (read failed)",
         "Stake query failed: Request state_getStorage timed out after 300ms. Returning 0."},
        {"storage value not hex", "state_getStorage", Reply::result("0xzz"), quick(),
         "chain RPC error: Decode error: the storage value is not hex"},
        {"whole query over its limit", "chain_getFinalizedHead", Reply::silent(), slow_requests,
         "chain RPC error: Stake query timed out after 300ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Connecting needs neither of the replaced methods, so each case gets past the connection
        // and fails inside the query.
        MockChainNode node(except(funded_chain(), c.method, c.reply));
        LogCapture log;
        auto stakes = run_task(stakes_of(node.url(), c.options, {alice}));
        EXPECT_EQ(describe(stakes.at(0)), c.result);
        // Cases without a warning skip this check; they do not assert that nothing was logged.
        if (!c.warning.empty()) {
            auto lines = log.lines();
            EXPECT_NE(std::find(lines.begin(), lines.end(),
                                "WARN vesk_node::chain::client: " + c.warning),
                      lines.end());
        }
    }
}

// Owns the node so that it can destroy it between connecting and querying, while the bridge is
// still alive.
asio::awaitable<Stake> stake_after_loss(std::unique_ptr<MockChainNode> node) {
    auto bridge = co_await SubstrateBridge::connect(node->url(), quick());
    if (!bridge) throw std::runtime_error(bridge.error().message());
    node.reset();  // the chain node goes away; the bridge never reconnects
    auto stake = co_await (*bridge)->query_stake(alice);
    co_return stake;
}

TEST(StakeQuery, FailsOnceTheConnectionIsLost) {
    auto stake = run_task(stake_after_loss(std::make_unique<MockChainNode>(funded_chain())));
    ASSERT_FALSE(stake);
    // The finalized head is requested first, so a lost connection shows up there as an error and
    // not as the zero that a failed storage read gives.
    EXPECT_TRUE(
        stake.error().message().starts_with("chain RPC error: Storage access failed: Connection"))
        << stake.error().message();
}

TEST(StakeQuery, DisconnectedBridgeFailsAtOnce) {
    LogCapture log;
    auto bridge = SubstrateBridge::disconnected();
    EXPECT_FALSE(bridge->is_connected());
    // Compares the whole log, so exactly one line may have been written by now. The query has to
    // come after this check.
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"WARN vesk_node::chain::client: SubstrateBridge running in "
                                       "disconnected mode. Chain features disabled."});
    auto stake = run_task(bridge->query_stake(alice));
    ASSERT_FALSE(stake);
    EXPECT_EQ(stake.error().message(), "chain RPC error: No chain connection for stake query");
}

asio::awaitable<std::vector<std::string>> concurrent_stakes(std::string url) {
    using namespace asio::experimental::awaitable_operators;
    auto bridge = co_await SubstrateBridge::connect(std::move(url), quick());
    if (!bridge) throw std::runtime_error(bridge.error().message());
    auto order = std::make_shared<std::vector<std::string>>();
    // Captures nothing and takes everything by value: parameters are copied into the coroutine
    // frame, whereas captures would stay in the lambda object.
    auto one = [](std::shared_ptr<SubstrateBridge> b, std::string wallet,
                  std::shared_ptr<std::vector<std::string>> done) -> asio::awaitable<void> {
        auto stake = co_await b->query_stake(wallet);
        done->push_back(wallet + "=" + describe(stake));
    };
    // Alice's query starts first, and && waits for both. Each query appends its result when it
    // finishes, so the vector records the order of completion.
    co_await (one(*bridge, alice, order) && one(*bridge, bob, order));
    co_return *order;
}

TEST(StakeQuery, ConcurrentQueriesShareOneConnection) {
    // Alice's record comes late, so Bob's answer overtakes it on the same connection.
    auto slow_alice = [base = funded_chain()](const std::string& method, const json& params) {
        Reply reply = base(method, params);
        // Delays just Alice's storage read. Her query starts first yet finishes last, which could
        // not happen if the bridge handled queries one at a time.
        if (method == "state_getStorage" && params[0] == "0x" + key_hex(alice)) reply.delay = 100ms;
        return reply;
    };
    MockChainNode node(slow_alice);
    auto order = run_task(concurrent_stakes(node.url()));
    EXPECT_EQ(order, (std::vector<std::string>{bob + "=999999999999", alice + "=1000000000000"}));
    EXPECT_EQ(node.connections(), 1);
}

}  // namespace
}  // namespace vesk::chain
