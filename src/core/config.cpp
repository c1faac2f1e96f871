/*
 * Builds the node configuration from built-in defaults, at most one YAML file and the environment,
 * then prepares the data directory. A parsed document goes through mutually recursive read_value
 * overloads, which overwrite defaults member by member, stop at the first fault and collect
 * unknown keys on the side. Loading wraps this with file checks and environment overrides, the
 * search decides which file is tried, and the start-up step applies the command-line directory
 * last. Outside facts such as variables and the user id come through ConfigEnvironment, so callers
 * can substitute them.
 */
#include "core/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>

#include <array>
#include <cerrno>
#include <concepts>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <type_traits>

#include "core/log.h"
#include "core/utf8.h"
#include "core/yaml.h"

namespace vesk::core {

namespace {

const Logger logger{"core::config"};

using Read = Result<void, std::string>;

// What a plain scalar means under the YAML 1.2 core schema.
enum class ScalarClass { Null, Bool, Int, Float, String };

bool is_null_word(std::string_view t) {
    return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// These six spellings are the whole set. A plain `yes` or `on` stays a string, so `enabled: yes`
// ends in a type fault rather than being read as true.
std::optional<bool> bool_word(std::string_view t) {
    if (t == "true" || t == "True" || t == "TRUE") return true;
    if (t == "false" || t == "False" || t == "FALSE") return false;
    return std::nullopt;
}

// An integer in the reader's syntax: optional sign, then decimal digits or 0x/0o/0b and digits
// of that base. `magnitude` saturates; `overflow` tells that it did.
struct ParsedInt {
    bool negative = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
};

// 99 lies above the largest base, 16, so the caller's single test `d >= base` rejects both foreign
// characters and digits too large for the base.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 99;
}

// Gives nullopt when the text is not an integer at all, and a set `overflow` when it is one but
// too large. "-0x1F" yields negative with magnitude 31, "0123" is decimal 123, and a bare "0x"
// fails because the prefix needs a digit behind it.
std::optional<ParsedInt> parse_int(std::string_view t) {
    ParsedInt out;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
        out.negative = t.front() == '-';
        t.remove_prefix(1);
    }
    unsigned base = 10;
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o' || t[1] == 'b')) {
        base = t[1] == 'x' ? 16 : t[1] == 'o' ? 8 : 2;
        t.remove_prefix(2);
    }
    if (t.empty()) return std::nullopt;
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    for (char c : t) {
        auto d = static_cast<unsigned>(digit_value(c));
        if (d >= base) return std::nullopt;
        // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 a
        // magnitude of 1844674407370955161 still takes a 5, which gives the 64-bit maximum, but a
        // 6 overflows. Once saturated, the test stays true for later digits, and the scan goes on
        // so that a stray character still disqualifies the text.
        if (out.magnitude > (max - d) / base) {
            out.overflow = true;
            out.magnitude = max;
        } else if (!out.overflow) {
            out.magnitude = out.magnitude * base + d;
        }
    }
    return out;
}

// `digits` counts both sides of the point, so "5." and ".5" pass while "." does not. An exponent
// mark needs at least one digit after it. The not-a-number words are compared before the sign is
// stripped, so "+.nan" is no float, whereas "-.inf" is one.
bool is_float(std::string_view t) {
    if (t == ".nan" || t == ".NaN" || t == ".NAN") return true;
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
    if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
    std::size_t i = 0;
    std::size_t digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exponent = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exponent;
        if (exponent == 0) return false;
    }
    return i == t.size();
}

// The order matters: is_float also accepts plain digits such as "12", so integers must be tried
// first or numeric keys would reject them as floating point.
ScalarClass resolve(std::string_view t) {
    if (is_null_word(t)) return ScalarClass::Null;
    if (bool_word(t)) return ScalarClass::Bool;
    if (parse_int(t)) return ScalarClass::Int;
    if (is_float(t)) return ScalarClass::Float;
    return ScalarClass::String;
}

