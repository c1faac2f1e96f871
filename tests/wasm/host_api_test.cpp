/*
 * Runs small WebAssembly text modules against the registered host functions and checks their
 * answers, their traps and their effects on host state and database. `guest` wraps a body in a
 * module, `run` compiles, links and calls it with a HostState owned by the test, and the test then
 * inspects that state or queries the store with SQL. Guest memory starts anew on each run, so what
 * carries over between two runs is the HostState and the store. Tests that need a database use the
 * HostStore fixture, and the others work on a bare HostState.
 */
#include "wasm/host_api.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_store.h"
#include "wasm/runtime.h"

namespace vesk::wasm {
namespace {

using testing::AppStore;
using testing::bytes_of;

// A guest importing all seven functions, with one page of exported memory (unless left out),
// the given data segments and `body` as the reducer "run" (its argument is local 0, and a
// spare local $n is declared).
std::string guest(std::string_view body, std::string_view data = "", bool memory = true) {
    // The three placeholders take the memory export, the data segments and the body, in that
    // order. Inserted text is not scanned for placeholders again, so a body with its own braces
    // must be formatted before it gets here. Linking needs a match for each import, used or not,
    // so one missing or mistyped host function fails the tests that run a guest.
    return fmt::format(R"((module
  (import "vesk" "log" (func $log (param i32 i32 i32)))
  (import "vesk" "identity" (func $identity (result i64)))
  (import "vesk" "time" (func $time (result i64)))
  (import "vesk" "db_write" (func $db_write (param i32 i32 i32 i32) (result i32)))
  (import "vesk" "db_read" (func $db_read (param i32 i32) (result i32)))
  (import "vesk" "db_read_result" (func $db_read_result (param i32 i32) (result i32)))
  (import "vesk" "db_delete" (func $db_delete (param i32 i32) (result i32)))
  {}
  {}
  (func (export "run") (param i32) (result i32) (local $n i32)
    {})))",
                       memory ? R"((memory (export "memory") 1))" : "", data, body);
}

// Compile, registration and call errors all come back through the Result, so a test can examine a
// trap like any other answer. The caller keeps `state`, which lets it look at logs and the read
// buffer after the call, or pass the same state to a second run.
Result<std::int32_t, WasmError> run(const std::string& wat, HostState& state,
                                    std::int32_t arg = 0) {
    auto engine = Engine::create();
    auto module = engine->compile(core::as_bytes(wat));
    if (!module) return unexpected(module.error());
    Linker linker(*engine);
    auto registered = register_host_functions(linker);
    if (!registered) return unexpected(registered.error());
    return WasmRuntime::call_reducer_with_state(*engine, *module, linker, "run", arg, state);
}

