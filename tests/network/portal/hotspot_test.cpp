#include "network/portal/hotspot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <string>
#include <vector>

#include "hotspot_fixture.h"
#include "support/log_capture.h"
#include "support/run_task.h"
#include "sys/process.h"

namespace vesk::network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using portal_testing::FakePrograms;
using portal_testing::read_file;
using portal_testing::write_file;
using Lines = std::vector<std::string>;
using vesk::testing::run_task;

// The last four characters, 3f9a, are the part that shows up in the expected SSIDs as 3F9A.
const std::string identity = "00112233445566778899aabbccdd3f9a";

// The SSID is the prefix, a dash and four characters: "ff00ab" keeps its tail and gives
// "Vesk-00AB". An identity shorter than four characters is not padded but replaced as a whole, so
// "abc" gives "Vesk-0000", the same as an empty identity.
TEST(WifiApManager, SsidEndsWithTheLastFourIdentityCharactersUpperCased) {
    struct Case {
        std::string prefix;
        std::string identity;
        std::string ssid;
    };
    const Case cases[] = {
        {"Vesk", identity, "Vesk-3F9A"}, {"Cafe", identity, "Cafe-3F9A"},
        {"Vesk", "ff00ab", "Vesk-00AB"}, {"Vesk", "abc", "Vesk-0000"},
        {"Vesk", "", "Vesk-0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identity);
        CaptivePortalConfig config;
        config.ssid_prefix = c.prefix;
        EXPECT_EQ(WifiApManager(config, c.identity).ssid(), c.ssid);
    }
}

// Pins the whole result of a start with default settings: the text of both daemon files, the
// forwarding switch, the order of the commands and the log lines. The resolver is not part of
// start(); it is brought up by its own call afterwards, which is why the call record is cleared in
// between.
TEST(WifiApManager, StartWritesBothFilesThenConfiguresAndStartsInOrder) {
    FakePrograms programs;
    testing::LogCapture logs;
    CaptivePortalConfig config;
    config.subnet = "192.168.99.0/24";  // read nowhere: the address is always gateway_ip/24
    auto options = programs.options();
    WifiApManager ap(config, identity, options);

    ASSERT_TRUE(run_task(ap.start()));

    // The file is compared as a whole, so an option added, dropped or moved in the generated text
    // has to be changed here too.
    EXPECT_EQ(read_file(options.paths.hostapd_conf),
              "interface=wlan0\n"
              "driver=nl80211\n"
              "ssid=Vesk-3F9A\n"
              "hw_mode=g\n"
              "channel=6\n"
              "wmm_enabled=0\n"
              "macaddr_acl=0\n"
              "auth_algs=1\n"
              "wpa=0\n"
              "ieee80211n=1\n");
    // The gateway address stands in three places, as router (option 3), as name server (option 6)
    // and as the answer to each name asked. They have to agree, since a client without a pass must
    // end up at the node whatever name it looks up.
    EXPECT_EQ(read_file(options.paths.dnsmasq_conf),
              "interface=wlan0\n"
              "bind-interfaces\n"
              "dhcp-range=10.42.1.10,10.42.1.250,255.255.255.0,24h\n"
              "dhcp-option=3,10.42.1.1\n"
              "dhcp-option=6,10.42.1.1\n"
              "dhcp-leasefile=" +
                  options.paths.leases +
                  "\n"
                  "log-dhcp\n"
                  "# Captive portal detection \u2014 redirect all DNS to gateway\n"
                  "address=/#/10.42.1.1\n"
                  "# Clients without a pass get no answer from beyond the node, of any type\n"
                  "local=/#/\n"
                  "no-resolv\n");
    // The path comes from the options and lies in the test's directory, so the machine's own
    // forwarding setting is not touched.
    EXPECT_EQ(read_file(options.paths.ip_forward), "1");
    // Equality of the full list checks order as well as content. The flush comes before the add so
    // that no older address stays on the interface, and the interface has its address and is up
    // before dnsmasq, which binds to it, is started.
    EXPECT_EQ(programs.all_calls(),
              (Lines{"ip addr flush dev wlan0", "ip addr add 10.42.1.1/24 dev wlan0",
                     "ip link set wlan0 up", "hostapd -B " + options.paths.hostapd_conf,
                     "dnsmasq --conf-file=" + options.paths.dnsmasq_conf +
                         " --pid-file=" + options.paths.dnsmasq_pid}));
    EXPECT_EQ(logs.messages(), (Lines{"Captive Portal: Starting WiFi AP 'Vesk-3F9A' on wlan0",
                                      "Captive Portal: WiFi AP 'Vesk-3F9A' running on channel 6"}));
    // dnsmasq gets a lease file the node made.
    EXPECT_TRUE(fs::is_regular_file(options.paths.leases));

    // Clients with a pass resolve through a second dnsmasq on the gateway address alone, on
    // a port no unprivileged process can hold; it is watched from then on.
    programs.forget_calls();
    // Unlike start(), this returns a handle to the daemon: its pid and a pidfd to watch it by.
    auto resolver = run_task(ap.start_resolver());
    ASSERT_TRUE(resolver) << resolver.error().message();
    EXPECT_EQ(read_file(options.paths.resolver_conf),
              "# Clients with a pass: names resolved by the upstream servers\n"
              "listen-address=10.42.1.1\n"
              "port=54\n"
              "bind-interfaces\n"
              "no-hosts\n"
              "resolv-file=/etc/resolv.conf\n");
    EXPECT_EQ(programs.all_calls(), (Lines{"dnsmasq --conf-file=" + options.paths.resolver_conf +
                                           " --pid-file=" + options.paths.resolver_pid}));
    // The pid handed back must be the one the daemon wrote, line break included; otherwise the
    // watch would be on some other process.
    EXPECT_EQ(std::to_string(resolver->pid) + "\n", read_file(options.paths.resolver_pid));
    EXPECT_TRUE(resolver->pidfd);
}

// Each case makes one command fail and lists the calls expected up to and including it. The error
// handed back is the program's own standard error with its line break, while the log line shows
// that line break escaped as a backslash and an n, so one failure stays one log line.
TEST(WifiApManager, StartEndsAtTheFirstFailingStep) {
    struct Case {
        std::string name;
        std::string program;
        std::string pattern;
        std::string error;
        Lines calls;
        std::string log;
    };
    const Case cases[] = {
        {"address refused",
         "ip",
         "addr add",
         "RTNETLINK answers: Operation not permitted\n",
         {"ip addr flush dev wlan0", "ip addr add 10.42.1.1/24 dev wlan0"},
         "ip addr add 10.42.1.1/24 dev wlan0 failed: RTNETLINK answers: Operation not "
         "permitted\\n"},
        // A daemon that cannot come up is noticed, not just one that cannot be started.
        {"hostapd exits with an error",
         "hostapd",
         "-B",
         "Could not configure driver mode\n",
         {"ip addr flush dev wlan0", "ip addr add 10.42.1.1/24 dev wlan0", "ip link set wlan0 up",
          "hostapd -B @hostapd"},
         "Captive Portal: Failed to start hostapd: Could not configure driver mode\\n"},
        {"dnsmasq exits with an error",
         "dnsmasq",
         "conf-file",
         "dnsmasq: failed to create listening socket: Address in use\n",
         {"ip addr flush dev wlan0", "ip addr add 10.42.1.1/24 dev wlan0", "ip link set wlan0 up",
          "hostapd -B @hostapd", "dnsmasq --conf-file=@conf --pid-file=@pid"},
         "Captive Portal: Failed to start dnsmasq: dnsmasq: failed to create listening socket: "
         "Address in use\\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        programs.answer(c.program, c.pattern, 2, c.error.substr(0, c.error.size() - 1));
        testing::LogCapture logs;
        auto options = programs.options();
        auto started = run_task(WifiApManager(CaptivePortalConfig{}, identity, options).start());
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.error);
        Lines expected;
        for (auto call : c.calls) {
            // The paths exist only once this case's FakePrograms is made, so the table holds marks
            // in their place. For example "hostapd -B @hostapd" becomes "hostapd -B " followed by
            // the path of hostapd_conf; a call without a mark is left as it is.
            for (auto [mark, path] : {std::pair{"@hostapd", options.paths.hostapd_conf},
                                      {"@conf", options.paths.dnsmasq_conf},
                                      {"@pid", options.paths.dnsmasq_pid},
                                      {"@resolver", options.paths.resolver_conf},
                                      {"@rpid", options.paths.resolver_pid}}) {
                if (auto at = call.find(mark); at != std::string::npos) {
                    call.replace(at, std::string_view(mark).size(), path);
                }
            }
            expected.push_back(call);
        }
        // The lists must be equal, so neither a later step nor an undoing command may run after
        // the failure.
        EXPECT_EQ(programs.all_calls(), expected);
        EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
}

// A port is refused when it is at or above the first one the kernel leaves open to unprivileged
// processes: 5354 is above 1024, and 54 is above 0, so both are errors. Port 54 with the setting
// at 1024 passes this check and fails in the last case only because dnsmasq itself exits with an
// error.
TEST(WifiApManager, ResolverThatCannotServeIsAnErrorWithItsReason) {
    struct Case {
        std::string name;
        std::uint16_t port;
        std::string first_open_port;  // the kernel's setting, empty: unreadable
        std::string failing;          // a pattern of the resolver's command that exits with 2
        std::string error;
        bool runs_dnsmasq;
    };
    const Case cases[] = {
        {"a port unprivileged processes may hold", 5354, "1024", "",
         "the resolver port 5354 is open to unprivileged processes here "
         "(net.ipv4.ip_unprivileged_port_start is 1024)",
         false},
        {"every port open to them", 54, "0", "",
         "the resolver port 54 is open to unprivileged processes here "
         "(net.ipv4.ip_unprivileged_port_start is 0)",
         false},
        {"no setting: the kernel's default", 54, "", "", "", true},
        {"the resolver exits with an error", 54, "1024", "resolver.conf",
         "dnsmasq: failed to create listening socket for 10.42.1.1: Address in use\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        if (!c.failing.empty()) {
            programs.answer("dnsmasq", c.failing, 2, c.error.substr(0, c.error.size() - 1));
        }
        auto options = programs.options();
        options.resolver_port = c.port;
        // The setting is read from a file of the test. When the case gives no value the file is
        // never written, which is how the unreadable setting comes about.
        options.paths.unprivileged_port_start = (programs.files() / "port_start").string();
        if (!c.first_open_port.empty()) {
            write_file(options.paths.unprivileged_port_start, c.first_open_port + "\n");
        }
        testing::LogCapture logs;
        auto started =
            run_task(WifiApManager(CaptivePortalConfig{}, identity, options).start_resolver());
        // A refused port must be noticed before dnsmasq is run, so those cases expect no call at
        // all; the others expect exactly one, even when it fails.
        EXPECT_EQ(programs.calls("dnsmasq").size(), c.runs_dnsmasq ? 1u : 0u);
        if (c.error.empty()) {
            EXPECT_TRUE(started) << started.error().message();
            continue;
        }
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().message(), c.error);
        std::string logged = c.error;
        // The log shows the line break escaped. Replacing the first one is enough, as no error in
        // the table has more than one.
        if (auto at = logged.find('\n'); at != std::string::npos) logged.replace(at, 1, "\\n");
        EXPECT_TRUE(
            logs.contains("Captive Portal: Failed to start the resolver dnsmasq: " + logged));
    }
}

// A daemon program is expected to go to the background and return. One that stays is ended at
// daemon_start_limit, and the start fails there, so dnsmasq is never reached.
TEST(WifiApManager, DaemonThatNeverReturnsIsKilledAtTheLimit) {
    FakePrograms programs;
    programs.slow("hostapd", 5);
    auto options = programs.options();
    options.daemon_start_limit = 100ms;
    auto started = run_task(WifiApManager(CaptivePortalConfig{}, identity, options).start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "hostapd: no exit within 100 ms, killed");
    EXPECT_TRUE(programs.calls("dnsmasq").empty());
}

// A daemon that has gone to the background may keep the standard error it inherited, so the pipe
// does not reach its end while the daemon lives. The start must therefore go by the exit of the
// program it ran; waiting for the end of the pipe would use up the 2 s limit, as the process left
// behind sleeps for 30 s.
TEST(WifiApManager, DaemonLeftHoldingTheErrorPipeDoesNotHoldUpTheStart) {
    FakePrograms programs;
    const fs::path pid_file = programs.files() / "daemon.pid";
    write_file(programs.bin() / "hostapd",
               "#!/bin/sh\nsleep 30 &\necho $! > '" + pid_file.string() + "'\nexit 0\n");
    fs::permissions(programs.bin() / "hostapd", fs::perms::owner_all);
    auto options = programs.options();
    options.daemon_start_limit = 2s;
    auto started = run_task(WifiApManager(CaptivePortalConfig{}, identity, options).start());
    pid_t daemon = std::stoi(read_file(pid_file));
    // Signal 0 delivers nothing and only asks whether the process exists. The start must not have
    // killed what the program left behind, so the test ends it itself on the next line.
    EXPECT_EQ(::kill(daemon, 0), 0);  // left running
    ::kill(daemon, SIGKILL);
    EXPECT_TRUE(started) << started.error().message();
}

// A program that cannot be started gives an error of kind Os with the system's text, whereas one
// that runs and fails gives kind Other, as the run_cmd test checks.
TEST(WifiApManager, MissingProgramGivesTheSystemError) {
    FakePrograms programs;
    programs.remove("hostapd");
    testing::LogCapture logs;
    auto started =
        run_task(WifiApManager(CaptivePortalConfig{}, identity, programs.options()).start());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), HotspotError::Kind::Os);
    EXPECT_EQ(started.error().message(), "hostapd: No such file or directory (os error 2)");
    EXPECT_TRUE(
        logs.contains("Captive Portal: Failed to start hostapd: hostapd: No such file or directory "
                      "(os error 2)"));
}

