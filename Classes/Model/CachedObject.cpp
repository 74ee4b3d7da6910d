/*
 * Maps rows of the table "cached_object" to CachedObject values and back. Both fetches share one
 * column list, kColumns, and one reader, collect, so the positions collect reads must follow that
 * list. save hands the seven non-key columns to Db::saveRow, which inserts or updates by rowid,
 * and remove deletes one row by its pk. Every call runs on a Db the caller already holds inside a
 * store transaction.
 */
#include "Classes/Model/CachedObject.h"

#include "Classes/Model/Sqlite.h"

namespace tolva {

namespace {

// This order fixes the indexes collect reads, from pk at 0 to medication at 7, so a column added
// or moved here must change there too.
constexpr const char* kColumns =
    "pk, cached_url, id, auto_name, content, unsyncedContent, lastUpdated, medication";

std::vector<CachedObject> collect(Statement& statement) {
    std::vector<CachedObject> rows;
    while (statement.step()) {
        CachedObject row;
        row.rowid = statement.integer(0);
        row.cachedURL = statement.integer(1);
        row.id = statement.optionalText(2);
        row.auto_name = statement.optionalText(3);
        row.content = statement.text(4);
        row.unsyncedContent = statement.optionalText(5);
        row.lastUpdated = statement.optionalDate(6);
        // Medication is kept as an integer; any nonzero value reads as true, matching the 1 or 0
        // that save binds.
        row.medication = statement.integer(7) != 0;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<CachedObject> CachedObject::fetchForURL(Db& db, std::int64_t cachedURL) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns +
                                " FROM cached_object WHERE cached_url = ? ORDER BY pk");
    statement.bind(1, cachedURL);
    return collect(statement);
}

std::vector<CachedObject> CachedObject::fetchById(Db& db, std::int64_t cachedURL,
                                                  const std::string& id) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns +
                                " FROM cached_object WHERE cached_url = ? AND id = ? ORDER BY pk");
    // The id is bound as text, and a stored NULL never equals it, so rows without an id are never
    // returned.
    statement.bind(1, cachedURL).bind(2, id);
    return collect(statement);
}

void CachedObject::save(Db& db, CachedObject& row) {
    db.saveRow(
        "cached_object",
        {"cached_url", "id", "auto_name", "content", "unsyncedContent", "lastUpdated",
         "medication"},
        row.rowid,
        [&](Statement& statement) {
            // Bind positions 1 to 7 follow the column names listed above; the rowid is not among
            // them and goes to saveRow separately.
            statement.bind(1, row.cachedURL)
                .bind(2, row.id)
                .bind(3, row.auto_name)
                .bind(4, row.content)
                .bind(5, row.unsyncedContent)
                .bind(6, row.lastUpdated)
                .bind(7, row.medication ? 1 : 0);
        },
        "The cached row to update is no longer stored");
}

void CachedObject::remove(Db& db, std::int64_t rowid) {
    db.prepare("DELETE FROM cached_object WHERE pk = ?").bind(1, rowid).run();
}

}  // namespace tolva
