/*
 * Checks that any bytes read from hex text survive being written as hex and read again; text that
 * is refused passes.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = vesk::core::from_hex(text);
    if (bytes && vesk::core::from_hex(vesk::core::to_hex(*bytes)) != bytes) __builtin_trap();
    return 0;
}