// The values go into files read line by line, so a line break inside one would begin a directive
// of its own: "wlan0\nssid=evil" would add an ssid line. The configuration is checked before
// anything is written or run, and the error begins with the name of the setting at fault.
TEST(WifiApManager, RefusesConfigurationThatWouldBreakTheDaemonFiles) {
    struct Case {
        std::string name;
        CaptivePortalConfig config;
        std::string error_start;
    };
    // Changes one setting of an otherwise default configuration, so a refusal can come only from
    // the setting the case names.
    auto with = [](auto change) {
        CaptivePortalConfig config;
        change(config);
        return config;
    };
    // The limits are met from just outside. The long interface name has 16 characters, one more
    // than Linux allows, and a prefix of 28 bytes plus the 5 of "-3F9A" makes 33, one over the 32
    // an SSID may have. The NUL case passes its length, 3, because the string would otherwise end
    // at the NUL.
    const Case cases[] = {
        {"line break in the interface",
         with([](auto& c) { c.wifi_interface = "wlan0\nssid=evil"; }),
         "captive_portal.wifi_interface "},
        {"interface name too long", with([](auto& c) { c.wifi_interface = "wlan0123456789ab"; }),
         "captive_portal.wifi_interface "},
        {"empty interface", with([](auto& c) { c.wifi_interface = ""; }),
         "captive_portal.wifi_interface "},
        {"SSID over 32 bytes", with([](auto& c) { c.ssid_prefix = std::string(28, 'x'); }),
         "captive_portal.ssid_prefix gives the SSID"},
        {"line break in the SSID", with([](auto& c) { c.ssid_prefix = "Open\nwpa=2"; }),
         "captive_portal.ssid_prefix holds"},
        {"NUL in the SSID", with([](auto& c) { c.ssid_prefix = std::string("a\0b", 3); }),
         "captive_portal.ssid_prefix holds"},
        {"gateway with an extra line", with([](auto& c) { c.gateway_ip = "10.42.1.1\nport=0"; }),
         "captive_portal.gateway_ip "},
        {"range start not an address", with([](auto& c) { c.dhcp_range_start = "10.42.1"; }),
         "captive_portal.dhcp_range_start "},
        {"range end not an address", with([](auto& c) { c.dhcp_range_end = "any"; }),
         "captive_portal.dhcp_range_end "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        auto options = programs.options();
        auto started = run_task(WifiApManager(c.config, identity, options).start());
        ASSERT_FALSE(started);
        // Finding the text at position 0 makes this a test of how the message starts; the rest of
        // the wording is left open.
        EXPECT_EQ(started.error().message().rfind(c.error_start, 0), 0u)
            << started.error().message();
        EXPECT_FALSE(fs::exists(options.paths.hostapd_conf));
        EXPECT_TRUE(programs.all_calls().empty());
    }
    // The longest SSID that fits is still accepted.
    FakePrograms programs;
    CaptivePortalConfig config;
    // 27 bytes and the 5 of the suffix make exactly 32.
    config.ssid_prefix = std::string(27, 'x');
    EXPECT_TRUE(run_task(WifiApManager(config, identity, programs.options()).start()));
}

// The files have fixed names, so something may already lie there. A link must be replaced by a
// regular file and not followed, or the start would overwrite whatever the link points to.
TEST(WifiApManager, NeverWritesThroughALinkPlantedAtItsFiles) {
    FakePrograms programs;
    auto options = programs.options();
    const fs::path victim = programs.files() / "victim";
    write_file(victim, "precious\n");
    for (const auto& path :
         {options.paths.hostapd_conf, options.paths.dnsmasq_conf, options.paths.leases,
          options.paths.dnsmasq_pid, options.paths.resolver_conf, options.paths.resolver_pid}) {
        // All the links lead to the same file, so one comparison of its content afterwards shows a
        // write through any of them.
        fs::create_symlink(victim, path);
    }

    WifiApManager ap(CaptivePortalConfig{}, identity, options);
    ASSERT_TRUE(run_task(ap.start()));
    ASSERT_TRUE(run_task(ap.start_resolver()));

    EXPECT_EQ(read_file(victim), "precious\n");
    for (const auto& path : {options.paths.hostapd_conf, options.paths.dnsmasq_conf,
                             options.paths.resolver_conf, options.paths.leases}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_TRUE(fs::is_regular_file(path));
    }
    EXPECT_EQ(read_file(options.paths.hostapd_conf).rfind("interface=wlan0\n", 0), 0u);
    // The lease file is new and empty: the content behind the link is not taken over. A regular
    // file found there is kept instead, as KeepsAnExistingLeaseFileOfItsOwn checks.
    EXPECT_EQ(read_file(options.paths.leases), "");
    // dnsmasq makes its pid file itself; the link was gone so it could not be followed.
    for (const auto& path : {options.paths.dnsmasq_pid, options.paths.resolver_pid}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_TRUE(fs::is_regular_file(path));
    }
    // No temporary file is left behind: the victim, ip_forward, three configuration files,
    // the leases and two pid files.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(programs.files())) ++entries;
    EXPECT_EQ(entries, 8);
}

// The lock is a Unix socket bound to an abstract name, one that starts with a NUL byte and has no
// file. The kernel keeps such names per network namespace and frees them when the socket closes,
// so no stale lock can stay behind after a crash.
TEST(LockHotspot, OneHolderPerNetworkNamespaceUntilItsProcessEnds) {
    // The pid in the name keeps test processes running side by side, and a real node, out of each
    // other's way.
    const std::string name = "vesk-hotspot-test-" + std::to_string(::getpid());
    auto first = lock_hotspot(name);
    ASSERT_TRUE(first) << first.error().message();
    auto second = lock_hotspot(name);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "another node instance runs the hotspot (@" + name +
                                            " is locked); this one leaves it alone");
    // Lets go of the lock while the process lives on; the next attempt under the same name must
    // then succeed.
    first->reset();
    auto again = lock_hotspot(name);
    ASSERT_TRUE(again) << again.error().message();

    // Another process in this namespace, whatever its files, is refused; one killed while it
    // holds the lock leaves it free.
    auto other = [&name](const std::string& then) {
        // Binds the same abstract name from a separate process using nothing of the node's code.
        // It prints whether the name was free and then runs the lines in `then`. The output is
        // flushed at once because a process that kills itself would lose what is still buffered.
        return std::vector<std::string>{"/usr/bin/python3", "-c",
                                        "import socket, sys\n"
                                        "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
                                        "try:\n"
                                        "    s.bind('\\0' + sys.argv[1])\n"
                                        "except OSError as e:\n"
                                        "    print('refused', e.errno, flush=True); sys.exit(0)\n"
                                        "print('bound', flush=True)\n" +
                                            then,
                                        name};
    };
    // The lock is still held through `again` here, so the other process must be refused.
    auto refused = sys::run_process(other(""), 30s);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->stdout_text, "refused 98\n");  // EADDRINUSE
    // A node in another network namespace has a hotspot of its own.
    auto elsewhere = other("");
    elsewhere.insert(elsewhere.begin(), {"unshare", "-n"});
    auto own = sys::run_process(elsewhere, 30s);
    ASSERT_TRUE(own);
    // Making a network namespace needs privileges the test may not have; when unshare fails, this
    // part is passed over.
    if (own->status.success()) {
        EXPECT_EQ(own->stdout_text, "bound\n");
    }
    // The name has to be free before the next process can take it. That process binds it and dies
    // by SIGKILL without any cleaning up, and the last check shows that the name can be locked
    // again.
    again->reset();
    auto killed =
        sys::run_process(other("import os, signal\nos.kill(os.getpid(), signal.SIGKILL)\n"), 30s);
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->stdout_text, "bound\n");
    EXPECT_TRUE(lock_hotspot(name));
}

