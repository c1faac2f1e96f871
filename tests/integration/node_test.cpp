#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mesh/kiss_interface.h"
#include "mesh/zmp.h"
#include "metadata_builder.h"
#include "mock_chain_node.h"
#include "node_process.h"
#include "rns/hdlc.h"
#include "rns/packet.h"

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

class WholeNode : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !enter_private_network()) {
            GTEST_SKIP() << "needs root to make a private network namespace";
        }
    }

    std::vector<std::string> node_args(const std::string& extra_config = "") {
        auto config = dir_.write("config.yaml", std::string(isolated_config) + extra_config);
        return {"--config", config.string(), "--data-dir", (dir_.path() / "data").string()};
    }

    TempDir dir_;
};

// The stop handlers are installed before the "initialized" line.
bool wait_until_running(NodeProcess& node) {
    return node.wait_for_line("Vesk Node initialized successfully.");
}

// The destination hash that the node logs for its hub name, once logged; empty if never.
std::string registered_hash(NodeProcess& node, const std::string& name) {
    const std::string line = "Korvast: Registered '" + name + "' -> ";
    if (!node.wait_for_line(line)) return {};
    for (const auto& m : node.messages()) {
        auto at = m.find(line);
        if (at != std::string::npos) return m.substr(at + line.size(), 32);
    }
    return {};
}

// The namespace has no name server.
constexpr const char* no_dns_seed = "DNS Seed seed.vesk.invalid failed to resolve.";

// The WARN and ERROR lines of a run that are not among `expected` (parts of messages).
std::vector<std::string> unexpected_complaints(const NodeProcess& node,
                                               const std::vector<std::string>& expected) {
    std::vector<std::string> found;
    for (const auto& line : node.lines()) {
        const bool complaint =
            line.find(" WARN ") != std::string::npos || line.find("ERROR ") != std::string::npos;
        if (!complaint) continue;
        const bool known = std::any_of(expected.begin(), expected.end(), [&](const auto& text) {
            return line.find(text) != std::string::npos;
        });
        if (!known) found.push_back(line);
    }
    return found;
}

// After a clean stop the store is one closed database file: its journal is checkpointed into
// it, and a copy of the file alone holds the tables.
void expect_store_closed(const std::filesystem::path& data_dir) {
    const auto db_path = data_dir / "veskdb.sqlite";
    EXPECT_FALSE(std::filesystem::exists(data_dir / "veskdb.sqlite-wal"));
    EXPECT_FALSE(std::filesystem::exists(data_dir / "veskdb.sqlite-shm"));
    const auto copy = data_dir / "backup.sqlite";
    std::filesystem::copy_file(db_path, copy);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &row, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(row, 0), 5);
    sqlite3_finalize(row);
    sqlite3_close(db);
}

// Index of the first message containing `text`, or npos.
std::size_t position(const std::vector<std::string>& messages, const std::string& text) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].find(text) != std::string::npos) return i;
    }
    return std::string::npos;
}

void expect_in_order(const std::vector<std::string>& messages,
                     const std::vector<std::string>& expected) {
    std::size_t last = 0;
    for (const auto& text : expected) {
        auto at = position(messages, text);
        ASSERT_NE(at, std::string::npos) << "missing: " << text;
        EXPECT_GE(at, last) << "out of order: " << text;
        last = at;
    }
}

