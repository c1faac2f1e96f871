/*
 * Decodes SCALE-encoded values from a borrowed buffer by moving a single offset forward. The
 * fixed-width reads, compact integers, counts and texts all take their input through bytes(),
 * which holds the one bounds check and the one place where the offset advances. Counts build on
 * compact integers, byte vectors on counts, and texts on byte vectors plus a UTF-8 check. Errors
 * travel up unchanged as DecodeError values, and returned views point into the caller's buffer, so
 * that buffer must outlive them.
 */
#include "chain/scale.h"

#include <fmt/format.h>

#include <limits>

namespace vesk::chain {

namespace {

// The sum of offset and remaining is the total input length: wanting 4 at offset 6 with 2 left
// reports an end at byte 8.
DecodeError truncated(std::size_t wanted, std::size_t offset, std::size_t remaining) {
    return DecodeError(fmt::format("input ends at byte {}: {} more bytes needed, {} left",
                                   offset + remaining, wanted, remaining));
}

// Folds from the last byte down, so 34 12 gives 0x12 and then 0x1234. The input must be no wider
// than T, or its high bytes would be shifted out.
template <typename T>
T little_endian(ByteView bytes) {
    T value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
    return value;
}

}  // namespace

Result<ByteView, DecodeError> ScaleReader::bytes(std::size_t n) {
    // Comparing against what remains, not adding n to the offset, keeps a huge n from wrapping
    // around and passing.
    if (n > remaining()) return unexpected(truncated(n, offset_, remaining()));
    auto out = input_.subspan(offset_, n);
    offset_ += n;
    return out;
}

Result<void, DecodeError> ScaleReader::skip(std::size_t n) {
    auto skipped = bytes(n);
    if (!skipped) return unexpected(skipped.error());
    return {};
}

Result<std::uint8_t, DecodeError> ScaleReader::u8() {
    auto b = bytes(1);
    if (!b) return unexpected(b.error());
    return (*b)[0];
}

Result<std::uint16_t, DecodeError> ScaleReader::u16() {
    auto b = bytes(2);
    if (!b) return unexpected(b.error());
    return little_endian<std::uint16_t>(*b);
}

Result<std::uint32_t, DecodeError> ScaleReader::u32() {
    auto b = bytes(4);
    if (!b) return unexpected(b.error());
    return little_endian<std::uint32_t>(*b);
}

Result<std::uint64_t, DecodeError> ScaleReader::u64() {
    auto b = bytes(8);
    if (!b) return unexpected(b.error());
    return little_endian<std::uint64_t>(*b);
}

Result<core::u128, DecodeError> ScaleReader::u128() {
    auto b = bytes(16);
    if (!b) return unexpected(b.error());
    return little_endian<core::u128>(*b);
}

Result<core::u128, DecodeError> ScaleReader::u256_saturated() {
    auto b = bytes(32);
    if (!b) return unexpected(b.error());
    // Bytes 16 to 31 are the high half; if one is nonzero, the number exceeds 128 bits.
    for (std::size_t i = 16; i < 32; ++i) {
        if ((*b)[i] != 0) return std::numeric_limits<core::u128>::max();
    }
    return little_endian<core::u128>(b->first(16));
}

Result<bool, DecodeError> ScaleReader::boolean() {
    auto at = offset_;
    auto b = u8();
    if (!b) return unexpected(b.error());
    if (*b > 1)
        return unexpected(DecodeError(fmt::format("invalid boolean {} at byte {}", *b, at)));
    return *b == 1;
}

Result<bool, DecodeError> ScaleReader::option() {
    auto at = offset_;
    auto b = u8();
    if (!b) return unexpected(b.error());
    if (*b > 1) {
        return unexpected(DecodeError(fmt::format("invalid option tag {} at byte {}", *b, at)));
    }
    return *b == 1;
}

// The low two bits of the first byte select the form: one, two or four bytes with the value in the
// upper bits, or a length byte followed by the value. `max_bytes` limits only that last form.
Result<core::u128, DecodeError> ScaleReader::compact(unsigned max_bytes) {
    auto at = offset_;
    auto first = u8();
    if (!first) return unexpected(first.error());
    auto non_canonical = [at] {
        return DecodeError(fmt::format("non-canonical compact integer at byte {}", at));
    };
    switch (*first & 0b11) {
    case 0b00: return core::u128{*first} >> 2;
    case 0b01: {
        auto rest = u8();
        if (!rest) return unexpected(rest.error());
        // For 64 the input is 01 01: 0x0101 is 257, and shifting out the two form bits leaves 64,
        // the smallest value allowed here.
        core::u128 value = ((core::u128{*rest} << 8) | *first) >> 2;
        if (value < 64) return unexpected(non_canonical());
        return value;
    }
    case 0b10: {
        auto rest = bytes(3);
        if (!rest) return unexpected(rest.error());
        core::u128 value = ((little_endian<core::u128>(*rest) << 8) | *first) >> 2;
        if (value < (core::u128{1} << 14)) return unexpected(non_canonical());
        return value;
    }
    default: break;
    }
    // The upper six bits hold the byte count minus 4, so 0x03 announces 4 bytes and 0x33 announces
    // 16.
    unsigned n = (*first >> 2) + 4u;
    if (n > max_bytes) {
        return unexpected(DecodeError(
            fmt::format("compact integer at byte {} is wider than {} bytes", at, max_bytes)));
    }
    auto body = bytes(n);
    if (!body) return unexpected(body.error());
    // Callers pass at most 16 as the limit, so the body fits a u128.
    auto value = little_endian<core::u128>(*body);
    // The shortest form must have been used: 4 bytes only above 2^30 - 1, more bytes only
    // when the top one is in use.
    bool canonical = n == 4 ? value >= (core::u128{1} << 30) : (*body)[n - 1] != 0;
    if (!canonical) return unexpected(non_canonical());
    return value;
}

Result<std::uint32_t, DecodeError> ScaleReader::compact_u32() {
    auto value = compact(4);
    if (!value) return unexpected(value.error());
    // Lossless, because compact(4) yields no value wider than four bytes.
    return static_cast<std::uint32_t>(*value);
}

Result<std::uint64_t, DecodeError> ScaleReader::compact_u64() {
    auto value = compact(8);
    if (!value) return unexpected(value.error());
    return static_cast<std::uint64_t>(*value);
}

Result<core::u128, DecodeError> ScaleReader::compact_u128() { return compact(16); }

Result<std::size_t, DecodeError> ScaleReader::count(std::size_t min_item_size) {
    auto at = offset_;
    auto n = compact_u64();
    if (!n) return unexpected(n.error());
    if (min_item_size == 0) min_item_size = 1;
    // Dividing avoids the overflow that multiplying the count could cause. With 10 bytes left and
    // 4-byte items, 10 / 4 allows 2 and a count of 3 fails.
    if (*n > remaining() / min_item_size) {
        return unexpected(DecodeError(
            fmt::format("count {} at byte {} exceeds the {} bytes left", *n, at, remaining())));
    }
    return static_cast<std::size_t>(*n);
}

Result<ByteView, DecodeError> ScaleReader::byte_vector() {
    auto n = count();
    if (!n) return unexpected(n.error());
    // count() has already checked that this many bytes remain.
    return bytes(*n);
}

Result<std::string_view, DecodeError> ScaleReader::text() {
    // Taken before the length prefix, so the error points at the prefix, not at the first
    // character.
    auto at = offset_;
    auto raw = byte_vector();
    if (!raw) return unexpected(raw.error());
    auto view = core::as_text(*raw);
    if (!is_utf8(view)) {
        return unexpected(DecodeError(fmt::format("text at byte {} is not UTF-8", at)));
    }
    return view;
}

Result<void, DecodeError> ScaleReader::skip_texts() {
    auto n = count();
    if (!n) return unexpected(n.error());
    // Each text is stepped over by its length alone; its UTF-8 is not checked.
    for (std::size_t i = 0; i < *n; ++i) {
        auto skipped = byte_vector();
        if (!skipped) return unexpected(skipped.error());
    }
    return {};
}

// Decodes each sequence to its code point and then checks the range: E2 82 AC starts as 2, becomes
// 0x82 and ends as 0x20AC. Empty text is valid.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint32_t code;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            code = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            code = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // `i` is below the size here, so the subtraction cannot wrap.
        if (extra > text.size() - i - 1) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        static constexpr std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        // The table is indexed by the number of continuation bytes. C0 80 decodes to 0, below the
        // 0x80 minimum for two bytes, and is rejected as overlong.
        if (code < smallest[extra] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace vesk::chain
