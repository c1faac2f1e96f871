/*
 * Drives the APT bridge as its clients would, with curl and with raw loopback sockets, and checks
 * replies, closed connections and log lines. The scenarios are coroutines: a typical one starts a
 * bridge on its own executor, talks to it and writes what it saw through a pointer into a variable
 * of the TEST body, which compares it once run_and_stop returns. Coroutines check with EXPECT
 * because the ASSERT macros contain a plain return, which a coroutine may not have. Tests that
 * read the log create their LogCapture before the scenario runs.
 */
#include "network/gateway/apt_proxy.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cerrno>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_and_stop;

// Takes the pointer by value so that the coroutine frame shares ownership: the bridge stays alive
// while serve() runs, even after the scenario has dropped its own pointer.
asio::awaitable<void> serve_in_background(std::shared_ptr<AptMeshBridge> bridge) {
    auto served = co_await bridge->serve();
    (void)served;
}

// Binds a bridge on 127.0.0.1 (any port) and serves it in a task of its own.
asio::awaitable<std::shared_ptr<AptMeshBridge>> start_bridge(AptBridgeOptions options) {
    auto executor = co_await asio::this_coro::executor;
    // Port 0 lets the kernel pick a free port, so the tests need no fixed one; callers read it
    // back with port().
    auto bound = AptMeshBridge::bind(executor, 0, options);
    if (!bound) throw std::runtime_error(bound.error());
    auto bridge = std::make_shared<AptMeshBridge>(std::move(*bound));
    // The task is not awaited here, so the bridge runs beside the scenario on the same executor
    // and gets its turns whenever the scenario suspends.
    core::spawn(executor, "apt", serve_in_background(bridge));
    co_return bridge;
}

// Blocks until curl ends. With -s the progress meter stays out, and curl's own limit of 5 s
// expires before the 10 s given to run_process. A failure to run comes back as text, so it shows
// up in the comparison of outputs.
std::string run_curl(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"curl", "-s", "--max-time", "5"});
    auto ran = sys::run_process(argv, 10s);
    if (!ran) return "curl failed: " + ran.error().message();
    return ran->stdout_text;
}

// Runs the requests one after another, so outputs[i] belongs to requests[i]. An argument that
// starts with '/' becomes a URL of this bridge and the others pass unchanged. No argument may be
// an empty string, since front() needs a first character.
asio::awaitable<void> curl_scenario(std::vector<std::vector<std::string>> requests,
                                    std::vector<std::string>* outputs) {
    auto bridge = co_await start_bridge({});
    const std::string base = "http://127.0.0.1:" + std::to_string(bridge->port());
    for (auto args : requests) {
        for (auto& a : args) {
            if (a.front() == '/') a = base + a;
        }
        // Calling run_curl directly would block the executor that must also answer curl, so it
        // goes through run_blocking. The lambda owns a copy of the arguments.
        auto job = [args] { return run_curl(args); };
        auto output = co_await core::run_blocking(job);
        outputs->push_back(std::move(output));
    }
}

// curl prints the -w text after the body, so with "|%{http_code}" an answer reads as the body, a
// bar and the status.
const std::string stub_answer = std::string(apt_stub_body) + "|404";

