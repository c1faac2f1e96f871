#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "network/gateway/internet_gateway.h"

// How the gateway finds out whether, and through which interface, the machine reaches the
// internet, and how good that connection is: timed TCP connects to public DNS resolvers.

namespace vesk::network {

// The resolvers both probes connect to ("address:port", port 53), tried in this order.
std::vector<std::string> default_probe_targets();

// The interface and IPv4 address a discovery try leaves from.
struct ProbeSource {
    std::string interface_name;
    std::string address;

    bool operator==(const ProbeSource&) const = default;
};

// The IPv4 addresses of the machine's interfaces that are up (operational state up or
// unknown), in the system's order, as getifaddrs lists them; the error text when it cannot.
using InterfaceLister = std::function<Result<std::vector<ProbeSource>, std::string>()>;
Result<std::vector<ProbeSource>, std::string> interface_addresses();

// Where the probes connect to and where they look for interfaces. A plain record.
struct ProbeSettings {
    std::vector<std::string> probe_targets = default_probe_targets();
    std::chrono::milliseconds connect_timeout{5000};  // per try, for the whole connect
    InterfaceLister list_interfaces;  // empty: interface_addresses()
};

// One timed TCP connect to `target` ("address:port"), from `source` when given, closed again
// at once: the connect time in whole milliseconds, or nullopt when the target does not read,
// the socket cannot be bound or the connect fails or takes longer than `limit`.
using ConnectTry = std::function<boost::asio::awaitable<std::optional<std::uint32_t>>(
    std::string target, std::optional<ProbeSource> source, std::chrono::milliseconds limit)>;

// The real connect: a close-on-exec IPv4 socket bound to the source's interface by name
// (SO_BINDTODEVICE) or, where that is refused, to its address; nothing is sent.
boost::asio::awaitable<std::optional<std::uint32_t>> timed_connect(
    std::string target, std::optional<ProbeSource> source, std::chrono::milliseconds limit);

// Whether a candidate gives no tries: interface "lo", or an address in 127.0.0.0/8,
// 10.42.0.0/16, 192.168.42.0/24 or 169.254.0.0/16 (loopback, link-local, the node's hotspots).
bool is_excluded_probe_source(std::string_view interface_name, std::string_view address);

// Lists the interfaces that are up with their IPv4 addresses (list_interfaces) and tries every
// target from every candidate that is not excluded; the first success wins. Never fails: every
// error counts as a failed step.
boost::asio::awaitable<std::optional<UpstreamInterface>> discover_internet_interface(
    ProbeSettings settings = {}, ConnectTry connect = timed_connect);

// One series' figures: mean latency and jitter in ms, loss in thousandths.
struct LatencyFigures {
    std::uint32_t latency_ms = 0;
    std::uint32_t jitter_ms = 0;
    std::uint16_t loss_permille = 0;

    bool operator==(const LatencyFigures&) const = default;
};

// The figures of a series from its successful connect times and its count of failed tries;
// without any sample the worst values 9999 ms, 9999 ms and 1000.
LatencyFigures summarize_latency(std::span<const std::uint32_t> samples, std::size_t failures);

// The download class in kbit/s for a mean latency: 50,000 up to 50 ms, 25,000 up to 100,
// 10,000 up to 300, 5,000 up to 600, else 1,000.
std::uint32_t bandwidth_class_kbps(std::uint32_t latency_ms);

// Three tries in a row to each target, unbound. Never fails.
boost::asio::awaitable<LatencyFigures> measure_internet_latency(ProbeSettings settings = {},
                                                                ConnectTry connect = timed_connect);

// Two series: the first gives latency, jitter and loss, the second's latency the bandwidth
// class; logs the start and the result. Never fails.
boost::asio::awaitable<QosMetrics> probe_qos(ProbeSettings settings = {},
                                             ConnectTry connect = timed_connect);

// Both probes over `settings` with the real connect, as the gateway service uses them.
GatewayProbes default_gateway_probes(ProbeSettings settings = {});

}  // namespace vesk::network
