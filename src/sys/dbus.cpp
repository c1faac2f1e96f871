/*
 * Talks to the D-Bus system bus through libdbus and builds a small BlueZ client on top of it.
 * Requests go out through call(), which blocks up to a limit and yields a reply or an error text;
 * replies are unpacked into plain C++ maps and vectors before they are released. Signals take a
 * second path: next_signal() pops the connection's queue, signal_of() decodes, and event_of()
 * keeps what concerns one device. Both paths share that queue and call() empties it, so a
 * connection that streams signals makes its calls first and only then starts reading.
 */
#include "sys/dbus.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesk::sys {

namespace {

constexpr const char* default_system_bus = "unix:path=/var/run/dbus/system_bus_socket";

// Owns one DBusError; message() gives its text.
struct ErrorSlot {
    DBusError error;
    // libdbus expects an initialised, unset error wherever it may store one, so this has to run
    // before &error is passed on.
    ErrorSlot() { dbus_error_init(&error); }
    ~ErrorSlot() { dbus_error_free(&error); }
    // A copy would share the text that libdbus allocated, and both destructors would free it.
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    // Returns a copy, so the text stays valid after the slot is gone. The fallback covers failures
    // where libdbus left no error or no text.
    std::string message(const char* fallback) const {
        if (set() && error.message != nullptr) return error.message;
        return fallback;
    }
};

// Owns one message reference.
struct MessageRef {
    // Null when libdbus could not build the message; callers test for that right after
    // construction, and the destructor skips it.
    DBusMessage* message;
    // Takes over the caller's reference without adding one, so the caller must not unref `m`
    // itself.
    explicit MessageRef(DBusMessage* m) : message(m) {}
    ~MessageRef() {
        if (message != nullptr) dbus_message_unref(message);
    }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
};

// Fits a limit into the int that libdbus takes: -5 and 0 become 1, 250 stays 250, and anything
// above the int range is cut to its maximum.
int timeout_ms(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms < 1) return 1;  // libdbus reads 0 and below as "its own default"
    // With a 32-bit int this maximum is the value libdbus treats as an infinite timeout, so a
    // limit beyond about 24 days waits with no end in a method call.
    if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

// The reply to `request` (the caller owns it), or the bus's error text.
tl::expected<DBusMessage*, std::string> call(DBusConnection* connection, DBusMessage* request,
                                             std::chrono::milliseconds limit) {
    // Filled by libdbus on a timeout, on a lost connection and when the peer answers with an error
    // message; in each case the reply is null. A non-null reply is therefore a real method return.
    ErrorSlot error;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request,
                                                                   timeout_ms(limit), &error.error);
    // Signals sent straight to this connection (any client may) wait in its queue; a
    // connection that only makes calls never reads them, so they go here.
    while (DBusMessage* stray = dbus_connection_pop_message(connection)) {
        dbus_message_unref(stray);
    }
    // Tested only after the queue is drained, so a failed call leaves no stray messages behind
    // either.
    if (reply == nullptr) return tl::unexpected(error.message("D-Bus call failed"));
    return reply;
}