TEST_F(WholeNode, StartsInOrderAndShutsDownOnSigterm) {
    NodeProcess node(node_args());
    ASSERT_TRUE(wait_until_running(node));
    node.signal(SIGTERM);
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    expect_in_order(
        node.messages(),
        {"initializing", "Network: TheVesk",
         "Data directory: ", "Substrate RPC: ", "[Hardware] Probing local hardware...",
         "VeskDB connected successfully.", "VeskDB schema v5 at ", "Reticulum Transport Node ready",
         "Failed to connect to Vesk Chain (mesh-only mode): ",
         "SubstrateBridge running in disconnected mode. Chain features disabled.",
         "Registered Reticulum Destination: vesk.node.state",
         "BLE Bridge: Skipped (no Bluetooth adapter detected)",
         "WiFi Mesh: Skipped (no USB WiFi adapter detected)",
         "Serial Bridge: Skipped (no serial ports detected)",
         "Vesk Node initialized successfully. Listening for mesh events.",
         "Received SIGTERM. Initiating graceful shutdown...", "Shutting down subsystems...",
         "VeskDB flushed and closed.", "Vesk Node shutdown complete. Goodbye."});
    EXPECT_EQ(node.messages().back(), "Vesk Node shutdown complete. Goodbye.");
    // The runners of the services started with the default configuration, in no fixed order.
    auto messages = node.messages();
    auto stop = position(messages, "Shutting down subsystems...");
    auto flushed = position(messages, "VeskDB flushed and closed.");
    for (const char* line : {"DNS Server shutting down.", "APT Mesh Bridge shutting down.",
                             "Internet Gateway shutting down.", "Resource Client shutting down.",
                             "OTA Service shutting down.", "Time Beacon shutting down."}) {
        auto at = position(messages, line);
        EXPECT_TRUE(at > stop && at < flushed) << line;
    }
    EXPECT_EQ(position(messages, "Resource Provider shutting down."), std::string::npos);

    // A clean start and stop in a namespace without a chain node complains of that only.
    EXPECT_EQ(unexpected_complaints(node, {no_dns_seed,
                                           "Failed to connect to Vesk Chain (mesh-only mode): ",
                                           "SubstrateBridge running in disconnected mode."}),
              std::vector<std::string>{});
    expect_store_closed(dir_.path() / "data");
}

TEST_F(WholeNode, OnTheDefaultConfigurationComplainsOnlyOfWhatTheNamespaceLacks) {
    // The defaults a user starts with, but for the public hubs, which a test never reaches for.
    auto config = dir_.write("config.yaml", "tcp_client_interfaces: []\n");
    NodeProcess node({"--config", config.string(), "--data-dir", (dir_.path() / "data").string()});
    ASSERT_TRUE(wait_until_running(node));
    // The auto interface is up and has sent its first beacon into the namespace.
    ASSERT_TRUE(node.wait_for_line("AutoInterface: Receiver task running on port"));
    node.signal(SIGTERM);
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    // Besides the chain and the seed: `lo` is the namespace's only link and carries no
    // multicast, so the auto interface can neither join ff02::1 nor send its beacon.
    EXPECT_EQ(unexpected_complaints(
                  node, {no_dns_seed, "Failed to connect to Vesk Chain (mesh-only mode): ",
                         "SubstrateBridge running in disconnected mode.",
                         "AutoInterface: Could not join ff02::1 multicast",
                         "AutoInterface: Beacon failed: Transport error: AutoInterface broadcast: "
                         "Network is unreachable"}),
              std::vector<std::string>{});
}

TEST_F(WholeNode, StopsWithinThePauseWhileConnectedToAChain) {
    // A chain node that answers the start-up queries and then keeps its socket open.
    chain::testing::MockChainNode chain(
        chain::testing::substrate_handler(chain::testing::polkadot_like_metadata().bytes, {}));
    NodeProcess node(node_args("substrate_ws_url: " + chain.url() + "\n"));
    ASSERT_TRUE(wait_until_running(node));
    ASSERT_TRUE(node.has_message("Successfully connected to Substrate L1."));
    const auto stopped = std::chrono::steady_clock::now();
    node.signal(SIGTERM);
    auto status = node.wait(20s);
    ASSERT_TRUE(status) << "still running with the chain connected";
    // The 2 s pause of the shutdown and a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 8s);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_EQ(node.messages().back(), "Vesk Node shutdown complete. Goodbye.");
    EXPECT_EQ(unexpected_complaints(node, {no_dns_seed}), std::vector<std::string>{});
    expect_store_closed(dir_.path() / "data");
}

TEST_F(WholeNode, RaisesItsOpenFileLimitToTheHardLimit) {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    if (files.rlim_max == RLIM_INFINITY || files.rlim_max <= 256) {
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    }
    files.rlim_cur = 256;  // the node inherits it
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    NodeProcess node(node_args());
    ASSERT_TRUE(wait_until_running(node));
    EXPECT_TRUE(node.has_message("Open file limit: " + std::to_string(files.rlim_max) +
                                 " (was 256)"));
    node.signal(SIGTERM);
    auto status = node.wait();
    EXPECT_TRUE(status);
}

TEST_F(WholeNode, SigintShutsDownAndASecondSignalIsIgnored) {
    NodeProcess node(node_args());
    ASSERT_TRUE(wait_until_running(node));
    node.signal(SIGINT);
    ASSERT_TRUE(node.wait_for_line("Shutting down subsystems..."));
    node.signal(SIGINT);
    node.signal(SIGTERM);
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto messages = node.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "Received SIGINT (Ctrl+C). Initiating graceful shutdown..."),
              1);
    EXPECT_EQ(messages.back(), "Vesk Node shutdown complete. Goodbye.");
}

