#pragma once

#include <string_view>

namespace vesk::core {

// Ends the process at once with status 101 after writing "{text}: {reason}" to standard
// error, for the few steps that cannot go on (runtime, logger, identity file, signal
// handler, failed app commands). Nothing is logged after it.
[[noreturn]] void fatal_report(std::string_view text, std::string_view reason);

// The status a sanitizer build ends with when its leak check found a leak.
inline constexpr int leak_exit_status = 23;

// Ends the process at once with `status`: no exit handlers, no static destructors (threads of
// the blocking pool may still be inside a job). A sanitizer build first runs the leak check
// that a normal exit would have run, and ends with leak_exit_status when it found a leak.
[[noreturn]] void end_process(int status);

}  // namespace vesk::core
