#include "wasm/runtime.h"

#include <fmt/format.h>
#include <wabt/binary-reader-ir.h>
#include <wabt/binary-reader-nop.h>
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
#include <optional>
#include <stdexcept>
#include <vector>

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
// full, and a table of 2^32 entries would exhaust the node's memory. The tables of one module
// share one cap: their declared minimums must fit it, and what is left is split evenly as room
// to grow (a lone table may grow to the cap).
Result<void, WasmError> cap_storage(wabt::Module& ir) {
    for (wabt::Memory* memory : ir.memories) {
        auto capped = cap_limits(memory->page_limits, max_memory_pages, "memory", "pages");
        if (!capped) return capped;
    }
    if (ir.tables.size() > max_tables) {
        return unexpected(WasmError::compile(
            fmt::format("{} tables exceed the limit of {} tables", ir.tables.size(), max_tables)));
    }
    std::uint64_t initial_total = 0;
    for (wabt::Table* table : ir.tables) {
        auto capped = cap_limits(table->elem_limits, max_table_elements, "table", "elements");
        if (!capped) return capped;
        initial_total += table->elem_limits.initial;
    }
    if (initial_total > max_table_elements) {
        return unexpected(WasmError::compile(
            fmt::format("tables of {} elements in all exceed the limit of {} elements",
                        initial_total, max_table_elements)));
    }
    if (ir.tables.empty()) return {};
    const std::uint64_t room = (max_table_elements - initial_total) / ir.tables.size();
    for (wabt::Table* table : ir.tables) {
        auto& limits = table->elem_limits;
        limits.max = std::min<std::uint64_t>(limits.max, limits.initial + room);
    }
    return {};
}

// Parsing (text form), encoding and freeing a module recurse once per nesting level, so the
// depth is measured before any of them runs. Text: open parentheses plus blocks opened
// without one; a keyword right after "(" is counted by its parenthesis.
bool text_nests_too_deep(ByteView bytes) {
    wabt::Errors errors;
    auto lexer =
        wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    std::size_t parentheses = 0;
    std::size_t plain_blocks = 0;
    bool after_open = false;
    for (;;) {
        const auto token = lexer->GetToken();
        const bool opened = after_open;
        after_open = false;
        switch (token.token_type()) {
        case wabt::TokenType::Eof: return false;
        case wabt::TokenType::Lpar:
        case wabt::TokenType::LparAnn:
            ++parentheses;
            after_open = true;
            break;
        case wabt::TokenType::Rpar:
            if (parentheses > 0) --parentheses;
            break;
        case wabt::TokenType::Block:
        case wabt::TokenType::Loop:
        case wabt::TokenType::If:
        case wabt::TokenType::Try:
            if (!opened) ++plain_blocks;
            break;
        case wabt::TokenType::End:
        case wabt::TokenType::Delegate:
            if (plain_blocks > 0) --plain_blocks;
            break;
        default: break;
        }
        if (parentheses + plain_blocks > max_nesting_depth) return true;
    }
}

// Binary: the blocks open in a function body, counted by a reading pass that builds nothing.
// Other faults of the bytes are left to the real reading, which reports them.
class NestingCheck : public wabt::BinaryReaderNop {
public:
    bool too_deep() const { return too_deep_; }

    wabt::Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
        depth_ = 0;
        return wabt::Result::Ok;
    }
    wabt::Result OnBlockExpr(wabt::Type) override { return enter(); }
    wabt::Result OnLoopExpr(wabt::Type) override { return enter(); }
    wabt::Result OnIfExpr(wabt::Type) override { return enter(); }
    wabt::Result OnTryExpr(wabt::Type) override { return enter(); }
    wabt::Result OnEndExpr() override { return leave(); }
    wabt::Result OnDelegateExpr(wabt::Index) override { return leave(); }
    bool OnError(const wabt::Error&) override { return true; }

private:
    wabt::Result enter() {
        if (++depth_ <= max_nesting_depth) return wabt::Result::Ok;
        too_deep_ = true;
        return wabt::Result::Error;
    }
    wabt::Result leave() {
        if (depth_ > 0) --depth_;
        return wabt::Result::Ok;
    }

    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

bool binary_nests_too_deep(ByteView bytes, const wabt::Features& features) {
    NestingCheck check;
    wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
    (void)wabt::ReadBinary(bytes.data(), bytes.size(), &check, options);
    return check.too_deep();
}

using ListStack = std::vector<wabt::ExprList*>;

