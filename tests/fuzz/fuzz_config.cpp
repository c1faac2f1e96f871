#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config.h"

// Any bytes as a configuration file: the reader must fail cleanly or give a record that reads
// the same way twice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = vesk::core::NodeConfig::from_yaml(text);
    auto second = vesk::core::NodeConfig::from_yaml(text);
    if (first.has_value() != second.has_value()) __builtin_trap();
    if (first) {
        if (!(*first == *second)) __builtin_trap();
        auto clients = first->tcp_client_addresses();
        if (clients.size() > first->tcp_client_interfaces.size()) __builtin_trap();
        (void)first->tcp_server_address();
    } else if (first.error().empty() || first.error() != second.error()) {
        __builtin_trap();
    }
    return 0;
}
