#include "network/repeater/ota_http_server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/cancellation.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/recorder.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using asio::ip::tcp;
using testing::LogCapture;

constexpr auto patience = 5s;

// Builds an image whose contents follow from its size, so a test can rebuild the expected bytes
// instead of keeping them. Byte i of the data is i modulo 256.
FirmwareImage image_of(std::size_t size) {
    FirmwareImage image;
    image.major = 1;
    image.minor = 4;
    image.patch = 12;
    for (std::size_t i = 0; i < image.sha256.size(); ++i) {
        // Over the 32 bytes this runs from 0xF0 to 0xF0 + 31 / 2 = 0xFF, just within a byte. It
        // does not depend on the size, so tests take the expected digest from image_of(0), and it
        // is not the hash of the data.
        image.sha256[i] = static_cast<std::uint8_t>(0xF0 + i / 2);
    }
    for (std::size_t i = 0; i < size; ++i) image.data.push_back(static_cast<std::uint8_t>(i));
    return image;
}

std::string text(const Bytes& body) { return std::string(body.begin(), body.end()); }

using Runner = vesk::testing::BackgroundRunner;
using vesk::testing::RecorderBin;

TEST(ResolveBindAddress, PrefersTheMeshApThenTheAdapterThenAllAddresses) {
    struct Case {
        std::string_view name;
        std::string output;  // what `ip` prints, for both of its calls
        std::optional<std::string> adapter;
        std::string address;
        std::string log;
    };
    const std::string ap_line =
        "4: wlx00c0ca123456    inet 192.168.4.1/24 brd 192.168.4.255 scope global "
        "wlx00c0ca123456\n";
    const Case cases[] = {
        {"mesh AP, whatever the adapter", "1: lo    inet 127.0.0.1/8 scope host lo\n" + ap_line,
         std::string("wlx00c0ca654321"), "192.168.4.1:8090",
         "[OTA HTTP] Binding to mesh AP: 192.168.4.1:8090"},
        {"another address in the AP's subnet does not count",
         "4: eth1    inet 192.168.4.15/24 brd 192.168.4.255 scope global eth1\n", std::nullopt,
         "0.0.0.0:8090",
         "[OTA HTTP] No mesh AP or WiFi adapter IP found \u2014 binding to 0.0.0.0:8090"},
        {"the adapter's address", "5: wlx00c0ca123456    inet 10.0.0.7/24 scope global\n",
         std::string("wlx00c0ca123456"), "10.0.0.7:8090",
         "[OTA HTTP] Binding to WiFi adapter wlx00c0ca123456 (10.0.0.7:8090)"},
        {"adapter without IPv4 address", "", std::string("wlx00c0ca123456"), "0.0.0.0:8090",
         "[OTA HTTP] No mesh AP or WiFi adapter IP found"},
        {"only the first address line counts",
         "5: wlx0    inet not-an-address/24\n5: wlx0    inet 10.0.0.8/24\n", std::string("wlx0"),
         "0.0.0.0:8090", "[OTA HTTP] No mesh AP or WiFi adapter IP found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        RecorderBin bin;
        bin.command("ip", c.output);
        auto endpoint = resolve_bind_address(c.adapter, 8090, bin.path().string());
        EXPECT_EQ(fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port()), c.address);
        EXPECT_TRUE(log.contains(c.log));
        // Where no AP is found, two calls are expected in this order: one for all addresses, then
        // one for the adapter. The AP case is left out of this check.
        if (c.adapter && c.address != "192.168.4.1:8090") {
            EXPECT_EQ(bin.calls("ip"), "-4 -o addr show\n-4 -o addr show " + *c.adapter + "\n");
        }
    }

    LogCapture log;
    // With no `ip` to run, the result is the same fallback to all addresses and not a failure.
    auto without_ip = resolve_bind_address(std::string("wlx0"), 8090, "/nonexistent");
    EXPECT_EQ(without_ip.address().to_string(), "0.0.0.0");
}

