#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "core/db.h"
#include "main/cli.h"

namespace vesk::main {

// Runs one app subcommand against the open store and reports its outcome as INFO lines of
// the entry module. Returns when the command succeeded; any failure ends the process through
// core::fatal_report with that command's text (status 101). Run on the main task, with no
// other task using the store.
boost::asio::awaitable<void> run_app_command(AppCommand command, std::filesystem::path data_dir,
                                             core::VeskDBHandle store, std::string network_name);

}  // namespace vesk::main
