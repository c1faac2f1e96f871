/*
 * Decodes a chain's SCALE-encoded runtime metadata and uses it to build the storage key of an
 * account and to find the free balance inside a stored value. Parser reads the blob front to back,
 * first the type registry and then the pallets; parts that are not kept are still read, since the
 * format has no offsets to jump by. FreeFieldSearch then walks a value alongside its type
 * description, with limits on depth and work because the registry may be recursive. References
 * between types are checked when they are followed, not while parsing. Failures travel up as
 * DecodeError, and the first one ends the decoding.
 */
#include "chain/metadata.h"

#include <fmt/format.h>
#include <sodium.h>
#include <xxhash.h>

#include <algorithm>
#include <limits>

namespace vesk::chain {

namespace {

// Smallest encodings, so that a declared count can be checked against the input left.
constexpr std::size_t min_type_size = 6;     // id, path, params, def tag + 1, docs
constexpr std::size_t min_field_size = 4;    // name option, type, type-name option, docs
constexpr std::size_t min_variant_size = 4;  // name, fields, index, docs
// Version 15 adds docs of at least one byte, so 7 holds as a lower bound for both versions.
constexpr std::size_t min_pallet_size = 7;   // name, 4 options, constants, index
constexpr std::size_t min_entry_size = 5;    // name, modifier, kind + type, default, docs

// Nesting and work limits for values: registries may be recursive or describe types of no
// size, and neither may turn a short value into unbounded work.
constexpr unsigned max_value_depth = 64;
// Steps granted whatever the size of the value; the constructor of FreeFieldSearch adds four for
// each byte.
constexpr std::size_t base_value_steps = 100'000;

// T has to be named at the call, since the text alone does not tell which Result is wanted.
template <typename T>
Result<T, DecodeError> fail(std::string text) {
    return unexpected(DecodeError(std::move(text)));
}

// Appends the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
void put_le64(Bytes& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// Appends one 64-bit XXH64 per seed, with seeds 0, 1 and so on: two seeds give 16 bytes, four give
// 32.
void twox(Bytes& out, ByteView data, unsigned seeds) {
    for (unsigned seed = 0; seed < seeds; ++seed)
        put_le64(out, XXH64(data.data(), data.size(), seed));
}

// Appends an unkeyed BLAKE2b hash of `length` bytes. The length is itself an input of BLAKE2b, so
// a 16-byte hash is not the start of the 32-byte one. `data` must not be a view into `out`, whose
// storage may move in the resize.
void blake2(Bytes& out, ByteView data, std::size_t length) {
    // A function-local static is initialised once even when several threads arrive together, so
    // libsodium is set up before the first hash.
    [[maybe_unused]] static const int sodium_ready = sodium_init();
    auto at = out.size();
    out.resize(at + length);
    crypto_generichash(out.data() + at, length, data.data(), data.size(), nullptr, 0);
}

// Looks for "free" anywhere in the name, ignoring ASCII case: "free", "FreeBalance" and also
// "unfreeze" match.
bool contains_free(std::string_view name) {
    if (name.size() < 4) return false;
    // Written as a sum so that no unsigned subtraction can wrap. An 8-letter name is tried at
    // offsets 0 to 4.
    for (std::size_t i = 0; i + 4 <= name.size(); ++i) {
        bool match = true;
        for (std::size_t k = 0; k < 4 && match; ++k) {
            char c = name[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == "free"[k];
        }
        if (match) return true;
    }
    return false;
}

// Encoded size in bytes. Str gives 0 because its length varies; FreeFieldSearch::primitive() reads
// it before it asks for a size.
std::size_t primitive_size(Primitive p) {
    switch (p) {
    case Primitive::Bool:
    case Primitive::U8:
    case Primitive::I8: return 1;
    case Primitive::U16:
    case Primitive::I16: return 2;
    case Primitive::Char:
    case Primitive::U32:
    case Primitive::I32: return 4;
    case Primitive::U64:
    case Primitive::I64: return 8;
    case Primitive::U128:
    case Primitive::I128: return 16;
    case Primitive::U256:
    case Primitive::I256: return 32;
    case Primitive::Str: return 0;
    }
    return 0;
}

// Bool and Char do not count, so neither can be taken for a balance, a compact integer or the
// store of a bit sequence.
bool is_unsigned(Primitive p) {
    switch (p) {
    case Primitive::U8:
    case Primitive::U16:
    case Primitive::U32:
    case Primitive::U64:
    case Primitive::U128:
    case Primitive::U256: return true;
    default: return false;
    }
}

// Reads the registry and pallets of a metadata blob.
class Parser {
public:
    // `input` starts after the magic and the version byte, so the offsets in error texts come from
    // a reader that did not see those five bytes. The version decides whether pallets carry docs.
    Parser(ByteView input, std::uint8_t version) : reader_(input), version_(version) {}

    ScaleReader& reader() { return reader_; }

    // Reads one field in wire order: optional name, type id, optional type name, docs. The last
    // two are read to get past them and then dropped.
    Result<TypeField, DecodeError> field() {
        TypeField out;
        auto named = reader_.option();
        if (!named) return unexpected(named.error());
        // An unnamed field keeps an empty name, which the search for "free" passes over.
        if (*named) {
            auto name = reader_.text();
            if (!name) return unexpected(name.error());
            out.name = *name;
        }
        auto type = reader_.compact_u32();
        if (!type) return unexpected(type.error());
        out.type = *type;
        auto has_type_name = reader_.option();
        if (!has_type_name) return unexpected(has_type_name.error());
        if (*has_type_name) {
            auto type_name = reader_.text();
            if (!type_name) return unexpected(type_name.error());
        }
        auto docs = reader_.skip_texts();
        if (!docs) return unexpected(docs.error());
        return out;
    }

    Result<std::vector<TypeField>, DecodeError> fields() {
        // The count is checked against the smallest possible field, so a huge declared number
        // fails here instead of reaching reserve().
        auto n = reader_.count(min_field_size);
        if (!n) return unexpected(n.error());
        std::vector<TypeField> out;
        out.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
            auto f = field();
            if (!f) return unexpected(f.error());
            out.push_back(*f);
        }
        return out;
    }

    // Reads a tag byte and then the shape it announces. Different shapes fill different members of
    // TypeDef; the ones that do not apply keep their defaults.
    Result<TypeDef, DecodeError> type_def() {
        auto at = reader_.offset();
        auto tag = reader_.u8();
        if (!tag) return unexpected(tag.error());
        TypeDef def;
        switch (*tag) {
        case 0: {
            def.kind = TypeDef::Kind::Composite;
            auto f = fields();
            if (!f) return unexpected(f.error());
            def.fields = std::move(*f);
            return def;
        }
        case 1: {
            def.kind = TypeDef::Kind::Variant;
            // As for fields, the minimum size bounds the reservation below by the input that is
            // left.
            auto n = reader_.count(min_variant_size);
            if (!n) return unexpected(n.error());
            def.variants.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                TypeVariant v;
                auto name = reader_.text();
                if (!name) return unexpected(name.error());
                v.name = *name;
                auto f = fields();
                if (!f) return unexpected(f.error());
                v.fields = std::move(*f);
                auto index = reader_.u8();
                if (!index) return unexpected(index.error());
                // Kept because the index, not the position in the list, is what an encoded value
                // carries.
                v.index = *index;
                auto docs = reader_.skip_texts();
                if (!docs) return unexpected(docs.error());
                def.variants.push_back(std::move(v));
            }
            return def;
        }
        case 2:
        // Both consist of a single type id, so they share the reading and differ in kind alone.
        case 6: {
            def.kind = *tag == 2 ? TypeDef::Kind::Sequence : TypeDef::Kind::Compact;
            auto element = reader_.compact_u32();
            if (!element) return unexpected(element.error());
            def.element = *element;
            return def;
        }
        case 3: {
            def.kind = TypeDef::Kind::Array;
            // The length comes before the element type and is a fixed four-byte integer, not a
            // compact one.
            auto length = reader_.u32();
            if (!length) return unexpected(length.error());
            auto element = reader_.compact_u32();
            if (!element) return unexpected(element.error());
            def.length = *length;
            def.element = *element;
            return def;
        }
        case 4: {
            def.kind = TypeDef::Kind::Tuple;
            auto n = reader_.count();
            if (!n) return unexpected(n.error());
            def.fields.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto element = reader_.compact_u32();
                if (!element) return unexpected(element.error());
                // Tuple members are stored as fields without names, so that the walk can treat
                // tuples and composites alike.
                def.fields.push_back({{}, *element});
            }
            return def;
        }
        case 5: {
            def.kind = TypeDef::Kind::Primitive;
            auto p = reader_.u8();
            if (!p) return unexpected(p.error());
            // Checked before the cast, which would otherwise make a value outside the enumeration.
            // The test rests on I256 being the highest enumerator. The error names at + 1 because
            // the primitive follows the tag.
            if (*p > static_cast<std::uint8_t>(Primitive::I256)) {
                return fail<TypeDef>(fmt::format("unknown primitive {} at byte {}", *p, at + 1));
            }
            def.primitive = static_cast<Primitive>(*p);
            return def;
        }
        case 7: {
            def.kind = TypeDef::Kind::BitSequence;
            auto store = reader_.compact_u32();
            if (!store) return unexpected(store.error());
            // Read to get past it: the bit order does not change how many bytes a sequence takes,
            // and walk() needs no more than that.
            auto order = reader_.compact_u32();
            if (!order) return unexpected(order.error());
            def.element = *store;
            return def;
        }
        default: return fail<TypeDef>(fmt::format("unknown type kind {} at byte {}", *tag, at));
        }
    }

