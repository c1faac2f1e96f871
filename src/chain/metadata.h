#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/scale.h"
#include "chain/ss58.h"
#include "core/bytes.h"
#include "core/int128.h"
#include "core/result.h"

namespace vesk::chain {

// How a storage map hashes each key, in the chain's own numbering.
enum class StorageHasher : std::uint8_t {
    Blake2_128,
    Blake2_256,
    Blake2_128Concat,
    Twox128,
    Twox256,
    Twox64Concat,
    Identity,
};

// The bytes `hasher` puts into a storage key for `data` (the Concat hashers append the data).
Bytes storage_hash(StorageHasher hasher, ByteView data);

// twox-128 of a pallet or entry name, as the first halves of every storage key use it.
std::array<std::uint8_t, 16> twox128(std::string_view text);

// A primitive of the chain's type registry, in the registry's own numbering.
enum class Primitive : std::uint8_t {
    Bool,
    Char,
    Str,
    U8,
    U16,
    U32,
    U64,
    U128,
    U256,
    I8,
    I16,
    I32,
    I64,
    I128,
    I256,
};

// A field of a record or enum variant; `name` is empty for an unnamed one.
struct TypeField {
    std::string_view name;
    std::uint32_t type = 0;
};

struct TypeVariant {
    std::string_view name;
    std::uint8_t index = 0;
    std::vector<TypeField> fields;
};

// One entry of the chain's type registry, as far as decoding values needs it.
struct TypeDef {
    enum class Kind : std::uint8_t {
        Composite,
        Variant,
        Sequence,
        Array,
        Tuple,
        Primitive,
        Compact,
        BitSequence,
    };
    Kind kind = Kind::Composite;
    std::vector<TypeField> fields;      // Composite; Tuple (unnamed)
    std::vector<TypeVariant> variants;  // Variant
    std::uint32_t element = 0;          // Sequence, Array, Compact; the store of a BitSequence
    std::uint32_t length = 0;           // Array
    chain::Primitive primitive = chain::Primitive::Bool;
};

struct StorageEntry {
    std::string_view name;
    std::vector<StorageHasher> hashers;  // one per key; empty for a plain value
    std::optional<std::uint32_t> key_type;
    std::uint32_t value_type = 0;
    ByteView default_value;
};

struct PalletStorage {
    std::string_view pallet;  // the pallet's name
    std::string_view prefix;  // what its keys hash, usually the same text
    std::vector<StorageEntry> entries;
};

// The chain's runtime metadata (versions 14 and 15, "meta" prefix included), reduced to the
// type registry and the pallets' storage entries. Texts point into the owned bytes, so the
// object moves but does not copy. Immutable after parse(); safe to read from any thread.
class RuntimeMetadata {
public:
    // Fails on any other version, on malformed or truncated input, or on type ids that are not
    // their registry positions. Trailing data after the pallets is not read.
    static Result<RuntimeMetadata, DecodeError> parse(Bytes bytes);

    RuntimeMetadata(RuntimeMetadata&&) = default;
    RuntimeMetadata& operator=(RuntimeMetadata&&) = default;
    RuntimeMetadata(const RuntimeMetadata&) = delete;
    RuntimeMetadata& operator=(const RuntimeMetadata&) = delete;

    std::uint8_t version() const { return version_; }
    std::size_t type_count() const { return types_.size(); }
    const TypeDef* type(std::uint32_t id) const;
    const PalletStorage* pallet_storage(std::string_view pallet) const;
    const StorageEntry* storage_entry(std::string_view pallet, std::string_view entry) const;

    // Decodes `value` as the registry type `type` and returns the first field, in field order
    // with nested records included, whose name contains "free" in any letter case, when its
    // value is an unsigned integer (u256 saturates); 0 when there is no such field or it holds
    // something else. Fails when the value does not decode; bytes after it are ignored.
    Result<core::u128, DecodeError> free_balance(std::uint32_t type, ByteView value) const;

private:
    RuntimeMetadata() = default;

    Bytes bytes_;
    std::uint8_t version_ = 0;
    std::vector<TypeDef> types_;
    std::vector<PalletStorage> pallets_;
};

// The storage key of an account's `System` `Account` entry, following the metadata: twox-128
// of the pallet's storage prefix and of the entry name, then the entry's hasher over the
// account id. Fails when the entry is missing or is not a one-key map over 32-byte ids.
Result<Bytes, DecodeError> account_storage_key(const RuntimeMetadata& metadata,
                                               const AccountId& account);

}  // namespace vesk::chain
