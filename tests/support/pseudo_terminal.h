#pragma once

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/bytes.h"
#include "sys/unique_fd.h"

namespace vesk::testing {

// A pseudo-terminal pair: the code under test opens `path` (the slave), the test plays the device
// on the master side. The slave stays open so that the master never reads EIO between the
// code's opens and the test can read the line settings; `raw` puts it in raw mode first.
// Throws when no pair can be made.
struct PseudoTerminal {
    sys::UniqueFd master;
    sys::UniqueFd slave;
    std::string path;

    explicit PseudoTerminal(bool raw = false) {
        int m = -1;
        int s = -1;
        char name[128] = {};
        if (::openpty(&m, &s, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        master.reset(m);
        slave.reset(s);
        path = name;
        if (raw) {
            termios settings{};
            ::tcgetattr(s, &settings);
            ::cfmakeraw(&settings);
            ::tcsetattr(s, TCSANOW, &settings);
        }
    }

    // All of `data` onto the line, towards the code under test.
    void write(ByteView data) const {
        std::size_t done = 0;
        while (done < data.size()) {
            auto n = ::write(master.get(), data.data() + done, data.size() - done);
            if (n <= 0) throw std::runtime_error("write to pty master");
            done += static_cast<std::size_t>(n);
        }
    }

    // What the code wrote within `wait` (possibly nothing).
    Bytes read_some(std::chrono::milliseconds wait = std::chrono::milliseconds(50)) const {
        pollfd p{master.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        std::uint8_t chunk[4096];
        auto n = ::read(master.get(), chunk, sizeof chunk);
        if (n <= 0) return {};
        return Bytes(chunk, chunk + n);
    }

    // What the code wrote, until `count` bytes arrived or `limit` ran out.
    Bytes read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        Bytes out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            std::uint8_t chunk[4096];
            auto n = ::read(master.get(), chunk, std::min(sizeof chunk, count - out.size()));
            if (n <= 0) break;
            out.insert(out.end(), chunk, chunk + n);
        }
        return out;
    }
};

}  // namespace vesk::testing