TEST(HandleOtaRequest, AnswersTheTwoRoutesAndNothingElse) {
    struct Case {
        std::string_view name;
        std::string target;
        bool loaded;
        unsigned status;
        std::string content_type;
        std::string body;  // empty: the image itself
    };
    const std::string digest(64, 'f');
    // Paths must match exactly once the query is cut off: "/firmware.bin?x=1" is served, while a
    // different case or a trailing slash gives 404. The 404 answers carry no content type.
    const Case cases[] = {
        {"image", "/firmware.bin", true, 200, "application/octet-stream", ""},
        {"image, query ignored", "/firmware.bin?x=1", true, 200, "application/octet-stream", ""},
        {"no image", "/firmware.bin", false, 404, "", "No firmware loaded"},
        {"manifest", "/manifest.json", true, 200, "application/json",
         R"({"major":1,"minor":4,"patch":12,"size":1000,"sha256":")" +
             core::to_hex(image_of(0).sha256) + "\"}"},
        {"no manifest", "/manifest.json", false, 404, "", R"({"error":"no firmware"})"},
        {"root", "/", true, 404, "", "Not found"},
        {"case matters", "/Firmware.bin", true, 404, "", "Not found"},
        {"trailing slash", "/firmware.bin/", true, 404, "", "Not found"},
    };
    Runner runner;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        // A new store for each case, so the cases without an image do not see one loaded earlier.
        auto store = std::make_shared<RepeaterOtaServer>(true);
        if (c.loaded) runner.run(store->firmware()->replace(image_of(1000)));
        auto answer = runner.run(handle_ota_request(c.target, store));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.content_type, c.content_type);
        if (c.body.empty()) {
            EXPECT_EQ(Bytes(answer.payload().begin(), answer.payload().end()), image_of(1000).data);
            EXPECT_TRUE(log.contains("[OTA HTTP] Serving firmware v1.4.12 (1000 bytes)"));
        } else {
            EXPECT_EQ(text(Bytes(answer.payload().begin(), answer.payload().end())), c.body);
        }
        // The warning belongs to a request for the image with none loaded; a missing manifest
        // gives 404 without it.
        EXPECT_EQ(log.contains("[OTA HTTP] No firmware loaded"), c.body == "No firmware loaded");
    }
}