    // Reads the registry into a vector in which a type's id is its index. Ids inside the types are
    // not checked here, since they may refer to types further on.
    Result<std::vector<TypeDef>, DecodeError> types() {
        auto n = reader_.count(min_type_size);
        if (!n) return unexpected(n.error());
        std::vector<TypeDef> out;
        out.reserve(*n);
        for (std::size_t i = 0; i < *n; ++i) {
            auto at = reader_.offset();
            auto id = reader_.compact_u32();
            if (!id) return unexpected(id.error());
            // RuntimeMetadata::type() indexes by id, so a gap or a reordering must be refused: a
            // third entry with id 5 fails, as its position is 2.
            if (*id != i) {
                return fail<std::vector<TypeDef>>(
                    fmt::format("type id {} at byte {} is not its position {}", *id, at, i));
            }
            auto path = reader_.skip_texts();
            if (!path) return unexpected(path.error());
            // A parameter takes at least two bytes, an empty name and an absent type. The
            // parameters are read to reach the definition and are not kept.
            auto params = reader_.count(2);
            if (!params) return unexpected(params.error());
            for (std::size_t k = 0; k < *params; ++k) {
                auto name = reader_.text();
                if (!name) return unexpected(name.error());
                auto has_type = reader_.option();
                if (!has_type) return unexpected(has_type.error());
                if (*has_type) {
                    auto type = reader_.compact_u32();
                    if (!type) return unexpected(type.error());
                }
            }
            auto def = type_def();
            if (!def) return unexpected(def.error());
            auto docs = reader_.skip_texts();
            if (!docs) return unexpected(docs.error());
            out.push_back(std::move(*def));
        }
        return out;
    }