// The leases tell which clients hold which address, so a restart of the node must not empty a file
// that is already there.
TEST(WifiApManager, KeepsAnExistingLeaseFileOfItsOwn) {
    FakePrograms programs;
    auto options = programs.options();
    write_file(options.paths.leases, "1700000000 aa:bb:cc:dd:ee:ff 10.42.1.23 phone *\n");
    ASSERT_TRUE(run_task(WifiApManager(CaptivePortalConfig{}, identity, options).start()));
    EXPECT_EQ(read_file(options.paths.leases), "1700000000 aa:bb:cc:dd:ee:ff 10.42.1.23 phone *\n");
}

// Success logs nothing. A failure hands back the program's standard error unchanged or, when there
// was none, a sentence with the exit status, and it logs one warning that names the full command.
TEST(HotspotRunCmd, ReportsHowTheProgramEnded) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool ok;
        std::string error;
        std::string warning;  // empty: no warning line
    };
    const Case cases[] = {
        {"success", {"link", "set", "wlan0", "up"}, true, "", ""},
        {"failure carries standard error as written",
         {"link", "set", "nosuchif", "up"},
         false,
         "Cannot find device \"nosuchif\"\n",
         "ip link set nosuchif up failed: Cannot find device \"nosuchif\"\\n"},
        {"failure without a message",
         {"route", "silent"},
         false,
         "ip exited with status 3",
         "ip route silent failed: ip exited with status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePrograms programs;
        // A call that matches no pattern succeeds, which is what the first case relies on. The
        // second answer has no message, so the error must be made from status 3.
        programs.answer("ip", "nosuchif", 1, "Cannot find device \"nosuchif\"");
        programs.answer("ip", "silent", 3);
        testing::LogCapture logs;
        auto ran = run_task(run_cmd(programs.options().commands, "ip", c.args));
        EXPECT_EQ(ran.has_value(), c.ok);
        if (!ran) {
            EXPECT_EQ(ran.error().kind(), HotspotError::Kind::Other);
            EXPECT_EQ(ran.error().message(), c.error);
        }
        if (c.warning.empty()) {
            EXPECT_TRUE(logs.lines().empty());
        } else {
            // lines() has the level and the log target in front of the text, where messages() used
            // elsewhere has the text alone; this is where both are checked.
            EXPECT_EQ(logs.lines(), Lines{"WARN vesk_node::network::captive_portal: " + c.warning});
        }
    }
}

