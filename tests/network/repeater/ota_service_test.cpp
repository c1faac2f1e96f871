#include "network/repeater/ota_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "core/cancellation.h"
#include "core/runtime.h"
#include "mesh/reticulum_transport.h"
#include "rns/crypto.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using mesh::TransportError;
using testing::FakeTransport;
using testing::LogCapture;

constexpr auto patience = 5s;

FirmwareImage image_of(std::size_t size, std::uint8_t major = 1, std::uint8_t minor = 4,
                       std::uint16_t patch = 12) {
    FirmwareImage image;
    image.major = major;
    image.minor = minor;
    image.patch = patch;
    for (std::size_t i = 0; i < image.sha256.size(); ++i) {
        image.sha256[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    image.data.resize(size);
    for (std::size_t i = 0; i < size; ++i) image.data[i] = static_cast<std::uint8_t>(i * 7);
    return image;
}

using Runner = vesk::testing::BackgroundRunner;

asio::awaitable<void> until_stopped(asio::awaitable<void> service, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    co_await (std::move(service) || token.wait());
}

class OtaService : public ::testing::Test {
protected:
    // Claims the firmware destination's links up front (as the service's first accept will),
    // so that links pushed before the service asks already wait for it.
    OtaService() {
        runner_.run(
            core::with_timeout(1ms, transport_->accept_link(std::string(ota_destination_name))));
    }
    ~OtaService() override {
        token_.cancel();
        if (service_.valid()) service_.wait_for(patience);
    }

    void load(FirmwareImage image) { runner_.run(store_->firmware()->replace(std::move(image))); }

    void start(OtaServiceOptions options = {}) {
        service_ =
            runner_.start(until_stopped(start_ota_service(transport_, store_, options), token_));
        ASSERT_TRUE(runner_.run(transport_->wait_for_announces(1, patience)));
    }

    // A repeater opens a link to the firmware destination and sends `request`.
    void request(const std::string& link_id, Bytes request) {
        transport_->push_link({link_id, "incoming", std::string(ota_destination_name)});
        transport_->push_link_data(link_id, std::move(request));
    }

    bool closed(std::size_t count) {
        return runner_.run(transport_->wait_for_closed_links(count, patience));
    }

    std::vector<Bytes> sent_on(const std::string& link_id) const {
        std::vector<Bytes> out;
        for (const auto& sent : transport_->link_sends()) {
            if (sent.to == link_id) out.push_back(sent.data);
        }
        return out;
    }

    std::vector<std::string> progress_lines() const {
        std::vector<std::string> out;
        for (const auto& m : log_.messages()) {
            if (m.starts_with("[OTA Server] Sent chunk")) out.push_back(m);
        }
        return out;
    }

    LogCapture log_;
    Runner runner_;
    core::CancellationToken token_;
    std::future<void> service_;
    std::shared_ptr<RepeaterOtaServer> store_ = std::make_shared<RepeaterOtaServer>(true);
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST(FirmwareAnnounceData, IsTheVersionWithABigEndianPatch) {
    auto v1 = image_of(0, 1, 4, 12);
    auto v2 = image_of(0, 2, 0, 300);
    EXPECT_EQ(firmware_announce_data(&v1), (std::array<std::uint8_t, 4>{1, 4, 0x00, 0x0C}));
    EXPECT_EQ(firmware_announce_data(&v2), (std::array<std::uint8_t, 4>{2, 0, 0x01, 0x2C}));
    EXPECT_EQ(firmware_announce_data(nullptr), (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
}

TEST_F(OtaService, SendsSizeDigestAndChunksThenClosesTheLink) {
    struct Case {
        std::string_view name;
        std::size_t size;
        std::size_t mdu;
        std::vector<std::size_t> chunk_sizes;
        std::vector<std::string> progress;
    };
    std::vector<std::size_t> full(250, 480);
    const Case cases[] = {
        {"1000 bytes", 1000, 500, {480, 480, 40}, {"1/3 (480 bytes)", "3/3 (40 bytes)"}},
        {"250 full chunks",
         480 * 250,
         500,
         full,
         {"1/250 (480 bytes)", "101/250 (480 bytes)", "201/250 (480 bytes)",
          "250/250 (480 bytes)"}},
        {"empty image", 0, 500, {}, {}},
        {"small link MDU", 1000, 431, {431, 431, 138}, {"1/3 (431 bytes)", "3/3 (138 bytes)"}},
    };
    load(image_of(0));
    start();
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        load(image_of(c.size));
        transport_->set_link_mdu(c.mdu);
        const std::string link = fmt::format("{:032x}", ++served);
        request(link, {1});
        ASSERT_TRUE(closed(served));
        EXPECT_EQ(transport_->closed_links().back(), link);

        auto sent = sent_on(link);
        ASSERT_EQ(sent.size(), 2 + c.chunk_sizes.size());
        const auto size = static_cast<std::uint32_t>(c.size);
        EXPECT_EQ(
            sent[0],
            (Bytes{static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)}));
        const auto image = image_of(c.size);
        EXPECT_EQ(sent[1], Bytes(image.sha256.begin(), image.sha256.end()));
        Bytes joined;
        for (std::size_t i = 0; i < c.chunk_sizes.size(); ++i) {
            EXPECT_EQ(sent[2 + i].size(), c.chunk_sizes[i]) << "chunk " << i;
            joined.insert(joined.end(), sent[2 + i].begin(), sent[2 + i].end());
        }
        EXPECT_EQ(joined, image.data);

        std::vector<std::string> expected;
        for (const auto& p : c.progress) expected.push_back("[OTA Server] Sent chunk " + p);
        std::vector<std::string> progress;
        for (const auto& m : log.messages()) {
            if (m.starts_with("[OTA Server] Sent chunk")) progress.push_back(m);
        }
        EXPECT_EQ(progress, expected);
        EXPECT_TRUE(log.contains(
            fmt::format("[OTA Server] Serving firmware v1.4.12 ({} bytes) to {}", c.size, link)));
        EXPECT_TRUE(log.contains("[OTA Server] Firmware transfer complete"));
        EXPECT_TRUE(log.contains("[OTA Service] Firmware served to " + link));
    }
}

TEST_F(OtaService, RefusesBadRequestsAndAnEmptyStoreWithSilence) {
    start();
    EXPECT_EQ(transport_->announces().at(0).data, Bytes(4, 0));  // nothing loaded yet
    EXPECT_EQ(transport_->registrations().at(0).key, "vesk.ota.server");
    EXPECT_TRUE(log_.contains("[OTA Service] Registered destination: vesk.ota.server (" +
                              transport_->registrations().at(0).hash + ")"));

    request("00000000000000000000000000000001", {1, 0xFF});
    ASSERT_TRUE(closed(1));
    EXPECT_TRUE(log_.contains("[OTA Service] Firmware transfer failed: No firmware loaded"));

    load(image_of(10));
    request("00000000000000000000000000000002", {2});
    request("00000000000000000000000000000003", {});
    ASSERT_TRUE(closed(3));
    auto messages = log_.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "[OTA Service] Firmware transfer failed: Invalid OTA request"),
              2);
    EXPECT_TRUE(transport_->link_sends().empty());

    request("00000000000000000000000000000004", {1, 0xFF});  // trailing bytes are ignored
    ASSERT_TRUE(closed(4));
    EXPECT_EQ(sent_on("00000000000000000000000000000004").size(), 3u);
    EXPECT_TRUE(
        log_.contains("[OTA Service] Repeater connected: link="
                      "00000000000000000000000000000004, remote=incoming"));
}

TEST_F(OtaService, IdleLinksNeitherHoldTransferSlotsNorKeepARepeaterOut) {
    OtaServiceOptions options;
    options.request_timeout = 1s;  // the limit under test
    options.max_waiting = 2;
    options.max_transfers = 1;
    load(image_of(10));
    start(options);
    // Three links that never ask: the oldest gives way to the third at once.
    for (const char* id : {"00000000000000000000000000000001", "00000000000000000000000000000002",
                           "00000000000000000000000000000003"}) {
        transport_->push_link({id, "incoming", std::string(ota_destination_name)});
    }
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(transport_->closed_links().at(0), "00000000000000000000000000000001");
    EXPECT_TRUE(
        log_.contains("[OTA Service] Link 00000000000000000000000000000001 gave way: 2 links "
                      "already wait for their request (1 given way so far, 0 lines held back)"));
    EXPECT_TRUE(log_.contains(
        "[OTA Service] Firmware transfer failed: Gave way to a newer link before asking"));
    // A repeater that asks is served beside them, though idle links fill the transfer cap
    // many times over; the one it pushed out is the oldest.
    request("00000000000000000000000000000004", {1});
    ASSERT_TRUE(closed(3));
    EXPECT_TRUE(log_.contains("[OTA Service] Firmware served to 00000000000000000000000000000004"));
    const auto first_three = transport_->closed_links();
    EXPECT_EQ(
        std::count(first_three.begin(), first_three.end(), "00000000000000000000000000000002"), 1);
    // The last idle one is given up on when its time to ask has passed.
    ASSERT_TRUE(closed(4));
    EXPECT_EQ(transport_->closed_links().at(3), "00000000000000000000000000000003");
    EXPECT_TRUE(log_.contains("[OTA Service] Firmware transfer failed: No OTA request in time"));
}

// Link 1 takes the only transfer slot and its bytes never leave the node; link 2 asks then.
class OtaServiceWithOneSlot : public OtaService {
protected:
    static constexpr const char* first = "00000000000000000000000000000001";
    static constexpr const char* second = "00000000000000000000000000000002";

    void start_held_transfer(OtaServiceOptions options) {
        options.max_transfers = 1;
        load(image_of(1000));
        transport_->set_link_mdu(500);
        transport_->hold_delivery();
        start(options);
        request(first, {1});
        // Size, digest and three chunks handed to the transport, which holds them.
        ASSERT_TRUE(runner_.run(transport_->wait_for_link_sends(5, patience)));
        request(second, {1});
    }
};

TEST_F(OtaServiceWithOneSlot, ASlowTransferGivesItsSlotToAWaitingRepeater) {
    OtaServiceOptions options;
    options.slow_window = 200ms;
    options.min_transfer_rate = 1000;
    start_held_transfer(options);
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(transport_->closed_links().at(0), first);
    EXPECT_TRUE(
        log_.contains("[OTA Service] Firmware transfer failed: Gave way to a waiting repeater: "
                      "slower than 1000 bytes/s for 200 ms"));
    EXPECT_TRUE(log_.contains(std::string("[OTA Service] Transfer on link ") + first +
                              " gave way to a waiting repeater: slower than 1000 bytes/s (1 given "
                              "way so far, 0 lines held back)"));
    ASSERT_TRUE(runner_.run(transport_->wait_for_link_sends(10, patience)));
    transport_->let_out(second, transport_->bytes_taken(second));
    ASSERT_TRUE(closed(2));
    EXPECT_TRUE(log_.contains(std::string("[OTA Service] Firmware served to ") + second));
}

TEST_F(OtaServiceWithOneSlot, WithNoSlowTransferAWaitingRepeaterIsRefusedInTime) {
    OtaServiceOptions options;
    options.min_transfer_rate = 0;  // nothing is ever too slow
    options.slot_wait = 200ms;      // the limit under test
    start_held_transfer(options);
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(transport_->closed_links().at(0), second);
    EXPECT_TRUE(log_.contains(std::string("[OTA Service] Refused link ") + second +
                              ": 1 transfers already running (0 more refused before)"));
    transport_->let_out(first, transport_->bytes_taken(first));
    ASSERT_TRUE(closed(2));
    EXPECT_TRUE(log_.contains(std::string("[OTA Service] Firmware served to ") + first));
}

// Slow readers that never let their bytes out hold their transfers for good: one peer or one
// network gets only its share, the rest of them are refused at once, and a repeater from
// elsewhere is served beside them.
TEST_F(OtaService, SlowReadersOfOnePeerHoldOnlyTheirShareAndAnotherRepeaterIsServed) {
    struct Case {
        std::string_view name;
        std::vector<std::string> readers;
        std::size_t refused;
        std::string share;  // as the refusal names it
    };
    const Case cases[] = {
        {"four from one address",
         {"192.0.2.7", "192.0.2.7", "192.0.2.7", "192.0.2.7"},
         2,
         "192.0.2.7 runs 2 of the 4 transfers already"},
        {"four from one /24",
         {"192.0.2.7", "192.0.2.8", "192.0.2.9", "192.0.2.10"},
         1,
         "192.0.2.0 runs 3 of the 4 transfers already"},
    };
    OtaServiceOptions options;
    options.min_transfer_rate = 0;  // no transfer ever gives way: only the shares leave room
    options.slot_wait = 1h;
    load(image_of(1000));
    transport_->set_link_mdu(500);
    transport_->hold_delivery();
    start(options);
    std::size_t links = 0;
    std::size_t closed_so_far = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> readers;
        for (const auto& remote : c.readers) {
            readers.push_back(fmt::format("{:032x}", ++links));
            transport_->push_link({readers.back(), remote, std::string(ota_destination_name)});
            transport_->push_link_data(readers.back(), {1});
        }
        closed_so_far += c.refused;
        ASSERT_TRUE(closed(closed_so_far));
        auto messages = log_.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) {
                                    return m.starts_with("[OTA Service] Refused link ") &&
                                           m.find(c.share) != std::string::npos;
                                }),
                  static_cast<long>(c.refused));

        const std::string elsewhere = fmt::format("{:032x}", ++links);
        transport_->push_link({elsewhere, "198.51.100.9", std::string(ota_destination_name)});
        transport_->push_link_data(elsewhere, {1});
        // Size, digest and three chunks each, for the running readers and the newcomer.
        auto all_sent = [&] {
            std::size_t done = sent_on(elsewhere).size() == 5;
            for (const auto& reader : readers) done += sent_on(reader).size() == 5;
            return done == readers.size() - c.refused + 1;
        };
        ASSERT_TRUE(vesk::testing::eventually(all_sent));
        transport_->let_out(elsewhere, transport_->bytes_taken(elsewhere));
        ASSERT_TRUE(closed(++closed_so_far));
        EXPECT_EQ(transport_->closed_links().back(), elsewhere);
        EXPECT_TRUE(log_.contains("[OTA Service] Firmware served to " + elsewhere));
        // The readers' transfers end; the next case starts with every place free.
        for (const auto& reader : readers) {
            transport_->let_out(reader, transport_->bytes_taken(reader));
        }
        closed_so_far += readers.size() - c.refused;
        ASSERT_TRUE(closed(closed_so_far));
    }
}