    // Reads one storage entry: name, modifier, a plain value or a map, default value and docs.
    Result<StorageEntry, DecodeError> storage_entry() {
        StorageEntry entry;
        auto name = reader_.text();
        if (!name) return unexpected(name.error());
        entry.name = *name;
        auto at = reader_.offset();
        auto modifier = reader_.u8();
        if (!modifier) return unexpected(modifier.error());
        // The modifier is checked but not stored. An unknown one suggests that the reader has lost
        // its place, so decoding stops.
        if (*modifier > 1) {
            return fail<StorageEntry>(
                fmt::format("unknown storage modifier {} at byte {}", *modifier, at));
        }
        at = reader_.offset();
        auto kind = reader_.u8();
        if (!kind) return unexpected(kind.error());
        // A plain value has no key: the hashers stay empty and key_type stays unset, which
        // account_storage_key() tests for.
        if (*kind == 0) {
            auto value = reader_.compact_u32();
            if (!value) return unexpected(value.error());
            entry.value_type = *value;
        } else if (*kind == 1) {
            auto n = reader_.count();
            if (!n) return unexpected(n.error());
            entry.hashers.reserve(*n);
            for (std::size_t i = 0; i < *n; ++i) {
                auto hat = reader_.offset();
                auto hasher = reader_.u8();
                if (!hasher) return unexpected(hasher.error());
                // The same check before a cast as for primitives; it rests on Identity being the
                // highest enumerator.
                if (*hasher > static_cast<std::uint8_t>(StorageHasher::Identity)) {
                    return fail<StorageEntry>(
                        fmt::format("unknown storage hasher {} at byte {}", *hasher, hat));
                }
                entry.hashers.push_back(static_cast<StorageHasher>(*hasher));
            }
            // One key type is given however many hashers there are, and it comes before the value
            // type.
            auto key = reader_.compact_u32();
            if (!key) return unexpected(key.error());
            auto value = reader_.compact_u32();
            if (!value) return unexpected(value.error());
            entry.key_type = *key;
            entry.value_type = *value;
        } else {
            return fail<StorageEntry>(
                fmt::format("unknown storage entry kind {} at byte {}", *kind, at));
        }
        auto fallback = reader_.byte_vector();
        if (!fallback) return unexpected(fallback.error());
        // Kept as encoded bytes; nothing is decoded here.
        entry.default_value = *fallback;
        auto docs = reader_.skip_texts();
        if (!docs) return unexpected(docs.error());
        return entry;
    }

