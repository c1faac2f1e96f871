// Reducer calls per second through the app manager (the module compiled once, and compiled for
// every call), with and without host calls; the cost of fuel metering against the same code
// run without it; and the time of calls that spend the whole fuel budget in each of the ways a
// guest can, the worst of which bounds one call. Runs without arguments.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/bytes.h"
#include "core/db.h"
#include "core/log.h"
#include "support/run_task.h"
#include "wasm/app_manager.h"
#include "wasm/host_api.h"
#include "wasm/runtime.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

constexpr std::string_view counter_module = R"((module
  (import "vesk" "log" (func $log (param i32 i32 i32)))
  (import "vesk" "time" (func $time (result i64)))
  (import "vesk" "identity" (func $identity (result i64)))
  (import "vesk" "db_read" (func $db_read (param i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "counter")
  (global $count (mut i32) (i32.const 0))
  (func (export "bump") (param i32) (result i32)
    (global.set $count (i32.add (global.get $count) (local.get 0)))
    (global.get $count))
  (func (export "bump_with_host_calls") (param i32) (result i32)
    (drop (call $time))
    (drop (call $identity))
    (drop (call $db_read (i32.const 0) (i32.const 7)))
    (call $log (i32.const 0) (i32.const 0) (i32.const 7))
    (global.set $count (i32.add (global.get $count) (local.get 0)))
    (global.get $count))
  (func (export "work") (param $n i32) (result i32) (local $acc i32)
    (loop $again
      (local.set $acc (i32.add (i32.mul (local.get $acc) (i32.const 31)) (local.get $n)))
      (local.set $n (i32.sub (local.get $n) (i32.const 1)))
      (br_if $again (i32.gt_s (local.get $n) (i32.const 0))))
    (local.get $acc)))
)";

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Calls per second of `call` over about `seconds` of wall time.
double rate(const std::function<void()>& call, double seconds = 1.0) {
    std::size_t calls = 0;
    auto start = Clock::now();
    while (seconds_since(start) < seconds) {
        for (int i = 0; i < 100; ++i) call();
        calls += 100;
    }
    return static_cast<double>(calls) / seconds_since(start);
}

