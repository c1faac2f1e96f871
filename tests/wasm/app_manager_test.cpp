/*
 * Checks the app manager against a real data directory and SQLite store, where an app is runnable
 * when its row in vesk_apps and its module.wasm under the apps folder agree on the module's hash.
 * Tests act through the manager and then look at folder, rows and log directly; some tamper with
 * files or tables first, to see what the next call or AppManager::create makes of it. The
 * fixture's helpers build a new manager for each operation, while tests of kept state hold on to
 * one. Oversized modules are assembled byte by byte, and leftovers of interrupted commands are
 * staged as plain files.
 */
#include "wasm/app_manager.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app_store.h"
#include "module_bytes.h"
#include "support/log_capture.h"
#include "support/run_task.h"

namespace vesk::wasm {
namespace {

namespace fs = std::filesystem;
using testing::AppStore;
using testing::bytes_of;
using testing::ModuleBytes;
using testing::run_task;

// Adds 42 to its argument, so 0 gives 42 and 8 gives 50. other_module exports the same reducer and
// answers 7 whatever it is given; the two differ in hash as well as in result, so a test can tell
// which one is stored and which one ran.
constexpr std::string_view answer_module = R"((module
  (func (export "answer") (param i32) (result i32) (i32.add (local.get 0) (i32.const 42))))
)";
constexpr std::string_view other_module = R"((module
  (func (export "answer") (param i32) (result i32) (i32.const 7)))
)";

// A directory is walked in no fixed order, so the names are sorted to be comparable with a literal
// list.
std::vector<std::string> folder_entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class AppManagerTest : public ::testing::Test {
protected:
    // Creating a manager also settles leftovers in the apps folder, so each helper below starts
    // with that step and then works from what the disk and the store hold. Tests of the reuse of
    // compiled modules keep one manager across their calls instead.
    AppManager manager() {
        auto created = AppManager::create(store_.data_dir(), store_.handle(), "TheVesk");
        if (!created) throw std::runtime_error(created.error().message());
        return std::move(*created);
    }
    Result<void, WasmError> install(std::string name, std::string version,
                                    std::string_view module) {
        auto apps = manager();
        return run_task(apps.install_app(std::move(name), std::move(version), bytes_of(module)));
    }
    Result<void, WasmError> uninstall(std::string name) {
        auto apps = manager();
        return run_task(apps.uninstall_app(std::move(name)));
    }
    Result<std::vector<AppRecord>, WasmError> list() {
        auto apps = manager();
        return run_task(apps.list_installed());
    }
    Result<std::int32_t, WasmError> invoke(std::string name, std::string reducer,
                                           std::int32_t arg) {
        auto apps = manager();
        return run_task(apps.invoke_reducer(std::move(name), std::move(reducer), arg));
    }
    fs::path apps_dir() const { return store_.data_dir() / "apps"; }
    // Puts a module file straight into the data directory, with a row naming its hash.
    void plant(const std::string& name, const Bytes& module) {
        fs::create_directories(apps_dir() / name);
        std::ofstream(apps_dir() / name / "module.wasm", std::ios::binary)
            .write(reinterpret_cast<const char*>(module.data()),
                   static_cast<std::streamsize>(module.size()));
        // The hash in the row is that of the planted bytes, so a call passes the comparison with
        // the installed hash and gets as far as checking the module itself. OR REPLACE lets a
        // planted module take over the name of an installed one.
        store_.exec("INSERT OR REPLACE INTO vesk_apps VALUES (?1, '1', ?2, 0, 1)", name,
                    module_hash(module));
    }

    AppStore store_;
};

// The digits are not padded to a fixed width: no input gives 16, one letter 26 and three letters
// 32. These values also pin the stored form, since a hash written to a row earlier must match one
// computed later.
TEST(ModuleHash, IsFnv1aIn128BitsWithoutLeadingZeros) {
    EXPECT_EQ(module_hash({}), "cbf29ce484222325");
    EXPECT_EQ(module_hash(core::as_bytes("a")), "cbf29ce5deaf63dc4c8601ec8c");
    EXPECT_EQ(module_hash(core::as_bytes("abc")), "13cc2c14124cb461e71fa2190541574b");
}

TEST(AppName, MustBeExactlyOneFolderName) {
    struct Case {
        std::string_view name;
        std::string text;
        bool accepted;
    };
    // Dots are refused only when they make up a whole path component, so "my.app..v2" passes and
    // ".." does not. The length is counted in bytes, up to 255, the usual limit of a file name.
    // The name with a NUL is built with an explicit length of 5, because a plain literal would end
    // at the NUL and become the acceptable "ab".
    const Case cases[] = {
        {"plain", "counter", true},
        {"dots inside", "my.app..v2", true},
        {"capitals and spaces", "My App", true},
        {"255 bytes", std::string(255, 'a'), true},
        {"empty", "", false},
        {"absolute", "/etc", false},
        {"nested", "a/b", false},
        {"current folder", ".", false},
        {"parent folder", "..", false},
        {"parent component", "../x", false},
        {"trailing separator", "app/", false},
        {"NUL inside", std::string("ab\0cd", 5), false},
        {"256 bytes", std::string(256, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_app_name(c.text).has_value(), c.accepted);
    }
}

TEST_F(AppManagerTest, CreateMakesTheAppsFolder) {
    auto apps = manager();
    EXPECT_TRUE(fs::is_directory(apps_dir()));
    EXPECT_EQ(apps.apps_dir(), apps_dir());
    EXPECT_EQ(apps.network_name(), "TheVesk");
    // An existing folder is fine.
    EXPECT_TRUE(AppManager::create(store_.data_dir(), store_.handle(), "TheVesk"));
}

TEST_F(AppManagerTest, CreateFailsWhenTheAppsFolderCannotBeMade) {
    // A plain file holds the name, so the directory cannot be created, and the failure has to come
    // back as an error of kind Io and not as an exception.
    std::ofstream(store_.data_dir() / "apps") << "a file in the way";
    auto created = AppManager::create(store_.data_dir(), store_.handle(), "TheVesk");
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), WasmError::Kind::Io);
}