// The empty host state every reducer call of the node gets.
Result<std::int32_t, WasmError> run_plain(const std::string& wat, std::int32_t arg = 0) {
    auto engine = Engine::create();
    auto module = engine->compile(core::as_bytes(wat));
    if (!module) return unexpected(module.error());
    Linker linker(*engine);
    auto registered = register_host_functions(linker);
    if (!registered) return unexpected(registered.error());
    // Takes the entry point without a HostState parameter, so the answer is all a test can observe
    // here.
    return WasmRuntime::call_reducer(*engine, *module, linker, "run", arg);
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Shared memory layout: the 3-byte key at 0, "hello" (5 bytes) at 16 and "world!" (6 bytes) at 32.
// The call snippets below hard-code these offsets and lengths as pointer and length pairs, and
// `values` looks for the same key, so they have to change together.
constexpr std::string_view key_and_values =
    R"((data (i32.const 0) "k01") (data (i32.const 16) "hello") (data (i32.const 32) "world!"))";
constexpr std::string_view write_hello =
    "(call $db_write (i32.const 0) (i32.const 3) (i32.const 16) (i32.const 5))";
constexpr std::string_view write_world =
    "(call $db_write (i32.const 0) (i32.const 3) (i32.const 32) (i32.const 6))";
constexpr std::string_view delete_key = "(call $db_delete (i32.const 0) (i32.const 3))";

class HostStore : public ::testing::Test {
protected:
    // Each call builds a separate HostState on the same store, so logs and read buffer start empty
    // while rows persist. The app name must match the one in the SQL of the helpers below.
    HostState state_with_store() {
        HostState state;
        state.app_name = "demo";
        state.db = store_.handle();
        return state;
    }
    // Ordered by `seq`, so a test can compare the sequence of changes and not just their number.
    std::vector<std::string> operations() {
        return store_.column(
            "SELECT operation FROM change_log WHERE app_name = 'demo' ORDER BY seq");
    }
    // Returns a vector so that a missing row (no elements) differs from an empty value (one empty
    // string). The cast lets stored bytes be compared as text.
    std::vector<std::string> values() {
        return store_.column(
            "SELECT CAST(value AS TEXT) FROM app_kv_store "
            "WHERE app_name = 'demo' AND table_name = 'default' AND key = 'k01'");
    }

    AppStore store_;
};

// With no store, the three db calls answer -1 instead of trapping, and db_read_result does the
// same because no value is waiting. The guest has valid memory and ranges, so the missing state
// alone decides the answer. An empty identity reads as 0.
TEST(HostApi, TheNodesEmptyHostStateAnswersMinusOneAndIdentityZero) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"db_write", write_hello},
        {"db_read", "(call $db_read (i32.const 0) (i32.const 3))"},
        {"db_delete", delete_key},
        {"db_read_result", "(call $db_read_result (i32.const 0) (i32.const 8))"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        auto result = run_plain(guest(body, key_and_values));
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, -1);
    }
    auto identity = run_plain(guest("(i32.wrap_i64 (call $identity))"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(*identity, 0);
}

// The second write hits the key left by the first run, so the row is replaced while the log grows:
// one value, two log entries. The guest passes no table name, and the rows are expected under
// 'default'.
TEST_F(HostStore, WritesRecordInsertThenUpdate) {
    auto state = state_with_store();
    EXPECT_EQ(run(guest(write_hello, key_and_values), state).value(), 0);
    EXPECT_EQ(values(), std::vector<std::string>{"hello"});
    EXPECT_EQ(run(guest(write_world, key_and_values), state).value(), 0);
    EXPECT_EQ(values(), std::vector<std::string>{"world!"});
    EXPECT_EQ(operations(), (std::vector<std::string>{"insert", "update"}));
    EXPECT_EQ(store_.count("SELECT count(*) FROM change_log WHERE table_name = 'default' "
                           "AND key = 'k01'"),
              2);
}

TEST_F(HostStore, DeleteAnswersOneForARowAndZeroWithoutOne) {
    auto state = state_with_store();
    // Deleting an absent key is a success that answers 0 and leaves no log entry, as the next
    // check shows.
    EXPECT_EQ(run(guest(delete_key, key_and_values), state).value(), 0);
    EXPECT_TRUE(operations().empty());

    ASSERT_EQ(run(guest(write_hello, key_and_values), state).value(), 0);
    EXPECT_EQ(run(guest(delete_key, key_and_values), state).value(), 1);
    EXPECT_TRUE(values().empty());
    EXPECT_EQ(operations(), (std::vector<std::string>{"insert", "delete"}));
}

TEST_F(HostStore, ReadResultCopiesAtMostTheCapacity) {
    // Inserted through SQL, so the test depends on db_read and db_read_result but not on db_write.
    store_.exec("INSERT INTO app_kv_store VALUES ('demo', 'default', 'k01', ?1, 0)",
                ByteView(bytes_of("hello world")));
    // Reads k01, copies it to 512 with the argument as capacity, logs what arrived there.
    const auto body = R"(
        (drop (call $db_read (i32.const 0) (i32.const 3)))
        (local.set $n (call $db_read_result (i32.const 512) (local.get 0)))
        (call $log (i32.const 0) (i32.const 512) (local.get $n))
        (local.get $n))";
    struct Case {
        std::int32_t capacity;
        std::int32_t copied;
        std::string text;
    };
    const Case cases[] = {
        {100, 11, "hello world"}, {11, 11, "hello world"}, {5, 5, "hello"}, {0, 0, ""},
        {-1, 11, "hello world"},  // a negative capacity sets no limit
    };
    // The answer is the smaller of the value's length and the capacity: for 11 stored bytes,
    // capacity 5 copies "hello" and returns 5, while 100 returns 11. The guest logs exactly that
    // many bytes from 512, so the log proves what reached its memory. Capacity 0 still logs one
    // empty text and still uses up the waiting value.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.capacity);
        auto state = state_with_store();
        auto result = run(guest(body, key_and_values), state, c.capacity);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.copied);
        EXPECT_EQ(state.logs, std::vector<std::string>{c.text});
        EXPECT_FALSE(state.read_buffer.has_value());  // the rest of the value is gone
    }

    // One db_read allows one db_read_result, even when the first copy took the whole value: the
    // second call finds nothing waiting and answers -1.
    auto state = state_with_store();
    auto second = run(guest(R"(
        (drop (call $db_read (i32.const 0) (i32.const 3)))
        (drop (call $db_read_result (i32.const 512) (i32.const 64)))
        (call $db_read_result (i32.const 512) (i32.const 64)))",
                            key_and_values),
                      state);
    EXPECT_EQ(second.value(), -1);
}

