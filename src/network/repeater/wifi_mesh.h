#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mesh/transport.h"
#include "sys/process.h"

namespace vesk::mesh {
class InterfaceManager;
}  // namespace vesk::mesh

namespace vesk::network {

inline constexpr std::string_view wifi_mesh_ssid = "VeskMesh";
inline constexpr unsigned wifi_mesh_channel = 6;
inline constexpr std::string_view wifi_mesh_ap_address = "192.168.4.1";
inline constexpr std::string_view wifi_mesh_subnet = "192.168.4.0/24";
inline constexpr std::string_view wifi_mesh_broadcast = "192.168.4.255";
inline constexpr std::string_view wifi_mesh_dhcp_first = "192.168.4.10";
inline constexpr std::string_view wifi_mesh_dhcp_last = "192.168.4.50";
inline constexpr unsigned short wifi_mesh_udp_port = 4242;
inline constexpr std::string_view wifi_mesh_interface_name = "WiFiMesh";

// Where the WiFi mesh looks for programs and files, and its pauses; the node uses the
// defaults, tests point them at their own directory and shorten the waits.
struct WifiMeshOptions {
    // hostapd.conf goes into `run_dir`, or into `fallback_dir` when `run_dir` cannot be made.
    std::filesystem::path run_dir = "/run/vesk";
    std::filesystem::path fallback_dir = "/tmp/vesk";
    // Where the programs are looked up (':'-separated, as PATH); unset means the process's PATH.
    std::optional<std::string> search_path;
    std::chrono::milliseconds hostapd_stop_pause{500};  // after stopping an earlier hostapd
    std::chrono::milliseconds hostapd_check{3000};      // before asking whether it still runs
    std::chrono::milliseconds dnsmasq_stop_pause{300};
    std::chrono::milliseconds dnsmasq_check{1000};    // a dnsmasq that cannot start exits at once
    std::chrono::milliseconds command_limit{30'000};  // any one command run to its end
    std::chrono::steady_clock::duration receive_retry = std::chrono::milliseconds(100);
    // The link's UDP endpoints: 192.168.4.1:4242 and the subnet broadcast 192.168.4.255:4242.
    // The socket takes the port of `local` on every address of `bind_device` (unset: the
    // adapter), so that it hears broadcasts as well as datagrams sent to the address.
    boost::asio::ip::udp::endpoint local{boost::asio::ip::make_address_v4("192.168.4.1"),
                                         wifi_mesh_udp_port};
    std::optional<std::string> bind_device;
    boost::asio::ip::udp::endpoint broadcast{boost::asio::ip::make_address_v4("192.168.4.255"),
                                             wifi_mesh_udp_port};
};

// Runs `program` with `args` (no shell) to its end on the blocking pool. Fails with
// "Failed to run {program} {args}: {error}" when it cannot be started and with
// "{program} {args} failed: {reason}" when it exits unsuccessfully, the arguments written as
// ["a", "b"] and the reason being what the program wrote on standard error, trimmed, else its
// exit status. Logs nothing. Any task may call.
boost::asio::awaitable<Result<void, std::string>> run_cmd(std::string program,
                                                          std::vector<std::string> args,
                                                          WifiMeshOptions options = {});

// The first interface of `ip link show` output whose name begins "wlx"; names that are no
// valid interface name ([A-Za-z0-9_.-]{1,15}) are passed over.
std::optional<std::string> parse_mesh_adapter(std::string_view ip_link_output);

// Runs `ip link show` and picks the adapter as parse_mesh_adapter does; none when `ip`
// cannot run.
boost::asio::awaitable<std::optional<std::string>> detect_mesh_adapter(
    WifiMeshOptions options = {});

// The eight lines of hostapd.conf for an open access point on `adapter`.
std::string hostapd_config(std::string_view adapter);

// Writes hostapd.conf (a new file renamed over the old one, never through a link), stops an
// earlier hostapd on the adapter, brings the adapter up and starts hostapd; fails when it has
// exited by the time of the check ("hostapd exited with {status}: {output}"). The child is
// left running when its handle goes; its output is read and discarded.
boost::asio::awaitable<Result<sys::ChildProcess, std::string>> start_hostapd(
    std::string adapter, WifiMeshOptions options = {});

// Flushes the adapter's addresses and gives it 192.168.4.1/24.
boost::asio::awaitable<Result<void, std::string>> configure_interface(std::string adapter,
                                                                      WifiMeshOptions options = {});

// Stops the dnsmasq an earlier run left on the adapter and starts DHCP for 192.168.4.10 to
// .50; fails when it cannot start or has exited by the time of the check. Left running when
// its handle goes.
boost::asio::awaitable<Result<sys::ChildProcess, std::string>> start_dnsmasq(
    std::string adapter, WifiMeshOptions options = {});

// Turns on forwarding and masquerades the mesh subnet towards every other interface. Each
// rule is added only when `iptables -C` does not find it, so restarts never duplicate rules.
// Fails only when the masquerade rule cannot be added.
boost::asio::awaitable<Result<void, std::string>> enable_mesh_nat(std::string adapter,
                                                                  WifiMeshOptions options = {});

// The mesh link over the access point: each packet one UDP broadcast datagram. send_raw may
// be called from any task.
class WifiMeshInterface final : public mesh::MeshInterface {
public:
    // `socket` is the send side of the service's socket (its own descriptor of it).
    WifiMeshInterface(boost::asio::ip::udp::endpoint broadcast_target,
                      std::shared_ptr<boost::asio::ip::udp::socket> socket);

    // "WiFiMesh".
    std::string name() const override;
    // A send failure is `Other` "WiFi mesh UDP send: {error}".
    boost::asio::awaitable<Result<void, mesh::TransportError>> send_raw(ByteView data) override;

private:
    boost::asio::ip::udp::endpoint broadcast_target_;
    std::shared_ptr<boost::asio::ip::udp::socket> socket_;
};

// The WiFi mesh access point on the first "wlx" adapter: hostapd, address, DHCP, NAT, then
// the UDP link registered with the transport and the manager and a receive loop that hands
// every datagram to inject_packet. Returns only when the set-up fails (logged); afterwards it
// stays pending until dropped, and dropping it leaves the daemons, address and rules in place.
boost::asio::awaitable<void> start_wifi_mesh(std::shared_ptr<mesh::MeshTransport> transport,
                                             std::shared_ptr<mesh::InterfaceManager> manager,
                                             WifiMeshOptions options = {});

}  // namespace vesk::network