TEST_F(AppManagerTest, InstallListAndUninstallRoundTrip) {
    testing::LogCapture log;
    ASSERT_TRUE(install("beta", "1.0.0", answer_module));
    ASSERT_TRUE(install("alpha", "0.3", other_module));
    ASSERT_TRUE(install("Zeta", "2", answer_module));

    auto listed = list();
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].app_name, "Zeta");  // bytes order: capitals first
    EXPECT_EQ((*listed)[1].app_name, "alpha");
    EXPECT_EQ((*listed)[2].app_name, "beta");
    const auto& beta = (*listed)[2];
    EXPECT_EQ(beta.version, "1.0.0");
    EXPECT_EQ(beta.wasm_hash, module_hash(core::as_bytes(answer_module)));
    EXPECT_TRUE(beta.enabled);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    EXPECT_NEAR(static_cast<double>(beta.installed_at), static_cast<double>(now), 5.0);

    // The text form is kept byte for byte, and nothing else is left in the folder.
    EXPECT_EQ(read_whole_file(apps_dir() / "beta" / "module.wasm").value(),
              bytes_of(answer_module));
    EXPECT_EQ(folder_entries(apps_dir() / "beta"), std::vector<std::string>{"module.wasm"});
    EXPECT_TRUE(log.contains("Vesk App installed app=\"beta\" version=\"1.0.0\""));

    ASSERT_TRUE(uninstall("beta"));
    EXPECT_FALSE(fs::exists(apps_dir() / "beta"));
    EXPECT_TRUE(log.contains("Vesk App uninstalled app=\"beta\""));
    listed = list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].app_name, "Zeta");
    EXPECT_EQ((*listed)[1].app_name, "alpha");
}

TEST_F(AppManagerTest, ReinstallReplacesModuleAndRowButKeepsTheAppsData) {
    ASSERT_TRUE(install("counter", "1.0.0", answer_module));
    // Both columns get values that a new install would not write, so the checks below can tell a
    // fully rewritten row from one where only version and hash were changed.
    store_.exec("UPDATE vesk_apps SET enabled = 0, installed_at = 5 WHERE app_name = 'counter'");
    store_.exec("INSERT INTO app_kv_store VALUES ('counter', 'default', 'n', x'01', 1)");
    store_.exec(
        "INSERT INTO change_log (app_name, table_name, key, operation, timestamp) "
        "VALUES ('counter', 'default', 'n', 'insert', 1)");

    ASSERT_TRUE(install("counter", "2.0.0", other_module));

    auto listed = list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].version, "2.0.0");
    EXPECT_EQ((*listed)[0].wasm_hash, module_hash(core::as_bytes(other_module)));
    EXPECT_TRUE((*listed)[0].enabled);
    EXPECT_GT((*listed)[0].installed_at, 5);
    EXPECT_EQ(read_whole_file(apps_dir() / "counter" / "module.wasm").value(),
              bytes_of(other_module));
    // The app's own rows outlive the reinstall; it is an uninstall that deletes them.
    EXPECT_EQ(store_.count("SELECT count(*) FROM app_kv_store WHERE app_name = 'counter'"), 1);
    EXPECT_EQ(store_.count("SELECT count(*) FROM change_log WHERE app_name = 'counter'"), 1);
}