// Calls a method of the bus itself that takes one string; the reply belongs to the caller.
tl::expected<DBusMessage*, std::string> call_bus(DBusConnection* connection, const char* method,
                                                 const std::string& argument,
                                                 std::chrono::milliseconds limit) {
    // The bus answers for itself under this fixed name and path; `request` releases the message on
    // each return below.
    MessageRef request(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", method));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    // libdbus takes the address of a char pointer for a string argument, which is why the pointer
    // needs a variable of its own. The text is copied into the message.
    const char* text = argument.c_str();
    if (!dbus_message_append_args(request.message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
        return tl::unexpected(std::string("out of memory"));
    }
    return call(connection, request.message, limit);
}

using Value = DbusConnection::Value;
using Properties = DbusConnection::Properties;

// The value inside the variant at `variant`; kinds we do not use read as monostate.
Value read_variant(DBusMessageIter* variant) {
    // A variant is a container holding exactly one value, so its type and content can only be read
    // through an iterator inside it.
    DBusMessageIter inner;
    dbus_message_iter_recurse(variant, &inner);
    switch (dbus_message_iter_get_arg_type(&inner)) {
    case DBUS_TYPE_BOOLEAN: {
        // dbus_bool_t is 32 bits wide and libdbus writes all of it; reading straight into a bool
        // would overwrite neighbouring memory.
        dbus_bool_t flag = FALSE;
        dbus_message_iter_get_basic(&inner, &flag);
        return flag != FALSE;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
        // libdbus hands back a pointer into the message. It is copied here because callers release
        // the reply while they keep the value.
        const char* text = nullptr;
        dbus_message_iter_get_basic(&inner, &text);
        return std::string(text != nullptr ? text : "");
    }
    case DBUS_TYPE_ARRAY: {
        // Asked of the iterator at the array, not the one inside it. The answer comes from the
        // signature, so an empty array still reports its element type and becomes an empty vector
        // of the right kind.
        const int element = dbus_message_iter_get_element_type(&inner);
        DBusMessageIter items;
        dbus_message_iter_recurse(&inner, &items);
        if (element == DBUS_TYPE_BYTE) {
            const unsigned char* bytes = nullptr;
            int count = 0;
            // Bytes lie in one block, so they are fetched in a single call; `items` must still be
            // at the first element for this to cover the whole array.
            dbus_message_iter_get_fixed_array(&items, &bytes, &count);
            return std::vector<std::uint8_t>(bytes, bytes + std::max(count, 0));
        }
        if (element == DBUS_TYPE_STRING || element == DBUS_TYPE_OBJECT_PATH) {
            std::vector<std::string> texts;
            // Past the last element the type reads as invalid, which ends the loop; an empty array
            // never enters it.
            while (dbus_message_iter_get_arg_type(&items) == element) {
                const char* text = nullptr;
                dbus_message_iter_get_basic(&items, &text);
                texts.emplace_back(text != nullptr ? text : "");
                dbus_message_iter_next(&items);
            }
            return texts;
        }
        return std::monostate{};
    }
    default: return std::monostate{};
    }
}

// a{sv} at `array`.
Properties read_properties(DBusMessageIter* array) {
    // Each well-formed entry lands in the map, also when read_variant() gives monostate for it:
    // the key is then present, but property<T>() finds no T. If a name came twice, the later value
    // would win.
    Properties properties;
    DBusMessageIter entries;
    dbus_message_iter_recurse(array, &entries);
    while (dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&entries, &entry);
        if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
            const char* name = nullptr;
            dbus_message_iter_get_basic(&entry, &name);
            // A dict entry holds its key first and its value second, so one step forward reaches
            // the variant.
            if (dbus_message_iter_next(&entry) &&
                dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
                properties[name] = read_variant(&entry);
            }
        }
        // Outside the checks on purpose: an entry of an unexpected shape is skipped, and the loop
        // still moves on.
        dbus_message_iter_next(&entries);
    }
    return properties;
}

// Brings UUIDs to one spelling, so callers can compare them as plain strings. The lambda takes
// unsigned char because std::tolower is undefined for negative values other than EOF.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Null both when the property is missing and when it holds another type, so callers need one test
// for both. The pointer refers into `properties` and is valid only as long as that map entry.
template <typename T>
const T* property(const Properties& properties, const std::string& name) {
    auto found = properties.find(name);
    if (found == properties.end()) return nullptr;
    return std::get_if<T>(&found->second);
}

// True only for a strict descendant. With parent "/a/dev_1" (8 characters), "/a/dev_1/service"
// passes since character 8 is '/', "/a/dev_10" fails since character 8 is '0', and the parent
// itself fails on length.
bool under(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() && path.compare(0, parent.size(), parent) == 0 &&
           path[parent.size()] == '/';
}

// BlueZ's bus name and the interfaces used on its objects. The interface names serve both as call
// targets and as keys into Object::interfaces, so they must match the spelling on the bus exactly.
constexpr const char* bluez = "org.bluez";
constexpr const char* adapter_interface = "org.bluez.Adapter1";
constexpr const char* device_interface = "org.bluez.Device1";
constexpr const char* characteristic_interface = "org.bluez.GattCharacteristic1";

// The object must carry device_interface, since at() throws otherwise; devices() and device() both
// check that first. A property that is absent or of another type leaves the field at its default.
BluezClient::Device device_of(const DbusConnection::Object& object) {
    const auto& properties = object.interfaces.at(device_interface);
    BluezClient::Device device;
    device.path = object.path;
    if (const auto* name = property<std::string>(properties, "Name")) device.name = *name;
    if (const auto* uuids = property<std::vector<std::string>>(properties, "UUIDs")) {
        for (const auto& uuid : *uuids) device.uuids.push_back(lower(uuid));
    }
    if (const auto* connected = property<bool>(properties, "Connected")) {
        device.connected = *connected;
    }
    if (const auto* resolved = property<bool>(properties, "ServicesResolved")) {
        device.services_resolved = *resolved;
    }
    return device;
}

}  // namespace

