/*
 * Checks the command-line parser through its three results: the outcome, the text on the output
 * stream and the text on the error stream. The parser tests go through parse(), which puts a
 * program path before the words and captures both streams. They then read the outcome either as an
 * exit status, through status_of(), or as a filled Cli record. The last test runs a built program
 * instead and needs VESK_NODE_BIN to hold its path.
 */
#include "main/cli.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

namespace vesk::main {
namespace {

// The outcome holds either an int, the status to exit with, or a Cli record for a run that goes
// on.
struct Parsed {
    CliOutcome outcome;
    std::string out;
    std::string err;
};

// Takes the words by value, so putting the program path in front leaves the caller's table
// untouched. The expected usage texts say plain vesk-node, so a parser that echoed this whole path
// would fail them.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/vesk-node");
    std::ostringstream out, err;
    auto outcome = parse_cli(args, out, err);
    return {std::move(outcome), out.str(), err.str()};
}

// Maps both kinds of outcome to one number; -1 cannot be mistaken for the 0 and 2 that the tables
// expect.
int status_of(const Parsed& p) {
    if (auto* s = std::get_if<int>(&p.outcome)) return *s;
    return -1;  // parsed: the node runs
}

TEST(Cli, ExitStatusOfEachCommandLine) {
    struct Case {
        std::vector<std::string> args;
        int status;  // -1: parsed
        std::string out_has;
    };
    // A wrong word outweighs a help or version request on either side of it: -V --bogus ends with
    // 2 just as --bogus -V does. ARG must fit a signed 32-bit integer, and 2147483648 is one past
    // its top. A bare -5 is refused as ARG, but passes once -- stands somewhere before it, even
    // ahead of the reducer name.
    const Case cases[] = {
        {{}, -1, ""},
        {{"-V"}, 0, "vesk-node 0.1.0\n"},
        {{"--version"}, 0, "vesk-node 0.1.0\n"},
        {{"-h"}, 0, "high-performance daemon"},
        {{"--help"}, 0, "Designed to \"just work\" with zero user configuration."},
        {{"help"}, 0, "app-install"},
        {{"help", "app-call"}, 0, "Reducer function name"},
        {{"help", "app-call"}, 0, "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]"},
        {{"app-call", "-h"}, 0, "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]"},
        {{"help", "--", "app-list"}, 0, "Usage: vesk-node app-list [OPTIONS]"},
        {{"app-install", "--help"}, 0, "App version"},
        {{"app-list", "-h"}, 0, "List installed apps"},
        {{"--log-level", "verbose"}, -1, ""},
        {{"--bogus"}, 2, ""},
        {{"--bogus", "-V"}, 2, ""},
        {{"-V", "--bogus"}, 2, ""},
        {{"--help", "--data-dir", "/d", "--bogus=1"}, 2, ""},
        {{"-hx"}, 2, ""},
        {{"app-install", "x.wasm", "-n", "chat", "-q", "--help"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"help", "frobnicate"}, 2, ""},
        {{"-c", "a.yaml", "-c", "b.yaml"}, 2, ""},
        {{"app-install", "x.wasm"}, 2, ""},
        {{"app-uninstall"}, 2, ""},
        {{"app-call", "chat"}, 2, ""},
        {{"app-call", "chat", "run", "2147483648"}, 2, ""},
        {{"app-call", "chat", "run", "-5"}, 2, ""},
        {{"app-call", "chat", "run", "12x"}, 2, ""},
        {{"app-call", "chat", "run", "--", "-5"}, -1, ""},
        {{"app-call", "chat", "--", "run", "-5"}, -1, ""},
        {{"app-list", "--"}, -1, ""},
        {{"app-list", "--", "-h"}, 2, ""},
        {{"app-list", "--", "--data-dir"}, 2, ""},
        {{"app-call", "chat", "run", "--", "-5", "--bogus"}, 2, ""},
        {{"app-list", "--data-dir", "/tmp/d"}, 2, ""},
        {{"app-list", "-V"}, 2, ""},
        {{"app-list", "extra"}, 2, ""},
    };
    for (const auto& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        // The cases share the same checks, so a failure needs the command line printed with it to
        // be traced to its row.
        SCOPED_TRACE(line);
        auto p = parse(c.args);
        EXPECT_EQ(status_of(p), c.status) << p.err;
        // An empty out_has is found at position 0 of any text, so those rows demand nothing of the
        // output.
        EXPECT_NE(p.out.find(c.out_has), std::string::npos) << p.out;
        if (c.status == 2) {
            EXPECT_FALSE(p.err.empty());
        }
    }
}

TEST(Cli, ErrorsShowTheProgramTheUsageAndTheArgumentsInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
        std::string usage;
    };
    // The usage shown is that of the scope the parser had reached: with -- before app-list no
    // subcommand is entered, so the top-level line appears. In a b 1 d -- e the first three words
    // fill NAME, REDUCER and ARG, which leaves d and e, listed in order across the marker and
    // without it.
    const Case cases[] = {
        {{"app-list", "extra", "more"},
         "error: The following arguments were not expected: extra more",
         "Usage: vesk-node app-list [OPTIONS]\n"},
        {{"app-call", "chat"},
         "REDUCER is required",
         "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]\n"},
        {{"app-install", "-n", "x"},
         "WASM_PATH is required",
         "Usage: vesk-node app-install [OPTIONS] WASM_PATH\n"},
        {{"app-list", "--data-dir", "/d"},
         "error: unexpected argument '--data-dir' found",
         "Usage: vesk-node app-list [OPTIONS]\n"},
        {{"--bogus", "-V"},
         "error: unexpected argument '--bogus' found",
         "Usage: vesk-node [OPTIONS] [SUBCOMMAND]\n"},
        // After "--" nothing is an option: words the scope has no room for are extras.
        {{"app-list", "--", "--data-dir"},
         "error: The following argument was not expected: --data-dir\n",
         "Usage: vesk-node app-list [OPTIONS]\n"},
        {{"app-call", "a", "b", "--", "-5", "--bogus", "x"},
         "error: The following arguments were not expected: --bogus x\n",
         "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]\n"},
        {{"app-call", "a", "b", "1", "d", "--", "e"},
         "error: The following arguments were not expected: d e\n",
         "Usage: vesk-node app-call [OPTIONS] NAME REDUCER [ARG]\n"},
        {{"--", "app-list"},
         "error: The following argument was not expected: app-list\n",
         "Usage: vesk-node [OPTIONS] [SUBCOMMAND]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto p = parse(c.args);
        EXPECT_EQ(status_of(p), 2);
        EXPECT_NE(p.err.find(c.error), std::string::npos) << p.err;
        EXPECT_NE(p.err.find(c.usage), std::string::npos) << p.err;
        EXPECT_TRUE(p.out.empty()) << p.out;
    }
}

TEST(Cli, ShortAndLongHelpDiffer) {
    auto short_help = parse({"-h"}).out;
    auto long_help = parse({"--help"}).out;
    EXPECT_EQ(short_help.find("just work"), std::string::npos);
    // The sentence is searched for as one unbroken string, so a line wrap inside it would fail
    // this check.
    EXPECT_NE(long_help.find("Provides automatic mesh formation, transparent internet access, "
                             "distributed state sync, and seamless auto-updates."),
              std::string::npos);
}

TEST(Cli, FillsTheRecord) {
    // std::get throws if the parse ended in an exit status, so an unexpected refusal fails the
    // test here rather than at a later field.
    auto node =
        std::get<Cli>(parse({"--data-dir", "/d", "-c", "/c.yaml", "--log-level", "WARN"}).outcome);
    EXPECT_EQ(node.config, "/c.yaml");
    EXPECT_EQ(node.data_dir, "/d");
    // The level is kept as typed, with its case unchanged.
    EXPECT_EQ(node.log_level, "WARN");
    EXPECT_FALSE(node.command);

    // Paths that were not given stay empty instead of taking a default, so the caller can tell the
    // two cases apart.
    auto defaults = std::get<Cli>(parse({}).outcome);
    EXPECT_EQ(defaults.log_level, "info");
    EXPECT_FALSE(defaults.config);
    EXPECT_FALSE(defaults.data_dir);

    auto install = std::get<Cli>(parse({"app-install", "a.wasm", "-n", "chat"}).outcome);
    auto& i = std::get<AppInstall>(*install.command);
    EXPECT_EQ(i.wasm_path, "a.wasm");
    EXPECT_EQ(i.name, "chat");
    EXPECT_EQ(i.version, "1.0.0");

    // Within app-install a small -v takes the app's version as its value, while the top-level -V
    // prints the program's own.
    auto install_v = std::get<Cli>(parse({"app-install", "-v", "2.0", "--name", "x", "p"}).outcome);
    EXPECT_EQ(std::get<AppInstall>(*install_v.command).version, "2.0");

    auto call = std::get<Cli>(parse({"app-call", "chat", "tick"}).outcome);
    EXPECT_EQ(std::get<AppCall>(*call.command).arg, 0);
    // This is the lowest value ARG can hold; the dash makes the marker necessary.
    auto negative = std::get<Cli>(parse({"app-call", "chat", "tick", "--", "-2147483648"}).outcome);
    EXPECT_EQ(std::get<AppCall>(*negative.command).arg, -2147483648);
    // After the marker, words with dashes fill the positions in order: -chat is NAME, --tick is
    // REDUCER and -3 is ARG.
    auto after_marker = std::get<Cli>(parse({"app-call", "--", "-chat", "--tick", "-3"}).outcome);
    const auto& words = std::get<AppCall>(*after_marker.command);
    EXPECT_EQ(words.name, "-chat");
    EXPECT_EQ(words.reducer, "--tick");
    EXPECT_EQ(words.arg, -3);

    // --data-dir belongs to the top level and must come before the subcommand; after app-list it
    // is refused.
    auto list = std::get<Cli>(parse({"--data-dir", "/d", "app-list"}).outcome);
    EXPECT_TRUE(std::holds_alternative<AppList>(*list.command));
    EXPECT_EQ(list.data_dir, "/d");

    auto uninstall = std::get<Cli>(parse({"app-uninstall", "chat"}).outcome);
    EXPECT_EQ(std::get<AppUninstall>(*uninstall.command).name, "chat");
}

TEST(VeskNodeBinary, PrintsItsVersionAndNothingElse) {
    const char* bin = std::getenv("VESK_NODE_BIN");
    ASSERT_NE(bin, nullptr);
    // Joining the error stream to the pipe lets the exact comparison below also catch stray text
    // written there.
    std::string command = std::string(bin) + " -V 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    // pclose waits for the program and returns a wait status, from which WEXITSTATUS takes the
    // exit code.
    int status = pclose(pipe);
    EXPECT_EQ(output, "vesk-node 0.1.0\n");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vesk::main
