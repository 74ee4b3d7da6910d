#pragma once
// A small C++ face over one SQLCipher connection. SQLite result codes are
// turned into tolva::Error in one place (sqliteError); corruption results
// (SQLITE_CORRUPT, SQLITE_NOTADB) are thrown as StoreCorruptError, the one
// exception that leaves the store (the syncs catch it for their
// data-corrupt paths). Other failures are thrown as SqliteException inside
// the store and turned into Error values at its boundary.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tolva {

// Error domain of store errors.
inline constexpr const char* kStoreErrorDomain = "TolvaStore";

Error sqliteError(int rc, sqlite3* db);

class SqliteException : public std::runtime_error {
  public:
    explicit SqliteException(Error error)
        : std::runtime_error(error.toString()), error_(std::move(error)) {}
    const Error& error() const { return error_; }

  private:
    Error error_;
};

// The store's data cannot be read (corrupt file, wrong key).
class StoreCorruptError : public SqliteException {
  public:
    using SqliteException::SqliteException;
};

// Throws StoreCorruptError or SqliteException for a failed rc.
[[noreturn]] void throwSqlite(int rc, sqlite3* db);

// Whether an error value (of a save) stands for a StoreCorruptError.
bool isStoreCorruptError(const Error& error);

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters are 1-based.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Statement& bind(int index, const std::optional<std::string>& text);  // none binds NULL
    // Binds `text` without a copy: it must stay unchanged until the
    // statement is reset (a large text is then not held twice).
    Statement& bindUncopied(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bindNull(int index);
    // Dates are stored as unix seconds (REAL); none binds NULL.
    Statement& bind(int index, const std::optional<std::chrono::system_clock::time_point>& date);

    // Advances; true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    // Columns are 0-based.
    bool isNull(int column) const;
    std::string text(int column) const;  // "" for NULL
    // The same without a copy; valid until the statement steps, resets or
    // reads another column as another type.
    std::string_view textView(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::optional<std::chrono::system_clock::time_point> optionalDate(int column) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// One open, keyed connection. Not thread-safe: the store hands a connection
// to one thread at a time.
class Db {
  public:
    // Opens (creating when missing) and keys the file; checks the key by
    // reading the schema. Then sets a busy timeout and foreign keys on; a
    // writing connection also puts the file in WAL mode, a read-only one
    // refuses every change (query_only). Throws StoreCorruptError when the
    // key does not open the file, SqliteException for other failures,
    // among them an empty passphrase (which would leave the file in clear).
    Db(const std::string& path, const std::string& passphrase, bool readOnly = false);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    Statement prepare(std::string_view sql) { return Statement(db_, sql); }
    // Runs one or more statements that return no rows.
    void exec(const std::string& sql);
    // Whether a transaction is open on this connection.
    bool inTransaction() const;
    std::int64_t totalChanges() const;
    std::int64_t lastInsertRowid() const;
    sqlite3* handle() const { return db_; }

    // Saves one entity row of `table` (names are the program's own, never
    // outside input): with rowid 0 it inserts and sets rowid; else it updates
    // the row "pk" = rowid, throwing SqliteException (SQLITE_NOTFOUND) with
    // `goneMessage` when that row is no longer stored. bindColumns binds the
    // `columns`' values as parameters 1 to columns.size().
    void saveRow(std::string_view table, std::initializer_list<std::string_view> columns,
                 std::int64_t& rowid, const std::function<void(Statement&)>& bindColumns,
                 const char* goneMessage);

  private:
    sqlite3* db_ = nullptr;
};

}  // namespace tolva