// The environment variable wins when it is set and not empty; an empty one counts as unset.
std::string system_bus_address() {
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (env != nullptr && *env != '\0') return env;
    return default_system_bus;
}

// Connects and registers with the bus. The limit is applied to the Hello call. On success the
// caller owns a connection that is ready for calls and match rules.
tl::expected<DbusConnection, std::string> DbusConnection::open(const std::string& address,
                                                               std::chrono::milliseconds limit) {
    ErrorSlot error;
    // A private connection belongs to this object alone, which is what allows close() to close it;
    // libdbus forbids that for the shared ones it hands out elsewhere.
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error.error);
    if (raw == nullptr) return tl::unexpected(error.message("cannot connect to the bus"));
    // Wrapped at once, so each early return below closes the connection through the destructor.
    DbusConnection connection(raw);
    // With this setting on, libdbus would end the whole process when the bus goes away. Off, the
    // loss shows up as an ordinary error from the calls and from next_signal().
    dbus_connection_set_exit_on_disconnect(raw, FALSE);

    // Registering by hand: dbus_bus_register() waits up to libdbus's 25 s default.
    MessageRef hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello"));
    if (hello.message == nullptr) return tl::unexpected(std::string("out of memory"));
    auto answered = call(raw, hello.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    // The reply holds the unique name the bus assigned. It is not needed here, so it is only owned
    // in order to be released.
    MessageRef reply(*answered);
    return connection;
}

// Closes the connection held so far before taking the other one. Without the self check, assigning
// an object to itself would close the connection it is meant to keep.
DbusConnection& DbusConnection::operator=(DbusConnection&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = other.connection_;
        // Leaves the source empty, so its destructor does not close the connection that now lives
        // here.
        other.connection_ = nullptr;
    }
    return *this;
}

DbusConnection::~DbusConnection() { close(); }

// Does nothing on a moved-from or already closed object, so it can run more than once. The order
// matters: libdbus requires a private connection to be closed before its last reference is
// dropped.
void DbusConnection::close() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
}

// Lists the paths of the objects that carry `interface`, in the order of the reply. It reads only
// the interface names and leaves the properties undecoded, which makes it lighter than
// managed_objects() when paths are all that is wanted.
tl::expected<std::vector<std::string>, std::string> DbusConnection::managed_objects_with_interface(
    const std::string& service, const std::string& path, const std::string& interface,
    std::chrono::milliseconds limit) {
    MessageRef request(dbus_message_new_method_call(
        service.c_str(), path.c_str(), "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    auto answered = call(connection_, request.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);

    // a{oa{sa{sv}}}: object path -> interface name -> properties.
    const std::string bad_reply = "unexpected GetManagedObjects reply";
    DBusMessageIter top;
    // Fails as well when the reply has no arguments at all, so the type check only runs on an
    // iterator that points at something.
    if (!dbus_message_iter_init(reply.message, &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) {
        return tl::unexpected(bad_reply);
    }
    std::vector<std::string> found;
    DBusMessageIter objects;
    dbus_message_iter_recurse(&top, &objects);
    while (dbus_message_iter_get_arg_type(&objects) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter object;
        dbus_message_iter_recurse(&objects, &object);
        if (dbus_message_iter_get_arg_type(&object) != DBUS_TYPE_OBJECT_PATH) {
            // A broken object entry rejects the whole reply instead of giving a partial list that
            // looks complete.
            return tl::unexpected(bad_reply);
        }
        const char* object_path = nullptr;
        dbus_message_iter_get_basic(&object, &object_path);
        if (!dbus_message_iter_next(&object) ||
            dbus_message_iter_get_arg_type(&object) != DBUS_TYPE_ARRAY) {
            return tl::unexpected(bad_reply);
        }
        DBusMessageIter interfaces;
        dbus_message_iter_recurse(&object, &interfaces);
        while (dbus_message_iter_get_arg_type(&interfaces) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter entry;
            dbus_message_iter_recurse(&interfaces, &entry);
            if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&entry, &name);
                if (interface == name) {
                    found.emplace_back(object_path);
                    // One match is enough. This leaves only the loop over interfaces, so the path
                    // is listed once and the outer loop goes on to the next object.
                    break;
                }
            }
            dbus_message_iter_next(&interfaces);
        }
        dbus_message_iter_next(&objects);
    }
    return found;
}

// Fetches the whole object tree of a service with its decoded properties. The result is a snapshot
// that owns its strings and keeps the order of the reply; later changes on the bus do not reach
// it.
tl::expected<std::vector<DbusConnection::Object>, std::string> DbusConnection::managed_objects(
    const std::string& service, const std::string& path, std::chrono::milliseconds limit) {
    MessageRef request(dbus_message_new_method_call(
        service.c_str(), path.c_str(), "org.freedesktop.DBus.ObjectManager", "GetManagedObjects"));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    auto answered = call(connection_, request.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);

    const std::string bad_reply = "unexpected GetManagedObjects reply";
    DBusMessageIter top;
    if (!dbus_message_iter_init(reply.message, &top) ||
        dbus_message_iter_get_arg_type(&top) != DBUS_TYPE_ARRAY) {
        return tl::unexpected(bad_reply);
    }
    std::vector<Object> found;
    DBusMessageIter objects;
    dbus_message_iter_recurse(&top, &objects);
    while (dbus_message_iter_get_arg_type(&objects) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&objects, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_OBJECT_PATH) {
            return tl::unexpected(bad_reply);
        }
        const char* object_path = nullptr;
        dbus_message_iter_get_basic(&entry, &object_path);
        if (!dbus_message_iter_next(&entry) ||
            dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_ARRAY) {
            return tl::unexpected(bad_reply);
        }
        // Copies the path out of the reply. The interfaces start empty, and an object that has
        // none is still reported.
        Object object{object_path, {}};
        DBusMessageIter interfaces;
        dbus_message_iter_recurse(&entry, &interfaces);
        while (dbus_message_iter_get_arg_type(&interfaces) == DBUS_TYPE_DICT_ENTRY) {
            DBusMessageIter pair;
            dbus_message_iter_recurse(&interfaces, &pair);
            if (dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_STRING) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&pair, &name);
                // An interface whose value is not an array is left out, while the rest of the
                // object is kept.
                if (dbus_message_iter_next(&pair) &&
                    dbus_message_iter_get_arg_type(&pair) == DBUS_TYPE_ARRAY) {
                    object.interfaces[name] = read_properties(&pair);
                }
            }
            dbus_message_iter_next(&interfaces);
        }
        found.push_back(std::move(object));
        dbus_message_iter_next(&objects);
    }
    return found;
}