// Links that never ask, reopened as soon as they are closed: the peer churns only its own
// waiting places, another peer's link waits on and is served, and the log stays bounded.
TEST_F(OtaService, IdleLinksOfOnePeerChurnOnlyTheirOwnPlacesAndWriteABoundedLog) {
    OtaServiceOptions options;
    options.request_timeout = 1h;
    // One interval of the lines' limits, however long the run takes.
    options.log_clock = [] { return std::chrono::steady_clock::time_point{}; };
    load(image_of(10));
    start(options);
    const std::string patient = fmt::format("{:032x}", 1);
    transport_->push_link({patient, "198.51.100.9", std::string(ota_destination_name)});
    constexpr std::size_t idle_links = 400;
    for (std::size_t i = 0; i < idle_links; ++i) {
        transport_->push_link(
            {fmt::format("{:032x}", i + 2), "192.0.2.7", std::string(ota_destination_name)});
    }
    // All but the address's four waiting places were given up.
    ASSERT_TRUE(closed(idle_links - options.max_waiting_per_address));
    transport_->push_link_data(patient, {1});
    ASSERT_TRUE(closed(idle_links - options.max_waiting_per_address + 1));
    EXPECT_EQ(transport_->closed_links().back(), patient);
    EXPECT_TRUE(log_.contains("[OTA Service] Firmware served to " + patient));
    auto messages = log_.messages();
    const auto lines = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("[OTA Service] ") || m.starts_with("[OTA Server] ");
    });
    // A few lines of each kind, whatever the number of links.
    EXPECT_LT(lines, static_cast<long>(idle_links / 8)) << lines << " lines";
    EXPECT_TRUE(log_.contains(
        "[OTA Service] Firmware transfer failed: Gave way to a newer link before asking"));
}

