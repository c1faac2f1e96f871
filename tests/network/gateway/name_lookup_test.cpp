/*
 * Checks which hosts are read as numeric IPv4 text and how names are resolved through the hosts
 * file or a name server. Rows that numeric_host reads as addresses also go through
 * resolve_host_name. The network cases are coroutines driven by run_task: each binds a loopback
 * port chosen by the system, passes it on in ResolverSettings, and bounds the lookup with
 * with_timeout.
 */
#include "network/gateway/name_lookup.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "core/runtime.h"
#include "network/gateway/dns_server.h"
#include "support/run_task.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

// Needs Linux's /proc. The listing's own directory handle is counted too, so compare two results
// with each other, not with an absolute number.
std::size_t open_descriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator{}));
}

bool has(const ResolvedAddresses& addresses, const char* text) {
    return std::find(addresses.begin(), addresses.end(), asio::ip::make_address(text)) !=
           addresses.end();
}

asio::awaitable<void> ask_the_node_server() {
    auto executor = co_await asio::this_coro::executor;
    // The node's own DNS server stands in for a name server: every A question gets its address.
    auto server = DnsServer::bind(executor, asio::ip::address_v4::loopback(), 0);
    // The ASSERT macros expand to a plain return, which a coroutine may not contain, hence EXPECT
    // followed by co_return.
    EXPECT_TRUE(server);
    if (!server) co_return;
    const ResolverSettings settings{"127.0.0.1:" + std::to_string(server->port())};
    auto serving = server->serve();
    auto looking = resolve_host_name("gateway.example.test", settings);
    using namespace asio::experimental::awaitable_operators;
    // The first operand to finish cancels the other, so index 1 means the lookup ended while the
    // server was still running.
    auto outcome = co_await (std::move(serving) || core::with_timeout(10s, std::move(looking)));
    EXPECT_EQ(outcome.index(), 1u) << "the server ended";
    if (outcome.index() != 1) co_return;
    // Two results are nested: the outer one is empty when time ran out, the inner one carries the
    // lookup's own error.
    auto& resolved = std::get<1>(outcome);
    EXPECT_TRUE(resolved) << "no answer within 10 s";
    if (!resolved) co_return;
    EXPECT_TRUE(*resolved) << (*resolved).error();
    if (*resolved) {
        EXPECT_TRUE(has(**resolved, "127.0.0.1"));
    }
}

TEST(NameLookup, NumericHostsAreReadAsTheCLibraryReadsThemNeverAsked) {
    struct Case {
        std::string_view host;
        NumericHost kind;
        const char* address = "";
    };
    // In the non-empty rows without an address, the last label decides: example.0x1 ends in a
    // number and is Invalid, 0x7f.example ends in a word and is a Name. A short form's final part
    // fills the remaining bytes, and 2130706433 is 0x7F000001.
    const Case cases[] = {
        {"0177.0.0.1", NumericHost::Address, "127.0.0.1"},  // octal
        {"0x7f.1", NumericHost::Address, "127.0.0.1"},      // hex, short form
        {"127.1", NumericHost::Address, "127.0.0.1"},
        {"2130706433", NumericHost::Address, "127.0.0.1"},  // one integer
        {"10.0.0.1.", NumericHost::Address, "10.0.0.1"},    // the root's dot
        {"0x0A000001", NumericHost::Address, "10.0.0.1"},
        {"08.0.0.1", NumericHost::Invalid},   // 8 is no octal digit
        {"1.2.3.4.5", NumericHost::Invalid},  // too many parts
        {"256.256.256.256", NumericHost::Invalid},
        {"127.0.0.1 x.1", NumericHost::Invalid},  // the C library would stop at the space
        {"example.0x1", NumericHost::Invalid},
        {"example.com", NumericHost::Name},
        {"1e100.net", NumericHost::Name},
        {"cafe.be", NumericHost::Name},
        {"0x7f.example", NumericHost::Name},
        {"", NumericHost::Name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host));
        const auto read = numeric_host(c.host);
        EXPECT_EQ(read.kind, c.kind);
        if (c.kind == NumericHost::Address) {
            EXPECT_EQ(read.address, asio::ip::make_address_v4(c.address));
            // Answered at once, with no name server to ask.
            auto resolved = testing::run_task(
                resolve_host_name(std::string(c.host), ResolverSettings{"127.0.0.1:9"}));
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, ResolvedAddresses{asio::ip::make_address(c.address)});
        }
    }
}

TEST(NameLookup, AsksTheNameServerItIsGiven) { testing::run_task(ask_the_node_server()); }

asio::awaitable<void> silent_server_lookups() {
    auto executor = co_await asio::this_coro::executor;
    // Bound but never read, so queries go unanswered. With no socket on the port, a refusal could
    // end the lookup before the time limit does.
    udp::socket silent(executor, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const ResolverSettings settings{"127.0.0.1:" + std::to_string(silent.local_endpoint().port())};

    // The hosts file answers without asking the (silent) server.
    auto local = co_await core::with_timeout(5s, resolve_host_name("localhost", settings));
    EXPECT_TRUE(local && *local);
    if (local && *local) {
        EXPECT_TRUE(has(**local, "127.0.0.1") || has(**local, "::1"));
    }

    // A name only the server could answer: the limit cuts it short and nothing stays open.
    const std::size_t before = open_descriptors();
    const auto started = std::chrono::steady_clock::now();
    auto hung =
        co_await core::with_timeout(200ms, resolve_host_name("hangs.example.test", settings));
    EXPECT_FALSE(hung.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // The silent socket is open at both counts and cancels out. Equality requires the cancelled
    // lookup to have released its descriptors by the time with_timeout returns.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(NameLookup, HostsFileFirstAndACancelledLookupHoldsNothing) {
    testing::run_task(silent_server_lookups());
}

}  // namespace
}  // namespace vesk::network
