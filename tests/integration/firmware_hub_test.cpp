// A repeater with a small board's buffers fetches firmware through a running node as hub,
// reading at a steady slow pace, while the firmware service on a node behind that hub sends the
// image and closes the link itself.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/cancellation.h"
#include "core/log.h"
#include "core/runtime.h"
#include "mesh/reticulum_transport.h"
#include "network/repeater/ota_service.h"
#include "node_process.h"
#include "rns/crypto.h"

namespace vesk::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using network::FirmwareImage;

// This process's log lines with the time each was written.
class TimedLog {
public:
    TimedLog() {
        core::set_logger_for_tests(core::LogLevel::Info, false, [this](std::string_view line) {
            std::scoped_lock lock(mutex_);
            lines_.push_back({Clock::now(), std::string(line)});
        });
    }
    ~TimedLog() { core::set_logger_for_tests(core::LogLevel::Info, false, {}); }
    TimedLog(const TimedLog&) = delete;
    TimedLog& operator=(const TimedLog&) = delete;

    // When the first line containing `text` was written.
    std::optional<Clock::time_point> first(const std::string& text) const {
        std::scoped_lock lock(mutex_);
        for (const auto& line : lines_) {
            if (line.text.find(text) != std::string::npos) return line.at;
        }
        return std::nullopt;
    }
    // The text after `marker` on the first line that has it, up to `length` characters.
    std::string after(const std::string& marker, std::size_t length) const {
        std::scoped_lock lock(mutex_);
        for (const auto& line : lines_) {
            auto at = line.text.find(marker);
            if (at != std::string::npos) return line.text.substr(at + marker.size(), length);
        }
        return {};
    }
    std::vector<std::string> lines() const {
        std::scoped_lock lock(mutex_);
        std::vector<std::string> out;
        for (const auto& line : lines_) out.push_back(line.text);
        return out;
    }

private:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

// What a link that gave up on a reader, or was cut on its way, writes.
const std::array<std::string, 3> give_up_lines{"made no room", "cut at this hub", "given up"};

std::vector<std::string> give_ups(const std::vector<std::string>& lines) {
    std::vector<std::string> found;
    for (const auto& line : lines) {
        for (const auto& text : give_up_lines) {
            if (line.find(text) != std::string::npos) found.push_back(line);
        }
    }
    return found;
}

mesh::ReticulumConfig peer_of_hub(const std::filesystem::path& dir) {
    mesh::ReticulumConfig config;
    config.transport_name = "PacedFirmwareTest";
    config.tcp_clients = {"127.0.0.1:4242"};
    config.identity_path = dir / "reticulum_identity.hex";
    config.transport_node = false;
    return config;
}

// A small board's reader: little kernel buffer and a small link channel, so its pace reaches
// the hub at once.
mesh::ReticulumLimits small_board() {
    mesh::ReticulumLimits limits;
    limits.link_channel_bytes = 4096;
    limits.tcp_receive_buffer = 32 * 1024;
    return limits;
}

FirmwareImage image_of(std::size_t size) {
    FirmwareImage image;
    image.major = 2;
    image.minor = 1;
    image.patch = 7;
    image.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) {
        image.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    }
    image.sha256 = rns::crypto::sha256(image.data);
    return image;
}

struct Fetched {
    std::string link_id;
    std::uint32_t announced_size = 0;
    Bytes digest;
    Bytes image;
    std::string ended;  // why the reader stopped
    Clock::time_point first_byte{};
    Clock::time_point last_byte{};
};

