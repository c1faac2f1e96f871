#include "network/gateway/gateway_probe.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <tuple>

#include "core/log.h"
#include "core/runtime.h"
#include "sys/process.h"

namespace vesk::network {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const core::Logger logger{"network::internet_gateway"};

// `ip` answers at once; the limit only guards against a wedged program.
constexpr std::chrono::seconds ip_time_limit{10};

struct Candidate {
    std::string interface_name;
    std::string address;
};

struct CandidateList {
    std::optional<std::string> failure;  // the enumeration warning's reason text
    std::vector<Candidate> candidates;
};

std::string_view trim(std::string_view text) {
    const auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
    if (text.empty() || text.size() > 15) return std::nullopt;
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
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
        return std::nullopt;
    }
    boost::system::error_code bad;
    const auto address = asio::ip::make_address(std::string(host), bad);
    if (bad) return std::nullopt;
    return tcp::endpoint(address, port);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// Blocking: the directory listing, the operstate files and one `ip` per interface.
CandidateList list_candidates(const ProbeSettings& settings) {
    namespace fs = std::filesystem;
    const fs::path directory(settings.interface_directory);
    std::error_code ec;
    const auto status = fs::status(directory, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return {fmt::format("{} not found", settings.interface_directory), {}};
    }
    fs::directory_iterator entries(directory, ec);
    if (ec) {
        return {fmt::format("Failed to read {}: {}", settings.interface_directory, ec.message()),
                {}};
    }
    sys::ProcessOptions options;
    options.search_path = settings.search_path;
    CandidateList list;
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const std::string name = entries->path().filename().string();
        const auto operstate = read_text_file(directory / name / "operstate");
        if (operstate) {
            const auto state = trim(*operstate);
            if (state != "up" && state != "unknown") continue;
        }
        const std::vector<std::string> argv{"ip", "-4", "-o", "addr", "show", name};
        auto ran = sys::run_process(argv, ip_time_limit, options);
        if (!ran) continue;
        for (auto& address : parse_ip_addr_output(ran->stdout_text)) {
            list.candidates.push_back({name, std::move(address)});
        }
    }
    return list;
}

}  // namespace

std::vector<std::string> default_probe_targets() {
    return {"1.1.1.1:53", "8.8.8.8:53", "9.9.9.9:53"};
}

std::vector<std::string> parse_ip_addr_output(std::string_view output) {
    std::vector<std::string> addresses;
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        const auto inet = line.find("inet ");
        if (inet == std::string_view::npos) continue;
        const auto rest = line.substr(inet + 5);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) continue;
        const auto text = trim(rest.substr(0, slash));
        if (parse_ipv4(text)) addresses.emplace_back(text);
    }
    return addresses;
}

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

asio::awaitable<std::optional<std::uint32_t>> timed_connect(std::string target,
                                                            std::optional<ProbeSource> source,
                                                            std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    const auto endpoint = parse_socket_address(target);
    if (!endpoint) co_return std::nullopt;
    if (source && !endpoint->address().is_v4()) co_return std::nullopt;

    const int family = endpoint->address().is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) co_return std::nullopt;
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    boost::system::error_code ec;
    socket.assign(endpoint->protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return std::nullopt;
    }
    if (source) {
        const auto& device = source->interface_name;
        const bool bound_to_device = device.size() < IFNAMSIZ &&
                                     ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                                  static_cast<socklen_t>(device.size() + 1)) == 0;
        if (!bound_to_device) {
            // Without CAP_NET_RAW the device cannot be named; leaving from the address still
            // makes the kernel pick that interface's route in the common case.
            const auto address = asio::ip::make_address_v4(source->address, ec);
            if (ec) co_return std::nullopt;
            socket.bind(tcp::endpoint(address, 0), ec);
            if (ec) co_return std::nullopt;
        }
    }
    auto connect = socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
    auto outcome = co_await core::with_timeout(limit, std::move(connect));
    if (!outcome || std::get<0>(*outcome)) co_return std::nullopt;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    socket.close(ec);
    co_return static_cast<std::uint32_t>(
        std::min<std::int64_t>(elapsed.count(), std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<std::optional<UpstreamInterface>> discover_internet_interface(
    ProbeSettings settings, ConnectTry connect) {
    auto list_job = [settings] { return list_candidates(settings); };
    auto listed = co_await core::run_blocking(list_job);
    if (listed.failure) {
        logger.warn("Internet Gateway: Failed to enumerate interfaces: {}", *listed.failure);
        co_return std::nullopt;
    }
    if (listed.candidates.empty()) co_return std::nullopt;
    logger.info("Internet Gateway: Probing {} interfaces for internet access...",
                listed.candidates.size());
    for (const auto& candidate : listed.candidates) {
        if (is_excluded_probe_source(candidate.interface_name, candidate.address)) continue;
        for (const auto& target : settings.probe_targets) {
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

LatencyFigures summarize_latency(std::span<const std::uint32_t> samples, std::size_t failures) {
    if (samples.empty()) return {9999, 9999, 1000};
    std::uint64_t sum = 0;
    for (const auto sample : samples) sum += sample;
    const std::uint64_t mean = sum / samples.size();
    std::uint64_t deviation = 0;
    for (const auto sample : samples) {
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

asio::awaitable<QosMetrics> probe_qos(ProbeSettings settings, ConnectTry connect) {
    logger.info("QoS: Running internet quality measurement...");
    const auto first = co_await measure_internet_latency(settings, connect);
    const auto second = co_await measure_internet_latency(settings, connect);
    QosMetrics metrics;
    metrics.latency_ms = first.latency_ms;
    metrics.jitter_ms = first.jitter_ms;
    metrics.packet_loss_permille = first.loss_permille;
    metrics.bandwidth_down_kbps = bandwidth_class_kbps(second.latency_ms);
    metrics.bandwidth_up_kbps = metrics.bandwidth_down_kbps / 5;
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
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
    probes.discover = [settings] { return discover_with(settings); };
    probes.probe_qos = [settings] { return probe_qos_with(settings); };
    return probes;
}

}  // namespace vesk::network