// What a scalar means: plain untagged ones by their text, quoted or block ones are texts, and
// a core tag decides when its text fits it.
ScalarClass classify(const YamlNode& n) {
    if (n.plain_untagged()) return resolve(n.text);
    // The text alone does not decide here. `!!int "8080"` counts as an integer, but a quoted
    // "8080" without a tag falls through to String and is refused by a port key. A tag that its
    // text does not fit, such as `!!int abc`, also ends as String.
    ScalarClass by_text = resolve(n.text);
    if (n.tag == "!!null" && by_text == ScalarClass::Null) return ScalarClass::Null;
    if (n.tag == "!!bool" && by_text == ScalarClass::Bool) return ScalarClass::Bool;
    if (n.tag == "!!int" && by_text == ScalarClass::Int) return ScalarClass::Int;
    if (n.tag == "!!float" && (by_text == ScalarClass::Float || by_text == ScalarClass::Int)) {
        return ScalarClass::Float;
    }
    return ScalarClass::String;
}

std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The "found" half of a type message.
std::string describe(const YamlNode& n) {
    switch (n.kind) {
    case YamlNode::Kind::Sequence: return "sequence";
    case YamlNode::Kind::Mapping: return "map";
    case YamlNode::Kind::Scalar: break;
    }
    switch (classify(n)) {
    case ScalarClass::Null: return "unit value";
    // classify answers Bool only for a text that bool_word accepts, so the optional holds a value
    // here.
    case ScalarClass::Bool: return fmt::format("boolean `{}`", *bool_word(n.text));
    case ScalarClass::Int: return fmt::format("integer `{}`", n.text);
    case ScalarClass::Float: return fmt::format("floating point `{}`", n.text);
    case ScalarClass::String: return fmt::format("string {}", quote_text(n.text));
    }
    return "value";
}

std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

tl::unexpected<std::string> fault(const std::string& path, const YamlNode& at,
                                  std::string_view problem) {
    if (path.empty()) {
        return unexpected(
            fmt::format("{} at line {} column {}", problem, at.mark.line, at.mark.column));
    }
    return unexpected(
        fmt::format("{}: {} at line {} column {}", path, problem, at.mark.line, at.mark.column));
}

tl::unexpected<std::string> invalid_type(const std::string& path, const YamlNode& n,
                                         std::string_view expected) {
    return fault(path, n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

}  // namespace

// Each record's keys, in declaration order (a key is its member's name), and its name in type
// messages. Declared in the records' own namespaces, where the reader's look-up finds them.
#define VESK_CONFIG_RECORD(Type, ...)              \
    BOOST_DESCRIBE_STRUCT(Type, (), (__VA_ARGS__)) \
    constexpr std::string_view record_name(const Type*) { return "struct " #Type; }

// A member added to a record must be added to its list here as well. Otherwise the reader does not
// know the key: it is reported as unknown and the member keeps its default.
VESK_CONFIG_RECORD(MeshInterfaceConfig, cost_high_bandwidth, cost_lora, cost_hf)
VESK_CONFIG_RECORD(TCPServerInterfaceConfig, enabled, listen_ip, listen_port)
VESK_CONFIG_RECORD(TCPClientInterfaceConfig, enabled, target_host, target_port)
VESK_CONFIG_RECORD(AutoInterfaceConfig, enabled, group_id)
VESK_CONFIG_RECORD(SerialInterfaceConfig, enabled, port, baud, flow_control)
VESK_CONFIG_RECORD(KISSInterfaceConfig, enabled, port, baud)
VESK_CONFIG_RECORD(InternetGatewayConfig, enabled, connectivity_check_interval_secs,
                   quon_rate_per_mb, per_client_bandwidth_limit_kbps, max_clients, upstream_type,
                   announce_interval_secs, settlement_interval_secs, max_quon_per_mb,
                   tun_interface_name, dev_mode)
VESK_CONFIG_RECORD(ResourceProviderConfig, enabled, quon_rate_per_hour, quon_rate_per_gb_storage,
                   quon_rate_per_gpu_hour, expose_ssh, expose_serial_ports, expose_gpu,
                   expose_docker, expose_storage_paths, max_concurrent_leases,
                   heartbeat_interval_secs, require_staked_clients, announce_interval_secs)
VESK_CONFIG_RECORD(RepeaterOtaConfig, enabled, dev_mode)
VESK_CONFIG_RECORD(NodeConfig, network_name, rns_config_dir, substrate_ws_url, listening_port,
                   data_dir, interface_priorities, bridge_internet_if_available,
                   tcp_server_interface, tcp_client_interfaces, auto_interface, rnode_interface,
                   kiss_interface, internet_gateway, resource_provider, captive_portal,
                   repeater_ota, korvast_name, discoverable, announce_host, known_destinations,
                   rns_name)

}  // namespace vesk::core

namespace vesk::network {
// The order of this list decides which absent key is reported first. A section holding just
// `enabled` fails with "missing field `wifi_interface`".
VESK_CONFIG_RECORD(CaptivePortalConfig, enabled, wifi_interface, ssid_prefix, subnet, gateway_ip,
                   portal_port, admin_port, dhcp_range_start, dhcp_range_end,
                   default_pass_duration_secs, channel)
}  // namespace vesk::network

#undef VESK_CONFIG_RECORD

namespace vesk::core {

namespace {

template <typename R>
concept IsRecord = boost::describe::has_describe_members<R>::value;

// Whether a written section must give every key: only the captive portal's must.
template <typename R>
constexpr bool all_required = false;
template <>
constexpr bool all_required<network::CaptivePortalConfig> = true;

// bool satisfies std::unsigned_integral, so it is excluded by name and stays with the overload
// that accepts true and false.
template <typename T>
concept UnsignedKey = std::unsigned_integral<T> && !std::same_as<T, bool>;

// Keys of a mapping that name no field, as "key.path at line L column C".
using UnknownKeys = std::vector<std::string>;

// All overloads are declared before the first definition because they call each other: a record
// reads its vectors, and a vector reads records. An overload for a new key type belongs in this
// block too, so that the templates below can find it.
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown, bool& out);
template <UnsignedKey T>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown, T& out);
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown, std::string& out);
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown,
                std::optional<std::string>& out);
