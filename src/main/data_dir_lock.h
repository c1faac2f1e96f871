#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"
#include "sys/unique_fd.h"

namespace vesk::main {

// The lock file inside the data directory.
inline constexpr const char* data_dir_lock_name = "vesk-node.lock";

// One node per data directory: two on one store and identity would answer for each other.
// Held for as long as the object lives (the process's life for the daemon); the kernel drops
// it when the process ends, however it ends, and no child inherits it. App commands do not
// take it. Not thread-safe.
class DataDirLock {
public:
    // Takes the lock without waiting and writes this process's id into the file. Fails with a
    // text naming the file and the cause, "held by process N" when another node has it.
    static Result<DataDirLock, std::string> take(const std::filesystem::path& data_dir);

private:
    explicit DataDirLock(sys::UniqueFd fd) : fd_(std::move(fd)) {}
    sys::UniqueFd fd_;
};

}  // namespace vesk::main
