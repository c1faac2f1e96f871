/*
 * Gives tests a throwaway on-disk store and direct SQL access to it. Code under test shares the
 * store through the handle, while the SQL helpers take the lock with try_lock and throw if it is
 * taken, so a test has to release its own guard before calling them. Failures to open the store or
 * run a statement throw as well.
 */
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/db.h"
#include "core/sqlite.h"

namespace vesk::testing {

// A fresh data directory with a migrated store in it, removed with the object.
class AppStore {
public:
    AppStore() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "vesk-wasm-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
        // holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        auto db = core::VeskDB::open(dir_ / "veskdb.sqlite");
        if (!db) throw std::runtime_error(db.error().message());
        store_ = std::make_shared<core::SharedVeskDB>(std::move(*db));
    }
    ~AppStore() {
        // Drops this object's handle before the database files under the directory are deleted.
        store_.reset();
        std::filesystem::remove_all(dir_);
    }
    AppStore(const AppStore&) = delete;
    AppStore& operator=(const AppStore&) = delete;

    const std::filesystem::path& data_dir() const { return dir_; }
    const core::VeskDBHandle& handle() const { return store_; }

    // Runs one statement while no task holds the store.
    template <typename... Args>
    void exec(std::string_view sql, const Args&... args) {
        auto guard = store_->try_lock();
        if (!guard) throw std::logic_error("store is held");
        auto done = core::execute(guard->connection(), sql, args...);
        if (!done) throw std::runtime_error(done.error().message());
    }

    // The first column of every row of `sql`, as text.
    std::vector<std::string> column(std::string_view sql) {
        auto guard = store_->try_lock();
        if (!guard) throw std::logic_error("store is held");
        // Declared after the guard, so the statement is destroyed while the store is still locked.
        auto query = core::Statement::prepare(guard->connection(), sql);
        if (!query) throw std::runtime_error(query.error().message());
        std::vector<std::string> out;
        for (;;) {
            auto row = query->step();
            if (!row) throw std::runtime_error(row.error().message());
            if (!*row) break;
            out.push_back(query->column_text(0));
        }
        return out;
    }

    // Parses the first column of the first row; no rows count as 0, and text that is not a number
    // makes stoll throw.
    std::int64_t count(std::string_view sql) {
        auto values = column(sql);
        return values.empty() ? 0 : std::stoll(values.front());
    }

private:
    std::filesystem::path dir_;
    core::VeskDBHandle store_;
};

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace vesk::testing