TEST_F(HostStore, AWaitingValueIsReplacedOnlyByAReadThatReachedTheStore) {
    store_.exec("INSERT INTO app_kv_store VALUES ('demo', 'default', 'k01', ?1, 0)",
                ByteView(bytes_of("fresh")));
    const auto read_k01 = "(call $db_read (i32.const 0) (i32.const 3))";
    // Uses the bytes at 16, "hello", as a key that has no row.
    const auto read_missing = "(call $db_read (i32.const 16) (i32.const 5))";
    struct Case {
        std::string_view name;
        std::string_view body;
        bool with_store;
        bool store_held;
        std::int32_t answer;
        std::optional<std::string> waiting;
    };
    // A read that gets to the store decides the buffer either way: a hit stores the value and
    // answers its length, 5 for "fresh", and a miss clears it. When the handle is absent or the
    // lock is taken, the answer is also -1 but "old" stays, so the guest cannot tell these cases
    // apart by the answer alone.
    const Case cases[] = {
        {"found", read_k01, true, false, 5, "fresh"},
        {"missing key empties it", read_missing, true, false, -1, std::nullopt},
        {"no store handle keeps it", read_k01, false, false, -1, "old"},
        {"store held keeps it", read_k01, true, true, -1, "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_with_store();
        if (!c.with_store) state.db.reset();
        state.read_buffer = bytes_of("old");
        std::optional<core::SharedVeskDB::Guard> held;
        // Holding the guard in the test makes the host's own attempt to lock fail during the run.
        if (c.store_held) held = store_.handle()->try_lock();
        auto result = run(guest(c.body, key_and_values), state);
        held.reset();
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.answer);
        if (c.waiting) {
            ASSERT_TRUE(state.read_buffer.has_value());
            EXPECT_EQ(core::as_text(*state.read_buffer), *c.waiting);
        } else {
            EXPECT_FALSE(state.read_buffer.has_value());
        }
    }
}

TEST_F(HostStore, WriteAndDeleteAnswerMinusOneWhileTheStoreIsHeld) {
    auto state = state_with_store();
    {
        // The inner scope matters: the guard has to be gone before `values` and `operations`
        // below, which throw when the store is held.
        auto held = store_.handle()->try_lock();
        ASSERT_TRUE(held);
        EXPECT_EQ(run(guest(write_hello, key_and_values), state).value(), -1);
        EXPECT_EQ(run(guest(delete_key, key_and_values), state).value(), -1);
    }
    EXPECT_TRUE(values().empty());
    EXPECT_TRUE(operations().empty());
}

