/*
 * Checks the app commands from the outside, at two depths. The AppCommands fixture runs commands
 * inside this process and compares the lines they log, or the exit code and stderr of a death
 * test. The crash tests need a process that can be killed: run_node spawns the real binary on a
 * store's data directory with a crash step set, the test inspects files and rows directly, and a
 * further spawned command shows how the leftovers are settled. The config and output files have
 * fixed names in that directory, so runs on one store must follow one another.
 */
#include "main/app_commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app_store.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "wasm/app_manager.h"

namespace vesk::main {
namespace {

using testing::AppStore;
using testing::run_task;

// bump adds 42 to its argument, so the expected results can be worked out by hand: 0 gives 42 and
// -50 gives -8. The text is written to disk as it stands, and hashes are taken over these very
// characters.
constexpr std::string_view demo_module = R"((module
  (func (export "bump") (param i32) (result i32) (i32.add (local.get 0) (i32.const 42))))
)";

class AppCommands : public ::testing::Test {
protected:
    void SetUp() override {
        module_path_ = store_.data_dir() / "demo.wat";
        std::ofstream(module_path_) << demo_module;
    }
    void run(AppCommand command) {
        run_task(
            run_app_command(std::move(command), store_.data_dir(), store_.handle(), "TheVesk"));
    }
    // The lines of the entry module (the app manager's own lines have their own target).
    std::vector<std::string> entry_lines(const testing::LogCapture& log) const {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            // The prefix is 16 characters long, hence substr(16). Its colon and space keep out
            // longer targets: a line from "vesk_node::wasm::app_manager" has a second colon where
            // the space is expected.
            if (line.rfind("INFO vesk_node: ", 0) == 0) out.push_back(line.substr(16));
        }
        return out;
    }

    AppStore store_;
    std::filesystem::path module_path_;
};

TEST_F(AppCommands, ReportEachOutcomeAsInfoLines) {
    testing::LogCapture log(core::LogLevel::Info);
    run(AppList{});
    run(AppInstall{module_path_.string(), "demo", "1.0.0"});
    // "Demo" and "demo" are two apps, since names differ by case. The version is free text put
    // after a "v", so "v2" comes out as "vv2".
    run(AppInstall{module_path_.string(), "Demo", "v2"});
    run(AppList{});
    run(AppCall{"demo", "bump", 0});
    run(AppCall{"demo", "bump", -50});
    run(AppUninstall{"demo"});
    run(AppUninstall{"demo"});

    const auto hash = wasm::module_hash(core::as_bytes(demo_module));
    const std::vector<std::string> expected = {
        "No apps installed.",
        "App 'demo' v1.0.0 installed.",
        "App 'Demo' vv2 installed.",
        "Demo vv2 (hash: " + hash + ", enabled: true)",
        "demo v1.0.0 (hash: " + hash + ", enabled: true)",
        "Result: 42",
        "Result: -8",
        "App 'demo' uninstalled.",
        "App 'demo' uninstalled.",
    };
    // The vectors are compared whole, so an extra line or a different order fails too. "Demo" is
    // listed first because capitals sort before small letters by byte value.
    EXPECT_EQ(entry_lines(log), expected);
    EXPECT_TRUE(log.contains("Vesk App installed app=\"demo\" version=\"1.0.0\""));
    EXPECT_TRUE(log.contains("Reducer called app=\"demo\" reducer=\"bump\" arg=0 result=42"));
}

