#pragma once
// One write made while offline, queued for the remote server. Rows of the
// table "cached_post".
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Json.h"

namespace tolva {

class Db;

// Push type, kept in CachedPost::type.
enum PushType : int {
    kPushTypePOST = 0,
    kPushTypePUT = 1,
};

struct CachedPost {
    std::int64_t rowid = 0;  // 0 until inserted
    std::string url;
    std::int64_t type = 0;
    std::string id;
    std::string tablename;
    std::string headers;  // compact JSON
    std::string content;  // the body as text

    void setPushType(int push) { type = static_cast<unsigned>(push); }
    int pushType() const { return static_cast<int>(type); }

    // The queue as a list of {"table", "id", "data"} records in store order,
    // read from the default store (any thread). An empty or missing id lists
    // every write; otherwise only the writes whose id is exactly that text.
    // "table" is the table of the URL's request description, else the URL's
    // decoded path; a URL that does not parse is listed with its stored
    // tablename. "data" is the stored body text. Empty when no store is open
    // or it cannot be read (logged).
    static Json fetchUnsyncedWithQueryID(const std::optional<std::string>& id);

    // ---- store access (REQUIRES: inside a Store transaction)
    static std::vector<CachedPost> fetchAll(Db& db);
    static std::vector<CachedPost> fetchByTableAndId(Db& db, const std::string& tablename,
                                                     const std::string& id);
    // Inserts (rowid 0; sets rowid) or updates. Throws SqliteException
    // (SQLITE_NOTFOUND) when the row to update is gone.
    static void save(Db& db, CachedPost& post);
    static void remove(Db& db, std::int64_t rowid);

    // Shows a queued write in the cached form table of `tablename` as the
    // write path does: `body` (a JSON object) merged as unsynced data under
    // `id` (a change record when isChangeRequest; `userID` is its author).
    // A table name without "-" names no form table: nothing is shown.
    // REQUIRES: inside a Store save. Throws what the store throws.
    static void showInFormTable(Db& db, const std::string& tablename, const std::string& id,
                                const Json& body, bool isChangeRequest,
                                const std::optional<std::string>& userID);

    // ---- writes set aside at a user switch (table "set_aside_post", see
    // Store::setQueueAsideAndTruncateAll); no listing of the queue shows them.
    // REQUIRES: inside a Store transaction.

    // One owner's set-aside writes, in the order they were queued.
    struct SetAside {
        std::optional<std::string> owner;  // none: not known
        std::vector<std::int64_t> rowids;  // of set_aside_post
        // The writes as fetchUnsyncedWithQueryID lists them.
        Json records = Json::array();
    };
    // Every owner's set-aside writes, owners in the order of their oldest.
    static std::vector<SetAside> fetchSetAside(Db& db);
    // Whether any write is set aside.
    static bool hasSetAside(Db& db);
    // Deletes the given set-aside writes (those gone already are skipped).
    static void removeSetAside(Db& db, const std::vector<std::int64_t>& rowids);
    // Moves `owner`'s set-aside writes back into the queue, in their order,
    // each shown in its form table again. A write whose table and id the
    // queue already holds is dropped instead: the queued one is the newer
    // content of that row. Returns how many came back. REQUIRES: inside a
    // Store save.
    static size_t restoreSetAside(Db& db, const std::string& owner);
};

}  // namespace tolva
