#pragma once
// One cached table (form, prefill, DSL) or one cached response of another
// API path. Rows of the table "cached_url".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Url.h"

namespace tolva {

class Db;

// Cache kind, kept in CachedURL::type.
enum CacheKind : int {
    kCacheKindRetired = 0,
    kCacheKindFormTable = 1,
    kCacheKindOtherResponse = 2,
    kCacheKindDSLTable = 3,
    kCacheKindPrefill = 4,
};

struct CachedURL {
    std::int64_t rowid = 0;  // 0 until inserted
    std::string tablename;
    std::string path;
    std::string content;
    std::optional<std::chrono::system_clock::time_point> lastCalled;
    std::int64_t type = 0;

    void setPathType(int kind) { type = static_cast<unsigned>(kind); }
    int pathType() const { return static_cast<int>(type); }

    // The cache kind of a request URL, on its decoded path without a
    // trailing slash: 2 unless it begins with "/api/form/" (case counts), 4
    // when the last path component is "prefill", else 1.
    static int typeOfQueryWithURL(const Url& url);

    // ---- store access (REQUIRES: inside a Store transaction)
    static std::vector<CachedURL> fetchAll(Db& db);
    static std::vector<CachedURL> fetchWithType(Db& db, int kind);
    // Every entry with that name and kind, in store order.
    static std::vector<CachedURL> fetchByTablename(Db& db, const std::string& tablename, int kind);
    // The rowid of the first entry with that name and kind in store order;
    // none when there is none. Its content (for a table, the rows as a sync
    // stored them, as large as the table) is not read.
    static std::optional<std::int64_t> firstRowidByTablename(Db& db, const std::string& tablename,
                                                             int kind);
    // Inserts (rowid 0; sets rowid) or updates. Throws SqliteException
    // (SQLITE_NOTFOUND) when the entry to update is gone.
    static void save(Db& db, CachedURL& entry);
    // Deletes the entry and its rows.
    static void remove(Db& db, std::int64_t rowid);
};

}  // namespace tolva
