/*
 * Runs small WebAssembly modules through compilation, linking and a reducer call, then checks the
 * number or the kind of error that comes back. Module sources, in text or binary form, go to
 * compile(), and the Module it yields goes to call(), which builds a new engine and linker for
 * each run; a shorter call() does both steps for a source text. Failures travel up through Result
 * without being changed, so the kind of an error tells at which stage a module was stopped.
 * Several expectations rest on exact costs and sizes: a budget of one million fuel units, 256
 * memory pages, 65536 table elements and 2000 nesting levels. Changing a limit, a fuel price or a
 * guest snippet such as countdown therefore means redoing the sums in the cases.
 */
#include "wasm/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/utf8.h"
#include "module_bytes.h"
#include "wasm/host_api.h"

namespace vesk::wasm {
namespace {

// The engine object made here goes out of scope on return, while the module lives on and is later
// run with the engine that call() creates. The tests therefore rely on a Module being usable with
// an engine object other than the one that compiled it.
Result<Module, WasmError> compile(ByteView bytes) {
    auto engine = Engine::create();
    if (!engine) return unexpected(engine.error());
    return engine->compile(bytes);
}

// Nothing but the module carries over from one call to the next, since engine and linker are
// local. An error while setting these up is returned like one from the reducer, so a test that
// expects a failure has to check its kind as well.
Result<std::int32_t, WasmError> call(const Module& module, std::string_view reducer,
                                     std::int32_t arg) {
    auto engine = Engine::create();
    if (!engine) return unexpected(engine.error());
    Linker linker(*engine);
    // The host functions must be in the linker before call_reducer() gets it, or modules that
    // import from "vesk" would find nothing to link against.
    auto registered = register_host_functions(linker);
    if (!registered) return unexpected(registered.error());
    return WasmRuntime::call_reducer(*engine, module, linker, reducer, arg);
}

// A compile error comes back through the same Result as a link error or a trap. Tests that must
// know that compilation itself succeeded call compile() first and use the overload above.
Result<std::int32_t, WasmError> call(std::string_view wat, std::string_view reducer = "run",
                                     std::int32_t arg = 0) {
    auto module = compile(core::as_bytes(wat));
    if (!module) return unexpected(module.error());
    return call(*module, reducer, arg);
}

// (module (func (export "add_one") (param i32) (result i32) local.get 0 i32.const 1 i32.add))
const Bytes add_one_binary = {
    0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // magic, version
    0x01, 0x06, 0x01, 0x60, 0x01, 0x7f, 0x01, 0x7f,  // type (i32) -> i32
    0x03, 0x02, 0x01, 0x00,                          // one function
    0x07, 0x0b, 0x01, 0x07, 'a',  'd',  'd',  '_',  'o',  'n',  'e',  0x00, 0x00,  // export
    0x0a, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x41, 0x01, 0x6a, 0x0b,              // body
};

// The text twin of add_one_binary: same export name, signature and result, so one table of cases
// can cover both forms.
constexpr std::string_view add_one_text = R"((module
  (func (export "add_one") (param i32) (result i32)
    (i32.add (local.get 0) (i32.const 1))))
)";

