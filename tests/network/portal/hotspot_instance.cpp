// One node's hotspot, alone in a process: what a second node instance in the same network
// namespace runs. It uses the run-time files of a real node (under /tmp), finds its programs
// in the directory given, optionally grants one MAC, and runs until its standard input closes.
// Usage: hotspot_instance PROGRAM_DIR [MAC]

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/captive_portal_config.h"
#include "core/log.h"
#include "network/portal/captive_portal.h"

namespace {

namespace asio = boost::asio;
using namespace vesk;

asio::awaitable<void> run(std::shared_ptr<network::CaptivePortalService> service,
                          std::optional<std::string> mac) {
    co_await network::run_captive_portal_start(service);
    if (mac) {
        auto granted = co_await service->grant_pass(*mac, "10.42.1.50", "", 3600);
        if (!granted) std::printf("grant failed: %s\n", granted.error().message().c_str());
    }
    std::printf("instance ready\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM_DIR [MAC]\n", argv[0]);
        return 2;
    }
    auto logger = core::install_logger(core::LogLevel::Info, false);
    if (!logger) return 2;
    network::HotspotOptions options;
    options.commands.search_path = argv[1];
    options.retry_first = std::chrono::milliseconds(10);
    options.retry_max = std::chrono::milliseconds(200);
    // Its own checks of the rules would show in the calls a test counts for another instance.
    options.rule_check_interval = std::chrono::hours(1);
    std::optional<std::string> mac;
    if (argc > 2) mac = argv[2];

    asio::io_context context;
    auto work = asio::make_work_guard(context);
    auto service = std::make_shared<network::CaptivePortalService>(
        network::CaptivePortalConfig{}, "00112233445566778899aabbccdd3f9a", options);
    asio::co_spawn(context, run(service, mac), asio::detached);
    std::thread worker([&context] { context.run(); });
    // Until the test lets go; the lock and the daemons' watch live as long as the process.
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    std::fflush(stdout);
    // The service's tasks never end by themselves: leave without unwinding them.
    std::_Exit(0);
}
