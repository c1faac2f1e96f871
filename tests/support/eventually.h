#pragma once

#include <chrono>
#include <thread>

namespace vesk::testing {

// Polls `done` on the calling thread every millisecond until it holds; false when `limit` ran
// out first. The limit only bounds a failing run, so it is generous: a loaded machine is slow.
// Blocks: not for an I/O thread.
template <typename F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace vesk::testing
