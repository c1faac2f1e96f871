#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/captive_portal_config.h"
#include "core/error.h"
#include "core/result.h"

namespace vesk::core {

class Logger;

// Hosts the node reaches with its defaults. They lie under the reserved ".invalid" domain, so
// a node that was given no real hubs never resolves anything: operators set their own.
inline constexpr std::string_view default_hub_host = "hub1.vesk.invalid";
inline constexpr std::string_view second_hub_host = "hub2.vesk.invalid";
// A configuration file beyond this is refused.
inline constexpr std::size_t max_config_bytes = 1024 * 1024;
inline constexpr std::string_view default_dns_seed_host = "seed.vesk.invalid";

// Key `interface_priorities`: link costs that only appear in the bootstrap's tier lines.
struct MeshInterfaceConfig {
    std::uint8_t cost_high_bandwidth = 10;
    std::uint8_t cost_lora = 100;
    std::uint8_t cost_hf = 200;

    bool operator==(const MeshInterfaceConfig&) const = default;
};

// Key `tcp_server_interface`.
struct TCPServerInterfaceConfig {
    bool enabled = true;
    std::string listen_ip = "0.0.0.0";
    std::uint16_t listen_port = 4242;

    bool operator==(const TCPServerInterfaceConfig&) const = default;
};

// One entry of `tcp_client_interfaces`.
struct TCPClientInterfaceConfig {
    bool enabled = true;
    std::string target_host{default_hub_host};
    std::uint16_t target_port = 4242;

    bool operator==(const TCPClientInterfaceConfig&) const = default;
};

// Key `auto_interface`: the LAN auto-interface.
struct AutoInterfaceConfig {
    bool enabled = true;
    std::string group_id = "vuzozav_azad";

    bool operator==(const AutoInterfaceConfig&) const = default;
};

// Key `rnode_interface`: only logged by the bootstrap; `flow_control` is read by nothing.
struct SerialInterfaceConfig {
    bool enabled = false;
    std::string port = "/dev/ttyUSB0";
    std::uint32_t baud = 115200;
    bool flow_control = false;

    bool operator==(const SerialInterfaceConfig&) const = default;
};

// Key `kiss_interface`: the KISS radio modem.
struct KISSInterfaceConfig {
    bool enabled = false;
    std::string port = "/dev/ttyS1";
    std::uint32_t baud = 9600;

    bool operator==(const KISSInterfaceConfig&) const = default;
};

// Key `internet_gateway`, copied into the internet gateway service.
struct InternetGatewayConfig {
    bool enabled = true;
    std::uint64_t connectivity_check_interval_secs = 30;
    std::uint64_t quon_rate_per_mb = 10;
    std::uint32_t per_client_bandwidth_limit_kbps = 0;
    std::uint32_t max_clients = 64;
    std::string upstream_type = "unknown";
    std::uint64_t announce_interval_secs = 120;
    std::uint64_t settlement_interval_secs = 300;
    std::uint64_t max_quon_per_mb = 100;
    std::string tun_interface_name = "vesk0";
    bool dev_mode = true;

    bool operator==(const InternetGatewayConfig&) const = default;
};

// Key `resource_provider`, copied into the resource provider.
struct ResourceProviderConfig {
    bool enabled = false;
    std::uint64_t quon_rate_per_hour = 50;
    std::uint64_t quon_rate_per_gb_storage = 5;
    std::uint64_t quon_rate_per_gpu_hour = 200;
    bool expose_ssh = false;
    std::vector<std::string> expose_serial_ports;
    bool expose_gpu = false;
    bool expose_docker = false;
    std::vector<std::string> expose_storage_paths;
    std::uint32_t max_concurrent_leases = 4;
    std::uint64_t heartbeat_interval_secs = 60;
    bool require_staked_clients = false;
    std::uint64_t announce_interval_secs = 120;

    bool operator==(const ResourceProviderConfig&) const = default;
};

// Key `repeater_ota`: the firmware services.
struct RepeaterOtaConfig {
    bool enabled = true;
    bool dev_mode = true;

    bool operator==(const RepeaterOtaConfig&) const = default;
};

// The default of `tcp_client_interfaces`: the first hub on 4242, the second on 4243.
std::vector<TCPClientInterfaceConfig> default_tcp_clients();

// What loading consults besides the file: environment variables, the real user id, the user
// database and the system-wide file. The node uses process(); tests supply their own.
struct ConfigEnvironment {
    // The raw value of a variable, or nullopt when it is not set.
    std::function<std::optional<std::string>(const char* name)> variable;
    std::function<unsigned()> real_uid;
    // The user database's home directory of the real user, empty when there is none.
    std::function<std::string()> user_database_home;
    std::filesystem::path system_config_file = "/etc/vesk/config.yaml";

