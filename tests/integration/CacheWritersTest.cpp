// The cache writers on the real encrypted store: stored format of tables and
// rows, the overlay of unsynced edits, cached responses, and saves queued
// back to back.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "support/MainLoop.h"
#include "support/SessionFixture.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

using Clock = std::chrono::system_clock;
using test::runMainLoopUntil;

// Collects what one cache completion was given. `calls` counts the invocations, so a test can
// check that the completion ran exactly once. `onMainThread` records which thread delivered the
// result.
struct Report {
    bool called = false;
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    SyncPartCode partCode = 0;
    bool onMainThread = false;
};

// The returned completion holds `report` by reference, so the Report must outlive the completion;
// every helper below waits on the main loop before it returns. Each invocation overwrites the
// fields of the last one and adds one to `calls`.
CacheCompletion recordInto(Report& report) {
    return [&report](bool success, std::optional<Error> error, SyncPartCode partCode) {
        report.called = true;
        ++report.calls;
        report.success = success;
        report.error = std::move(error);
        report.partCode = partCode;
        report.onMainThread = Dispatch::isMainThread();
    };
}

// Parses test literals and stored content. The nullptr and false arguments ask for no parse
// callback and for no exception.
Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

// Builds on the store fixture, which supplies `store()`. The helpers start the cache writers, wait
// for them, and read back what they stored. Form tables are found under "form-" plus their key, as
// the tests show.
class CacheWritersTest : public test::StoreFixture {
  protected:
    // Starts an asynchronous form-table write under "api/form" and pumps the main loop until its
    // completion has run. A timeout is only a nonfatal expectation, so the caller may still get a
    // Report whose `called` is false.
    Report writeForms(Json tables, bool replace, bool isPrefill = false) {
        Report report;
        cacheFormTablesWithData(std::move(tables), "api/form", replace, isPrefill,
                                recordInto(report));
        EXPECT_TRUE(runMainLoopUntil([&] { return report.called; }));
        return report;
    }

    // Same pattern for DSL tables. The base here has a leading slash ("/api/dsl"), while the form
    // base has none; the stored paths keep that difference.
    Report writeDSL(Json tables) {
        Report report;
        cacheDSLTablesWithData(std::move(tables), "/api/dsl", recordInto(report));
        EXPECT_TRUE(runMainLoopUntil([&] { return report.called; }));
        return report;
    }

    // The write path's offline merge: one key mapped to an empty object.
    void writeOffline(const std::string& key, const std::string& data,
                      const std::optional<std::string>& id, bool isChangeRequest = false,
                      const std::optional<std::string>& userID = std::nullopt) {
        // Receives any error the blocking save reports, for example one thrown inside the block.
        std::optional<Error> error;
        store()->blockingSave(
            [&](Db& db) {
                // Uses the overload that runs inside an open save. The key maps to an empty
                // object, so no server rows are merged, only `data` under row `id`.
                cacheFormTablesWithData(Json{{key, Json::object()}}, "api/form", false, false, data,
                                        id, isChangeRequest, userID, db);
            },
            &error);
        // An ASSERT inside a void helper ends only the helper; the calling test carries on with a
        // recorded failure.
        ASSERT_FALSE(error) << error->toString();
    }

    // Returns every CachedURL record that has this table name and kind. Tests use the count to
    // show that a write created or reused a record.
    std::vector<CachedURL> tables(const std::string& name, int kind) {
        return store()->read([&](Db& db) { return CachedURL::fetchByTablename(db, name, kind); });
    }