TEST_F(AppManagerTest, AFailedInstallChangesNothing) {
    // The row's write fails, or its commit does (a deferred foreign key is checked only then,
    // after the module file was swapped in).
    const std::string_view refuse_row[] = {
        "CREATE TRIGGER refuse_insert BEFORE INSERT ON vesk_apps "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
        "CREATE TRIGGER refuse_update BEFORE UPDATE ON vesk_apps "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END",
    };
    // Each write of an app's row adds a child row that points to parent 1, which does not exist.
    // The deferred key lets the statement pass and fails the commit, provided foreign keys are
    // enforced on the connection. Insert and update have a trigger each, so a first install and a
    // reinstall are both caught.
    const std::string_view refuse_commit[] = {
        "CREATE TABLE parent (id INTEGER PRIMARY KEY)",
        "CREATE TABLE child (id INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED)",
        "CREATE TRIGGER late_insert AFTER INSERT ON vesk_apps "
        "BEGIN INSERT INTO child VALUES (1); END",
        "CREATE TRIGGER late_update AFTER UPDATE ON vesk_apps "
        "BEGIN INSERT INTO child VALUES (1); END",
    };
    struct Case {
        std::string_view name;
        std::span<const std::string_view> sabotage;
        std::string_view error;
    };
    const Case cases[] = {
        {"row write fails", refuse_row, "refused"},
        {"commit fails", refuse_commit, "FOREIGN KEY constraint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The triggers stay in the database, so each case needs a store of its own.
        AppStore store;
        auto apps = AppManager::create(store.data_dir(), store.handle(), "TheVesk").value();
        const auto dir = store.data_dir() / "apps";
        ASSERT_TRUE(run_task(apps.install_app("kept", "1.0.0", bytes_of(answer_module))));
        // This call makes the manager load version 1.0.0 before the sabotage starts. The last call
        // of the loop then shows that the failed reinstall has not left the other module in memory
        // either: it would answer 7.
        ASSERT_EQ(run_task(apps.invoke_reducer("kept", "answer", 0)).value(), 42);
        for (auto statement : c.sabotage) store.exec(statement);

        auto fresh = run_task(apps.install_app("ghost", "1.0.0", bytes_of(answer_module)));
        ASSERT_FALSE(fresh);
        EXPECT_NE(fresh.error().message().find(c.error), std::string::npos)
            << fresh.error().message();
        EXPECT_FALSE(fs::exists(dir / "ghost"));
        EXPECT_EQ(run_task(apps.invoke_reducer("ghost", "answer", 0)).error().kind(),
                  WasmError::Kind::AppNotFound);

        auto again = run_task(apps.install_app("kept", "2.0.0", bytes_of(other_module)));
        ASSERT_FALSE(again);
        EXPECT_EQ(read_whole_file(dir / "kept" / "module.wasm").value(), bytes_of(answer_module));
        EXPECT_EQ(folder_entries(dir / "kept"), std::vector<std::string>{"module.wasm"});
        EXPECT_EQ(store.column("SELECT version FROM vesk_apps"), std::vector<std::string>{"1.0.0"});
        EXPECT_EQ(run_task(apps.invoke_reducer("kept", "answer", 0)).value(), 42);
    }
}

TEST_F(AppManagerTest, RepeatedCallsReuseTheCompiledModuleWithFreshStateAndFuel) {
    // Counts a global up once per call, after spending nearly the whole budget.
    ASSERT_TRUE(install("counter", "1", R"((module
      (global $count (mut i32) (i32.const 0))
      (func (export "bump") (param $n i32) (result i32)
        (loop $again
          (local.set $n (i32.sub (local.get $n) (i32.const 1)))
          (br_if $again (i32.gt_s (local.get $n) (i32.const 0))))
        (global.set $count (i32.add (global.get $count) (i32.const 1)))
        (global.get $count)))
    )"));
    auto apps = manager();
    // The loop runs as many rounds as the argument says: 124,000 fit one budget and 126,000 do
    // not. Two calls on a shared budget would need 248,000 rounds, so three successes show that
    // fuel is refilled, and the answer 1 each time shows that the global starts from 0 again. Both
    // numbers depend on the budget and on what an instruction costs, and must move with them.
    for (int i = 0; i < 3; ++i) {
        auto called = run_task(apps.invoke_reducer("counter", "bump", 124'000));
        ASSERT_TRUE(called) << called.error().message();
        EXPECT_EQ(*called, 1);
    }
    EXPECT_EQ(run_task(apps.invoke_reducer("counter", "bump", 126'000)).error().kind(),
              WasmError::Kind::OutOfFuel);

    // A new file under the same name is compiled afresh; a reinstall or an uninstall drops
    // the compiled module.
    plant("counter", bytes_of(other_module));
    // The module installed first has no "answer", so a stale copy would fail here. The planting
    // went past the manager, which has to notice the change at the call itself.
    EXPECT_EQ(run_task(apps.invoke_reducer("counter", "answer", 0)).value(), 7);
    ASSERT_TRUE(run_task(apps.install_app("counter", "2", bytes_of(answer_module))));
    EXPECT_EQ(run_task(apps.invoke_reducer("counter", "answer", 0)).value(), 42);
    ASSERT_TRUE(run_task(apps.uninstall_app("counter")));
    EXPECT_EQ(run_task(apps.invoke_reducer("counter", "answer", 0)).error().kind(),
              WasmError::Kind::AppNotFound);
}

TEST_F(AppManagerTest, InstallOfAnInvalidModuleWritesNothing) {
    auto installed = install("broken", "1.0.0", "(module (func (result i32)))");
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().kind(), WasmError::Kind::Compile);
    EXPECT_FALSE(fs::exists(apps_dir() / "broken"));
    EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps"), 0);
}

TEST_F(AppManagerTest, RefusedNamesTouchNoFileAndNoRow) {
    // This row belongs to the refused name "..", so an uninstall that went on to its deletes in
    // spite of the name would take it; the count of 1 at the end shows that none did.
    store_.exec("INSERT INTO app_kv_store VALUES ('..', 'default', 'k', x'00', 1)");
    const std::string names[] = {
        "", "/tmp/evil", "..", ".", "a/b", std::string("x\0y", 3), std::string(256, 'n')};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto installed = install(name, "1.0.0", answer_module);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().kind(), WasmError::Kind::InvalidName);
        auto removed = uninstall(name);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind(), WasmError::Kind::InvalidName);
        auto called = invoke(name, "answer", 0);
        ASSERT_FALSE(called);
        EXPECT_EQ(called.error().kind(), WasmError::Kind::InvalidName);
    }
    EXPECT_TRUE(folder_entries(apps_dir()).empty());
    // For ".." the app's folder would be the data directory itself, and removing it would take the
    // database file along.
    EXPECT_TRUE(fs::exists(store_.data_dir() / "veskdb.sqlite"));
    EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps"), 0);
    EXPECT_EQ(store_.count("SELECT count(*) FROM app_kv_store"), 1);
}

TEST_F(AppManagerTest, UninstallRemovesOnlyThatAppsRows) {
    ASSERT_TRUE(install("one", "1", answer_module));
    ASSERT_TRUE(install("two", "1", answer_module));
    for (const char* app : {"one", "two"}) {
        store_.exec("INSERT INTO app_kv_store VALUES (?1, 'default', 'k', x'00', 1)", app);
        store_.exec(
            "INSERT INTO change_log (app_name, table_name, key, operation, timestamp) "
            "VALUES (?1, 'default', 'k', 'insert', 1)",
            app);
    }
    ASSERT_TRUE(uninstall("one"));
    EXPECT_EQ(store_.column("SELECT app_name FROM vesk_apps"), std::vector<std::string>{"two"});
    EXPECT_EQ(store_.column("SELECT app_name FROM app_kv_store"), std::vector<std::string>{"two"});
    EXPECT_EQ(store_.column("SELECT app_name FROM change_log"), std::vector<std::string>{"two"});
    EXPECT_TRUE(fs::exists(apps_dir() / "two" / "module.wasm"));
}

TEST_F(AppManagerTest, UninstallOfAnUnknownNameSucceeds) {
    testing::LogCapture log;
    // An unknown name counts as already uninstalled, so repeating an uninstall ends the same way,
    // log line included.
    ASSERT_TRUE(uninstall("ghost"));
    EXPECT_TRUE(log.contains("Vesk App uninstalled app=\"ghost\""));
}

TEST_F(AppManagerTest, AFailedUninstallLeavesEveryRowAndTheFolder) {
    ASSERT_TRUE(install("keep", "1", answer_module));
    store_.exec("INSERT INTO app_kv_store VALUES ('keep', 'default', 'k', x'00', 1)");
    // The last of the three deletes fails; the first two must not stay done.
    store_.exec(
        "CREATE TRIGGER refuse BEFORE DELETE ON vesk_apps "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto removed = uninstall("keep");
    ASSERT_FALSE(removed);
    // The rows are deleted together or not at all, and the module file goes only after them, so a
    // refused delete leaves row, data and file as they were.
    EXPECT_EQ(removed.error().kind(), WasmError::Kind::Store);
    EXPECT_NE(removed.error().message().find("refused"), std::string::npos);
    EXPECT_EQ(store_.count("SELECT count(*) FROM app_kv_store WHERE app_name = 'keep'"), 1);
    EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps WHERE app_name = 'keep'"), 1);
    EXPECT_TRUE(fs::exists(apps_dir() / "keep" / "module.wasm"));
}

TEST_F(AppManagerTest, ListFailsOnARowOfTheWrongType) {
    EXPECT_TRUE(list().value().empty());
    // SQLite can store the text 'soon' even in a column meant for numbers. The listing fails as a
    // whole and does not skip the row or read the value as 0.
    store_.exec("INSERT INTO vesk_apps VALUES ('odd', '1', 'h', 'soon', 1)");
    auto listed = list();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), WasmError::Kind::Store);
}