TEST_F(WholeNode, ASignalBeforeStartUpEndsTheProcessAtOnce) {
    NodeProcess node(node_args());
    ASSERT_TRUE(node.wait_for_line("[Hardware] Probing local hardware..."));
    node.signal(SIGTERM);
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    EXPECT_FALSE(node.has_message("Shutting down subsystems..."));
}

TEST_F(WholeNode, AnUnusableDataDirectoryEndsWithStatusOne) {
    dir_.write("blocker", "a file, not a directory");
    auto config = dir_.write("config.yaml", isolated_config);
    NodeProcess node(
        {"--config", config.string(), "--data-dir", (dir_.path() / "blocker" / "data").string()});
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
    ASSERT_FALSE(node.messages().empty());
    EXPECT_NE(node.messages().back().find("Failed to create data directory "), std::string::npos);
}

TEST_F(WholeNode, AnAppCommandStopsAfterTheStore) {
    auto args = node_args();
    args.push_back("app-list");
    NodeProcess node(args);
    auto status = node.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    auto messages = node.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(position(messages, "VeskDB schema v5 at "), std::string::npos);
    EXPECT_EQ(messages.back(), "No apps installed.");
    EXPECT_EQ(position(messages, "Reticulum"), std::string::npos);
}

bool exited_with(const std::optional<int>& status, int code) {
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

// A configuration that exists but fails to load stops the daemon and every app command before
// anything else is done; only a file that is not there gives the built-in defaults.
TEST_F(WholeNode, AConfigurationThatFailsToLoadEndsTheProcessWithStatusOne) {
    const auto bad_path =
        dir_.write("bad.yaml", std::string(isolated_config) + "internet_gateway:\n  enabled: 0\n");
    const auto home = dir_.path() / "home";
    std::filesystem::create_directories(home / ".config/vesk");
    const std::string bad_error =
        "configuration parse error: internet_gateway.enabled: invalid type: integer `0`, "
        "expected a boolean at line 8 column 12";
    const auto data = (dir_.path() / "data").string();
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string per_user_file;  // empty: none
        int status;
        std::vector<std::string> last_messages;
    };
    const Case cases[] = {
        {"daemon, bad --config",
         {"--config", bad_path.string()},
         "",
         1,
         {"Failed to load config from " + bad_path.string() + ": " + bad_error}},
        {"app-list, bad --config",
         {"--config", bad_path.string(), "app-list"},
         "",
         1,
         {"Failed to load config from " + bad_path.string() + ": " + bad_error}},
        {"daemon, bad file on the search path",
         {},
         "tcp_client_interfaces: []\n\tauto_interface: {enabled: false}\n",
         1,
         {"Failed to load config from " + (home / ".config/vesk/config.yaml").string() +
          ": configuration parse error: "}},
        {"app-list, bad file on the search path",
         {"app-list"},
         "network_name: [\n",
         1,
         {"Failed to load config from " + (home / ".config/vesk/config.yaml").string() +
          ": configuration parse error: "}},
        {"app-list, missing --config and an unknown log level",
         {"--config", (dir_.path() / "absent.yaml").string(), "--log-level", "loud", "app-list"},
         "",
         0,
         {"No apps installed."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto per_user = home / ".config/vesk/config.yaml";
        std::filesystem::remove(per_user);
        if (!c.per_user_file.empty()) dir_.write("home/.config/vesk/config.yaml", c.per_user_file);
        // The data directory comes from the environment: a node that fell back to the defaults
        // would not write into the system's own.
        NodeProcess node(c.args, {"HOME=" + home.string(), "VESK_DATA_DIR=" + data});
        auto status = node.wait();
        EXPECT_TRUE(exited_with(status, c.status));
        auto messages = node.messages();
        ASSERT_GE(messages.size(), c.last_messages.size());
        for (std::size_t i = 0; i < c.last_messages.size(); ++i) {
            const auto& message = messages[messages.size() - c.last_messages.size() + i];
            EXPECT_TRUE(message.starts_with(c.last_messages[i])) << message;
        }
        if (c.status != 0) {
            EXPECT_FALSE(node.has_message("Data directory:"));
            EXPECT_EQ(unexpected_complaints(node, {"Failed to load config from "}).size(), 0u);
            continue;
        }
        EXPECT_TRUE(node.has_message("No config file found. Using defaults."));
        EXPECT_TRUE(node.has_message("Unknown log level 'loud': logging at info"));
    }
}

TEST_F(WholeNode, ASecondNodeOnTheSameDataDirectoryEndsWithStatusOne) {
    auto args = node_args();
    NodeProcess first(args);
    ASSERT_TRUE(wait_until_running(first));

    NodeProcess second(args);
    EXPECT_TRUE(exited_with(second.wait(), 1));
    const auto lock = (dir_.path() / "data" / "vesk-node.lock").string();
    EXPECT_TRUE(second.has_message("Failed to lock the data directory: " + lock +
                                   " is held by process " + std::to_string(first.pid()) +
                                   ": another node runs on this data directory"));
    EXPECT_FALSE(second.has_message("VeskDB"));

    // App commands work beside the running node.
    auto list_args = args;
    list_args.push_back("app-list");
    NodeProcess listing(list_args);
    EXPECT_TRUE(exited_with(listing.wait(), 0));
    EXPECT_TRUE(listing.has_message("No apps installed."));

    first.signal(SIGTERM);
    EXPECT_TRUE(exited_with(first.wait(), 0));
    EXPECT_TRUE(first.has_message("Vesk Node shutdown complete. Goodbye."));
    // The lock goes with the node: the next one starts.
    NodeProcess third(args);
    ASSERT_TRUE(wait_until_running(third));
    third.signal(SIGTERM);
    EXPECT_TRUE(exited_with(third.wait(), 0));
}

// The data directory on a file system mounted read-only, in a mount namespace of the test's own.
TEST_F(WholeNode, AReadOnlyDataDirectoryNamesTheCause) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace";
    }
    const auto mounted = dir_.path() / "ro";
    std::filesystem::create_directories(mounted);
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=16m"), 0);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const auto config = dir_.write("config.yaml", isolated_config);
    const auto data = (mounted / "data").string();
    std::vector<std::string> args{"--config", config.string(), "--data-dir", data};
    {
        auto list_args = args;
        list_args.push_back("app-list");
        NodeProcess made(list_args);
        ASSERT_TRUE(exited_with(made.wait(), 0));
    }
    ASSERT_EQ(::mount(nullptr, mounted.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);

    NodeProcess daemon(args);
    EXPECT_TRUE(exited_with(daemon.wait(), 1));
    ASSERT_FALSE(daemon.messages().empty());
    EXPECT_EQ(daemon.messages().back(), "Failed to lock the data directory: Cannot open " + data +
                                            "/vesk-node.lock: Read-only file system");

    auto list_args = args;
    list_args.push_back("app-list");
    NodeProcess listing(list_args);
    EXPECT_TRUE(exited_with(listing.wait(), 1));
    const auto messages = listing.messages();
    ASSERT_FALSE(messages.empty());
    const auto& last = messages.back();
    EXPECT_TRUE(last.starts_with("Failed to initialize VeskDB at " + data + "/veskdb.sqlite: "))
        << last;
    EXPECT_TRUE(last.ends_with("(Read-only file system)")) << last;
}

// The data directory's file system filled up after the store was made (a card full of logs):
// the start fails with the cause, not only SQLite's "disk I/O error".
TEST_F(WholeNode, AFullDataDirectoryNamesTheCause) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "no mount namespace";
    }
    const auto mounted = dir_.path() / "small";
    std::filesystem::create_directories(mounted);
    ASSERT_EQ(::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=4m"), 0);
    struct Unmount {
        std::filesystem::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const auto config = dir_.write("config.yaml", isolated_config);
    const auto data = (mounted / "data").string();
    std::vector<std::string> args{"--config", config.string(), "--data-dir", data};
    {
        auto list_args = args;
        list_args.push_back("app-list");
        NodeProcess made(list_args);
        ASSERT_TRUE(exited_with(made.wait(), 0));
    }
    {
        std::ofstream fill(mounted / "fill", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        for (int i = 0; i < 128 && fill; ++i) fill.write(block.data(), block.size());
    }

    NodeProcess daemon(args);
    EXPECT_TRUE(exited_with(daemon.wait(), 1));
    const auto messages = daemon.messages();
    ASSERT_FALSE(messages.empty());
    const auto& last = messages.back();
    EXPECT_TRUE(last.starts_with("Failed to initialize VeskDB at " + data + "/veskdb.sqlite: "))
        << last;
    EXPECT_TRUE(last.ends_with("(No space left on device)")) << last;
}

// What lies in the firmware's place cannot hold up the start or exhaust memory: the node runs,
// without firmware to offer.
TEST_F(WholeNode, AFirmwareFileThatIsNoRegularFileLeavesTheNodeRunningWithoutFirmware) {
    const auto firmware_dir = dir_.path() / "data" / "firmware" / "repeater";
    for (const std::string kind : {"fifo", "link to /dev/zero"}) {
        SCOPED_TRACE(kind);
        std::filesystem::remove_all(firmware_dir);
        std::filesystem::create_directories(firmware_dir);
        const auto image = firmware_dir / "firmware.bin";
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
        } else {
            std::filesystem::create_symlink("/dev/zero", image);
        }
        NodeProcess node(node_args("repeater_ota:\n  enabled: true\n  dev_mode: true\n"));
        ASSERT_TRUE(wait_until_running(node));
        EXPECT_TRUE(node.has_message("Repeater OTA: Failed to read firmware: not a regular file"));
        EXPECT_FALSE(node.has_message("[OTA Server] Loaded firmware"));
        node.signal(SIGTERM);
        EXPECT_TRUE(exited_with(node.wait(), 0));
    }
}

TEST_F(WholeNode, AnnouncesItsNameToTheHubOnceConnected) {
    // The hub: a plain node with its TCP server on 127.0.0.1:4242, up first.
    TempDir hub_dir;
    auto hub_config = hub_dir.write("config.yaml", isolated_config);
    NodeProcess hub(
        {"--config", hub_config.string(), "--data-dir", (hub_dir.path() / "data").string()});
    ASSERT_TRUE(wait_until_running(hub));

    // The named node reaches the hub over TCP; its first announce waits for that link.
    auto config = dir_.write("config.yaml",
                             "tcp_client_interfaces:\n  - target_host: 127.0.0.1\n"
                             "    target_port: 4242\n"
                             "tcp_server_interface:\n  enabled: false\n"
                             "auto_interface:\n  enabled: false\n"
                             "korvast_name: vesk.test.named\n");
    NodeProcess named({"--config", config.string(), "--data-dir", (dir_.path() / "data").string()});
    const std::string hash = registered_hash(named, "vesk.test.named");
    ASSERT_EQ(hash.size(), 32u);
    // Well within the 120 s period: the first announce itself reached the hub.
    EXPECT_TRUE(hub.wait_for_line("Announce received: " + hash, 30s));
    named.signal(SIGTERM);
    hub.signal(SIGTERM);
    EXPECT_TRUE(named.wait());
    EXPECT_TRUE(hub.wait());
    EXPECT_FALSE(named.has_message("Korvast: Failed to announce"));
}

TEST_F(WholeNode, AnnouncesItsHubNameToAnotherNode) {
    // The hub: a name with announce data, its TCP server on 127.0.0.1:4242.
    TempDir hub_dir;
    auto hub_config = hub_dir.write(
        "config.yaml", std::string(isolated_config) +
                           "korvast_name: vesk.test.hub\nannounce_host: hub.example.test\n");
    NodeProcess hub(
        {"--config", hub_config.string(), "--data-dir", (hub_dir.path() / "data").string()});
    const std::string hash = registered_hash(hub, "vesk.test.hub");
    ASSERT_EQ(hash.size(), 32u);

    // The client reaches the hub over TCP and asks for the path to the hub's name.
    auto client_config =
        dir_.write("config.yaml",
                   "tcp_client_interfaces:\n  - target_host: 127.0.0.1\n    target_port: 4242\n"
                   "tcp_server_interface:\n  enabled: false\n"
                   "auto_interface:\n  enabled: false\n"
                   "known_destinations: ['" +
                       hash + "']\n");
    NodeProcess client(
        {"--config", client_config.string(), "--data-dir", (dir_.path() / "data").string()});
    std::string heard = "Announce received: " + hash + " (16 bytes app_data)";
    EXPECT_TRUE(client.wait_for_line(heard, 30s));
    client.signal(SIGTERM);
    hub.signal(SIGTERM);
    EXPECT_TRUE(client.wait());
    EXPECT_TRUE(hub.wait());
}

// A connection to the node's TCP server on 127.0.0.1:4242, retried while the server is not up
// yet; -1 when none was accepted in time.
int connect_to_node() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(4242);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return fd;
        ::close(fd);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

// The node's own announces as a peer that connects first hears them: each destination once,
// and never more at once than a reference peer's ingress allowance, which holds the announces
// of new destinations for 15 s once an interface hears them at over 3 a second (the count
// over the time since the oldest of its recent announces, from the third on).
TEST_F(WholeNode, SpreadsItsFirstAnnouncesWithinAPeersIngressAllowance) {
    NodeProcess node(
        node_args("korvast_name: vesk.test.first\nrns_name: vesk.test.second\n"
                  "repeater_ota:\n  enabled: true\n"));
    ASSERT_TRUE(wait_until_running(node));
    // The node's first interface: this connection. Its announces wait for it.
    const int fd = connect_to_node();
    ASSERT_GE(fd, 0);
    // The two names, the firmware service and the time beacon.
    constexpr std::size_t expected = 4;
    struct Heard {
        std::chrono::steady_clock::time_point at;
        std::string destination;
    };
    std::vector<Heard> heard;
    rns::HdlcDeframer deframer(rns::mtu);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (heard.size() < expected && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 1000) <= 0) continue;
        std::uint8_t chunk[4096];
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        const auto at = std::chrono::steady_clock::now();
        std::vector<rns::Bytes> frames;
        deframer.feed(rns::ByteView(chunk, static_cast<std::size_t>(n)), frames);
        for (auto& frame : frames) {
            auto packet = rns::Packet::unpack(std::move(frame));
            if (!packet || packet->type() != rns::PacketType::Announce) continue;
            const auto& hash = packet->destination();
            heard.push_back({at, std::string(hash.begin(), hash.end())});
        }
    }
    ::close(fd);
    ASSERT_EQ(heard.size(), expected);
    std::vector<std::string> destinations;
    for (const auto& h : heard) destinations.push_back(h.destination);
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(std::unique(destinations.begin(), destinations.end()), destinations.end());
    // Every run of three or more announces, as the peer counts them on arrival.
    for (std::size_t last = 2; last < heard.size(); ++last) {
        for (std::size_t first = 0; first + 2 <= last; ++first) {
            const double span =
                std::chrono::duration<double>(heard[last].at - heard[first].at).count();
            const auto count = static_cast<double>(last - first + 1);
            EXPECT_LE(count, 3.0 * span) << "announces " << first << " to " << last;
        }
    }
    node.signal(SIGTERM);
    EXPECT_TRUE(node.wait());
}