    // An optional type reference (calls, event, error): read and dropped.
    Result<void, DecodeError> skip_optional_type() {
        auto present = reader_.option();
        if (!present) return unexpected(present.error());
        if (!*present) return {};
        auto type = reader_.compact_u32();
        if (!type) return unexpected(type.error());
        return {};
    }

    // Reads all pallets but returns those with storage. The others still have to be read to the
    // end, or the next pallet would start at the wrong byte.
    Result<std::vector<PalletStorage>, DecodeError> pallets() {
        auto n = reader_.count(min_pallet_size);
        if (!n) return unexpected(n.error());
        std::vector<PalletStorage> out;
        for (std::size_t i = 0; i < *n; ++i) {
            auto name = reader_.text();
            if (!name) return unexpected(name.error());
            auto has_storage = reader_.option();
            if (!has_storage) return unexpected(has_storage.error());
            if (*has_storage) {
                PalletStorage storage;
                // The name serves for look-ups and the prefix, read next, for storage keys; the
                // metadata gives them separately, so they may differ.
                storage.pallet = *name;
                auto prefix = reader_.text();
                if (!prefix) return unexpected(prefix.error());
                storage.prefix = *prefix;
                auto entries = reader_.count(min_entry_size);
                if (!entries) return unexpected(entries.error());
                storage.entries.reserve(*entries);
                for (std::size_t k = 0; k < *entries; ++k) {
                    auto entry = storage_entry();
                    if (!entry) return unexpected(entry.error());
                    storage.entries.push_back(std::move(*entry));
                }
                out.push_back(std::move(storage));
            }
            for (int k = 0; k < 2; ++k) {  // calls, event
                auto skipped = skip_optional_type();
                if (!skipped) return unexpected(skipped.error());
            }
            // A constant takes at least four bytes: name, type, value and docs, one each.
            // Constants are passed over.
            auto constants = reader_.count(4);
            if (!constants) return unexpected(constants.error());
            for (std::size_t k = 0; k < *constants; ++k) {
                auto cname = reader_.text();
                if (!cname) return unexpected(cname.error());
                auto type = reader_.compact_u32();
                if (!type) return unexpected(type.error());
                auto value = reader_.byte_vector();
                if (!value) return unexpected(value.error());
                auto docs = reader_.skip_texts();
                if (!docs) return unexpected(docs.error());
            }
            // The optional error type comes after the constants, so it cannot join the loop for
            // calls and event.
            auto error = skip_optional_type();
            if (!error) return unexpected(error.error());
            auto index = reader_.u8();
            if (!index) return unexpected(index.error());
            // Without this step, the docs of a version 15 pallet would be read as the beginning of
            // the next pallet.
            if (version_ >= 15) {
                auto docs = reader_.skip_texts();
                if (!docs) return unexpected(docs.error());
            }
        }
        return out;
    }

private:
    ScaleReader reader_;
    std::uint8_t version_;
};

// Walks one value of the registry, remembering the first field named like "free".
class FreeFieldSearch {
public:
    // The budget grows with the value: 80 bytes give 100,000 + 320 steps. The metadata is held by
    // reference and must outlive the search.
    FreeFieldSearch(const RuntimeMetadata& metadata, ByteView value)
        : metadata_(metadata), reader_(value), budget_(base_value_steps + 4 * value.size()) {}