TEST_F(OtaService, AFailedSendOrAnEarlyCloseIsAFailureNeverServed) {
    struct Case {
        std::string_view name;
        FakeTransport::Call call;
        std::size_t nth;  // of that call within the transfer
        TransportError error;
        std::size_t sends;  // link sends tried, the failed one included
        std::string failure;
    };
    const auto gone = TransportError::link_failed("peer gone");
    const auto full = TransportError::other("Link 1: no interface took the packet");
    const Case cases[] = {
        {"the link fails under chunk 1", FakeTransport::Call::LinkSend, 4, gone, 4,
         "Failed to send chunk 1: Link failed: peer gone"},
        {"no room for the size", FakeTransport::Call::LinkSend, 1, full, 1,
         "Failed to send size: Transport error: Link 1: no interface took the packet"},
        // Sizing the chunks asks once; the second question comes after the last chunk.
        {"the link closed before the end", FakeTransport::Call::LinkMdu, 2, gone, 5,
         "Link closed before the transfer was complete: Link failed: peer gone"},
    };
    load(image_of(1000));
    transport_->set_link_mdu(500);
    start();
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::size_t sends_before = transport_->link_sends().size();
        transport_->fail_nth(c.call, c.nth, c.error);
        const std::string link = fmt::format("{:032x}", ++served);
        request(link, {1});
        ASSERT_TRUE(closed(served));
        EXPECT_TRUE(log.contains("[OTA Service] Firmware transfer failed: " + c.failure));
        EXPECT_EQ(transport_->link_sends().size() - sends_before, c.sends);
        EXPECT_FALSE(log.contains("[OTA Server] Firmware transfer complete"));
        EXPECT_FALSE(log.contains("[OTA Service] Firmware served to"));
    }
}