TEST(ChooseOtaHttpVictim, TheLeastUsefulHolderGivesWayEvenWhenEachHoldsOne) {
    using Clock = std::chrono::steady_clock;
    // Taken once and passed to the function too, so the ages in the table are exact however slowly
    // the test runs.
    const auto now = Clock::now();
    OtaHttpOptions options;
    // Two per address is the share, so a newcomer whose address already holds two is refused even
    // where an idle connection could be given up, as in the last case. With a grace of 2 s, a
    // connection idle for 3 s may be given up and one idle for 1 s may not.
    options.max_connections_per_address = 2;
    options.idle_grace = 2s;
    const auto at = [](std::string_view text) { return asio::ip::make_address(std::string(text)); };
    // A connection with a request in progress: it has an age but no idle time.
    const auto busy = [&](std::string_view address, int age_s, bool slow = false) {
        return OtaHttpHolder{at(address), now - std::chrono::seconds(age_s), std::nullopt, slow};
    };
    // Opened 100 s ago in each case, so the choice among idle connections turns on the idle time
    // alone.
    const auto idle = [&](std::string_view address, int idle_s) {
        return OtaHttpHolder{at(address), now - 100s, now - std::chrono::seconds(idle_s), false};
    };
    struct Case {
        std::string_view name;
        std::vector<OtaHttpHolder> holders;
        std::string_view newcomer;
        std::optional<std::size_t> victim;
        // Compared only when a victim is expected; cases that refuse the newcomer leave the
        // default.
        OtaHttpEviction reason = OtaHttpEviction::Idle;
    };
    const Case cases[] = {
        {"each holds one and keeps up: refused",
         {busy("10.0.0.1", 5), busy("10.0.0.2", 5), busy("10.0.0.3", 5)},
         "10.0.0.9",
         std::nullopt},
        {"each holds one, one slow",
         {busy("10.0.0.1", 5), busy("10.0.0.2", 5, true), busy("10.0.0.3", 5)},
         "10.0.0.9",
         1,
         OtaHttpEviction::Slow},
        {"idle past the grace goes before slow, longest idle first",
         {busy("10.0.0.1", 5, true), idle("10.0.0.2", 3), idle("10.0.0.3", 9)},
         "10.0.0.9",
         2,
         OtaHttpEviction::Idle},
        {"idle within the grace stays (a client about to ask)",
         {busy("10.0.0.1", 5), idle("10.0.0.2", 1)},
         "10.0.0.9",
         std::nullopt},
        {"of the slow, the address holding most, then the oldest",
         {busy("10.0.0.1", 9, true), busy("10.0.0.2", 3, true), busy("10.0.0.2", 4, true)},
         "10.0.0.9",
         2,
         OtaHttpEviction::Slow},
        {"over its share: the youngest of the address holding most",
         {busy("10.0.0.1", 9), busy("10.0.0.1", 2), busy("10.0.0.2", 5)},
         "10.0.0.9",
         1,
         OtaHttpEviction::OverShare},
        {"one more than the newcomer's is a fair share",
         {busy("10.0.0.1", 9), busy("10.0.0.1", 2), busy("10.0.0.2", 5)},
         "10.0.0.2",
         std::nullopt},
        {"the newcomer's address holds its share",
         {idle("10.0.0.1", 9), busy("10.0.0.2", 5), busy("10.0.0.2", 5)},
         "10.0.0.2",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = choose_ota_http_victim(c.holders, at(c.newcomer), now, options);
        // An ASSERT, because the lines below dereference both optionals and may do so only when
        // both hold a value.
        ASSERT_EQ(chosen.has_value(), c.victim.has_value());
        if (!chosen) continue;
        EXPECT_EQ(chosen->index, *c.victim);
        EXPECT_EQ(chosen->reason, c.reason);
    }
}

asio::awaitable<void> until_stopped(asio::awaitable<void> service, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    // Ends with whichever side finishes first and cancels the other, so one wrapper serves both a
    // server stopped by the test and one that gives up by itself.
    co_await (std::move(service) || token.wait());
}

// The server on 127.0.0.1 (the recorded adapter's address) and a port of the kernel's choice.
class OtaHttpServer : public ::testing::Test {
protected:
    ~OtaHttpServer() override {
        // Runs before the members are destroyed, so the server is asked to stop while the runner
        // that carries it still exists. Tests need no shutdown of their own.
        token_.cancel();
        if (server_.valid()) server_.wait_for(patience);
    }

    void start(OtaHttpOptions options = {}) {
        // Has to be in place before the server starts, since the bind address is looked up on the
        // way. The adapter's name here must match the one passed to the server.
        bin_.command("ip", "7: wlxtest    inet 127.0.0.1/8 scope host wlxtest\n");
        // Port 0 lets the kernel pick a free port, so tests running at the same time do not
        // collide. A port set by the caller is overwritten.
        options.port = 0;
        options.search_path = bin_.path().string();
        server_ = runner_.start(
            until_stopped(start_ota_http_server(store_, std::string("wlxtest"), options), token_));
        const std::string prefix = "[OTA HTTP] Serving firmware on http://127.0.0.1:";
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            for (const auto& m : log_.messages()) {
                // The log is where the chosen port is found. std::stoi stops at the first
                // character that is not a digit, so text after the port does not matter.
                if (m.starts_with(prefix)) port_ = std::stoi(m.substr(prefix.size()));
            }
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_NE(port_, 0);
    }

    // curl's status code and body for one request.
    std::pair<std::string, std::string> curl(std::vector<std::string> extra,
                                             const std::string& path) {
        // The process id in the name keeps test processes that run at the same time from
        // overwriting each other's body.
        auto body_file = fs::temp_directory_path() / fmt::format("vesk-ota-body-{}", ::getpid());
        std::vector<std::string> argv{
            "curl", "-s", "-o", body_file.string(), "-w", "%{http_code} %{content_type}"};
        // Extra options go before the URL. The body goes to the file, which leaves standard output
        // to the status and content type: "200 application/json", or "404 " with its trailing
        // space when there is no type.
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(fmt::format("http://127.0.0.1:{}{}", port_, path));
        auto ran = sys::run_process(argv, patience);
        if (!ran) throw std::runtime_error(ran.error().message());
        std::ifstream in(body_file, std::ios::binary);
        std::string body(std::istreambuf_iterator<char>(in), {});
        fs::remove(body_file);
        return {ran->stdout_text, body};
    }

    LogCapture log_;
    RecorderBin bin_;  // an `ip` that lists the adapter
    Runner runner_;
    core::CancellationToken token_;
    std::future<void> server_;
    int port_ = 0;
    std::shared_ptr<RepeaterOtaServer> store_ = std::make_shared<RepeaterOtaServer>(true);
};

TEST_F(OtaHttpServer, ServesTheImageAndManifestToCurl) {
    start();
    // The port is still 0 in this line, because it is logged before the kernel has assigned one.
    EXPECT_TRUE(log_.contains("[OTA HTTP] Binding to WiFi adapter wlxtest (127.0.0.1:0)"));
    // Asked before an image exists; after the replacement below the same running server serves it,
    // without a restart.
    EXPECT_EQ(curl({}, "/firmware.bin").first, "404 ");
    runner_.run(store_->firmware()->replace(image_of(1000)));  // read per request

    // Neither the method, the request body nor the query changes the answer: this POST gets the
    // image just as a GET would.
    auto [code, body] = curl({"-X", "POST", "-d", "x"}, "/firmware.bin?x=1");
    EXPECT_EQ(code, "200 application/octet-stream");
    EXPECT_EQ(Bytes(body.begin(), body.end()), image_of(1000).data);

    auto manifest = curl({}, "/manifest.json");
    EXPECT_EQ(manifest.first, "200 application/json");
    EXPECT_EQ(manifest.second, R"({"major":1,"minor":4,"patch":12,"size":1000,"sha256":")" +
                                   core::to_hex(image_of(0).sha256) + "\"}");
    EXPECT_EQ(curl({}, "/"), (std::pair<std::string, std::string>{"404 ", "Not found"}));
}

