#include "wasm/runtime.h"

#include <fmt/format.h>
#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader.h>
#include <wabt/binary-writer.h>
#include <wabt/cast.h>
#include <wabt/error.h>
#include <wabt/feature.h>
#include <wabt/ir.h>
#include <wabt/shared-validator.h>
#include <wabt/stream.h>
#include <wabt/validator.h>
#include <wabt/wast-lexer.h>
#include <wabt/wast-parser.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/log.h"
#include "core/sqlite.h"
#include "wasm/interp_bridge.h"

namespace vesk::wasm {

struct Module::Compiled {
    std::shared_ptr<const interp_bridge::LoadedModule> loaded;
};

WasmError WasmError::invalid_name(std::string_view name, std::string reason) {
    WasmError error(Kind::InvalidName, core::escape_control(name));
    error.detail_ = std::move(reason);
    return error;
}
WasmError WasmError::app_not_found(std::string_view name) {
    return WasmError(Kind::AppNotFound, core::escape_control(name));
}
WasmError WasmError::io(std::string context, std::error_code error) {
    WasmError result(Kind::Io, std::move(context));
    result.detail_ = error.message();
    return result;
}
WasmError WasmError::store(const core::SqliteError& error) {
    return WasmError(Kind::Store, error.message());
}
WasmError WasmError::compile(std::string detail) {
    return WasmError(Kind::Compile, std::move(detail));
}
WasmError WasmError::instantiation(std::string detail) {
    return WasmError(Kind::Instantiation, std::move(detail));
}
WasmError WasmError::link(std::string detail) { return WasmError(Kind::Link, std::move(detail)); }
WasmError WasmError::trap(std::string message) { return WasmError(Kind::Trap, std::move(message)); }
WasmError WasmError::out_of_fuel() { return WasmError(Kind::OutOfFuel, {}); }
WasmError WasmError::reducer_not_found(std::string_view reducer) {
    return WasmError(Kind::ReducerNotFound, core::escape_control(reducer));
}

std::string WasmError::message() const {
    switch (kind_) {
    case Kind::InvalidName: return fmt::format("Invalid app name '{}': {}", text_, detail_);
    case Kind::AppNotFound: return fmt::format("App '{}' not found", text_);
    case Kind::Io: return fmt::format("{}: {}", text_, detail_);
    case Kind::Store: return fmt::format("Database error: {}", text_);
    case Kind::Compile: return fmt::format("Invalid WebAssembly module: {}", text_);
    case Kind::Instantiation: return fmt::format("Instantiation failed: {}", text_);
    case Kind::Link: return fmt::format("Link error: {}", text_);
    case Kind::Trap: return fmt::format("WebAssembly trap: {}", text_);
    case Kind::OutOfFuel: return "WebAssembly trap: all fuel consumed";
    case Kind::ReducerNotFound:
        return fmt::format("Reducer '{}' not found or wrong signature", text_);
    }
    throw std::logic_error("unknown WasmError kind");
}

namespace {

wabt::Features engine_features() {
    wabt::Features features;
    features.enable_bulk_memory();
    return features;
}

// The errors' texts; for a text module each with its line and column. (Locations point at
// the parser's file name, which is gone by now, so that is never read.)
std::string describe(const wabt::Errors& errors, bool text_form) {
    std::string text;
    for (const auto& error : errors) {
        if (error.error_level != wabt::ErrorLevel::Error) continue;
        if (!text.empty()) text += "; ";
        if (text_form && error.loc.line > 0) {
            text += fmt::format("{}:{}: ", error.loc.line, error.loc.first_column);
        }
        text += error.message;
    }
    return text.empty() ? "unknown error" : text;
}

bool is_binary(ByteView bytes) {
    static constexpr std::uint8_t magic[] = {0x00, 0x61, 0x73, 0x6d};
    return bytes.size() >= sizeof(magic) && std::memcmp(bytes.data(), magic, sizeof(magic)) == 0;
}

// Lowers a declared maximum to `cap`; a minimum above it is refused.
Result<void, WasmError> cap_limits(wabt::Limits& limits, std::uint64_t cap, std::string_view what,
                                   std::string_view unit) {
    if (limits.initial > cap) {
        return unexpected(WasmError::compile(fmt::format("{} of {} {} exceeds the limit of {} {}",
                                                         what, limits.initial, unit, cap, unit)));
    }
    if (!limits.has_max || limits.max > cap) {
        limits.has_max = true;
        limits.max = cap;
    }
    return {};
}

// Guest memory and tables may never grow past their caps: the interpreter allocates them in
// full, and a table of 2^32 entries would exhaust the node's memory.
Result<void, WasmError> cap_storage(wabt::Module& ir) {
    for (wabt::Memory* memory : ir.memories) {
        auto capped = cap_limits(memory->page_limits, max_memory_pages, "memory", "pages");
        if (!capped) return capped;
    }
    for (wabt::Table* table : ir.tables) {
        auto capped = cap_limits(table->elem_limits, max_table_elements, "table", "elements");
        if (!capped) return capped;
    }
    return {};
}

// Instructions run between two charges: everything in the list, nested blocks and both arms
// of an if included, but not the body of a nested loop, which charges itself.
std::int64_t straight_line_cost(const wabt::ExprList& exprs) {
    std::int64_t cost = 0;
    for (const wabt::Expr& expr : exprs) {
        ++cost;
        switch (expr.type()) {
        case wabt::ExprType::Block:
            cost += straight_line_cost(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
            break;
        case wabt::ExprType::If: {
            const auto* branch = wabt::cast<wabt::IfExpr>(&expr);
            cost += straight_line_cost(branch->true_.exprs) + straight_line_cost(branch->false_);
            break;
        }
        case wabt::ExprType::Try: {
            const auto* attempt = wabt::cast<wabt::TryExpr>(&expr);
            cost += straight_line_cost(attempt->block.exprs);
            for (const auto& handler : attempt->catches) cost += straight_line_cost(handler.exprs);
            break;
        }
        default: break;
        }
    }
    return std::max<std::int64_t>(cost, 1);
}

// Puts in front of `exprs`: when the counter holds less than `cost`, set it to -1 (so a trap
// can be told apart from the guest's own) and trap; otherwise take `cost` off it.
void prepend_charge(wabt::ExprList& exprs, std::int64_t cost, wabt::Index fuel) {
    const wabt::Location here;
    auto constant = [](std::int64_t value) {
        return std::make_unique<wabt::ConstExpr>(
            wabt::Const::I64(static_cast<std::uint64_t>(value)));
    };
    auto exhausted = std::make_unique<wabt::IfExpr>();
    exhausted->true_.exprs.push_back(constant(-1));
    exhausted->true_.exprs.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, here)));
    exhausted->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());

    wabt::ExprList charge;
    charge.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, here)));
    charge.push_back(constant(cost));
    charge.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
    charge.push_back(std::move(exhausted));
    charge.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel, here)));
    charge.push_back(constant(cost));
    charge.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
    charge.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel, here)));
    exprs.splice(exprs.begin(), charge);
}