TEST(CallReducer, ReturnsTheReducersResultForBothModuleForms) {
    struct Case {
        std::string_view name;
        Bytes module;
        std::int32_t arg;
        std::int32_t expected;
    };
    // The last case adds 1 to 2147483647, which wraps to -2147483648. It is written as -2147483647
    // - 1 because the literal 2147483648 does not fit an int.
    const Case cases[] = {
        {"binary", add_one_binary, 41, 42},
        {"text", Bytes(add_one_text.begin(), add_one_text.end()), 41, 42},
        {"negative argument", add_one_binary, -5, -4},
        {"wraps like i32", add_one_binary, 2147483647, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = compile(c.module);
        // The assertion has to come before the module is dereferenced. When it fails it leaves the
        // whole test, so later cases do not run; the message after << is evaluated only on
        // failure, when there is an error to read.
        ASSERT_TRUE(module) << module.error().message();
        auto result = call(*module, "add_one", c.arg);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }
}

// The reducer raises a global from 0 and returns it. Both calls use one compiled module, so a
// second answer of 2 would mean that the global's value had survived the first call.
TEST(CallReducer, EveryCallStartsFromTheModulesInitialState) {
    auto module = compile(core::as_bytes(R"((module
      (global $count (mut i32) (i32.const 0))
      (func (export "run") (param i32) (result i32)
        (global.set $count (i32.add (global.get $count) (i32.const 1)))
        (global.get $count)))
    )"));
    ASSERT_TRUE(module);
    EXPECT_EQ(call(*module, "run", 0).value(), 1);
    EXPECT_EQ(call(*module, "run", 0).value(), 1);
}

TEST(CallReducer, RefusesExportsThatAreNoReducer) {
    // In order: no export of that name, i64 in place of i32, no result, one parameter too many,
    // and two exports named "run" that are not functions. The caller gets the same kind and
    // message for each of these.
    const std::string_view modules[] = {
        R"((module (func (export "other") (param i32) (result i32) (local.get 0))))",
        R"((module (func (export "run") (param i64) (result i64) (local.get 0))))",
        R"((module (func (export "run") (param i32))))",
        R"((module (func (export "run") (param i32 i32) (result i32) (local.get 0))))",
        R"((module (memory (export "run") 1)))",
        R"((module (global (export "run") i32 (i32.const 1))))",
    };
    for (auto wat : modules) {
        SCOPED_TRACE(wat);
        auto result = call(wat);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::ReducerNotFound);
        EXPECT_EQ(result.error().message(), "Reducer 'run' not found or wrong signature");
    }
}

TEST(CallReducer, ReportsTrapsAsErrors) {
    struct Case {
        std::string_view name;
        std::string_view body;
        std::string_view text;
    };
    // The bodies run in a memory of one page, 65536 bytes. The load takes four bytes from 65535,
    // of which only the first exists, and the fill would end at 65000 + 1000 = 66000. The fill is
    // followed by a constant because the function must leave an i32 to be valid; unreachable needs
    // none.
    const Case cases[] = {
        {"unreachable", "(unreachable)", "unreachable"},
        {"division by zero", "(i32.div_s (local.get 0) (i32.const 0))", "divide by zero"},
        {"load past memory", "(i32.load (i32.const 65535))", "out of bounds"},
        {"bulk fill past memory",
         "(memory.fill (i32.const 65000) (i32.const 0) (i32.const 1000)) (i32.const 0)",
         "out of bounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wat = fmt::format(
            "(module (memory 1) (func (export \"run\") (param i32) (result i32) {}))", c.body);
        auto result = call(wat);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::Trap);
        EXPECT_NE(result.error().message().find(c.text), std::string::npos)
            << result.error().message();
    }
}

// The fill sets bytes 0 to 15 to 7, and the copy takes bytes 8 to 11 to 100 to 103. Reading 103
// checks the last byte copied, so a copy that stopped short would leave 0 there.
TEST(CallReducer, BulkMemoryOperationsRun) {
    auto result = call(R"((module (memory 1)
      (func (export "run") (param i32) (result i32)
        (memory.fill (i32.const 0) (i32.const 7) (i32.const 16))
        (memory.copy (i32.const 100) (i32.const 8) (i32.const 4))
        (i32.load8_u (i32.const 103))))
    )");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(*result, 7);
}

// Counts `n` down in a loop whose body costs a handful of fuel units per turn.
constexpr std::string_view countdown = R"(
  (func $countdown (param $n i32)
    (loop $again
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $again (i32.gt_s (local.get $n) (i32.const 0)))))
)";

TEST(Fuel, EndlessLoopsRunOutOfFuel) {
    struct Case {
        std::string_view name;
        std::string module;
    };
    // In the third case each countdown takes 100,000 turns of 8 units, about 800,000, which fits
    // the budget alone. Together they need about 1,600,000, so the call fails only if the start
    // function's fuel is not given back before the reducer runs.
    const Case cases[] = {
        {"in the reducer",
         R"((module (func (export "run") (param i32) (result i32) (loop $l (br $l)) (i32.const 0))))"},
        {"in the start function",
         R"((module (func $start (loop $l (br $l))) (start $start)
              (func (export "run") (param i32) (result i32) (i32.const 0))))"},
        {"start and reducer share one budget", fmt::format(R"((module {}
              (func $start (call $countdown (i32.const 100000))) (start $start)
              (func (export "run") (param i32) (result i32)
                (call $countdown (i32.const 100000)) (i32.const 1))))",
                                                           countdown)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = call(c.module);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::OutOfFuel) << result.error().message();
    }
}