TEST(HotspotRunCmd, KillsACommandThatOutlivesItsLimit) {
    FakePrograms programs;
    programs.slow("iptables", 5);
    auto commands = programs.options().commands;
    commands.time_limit = 100ms;
    auto started = std::chrono::steady_clock::now();
    auto ran = run_task(run_cmd(commands, "iptables", {"-L"}));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message(), "iptables: no exit within 100 ms, killed");
    // With a limit of 100 ms the call must be back long before the slow program would have ended
    // by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

// Exit status 0 means the rule is there and 1 means it is not; both are plain answers and are not
// logged. Any other status, such as the 4 used here, is an error, because reading it as "absent"
// would make a caller add a rule that may already exist.
TEST(HotspotRunCheck, TellsFoundFromAbsentQuietlyAndAnyOtherEndingIsAnError) {
    FakePrograms programs;
    programs.answer("iptables", "-C FORWARD", 1, "iptables: Bad rule");
    programs.answer("iptables", "-C OUTPUT", 4,
                    "Another app is currently holding the xtables lock.");
    testing::LogCapture logs;
    auto commands = programs.options().commands;
    auto absent = run_task(run_check(commands, "iptables", {"-C", "FORWARD"}));
    auto present = run_task(run_check(commands, "iptables", {"-C", "INPUT"}));
    // This asks only whether both calls gave an answer; the answers themselves are looked at
    // below.
    ASSERT_TRUE(absent && present);
    EXPECT_FALSE(*absent);
    EXPECT_TRUE(*present);
    EXPECT_TRUE(logs.lines().empty());
    // A held lock says nothing about the rule: never read as "absent".
    auto locked = run_task(run_check(commands, "iptables", {"-C", "OUTPUT"}));
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "Another app is currently holding the xtables lock.\n");
    EXPECT_TRUE(
        logs.contains("iptables -C OUTPUT failed: Another app is currently holding the "
                      "xtables lock.\\n"));
    programs.remove("iptables");
    // The check is on the result as a whole: it must hold an error. An answer of "absent" would be
    // a result holding false, and would fail here.
    EXPECT_FALSE(run_task(run_check(commands, "iptables", {"-C", "INPUT"})));
}

