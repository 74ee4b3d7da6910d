/*
 * Filters and orders the rows of one cached table. cachedObjectsWithFilter loads whole rows and
 * drops those that the OfflineFilter rejects. The two list functions select only what a ListedRow
 * needs and give each kept row to a RowSorter as they push it, and sorted then reorders them by
 * the indexes the sorter returns. Because of that shared order, every add must stay paired with
 * its push_back.
 */
#include "Classes/Model/CachedURLFilter.h"

#include <utility>

#include "Classes/Model/Sqlite.h"

namespace tolva {

namespace {

// The rows in the order the sorter gives for them (added in list order).
std::vector<ListedRow> sorted(std::vector<ListedRow> rows, const RowSorter& sorter) {
    // An empty sorter, or fewer than two rows, leaves the rows in store order.
    if (sorter.empty() || rows.size() < 2) return rows;
    std::vector<ListedRow> result;
    result.reserve(rows.size());
    // order() yields indexes into rows, so each kept row must have been added to the sorter once,
    // in the order it was pushed.
    for (size_t index : sorter.order()) result.push_back(rows[index]);
    return result;
}

}  // namespace

std::vector<CachedObject> cachedObjectsWithFilter(Db& db, const CachedURL& table,
                                                  const Json& filter, bool isPrefill) {
    // A table that was never saved, with rowid 0, has no rows to read.
    if (table.rowid == 0) return {};
    std::vector<CachedObject> rows = CachedObject::fetchForURL(db, table.rowid);
    const OfflineFilter offlineFilter(filter, isPrefill);
    // An empty filter returns every row without parsing any content.
    if (offlineFilter.empty()) return rows;
    RowReader reader(offlineFilter.keyNames(), isPrefill);
    std::erase_if(rows, [&](const CachedObject& row) {
        return !offlineFilter.passes(reader.readContent(row.content));
    });
    return rows;
}

std::vector<ListedRow> listRowsWithFilter(Db& db, std::int64_t tableRowid,
                                          const OfflineFilter& filter,
                                          const std::vector<std::string>& sortFields) {
    RowSorter sorter(sortFields);
    std::vector<std::string> names = filter.keyNames();
    // The sort columns follow the filter's names in each row's entries; firstColumn is where they
    // start. For example, filter names {a, b} and sort field {c} give firstColumn 2.
    const size_t firstColumn = names.size();
    names.insert(names.end(), sorter.columns().begin(), sorter.columns().end());
    RowReader reader(std::move(names), filter.isPrefill());

    // The overlay is selected only as a presence flag and a byte length: the cast to BLOB makes
    // length count bytes rather than characters, and ifnull turns a missing overlay into 0.
    auto statement = db.prepare(
        "SELECT pk, content, unsyncedContent IS NOT NULL, "
        "ifnull(length(CAST(unsyncedContent AS BLOB)), 0), lastUpdated, auto_name "
        "FROM cached_object WHERE cached_url = ? ORDER BY pk");
    statement.bind(1, tableRowid);
    std::vector<ListedRow> rows;
    while (statement.step()) {
        const std::string_view content = statement.textView(1);
        const RowEntries& entries = reader.readContent(content);
        // Rows the filter rejects are skipped before being added to the sorter, which keeps the
        // sorter and rows aligned.
        if (!filter.passes(entries)) continue;
        ListedRow row;
        row.rowid = statement.integer(0);
        row.hasOverlay = statement.integer(2) != 0;
        // For example, 120 bytes of content and a 30-byte overlay give storedBytes 150.
        row.storedBytes = content.size() + static_cast<size_t>(statement.integer(3));
        row.lastUpdated = statement.optionalDate(4);
        if (!sorter.empty()) {
            // auto_name is read only when the sort needs it.
            sorter.add(entries, firstColumn,
                       sorter.readsAutoName() ? statement.optionalText(5) : std::nullopt);
        }
        rows.push_back(row);
    }
    return sorted(std::move(rows), sorter);
}

std::vector<ListedRow> listRowsByAutoName(
    Db& db, std::int64_t tableRowid,
    const std::function<bool(const std::optional<std::string>&)>& keep) {
    // The sort is on auto_name alone, so the entries stay empty, the column offset is 0, and no
    // content is parsed.
    RowSorter sorter({"auto_name"});
    const RowEntries noEntries;
    auto statement = db.prepare(
        "SELECT pk, unsyncedContent IS NOT NULL, lastUpdated, auto_name "
        "FROM cached_object WHERE cached_url = ? ORDER BY pk");
    statement.bind(1, tableRowid);
    std::vector<ListedRow> rows;
    while (statement.step()) {
        const std::optional<std::string> autoName = statement.optionalText(3);
        // keep receives none for a row without an auto_name.
        if (!keep(autoName)) continue;
        ListedRow row;
        row.rowid = statement.integer(0);
        row.hasOverlay = statement.integer(1) != 0;
        row.lastUpdated = statement.optionalDate(2);
        // The row is added to the sorter here, paired with the push_back below, and its
        // storedBytes stays 0.
        sorter.add(noEntries, 0, autoName);
        rows.push_back(row);
    }
    return sorted(std::move(rows), sorter);
}

}  // namespace tolva