TEST(Fuel, RunawayRecursionEndsInAnError) {
    // The two functions do nothing but call each other, so a level of recursion costs little fuel
    // and the stack limit is met while fuel is left.
    auto plain = call(R"((module (func $a (call $b)) (func $b (call $a))
        (func (export "run") (param i32) (result i32) (call $a) (i32.const 0))))");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), WasmError::Kind::Trap);  // the call-stack limit comes first

    // Frames of 40,000 locals would fill gigabytes long before the call-stack limit; the
    // locals are charged as fuel, so the call ends after a few dozen frames.
    std::string locals;
    // Forty thousand i64 locals of 8 bytes make 320,000 bytes per frame.
    for (int i = 0; i < 40000; ++i) locals += " i64";
    auto big_frames = call(fmt::format(R"((module (func $deep (local {}) (call $deep))
        (func (export "run") (param i32) (result i32) (call $deep) (i32.const 0))))",
                                       locals));
    ASSERT_FALSE(big_frames);
    EXPECT_EQ(big_frames.error().kind(), WasmError::Kind::OutOfFuel);
}

TEST(Fuel, TheBudgetIsExactlyOneMillionUnits) {
    // Each case spends `fixed` units plus the argument's worth, so exactly one argument is the
    // last one that fits the budget.
    struct Case {
        std::string_view name;
        std::string module;
        std::int32_t last_fitting;
    };
    // The second case pins the budget to the unit: 15 + 999,985 is 1,000,000, and one byte more is
    // too much. The others move in coarser steps. A further turn of countdown gives 1,000,004, and
    // a further byte starts a new 32-byte piece in both fills, giving 9 + 2 * 499,996 = 1,000,001.
    // The memories are large enough for the longest range, so running over ends in lack of fuel
    // and not in an out-of-bounds trap.
    const Case cases[] = {
        // 3 units in the reducer, 1 at the entry of countdown, 8 per turn of its loop:
        // 4 + 8 * 124,999 = 999,996.
        {"instructions",
         fmt::format(R"((module {}
            (func (export "run") (param i32) (result i32)
              (call $countdown (local.get 0)) (i32.const 1))))",
                     countdown),
         124'999},
        // 5 instructions, the host call's 10 and one unit per byte: 15 + 999,985.
        {"bytes a host function reads", R"((module
            (import "vesk" "log" (func $log (param i32 i32 i32)))
            (memory (export "memory") 16)
            (func (export "run") (param i32) (result i32)
              (call $log (i32.const 0) (i32.const 0) (local.get 0)) (i32.const 0))))",
         999'985},
        // 9 instructions and a unit per started 32 bytes of each fill: 9 + 2 * 499,995.
        {"bytes a bulk instruction writes", R"((module (memory 256)
            (func (export "run") (param i32) (result i32)
              (memory.fill (i32.const 0) (i32.const 1) (local.get 0))
              (memory.fill (i32.const 0) (i32.const 2) (local.get 0))
              (i32.const 0))))",
         499'995 * 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides of the boundary are needed: the first call fails if something became dearer,
        // the second if it became cheaper.
        auto fits = call(c.module, "run", c.last_fitting);
        EXPECT_TRUE(fits) << fits.error().message();
        auto over = call(c.module, "run", c.last_fitting + 1);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), WasmError::Kind::OutOfFuel) << over.error().message();
    }
}