    // Requires exactly one table record. With zero or several it records a nonfatal failure and
    // returns no rows, so a caller's size check fails as well. Callers index rows in the order
    // `fetchForURL` returns them, which the tests expect to match the incoming order.
    std::vector<CachedObject> rows(const std::string& name, int kind = kCacheKindFormTable) {
        const auto found = tables(name, kind);
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " records for " << name;
            return {};
        }
        return store()->read([&](Db& db) { return CachedObject::fetchForURL(db, found[0].rowid); });
    }

    // Linear search by id among the form-table rows. It returns a copy, or nullopt when no row has
    // that id. It always looks at the form-table kind.
    std::optional<CachedObject> row(const std::string& name, const std::string& id) {
        for (auto& r : rows(name)) {
            if (r.id == id) return r;
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------- the log

// A table of `count` rows of about 1 KB: some two thousand pages of the
// store's log.
Json largeTable(size_t count, const std::string& text) {
    // Ids run from 1 upward as 64-bit numbers. Each "notes" value is 1000 copies of one character
    // of `text`, taken in turn. With "first", rows 1 to 6 get 'f', 'i', 'r', 's', 't' and then 'f'
    // again.
    Json rows = Json::array();
    for (size_t i = 0; i < count; ++i) {
        rows.push_back(Json{{"id", static_cast<std::int64_t>(i + 1)}, {"notes", std::string(1000, text[i % text.size()])}});
    }
    return rows;
}

// Whether the whole log has been copied into the file, seen through a
// connection of the test's own: a passive copy asked for there is refused
// while the store's copy runs, and finds nothing left once it has finished.
bool logFullyCopied(Db& peek) {
    // The two outputs are the frames in the log and the frames already copied. The check is true
    // when they are equal, including 0 and 0 for an empty log. It is false whenever the call does
    // not return SQLITE_OK.
    int logFrames = -1;
    int copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(peek.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             &logFrames, &copied);
    return rc == SQLITE_OK && logFrames == copied;
}

// Large writes are copied from the write-ahead log into the store's file
// without another save coming, and a save that follows a finished copy
// starts the log over instead of adding to it.
TEST_F(CacheWritersTest, LargeWritesAreCopiedFromTheLogIntoTheFile) {
    namespace fs = std::filesystem;
    // SQLite keeps the write-ahead log beside the database, under the same name with "-wal"
    // appended.
    const fs::path file = store()->path();
    const fs::path log = file.string() + "-wal";
    // A second connection, opened with the store's own passphrase, so the checkpoint probe does
    // not go through the store.
    Db peek(file.string(), Config::shared().string("store_passphrase"));
    // Measured once, after the very first save, and then used as the yardstick for every later
    // size check in both cases.
    uintmax_t firstLog = 0;
    struct Case {
        const char* name;
        bool background;
    };
    // Both cases run in the same store. The "bg-" and "bl-" prefixes keep their tables apart.
    for (const Case& c : {Case{"background saves", true}, Case{"blocking saves", false}}) {
        SCOPED_TRACE(c.name);
        for (const char* key : {"first", "second"}) {
            const std::string table = std::string(c.background ? "bg-" : "bl-") + key;
            Json tables{{table, largeTable(2000, key)}};
            if (c.background) {
                // Background path: waits for the completion. `replace` is true, and each table is
                // new anyway.
                writeForms(std::move(tables), true);
            } else {
                std::optional<Error> error;
                store()->blockingSave(
                    [&](Db& db) {
                        // Blocking path: the nullopt arguments for data, id and user, and false
                        // for change request, mean no offline edit is merged.
                        cacheFormTablesWithData(tables, "api/form", true, false, std::nullopt,
                                                std::nullopt, false, std::nullopt, db);
                    },
                    &error);
                ASSERT_FALSE(error) << error->toString();
            }
            // Set only when still zero, that is, from the first save of the first case.
            if (!firstLog) firstLog = fs::file_size(log);
            // The file takes the table's pages once they are copied (the
            // tables are of one size: the first's log shows how large).
            const uintmax_t before = fs::file_size(file);
            // A generous deadline: with every core busy, the sanitizer
            // build's copy of megabytes of encrypted pages takes seconds.
            EXPECT_TRUE(runMainLoopUntil(
                [&] { return fs::file_size(file) >= before + firstLog / 2; }, 120))
                << "the log was not copied into the file of " << before << " bytes";
            // The copy runs beside the saves; a save that begins before it
            // has finished adds to the log. Here the next begins after it.
            EXPECT_TRUE(runMainLoopUntil([&] { return logFullyCopied(peek); }, 120));
        }
        // Four large saves run in all. If each had appended to the log instead of starting it
        // over, the file would have grown well past one and a half times the first save's log.
        EXPECT_LT(fs::file_size(log), firstLog * 3 / 2) << "the log grew with each save";
        // Also confirms that the last table of each case holds all 2000 rows, under the "form-"
        // prefix.
        EXPECT_EQ(rows(std::string("form-") + (c.background ? "bg-" : "bl-") + "second").size(),
                  2000u);
    }
}

// ---------------------------------------------------------------- form tables

TEST_F(CacheWritersTest, FirstMergeCreatesTheTableAndItsRows) {
    // Three rows: a numeric id with a name, a string id with a null name, and an id alone.
    const Json patients = parse(R"([
        {"id": 1, "auto_name": "Smith, Ann", "archived": false},
        {"id": "abc", "auto_name": null},
        {"id": 3}
    ])");
    // Lower bound for `lastCalled`. The 1 ms taken off leaves slack for how the stored time
    // compares with this clock reading.
    const auto before = Clock::now();
    const Report report = writeForms(Json{{"patient", patients}}, false);

    EXPECT_TRUE(report.success);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.partCode, kSyncPartForms);
    EXPECT_TRUE(report.onMainThread);
    EXPECT_EQ(report.calls, 1);

    // A non-prefill merge makes one form-table record. Its path is the base plus "/" plus the key,
    // and its content is the dump of the whole incoming list.
    const auto records = tables("form-patient", kCacheKindFormTable);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, "api/form/patient");
    EXPECT_EQ(records[0].content, patients.dump());
    ASSERT_TRUE(records[0].lastCalled);
    EXPECT_GE(*records[0].lastCalled, before - std::chrono::milliseconds(1));

    const auto stored = rows("form-patient");
    ASSERT_EQ(stored.size(), 3u);
    // The numeric id 1 is stored as the text "1". Each row's content is the dump of that one
    // element.
    EXPECT_EQ(stored[0].id, "1");
    EXPECT_EQ(stored[0].auto_name, "Smith, Ann");
    EXPECT_EQ(stored[0].content, patients[0].dump());
    EXPECT_FALSE(stored[0].unsyncedContent);
    EXPECT_FALSE(stored[0].medication);
    EXPECT_EQ(stored[1].id, "abc");
    EXPECT_EQ(stored[1].auto_name, std::nullopt);  // null is none
    EXPECT_EQ(stored[2].id, "3");
    // A non-prefill write creates no prefill record under the same name.
    EXPECT_TRUE(tables("form-patient", kCacheKindPrefill).empty());
}

