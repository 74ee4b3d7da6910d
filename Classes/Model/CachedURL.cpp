/*
 * Maps rows of "cached_url" to CachedURL entries and sorts request URLs into cache kinds. The
 * fetches share kColumns and entryAt, while firstRowidByTablename selects pk alone so a table's
 * content, which can be large, is not loaded. remove deletes an entry's cached_object rows before
 * the entry itself.
 */
#include "Classes/Model/CachedURL.h"

#include "Classes/Model/Sqlite.h"

namespace tolva {

namespace {

// The indexes 0 to 5 that entryAt reads follow this order.
constexpr const char* kColumns = "pk, tablename, path, content, lastCalled, type";

CachedURL entryAt(const Statement& statement) {
    CachedURL entry;
    entry.rowid = statement.integer(0);
    entry.tablename = statement.text(1);
    entry.path = statement.text(2);
    entry.content = statement.text(3);
    entry.lastCalled = statement.optionalDate(4);
    entry.type = statement.integer(5);
    return entry;
}

std::vector<CachedURL> collect(Statement& statement) {
    std::vector<CachedURL> entries;
    while (statement.step()) entries.push_back(entryAt(statement));
    return entries;
}

}  // namespace

int CachedURL::typeOfQueryWithURL(const Url& url) {
    // The prefix includes the leading and trailing slash and is compared with letter case.
    static constexpr std::string_view kFormPrefix = "/api/form/";
    const std::string path = url.decodedPath();
    // A path shorter than the prefix compares unequal, so "/api/form" and "/api/forms" are both
    // kind 2, while "/api/form/medication" goes on to be checked.
    if (path.compare(0, kFormPrefix.size(), kFormPrefix) != 0) return kCacheKindOtherResponse;
    // "/api/form/x/prefill" is kind 4, and so is "/api/form/prefill" itself, since only the last
    // component counts.
    if (url.lastPathComponent() == "prefill") return kCacheKindPrefill;
    return kCacheKindFormTable;
}

std::vector<CachedURL> CachedURL::fetchAll(Db& db) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns + " FROM cached_url ORDER BY pk");
    return collect(statement);
}

std::vector<CachedURL> CachedURL::fetchWithType(Db& db, int kind) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns +
                                " FROM cached_url WHERE type = ? ORDER BY pk");
    statement.bind(1, kind);
    return collect(statement);
}

std::vector<CachedURL> CachedURL::fetchByTablename(Db& db, const std::string& tablename, int kind) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns +
                                " FROM cached_url WHERE tablename = ? AND type = ? ORDER BY pk");
    statement.bind(1, tablename).bind(2, kind);
    return collect(statement);
}

std::optional<std::int64_t> CachedURL::firstRowidByTablename(Db& db, const std::string& tablename,
                                                             int kind) {
    // ORDER BY pk with LIMIT 1 returns the oldest matching entry and reads no more than one row.
    auto statement = db.prepare(
        "SELECT pk FROM cached_url WHERE tablename = ? AND type = ? ORDER BY pk LIMIT 1");
    statement.bind(1, tablename).bind(2, kind);
    if (!statement.step()) return std::nullopt;
    return statement.integer(0);
}

void CachedURL::save(Db& db, CachedURL& entry) {
    db.saveRow(
        "cached_url", {"tablename", "path", "content", "lastCalled", "type"}, entry.rowid,
        [&](Statement& statement) {
            statement.bind(1, entry.tablename)
                .bind(2, entry.path)
                .bind(3, entry.content)
                .bind(4, entry.lastCalled)
                .bind(5, entry.type);
        },
        "The cached table to update is no longer stored");
}

void CachedURL::remove(Db& db, std::int64_t rowid) {
    // The rows go first, so none are left pointing at an entry that no longer exists; both deletes
    // run in the caller's transaction.
    db.prepare("DELETE FROM cached_object WHERE cached_url = ?").bind(1, rowid).run();
    db.prepare("DELETE FROM cached_url WHERE pk = ?").bind(1, rowid).run();
}

}  // namespace tolva