// Joins the copies with nothing between them, which suits parenthesised text. With `times` at zero
// the result is empty.
std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(Fuel, BulkWorkIsChargedByWhatItTouches) {
    // Each costs a few dozen units at one unit per instruction, and a million or more by
    // what it touches.
    const auto fill = "(memory.fill (i32.const 0) (i32.const 0) (i32.const 0x1000000))";
    const auto copy = "(memory.copy (i32.const 0) (i32.const 0) (i32.const 0x1000000))";
    // 65536 elements are the whole table declared below, so sixteen rounds touch 1,048,576
    // elements. Source and destination of the copy are the same range, which changes nothing in
    // the table but is still work to be charged.
    const auto table_fill = "(table.fill 0 (i32.const 0) (ref.null func) (i32.const 65536))";
    const auto table_copy = "(table.copy (i32.const 0) (i32.const 0) (i32.const 65536))";
    // 7 instructions and a host call per turn.
    const auto time_calls =
        "(loop $l (drop (call $time)) "
        "(br_if $l (local.tee 0 (i32.sub (local.get 0) (i32.const 1)))))";
    struct Case {
        std::string_view name;
        std::string body;
        std::int32_t arg;
        bool fits;
    };
    // The db_write case passes two adjacent halves of the first MiB, so key and value come to
    // 1,048,576 bytes, as many as the log case reads. With 10 units for a host call, as counted in
    // the budget test, a turn of the time loop costs 17: 850,000 for 50,000 turns and 1,700,000
    // for 100,000.
    const Case cases[] = {
        {"one 16 MiB fill", fill, 0, true},
        {"two 16 MiB fills", repeated(fill, 2), 0, false},
        {"two 16 MiB copies", repeated(copy, 2), 0, false},
        {"sixteen fills of a whole table", repeated(table_fill, 16), 0, false},
        {"sixteen copies of a whole table", repeated(table_copy, 16), 0, false},
        {"db_write of 512 KiB each of key and value",
         "(drop (call $db_write (i32.const 0) (i32.const 0x80000) (i32.const 0x80000) "
         "(i32.const 0x80000)))",
         0, false},
        {"log of 1 MiB", "(call $log (i32.const 0) (i32.const 0) (i32.const 0x100000))", 0, false},
        {"50,000 host calls", time_calls, 50'000, true},
        {"100,000 host calls", time_calls, 100'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One module serves all the bodies, so it declares each import, the memory and the table
        // even where a body uses none of them. The imports stand first because the text format
        // does not allow them after a memory, table or function definition.
        auto wat = fmt::format(R"((module
            (import "vesk" "log" (func $log (param i32 i32 i32)))
            (import "vesk" "time" (func $time (result i64)))
            (import "vesk" "db_write" (func $db_write (param i32 i32 i32 i32) (result i32)))
            (memory (export "memory") 256) (table 65536 funcref)
            (func (export "run") (param i32) (result i32) {} (i32.const 0))))",
                               c.body);
        auto result = call(wat, "run", c.arg);
        // A case that fits has no error to inspect, so it must skip the checks below.
        if (c.fits) {
            EXPECT_TRUE(result) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::OutOfFuel) << result.error().message();
    }
}

TEST(Fuel, BoundedWorkFitsTheBudgetAndGuestTrapsStayTraps) {
    // Costs 4 + 8 * 100,000 = 800,004 units. This also shows that one such countdown is not enough
    // by itself to fail the shared-budget case above.
    auto finished = call(fmt::format(R"((module {}
        (func (export "run") (param i32) (result i32)
          (call $countdown (i32.const 100000)) (i32.const 1))))",
                                     countdown));
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(*finished, 1);

    // The 1000 turns spend some 8,000 units before the trap, so the code is metered and far from
    // its limit; the error must still be reported as the guest's own trap.
    auto trapped = call(fmt::format(R"((module {}
        (func (export "run") (param i32) (result i32)
          (call $countdown (i32.const 1000)) (unreachable))))",
                                    countdown));
    ASSERT_FALSE(trapped);
    EXPECT_EQ(trapped.error().kind(), WasmError::Kind::Trap);
}

