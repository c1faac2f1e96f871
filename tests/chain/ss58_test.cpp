#include "chain/ss58.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace vesk::chain {
namespace {

constexpr std::string_view alice_hex =
    "d43593c715fdd31c61141abd04a99fd6822c8558854ccde39a5684e7a56da27d";

Bytes alice_bytes() { return *core::from_hex(alice_hex); }

std::string base58_encode(ByteView bytes) {
    static constexpr std::string_view alphabet =
        "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    std::vector<unsigned> digits;  // little-endian base-58
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        unsigned carry = bytes[i];
        for (unsigned& d : digits) {
            carry += 256u * d;
            d = carry % 58;
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(carry % 58);
            carry /= 58;
        }
    }
    std::string out(zeros, '1');
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

// The address text of `body` (prefix bytes, then the id) with its two checksum bytes.
std::string address_of(Bytes body, bool break_checksum = false) {
    Bytes preimage(core::as_bytes("SS58PRE").begin(), core::as_bytes("SS58PRE").end());
    preimage.insert(preimage.end(), body.begin(), body.end());
    std::uint8_t digest[64];
    crypto_generichash(digest, sizeof digest, preimage.data(), preimage.size(), nullptr, 0);
    body.push_back(digest[0]);
    body.push_back(static_cast<std::uint8_t>(digest[1] ^ (break_checksum ? 1 : 0)));
    return base58_encode(body);
}

Bytes with_prefix(Bytes prefix, const Bytes& id) {
    prefix.insert(prefix.end(), id.begin(), id.end());
    return prefix;
}

TEST(Ss58, DecodesAddressesOfAnyNetworkPrefix) {
    struct Case {
        std::string_view name;
        std::string address;
        std::optional<std::string> account;  // hex; nullopt: refused
    };
    const std::string alice(alice_hex);
    // Network 255 takes two prefix bytes: 0x7f 0xc0.
    const Bytes two_byte_prefix{0x7f, 0xc0};
    const Bytes short_id(alice_hex.size() / 2 - 1, 0xd4);
    const Case cases[] = {
        {"generic substrate address", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQY", alice},
        {"prefix 0 (leading '1')", "15oF4uVJwmo4TdGW7VfQxNLavjCXviqxT9S1MgbjMNHr6Sp5", alice},
        {"prefix 2", "HNZata7iMYWmk5RvZRTiAsSDhV8366zq2YGb3tLH5Upf74F", alice},
        {"two-byte prefix", address_of(with_prefix(two_byte_prefix, alice_bytes())), alice},
        {"last character altered", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQZ",
         std::nullopt},
        {"checksum byte flipped", address_of(with_prefix({42}, alice_bytes()), true), std::nullopt},
        {"two-byte prefix, 35 bytes", address_of(with_prefix({0x7f}, alice_bytes())), std::nullopt},
        {"one-byte prefix, 36 bytes", address_of(with_prefix({42, 0}, alice_bytes())),
         std::nullopt},
        {"id one byte short", address_of(with_prefix({42}, short_id)), std::nullopt},
        {"single two-byte-prefix byte", base58_encode(Bytes{0x40}), std::nullopt},
        {"non-ASCII character", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutQ\xc3\xa9",
         std::nullopt},
        {"'0' is not Base58", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKut0Y", std::nullopt},
        {"'l' is not Base58", "5GrwvaEF5zXb26Fz9rcQpDWS57CtERHpNehXCPcNoHGKutlY", std::nullopt},
        {"empty", "", std::nullopt},
        {"more than 64 characters", std::string(65, '1'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto account = decode_ss58(c.address);
        ASSERT_EQ(account.has_value(), c.account.has_value()) << c.address;
        if (c.account) {
            EXPECT_EQ(core::to_hex(*account), *c.account);
        }
    }
}

TEST(Ss58, Base58KeepsLeadingZerosAsOnes) {
    struct Case {
        std::string_view text;
        std::optional<std::string_view> hex;
    };
    const Case cases[] = {
        {"", ""},
        {"1", "00"},
        {"111", "000000"},
        {"2", "01"},
        {"z", "39"},
        {"21", "3a"},
        {"11z", "000039"},
        {"5R", "0100"},
        {"I", std::nullopt},
        {"O", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto bytes = base58_decode(c.text);
        ASSERT_EQ(bytes.has_value(), c.hex.has_value());
        if (c.hex) {
            EXPECT_EQ(core::to_hex(*bytes), *c.hex);
        }
    }
}

}  // namespace
}  // namespace vesk::chain