TEST_F(OtaService, ServedOnlyOnceEveryByteLeftTheNode) {
    enum class Then { AllLeave, LinkEnds };
    struct Case {
        std::string_view name;
        Then then;
        std::string failure;  // empty: served
    };
    const Case cases[] = {
        {"every byte leaves", Then::AllLeave, ""},
        {"the reader paused past the pause and its side closed the link", Then::LinkEnds,
         "Link closed before the transfer was complete: Link failed: link closed"},
    };
    load(image_of(1000));
    transport_->set_link_mdu(500);
    transport_->hold_delivery();
    start();
    std::size_t served = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const std::string link = fmt::format("{:032x}", ++served);
        const std::size_t sends_before = transport_->link_sends().size();
        request(link, {1});
        // Size, digest and three chunks were handed to the transport, which holds them.
        ASSERT_TRUE(runner_.run(transport_->wait_for_link_sends(sends_before + 5, patience)));
        EXPECT_FALSE(log.contains("[OTA Server] Firmware transfer complete"));
        if (c.then == Then::AllLeave) transport_->let_out(link, transport_->bytes_taken(link));
        if (c.then == Then::LinkEnds) transport_->end_link(link);
        ASSERT_TRUE(closed(served));
        if (c.failure.empty()) {
            EXPECT_TRUE(log.contains("[OTA Server] Firmware transfer complete"));
            EXPECT_TRUE(log.contains("[OTA Service] Firmware served to " + link));
        } else {
            EXPECT_TRUE(log.contains("[OTA Service] Firmware transfer failed: " + c.failure));
            EXPECT_FALSE(log.contains("[OTA Server] Firmware transfer complete"));
            EXPECT_FALSE(log.contains("[OTA Service] Firmware served to"));
        }
    }
}