TEST_F(AppManagerTest, InvokeRunsOnlyListedAppsWhoseFileIsTheInstalledOne) {
    testing::LogCapture log;
    ASSERT_TRUE(install("app", "1", answer_module));
    EXPECT_EQ(invoke("app", "answer", 8).value(), 50);
    EXPECT_TRUE(log.contains("Reducer called app=\"app\" reducer=\"answer\" arg=8 result=50"));

    // A file put in place of the installed one is refused, whatever it holds.
    std::ofstream(apps_dir() / "app" / "module.wasm") << other_module;
    // invoke builds a new manager, so the file is read from disk and its hash compared with the
    // row's. The replacement is a working module, which rules out that the refusal comes from a
    // failed compile.
    auto swapped = invoke("app", "answer", 8);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().kind(), WasmError::Kind::ModuleMismatch);
    EXPECT_EQ(
        swapped.error().message(),
        fmt::format("App 'app' has a module file that is not the installed one (hash {} "
                    "where {} was installed)",
                    module_hash(bytes_of(other_module)), module_hash(bytes_of(answer_module))));

    // A module without a row is no app, and neither is a row without a module.
    fs::create_directories(apps_dir() / "loose");
    std::ofstream(apps_dir() / "loose" / "module.wasm") << answer_module;
    EXPECT_EQ(invoke("loose", "answer", 0).error().message(), "App 'loose' not found");
    ASSERT_TRUE(install("gone", "1", answer_module));
    fs::remove(apps_dir() / "gone" / "module.wasm");
    EXPECT_EQ(invoke("gone", "answer", 0).error().message(), "App 'gone' not found");
    EXPECT_EQ(invoke("never", "answer", 0).error().message(), "App 'never' not found");
}

TEST_F(AppManagerTest, ReducersCalledFromTheManagerReachNoStoreRows) {
    // Both pairs (0, 3) lie on the bytes "key" at the start of the module's memory, so the write
    // is not refused for a bad address. It answers -1 and leaves both tables empty: a reducer
    // called through the manager has no store to write to, and the identity it sees is 0.
    ASSERT_TRUE(install("writer", "1", R"((module
      (import "vesk" "db_write" (func $w (param i32 i32 i32 i32) (result i32)))
      (import "vesk" "identity" (func $id (result i64)))
      (memory (export "memory") 1)
      (data (i32.const 0) "key")
      (func (export "write") (param i32) (result i32)
        (call $w (i32.const 0) (i32.const 3) (i32.const 0) (i32.const 3)))
      (func (export "identity") (param i32) (result i32) (i32.wrap_i64 (call $id))))
    )"));
    EXPECT_EQ(invoke("writer", "write", 0).value(), -1);
    EXPECT_EQ(invoke("writer", "identity", 0).value(), 0);
    EXPECT_EQ(store_.count("SELECT count(*) FROM app_kv_store"), 0);
    EXPECT_EQ(store_.count("SELECT count(*) FROM change_log"), 0);
}

