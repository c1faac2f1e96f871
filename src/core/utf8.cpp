/*
 * Steps through UTF-8 text one code point at a time, to check it or to repair it. decode_utf8
 * judges a single position and tells how many bytes to move on, for broken input too. valid_utf8
 * stops at the first failure, while utf8_lossy writes a replacement and goes on.
 */
#include "core/utf8.h"

#include <cstdint>
#include <cstring>

namespace vesk::core {

Utf8Decoded decode_utf8(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return {lead, 1, true};
    std::size_t continuation = 0;
    char32_t code_point = 0;
    unsigned char low = 0x80;  // the range of the first continuation byte
    unsigned char high = 0xBF;
    // Bytes 80 to C1 fall through to the refusal: 80 to BF only continue a sequence, and C0 and C1
    // could start nothing but overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation = 1;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation = 2;
        code_point = lead & 0x0Fu;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation = 3;
        code_point = lead & 0x07u;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
        return {0, 1, false};
    }
    for (std::size_t k = 1; k <= continuation; ++k) {
        if (at + k >= text.size()) return {0, k, false};
        const auto byte = static_cast<unsigned char>(text[at + k]);
        // The offending byte is not counted, so the caller reads it again as a possible lead: E2
        // 82 41 gives length 2, and 41 is then read as A.
        if (byte < low || byte > high) return {0, k, false};
        // The narrowed range holds for the first continuation byte only.
        low = 0x80;
        high = 0xBF;
        code_point = (code_point << 6) | (byte & 0x3Fu);
    }
    return {code_point, continuation + 1, true};
}

bool valid_utf8(std::string_view text) {
    const std::size_t n = text.size();
    std::size_t at = 0;
    while (at < n) {
        // Eight ASCII bytes at a time: most texts the node reads are ASCII.
        if (n - at >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, text.data() + at, 8);
            // Tests the top bit of all eight bytes at once, whatever the byte order.
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const auto decoded = decode_utf8(text, at);
        if (!decoded.valid) return false;
        at += decoded.length;
    }
    return true;
}

std::string utf8_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_utf8(text, at);
        if (decoded.valid) {
            out.append(text.substr(at, decoded.length));
        } else {
            out.append("\xEF\xBF\xBD");
        }
        at += decoded.length;
    }
    return out;
}

}  // namespace vesk::core
