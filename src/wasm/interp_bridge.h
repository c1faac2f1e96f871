#pragma once

// The interpreter's headers do not compile as C++20, so its use is kept to one C++17 source
// behind this header. C++17 only here: no project headers, no std::span.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vesk::wasm::interp_bridge {

enum class Type { I32, I64, Other };

// A module in the interpreter's form, immutable once loaded.
struct LoadedModule;

// One import of a loaded module.
struct Import {
    std::string module;
    std::string name;
    bool is_function = false;
    std::vector<Type> params;
    std::vector<Type> results;
};

// Reads a validated binary module. `fuel_global` names the counter the metering added; the
// start function is taken out and run by run_reducer under the same budget. Null on failure,
// with the reason in `error`.
std::shared_ptr<const LoadedModule> load(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t fuel_global, std::string& error);

std::vector<Import> imports(const LoadedModule& module);

// The calling instance's export "memory"; `present` is false when there is none.
struct MemoryView {
    bool present = false;
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

struct HostOutcome {
    bool trapped = false;
    std::int64_t value = 0;  // the result, truncated to the declared type
    std::string trap;        // the trap's text when trapped
};

// The calling instance as a host function sees it; valid until the function returns.
class GuestAccess {
public:
    virtual ~GuestAccess() = default;
    // The instance's export "memory" at this moment (a growth moves it).
    virtual MemoryView memory() = 0;
    // Takes `units` off the fuel counter; when less is left, sets it to -1, so that the
    // host function's trap ends the call as out of fuel, and answers false.
    virtual bool consume_fuel(std::int64_t units) = 0;
};

// Arguments arrive sign-extended to 64 bits.
using HostFunction =
    std::function<HostOutcome(GuestAccess& guest, const std::vector<std::int64_t>& args)>;

enum class Status { Ok, Instantiation, Trap, OutOfFuel, ReducerNotFound };

struct CallOutcome {
    Status status = Status::Ok;
    std::int32_t result = 0;
    std::string message;  // the runtime's text for Instantiation and Trap
};

// Instantiates the module in a fresh store with `functions` bound to its imports in order
// (one per import, each a function), runs the start function, then calls the export
// `reducer` of type (i32) -> i32 with `arg`.
CallOutcome run_reducer(const LoadedModule& module, const std::vector<HostFunction>& functions,
                        const std::string& reducer, std::int32_t arg);

}  // namespace vesk::wasm::interp_bridge
