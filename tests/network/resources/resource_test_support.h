#pragma once

#include <stdlib.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include "core/hardware.h"

// Fixtures shared by the resource sharing tests.

namespace vesk::network::resource_testing {

inline const std::filesystem::path resource_fixtures =
    std::filesystem::path(VESK_FIXTURES_DIR) / "resource";

inline void write_file(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vesk-resource-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A machine for the probes: a root tree (a fixture, or an empty one to fill) and a directory of
// recorder commands that is the only place programs are looked up.
class ProbeMachine {
public:
    explicit ProbeMachine(std::filesystem::path root = {}) {
        options_.root = root.empty() ? root_.path() : root;
        options_.search_path = bin_.path().string();
        options_.time_limit = std::chrono::seconds(5);
    }
    const core::HardwareProbeOptions& options() const { return options_; }
    std::filesystem::path root() const { return options_.root; }

    // Installs the recorder as `name`, printing `output` and exiting with `status`.
    void command(const std::string& name, std::string_view output, int status = 0) {
        if (!std::filesystem::exists(bin_.path() / name)) {
            std::filesystem::create_symlink(
                std::filesystem::path(VESK_FIXTURES_DIR) / "bin/recorder", bin_.path() / name);
        }
        write_file(bin_.path() / (name + ".out"), output);
        write_file(bin_.path() / (name + ".status"), std::to_string(status));
    }
    // Every call's arguments, one line each.
    std::string calls(const std::string& name) const {
        return read_file(bin_.path() / (name + ".calls"));
    }

private:
    TempDir root_;
    TempDir bin_;
    core::HardwareProbeOptions options_;
};

// Runs `body` on a fresh context and stops the context as soon as it ends: the loops that
// services start for themselves never end, and are dropped with the context. Rethrows what
// escapes `body`.
void run_until_done(boost::asio::awaitable<void> body);

// Polls `done` every millisecond; false when `limit` passed first.
boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vesk::network::resource_testing