// A repeater's fetch: the request, then the size, the digest and the image, taken no faster
// than `pace` bytes a second, then the node's close.
asio::awaitable<Fetched> fetch_at_pace(std::shared_ptr<mesh::ReticulumTransport> reader,
                                       std::string destination, std::size_t pace) {
    Fetched got;
    auto opened = co_await reader->open_link(destination);
    if (!opened) {
        got.ended = "open_link failed: " + opened.error().message();
        co_return got;
    }
    got.link_id = opened->link_id;
    auto up = co_await reader->await_link_established(got.link_id, 60s);
    if (!up) {
        got.ended = "link not established: " + up.error().message();
        co_return got;
    }
    const Bytes request(1, 0x01);
    auto asked = co_await reader->link_send(got.link_id, request);
    if (!asked) {
        got.ended = "request not sent: " + asked.error().message();
        co_return got;
    }
    for (std::size_t blocks = 0;; ++blocks) {
        // Once the whole image is in, what comes next must be the node's close.
        const auto patience = got.announced_size > 0 && got.image.size() >= got.announced_size
                                  ? std::chrono::seconds(120)
                                  : std::chrono::seconds(30);
        auto block = co_await core::with_timeout(patience, reader->link_receive(got.link_id));
        if (!block) {
            got.ended = fmt::format("nothing for {} s after {} blocks", patience.count(), blocks);
            break;
        }
        if (!*block) {
            got.ended = fmt::format("link ended after {} blocks", blocks);
            break;
        }
        const Bytes& b = **block;
        if (blocks == 0) {
            got.first_byte = Clock::now();
            if (b.size() != 4) {
                got.ended = fmt::format("a first block of {} bytes", b.size());
                break;
            }
            got.announced_size = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | b[3];
            continue;
        }
        if (blocks == 1) {
            got.digest = b;
            continue;
        }
        if (got.image.size() >= got.announced_size) {
            got.ended = fmt::format("{} bytes more after the whole image", b.size());
            break;
        }
        got.image.insert(got.image.end(), b.begin(), b.end());
        got.last_byte = Clock::now();
        const auto due = got.first_byte + std::chrono::microseconds(got.image.size() * 1'000'000 /
                                                                    pace);
        if (due > Clock::now()) co_await core::sleep_for(due - Clock::now());
    }
    auto closed = co_await reader->close_link(got.link_id);
    (void)closed;
    co_return got;
}

asio::awaitable<bool> learn(std::shared_ptr<mesh::ReticulumTransport> peer, std::string hash) {
    for (int i = 0; i < 600 && !peer->knows_destination(hash); ++i) {
        auto asked = co_await peer->request_path(hash);
        (void)asked;
        co_await core::sleep_for(100ms);
    }
    co_return peer->knows_destination(hash);
}

asio::awaitable<void> until_stopped(asio::awaitable<void> service, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(service) || token.wait());
}

template <typename T>
T run_on(core::Runtime& runtime, asio::awaitable<T> task) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(120s) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
    }
    return future.get();
}

struct Paced {
    std::size_t image_bytes;
    std::size_t bytes_per_second;
};

class FirmwareThroughWholeNodeHub : public ::testing::TestWithParam<Paced> {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !enter_private_network()) {
            GTEST_SKIP() << "needs root to make a private network namespace";
        }
        // A small board's link carries Ethernet-sized segments. Loopback's 64 KiB ones would
        // leave its small buffer's window shut until a whole one was read, seconds apart at a
        // slow pace, which no board's path does.
        ASSERT_EQ(std::system("ip link set lo mtu 1500 gso_max_size 1500 gro_max_size 1500"), 0);
    }
};