    // HOME when set and not empty, else the user database's entry when not empty, else none.
    std::optional<std::filesystem::path> home_dir() const;

    static const ConfigEnvironment& process();
};

// The whole configuration: built-in defaults, or one YAML file, then the environment
// overrides, then `--data-dir`. Owned by the main task; services get copies of sections.
struct NodeConfig {
    std::string network_name = "TheVesk";
    std::string rns_config_dir = "~/.reticulum";  // kept as written: the tilde is not expanded
    std::string substrate_ws_url = "ws://127.0.0.1:9944";
    std::uint16_t listening_port = 8080;
    std::optional<std::string> data_dir;
    MeshInterfaceConfig interface_priorities;
    bool bridge_internet_if_available = true;
    TCPServerInterfaceConfig tcp_server_interface;
    std::vector<TCPClientInterfaceConfig> tcp_client_interfaces = default_tcp_clients();
    AutoInterfaceConfig auto_interface;
    SerialInterfaceConfig rnode_interface;
    KISSInterfaceConfig kiss_interface;
    InternetGatewayConfig internet_gateway;
    ResourceProviderConfig resource_provider;
    network::CaptivePortalConfig captive_portal;
    RepeaterOtaConfig repeater_ota;
    std::optional<std::string> korvast_name;
    bool discoverable = true;
    std::optional<std::string> announce_host;
    std::vector<std::string> known_destinations;
    std::optional<std::string> rns_name;

    bool operator==(const NodeConfig&) const = default;

    // Reads one YAML document; an empty one (or comments only) gives the defaults. Stops at
    // the first fault, whose text names the key path, the problem and the line and column.
    // Keys that name no field are skipped; `unknown_keys`, when given, gets each as
    // "`key.path` at line L column C".
    static Result<NodeConfig, std::string> from_yaml(
        std::string_view text, std::vector<std::string>* unknown_keys = nullptr);

    // Reads one file and applies the environment overrides: ConfigNotFound (only when nothing
    // is there), Io (unreadable, not UTF-8, not a small regular file) or ConfigParse. Logs
    // "Loaded configuration from: {}" on success, then one warning per unknown key.
    static Result<NodeConfig, VeskError> load(
        const std::filesystem::path& path,
        const ConfigEnvironment& env = ConfigEnvironment::process());

    // The search: `path` when given, the system file, the per-user file under the home
    // directory, else the built-in defaults. A file that is not there is passed over (with a
    // warning when it was named); the first that is there and fails to load ends the search
    // with the error "Failed to load config from {path}: {error}".
    static Result<NodeConfig, std::string> load_or_default(
        const std::optional<std::filesystem::path>& path,
        const ConfigEnvironment& env = ConfigEnvironment::process());

    // The six VESK_* variables; unset, empty, non-UTF-8 values and bad ports are ignored.
    void apply_env_overrides(const ConfigEnvironment& env = ConfigEnvironment::process());

    // The data directory (named apart from the `data_dir` key): that key when present; else
    // "/var/lib/vesk" for the superuser or without a home directory; else ".local/share/vesk"
    // under the home directory. Computed on every call.
    std::filesystem::path data_dir_path(
        const ConfigEnvironment& env = ConfigEnvironment::process()) const;

    // "host:port" of every enabled TCP client, in list order (may be empty, keeps duplicates).
    std::vector<std::string> tcp_client_addresses() const;
    // "ip:port" of the TCP server, absent when it is disabled.
    std::optional<std::string> tcp_server_address() const;
};

// The URL without user info, query and fragment, which may carry credentials: the form in
// which log lines show an endpoint.
std::string url_without_secrets(std::string_view url);

// The result of the main task's configuration step.
struct StartupConfig {
    NodeConfig config;
    std::filesystem::path data_dir;  // created; the app manager gets it
};

// The main task's configuration step: the search from `config_path`, a present `data_dir`
// replacing the configured one, the lines "Network: {}", "Data directory: {}" and
// "Substrate RPC: {}", and the creation of the data directory with its parents. These lines
// belong to the main task, so they go to `main_logger`. When the directory cannot be created
// it logs "Failed to create data directory {}: {}" at error level, and when a configuration
// file fails to load it logs that error; either gives nullopt: the start-up ends there.
std::optional<StartupConfig> load_startup_config(
    const std::optional<std::string>& config_path, const std::optional<std::string>& data_dir,
    const Logger& main_logger, const ConfigEnvironment& env = ConfigEnvironment::process());

}  // namespace vesk::core
