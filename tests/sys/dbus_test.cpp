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
        child_->stdin_pipe().reset();
        child_->wait_for(10s);  // the destructor kills whatever is left
    }
    const std::string& address() const { return address_; }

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
        ASSERT_TRUE(count) << count.error();
        EXPECT_EQ(*count, static_cast<std::size_t>(std::stoi(adapters)));
    }
}

TEST(CountBluezAdapters, FailsWithoutBluezOrWithoutABus) {
    MockBluezBus bus("none");
    auto no_bluez = count_bluez_adapters(bus.address(), 5s);
    ASSERT_FALSE(no_bluez);
    EXPECT_NE(no_bluez.error().find("org.bluez"), std::string::npos) << no_bluez.error();

    auto no_bus = count_bluez_adapters("unix:path=/nonexistent/vesk-bus", 5s);
    ASSERT_FALSE(no_bus);
    EXPECT_FALSE(no_bus.error().empty());
}

TEST(SystemBusAddress, FollowsTheEnvironment) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/tmp/elsewhere", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/tmp/elsewhere");
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
    EXPECT_EQ(system_bus_address(), "unix:path=/var/run/dbus/system_bus_socket");
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace vesk::sys
