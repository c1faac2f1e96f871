#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::rns {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Sizes in bytes unless the name says otherwise; values as the reference stack has them.
inline constexpr std::size_t mtu = 500;
inline constexpr std::size_t hash_length = 32;            // SHA-256
inline constexpr std::size_t truncated_hash_length = 16;  // TRUNCATED_HASHLENGTH 128 bits
inline constexpr std::size_t name_hash_length = 10;       // NAME_HASH_LENGTH 80 bits
inline constexpr std::size_t key_size = 64;               // KEYSIZE 512 bits, both halves
inline constexpr std::size_t half_key_size = 32;
inline constexpr std::size_t signature_length = 64;  // SIGLENGTH 512 bits
inline constexpr std::size_t ratchet_size = 32;      // RATCHETSIZE 256 bits
inline constexpr std::size_t header_minsize = 19;    // 2 + 1 + 16
inline constexpr std::size_t header_maxsize = 35;    // 2 + 1 + 32
inline constexpr std::size_t ifac_min_size = 1;
inline constexpr std::size_t mdu = mtu - header_maxsize - ifac_min_size;  // 464
inline constexpr std::size_t plain_mdu = mdu;
inline constexpr std::size_t token_overhead = 48;  // IV + HMAC
inline constexpr std::size_t derived_key_length = 64;
// Largest SINGLE plaintext that still fits as HEADER_2: floor((464 - 48 - 32) / 16) * 16 - 1.
inline constexpr std::size_t encrypted_mdu = (mdu - token_overhead - half_key_size) / 16 * 16 - 1;
inline constexpr std::size_t link_mdu =
    (mtu - ifac_min_size - header_minsize - token_overhead) / 16 * 16 - 1;  // 431
inline constexpr std::uint8_t pathfinder_m = 128;  // packets that took this many hops are dropped
inline constexpr std::size_t explicit_proof_length = hash_length + signature_length;  // 96
inline constexpr std::size_t implicit_proof_length = signature_length;                // 64

using Hash = std::array<std::uint8_t, hash_length>;
using TruncatedHash = std::array<std::uint8_t, truncated_hash_length>;
using IdentityHash = TruncatedHash;
using DestinationHash = TruncatedHash;
using LinkId = TruncatedHash;
using NameHash = std::array<std::uint8_t, name_hash_length>;
using RandomHash = std::array<std::uint8_t, 10>;        // 5 random bytes ‖ 5-byte emission time
using PublicKey = std::array<std::uint8_t, key_size>;   // X25519 public ‖ Ed25519 public
using PrivateKey = std::array<std::uint8_t, key_size>;  // X25519 private ‖ Ed25519 seed
using Signature = std::array<std::uint8_t, signature_length>;
using X25519Key = std::array<std::uint8_t, half_key_size>;

// Values of the header's two destination-type bits.
enum class DestinationType : std::uint8_t {
    Single = 0x00,
    Group = 0x01,
    Plain = 0x02,
    Link = 0x03
};

template <std::size_t N>
ByteView view(const std::array<std::uint8_t, N>& bytes) {
    return {bytes.data(), N};
}

inline ByteView view(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// First N bytes of `bytes` as an array; the caller has checked the length.
template <std::size_t N>
std::array<std::uint8_t, N> take(ByteView bytes) {
    std::array<std::uint8_t, N> out{};
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

// Lower-case hexadecimal text.
inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return out;
}

// Bytes of an even-length hex text of either case; nothing for any other text.
inline std::optional<Bytes> from_hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = nibble(text[2 * i]);
        int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

// A 16-byte hash from exactly 32 hex digits of either case.
inline std::optional<TruncatedHash> truncated_hash_from_hex(std::string_view text) {
    if (text.size() != 2 * truncated_hash_length) return std::nullopt;
    auto bytes = from_hex(text);
    if (!bytes) return std::nullopt;
    return take<truncated_hash_length>(*bytes);
}

// Hasher for the fixed-size hashes used as table keys. Keys come from peers, so the bucket
// index is keyed with a per-process secret to keep crafted collisions out.
struct HashKey {
    template <std::size_t N>
    std::size_t operator()(const std::array<std::uint8_t, N>& bytes) const noexcept {
        static_assert(N >= 16);
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        std::memcpy(&a, bytes.data(), 8);
        std::memcpy(&b, bytes.data() + 8, 8);
        std::uint64_t h = (a ^ secret()) * 0x9E3779B97F4A7C15ULL;
        h ^= (b + (h >> 29)) * 0xBF58476D1CE4E5B9ULL;
        return static_cast<std::size_t>(h ^ (h >> 31));
    }
    static std::uint64_t secret() noexcept;
};

}  // namespace vesk::rns
