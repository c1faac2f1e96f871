/*
 * Turns log calls into single text lines and writes them to standard output or to a test sink. A
 * call passes the level filter, is formatted into one string by the calling thread, and takes the
 * output mutex just for the final write. Filter level, colour flag and sink are process-wide state
 * shared by all Logger objects. Until install_logger or the test hook sets a level, the filter
 * rejects every level, so earlier messages are dropped, not queued.
 */
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace vesk::core {

namespace {

// Above Error: nothing passes before the logger is installed.
constexpr int not_installed = 5;

// Doubles as the installed flag: install_logger succeeds only while this still holds
// not_installed.
std::atomic<int> filter_level{not_installed};
std::atomic<bool> colour_on{false};
std::atomic<int> next_thread_number{1};
std::mutex output_mutex;  // serialises the final write only
std::function<void(std::string_view)> test_sink;  // guarded by output_mutex

constexpr std::string_view reset = "\x1b[0m";
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view italic = "\x1b[3m";

// Names are padded to five characters so that the columns after them line up.
std::string_view level_text(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return " INFO";
    case LogLevel::Warn: return " WARN";
    case LogLevel::Error: return "ERROR";
    }
    return " INFO";
}

std::string_view level_colour(LogLevel level) {
    switch (level) {
    case LogLevel::Trace: return "\x1b[35m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Error: return "\x1b[31m";
    }
    return "";
}

// Inside the switch, `continue` moves on to the next character, while `break` falls through to the
// general test below. Quotes and backslashes are escaped only for quoted values, where a bare
// quote would seem to end the value: a"b becomes a\"b.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\0': out += "\\0"; continue;
        case '"':
            if (quoted) {
                out += "\\\"";
                continue;
            }
            break;
        case '\\':
            if (quoted) {
                out += "\\\\";
                continue;
            }
            break;
        default: break;
        }
        // The comparison needs the unsigned copy: as a signed char, a UTF-8 byte from 0x80 up
        // would be negative and count as a control character. Byte 0x1b comes out as the four
        // characters \x1b.
        if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else {
            out.push_back(ch);
        }
    }
}

std::string utc_timestamp() {
    using namespace std::chrono;
    // One clock reading supplies both parts, so seconds and microseconds belong together. A time
    // 1.000042 s after the epoch gives 1970-01-01T00:00:01.000042Z.
    auto now = system_clock::now();
    auto secs = time_point_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    std::time_t t = system_clock::to_time_t(secs);
    std::tm tm{};
    // Fills a local buffer, since threads format their timestamps concurrently, outside the mutex.
    gmtime_r(&t, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

void write_stdout(std::string_view line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // A write may accept just part of the line, so the loop continues from the first unwritten
        // byte. An interrupted call is retried; any other error gives up the rest of the line and
        // leaves a notice on standard error.
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string notice = fmt::format("log line lost: {}\n", std::strerror(errno));
            ssize_t ignored = ::write(STDERR_FILENO, notice.data(), notice.size());
            (void)ignored;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

LogLevel parse_log_level(std::string_view text) {
    if (text == "trace") return LogLevel::Trace;
    if (text == "debug") return LogLevel::Debug;
    if (text == "warn") return LogLevel::Warn;
    if (text == "error") return LogLevel::Error;
    return LogLevel::Info;
}

bool is_log_level_name(std::string_view text) {
    // Unknown text also parses to Info, so "info" has to be matched by itself: "verbose" gives
    // false here.
    return text == "info" || parse_log_level(text) != LogLevel::Info;
}

bool colour_from_environment() {
    const char* value = std::getenv("NO_COLOR");
    return value == nullptr || value[0] == '\0';
}

Result<void, std::string> install_logger(LogLevel level, bool colour) {
    int expected = not_installed;
    colour_on.store(colour);
    // The exchange is atomic, so of several racing callers just one installs its level. It also
    // fails after set_logger_for_tests, which has already replaced not_installed.
    if (!filter_level.compare_exchange_strong(expected, static_cast<int>(level))) {
        return unexpected(std::string("a global logger has already been set"));
    }
    current_thread_number();  // the installing thread is the first
    return {};
}

void set_logger_for_tests(LogLevel level, bool colour,
                          std::function<void(std::string_view)> sink) {
    // Logger::write calls the sink while holding this same non-recursive mutex, so a sink must not
    // log at an enabled level or call this function.
    std::scoped_lock lock(output_mutex);
    test_sink = std::move(sink);
    colour_on.store(colour);
    filter_level.store(static_cast<int>(level));
}

std::string escape_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

int current_thread_number() {
    thread_local int number = 0;
    // Zero means no number yet, which is why the counter starts at 1. A thread keeps its number
    // for life, and numbers of finished threads are not reused.
    if (number == 0) number = next_thread_number.fetch_add(1);
    return number;
}

// Message and field values are escaped; target and field names are copied as they are, so callers
// must keep control characters out of those. Without colour, an Info message "up" from thread 1
// with the text field peer reads, after the timestamp: "  INFO ThreadId(01) vesk_node: up peer="a
// b"".
std::string format_log_line(std::string_view timestamp, LogLevel level, int thread_number,
                            std::string_view target, std::string_view message,
                            std::span<const LogField> fields, bool colour) {
    std::string line;
    line.reserve(64 + target.size() + message.size());
    if (colour) {
        line += dim;
        line += timestamp;
        line += reset;
        line += ' ';
        line += level_colour(level);
        line += level_text(level);
        line += reset;
    } else {
        line += timestamp;
        line += ' ';
        line += level_text(level);
    }
    line += fmt::format(" ThreadId({:02}) ", thread_number);
    if (colour) line += dim;
    line += target;
    line += ':';
    if (colour) line += reset;
    line += ' ';
    append_escaped(line, message, false);
    for (const auto& field : fields) {
        line += ' ';
        if (colour) line += italic;
        line += field.name;
        if (colour) {
            // Ends the italic first, as dim alone would add to it and slant the equals sign too.
            line += reset;
            line += dim;
        }
        line += '=';
        if (colour) line += reset;
        if (field.quoted) {
            line += '"';
            append_escaped(line, field.value, true);
            line += '"';
        } else {
            append_escaped(line, field.value, false);
        }
    }
    line += '\n';
    return line;
}

Logger::Logger(std::string_view module_path)
    : target_(module_path.empty() ? std::string("vesk_node")
                                  : fmt::format("vesk_node::{}", module_path)) {}

bool Logger::enabled(LogLevel level) const {
    // Relaxed order is enough because the level guards no other data; a thread may notice a level
    // change slightly late.
    return static_cast<int>(level) >= filter_level.load(std::memory_order_relaxed);
}

void Logger::write(LogLevel level, std::string_view message,
                   std::span<const LogField> fields) const {
    // Repeats the check made by log and log_with because write is public and can be called
    // directly.
    if (!enabled(level)) return;
    std::string line = format_log_line(utc_timestamp(), level, current_thread_number(), target_,
                                       message, fields, colour_on.load());
    // Taken after formatting, so threads wait for each other just during output. Lines may
    // therefore appear slightly out of timestamp order.
    std::scoped_lock lock(output_mutex);
    if (test_sink) {
        test_sink(line);
    } else {
        write_stdout(line);
    }
}

}  // namespace vesk::core
