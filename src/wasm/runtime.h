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
// each function entry and each loop iteration for the instructions up to the next loop; on top,
// the bytes and elements that bulk instructions and host functions touch (below), so that the
// budget bounds the time of a call, not only its instruction count.
inline constexpr std::int64_t fuel_per_call = 1'000'000;
// memory.fill, memory.copy and memory.init: one more unit per started 32 bytes.
inline constexpr std::int64_t bulk_bytes_per_fuel = 32;
// table.fill, table.copy, table.init and table.grow: one more unit per element.
// Every host call: this many units more than the call instruction, and then one unit per
// byte it reads from or writes to guest memory or the store.
inline constexpr std::int64_t fuel_per_host_call = 10;
// A host function that runs a statement on the store: this many units per statement. Each
// write commits, and a commit waits for the disk (about 5 ms here), so a call may run about a
// hundred statements.
inline constexpr std::int64_t fuel_per_store_statement = 10'000;

// Guest linear memory is capped at 256 pages of 64 KiB (16 MiB).
inline constexpr std::uint64_t max_memory_pages = 256;
// Tables: each capped at 65,536 elements, all of a module's together as well, and at most 16.
inline constexpr std::uint64_t max_table_elements = 65536;
inline constexpr std::size_t max_tables = 16;
// Blocks, loops, ifs and (in the text form) parentheses nest at most this deep; real code stays
// far below, and parsing, encoding and freeing a module recurse once per level.
inline constexpr std::size_t max_nesting_depth = 2000;
// Bytes of "log" texts a call keeps; a text that would pass the bound is dropped.
inline constexpr std::size_t max_log_bytes = 64 * 1024;

// What a module may hold. Compiling and instantiating build several objects per item, and the
// interpreter pushes every declared local when a function is entered, all before any fuel is
// charged; so each count is checked before the runtime builds anything from the module, at
// install and at every call. The bounds sit far above what toolchains emit for a small app.
// A module file, binary form; a file is never read past it.
inline constexpr std::size_t max_module_bytes = 4 << 20;
// A module in the text form, which costs far more per byte to parse.
inline constexpr std::size_t max_text_module_bytes = 256 << 10;
inline constexpr std::uint64_t max_locals_per_function = 50'000;
inline constexpr std::uint64_t max_functions = 10'000;  // imported and defined
inline constexpr std::uint64_t max_types = 10'000;
// Parameters, and results, of one type. A branch keeps the values of its target's type and a
// return those of its function's, and the interpreter moves each kept value, while the fuel
// charges the branch or return as one instruction: so this bounds the values one unit of fuel
// can move. Toolchains emit types of a few values.
inline constexpr std::uint64_t max_type_values = 128;
inline constexpr std::uint64_t max_imports = 100;
inline constexpr std::uint64_t max_exports = 10'000;
inline constexpr std::uint64_t max_globals = 1'000;  // imported and defined
inline constexpr std::uint64_t max_memories = 1;
inline constexpr std::uint64_t max_data_segments = 10'000;
inline constexpr std::uint64_t max_data_bytes = 1 << 20;  // all data segments together
inline constexpr std::uint64_t max_element_segments = 1'000;
inline constexpr std::uint64_t max_element_items = 65'536;     // all element segments together
inline constexpr std::uint64_t max_br_table_targets = 65'536;  // all br_tables together
// Every function, block and indirect call copies the parameter and result types of the
// signature it names, so these are counted at each use as well as where they are defined.
inline constexpr std::uint64_t max_signature_types = 1'000'000;
// Instructions of all function bodies, counting the fuel charges the metering adds (12 at each
// function entry and loop, 20 at each bulk instruction): each becomes several runtime objects.
inline constexpr std::uint64_t max_instructions = 500'000;

// Why an app operation failed; message() is the text the app commands report. Each text it
// carries (names, the runtime's messages) is cut to max_error_text_bytes, so that no module
// makes a report of any length.
inline constexpr std::size_t max_error_text_bytes = 1024;
class WasmError {
public:
    enum class Kind {
        InvalidName,      // the app name cannot be one folder name
        AppNotFound,      // no row or no module file for the name
        ModuleMismatch,   // the module file is not the one the app's row was installed with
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
    static WasmError module_mismatch(std::string_view name, std::string expected_hash,
                                     std::string found_hash);
    // A module over max_module_bytes, as compile() and read_whole_file() refuse it.
    static WasmError module_too_large();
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
    WasmError(Kind kind, std::string text, std::string detail = {});

    Kind kind_;
    std::string text_;
    std::string detail_;  // the second payload, where the kind has two
};

// The data one reducer call carries for the host functions; one per call, dropped with it.
struct HostState {
    std::string app_name;              // whose app_kv_store rows the store functions address
    std::vector<std::string> logs;     // texts passed to "log", in call order, max_log_bytes
    std::size_t log_bytes = 0;         // the total size of `logs`
    std::size_t logs_dropped = 0;      // texts not kept for the bound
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
    // The calling instance, as the runtime offers it.
    class Guest {
    public:
        virtual ~Guest() = default;
        virtual std::optional<std::span<std::uint8_t>> memory() = 0;
        virtual bool consume_fuel(std::int64_t units) = 0;
    };

    Caller(HostState& state, Guest& guest) : state_(state), guest_(guest) {}

    HostState& state() { return state_; }
    // The calling instance's exported linear memory "memory", looked up afresh; empty when
    // the instance exports none. Valid until the host function returns.
    std::optional<std::span<std::uint8_t>> memory() const { return guest_.memory(); }
    // Takes `units` off the call's fuel; false when less is left, and then the call ends as
    // out of fuel as soon as the host function returns its error (out_of_fuel_trap).
    bool consume_fuel(std::int64_t units) { return guest_.consume_fuel(units); }

private:
    HostState& state_;
    Guest& guest_;
};

// The trap text of a host function that found too little fuel.
inline constexpr std::string_view out_of_fuel_trap = "all fuel consumed";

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

    // Whether compile() puts in the fuel charges; without them only host calls draw fuel.
    // Off is for measuring what metering costs, never for running apps.
    enum class Metering { On, Off };

    // Parses (binary form, or text form when the bytes do not start with the binary magic),
    // validates and instruments the module. A module over any of the bounds above, or nested
    // beyond max_nesting_depth, is refused before anything is built from it (the text form:
    // its size, nesting and signature copies before it is parsed, the rest once it is encoded);
    // a memory or table whose minimum exceeds its cap is refused; its maximum is lowered to
    // the cap.
    Result<Module, WasmError> compile(ByteView bytes, Metering metering = Metering::On) const;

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