template <typename T>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown,
                std::vector<T>& out);
template <IsRecord R>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown, R& out);

Read read_value(const YamlNode& n, const std::string& path, UnknownKeys&, bool& out) {
    if (n.kind != YamlNode::Kind::Scalar || classify(n) != ScalarClass::Bool) {
        return invalid_type(path, n, "a boolean");
    }
    out = *bool_word(n.text);
    return {};
}

template <typename T>
constexpr std::string_view unsigned_name() {
    static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
    if constexpr (sizeof(T) == 1) {
        return "u8";
    } else if constexpr (sizeof(T) == 2) {
        return "u16";
    } else if constexpr (sizeof(T) == 4) {
        return "u32";
    } else {
        return "u64";
    }
}

template <UnsignedKey T>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys&, T& out) {
    constexpr auto type_name = unsigned_name<T>();
    if (n.kind != YamlNode::Kind::Scalar || classify(n) != ScalarClass::Int) {
        return invalid_type(path, n, type_name);
    }
    auto parsed = *parse_int(n.text);
    // The overflow flag is needed beside the range test: a saturated magnitude equals the u64
    // maximum, so 18446744073709551616 would otherwise be accepted for a u64 key. A minus sign is
    // tolerated on zero alone, so "-0" reads as 0 and "-1" is out of range.
    bool in_range = !parsed.overflow && parsed.magnitude <= std::numeric_limits<T>::max() &&
                    (!parsed.negative || parsed.magnitude == 0);
    if (!in_range) {
        return fault(path, n,
                     fmt::format("invalid value: integer `{}`, expected {}", n.text, type_name));
    }
    out = static_cast<T>(parsed.magnitude);
    return {};
}

// Takes the text of any scalar without asking what it means: `network_name: 42` gives "42" and
// `network_name: ~` gives "~". Only sequences and mappings are refused.
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys&, std::string& out) {
    if (n.kind != YamlNode::Kind::Scalar) return invalid_type(path, n, "a string");
    out = n.text;
    return {};
}

Read read_value(const YamlNode& n, const std::string& path, UnknownKeys&,
                std::optional<std::string>& out) {
    if (n.kind != YamlNode::Kind::Scalar) return invalid_type(path, n, "a string");
    // Null clears the member, unlike in the plain string overload. A quoted empty text is not
    // null: it leaves the member present but empty, which matters for `data_dir`, where presence
    // alone decides.
    if (classify(n) == ScalarClass::Null) {
        out.reset();
    } else {
        out = n.text;
    }
    return {};
}

