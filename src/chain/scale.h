#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/int128.h"
#include "core/result.h"

namespace vesk::chain {

// Why chain data could not be decoded; message() is the text callers log.
class DecodeError {
public:
    explicit DecodeError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

// Reads SCALE-encoded chain data from a borrowed buffer. Every read checks the remaining
// input first and fails without moving on; nothing is allocated from a declared count.
// One reader per task.
class ScaleReader {
public:
    explicit ScaleReader(ByteView input) : input_(input) {}

    std::size_t remaining() const { return input_.size() - offset_; }
    std::size_t offset() const { return offset_; }

    Result<std::uint8_t, DecodeError> u8();
    Result<std::uint16_t, DecodeError> u16();
    Result<std::uint32_t, DecodeError> u32();
    Result<std::uint64_t, DecodeError> u64();
    Result<core::u128, DecodeError> u128();
    // A 256-bit little-endian number, saturated to the largest u128.
    Result<core::u128, DecodeError> u256_saturated();
    Result<bool, DecodeError> boolean();  // 0 or 1; any other byte fails

    // Compact integers in their canonical form only (as the chain's own codec insists);
    // a value above the type's range fails.
    Result<std::uint32_t, DecodeError> compact_u32();
    Result<std::uint64_t, DecodeError> compact_u64();
    Result<core::u128, DecodeError> compact_u128();

    // A compact count of items that each take at least `min_item_size` bytes (>= 1); fails when
    // the rest of the input cannot hold them.
    Result<std::size_t, DecodeError> count(std::size_t min_item_size = 1);

    Result<ByteView, DecodeError> bytes(std::size_t n);
    Result<ByteView, DecodeError> byte_vector();   // compact length, then the bytes
    Result<std::string_view, DecodeError> text();  // compact length, then UTF-8
    Result<void, DecodeError> skip(std::size_t n);
    Result<void, DecodeError> skip_texts();  // a vector of texts (documentation)
    // An option tag: false for None, true for Some.
    Result<bool, DecodeError> option();

private:
    Result<core::u128, DecodeError> compact(unsigned max_bytes);

    ByteView input_;
    std::size_t offset_ = 0;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values above
// U+10FFFF).
bool is_utf8(std::string_view text);

}  // namespace vesk::chain