TEST_F(AppCommands, PrintNothingBelowTheirLevelButStillWork) {
    {
        // At level Warn the Info report is not written. The capture ends with this block, and the
        // row count after it shows that the install itself took place.
        testing::LogCapture log(core::LogLevel::Warn);
        run(AppInstall{module_path_.string(), "quiet", "1.0.0"});
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps WHERE app_name = 'quiet'"), 1);
}

TEST_F(AppCommands, FailuresEndTheProcessWithTheCommandsReport) {
    // In this style the child process starts the test program anew and runs this test from its
    // beginning, SetUp included, up to the statement under test. Files a statement needs must
    // therefore be written before it in the test body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so the report must be the whole of stderr, with
    // nothing logged around it.
    EXPECT_EXIT(run(AppCall{"ghost", "bump", 0}), ::testing::ExitedWithCode(101),
                "^Reducer call failed: App 'ghost' not found\n$");
    EXPECT_EXIT(run(AppInstall{(store_.data_dir() / "missing.wasm").string(), "demo", "1.0.0"}),
                ::testing::ExitedWithCode(101), "^Failed to read WASM file: ");
    // This parses, but the function promises an i32 and leaves none, so the command gets past
    // reading the file and fails when the module is checked.
    std::ofstream(module_path_) << "(module (func (result i32)))";
    EXPECT_EXIT(run(AppInstall{module_path_.string(), "demo", "1.0.0"}),
                ::testing::ExitedWithCode(101), "^Failed to install app: ");
    EXPECT_EXIT(run(AppUninstall{".."}), ::testing::ExitedWithCode(101),
                "^Failed to uninstall app: ");
}

extern "C" char** environ;

struct NodeRun {
    int status = 0;  // as waitpid gives it
    std::string output;
};

// Runs the real binary on the store's data directory, its output into a file there, with the
// crash step set (or cleared when `crash_at` is empty).
NodeRun run_node(const AppStore& store, std::vector<std::string> args, std::string crash_at) {
    const char* bin = std::getenv("VESK_NODE_BIN");
    if (bin == nullptr) throw std::runtime_error("VESK_NODE_BIN is not set");
    const auto config = store.data_dir() / "config.yaml";
    std::ofstream(config) << "tcp_client_interfaces: []\n";
    args.insert(args.begin(), {bin, "-c", config.string(), "--data-dir", store.data_dir().string(),
                               "--log-level", "info"});
    std::vector<std::string> env;
    const std::string crash_prefix = std::string(wasm::app_crash_variable) + "=";
    // An inherited crash variable is left out of the copy, otherwise a run meant to go through
    // could die at a step set in the surrounding environment.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string_view(*entry).rfind(crash_prefix, 0) != 0) env.emplace_back(*entry);
    }
    if (!crash_at.empty()) env.push_back(crash_prefix + crash_at);
    env.emplace_back("NO_COLOR=1");
    // The pointers lead into the strings' own buffers, so args and env must stay alive and
    // unchanged until the process is spawned. Both lists end with a null pointer, which is how
    // their length is found.
    auto pointers = [](std::vector<std::string>& texts) {
        std::vector<char*> out;
        for (auto& text : texts) out.push_back(text.data());
        out.push_back(nullptr);
        return out;
    };
    auto argv = pointers(args);
    auto envp = pointers(env);

    const auto output = store.data_dir() / "output.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: stdout is opened on the file first, and
    // stderr then becomes a duplicate of it. The two streams share one file offset and so do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so errno is not consulted here.
    if (spawned != 0) throw std::runtime_error(std::strerror(spawned));
    NodeRun run;
    while (::waitpid(pid, &run.status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    std::ostringstream text;
    text << std::ifstream(output).rdbuf();
    run.output = text.str();
    std::filesystem::remove(output);
    std::filesystem::remove(config);
    return run;
}

bool exited_cleanly(const NodeRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

TEST(AppInstallCrash, LeavesTheOldAppOrTheNewOneWholeAtEveryStep) {
    // This bump ignores its argument and answers 7, so a call with 0 tells the new module from the
    // old one, which answers 42.
    constexpr std::string_view new_module = R"((module
      (func (export "bump") (param i32) (result i32) (i32.const 7))))";
    struct Case {
        std::string_view step;
        bool over_an_installed_app;
        bool new_app_expected;  // else the old one, or none on a first install
    };
    // The commit of the row is the turning point. Dying at "written" leaves the old state, while
    // dying at "committed" or "renamed" leads to the new app, even if its file still has to be put
    // in place.
    const Case cases[] = {
        {"written", false, false}, {"written", true, false}, {"committed", false, true},
        {"committed", true, true}, {"renamed", false, true}, {"renamed", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.step << (c.over_an_installed_app ? ", reinstall" : ", first"));
        AppStore store;
        const auto old_path = store.data_dir() / "old.wat";
        const auto new_path = store.data_dir() / "new.wat";
        std::ofstream(old_path) << demo_module;
        std::ofstream(new_path) << new_module;
        if (c.over_an_installed_app) {
            auto installed =
                run_node(store, {"app-install", old_path.string(), "-n", "demo", "-v", "1"}, "");
            ASSERT_TRUE(exited_cleanly(installed)) << installed.output;
        }

        auto crashed = run_node(store, {"app-install", new_path.string(), "-n", "demo", "-v", "2"},
                                std::string(c.step));
        // Death by SIGKILL shows that the crash step was reached; after an ordinary exit the
        // checks below would say nothing about a crash.
        ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL)
            << crashed.output;
        // Beside it, folders that no app command made: an operator's own, and an app's whose
        // row a store restored from an older copy lacks.
        const auto apps = store.data_dir() / "apps";
        std::filesystem::create_directories(apps / "notes");
        std::ofstream(apps / "notes" / "readme.txt") << "mine";
        std::filesystem::create_directories(apps / "restored");
        std::ofstream(apps / "restored" / "module.wasm") << demo_module;

        // The next command, whichever it is, settles what the crash left.
        auto called = run_node(store, {"app-call", "demo", "bump", "0"}, "");
        EXPECT_TRUE(std::filesystem::exists(apps / "notes" / "readme.txt"));
        EXPECT_TRUE(std::filesystem::exists(apps / "restored" / "module.wasm"));
        // Both folders go now, because the is_empty check below is to speak of "demo" alone.
        std::filesystem::remove_all(apps / "notes");
        std::filesystem::remove_all(apps / "restored");

        // No value here stands for no app at all, the outcome of a first install that died before
        // its commit.
        std::optional<std::string_view> module;
        std::string version;
        if (c.new_app_expected) {
            module = new_module;
            version = "2";
        } else if (c.over_an_installed_app) {
            module = demo_module;
            version = "1";
        }
        const auto rows = store.column("SELECT version || ' ' || wasm_hash FROM vesk_apps");
        if (!module) {
            EXPECT_TRUE(std::filesystem::is_empty(apps));
            EXPECT_NE(called.output.find("Removed " + (apps / "demo").string() +
                                         ", left by an interrupted app install or uninstall"),
                      std::string::npos)
                << called.output;
            EXPECT_TRUE(rows.empty());
            EXPECT_NE(called.output.find("Reducer call failed: App 'demo' not found"),
                      std::string::npos)
                << called.output;
            continue;
        }
        std::vector<std::string> entries;
        for (const auto& entry : std::filesystem::directory_iterator(apps / "demo")) {
            entries.push_back(entry.path().filename().string());
        }
        EXPECT_EQ(entries, std::vector<std::string>{"module.wasm"});
        std::ostringstream installed;
        installed << std::ifstream(apps / "demo" / "module.wasm").rdbuf();
        EXPECT_EQ(installed.str(), *module);
        EXPECT_EQ(rows, std::vector<std::string>{version + " " +
                                                 wasm::module_hash(core::as_bytes(*module))});
        ASSERT_TRUE(exited_cleanly(called)) << called.output;
        EXPECT_NE(called.output.find(c.new_app_expected ? "Result: 7" : "Result: 42"),
                  std::string::npos)
            << called.output;
    }
}