// A real dnsmasq that does nothing (no DNS port, no DHCP, in a network namespace of its own),
// started as the hotspot starts it, as a restart of the node finds it.
class EarlierDnsmasq : public ::testing::Test {
protected:
    // A skip in SetUp keeps the test body from running, so a machine without root or dnsmasq
    // reports these tests as skipped, not failed.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for unshare -n";
        if (!sys::find_program("dnsmasq", "/usr/sbin:/usr/bin")) GTEST_SKIP() << "no dnsmasq";
        conf_ = (programs_.files() / "vesk-dnsmasq.conf").string();
        pid_file_ = (programs_.files() / "vesk-dnsmasq.pid").string();
        write_file(conf_, "port=0\n");
    }

    // Starts `argv` and waits until the pid file names it.
    std::optional<sys::ChildProcess> start(std::vector<std::string> argv) {
        sys::ProcessOptions options;
        options.capture_stdout = false;
        auto child = sys::ChildProcess::spawn(argv, options);
        if (!child) return std::nullopt;
        const std::string pid = std::to_string(child->pid());
        // Polls for up to 1000 times 5 ms, about 5 s. The pid file must name the child itself:
        // unshare and the shell used below replace themselves with the final program, so the pid
        // from the spawn stays the right one.
        for (int i = 0; i < 1000 && read_file(pid_file_).rfind(pid, 0) != 0; ++i) {
            std::this_thread::sleep_for(5ms);
        }
        EXPECT_EQ(read_file(pid_file_).rfind(pid, 0), 0u);
        return std::move(*child);
    }
    // With -k dnsmasq stays in the foreground and keeps the pid of the spawned child; in the
    // background it would go on under another pid and the wait in start() would never match.
    std::vector<std::string> dnsmasq_argv(const std::string& conf) const {
        return {"unshare",
                "-n",
                "/usr/sbin/dnsmasq",
                "-k",
                "--conf-file=" + conf,
                "--pid-file=" + pid_file_};
    }

    FakePrograms programs_;
    std::string conf_;
    std::string pid_file_;
};