TEST_F(CacheWritersTest, LaterMergeUpdatesRowsAndTheReplaceFlagDecidesTheOverlay) {
    // Each pass rebuilds an empty store (clean up, delete the files, set up again), so both
    // settings of `replace` start from the same state.
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replace" : "keep");
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        Store::setupEncryptedAutoMigratingCoreDataStack();

        writeForms(Json{{"patient", parse(R"([{"id": 42, "auto_name": "Old", "v": 1}])")}}, false);
        const auto table = tables("form-patient", kCacheKindFormTable).at(0);
        // The edit data carries its own id 7, yet it lands on row "42", the id passed to the
        // writer.
        writeOffline("patient", R"({"v": 2, "id": 7})", "42");
        const auto edited = row("form-patient", "42");
        ASSERT_TRUE(edited);
        ASSERT_TRUE(edited->unsyncedContent);

        const auto before = Clock::now();
        const Json server = parse(R"([{"id": 42, "auto_name": "New", "v": 3}])");
        const Report report = writeForms(Json{{"patient", server}}, replace);
        EXPECT_TRUE(report.success);

        const auto stored = rows("form-patient");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, server[0].dump());
        // The server sends "New", but `auto_name` keeps the value it got when the row was created;
        // a later merge updates the content and `lastUpdated` only.
        EXPECT_EQ(stored[0].auto_name, "Old");
        ASSERT_TRUE(stored[0].lastUpdated);
        EXPECT_GE(*stored[0].lastUpdated, before - std::chrono::milliseconds(1));
        // With `replace` the overlay is dropped; without it, the overlay stays byte for byte.
        if (replace) {
            EXPECT_FALSE(stored[0].unsyncedContent);
        } else {
            EXPECT_EQ(stored[0].unsyncedContent, edited->unsyncedContent);
        }
        // The table record keeps what its first write gave it.
        const auto after = tables("form-patient", kCacheKindFormTable);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].content, table.content);
        EXPECT_EQ(after[0].lastCalled, table.lastCalled);
    }
}

