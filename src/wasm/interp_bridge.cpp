/*
 * Reads a validated binary module into an interpreter description once, then runs reducers from
 * it, each run in a store of its own. load() records positions (fuel counter, start function,
 * memory export) instead of objects, and run_reducer() looks them up in the new instance. Host
 * callbacks are bound before that instance exists, so they reach it through a CallSlots that is
 * filled after instantiation and before guest code starts. Guest metering and host functions draw
 * on one fuel counter, and its sign tells running out of fuel from other traps.
 */
#include "wasm/interp_bridge.h"

#include <wabt/binary-reader.h>
#include <wabt/cast.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/interp/binary-reader-interp.h>
#include <wabt/interp/interp.h>

#include <optional>
#include <utility>

namespace vesk::wasm::interp_bridge {

namespace interp = wabt::interp;

struct LoadedModule {
    interp::ModuleDesc desc;  // without its start function
    wabt::Index fuel_global = 0;
    // Index into the instance's functions; empty when the module declares no start function.
    std::optional<wabt::Index> start;
    std::optional<wabt::Index> memory_export;  // the export "memory", when it is a memory
};

namespace {

// Reading a module and creating its store both take this set, so what load() accepts is also what
// the store is set up to run.
wabt::Features features() {
    wabt::Features enabled;
    enabled.enable_bulk_memory();
    return enabled;
}

Type type_of(wabt::Type type) {
    if (type == wabt::Type::I32) return Type::I32;
    if (type == wabt::Type::I64) return Type::I64;
    return Type::Other;
}

std::vector<Type> types_of(const interp::ValueTypes& types) {
    std::vector<Type> out;
    for (auto type : types) out.push_back(type_of(type));
    return out;
}

// What the host functions of one call reach: the instance's fuel counter and its memory,
// known once the instance exists (no guest code runs before).
struct CallSlots {
    interp::Global::Ptr fuel;
    interp::Memory::Ptr memory;  // null without an export "memory" that is a memory
};

class SlotAccess final : public GuestAccess {
public:
    explicit SlotAccess(CallSlots& slots) : slots_(slots) {}

    MemoryView memory() override {
        if (!slots_.memory) return {};
        return {true, slots_.memory->UnsafeData(),
                static_cast<std::size_t>(slots_.memory->ByteSize())};
    }

