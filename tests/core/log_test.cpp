/*
 * Checks logging in three steps: reading a level name, laying out one line, and sending lines
 * through Logger. The layout tests pass in the time, thread number and module path themselves, so
 * they can compare whole strings. The Logger tests rely on a level and output shared by all
 * loggers, which LogCapture or set_logger_for_tests must replace before anything is logged.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"

namespace vesk::core {
namespace {

constexpr std::string_view stamp = "2026-01-05T08:30:00.250000Z";

// Whatever does not match exactly, even "warn " with a trailing space, gives Info and no error.
TEST(LogLevel, OnlyTheExactLowerCaseNamesSelectALevel) {
    struct Case {
        std::string_view text;
        LogLevel level;
    };
    const Case cases[] = {
        {"trace", LogLevel::Trace}, {"debug", LogLevel::Debug},   {"info", LogLevel::Info},
        {"warn", LogLevel::Warn},   {"error", LogLevel::Error},   {"Debug", LogLevel::Info},
        {"WARN", LogLevel::Info},   {"verbose", LogLevel::Info},  {"", LogLevel::Info},
        {"warn ", LogLevel::Info},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parse_log_level(c.text), c.level);
    }
}

TEST(LogLine, PlainFormat) {
    // The level is padded on the left to five characters, hence two spaces before INFO and one
    // before ERROR. The thread number has at least two digits: 1 becomes 01, while 123 stays
    // whole.
    EXPECT_EQ(format_log_line(stamp, LogLevel::Info, 1, "vesk_node", "Starting", {}, false),
              "2026-01-05T08:30:00.250000Z  INFO ThreadId(01) vesk_node: Starting\n");
    // Text values are quoted, with inner quotes and backslashes escaped; numbers and booleans stay
    // bare.
    const LogField fields[] = {LogField::text("app", "chat \"x\"\\"),
                               LogField::text("version", "1.0.0"), LogField::number("n", -3),
                               LogField::boolean("ok", true)};
    EXPECT_EQ(format_log_line(stamp, LogLevel::Error, 12, "vesk_node::wasm::app_manager",
                              "Installed", fields, false),
              "2026-01-05T08:30:00.250000Z ERROR ThreadId(12) vesk_node::wasm::app_manager: "
              "Installed app=\"chat \\\"x\\\"\\\\\" version=\"1.0.0\" n=-3 ok=true\n");
    EXPECT_EQ(format_log_line(stamp, LogLevel::Trace, 123, "t", "m", {}, false),
              "2026-01-05T08:30:00.250000Z TRACE ThreadId(123) t: m\n");
}

TEST(LogLine, ColouredFormat) {
    const LogField fields[] = {LogField::text("k", "v")};
    // The escape codes are 2 for dim, 33 for yellow, 3 for italic and 0 for reset. A reset closes
    // each styled part so that its style does not run on, and the padding of WARN lies inside the
    // colour.
    EXPECT_EQ(format_log_line(stamp, LogLevel::Warn, 1, "vesk_node", "careful", fields, true),
              "\x1b[2m2026-01-05T08:30:00.250000Z\x1b[0m \x1b[33m WARN\x1b[0m ThreadId(01) "
              "\x1b[2mvesk_node:\x1b[0m careful \x1b[3mk\x1b[0m\x1b[2m=\x1b[0m\"v\"\n");
}

TEST(LogLine, EscapesControlCharactersButKeepsUnicode) {
    const LogField fields[] = {LogField::text("name", "a\nb\x1b[31m")};
    // A raw newline would split one record into two lines, and a raw escape would act on the
    // terminal. Quotes in the message stay as they are, unlike those in text fields.
    EXPECT_EQ(format_log_line(stamp, LogLevel::Info, 1, "t", "peer said \"hi\"\r\n\x1b[2J ✓ ü",
                              fields, false),
              "2026-01-05T08:30:00.250000Z  INFO ThreadId(01) t: peer said \"hi\"\\r\\n\\x1b[2J ✓ "
              "ü name=\"a\\nb\\x1b[31m\"\n");
    // The length 4 is needed because a string built from the literal alone would end at the NUL.
    EXPECT_EQ(escape_control(std::string("x\0y\x7f", 4)), "x\\0y\\x7f");
}

TEST(Logger, FiltersByLevelAndNamesTheModule) {
    testing::LogCapture capture(LogLevel::Warn);
    // An empty module name gives plain "vesk_node", with no "::" after it.
    const Logger entry{""};
    const Logger config{"core::config"};
    entry.info("hidden");
    entry.warn("shown {}", 1);
    config.error("broken");
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{"WARN vesk_node: shown 1",
                                        "ERROR vesk_node::core::config: broken"}));
}

TEST(Logger, LinesFromTwoThreadsDifferOnlyInTimeAndThread) {
    std::vector<std::string> raw;
    std::mutex m;
    // The callback holds references to raw and m, so it must not stay installed after this test.
    set_logger_for_tests(LogLevel::Info, false, [&](std::string_view line) {
        std::scoped_lock lock(m);
        raw.emplace_back(line);
    });
    const Logger logger{"x"};
    logger.info("same");
    std::thread([&] { logger.info("same"); }).join();
    // Comes before the assertions because a failed ASSERT_EQ leaves the test at once and would
    // skip it.
    set_logger_for_tests(LogLevel::Info, false, {});
    ASSERT_EQ(raw.size(), 2u);
    // Cuts after the thread number, leaving the module and message, here "x: same".
    auto tail = [](const std::string& s) { return s.substr(s.find(") ") + 2); };
    EXPECT_EQ(tail(raw[0]), tail(raw[1]));
    // The stamp takes 27 characters and a space, so position 28 starts the level; 20 characters
    // from there cover " INFO ThreadId(01) x", where only the thread number can differ.
    EXPECT_NE(raw[0].substr(28, 20), raw[1].substr(28, 20));
}

}  // namespace
}  // namespace vesk::core
