#include "core/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vesk::core {

void fatal_report(std::string_view text, std::string_view reason) {
    std::fflush(stdout);
    std::string line;
    line.reserve(text.size() + reason.size() + 3);
    line.append(text).append(": ").append(reason).append("\n");
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    ::_exit(101);
}

}  // namespace vesk::core