// Pushes the lists nested directly in `expr` that run on its straight line: a block's body,
// both arms of an if, a try's body and handlers. A loop's body starts a charge of its own.
void push_straight_lists(wabt::Expr& expr, ListStack& stack) {
    switch (expr.type()) {
    case wabt::ExprType::Block:
        stack.push_back(&wabt::cast<wabt::BlockExpr>(&expr)->block.exprs);
        break;
    case wabt::ExprType::If: {
        auto* branch = wabt::cast<wabt::IfExpr>(&expr);
        stack.push_back(&branch->true_.exprs);
        stack.push_back(&branch->false_);
        break;
    }
    case wabt::ExprType::Try: {
        auto* attempt = wabt::cast<wabt::TryExpr>(&expr);
        stack.push_back(&attempt->block.exprs);
        for (auto& handler : attempt->catches) stack.push_back(&handler.exprs);
        break;
    }
    default: break;
    }
}

// Instructions run between two charges: everything in the list, nested blocks and both arms
// of an if included, but not the body of a nested loop, which charges itself. Walked with a
// stack of its own, as are all walks here: nesting depth must not cost the node's stack.
std::int64_t straight_line_cost(wabt::ExprList& exprs) {
    std::int64_t cost = 0;
    ListStack pending{&exprs};
    while (!pending.empty()) {
        wabt::ExprList* list = pending.back();
        pending.pop_back();
        for (wabt::Expr& expr : *list) {
            ++cost;
            push_straight_lists(expr, pending);
        }
    }
    return std::max<std::int64_t>(cost, 1);
}

// The instructions of a charge; each is a fresh object of the module's IR.
class ChargeBuilder {
public:
    explicit ChargeBuilder(wabt::Index fuel) : fuel_(fuel) {}

    // When the counter holds less than `cost`, set it to -1 (so a trap can be told apart from
    // the guest's own) and trap; otherwise take `cost` off it.
    wabt::ExprList fixed(std::int64_t cost) const {
        return charge([&](wabt::ExprList& out) { out.push_back(constant(cost)); });
    }

    // The same for a cost the guest chose: the i32 count on top of the stack (kept there,
    // by way of the local `scratch`) in units of `shift`: ceil(count / 2^shift).
    wabt::ExprList counted(wabt::Index scratch, int shift) const {
        auto units = [&](wabt::ExprList& out) {
            out.push_back(std::make_unique<wabt::LocalGetExpr>(wabt::Var(scratch, here_)));
            out.push_back(std::make_unique<wabt::ConvertExpr>(wabt::Opcode::I64ExtendI32U));
            if (shift > 0) {
                out.push_back(constant((std::int64_t{1} << shift) - 1));
                out.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Add));
                out.push_back(constant(shift));
                out.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64ShrU));
            }
        };
        wabt::ExprList out;
        out.push_back(std::make_unique<wabt::LocalTeeExpr>(wabt::Var(scratch, here_)));
        auto rest = charge(units);
        out.splice(out.end(), rest);
        return out;
    }

private:
    static std::unique_ptr<wabt::Expr> constant(std::int64_t value) {
        return std::make_unique<wabt::ConstExpr>(
            wabt::Const::I64(static_cast<std::uint64_t>(value)));
    }

    template <typename Cost>
    wabt::ExprList charge(Cost&& cost) const {
        auto exhausted = std::make_unique<wabt::IfExpr>();
        exhausted->true_.exprs.push_back(constant(-1));
        exhausted->true_.exprs.push_back(
            std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel_, here_)));
        exhausted->true_.exprs.push_back(std::make_unique<wabt::UnreachableExpr>());

        wabt::ExprList out;
        out.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel_, here_)));
        cost(out);
        out.push_back(std::make_unique<wabt::CompareExpr>(wabt::Opcode::I64LtS));
        out.push_back(std::move(exhausted));
        out.push_back(std::make_unique<wabt::GlobalGetExpr>(wabt::Var(fuel_, here_)));
        cost(out);
        out.push_back(std::make_unique<wabt::BinaryExpr>(wabt::Opcode::I64Sub));
        out.push_back(std::make_unique<wabt::GlobalSetExpr>(wabt::Var(fuel_, here_)));
        return out;
    }

    wabt::Index fuel_;
    wabt::Location here_;
};

// The unit of a bulk instruction's count as a power of two, or nothing for other instructions.
std::optional<int> bulk_count_shift(wabt::ExprType type) {
    switch (type) {
    case wabt::ExprType::MemoryFill:
    case wabt::ExprType::MemoryCopy:
    case wabt::ExprType::MemoryInit: return 5;  // bulk_bytes_per_fuel
    case wabt::ExprType::TableFill:
    case wabt::ExprType::TableCopy:
    case wabt::ExprType::TableInit:
    case wabt::ExprType::TableGrow: return 0;
    default: return std::nullopt;
    }
}
static_assert(bulk_bytes_per_fuel == 1 << 5);

