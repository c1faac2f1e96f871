#pragma once

#include <string_view>

namespace vesk::core {

// Ends the process at once with status 101 after writing "{text}: {reason}" to standard
// error, for the few steps that cannot go on (runtime, logger, identity file, signal
// handler, failed app commands). Nothing is logged after it.
[[noreturn]] void fatal_report(std::string_view text, std::string_view reason);

}  // namespace vesk::core
