#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/kiss_interface.h"
#include "mesh/zmp.h"
#include "node_process.h"

// Whole nodes that replicate their state over Reticulum TCP links, inside the test's own
// network namespace: a record heard by one node reaches the store of another through the
// gossip (digest announce, answer packets), not through any direct path.

namespace vesk::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* no_lan = "auto_interface:\n  enabled: false\n";
constexpr const char* hub_links =
    "tcp_client_interfaces: []\n"
    "tcp_server_interface:\n  listen_ip: 127.0.0.1\n  listen_port: 4242\n";
constexpr const char* client_links =
    "tcp_client_interfaces:\n  - target_host: 127.0.0.1\n    target_port: 4242\n"
    "tcp_server_interface:\n  enabled: false\n";

// A pseudo-terminal that plays a node's KISS radio.
class Radio {
public:
    Radio() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
    }
    ~Radio() {
        ::close(master_);
        ::close(slave_);
    }
    Radio(const Radio&) = delete;
    Radio& operator=(const Radio&) = delete;

    std::string config() const {
        return std::string("kiss_interface:\n  enabled: true\n  port: ") + ::ttyname(slave_) +
               "\n  baud: 9600\n";
    }
    // One state envelope from a radio neighbour, as a KISS frame.
    bool hear(const mesh::SyncStatePayload& state) const {
        mesh::Envelope envelope{1, mesh::MessageType::SyncState, state.to_bytes()};
        auto frame = mesh::kiss_encode(envelope.to_bytes());
        return ::write(master_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

struct Node {
    TempDir dir;
    std::unique_ptr<NodeProcess> process;

    void start(const std::string& config) {
        auto file = dir.write("config.yaml", config);
        process = std::make_unique<NodeProcess>(std::vector<std::string>{
            "--config", file.string(), "--data-dir", (dir.path() / "data").string()});
    }
    std::string identity() const {
        const std::string marker = "Node identity hash: ";
        for (const auto& m : process->messages()) {
            auto at = m.find(marker);
            if (at != std::string::npos) return m.substr(at + marker.size(), 32);
        }
        return {};
    }
    bool stop() {
        process->signal(SIGTERM);
        return process->wait(30s).has_value();
    }
};

struct StoredRow {
    std::string value;
    std::int64_t last_updated = 0;
    std::string origin;
};

std::optional<StoredRow> stored(const Node& node, const std::string& key) {
    sqlite3* db = nullptr;
    auto path = node.dir.path() / "data" / "veskdb.sqlite";
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_stmt* row = nullptr;
    std::optional<StoredRow> out;
    const char* sql = "SELECT value, last_updated, origin_node FROM crdt_state WHERE key = ?1";
    if (sqlite3_prepare_v2(db, sql, -1, &row, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(row, 1, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(row) == SQLITE_ROW) {
        out = StoredRow{std::string(static_cast<const char*>(sqlite3_column_blob(row, 0)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(row, 0))),
                        sqlite3_column_int64(row, 1),
                        reinterpret_cast<const char*>(sqlite3_column_text(row, 2))};
    }
    sqlite3_finalize(row);
    sqlite3_close(db);
    return out;
}

class Replication : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !enter_private_network()) {
            GTEST_SKIP() << "needs root to make a private network namespace";
        }
        // Test-only: a gossip turn every second instead of every five minutes.
        ::setenv("VESK_TEST_GOSSIP_PERIOD_MS", "1000", 1);
    }
    void TearDown() override { ::unsetenv("VESK_TEST_GOSSIP_PERIOD_MS"); }

    // A record that only `node`'s radio hears, merged there first.
    mesh::CRDTPlayerState put_by_radio(Node& node, const Radio& radio) {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        mesh::CRDTPlayerState record{"player:7", "north gate", 0, now};
        EXPECT_TRUE(radio.hear({"feedfacefeedfacefeedfacefeedface", {record}}));
        EXPECT_TRUE(node.process->wait_for_line("Gossip Merged: Updated player:7", 30s));
        return record;
    }
};

TEST_F(Replication, ARecordReachesTheOtherNodeOverTcp) {
    Radio radio;
    Node a, b;
    a.start(std::string(hub_links) + no_lan + radio.config());
    ASSERT_TRUE(a.process->wait_for_line("Vesk Node initialized successfully."));
    const auto record = put_by_radio(a, radio);

    b.start(std::string(client_links) + no_lan);
    ASSERT_TRUE(b.process->wait_for_line("Vesk Node initialized successfully."));
    const std::string b_identity = b.identity();
    // b's digest, heard as its announce, lacks the record: a answers b's node-state
    // destination with it.
    EXPECT_TRUE(b.process->wait_for_line("Gossip Merged: Updated player:7", 60s));
    EXPECT_TRUE(a.process->wait_for_line(
        "Bloom Filter generated Delta of 1 states for " + b_identity, 30s));
    const std::string a_identity = a.identity();
    ASSERT_TRUE(b.stop());
    ASSERT_TRUE(a.stop());
    EXPECT_FALSE(b.process->has_message("Failed to broadcast ZMPDigest"));

    auto row = stored(b, record.key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, record.value);
    EXPECT_EQ(row->last_updated, record.last_updated);
    EXPECT_EQ(row->origin, a_identity);  // the relaying node is the origin
}

// A - B - C: B is the hub both others connect to; the record heard by A reaches C.
TEST_F(Replication, ARecordCrossesTheHubOfALine) {
    Radio radio;
    Node a, b, c;
    b.start(std::string(hub_links) + no_lan);
    ASSERT_TRUE(b.process->wait_for_line("Vesk Node initialized successfully."));
    a.start(std::string(client_links) + no_lan + radio.config());
    ASSERT_TRUE(a.process->wait_for_line("Vesk Node initialized successfully."));
    const auto record = put_by_radio(a, radio);
    c.start(std::string(client_links) + no_lan);
    ASSERT_TRUE(c.process->wait_for_line("Vesk Node initialized successfully."));

    EXPECT_TRUE(c.process->wait_for_line("Gossip Merged: Updated player:7", 60s));
    // C's first digest lacked the record and reached A only as the hub passed it on.
    EXPECT_TRUE(a.process->wait_for_line(
        "Bloom Filter generated Delta of 1 states for " + c.identity(), 30s));
    const std::string a_identity = a.identity();
    const std::string b_identity = b.identity();
    ASSERT_TRUE(c.stop());
    ASSERT_TRUE(a.stop());
    ASSERT_TRUE(b.stop());

    auto row = stored(c, record.key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->value, record.value);
    EXPECT_EQ(row->last_updated, record.last_updated);
    // Straight from A through the hub, or from B once B holds it.
    EXPECT_TRUE(row->origin == a_identity || row->origin == b_identity) << row->origin;
}

}  // namespace
}  // namespace vesk::testing
