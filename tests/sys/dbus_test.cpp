/*
 * Checks the BlueZ client code against a real D-Bus daemon with a mock BlueZ behind it, run as a
 * child process for each bus object. The tests steer the GATT mock with one-line commands on its
 * standard input and then look at both sides: what the client returned and which calls the mock
 * recorded. Since each command waits for its answer, the steps of a test happen in the order
 * written. Notifications are read both by a blocking call with a limit and by polling a
 * descriptor.
 */
#include "sys/dbus.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sys/process.h"

namespace vesk::sys {
namespace {

using namespace std::chrono_literals;

// A private system bus with a mock BlueZ (python3-dbusmock) for the life of the object.
class MockBluezBus {
public:
    // Returns once the helper has printed its first line, the bus address, so a test can connect
    // right away. If that line does not come, the exception still destroys child_, which is
    // already built.
    explicit MockBluezBus(std::string adapters) {
        const std::vector<std::string> argv{"/usr/bin/python3",
                                            VESK_FIXTURES_DIR "/bin/bluez-mock-bus", adapters};
        ProcessOptions options;
        options.pipe_stdin = true;  // the helper stops when this closes
        auto spawned = ChildProcess::spawn(argv, options);
        if (!spawned) throw std::runtime_error(spawned.error().message());
        child_.emplace(std::move(*spawned));
        address_ = read_line(20s);
    }
    ~MockBluezBus() {
        // The order matters: waiting before the pipe is closed would use up the whole 10 s, as the
        // helper would have no reason to stop.
        child_->stdin_pipe().reset();
        child_->wait_for(10s);  // the destructor kills whatever is left
    }
    const std::string& address() const { return address_; }

private:
    // Takes one byte at a time, so nothing after the newline is consumed. `limit` bounds the wait
    // for each byte, not for the whole line.
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        int fd = child_->stdout_pipe().get();
        while (line.empty() || line.back() != '\n') {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) break;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            line.push_back(c);
        }
        // A timeout, a read error and the end of the pipe all leave the loop early, and a line cut
        // short is refused like an empty one.
        if (line.empty() || line.back() != '\n') throw std::runtime_error("mock bus did not start");
        line.pop_back();
        return line;
    }

    std::optional<ChildProcess> child_;
    std::string address_;
};

TEST(CountBluezAdapters, CountsTheAdaptersBluezLists) {
    for (const char* adapters : {"0", "2"}) {
        SCOPED_TRACE(adapters);
        MockBluezBus bus(adapters);
        auto count = count_bluez_adapters(bus.address(), 5s);
        // Tests whether there is a count at all, so a count of 0 passes here and is compared
        // below.
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, static_cast<std::size_t>(std::stoi(adapters)));
    }
}

// Tells two failures apart: a bus that answers but has no BlueZ on it, where the error must name
// the missing service, and an address where no bus listens, where some text is enough.
TEST(CountBluezAdapters, FailsWithoutBluezOrWithoutABus) {
    MockBluezBus bus("none");
    auto no_bluez = count_bluez_adapters(bus.address(), 5s);
    ASSERT_FALSE(no_bluez);
    EXPECT_NE(no_bluez.error().find("org.bluez"), std::string::npos) << no_bluez.error();

    auto no_bus = count_bluez_adapters("unix:path=/nonexistent/vesk-bus", 5s);
    ASSERT_FALSE(no_bus);
    EXPECT_FALSE(no_bus.error().empty());
}

// A private system bus whose mock BlueZ also offers GATT repeaters; commands go to the
// fixture's standard input, one line each, and each answer is one line.
class GattMockBus {
public:
    // The fixture prints its address before it answers commands, so this first line must be taken
    // here or command() would read it as an answer.
    GattMockBus() {
        const std::vector<std::string> argv{"/usr/bin/python3",
                                            VESK_FIXTURES_DIR "/repeater/bluez-gatt-mock"};
        ProcessOptions options;
        options.pipe_stdin = true;
        auto spawned = ChildProcess::spawn(argv, options);
        if (!spawned) throw std::runtime_error(spawned.error().message());
        child_.emplace(std::move(*spawned));
        address_ = read_line(20s);
    }
    ~GattMockBus() {
        child_->stdin_pipe().reset();
        child_->wait_for(10s);
    }
    const std::string& address() const { return address_; }