// A state record that reaches the node as a KISS frame from its radio ends up in its store.
TEST_F(WholeNode, MergesAStateEnvelopeHeardOnTheKissRadio) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string slave_path = ::ttyname(slave);
    NodeProcess node(
        node_args("kiss_interface:\n  enabled: true\n  port: " + slave_path + "\n  baud: 9600\n"));
    ASSERT_TRUE(node.wait_for_line("Vesk Node initialized successfully."));

    mesh::SyncStatePayload payload;
    payload.origin = "feedfacefeedfacefeedfacefeedface";
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    payload.states.push_back(mesh::CRDTPlayerState{"player:7", "north gate", 0, now});
    mesh::Envelope envelope{1, mesh::MessageType::SyncState, payload.to_bytes()};
    auto frame = mesh::kiss_encode(envelope.to_bytes());
    ASSERT_EQ(::write(master, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));

    EXPECT_TRUE(node.wait_for_line("Gossip Merged: Updated player:7"));
    node.signal(SIGTERM);
    ASSERT_TRUE(node.wait());
    ::close(master);
    ::close(slave);

    sqlite3* db = nullptr;
    auto db_path = dir_.path() / "data" / "veskdb.sqlite";
    ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* row = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "SELECT value, last_updated, origin_node FROM crdt_state "
                                 "WHERE key = 'player:7'",
                                 -1, &row, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
    std::string value(static_cast<const char*>(sqlite3_column_blob(row, 0)),
                      static_cast<std::size_t>(sqlite3_column_bytes(row, 0)));
    EXPECT_EQ(value, "north gate");
    EXPECT_EQ(sqlite3_column_int64(row, 1), now);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(row, 2))),
              payload.origin);
    sqlite3_finalize(row);
    sqlite3_close(db);
}

}  // namespace
}  // namespace vesk::testing