TEST_F(OtaService, AnImageThatDoesNotLeaveWithinTheTransferTimeFails) {
    load(image_of(1000));
    transport_->hold_delivery();
    start({.max_transfer_time = 300ms});  // the limit under test
    request("00000000000000000000000000000001", {1});
    ASSERT_TRUE(closed(1));
    EXPECT_TRUE(log_.contains(
        "[OTA Service] Firmware transfer failed: Transfer not complete within the transfer time"));
    EXPECT_FALSE(log_.contains("[OTA Service] Firmware served to"));
}

TEST_F(OtaService, TakesOnlyLinksOpenedToItsDestination) {
    load(image_of(10));
    start();
    transport_->push_link(
        {"00000000000000000000000000000009", "incoming", "vesk.gateway.internet"});
    transport_->push_link_data("00000000000000000000000000000009", {1});
    request("00000000000000000000000000000001", {1});
    ASSERT_TRUE(closed(1));
    EXPECT_EQ(transport_->closed_links(),
              std::vector<std::string>{"00000000000000000000000000000001"});
    EXPECT_TRUE(sent_on("00000000000000000000000000000009").empty());
}

TEST_F(OtaService, RetriesAcceptAndReannouncesTheCurrentVersion) {
    transport_->fail_next(FakeTransport::Call::AcceptLink, TransportError::other("busy"));
    transport_->fail_nth(FakeTransport::Call::Announce, 2, TransportError::other("no path"));
    start({.reannounce_interval = 5ms, .accept_retry = 1ms});
    load(image_of(10, 2, 0, 300));
    ASSERT_TRUE(runner_.run(transport_->wait_for_announces(4, patience)));
    EXPECT_TRUE(log_.contains(
        "[OTA Service] Accept link failed: Transport error: busy. Retrying in 5s..."));
    EXPECT_TRUE(log_.contains("[OTA Service] Failed to re-announce: Transport error: no path"));
    EXPECT_EQ(transport_->announces().back().data, (Bytes{2, 0, 0x01, 0x2C}));

    request("00000000000000000000000000000001", {1});  // accepting again after the failure
    ASSERT_TRUE(closed(1));
}

