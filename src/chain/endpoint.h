#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

// The chain client's endpoints: the URL rule, the redirect rule and the log form of a URL.
// Pure functions, callable from any thread.
namespace vesk::chain {

// Why the chain client failed; message() is the text the node logs.
class ChainClientError {
public:
    enum class Kind {
        InvalidUrl,         // not a URL
        InsecureUrl,        // neither secure nor local: refused before any connection
        UnsupportedScheme,  // only ws and wss connect
        Resolve,
        Connect,
        ConnectTimeout,
        Tls,
        Handshake,
        Redirect,
        RequestTimeout,
        Rpc,       // the chain node answered with an error
        Protocol,  // an answer that is not what was asked for
        Closed,
    };

    ChainClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    const std::string& message() const { return text_; }

private:
    Kind kind_;
    std::string text_;
};

// A parsed endpoint that passed the URL rule.
struct Endpoint {
    bool tls = false;
    bool loopback = false;    // "localhost", 127.x.x.x or ::1
    std::string host;         // for resolution, SNI and certificate checks (lower case)
    std::string port;         // decimal
    std::string host_header;  // the authority without user info
    std::string target;       // path and query
    std::string credentials;  // "user:password" from the URL, empty when none
    std::string display;      // what log lines show
    std::string url;          // the URL as read, the base for a relative redirect
};

// The URL rule, checked before any connection and for every redirect target: "wss" and
// "https" pass, as does a URL whose host is "localhost", an IPv4 address 127.x.x.x or ::1;
// anything else is InsecureUrl. A passing URL whose scheme is not ws or wss is
// UnsupportedScheme; a text that is not a URL with a host is InvalidUrl.
Result<Endpoint, ChainClientError> parse_endpoint(std::string_view url);

// Whether a connection to `address` (IPv4 or IPv6 text) ends on this host whatever its
// interfaces: a loopback or unspecified address, or an IPv4-mapped form of one. A text that
// is no address counts as one.
bool reaches_this_host(std::string_view address);

// The rule for a redirect on top of the URL rule: it may never go from TLS to plain text, nor
// from a remote host to a loopback one, judged by where it goes: refused when `to` names a
// loopback host or any of `to_addresses` (what its host resolved to, the only addresses then
// connected to) reaches this host. So a remote endpoint cannot steer the node onto a local
// service. Refused: Redirect.
Result<void, ChainClientError> check_redirect(const Endpoint& from, const Endpoint& to,
                                              const std::vector<std::string>& to_addresses);

// The URL without user info, query or fragment, for log lines; a text that is not a URL is
// cut the same way as far as its shape allows.
std::string redact_url(std::string_view url);

}  // namespace vesk::chain