    // Walks the whole value even after the field is found, so a value that breaks off later is
    // still an error. The result is 0 when no name matches, or when the first match is not
    // directly an unsigned integer, plain or compact. Bytes left over after the value are not
    // looked at.
    Result<core::u128, DecodeError> run(std::uint32_t type) {
        auto walked = walk(type, 0, false);
        if (!walked) return unexpected(walked.error());
        return balance_;
    }

private:
    // Turns an id into its type, or into an error for an id outside the registry; parsing lets
    // such ids through.
    Result<const TypeDef*, DecodeError> resolve(std::uint32_t type) {
        const TypeDef* def = metadata_.type(type);
        if (!def) return fail<const TypeDef*>(fmt::format("unknown type id {}", type));
        return def;
    }

    // Walks the fields in order, since the end of one is the start of the next. The first name
    // that matches gets `capture`, which asks the walk to keep that field's number.
    Result<void, DecodeError> fields(const std::vector<TypeField>& list, unsigned depth) {
        for (const auto& f : list) {
            bool hit = !found_ && !f.name.empty() && contains_free(f.name);
            // Set before descending, so a "free" nested inside the matching field or following it
            // no longer counts. With free and then unfreeze, the first one is kept.
            if (hit) found_ = true;
            auto walked = walk(f.type, depth + 1, hit);
            if (!walked) return walked;
        }
        return {};
    }

    // Reads one primitive. Types with forbidden values or a varying length have their own case;
    // the rest are taken by size.
    Result<void, DecodeError> primitive(Primitive p, bool capture) {
        switch (p) {
        case Primitive::Bool: {
            auto b = reader_.boolean();
            if (!b) return unexpected(b.error());
            return {};
        }
        case Primitive::Char: {
            auto at = reader_.offset();
            auto c = reader_.u32();
            if (!c) return unexpected(c.error());
            // Unicode scalar values end at 0x10ffff and leave out the surrogates: 0xd800 is
            // refused, 0xe000 passes.
            if (*c > 0x10ffff || (*c >= 0xd800 && *c <= 0xdfff)) {
                return fail<void>(fmt::format("invalid char at byte {}", at));
            }
            return {};
        }
        case Primitive::Str: {
            auto s = reader_.text();
            if (!s) return unexpected(s.error());
            return {};
        }
        // Wider than balance_, so it cannot go through the byte loop below, which would shift its
        // upper half out.
        case Primitive::U256: {
            auto v = reader_.u256_saturated();
            if (!v) return unexpected(v.error());
            if (capture) balance_ = *v;
            return {};
        }
        default: break;
        }
        auto size = primitive_size(p);
        auto raw = reader_.bytes(size);
        if (!raw) return unexpected(raw.error());
        // A signed field is read past but not captured, even if its name matched.
        if (capture && is_unsigned(p)) {
            core::u128 v = 0;
            // The bytes are little-endian, so the loop starts from the last one. For 2c 01 it
            // makes 0x01 and then 0x012c, which is 300.
            for (std::size_t i = size; i-- > 0;) v = (v << 8) | (*raw)[i];
            balance_ = v;
        }
        return {};
    }

