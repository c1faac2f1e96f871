#include "core/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk::core {

void fatal_report(std::string_view text, std::string_view reason) {
    std::fflush(stdout);
    std::string line;
    line.reserve(text.size() + reason.size() + 3);
    line.append(text).append(": ").append(reason).append("\n");
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    end_process(101);
}

void end_process(int status) {
#if defined(__SANITIZE_ADDRESS__)
    // _exit skips the check LeakSanitizer runs at exit; without this one the node itself would
    // never be checked. What live threads still hold counts as reachable.
    if (__lsan_do_recoverable_leak_check() != 0) status = leak_exit_status;
#endif
    ::_exit(status);
}

}  // namespace vesk::core