// Calls a method that takes no arguments. Whatever the reply carries is dropped; success means the
// peer answered with a method return within the limit.
tl::expected<void, std::string> DbusConnection::call_method(const std::string& service,
                                                            const std::string& path,
                                                            const std::string& interface,
                                                            const std::string& method,
                                                            std::chrono::milliseconds limit) {
    MessageRef request(dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                    interface.c_str(), method.c_str()));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    auto answered = call(connection_, request.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    return {};
}

// Calls a method whose only argument is an options dictionary, and sends that dictionary empty. It
// still has to be in the message, because the peer checks the argument signature; call_method()
// would send none at all.
tl::expected<void, std::string> DbusConnection::call_method_without_options(
    const std::string& service, const std::string& path, const std::string& interface,
    const std::string& method, std::chrono::milliseconds limit) {
    MessageRef request(dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                    interface.c_str(), method.c_str()));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    DBusMessageIter args, options;
    dbus_message_iter_init_append(request.message, &args);
    // The element signature is spelled out because an empty array has no element to take it from;
    // the message then has the signature a{sv}.
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options) ||
        !dbus_message_iter_close_container(&args, &options)) {
        return tl::unexpected(std::string("out of memory"));
    }
    auto answered = call(connection_, request.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    return {};
}

// Sends WriteValue with the bytes and an options dictionary of one entry. For type "command" the
// arguments are the byte array and {"type": "command"}, giving the signature aya{sv}.
tl::expected<void, std::string> DbusConnection::write_value(const std::string& service,
                                                            const std::string& path,
                                                            const std::vector<std::uint8_t>& value,
                                                            const std::string& type,
                                                            std::chrono::milliseconds limit) {
    MessageRef request(dbus_message_new_method_call(service.c_str(), path.c_str(),
                                                    characteristic_interface, "WriteValue"));
    if (request.message == nullptr) return tl::unexpected(std::string("invalid D-Bus request"));
    const std::string out_of_memory = "out of memory";
    DBusMessageIter args, bytes, options, entry, variant;
    dbus_message_iter_init_append(request.message, &args);
    // libdbus wants the address of a pointer to the data, and likewise for the two strings, hence
    // the three local pointers.
    const unsigned char* data = value.data();
    const char* key = "type";
    const char* type_text = type.c_str();
    // The order of the steps is the layout of the message: a container must be closed before its
    // parent is used again, so the variant closes first, then the entry, then the dictionary. The
    // first failing step stops the chain, and the half-built message is released without being
    // sent.
    if (!dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "y", &bytes) ||
        !dbus_message_iter_append_fixed_array(&bytes, DBUS_TYPE_BYTE, &data,
                                              static_cast<int>(value.size())) ||
        !dbus_message_iter_close_container(&args, &bytes) ||
        !dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &options) ||
        !dbus_message_iter_open_container(&options, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) ||
        !dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) ||
        !dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &type_text) ||
        !dbus_message_iter_close_container(&entry, &variant) ||
        !dbus_message_iter_close_container(&options, &entry) ||
        !dbus_message_iter_close_container(&args, &options)) {
        return tl::unexpected(out_of_memory);
    }
    auto answered = call(connection_, request.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    return {};
}