TEST_F(CacheWritersTest, RowKeysInOneList) {
    // A table created by the merge gets one row per incoming row, a key
    // listed twice included; in a table that existed before the merge (even
    // an empty one) the second copy updates the row the first made. Rows
    // without "id" are added at every merge.
    const Json list = parse(R"([{"name": "a"}, {"id": 5, "v": 1}, {"id": 5, "v": 2}])");
    struct Case {
        const char* name;
        std::vector<Json> earlierLists;
        std::vector<std::string> ids;
        std::vector<int> versions;  // "v" of each row, 0 for none
    };
    const std::vector<Case> cases = {
        {"new table", {}, {"<none>", "5", "5"}, {0, 1, 2}},
        {"existing empty table", {Json::array()}, {"<none>", "5"}, {0, 2}},
        {"second merge", {list}, {"<none>", "5", "5", "<none>"}, {0, 2, 2, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store::cleanUpEncryptedAutoMigratingCoreDataStack();
        test::removeDefaultStoreFiles();
        Store::setupEncryptedAutoMigratingCoreDataStack();
        // The earlier lists are merged first, non-replacing, so the merge under test meets an
        // existing table.
        for (const Json& earlier : c.earlierLists) writeForms(Json{{"patient", earlier}}, false);
        writeForms(Json{{"patient", list}}, false);

        std::vector<std::string> ids;
        std::vector<int> versions;
        for (const auto& r : rows("form-patient")) {
            ids.push_back(r.id.value_or("<none>"));
            versions.push_back(parse(r.content).value("v", 0));
        }
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(versions, c.versions);
    }
}

// A prefill row's id joins each args pair as name-value, and the pairs with ":". For example,
// [["patient_id",12],["form","vitals"]] becomes "patient_id-12:form-vitals". The second write uses
// the same args, so it rewrites that row's content instead of adding a row.
TEST_F(CacheWritersTest, PrefillRowsAreKeyedByTheirArgs) {
    const Json first = parse(R"([
        {"args": [["patient_id", 12], ["form", "vitals"]], "v": 1},
        {"args": [["patient_id", 13]], "v": 1}
    ])");
    const Report report = writeForms(Json{{"patient", first}}, false, true);
    EXPECT_EQ(report.partCode, kSyncPartPrefill);
    EXPECT_TRUE(report.success);

    const Json second = parse(R"([{"args": [["patient_id", 12], ["form", "vitals"]], "v": 2}])");
    writeForms(Json{{"patient", second}}, false, true);

    // Prefill rows sit under a prefill-kind record of the same "form-" name; no form-table record
    // is made.
    EXPECT_TRUE(tables("form-patient", kCacheKindFormTable).empty());
    const auto stored = rows("form-patient", kCacheKindPrefill);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].id, "patient_id-12:form-vitals");
    EXPECT_EQ(stored[0].content, second[0].dump());
    EXPECT_EQ(stored[1].id, "patient_id-13");
}

// The "medication" key gets no table record at all. In "patient", only the object element becomes
// a row; the string, the number and the null are skipped. "encounter" maps to an object, not a
// list. `rows()` fails unless exactly one record exists, so encounter gets a table record with no
// rows.
TEST_F(CacheWritersTest, MedicationAndMalformedValuesWriteNoRows) {
    const Json map = parse(R"({
        "medication": [{"id": 1}],
        "patient": [{"id": 1}, "text", 7, null],
        "encounter": {"id": 9}
    })");
    writeForms(map, false);
    EXPECT_TRUE(tables("form-medication", kCacheKindFormTable).empty());
    EXPECT_EQ(rows("form-patient").size(), 1u);
    EXPECT_TRUE(rows("form-encounter").empty());
}

// An empty map reports success false, meaning nothing was changed, yet carries no error.
TEST_F(CacheWritersTest, EmptyTableMapReportsNoChangeWithoutError) {
    const Report report = writeForms(Json::object(), false);
    EXPECT_FALSE(report.success);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.partCode, kSyncPartForms);
}

// ---------------------------------------------------------------- unsynced data