// A raw client of the server, from `source` (any address of 127.0.0.0/8).
tcp::socket client_of(asio::io_context& context, int port, const std::string& source = "127.0.0.1",
                      int receive_buffer = 0) {
    tcp::socket socket(context);
    socket.open(tcp::v4());
    // Set before connecting, because the receive window is settled during the handshake. A small
    // buffer makes a slow client hold the server up soon, instead of the kernel absorbing much of
    // the image.
    if (receive_buffer > 0)
        socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    // Linux accepts any 127.x.x.x address as a source, so one machine can appear as several hosts
    // to the limits kept per address.
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    return socket;
}

// Everything the server sends until it closes the connection.
std::string read_to_end(tcp::socket& socket) {
    std::string all;
    char chunk[65536];
    boost::system::error_code ec;
    for (;;) {
        auto n = socket.read_some(asio::buffer(chunk), ec);
        // Appended before the error is looked at, so bytes that arrive together with it are kept.
        // A clean close and a reset both count as the end.
        all.append(chunk, n);
        if (ec) return all;
    }
}

TEST_F(OtaHttpServer, ClosesIdleConnectionsAndThoseBeyondTheLimit) {
    OtaHttpOptions options;
    options.max_connections = 1;
    options.read_timeout = 200ms;
    start(options);

    asio::io_context context;
    tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port_));
    // Accepted in the order they came: the idle one holds the only slot.
    tcp::socket idle(context);
    idle.connect(server);

    tcp::socket refused(context);
    refused.connect(server);
    const std::string request = "GET /manifest.json HTTP/1.1\r\nHost: x\r\n\r\n";
    boost::system::error_code ec;
    // Takes its error as a value, because the server may refuse and close before the request is
    // written.
    asio::write(refused, asio::buffer(request), ec);
    const auto busy = read_to_end(refused);
    EXPECT_TRUE(busy.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << busy;
    EXPECT_NE(busy.find("Retry-After: 5\r\n"), std::string::npos) << busy;
    EXPECT_NE(busy.find("Connection: close\r\n"), std::string::npos) << busy;
    char byte;

    // The idle client is cut off after the read timeout, which frees the slot.
    const auto began = std::chrono::steady_clock::now();
    // The client sends nothing, so this read blocks until the server closes the connection, and an
    // error is the expected outcome. The 2 s bound leaves ample room above the timeout of 200 ms.
    idle.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
    // Gives the server a moment to release the slot after closing. No image is loaded, so 404
    // means the request was served, where a slot still held would give 503.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(curl({}, "/manifest.json").first, "404 ");
}

