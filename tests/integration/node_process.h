#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vesk::testing {

// Every whole-node run stays inside its own network namespace with no hub to reach: no TCP
// clients, the TCP server on 127.0.0.1:4242, no LAN interface.
inline constexpr const char* isolated_config =
    "tcp_client_interfaces: []\n"
    "tcp_server_interface:\n"
    "  listen_ip: 127.0.0.1\n"
    "  listen_port: 4242\n"
    "auto_interface:\n"
    "  enabled: false\n";

// Moves the calling test process into a new network namespace with only `lo`, up. Every node
// the test starts afterwards lives there and can reach nothing outside. False when the
// machine does not allow it.
bool enter_private_network();

// A temporary directory removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(const std::string& name, const std::string& text) const;

private:
    std::filesystem::path path_;
};

// One vesk-node process with its standard output (without colour) read line by line.
class NodeProcess {
public:
    // `env` holds "NAME=value" entries set for the node on top of this process's environment.
    explicit NodeProcess(std::vector<std::string> args, std::vector<std::string> env = {});
    ~NodeProcess();
    NodeProcess(const NodeProcess&) = delete;
    NodeProcess& operator=(const NodeProcess&) = delete;

    // Waits until a line containing `text` has been read (true) or `limit` passed; the default
    // leaves a sanitizer build on an oversubscribed machine room to start.
    bool wait_for_line(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Waits until `count` lines containing `text` have been read (true) or `limit` passed.
    bool wait_for_lines(const std::string& text, std::size_t count,
                        std::chrono::milliseconds limit);
    // Lines read so far that contain `text`.
    std::size_t count_lines(const std::string& text) const;
    void signal(int signo) const;
    // Waits for the process to end and reads what is left of its output; the raw wait status.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // The messages read so far: each line after its "target: " prefix.
    std::vector<std::string> messages() const;
    const std::vector<std::string>& lines() const { return lines_; }
    bool has_message(const std::string& text) const;
    pid_t pid() const { return pid_; }

private:
    void read_available(std::chrono::milliseconds wait);

    pid_t pid_ = -1;
    int out_ = -1;
    std::string partial_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

// The binary under test.
std::string node_binary();

}  // namespace vesk::testing
