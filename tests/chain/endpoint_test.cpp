#include "chain/endpoint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::chain {
namespace {

using Kind = ChainClientError::Kind;

TEST(EndpointUrl, OnlySecureOrLocalEndpointsPass) {
    struct Case {
        std::string_view url;
        std::optional<Kind> refused;  // nullopt: passes
        std::string_view host = {};
        std::string_view port = {};
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9944", std::nullopt, "127.0.0.1", "9944"},
        {"ws://127.1.2.3:9944/rpc", std::nullopt, "127.1.2.3", "9944"},
        {"ws://localhost:9944", std::nullopt, "localhost", "9944"},
        {"ws://LocalHost", std::nullopt, "localhost", "80"},
        {"ws://[::1]:9944", std::nullopt, "::1", "9944"},
        {"WSS://rpc.example.com", std::nullopt, "rpc.example.com", "443"},
        {"wss://203.0.113.7:443/", std::nullopt, "203.0.113.7", "443"},
        {"ws://rpc.example.com:9944", Kind::InsecureUrl},
        {"ws://10.0.0.1:9944", Kind::InsecureUrl},
        {"ws://128.0.0.1", Kind::InsecureUrl},
        {"ws://[::2]", Kind::InsecureUrl},
        {"ws://[::ffff:127.0.0.1]", Kind::InsecureUrl},
        {"ws://localhost.example.com", Kind::InsecureUrl},
        {"wss://127.0.0.1.nip.io", std::nullopt, "127.0.0.1.nip.io", "443"},  // a name
        {"wss://u:p@127.0.0.1.nip.io:8443/rpc", std::nullopt, "127.0.0.1.nip.io", "8443"},
        {"ws://127.0.0.1.nip.example", Kind::InsecureUrl},  // a name, not the loopback address
        {"wss://1.2.3.4.5", Kind::InvalidUrl},              // ends in a number: no name
        {"ws://0x7f000001", Kind::InsecureUrl},
        {"http://rpc.example.com", Kind::InsecureUrl},
        {"https://rpc.example.com", Kind::UnsupportedScheme},
        {"http://localhost:9944", Kind::UnsupportedScheme},
        {"ftp://127.0.0.1", Kind::UnsupportedScheme},
        {"", Kind::InvalidUrl},
        {"127.0.0.1:9944", Kind::InvalidUrl},
        {"not a url", Kind::InvalidUrl},
        {"ws://", Kind::InvalidUrl},
        {"ws://127.0.0.1:99999", Kind::InvalidUrl},
        {"ws://127.0.0.1:0", Kind::InvalidUrl},
        {"ws://local%00host", Kind::InvalidUrl},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto ep = parse_endpoint(c.url);
        if (c.refused) {
            ASSERT_FALSE(ep);
            EXPECT_EQ(ep.error().kind(), *c.refused) << ep.error().message();
        } else {
            ASSERT_TRUE(ep) << ep.error().message();
            EXPECT_EQ(ep->host, c.host);
            EXPECT_EQ(ep->port, c.port);
        }
    }
}

TEST(EndpointUrl, HostNamesBeginningWithADottedQuadAreReadWhole) {
    auto ep = parse_endpoint("wss://user:pw@127.0.0.1.NIP.io:8443/rpc?x=1");
    ASSERT_TRUE(ep) << ep.error().message();
    EXPECT_TRUE(ep->tls);
    EXPECT_FALSE(ep->loopback);
    EXPECT_EQ(ep->host, "127.0.0.1.nip.io");
    EXPECT_EQ(ep->host_header, "127.0.0.1.nip.io:8443");
    EXPECT_EQ(ep->target, "/rpc?x=1");
    EXPECT_EQ(ep->credentials, "user:pw");
    EXPECT_EQ(ep->display, "wss://127.0.0.1.NIP.io:8443/rpc");
}

TEST(EndpointUrl, RedirectsNeverLeaveTlsNorMoveFromARemoteHostToThisOne) {
    struct Case {
        std::string_view from;
        std::string_view to;
        std::vector<std::string> to_addresses;  // what the target resolved to
        bool allowed;
    };
    const Case cases[] = {
        {"wss://rpc.example.com", "wss://rpc2.example.com/x", {"203.0.113.7"}, true},
        {"wss://rpc.example.com", "wss://rpc2.example.com/x", {"2001:db8::7"}, true},
        {"wss://rpc.example.com", "ws://127.0.0.1:9944", {"127.0.0.1"}, false},
        {"wss://rpc.example.com", "wss://localhost/", {"127.0.0.1"}, false},
        {"wss://rpc.example.com", "wss://[::1]:9944/", {"::1"}, false},
        {"wss://rpc.example.com", "wss://0.0.0.0:9945/", {"0.0.0.0"}, false},
        {"wss://rpc.example.com", "wss://[::]:9946/", {"::"}, false},
        {"wss://rpc.example.com", "wss://[::ffff:127.0.0.1]:9945/", {"::ffff:127.0.0.1"}, false},
        {"wss://rpc.example.com", "wss://[::ffff:7f00:1]/", {"::ffff:127.0.0.1"}, false},
        {"wss://rpc.example.com", "wss://[::ffff:0.0.0.0]/", {"::ffff:0.0.0.0"}, false},
        {"wss://rpc.example.com", "wss://127.0.0.1.nip.io/", {"127.0.0.1"}, false},
        {"wss://rpc.example.com", "wss://mixed.example/", {"203.0.113.7", "127.0.0.2"}, false},
        {"wss://rpc.example.com", "wss://mixed.example/", {"2001:db8::7", "::1"}, false},
        {"wss://127.0.0.1.nip.io", "wss://127.0.0.1/", {"127.0.0.1"}, false},
        {"wss://127.0.0.1:9944", "ws://127.0.0.1:9945", {"127.0.0.1"}, false},
        {"wss://127.0.0.1:9944", "wss://localhost:9945", {"127.0.0.1"}, true},
        {"ws://127.0.0.1:9944", "ws://localhost:9945", {"::1", "127.0.0.1"}, true},
        {"ws://localhost:9944", "wss://rpc.example.com", {"203.0.113.7"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + std::string(c.to));
        auto from = parse_endpoint(c.from);
        auto to = parse_endpoint(c.to);
        ASSERT_TRUE(from && to);
        auto checked = check_redirect(*from, *to, c.to_addresses);
        EXPECT_EQ(checked.has_value(), c.allowed);
        if (!checked) {
            EXPECT_EQ(checked.error().kind(), Kind::Redirect);
        }
    }
}

TEST(EndpointUrl, AddressesThatReachThisHost) {
    struct Case {
        std::string_view address;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"0.0.0.0", true},
        {"::1", true},
        {"::", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f00:1", true},
        {"::ffff:0.0.0.0", true},
        {"::ffff:7f01:203", true},
        {"203.0.113.7", false},
        {"10.0.0.1", false},
        {"2001:db8::1", false},
        {"::ffff:203.0.113.7", false},
        {"fe80::1", false},
        {"not an address", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(reaches_this_host(c.address), c.local);
    }
}

TEST(EndpointUrl, LogFormDropsUserInfoQueryAndFragment) {
    struct Case {
        std::string_view url;
        std::string_view shown;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9944", "ws://127.0.0.1:9944"},
        {"wss://user:secret@rpc.example.com:443/ws?apikey=k#frag", "wss://rpc.example.com:443/ws"},
        {"wss://token@rpc.example.com/", "wss://rpc.example.com/"},
        {"wss://us er:se cret@rpc.example.com/x?y", "wss://rpc.example.com/x"},  // not a URL
        {"ws://a b?key=1#f", "ws://a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(redact_url(c.url), c.shown);
    }
}

}  // namespace
}  // namespace vesk::chain
