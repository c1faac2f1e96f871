#include "wasm/runtime.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "wasm/host_api.h"

namespace vesk::wasm {
namespace {

Result<Module, WasmError> compile(ByteView bytes) {
    auto engine = Engine::create();
    if (!engine) return unexpected(engine.error());
    return engine->compile(bytes);
}

Result<std::int32_t, WasmError> call(const Module& module, std::string_view reducer,
                                     std::int32_t arg) {
    auto engine = Engine::create();
    if (!engine) return unexpected(engine.error());
    Linker linker(*engine);
    auto registered = register_host_functions(linker);
    if (!registered) return unexpected(registered.error());
    return WasmRuntime::call_reducer(*engine, module, linker, reducer, arg);
}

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
    const Case cases[] = {
        {"binary", add_one_binary, 41, 42},
        {"text", Bytes(add_one_text.begin(), add_one_text.end()), 41, 42},
        {"negative argument", add_one_binary, -5, -4},
        {"wraps like i32", add_one_binary, 2147483647, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto module = compile(c.module);
        ASSERT_TRUE(module) << module.error().message();
        auto result = call(*module, "add_one", c.arg);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }
}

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
    auto plain = call(R"((module (func $a (call $b)) (func $b (call $a))
        (func (export "run") (param i32) (result i32) (call $a) (i32.const 0))))");
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), WasmError::Kind::Trap);  // the call-stack limit comes first

    // Frames of 40,000 locals would fill gigabytes long before the call-stack limit; the
    // locals are charged as fuel, so the call ends after a few dozen frames.
    std::string locals;
    for (int i = 0; i < 40000; ++i) locals += " i64";
    auto big_frames = call(fmt::format(R"((module (func $deep (local {}) (call $deep))
        (func (export "run") (param i32) (result i32) (call $deep) (i32.const 0))))",
                                       locals));
    ASSERT_FALSE(big_frames);
    EXPECT_EQ(big_frames.error().kind(), WasmError::Kind::OutOfFuel);
}

TEST(Fuel, BoundedWorkFitsTheBudgetAndGuestTrapsStayTraps) {
    auto finished = call(fmt::format(R"((module {}
        (func (export "run") (param i32) (result i32)
          (call $countdown (i32.const 100000)) (i32.const 1))))",
                                     countdown));
    ASSERT_TRUE(finished) << finished.error().message();
    EXPECT_EQ(*finished, 1);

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
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.expected);
    }

    for (std::string_view too_big : {"(module (memory 257))", "(module (table 65537 funcref))"}) {
        SCOPED_TRACE(too_big);
        auto module = compile(core::as_bytes(too_big));
        ASSERT_FALSE(module);
        EXPECT_EQ(module.error().kind(), WasmError::Kind::Compile);
        EXPECT_NE(module.error().message().find("exceeds the limit"), std::string::npos);
    }
}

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
    auto result = call(R"((module (memory 1) (data (i32.const 65535) "ab")
      (func (export "run") (param i32) (result i32) (i32.const 0))))");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WasmError::Kind::Instantiation);
}

TEST(Compile, RefusesWhatIsNoValidModule) {
    auto text = [](std::string_view wat) { return Bytes(wat.begin(), wat.end()); };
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

}  // namespace
}  // namespace vesk::wasm
