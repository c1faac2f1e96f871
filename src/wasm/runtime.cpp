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

namespace {

// The text cut to max_error_text_bytes, at a character boundary, "..." marking the cut.
std::string bounded(std::string text) {
    if (text.size() <= max_error_text_bytes) return text;
    std::size_t end = max_error_text_bytes - 3;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
    text.resize(end);
    return text + "...";
}

}  // namespace

WasmError::WasmError(Kind kind, std::string text, std::string detail)
    : kind_(kind), text_(bounded(std::move(text))), detail_(bounded(std::move(detail))) {}

WasmError WasmError::invalid_name(std::string_view name, std::string reason) {
    return WasmError(Kind::InvalidName, core::escape_control(name), std::move(reason));
}
WasmError WasmError::app_not_found(std::string_view name) {
    return WasmError(Kind::AppNotFound, core::escape_control(name));
}
WasmError WasmError::module_mismatch(std::string_view name, std::string expected_hash,
                                     std::string found_hash) {
    return WasmError(Kind::ModuleMismatch, core::escape_control(name),
                     fmt::format("hash {} where {} was installed", found_hash, expected_hash));
}
WasmError WasmError::module_too_large() {
    return compile(fmt::format("the module is larger than {} bytes", max_module_bytes));
}
WasmError WasmError::io(std::string context, std::error_code error) {
    return WasmError(Kind::Io, std::move(context), error.message());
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
    case Kind::ModuleMismatch:
        return fmt::format("App '{}' has a module file that is not the installed one ({})", text_,
                           detail_);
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
        if (text.size() > max_error_text_bytes) break;  // WasmError cuts it there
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
// without one; a keyword right after "(" is counted by its parenthesis. The parser copies a
// signature into every use of "(type ...)", so the uses times the value types written must
// stay within what the binary form allows.
std::optional<std::string> text_over_bounds(ByteView bytes) {
    if (bytes.size() > max_text_module_bytes) {
        return fmt::format("the module in text form is larger than {} bytes",
                           max_text_module_bytes);
    }
    wabt::Errors errors;
    auto lexer =
        wabt::WastLexer::CreateBufferLexer("module.wat", bytes.data(), bytes.size(), &errors);
    std::size_t parentheses = 0;
    std::size_t plain_blocks = 0;
    std::uint64_t value_types = 0;
    std::uint64_t type_uses = 0;
    bool after_open = false;
    for (;;) {
        const auto token = lexer->GetToken();
        const bool opened = after_open;
        after_open = false;
        switch (token.token_type()) {
        case wabt::TokenType::Eof: return std::nullopt;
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
        case wabt::TokenType::ValueType: ++value_types; break;
        case wabt::TokenType::Type:
            if (opened) ++type_uses;
            break;
        default: break;
        }
        if (parentheses + plain_blocks > max_nesting_depth) {
            return fmt::format("the code nests deeper than {} levels", max_nesting_depth);
        }
        if (value_types * type_uses > max_signature_types) {
            return fmt::format(
                "the module has signatures of more than {} types, counted at "
                "each use",
                max_signature_types);
        }
    }
}

// Instructions the metering adds: a fixed charge (at each function entry and loop head), and a
// charge counted from the stack (before each bulk instruction).
constexpr std::uint64_t fixed_charge_instructions = 12;
constexpr std::uint64_t counted_charge_instructions = 20;

bool is_bulk(wabt::Opcode opcode) {
    switch (opcode) {
    case wabt::Opcode::MemoryFill:
    case wabt::Opcode::MemoryCopy:
    case wabt::Opcode::MemoryInit:
    case wabt::Opcode::TableFill:
    case wabt::Opcode::TableCopy:
    case wabt::Opcode::TableInit:
    case wabt::Opcode::TableGrow: return true;
    default: return false;
    }
}

// Binary: every bound of the module, checked by a reading pass that builds nothing (the reader
// keeps one list of br_table targets, at most four bytes per byte of the module). The pass stops
// at the first count over its bound, as soon as the count is read. Other faults of the bytes are
// left to the real reading, which reports them.
class BoundsCheck : public wabt::BinaryReaderNop {
public:
    const std::optional<std::string>& refusal() const { return refusal_; }

    wabt::Result OnTypeCount(wabt::Index count) override {
        if (count > max_types) return refuse("has more than {} types", max_types);
        signature_sizes_.reserve(count);
        return wabt::Result::Ok;
    }
    wabt::Result OnFuncType(wabt::Index, wabt::Index params, wabt::Type*, wabt::Index results,
                            wabt::Type*) override {
        if (params > max_type_values || results > max_type_values) {
            return refuse("has a type of more than {} parameters or results", max_type_values);
        }
        const std::uint64_t size = std::uint64_t{params} + results;
        signature_sizes_.push_back(size);
        return use_types(size);
    }
    wabt::Result OnImportCount(wabt::Index count) override {
        if (count > max_imports) return refuse("has more than {} imports", max_imports);
        return wabt::Result::Ok;
    }
    wabt::Result OnImportFunc(wabt::Index, std::string_view, std::string_view, wabt::Index,
                              wabt::Index signature) override {
        if (wabt::Failed(add_functions(1))) return wabt::Result::Error;
        return use_signature(signature);
    }
    wabt::Result OnImportTable(wabt::Index, std::string_view, std::string_view, wabt::Index,
                               wabt::Type, const wabt::Limits*) override {
        return add_tables(1);
    }
    wabt::Result OnImportMemory(wabt::Index, std::string_view, std::string_view, wabt::Index,
                                const wabt::Limits*) override {
        return add_memories(1);
    }
    wabt::Result OnImportGlobal(wabt::Index, std::string_view, std::string_view, wabt::Index,
                                wabt::Type, bool) override {
        return add_globals(1);
    }
    wabt::Result OnFunctionCount(wabt::Index count) override { return add_functions(count); }
    wabt::Result OnFunction(wabt::Index, wabt::Index signature) override {
        return use_signature(signature);
    }
    wabt::Result OnTableCount(wabt::Index count) override { return add_tables(count); }
    wabt::Result OnMemoryCount(wabt::Index count) override { return add_memories(count); }
    wabt::Result OnGlobalCount(wabt::Index count) override { return add_globals(count); }
    wabt::Result OnExportCount(wabt::Index count) override {
        if (count > max_exports) return refuse("has more than {} exports", max_exports);
        return wabt::Result::Ok;
    }
    wabt::Result OnElemSegmentCount(wabt::Index count) override {
        if (count > max_element_segments) {
            return refuse("has more than {} element segments", max_element_segments);
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnElemSegmentElemExprCount(wabt::Index, wabt::Index count) override {
        element_items_ += count;
        if (element_items_ > max_element_items) {
            return refuse("has element segments of more than {} entries", max_element_items);
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnDataSegmentCount(wabt::Index count) override {
        if (count > max_data_segments) {
            return refuse("has more than {} data segments", max_data_segments);
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnDataSegmentData(wabt::Index, const void*, wabt::Address size) override {
        data_bytes_ += size;
        if (data_bytes_ > max_data_bytes) {
            return refuse("has data segments of more than {} bytes", max_data_bytes);
        }
        return wabt::Result::Ok;
    }

    wabt::Result BeginFunctionBody(wabt::Index, wabt::Offset) override {
        depth_ = 0;
        locals_ = 0;
        return add_instructions(fixed_charge_instructions);
    }
    wabt::Result OnLocalDecl(wabt::Index, wabt::Index count, wabt::Type) override {
        locals_ += count;
        if (locals_ > max_locals_per_function) {
            return refuse_text(
                fmt::format("a function declares more than {} locals", max_locals_per_function));
        }
        return wabt::Result::Ok;
    }
    wabt::Result OnOpcode(wabt::Opcode opcode) override {
        std::uint64_t added = 1;
        if (opcode == wabt::Opcode::Loop) added += fixed_charge_instructions;
        if (is_bulk(opcode)) added += counted_charge_instructions;
        return add_instructions(added);
    }
    wabt::Result OnBlockExpr(wabt::Type signature) override { return enter(signature); }
    wabt::Result OnLoopExpr(wabt::Type signature) override { return enter(signature); }
    wabt::Result OnIfExpr(wabt::Type signature) override { return enter(signature); }
    wabt::Result OnTryExpr(wabt::Type signature) override { return enter(signature); }
    wabt::Result OnEndExpr() override { return leave(); }
    wabt::Result OnDelegateExpr(wabt::Index) override { return leave(); }
    wabt::Result OnCallIndirectExpr(wabt::Index signature, wabt::Index) override {
        return use_signature(signature);
    }
    wabt::Result OnSelectExpr(wabt::Index result_count, wabt::Type*) override {
        return use_types(result_count);
    }
    wabt::Result OnBrTableExpr(wabt::Index targets, wabt::Index*, wabt::Index) override {
        br_table_targets_ += std::uint64_t{targets} + 1;  // the default target too
        if (br_table_targets_ > max_br_table_targets) {
            return refuse("has br_tables of more than {} targets", max_br_table_targets);
        }
        return wabt::Result::Ok;
    }
    bool OnError(const wabt::Error&) override { return true; }

private:
    template <typename... Args>
    wabt::Result refuse(fmt::format_string<Args...> what, Args&&... args) {
        return refuse_text("the module " + fmt::format(what, std::forward<Args>(args)...));
    }
    wabt::Result refuse_text(std::string text) {
        refusal_ = std::move(text);
        return wabt::Result::Error;
    }
    wabt::Result add_functions(std::uint64_t count) {
        functions_ += count;
        if (functions_ > max_functions) return refuse("has more than {} functions", max_functions);
        return wabt::Result::Ok;
    }
    wabt::Result add_tables(std::uint64_t count) {
        tables_ += count;
        if (tables_ > max_tables) return refuse("has more than {} tables", max_tables);
        return wabt::Result::Ok;
    }
    wabt::Result add_memories(std::uint64_t count) {
        memories_ += count;
        if (memories_ > max_memories) return refuse("has more than {} memory", max_memories);
        return wabt::Result::Ok;
    }
    wabt::Result add_globals(std::uint64_t count) {
        globals_ += count;
        if (globals_ > max_globals) return refuse("has more than {} globals", max_globals);
        return wabt::Result::Ok;
    }
    wabt::Result add_instructions(std::uint64_t count) {
        instructions_ += count;
        if (instructions_ > max_instructions) {
            return refuse("has more than {} instructions", max_instructions);
        }
        return wabt::Result::Ok;
    }
    wabt::Result use_types(std::uint64_t count) {
        signature_types_ += count;
        if (signature_types_ > max_signature_types) {
            return refuse("has signatures of more than {} types, counted at each use",
                          max_signature_types);
        }
        return wabt::Result::Ok;
    }
    // An index out of range is left to validation, which refuses it.
    wabt::Result use_signature(wabt::Index signature) {
        if (signature >= signature_sizes_.size()) return wabt::Result::Ok;
        return use_types(signature_sizes_[signature]);
    }
    wabt::Result enter(wabt::Type signature) {
        if (++depth_ > max_nesting_depth) {
            return refuse_text(
                fmt::format("the code nests deeper than {} levels", max_nesting_depth));
        }
        if (!signature.IsIndex()) return wabt::Result::Ok;
        return use_signature(signature.GetIndex());
    }
    wabt::Result leave() {
        if (depth_ > 0) --depth_;
        return wabt::Result::Ok;
    }

    std::vector<std::uint64_t> signature_sizes_;  // parameters and results, by type index
    std::uint64_t functions_ = 0;
    std::uint64_t tables_ = 0;
    std::uint64_t memories_ = 0;
    std::uint64_t globals_ = 0;
    std::uint64_t element_items_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t br_table_targets_ = 0;
    std::uint64_t signature_types_ = 0;
    std::uint64_t instructions_ = 0;
    std::uint64_t locals_ = 0;  // of the function being read
    std::size_t depth_ = 0;
    std::optional<std::string> refusal_;
};

std::optional<std::string> binary_over_bounds(ByteView bytes, const wabt::Features& features) {
    BoundsCheck check;
    wabt::ReadBinaryOptions options(features, nullptr, false, true, false);
    (void)wabt::ReadBinary(bytes.data(), bytes.size(), &check, options);
    return check.refusal();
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

Result<std::unique_ptr<wabt::Module>, WasmError> read_binary(ByteView bytes,
                                                             const wabt::Features& features) {
    if (bytes.size() > max_module_bytes) return unexpected(WasmError::module_too_large());
    if (auto refusal = binary_over_bounds(bytes, features)) {
        return unexpected(WasmError::compile(std::move(*refusal)));
    }
    wabt::Errors errors;
    auto ir = std::make_unique<wabt::Module>();
    wabt::ReadBinaryOptions options(features, nullptr, false, true, true);
    if (wabt::Failed(wabt::ReadBinaryIr("module.wasm", bytes.data(), bytes.size(), options, &errors,
                                        ir.get()))) {
        return unexpected(WasmError::compile(describe(errors, false)));
    }
    return ir;
}

Result<Bytes, WasmError> encode(const wabt::Module& ir, const wabt::Features& features) {
    wabt::MemoryStream stream;
    wabt::WriteBinaryOptions write_options(features, true, false, false);
    if (wabt::Failed(wabt::WriteBinaryModule(&stream, &ir, write_options))) {
        return unexpected(WasmError::compile("the module could not be encoded"));
    }
    return std::move(stream.output_buffer().data);
}

// The text form in the binary form, so that both are bounded and compiled by the same code.
// Validated here already, so that errors point at lines and columns.
Result<Bytes, WasmError> text_to_binary(ByteView text, const wabt::Features& features) {
    if (auto refusal = text_over_bounds(text)) {
        return unexpected(WasmError::compile(std::move(*refusal)));
    }
    wabt::Errors errors;
    auto lexer =
        wabt::WastLexer::CreateBufferLexer("module.wat", text.data(), text.size(), &errors);
    wabt::WastParseOptions options(features);
    std::unique_ptr<wabt::Module> ir;
    if (wabt::Failed(wabt::ParseWatModule(lexer.get(), &ir, &errors, &options)) ||
        wabt::Failed(wabt::ValidateModule(ir.get(), &errors, wabt::ValidateOptions(features)))) {
        return unexpected(WasmError::compile(describe(errors, true)));
    }
    return encode(*ir, features);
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
    if (!is_binary(bytes)) {
        auto binary = text_to_binary(bytes, features);
        if (!binary) return unexpected(binary.error());
        return compile(*binary, metering);
    }
    auto ir = read_binary(bytes, features);
    if (!ir) return unexpected(ir.error());

    wabt::Errors errors;
    // Validation comes before the metering: the counter's index must be out of reach of
    // the guest's own code.
    if (wabt::Failed(wabt::ValidateModule(ir->get(), &errors, wabt::ValidateOptions(features)))) {
        return unexpected(WasmError::compile(describe(errors, false)));
    }
    auto capped = cap_storage(**ir);
    if (!capped) return unexpected(capped.error());
    auto fuel = add_fuel_metering(**ir, metering);
    auto metered = encode(**ir, features);
    if (!metered) return unexpected(WasmError::compile("the metered module could not be encoded"));
    ir->reset();  // the interpreter's form is built from the bytes alone

    std::string error;
    auto loaded = interp_bridge::load(metered->data(), metered->size(), fuel, error);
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
