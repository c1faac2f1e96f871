#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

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

struct Row {
    std::string key;
    std::string value;
    std::int64_t last_updated = 0;
    std::string origin;
    bool operator==(const Row&) const = default;
};

std::string store_path(const Node& node) {
    return (node.dir.path() / "data" / "veskdb.sqlite").string();
}

// Writes rows straight into a stopped node's crdt_state, as a node that held them before.
bool put_rows(const Node& node, const std::vector<Row>& rows) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(store_path(node).c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt* insert = nullptr;
    ok = ok && sqlite3_prepare_v2(db,
                                  "INSERT OR REPLACE INTO crdt_state (key, value, last_updated, "
                                  "origin_node) VALUES (?1, ?2, ?3, ?4)",
                                  -1, &insert, nullptr) == SQLITE_OK;
    for (const auto& row : rows) {
        if (!ok) break;
        ok = sqlite3_bind_text(insert, 1, row.key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_blob(insert, 2, row.value.data(), static_cast<int>(row.value.size()),
                               SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_bind_int64(insert, 3, row.last_updated) == SQLITE_OK &&
             sqlite3_bind_text(insert, 4, row.origin.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
             sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Every row of a node's crdt_state, by key.
std::map<std::string, Row> all_rows(const Node& node) {
    sqlite3* db = nullptr;
    std::map<std::string, Row> out;
    if (sqlite3_open_v2(store_path(node).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* row = nullptr;
        const char* sql = "SELECT key, value, last_updated, origin_node FROM crdt_state";
        if (sqlite3_prepare_v2(db, sql, -1, &row, nullptr) == SQLITE_OK) {
            while (sqlite3_step(row) == SQLITE_ROW) {
                Row r{reinterpret_cast<const char*>(sqlite3_column_text(row, 0)),
                      std::string(static_cast<const char*>(sqlite3_column_blob(row, 1)),
                                  static_cast<std::size_t>(sqlite3_column_bytes(row, 1))),
                      sqlite3_column_int64(row, 2),
                      reinterpret_cast<const char*>(sqlite3_column_text(row, 3))};
                out.emplace(r.key, r);
            }
        }
        sqlite3_finalize(row);
    }
    sqlite3_close(db);
    return out;
}

// Polls a running node's crdt_state until `done` holds for its rows; false when `limit` ran
// out first.
template <typename F>
bool wait_for_rows(const Node& node, F done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(all_rows(node))) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}
constexpr const char* digest_line = "Gossiped ZMPDigest (Bloom Filter) to the Reticulum mesh.";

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

    // Starts `node` once, so that its store and identity exist, and stops it again.
    static std::string first_run(Node& node, const std::string& config) {
        node.start(config);
        EXPECT_TRUE(node.process->wait_for_line("Vesk Node initialized successfully."));
        std::string identity = node.identity();
        EXPECT_TRUE(node.stop());
        return identity;
    }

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

// A table far larger than one filter can tell apart at once, held by A from an earlier run,
// reaches an empty B in full, each record at its value, within a bounded number of B's turns.
TEST_F(Replication, ALargeTableReachesAnEmptyNodeInFull) {
    ::setenv("VESK_TEST_GOSSIP_PERIOD_MS", "400", 1);
    Node a, b;
    const std::string a_config = std::string(hub_links) + no_lan;
    const std::string a_identity = first_run(a, a_config);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<Row> rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back({fmt::format("player:{:04}", i), fmt::format("zone {} of the north", i * 7),
                        now - i, "feedfacefeedfacefeedfacefeedface"});
    }
    ASSERT_TRUE(put_rows(a, rows));

    a.start(a_config);
    ASSERT_TRUE(a.process->wait_for_line("Vesk Node initialized successfully."));
    b.start(std::string(client_links) + no_lan);
    EXPECT_TRUE(wait_for_rows(
        b, [&rows](const auto& held) { return held.size() == rows.size(); }, 300s));
    // Each turn of B's lets about a hundred records through (A's answer budget per peer); the
    // last ones wait for turns whose filter does not claim them.
    const std::size_t turns = b.process->count_lines(digest_line);
    EXPECT_LE(turns, 120u);
    ASSERT_TRUE(b.stop());
    ASSERT_TRUE(a.stop());

    const auto held = all_rows(b);
    ASSERT_EQ(held.size(), rows.size());
    for (const auto& row : rows) {
        auto found = held.find(row.key);
        ASSERT_NE(found, held.end()) << row.key;
        EXPECT_EQ(found->second.value, row.value);
        EXPECT_EQ(found->second.last_updated, row.last_updated);
        EXPECT_EQ(found->second.origin, a_identity);
    }
}

// The records at the front of A's table are ones B's merge rule refuses (B holds a newer
// version relayed by A itself, inside the window), so they stay in every delta; the fresh
// records behind them still reach B.
TEST_F(Replication, RecordsThePeerRefusesDoNotKeepTheFreshOnesOut) {
    ::setenv("VESK_TEST_GOSSIP_PERIOD_MS", "400", 1);
    Node a, b;
    const std::string a_config = std::string(hub_links) + no_lan;
    const std::string b_config = std::string(client_links) + no_lan;
    const std::string a_identity = first_run(a, a_config);
    first_run(b, b_config);
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    std::vector<Row> a_rows, b_rows, fresh;
    for (int i = 0; i < 120; ++i) {
        const std::string key = fmt::format("a-contested:{:03}", i);
        // A's own version loses nowhere at A: B's answer comes with B's smaller origin.
        a_rows.push_back({key, "older", now - 100, std::string(32, 'f')});
        b_rows.push_back({key, "newer", now, a_identity});
    }
    for (int i = 0; i < 100; ++i) {
        fresh.push_back({fmt::format("fresh:{:03}", i), fmt::format("value {}", i), now,
                         "feedfacefeedfacefeedfacefeedface"});
    }
    a_rows.insert(a_rows.end(), fresh.begin(), fresh.end());
    ASSERT_TRUE(put_rows(a, a_rows));
    ASSERT_TRUE(put_rows(b, b_rows));

    a.start(a_config);
    ASSERT_TRUE(a.process->wait_for_line("Vesk Node initialized successfully."));
    b.start(b_config);
    auto holds_fresh = [&fresh](const std::map<std::string, Row>& held) {
        return std::all_of(fresh.begin(), fresh.end(),
                           [&held](const Row& row) { return held.contains(row.key); });
    };
    EXPECT_TRUE(wait_for_rows(b, holds_fresh, 120s));
    EXPECT_LE(b.process->count_lines(digest_line), 20u);
    ASSERT_TRUE(b.stop());
    ASSERT_TRUE(a.stop());

    const auto held = all_rows(b);
    EXPECT_EQ(held.size(), b_rows.size() + fresh.size());
    for (const auto& row : fresh) {
        auto found = held.find(row.key);
        ASSERT_NE(found, held.end()) << row.key;
        EXPECT_EQ(found->second.value, row.value);
    }
    for (const auto& row : b_rows) EXPECT_EQ(held.at(row.key), row) << row.key;
}

}  // namespace
}  // namespace vesk::testing
