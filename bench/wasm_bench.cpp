// Reducer calls per second through the app manager (the module compiled once, and compiled for
// every call), with and without host calls; the cost of fuel metering against the same code
// run without it; the time of calls that spend the whole fuel budget in each of the ways a
// guest can, the worst of which bounds one call; and the peak memory and time of compiling and
// calling the largest module each compile-time bound lets through. Runs without arguments;
// "--worst" runs the calls that spend the whole budget alone, "--bounds" the last part.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "wasm/module_bytes.h"
#include "wasm/runtime.h"

namespace {

using namespace vesk;
using Clock = std::chrono::steady_clock;

// Times WebAssembly reducer calls and prints the figures as tables, most of them on the small text
// module below. Each part builds its own engine and linker, compiles its modules and then times
// calls with a steady clock. Failures become exceptions through expect(), which main prints before
// it returns 1. The calls meant to exhaust their fuel are checked to end in exactly that way, as
// any other ending would make the time meaningless. The modules at the size bounds run in forked
// children, which report back only through their exit status and resource usage.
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
        // The clock is read once per 100 calls, so that its own cost hardly shows in calls of a
        // few microseconds. The loop may overrun `seconds` by part of a batch, which is why the
        // result is divided by the time that really passed.
        for (int i = 0; i < 100; ++i) call();
        calls += 100;
    }
    return static_cast<double>(calls) / seconds_since(start);
}