    // Spending exactly what is left succeeds: with 10 left, 10 units leave 0 and answer true,
    // while 11 set -1 and answer false. Once at -1, even a request for 0 units fails. Units must
    // not be negative, since subtracting them would add fuel.
    bool consume_fuel(std::int64_t units) override {
        auto left = slots_.fuel->UnsafeGet<interp::s64>();
        if (left < units) {
            slots_.fuel->UnsafeSet(interp::Value::Make(interp::s64{-1}));
            return false;
        }
        slots_.fuel->UnsafeSet(interp::Value::Make(static_cast<interp::s64>(left - units)));
        return true;
    }

private:
    CallSlots& slots_;
};

// The slots are captured by reference and still empty at this point; they are read when the guest
// calls, so they must outlive the last call into the instance.
interp::HostFunc::Callback bind(HostFunction function, interp::FuncType type, CallSlots& slots) {
    return [function = std::move(function), type = std::move(type), &slots](
               interp::Thread& thread, const interp::Values& params, interp::Values& results,
               interp::Trap::Ptr* out_trap) -> wabt::Result {
        std::vector<std::int64_t> args;
        args.reserve(params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            // Reading an I32 as signed is what extends its sign: the bits 0xFFFFFFFF arrive as -1.
            // Types other than I32 are read as 64-bit integers, so signatures bound here must hold
            // integers.
            args.push_back(type.params[i] == wabt::Type::I32 ? params[i].Get<interp::s32>()
                                                             : params[i].Get<interp::s64>());
        }
        SlotAccess guest(slots);
        auto outcome = function(guest, args);
        if (outcome.trapped) {
            *out_trap = interp::Trap::New(thread.store(), outcome.trap);
            return wabt::Result::Error;
        }
        // Just the first result is written, so a host function has at most one. An I32 keeps the
        // low 32 bits: 4294967295 becomes -1.
        if (!results.empty()) {
            results[0] = type.results[0] == wabt::Type::I32
                             ? interp::Value::Make(static_cast<interp::s32>(outcome.value))
                             : interp::Value::Make(static_cast<interp::s64>(outcome.value));
        }
        return wabt::Result::Ok;
    };
}

}  // namespace

std::shared_ptr<const LoadedModule> load(const std::uint8_t* data, std::size_t size,
                                         std::uint32_t fuel_global, std::string& error) {
    auto loaded = std::make_shared<LoadedModule>();
    wabt::Errors errors;
    // No log stream and no debug names; reading stops at the first error, and a malformed custom
    // section counts as an error.
    wabt::ReadBinaryOptions options(features(), nullptr, false, true, true);
    if (wabt::Failed(
            interp::ReadBinaryInterp("module.wasm", data, size, options, &errors, &loaded->desc))) {
        error.clear();
        for (const auto& entry : errors) {
            if (!error.empty()) error += "; ";
            error += entry.message;
        }
        if (error.empty()) error = "unknown error";
        return nullptr;
    }
    // Instantiation would run a start function left in the description, before the slots are
    // filled, and a host function called from it would find no fuel counter.
    if (!loaded->desc.starts.empty()) {
        loaded->start = loaded->desc.starts.front().func_index;
        loaded->desc.starts.clear();
    }
    loaded->fuel_global = fuel_global;
    for (std::size_t i = 0; i < loaded->desc.exports.size(); ++i) {
        const auto& type = loaded->desc.exports[i].type;
        if (type.name != "memory") continue;
        if (type.type->kind == wabt::ExternalKind::Memory) {
            // The position among the exports, not among the memories, because run_reducer() looks
            // it up in the instance's export list.
            loaded->memory_export = static_cast<wabt::Index>(i);
        }
        break;
    }
    return loaded;
}

// Keeps the module's import order, which run_reducer() relies on when it pairs functions with
// imports by position. An import that is not a function has empty type lists.
std::vector<Import> imports(const LoadedModule& module) {
    std::vector<Import> out;
    for (const auto& import : module.desc.imports) {
        Import entry;
        entry.module = import.type.module;
        entry.name = import.type.name;
        if (import.type.type->kind == wabt::ExternalKind::Func) {
            const auto& type = *wabt::cast<interp::FuncType>(import.type.type.get());
            entry.is_function = true;
            entry.params = types_of(type.params);
            entry.results = types_of(type.results);
        }
        out.push_back(std::move(entry));
    }
    return out;
}

CallOutcome run_reducer(const LoadedModule& loaded, const std::vector<HostFunction>& functions,
                        const std::string& reducer, std::int32_t arg) {
    // A new store gives memory, globals and the fuel counter their initial values from the module,
    // so nothing carries over from an earlier call.
    interp::Store store(features());
    auto module = interp::Module::New(store, loaded.desc);

    CallSlots slots;
    interp::RefVec imports;
    std::vector<interp::HostFunc::Ptr> host_functions;  // rooted for the life of the store
    const auto& import_descs = module->desc().imports;
    for (std::size_t i = 0; i < import_descs.size() && i < functions.size(); ++i) {
        // The cast requires a function import; imports() lets a caller check that beforehand.
        const auto& type = *wabt::cast<interp::FuncType>(import_descs[i].type.type.get());
        auto host = interp::HostFunc::New(store, type, bind(functions[i], type, slots));
        imports.push_back(host.ref());
        host_functions.push_back(std::move(host));
    }

    interp::Trap::Ptr trap;
    auto instance = interp::Instance::Instantiate(store, module.ref(), imports, &trap);
    if (!instance) {
        return {Status::Instantiation, 0, trap ? trap->message() : "unknown reason"};
    }
    auto fuel = store.UnsafeGet<interp::Global>(instance->globals()[loaded.fuel_global]);
    slots.fuel = fuel;
    if (loaded.memory_export) {
        slots.memory = store.UnsafeGet<interp::Memory>(instance->exports()[*loaded.memory_export]);
    }

    // The metering sets the counter to -1 just before it traps, which tells its trap from
    // any of the guest's own.
    // One thread (value and call stacks) for the start function and the reducer.
    interp::Thread thread(store);
    auto run = [&](interp::Ref function, const interp::Values& params,
                   interp::Values& results) -> CallOutcome {
        auto callee = store.UnsafeGet<interp::Func>(function);
        interp::Trap::Ptr call_trap;
        if (wabt::Failed(callee->Call(thread, params, results, &call_trap))) {
            // The counter is checked before the trap's text, so a host function that failed to pay
            // is reported as OutOfFuel and its own message is dropped. A trap with exactly 0 left
            // still counts as Trap.
            if (fuel->Get().Get<interp::s64>() < 0) return {Status::OutOfFuel, 0, {}};
            return {Status::Trap, 0, call_trap ? call_trap->message() : "unknown trap"};
        }
        return {};
    };

    // Fuel spent here is gone for the reducer: of 100 units, a start function using 30 leaves 70.
    // It runs before the reducer is looked up, so its failure hides a missing reducer.
    if (loaded.start) {
        interp::Values none;
        auto started = run(instance->funcs()[*loaded.start], {}, none);
        if (started.status != Status::Ok) return started;
    }

    const auto& exports = module->export_types();
    std::optional<interp::Ref> entry;
    for (std::size_t i = 0; i < exports.size(); ++i) {
        if (exports[i].name != reducer) continue;
        if (exports[i].type->kind == wabt::ExternalKind::Func) {
            const auto& type = *wabt::cast<interp::FuncType>(exports[i].type.get());
            // An export with the right name but another kind or signature ends as ReducerNotFound,
            // like a missing one. The check also guarantees the single I32 that is read from the
            // results below.
            if (type.params.size() == 1 && type.params[0] == wabt::Type::I32 &&
                type.results.size() == 1 && type.results[0] == wabt::Type::I32) {
                entry = instance->exports()[i];
            }
        }
        break;
    }
    if (!entry) return {Status::ReducerNotFound, 0, {}};

    interp::Values results;
    auto called = run(*entry, {interp::Value::Make(static_cast<interp::s32>(arg))}, results);
    if (called.status != Status::Ok) return called;
    return {Status::Ok, results.at(0).Get<interp::s32>(), {}};
}

}  // namespace vesk::wasm::interp_bridge