    // Finds the integer type behind the compact, reads the number and checks that it fits that
    // type.
    Result<void, DecodeError> compact(std::uint32_t inner, unsigned depth, bool capture) {
        // Compact<T> encodes T's single integer; wrappers of one field are looked through.
        const TypeDef* def = nullptr;
        for (unsigned hops = 0;; ++hops) {
            auto resolved = resolve(inner);
            if (!resolved) return unexpected(resolved.error());
            def = *resolved;
            bool wrapper =
                (def->kind == TypeDef::Kind::Composite || def->kind == TypeDef::Kind::Tuple) &&
                def->fields.size() == 1;
            if (!wrapper) break;
            // A wrapper may contain itself, and following it consumes no input, so the hops count
            // toward the depth limit.
            if (depth + hops >= max_value_depth) return fail<void>("value nested too deeply");
            inner = def->fields[0].type;
            // Behind a wrapper the number is read and checked but not kept, just as walk() drops
            // `capture` when it enters a composite.
            capture = false;
        }
        // An empty tuple carries no information, so its compact form takes no bytes from the
        // value.
        if (def->kind == TypeDef::Kind::Tuple && def->fields.empty()) return {};  // Compact<()>
        // U256 is refused as well, because the number is read below as at most 128 bits.
        if (def->kind != TypeDef::Kind::Primitive || !is_unsigned(def->primitive) ||
            def->primitive == Primitive::U256) {
            return fail<void>(fmt::format("compact of a non-integer type {}", inner));
        }
        auto at = reader_.offset();
        auto value = reader_.compact_u128();
        if (!value) return unexpected(value.error());
        auto size = primitive_size(def->primitive);
        // 300 as a compact u8 fails, since 300 >> 8 is 1. With 16 bytes the shift would be the
        // full width of the number, and no value can be out of range.
        if (size < 16 && *value >> (8 * size) != 0) {
            return fail<void>(fmt::format("compact integer at byte {} is out of range", at));
        }
        if (capture) balance_ = *value;
        return {};
    }

    // Decodes one value of `type` and moves the reader past it. `capture` reaches primitives and
    // compacts; containers do not pass it on to their contents.
    Result<void, DecodeError> walk(std::uint32_t type, unsigned depth, bool capture) {
        // The outermost value has depth 0. The limit keeps a type that contains itself from
        // exhausting the stack.
        if (depth > max_value_depth) return fail<void>("value nested too deeply");
        // Counts calls rather than bytes, because a type of no size can be walked again and again
        // without using up the value.
        if (budget_ == 0) return fail<void>("value too complex to decode");
        --budget_;
        auto resolved = resolve(type);
        if (!resolved) return unexpected(resolved.error());
        const TypeDef& def = **resolved;
        switch (def.kind) {
        case TypeDef::Kind::Composite:
        case TypeDef::Kind::Tuple: return fields(def.fields, depth);
        case TypeDef::Kind::Variant: {
            auto at = reader_.offset();
            auto index = reader_.u8();
            if (!index) return unexpected(index.error());
            // Indices may have gaps, so the variant is searched for by index. With indices 0 and
            // 5, the byte 5 selects the second one.
            auto v = std::find_if(def.variants.begin(), def.variants.end(),
                                  [&](const TypeVariant& x) { return x.index == *index; });
            if (v == def.variants.end()) {
                return fail<void>(
                    fmt::format("no variant {} of type {} at byte {}", *index, type, at));
            }
            return fields(v->fields, depth);
        }
        case TypeDef::Kind::Sequence: {
            // Taken as declared; elements() deals with a count that the value cannot hold.
            auto n = reader_.compact_u64();
            if (!n) return unexpected(n.error());
            return elements(def.element, *n, depth);
        }
        case TypeDef::Kind::Array: return elements(def.element, def.length, depth);
        case TypeDef::Kind::Primitive: return primitive(def.primitive, capture);
        case TypeDef::Kind::Compact: return compact(def.element, depth, capture);
        case TypeDef::Kind::BitSequence: {
            auto store = resolve(def.element);
            if (!store) return unexpected(store.error());
            const TypeDef& s = **store;
            // Limits the store to unsigned integers of 1 to 8 bytes, which also keeps the divisor
            // below from being zero.
            if (s.kind != TypeDef::Kind::Primitive || !is_unsigned(s.primitive) ||
                primitive_size(s.primitive) > 8) {
                return fail<void>(
                    fmt::format("bit sequence over a non-integer store {}", def.element));
            }
            auto bits = reader_.compact_u64();
            if (!bits) return unexpected(bits.error());
            core::u128 word_bits = 8 * primitive_size(s.primitive);
            // Rounds up to whole store words and converts to bytes: 10 bits take 2 bytes over u8
            // and 4 bytes over u32. The 128-bit type keeps the sum from wrapping for a count near
            // the 64-bit maximum.
            core::u128 size = (*bits + word_bits - 1) / word_bits * (word_bits / 8);
            // Compared before the cast, which could cut a huge size down to one that seems to fit.
            if (size > reader_.remaining()) return fail<void>("bit sequence longer than the value");
            return reader_.skip(static_cast<std::size_t>(size));
        }
        }
        return fail<void>("unknown type kind");
    }