// Unwraps a result, or throws with `what` in front of the error's message. For Result<void> the
// return is compiled out, as there is no value to move.
template <typename T>
T expect(Result<T, wasm::WasmError> result, std::string_view what) {
    if (!result) {
        throw std::runtime_error(std::string(what) + ": " + result.error().message());
    }
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A directory of its own for each user, removed with its contents on destruction. Declare it
// before anything that keeps files open in it: locals are destroyed in reverse order, so the
// database is closed before its directory goes.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "wasm-bench-XXXXXX");
        // mkdtemp writes the chosen name over the six X's in place, so it needs a writable buffer,
        // and `pattern` holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Prints three rows, from the least work repeated per call to the most. `allocator_state` is only
// a label for the heading; the caller has to bring the allocator into that state.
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
    // Compilation lies inside the timed call here, while `direct` below reuses one module. The
    // difference between their rows is the cost of compiling.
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

// Compiles the same text twice, with and without metering, and compares the best times of the same
// calls.
void metering_overhead() {
    auto engine = expect(wasm::Engine::create(), "engine");
    wasm::Linker linker(engine);
    expect(wasm::register_host_functions(linker), "register");
    auto metered = expect(engine.compile(core::as_bytes(counter_module)), "compile");
    auto plain = expect(engine.compile(core::as_bytes(counter_module), wasm::Engine::Metering::Off),
                        "compile");
    std::printf("\nFuel metering against the same code uninstrumented (\"work\" reducer):\n");
    // With 10 turns the fixed cost of a call dominates, with 50,000 the loop itself. Each count
    // has to fit in one call's fuel, or the metered call fails and expect() throws.
    for (std::int32_t turns : {10, 1'000, 50'000}) {
        auto time_of = [&](const wasm::Module& module) {
            double best = 1e9;
            for (int i = 0; i < 7; ++i) {
                auto start = Clock::now();
                // Short calls are timed 100 at a time and the sum divided, to stay well above the
                // clock's resolution; a call of 50,000 turns is long enough alone.
                int repeats = turns >= 10'000 ? 1 : 100;
                for (int r = 0; r < repeats; ++r) {
                    expect(wasm::WasmRuntime::call_reducer(engine, module, linker, "work", turns),
                           "work");
                }
                // The minimum is kept because other activity on the machine can only add time.
                best = std::min(best, seconds_since(start) / repeats);
            }
            return best;
        };
        // The overhead is relative to the uninstrumented time: 12 us against 10 us prints as +20%.
        double with = time_of(metered);
        double without = time_of(plain);
        std::printf(
            "  %7d loop turns: metered %9.1f us, uninstrumented %9.1f us, overhead %+.0f%%\n",
            turns, with * 1e6, without * 1e6, (with / without - 1) * 100);
    }
}

// The type section of a module whose type 0 is (i32) -> i32 and type 1 takes `params` i32
// values and gives none.
void add_run_and_wide_types(testing::ModuleBytes& m, std::uint64_t params) {
    Bytes types{0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f, 0x60};
    // The count written here and the number of value types inserted next must agree, or the type
    // section is malformed.
    testing::ModuleBytes::leb(types, params);
    types.insert(types.end(), params, 0x7f);
    types.push_back(0x00);
    m.section(testing::ModuleBytes::Type, types);
}

// "run" pushes `values` zeros and enters a loop of that many parameters, which pushes one more
// and branches back for good: each branch drops one value and keeps `values`.
Bytes loop_keeping(std::uint64_t values) {
    using M = testing::ModuleBytes;
    M m;
    add_run_and_wide_types(m, values);
    m.items(M::Function, 1, [](std::uint64_t, Bytes& out) { out.push_back(0); });
    m.items(M::Export, 1, [](std::uint64_t, Bytes& out) {
        M::name(out, "run");
        M::append(out, {0x00, 0x00});
    });
    Bytes body{0x00};
    // One push per loop parameter, as the loop takes all of them from the stack on entry. At two
    // bytes each, 1,000 values add 2,000 bytes to the body.
    for (std::uint64_t i = 0; i < values; ++i) M::append(body, {0x41, 0x00});
    M::append(body, {0x03, 0x01, 0x41, 0x00, 0x0c, 0x00, 0x0b, 0x41, 0x00, 0x0b});
    // The size has to precede the body, so the body is built in full first.
    m.items(M::Code, 1, [&](std::uint64_t, Bytes& out) {
        M::leb(out, body.size());
        M::append(out, body);
    });
    return m.bytes();
}

// Reducers that spend the whole budget; each call ends out of fuel.
void worst_cases() {
    // `body` is pasted into the exported "run" function, and `with_store` decides whether the host
    // state gets the shared database.
    struct Case {
        const char* name;
        std::string body;
        bool with_store;
    };
    // No loop has an exit, so only the fuel can end a call. Operands are chosen to reach the end
    // of memory or table without passing it, since a trap would end the call early: memory.copy of
    // 0xffffff bytes to offset 1 ends at 0x1000000, exactly the 256 pages of 64 KiB. The db_read
    // case writes its row once before its loop, so that each read finds it.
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
        // The `{}` after the signature of "run" takes the case's body. WebAssembly text uses
        // parentheses, so no other brace needs escaping for fmt.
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
            // Each call gets a new state, but the cases with a store share one database, so rows
            // written by one call are still there for the next.
            wasm::HostState state;
            state.app_name = "bench";
            if (c.with_store) state.db = store;
            auto start = Clock::now();
            auto result =
                wasm::WasmRuntime::call_reducer_with_state(engine, module, linker, "run", 0, state);
            double took = seconds_since(start);
            // Success would mean that the loop ended, and another error that the call stopped
            // early. In both cases the time would not be that of a whole budget.
            if (result || result.error().kind() != wasm::WasmError::Kind::OutOfFuel) {
                throw std::runtime_error(std::string(c.name) + " did not run out of fuel");
            }
            best = std::min(best, took);
            slowest = std::max(slowest, took);
        }
        std::printf("  %-36s %9.2f ms %9.2f ms\n", c.name, best * 1e3, slowest * 1e3);
        // `worst` runs on through the loop over kept values below, so the last line names the
        // slowest call of both groups.
        if (slowest > worst) {
            worst = slowest;
            worst_name = c.name;
        }
    }

    // A loop whose type has as many parameters as a type may hold: every branch back keeps
    // them all, and the interpreter moves each, while the fuel charges the branch once.
    std::vector<std::uint64_t> kept_values{wasm::max_type_values};
    // A set variable replaces the default size instead of adding to it; if it is empty, no size is
    // left and this group is skipped.
    if (const char* sizes = std::getenv("WASM_BENCH_KEPT_VALUES")) {
        // Other sizes, comma-separated, to see the cost grow (past the bound: refused).
        kept_values.clear();
        // strtoull moves `at` to the first character after the number, and the comma is stepped
        // over: "1000,5000" gives 1000 and then 5000. The cast only satisfies the type of the end
        // pointer; the text is not written to.
        for (char* at = const_cast<char*>(sizes); *at != '\0';) {
            kept_values.push_back(std::strtoull(at, &at, 10));
            if (*at == ',') ++at;
        }
    }
    for (std::uint64_t values : kept_values) {
        const auto name = fmt::format("loop keeping {} values", values);
        auto compiled = engine.compile(loop_keeping(values));
        // A refusal is printed and not thrown, because sizes past the bound may be asked for on
        // purpose.
        if (!compiled) {
            std::printf("  %-36s refused: %s\n", name.c_str(), compiled.error().message().c_str());
            continue;
        }
        auto module = std::move(*compiled);
        double best = 1e9;
        double slowest = 0;
        for (int i = 0; i < 3; ++i) {
            auto start = Clock::now();
            auto result = wasm::WasmRuntime::call_reducer(engine, module, linker, "run", 0);
            double took = seconds_since(start);
            if (result || result.error().kind() != wasm::WasmError::Kind::OutOfFuel) {
                throw std::runtime_error(name + " did not run out of fuel");
            }
            best = std::min(best, took);
            slowest = std::max(slowest, took);
        }
        std::printf("  %-36s %9.2f ms %9.2f ms\n", name.c_str(), best * 1e3, slowest * 1e3);
        if (slowest > worst) {
            worst = slowest;
            // A literal, not name.c_str(): `name` dies with this iteration, while the pointer is
            // printed after the loop.
            worst_name = "a loop keeping the most values";
        }
    }
    std::printf("  worst: %s, %.1f ms\n", worst_name, worst * 1e3);
}

