/*
 * Runs the BLE bridge against a scripted board, first through in-memory fakes of the Bluetooth
 * interfaces and then through a mock BlueZ process on a private bus. The fixture starts the
 * scanner on a background runner, and the tests watch it through log lines, the fake transport's
 * interfaces and the calls a board has recorded. Bytes go from notify() through the board's queue
 * and stream to the transport's received packets, and from an interface's send_raw() back to the
 * board as a write. Cancelling the token ends the scanner, while a relay ends with its stream.
 */
#include "network/repeater/ble_repeater.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/bounded_queue.h"
#include "core/cancellation.h"
#include "mesh/interface_manager.h"
#include "support/background_runner.h"
#include "support/eventually.h"
#include "support/fake_transport.h"
#include "support/log_capture.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeTransport;
using testing::LogCapture;

// Generous: the limits only bound a failing run, and a loaded machine is slow.
constexpr auto patience = 30s;
const std::string service_uuid(repeater_service_uuid);
const std::string tx_uuid(repeater_tx_uuid);
const std::string rx_uuid(repeater_rx_uuid);

class FakeStream final : public BleNotificationStream {
public:
    // Shares the queue, not the peripheral: when lose() gives the board a new queue, a stream
    // already handed out stays on the old, closed one and cannot pick up values meant for the next
    // connection.
    explicit FakeStream(std::shared_ptr<core::BoundedQueue<BleNotification>> queue)
        : queue_(std::move(queue)) {}
    asio::awaitable<std::optional<BleNotification>> next() override {
        // Suspends until a value arrives or the queue is closed; closing the queue is how a stream
        // ends here.
        auto item = co_await queue_->receive();
        co_return item;
    }

private:
    std::shared_ptr<core::BoundedQueue<BleNotification>> queue_;
};

// A board as the central sees it; each step can be made to fail. Thread-safe.
class FakePeripheral final : public BlePeripheral {
public:
    // The defaults describe a board that the bridge accepts and connects, so a test names just
    // what differs. Tests use designated initializers, which C++ requires in declaration order, so
    // moving a field breaks them.
    struct Setup {
        std::string id = "hci0/dev_AA_BB_CC_DD_EE_01";
        std::optional<std::string> name = std::string("VeskRep");
        std::vector<std::string> services{service_uuid};
        // False makes properties() succeed with an empty optional, which is a different case from
        // fail = "properties", where the call itself returns an error.
        bool known = true;  // properties known at all
        std::vector<std::string> characteristics{tx_uuid, rx_uuid};
        // Compared with the step names as plain text; an empty string matches none of them, so
        // nothing fails.
        std::string fail;  // the step that fails: "connect", "discover", "subscribe", ...
    };

    explicit FakePeripheral(Setup setup) : setup_(std::move(setup)) { reset_stream(); }

    std::string id() const override { return setup_.id; }
    asio::awaitable<Result<std::optional<BleProperties>, std::string>> properties() override {
        if (setup_.fail == "properties") co_return unexpected(std::string("gone"));
        if (!setup_.known) co_return std::optional<BleProperties>();
        co_return std::optional<BleProperties>(BleProperties{setup_.name, setup_.services});
    }
    asio::awaitable<Result<void, std::string>> connect() override {
        co_return step("connect", "le-connection-abort-by-local");
    }
    asio::awaitable<Result<void, std::string>> discover_services() override {
        co_return step("discover", "services not resolved in time");
    }
    asio::awaitable<Result<std::vector<BleCharacteristic>, std::string>> characteristics()
        override {
        std::vector<BleCharacteristic> out;
        // The handle differs from the UUID on purpose: a write recorded under "handle:" plus the
        // RX UUID shows that the bridge passed back the characteristic it was given here.
        for (const auto& uuid : setup_.characteristics) out.push_back({uuid, "handle:" + uuid});
        co_return out;
    }
    asio::awaitable<Result<void, std::string>> subscribe(const BleCharacteristic& c) override {
        {
            // The inner block releases the mutex before step() locks it again; the mutex is not
            // recursive, so holding it across that call would deadlock. The UUID is recorded even
            // when the subscription then fails.
            std::scoped_lock lock(mutex_);
            subscribed_.push_back(c.uuid);
        }
        co_return step("subscribe", "Not permitted");
    }
    asio::awaitable<Result<std::unique_ptr<BleNotificationStream>, std::string>> notifications()
        override {
        if (setup_.fail == "notifications") co_return unexpected(std::string("no stream"));
        // Locked because lose() may swap the queue at the same moment. The stream gets whichever
        // queue is current, and values notified before this call are still waiting in it.
        std::scoped_lock lock(mutex_);
        co_return std::unique_ptr<BleNotificationStream>(new FakeStream(queue_));
    }
    asio::awaitable<Result<void, std::string>> write_without_response(const BleCharacteristic& c,
                                                                      ByteView value) override {
        std::scoped_lock lock(mutex_);
        // Tested before recording, so a failed write leaves writes() unchanged.
        if (setup_.fail == "write") co_return unexpected(std::string("Not connected"));
        // The bytes are copied out of the view, since the caller's buffer need not outlive the
        // call.
        writes_.push_back({c.handle, Bytes(value.begin(), value.end())});
        co_return Result<void, std::string>{};
    }
    asio::awaitable<Result<void, std::string>> disconnect() override {
        co_return step("disconnect", "Not connected");
    }