TEST_F(CacheWritersTest, OfflineWriteUnderADeviceMadeId) {
    // The data is indented text, written under an id that has no server row yet.
    writeOffline("patient", "{\n  \"first_name\": \"Ann\",\n  \"auto_name\": \"Ann\"\n}",
                 "4294967297");

    const auto records = tables("form-patient", kCacheKindFormTable);
    ASSERT_EQ(records.size(), 1u);
    // The table record made by the offline path holds the dump of the empty object the key maps
    // to.
    EXPECT_EQ(records[0].content, "{}");

    auto stored = rows("form-patient");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].id, "4294967297");
    // A new row takes the data as its content, with no overlay. The writer adds the id as a string
    // and archived and deleted set to false.
    EXPECT_FALSE(stored[0].unsyncedContent);
    EXPECT_NE(stored[0].content.find('\n'), std::string::npos) << "indented when created";
    EXPECT_EQ(parse(stored[0].content),
              parse(R"({"first_name": "Ann", "auto_name": "Ann", "id": "4294967297",
                        "archived": false, "deleted": false})"));

    // A second write to that same row replaces its content outright. The earlier `auto_name` is
    // gone, and the text is now compact rather than indented.
    writeOffline("patient", R"({"first_name": "Bea"})", "4294967297");
    stored = rows("form-patient");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0].unsyncedContent);
    EXPECT_EQ(stored[0].content,
              R"({"first_name":"Bea","id":"4294967297","archived":false,"deleted":false})");
}

// Editing a row the server sent leaves `content` as the server's text and puts the edit in
// `unsyncedContent`. The overlay also gets the id as a string and the two flags.
TEST_F(CacheWritersTest, OfflineEditOfAServerRowIsAnOverlay) {
    const Json server = parse(R"([{"id": 42, "first_name": "Ann"}])");
    writeForms(Json{{"patient", server}}, false);
    writeOffline("patient", R"({"id": 42, "first_name": "Bea"})", "42");

    auto stored = row("form-patient", "42");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, server[0].dump());
    EXPECT_EQ(stored->unsyncedContent,
              R"({"id":"42","first_name":"Bea","archived":false,"deleted":false})");

    // A replacing merge of the same server list clears the overlay, and the row is not duplicated.
    writeForms(Json{{"patient", server}}, true);
    stored = row("form-patient", "42");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->unsyncedContent);
    EXPECT_EQ(rows("form-patient").size(), 1u);
}

