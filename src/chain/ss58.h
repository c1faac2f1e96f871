#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vesk::chain {

// A 32-byte chain account id (the public key behind an SS58 address).
using AccountId = std::array<std::uint8_t, 32>;

// Longest address text accepted: a 2-byte prefix, 32-byte id and checksum need at most 49.
inline constexpr std::size_t max_ss58_length = 64;

// Bytes of a Base58 text (Bitcoin alphabet; each leading '1' is a leading zero byte); nullopt
// for a character outside the alphabet, including any non-ASCII byte.
std::optional<Bytes> base58_decode(std::string_view text);

// The account id of an SS58 address with a one- or two-byte network prefix (any prefix
// value) and a valid two-byte BLAKE2b-512 checksum; nullopt otherwise, or when the text is
// longer than max_ss58_length.
std::optional<AccountId> decode_ss58(std::string_view address);

}  // namespace vesk::chain
