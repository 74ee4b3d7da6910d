#pragma once
// One row of a cached form or prefill table. Rows of the table "cached_object".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolva {

class Db;

struct CachedObject {
    std::int64_t rowid = 0;      // 0 until inserted
    std::int64_t cachedURL = 0;  // rowid of the owning CachedURL
    // The row's id; none for a server row without "id" (and for rows stored
    // with an empty id before ids could be none).
    std::optional<std::string> id;
    // The row's "auto_name"; none when the row had none (or an empty one
    // before names could be none).
    std::optional<std::string> auto_name;
    std::string content;                         // JSON text
    std::optional<std::string> unsyncedContent;  // JSON overlay of a local edit
    std::optional<std::chrono::system_clock::time_point> lastUpdated;
    bool medication = false;

    // ---- store access (REQUIRES: inside a Store transaction)
    static std::vector<CachedObject> fetchForURL(Db& db, std::int64_t cachedURL);
    // Rows of that table with that id, in store order (never rows without id).
    static std::vector<CachedObject> fetchById(Db& db, std::int64_t cachedURL,
                                               const std::string& id);
    // Inserts (rowid 0; sets rowid) or updates. Throws SqliteException
    // (SQLITE_NOTFOUND) when the row to update is gone, and a constraint
    // failure when cachedURL names no stored entry.
    static void save(Db& db, CachedObject& row);
    static void remove(Db& db, std::int64_t rowid);
};

}  // namespace tolva