// Memory is one page, 65536 bytes, and a range is valid when pointer plus length is at most that.
// Both numbers count as unsigned, so -1 is a huge offset, and the sum must not wrap at 32 bits.
// For example 65535 + 2 = 65537 traps, while 65536 + 0 is accepted as an empty range at the very
// end.
TEST_F(HostStore, RangesOutsideGuestMemoryTrapBeforeTouchingAnything) {
    struct Case {
        std::string_view name;
        std::string body;
        std::string_view trap;  // empty: the range is valid
    };
    auto write = [](std::string_view key, std::string_view value) {
        return fmt::format("(call $db_write {} {})", key, value);
    };
    const std::string key_ok = "(i32.const 0) (i32.const 3)";
    // The read result cases depend on the 3-byte "abc" put in the buffer below. The length checked
    // is what would be copied, not the capacity of 100: 65533 + 3 = 65536 fits, and 65534 + 3 =
    // 65537 traps.
    const Case cases[] = {
        {"log negative pointer",
         "(call $log (i32.const 0) (i32.const -1) (i32.const 1)) (i32.const 0)",
         "out of bounds memory access"},
        {"log negative length",
         "(call $log (i32.const 0) (i32.const 0) (i32.const -1)) (i32.const 0)",
         "out of bounds memory access"},
        {"log past the end",
         "(call $log (i32.const 0) (i32.const 65535) (i32.const 2)) (i32.const 0)",
         "out of bounds memory access"},
        {"log sum beyond 32 bits",
         "(call $log (i32.const 0) (i32.const 0x7fffffff) (i32.const 0x7fffffff)) (i32.const 0)",
         "out of bounds memory access"},
        {"log empty text at the end",
         "(call $log (i32.const 0) (i32.const 65536) (i32.const 0)) (i32.const 0)", ""},
        {"write key pointer negative",
         write("(i32.const -8) (i32.const 3)", "(i32.const 16) (i32.const 5)"),
         "key out of bounds"},
        {"write key length past the end",
         write("(i32.const 0) (i32.const 65537)", "(i32.const 16) (i32.const 5)"),
         "key out of bounds"},
        {"write value past the end", write(key_ok, "(i32.const 65530) (i32.const 7)"),
         "value out of bounds"},
        {"write value length negative", write(key_ok, "(i32.const 16) (i32.const -5)"),
         "value out of bounds"},
        {"write value sum beyond 32 bits",
         write(key_ok, "(i32.const 0x7fffffff) (i32.const 0x7fffffff)"), "value out of bounds"},
        {"read key past the end", "(call $db_read (i32.const 65535) (i32.const 2))",
         "key out of bounds"},
        {"read key negative", "(call $db_read (i32.const -1) (i32.const -1))", "key out of bounds"},
        {"delete key past the end", "(call $db_delete (i32.const 65536) (i32.const 1))",
         "key out of bounds"},
        {"read result past the end", "(call $db_read_result (i32.const 65534) (i32.const 100))",
         "output buffer out of bounds"},
        {"read result negative pointer", "(call $db_read_result (i32.const -4) (i32.const 100))",
         "output buffer out of bounds"},
        {"read result fits exactly", "(call $db_read_result (i32.const 65533) (i32.const 100))",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = state_with_store();
        state.read_buffer = bytes_of("abc");
        auto result = run(guest(c.body, key_and_values), state);
        if (c.trap.empty()) {
            EXPECT_TRUE(result) << result.error().message();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), WasmError::Kind::Trap);
        EXPECT_NE(result.error().message().find(c.trap), std::string::npos)
            << result.error().message();
    }
    // These totals cover all cases together, so a write that changed a row or the log before
    // trapping in any of them would show up here.
    EXPECT_EQ(store_.count("SELECT count(*) FROM app_kv_store"), 0);
    EXPECT_EQ(store_.count("SELECT count(*) FROM change_log"), 0);
}