    // --- test side ---
    void notify(std::string uuid, Bytes value) {
        std::scoped_lock lock(mutex_);
        // Does not wait for room: with 64 values unread the next one throws, so a test fails
        // loudly instead of losing a notification.
        if (queue_->try_send({std::move(uuid), std::move(value)}) != core::TrySend::Sent) {
            throw std::logic_error("notification queue full");
        }
    }
    // Out of range: the stream ends; a new one serves the next connection.
    void lose() {
        std::scoped_lock lock(mutex_);
        // Close and replacement happen under one lock, so a connection takes either the old queue,
        // whose end it will see, or the new open one. A relay that takes its stream just after
        // this call therefore waits on an open queue and needs another lose() to end.
        queue_->close();
        queue_ = std::make_shared<core::BoundedQueue<BleNotification>>(64);
    }
    // Counts the steps that go through step(): "connect", "discover", "subscribe" and
    // "disconnect". Other calls are not recorded, so asking for "properties" or "write" gives 0.
    std::size_t count(const std::string& call) const {
        std::scoped_lock lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), call));
    }
    std::vector<std::pair<std::string, Bytes>> writes() const {
        std::scoped_lock lock(mutex_);
        return writes_;
    }
    std::vector<std::string> subscribed() const {
        std::scoped_lock lock(mutex_);
        return subscribed_;
    }

private:
    Result<void, std::string> step(const std::string& name, const std::string& error) {
        std::scoped_lock lock(mutex_);
        // Recorded before the failure is decided, so failed attempts count too. The test of
        // failing steps relies on this to see a second "connect" on a board whose connect never
        // succeeds.
        calls_.push_back(name);
        if (setup_.fail == name) return unexpected(error);
        return {};
    }
    void reset_stream() { queue_ = std::make_shared<core::BoundedQueue<BleNotification>>(64); }

    // Const after construction, which is why the coroutines may read it without taking the mutex.
    const Setup setup_;
    // Guards the queue pointer and the three records below, which the runner's thread and the
    // test's thread both touch.
    mutable std::mutex mutex_;
    std::shared_ptr<core::BoundedQueue<BleNotification>> queue_;
    std::vector<std::string> calls_;
    std::vector<std::string> subscribed_;
    std::vector<std::pair<std::string, Bytes>> writes_;
};

class FakeAdapter final : public BleAdapter {
public:
    // Not guarded by a lock: tests fill the list before the scanner starts and leave it alone
    // afterwards. The flags and the counter below are atomic because tests use them while it runs.
    std::vector<std::shared_ptr<FakePeripheral>> peripherals_;
    std::atomic<bool> scan_fails{false};
    std::atomic<bool> listing_fails{false};
    std::atomic<int> scans{0};

