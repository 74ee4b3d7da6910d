#pragma once
// The offline filter applied to the rows of one cached table in the store.
#include <vector>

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

}  // namespace tolva
