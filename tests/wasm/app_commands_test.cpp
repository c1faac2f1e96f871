#include "main/app_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_store.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "wasm/app_manager.h"

namespace vesk::main {
namespace {

using testing::AppStore;
using testing::run_task;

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
    EXPECT_EQ(entry_lines(log), expected);
    EXPECT_TRUE(log.contains("Vesk App installed app=\"demo\" version=\"1.0.0\""));
    EXPECT_TRUE(log.contains("Reducer called app=\"demo\" reducer=\"bump\" arg=0 result=42"));
}

TEST_F(AppCommands, PrintNothingBelowTheirLevelButStillWork) {
    {
        testing::LogCapture log(core::LogLevel::Warn);
        run(AppInstall{module_path_.string(), "quiet", "1.0.0"});
        EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(store_.count("SELECT count(*) FROM vesk_apps WHERE app_name = 'quiet'"), 1);
}

TEST_F(AppCommands, FailuresEndTheProcessWithTheCommandsReport) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(AppCall{"ghost", "bump", 0}), ::testing::ExitedWithCode(101),
                "^Reducer call failed: App 'ghost' not found\n$");
    EXPECT_EXIT(run(AppInstall{(store_.data_dir() / "missing.wasm").string(), "demo", "1.0.0"}),
                ::testing::ExitedWithCode(101), "^Failed to read WASM file: ");
    std::ofstream(module_path_) << "(module (func (result i32)))";
    EXPECT_EXIT(run(AppInstall{module_path_.string(), "demo", "1.0.0"}),
                ::testing::ExitedWithCode(101), "^Failed to install app: ");
    EXPECT_EXIT(run(AppUninstall{".."}), ::testing::ExitedWithCode(101),
                "^Failed to uninstall app: ");
}

}  // namespace
}  // namespace vesk::main