TEST_F(AppManagerTest, InvokeReportsReducerFailures) {
    // The branch in "spin" goes back for ever, so only the fuel budget ends that call, while
    // "crash" traps at once. The two failures must be told apart by kind, and a reducer that is
    // not exported has a message of its own.
    ASSERT_TRUE(install("spin", "1", R"((module
      (func (export "spin") (param i32) (result i32) (loop $l (br $l)) (i32.const 0))
      (func (export "crash") (param i32) (result i32) (unreachable))))"));
    EXPECT_EQ(invoke("spin", "spin", 0).error().kind(), WasmError::Kind::OutOfFuel);
    EXPECT_EQ(invoke("spin", "crash", 0).error().kind(), WasmError::Kind::Trap);
    EXPECT_EQ(invoke("spin", "missing", 0).error().message(),
              "Reducer 'missing' not found or wrong signature");
}

// Modules that would make the runtime build far more than an app needs before the first unit
// of fuel is charged; each a few bytes per item past its bound.
struct HostileModule {
    std::string_view name;
    Bytes module;
    std::string refusal;  // empty: accepted, and "run" answers its argument
};

// Each builder below returns a whole module. Those used for accepted cases export a "run" that
// gives back its argument; some of the others have no "run", as they serve for refusals only. The
// WebAssembly format fixes the order of sections, which is why extra ones are handed over through
// before_exports, before_code and after_code.
std::vector<HostileModule> hostile_modules() {
    using M = ModuleBytes;
    // 17 pages: room for every data segment below.
    auto with_memory = [](M& m) { m.section(M::Memory, {0x01, 0x00, 0x11}); };
    // Equal locals are written as one count and one type, so even 2^28 - 1 of them need just four
    // bytes for the count, at seven bits a byte.
    auto locals = [&](std::uint64_t count, std::uint8_t type) {
        return M::with_run(0, M::body_with_locals(count, type));
    };
    // 25,000 and 25,001 are each below the bound of 50,000, and their sum is one past it, so the
    // check has to add up the groups of a function.
    auto two_local_groups = [&](std::uint64_t first, std::uint64_t second) {
        Bytes body{0x02};
        M::leb(body, first);
        body.push_back(0x7b);  // v128
        M::leb(body, second);
        body.push_back(0x7b);
        M::append(body, {0x20, 0x00, 0x0b});
        return M::with_run(0, body);
    };
    // with_run adds "run" to the other functions, hence count - 1: functions(10'000) asks for
    // 9,999 more and ends exactly on the bound.
    auto functions = [&](std::uint64_t count) {
        return M::with_run(count - 1, M::body_with_locals(0, 0));
    };
    auto globals = [&](std::uint64_t count) {
        M::Around around;
        around.before_exports = [count](M& m) {
            m.repeated(M::Global, count, {0x7f, 0x00, 0x41, 0x00, 0x0b});
        };
        return M::with_run(0, M::body_with_locals(0, 0), around);
    };
    auto imports = [&](std::uint64_t count) {
        M m;
        m.section(M::Type, {0x01, 0x60, 0x00, 0x01, 0x7e});
        m.items(M::Import, count, [](std::uint64_t, Bytes& out) {
            M::name(out, "vesk");
            M::name(out, "time");
            M::append(out, {0x00, 0x00});
        });
        return m.bytes();
    };
    auto exports = [&](std::uint64_t count) {
        M::Around around;
        around.exports = count;
        return M::with_run(0, M::body_with_locals(0, 0), around);
    };
    // The content is built first because the section's size has to be written in front of it. The
    // segments all start at offset 0 and overlap, yet their lengths are added up: two of 524,289
    // bytes make 1,048,578 and exceed the bound of 1,048,576, though each would fit by itself.
    auto data_segments = [&](std::uint64_t count, std::uint64_t bytes_each) {
        Bytes data;
        data.push_back(M::Data);
        Bytes content;
        M::leb(content, count);
        for (std::uint64_t i = 0; i < count; ++i) {
            M::append(content, {0x00, 0x41, 0x00, 0x0b});
            M::leb(content, bytes_each);
            content.insert(content.end(), bytes_each, 0x61);
        }
        M::leb(data, content.size());
        M::append(data, content);
        M::Around around;
        around.before_exports = with_memory;
        around.after_code = data;
        return M::with_run(0, M::body_with_locals(0, 0), around);
    };
    auto element_segments = [&](std::uint64_t count, std::uint64_t entries_each) {
        M::Around around;
        around.before_exports = [](M& m) { m.section(M::Table, {0x01, 0x70, 0x00, 0x01}); };
        around.before_code = [=](M& m) {
            m.items(M::Element, count, [&](std::uint64_t, Bytes& out) {
                M::append(out, {0x00, 0x41, 0x00, 0x0b});
                M::leb(out, entries_each);
                out.insert(out.end(), entries_each, 0x00);
            });
        };
        return M::with_run(0, M::body_with_locals(0, 0), around);
    };
    auto br_table = [&](std::uint64_t targets) {
        // block; local.get 0; br_table 0 ... 0 (targets, then the default); end; local.get 0
        Bytes body{0x00, 0x02, 0x40, 0x20, 0x00, 0x0e};
        // The default counts as a target too. The format gives the number of the others and lists
        // the default after them, so 65,536 targets are written as the number 65,535 followed by
        // 65,536 entries.
        M::leb(body, targets - 1);
        body.insert(body.end(), targets, 0x00);
        M::append(body, {0x0b, 0x20, 0x00, 0x0b});
        return M::with_run(0, body);
    };
    // As written, 36,000 loops are 72,000 instructions, a loop and its end each, far below the
    // bound of 500,000. The fuel charges added to them count as well, and the bound is exceeded
    // once each loop comes to 14 instructions: 36,000 times 14 is 504,000.
    auto loops = [&](std::uint64_t count) {
        Bytes body{0x00};
        for (std::uint64_t i = 0; i < count; ++i) M::append(body, {0x03, 0x40, 0x0b});
        M::append(body, {0x20, 0x00, 0x0b});
        return M::with_run(0, body);
    };
    // Type 0 of `params` i32 parameters, named by one function and `uses` blocks in it.
    auto wide_signatures = [&](std::uint64_t params, std::uint64_t uses) {
        // The case below asks for max_signature_types / max_type_values blocks. Their parameters
        // alone come to the bound or fall short of it by less than one signature, and the
        // function's own use of the type adds one more, so the sum goes past the bound however the
        // two constants divide.
        M m;
        Bytes types{0x01, 0x60};
        M::leb(types, params);
        types.insert(types.end(), params, 0x7f);
        types.push_back(0x00);
        m.section(M::Type, types);
        m.repeated(M::Function, 1, {0x00});
        Bytes body{0x00};
        for (std::uint64_t i = 0; i < uses; ++i) M::append(body, {0x02, 0x00, 0x0b});
        body.push_back(0x0b);
        m.items(M::Code, 1, [&](std::uint64_t, Bytes& out) {
            M::leb(out, body.size());
            M::append(out, body);
        });
        return m.bytes();
    };
    // "run" enters a loop whose type takes `params` i32 values and gives `results`: every
    // branch back to such a loop keeps all its parameters. Run once, it answers its argument.
    auto wide_loop = [&](std::uint64_t params, std::uint64_t results) {
        Bytes type{0x60};
        M::leb(type, params);
        type.insert(type.end(), params, 0x7f);
        M::leb(type, results);
        type.insert(type.end(), results, 0x7f);
        Bytes types{0x02, 0x60, 0x01, 0x7f, 0x01, 0x7f};
        M::append(types, type);
        // The argument stays at the bottom of the stack all through: the zeros pushed above it are
        // taken by the loop and dropped there, the loop's results are dropped after its end, and
        // "run" returns what is left. Called with 5, it answers 5.
        Bytes body{0x00, 0x20, 0x00};  // local.get 0
        for (std::uint64_t i = 0; i < params; ++i) M::append(body, {0x41, 0x00});
        M::append(body, {0x03, 0x01});          // loop (type 1)
        body.insert(body.end(), params, 0x1a);  // drop
        for (std::uint64_t i = 0; i < results; ++i) M::append(body, {0x41, 0x00});
        body.push_back(0x0b);
        body.insert(body.end(), results, 0x1a);
        body.push_back(0x0b);
        M m;
        m.section(M::Type, types);
        m.items(M::Function, 1, [](std::uint64_t, Bytes& out) { out.push_back(0); });
        m.items(M::Export, 1, [](std::uint64_t, Bytes& out) {
            M::name(out, "run");
            M::append(out, {0x00, 0x00});
        });
        m.items(M::Code, 1, [&](std::uint64_t, Bytes& out) {
            M::leb(out, body.size());
            M::append(out, body);
        });
        return m.bytes();
    };
    // These modules hold one section and nothing else, so they have no "run" and can only stand
    // for refusals.
    auto sections_of = [&](M::Section id, std::uint64_t count, Bytes item) {
        M m;
        m.repeated(id, count, item);
        return m.bytes();
    };
    auto oversized = [&] {
        M m;
        Bytes custom;
        M::name(custom, "padding");
        // The section's content alone fills the bound, and the headers of module and section come
        // on top. A custom section does not change what a module does, so its size is the sole
        // ground for refusal.
        custom.resize(max_module_bytes, 0);
        m.section(M::Custom, custom);
        return m.bytes();
    };
    // The text is a valid empty module followed by spaces. One space fewer would bring it to the
    // bound of 262,144 bytes, so the length is the sole ground for refusal here too.
    std::string big_text = "(module)";
    big_text.resize(max_text_module_bytes + 1, ' ');

    const auto refused = [](std::string_view text) {
        return "Invalid WebAssembly module: " + std::string(text);
    };
    // This message takes its number from the constant, while the others spell theirs out; changing
    // one of those bounds means changing the text here.
    const auto wide_type =
        fmt::format("the module has a type of more than {} parameters or results", max_type_values);
    // Where a bound has an accepted and a refused entry, the first stands exactly on it and the
    // second just past it: 50,000 locals run, 50,001 are refused. This catches a bound that is off
    // by one in either direction.
    return {
        {"50,000 locals", locals(50'000, 0x7f), ""},
        {"50,001 locals", locals(50'001, 0x7f),
         refused("a function declares more than 50000 locals")},
        {"2^28 - 1 locals", locals((1u << 28) - 1, 0x7e),
         refused("a function declares more than 50000 locals")},
        {"50,001 v128 locals in two groups", two_local_groups(25'000, 25'001),
         refused("a function declares more than 50000 locals")},
        {"10,000 functions", functions(10'000), ""},
        {"10,001 functions", functions(10'001),
         refused("the module has more than 10000 functions")},
        {"1,001 globals", globals(1'001), refused("the module has more than 1000 globals")},
        {"101 imports", imports(101), refused("the module has more than 100 imports")},
        {"10,001 exports", exports(10'001), refused("the module has more than 10000 exports")},
        {"10,001 data segments", data_segments(10'001, 0),
         refused("the module has more than 10000 data segments")},
        {"1 MiB of data", data_segments(1, max_data_bytes), ""},
        {"a byte more than 1 MiB of data", data_segments(2, max_data_bytes / 2 + 1),
         refused("the module has data segments of more than 1048576 bytes")},
        {"1,001 element segments", element_segments(1'001, 0),
         refused("the module has more than 1000 element segments")},
        {"65,537 element entries", element_segments(1, 65'537),
         refused("the module has element segments of more than 65536 entries")},
        {"br_table of 65,536 targets", br_table(65'536), ""},
        {"br_table of 65,537 targets", br_table(65'537),
         refused("the module has br_tables of more than 65536 targets")},
        {"36,000 loops with their fuel charges", loops(36'000),
         refused("the module has more than 500000 instructions")},
        {"a loop of the most parameters and results", wide_loop(max_type_values, max_type_values),
         ""},
        {"a loop of a parameter more", wide_loop(max_type_values + 1, 0), refused(wide_type)},
        {"a loop of a result more", wide_loop(0, max_type_values + 1), refused(wide_type)},
        {"a loop of 60,000 parameters", wide_loop(60'000, 0), refused(wide_type)},
        {"blocks of the widest type, past the copies' bound",
         wide_signatures(max_type_values, max_signature_types / max_type_values),
         refused("the module has signatures of more than 1000000 types, counted at each use")},
        {"10,001 types", sections_of(M::Type, 10'001, {0x60, 0x00, 0x00}),
         refused("the module has more than 10000 types")},
        {"17 tables", sections_of(M::Table, 17, {0x70, 0x00, 0x00}),
         refused("the module has more than 16 tables")},
        {"2 memories", sections_of(M::Memory, 2, {0x00, 0x00}),
         refused("the module has more than 1 memory")},
        {"a byte over 4 MiB", oversized(), refused("the module is larger than 4194304 bytes")},
        {"text form over 256 KiB", bytes_of(big_text),
         refused("the module in text form is larger than 262144 bytes")},
    };
}

TEST_F(AppManagerTest, HostileModulesAreRefusedAtInstallAndAtCall) {
    auto apps = manager();
    int index = 0;
    for (const auto& c : hostile_modules()) {
        SCOPED_TRACE(c.name);
        const auto name = fmt::format("app{}", index++);
        auto installed = run_task(apps.install_app(name, "1", c.module));
        if (c.refusal.empty()) {
            ASSERT_TRUE(installed) << installed.error().message();
            EXPECT_EQ(run_task(apps.invoke_reducer(name, "run", 5)).value(), 5);
            continue;
        }
        ASSERT_FALSE(installed);
        // The message is compared whole, so a module refused for a reason other than the bound it
        // was built for fails the test.
        EXPECT_EQ(installed.error().message(), c.refusal);
        EXPECT_FALSE(fs::exists(apps_dir() / name));
        EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps WHERE app_name = '" + name + "'"),
                  0);

        // The same bytes put straight into the data directory are refused at the call.
        plant(name, c.module);
        // Row and file agree on the hash here, so the bounds must be checked again when a module
        // is loaded for a call; a check at install alone would let this one through.
        auto called = run_task(apps.invoke_reducer(name, "run", 5));
        ASSERT_FALSE(called);
        EXPECT_EQ(called.error().message(), c.refusal);
    }
}

TEST(ReadWholeFile, StopsAtTheModuleBound) {
    AppStore store;
    const auto path = store.data_dir() / "big.wasm";
    {
        std::ofstream file(path, std::ios::binary);
        // Seeking to one byte before the bound and writing one byte gives a file of exactly
        // max_module_bytes, without writing out the 4 MiB.
        file.seekp(static_cast<std::streamoff>(max_module_bytes) - 1);
        file.put('x');
    }
    EXPECT_EQ(read_whole_file(path).value().size(), max_module_bytes);
    std::ofstream(path, std::ios::app) << 'y';
    EXPECT_EQ(read_whole_file(path).error().message(),
              "Invalid WebAssembly module: the module is larger than 4194304 bytes");
    // No size to check beforehand: the reading itself stops one byte past the bound.
    EXPECT_EQ(read_whole_file("/dev/zero").error().message(),
              "Invalid WebAssembly module: the module is larger than 4194304 bytes");
}

// What a crash at each step of an install or an uninstall leaves, and what the next AppManager
// makes of it; folders that no app command marked as its own stay as they are.
TEST_F(AppManagerTest, CreateSettlesWhatACrashedInstallOrUninstallLeft) {
    const auto old_hash = module_hash(bytes_of(answer_module));
    const auto new_hash = module_hash(bytes_of(other_module));
    // The mark says that an app command made the folder and has not finished with it. With no row
    // for the app, a marked folder is deleted; one without the mark keeps its own files and loses
    // only the temporary copies. A folder still under its ".vesk-new-" name goes even before it
    // has the mark.
    const std::string mark = ".vesk-pending";
    struct File {
        std::string name;
        std::string_view content;
    };
    // What lies on disk and in the store when the manager is created, and what must be there
    // afterwards. The default folder bears the name of the app in the row; the cases of a folder
    // made aside override it.
    struct Case {
        std::string_view name;
        std::optional<std::string> row_hash;
        std::vector<File> files;
        std::optional<std::string_view> module;  // none: the app's folder is gone
        std::vector<std::string> kept = {};      // else the folder holds exactly these
        std::string folder = "app";
    };
    // With a row present, its hash decides and file names do not: the file whose content has that
    // hash ends up as module.wasm and the rest go. In "reinstall, row committed" the temporary
    // copy matches new_hash and replaces the old module; in "reinstall, before its row" the same
    // two files meet old_hash, and the copy is dropped.
    const Case cases[] = {
        {"first install, folder made aside, before its mark",
         std::nullopt,
         {},
         std::nullopt,
         {},
         ".vesk-new-a1B2c3"},
        {"first install, folder made aside",
         std::nullopt,
         {{mark, ""}},
         std::nullopt,
         {},
         ".vesk-new-a1B2c3"},
        {"first install, folder made", std::nullopt, {{mark, ""}}, std::nullopt},
        {"first install, before its row",
         std::nullopt,
         {{mark, ""}, {"module.wasm.tmp-a1B2c3", other_module}},
         std::nullopt},
        {"uninstall, after its rows",
         std::nullopt,
         {{mark, ""}, {"module.wasm", answer_module}},
         std::nullopt},
        {"uninstall, a leftover beside the module",
         std::nullopt,
         {{mark, ""}, {"module.wasm", answer_module}, {"module.wasm.tmp-a1B2c3", other_module}},
         std::nullopt},
        {"uninstall, before its rows",
         old_hash,
         {{mark, ""}, {"module.wasm", answer_module}},
         answer_module},
        {"reinstall, before its row",
         old_hash,
         {{"module.wasm", answer_module}, {"module.wasm.tmp-a1B2c3", other_module}},
         answer_module},
        {"first install, row committed",
         new_hash,
         {{mark, ""}, {"module.wasm.tmp-a1B2c3", other_module}},
         other_module},
        {"reinstall, row committed",
         new_hash,
         {{"module.wasm", answer_module}, {"module.wasm.tmp-a1B2c3", other_module}},
         other_module},
        {"a stray copy beside the committed module",
         new_hash,
         {{"module.wasm", other_module}, {"module.wasm.tmp-zz", answer_module}},
         other_module},
        // An earlier install put the new module in place and kept the old one as a link,
        // then died before its row was written.
        {"new module in place, old kept aside, old row",
         old_hash,
         {{"module.wasm", other_module},
          {"module.wasm.tmp-q", other_module},
          {"module.wasm.tmp-q.old", answer_module}},
         answer_module},
        {"an operator's own folder",
         std::nullopt,
         {{"notes.txt", "mine"}},
         std::nullopt,
         {"notes.txt"}},
        {"an app whose row a restored store lacks",
         std::nullopt,
         {{"module.wasm", answer_module}},
         std::nullopt,
         {"module.wasm"}},
        {"install into an unmarked folder, before its row",
         std::nullopt,
         {{"module.wasm", answer_module}, {"module.wasm.tmp-a1B2c3", other_module}},
         std::nullopt,
         {"module.wasm"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppStore store;
        const auto dir = store.data_dir() / "apps" / c.folder;
        fs::create_directories(dir);
        for (const auto& file : c.files) std::ofstream(dir / file.name) << file.content;
        if (c.row_hash)
            store.exec("INSERT INTO vesk_apps VALUES ('app', '1', ?1, 0, 1)", *c.row_hash);

        testing::LogCapture log(core::LogLevel::Info);
        auto apps = AppManager::create(store.data_dir(), store.handle(), "TheVesk");
        ASSERT_TRUE(apps) << apps.error().message();
        // This has to be asked before module is looked at: cases with kept files have no module
        // either, and would be taken for folders that must be gone.
        if (!c.kept.empty()) {
            EXPECT_EQ(folder_entries(dir), c.kept);
            continue;
        }
        if (!c.module) {
            EXPECT_FALSE(fs::exists(dir));
            EXPECT_EQ(log.lines(),
                      std::vector<std::string>{
                          "INFO vesk_node::wasm::app_manager: Removed " + dir.string() +
                          ", left by an interrupted app install or uninstall"});
            continue;
        }
        // Neither copies nor mark may stay. The mark matters most: should the row be lost later,
        // it would let the folder of a finished install be deleted.
        EXPECT_EQ(folder_entries(dir), std::vector<std::string>{"module.wasm"});
        EXPECT_EQ(read_whole_file(dir / "module.wasm").value(), bytes_of(*c.module));
        auto expected = *c.module == answer_module ? 42 : 7;
        EXPECT_EQ(run_task(apps->invoke_reducer("app", "answer", 0)).value(), expected);
    }
}

}  // namespace
}  // namespace vesk::wasm
