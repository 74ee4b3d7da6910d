#pragma once
// The offline filter and sort applied to the rows of one cached table in the
// store.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Platform/Json.h"

namespace tolva {

class Db;

// The rows of `table` (a form or prefill table) that pass `filter` under the
// form rule, or the prefill rule when isPrefill is true (see OfflineFilter),
// in store order; every row when the filter is null or empty, none when the
// table has no rows or is not stored.
// REQUIRES: inside a Store transaction on db (Store::read or a save).
// Throws what the store throws (StoreCorruptError when the data cannot be read).
std::vector<CachedObject> cachedObjectsWithFilter(Db& db, const CachedURL& table,
                                                  const Json& filter, bool isPrefill);

// What a list read keeps of a listed row: enough to sort, page and limit
// the list. The content is read again, by rowid, only for the rows that go
// out, so a list read holds one row's content at a time.
struct ListedRow {
    std::int64_t rowid = 0;
    std::optional<std::chrono::system_clock::time_point> lastUpdated;
    bool hasOverlay = false;  // unsyncedContent present
    // The bytes of the content and the overlay as stored (0 when not read).
    std::size_t storedBytes = 0;
};

// The rows of the table whose rowid is `tableRowid` that pass `filter`,
// sorted by `sortFields` (RowSorter; store order when there are none). Each
// row's content is read once, and only for the entries the filter and the
// sort need.
// REQUIRES and throws: as cachedObjectsWithFilter.
std::vector<ListedRow> listRowsWithFilter(Db& db, std::int64_t tableRowid,
                                          const OfflineFilter& filter,
                                          const std::vector<std::string>& sortFields);

// The rows of the table whose auto_name `keep` accepts (none when the row
// has no auto_name), ordered by auto_name as RowSorter does. Contents are
// not read.
// REQUIRES and throws: as cachedObjectsWithFilter.
std::vector<ListedRow> listRowsByAutoName(
    Db& db, std::int64_t tableRowid,
    const std::function<bool(const std::optional<std::string>&)>& keep);

}  // namespace tolva