// The merge of a server's reply to a write replaces the overlays of the rows
// it names, except of a row whose own write still waits in the queue (in the
// table the write path shows it in): that edit stays shown until it is sent.
TEST_F(CacheWritersTest, AReplacingMergeKeepsTheOverlayOfRowsWithAQueuedWrite) {
    // Each of the three server rows is given an offline overlay first.
    const Json server = parse(R"([{"id": 41, "v": 1}, {"id": 42, "v": 1}, {"id": 43, "v": 1}])");
    writeForms(Json{{"patient", server}}, false);
    for (const char* id : {"41", "42", "43"}) writeOffline("patient", R"({"v": 2})", id);
    struct Queued {
        const char* tablename;
        const char* id;
    };
    // A table name with more pieces is shown under its second.
    const Queued writes[] = {
        {"form-patient", "42"}, {"form-patient-extra", "43"}, {"form-visit", "41"}};
    std::optional<Error> error;
    store()->blockingSave(
        [&](Db& db) {
            for (const Queued& write : writes) {
                // The queued writes are saved as PUT posts, in the same kind of blocking save.
                CachedPost post;
                post.setPushType(kPushTypePUT);
                post.tablename = write.tablename;
                post.id = write.id;
                post.content = R"({"v": 2})";
                CachedPost::save(db, post);
            }
        },
        &error);
    ASSERT_FALSE(error) << error->toString();

    const Json reply = parse(R"([{"id": 41, "v": 3}, {"id": 42, "v": 3}, {"id": 43, "v": 3}])");
    // Every row takes the server's v 3 content. Only the rows with a matching queued write keep
    // their overlay.
    EXPECT_TRUE(writeForms(Json{{"patient", reply}}, true).success);
    const struct {
        const char* id;
        bool keepsOverlay;
    } expected[] = {{"41", false}, {"42", true}, {"43", true}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto stored = row("form-patient", e.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(parse(stored->content).at("v"), 3);
        EXPECT_EQ(stored->unsyncedContent.has_value(), e.keepsOverlay);
    }
}

// A change request wraps the data in a change record rather than storing it as given.
// `change_data` holds the original text verbatim, `change_type` is "update", and `change_on` holds
// whole seconds since the epoch. `change_by` appears only when a user id is passed.
TEST_F(CacheWritersTest, ChangeRequestCreatesAChangeRecord) {
    struct Case {
        const char* name;
        std::optional<std::string> userID;
    };
    for (const Case& c : {Case{"with user", "77"}, Case{"without user", std::nullopt}}) {
        SCOPED_TRACE(c.name);
        // A different id per case, so the second case does not update the first case's row.
        const std::string id = c.userID ? "4294967301" : "4294967302";
        const std::string data = "{\n  \"status\" : \"open\"\n}";
        // The current time in seconds since the epoch, as a double, to compare with `change_on`.
        const double before =
            std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
        writeOffline("change", data, id, true, c.userID);

        const auto stored = row("form-change", id);
        ASSERT_TRUE(stored);
        EXPECT_FALSE(stored->unsyncedContent);
        const Json record = parse(stored->content);
        ASSERT_TRUE(record.is_object()) << stored->content;
        EXPECT_EQ(record.value("change_data", ""), data);
        EXPECT_EQ(record.value("change_type", ""), "update");
        const std::string on = record.value("change_on", "");
        ASSERT_FALSE(on.empty());
        // Digits only: no sign, no decimal point, no fraction.
        EXPECT_EQ(on.find_first_not_of("0123456789"), std::string::npos) << on;
        EXPECT_NEAR(std::stod(on), before, 5.0);
        if (c.userID) {
            EXPECT_EQ(record.value("change_by", ""), *c.userID);
        } else {
            EXPECT_FALSE(record.contains("change_by"));
        }
        // Three fields without a user and four with one; nothing else is added to the record.
        EXPECT_EQ(record.size(), c.userID ? 4u : 3u);
    }
}

// Each input here is unreadable or not a JSON object: broken text, an array, a string, an object
// nested 100000 deep, and an array nested 100000 deep inside an object. Writing it to the server
// row or to a new id stores nothing.
TEST_F(CacheWritersTest, UnsyncedDataThatIsNoObjectMergesNothing) {
    const Json server = parse(R"([{"id": 42, "v": 1}])");
    writeForms(Json{{"patient", server}}, false);
    std::string deepObject;
    for (int i = 0; i < 100000; ++i) deepObject += "{\"a\":";
    deepObject += "1" + std::string(100000, '}');
    const std::string deepArray =
        "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
    for (const std::string& data : {std::string("{not json"), std::string("[{\"id\": 42}]"),
                                    std::string("\"text\""), deepObject, deepArray}) {
        SCOPED_TRACE(data.substr(0, 20));
        // The sink is attached only around the write to row 42, so the count covers that one
        // write.
        const auto log = std::make_shared<test::RecordingLogSink>();
        logging::addSink(log);
        writeOffline("patient", data, "42");
        logging::removeSink(log);
        EXPECT_EQ(log->count("[ERROR] Can't parse JSON object: ["), 1u) << log->text();
        // Only one row remains afterwards, so this write to an unknown id created no row.
        writeOffline("patient", data, "4294967299");
        const auto stored = rows("form-patient");
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, server[0].dump());
        EXPECT_FALSE(stored[0].unsyncedContent);
    }
}

// Nesting 500 levels deep is still read and stored as an object, and the inner value survives
// intact.
TEST_F(CacheWritersTest, DeeplyNestedButReadableUnsyncedDataIsStored) {
    std::string nested = "1";
    for (int i = 0; i < 500; ++i) nested = "{\"a\":" + nested + "}";
    const std::string data = "{\"deep\":" + nested + "}";
    writeOffline("patient", data, "4294967297");
    const auto stored = row("form-patient", "4294967297");
    ASSERT_TRUE(stored);
    const Json content = parse(stored->content);
    ASSERT_TRUE(content.is_object()) << stored->content.substr(0, 80);
    EXPECT_EQ(content.at("deep"), parse(nested));
}

// ---------------------------------------------------------------- DSL tables

TEST_F(CacheWritersTest, DSLTableKeepsOneRecordWithTheLatestValue) {
    // Each key of the map becomes its own DSL record, named by the bare key without the "form-"
    // prefix. The path is the base plus "/" plus the key, and the content is the compact dump of
    // the value.
    const Report first = writeDSL(parse(R"({"codes": [1, 2], "units": {"kg": 1}})"));
    EXPECT_TRUE(first.success);
    EXPECT_FALSE(first.error);
    EXPECT_EQ(first.partCode, kSyncPartDSL);
    EXPECT_TRUE(first.onMainThread);
    const auto created = tables("codes", kCacheKindDSLTable);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].path, "/api/dsl/codes");
    EXPECT_EQ(created[0].content, "[1,2]");
    EXPECT_EQ(tables("units", kCacheKindDSLTable).at(0).content, R"({"kg":1})");

    // A string value is stored as its raw text, without JSON quotes. Updating the record keeps its
    // `lastCalled` and path.
    writeDSL(parse(R"({"codes": "plain text"})"));
    const auto updated = tables("codes", kCacheKindDSLTable);
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0].content, "plain text");
    EXPECT_EQ(updated[0].lastCalled, created[0].lastCalled);
    EXPECT_EQ(updated[0].path, created[0].path);
}