    // Walks `n` values of one type. Their fields still take part in the search, so in a list of
    // structs with a "free" field the first struct's number is kept.
    Result<void, DecodeError> elements(std::uint32_t element, std::uint64_t n, unsigned depth) {
        auto resolved = resolve(element);
        if (!resolved) return unexpected(resolved.error());
        const TypeDef& def = **resolved;
        // Bytes have no forbidden values and no fields, so they are skipped in one go instead of
        // one step of the budget each.
        if (def.kind == TypeDef::Kind::Primitive && def.primitive == Primitive::U8) {
            if (n > reader_.remaining()) return fail<void>("byte sequence longer than the value");
            return reader_.skip(static_cast<std::size_t>(n));
        }
        // `n` may be far larger than the value. The loop then ends when the input runs out or, for
        // elements of no size, when the budget does.
        for (std::uint64_t i = 0; i < n; ++i) {
            auto walked = walk(element, depth + 1, false);
            if (!walked) return walked;
        }
        return {};
    }

    const RuntimeMetadata& metadata_;
    ScaleReader reader_;
    // Calls of walk() still allowed.
    std::size_t budget_;
    // Kept apart from balance_, because a matching field may hold 0 and must still end the search.
    bool found_ = false;
    core::u128 balance_ = 0;
};

// Whether values of `type` are a 32-byte account id: [u8; 32], possibly behind wrappers of
// one field.
bool is_account_id32(const RuntimeMetadata& metadata, std::uint32_t type) {
    // The bound ends a chain of wrappers that leads back to itself; such a type counts as no
    // account id.
    for (unsigned hops = 0; hops < max_value_depth; ++hops) {
        const TypeDef* def = metadata.type(type);
        if (!def) return false;
        if ((def->kind == TypeDef::Kind::Composite || def->kind == TypeDef::Kind::Tuple) &&
            def->fields.size() == 1) {
            // A struct or tuple of one field encodes exactly as that field, so looking through it
            // does not change the bytes.
            type = def->fields[0].type;
            continue;
        }
        if (def->kind != TypeDef::Kind::Array || def->length != 32) return false;
        const TypeDef* element = metadata.type(def->element);
        return element && element->kind == TypeDef::Kind::Primitive &&
               element->primitive == Primitive::U8;
    }
    return false;
}

}  // namespace

// Hashes one encoded key as the metadata asks. The Concat forms append the key itself: 32 bytes
// give 48 with Blake2_128Concat and 40 with Twox64Concat.
Bytes storage_hash(StorageHasher hasher, ByteView data) {
    Bytes out;
    switch (hasher) {
    case StorageHasher::Blake2_128: blake2(out, data, 16); break;
    case StorageHasher::Blake2_256: blake2(out, data, 32); break;
    case StorageHasher::Blake2_128Concat:
        blake2(out, data, 16);
        out.insert(out.end(), data.begin(), data.end());
        break;
    case StorageHasher::Twox128: twox(out, data, 2); break;
    case StorageHasher::Twox256: twox(out, data, 4); break;
    case StorageHasher::Twox64Concat:
        twox(out, data, 1);
        out.insert(out.end(), data.begin(), data.end());
        break;
    case StorageHasher::Identity: out.assign(data.begin(), data.end()); break;
    }
    return out;
}

// Two seeds give exactly the 16 bytes the array holds; the copy relies on that.
std::array<std::uint8_t, 16> twox128(std::string_view text) {
    Bytes hashed;
    twox(hashed, core::as_bytes(text), 2);
    std::array<std::uint8_t, 16> out{};
    std::copy(hashed.begin(), hashed.end(), out.begin());
    return out;
}