TEST(AppUninstallCrash, TheNextCommandRemovesWhatTheRowsNoLongerName) {
    struct Case {
        std::string_view step;
        bool module_left;
    };
    // At "deleted" the rows are gone and the module file still stands; at "emptied" the file is
    // gone too, but the folder is not.
    for (const auto& c : {Case{"deleted", true}, Case{"emptied", false}}) {
        SCOPED_TRACE(c.step);
        AppStore store;
        const auto module_path = store.data_dir() / "demo.wat";
        std::ofstream(module_path) << demo_module;
        auto installed =
            run_node(store, {"app-install", module_path.string(), "-n", "demo", "-v", "1"}, "");
        ASSERT_TRUE(exited_cleanly(installed)) << installed.output;
        store.exec("INSERT INTO app_kv_store VALUES ('demo', 't', 'k', 'v', 0)");

        auto crashed = run_node(store, {"app-uninstall", "demo"}, std::string(c.step));
        ASSERT_TRUE(WIFSIGNALED(crashed.status) && WTERMSIG(crashed.status) == SIGKILL)
            << crashed.output;
        const auto apps = store.data_dir() / "apps";
        ASSERT_TRUE(std::filesystem::exists(apps / "demo"));
        EXPECT_EQ(std::filesystem::exists(apps / "demo" / "module.wasm"), c.module_left);
        EXPECT_TRUE(store.column("SELECT app_name FROM vesk_apps").empty());
        EXPECT_TRUE(store.column("SELECT key FROM app_kv_store").empty());

        // The next command, whichever it is, finishes the removal.
        auto listed = run_node(store, {"app-list"}, "");
        // A listing has no need of the folders, so this shows that the settling does not hang on
        // an install or a call.
        ASSERT_TRUE(exited_cleanly(listed)) << listed.output;
        EXPECT_NE(listed.output.find("No apps installed."), std::string::npos) << listed.output;
        EXPECT_TRUE(std::filesystem::is_empty(apps));

        // And the name can be installed afresh.
        installed =
            run_node(store, {"app-install", module_path.string(), "-n", "demo", "-v", "2"}, "");
        ASSERT_TRUE(exited_cleanly(installed)) << installed.output;
        auto called = run_node(store, {"app-call", "demo", "bump", "0"}, "");
        ASSERT_TRUE(exited_cleanly(called)) << called.output;
        EXPECT_NE(called.output.find("Result: 42"), std::string::npos) << called.output;
    }
}

}  // namespace
}  // namespace vesk::main
