/*
 * Times TCP connects to a list of targets and turns the results into two answers: which interface
 * reaches the internet, and how good the connection is. Discovery walks the listed interfaces,
 * drops the excluded ones and hands each remaining name and address to the connect function as the
 * source to leave from. The quality probe uses the same connect function without a source,
 * collects times and failures, and reduces them to latency, jitter, loss and a bandwidth class.
 * Failures travel as empty optionals rather than exceptions. Nothing is shared between calls,
 * since each coroutine owns its settings by value.
 */
#include "network/gateway/gateway_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <tuple>

#include "core/log.h"
#include "core/runtime.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The service in internet_gateway.cpp logs under this same name, so probe lines and mode changes
// appear together.
const core::Logger logger{"network::internet_gateway"};

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    in_addr parsed{};
    if (inet_pton(AF_INET, copy.c_str(), &parsed) != 1) return std::nullopt;
    return ntohl(parsed.s_addr);
}

std::optional<tcp::endpoint> parse_socket_address(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = target.substr(0, colon);
    const std::string_view port_text = target.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // a bare IPv6 address needs brackets before its port
    }
    std::uint16_t port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole port text has to be consumed, so "53x" is refused; "70000" fails as well, because
    // it does not fit the 16-bit port.
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
        return std::nullopt;
    }
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    return tcp::endpoint(address, port);
}

}  // namespace

std::vector<std::string> default_probe_targets() {
    return {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
}

Result<std::vector<ProbeSource>, std::string> interface_addresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return unexpected(fmt::format("getifaddrs: {}", std::strerror(errno)));
    }
    std::vector<ProbeSource> out;
    // Yields one entry per IPv4 address, so an interface with two addresses appears twice and is
    // probed from each. Entries without an address are skipped before their family is read.
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        // The kernel sets IFF_RUNNING for an operational state of up or unknown.
        if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_RUNNING) == 0) continue;
        sockaddr_in in{};
        std::memcpy(&in, entry->ifa_addr, sizeof in);
        std::array<char, INET_ADDRSTRLEN> text{};
        if (::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size()) == nullptr) continue;
        // Name and address are copied into strings here because the list they come from is freed
        // right after the loop.
        out.push_back({entry->ifa_name, text.data()});
    }
    ::freeifaddrs(list);
    return out;
}

// An address that does not parse counts as excluded, so a malformed entry from a custom lister is
// never probed.
bool is_excluded_probe_source(std::string_view interface_name, std::string_view address) {
    if (interface_name == "lo") return true;
    const auto parsed = parse_ipv4(address);
    if (!parsed) return true;
    const std::uint32_t a = *parsed;
    const auto in = [a](std::uint32_t network, int prefix) {
        const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (a & mask) == network;
    };
    return in(0x7F000000, 8) || in(0x0A2A0000, 16) || in(0xC0A82A00, 24) || in(0xA9FE0000, 16);
}

// Opens the socket by hand, gives it to Asio, binds it if a source is given, then races the
// connect against the limit. The clock starts before the socket is set up, while the limit covers
// the connect alone.
asio::awaitable<std::optional<std::uint32_t>> timed_connect(std::string target,
                                                            std::optional<ProbeSource> source,
                                                            std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    const auto endpoint = parse_socket_address(target);
    if (!endpoint) co_return std::nullopt;
    // A source carries an IPv4 address, so it cannot be combined with an IPv6 target.
    if (source && !endpoint->address().is_v4()) co_return std::nullopt;

    const int family = endpoint->address().is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    // From a successful assign on, the socket object owns the descriptor and closes it on every
    // return path. If the assign fails it owns nothing, and the descriptor has to be closed by
    // hand.
    socket.assign(endpoint->protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return std::nullopt;
    }
    if (source) {
        const auto& device = source->interface_name;
        // The name must fit IFNAMSIZ with its terminator, which is why the size test is strict and
        // the length passed is one more than the size.
        const bool bound_to_device = device.size() < IFNAMSIZ &&
                                     ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                                  static_cast<socklen_t>(device.size() + 1)) == 0;
        if (!bound_to_device) {
            // Without CAP_NET_RAW the device cannot be named; leaving from the address still
            // makes the kernel pick that interface's route in the common case.
            const auto address = asio::ip::make_address_v4(source->address, ec);
            if (ec) co_return std::nullopt;
            // Port 0 lets the kernel choose a free local port.
            socket.bind(tcp::endpoint(address, 0), ec);
            if (ec) co_return std::nullopt;
        }
    }
    // as_tuple delivers a refused or unreachable connect as an error code in the result instead of
    // an exception, so the check below can treat it like a timeout.
    auto connect = socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await core::with_timeout(limit, std::move(connect));
    if (!outcome || std::get<0>(*outcome)) co_return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    socket.close(ec);
    // Whole milliseconds, rounded down: a connect in under 1 ms gives 0, which is still a success,
    // so callers must test the optional and not the number.
    co_return static_cast<std::uint32_t>(
        std::min<std::int64_t>(elapsed.count(), std::numeric_limits<std::uint32_t>::max()));
}

