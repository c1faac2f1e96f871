#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::core {

using Bytes = std::vector<std::uint8_t>;     // owned bytes
using ByteView = std::span<const std::uint8_t>;  // borrowed bytes

// Lower-case hexadecimal text of the bytes.
std::string to_hex(ByteView bytes);

// Bytes of a hexadecimal text of either case; empty when the text is not an even count of hex
// digits.
std::optional<Bytes> from_hex(std::string_view text);

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vesk::core

namespace vesk {
using core::Bytes;
using core::ByteView;
}  // namespace vesk