// Adds a charge at the head of every loop body inside `exprs`.
void meter_loops(wabt::ExprList& exprs, wabt::Index fuel) {
    for (wabt::Expr& expr : exprs) {
        switch (expr.type()) {
        case wabt::ExprType::Block:
            meter_loops(wabt::cast<wabt::BlockExpr>(&expr)->block.exprs, fuel);
            break;
        case wabt::ExprType::Loop: {
            auto& body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
            auto cost = straight_line_cost(body);
            meter_loops(body, fuel);
            prepend_charge(body, cost, fuel);
            break;
        }
        case wabt::ExprType::If: {
            auto* branch = wabt::cast<wabt::IfExpr>(&expr);
            meter_loops(branch->true_.exprs, fuel);
            meter_loops(branch->false_, fuel);
            break;
        }
        case wabt::ExprType::Try: {
            auto* attempt = wabt::cast<wabt::TryExpr>(&expr);
            meter_loops(attempt->block.exprs, fuel);
            for (auto& handler : attempt->catches) meter_loops(handler.exprs, fuel);
            break;
        }
        default: break;
        }
    }
}

// Every path through guest code passes a function entry or a loop header within a bounded
// number of instructions, so charging there bounds the work of a call. The counter is a new
// mutable global, appended last so that no existing index moves; validated guest code cannot
// name it.
wabt::Index add_fuel_metering(wabt::Module& ir) {
    auto field = std::make_unique<wabt::GlobalModuleField>();
    field->global.type = wabt::Type::I64;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(
        wabt::Const::I64(static_cast<std::uint64_t>(fuel_per_call))));
    ir.AppendField(std::move(field));
    auto fuel = static_cast<wabt::Index>(ir.globals.size() - 1);

    for (std::size_t i = ir.num_func_imports; i < ir.funcs.size(); ++i) {
        auto& body = ir.funcs[i]->exprs;
        // Each local is a value slot zeroed at entry: charging for them bounds the
        // interpreter's value stack by the fuel, whatever the recursion depth.
        auto cost =
            straight_line_cost(body) + static_cast<std::int64_t>(ir.funcs[i]->GetNumLocals());
        meter_loops(body, fuel);
        prepend_charge(body, cost, fuel);
    }
    return fuel;
}

Result<std::unique_ptr<wabt::Module>, WasmError> parse(ByteView bytes,
                                                       const wabt::Features& features) {
    wabt::Errors errors;
    if (is_binary(bytes)) {
        auto ir = std::make_unique<wabt::Module>();
        wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
        if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), options,
                                            &errors, ir.get()))) {
            return unexpected(WasmError::compile(describe(errors, false)));
        }
        return ir;
    }
    auto lexer =
        wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    wabt::WastParseOptions options(features);
    std::unique_ptr<wabt::Module> ir;
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &ir, &errors, &options))) {
        return unexpected(WasmError::compile(describe(errors, true)));
    }
    return ir;
}

