#include "main/data_dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/utf8.h"

namespace vesk::main {

namespace {

// The process id the holder wrote, when the file holds one.
std::string holder_of(int fd) {
    char text[32] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    long pid = 0;
    if (n <= 0) return {};
    auto [end, error] = std::from_chars(text, text + n, pid);
    if (error != std::errc() || pid <= 0) return {};
    return fmt::format(" by process {}", pid);
}

}  // namespace

Result<DataDirLock, std::string> DataDirLock::take(const std::filesystem::path& data_dir) {
    const auto path = data_dir / data_dir_lock_name;
    const auto shown = core::utf8_lossy(path.native());
    sys::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return unexpected(fmt::format("Cannot open {}: {}", shown, std::strerror(errno)));
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            return unexpected(fmt::format("{} is held{}: another node runs on this data directory",
                                          shown, holder_of(fd.get())));
        }
        return unexpected(fmt::format("Cannot lock {}: {}", shown, std::strerror(errno)));
    }
    // Only a help for the operator (the lock is the flock, not the text), so a failed write
    // costs the next one's message its process id and nothing else.
    const auto pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), pid.data(), pid.size(), 0);
    return DataDirLock(std::move(fd));
}

}  // namespace vesk::main