// ---------------------------------------------------------------- queued saves

TEST_F(CacheWritersTest, WritersQueuedBackToBackShareOneTableRecord) {
    // Both saves are queued before either runs; the second must see the
    // record the first created.
    Report dsl1, dsl2, forms1, forms2, prefill;
    // All five writes are started before the main loop runs. Each write must find what the writes
    // queued before it stored.
    cacheDSLTablesWithData(parse(R"({"codes": [1]})"), "/api/dsl", recordInto(dsl1));
    cacheDSLTablesWithData(parse(R"({"codes": [2]})"), "/api/dsl", recordInto(dsl2));
    cacheFormTablesWithData(parse(R"({"patient": [{"id": 1, "v": 1}]})"), "api/form", false, false,
                            recordInto(forms1));
    cacheFormTablesWithData(parse(R"({"patient": [{"id": 1, "v": 2}, {"id": 2}]})"), "api/form",
                            false, false, recordInto(forms2));
    cacheFormTablesWithData(parse(R"({"patient": [{"args": []}]})"), "api/form", false, true,
                            recordInto(prefill));
    ASSERT_TRUE(runMainLoopUntil([&] {
        return dsl1.called && dsl2.called && forms1.called && forms2.called && prefill.called;
    }));
    for (const Report* r : {&dsl1, &dsl2, &forms1, &forms2, &prefill}) {
        EXPECT_TRUE(r->success);
        EXPECT_FALSE(r->error);
    }

    const auto dsl = tables("codes", kCacheKindDSLTable);
    ASSERT_EQ(dsl.size(), 1u);
    // The second DSL write updated the first write's record rather than adding one.
    EXPECT_EQ(dsl[0].content, "[2]");
    ASSERT_EQ(tables("form-patient", kCacheKindFormTable).size(), 1u);
    // The prefill write makes its own record of prefill kind beside the form-table record.
    ASSERT_EQ(tables("form-patient", kCacheKindPrefill).size(), 1u);
    const auto stored = rows("form-patient");
    ASSERT_EQ(stored.size(), 2u);
    // Row 1 holds the second write's content. The second write also added row 2.
    EXPECT_EQ(stored[0].content, R"({"id":1,"v":2})");
}

TEST_F(CacheWritersTest, WithoutAStoreTheCompletionReportsAnError) {
    // With the store torn down, the writers still call their completions, now with an error. Each
    // partCode follows the kind of write: the form call passes the prefill flag, so it reports
    // prefill. `cacheOtherURL` returns false.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    Report dsl, forms;
    cacheDSLTablesWithData(parse(R"({"codes": [1]})"), "/api/dsl", recordInto(dsl));
    cacheFormTablesWithData(parse(R"({"patient": []})"), "api/form", false, true,
                            recordInto(forms));
    ASSERT_TRUE(runMainLoopUntil([&] { return dsl.called && forms.called; }));
    EXPECT_FALSE(dsl.success);
    EXPECT_TRUE(dsl.error);
    EXPECT_EQ(dsl.partCode, kSyncPartDSL);
    EXPECT_FALSE(forms.success);
    EXPECT_TRUE(forms.error);
    EXPECT_EQ(forms.partCode, kSyncPartPrefill);
    EXPECT_FALSE(cacheOtherURL(*Url::parse("http://localhost:36869/api/version"), Json("x"),
                               kCacheKindOtherResponse));
}

// ---------------------------------------------------------------- other API responses