    asio::awaitable<Result<void, std::string>> start_scan() override {
        // Counted before the failure check, so a cycle whose scan fails still advances cycles().
        ++scans;
        if (scan_fails) co_return unexpected(std::string("org.bluez.Error.NotReady"));
        co_return Result<void, std::string>{};
    }
    asio::awaitable<Result<void, std::string>> stop_scan() override {
        co_return unexpected(std::string("not scanning"));  // ignored by the bridge
    }
    asio::awaitable<Result<std::vector<std::shared_ptr<BlePeripheral>>, std::string>> peripherals()
        override {
        if (listing_fails) co_return unexpected(std::string("org.bluez.Error.Failed"));
        // Copies the shared pointers as base-class pointers; the bridge and the test then own the
        // same boards, and the test can go on inspecting them.
        std::vector<std::shared_ptr<BlePeripheral>> out(peripherals_.begin(), peripherals_.end());
        co_return out;
    }
};

class FakeCentral final : public BleCentral {
public:
    std::vector<std::shared_ptr<FakeAdapter>> adapters_;
    std::atomic<bool> fails{false};
    asio::awaitable<Result<std::vector<std::shared_ptr<BleAdapter>>, std::string>> adapters()
        override {
        if (fails) co_return unexpected(std::string("org.freedesktop.DBus.Error.AccessDenied"));
        std::vector<std::shared_ptr<BleAdapter>> out(adapters_.begin(), adapters_.end());
        co_return out;
    }
};

using Runner = vesk::testing::BackgroundRunner;

// Finishes when the service returns by itself or the token is cancelled, whichever comes first.
// Both arguments are taken by value, so the coroutine's frame owns them for as long as it runs.
asio::awaitable<void> until_stopped(asio::awaitable<void> service, core::CancellationToken token) {
    using namespace asio::experimental::awaitable_operators;
    // The || operator cancels the side that has not finished, which is how cancelling the token
    // stops a scanner that would otherwise loop on.
    co_await (std::move(service) || token.wait());
}

// Members are public because the table in EndsWhenItCannotRun changes them through a BleBridge
// reference, which protected access would not allow inside a derived test class.
class BleBridge : public ::testing::Test {
public:
    BleBridge() { central_->adapters_.push_back(adapter_); }
    // A relay waits inside its board's notification queue, holding the transport, which holds
    // the board: ending the streams lets the relays finish and frees them. A relay may take its
    // stream only after a loss, so the boards are lost again until every relay has ended, that
    // is until none holds the transport any more (it unregisters its interface a few steps
    // before it ends).
    ~BleBridge() override {
        // The scanner has to stop first, or it would find the lost boards again and start new
        // relays while the loop below is ending the old ones. Some tests have already called
        // stop(); waiting on the future does not consume it, so a second call does no harm.
        stop();
        eventually([&] {
            for (const auto& board : adapter_->peripherals_) board->lose();
            // One owner left means the fixture itself. The test body's locals are already gone by
            // the time this destructor runs.
            return transport_.use_count() == 1;
        });
    }

    // Call before start(), as the adapter's list is read without a lock. The order of calls is the
    // order in which the bridge sees the boards.
    std::shared_ptr<FakePeripheral> add(FakePeripheral::Setup setup) {
        auto peripheral = std::make_shared<FakePeripheral>(std::move(setup));
        adapter_->peripherals_.push_back(peripheral);
        return peripheral;
    }
    BleBridgeOptions options() {
        BleBridgeOptions options;
        options.central = central_;
        // A scan of 1 ms and a pause of 2 ms keep each cycle short, so that waiting for several of
        // them costs little time.
        options.scan_time = 1ms;
        options.cycle_pause = 2ms;
        return options;
    }
    void start(BleBridgeOptions opts) {
        scanner_ =
            runner_.start(until_stopped(start_ble_scanner(transport_, manager_, opts), token_));
    }
    void stop() {
        token_.cancel();
        // Tests that never call start() leave the future without a state, and waiting on such a
        // future is undefined, hence the check.
        if (scanner_.valid()) scanner_.wait_for(patience);
    }
    bool ended() { return scanner_.wait_for(patience) == std::future_status::ready; }
    // Waits until `more` further scans have begun. The count rises at the start of a scan, so the
    // last one may still be running: from 7 scans, cycles(3) returns at 10, when scans 8 and 9
    // have been followed by another.
    bool cycles(int more) {
        const int target = adapter_->scans + more;
        return eventually([&] { return adapter_->scans >= target; });
    }
    // Compares whole messages, so a line that merely contains the text does not count.
    std::size_t count(const std::string& message) const {
        auto messages = log_.messages();
        return static_cast<std::size_t>(std::count(messages.begin(), messages.end(), message));
    }
    std::optional<mesh::ManagedInterface> entry(const std::string& name) {
        // The lookup is a coroutine, so it runs on the runner while the test's thread waits for
        // the result.
        return runner_.run(manager_->find(name));
    }

