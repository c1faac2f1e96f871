#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <functional>
#include <string>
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

// One look-up with c-ares on the caller's executor: /etc/hosts, then the name servers; IPv4
// and IPv6 addresses. The error is c-ares's text ("Domain name not found", ...).
boost::asio::awaitable<Result<ResolvedAddresses, std::string>> resolve_host_name(
    std::string host, ResolverSettings settings);

// resolve_host_name with fixed settings, as a HostResolver.
HostResolver async_host_resolver(ResolverSettings settings = {});

}  // namespace vesk::network
