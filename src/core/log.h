#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vesk::core {

// From most to least verbose.
enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace", "debug", "warn" and "error" name their level (exact, case-sensitive); anything
// else means Info.
LogLevel parse_log_level(std::string_view text);
// Whether the text is one of the five level names, "info" included.
bool is_log_level_name(std::string_view text);

// True unless NO_COLOR is set to a non-empty value.
bool colour_from_environment();

// A named field written after the message: texts quoted and escaped, the rest bare.
struct LogField {
    std::string name;
    std::string value;
    bool quoted = false;

    static LogField text(std::string name, std::string_view value) {
        return {std::move(name), std::string(value), true};
    }
    static LogField display(std::string name, std::string value) {
        return {std::move(name), std::move(value), false};
    }
    static LogField boolean(std::string name, bool value) {
        return {std::move(name), value ? "true" : "false", false};
    }
    template <std::integral T>
    static LogField number(std::string name, T value) {
        return {std::move(name), fmt::format("{}", value), false};
    }
};

// Installs the process-wide logger once. Fails (with the reason) when one is already installed.
Result<void, std::string> install_logger(LogLevel level, bool colour);

// Test hook: replaces the installed logger (or installs one) and sends every line to `sink`
// instead of standard output. An empty sink restores standard output.
void set_logger_for_tests(LogLevel level, bool colour,
                          std::function<void(std::string_view)> sink);

// Escapes control characters (as \n, \t, \x1b, ...) so that a peer-supplied text can neither
// break a line nor send terminal sequences. Printable Unicode passes unchanged.
std::string escape_control(std::string_view text);

// Formats one complete line, with its line feed (exposed for tests).
std::string format_log_line(std::string_view timestamp, LogLevel level, int thread_number,
                            std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool colour);

// The sequence number of the calling thread as the log shows it ("ThreadId(01)"); the first
// thread that asks is 1.
int current_thread_number();

// A module's logger; its target is "vesk_node" plus "::" and the module path, or "vesk_node"
// alone for an empty path. Cheap to copy; safe to use from any thread.
class Logger {
public:
    explicit Logger(std::string_view module_path);

    bool enabled(LogLevel level) const;
    const std::string& target() const { return target_; }

    void write(LogLevel level, std::string_view message,
               std::span<const LogField> fields = {}) const;

    template <typename... Args>
    void log(LogLevel level, fmt::format_string<Args...> format, Args&&... args) const {
        if (enabled(level)) write(level, fmt::format(format, std::forward<Args>(args)...));
    }
    template <typename... Args>
    void log_with(LogLevel level, std::initializer_list<LogField> fields,
                  fmt::format_string<Args...> format, Args&&... args) const {
        if (enabled(level)) {
            write(level, fmt::format(format, std::forward<Args>(args)...),
                  std::span<const LogField>(fields.begin(), fields.size()));
        }
    }

    template <typename... Args>
    void trace(fmt::format_string<Args...> f, Args&&... a) const {
        log(LogLevel::Trace, f, std::forward<Args>(a)...);
    }
    template <typename... Args>
    void debug(fmt::format_string<Args...> f, Args&&... a) const {
        log(LogLevel::Debug, f, std::forward<Args>(a)...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> f, Args&&... a) const {
        log(LogLevel::Info, f, std::forward<Args>(a)...);
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> f, Args&&... a) const {
        log(LogLevel::Warn, f, std::forward<Args>(a)...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> f, Args&&... a) const {
        log(LogLevel::Error, f, std::forward<Args>(a)...);
    }

private:
    std::string target_;
};

}  // namespace vesk::core