    // Declared first, so it is destroyed last and still captures what the other members log while
    // they are torn down.
    LogCapture log_;
    Runner runner_;
    core::CancellationToken token_;
    std::future<void> scanner_;
    std::shared_ptr<FakeAdapter> adapter_ = std::make_shared<FakeAdapter>();
    std::shared_ptr<FakeCentral> central_ = std::make_shared<FakeCentral>();
    std::shared_ptr<mesh::InterfaceManager> manager_ = std::make_shared<mesh::InterfaceManager>();
    std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(BleBridge, ConnectsARepeaterRelaysBothWaysAndReconnectsAfterLosingIt) {
    auto board = add({});
    start(options());
    // The lines checked below are not waited for, so the test also requires them to have been
    // logged by the time the registration is.
    ASSERT_TRUE(eventually(
        [&] { return log_.contains("[BLE Bridge] VeskRep registered as MeshInterface"); }));
    EXPECT_EQ(transport_->registrations().at(0).key, "vesk.repeater.ble");
    for (const char* line :
         {"[BLE Bridge] Initializing BLE repeater scanner...", "[BLE Bridge] Using BLE adapter",
          "[BLE Bridge] Found Vesk repeater: VeskRep",
          "[BLE Bridge] \u2713 Connected to VeskRep \u2014 relaying packets",
          "InterfaceManager: Registering VeskRep (BLE, cost=20, status=ACTIVE)"}) {
        EXPECT_TRUE(log_.contains(line)) << line;
    }
    // TX, from which the board notifies, is the one characteristic subscribed to; RX is just
    // written.
    EXPECT_EQ(board->subscribed(), std::vector<std::string>{tx_uuid});

    // An empty value and one from another characteristic go in ahead of the real one. The queue
    // keeps its order, so had either been relayed it would be the first packet received, with no
    // data or with {9, 9} in place of {1, 2, 3}.
    board->notify(tx_uuid, {});
    board->notify(rx_uuid, {9, 9});
    board->notify(tx_uuid, {1, 2, 3});
    auto packet = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->source, "VeskRep");
    EXPECT_EQ(packet->data, (Bytes{1, 2, 3}));
    EXPECT_TRUE(log_.contains("[BLE Bridge] VeskRep \u2192 mesh (3 bytes)"));

    // Kept to the end of the test, where the link after the reconnection must differ from this
    // one.
    auto interfaces = transport_->interfaces();
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_EQ(interfaces[0]->name(), "VeskRep");
    auto sent = runner_.run(interfaces[0]->send_raw(Bytes(200, 0x42)));
    ASSERT_TRUE(sent) << sent.error().message();
    ASSERT_EQ(board->writes().size(), 1u);  // whole, in one write
    EXPECT_EQ(board->writes()[0],
              (std::pair<std::string, Bytes>{"handle:" + rx_uuid, Bytes(200, 0x42)}));
    EXPECT_TRUE(log_.contains("[BLE Bridge] mesh \u2192 VeskRep (200 bytes)"));

    ASSERT_TRUE(cycles(3));
    EXPECT_EQ(board->count("connect"), 1u);  // listed boards are left alone

    // The adapter still lists the board, so a later cycle finds it anew. That is why the "Found"
    // line is expected twice and the connect count becomes 2.
    board->lose();
    ASSERT_TRUE(eventually([&] { return board->count("connect") == 2; }));
    EXPECT_TRUE(log_.contains("[BLE Bridge] VeskRep disconnected"));
    EXPECT_EQ(count("[BLE Bridge] Found Vesk repeater: VeskRep"), 2u);
    // The second connect comes before the second registration, so the checks of status and
    // interfaces below have to wait for this as well.
    ASSERT_TRUE(
        eventually([&] { return count("[BLE Bridge] VeskRep registered as MeshInterface") == 2; }));
    EXPECT_EQ(entry("VeskRep")->status, mesh::InterfaceStatus::Active);
    // The ended relay disconnected its board and left the transport: one link, the new one.
    EXPECT_EQ(board->count("disconnect"), 1u);
    ASSERT_EQ(transport_->interfaces().size(), 1u);
    EXPECT_NE(transport_->interfaces()[0], interfaces[0]);
}

