#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "sys/unique_fd.h"

namespace vesk::testing {

// A network namespace of the test's own, so that its traffic never reaches the host's network.
// Anonymous ones live while the object does; named ones ("<prefix>-<pid>", for `ip -n` and
// `ip netns exec`) are deleted with it. Both need root: create() is empty without it.
class NetNamespace {
public:
    static std::optional<NetNamespace> create();
    // One left by a run of the same process id that died is replaced.
    static std::optional<NetNamespace> create_named(const std::string& prefix);
    NetNamespace(NetNamespace&& other) noexcept
        : fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}
    NetNamespace& operator=(NetNamespace&& other) noexcept {
        std::swap(fd_, other.fd_);
        std::swap(name_, other.name_);
        return *this;
    }
    ~NetNamespace();

    // Runs `job` on a thread of its own inside; the sockets it makes stay there. Throws when the
    // namespace cannot be entered.
    template <typename F>
    auto run(F job) const -> decltype(job()) {
        using R = decltype(job());
        std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
        std::thread worker([&] {
            if (!enter()) return;
            if constexpr (std::is_void_v<R>) {
                job();
                result.emplace(0);
            } else {
                result.emplace(job());
            }
        });
        worker.join();
        if (!result) throw std::runtime_error("cannot enter the network namespace");
        if constexpr (!std::is_void_v<R>) return std::move(*result);
    }
    // Moves the calling thread in for good (the thread of a runner whose sockets must live
    // here); false when it cannot.
    bool enter() const;
    // Runs a shell command inside; true when it succeeded.
    bool sh(const std::string& command) const;

    // A path other processes can open to reach this namespace.
    std::string path() const;
    // The name `ip` knows it by; empty for an anonymous one.
    const std::string& name() const { return name_; }

    // Runs `ip` with `args` (no shell); true when it succeeded.
    static bool ip(std::vector<std::string> args);

private:
    NetNamespace(sys::UniqueFd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}

    sys::UniqueFd fd_;
    std::string name_;
};

}  // namespace vesk::testing