// The bytes 0xff and 0xfe are both invalid UTF-8, and each becomes U+FFFD. Different raw keys can
// therefore share one row: the read through 0xfe finds the value written through 0xff and answers
// 1, the length of "v".
TEST_F(HostStore, KeysAreStoredAsLossyUtf8Text) {
    auto state = state_with_store();
    const auto data =
        R"((data (i32.const 0) "\ff") (data (i32.const 8) "\fe") (data (i32.const 16) "v"))";
    ASSERT_EQ(run(guest("(call $db_write (i32.const 0) (i32.const 1) (i32.const 16) (i32.const 1))",
                        data),
                  state)
                  .value(),
              0);
    EXPECT_EQ(store_.column("SELECT key FROM app_kv_store"), std::vector<std::string>{"\uFFFD"});
    // A different invalid byte decodes to the same text, so it reaches the same row.
    EXPECT_EQ(run(guest("(call $db_read (i32.const 8) (i32.const 1))", data), state).value(), 1);
}

TEST(HostApi, WithoutAMemoryExportOnlyMemoryUsersTrap) {
    // db_read_result belongs here because it looks for a waiting value before it looks for memory,
    // so with none waiting it answers without needing the export. The loop checks just that the
    // calls succeed, not what they return.
    const std::pair<std::string_view, std::string_view> answering[] = {
        {"identity", "(i32.wrap_i64 (call $identity))"},
        {"time", "(i32.wrap_i64 (i64.div_u (call $time) (i64.const 1000000000)))"},
        {"read result with nothing waiting", "(call $db_read_result (i32.const 0) (i32.const 8))"},
    };
    for (const auto& [name, body] : answering) {
        SCOPED_TRACE(name);
        HostState state;
        EXPECT_TRUE(run(guest(body, "", false), state));
    }
    // Zero lengths do not help: the export is required even for an empty range. These states have
    // no store either, yet the db calls trap instead of answering -1, so the memory lookup comes
    // before the store check.
    const std::pair<std::string_view, std::string_view> trapping[] = {
        {"log", "(call $log (i32.const 0) (i32.const 0) (i32.const 0)) (i32.const 0)"},
        {"db_write", "(call $db_write (i32.const 0) (i32.const 0) (i32.const 0) (i32.const 0))"},
        {"db_read", "(call $db_read (i32.const 0) (i32.const 0))"},
        {"db_delete", "(call $db_delete (i32.const 0) (i32.const 0))"},
        {"read result with a value waiting", "(call $db_read_result (i32.const 0) (i32.const 8))"},
    };
    for (const auto& [name, body] : trapping) {
        SCOPED_TRACE(name);
        HostState state;
        state.read_buffer = bytes_of("waiting");
        auto result = run(guest(body, "", false), state);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message().find("no memory export"), std::string::npos)
            << result.error().message();
    }
}

// The texts pass through the same lossy decoding as keys, so the byte 0xff arrives as U+FFFD. The
// first argument, 3 and then -7, does not appear in the kept text.
TEST(HostApi, LogKeepsTextsInCallOrder) {
    HostState state;
    auto result = run(guest(R"(
        (call $log (i32.const 3) (i32.const 0) (i32.const 2))
        (call $log (i32.const -7) (i32.const 8) (i32.const 4))
        (i32.const 0))",
                            R"((data (i32.const 0) "hi") (data (i32.const 8) "\ff ok"))"),
                      state);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(state.logs, (std::vector<std::string>{"hi", "\uFFFD ok"}));
}