TEST_F(BleBridge, ConnectsOnlyBoardsThatAdvertiseTheServiceAndNamesNamelessOnes) {
    // Six boards, two links. The first has no repeater service, the second has no properties,
    // reading those of the third fails, and the sixth repeats the name of the fifth. The order
    // matters: the nameless board comes before `first`, so it is expected at interfaces()[0], and
    // `twin` comes after it, so it is the one passed over.
    auto stranger =
        add({.id = "hci0/dev_01", .name = std::string("Watch"), .services = {}, .fail = ""});
    auto unknown = add({.id = "hci0/dev_02", .known = false, .fail = ""});
    auto unreadable = add({.id = "hci0/dev_03", .fail = "properties"});
    auto nameless = add({.id = "hci0/dev_AA_BB", .name = std::nullopt, .fail = ""});
    auto first = add({.id = "hci0/dev_04", .fail = ""});
    auto twin = add({.id = "hci0/dev_05", .fail = ""});  // same local name as `first`
    start(options());
    ASSERT_TRUE(eventually([&] { return transport_->interfaces().size() == 2; }));
    // Further cycles after both links are up, so that a board wrongly accepted on a later pass
    // would show in the counts.
    ASSERT_TRUE(cycles(2));

    for (const auto& skipped : {stranger, unknown, unreadable, twin}) {
        EXPECT_EQ(skipped->count("connect"), 0u);
    }
    // Without a local name the link is called "VeskBLE-" followed by the board's id, and packets
    // carry the same name as their source.
    const std::string name = "VeskBLE-hci0/dev_AA_BB";
    EXPECT_TRUE(log_.contains("[BLE Bridge] Found Vesk repeater: " + name));
    EXPECT_EQ(transport_->interfaces()[0]->name(), name);
    EXPECT_EQ(entry(name)->interface_type, mesh::InterfaceType::Ble);
    nameless->notify(tx_uuid, {7});
    auto packet = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->source, name);
    // The twin is not even announced, let alone connected.
    EXPECT_EQ(count("[BLE Bridge] Found Vesk repeater: VeskRep"), 1u);
    EXPECT_EQ(first->count("connect"), 1u);
}

