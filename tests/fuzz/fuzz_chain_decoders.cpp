// Chain input: runtime metadata, storage values decoded through it, SS58 and endpoint texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../chain/metadata_builder.h"
#include "chain/endpoint.h"
#include "chain/metadata.h"
#include "chain/ss58.h"

namespace {

using namespace vesk;
using namespace vesk::chain;

// A registry with the shapes real account records use, for decoding arbitrary values.
const RuntimeMetadata& fixed_registry() {
    // Built on the first call and kept for the whole run, so later inputs do not pay for building
    // and parsing it again.
    static const RuntimeMetadata metadata = [] {
        testing::MetadataBuilder b(15);
        auto [account_id, info] = testing::add_polkadot_account_types(b);
        auto u8 = b.primitive(Primitive::U8);
        auto u128 = b.primitive(Primitive::U128);
        auto text = b.primitive(Primitive::Str);
        auto bytes = b.sequence(u8);
        auto compact = b.compact(u128);
        auto bits = b.bit_sequence(u8, u8);
        // A node can hold another node through `next`, so its id is reserved first and its fields
        // are defined once `maybe_node` exists. Such values nest as deep as the input asks.
        auto node = b.reserve();
        auto maybe_node = b.variant({{"None", 0, {}}, {"Some", 1, {{"", node}}}});
        b.define_composite(node, {{"free", compact}, {"next", maybe_node}});
        b.composite({{"memo", bytes},
                     {"name", text},
                     {"flags", bits},
                     {"account", info},
                     {"list", b.sequence(node)},
                     {"pair", b.tuple({u128, account_id})}});
        b.pallet("System",
                 {{"Account", true, {StorageHasher::Blake2_128Concat}, account_id, info, {}}}, 0);
        auto parsed = RuntimeMetadata::parse(b.build());
        // A failure here comes from the registry built above, not from the fuzz input, so it must
        // not pass unnoticed.
        if (!parsed) __builtin_trap();
        return std::move(*parsed);
    }();
    return metadata;
}

// Decodes the same bytes as each of the first 64 types at most, which bounds the work when the
// metadata declares many. The results are dropped: the decoding itself is under test.
void decode_values(const RuntimeMetadata& metadata, ByteView value) {
    auto count = std::min<std::size_t>(metadata.type_count(), 64);
    for (std::uint32_t id = 0; id < count; ++id) (void)metadata.free_balance(id, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    ByteView input(data + 1, size - 1);
    // The first byte picks the target and is not part of the data: remainder 0 parses metadata, 1
    // uses the fixed registry and 2 reads text.
    switch (data[0] % 3) {
    case 0: {
        // [version][metadata length, 2 bytes][metadata body][a value to decode with it]
        if (input.size() < 3) return 0;
        // The length is little-endian and cut to what is left: with 10 bytes of input, a claimed
        // 500 becomes 7 and the value is empty. The size check above keeps the subtraction from
        // wrapping.
        std::size_t length = std::min<std::size_t>(input[1] | (input[2] << 8), input.size() - 3);
        Bytes blob(core::as_bytes("meta").begin(), core::as_bytes("meta").end());
        // An even byte gives version 14 and an odd one 15, so inputs reach both.
        blob.push_back(input[0] % 2 == 0 ? 14 : 15);
        blob.insert(blob.end(), input.begin() + 3,
                    input.begin() + 3 + static_cast<std::ptrdiff_t>(length));
        auto metadata = RuntimeMetadata::parse(std::move(blob));
        if (!metadata) return 0;
        decode_values(*metadata, input.subspan(3 + length));
        AccountId account{};
        (void)account_storage_key(*metadata, account);
        break;
    }
    case 1: decode_values(fixed_registry(), input); break;
    default: {
        auto text = core::as_text(input);
        auto account = decode_ss58(text);
        // No text longer than the limit may decode to an account.
        if (account && text.size() > max_ss58_length) __builtin_trap();
        (void)parse_endpoint(text);
        (void)redact_url(text);
        break;
    }
    }
    return 0;
}
