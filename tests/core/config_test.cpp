#include "core/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "support/log_capture.h"

namespace vesk::core {
namespace {

namespace fs = std::filesystem;

// An environment of our own: variables from a map, a chosen user id and user database entry,
// and a system-wide file inside the test's directory.
struct FakeEnvironment {
    std::map<std::string, std::string> variables;
    unsigned uid = 1000;
    std::string database_home;
    fs::path system_file = "/nonexistent/vesk-test/config.yaml";

    ConfigEnvironment get() const {
        ConfigEnvironment env;
        env.variable = [vars = variables](const char* name) -> std::optional<std::string> {
            auto found = vars.find(name);
            if (found == vars.end()) return std::nullopt;
            return found->second;
        };
        env.real_uid = [id = uid] { return id; };
        env.user_database_home = [home = database_home] { return home; };
        env.system_config_file = system_file;
        return env;
    }
};

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "vesk-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const fs::path& path() const { return path_; }
    fs::path write(const fs::path& relative, std::string_view text) const {
        fs::path file = path_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

private:
    fs::path path_;
};

NodeConfig with(const std::function<void(NodeConfig&)>& change) {
    NodeConfig config;
    change(config);
    return config;
}

const char* const full_captive_portal =
    "captive_portal:\n"
    "  enabled: true\n"
    "  wifi_interface: wlx1\n"
    "  ssid_prefix: Mesh\n"
    "  subnet: 10.9.0.0/24\n"
    "  gateway_ip: 10.9.0.1\n"
    "  portal_port: 80\n"
    "  admin_port: 81\n"
    "  dhcp_range_start: 10.9.0.10\n"
    "  dhcp_range_end: 10.9.0.20\n"
    "  default_pass_duration_secs: 60\n"
    "  channel: 1\n";

std::string without_line(std::string text, std::string_view key) {
    auto at = text.find(std::string("  ") + std::string(key) + ":");
    return text.erase(at, text.find('\n', at) + 1 - at);
}

TEST(ConfigReading, DocumentsWithoutKeysGiveTheBuiltInDefaults) {
    const char* const documents[] = {
        "",
        "# comments only\n\n# and blank lines\n",
        "---\n",
        "--- # marker and comment\n...\n",
        "{}",
        "internet_gateway:\n",
        "resource_provider: {}\n",
        "unknown: {nested: [1, 2, {deep: ~}]}\nUnknown: 3\nunknown: 4\n",
        "Network_Name: case matters\n",
        "? [complex, key]\n: value\n",
    };
    for (const char* document : documents) {
        SCOPED_TRACE(document);
        auto read = NodeConfig::from_yaml(document);
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(*read == NodeConfig{});
    }
}

TEST(ConfigReading, BuiltInDefaultsReachTheDefaultHubsAndServer) {
    NodeConfig defaults;
    EXPECT_EQ(defaults.tcp_client_addresses(),
              (std::vector<std::string>{"hub1.vesk.invalid:4242", "hub2.vesk.invalid:4243"}));
    EXPECT_EQ(defaults.tcp_server_address(), "0.0.0.0:4242");
    EXPECT_EQ(defaults.substrate_ws_url, "ws://127.0.0.1:9944");
    EXPECT_EQ(defaults.rns_config_dir, "~/.reticulum");
    EXPECT_FALSE(defaults.data_dir);
    EXPECT_FALSE(defaults.korvast_name);
    // Each call builds a new list; changing one leaves the next untouched.
    auto clients = default_tcp_clients();
    clients[0].target_port = 1;
    EXPECT_EQ(default_tcp_clients()[0].target_port, 4242);
}

TEST(ConfigReading, ReadsEveryKeyOfAFullFile) {
    std::ifstream file(fs::path(VESK_FIXTURES_DIR) / "config/full.yaml");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    auto read = NodeConfig::from_yaml(text);
    ASSERT_TRUE(read) << read.error();

    NodeConfig e;
    e.network_name = "Riverside";
    e.rns_config_dir = "/srv/reticulum";
    e.substrate_ws_url = "wss://chain.example.org:443";
    e.listening_port = 3142;
    e.data_dir = "/srv/vesk";
    e.interface_priorities = {1, 2, 3};
    e.bridge_internet_if_available = false;
    e.tcp_server_interface = {false, "127.0.0.1", 4300};
    e.tcp_client_interfaces = {{true, "hub-a.example.org", 4301},
                               {false, "hub-b.example.org", 4302}};
    e.auto_interface = {false, "riverside"};
    e.rnode_interface = {true, "/dev/ttyACM3", 57600, true};
    e.kiss_interface = {true, "/dev/ttyS4", 1200};
    e.internet_gateway = {false, 31, 11, 12, 13, "Starlink", 14, 15, 16, "vesk9", false};
    e.resource_provider = {
        true, 21, 22,   23, true, {"/dev/ttyUSB1"}, true, true, {"/srv/share", "/srv/scratch"},
        24,   25, true, 26};
    e.captive_portal = {true, "wlx00c0ca",  "Riverside",   "10.50.0.0/24", "10.50.0.1", 9880,
                        9881, "10.50.0.20", "10.50.0.200", 7200,           11};
    e.repeater_ota = {false, false};
    e.korvast_name = "riverside.hub";
    e.discoverable = false;
    e.announce_host = "riverside.example.org:4242";
    e.known_destinations = {"0123456789abcdef0123456789abcdef"};
    e.rns_name = "riverside.rns";

    EXPECT_TRUE(*read == e);
    EXPECT_EQ(read->tcp_client_addresses(), std::vector<std::string>{"hub-a.example.org:4301"});
    EXPECT_FALSE(read->tcp_server_address());
}

TEST(ConfigReading, AppliesTheTypeRulesOfEachKey) {
    struct Case {
        const char* name;
        std::string yaml;
        NodeConfig expected;
    };
    const Case cases[] = {
        {"hexadecimal port", "listening_port: 0x1F90",
         with([](auto& c) { c.listening_port = 8080; })},
        {"plus sign", "listening_port: +8080", with([](auto& c) { c.listening_port = 8080; })},
        {"octal", "listening_port: 0o17620", with([](auto& c) { c.listening_port = 8080; })},
        {"binary", "listening_port: 0b1111110010000",
         with([](auto& c) { c.listening_port = 8080; })},
        {"leading zeros are decimal", "listening_port: 08080",
         with([](auto& c) { c.listening_port = 8080; })},
        {"tagged integer", "listening_port: !!int \"8080\"",
         with([](auto& c) { c.listening_port = 8080; })},
        {"u16 maximum", "listening_port: 65535", with([](auto& c) { c.listening_port = 65535; })},
        {"u64 maximum", "internet_gateway: {quon_rate_per_mb: 18446744073709551615}",
         with([](auto& c) { c.internet_gateway.quon_rate_per_mb = 18446744073709551615u; })},
        {"u32 key", "internet_gateway: {per_client_bandwidth_limit_kbps: 100}",
         with([](auto& c) { c.internet_gateway.per_client_bandwidth_limit_kbps = 100; })},
        {"boolean in capitals", "discoverable: FALSE",
         with([](auto& c) { c.discoverable = false; })},
        {"boolean capitalised", "bridge_internet_if_available: False",
         with([](auto& c) { c.bridge_internet_if_available = false; })},
        {"number as text", "network_name: 42", with([](auto& c) { c.network_name = "42"; })},
        {"boolean as text", "network_name: true", with([](auto& c) { c.network_name = "true"; })},
        {"tilde as text", "network_name: ~", with([](auto& c) { c.network_name = "~"; })},
        {"empty text", "network_name:", with([](auto& c) { c.network_name = ""; })},
        {"text kept as written", "network_name: \"  Two  Words \"",
         with([](auto& c) { c.network_name = "  Two  Words "; })},
        {"block text", "network_name: |\n  line\n",
         with([](auto& c) { c.network_name = "line\n"; })},
        {"quoted key", "\"network_name\": q", with([](auto& c) { c.network_name = "q"; })},
        {"optional tilde", "korvast_name: ~", NodeConfig{}},
        {"optional empty", "korvast_name:", NodeConfig{}},
        {"optional NULL", "announce_host: NULL", NodeConfig{}},
        {"optional null tag", "announce_host: !!null", NodeConfig{}},
        {"optional quoted empty", "korvast_name: ''", with([](auto& c) { c.korvast_name = ""; })},
        {"optional quoted null", "korvast_name: \"null\"",
         with([](auto& c) { c.korvast_name = "null"; })},
        {"optional number", "rns_name: 7", with([](auto& c) { c.rns_name = "7"; })},
        {"list of texts", "known_destinations: [aa, 11]", with([](auto& c) {
             c.known_destinations = {"aa", "11"};
         })},
        {"empty list value", "known_destinations:", NodeConfig{}},
        {"no clients from an empty sequence", "tcp_client_interfaces: []",
         with([](auto& c) { c.tcp_client_interfaces.clear(); })},
        {"no clients from an empty value",
         "tcp_client_interfaces:", with([](auto& c) { c.tcp_client_interfaces.clear(); })},
        {"client entry takes its defaults", "tcp_client_interfaces:\n  - target_port: 5000\n  -\n",
         with([](auto& c) {
             c.tcp_client_interfaces = {{true, "hub1.vesk.invalid", 5000}, {}};
         })},
        {"unknown keys inside sections",
         "kiss_interface:\n  mystery: [1, {a: b}]\n  port: /dev/ttyS3\n  mystery: again\n",
         with([](auto& c) { c.kiss_interface.port = "/dev/ttyS3"; })},
        {"same key in two sections", "kiss_interface: {port: a}\nrnode_interface: {port: b}",
         with([](auto& c) {
             c.kiss_interface.port = "a";
             c.rnode_interface.port = "b";
         })},
        {"gateway section keeps other defaults", "internet_gateway:\n  enabled: false\n",
         with([](auto& c) { c.internet_gateway.enabled = false; })},
        {"scalar alias", "network_name: &n mesh\nrns_name: *n\n", with([](auto& c) {
             c.network_name = "mesh";
             c.rns_name = "mesh";
         })},
        {"mapping alias reused in a list",
         "templates: &hub {target_host: h.example, target_port: 7}\n"
         "tcp_client_interfaces: [*hub, *hub]\n",
         with([](auto& c) {
             c.tcp_client_interfaces = {{true, "h.example", 7}, {true, "h.example", 7}};
         })},
        {"alias of a whole section", "x: &off {enabled: false}\nauto_interface: *off\n",
         with([](auto& c) { c.auto_interface.enabled = false; })},
        {"complete captive portal", full_captive_portal, with([](auto& c) {
             c.captive_portal = {true,        "wlx1", "Mesh", "10.9.0.0/24",
                                 "10.9.0.1",  80,     81,     "10.9.0.10",
                                 "10.9.0.20", 60,     1};
         })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = NodeConfig::from_yaml(c.yaml);
        ASSERT_TRUE(read) << read.error();
        EXPECT_TRUE(*read == c.expected);
    }
}

TEST(ConfigReading, ReportsTheFirstFaultWithKeyProblemAndPosition) {
    struct Case {
        const char* name;
        std::string yaml;
        std::string error;
    };
    const Case cases[] = {
        {"port above u16", "listening_port: 65536",
         "listening_port: invalid value: integer `65536`, expected u16 at line 1 column 17"},
        {"negative port", "listening_port: -1",
         "listening_port: invalid value: integer `-1`, expected u16 at line 1 column 17"},
        {"quoted port", "listening_port: \"8080\"",
         "listening_port: invalid type: string \"8080\", expected u16 at line 1 column 17"},
        {"fraction", "listening_port: 80.5",
         "listening_port: invalid type: floating point `80.5`, expected u16 at line 1 column 17"},
        {"above u64", "internet_gateway: {max_quon_per_mb: 18446744073709551616}",
         "internet_gateway.max_quon_per_mb: invalid value: integer `18446744073709551616`, "
         "expected u64 at line 1 column 37"},
        {"u8 cost", "interface_priorities:\n  cost_lora: 256\n",
         "interface_priorities.cost_lora: invalid value: integer `256`, expected u8 at line 2 "
         "column 14"},
        {"u32 clients", "internet_gateway:\n  max_clients: 4294967296\n",
         "internet_gateway.max_clients: invalid value: integer `4294967296`, expected u32 at "
         "line 2 column 16"},
        {"yes is no boolean", "discoverable: yes",
         "discoverable: invalid type: string \"yes\", expected a boolean at line 1 column 15"},
        {"quoted boolean", "discoverable: 'true'",
         "discoverable: invalid type: string \"true\", expected a boolean at line 1 column 15"},
        {"number as boolean", "discoverable: 1",
         "discoverable: invalid type: integer `1`, expected a boolean at line 1 column 15"},
        {"sequence as text", "network_name: [a]",
         "network_name: invalid type: sequence, expected a string at line 1 column 15"},
        {"map as optional text", "korvast_name: {a: 1}",
         "korvast_name: invalid type: map, expected a string at line 1 column 15"},
        {"text as list", "known_destinations: abc",
         "known_destinations: invalid type: string \"abc\", expected a sequence at line 1 column "
         "21"},
        {"tilde as list", "known_destinations: ~",
         "known_destinations: invalid type: unit value, expected a sequence at line 1 column 21"},
        {"tilde as section", "internet_gateway: ~",
         "internet_gateway: invalid type: unit value, expected struct InternetGatewayConfig at "
         "line 1 column 19"},
        {"null as section", "internet_gateway: null",
         "internet_gateway: invalid type: unit value, expected struct InternetGatewayConfig at "
         "line 1 column 19"},
        {"text as section", "repeater_ota: on",
         "repeater_ota: invalid type: string \"on\", expected struct RepeaterOtaConfig at line 1 "
         "column 15"},
        {"sequence at the top", "- a\n- b\n",
         "invalid type: sequence, expected struct NodeConfig at line 1 column 1"},
        {"null document", "~\n",
         "invalid type: unit value, expected struct NodeConfig at line 1 column 1"},
        {"scalar as client entry", "tcp_client_interfaces: [5]",
         "tcp_client_interfaces[0]: invalid type: integer `5`, expected struct "
         "TCPClientInterfaceConfig at line 1 column 25"},
        {"bad key inside a client entry",
         "tcp_client_interfaces:\n  - {}\n  - target_port: 70000\n",
         "tcp_client_interfaces[1].target_port: invalid value: integer `70000`, expected u16 at "
         "line 3 column 18"},
        {"duplicate key in a section", "kiss_interface:\n  port: /dev/a\n  port: /dev/a\n",
         "kiss_interface: duplicate field `port` at line 3 column 3"},
        {"duplicate quoted and plain key", "network_name: a\n'network_name': a\n",
         "duplicate field `network_name` at line 2 column 1"},
        {"first fault wins", "listening_port: 70000\ndiscoverable: yes\n",
         "listening_port: invalid value: integer `70000`, expected u16 at line 1 column 17"},
        {"portal with only enabled", "captive_portal:\n  enabled: true\n",
         "captive_portal: missing field `wifi_interface` at line 2 column 3"},
        {"portal with an empty value", "captive_portal:\n",
         "captive_portal: missing field `enabled` at line 1 column 16"},
        {"portal as an empty map", "captive_portal: {}",
         "captive_portal: missing field `enabled` at line 1 column 17"},
        {"portal without subnet", without_line(full_captive_portal, "subnet"),
         "captive_portal: missing field `subnet` at line 2 column 3"},
        {"portal without channel", without_line(full_captive_portal, "channel"),
         "captive_portal: missing field `channel` at line 2 column 3"},
        {"portal channel above u8", "captive_portal:\n  channel: 300\n",
         "captive_portal.channel: invalid value: integer `300`, expected u8 at line 2 column 12"},
        {"portal port above u16", "captive_portal: {portal_port: 70000}",
         "captive_portal.portal_port: invalid value: integer `70000`, expected u16 at line 1 "
         "column 31"},
        {"undefined alias", "network_name: *nowhere",
         "unknown anchor `nowhere` at line 1 column 15"},
        {"two documents", "network_name: a\n---\nnetwork_name: b\n",
         "more than one YAML document at line 2 column 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = NodeConfig::from_yaml(c.yaml);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST(ConfigReading, SyntaxErrorsNameTheirPosition) {
    auto read = NodeConfig::from_yaml("network_name: [a, b\nlistening_port: 1\n");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find("at line"), std::string::npos) << read.error();
}

TEST(ConfigAddresses, FollowTheClientListAndTheServerSection) {
    struct Case {
        const char* name;
        const char* yaml;
        std::vector<std::string> clients;
        std::optional<std::string> server;
    };
    const Case cases[] = {
        {"middle client disabled",
         "tcp_client_interfaces:\n"
         "  - {target_host: a, target_port: 1}\n"
         "  - {target_host: b, target_port: 2, enabled: false}\n"
         "  - {target_host: a, target_port: 1}\n",
         {"a:1", "a:1"},
         "0.0.0.0:4242"},
        {"default host with another port",
         "tcp_client_interfaces: [{target_port: 5000}]",
         {"hub1.vesk.invalid:5000"},
         "0.0.0.0:4242"},
        {"server disabled",
         "tcp_server_interface: {enabled: false}\ntcp_client_interfaces: []",
         {},
         std::nullopt},
        {"server port only",
         "tcp_server_interface: {listen_port: 0x1388}",
         {"hub1.vesk.invalid:4242", "hub2.vesk.invalid:4243"},
         "0.0.0.0:5000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = NodeConfig::from_yaml(c.yaml);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->tcp_client_addresses(), c.clients);
        EXPECT_EQ(read->tcp_server_address(), c.server);
    }
}

TEST(ConfigOverrides, SetTheirKeysAndIgnoreBadValues) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> variables;
        NodeConfig expected;
    };
    const Case cases[] = {
        {"every variable",
         {{"VESK_SUBSTRATE_WS_URL", "wss://chain.example:443"},
          {"VESK_LISTEN_PORT", "3000"},
          {"VESK_DATA_DIR", "/srv/data"},
          {"VESK_NETWORK_NAME", "Other Net"},
          {"VESK_RNS_CONFIG_DIR", " ~/rns "},
          {"VESK_KORVAST_NAME", "hub.name"}},
         with([](auto& c) {
             c.substrate_ws_url = "wss://chain.example:443";
             c.listening_port = 3000;
             c.data_dir = "/srv/data";
             c.network_name = "Other Net";
             c.rns_config_dir = " ~/rns ";
             c.korvast_name = "hub.name";
         })},
        {"port behind a plus", {{"VESK_LISTEN_PORT", "+8081"}}, with([](auto& c) {
             c.listening_port = 8081;
         })},
        {"port zero", {{"VESK_LISTEN_PORT", "0"}}, with([](auto& c) { c.listening_port = 0; })},
        {"port with leading zeros", {{"VESK_LISTEN_PORT", "00065535"}}, with([](auto& c) {
             c.listening_port = 65535;
         })},
        {"port with a blank", {{"VESK_LISTEN_PORT", "8081 "}}, NodeConfig{}},
        {"port above u16", {{"VESK_LISTEN_PORT", "65536"}}, NodeConfig{}},
        {"negative port", {{"VESK_LISTEN_PORT", "-1"}}, NodeConfig{}},
        {"sign alone", {{"VESK_LISTEN_PORT", "+"}}, NodeConfig{}},
        {"hexadecimal port", {{"VESK_LISTEN_PORT", "0x50"}}, NodeConfig{}},
        {"empty port", {{"VESK_LISTEN_PORT", ""}}, NodeConfig{}},
        {"empty values are ignored",
         {{"VESK_SUBSTRATE_WS_URL", ""}, {"VESK_DATA_DIR", ""}, {"VESK_KORVAST_NAME", ""}},
         NodeConfig{}},
        {"non-UTF-8 values are ignored",
         {{"VESK_NETWORK_NAME", "bad\xff"}, {"VESK_RNS_CONFIG_DIR", "\xc3("}},
         NodeConfig{}},
        {"other variables are not read",
         {{"VESK_LISTENING_PORT", "1"}, {"NETWORK_NAME", "x"}},
         NodeConfig{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment fake;
        fake.variables = c.variables;
        NodeConfig config;
        config.apply_env_overrides(fake.get());
        EXPECT_TRUE(config == c.expected);
    }
}

TEST(ConfigDataDir, FollowsTheKeyTheUserAndTheHome) {
    struct Case {
        const char* name;
        std::optional<std::string> key;
        unsigned uid;
        std::optional<std::string> home;
        std::string database_home;
        fs::path expected;
    };
    const Case cases[] = {
        {"key wins, also for root", "relative/dir", 0, "/root", "/root", "relative/dir"},
        {"empty key stays empty", "", 1000, "/home/u", "", ""},
        {"superuser ignores HOME", std::nullopt, 0, "/home/u", "/root", "/var/lib/vesk"},
        {"user with HOME", std::nullopt, 1000, "/home/u", "/home/db", "/home/u/.local/share/vesk"},
        {"empty HOME falls back to the user database", std::nullopt, 1000, "", "/home/db",
         "/home/db/.local/share/vesk"},
        {"no HOME, user database", std::nullopt, 1000, std::nullopt, "/home/db",
         "/home/db/.local/share/vesk"},
        {"no home at all", std::nullopt, 1000, std::nullopt, "", "/var/lib/vesk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment fake;
        fake.uid = c.uid;
        if (c.home) fake.variables["HOME"] = *c.home;
        fake.database_home = c.database_home;
        NodeConfig config;
        config.data_dir = c.key;
        EXPECT_EQ(config.data_dir_path(fake.get()), c.expected);
    }
}

// The search and its lines. `{dir}` in a file name or line stands for the test directory;
// files are `network_name: <file's own name>` unless given other contents. Only a file that is
// not there is passed over: the first one there that fails ends the search with its error.
TEST(ConfigSearch, PassesOverMissingFilesOnlyAndStopsAtTheFirstThatFails) {
    const std::string valid = "network_name: ";
    struct File {
        std::string path;
        std::optional<std::string> text;  // nullopt: a directory
    };
    struct Case {
        const char* name;
        std::vector<File> files;
        std::optional<std::string> cli_path;
        std::string network_name;  // empty: the search fails
        std::vector<std::string> lines;
        std::string error = {};  // a trailing "*" stands for a reader text worded by libyaml
    };
    const std::string loaded = "INFO vesk_node::core::config: Loaded configuration from: ";
    const std::string warn = "WARN vesk_node::core::config: ";
    const std::string none = "INFO vesk_node::core::config: No config file found. Using defaults.";
    const std::string failed = "Failed to load config from ";
    const Case cases[] = {
        {"command-line file first",
         {{"cli.yaml", valid + "cli"}, {"etc/config.yaml", valid + "etc"}},
         "{dir}/cli.yaml",
         "cli",
         {loaded + "{dir}/cli.yaml"}},
        {"missing command-line file, then the system file",
         {{"etc/config.yaml", valid + "etc"}},
         "{dir}/absent.yaml",
         "etc",
         {warn + "Failed to load config from {dir}/absent.yaml: configuration file not found: "
                 "{dir}/absent.yaml. Trying system paths.",
          loaded + "{dir}/etc/config.yaml"}},
        {"comments-only system file stops the search",
         {{"etc/config.yaml", "# nothing here\n"},
          {"home/.config/vesk/config.yaml", valid + "home"}},
         std::nullopt,
         "TheVesk",
         {loaded + "{dir}/etc/config.yaml"}},
        {"no file anywhere", {}, std::nullopt, "TheVesk", {none}},
        {"a wrong type in the command-line file",
         {{"cli.yaml", "discoverable: 2\n"}, {"etc/config.yaml", valid + "etc"}},
         "{dir}/cli.yaml",
         "",
         {},
         failed + "{dir}/cli.yaml: configuration parse error: discoverable: invalid type: "
                  "integer `2`, expected a boolean at line 1 column 15"},
        {"a stray tab in the system file",
         {{"etc/config.yaml", "network_name: a\n\tlistening_port: 1\n"},
          {"home/.config/vesk/config.yaml", valid + "home"}},
         "{dir}/absent.yaml",
         "",
         {warn + "Failed to load config from {dir}/absent.yaml: configuration file not found: "
                 "{dir}/absent.yaml. Trying system paths."},
         failed + "{dir}/etc/config.yaml: configuration parse error: *"},
        {"a system file of a null value",
         {{"etc/config.yaml", "~\n"}, {"home/.config/vesk/config.yaml", valid + "home"}},
         std::nullopt,
         "",
         {},
         failed + "{dir}/etc/config.yaml: configuration parse error: invalid type: unit value, "
                  "expected struct NodeConfig at line 1 column 1"},
        {"system path is a directory",
         {{"etc/config.yaml", std::nullopt}},
         std::nullopt,
         "",
         {},
         failed + "{dir}/etc/config.yaml: IO error: Is a directory"},
        {"per-user file that is not UTF-8",
         {{"home/.config/vesk/config.yaml", "network_name: caf\xe9\n"}},
         std::nullopt,
         "",
         {},
         failed + "{dir}/home/.config/vesk/config.yaml: IO error: stream did not contain valid "
                  "UTF-8"},
        {"unknown keys, one line each",
         {{"cli.yaml",
           "network_name: cli\nnetwork_nmae: typo\nauto_interface:\n  enabeld: false\n"}},
         "{dir}/cli.yaml",
         "cli",
         {loaded + "{dir}/cli.yaml",
          warn + "Ignoring unknown configuration key `network_nmae` at line 2 column 1 in "
                 "{dir}/cli.yaml",
          warn + "Ignoring unknown configuration key `auto_interface.enabeld` at line 4 column "
                 "3 in {dir}/cli.yaml"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto expand = [&](std::string text) {
            for (auto at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
                text.replace(at, 5, dir.path().string());
            }
            return text;
        };
        for (const auto& f : c.files) {
            if (f.text) {
                dir.write(f.path, *f.text);
            } else {
                fs::create_directories(dir.path() / f.path);
            }
        }
        FakeEnvironment fake;
        fake.variables["HOME"] = (dir.path() / "home").string();
        fake.system_file = dir.path() / "etc/config.yaml";

        testing::LogCapture capture;
        std::optional<fs::path> cli_path;
        if (c.cli_path) cli_path = expand(*c.cli_path);
        auto config = NodeConfig::load_or_default(cli_path, fake.get());

        if (c.network_name.empty()) {
            ASSERT_FALSE(config) << config->network_name;
            const auto error = expand(c.error);
            if (error.ends_with("*")) {
                EXPECT_TRUE(config.error().starts_with(error.substr(0, error.size() - 1)))
                    << config.error();
            } else {
                EXPECT_EQ(config.error(), error);
            }
        } else {
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->network_name, c.network_name);
        }
        std::vector<std::string> expected;
        for (const auto& line : c.lines) expected.push_back(expand(line));
        EXPECT_EQ(capture.lines(), expected);
    }
}

TEST(ConfigSearch, RefusesWhatIsNotASmallRegularFile) {
    TempDir dir;
    const auto fifo = dir.path() / "fifo.yaml";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Valid YAML (a comment) one byte over the bound, and a file exactly at it.
    const auto large = dir.write("large.yaml", "#" + std::string(max_config_bytes, 'x'));
    const std::string named = "network_name: bound\n#";
    const auto at_bound =
        dir.write("bound.yaml", named + std::string(max_config_bytes - named.size(), 'x'));
    ASSERT_EQ(fs::file_size(at_bound), max_config_bytes);
    struct Case {
        fs::path path;
        std::string reason;  // empty: loaded
    };
    const Case cases[] = {
        {"/dev/zero", "configuration error: not a regular file"},
        {fifo, "configuration error: not a regular file"},  // must not block either
        {large, "configuration error: the file is larger than 1048576 bytes"},
        {at_bound, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        FakeEnvironment fake;
        fake.variables["HOME"] = (dir.path() / "home").string();
        fake.system_file = dir.path() / "absent/config.yaml";
        testing::LogCapture capture;
        auto config = NodeConfig::load_or_default(c.path, fake.get());
        if (c.reason.empty()) {
            ASSERT_TRUE(config) << config.error();
            EXPECT_EQ(config->network_name, "bound");
            continue;
        }
        ASSERT_FALSE(config);
        EXPECT_EQ(config.error(),
                  "Failed to load config from " + c.path.string() + ": " + c.reason);
        EXPECT_TRUE(capture.lines().empty());
    }
}

// Some editors start every UTF-8 file with a byte-order mark; the node must not then fall back
// to the defaults, which dial the default hubs.
TEST(ConfigSearch, AFileThatStartsWithAByteOrderMarkReadsAsWithout) {
    const std::string bom = "\xEF\xBB\xBF";
    std::ifstream fixture(fs::path(VESK_FIXTURES_DIR) / "config/full.yaml");
    const std::string full((std::istreambuf_iterator<char>(fixture)),
                           std::istreambuf_iterator<char>());
    ASSERT_FALSE(full.empty());
    TempDir dir;
    for (const std::string& text :
         {full, std::string("tcp_client_interfaces: []\nnetwork_name: quiet\n"), std::string()}) {
        SCOPED_TRACE(text.substr(0, 40));
        auto plain = NodeConfig::load(dir.write("plain.yaml", text), FakeEnvironment{}.get());
        auto marked =
            NodeConfig::load(dir.write("marked.yaml", bom + text), FakeEnvironment{}.get());
        ASSERT_TRUE(plain) << plain.error().message();
        ASSERT_TRUE(marked) << marked.error().message();
        EXPECT_TRUE(*marked == *plain);
    }
}

TEST(ConfigSearch, LoadAppliesOverridesAndReportsMissingPathsReadably) {
    TempDir dir;
    auto file = dir.write("c.yaml", "listening_port: 1\nnetwork_name: file\n");
    FakeEnvironment fake;
    fake.variables = {{"VESK_NETWORK_NAME", "env"}};
    testing::LogCapture capture;
    auto loaded = NodeConfig::load(file, fake.get());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->network_name, "env");
    EXPECT_EQ(loaded->listening_port, 1);

    auto missing = NodeConfig::load(dir.path() / "caf\xe9.yaml", fake.get());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), VeskError::Kind::ConfigNotFound);
    EXPECT_EQ(missing.error().message(),
              "configuration file not found: " + (dir.path() / "caf\xef\xbf\xbd.yaml").string());
}

TEST(ConfigStartup, CommandLineDataDirWinsAndTheDirectoryIsCreated) {
    TempDir dir;
    auto file = dir.write("c.yaml",
                          "data_dir: /nonexistent/from-file\n"
                          "network_name: Riverside\n"
                          "substrate_ws_url: wss://user:secret@chain.example:443/rpc?key=k\n");
    FakeEnvironment fake;
    fake.variables = {{"VESK_DATA_DIR", "/nonexistent/from-env"}};
    const Logger main_logger{""};
    testing::LogCapture capture;

    auto target = (dir.path() / "a/b/data").string();
    auto startup = load_startup_config(file.string(), target, main_logger, fake.get());
    ASSERT_TRUE(startup);
    EXPECT_EQ(startup->data_dir, target);
    EXPECT_EQ(startup->config.data_dir, target);
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(capture.lines(),
              (std::vector<std::string>{
                  "INFO vesk_node::core::config: Loaded configuration from: " + file.string(),
                  "INFO vesk_node: Network: Riverside",
                  "INFO vesk_node: Data directory: " + target,
                  "INFO vesk_node: Substrate RPC: wss://chain.example:443/rpc",
              }));

    // An existing directory is fine; without --data-dir the environment beats the file.
    fake.variables["VESK_DATA_DIR"] = target;
    auto again = load_startup_config(file.string(), std::nullopt, main_logger, fake.get());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->data_dir, target);
}

// A directory that cannot be made, or a file that is there and fails to load, ends the
// start-up with one error line.
TEST(ConfigStartup, FailuresEndTheStartUpWithOneErrorLine) {
    TempDir dir;
    const auto blocker = dir.write("plain-file", "x");
    const auto target = (blocker / "data").string();
    const auto bad = dir.write("c.yaml", "data_dir: /nonexistent/x\ninternet_gateway: off\n");
    struct Case {
        const char* name;
        std::optional<std::string> config_path;
        std::optional<std::string> data_dir;
        std::string line;
    };
    const Case cases[] = {
        {"data directory under a file", std::nullopt, target,
         "ERROR vesk_node: Failed to create data directory " + target + ": Not a directory"},
        {"a configuration that fails to load", bad.string(), std::nullopt,
         "ERROR vesk_node: Failed to load config from " + bad.string() +
             ": configuration parse error: internet_gateway: invalid type: string \"off\", "
             "expected struct InternetGatewayConfig at line 2 column 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeEnvironment fake;
        const Logger main_logger{""};
        testing::LogCapture capture;
        auto startup = load_startup_config(c.config_path, c.data_dir, main_logger, fake.get());
        EXPECT_FALSE(startup);
        auto lines = capture.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.line);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const auto& line) { return line.starts_with("ERROR"); }),
                  1);
    }
}

TEST(ConfigStartup, EmptyDataDirIsTheWorkingDirectory) {
    FakeEnvironment fake;
    const Logger main_logger{""};
    testing::LogCapture capture;
    auto startup = load_startup_config(std::nullopt, std::string(), main_logger, fake.get());
    ASSERT_TRUE(startup);
    EXPECT_EQ(startup->data_dir, fs::path());
}

TEST(UrlWithoutSecrets, DropsUserInfoQueryAndFragment) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:9944", "ws://127.0.0.1:9944"},
        {"wss://user:pw@chain.example:443/path?token=x#frag", "wss://chain.example:443/path"},
        {"wss://chain.example/a@b", "wss://chain.example/a@b"},
        {"ws://u@host?x", "ws://host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_without_secrets(c.url), c.shown);
    }
}

}  // namespace
}  // namespace vesk::core