TEST_F(BleBridge, GivesUpOnABoardAtEachFailedStep) {
    struct Case {
        std::string fail;
        std::vector<std::string> characteristics;
        std::string log;
        // Whether giving up must include a disconnect: once connect has succeeded the link has to
        // be let go, while after a failed connect there is nothing to undo.
        bool disconnects;
    };
    // In the third case no step fails; the board lists TX alone, so the bridge gives up for want
    // of RX.
    const Case cases[] = {
        {"connect",
         {tx_uuid, rx_uuid},
         "[BLE Bridge] Failed to connect to VeskRep: le-connection-abort-by-local",
         false},
        {"discover",
         {tx_uuid, rx_uuid},
         "[BLE Bridge] Failed to discover services on VeskRep: services not resolved in time",
         true},
        {"", {tx_uuid}, "[BLE Bridge] VeskRep missing TX/RX characteristics \u2014 skipping", true},
        {"subscribe",
         {tx_uuid, rx_uuid},
         "[BLE Bridge] Failed to subscribe to TX on VeskRep: Not permitted",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        // Each pass has its own log, runner, board and transport, so neither a line nor a count
        // from an earlier case can satisfy a later one.
        LogCapture log;
        Runner runner;
        auto adapter = std::make_shared<FakeAdapter>();
        auto board = std::make_shared<FakePeripheral>(
            FakePeripheral::Setup{.characteristics = c.characteristics, .fail = c.fail});
        adapter->peripherals_.push_back(board);
        auto central = std::make_shared<FakeCentral>();
        central->adapters_.push_back(adapter);
        auto transport = std::make_shared<FakeTransport>();
        BleBridgeOptions opts;
        opts.central = central;
        opts.scan_time = 1ms;
        opts.cycle_pause = 1ms;
        core::CancellationToken token;
        auto scanner = runner.start(until_stopped(
            start_ble_scanner(transport, std::make_shared<mesh::InterfaceManager>(), opts), token));
        // Tried again on every cycle.
        EXPECT_TRUE(eventually([&] { return board->count("connect") >= 2; }));
        // A second connect means that the first attempt has run its course, so its message and its
        // disconnect can be checked once the scanner is stopped.
        token.cancel();
        scanner.wait_for(patience);
        EXPECT_TRUE(log.contains(c.log));
        EXPECT_EQ(board->count("disconnect") > 0, c.disconnects);
        EXPECT_TRUE(transport->interfaces().empty());
    }
}

TEST_F(BleBridge, ABoardWithoutNotificationStreamStaysListed) {
    // Unlike the failures in the previous test, this one comes after registration: the board is
    // not retried over three more cycles, and its entry in the manager stays Active.
    auto board = add({.fail = "notifications"});
    start(options());
    ASSERT_TRUE(eventually([&] {
        return log_.contains(
            "[BLE Bridge] Failed to get notification stream for VeskRep: no stream");
    }));
    ASSERT_TRUE(cycles(3));
    EXPECT_EQ(board->count("connect"), 1u);
    EXPECT_EQ(entry("VeskRep")->status, mesh::InterfaceStatus::Active);
}

TEST_F(BleBridge, WriteFailuresReachTheCaller) {
    add({.fail = "write"});
    start(options());
    ASSERT_TRUE(eventually([&] { return transport_->interfaces().size() == 1; }));
    // The board's "Not connected" comes back to the sender with the link's name and the
    // transport's prefix put before it, so the reason survives both layers.
    auto sent = runner_.run(transport_->interfaces()[0]->send_raw(Bytes{1}));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Transport error: BLE write to VeskRep: Not connected");
}

TEST_F(BleBridge, ScanAndListingFailuresPauseTheCycle) {
    adapter_->scan_fails = true;
    start(options());
    ASSERT_TRUE(cycles(2));
    EXPECT_TRUE(log_.contains("[BLE Bridge] Scan failed: org.bluez.Error.NotReady"));
    // The flags are switched while the scanner runs. Scanning has to work again first, because the
    // listing is reached after a successful scan.
    adapter_->scan_fails = false;
    adapter_->listing_fails = true;
    ASSERT_TRUE(eventually([&] {
        return log_.contains("[BLE Bridge] Failed to get peripherals: org.bluez.Error.Failed");
    }));
}

TEST_F(BleBridge, EndsWhenItCannotRun) {
    struct Case {
        std::string_view name;
        std::function<void(BleBridge&, BleBridgeOptions&)> setup;
        std::string log;
    };
    const Case cases[] = {
        {"no BlueZ",
         [](BleBridge&, BleBridgeOptions& o) {
             // Without a central the bridge turns to the bus at bus_address; no socket exists at
             // this path, so connecting fails. The BlueZ tests leave the central unset in the same
             // way.
             o.central = nullptr;
             o.bus_address = "unix:path=/nonexistent/vesk-bus";
         },
         "[BLE Bridge] No Bluetooth available: "},
        {"adapters cannot be listed",
         [](BleBridge& t, BleBridgeOptions&) { t.central_->fails = true; },
         "[BLE Bridge] Failed to enumerate adapters: org.freedesktop.DBus.Error.AccessDenied "
         "\u2014 skipping"},
        {"no adapter", [](BleBridge& t, BleBridgeOptions&) { t.central_->adapters_.clear(); },
         "[BLE Bridge] No Bluetooth adapters found \u2014 skipping"},
        {"no destination",
         [](BleBridge& t, BleBridgeOptions&) {
             t.transport_->fail_next(FakeTransport::Call::RegisterDestination,
                                     mesh::TransportError::other("stack down"));
         },
         "[BLE Bridge] Failed to register mesh destination: Transport error: stack down"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new central for each case, since the table makes one fail and empties another. The
        // adapter stays the same, so the scan count after the loop covers all cases together.
        central_ = std::make_shared<FakeCentral>();
        central_->adapters_.push_back(adapter_);
        auto opts = options();
        c.setup(*this, opts);
        // Awaited without until_stopped: the scanner has to return by itself here, with no token
        // to end it.
        runner_.run(start_ble_scanner(transport_, manager_, opts));
        EXPECT_TRUE(log_.contains(c.log));
    }
    EXPECT_EQ(adapter_->scans.load(), 0);
}

TEST_F(BleBridge, UsesOnlyTheFirstAdapter) {
    auto second = std::make_shared<FakeAdapter>();
    central_->adapters_.push_back(second);
    start(options());
    // cycles() counts the fixture's adapter, which the constructor put first in the list, so the
    // wait shows that scanning went on while the second adapter was left out.
    ASSERT_TRUE(cycles(2));
    EXPECT_EQ(second->scans.load(), 0);
}

// ---- Over BlueZ (a mock on a private bus) ----

class GattMockBus {
public:
    GattMockBus() {
        const std::vector<std::string> argv{"/usr/bin/python3",
                                            VESK_FIXTURES_DIR "/repeater/bluez-gatt-mock"};
        sys::ProcessOptions options;
        options.pipe_stdin = true;
        auto spawned = sys::ChildProcess::spawn(argv, options);
        if (!spawned) throw std::runtime_error(spawned.error().message());
        child_.emplace(std::move(*spawned));
        // The first line the mock prints is the address of its bus, so the constructor returns
        // once the bus can be reached.
        address_ = read_line();
    }
    ~GattMockBus() {
        // Closing its standard input tells the mock to end; the wait afterwards gives it up to 10
        // s to do so.
        child_->stdin_pipe().reset();
        child_->wait_for(10s);
    }
    const std::string& address() const { return address_; }
    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        if (::write(child_->stdin_pipe().get(), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("mock bus gone");
        }
        auto answer = read_line();
        // Succeeds when the answer begins with "ok " including the space, and returns the rest:
        // "ok 3" gives "3". Any other answer is thrown, so a mistaken command fails the test at
        // once.
        if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(answer);
        return answer.substr(3);
    }

private:
    // Reads one byte at a time, so it never takes more than its own line from the pipe and needs
    // no buffer between calls. A timeout, the end of the stream or an error leaves the line
    // without its newline, and that throws.
    std::string read_line() {
        std::string line;
        int fd = child_->stdout_pipe().get();
        while (line.empty() || line.back() != '\n') {
            pollfd entry{fd, POLLIN, 0};
            // The 20 s apply to each byte, not to the line as a whole.
            if (::poll(&entry, 1, 20'000) <= 0) break;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            line.push_back(c);
        }
        if (line.empty() || line.back() != '\n') throw std::runtime_error("mock bus silent");
        line.pop_back();
        return line;
    }

    // Optional because the process exists only after spawn() has succeeded in the constructor's
    // body.
    std::optional<sys::ChildProcess> child_;
    std::string address_;
};

BleBridgeOptions over_bluez(const GattMockBus& bus) {
    BleBridgeOptions opts;
    opts.bus_address = bus.address();
    opts.scan_time = 1ms;
    opts.cycle_pause = 2ms;
    opts.call_limit = 5000ms;
    opts.discovery_limit = 1000ms;
    return opts;
}

TEST_F(BleBridge, RelaysARepeaterThroughBluez) {
    GattMockBus bus;
    bus.command("adapter hci0");
    const auto device = bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1");
    bus.command("device hci0 AA:BB:CC:DD:EE:02 Headphones");
    // The mock returns the device's path; its characteristics lie at fixed places below it, TX at
    // char0011 and RX at char0014.
    const auto tx = device + "/service0010/char0011";
    const auto rx = device + "/service0010/char0014";

    start(over_bluez(bus));
    ASSERT_TRUE(eventually(
        [&] { return log_.contains("[BLE Bridge] VeskRep registered as MeshInterface"); }));
    // The mock lists calls as the method's name, a colon and the argument in hex, so equality
    // shows that this was the one call made. The bytes C0 01 sent below appear as
    // "WriteValue:c001".
    EXPECT_EQ(bus.command("calls " + tx), "StartNotify:");

    bus.command("notify " + tx + " 0a0b");
    auto packet = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->source, "VeskRep");
    EXPECT_EQ(packet->data, (Bytes{0x0a, 0x0b}));

    auto sent = runner_.run(transport_->interfaces().at(0)->send_raw(Bytes{0xC0, 0x01}));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(bus.command("calls " + rx), "WriteValue:c001");
    // The bus is a local and goes before the fixture's destructor runs, so the scanner is stopped
    // while the mock is still there.
    stop();
}

TEST_F(BleBridge, OverBluezHeedsOnlySignalsFromBluezItself) {
    GattMockBus bus;
    bus.command("adapter hci0");
    const auto device = bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1");
    const auto tx = device + "/service0010/char0011";
    start(over_bluez(bus));
    ASSERT_TRUE(eventually(
        [&] { return log_.contains("[BLE Bridge] VeskRep registered as MeshInterface"); }));

    // Another client claims a value and a disconnection, to everyone and to each connection.
    bus.command("spoof " + tx + " deadbeef");
    // Sent after the forged signals, so a forged value that got through would be the first packet
    // received. It would also have logged 4 bytes, the length of deadbeef.
    bus.command("notify " + tx + " 0a0b");
    auto packet = runner_.run(transport_->receive_packet());
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->data, (Bytes{0x0a, 0x0b}));
    EXPECT_FALSE(log_.contains("[BLE Bridge] VeskRep \u2192 mesh (4 bytes)"));
    EXPECT_FALSE(log_.contains("[BLE Bridge] VeskRep disconnected"));
    EXPECT_EQ(transport_->interfaces().size(), 1u);
    stop();
}

TEST(BleBridgeOverBluez, AnEndedRelayDisconnectsAndReleasesItsConnectionAndLink) {
    struct Case {
        std::string_view name;
        std::string command;  // the device path follows when `on_device`
        bool on_device;
        bool reconnects;
        int connections_after;  // bus connections, against those while relaying
    };
    // With 4 connections while relaying, the first case must settle at 4, as the new relay
    // replaces the old one's connection; the second at 3, without the relay's; the third at 2,
    // without BlueZ's either.
    const Case cases[] = {
        {"the board disconnects", "disconnect", true, true, 0},
        {"BlueZ removes the board", "remove", true, false, -1},
        {"BlueZ leaves the bus", "stop-bluez", false, false, -2},  // its own connection too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Runner runner;
        GattMockBus bus;
        bus.command("adapter hci0");
        const auto device = bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1");
        auto transport = std::make_shared<FakeTransport>();
        core::CancellationToken token;
        auto scanner = runner.start(
            until_stopped(start_ble_scanner(transport, std::make_shared<mesh::InterfaceManager>(),
                                            over_bluez(bus)),
                          token));
        const std::string registered = "[BLE Bridge] VeskRep registered as MeshInterface";
        auto times = [&](const std::string& line) {
            auto messages = log.messages();
            return std::count(messages.begin(), messages.end(), line);
        };
        ASSERT_TRUE(eventually([&] { return times(registered) == 1; }));
        const int relaying = std::stoi(bus.command("connections"));

        bus.command(c.on_device ? c.command + " " + device : c.command);
        ASSERT_TRUE(eventually([&] { return log.contains("[BLE Bridge] VeskRep disconnected"); }));
        if (c.reconnects) {
            ASSERT_TRUE(eventually([&] { return times(registered) == 2; }));
            // The board had already left, yet the ended relay must still have asked BlueZ to
            // disconnect it.
            EXPECT_NE(bus.command("calls " + device).find("Disconnect:"), std::string::npos);
            EXPECT_EQ(transport->interfaces().size(), 1u);
        } else {
            EXPECT_TRUE(eventually([&] { return transport->interfaces().empty(); }));
        }
        // Polled, because the connection may close some time after the interface has gone.
        EXPECT_TRUE(eventually([&] {
            return std::stoi(bus.command("connections")) == relaying + c.connections_after;
        })) << bus.command("connections")
            << " connections, " << relaying << " while relaying";
        token.cancel();
        scanner.wait_for(patience);
    }
}

}  // namespace
}  // namespace vesk::network
