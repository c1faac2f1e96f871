#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chain/metadata.h"
#include "core/bytes.h"
#include "core/int128.h"

// Hand-made chain data for tests and fuzz seeds: a SCALE writer and a runtime-metadata
// builder whose output mirrors what Substrate nodes serve.
namespace vesk::chain::testing {

class ScaleWriter {
public:
    ScaleWriter& u8(std::uint8_t v) {
        out_.push_back(v);
        return *this;
    }
    ScaleWriter& fixed(core::u128 v, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    ScaleWriter& u32(std::uint32_t v) { return fixed(v, 4); }
    ScaleWriter& u64(std::uint64_t v) { return fixed(v, 8); }
    ScaleWriter& u128(core::u128 v) { return fixed(v, 16); }
    ScaleWriter& compact(core::u128 v) {
        if (v < 64) return u8(static_cast<std::uint8_t>(v << 2));
        if (v < (1u << 14)) return fixed((v << 2) | 1, 2);
        if (v < (1u << 30)) return fixed((v << 2) | 2, 4);
        std::size_t n = 4;
        while (n < 16 && (v >> (8 * n)) != 0) ++n;
        u8(static_cast<std::uint8_t>(((n - 4) << 2) | 3));
        return fixed(v, n);
    }
    ScaleWriter& raw(ByteView bytes) {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    ScaleWriter& text(std::string_view s) {
        compact(s.size());
        return raw(core::as_bytes(s));
    }
    ScaleWriter& byte_vector(ByteView bytes) {
        compact(bytes.size());
        return raw(bytes);
    }
    const Bytes& bytes() const { return out_; }
    Bytes take() { return std::move(out_); }

private:
    Bytes out_;
};

struct FieldSpec {
    std::string name;  // empty: unnamed
    std::uint32_t type;
};

struct VariantSpec {
    std::string name;
    std::uint8_t index;
    std::vector<FieldSpec> fields;
};

// Builds runtime metadata of version 14 or 15 in the wire layout, types first.
class MetadataBuilder {
public:
    explicit MetadataBuilder(std::uint8_t version = 14) : version_(version) {}

    std::uint32_t primitive(Primitive p) {
        ScaleWriter w;
        w.u8(5).u8(static_cast<std::uint8_t>(p));
        return add({}, w.take());
    }
    std::uint32_t array(std::uint32_t length, std::uint32_t element) {
        ScaleWriter w;
        w.u8(3).u32(length).compact(element);
        return add({}, w.take());
    }
    std::uint32_t sequence(std::uint32_t element) {
        ScaleWriter w;
        w.u8(2).compact(element);
        return add({}, w.take());
    }
    std::uint32_t compact(std::uint32_t element) {
        ScaleWriter w;
        w.u8(6).compact(element);
        return add({}, w.take());
    }
    std::uint32_t tuple(const std::vector<std::uint32_t>& elements) {
        ScaleWriter w;
        w.u8(4).compact(elements.size());
        for (auto e : elements) w.compact(e);
        return add({}, w.take());
    }
    std::uint32_t bit_sequence(std::uint32_t store, std::uint32_t order) {
        ScaleWriter w;
        w.u8(7).compact(store).compact(order);
        return add({}, w.take());
    }
    std::uint32_t composite(const std::vector<FieldSpec>& fields,
                            std::vector<std::string> path = {}) {
        ScaleWriter w;
        w.u8(0);
        write_fields(w, fields);
        return add(std::move(path), w.take());
    }
    std::uint32_t variant(const std::vector<VariantSpec>& variants,
                          std::vector<std::string> path = {}) {
        ScaleWriter w;
        w.u8(1).compact(variants.size());
        for (const auto& v : variants) {
            w.text(v.name);
            write_fields(w, v.fields);
            w.u8(v.index).compact(0);
        }
        return add(std::move(path), w.take());
    }
    // A type defined later (for recursive registries); fill it with define().
    std::uint32_t reserve() {
        types_.emplace_back();
        return static_cast<std::uint32_t>(types_.size() - 1);
    }
    void define_composite(std::uint32_t id, const std::vector<FieldSpec>& fields) {
        ScaleWriter w;
        w.u8(0);
        write_fields(w, fields);
        types_[id] = encode_type(id, {}, w.take());
    }

    // A pallet with a storage section of map and plain entries.
    struct Entry {
        std::string name;
        bool map = true;
        std::vector<StorageHasher> hashers;
        std::uint32_t key = 0;
        std::uint32_t value = 0;
        Bytes fallback;
    };
    void pallet(std::string name, std::vector<Entry> entries, std::uint8_t index,
                std::string prefix = {}) {
        pallets_.push_back({std::move(name), prefix, std::move(entries), index});
    }

    Bytes build() const {
        ScaleWriter w;
        w.raw(core::as_bytes("meta")).u8(version_);
        w.compact(types_.size());
        for (const auto& t : types_) w.raw(t);
        w.compact(pallets_.size());
        for (const auto& p : pallets_) {
            w.text(p.name);
            if (p.entries.empty()) {
                w.u8(0);
            } else {
                w.u8(1).text(p.prefix.empty() ? p.name : p.prefix).compact(p.entries.size());
                for (const auto& e : p.entries) {
                    w.text(e.name).u8(1);  // modifier Default
                    if (e.map) {
                        w.u8(1).compact(e.hashers.size());
                        for (auto h : e.hashers) w.u8(static_cast<std::uint8_t>(h));
                        w.compact(e.key).compact(e.value);
                    } else {
                        w.u8(0).compact(e.value);
                    }
                    w.byte_vector(e.fallback);
                    w.compact(1).text("A storage entry.");
                }
            }
            w.u8(1).compact(0);  // calls
            w.u8(0);             // no event
            w.compact(1)
                .text("Version")
                .compact(0)
                .byte_vector(Bytes{1, 0})
                .compact(0);  // a constant
            w.u8(0);          // no error
            w.u8(p.index);
            if (version_ >= 15) w.compact(1).text("A pallet.");
        }
        // What follows the pallets (extrinsic, runtime type, ...) is not read; real metadata
        // has it, so some bytes stand here too.
        w.raw(Bytes{0x04, 0x00, 0x00, 0x00});
        return w.take();
    }

private:
    struct Pallet {
        std::string name;
        std::string prefix;
        std::vector<Entry> entries;
        std::uint8_t index;
    };

    static void write_fields(ScaleWriter& w, const std::vector<FieldSpec>& fields) {
        w.compact(fields.size());
        for (const auto& f : fields) {
            if (f.name.empty()) {
                w.u8(0);
            } else {
                w.u8(1).text(f.name);
            }
            w.compact(f.type).u8(1).text("TypeName").compact(0);
        }
    }

    static Bytes encode_type(std::uint32_t id, const std::vector<std::string>& path, Bytes def) {
        ScaleWriter w;
        w.compact(id).compact(path.size());
        for (const auto& segment : path) w.text(segment);
        w.compact(1).text("T").u8(0);  // one type parameter without a type
        w.raw(def);
        w.compact(1).text("Documentation.");
        return w.take();
    }

    std::uint32_t add(std::vector<std::string> path, Bytes def) {
        auto id = static_cast<std::uint32_t>(types_.size());
        types_.push_back(encode_type(id, path, std::move(def)));
        return id;
    }

    std::uint8_t version_;
    std::vector<Bytes> types_;
    std::vector<Pallet> pallets_;
};

// Metadata whose System pallet holds Account as Polkadot-family chains declare it:
// Blake2_128Concat over AccountId32, value AccountInfo { nonce, consumers, providers,
// sufficients: u32, data: AccountData { free, reserved, frozen, flags: u128 } }.
struct SystemAccountMetadata {
    Bytes bytes;
    std::uint32_t account_info = 0;
};

// Adds the types of that AccountInfo to `b`; returns the ids of AccountId32 and AccountInfo.
inline std::pair<std::uint32_t, std::uint32_t> add_polkadot_account_types(MetadataBuilder& b) {
    auto u8 = b.primitive(Primitive::U8);
    auto bytes32 = b.array(32, u8);
    auto account_id = b.composite({{"", bytes32}}, {"sp_core", "crypto", "AccountId32"});
    auto u32 = b.primitive(Primitive::U32);
    auto u128 = b.primitive(Primitive::U128);
    auto flags = b.composite({{"", u128}}, {"pallet_balances", "types", "ExtraFlags"});
    auto data =
        b.composite({{"free", u128}, {"reserved", u128}, {"frozen", u128}, {"flags", flags}},
                    {"pallet_balances", "types", "AccountData"});
    auto info = b.composite({{"nonce", u32},
                             {"consumers", u32},
                             {"providers", u32},
                             {"sufficients", u32},
                             {"data", data}},
                            {"frame_system", "AccountInfo"});
    return {account_id, info};
}

inline SystemAccountMetadata polkadot_like_metadata(std::uint8_t version = 14) {
    MetadataBuilder b(version);
    auto [account_id, info] = add_polkadot_account_types(b);
    auto u32 = b.primitive(Primitive::U32);
    auto u64 = b.primitive(Primitive::U64);
    b.pallet("System",
             {{"Account", true, {StorageHasher::Blake2_128Concat}, account_id, info, Bytes(80, 0)},
              {"Number", false, {}, 0, u32, Bytes(4, 0)}},
             0);
    b.pallet("Timestamp", {{"Now", false, {}, 0, u64, Bytes(8, 0)}}, 3);
    b.pallet("Utility", {}, 26);
    return {b.build(), info};
}

// The 80 bytes of such an AccountInfo.
inline Bytes account_info(core::u128 free, core::u128 reserved = 0, std::uint32_t nonce = 0) {
    ScaleWriter w;
    w.u32(nonce).u32(0).u32(1).u32(0).u128(free).u128(reserved).u128(0).u128(core::u128{1} << 127);
    return w.take();
}

}  // namespace vesk::chain::testing