// Meters one function: a charge at its entry for its first straight line and its locals, one
// at the head of every loop body for that body's, and one before every bulk instruction for
// the count it was given. Costs are taken from the guest's own code, before any charge goes in.
void meter_function(wabt::Func& func, const ChargeBuilder& charges) {
    auto& body = func.exprs;
    // Each local is a value slot zeroed at entry: charging for them bounds the interpreter's
    // value stack by the fuel, whatever the recursion depth.
    const auto entry_cost =
        straight_line_cost(body) + static_cast<std::int64_t>(func.GetNumLocals());
    std::optional<wabt::Index> scratch;

    ListStack pending{&body};
    while (!pending.empty()) {
        wabt::ExprList* list = pending.back();
        pending.pop_back();
        for (auto it = list->begin(); it != list->end(); ++it) {
            wabt::Expr& expr = *it;
            if (expr.type() == wabt::ExprType::Loop) {
                auto& loop_body = wabt::cast<wabt::LoopExpr>(&expr)->block.exprs;
                auto charge = charges.fixed(straight_line_cost(loop_body));
                pending.push_back(&loop_body);
                loop_body.splice(loop_body.begin(), charge);
                continue;
            }
            if (auto shift = bulk_count_shift(expr.type())) {
                if (!scratch) {
                    scratch = func.GetNumParamsAndLocals();
                    func.local_types.AppendDecl(wabt::Type::I32, 1);
                }
                auto charge = charges.counted(*scratch, *shift);
                list->splice(it, charge);
                continue;
            }
            push_straight_lists(expr, pending);
        }
    }
    auto charge = charges.fixed(entry_cost);
    body.splice(body.begin(), charge);
}

// Every path through guest code passes a function entry or a loop header within a bounded
// number of instructions, so charging there bounds the instructions of a call; the charges
// before bulk instructions bound the bytes they move. The counter is a new mutable global,
// appended last so that no existing index moves; validated guest code cannot name it.
wabt::Index add_fuel_metering(wabt::Module& ir, Engine::Metering metering) {
    auto field = std::make_unique<wabt::GlobalModuleField>();
    field->global.type = wabt::Type::I64;
    field->global.mutable_ = true;
    field->global.init_expr.push_back(std::make_unique<wabt::ConstExpr>(
        wabt::Const::I64(static_cast<std::uint64_t>(fuel_per_call))));
    ir.AppendField(std::move(field));
    auto fuel = static_cast<wabt::Index>(ir.globals.size() - 1);

    if (metering == Engine::Metering::Off) return fuel;
    const ChargeBuilder charges(fuel);
    for (std::size_t i = ir.num_func_imports; i < ir.funcs.size(); ++i) {
        meter_function(*ir.funcs[i], charges);
    }
    return fuel;
}

Result<std::unique_ptr<wabt::Module>, WasmError> parse(ByteView bytes,
                                                       const wabt::Features& features) {
    const bool binary = is_binary(bytes);
    if (binary ? binary_nests_too_deep(bytes, features) : text_nests_too_deep(bytes)) {
        return unexpected(WasmError::compile(
            fmt::format("the code nests deeper than {} levels", max_nesting_depth)));
    }
    wabt::Errors errors;
    if (binary) {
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

class BridgedGuest final : public Caller::Guest {
public:
    explicit BridgedGuest(interp_bridge::GuestAccess& access) : access_(access) {}
    std::optional<std::span<std::uint8_t>> memory() override {
        auto view = access_.memory();
        if (!view.present) return std::nullopt;
        return std::span<std::uint8_t>(view.data, view.size);
    }
    bool consume_fuel(std::int64_t units) override { return access_.consume_fuel(units); }

private:
    interp_bridge::GuestAccess& access_;
};

interp_bridge::HostFunction bind_host(const Linker::Definition& definition, HostState& state) {
    return [callback = definition.callback, &state](
               interp_bridge::GuestAccess& access,
               const std::vector<std::int64_t>& args) -> interp_bridge::HostOutcome {
        if (!access.consume_fuel(fuel_per_host_call)) {
            return {true, 0, std::string(out_of_fuel_trap)};
        }
        BridgedGuest guest(access);
        Caller caller(state, guest);
        auto outcome = callback(caller, args);
        if (!outcome) return {true, 0, outcome.error()};
        return {false, *outcome, {}};
    };
}

}  // namespace

Result<Engine, WasmError> Engine::create() { return Engine(); }

Result<Module, WasmError> Engine::compile(ByteView bytes, Metering metering) const {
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
    auto fuel = add_fuel_metering(**ir, metering);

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
