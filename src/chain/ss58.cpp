/*
 * Decodes SS58 address text into a 32-byte account id, giving nullopt for malformed input.
 * decode_ss58 bounds the text length, has base58_decode turn it into bytes, and reads the prefix
 * length off the first byte. The id is copied out only once the checksum matches.
 */
#include "chain/ss58.h"

#include <sodium.h>

#include <algorithm>
#include <string_view>

namespace vesk::chain {

namespace {

constexpr std::string_view base58_alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::string_view checksum_context = "SS58PRE";

int base58_digit(char c) {
    auto at = base58_alphabet.find(c);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::optional<Bytes> base58_decode(std::string_view text) {
    std::size_t zeros = 0;
    while (zeros < text.size() && text[zeros] == '1') ++zeros;
    // Big-endian base-256 digits of the number after the leading '1's; log(58)/log(256) < 0.74.
    Bytes number;
    // 3/4 rounds 0.74 up, so the inserts below need no reallocation: 48 digits reserve 37 bytes
    // and fill at most 36.
    number.reserve((text.size() - zeros) * 3 / 4 + 1);
    for (std::size_t i = zeros; i < text.size(); ++i) {
        int digit = base58_digit(text[i]);
        if (digit < 0) return std::nullopt;
        unsigned carry = static_cast<unsigned>(digit);
        for (auto it = number.rbegin(); it != number.rend(); ++it) {
            // Multiplies the number so far by 58 and adds the digit, lowest byte first. The carry
            // stays at most 57, since (58 * 255 + 57) >> 8 is 57; "21" gives 1, then 58.
            carry += 58u * *it;
            *it = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            number.insert(number.begin(), static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }
    Bytes out(zeros, 0);
    out.insert(out.end(), number.begin(), number.end());
    return out;
}

std::optional<AccountId> decode_ss58(std::string_view address) {
    if (address.size() > max_ss58_length) return std::nullopt;
    auto decoded = base58_decode(address);
    if (!decoded || decoded->empty()) return std::nullopt;
    const Bytes& d = *decoded;
    // A first byte below 64 is a whole prefix, otherwise a second byte follows, so a valid address
    // decodes to exactly 35 or 36 bytes.
    std::size_t prefix = d[0] < 64 ? 1 : 2;
    if (d.size() != prefix + 34) return std::nullopt;

    [[maybe_unused]] static const int sodium_ready = sodium_init();
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, digest.size());
    auto context = core::as_bytes(checksum_context);
    crypto_generichash_update(&state, context.data(), context.size());
    // The hash covers the context, prefix and id, but not the two checksum bytes that follow them.
    crypto_generichash_update(&state, d.data(), prefix + 32);
    crypto_generichash_final(&state, digest.data(), digest.size());
    if (d[prefix + 32] != digest[0] || d[prefix + 33] != digest[1]) return std::nullopt;

    AccountId account{};
    std::copy_n(d.begin() + static_cast<std::ptrdiff_t>(prefix), account.size(), account.begin());
    return account;
}

}  // namespace vesk::chain
