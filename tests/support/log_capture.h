#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace vesk::testing {

// Collects log lines (without colour) for the life of the object; lines are kept without
// their timestamp and thread prefix so that tests can compare them.
class LogCapture {
public:
    explicit LogCapture(core::LogLevel level = core::LogLevel::Trace) {
        core::set_logger_for_tests(level, false, [this](std::string_view line) {
            std::scoped_lock lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { core::set_logger_for_tests(core::LogLevel::Info, false, {}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Each line as "LEVEL target: message fields", without the line feed.
    std::vector<std::string> lines() const {
        std::scoped_lock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) out.push_back(strip(line));
        return out;
    }
    // The messages only (everything after "target: ").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            auto colon = line.find(": ");
            out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
        }
        return out;
    }
    bool contains(std::string_view message) const {
        for (const auto& m : messages()) {
            if (m.find(message) != std::string::npos) return true;
        }
        return false;
    }

private:
    static std::string strip(const std::string& line) {
        // "<timestamp> LEVEL ThreadId(NN) rest\n"
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        auto first_space = s.find(' ');
        std::string rest = s.substr(first_space + 1);
        auto thread = rest.find("ThreadId(");
        auto close = rest.find(") ", thread);
        std::string level = rest.substr(0, thread);
        while (!level.empty() && level.front() == ' ') level.erase(level.begin());
        return level + rest.substr(close + 2);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace vesk::testing