// Waits for the bus to answer, so the rule is active once this returns successfully; a rule the
// bus rejects comes back as its error text.
tl::expected<void, std::string> DbusConnection::add_match(const std::string& rule,
                                                          std::chrono::milliseconds limit) {
    auto answered = call_bus(connection_, "AddMatch", rule, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    return {};
}

// Waits for the next PropertiesChanged signal and discards signals of other kinds on the way. An
// empty optional means the limit ran out, an error that the connection is lost.
tl::expected<std::optional<DbusConnection::PropertiesChanged>, std::string>
DbusConnection::next_properties_changed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // All rounds share one deadline: with a limit of 100 ms and an unrelated signal after 30
        // ms, the next wait gets about 70 ms. The clamp keeps a passed deadline from turning into
        // a negative limit.
        auto signal = next_signal(std::max(left, std::chrono::milliseconds(0)));
        if (!signal) return tl::unexpected(signal.error());
        if (!*signal) return std::nullopt;
        if ((*signal)->kind != Signal::Kind::PropertiesChanged) continue;
        return PropertiesChanged{std::move((*signal)->path), std::move((*signal)->interface),
                                 std::move((*signal)->changed)};
    }
}

namespace {

// The signal `raw` carries when it is one of the kinds the streams use.
std::optional<DbusConnection::Signal> signal_of(DBusMessage* raw) {
    using Signal = DbusConnection::Signal;
    Signal signal;
    // The bus fills in the sender as a unique name. event_of() relies on it, so a missing one
    // becomes an empty string, which matches no owner.
    const char* sender = dbus_message_get_sender(raw);
    signal.sender = sender != nullptr ? sender : "";
    const char* path = dbus_message_get_path(raw);
    DBusMessageIter args;
    // The kinds handled below all carry arguments, so a signal without them is of no use here.
    if (!dbus_message_iter_init(raw, &args)) return std::nullopt;
    if (dbus_message_is_signal(raw, "org.freedesktop.DBus.Properties", "PropertiesChanged")) {
        if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING) return std::nullopt;
        const char* interface = nullptr;
        dbus_message_iter_get_basic(&args, &interface);
        if (!dbus_message_iter_next(&args) ||
            dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY) {
            return std::nullopt;
        }
        signal.kind = Signal::Kind::PropertiesChanged;
        signal.path = path != nullptr ? path : "";
        signal.interface = interface;
        // The names of invalidated properties that follow this dictionary are not read; only
        // properties sent with their new value are reported.
        signal.changed = read_properties(&args);
        return signal;
    }
    if (dbus_message_is_signal(raw, "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved")) {
        if (dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
        const char* removed = nullptr;
        dbus_message_iter_get_basic(&args, &removed);
        signal.kind = Signal::Kind::InterfacesRemoved;
        // The removed object is named in the arguments. The path in the message header is that of
        // the object manager which sent the signal, so it is not used here.
        signal.path = removed;
        // Without a list of names the signal is still reported, with `interfaces` empty.
        if (dbus_message_iter_next(&args) &&
            dbus_message_iter_get_arg_type(&args) == DBUS_TYPE_ARRAY) {
            DBusMessageIter names;
            dbus_message_iter_recurse(&args, &names);
            while (dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING) {
                const char* name = nullptr;
                dbus_message_iter_get_basic(&names, &name);
                signal.interfaces.emplace_back(name);
                dbus_message_iter_next(&names);
            }
        }
        return signal;
    }
    if (dbus_message_is_signal(raw, "org.freedesktop.DBus", "NameOwnerChanged")) {
        const char* name = nullptr;
        const char* old_owner = nullptr;
        const char* new_owner = nullptr;
        // Only collects the error so that it gets freed; a signal with other arguments is skipped
        // like an unknown one.
        ErrorSlot error;
        if (!dbus_message_get_args(raw, &error.error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                   &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
            return std::nullopt;
        }
        signal.kind = Signal::Kind::NameOwnerChanged;
        signal.name = name;
        signal.old_owner = old_owner;
        // Empty when the name has lost its owner and nobody took it over.
        signal.new_owner = new_owner;
        return signal;
    }
    return std::nullopt;
}

}  // namespace

// Returns the next signal of a known kind, an empty optional when the limit runs out, or an error
// once the connection is lost. Messages already queued are handed out first, without touching the
// socket.
tl::expected<std::optional<DbusConnection::Signal>, std::string> DbusConnection::next_signal(
    std::chrono::milliseconds limit) {
    const auto lost = std::string("D-Bus connection lost");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Makes sure the socket is read at least once, even with a limit of 0: the first round finds
    // no time left but still reads, and only a later round with an empty queue gives up.
    bool read_once = false;
    for (;;) {
        DBusMessage* raw = dbus_connection_pop_message(connection_);
        if (raw == nullptr) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // With no time left, one read of what the socket already holds, without waiting.
            if (left.count() <= 0 && read_once) return std::nullopt;
            read_once = true;
            // For this function 0 means not to wait at all, so it is passed as it is; timeout_ms()
            // would raise it to 1.
            const int wait = left.count() <= 0 ? 0 : timeout_ms(left);
            if (!dbus_connection_read_write(connection_, wait) ||
                !dbus_connection_get_is_connected(connection_)) {
                return tl::unexpected(lost);
            }
            // The read only fills libdbus's queue, so the next round has to pop from it.
            continue;
        }
        MessageRef message(raw);
        // libdbus queues this message itself when the connection drops; it does not come from the
        // bus.
        if (dbus_message_is_signal(raw, "org.freedesktop.DBus.Local", "Disconnected")) {
            return tl::unexpected(lost);
        }
        // Replies that arrive too late and method calls sent to this connection can be queued too;
        // `message` releases them.
        if (dbus_message_get_type(raw) != DBUS_MESSAGE_TYPE_SIGNAL) continue;
        auto signal = signal_of(raw);
        if (signal) return signal;
    }
}