TEST(StorageCap, MemoryStopsAt256PagesAndTablesAt65536Elements) {
    constexpr std::string_view grow_memory = "(memory.grow (local.get 0))";
    constexpr std::string_view grow_table = "(table.grow 0 (ref.null func) (local.get 0))";
    struct Case {
        std::string_view name;
        std::string_view declaration;
        std::string_view grow;
        std::int32_t grow_by;
        std::int32_t expected;  // the old size, or -1 when the growth is refused
    };
    // The argument is the number of pages or elements to add. From 1, adding 255 pages reaches 256
    // exactly and answers the old size, 1; adding 256 would make 257 and is refused. A declared
    // maximum above the cap is accepted but gives no more room, while a lower one still holds: 1 +
    // 4 is past a maximum of 4. The last table would have 70,001 elements, within its declared
    // 100,000 but over the cap.
    const Case cases[] = {
        {"memory grows to the cap", "(memory 1)", grow_memory, 255, 1},
        {"memory past the cap", "(memory 1)", grow_memory, 256, -1},
        {"memory maximum above the cap", "(memory 1 1000)", grow_memory, 256, -1},
        {"memory maximum below the cap holds", "(memory 1 4)", grow_memory, 4, -1},
        {"memory starting at the cap", "(memory 256)", grow_memory, 1, -1},
        {"table grows to the cap", "(table 1 funcref)", grow_table, 65535, 1},
        {"table past the cap", "(table 1 funcref)", grow_table, 65536, -1},
        {"table maximum above the cap", "(table 1 100000 funcref)", grow_table, 70000, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wat = fmt::format("(module {} (func (export \"run\") (param i32) (result i32) {}))",
                               c.declaration, c.grow);
        auto result = call(wat, "run", c.grow_by);
        // A refused growth is no error: the guest gets -1 and the call itself succeeds.
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }

    // An initial size above the cap cannot be answered with -1, as no guest code is running yet,
    // so the module is refused at compile time.
    for (std::string_view too_big : {"(module (memory 257))", "(module (table 65537 funcref))"}) {
        SCOPED_TRACE(too_big);
        auto module = compile(core::as_bytes(too_big));
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind(), WasmError::Kind::Compile);
        EXPECT_NE(module.error().message().find("exceeds the limit"), std::string::npos);
    }
}

TEST(StorageCap, AModulesTablesShareOneCap) {
    // Two tables of one element share 65,534 elements of room: 32,767 each.
    constexpr std::string_view grow_first = "(table.grow 0 (ref.null func) (local.get 0))";
    // Adds the two old sizes, so 2 means that both growths worked. If one were refused the sum
    // would be 1 - 1 = 0.
    constexpr std::string_view grow_both =
        "(i32.add (table.grow 0 (ref.null func) (local.get 0)) "
        "(table.grow 1 (ref.null func) (local.get 0)))";
    struct Case {
        std::string_view name;
        std::string declaration;
        std::string_view grow;
        std::int32_t grow_by;
        std::int32_t expected;
    };
    // A share is fixed for each table and not taken from a common pool: growing the first by 32768
    // is refused although the second has used none of its room. Sixteen tables of 4096 already
    // hold 65536 elements, which leaves a share of zero.
    const Case cases[] = {
        {"first of two grows to its share", repeated("(table 1 funcref)", 2), grow_first, 32767, 1},
        {"first of two past its share", repeated("(table 1 funcref)", 2), grow_first, 32768, -1},
        {"both grow to their shares", repeated("(table 1 funcref)", 2), grow_both, 32767, 2},
        {"sixteen tables filling the cap", repeated("(table 4096 funcref)", 16), grow_first, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto wat = fmt::format("(module {} (func (export \"run\") (param i32) (result i32) {}))",
                               c.declaration, c.grow);
        auto result = call(wat, "run", c.grow_by);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }

    // Empty tables add no elements, so the first two cases can be refused only for their number.
    // The other two keep to 16 tables or fewer, each within the cap by itself, and fail on the
    // sum: 2 * 40000 = 80000 and 16 * 4097 = 65552. Tables of externref count like those of
    // funcref.
    const std::pair<std::string, std::string_view> refused[] = {
        {repeated("(table 0 funcref)", 17), "the module has more than 16 tables"},
        {repeated("(table 0 funcref)", 2000), "the module has more than 16 tables"},
        {repeated("(table 40000 funcref)", 2),
         "tables of 80000 elements in all exceed the limit of 65536 elements"},
        {repeated("(table 4097 externref)", 16),
         "tables of 65552 elements in all exceed the limit of 65536 elements"},
    };
    for (const auto& [declaration, text] : refused) {
        SCOPED_TRACE(text);
        auto module = compile(core::as_bytes(fmt::format("(module {})", declaration)));
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind(), WasmError::Kind::Compile);
        EXPECT_NE(module.error().message().find(text), std::string::npos)
            << module.error().message();
    }
}