template <typename T>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown,
                std::vector<T>& out) {
    // A written list replaces the default instead of extending it. An empty
    // `tcp_client_interfaces:` therefore means no clients, not the two default hubs.
    out.clear();
    if (n.empty_value()) return {};
    if (n.kind != YamlNode::Kind::Sequence) return invalid_type(path, n, "a sequence");
    for (std::size_t i = 0; i < n.items.size(); ++i) {
        // Each element starts from its own type's defaults, so a client entry that gives just
        // `target_host` is enabled and uses port 4242. The index joins the path, as in
        // "tcp_client_interfaces[1].target_port".
        T item{};
        auto read = read_value(*n.items[i], fmt::format("{}[{}]", path, i), unknown, item);
        if (!read) return read;
        out.push_back(std::move(item));
    }
    return {};
}

// `out` holds the record's defaults; the keys that occur overwrite them.
template <IsRecord R>
Read read_value(const YamlNode& n, const std::string& path, UnknownKeys& unknown, R& out) {
    using Fields = boost::describe::describe_members<R, boost::describe::mod_public>;
    // The null pointer carries nothing but the type, which selects the record's own record_name
    // through argument-dependent look-up.
    constexpr std::string_view name = record_name(static_cast<const R*>(nullptr));
    std::array<bool, boost::mp11::mp_size<Fields>::value> seen{};
    // This case goes on instead of returning, so that the check for required keys below still
    // runs: an empty `captive_portal:` is reported as missing `enabled`.
    if (n.empty_value()) {
        // An empty value reads as an empty mapping.
    } else if (n.kind != YamlNode::Kind::Mapping) {
        return invalid_type(path, n, name);
    }
    for (const auto& entry : n.entries) {
        const YamlNode& key = *entry.key;
        // A sequence or a mapping as key can never name a field.
        const bool scalar = key.kind == YamlNode::Kind::Scalar;
        Read read;
        bool known = false;
        std::size_t index = 0;
        boost::mp11::mp_for_each<Fields>([&](auto field) {
            // The index advances before any return below, which keeps `at` in step with the field
            // list and thus with `seen`. mp_for_each cannot be left early, so after a fault the
            // remaining fields are merely passed over and the first fault is kept.
            const std::size_t at = index++;
            if (!read || !scalar || key.text != field.name) return;
            known = true;
            // Without this check the last of two equal keys would win silently. The fault points
            // at the second occurrence.
            if (seen[at]) {
                read = fault(path, key, fmt::format("duplicate field `{}`", field.name));
                return;
            }
            seen[at] = true;
            read = read_value(*entry.value, join(path, field.name), unknown, out.*field.pointer);
        });
        if (!read) return read;
        if (!known) {
            // A misspelt key would silently leave its default in force: the operator hears of it.
            unknown.push_back(fmt::format("`{}` at line {} column {}",
                                          join(path, scalar ? key.text : describe(key)),
                                          key.mark.line, key.mark.column));
        }
    }
    if constexpr (all_required<R>) {
        Read missing;
        std::size_t index = 0;
        boost::mp11::mp_for_each<Fields>([&](auto field) {
            // `missing` starts as success and turns into an error at the first gap; the condition
            // then keeps later gaps from replacing it. The position given is that of the section,
            // since an absent key has none.
            if (missing && !seen[index]) {
                missing = fault(path, n, fmt::format("missing field `{}`", field.name));
            }
            ++index;
        });
        if (!missing) return missing;
    }
    return {};
}

// Whether the path (links followed) is known not to exist: nothing there, or a component that
// is no directory. Any other failure to examine it is no proof that the file is absent.
bool path_missing(const std::filesystem::path& path) {
    // A dangling symbolic link counts as missing, because stat follows it and reports ENOENT. A
    // denied permission does not, so load() goes on to the open and can report the real error.
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return false;
    return errno == ENOENT || errno == ENOTDIR;
}