    // The result of one command; throws on an error answer.
    std::string command(const std::string& line) {
        const std::string text = line + "\n";
        // A partial write counts as failure, because the fixture would wait for the rest of the
        // line.
        if (::write(child_->stdin_pipe().get(), text.data(), text.size()) !=
            static_cast<ssize_t>(text.size())) {
            throw std::runtime_error("mock bus gone");
        }
        auto answer = read_line(10s);
        // An answer "ok Connect:" comes back as "Connect:"; one without the "ok " prefix becomes
        // the exception's text, so a mistyped command fails the test with the mock's own words.
        if (answer.rfind("ok ", 0) != 0) throw std::runtime_error(answer);
        return answer.substr(3);
    }

private:
    std::string read_line(std::chrono::milliseconds limit) {
        std::string line;
        int fd = child_->stdout_pipe().get();
        while (line.empty() || line.back() != '\n') {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(limit.count())) <= 0) break;
            char c;
            if (::read(fd, &c, 1) != 1) break;
            line.push_back(c);
        }
        // Also reached when the fixture exits, since its closed output ends the loop.
        if (line.empty() || line.back() != '\n')
            throw std::runtime_error("mock bus did not answer");
        line.pop_back();
        return line;
    }

    std::optional<ChildProcess> child_;
    std::string address_;
};

// BlueZ builds a device's path from its adapter and its address with underscores for colons. The
// two paths below extend this one, so it has to be defined first.
const std::string repeater_path = "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01";
const std::string tx_path = repeater_path + "/service0010/char0011";
const std::string rx_path = repeater_path + "/service0010/char0014";

TEST(BluezClient, ScansConnectsSubscribesAndWritesWithoutResponse) {
    GattMockBus bus;
    // Added in the reverse of the order expected from adapters(), so a list in order of creation
    // would fail.
    bus.command("adapter hci1");
    bus.command("adapter hci0");
    EXPECT_EQ(bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1"), repeater_path);
    bus.command("device hci0 AA:BB:CC:DD:EE:02 Headphones");
    // Sits on the other adapter: devices() for hci0 must leave it out and return two entries.
    bus.command("device hci1 AA:BB:CC:DD:EE:03 Elsewhere");

    auto client = BluezClient::open(bus.address(), 5s);
    ASSERT_TRUE(client) << client.error();
    auto adapters = client->adapters();
    ASSERT_TRUE(adapters) << adapters.error();
    EXPECT_EQ(*adapters, (std::vector<std::string>{"/org/bluez/hci0", "/org/bluez/hci1"}));
    auto started = client->start_discovery("/org/bluez/hci0");
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(client->stop_discovery("/org/bluez/hci0"));

    auto devices = client->devices("/org/bluez/hci0");
    ASSERT_TRUE(devices) << devices.error();
    ASSERT_EQ(devices->size(), 2u);
    // The checks by position rely on the device ending in 01 coming before the one ending in 02.
    const auto& repeater = devices->at(0);
    EXPECT_EQ(repeater.path, repeater_path);
    EXPECT_EQ(repeater.name, "VeskRep");
    EXPECT_EQ(repeater.uuids, std::vector<std::string>{"000071f7-0000-1000-8000-00805f9b34fb"});
    EXPECT_TRUE(repeater.services_resolved);
    EXPECT_FALSE(repeater.connected);
    EXPECT_TRUE(devices->at(1).uuids.empty());

    ASSERT_TRUE(client->connect(repeater_path));
    // The mock lists a call as its method, a colon and the argument bytes in hex, so Connect has
    // nothing after the colon and the write of 01 C0 FF below reads "WriteValue:01c0ff".
    EXPECT_EQ(bus.command("calls " + repeater_path), "Connect:");
    auto characteristics = client->characteristics(repeater_path);
    ASSERT_TRUE(characteristics) << characteristics.error();
    ASSERT_EQ(characteristics->size(), 2u);
    EXPECT_EQ(characteristics->at(0).path, tx_path);
    EXPECT_EQ(characteristics->at(0).uuid, "000071f1-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(characteristics->at(1).uuid, "000071f2-0000-1000-8000-00805f9b34fb");

    ASSERT_TRUE(client->start_notify(tx_path));
    ASSERT_TRUE(client->write_without_response(rx_path, {0x01, 0xC0, 0xFF}));
    EXPECT_EQ(bus.command("calls " + tx_path), "StartNotify:");
    EXPECT_EQ(bus.command("calls " + rx_path), "WriteValue:01c0ff");

    // An unknown path is an error for connect(), while device() succeeds and holds nothing, hence
    // the dereference in the second check.
    EXPECT_FALSE(client->connect(repeater_path + "_gone"));
    EXPECT_FALSE(*client->device(repeater_path + "_gone"));
}

TEST(BluezNotifications, DeliversValuesOfTheDeviceAndItsEnd) {
    GattMockBus bus;
    bus.command("adapter hci0");
    bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1");
    bus.command("repeater hci0 AA:BB:CC:DD:EE:02 Other 1 1");
    auto client = BluezClient::open(bus.address(), 5s);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect(repeater_path));
    auto stream = BluezNotifications::open(bus.address(), repeater_path, 5s);
    ASSERT_TRUE(stream) << stream.error();

    // A wait that runs out is not an error: the outer result holds a value and the optional inside
    // is empty.
    auto quiet = stream->next(50ms);
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);

    // Sent ahead of the wanted value, so a stream that did not filter by device would return it
    // first.
    bus.command("notify /org/bluez/hci0/dev_AA_BB_CC_DD_EE_02/service0010/char0011 99");
    bus.command("notify " + tx_path + " 0a0b0c");
    auto value = stream->next(5s);
    ASSERT_TRUE(value && *value) << (value ? "timed out" : value.error());
    EXPECT_EQ((*value)->characteristic, tx_path);  // the other device's value is not ours
    EXPECT_EQ((*value)->value, (std::vector<std::uint8_t>{0x0a, 0x0b, 0x0c}));
    EXPECT_FALSE((*value)->ended);

    bus.command("disconnect " + repeater_path);
    auto ended = stream->next(5s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_TRUE((*ended)->ended);
}

// The next event of `stream` through poll(), waiting on its descriptor between polls.
tl::expected<std::optional<BluezNotifications::Event>, std::string> poll_next(
    BluezNotifications& stream, std::chrono::milliseconds limit) {
    // Fixed once, so wake-ups that bring no event do not extend the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Polls before waiting, because a message already read from the socket would no longer
        // make the descriptor readable.
        auto event = stream.poll();
        if (!event || *event) return event;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Hands back the empty event, which callers report as "timed out".
        if (left.count() <= 0) return event;
        pollfd entry{stream.descriptor(), POLLIN, 0};
        ::poll(&entry, 1, static_cast<int>(left.count()));
    }
}