TEST_F(OtaService, EndsWhenItsDestinationCannotBeRegistered) {
    transport_->fail_next(FakeTransport::Call::RegisterDestination,
                          TransportError::other("stack down"));
    service_ = runner_.start(until_stopped(start_ota_service(transport_, store_), token_));
    ASSERT_EQ(service_.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(
        log_.contains("[OTA Service] Failed to register destination: Transport error: stack down"));
    EXPECT_TRUE(transport_->announces().empty());
    EXPECT_FALSE(log_.contains("[OTA Service] Waiting for repeater firmware requests..."));
}

// ---- Over two Reticulum transports on loopback TCP ----

template <typename T>
T run_on(core::Runtime& runtime, asio::awaitable<T> task,
         std::chrono::steady_clock::duration limit = 60s) {
    auto future = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) {
        throw std::runtime_error("task did not finish in time");
    }
    return future.get();
}

struct Received {
    std::string link_id;
    std::uint32_t announced_size = 0;
    Bytes digest;
    Bytes image;
    std::string ended;  // why the reader stopped
};

// What a reader got, for the report of a run whose node side did not finish.
std::string account_of(const Received& got) {
    return fmt::format("link '{}', announced size {}, digest of {} bytes, {} image bytes; {}",
                       got.link_id, got.announced_size, got.digest.size(), got.image.size(),
                       got.ended);
}

// A repeater: opens a link to the firmware destination, asks for the image once the link is
// up, waits `pause` before reading (a negative pause: until its own transport gave the unread
// link up), then reads until the announced size is in and the node
// closed the link, the link ends, or nothing more comes for 20 s.
asio::awaitable<Received> fetch(std::shared_ptr<mesh::ReticulumTransport> repeater,
                                std::string destination, std::chrono::milliseconds pause) {
    Received got;
    auto opened = co_await repeater->open_link(destination);
    if (!opened) {
        got.ended = "open_link failed: " + opened.error().message();
        co_return got;
    }
    got.link_id = opened->link_id;
    auto up = co_await repeater->await_link_established(got.link_id, 20s);
    if (!up) {
        got.ended = "link not established: " + up.error().message();
        co_return got;
    }
    const Bytes ask{1};
    auto asked = co_await repeater->link_send(got.link_id, ask);
    if (!asked) {
        got.ended = "request not sent: " + asked.error().message();
        co_return got;
    }
    if (pause >= 0ms) {
        co_await core::sleep_for(pause);  // the reader under test is one that stops for a while
    } else {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            auto standing = co_await repeater->await_link_established(got.link_id, 0s);
            if (!standing || std::chrono::steady_clock::now() > limit) break;
            co_await core::sleep_for(20ms);
        }
    }
    got.ended = "read the announced size";
    for (std::size_t blocks = 0;; ++blocks) {
        auto block = co_await core::with_timeout(20s, repeater->link_receive(got.link_id));
        if (!block) {
            got.ended = fmt::format("nothing for 20 s after {} blocks", blocks);
            break;
        }
        if (!*block) {
            got.ended =
                fmt::format("link ended after {} blocks: {}", blocks, block->error().message());
            break;
        }
        const Bytes& b = **block;
        if (blocks == 0) {
            if (b.size() != 4) {
                got.ended = fmt::format("a first block of {} bytes", b.size());
                break;
            }
            got.announced_size = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                 (std::uint32_t{b[2]} << 8) | b[3];
        } else if (blocks == 1) {
            got.digest = b;
        } else {
            got.image.insert(got.image.end(), b.begin(), b.end());
        }
        if (blocks >= 1 && got.image.size() >= got.announced_size) {
            // As a repeater does: the node closes the link once it knows the image left it.
            auto end = co_await core::with_timeout(30s, repeater->link_receive(got.link_id));
            if (!end) {
                got.ended = "the link still stood 30 s after the whole image";
            } else if (*end) {
                got.ended = fmt::format("{} bytes more after the whole image", (*end)->size());
            } else {
                got.ended = "the node closed the link after the whole image";
            }
            break;
        }
    }
    auto closed = co_await repeater->close_link(got.link_id);
    (void)closed;
    co_return got;
}

