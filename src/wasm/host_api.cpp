#include "wasm/host_api.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/db.h"
#include "core/sqlite.h"
#include "core/utf8.h"

namespace vesk::wasm {

namespace {

// Apps cannot choose a table: every row they touch lives in this one.
constexpr std::string_view default_table = "default";
constexpr std::string_view import_module = "vesk";

using HostResult = Result<std::int64_t, std::string>;

std::int64_t unix_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The guest bytes [ptr, ptr + len), or nothing when a bound is negative or the end lies past
// the memory. Both values are at most 2^31 - 1, so the sum cannot overflow 64 bits.
std::optional<std::span<std::uint8_t>> guest_range(std::span<std::uint8_t> memory, std::int64_t ptr,
                                                   std::int64_t len) {
    if (ptr < 0 || len < 0) return std::nullopt;
    auto end = static_cast<std::uint64_t>(ptr) + static_cast<std::uint64_t>(len);
    if (end > memory.size()) return std::nullopt;
    return memory.subspan(static_cast<std::size_t>(ptr), static_cast<std::size_t>(len));
}

// Fuel for `units` of work (a byte, or a store statement's worth), taken before the work.
bool pay(Caller& caller, std::int64_t units) { return caller.consume_fuel(units); }
std::string out_of_fuel() { return std::string(out_of_fuel_trap); }
std::int64_t bytes_cost(std::size_t bytes) { return static_cast<std::int64_t>(bytes); }

// The key text of a store function: memory first, then the key's range.
Result<std::string, std::string> read_key(Caller& caller, std::int64_t ptr, std::int64_t len) {
    auto memory = caller.memory();
    if (!memory) return unexpected(std::string("no memory export"));
    auto key = guest_range(*memory, ptr, len);
    if (!key) return unexpected(std::string("key out of bounds"));
    if (!pay(caller, bytes_cost(key->size()))) return unexpected(out_of_fuel());
    return core::utf8_lossy(*key);
}

HostResult host_log(Caller& caller, std::span<const std::int64_t> args) {
    // args[0] is the level; apps may pass anything there.
    auto memory = caller.memory();
    if (!memory) return unexpected(std::string("no memory export"));
    auto text = guest_range(*memory, args[1], args[2]);
    if (!text) return unexpected(std::string("out of bounds memory access"));
    if (!pay(caller, bytes_cost(text->size()))) return unexpected(out_of_fuel());
    // The texts are kept for the call only, and only up to a bound: a guest logging in a loop
    // must not fill the node's memory. The decoded text may be longer than its bytes.
    auto& state = caller.state();
    if (state.log_bytes + text->size() > max_log_bytes) {
        ++state.logs_dropped;
        return 0;
    }
    auto decoded = core::utf8_lossy(*text);
    if (state.log_bytes + decoded.size() > max_log_bytes) {
        ++state.logs_dropped;
        return 0;
    }
    state.log_bytes += decoded.size();
    state.logs.push_back(std::move(decoded));
    return 0;
}

HostResult host_identity(Caller& caller, std::span<const std::int64_t>) {
    const auto& identity = caller.state().identity;
    std::uint64_t value = 0;
    auto count = std::min<std::size_t>(identity.size(), 8);
    for (std::size_t i = 0; i < count; ++i) value |= std::uint64_t{identity[i]} << (8 * i);
    return static_cast<std::int64_t>(value);
}

HostResult host_time(Caller&, std::span<const std::int64_t>) { return unix_seconds(); }

HostResult host_db_write(Caller& caller, std::span<const std::int64_t> args) {
    auto memory = caller.memory();
    if (!memory) return unexpected(std::string("no memory export"));
    auto key_bytes = guest_range(*memory, args[0], args[1]);
    if (!key_bytes) return unexpected(std::string("key out of bounds"));
    if (!pay(caller, bytes_cost(key_bytes->size()))) return unexpected(out_of_fuel());
    auto key = core::utf8_lossy(*key_bytes);
    auto value_bytes = guest_range(*memory, args[2], args[3]);
    if (!value_bytes) return unexpected(std::string("value out of bounds"));
    if (!pay(caller, bytes_cost(value_bytes->size()))) return unexpected(out_of_fuel());
    Bytes value(value_bytes->begin(), value_bytes->end());

    auto& state = caller.state();
    if (!state.db) return -1;
    // The existence check, the upsert and the change row.
    if (!pay(caller, 3 * fuel_per_store_statement)) return unexpected(out_of_fuel());
    auto guard = state.db->try_lock();
    if (!guard) return -1;
    auto* db = guard->connection();
    auto now = unix_seconds();

    // A failed check counts as "no row": the write itself decides success.
    std::string_view operation = "insert";
    auto check = core::Statement::prepare(
        db, "SELECT 1 FROM app_kv_store WHERE app_name=?1 AND table_name=?2 AND key=?3");
    if (check && check->bind_all(state.app_name, default_table, key)) {
        auto row = check->step();
        if (row && *row) operation = "update";
    }

    auto written =
        core::execute(db,
                      "INSERT INTO app_kv_store (app_name, table_name, key, value, updated_at) "
                      "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (app_name, table_name, key) "
                      "DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                      state.app_name, default_table, key, ByteView(value), now);
    if (!written) return -1;
    auto logged = (*guard)->append_change(state.app_name, default_table, key, operation);
    if (!logged) return -1;
    return 0;
}

HostResult host_db_read(Caller& caller, std::span<const std::int64_t> args) {
    auto key = read_key(caller, args[0], args[1]);
    if (!key) return unexpected(key.error());
    auto& state = caller.state();
    if (!state.db) return -1;
    if (!pay(caller, fuel_per_store_statement)) return unexpected(out_of_fuel());
    auto guard = state.db->try_lock();
    if (!guard) return -1;

    auto query = core::Statement::prepare(
        guard->connection(),
        "SELECT value FROM app_kv_store WHERE app_name=?1 AND table_name=?2 AND key=?3");
    if (!query) return -1;
    if (!query->bind_all(state.app_name, default_table, *key)) return -1;
    auto row = query->step();
    if (!row) return -1;  // a store error leaves any waiting value in place
    if (!*row) {
        state.read_buffer.reset();
        return -1;
    }
    auto value = query->column_blob(0);
    // The value is in the host's hands already; its size is only known now.
    if (!pay(caller, bytes_cost(value.size()))) return unexpected(out_of_fuel());
    auto size = static_cast<std::int64_t>(value.size());
    state.read_buffer = std::move(value);
    return size;
}

HostResult host_db_read_result(Caller& caller, std::span<const std::int64_t> args) {
    auto& state = caller.state();
    std::optional<Bytes> value = std::move(state.read_buffer);
    state.read_buffer.reset();
    if (!value) return -1;

    // A negative capacity, read as an unsigned 64-bit number, sets no limit.
    auto capacity = static_cast<std::uint64_t>(args[1]);
    auto count = std::min<std::uint64_t>(value->size(), capacity);
    auto memory = caller.memory();
    if (!memory) return unexpected(std::string("no memory export"));
    auto out = guest_range(*memory, args[0], static_cast<std::int64_t>(count));
    if (!out) return unexpected(std::string("output buffer out of bounds"));
    if (!pay(caller, bytes_cost(out->size()))) return unexpected(out_of_fuel());
    std::copy_n(value->begin(), count, out->begin());
    return static_cast<std::int64_t>(count);
}

HostResult host_db_delete(Caller& caller, std::span<const std::int64_t> args) {
    auto key = read_key(caller, args[0], args[1]);
    if (!key) return unexpected(key.error());
    auto& state = caller.state();
    if (!state.db) return -1;
    // The delete and the change row.
    if (!pay(caller, 2 * fuel_per_store_statement)) return unexpected(out_of_fuel());
    auto guard = state.db->try_lock();
    if (!guard) return -1;

    auto deleted =
        core::execute(guard->connection(),
                      "DELETE FROM app_kv_store WHERE app_name=?1 AND table_name=?2 AND key=?3",
                      state.app_name, default_table, *key);
    if (!deleted) return -1;
    if (*deleted == 0) return 0;
    auto logged = (*guard)->append_change(state.app_name, default_table, *key, "delete");
    if (!logged) return -1;
    return 1;
}

}  // namespace

Result<void, WasmError> register_host_functions(Linker& linker) {
    using V = ValType;
    struct Entry {
        const char* name;
        HostSignature signature;
        HostResult (*function)(Caller&, std::span<const std::int64_t>);
    };
    const Entry entries[] = {
        {"log", {{V::I32, V::I32, V::I32}, {}}, host_log},
        {"identity", {{}, {V::I64}}, host_identity},
        {"time", {{}, {V::I64}}, host_time},
        {"db_write", {{V::I32, V::I32, V::I32, V::I32}, {V::I32}}, host_db_write},
        {"db_read", {{V::I32, V::I32}, {V::I32}}, host_db_read},
        {"db_read_result", {{V::I32, V::I32}, {V::I32}}, host_db_read_result},
        {"db_delete", {{V::I32, V::I32}, {V::I32}}, host_db_delete},
    };
    for (const auto& entry : entries) {
        auto defined =
            linker.define(std::string(import_module), entry.name, entry.signature, entry.function);
        if (!defined) return defined;
    }
    return {};
}

}  // namespace vesk::wasm
