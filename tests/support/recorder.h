#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/temp_dir.h"

namespace vesk::testing {

// A directory of stand-in programs, each the recorder of tests/fixtures/bin linked under the
// program's name: a call appends its arguments to NAME.calls and answers as told below. Put the
// directory on the search path of the code under test.
class RecorderBin {
public:
    explicit RecorderBin(std::string_view prefix = "vesk-bin") : dir_(prefix) {}

    // Installs `name` (again: changes its answer), printing `output` and exiting with `status`.
    void command(const std::string& name, std::string_view output = {}, int status = 0) {
        install(name);
        write_file(dir_.path() / (name + ".out"), output);
        write_file(dir_.path() / (name + ".status"), std::to_string(status));
    }
    // Calls of `name` whose last argument is `argument` print `output` in place of the above.
    void answer_for(const std::string& name, const std::string& argument, std::string_view output) {
        install(name);
        write_file(dir_.path() / (name + "." + argument + ".out"), output);
    }
    // Every answer of `name` comes `seconds` late.
    void slow(const std::string& name, double seconds) {
        write_file(dir_.path() / (name + ".sleep"), std::to_string(seconds));
    }
    // Every call's arguments so far, one line each; empty when there was none.
    std::string calls(const std::string& name) const {
        return read_file(dir_.path() / (name + ".calls"));
    }

    const std::filesystem::path& path() const { return dir_.path(); }

private:
    void install(const std::string& name) {
        const auto link = dir_.path() / name;
        if (std::filesystem::is_symlink(link)) return;
        std::filesystem::create_symlink(std::filesystem::path(VESK_FIXTURES_DIR) / "bin/recorder",
                                        link);
    }

    TempDir dir_;
};

}  // namespace vesk::testing
