/*
 * Exercises cachedObjectsWithFilter and sortCachedObjectArrayWithFields on rows saved through the
 * fixture's store. Each test calls storeTable to save a CachedURL and its CachedObject rows in one
 * blockingSave. It then calls filteredIds, which reads the filtered rows back and reduces them to
 * their ids so the expectations compare plain vectors. Row ids follow the order of the contents
 * vector, so "r2" is always the third content given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Model/CachedURLFilter.h"
#include "Classes/Model/Store.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

class CachedURLFilterTest : public test::StoreFixture {
  protected:
    // Stores a table of that name and kind with one row per content (ids
    // "r0", "r1", ... in store order); returns the stored table.
    CachedURL storeTable(const std::string& tablename, int kind,
                         const std::vector<std::string>& contents) {
        CachedURL table;
        table.tablename = tablename;
        table.path = "api/form/" + tablename;
        table.content = "[]";
        table.setPathType(kind);
        std::optional<Error> error;
        const bool saved = store()->blockingSave(
            [&](Db& db) {
                // Saved before the rows: each row takes table.rowid as its cachedURL link, and
                // that value is read only after this call.
                CachedURL::save(db, table);
                for (size_t i = 0; i < contents.size(); ++i) {
                    CachedObject row;
                    row.cachedURL = table.rowid;
                    row.id = "r" + std::to_string(i);
                    row.content = contents[i];
                    CachedObject::save(db, row);
                }
            },
            &error);
        // A false result with no error prints "no change"; otherwise the error text is printed.
        EXPECT_TRUE(saved) << (error ? error->toString() : "no change");
        // The returned copy carries the rowid set by the save, which filteredIds needs to find the
        // rows.
        return table;
    }

    std::vector<std::string> filteredIds(const CachedURL& table, const Json& filter,
                                         bool isPrefill) {
        const auto rows = store()->read(
            [&](Db& db) { return cachedObjectsWithFilter(db, table, filter, isPrefill); });
        std::vector<std::string> ids;
        for (const auto& row : rows) ids.push_back(row.id.value_or("<none>"));
        return ids;
    }
};

using Ids = std::vector<std::string>;

TEST_F(CachedURLFilterTest, FormRowsOfOneTable) {
    const CachedURL patients =
        storeTable("form-patient", kCacheKindFormTable,
                   {
                       R"({"id":1,"last_name":"Smith","archived":false,"deleted":null})",
                       R"({"id":2,"last_name":"Goldsmith","archived":0})",
                       R"({"id":3,"last_name":"Smyth","archived":"0","deleted":"0"})",
                       R"({"id":4,"last_name":"Smithers","archived":"false","deleted":0})",
                       "not json",
                   });
    // A second table whose row would pass the forced keys; it never shows up below, so only the
    // given table's rows are filtered.
    storeTable("form-visit", kCacheKindFormTable, {R"({"archived":0,"deleted":0})"});

    const Json forced = {{"archived", "0"}, {"deleted", "0"}};
    // Only r0 (false and null) and r2 (the text "0" in both keys) pass; r1, r3 and the unparsable
    // r4 are dropped.
    EXPECT_EQ(filteredIds(patients, forced, false), (Ids{"r0", "r2"}));
    // An empty object and a null filter both keep every row in store order, including the one that
    // is not JSON.
    EXPECT_EQ(filteredIds(patients, Json::object(), false), (Ids{"r0", "r1", "r2", "r3", "r4"}));
    EXPECT_EQ(filteredIds(patients, nullptr, false), (Ids{"r0", "r1", "r2", "r3", "r4"}));
    // A matching pattern key passes the row before the forced keys are examined.
    EXPECT_EQ(
        filteredIds(patients, {{"last_name", "*smi*"}, {"archived", "0"}, {"deleted", "0"}}, false),
        (Ids{"r0", "r1", "r3"}));
    // No last name contains "(", so nothing matches. Above, "*smi*" kept Smith, Goldsmith and
    // Smithers whatever their case, and dropped Smyth even though its fields are "0".
    EXPECT_EQ(filteredIds(patients, {{"last_name", "*(*"}}, false), Ids{});
}

TEST_F(CachedURLFilterTest, PrefillRows) {
    const CachedURL prefill =
        storeTable("form-patient", kCacheKindPrefill,
                   {
                       R"({"args":[["patient_id",12],["form","vitals"]],"data":{}})",
                       R"({"args":[["patient_id",13],["form","vitals"]]})",
                       R"({"data":{}})",
                       R"({"args":[["patient_id","12"],["flag","true"]]})",
                   });
    // r0's number 12 and r3's text "12" both match "12", r1 (13) is dropped, and r2 has no args
    // and stays; the archived and deleted keys, which no row's args hold, exclude nothing.
    EXPECT_EQ(
        filteredIds(prefill, {{"patient_id", "12"}, {"archived", "0"}, {"deleted", "0"}}, true),
        (Ids{"r0", "r2", "r3"}));
    // No row holds both keys, and keys absent from a row's args exclude nothing, so every row is
    // kept.
    EXPECT_EQ(filteredIds(prefill, {{"flag", "1"}, {"form", "vitals"}}, true),
              (Ids{"r0", "r1", "r2", "r3"}));
    EXPECT_EQ(filteredIds(prefill, {{"flag", "true"}}, true), (Ids{"r0", "r1", "r2"}));
}

TEST_F(CachedURLFilterTest, EmptyAndUnstoredTables) {
    const CachedURL empty = storeTable("form-empty", kCacheKindFormTable, {});
    EXPECT_EQ(filteredIds(empty, Json::object(), false), Ids{});
    // A CachedURL that was never saved has no rows, so the filter returns an empty list.
    CachedURL unstored;
    unstored.tablename = "form-none";
    EXPECT_EQ(filteredIds(unstored, Json::object(), false), Ids{});
}

TEST_F(CachedURLFilterTest, FilteredRowsSortWithTheirFields) {
    const CachedURL table = storeTable("form-patient", kCacheKindFormTable,
                                       {
                                           R"({"age":30,"archived":0,"deleted":0})",
                                           R"({"age":null,"archived":0,"deleted":0})",
                                           R"({"age":20,"archived":0,"deleted":0})",
                                           R"({"age":10,"archived":1,"deleted":0})",
                                       });
    auto rows = store()->read([&](Db& db) {
        return cachedObjectsWithFilter(db, table, {{"archived", "0"}, {"deleted", "0"}}, false);
    });
    // "-age" sorts by age in descending order. r3 was already removed by its archived 1, so 30
    // (r0) comes before 20 (r2), and the null age (r1) comes last.
    sortCachedObjectArrayWithFields(rows, {"-age"});
    Ids ids;
    for (const auto& row : rows) ids.push_back(row.id.value_or("<none>"));
    EXPECT_EQ(ids, (Ids{"r0", "r2", "r1"}));
}

}  // namespace
}  // namespace tolva