TEST_F(CacheWritersTest, OtherResponsesReplaceTheRecordOfTheirExactURL) {
    // The two URLs differ only in the case of the "API" segment. Both carry a percent-encoded
    // space and a query.
    const Url url = *Url::parse("http://localhost:36869/api/visit%20list/?a=1&b=%C3%A9");
    const Url upper = *Url::parse("http://localhost:36869/API/visit%20list/?a=1&b=%C3%A9");
    const std::string key = url.absoluteString();

    // Surrounding whitespace and raw UTF-8 bytes. A JSON string value is stored as its text,
    // unchanged.
    const std::string text = " {\"b\": 2,\n \"a\": \"\xC3\xA9\"}  ";
    EXPECT_TRUE(cacheOtherURL(url, Json(text), 5));
    auto stored = tables(key, kCacheKindOtherResponse);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, text);
    // `path` is the decoded path without its trailing slash and query. `tablename` keeps the full
    // encoded URL.
    EXPECT_EQ(stored[0].path, "/api/visit list");
    EXPECT_EQ(stored[0].tablename, "http://localhost:36869/api/visit%20list/?a=1&b=%C3%A9");
    EXPECT_EQ(stored[0].pathType(), kCacheKindOtherResponse);

    // URLs are matched exactly, so the upper-case one gets its own record. The object then
    // replaces the record of `url` with its compact dump.
    EXPECT_TRUE(cacheOtherURL(upper, Json("other"), kCacheKindOtherResponse));
    EXPECT_TRUE(cacheOtherURL(url, parse(R"({"b": 2, "a": [1, null]})"), kCacheKindOtherResponse));
    stored = tables(key, kCacheKindOtherResponse);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, R"({"b":2,"a":[1,null]})");
    EXPECT_EQ(tables(upper.absoluteString(), kCacheKindOtherResponse).size(), 1u);

    // No body: the record is replaced by one without content.
    const auto beforeEmpty = Clock::now();
    // With no body, the record is replaced by one with empty content and a fresh `lastCalled`,
    // keeping its path. The other URL's record is untouched.
    EXPECT_TRUE(cacheOtherURL(url, std::nullopt, kCacheKindOtherResponse));
    stored = tables(key, kCacheKindOtherResponse);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].content, "");
    EXPECT_EQ(stored[0].path, "/api/visit list");
    ASSERT_TRUE(stored[0].lastCalled);
    EXPECT_GE(*stored[0].lastCalled, beforeEmpty - std::chrono::milliseconds(1));
    EXPECT_EQ(tables(upper.absoluteString(), kCacheKindOtherResponse).size(), 1u);
}

TEST_F(CacheWritersTest, OtherResponseInsideASaveIsPartOfThatSave) {
    const Url url = *Url::parse("http://localhost:36869/api/snapshot/patient/12/");
    bool done = false;
    bool stored = false;
    // Called inside a save, `cacheOtherURL` writes through that save. It reports true, but the
    // throw abandons the save, so no record is left. The completion's arguments are ignored; only
    // its arrival is awaited.
    store()->backgroundSave(
        [&](Db&) {
            stored = cacheOtherURL(url, Json("{}"), kCacheKindOtherResponse);
            throw std::runtime_error("abandoned");
        },
        [&](bool, std::optional<Error>) { done = true; });
    ASSERT_TRUE(runMainLoopUntil([&] { return done; }));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(tables(url.absoluteString(), kCacheKindOtherResponse).empty());
}

TEST_F(CacheWritersTest, OtherResponseOnAnUnreadableStoreThrowsCorruption) {
    namespace fs = std::filesystem;
    // One hundred 600-byte records grow the file past the offset where the damage begins.
    for (int i = 0; i < 100; ++i) {
        const Url url = *Url::parse("http://localhost:36869/api/item/" + std::to_string(i));
        ASSERT_TRUE(cacheOtherURL(url, Json(std::string(600, 'x')), kCacheKindOtherResponse));
    }
    // The store is closed before its file is overwritten, then set up again on the damaged file.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    const fs::path path = Store::defaultStorePath();
    {
        // Damages every page after the first few (the schema and the roots).
        std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
        const auto size = fs::file_size(path);
        // Every byte from 16384 to the end of the file is overwritten with one repeated byte.
        file.seekp(16384);
        file << std::string(size - 16384, '\x5a');
    }
    Store::setupEncryptedAutoMigratingCoreDataStack();
    // Setup itself still gives a store; the damage shows only when a write reaches it, as
    // StoreCorruptError.
    ASSERT_NE(store(), nullptr);
    EXPECT_THROW(cacheOtherURL(*Url::parse("http://localhost:36869/api/item/7"), Json("y"),
                               kCacheKindOtherResponse),
                 StoreCorruptError);
}

}  // namespace
}  // namespace tolva