TEST(BluezNotifications, HeedsOnlyBluezAndEndsWhenTheDeviceOrBluezGoes) {
    const std::vector<std::string> endings{"disconnect " + repeater_path, "remove " + repeater_path,
                                           "stop-bluez"};
    // Each ending gets a fresh bus, since it takes away the device or the service that the next
    // round needs.
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending);
        GattMockBus bus;
        bus.command("adapter hci0");
        bus.command("repeater hci0 AA:BB:CC:DD:EE:01 VeskRep 1 1");
        auto stream = BluezNotifications::open(bus.address(), repeater_path, 5s);
        ASSERT_TRUE(stream) << stream.error();
        // Unique D-Bus names start with a colon, well-known ones such as org.bluez do not. The
        // search looks only at position 0, so it yields 0 or npos.
        EXPECT_EQ(stream->bluez_owner().rfind(':', 0), 0u);
        auto quiet = stream->poll();
        ASSERT_TRUE(quiet);
        EXPECT_FALSE(*quiet);

        // Sent before BlueZ's own value, so it would come first if it counted.
        bus.command("spoof " + tx_path + " deadbeef");
        bus.command("notify " + tx_path + " 0a0b");
        auto value = poll_next(*stream, 5s);
        ASSERT_TRUE(value && *value) << (value ? "timed out" : value.error());
        EXPECT_FALSE((*value)->ended);
        EXPECT_EQ((*value)->value, (std::vector<std::uint8_t>{0x0a, 0x0b}));

        bus.command(ending);
        auto ended = poll_next(*stream, 5s);
        ASSERT_TRUE(ended && *ended) << (ended ? "timed out" : ended.error());
        EXPECT_TRUE((*ended)->ended);
    }
}

// The environment belongs to the whole process, so the variable is unset at the end. The checks
// are EXPECTs, which let that line run even after a mismatch.
TEST(SystemBusAddress, FollowsTheEnvironment) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/elsewhere", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/tmp/elsewhere");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vesk::sys