// Gives the unique name, such as ":1.42", of the connection that holds `name` now. If nobody holds
// it, the bus answers with an error, which is passed on.
tl::expected<std::string, std::string> DbusConnection::name_owner(const std::string& name,
                                                                  std::chrono::milliseconds limit) {
    auto answered = call_bus(connection_, "GetNameOwner", name, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    const char* owner = nullptr;
    ErrorSlot error;
    if (!dbus_message_get_args(reply.message, &error.error, DBUS_TYPE_STRING, &owner,
                               DBUS_TYPE_INVALID)) {
        return tl::unexpected(error.message("bad GetNameOwner reply"));
    }
    return std::string(owner);
}

// For waiting on the connection in a poll loop; -1 when it is closed or has no descriptor. The
// descriptor still belongs to libdbus, so the caller must not close it.
int DbusConnection::descriptor() const {
    int fd = -1;
    if (connection_ == nullptr || !dbus_connection_get_unix_fd(connection_, &fd)) return -1;
    return fd;
}

// The limit serves twice: for opening the connection, and handed to the client for its later
// calls.
tl::expected<BluezClient, std::string> BluezClient::open(const std::string& address,
                                                         std::chrono::milliseconds limit) {
    auto connection = DbusConnection::open(address, limit);
    if (!connection) return tl::unexpected(connection.error());
    return BluezClient(std::move(*connection), limit);
}

// Asks at "/", where BlueZ keeps its object manager. The paths are sorted as text, so the order is
// stable between calls, though ".../hci10" comes before ".../hci2".
tl::expected<std::vector<std::string>, std::string> BluezClient::adapters() {
    auto objects = connection_.managed_objects(bluez, "/", limit_);
    if (!objects) return tl::unexpected(objects.error());
    std::vector<std::string> paths;
    for (const auto& object : *objects) {
        if (object.interfaces.count(adapter_interface) != 0) paths.push_back(object.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

tl::expected<void, std::string> BluezClient::start_discovery(const std::string& adapter) {
    // An empty filter clears any service filter another client of BlueZ left behind.
    auto filtered = connection_.call_method_without_options(bluez, adapter, adapter_interface,
                                                            "SetDiscoveryFilter", limit_);
    // Discovery is not started when the filter could not be set.
    if (!filtered) return filtered;
    return connection_.call_method(bluez, adapter, adapter_interface, "StartDiscovery", limit_);
}

// BlueZ keeps discovery sessions per bus client, so this ends the one started over this same
// connection and not that of another program.
tl::expected<void, std::string> BluezClient::stop_discovery(const std::string& adapter) {
    return connection_.call_method(bluez, adapter, adapter_interface, "StopDiscovery", limit_);
}

// Lists the devices BlueZ knows below one adapter, connected or not, sorted by path. under() keeps
// out devices of other adapters, also where one adapter's path is a prefix of another's, as with
// hci1 and hci10.
tl::expected<std::vector<BluezClient::Device>, std::string> BluezClient::devices(
    const std::string& adapter) {
    auto objects = connection_.managed_objects(bluez, "/", limit_);
    if (!objects) return tl::unexpected(objects.error());
    std::vector<Device> found;
    for (const auto& object : *objects) {
        if (object.interfaces.count(device_interface) == 0 || !under(object.path, adapter))
            continue;
        found.push_back(device_of(object));
    }
    std::sort(found.begin(), found.end(),
              [](const Device& a, const Device& b) { return a.path < b.path; });
    return found;
}

// Looks one device up in a fresh snapshot of the whole tree, so each call costs a full
// GetManagedObjects round trip.
tl::expected<std::optional<BluezClient::Device>, std::string> BluezClient::device(
    const std::string& path) {
    auto objects = connection_.managed_objects(bluez, "/", limit_);
    if (!objects) return tl::unexpected(objects.error());
    for (const auto& object : *objects) {
        if (object.path == path && object.interfaces.count(device_interface) != 0) {
            return device_of(object);
        }
    }
    // Success without a device: BlueZ answered but has no such object, which callers can tell
    // apart from a failed call.
    return std::optional<Device>();
}

// BlueZ answers once the attempt is over, so the limit has to cover the whole connection setup.
// The services may still be unresolved at that point; Device::services_resolved tells when they
// are ready.
tl::expected<void, std::string> BluezClient::connect(const std::string& device) {
    return connection_.call_method(bluez, device, device_interface, "Connect", limit_);
}

tl::expected<void, std::string> BluezClient::disconnect(const std::string& device) {
    return connection_.call_method(bluez, device, device_interface, "Disconnect", limit_);
}

// Lists the GATT characteristics of a device, sorted by path. They sit below its services and not
// directly below the device, which is why under() accepts any depth.
tl::expected<std::vector<BluezClient::Characteristic>, std::string> BluezClient::characteristics(
    const std::string& device) {
    auto objects = connection_.managed_objects(bluez, "/", limit_);
    if (!objects) return tl::unexpected(objects.error());
    std::vector<Characteristic> found;
    for (const auto& object : *objects) {
        auto gatt = object.interfaces.find(characteristic_interface);
        if (gatt == object.interfaces.end() || !under(object.path, device)) continue;
        const auto* uuid = property<std::string>(gatt->second, "UUID");
        // A characteristic without a readable UUID is kept with an empty one.
        found.push_back({object.path, uuid != nullptr ? lower(*uuid) : std::string()});
    }
    std::sort(found.begin(), found.end(),
              [](const Characteristic& a, const Characteristic& b) { return a.path < b.path; });
    return found;
}

// The values then arrive as PropertiesChanged signals, which BluezNotifications reads. Open that
// stream first, or early values are missed. BlueZ ends the subscription when the client that asked
// for it leaves the bus, so this client must stay open as long as notifications are wanted.
tl::expected<void, std::string> BluezClient::start_notify(const std::string& characteristic) {
    return connection_.call_method(bluez, characteristic, characteristic_interface, "StartNotify",
                                   limit_);
}

// "command" makes BlueZ write without asking the device for an acknowledgement. The D-Bus reply is
// still awaited, so success means BlueZ took the value, not that the device received it.
tl::expected<void, std::string> BluezClient::write_without_response(
    const std::string& characteristic, const std::vector<std::uint8_t>& value) {
    return connection_.write_value(bluez, characteristic, value, "command", limit_);
}

// Opens a stream of notifications for one device on a connection of its own. Sharing one with
// BluezClient would lose values, since call() throws away queued signals.
tl::expected<BluezNotifications, std::string> BluezNotifications::open(
    const std::string& address, const std::string& device, std::chrono::milliseconds limit) {
    auto connection = DbusConnection::open(address, limit);
    if (!connection) return tl::unexpected(connection.error());
    // Every rule is in place before the owner is asked for, so a BlueZ that restarts in
    // between is noticed as gone. The bus reads sender='org.bluez' as its owner of the moment;
    // each signal's sender is checked against the owner found here as well.
    const std::vector<std::string> rules{
        "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
        "member='NameOwnerChanged',arg0='org.bluez'",
        // The device's own properties and those of every object below it (its
        // characteristics), and the removal of objects.
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
        "member='PropertiesChanged',path_namespace='" +
            device + "'",
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
        "member='InterfacesRemoved'",
    };
    for (const auto& rule : rules) {
        auto matched = connection->add_match(rule, limit);
        if (!matched) return tl::unexpected(matched.error());
    }
    // Fails when BlueZ is not running, so a stream always starts with a known owner to compare
    // senders with.
    auto owner = connection->name_owner(bluez, limit);
    if (!owner) return tl::unexpected(owner.error());
    return BluezNotifications(std::move(*connection), device, std::move(*owner));
}

// Turns a signal into an event, or into nothing when it does not concern this device. An event
// whose last field is true ends the stream and carries no value; otherwise it holds the path of a
// characteristic and its new value.
std::optional<BluezNotifications::Event> BluezNotifications::event_of(
    const DbusConnection::Signal& signal) const {
    using Kind = DbusConnection::Signal::Kind;
    if (signal.kind == Kind::NameOwnerChanged) {
        // Only the bus itself reports owners; BlueZ gone or replaced ends the stream.
        if (signal.sender != "org.freedesktop.DBus" || signal.name != bluez) return std::nullopt;
        // A restarted BlueZ gets a new unique name. With owner_ ":1.42", a new owner of "" or
        // ":1.90" therefore ends the stream, while ":1.42" changes nothing.
        if (signal.new_owner == owner_) return std::nullopt;
        return Event{{}, {}, true};
    }
    // Any client can send signals, also straight to this connection past the match rules.
    if (signal.sender != owner_) return std::nullopt;
    if (signal.kind == Kind::InterfacesRemoved) {
        // An object can lose single interfaces and live on, so the device counts as gone only when
        // its device interface is among those removed.
        const bool device_gone =
            signal.path == device_ && std::find(signal.interfaces.begin(), signal.interfaces.end(),
                                                device_interface) != signal.interfaces.end();
        // The arguments are in this order to ask whether the removed object lies above the device:
        // losing the adapter ends the stream as well.
        if (device_gone || under(device_, signal.path)) return Event{{}, {}, true};
        return std::nullopt;
    }
    if (signal.path == device_ && signal.interface == device_interface) {
        const auto* connected = property<bool>(signal.changed, "Connected");
        // Only an explicit false ends the stream. Signals about other properties of the device
        // have no "Connected" entry and are ignored.
        if (connected != nullptr && !*connected) return Event{{}, {}, true};
        return std::nullopt;
    }
    if (signal.interface != characteristic_interface || !under(signal.path, device_)) {
        return std::nullopt;
    }
    // Characteristics also report other properties, such as "Notifying"; without a byte array
    // under "Value" there is nothing to pass on. An empty array is still a value and gives an
    // event.
    const auto* value = property<std::vector<std::uint8_t>>(signal.changed, "Value");
    if (value == nullptr) return std::nullopt;
    return Event{signal.path, *value, false};
}

// Waits for the next event. Signals that event_of() turns down use up the same limit and do not
// restart it, so busy traffic from elsewhere does not push the deadline back.
tl::expected<std::optional<BluezNotifications::Event>, std::string> BluezNotifications::next(
    std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto signal = connection_.next_signal(std::max(left, std::chrono::milliseconds(0)));
        if (!signal) return tl::unexpected(signal.error());
        if (!*signal) return std::optional<Event>();
        auto event = event_of(**signal);
        if (event) return event;
    }
}

// Like next(), but without waiting. One read of the socket can queue several signals, and those no
// longer make descriptor() readable, so call this until it returns an empty optional before
// waiting on the descriptor again.
tl::expected<std::optional<BluezNotifications::Event>, std::string> BluezNotifications::poll() {
    for (;;) {
        auto signal = connection_.next_signal(std::chrono::milliseconds(0));
        if (!signal) return tl::unexpected(signal.error());
        if (!*signal) return std::optional<Event>();
        auto event = event_of(**signal);
        if (event) return event;
    }
}

int BluezNotifications::descriptor() const { return connection_.descriptor(); }

// Counts the adapters over a connection that lives only for this call. A failure to reach the bus
// or BlueZ is an error and not a count of 0.
tl::expected<std::size_t, std::string> count_bluez_adapters(const std::string& address,
                                                            std::chrono::milliseconds limit) {
    auto connection = DbusConnection::open(address, limit);
    if (!connection) return tl::unexpected(connection.error());
    auto adapters =
        connection->managed_objects_with_interface("org.bluez", "/", "org.bluez.Adapter1", limit);
    if (!adapters) return tl::unexpected(adapters.error());
    return adapters->size();
}

}  // namespace vesk::sys