// The node's side: the service's own accept and per-link steps for one link, without its
// endless re-announce task; ends early when `give_up` is cancelled.
asio::awaitable<void> serve_one_link(std::shared_ptr<mesh::ReticulumTransport> transport,
                                     std::shared_ptr<RepeaterOtaServer> firmware,
                                     core::CancellationToken give_up) {
    using namespace asio::experimental::awaitable_operators;
    auto accepting = transport->accept_link(std::string(ota_destination_name));
    auto accepted = co_await (std::move(accepting) || give_up.wait());
    if (accepted.index() != 0 || !std::get<0>(accepted)) co_return;
    const std::string link_id = std::get<0>(accepted)->link_id;
    auto serving = serve_repeater_link(link_id, transport, firmware);
    co_await (std::move(serving) || give_up.wait());
}

// Claims the node's accept route of the firmware destination and ends once given up: an
// inbound link that comes while no service accepts there is refused, and the route stays.
asio::awaitable<void> claim_accept_route(std::shared_ptr<mesh::ReticulumTransport> transport,
                                         core::CancellationToken give_up) {
    using namespace asio::experimental::awaitable_operators;
    auto accepted =
        co_await (transport->accept_link(std::string(ota_destination_name)) || give_up.wait());
    (void)accepted;  // nobody opens a link before the claim ends
}

constexpr std::size_t repeater_channel_bytes = 64 * 1024;

// The firmware node and a repeater on transports of their own over loopback TCP, the repeater
// either connected to the node or to a hub in between that routes for both.
struct FirmwareMesh {
    std::shared_ptr<mesh::ReticulumTransport> node;
    std::shared_ptr<mesh::ReticulumTransport> hub;
    std::shared_ptr<mesh::ReticulumTransport> repeater;
};

FirmwareMesh firmware_mesh(core::Runtime& runtime, const std::filesystem::path& dir,
                           bool through_hub) {
    auto config = [&](std::string name, std::vector<std::string> clients,
                      std::optional<std::string> server) {
        mesh::ReticulumConfig c;
        c.transport_name = "TestVesk";
        c.tcp_clients = std::move(clients);
        c.tcp_server = std::move(server);
        c.identity_path = dir / name / "reticulum_identity.hex";
        return c;
    };
    auto create = [&](mesh::ReticulumConfig c, mesh::ReticulumLimits limits = {}) {
        return run_on(runtime,
                      mesh::ReticulumTransport::create(std::move(c), runtime.executor(), limits));
    };
    // A small channel on the reading side: a few hundred KiB of image already need flow
    // control, and a sanitizer build on a loaded machine moves them in seconds.
    mesh::ReticulumLimits reader;
    reader.link_channel_bytes = repeater_channel_bytes;
    auto at = [](const std::shared_ptr<mesh::ReticulumTransport>& t) {
        return std::vector<std::string>{"127.0.0.1:" + std::to_string(*t->tcp_server_port())};
    };
    FirmwareMesh nodes;
    nodes.node = create(config("node", {}, "127.0.0.1:0"));
    if (through_hub) {
        nodes.hub = create(config("hub", at(nodes.node), "127.0.0.1:0"));
        nodes.repeater = create(config("repeater", at(nodes.hub), std::nullopt), reader);
    } else {
        nodes.repeater = create(config("repeater", at(nodes.node), std::nullopt), reader);
    }
    return nodes;
}

// Until the reader's own transport gave its unread link up.
constexpr auto until_given_up = std::chrono::milliseconds(-1);