TEST_F(OtaHttpServer, AnswersHeadWithHeadersOnlyAndOversizedRequestsWithTheirStatus) {
    runner_.run(store_->firmware()->replace(image_of(1000)));
    start();
    asio::io_context context;
    auto socket = client_of(context, port_);
    // Pipelined: a body after the HEAD answer would be read as the next answer.
    asio::write(socket, asio::buffer(std::string("HEAD /firmware.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                                                 "GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Tells the server that no more requests follow, so it closes after both answers and
    // read_to_end() returns without waiting for a timeout.
    socket.shutdown(tcp::socket::shutdown_send);
    const auto answers = read_to_end(socket);
    const auto head_end = answers.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(answers.substr(0, head_end).find("Content-Length: 1000"), std::string::npos);
    // Skips the 4 characters of the blank line and compares the 22 of the next status line. Had
    // the HEAD answer carried a body, image bytes would stand here.
    EXPECT_EQ(answers.substr(head_end + 4, 22), "HTTP/1.1 404 Not Found");
    EXPECT_TRUE(answers.ends_with("\r\n\r\nNot found")) << answers;

    struct Case {
        std::string_view name;
        std::string request;
        std::string answer;
    };
    const auto post = [](std::size_t size) {
        return fmt::format("POST /manifest.json HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                           size) +
               std::string(size, 'b');
    };
    // The body limit is inclusive: 65536 bytes are accepted and 65537 are not. The image loaded
    // above is what makes the accepted request answer 200.
    const Case cases[] = {
        {"long head",
         "GET /manifest.json HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"body over 64 KiB", post(64 * 1024 + 1), "HTTP/1.1 413 Payload Too Large\r\n"},
        {"body of 64 KiB", post(64 * 1024), "HTTP/1.1 200 OK\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = client_of(context, port_);
        boost::system::error_code ec;
        // The error is ignored, since the server may answer and close before it has taken in an
        // oversized request; the answer is what counts.
        asio::write(client, asio::buffer(c.request), ec);
        client.shutdown(tcp::socket::shutdown_send, ec);
        const auto answer = read_to_end(client);
        EXPECT_TRUE(answer.starts_with(c.answer)) << answer;
    }
}

TEST_F(OtaHttpServer, OneHostGetsOnlyItsShareOfTheConnections) {
    OtaHttpOptions options;
    options.max_connections = 4;
    options.max_connections_per_address = 2;
    start(options);
    asio::io_context context;
    auto first = client_of(context, port_);
    auto second = client_of(context, port_);
    // Both held: an answer on each shows that the server has taken them.
    for (auto* socket : {&first, &second}) {
        // Without "Connection: close" these connections stay open after the answer and keep their
        // slots.
        asio::write(*socket, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
        std::string answer(200, '\0');
        auto n = socket->read_some(asio::buffer(answer));
        EXPECT_TRUE(answer.substr(0, n).starts_with("HTTP/1.1 404")) << answer;
    }
    auto third = client_of(context, port_);
    asio::write(third, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_TRUE(read_to_end(third).starts_with("HTTP/1.1 503 Service Unavailable\r\n"));

    auto elsewhere = client_of(context, port_, "127.0.0.2");
    asio::write(elsewhere, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    // Ends a connection that would otherwise be kept open for more requests, so the read below can
    // finish.
    elsewhere.shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(read_to_end(elsewhere).starts_with("HTTP/1.1 404"));
}

TEST_F(OtaHttpServer, ServesASlowReaderToTheEndAndCutsOffAStalledOne) {
    // At most 16384 bytes are taken per read, so 1,000,000 bytes need at least 62 reads, and 62
    // pauses of 40 ms make 2.48 s. That exceeds the write timeout of 2 s, so the test fails if the
    // limit is applied to the answer as a whole.
    const std::size_t size = 1'000'000;
    runner_.run(store_->firmware()->replace(image_of(size)));
    OtaHttpOptions options;
    options.max_connections_per_address = 1;
    options.write_timeout = 2s;
    options.write_slice = 16 * 1024;
    start(options);
    const std::string get = "GET /firmware.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::io_context context;

    // Takes 16 KiB every 40 ms: longer than the write limit in all, never stalled by it, even on a
    // loaded machine.
    auto slow = client_of(context, port_, "127.0.0.1", 8 * 1024);
    asio::write(slow, asio::buffer(get));
    std::string received;
    char chunk[16 * 1024];
    boost::system::error_code ec;
    const auto began = std::chrono::steady_clock::now();
    while (!ec) {
        auto n = slow.read_some(asio::buffer(chunk), ec);
        received.append(chunk, n);
        std::this_thread::sleep_for(40ms);
    }
    EXPECT_GT(std::chrono::steady_clock::now() - began, options.write_timeout);
    // The body starts after the 4 characters that end the headers.
    const auto body_at = received.find("\r\n\r\n") + 4;
    ASSERT_EQ(received.size() - body_at, size);
    EXPECT_EQ(Bytes(received.begin() + static_cast<std::ptrdiff_t>(body_at), received.end()),
              image_of(size).data);

    // Takes one byte, then nothing: cut off, which frees its address's only slot.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::optional<tcp::socket> stalled;
    while (!stalled && std::chrono::steady_clock::now() < deadline) {
        auto socket = client_of(context, port_, "127.0.0.1", 8 * 1024);
        asio::write(socket, asio::buffer(get), ec);
        // 503 while the slow one's slot is held.
        std::string status(12, '\0');
        asio::read(socket, asio::buffer(status), ec);
        // Kept only once its 200 has arrived. A refused socket is closed at the end of the pass
        // and a new one is tried.
        if (!ec && status == "HTTP/1.1 200") stalled.emplace(std::move(socket));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(stalled);
    bool served_again = false;
    while (!served_again && std::chrono::steady_clock::now() < deadline) {
        // A refused connection may end before the request is written: every step takes its
        // error as a value.
        auto next = client_of(context, port_);
        asio::write(next, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")), ec);
        next.shutdown(tcp::socket::shutdown_send, ec);
        // The address has a single slot and the stalled reader holds it, so a 404 in place of a
        // 503 proves that the reader was cut off.
        served_again = read_to_end(next).starts_with("HTTP/1.1 404");
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(served_again);
    // Bytes already in flight can still be read, so some of the image arrives, but it must fall
    // short of the whole.
    EXPECT_LT(read_to_end(*stalled).size(), size);
}

// Slow readers from an address each hold every slot; a reader from a fresh address is still
// served the whole image, and what gave way is said.
TEST_F(OtaHttpServer, SlowReadersFromManyAddressesGiveWayToAFreshOne) {
    // At about 20 KB/s a slow reader would need some 200 s for this image, far beyond the deadline
    // of 30 s, so no slot becomes free by a reader finishing.
    const std::size_t size = 4'000'000;
    runner_.run(store_->firmware()->replace(image_of(size)));
    OtaHttpOptions options;
    options.max_connections = 4;
    // Each slow address holds just one connection, so none is over its share; their low rate is
    // the one ground on which a reader can be given up.
    options.max_connections_per_address = 1;
    options.write_slice = 16 * 1024;
    options.min_rate = 1024 * 1024;
    options.rate_window = 500ms;
    start(options);
    const std::string get = "GET /firmware.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    asio::io_context context;

    // Each takes 1 KiB every 50 ms, about 20 KB/s, far below the minimum rate.
    std::atomic<bool> stop{false};
    std::atomic<int> cut_off{0};  // slow readers whose connection the server ended
    std::vector<std::jthread> slow;
    for (std::size_t i = 0; i < options.max_connections; ++i) {
        auto socket = client_of(context, port_, fmt::format("127.0.0.{}", i + 2), 8 * 1024);
        asio::write(socket, asio::buffer(get));
        slow.emplace_back([&stop, &cut_off, socket = std::move(socket)]() mutable {
            char chunk[1024];
            boost::system::error_code ec;
            while (!ec && !stop) {
                socket.read_some(asio::buffer(chunk), ec);
                std::this_thread::sleep_for(50ms);
            }
            // Tells the two ways out of the loop apart: a reader told to stop leaves with no error
            // and is not counted.
            if (ec) ++cut_off;
        });
    }

    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::string received;
    while (std::chrono::steady_clock::now() < deadline) {
        // A new connection for each try, as a refused one is closed. Tries are refused until a
        // slow reader has been measured as below the minimum rate.
        auto fresh = client_of(context, port_, "127.0.0.200");
        boost::system::error_code ec;
        asio::write(fresh, asio::buffer(get), ec);
        received = read_to_end(fresh);
        if (received.starts_with("HTTP/1.1 200")) break;
        EXPECT_TRUE(received.empty() || received.starts_with("HTTP/1.1 503")) << received;
        std::this_thread::sleep_for(20ms);
    }
    // What the evicted reader still had in flight reaches it, then the end.
    EXPECT_TRUE(vesk::testing::eventually([&] { return cut_off > 0; }));
    // Stopping and then clearing joins the threads, so the count is final when it is compared. It
    // must be exactly 1: one newcomer costs one reader its connection, and the other three keep
    // theirs.
    stop = true;
    slow.clear();
    EXPECT_EQ(cut_off, 1);
    ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received.substr(0, 200);
    const auto body_at = received.find("\r\n\r\n") + 4;
    ASSERT_EQ(received.size() - body_at, size);
    EXPECT_EQ(Bytes(received.begin() + static_cast<std::ptrdiff_t>(body_at), received.end()),
              image_of(size).data);
    EXPECT_TRUE(log_.contains("(below the minimum rate) to 127.0.0.200 (1 given up in all"));
}

TEST_F(OtaHttpServer, GivesUpWhenItCannotBind) {
    asio::io_context context;
    // Holds the port for the whole test, so the server's attempt to bind the same address and port
    // has to fail.
    tcp::acceptor taken(context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = taken.local_endpoint().port();
    bin_.command("ip", "7: wlxtest    inet 127.0.0.1/8 scope host wlxtest\n");
    OtaHttpOptions options;
    options.port = port;
    options.search_path = bin_.path().string();
    // Started by hand because start() chooses its own port and waits for the "Serving" line, which
    // does not come here.
    server_ = runner_.start(
        until_stopped(start_ota_http_server(store_, std::string("wlxtest"), options), token_));
    // The token has not been cancelled, so a finished future means the server returned by itself.
    ASSERT_EQ(server_.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(log_.contains(
        fmt::format("[OTA HTTP] Failed to bind 127.0.0.1:{} \u2014 Address already in use", port)));
    EXPECT_TRUE(log_.contains("[OTA HTTP] HTTP OTA disabled."));
}

}  // namespace
}  // namespace vesk::network
