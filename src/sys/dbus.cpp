#include "sys/dbus.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vesk::sys {

namespace {

constexpr const char* default_system_bus = "unix:path=/var/run/dbus/system_bus_socket";

// Owns one DBusError; message() gives its text.
struct ErrorSlot {
    DBusError error;
    ErrorSlot() { dbus_error_init(&error); }
    ~ErrorSlot() { dbus_error_free(&error); }
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    bool set() const { return dbus_error_is_set(&error); }
    std::string message(const char* fallback) const {
        if (set() && error.message != nullptr) return error.message;
        return fallback;
    }
};

// Owns one message reference.
struct MessageRef {
    DBusMessage* message;
    explicit MessageRef(DBusMessage* m) : message(m) {}
    ~MessageRef() {
        if (message != nullptr) dbus_message_unref(message);
    }
    MessageRef(const MessageRef&) = delete;
    MessageRef& operator=(const MessageRef&) = delete;
};

int timeout_ms(std::chrono::milliseconds limit) {
    auto ms = limit.count();
    if (ms < 1) return 1;  // libdbus reads 0 and below as "its own default"
    if (ms > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    return static_cast<int>(ms);
}

// The reply to `request` (the caller owns it), or the bus's error text.
tl::expected<DBusMessage*, std::string> call(DBusConnection* connection, DBusMessage* request,
                                             std::chrono::milliseconds limit) {
    ErrorSlot error;
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, request,
                                                                   timeout_ms(limit), &error.error);
    if (reply == nullptr) return tl::unexpected(error.message("D-Bus call failed"));
    return reply;
}

}  // namespace

std::string system_bus_address() {
    const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (env != nullptr && *env != '\0') return env;
    return default_system_bus;
}

tl::expected<DbusConnection, std::string> DbusConnection::open(const std::string& address,
                                                               std::chrono::milliseconds limit) {
    ErrorSlot error;
    DBusConnection* raw = dbus_connection_open_private(address.c_str(), &error.error);
    if (raw == nullptr) return tl::unexpected(error.message("cannot connect to the bus"));
    DbusConnection connection(raw);
    dbus_connection_set_exit_on_disconnect(raw, FALSE);

    // Registering by hand: dbus_bus_register() waits up to libdbus's 25 s default.
    MessageRef hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "Hello"));
    if (hello.message == nullptr) return tl::unexpected(std::string("out of memory"));
    auto answered = call(raw, hello.message, limit);
    if (!answered) return tl::unexpected(answered.error());
    MessageRef reply(*answered);
    return connection;
}

DbusConnection& DbusConnection::operator=(DbusConnection&& other) noexcept {
    if (this != &other) {
        close();
        connection_ = other.connection_;
        other.connection_ = nullptr;
    }
    return *this;
}

DbusConnection::~DbusConnection() { close(); }

void DbusConnection::close() {
    if (connection_ == nullptr) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
}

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
                    break;
                }
            }
            dbus_message_iter_next(&interfaces);
        }
        dbus_message_iter_next(&objects);
    }
    return found;
}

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