TEST(OtaServiceOverReticulum, EveryRepeaterThatKeepsReadingGetsTheWholeImageAndNoOtherIsServed) {
    const auto dir =
        std::filesystem::temp_directory_path() / fmt::format("vesk-ota-rns-{}", ::getpid());
    std::filesystem::remove_all(dir);
    core::Runtime runtime{2};

    // Far more than the receiving link's channel holds, so that only flow control brings it in.
    FirmwareImage image = image_of(12 * repeater_channel_bytes + 1234);
    for (std::size_t i = 0; i < image.data.size(); ++i) {
        image.data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 11));
    }
    image.sha256 = rns::crypto::sha256(image.data);
    const Bytes expected_digest(image.sha256.begin(), image.sha256.end());
    const std::size_t expected_size = image.data.size();
    auto store = std::make_shared<RepeaterOtaServer>(true);
    run_on(runtime, store->firmware()->replace(std::move(image)));

    for (const bool through_hub : {false, true}) {
        SCOPED_TRACE(through_hub ? "through a hub" : "direct");
        auto nodes = firmware_mesh(runtime, dir / (through_hub ? "hub" : "direct"), through_hub);
        // The service's own accept and per-link steps, without its endless re-announce task.
        auto registered = run_on(runtime, nodes.node->register_destination(ota_destination_name));
        ASSERT_TRUE(registered);
        const std::string destination = registered->hash;
        // The node accepts there before the repeater can learn where: once the claim ended,
        // both its branches ran, so the route stands before any link is opened.
        core::CancellationToken claimed;
        auto claim = asio::co_spawn(runtime.executor(), claim_accept_route(nodes.node, claimed),
                                    asio::use_future);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!nodes.repeater->knows_destination(destination) &&
               std::chrono::steady_clock::now() < deadline) {
            auto announced =
                run_on(runtime, nodes.node->announce(registered->key, Bytes{1, 4, 0, 12}));
            (void)announced;  // fails until the TCP links are up
            std::this_thread::sleep_for(50ms);
        }
        claimed.cancel();
        claim.wait();
        ASSERT_TRUE(nodes.repeater->knows_destination(destination));

        // The pause stays well inside the stack's read pause, after which a reader that makes no
        // room is given up, however slowly a loaded machine runs the reader.
        for (const auto pause : {0ms, 2000ms, until_given_up}) {
            SCOPED_TRACE(fmt::format("reader pausing {} ms", pause.count()));
            LogCapture log;
            core::CancellationToken give_up;
            auto server = asio::co_spawn(
                runtime.executor(), serve_one_link(nodes.node, store, give_up), asio::use_future);
            // The reader gives up by itself after 20 s without a block: only that bounds it.
            auto got = run_on(runtime, fetch(nodes.repeater, destination, pause), 600s);
            // What the reader got comes first: when the node side does not finish, it says why.
            SCOPED_TRACE(account_of(got));
            const bool finished = server.wait_for(60s) == std::future_status::ready;
            give_up.cancel();
            server.wait();
            ASSERT_TRUE(finished) << "the node side did not finish";
            ASSERT_FALSE(got.link_id.empty());
            if (pause == until_given_up) {
                // Success only for what the node knows was read; what was queued for the
                // reader before the end stays readable.
                EXPECT_FALSE(log.contains("[OTA Service] Firmware served to "));
                EXPECT_TRUE(log.contains("[OTA Service] Firmware transfer failed: "));
                EXPECT_THAT(got.ended, ::testing::StartsWith("link ended after "));
                EXPECT_GT(got.image.size(), 0u);
                EXPECT_LT(got.image.size(), expected_size);
                continue;
            }
            EXPECT_TRUE(log.contains("[OTA Service] Firmware served to " + got.link_id));
            EXPECT_FALSE(log.contains("[OTA Service] Firmware transfer failed: "));
            EXPECT_EQ(got.ended, "the node closed the link after the whole image");
            EXPECT_EQ(got.announced_size, expected_size);
            EXPECT_EQ(got.digest, expected_digest);
            ASSERT_EQ(got.image.size(), expected_size);
            const auto digest = rns::crypto::sha256(got.image);
            EXPECT_EQ(Bytes(digest.begin(), digest.end()), expected_digest);
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk::network