// Owns one descriptor and closes it on every exit from the reading function; a negative value
// means there is nothing to close. Copying is disabled because two owners would close the same
// number twice, and by then it might belong to another file.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Only a regular file of at most max_config_bytes is read: a device, a FIFO or a huge file
// must neither block nor exhaust memory at start-up. O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer.
Result<std::string, VeskError> read_text_file(const std::filesystem::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0)
        return unexpected(VeskError::io(std::error_code(errno, std::system_category())));
    struct stat info {};
    // The open descriptor is examined, not the path, so the checks apply to the very file that is
    // read even if the path is replaced meanwhile. A directory can be opened read-only, hence its
    // own test below.
    if (::fstat(file.get(), &info) != 0)
        return unexpected(VeskError::io(std::error_code(errno, std::system_category())));
    if (S_ISDIR(info.st_mode))
        return unexpected(VeskError::io(std::make_error_code(std::errc::is_a_directory)));
    if (!S_ISREG(info.st_mode)) return unexpected(VeskError::config("not a regular file"));
    const auto too_large =
        VeskError::config(fmt::format("the file is larger than {} bytes", max_config_bytes));
    if (static_cast<std::uintmax_t>(info.st_size) > max_config_bytes) return unexpected(too_large);
    std::string text;
    std::array<char, 8192> buffer{};
    for (;;) {
        ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        // A signal interrupted the call before any data arrived, so the read is simply repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(VeskError::io(std::error_code(errno, std::system_category())));
        if (n == 0) break;
        // The limit is checked after every chunk, so the text exceeds it by at most one buffer of
        // 8192 bytes before the file is refused. This also covers files whose reported size is
        // smaller than what they deliver.
        text.append(buffer.data(), static_cast<std::size_t>(n));
        if (text.size() > max_config_bytes) return unexpected(too_large);  // grew while read
    }
    // Validated once the text is complete, because a multi-byte character may be split between two
    // chunks.
    if (!valid_utf8(text)) return unexpected(VeskError::io("stream did not contain valid UTF-8"));
    return text;
}

// Decimal digits behind at most one "+", 0 to 65535, leading zeros allowed.
std::optional<std::uint16_t> parse_port_override(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Checking after each digit bounds the value before the next step by 65535, so the largest
        // intermediate result is 655359 and 32 bits suffice. "00080" gives 80, and "65536" is
        // refused at its last digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

ConfigEnvironment make_process_environment() {
    ConfigEnvironment env;
    env.variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (value == nullptr) return std::nullopt;
        // The text is copied at once, since later changes to the environment may invalidate the
        // pointer from getenv.
        return std::string(value);
    };
    env.real_uid = [] { return static_cast<unsigned>(::getuid()); };
    env.user_database_home = []() -> std::string {
        // sysconf returns -1 when it has no suggestion, in which case 16384 bytes are used. The
        // value is a hint and not a bound, so the loop doubles the buffer on ERANGE until it has
        // reached 1 MiB.
        long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
        for (;;) {
            struct passwd entry {};
            struct passwd* found = nullptr;
            int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
            if (rc == ERANGE && buffer.size() < (1u << 20)) {
                buffer.resize(buffer.size() * 2);
                continue;
            }
            // A return code of 0 with a null `found` means that the user has no entry, which is
            // not an error of the call. Both cases give the empty text that home_dir() treats as
            // no home.
            if (rc != 0 || found == nullptr || found->pw_dir == nullptr) return {};
            // pw_dir points into `buffer`, so the conversion to std::string has to copy it before
            // the buffer is destroyed.
            return found->pw_dir;
        }
    };
    return env;
}

}  // namespace

std::vector<TCPClientInterfaceConfig> default_tcp_clients() {
    return {
        {true, std::string(default_hub_host), 4242},
        {true, std::string(second_hub_host), 4243},
    };
}

std::optional<std::filesystem::path> ConfigEnvironment::home_dir() const {
    // The callbacks have no defaults, and calling an unset std::function throws
    // std::bad_function_call. An environment made by hand must therefore fill in `variable`, and
    // `user_database_home` too if HOME can be absent or empty.
    auto home = variable("HOME");
    if (home && !home->empty()) return std::filesystem::path(*home);
    std::string recorded = user_database_home();
    if (!recorded.empty()) return std::filesystem::path(recorded);
    return std::nullopt;
}

