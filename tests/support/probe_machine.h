#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/hardware.h"
#include "support/recorder.h"
#include "support/run_task.h"
#include "support/temp_dir.h"

namespace vesk::testing {

// A machine for the hardware probes: a root tree (a fixture, or an empty one to fill), recorder
// commands that are the only programs found, and no system bus unless a test gives one.
class ProbeMachine {
public:
    explicit ProbeMachine(std::filesystem::path root = {}) {
        options_.root = root.empty() ? root_dir_.path() : root;
        options_.search_path = bin_.path().string();
        options_.system_bus = "unix:path=/nonexistent/vesk-test-bus";
        options_.time_limit = std::chrono::seconds(5);
    }
    std::filesystem::path root() const { return options_.root; }
    core::HardwareProbeOptions& options() { return options_; }
    const core::HardwareProbeOptions& options() const { return options_; }

    // See RecorderBin.
    void command(const std::string& name, std::string_view output, int status = 0) {
        bin_.command(name, output, status);
    }
    void slow(const std::string& name, double seconds) { bin_.slow(name, seconds); }
    std::string calls(const std::string& name) const { return bin_.calls(name); }

    core::HardwareInventory probe() const { return run_task(core::detect_hardware(options_)); }

private:
    TempDir root_dir_{"vesk-hw"};
    RecorderBin bin_;
    core::HardwareProbeOptions options_;
};

}  // namespace vesk::testing