// Checks the prefix, then reads the types and the pallets in the order in which they lie in the
// blob. Whatever follows the pallets is not read.
Result<RuntimeMetadata, DecodeError> RuntimeMetadata::parse(Bytes bytes) {
    RuntimeMetadata metadata;
    metadata.bytes_ = std::move(bytes);
    // The view must be of the member, since the argument has just been moved from.
    ByteView input = metadata.bytes_;
    constexpr std::string_view magic = "meta";
    // Asks for five bytes, the magic and the version, so that reading the version below stays in
    // range.
    if (input.size() < magic.size() + 1 || core::as_text(input.first(magic.size())) != magic) {
        return fail<RuntimeMetadata>("runtime metadata does not start with \"meta\"");
    }
    std::uint8_t version = input[magic.size()];
    // These are the layouts Parser knows; it tells them apart when it reads the pallets.
    if (version != 14 && version != 15) {
        return fail<RuntimeMetadata>(
            fmt::format("unsupported runtime metadata version {}", version));
    }
    metadata.version_ = version;
    Parser parser(input.subspan(magic.size() + 1), version);
    auto types = parser.types();
    if (!types) return unexpected(types.error());
    metadata.types_ = std::move(*types);
    auto pallets = parser.pallets();
    if (!pallets) return unexpected(pallets.error());
    metadata.pallets_ = std::move(*pallets);
    return metadata;
}

// Works because types() accepted a type only at the position equal to its id. The pointer is into
// the metadata and does not outlive it.
const TypeDef* RuntimeMetadata::type(std::uint32_t id) const {
    return id < types_.size() ? &types_[id] : nullptr;
}

// Null for an unknown pallet and also for one without storage, as pallets() leaves those out.
const PalletStorage* RuntimeMetadata::pallet_storage(std::string_view pallet) const {
    for (const auto& p : pallets_) {
        if (p.pallet == pallet) return &p;
    }
    return nullptr;
}

// Null when either the pallet or the entry is not there; the result does not tell which.
const StorageEntry* RuntimeMetadata::storage_entry(std::string_view pallet,
                                                   std::string_view entry) const {
    const PalletStorage* storage = pallet_storage(pallet);
    if (!storage) return nullptr;
    for (const auto& e : storage->entries) {
        if (e.name == entry) return &e;
    }
    return nullptr;
}

Result<core::u128, DecodeError> RuntimeMetadata::free_balance(std::uint32_t type,
                                                              ByteView value) const {
    // Made for a single run: its reader, budget and findings are used up by the walk.
    FreeFieldSearch search(*this, value);
    return search.run(type);
}

// Builds the key as hash of the pallet prefix, hash of the entry name, hashed account. With
// Blake2_128Concat that is 16 + 16 + 48 = 80 bytes for a 32-byte account.
Result<Bytes, DecodeError> account_storage_key(const RuntimeMetadata& metadata,
                                               const AccountId& account) {
    const PalletStorage* storage = metadata.pallet_storage("System");
    const StorageEntry* entry = metadata.storage_entry("System", "Account");
    if (!storage || !entry) return fail<Bytes>("no System.Account entry in the runtime metadata");
    // A plain entry has no hasher and a map with several keys has more than one; neither can be
    // addressed by an account alone.
    if (entry->hashers.size() != 1 || !entry->key_type) {
        return fail<Bytes>("System.Account is not a map with one key");
    }
    // An array of 32 bytes is encoded without a length in front, so the account's bytes are
    // already the encoded key and can be hashed as they are.
    if (!is_account_id32(metadata, *entry->key_type)) {
        return fail<Bytes>("System.Account is not keyed by 32-byte account ids");
    }
    Bytes key;
    // The prefix rather than the name, because storage keys are built from it.
    auto pallet_hash = twox128(storage->prefix);
    auto entry_hash = twox128(entry->name);
    key.insert(key.end(), pallet_hash.begin(), pallet_hash.end());
    key.insert(key.end(), entry_hash.begin(), entry_hash.end());
    // The hasher comes from the metadata, so a chain that chose another one still gets a matching
    // key.
    auto hashed = storage_hash(entry->hashers[0], account);
    key.insert(key.end(), hashed.begin(), hashed.end());
    return key;
}

}  // namespace vesk::chain
