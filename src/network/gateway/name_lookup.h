#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

// Asynchronous host-name look-ups for the tunnel gateway: a look-up holds no thread, and
// cancelling it (a connect limit running out) ends it at once.

namespace vesk::network {

using ResolvedAddresses = std::vector<boost::asio::ip::address>;

// Turns a host name into addresses, in the order to try them, or the look-up's error text.
// Must end promptly when cancelled; may be called concurrently.
using HostResolver =
    std::function<boost::asio::awaitable<Result<ResolvedAddresses, std::string>>(std::string)>;

// Where the resolver asks. Empty `servers`: the system's name servers (/etc/resolv.conf).
struct ResolverSettings {
    std::string servers;  // "ip:port" entries joined by commas, in place of the system's
};

// How a host text that names an IPv4 address in a form other than the dotted quad is taken.
enum class NumericHost { Name, Address, Invalid };
struct NumericHostText {
    NumericHost kind = NumericHost::Name;
    boost::asio::ip::address_v4 address{};  // Address only
};
// A host whose last label is a number (decimal, or hex after "0x") is no name: it is read as
// the C library reads IPv4 texts (octal "0177.0.0.1", hex "0x7f.1", short "127.1", a plain
// integer), or Invalid when it does not read as one. Everything else is a Name.
NumericHostText numeric_host(std::string_view host);

// One look-up with c-ares on the caller's executor: /etc/hosts, then the name servers; IPv4
// and IPv6 addresses. The error is c-ares's text ("Domain name not found", ...). A numeric
// host (see numeric_host) is answered at once, never asked.
boost::asio::awaitable<Result<ResolvedAddresses, std::string>> resolve_host_name(
    std::string host, ResolverSettings settings);

// resolve_host_name with fixed settings, as a HostResolver.
HostResolver async_host_resolver(ResolverSettings settings = {});

}  // namespace vesk::network
