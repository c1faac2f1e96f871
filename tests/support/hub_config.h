#pragma once

#include <cstdint>
#include <string>

namespace vesk::testing {

// The configuration of a whole node run as a hub for peers driven from outside: a TCP server on
// `listen_ip`:`port`, no TCP clients, and the services that reach for other hosts switched off.
inline std::string hub_config(const std::string& listen_ip, std::uint16_t port) {
    std::string text = "tcp_client_interfaces: []\n";
    text += "tcp_server_interface:\n";
    text += "  listen_ip: " + listen_ip + "\n";
    text += "  listen_port: " + std::to_string(port) + "\n";
    text += "auto_interface:\n  enabled: false\n";
    text += "internet_gateway:\n  enabled: false\n";
    text += "repeater_ota:\n  enabled: false\n";
    text += "substrate_ws_url: ws://127.0.0.1:9\n";
    return text;
}

}  // namespace vesk::testing