const ConfigEnvironment& ConfigEnvironment::process() {
    // Built once on first use, with initialisation that is thread-safe by the language. Just the
    // callbacks are kept: variables and the user id are still looked up on each call.
    static const ConfigEnvironment env = make_process_environment();
    return env;
}

Result<NodeConfig, std::string> NodeConfig::from_yaml(std::string_view text,
                                                      std::vector<std::string>* unknown_keys) {
    auto document = parse_yaml_document(text);
    if (!document) return unexpected(document.error());
    NodeConfig config;
    if (!*document) return config;
    UnknownKeys unknown;
    // After a fault `config` may be partly filled, so it is dropped and the error alone is
    // returned. The caller's `unknown_keys` is assigned on success and left untouched on failure;
    // an empty document returns before that as well.
    auto read = read_value(**document, "", unknown, config);
    if (!read) return unexpected(read.error());
    if (unknown_keys != nullptr) *unknown_keys = std::move(unknown);
    return config;
}

Result<NodeConfig, VeskError> NodeConfig::load(const std::filesystem::path& path,
                                               const ConfigEnvironment& env) {
    // Absence gets its own error kind because load_or_default() passes over that kind and stops at
    // all others.
    if (path_missing(path))
        return unexpected(VeskError::config_not_found(utf8_lossy(path.native())));
    auto text = read_text_file(path);
    if (!text) return unexpected(text.error());
    std::vector<std::string> unknown_keys;
    auto config = from_yaml(*text, &unknown_keys);
    if (!config) return unexpected(VeskError::config_parse(config.error()));
    // Applied after parsing, so the environment wins over the file.
    config->apply_env_overrides(env);
    const auto shown = utf8_lossy(path.native());
    logger.info("Loaded configuration from: {}", shown);
    for (const auto& key : unknown_keys) {
        logger.warn("Ignoring unknown configuration key {} in {}", key, shown);
    }
    // The value is moved out explicitly because `config` has another error type than the returned
    // result, so it cannot be returned as it stands.
    return std::move(*config);
}

Result<NodeConfig, std::string> NodeConfig::load_or_default(
    const std::optional<std::filesystem::path>& path, const ConfigEnvironment& env) {
    // Only a file that is not there is passed over: defaults in place of a file that failed
    // would make another node (another data directory, identity and network, services the
    // operator turned off back on).
    auto failed = [](const std::filesystem::path& file, const VeskError& error) {
        return unexpected(fmt::format("Failed to load config from {}: {}",
                                      utf8_lossy(file.native()), error.message()));
    };
    if (path) {
        auto loaded = load(*path, env);
        if (loaded) return std::move(*loaded);
        // A named file that is absent leads on to the system paths, while one that is present but
        // faulty ends the search here.
        if (loaded.error().kind() != VeskError::Kind::ConfigNotFound) {
            return failed(*path, loaded.error());
        }
        logger.warn("Failed to load config from {}: {}. Trying system paths.",
                    utf8_lossy(path->native()), loaded.error().message());
    }
    // The system file comes first, so a per-user file is not consulted when the system one exists.
    // Without a home directory the list has a single entry.
    std::vector<std::filesystem::path> candidates{env.system_config_file};
    if (auto home = env.home_dir()) candidates.push_back(*home / ".config/vesk/config.yaml");
    for (const auto& candidate : candidates) {
        if (path_missing(candidate)) continue;
        auto loaded = load(candidate, env);
        if (loaded) return std::move(*loaded);
        // Gone between the look and the read: as if it had never been there.
        if (loaded.error().kind() == VeskError::Kind::ConfigNotFound) continue;
        return failed(candidate, loaded.error());
    }
    logger.info("No config file found. Using defaults.");
    NodeConfig config;
    // load() applies the overrides itself; with no file it was not successful, so they must be
    // applied here for the environment to count with plain defaults too.
    config.apply_env_overrides(env);
    return config;
}