TEST(HostApi, LogKeepsTextsUpToTheBoundAndDropsTheRest) {
    // Logs the argument's count of bytes at 1024 a number of times.
    const auto body = R"(
        (local.set $n (i32.const {}))
        (loop $again
          (call $log (i32.const 0) (i32.const 1024) (local.get 0))
          (br_if $again (local.tee $n (i32.sub (local.get $n) (i32.const 1)))))
        (i32.const 0))";
    auto data = [](std::string_view escaped, int times) {
        return R"((data (i32.const 1024) ")" + repeated(escaped, times) + "\")";
    };
    struct Case {
        std::string_view name;
        std::string data;
        std::int32_t length;
        int times;
        std::size_t kept;
    };
    // The bound applies to the total of decoded bytes. 65 texts of 1,000 make 65,000 and fit, but
    // a 66th does not, so 35 of 100 are dropped. 30,000 bytes of 0xff grow to 90,000, so neither
    // copy is kept. Of two 40,000-byte texts the second would bring the total to 80,000 and is
    // dropped.
    const Case cases[] = {
        {"65 texts of 1,000 bytes fit", data("a", 1000), 1000, 100, 65},
        // Each 0xff decodes to three bytes.
        {"a text growing past the bound when decoded", data("\\ff", 30000), 30000, 2, 0},
        {"the second of two 40,000-byte texts", data("a", 40000), 40000, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostState state;
        auto result = run(guest(fmt::format(fmt::runtime(body), c.times), c.data), state, c.length);
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(state.logs.size(), c.kept);
        EXPECT_EQ(state.logs_dropped, c.times - c.kept);
        std::size_t bytes = 0;
        for (const auto& text : state.logs) bytes += text.size();
        EXPECT_LE(bytes, max_log_bytes);
        // The running total must count kept texts alone; adding dropped ones would use up room
        // that later texts could still have.
        EXPECT_EQ(state.log_bytes, bytes);
    }
}

TEST(HostApi, IdentityReadsUpToEightBytesLittleEndian) {
    // The argument picks the low (0) or high (1) half of the 64-bit answer.
    const auto body =
        "(i32.wrap_i64 (i64.shr_u (call $identity) "
        "(i64.extend_i32_u (i32.mul (local.get 0) (i32.const 32)))))";
    struct Case {
        Bytes identity;
        std::uint32_t low;
        std::uint32_t high;
    };
    // Missing bytes count as zero and bytes after the eighth are ignored. {0x01, 0x02} gives
    // 0x0201, since the first byte is the lowest, and the 9 in the third case has no effect.
    const Case cases[] = {
        {{}, 0, 0},
        {{0x01, 0x02}, 0x0201, 0},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, 0x04030201, 0x08070605},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0xffffffff, 0xffffffff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(core::to_hex(c.identity));
        HostState state;
        state.identity = c.identity;
        // The cast undoes the signed return type, so 0xffffffff compares as itself and not as -1.
        EXPECT_EQ(static_cast<std::uint32_t>(run(guest(body), state, 0).value()), c.low);
        EXPECT_EQ(static_cast<std::uint32_t>(run(guest(body), state, 1).value()), c.high);
    }
}

TEST(HostApi, TimeIsUnixSeconds) {
    HostState state;
    auto result = run(guest("(i32.wrap_i64 (call $time))"), state);
    ASSERT_TRUE(result);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // The host clock is read after the guest has finished, so the tolerance of five seconds covers
    // the delay between the two readings.
    EXPECT_NEAR(static_cast<double>(*result), static_cast<double>(now), 5.0);
}

// Names already in a linker cannot be defined again, so each linker gets one registration, as in
// `run`, which creates a new linker per call. The second attempt is reported as a Link error in
// the Result.
TEST(HostApi, RegisteringTwiceClashes) {
    auto engine = Engine::create();
    Linker linker(*engine);
    ASSERT_TRUE(register_host_functions(linker));
    auto again = register_host_functions(linker);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), WasmError::Kind::Link);
}

}  // namespace
}  // namespace vesk::wasm