// The image comes whole to a reader of any steady pace, the node's close behind it; no hop gives
// the reader up and nothing is cut. When the node said "served" is reported beside the reader's
// last byte, not judged: through a hub the node hears only what the hub took, and the hub may
// hold most of the image for minutes.
TEST_P(FirmwareThroughWholeNodeHub, ASteadySlowReaderGetsTheWholeImageAndNoHopGivesItUp) {
    const Paced paced = GetParam();
    TempDir dir;
    auto config = dir.write("config.yaml", isolated_config);
    NodeProcess hub({"--config", config.string(), "--data-dir", (dir.path() / "hub").string()});
    ASSERT_TRUE(hub.wait_for_line("Vesk Node initialized successfully."));

    TimedLog log;
    core::Runtime runtime{2};
    auto firmware_node = run_on(runtime, mesh::ReticulumTransport::create(
                                             peer_of_hub(dir.path() / "firmware"),
                                             runtime.executor()));
    auto reader = run_on(runtime, mesh::ReticulumTransport::create(
                                      peer_of_hub(dir.path() / "reader"), runtime.executor(),
                                      small_board()));
    auto store = std::make_shared<network::RepeaterOtaServer>(true);
    FirmwareImage image = image_of(paced.image_bytes);
    const Bytes digest(image.sha256.begin(), image.sha256.end());
    run_on(runtime, store->firmware()->replace(std::move(image)));

    core::CancellationToken stop;
    auto service = asio::co_spawn(
        runtime.executor(), until_stopped(network::start_ota_service(firmware_node, store), stop),
        asio::use_future);
    const std::string registered = "[OTA Service] Registered destination: ";
    std::string destination;
    for (int i = 0; i < 1500 && destination.empty(); ++i) {
        const std::string key_and_hash = log.after(registered, 200);
        const auto open = key_and_hash.find('(');
        if (open != std::string::npos) {
            destination = key_and_hash.substr(open + 1, 32);
        } else {
            std::this_thread::sleep_for(20ms);
        }
    }
    ASSERT_EQ(destination.size(), 32u);
    ASSERT_TRUE(run_on(runtime, learn(reader, destination)));

    auto fetching = asio::co_spawn(runtime.executor(),
                                   fetch_at_pace(reader, destination, paced.bytes_per_second),
                                   asio::use_future);
    // The hub's output is read meanwhile, so that its log never stops it.
    const auto limit =
        Clock::now() + std::chrono::seconds(paced.image_bytes / paced.bytes_per_second) + 300s;
    while (fetching.wait_for(0s) != std::future_status::ready && Clock::now() < limit) {
        hub.wait_for_line("\n", 200ms);
    }
    ASSERT_EQ(fetching.wait_for(0s), std::future_status::ready) << "the reader never finished";
    const Fetched got = fetching.get();
    const auto served = log.first("[OTA Service] Firmware served to " + got.link_id);
    stop.cancel();
    service.wait();

    const auto seconds = [&](Clock::time_point at) {
        return std::chrono::duration<double>(at - got.first_byte).count();
    };
    std::cout << fmt::format(
        "{} of {} bytes at {} B/s in {:.1f} s; {}; served {}\n", got.image.size(),
        paced.image_bytes, paced.bytes_per_second, seconds(got.last_byte), got.ended,
        served ? fmt::format("{:+.1f} s after the last byte",
                             std::chrono::duration<double>(*served - got.last_byte).count())
               : std::string("never"));
    for (const auto& line : give_ups(hub.lines())) ADD_FAILURE() << "hub: " << line;
    for (const auto& line : give_ups(log.lines())) ADD_FAILURE() << "firmware node or reader: " << line;
    if (got.image.size() != paced.image_bytes) {
        // Why the link ended: what each side warned of.
        for (const auto& line : hub.lines()) {
            if (line.find(" WARN ") != std::string::npos) std::cout << "hub: " << line << "\n";
        }
        for (const auto& line : log.lines()) {
            if (line.find(" WARN ") != std::string::npos) std::cout << "ends: " << line;
        }
    }
    ASSERT_FALSE(got.link_id.empty()) << got.ended;
    EXPECT_EQ(got.announced_size, paced.image_bytes);
    EXPECT_EQ(got.digest, digest);
    ASSERT_EQ(got.image.size(), paced.image_bytes) << got.ended;
    const auto received = rns::crypto::sha256(got.image);
    EXPECT_EQ(Bytes(received.begin(), received.end()), digest);
    EXPECT_EQ(got.ended.rfind("link ended after ", 0), 0u) << got.ended;
    EXPECT_TRUE(served) << "never served";
}

INSTANTIATE_TEST_SUITE_P(Paces, FirmwareThroughWholeNodeHub,
                         ::testing::Values(Paced{1'500'000, 10'000}, Paced{300'000, 2'000}),
                         [](const auto& param_info) {
                             return fmt::format("Bytes{}At{}PerSecond",
                                                param_info.param.image_bytes,
                                                param_info.param.bytes_per_second);
                         });

}  // namespace
}  // namespace vesk::testing