TEST(AptMeshBridge, AnswersEveryRequest404WithTheStubBody) {
    LogCapture logs;
    std::vector<std::string> outputs;
    run_and_stop(curl_scenario(
        {
            {"-w", "|%{http_code}", "/debian/dists/stable/InRelease?fresh=1"},
            {"-w", "|%{http_code}", "-X", "POST", "--data", "abc", "/"},
            // Two requests over one kept-alive connection.
            {"-w", "|%{http_code}\n", "/a", "/b"},
        },
        &outputs));
    ASSERT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs[0], stub_answer);
    EXPECT_EQ(outputs[1], stub_answer);
    // The -w text is written once for each URL, so two transfers give two complete answers, each
    // ended by the newline in the format.
    EXPECT_EQ(outputs[2], stub_answer + "\n" + stub_answer + "\n");
    // Pins the constant itself, which the comparisons above cannot do because stub_answer is built
    // from it.
    EXPECT_EQ(apt_stub_body.size(), 76u);

    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 3u);
    // The curl runs do not overlap, so the first three messages belong to the first request. Its
    // query "?fresh=1" is missing from the logged path.
    EXPECT_EQ(std::vector<std::string>(messages.begin(), messages.begin() + 3),
              (std::vector<std::string>{
                  "APT Bridge Intercepted Request: /debian/dists/stable/InRelease",
                  "Forwarding APT request /debian/dists/stable/InRelease to Reticulum Resource "
                  "at apt.vesk",
                  "Reticulum APT Proxy is currently a stub. Resource not served.",
              }));
    EXPECT_TRUE(logs.contains("APT Bridge Intercepted Request: /b"));
}

TEST(RequestPath, IsThePathPartOfTheTarget) {
    // Covers the four forms of an HTTP request target: a path, a full URL, "*" and host:port. A
    // URL without a path gives "/", even when a query follows the host directly, while host:port
    // gives an empty string.
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"/debian/pool/main/a.deb?x=1#f", "/debian/pool/main/a.deb"},
        {"http://deb.example.org/debian/dists/stable?x", "/debian/dists/stable"},
        {"http://deb.example.org", "/"},
        {"http://deb.example.org?x", "/"},
        {"*", "*"},
        {"deb.example.org:443", ""},
    };
    for (const auto& [target, path] : cases) {
        SCOPED_TRACE(target);
        EXPECT_EQ(request_path(target), path);
    }
}

// Reads until the peer closes or `limit` runs out: what arrived, and whether it closed.
asio::awaitable<std::pair<std::string, bool>> read_to_close(tcp::socket& socket,
                                                            std::chrono::milliseconds limit) {
    std::string data;
    // One deadline covers the whole call, so a peer that sends byte by byte cannot stretch it.
    // With a limit of 3000 ms and a chunk after 2900 ms, the next read gets about 100 ms.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::array<char, 512> chunk{};
        auto reading =
            socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Once the deadline has passed, left is zero or negative; the lower bound of 1 ms keeps
        // the timeout positive.
        auto got = co_await core::with_timeout(std::max(left, 1ms), std::move(reading));
        // An empty result means that time ran out: the data so far is returned with false, for a
        // connection still open.
        if (!got) co_return std::pair{data, false};
        const auto [ec, n] = *got;
        // The bytes are kept before the error is looked at. Any read error counts as closed, a
        // reset as well as an orderly end.
        data.append(chunk.data(), n);
        if (ec) co_return std::pair{data, true};
    }
}

