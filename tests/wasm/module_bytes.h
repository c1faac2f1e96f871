#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vesk::testing {

class ModuleBytes;

// What goes around the functions of ModuleBytes::with_run(), in section order.
struct AroundRun {
    std::function<void(ModuleBytes&)> before_exports;  // tables, memories, globals
    std::uint64_t exports = 1;                      // "run", then "e1", "e2", ... naming it again
    std::function<void(ModuleBytes&)> before_code;  // element segments
    Bytes after_code;                               // a data section, whole
};

// Binary modules written byte by byte, so that a test can make ones no toolchain would: counts
// far past any bound in a few bytes each.
class ModuleBytes {
public:
    enum Section : std::uint8_t {
        Custom = 0,
        Type = 1,
        Import = 2,
        Function = 3,
        Table = 4,
        Memory = 5,
        Global = 6,
        Export = 7,
        Element = 9,
        Code = 10,
        Data = 11,
    };

    ModuleBytes() : bytes_{0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00} {}

    static void leb(Bytes& out, std::uint64_t value) {
        do {
            std::uint8_t byte = value & 0x7f;
            value >>= 7;
            out.push_back(value != 0 ? (byte | 0x80) : byte);
        } while (value != 0);
    }
    static void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) {
        out.insert(out.end(), bytes);
    }
    static void append(Bytes& out, const Bytes& bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    static void name(Bytes& out, std::string_view text) {
        leb(out, text.size());
        out.insert(out.end(), text.begin(), text.end());
    }

    // A section of `count` items, each `item` (or made by `make(i, out)`).
    ModuleBytes& section(Section id, const Bytes& content) {
        bytes_.push_back(id);
        leb(bytes_, content.size());
        append(bytes_, content);
        return *this;
    }
    template <typename Make>
    ModuleBytes& items(Section id, std::uint64_t count, Make&& make) {
        Bytes content;
        leb(content, count);
        for (std::uint64_t i = 0; i < count; ++i) make(i, content);
        return section(id, content);
    }
    ModuleBytes& repeated(Section id, std::uint64_t count, const Bytes& item) {
        return items(id, count, [&](std::uint64_t, Bytes& out) { append(out, item); });
    }

    using Around = AroundRun;

    // Type 0 is (i32) -> i32 and type 1 is () -> (); function 0, exported as "run", returns its
    // argument, and `extra` functions of type 1 do nothing.
    static Bytes with_run(std::uint64_t extra, const Bytes& run_body,
                          const Around& around = Around{}) {
        ModuleBytes module;
        module.section(Type, {0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60, 0x00, 0x00});
        module.items(Function, 1 + extra,
                     [](std::uint64_t i, Bytes& out) { out.push_back(i == 0 ? 0 : 1); });
        if (around.before_exports) around.before_exports(module);
        module.items(Export, around.exports, [](std::uint64_t i, Bytes& out) {
            name(out, i == 0 ? std::string("run") : "e" + std::to_string(i));
            append(out, {0x00, 0x00});
        });
        if (around.before_code) around.before_code(module);
        module.items(Code, 1 + extra, [&](std::uint64_t i, Bytes& out) {
            if (i == 0) {
                leb(out, run_body.size());
                append(out, run_body);
            } else {
                append(out, {0x02, 0x00, 0x0b});  // no locals, end
            }
        });
        append(module.bytes_, around.after_code);
        return module.bytes();
    }

    // The body of a function that declares `count` locals of `type` and returns its argument.
    static Bytes body_with_locals(std::uint64_t count, std::uint8_t type) {
        Bytes body;
        if (count == 0) {
            body.push_back(0);
        } else {
            body.push_back(1);
            leb(body, count);
            body.push_back(type);
        }
        append(body, {0x20, 0x00, 0x0b});  // local.get 0, end
        return body;
    }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace vesk::testing
