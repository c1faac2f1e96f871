#pragma once

#include <cstdint>
#include <string>

namespace vesk::testing {

// The configuration of a whole node run as a hub for peers driven from outside: a TCP server on
// `listen_ip`:`port`, no TCP clients, and the services that reach for other hosts switched off.
inline std::string hub_config(const std::string& listen_ip, std::uint16_t port) {
    return "tcp_client_interfaces: []\n"
           "tcp_server_interface:\n"
           "  listen_ip: " + listen_ip + "\n"
           "  listen_port: " + std::to_string(port) + "\n"
           "auto_interface:\n"
           "  enabled: false\n"
           "internet_gateway:\n"
           "  enabled: false\n"
           "repeater_ota:\n"
           "  enabled: false\n"
           "substrate_ws_url: ws://127.0.0.1:9\n";
}

}  // namespace vesk::testing