// The largest modules the bounds let through, each compiled and called once in a child
// process of its own, whose peak resident memory is what the figure shows.
void worst_allowed_modules() {
    using M = testing::ModuleBytes;
    // Puts an empty list of locals before the code. The recursing case below does not use this
    // helper because it declares locals of its own.
    auto body = [](std::initializer_list<std::uint8_t> code) {
        Bytes out{0x00};
        M::append(out, code);
        return out;
    };
    // Repeats a piece that must leave the operand stack as it found it, then returns the parameter
    // so that the function matches its type. For example, 35,500 pieces of 3 bytes make a body of
    // 1 + 106,500 + 3 = 106,504 bytes.
    auto repeated_code = [](std::size_t times, Bytes piece) {
        Bytes out{0x00};
        for (std::size_t i = 0; i < times; ++i) M::append(out, piece);
        M::append(out, {0x20, 0x00, 0x0b});
        return out;
    };
    struct Case {
        std::string name;
        Bytes module;
    };
    // Most contents follow the wasm::max_ constants, but the names spell out numbers, so a changed
    // bound needs a changed name too.
    std::vector<Case> cases;
    // The baseline: its memory and time are those of the process, engine and linker, against which
    // the other rows are to be read.
    cases.push_back({"trivial module", M::with_run(0, body({0x20, 0x00, 0x0b}))});
    {
        // (i32) -> i32 calling itself with 50,000 locals per frame, until the fuel is gone.
        Bytes recursive{0x01};
        M::leb(recursive, wasm::max_locals_per_function);
        M::append(recursive, {0x7b, 0x20, 0x00, 0x10, 0x00, 0x0b});
        cases.push_back({"50,000 v128 locals, recursing", M::with_run(0, recursive)});
    }
    // One less than the bound, as "run" is itself a function and brings the total up to it.
    cases.push_back(
        {"10,000 functions", M::with_run(wasm::max_functions - 1, body({0x20, 0x00, 0x0b}))});
    {
        M::Around around;
        // The hooks exist because the binary format fixes the order of sections: tables, memories
        // and globals come before exports, elements before code, and data after it. A section in
        // the wrong place makes the module invalid.
        around.before_exports = [](M& m) {
            m.repeated(M::Global, wasm::max_globals, {0x7f, 0x00, 0x41, 0x00, 0x0b});
        };
        cases.push_back({"1,000 globals", M::with_run(0, body({0x20, 0x00, 0x0b}), around)});
    }
    {
        M::Around around;
        around.exports = wasm::max_exports;
        cases.push_back({"10,000 exports", M::with_run(0, body({0x20, 0x00, 0x0b}), around)});
    }
    {
        M::Around around;
        around.before_exports = [](M& m) { m.section(M::Memory, {0x01, 0x00, 0x11}); };
        // The section is put together by hand as id, length and content, since `after_code` takes
        // finished bytes where the other hooks take a callback. The content is built first because
        // its length goes before it.
        Bytes data{M::Data};
        Bytes content;
        M::leb(content, wasm::max_data_segments);
        // Integer division keeps the total within the bound: 1,048,576 bytes over 10,000 segments
        // give 104 each, 1,040,000 in all.
        const std::uint64_t each = wasm::max_data_bytes / wasm::max_data_segments;
        for (std::uint64_t i = 0; i < wasm::max_data_segments; ++i) {
            M::append(content, {0x00, 0x41, 0x00, 0x0b});
            M::leb(content, each);
            content.insert(content.end(), each, 0x61);
        }
        M::leb(data, content.size());
        M::append(data, content);
        around.after_code = data;
        cases.push_back(
            {"10,000 data segments, 1 MiB", M::with_run(0, body({0x20, 0x00, 0x0b}), around)});
    }
    {
        M::Around around;
        around.before_exports = [](M& m) {
            Bytes table{0x01, 0x70, 0x00};
            // The table is as large as the element segment below; a smaller one would make
            // instantiation trap before "run" is called.
            M::leb(table, wasm::max_element_items);
            m.section(M::Table, table);
        };
        around.before_code = [](M& m) {
            m.items(M::Element, 1, [](std::uint64_t, Bytes& out) {
                M::append(out, {0x00, 0x41, 0x00, 0x0b});
                M::leb(out, wasm::max_element_items);
                out.insert(out.end(), wasm::max_element_items, 0x00);
            });
        };
        cases.push_back(
            {"65,536 element entries", M::with_run(0, body({0x20, 0x00, 0x0b}), around)});
    }
    {
        Bytes code{0x00, 0x02, 0x40, 0x20, 0x00, 0x0e};
        // The format counts only the listed targets, and the default target follows them
        // uncounted. For 65,536 targets the count is therefore 65,535, while 65,536 labels are
        // written.
        M::leb(code, wasm::max_br_table_targets - 1);
        code.insert(code.end(), wasm::max_br_table_targets, 0x00);
        M::append(code, {0x0b, 0x20, 0x00, 0x0b});
        cases.push_back({"br_table of 65,536 targets", M::with_run(0, code)});
    }
    cases.push_back({"35,500 loops", M::with_run(0, repeated_code(35'500, {0x03, 0x40, 0x0b}))});
    cases.push_back({"499,900 nops", M::with_run(0, repeated_code(499'900, {0x01}))});
    cases.push_back(
        {"20,500 memory.fills", [&] {
             M::Around around;
             // memory.fill is valid only in a module that has a memory, so one is added although
             // its size does not matter here.
             around.before_exports = [](M& m) { m.section(M::Memory, {0x01, 0x00, 0x01}); };
             return M::with_run(
                 0, repeated_code(20'500, {0x41, 0x00, 0x41, 0x00, 0x41, 0x00, 0xfc, 0x0b, 0x00}),
                 around);
         }()});
    {
        // One type of the most parameters, used by as many functions as the copies' bound lets
        // through.
        const std::uint64_t widest = wasm::max_type_values;
        // One share of `widest` is set aside besides the uses, and the division rounds down, so
        // the sum stays within the bound. With bounds of 10,000 and 1,000, for example, it would
        // be 8,996 / 1,000 = 8 uses.
        const std::uint64_t uses = (wasm::max_signature_types - 4 - widest) / widest;
        M m;
        add_run_and_wide_types(m, widest);
        m.items(M::Function, uses + 1,
                [](std::uint64_t i, Bytes& out) { out.push_back(i == 0 ? 0 : 1); });
        m.items(M::Export, 1, [](std::uint64_t, Bytes& out) {
            M::name(out, "run");
            M::append(out, {0x00, 0x00});
        });
        m.items(M::Code, uses + 1, [](std::uint64_t i, Bytes& out) {
            if (i == 0) {
                M::append(out, {0x04, 0x00, 0x20, 0x00, 0x0b});
            } else {
                M::append(out, {0x02, 0x00, 0x0b});
            }
        });
        cases.push_back({fmt::format("{} uses of a {}-parameter type", uses, widest), m.bytes()});
    }
    {
        M m;
        Bytes custom;
        M::name(custom, "padding");
        // Fills the section almost to the module bound; the 128 bytes left over are room for the
        // headers and the small module it is joined to.
        custom.resize(wasm::max_module_bytes - 128, 0);
        m.section(M::Custom, custom);
        Bytes module = M::with_run(0, body({0x20, 0x00, 0x0b}));
        // The first 8 bytes are the magic number and version, which may stand only once at the
        // start of a module. A custom section is allowed after any other, so appending it keeps
        // the module valid.
        M::append(module, Bytes(m.bytes().begin() + 8, m.bytes().end()));
        cases.push_back({"4 MiB, mostly a custom section", module});
    }
    {
        // Seven characters per function make about 37,000 of them in 256 KiB, far more than the
        // bound on functions, so this text is expected to be refused.
        std::string text = "(module (func (export \"run\") (param i32) (result i32) (local.get 0))";
        while (text.size() + 7 < wasm::max_text_module_bytes) text += " (func)";
        text += ")";
        cases.push_back({"text form: 256 KiB of (func), refused", Bytes(text.begin(), text.end())});
    }
    {
        // The loop stops while there is still room for the two closing parentheses: a text of at
        // most max - 6 characters grows by 4 to max - 2, and the "))" brings it to the bound at
        // most.
        std::string text = "(module (func (export \"run\") (param i32) (result i32) (local.get 0)";
        while (text.size() + 5 < wasm::max_text_module_bytes) text += " nop";
        text += "))";
        cases.push_back({"text form: 256 KiB of nop", Bytes(text.begin(), text.end())});
    }

    std::printf(
        "\nThe largest modules the bounds let through, compiled and called once "
        "(peak memory of the process, time):\n");
    for (const auto& c : cases) {
        // Peak resident memory never falls within a process, so each case needs a fresh child to
        // show its own. The time covers the fork, the engine and the linker as well as compiling
        // and calling.
        auto start = Clock::now();
        pid_t child = ::fork();
        if (child == 0) {
            auto engine = wasm::Engine::create();
            wasm::Linker linker(*engine);
            (void)wasm::register_host_functions(linker);
            auto module = engine->compile(c.module);
            // _Exit ends the child without flushing stdio; a normal exit could print the text
            // still in the buffer inherited from the parent a second time. Code 3 means that
            // compiling was refused, 2 that the call failed, and 0 that it returned or ran out of
            // fuel, which is how the recursing case is meant to end.
            if (!module) std::_Exit(3);
            auto called = wasm::WasmRuntime::call_reducer(*engine, *module, linker, "run", 1);
            std::_Exit(called || called.error().kind() == wasm::WasmError::Kind::OutOfFuel ? 0 : 2);
        }
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        double took = seconds_since(start);
        // Linux gives ru_maxrss in KiB, so one division by 1,024 yields MiB. A child that did not
        // exit by itself was ended by a signal, and the exit code must not be read then, hence the
        // order of the tests.
        std::printf("  %-40s %8zu KiB module %7.1f MiB %8.0f ms%s\n", c.name.c_str(),
                    c.module.size() / 1024, static_cast<double>(usage.ru_maxrss) / 1024, took * 1e3,
                    !WIFEXITED(status)         ? "  (crashed)"
                    : WEXITSTATUS(status) == 3 ? "  (refused after parsing)"
                    : WEXITSTATUS(status) != 0 ? "  (failed)"
                                               : "");
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc > 1 && std::string_view(argv[1]) == "--bounds") {
            worst_allowed_modules();
            return 0;
        }
        std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is measured
        if (auto installed = core::install_logger(core::LogLevel::Warn, false); !installed) {
            throw std::runtime_error(installed.error());
        }  // no line per call
        if (argc > 1 && std::string_view(argv[1]) == "--worst") {
            worst_cases();
            return 0;
        }
        // A fresh process's allocator hands the heap top back after every call (each call's
        // stacks and memory pass the trim threshold); once it has freed one large block, as any
        // process that has run a while has, it keeps it. Both states are shown.
        calls_per_second("allocator cold");
        // The volatile pointer keeps the compiler from dropping the unused pair of calls. In
        // glibc, freeing a mapped block raises the mapping threshold to its size and the trim
        // threshold to twice that, here 16 and 32 MiB. This lasts for the rest of the process, so
        // the cold figures must be taken first, and the parts after this run in the warm state,
        // unlike those started by "--worst" alone.
        void* volatile block = std::malloc(std::size_t{16} << 20);
        std::free(block);
        calls_per_second("after one 16 MiB block was freed");
        std::printf("\n");
        metering_overhead();
        worst_cases();
        worst_allowed_modules();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wasm_bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
