/*
 * Makes network namespaces and holds each by an open descriptor, which `enter` hands to setns.
 * Both factories return nullopt on failure. A non-empty name marks a namespace the destructor must
 * also delete through `ip`.
 */
#include "support/net_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

#include "sys/process.h"

namespace vesk::testing {

std::optional<NetNamespace> NetNamespace::create() {
    sys::UniqueFd fd;
    // On a thread of its own: unshare moves the calling thread, and the test's must stay out.
    std::thread maker([&fd] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        // thread-self names this thread's new namespace; the open descriptor keeps it alive after
        // the thread ends.
        fd.reset(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    });
    maker.join();
    if (!fd) return std::nullopt;
    return NetNamespace(std::move(fd), {});
}

std::optional<NetNamespace> NetNamespace::create_named(const std::string& prefix) {
    if (::geteuid() != 0) return std::nullopt;
    const std::string name = fmt::format("{}-{}", prefix, ::getpid());
    // The result is ignored, as there is often nothing to delete; a leftover would make the add
    // fail.
    ip({"netns", "del", name});
    if (!ip({"netns", "add", name})) return std::nullopt;
    sys::UniqueFd fd(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    NetNamespace made(std::move(fd), name);
    if (!made.fd_) return std::nullopt;  // deleted by `made`
    return made;
}

NetNamespace::~NetNamespace() {
    fd_.reset();
    // A moved-from object has an empty name, so it deletes nothing.
    if (!name_.empty()) ip({"netns", "del", name_});
}

bool NetNamespace::enter() const { return fd_ && ::setns(fd_.get(), CLONE_NEWNET) == 0; }

bool NetNamespace::sh(const std::string& command) const {
    // The shell inherits the namespace of the thread that starts it.
    return run([&] { return std::system(command.c_str()) == 0; });
}

std::string NetNamespace::path() const {
    // Valid only while this process keeps the descriptor open.
    return fmt::format("/proc/{}/fd/{}", ::getpid(), fd_.get());
}

bool NetNamespace::ip(std::vector<std::string> args) {
    args.insert(args.begin(), "ip");
    auto ran = sys::run_process(args, std::chrono::seconds(10));
    return ran && ran->status.success();
}

}  // namespace vesk::testing
