/*
 * Wraps one SQLCipher connection (Db) and its compiled statements (Statement), turning every
 * failing SQLite result code into an Error carried by a thrown SqliteException or
 * StoreCorruptError. A Db is opened and keyed, then checked by a real read, so a wrong key fails
 * in the constructor and never on a later query. Statements come from Db::prepare, are bound
 * through chained bind calls, driven by step or run, and read through the column accessors.
 * saveRow builds its INSERT or UPDATE text from a column list and reports an update that matched
 * no row.
 */
#include "Classes/Model/Sqlite.h"

#include <sqlcipher/sqlite3.h>

#include <climits>
#include <utility>

namespace tolva {

namespace {

// A locked file is retried for up to five seconds before the call fails with SQLITE_BUSY.
constexpr int kBusyTimeoutMilliseconds = 5000;

// Masks an extended code down to its primary code, so an extended code such as SQLITE_CORRUPT_VTAB
// (267, and 267 & 0xff = 11) still counts as SQLITE_CORRUPT.
bool isCorruptionCode(int rc) {
    const int primary = rc & 0xff;
    return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// SQLite takes lengths as int; a longer text throws SQLITE_TOOBIG rather than letting the cast
// wrap to a wrong length.
int lengthOf(std::string_view text) {
    if (text.size() > static_cast<size_t>(INT_MAX))
        throw SqliteException(sqliteError(SQLITE_TOOBIG, nullptr));
    return static_cast<int>(text.size());
}

}  // namespace

// The handle's own message is used only when its latest code matches rc's primary code; otherwise
// the generic text for rc is used.
Error sqliteError(int rc, sqlite3* db) {
    std::string message;
    // The handle's message only describes rc when it was set by the same failure.
    if (db && sqlite3_errcode(db) == (rc & 0xff)) {
        message = sqlite3_errmsg(db);
    } else {
        message = sqlite3_errstr(rc);
    }
    return Error{kStoreErrorDomain, rc, message};
}

// Both exception types carry the same Error, and only the class differs by code.
void throwSqlite(int rc, sqlite3* db) {
    Error error = sqliteError(rc, db);
    if (isCorruptionCode(rc)) throw StoreCorruptError(std::move(error));
    throw SqliteException(std::move(error));
}

// Classes an Error value returned from a save the same way throwSqlite classes the exception.
bool isStoreCorruptError(const Error& error) {
    return error.domain == kStoreErrorDomain && isCorruptionCode(error.code);
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    const int rc = sqlite3_prepare_v2(db_, sql.data(), lengthOf(sql), &stmt_, nullptr);
    // A throwing constructor never runs the destructor, so the statement is finalized here and
    // cleared before throwing.
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throwSqlite(rc, db_);
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

// The source loses its handle, so only the moved-to object finalizes it.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may change or go away at
    // once.
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), lengthOf(text), SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
    return *this;
}

Statement& Statement::bindUncopied(int index, std::string_view text) {
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), lengthOf(text), SQLITE_STATIC);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
    return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bindNull(index);
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    const int rc = sqlite3_bind_double(stmt_, index, value);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
    return *this;
}

Statement& Statement::bindNull(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
    return *this;
}

Statement& Statement::bind(int index,
                           const std::optional<std::chrono::system_clock::time_point>& date) {
    if (!date) return bindNull(index);
    return bind(index, std::chrono::duration<double>(date->time_since_epoch()).count());
}

// Any result other than a row or done throws; throwSqlite never returns, so no value follows it.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throwSqlite(rc, db_);
}

// Steps until done, discarding any rows the statement yields.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    // A reset alone keeps the bound values; clearing them sets every parameter to NULL for the
    // next run.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
    // The text pointer is fetched before the byte count, so the count measures the text form; the
    // length comes from that count, so embedded NULs are kept.
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    return std::string(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view Statement::textView(int column) const {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    if (!bytes) return {};
    return std::string_view(bytes, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return text(column);
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<std::chrono::system_clock::time_point> Statement::optionalDate(int column) const {
    if (isNull(column)) return std::nullopt;
    // Reverses the date bind: for example, 1.5 seconds becomes epoch plus 1.5 s, and duration_cast
    // truncates to the clock's tick.
    const std::chrono::duration<double> seconds(real(column));
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds));
}

// ---------------------------------------------------------------- Db

Db::Db(const std::string& path, const std::string& passphrase, bool readOnly) {
    // Refused before sqlite3_open_v2, so no file is created for an empty passphrase.
    if (passphrase.empty()) {
        throw SqliteException(
            Error{kStoreErrorDomain, SQLITE_MISUSE, "The store passphrase is empty"});
    }
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The handle may exist even when the open failed, so every step after the open runs under this
    // try, which closes the handle before rethrowing.
    try {
        if (rc != SQLITE_OK) throwSqlite(rc, db_);
        // Before the first read: another connection may be closing (checkpointing) the file.
        sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
        // Keyed through the API, never by building a PRAGMA text from the passphrase.
        rc = sqlite3_key(db_, passphrase.data(), lengthOf(passphrase));
        if (rc != SQLITE_OK) throwSqlite(rc, db_);
        // The first read of a page decrypts it: a wrong key ends here with SQLITE_NOTADB.
        prepare("SELECT count(*) FROM sqlite_master").run();
        // Foreign keys are a setting of each connection, so every Db sets them, readers included.
        exec("PRAGMA foreign_keys = ON");
        if (readOnly) {
            exec("PRAGMA query_only = ON");
        } else {
            prepare("PRAGMA journal_mode = WAL").run();
        }
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Db::~Db() {
    if (db_) sqlite3_close(db_);
}

void Db::exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throwSqlite(rc, db_);
}

bool Db::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

std::int64_t Db::totalChanges() const { return sqlite3_total_changes(db_); }

std::int64_t Db::lastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }

void Db::saveRow(std::string_view table, std::initializer_list<std::string_view> columns,
                 std::int64_t& rowid, const std::function<void(Statement&)>& bindColumns,
                 const char* goneMessage) {
    std::string names;
    std::string placeholders;
    std::string assignments;
    // For the columns {a, b} this builds "a, b", "?, ?" and "a = ?, b = ?"; the UPDATE then binds
    // rowid as parameter 3.
    for (std::string_view column : columns) {
        const char* separator = names.empty() ? "" : ", ";
        names.append(separator).append(column);
        placeholders.append(separator).append("?");
        assignments.append(separator).append(column).append(" = ?");
    }
    if (rowid == 0) {
        auto statement = prepare("INSERT INTO " + std::string(table) + " (" + names + ") VALUES (" +
                                 placeholders + ")");
        bindColumns(statement);
        statement.run();
        // The new rowid is written back, so the next saveRow on the same entity updates instead of
        // inserting again.
        rowid = lastInsertRowid();
        return;
    }
    auto statement =
        prepare("UPDATE " + std::string(table) + " SET " + assignments + " WHERE pk = ?");
    bindColumns(statement);
    statement.bind(static_cast<int>(columns.size()) + 1, rowid);
    const auto before = totalChanges();
    statement.run();
    // An unchanged total means the WHERE matched no row, so the row was deleted since it was
    // loaded.
    if (totalChanges() == before) {
        throw SqliteException(Error{kStoreErrorDomain, SQLITE_NOTFOUND, goneMessage});
    }
}

}  // namespace tolva