// The process named in the pid file is a dnsmasq running with this very configuration file, so it
// is told to end, and the pid file goes with it.
TEST_F(EarlierDnsmasq, IsStoppedAndItsPidFileRemoved) {
    auto earlier = start(dnsmasq_argv(conf_));
    ASSERT_TRUE(earlier);
    testing::LogCapture logs;
    ASSERT_TRUE(stop_earlier_dnsmasq(pid_file_, conf_, 5s));
    EXPECT_TRUE(earlier->wait_for(5s));  // it ends on SIGTERM by itself
    EXPECT_FALSE(fs::exists(pid_file_));
    EXPECT_EQ(logs.messages(), Lines{"Captive Portal: Stopped the earlier dnsmasq (pid " +
                                     std::to_string(earlier->pid()) + ")"});
}

// A pid file can outlive its process and the number can pass to another program. The process is
// therefore stopped only if it is a dnsmasq with the given configuration file; otherwise it is
// left running without a log line, and just the stale pid file is removed.
TEST_F(EarlierDnsmasq, OtherProcessesNamedThereAreLeftAlone) {
    // A dnsmasq of another configuration, and a program that is no dnsmasq at all.
    const std::string other_conf = (programs_.files() / "other.conf").string();
    write_file(other_conf, "port=0\n");
    const std::vector<std::string> others[] = {
        dnsmasq_argv(other_conf),
        {"/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pid_file_},
    };
    for (const auto& argv : others) {
        SCOPED_TRACE(argv[2]);
        auto other = start(argv);
        ASSERT_TRUE(other);
        testing::LogCapture logs;
        ASSERT_TRUE(stop_earlier_dnsmasq(pid_file_, conf_, 5s));
        // A wait of 0 ms returns at once; false means that the process has not ended.
        EXPECT_FALSE(other->wait_for(0ms));  // still running
        EXPECT_FALSE(fs::exists(pid_file_));
        EXPECT_TRUE(logs.lines().empty());
    }
}

// The file behind the link holds "1", the pid of the first process of the system. The link itself
// is to be removed, with neither its target changed nor the pid in it acted on.
TEST_F(EarlierDnsmasq, ALinkAtThePidFileIsRemovedUnread) {
    const fs::path victim = programs_.files() / "victim";
    write_file(victim, "1\n");
    fs::create_symlink(victim, pid_file_);
    ASSERT_TRUE(stop_earlier_dnsmasq(pid_file_, conf_, 5s));
    // symlink_status looks at the link itself; a plain exists() would follow it and answer for the
    // victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(pid_file_)));
    EXPECT_EQ(read_file(victim), "1\n");
    EXPECT_TRUE(stop_earlier_dnsmasq(pid_file_, conf_, 5s));  // nothing there: fine
}

}  // namespace
}  // namespace vesk::network
