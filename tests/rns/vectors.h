/*
 * Helpers for byte-exact tests: they load the JSON vectors, turn their hex strings into byte types
 * and feed scripted bytes in place of random ones. Malformed data throws, so it cannot pass as a
 * valid value.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rns/common.h"
#include "rns/crypto.h"

namespace vesk::rns::testing {

// The reference implementation's vectors (vectors.json).
inline const nlohmann::json& vectors() {
    // Parsed on the first call and shared afterwards; if loading throws, the next call tries
    // again.
    static const nlohmann::json loaded = [] {
        std::ifstream in(VESK_RNS_VECTORS);
        if (!in) throw std::runtime_error("cannot open " VESK_RNS_VECTORS);
        return nlohmann::json::parse(in);
    }();
    return loaded;
}

inline Bytes hex(const nlohmann::json& value) {
    auto bytes = from_hex(value.get<std::string>());
    if (!bytes) throw std::invalid_argument("bad hex in test data");
    return *bytes;
}

inline TruncatedHash hash16(const nlohmann::json& value) {
    auto hash = truncated_hash_from_hex(value.get<std::string>());
    if (!hash) throw std::invalid_argument("bad hash in test data");
    return *hash;
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const nlohmann::json& value) {
    Bytes bytes = hex(value);
    // The length is checked before take<N>; for N = 16 the string must decode to exactly 16 bytes.
    if (bytes.size() != N) throw std::invalid_argument("wrong length in test data");
    return take<N>(bytes);
}

// A random source that hands out the given bytes in order (then fails the test run), for
// byte-exact comparison of encryptions with the reference's fixed keys and IVs.
class FixedRandom {
public:
    explicit FixedRandom(Bytes bytes)
        : bytes_(std::move(bytes)), scope_([this](std::span<std::uint8_t> out) { fill(out); }) {}

    std::size_t remaining() const { return bytes_.size() - at_; }

private:
    void fill(std::span<std::uint8_t> out) {
        // Checked before copying, so a failed draw consumes nothing. Given 48 bytes, draws of 32
        // and 16 succeed and one more byte throws.
        if (out.size() > remaining()) throw std::logic_error("FixedRandom ran out of bytes");
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), out.size(), out.begin());
        at_ += out.size();
    }

    Bytes bytes_;
    std::size_t at_ = 0;
    // Declared last so that bytes_ and at_ exist before the callback is installed and outlive it.
    // The callback captures this, so the object must stay where it was built.
    crypto::ScopedRandomSource scope_;
};

inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

}  // namespace vesk::rns::testing
