#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vesk::main {

struct AppInstall {
    std::string wasm_path;
    std::string name;
    std::string version = "1.0.0";
};
struct AppUninstall {
    std::string name;
};
struct AppCall {
    std::string name;
    std::string reducer;
    std::int32_t arg = 0;
};
struct AppList {};

using AppCommand = std::variant<AppInstall, AppUninstall, AppCall, AppList>;

// The parsed command line.
struct Cli {
    std::optional<std::string> config;
    std::optional<std::string> data_dir;
    std::string log_level = "info";
    std::optional<AppCommand> command;
};

// Either the parsed command line or the exit status the process ends with (0 after help or
// version output on `out`, 2 after a parse error written to `err`).
using CliOutcome = std::variant<Cli, int>;

CliOutcome parse_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A signed 32-bit decimal (optional sign); nullopt for anything else or out of range.
std::optional<std::int32_t> parse_i32(const std::string& text);

}  // namespace vesk::main