template <typename T>
T expect(Result<T, wasm::WasmError> result, std::string_view what) {
    if (!result) {
        throw std::runtime_error(std::string(what) + ": " + result.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wasm-bench-XXXXXX");
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void calls_per_second(const char* allocator_state) {
    TempDir dir;
    auto db = core::VeskDB::open(dir.path() / "veskdb.sqlite");
    if (!db) throw std::runtime_error(db.error().message());
    auto store = std::make_shared<core::SharedVeskDB>(std::move(*db));
    auto apps = expect(wasm::AppManager::create(dir.path(), store, "bench"), "create");
    expect(testing::run_task(apps.install_app("counter", "1",
                                              Bytes(counter_module.begin(), counter_module.end()))),
           "install");

    auto engine = expect(wasm::Engine::create(), "engine");
    wasm::Linker linker(engine);
    expect(wasm::register_host_functions(linker), "register");
    auto compiled_each_time = [&](std::string_view reducer) {
        auto module = expect(engine.compile(core::as_bytes(counter_module)), "compile");
        expect(wasm::WasmRuntime::call_reducer(engine, module, linker, reducer, 1), "call");
    };
    auto through_manager = [&](std::string reducer) {
        expect(testing::run_task(apps.invoke_reducer("counter", reducer, 1)), "invoke");
    };
    auto module = expect(engine.compile(core::as_bytes(counter_module)), "compile");
    auto direct = [&](std::string_view reducer) {
        expect(wasm::WasmRuntime::call_reducer(engine, module, linker, reducer, 1), "call");
    };

    std::printf("Reducer calls per second (counter reducer, empty host state; %s):\n",
                allocator_state);
    std::printf("  %-44s %12s %12s\n", "", "no host call", "4 host calls");
    auto row = [](const char* name, double plain, double hosted) {
        std::printf("  %-44s %12.0f %12.0f\n", name, plain, hosted);
    };
    row("invoke_reducer, compiled module kept", rate([&] { through_manager("bump"); }),
        rate([&] { through_manager("bump_with_host_calls"); }));
    row("call_reducer on a compiled module", rate([&] { direct("bump"); }),
        rate([&] { direct("bump_with_host_calls"); }));
    row("compile for every call", rate([&] { compiled_each_time("bump"); }),
        rate([&] { compiled_each_time("bump_with_host_calls"); }));
}

void metering_overhead() {
    auto engine = expect(wasm::Engine::create(), "engine");
    wasm::Linker linker(engine);
    expect(wasm::register_host_functions(linker), "register");
    auto metered = expect(engine.compile(core::as_bytes(counter_module)), "compile");
    auto plain = expect(engine.compile(core::as_bytes(counter_module), wasm::Engine::Metering::Off),
                        "compile");
    std::printf("\nFuel metering against the same code uninstrumented (\"work\" reducer):\n");
    for (std::int32_t turns : {10, 1'000, 50'000}) {
        auto time_of = [&](const wasm::Module& module) {
            double best = 1e9;
            for (int i = 0; i < 7; ++i) {
                auto start = Clock::now();
                int repeats = turns >= 10'000 ? 1 : 100;
                for (int r = 0; r < repeats; ++r) {
                    expect(wasm::WasmRuntime::call_reducer(engine, module, linker, "work", turns),
                           "work");
                }
                best = std::min(best, seconds_since(start) / repeats);
            }
            return best;
        };
        double with = time_of(metered);
        double without = time_of(plain);
        std::printf(
            "  %7d loop turns: metered %9.1f us, uninstrumented %9.1f us, overhead %+.0f%%\n",
            turns, with * 1e6, without * 1e6, (with / without - 1) * 100);
    }
}

// Reducers that spend the whole budget; each call ends out of fuel.
void worst_cases() {
    struct Case {
        const char* name;
        std::string body;
        bool with_store;
    };
    const Case cases[] = {
        {"plain loop (br)", "(loop $l (br $l))", false},
        {"loop of i64.div_u", "(loop $l (drop (i64.div_u (i64.const -1) (i64.const 7))) (br $l))",
         false},
        {"16 MiB memory.fill",
         "(loop $l (memory.fill (i32.const 0) (i32.const 1) (i32.const 0x1000000)) (br $l))",
         false},
        {"16 MiB memory.copy",
         "(loop $l (memory.copy (i32.const 1) (i32.const 0) (i32.const 0xffffff)) (br $l))", false},
        {"65,536-element table.fill",
         "(loop $l (table.fill 0 (i32.const 0) (ref.null func) (i32.const 65536)) (br $l))", false},
        {"65,536-element table.copy",
         "(loop $l (table.copy (i32.const 1) (i32.const 0) (i32.const 65535)) (br $l))", false},
        {"host call time", "(loop $l (drop (call $time)) (br $l))", false},
        {"log of 64 KiB texts",
         "(loop $l (call $log (i32.const 0) (i32.const 0) (i32.const 65536)) (br $l))", false},
        {"log of 8 MiB invalid UTF-8",
         "(loop $l (call $log (i32.const 0) (i32.const 0) (i32.const 0x800000)) (br $l))", false},
        {"db_write 512 KiB, no store",
         "(loop $l (drop (call $db_write (i32.const 0) (i32.const 0x40000) (i32.const 0x40000) "
         "(i32.const 0x40000))) (br $l))",
         false},
        {"db_write small rows, store",
         "(loop $l (drop (call $db_write (i32.const 0) (i32.const 8) (i32.const 8) (i32.const 8))) "
         "(br $l))",
         true},
        {"db_write 128 KiB values, store",
         "(loop $l (drop (call $db_write (i32.const 0) (i32.const 8) (i32.const 8) "
         "(i32.const 0x20000))) (br $l))",
         true},
        {"db_read of a 128 KiB value, store",
         "(drop (call $db_write (i32.const 0) (i32.const 8) (i32.const 8) (i32.const 0x20000))) "
         "(loop $l (drop (call $db_read (i32.const 0) (i32.const 8))) "
         "(drop (call $db_read_result (i32.const 0) (i32.const -1))) (br $l))",
         true},
    };
    auto engine = expect(wasm::Engine::create(), "engine");
    wasm::Linker linker(engine);
    expect(wasm::register_host_functions(linker), "register");
    TempDir dir;
    auto db = core::VeskDB::open(dir.path() / "veskdb.sqlite");
    if (!db) throw std::runtime_error(db.error().message());
    auto store = std::make_shared<core::SharedVeskDB>(std::move(*db));

    std::printf("\nCalls that spend the whole budget of %lld units (best and worst of 3):\n",
                static_cast<long long>(wasm::fuel_per_call));
    double worst = 0;
    const char* worst_name = "";
    for (const auto& c : cases) {
        auto wat = fmt::format(R"((module
          (import "vesk" "log" (func $log (param i32 i32 i32)))
          (import "vesk" "time" (func $time (result i64)))
          (import "vesk" "db_write" (func $db_write (param i32 i32 i32 i32) (result i32)))
          (import "vesk" "db_read" (func $db_read (param i32 i32) (result i32)))
          (import "vesk" "db_read_result" (func $db_read_result (param i32 i32) (result i32)))
          (memory (export "memory") 256) (table 65536 funcref)
          (func $init (memory.fill (i32.const 0) (i32.const 0xff) (i32.const 0x1000000)))
          (func (export "run") (param i32) (result i32) {} (i32.const 0))))",
                               c.body);
        auto module = expect(engine.compile(core::as_bytes(wat)), c.name);
        double best = 1e9;
        double slowest = 0;
        for (int i = 0; i < 3; ++i) {
            wasm::HostState state;
            state.app_name = "bench";
            if (c.with_store) state.db = store;
            auto start = Clock::now();
            auto result =
                wasm::WasmRuntime::call_reducer_with_state(engine, module, linker, "run", 0, state);
            double took = seconds_since(start);
            if (result || result.error().kind() != wasm::WasmError::Kind::OutOfFuel) {
                throw std::runtime_error(std::string(c.name) + " did not run out of fuel");
            }
            best = std::min(best, took);
            slowest = std::max(slowest, took);
        }
        std::printf("  %-36s %9.2f ms %9.2f ms\n", c.name, best * 1e3, slowest * 1e3);
        if (slowest > worst) {
            worst = slowest;
            worst_name = c.name;
        }
    }
    std::printf("  worst: %s, %.1f ms\n", worst_name, worst * 1e3);
}

}  // namespace

int main() {
    try {
        if (auto installed = core::install_logger(core::LogLevel::Warn, false); !installed) {
            throw std::runtime_error(installed.error());
        }  // no line per call
        // A fresh process's allocator hands the heap top back after every call (each call's
        // stacks and memory pass the trim threshold); once it has freed one large block, as any
        // process that has run a while has, it keeps it. Both states are shown.
        calls_per_second("allocator cold");
        void* volatile block = std::malloc(std::size_t{16} << 20);
        std::free(block);
        calls_per_second("after one 16 MiB block was freed");
        std::printf("\n");
        metering_overhead();
        worst_cases();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wasm_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
