#pragma once

#include <cstdint>
#include <string>

// The captive portal's section of the node configuration. It sits in the core area, beside the
// record that embeds it, because core may not depend on the network area; the captive portal
// module includes this header.
namespace vesk::network {

// Key `captive_portal`. The member defaults are the record used when the key is absent; a
// written section must give every key (the reader reports the first missing one). Texts are
// kept as written and not validated here.
struct CaptivePortalConfig {
    bool enabled = false;
    std::string wifi_interface = "wlan0";
    std::string ssid_prefix = "Vesk";
    std::string subnet = "10.42.1.0/24";
    std::string gateway_ip = "10.42.1.1";
    std::uint16_t portal_port = 8880;
    std::uint16_t admin_port = 8881;
    std::string dhcp_range_start = "10.42.1.10";
    std::string dhcp_range_end = "10.42.1.250";
    std::uint64_t default_pass_duration_secs = 3600;
    std::uint8_t channel = 6;

    bool operator==(const CaptivePortalConfig&) const = default;
};

}  // namespace vesk::network