// A binary module whose reducer "run" opens `depth` blocks, closes them and answers 0.
Bytes nested_binary(std::size_t depth) {
    Bytes body = {0x00};  // no locals
    for (std::size_t i = 0; i < depth; ++i) body.insert(body.end(), {0x02, 0x40});
    // This is the insert() form that takes a count and a value: one closing byte for each block
    // opened above. The numbers must match, or the function would end too early or not at all.
    body.insert(body.end(), depth, 0x0b);
    body.insert(body.end(), {0x41, 0x00, 0x0b});
    // with_run() puts the size in front of the body, so the body must hold just the locals and the
    // code.
    return testing::ModuleBytes::with_run(0, body);
}

// The text form of the same; inside (module (func ...)), two levels deeper.
Bytes nested_text(std::size_t depth, bool folded) {
    std::string blocks;
    // The folded form nests parentheses as deep as the blocks, while the plain form keeps the
    // parentheses flat and nests by keywords alone. A depth check on text has to count both.
    if (folded) {
        for (std::size_t i = 0; i < depth; ++i) blocks += "(block ";
        blocks += std::string(depth, ')');
    } else {
        for (std::size_t i = 0; i < depth; ++i) blocks += "block ";
        for (std::size_t i = 0; i < depth; ++i) blocks += "end ";
    }
    auto wat = fmt::format(
        "(module (func (export \"run\") (param i32) (result i32) {} (i32.const 0)))", blocks);
    return Bytes(wat.begin(), wat.end());
}

// Each round adds three blocks that close at once: a folded one, a plain one and an if. With 5,000
// rounds that is 15,000 openings but only a few levels at any point, so a check that forgot to
// count down at a closing would refuse the module.
Bytes side_by_side(std::size_t count) {
    std::string blocks;
    for (std::size_t i = 0; i < count; ++i)
        blocks += "(block) block end (if (i32.const 0) (then)) ";
    auto wat = fmt::format(
        "(module (func (export \"run\") (param i32) (result i32) {} (i32.const 0)))", blocks);
    return Bytes(wat.begin(), wat.end());
}