// Tries run one after another, interface by interface in listed order, so the result is the first
// interface that reaches a target and not the fastest. With three targets and a 5000 ms limit, an
// interface that never answers holds up the next one for about 15 seconds.
asio::awaitable<std::optional<UpstreamInterface>> discover_internet_interface(
    ProbeSettings settings, ConnectTry connect) {
    const InterfaceLister lister =
        settings.list_interfaces ? settings.list_interfaces : InterfaceLister(interface_addresses);
    auto listed = lister();
    if (!listed) {
        logger.warn("Internet Gateway: Failed to enumerate interfaces: {}", listed.error());
        co_return std::nullopt;
    }
    if (listed->empty()) co_return std::nullopt;
    logger.info("Internet Gateway: Probing {} interfaces for internet access...", listed->size());
    for (const auto& candidate : *listed) {
        if (is_excluded_probe_source(candidate.interface_name, candidate.address)) continue;
        for (const auto& target : settings.probe_targets) {
            // Built anew for each target because the connect call takes it by move.
            ProbeSource source{candidate.interface_name, candidate.address};
            auto took = co_await connect(target, std::move(source), settings.connect_timeout);
            if (!took) continue;
            logger.info("Internet Gateway: ✓ Interface {} ({}) can reach internet ({}ms via {})",
                        candidate.interface_name, candidate.address, *took, target);
            co_return UpstreamInterface{candidate.interface_name, candidate.address, *took};
        }
    }
    co_return std::nullopt;
}

// Jitter is the mean absolute deviation from the mean. Samples 10, 20 and 60 with one failure give
// a mean of 30, a jitter of (20 + 10 + 30) / 3 = 20 and a loss of 1 * 1000 / 4 = 250. Divisions
// round down.
LatencyFigures summarize_latency(std::span<const std::uint32_t> samples, std::size_t failures) {
    if (samples.empty()) return {9999, 9999, 1000};
    std::uint64_t sum = 0;
    for (const auto sample : samples) sum += sample;
    const std::uint64_t mean = sum / samples.size();
    std::uint64_t deviation = 0;
    for (const auto sample : samples) {
        // The values are unsigned, so the smaller is subtracted from the larger; a negative
        // difference would wrap to a huge number.
        deviation += sample > mean ? sample - mean : mean - sample;
    }
    const std::uint64_t tries = samples.size() + failures;
    return {static_cast<std::uint32_t>(mean),
            static_cast<std::uint32_t>(deviation / samples.size()),
            static_cast<std::uint16_t>(failures * 1000 / tries)};
}

std::uint32_t bandwidth_class_kbps(std::uint32_t latency_ms) {
    if (latency_ms <= 50) return 50'000;
    if (latency_ms <= 100) return 25'000;
    if (latency_ms <= 300) return 10'000;
    if (latency_ms <= 600) return 5'000;
    return 1'000;
}

// A failed try adds to the loss but not to the mean. With the three default targets a series is
// nine connects, made strictly in sequence.
asio::awaitable<LatencyFigures> measure_internet_latency(ProbeSettings settings,
                                                         ConnectTry connect) {
    constexpr int tries_per_target = 3;
    std::vector<std::uint32_t> samples;
    std::size_t failures = 0;
    for (const auto& target : settings.probe_targets) {
        for (int i = 0; i < tries_per_target; ++i) {
            auto took = co_await connect(target, std::nullopt, settings.connect_timeout);
            if (took) {
                samples.push_back(*took);
            } else {
                ++failures;
            }
        }
    }
    co_return summarize_latency(samples, failures);
}

// The settings and the connect function are copied into each series because both runs need them.
asio::awaitable<QosMetrics> probe_qos(ProbeSettings settings, ConnectTry connect) {
    logger.info("QoS: Running internet quality measurement...");
    const auto first = co_await measure_internet_latency(settings, connect);
    const auto second = co_await measure_internet_latency(settings, connect);
    QosMetrics metrics;
    metrics.latency_ms = first.latency_ms;
    metrics.jitter_ms = first.jitter_ms;
    metrics.packet_loss_permille = first.loss_permille;
    metrics.bandwidth_down_kbps = bandwidth_class_kbps(second.latency_ms);
    // Upload is taken as a fifth of the download class, not measured: a second mean of 80 ms gives
    // 25,000 down and 5,000 up.
    metrics.bandwidth_up_kbps = metrics.bandwidth_down_kbps / 5;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The clamp keeps a system clock set before 1970 from turning into an enormous unsigned time.
    metrics.measured_at = static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()));
    logger.info("QoS: latency={}ms jitter={}ms loss={:.1f}% up={}kbps down={}kbps",
                metrics.latency_ms, metrics.jitter_ms, metrics.packet_loss_permille / 10.0,
                metrics.bandwidth_up_kbps, metrics.bandwidth_down_kbps);
    co_return metrics;
}

namespace {

asio::awaitable<std::optional<UpstreamInterface>> discover_with(ProbeSettings settings) {
    auto found = co_await discover_internet_interface(std::move(settings));
    co_return found;
}

asio::awaitable<QosMetrics> probe_qos_with(ProbeSettings settings) {
    auto metrics = co_await probe_qos(std::move(settings));
    co_return metrics;
}

}  // namespace

GatewayProbes default_gateway_probes(ProbeSettings settings) {
    GatewayProbes probes;
    // The lambdas are plain functions that pass a copy of the settings to a coroutine, so a
    // running probe does not depend on the GatewayProbes object staying alive.
    probes.discover = [settings] { return discover_with(settings); };
    probes.probe_qos = [settings] { return probe_qos_with(settings); };
    return probes;
}

}  // namespace vesk::network
