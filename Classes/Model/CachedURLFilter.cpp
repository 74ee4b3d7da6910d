#include "Classes/Model/CachedURLFilter.h"

#include <utility>

#include "Classes/Helpers/OfflineFilter.h"

namespace tolva {

std::vector<CachedObject> cachedObjectsWithFilter(Db& db, const CachedURL& table,
                                                  const Json& filter, bool isPrefill) {
    if (table.rowid == 0) return {};
    std::vector<CachedObject> rows = CachedObject::fetchForURL(db, table.rowid);
    const OfflineFilter offlineFilter(filter, isPrefill);
    std::vector<CachedObject> passing;
    passing.reserve(rows.size());
    for (auto& row : rows) {
        if (offlineFilter.passes(row)) passing.push_back(std::move(row));
    }
    return passing;
}

}  // namespace tolva
