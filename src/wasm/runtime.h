#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "core/result.h"

namespace vesk::wasm {

// Fuel a reducer call starts with; the start function and the reducer draw on it together.
// Tariff: one unit per instruction and per local of a called function, charged in advance at
// each function entry and each loop iteration for the instructions up to the next loop.
inline constexpr std::int64_t fuel_per_call = 1'000'000;
// Guest linear memory is capped at 256 pages of 64 KiB (16 MiB).
inline constexpr std::uint64_t max_memory_pages = 256;
// Tables are capped at 65,536 elements.
inline constexpr std::uint64_t max_table_elements = 65536;

// Why an app operation failed; message() is the text the app commands report.
class WasmError {
public:
    enum class Kind {
        InvalidName,      // the app name cannot be one folder name
        AppNotFound,      // no module file for the name
        Io,               // a file or folder operation
        Store,            // a statement on the node's store
        Compile,          // the bytes are no valid module
        Link,             // an import has no matching host function, or a clash in the linker
        Instantiation,    // a data or element segment does not fit
        Trap,             // the guest or a host function trapped
        OutOfFuel,        // the call used up its fuel
        ReducerNotFound,  // no exported (i32) -> i32 function of that name
    };

    static WasmError invalid_name(std::string_view name, std::string reason);
    static WasmError app_not_found(std::string_view name);
    static WasmError io(std::string context, std::error_code error);
    static WasmError store(const core::SqliteError& error);
    static WasmError compile(std::string detail);
    static WasmError link(std::string detail);
    static WasmError instantiation(std::string detail);
    static WasmError trap(std::string message);
    static WasmError out_of_fuel();
    static WasmError reducer_not_found(std::string_view reducer);

    Kind kind() const { return kind_; }
    std::string message() const;

private:
    WasmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::string detail_;  // the second payload, where the kind has two
};

// The data one reducer call carries for the host functions; one per call, dropped with it.
struct HostState {
    std::string app_name;              // whose app_kv_store rows the store functions address
    std::vector<std::string> logs;     // texts passed to "log", in call order
    Bytes identity;                    // read in part by "identity"
    std::optional<Bytes> read_buffer;  // the value of the last db_read, for db_read_result
    core::VeskDBHandle db;  // null, or held by another user: the store functions answer -1
};

// The value types host functions use.
enum class ValType { I32, I64 };

// A host function's type.
struct HostSignature {
    std::vector<ValType> params;
    std::vector<ValType> results;  // none or one
};

// What a host function sees of the guest that called it.
class Caller {
public:
    using MemoryLookup = std::function<std::optional<std::span<std::uint8_t>>()>;

    Caller(HostState& state, MemoryLookup memory) : state_(state), memory_(std::move(memory)) {}

    HostState& state() { return state_; }
    // The calling instance's exported linear memory "memory", looked up afresh; empty when
    // the instance exports none. Valid until the host function returns.
    std::optional<std::span<std::uint8_t>> memory() const { return memory_(); }

private:
    HostState& state_;
    MemoryLookup memory_;
};

// A host function: parameters arrive sign-extended to 64 bits; the result (ignored for a
// function without one) is truncated to the declared type. An error is a trap with that text.
using HostCallback =
    std::function<Result<std::int64_t, std::string>(Caller&, std::span<const std::int64_t>)>;

// A compiled, validated and metered module; cheap to copy, immutable, shareable.
class Module {
public:
    struct Compiled;
    explicit Module(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
    const Compiled& compiled() const { return *compiled_; }

private:
    std::shared_ptr<const Compiled> compiled_;
};

// The engine's settings: the interpreter's default features plus bulk memory, fuel metering
// and the memory and table caps. Stateless; safe to share between threads.
class Engine {
public:
    static Result<Engine, WasmError> create();

    // Parses (binary form, or text form when the bytes do not start with the binary magic),
    // validates and instruments the module. A memory or table whose minimum exceeds its cap is
    // refused; its maximum is lowered to the cap.
    Result<Module, WasmError> compile(ByteView bytes) const;

private:
    Engine() = default;
};

// The host functions a module may import, by module and field name.
class Linker {
public:
    explicit Linker(const Engine& engine) { (void)engine; }

    struct Definition {
        HostSignature signature;
        HostCallback callback;
    };

    // Fails when the name is already defined.
    Result<void, WasmError> define(std::string module, std::string name, HostSignature signature,
                                   HostCallback callback);
    // Null when nothing is defined under that name.
    const Definition* find(std::string_view module, std::string_view name) const;

private:
    std::map<std::pair<std::string, std::string>, Definition> definitions_;
};

// Runs reducers; no state of its own.
struct WasmRuntime {
    // Instantiates `module` in a fresh store with an empty host state and fuel_per_call units
    // of fuel, runs its start function, then calls the export `reducer` of type (i32) -> i32
    // once with `arg`. Synchronous; holds no lock.
    static Result<std::int32_t, WasmError> call_reducer(const Engine& engine, const Module& module,
                                                        const Linker& linker,
                                                        std::string_view reducer, std::int32_t arg);

    // The same with a host state of the caller's, which the call leaves as the host
    // functions left it.
    static Result<std::int32_t, WasmError> call_reducer_with_state(
        const Engine& engine, const Module& module, const Linker& linker, std::string_view reducer,
        std::int32_t arg, HostState& state);
};

}  // namespace vesk::wasm