void NodeConfig::apply_env_overrides(const ConfigEnvironment& env) {
    // An empty value is ignored like one that is not UTF-8: an exported but blank variable
    // must not wipe out a configured value.
    auto text = [&](const char* name) -> std::optional<std::string> {
        auto value = env.variable(name);
        if (!value || value->empty() || !valid_utf8(*value)) return std::nullopt;
        return value;
    };
    if (auto v = text("VESK_SUBSTRATE_WS_URL")) substrate_ws_url = std::move(*v);
    if (auto v = text("VESK_LISTEN_PORT")) {
        // A text that is no port, such as "80a" or "70000", leaves the configured value in place
        // without a message. "0" is accepted.
        if (auto port = parse_port_override(*v)) listening_port = *port;
    }
    if (auto v = text("VESK_DATA_DIR")) data_dir = std::move(*v);
    if (auto v = text("VESK_NETWORK_NAME")) network_name = std::move(*v);
    if (auto v = text("VESK_RNS_CONFIG_DIR")) rns_config_dir = std::move(*v);
    if (auto v = text("VESK_KORVAST_NAME")) korvast_name = std::move(*v);
}

std::filesystem::path NodeConfig::data_dir_path(const ConfigEnvironment& env) const {
    // Presence decides, not content: an empty `data_dir` gives an empty path, meaning the working
    // directory. The superuser test precedes the home look-up, so root uses the system directory
    // even when HOME is set.
    if (data_dir) return std::filesystem::path(*data_dir);
    if (env.real_uid() == 0) return "/var/lib/vesk";
    if (auto home = env.home_dir()) return *home / ".local/share/vesk";
    return "/var/lib/vesk";
}

std::vector<std::string> NodeConfig::tcp_client_addresses() const {
    std::vector<std::string> addresses;
    for (const auto& client : tcp_client_interfaces) {
        if (client.enabled)
            addresses.push_back(fmt::format("{}:{}", client.target_host, client.target_port));
    }
    return addresses;
}

std::optional<std::string> NodeConfig::tcp_server_address() const {
    if (!tcp_server_interface.enabled) return std::nullopt;
    return fmt::format("{}:{}", tcp_server_interface.listen_ip, tcp_server_interface.listen_port);
}

// Works on the text without validating it. With no scheme the authority starts at 0, so
// "u:p@h/x?k" becomes "h/x".
std::string url_without_secrets(std::string_view url) {
    std::size_t authority = url.find("://");
    authority = authority == std::string_view::npos ? 0 : authority + 3;
    std::string out(url.substr(0, authority));
    std::string_view rest = url.substr(authority);
    std::size_t host_end = rest.find_first_of("/?#");
    // The search for "@" stops at the first "/", "?" or "#", so one in the path, as in "h/a@b", is
    // kept. Taking the last one before that point removes user info that itself contains "@":
    // "u:p@q@h" becomes "h".
    std::size_t at = rest.substr(0, host_end).rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
    out.append(rest.substr(0, rest.find_first_of("?#")));
    return out;
}

std::optional<StartupConfig> load_startup_config(const std::optional<std::string>& config_path,
                                                 const std::optional<std::string>& data_dir,
                                                 const Logger& main_logger,
                                                 const ConfigEnvironment& env) {
    std::optional<std::filesystem::path> path;
    if (config_path) path = std::filesystem::path(*config_path);
    auto loaded = NodeConfig::load_or_default(path, env);
    if (!loaded) {
        main_logger.error("{}", loaded.error());
        return std::nullopt;
    }
    NodeConfig config = std::move(*loaded);
    // Set after the file and the environment but before the path is computed, so the command-line
    // directory overrides both and the returned record agrees with the directory created.
    if (data_dir) config.data_dir = *data_dir;

    std::filesystem::path directory = config.data_dir_path(env);
    main_logger.info("Network: {}", config.network_name);
    main_logger.info("Data directory: {}", utf8_lossy(directory.native()));
    main_logger.info("Substrate RPC: {}", url_without_secrets(config.substrate_ws_url));

    // The empty path means the working directory, which exists.
    if (!directory.empty()) {
        std::error_code error;
        // The overload with an error code reports failure without throwing, and a directory that
        // already exists is not an error.
        std::filesystem::create_directories(directory, error);
        if (error) {
            main_logger.error("Failed to create data directory {}: {}",
                              utf8_lossy(directory.native()), error.message());
            return std::nullopt;
        }
    }
    return StartupConfig{std::move(config), std::move(directory)};
}

}  // namespace vesk::core