// Opens three connections against a limit of two, then reads from the third while the first two
// are still open and silent. After that the first one sends a request, which shows that refusing
// the third did not disturb it.
asio::awaitable<void> connection_limit(std::vector<std::pair<std::string, bool>>* results) {
    AptBridgeOptions options;
    options.max_connections = 2;
    auto bridge = co_await start_bridge(options);
    auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint to(asio::ip::address_v4::loopback(), bridge->port());
    std::vector<tcp::socket> sockets;
    for (int i = 0; i < 3; ++i) {
        // The vector may move its sockets when it grows, which is fine here because no operation
        // is pending on them at that point.
        sockets.emplace_back(executor);
        // The connect succeeds for the third socket too: the kernel completes the handshake before
        // the bridge decides whether to keep the connection.
        auto [ec] = co_await sockets.back().async_connect(to, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        // Give the acceptor its turn, so the connections are counted in order.
        co_await core::sleep_for(20ms);
    }
    auto third = co_await read_to_close(sockets[2], 3000ms);
    results->push_back(third);
    // "Connection: close" makes the bridge end the connection after its answer, so read_to_close
    // returns at the close and not at its limit.
    const std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(sockets[0], asio::buffer(request),
                                                asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(wec);
    (void)wn;
    auto first = co_await read_to_close(sockets[0], 3000ms);
    results->push_back(first);
}

TEST(AptMeshBridge, AConnectionBeyondTheLimitIsClosedAtOnce) {
    std::vector<std::pair<std::string, bool>> results;
    run_and_stop(connection_limit(&results));
    ASSERT_EQ(results.size(), 2u);
    // An empty string with true means closed without a single byte: a surplus connection gets no
    // HTTP answer.
    EXPECT_EQ(results[0], (std::pair<std::string, bool>{"", true}));
    EXPECT_TRUE(results[1].second);
    // rfind with position 0 looks at the start of the string alone, so a result of 0 means "starts
    // with".
    EXPECT_EQ(results[1].first.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << results[1].first;
    EXPECT_NE(results[1].first.find(std::string("\r\n\r\n") + std::string(apt_stub_body)),
              std::string::npos);
}

// Makes two connections in turn, each sending an unfinished request. The reader waits up to 5000
// ms against a read timeout of 100 ms, so a result of true comes from the bridge closing and not
// from the reader giving up.
asio::awaitable<void> idle_connection(std::vector<std::pair<std::string, bool>>* results) {
    AptBridgeOptions options;
    options.max_connections = 1;
    options.read_timeout = 100ms;
    auto bridge = co_await start_bridge(options);
    auto executor = co_await asio::this_coro::executor;
    const tcp::endpoint to(asio::ip::address_v4::loopback(), bridge->port());
    for (int i = 0; i < 2; ++i) {
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(to, asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        // Half a request line, then silence.
        const std::string part = "GET /slow";
        auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(part),
                                                    asio::as_tuple(asio::use_awaitable));
        (void)wec;
        (void)wn;
        auto outcome = co_await read_to_close(socket, 5000ms);
        results->push_back(outcome);
    }
}

TEST(AptMeshBridge, ASilentConnectionIsClosedAfterTheReadTimeoutAndFreesItsSlot) {
    std::vector<std::pair<std::string, bool>> results;
    run_and_stop(idle_connection(&results));
    // The second connection is served (and timed out) too: the first one's slot came back.
    ASSERT_EQ(results.size(), 2u);
    for (const auto& r : results) EXPECT_EQ(r, (std::pair<std::string, bool>{"", true}));
}

asio::awaitable<void> send_garbage(std::vector<std::pair<std::string, bool>>* results) {
    auto bridge = co_await start_bridge({});
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [ec] = co_await socket.async_connect({asio::ip::address_v4::loopback(), bridge->port()},
                                              asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    // Control bytes are not allowed in an HTTP method, so the request is invalid from its first
    // byte, although the blank line that ends a header is there.
    const std::string garbage = "\x01\x02 / HTTP/1.1\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(garbage),
                                                asio::as_tuple(asio::use_awaitable));
    (void)wec;
    (void)wn;
    auto outcome = co_await read_to_close(socket, 3000ms);
    results->push_back(outcome);
}

TEST(AptMeshBridge, WhatIsNotHttpGets400AndTheConnectionEnds) {
    std::vector<std::pair<std::string, bool>> results;
    run_and_stop(send_garbage(&results));
    ASSERT_EQ(results.size(), 1u);
    // The request did not ask for a close, so the bridge must end the connection by itself after
    // the 400.
    EXPECT_TRUE(results[0].second);
    EXPECT_EQ(results[0].first.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << results[0].first;
}

// Takes every descriptor the process may still open (under a soft limit lowered to a few above
// what is open now) and gives them back, and the old limit, when dropped.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // open() returns the lowest free number, which serves as the base for the new limit. If it
        // is 12, the limit becomes 20 and at most the numbers 12 to 19 can still be opened, so the
        // loop below stays short however high the old limit was.
        int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit lowered = saved_;
        lowered.rlim_cur = static_cast<rlim_t>(highest) + 8;
        ::close(highest);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        for (;;) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) break;
            taken_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (const int fd : taken_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // A copy would close the same descriptors a second time, and by then the numbers might belong
    // to other files.
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

private:
    // Holds both the soft and the hard limit. The hard one is never lowered, so putting the old
    // soft limit back needs no privilege.
    rlimit saved_{};
    std::vector<int> taken_;
};

// Lets a client connect while the process has no descriptor left, waits for the bridge to log the
// failed accept, then frees the descriptors and sends a request on that same connection. An answer
// shows that the listener kept going and took the waiting connection. `logs` is a reference into
// the TEST body, which outlives the coroutine.
asio::awaitable<void> accept_without_descriptors(const LogCapture& logs, std::string* answer) {
    AptBridgeOptions options;
    options.accept_retry_pause = 10ms;
    auto bridge = co_await start_bridge(options);
    auto executor = co_await asio::this_coro::executor;
    tcp::socket client(executor, tcp::v4());  // opened while descriptors are left
    {
        // Lives until the end of this block, so the descriptors are free again before the request
        // is sent.
        auto exhausted = std::make_unique<DescriptorsExhausted>();
        // The kernel completes the connection; the bridge cannot take it while nothing is left.
        auto [ec] =
            co_await client.async_connect({asio::ip::address_v4::loopback(), bridge->port()},
                                          asio::as_tuple(asio::use_awaitable));
        EXPECT_FALSE(ec);
        const std::string line = "APT Mesh Bridge accept error: Too many open files. Retrying...";
        bool refused = false;
        // Polls for up to 5000 rounds and sleeps 1 ms in each. The sleep matters: it hands the
        // executor to the bridge, which could not reach its accept otherwise.
        for (int i = 0; i < 5000 && !refused; ++i) {
            refused = logs.contains(line);
            if (!refused) co_await core::sleep_for(1ms);
        }
        EXPECT_TRUE(refused);
    }
    const std::string request =
        "GET /after HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    auto [wec, wn] = co_await asio::async_write(client, asio::buffer(request),
                                                asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(wec);
    (void)wn;
    auto reply = co_await read_to_close(client, 5000ms);
    *answer = reply.first;
}

TEST(AptMeshBridge, RunningOutOfDescriptorsPausesTheListenerAndItGoesOn) {
    LogCapture logs;
    std::string answer;
    run_and_stop(accept_without_descriptors(logs, &answer));
    EXPECT_EQ(answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << answer;
    EXPECT_TRUE(logs.contains("APT Bridge Intercepted Request: /after"));
    EXPECT_FALSE(logs.contains("APT Mesh Bridge server error"));
}

TEST(AptMeshBridge, TransientAcceptErrorsAreTheResourceAndAbortOnes) {
    // These codes come from a shortage that can pass or from a peer that gave up, so a later
    // accept may succeed.
    for (const int code : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED}) {
        EXPECT_TRUE(is_transient_accept_error({code, boost::system::system_category()})) << code;
    }
    // These codes mean that the listening socket is unusable or the call is forbidden, which
    // waiting does not change.
    for (const int code : {EBADF, EINVAL, ENOTSOCK, EPERM}) {
        EXPECT_FALSE(is_transient_accept_error({code, boost::system::system_category()})) << code;
    }
}

asio::awaitable<void> start_on_taken_port() {
    auto executor = co_await asio::this_coro::executor;
    // Must stay in scope until the start has returned, because it is what keeps the port occupied.
    tcp::acceptor taken(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    co_await start_apt_mesh_bridge(taken.local_endpoint().port());
}

TEST(AptMeshBridge, APortInUseIsLoggedAndTheBridgeStaysOff) {
    LogCapture logs;
    run_and_stop(start_on_taken_port());
    const auto lines = logs.lines();
    // Exactly one line may be logged. The port is left out of the expected text because the kernel
    // picks a new one in each run.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ERROR"), std::string::npos);
    EXPECT_NE(lines[0].find("APT Mesh Bridge cannot listen on 127.0.0.1:"), std::string::npos);
    EXPECT_NE(lines[0].find("Address already in use"), std::string::npos);
}

}  // namespace
}  // namespace vesk::network