TEST(Compile, RefusesCodeNestedBeyondTheLimitBeforeAnythingDeepRuns) {
    struct Case {
        std::string_view name;
        Bytes module;
        bool accepted;
    };
    // The text cases subtract 2 for the module and func around the blocks: with the limit of 2000
    // named in the message below, 1998 blocks are the most that pass. The very deep cases must
    // come back as ordinary errors and not exhaust the native stack.
    const Case cases[] = {
        {"binary at the limit", nested_binary(max_nesting_depth), true},
        {"binary one deeper", nested_binary(max_nesting_depth + 1), false},
        {"binary 100,000 deep", nested_binary(100'000), false},
        {"plain text at the limit", nested_text(max_nesting_depth - 2, false), true},
        {"plain text one deeper", nested_text(max_nesting_depth - 1, false), false},
        {"folded text at the limit", nested_text(max_nesting_depth - 2, true), true},
        {"folded text one deeper", nested_text(max_nesting_depth - 1, true), false},
        {"folded text 30,000 deep", nested_text(30'000, true), false},
        {"blocks side by side do not add up", side_by_side(5'000), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = compile(c.module);
        if (c.accepted) {
            ASSERT_TRUE(module) << module.error().message();
            // Accepted modules are also run, so what compiles at the limit must execute there too.
            EXPECT_EQ(call(*module, "run", 0).value(), 0);
            continue;
        }
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind(), WasmError::Kind::Compile);
        // The whole message is compared, because a module refused for some other reason would have
        // the same kind.
        EXPECT_EQ(module.error().message(),
                  "Invalid WebAssembly module: the code nests deeper than 2000 levels");
    }
}

// The imports fail by an unknown name, a wrong signature, a wrong module name or a wrong kind of
// item. None of the modules exports "run", so the Link kind also shows that imports are resolved
// before the reducer is looked up.
TEST(CallReducer, RefusesImportsTheHostDoesNotOffer) {
    const std::string_view modules[] = {
        R"((module (import "vesk" "exit" (func (param i32)))))",
        R"((module (import "vesk" "time" (func (param i32) (result i64)))))",
        R"((module (import "vesk" "db_read" (func (param i32 i32) (result i64)))))",
        R"((module (import "env" "time" (func (result i64)))))",
        R"((module (import "vesk" "memory" (memory 1))))",
        R"((module (import "vesk" "log" (global i32))))",
    };
    for (auto wat : modules) {
        SCOPED_TRACE(wat);
        auto result = call(wat);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::Link) << result.error().message();
    }
}

TEST(CallReducer, FailsInstantiationWhenASegmentDoesNotFit) {
    // The two bytes would go to 65535 and 65536, and one page ends at 65535. The reducer is valid
    // and never starts; the failure has a kind of its own, apart from Trap.
    auto result = call(R"((module (memory 1) (data (i32.const 65535) "ab")
      (func (export "run") (param i32) (result i32) (i32.const 0))))");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WasmError::Kind::Instantiation);
}

TEST(Compile, RefusesWhatIsNoValidModule) {
    auto text = [](std::string_view wat) { return Bytes(wat.begin(), wat.end()); };
    // The truncated binary loses the last three bytes of its code section, which still announces
    // its full length of 9. The type error passes an i64 to i32.add: it parses, so validation has
    // to catch it.
    const std::pair<std::string_view, Bytes> cases[] = {
        {"not a module", text("hello")},
        {"empty", {}},
        {"truncated binary", Bytes(add_one_binary.begin(), add_one_binary.end() - 3)},
        {"type error", text("(module (func (result i32) (i32.add (i64.const 1) (i32.const 1))))")},
        // Would name the fuel counter if validation came after the metering.
        {"unknown global", text("(module (func (global.get 0) (drop)))")},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto module = compile(bytes);
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind(), WasmError::Kind::Compile);
    }
}

// A module can name long type lists and long names; no report of it is longer than its
// bounded texts, each cut at a character boundary.
TEST(WasmErrors, AreCutToTheirBoundWhateverTheModuleNames) {
    // The loop declares parameters that nothing has put on the stack, which makes the validator
    // name the long list of types. The four brackets added after the list close param, loop, func
    // and module.
    std::string lacking = "(module (func (loop (param";
    for (int i = 0; i < 16'000; ++i) lacking += " i32";
    lacking += "))))";
    const std::string long_name(100'000, 'x');
    std::string accented;
    for (int i = 0; i < 30'000; ++i) accented += "\xc3\xa9";  // two bytes each
    struct Case {
        std::string_view name;
        std::string wat;
        std::string_view start;
    };
    const Case cases[] = {
        {"a loop lacking 16,000 parameters", lacking, "Invalid WebAssembly module: 1:"},
        {"an import of a long name", "(module (import \"vesk\" \"" + long_name + "\" (func)))",
         "Link error: unknown import vesk.xxx"},
        {"an import of a long name of two-byte characters",
         "(module (import \"" + accented + "\" \"time\" (func)))",
         "Link error: unknown import \xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Guards the cases themselves: a source above the text limit could be refused for its
        // size, and the long names would never reach a message.
        ASSERT_LE(c.wat.size(), max_text_module_bytes);
        auto result = call(c.wat);
        ASSERT_FALSE(result);
        const auto text = result.error().message();
        // rfind() with position 0 can match only at the very start, so this is a prefix test. The
        // texts printed on failure are cut to keep the test log short.
        EXPECT_EQ(text.rfind(c.start, 0), 0u) << text.substr(0, 200);
        // An unknown import is reported with two texts from the module, its module name and its
        // item name, so the bound counts twice. The 100 bytes leave room for the fixed wording
        // around them.
        EXPECT_LE(text.size(), 2 * max_error_text_bytes + 100);
        EXPECT_NE(text.find("..."), std::string::npos) << text.substr(0, 300);
        // Cutting between the two bytes of an accented character would leave half of it behind,
        // which is not valid UTF-8.
        EXPECT_TRUE(core::valid_utf8(text));
    }
}

}  // namespace
}  // namespace vesk::wasm
