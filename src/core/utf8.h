#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vesk::core {

// The one UTF-8 reader of the project. Strict: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequence at the end. All functions are pure and thread-safe.

// One code point read at a position.
struct Utf8Decoded {
    char32_t code_point = 0;  // 0 when not valid
    // Bytes taken; when not valid, the bytes of the maximal broken prefix (at least 1), so that
    // a lossy reader replaces each broken sequence with one U+FFFD.
    std::size_t length = 1;
    bool valid = false;
};

// The code point starting at `at` (< text.size()).
Utf8Decoded decode_utf8(std::string_view text, std::size_t at);

// Whether the whole text is valid UTF-8 (fast over runs of ASCII).
bool valid_utf8(std::string_view text);
inline bool valid_utf8(ByteView bytes) { return valid_utf8(as_text(bytes)); }

// The text with each broken sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
inline std::string utf8_lossy(ByteView bytes) { return utf8_lossy(as_text(bytes)); }

}  // namespace vesk::core