bool signature_matches(const interp_bridge::Import& import, const HostSignature& signature) {
    auto same = [](const std::vector<interp_bridge::Type>& types,
                   const std::vector<ValType>& ours) {
        if (types.size() != ours.size()) return false;
        for (std::size_t i = 0; i < types.size(); ++i) {
            auto expected =
                ours[i] == ValType::I32 ? interp_bridge::Type::I32 : interp_bridge::Type::I64;
            if (types[i] != expected) return false;
        }
        return true;
    };
    return same(import.params, signature.params) && same(import.results, signature.results);
}

interp_bridge::HostFunction bind_host(const Linker::Definition& definition, HostState& state) {
    return [callback = definition.callback, &state](
               const std::function<interp_bridge::MemoryView()>& memory,
               const std::vector<std::int64_t>& args) -> interp_bridge::HostOutcome {
        Caller caller(state, [&memory]() -> std::optional<std::span<std::uint8_t>> {
            auto view = memory();
            if (!view.present) return std::nullopt;
            return std::span<std::uint8_t>(view.data, view.size);
        });
        auto outcome = callback(caller, args);
        if (!outcome) return {true, 0, outcome.error()};
        return {false, *outcome, {}};
    };
}

}  // namespace

Result<Engine, WasmError> Engine::create() { return Engine(); }

Result<Module, WasmError> Engine::compile(ByteView bytes) const {
    const auto features = engine_features();
    auto ir = parse(bytes, features);
    if (!ir) return unexpected(ir.error());

    wabt::Errors errors;
    // Validation comes before the metering: the counter's index must be out of reach of
    // the guest's own code.
    if (wabt::Failed(wabt::ValidateModule(ir->get(), &errors, wabt::ValidateOptions(features)))) {
        return unexpected(WasmError::compile(describe(errors, !is_binary(bytes))));
    }
    auto capped = cap_storage(**ir);
    if (!capped) return unexpected(capped.error());
    auto fuel = add_fuel_metering(**ir);

    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, ir->get(), write_options))) {
        return unexpected(WasmError::compile("the metered module could not be encoded"));
    }
    const auto& data = stream.output_buffer().data;

    std::string error;
    auto loaded = interp_bridge::load(data.data(), data.size(), fuel, error);
    if (!loaded) return unexpected(WasmError::compile(error));
    auto compiled = std::make_shared<Module::Compiled>();
    compiled->loaded = std::move(loaded);
    return Module(std::move(compiled));
}

Result<void, WasmError> Linker::define(std::string module, std::string name,
                                       HostSignature signature, HostCallback callback) {
    auto key = std::make_pair(std::move(module), std::move(name));
    if (definitions_.count(key) != 0) {
        return unexpected(
            WasmError::link(fmt::format("{}.{} is defined twice", core::escape_control(key.first),
                                        core::escape_control(key.second))));
    }
    definitions_.emplace(std::move(key), Definition{std::move(signature), std::move(callback)});
    return {};
}

const Linker::Definition* Linker::find(std::string_view module, std::string_view name) const {
    auto found = definitions_.find(std::make_pair(std::string(module), std::string(name)));
    return found == definitions_.end() ? nullptr : &found->second;
}

Result<std::int32_t, WasmError> WasmRuntime::call_reducer(const Engine& engine,
                                                          const Module& module,
                                                          const Linker& linker,
                                                          std::string_view reducer,
                                                          std::int32_t arg) {
    HostState state;
    return call_reducer_with_state(engine, module, linker, reducer, arg, state);
}

Result<std::int32_t, WasmError> WasmRuntime::call_reducer_with_state(
    const Engine& engine, const Module& module, const Linker& linker, std::string_view reducer,
    std::int32_t arg, HostState& state) {
    (void)engine;
    const auto& loaded = *module.compiled().loaded;

    std::vector<interp_bridge::HostFunction> functions;
    for (const auto& import : interp_bridge::imports(loaded)) {
        const auto* definition = linker.find(import.module, import.name);
        if (definition == nullptr || !import.is_function) {
            return unexpected(WasmError::link(fmt::format("unknown import {}.{}",
                                                          core::escape_control(import.module),
                                                          core::escape_control(import.name))));
        }
        if (!signature_matches(import, definition->signature)) {
            return unexpected(WasmError::link(fmt::format("import {}.{} has the wrong type",
                                                          core::escape_control(import.module),
                                                          core::escape_control(import.name))));
        }
        functions.push_back(bind_host(*definition, state));
    }

    auto outcome = interp_bridge::run_reducer(loaded, functions, std::string(reducer), arg);
    switch (outcome.status) {
    case interp_bridge::Status::Ok: return outcome.result;
    case interp_bridge::Status::Instantiation:
        return unexpected(WasmError::instantiation(std::move(outcome.message)));
    case interp_bridge::Status::Trap:
        return unexpected(WasmError::trap(std::move(outcome.message)));
    case interp_bridge::Status::OutOfFuel: return unexpected(WasmError::out_of_fuel());
    case interp_bridge::Status::ReducerNotFound:
        return unexpected(WasmError::reducer_not_found(reducer));
    }
    throw std::logic_error("unknown call status");
}

}  // namespace vesk::wasm
