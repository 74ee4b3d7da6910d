// The cache reader over the real encrypted store, with a clock the tests set.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Classes/Model/CacheReader.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Clock.h"
#include "Platform/Config.h"
#include "Platform/Json.h"
#include "support/Files.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// Every target is joined to this origin before it is parsed, and storeResponse stores responses
// under the same origin, so both sides name one URL and an exact-URL match can hit.
constexpr const char* kOrigin = "http://localhost:36869";

using RowSpec = test::StoredRow;

// A form row in the stored format, listed by every read unless archived.
std::string formRow(const std::string& id, bool archived = false) {
    // The numeric "n" copies the id so that filter=n:4 and sort=-n can pick and order rows;
    // std::stoi throws on an id with no leading digits, so only numeric ids may be passed.
    // "deleted" is always false, which leaves "archived" alone to decide whether a list shows the
    // row.
    return Json{{"id", id}, {"n", std::stoi(id)}, {"archived", archived}, {"deleted", false}}
        .dump();
}

// Each test stores tables and responses through the helpers below, stamped by the manual clock,
// then reads through reader_, which holds that same clock; stored times and the reader's notion of
// now therefore agree, and moving the clock ages what is already stored.
class CacheReaderTest : public test::StoreFixture {
  protected:
    // The base SetUp runs first, then the clock is pinned to one fixed instant so every stored
    // time and every age check gives the same result on each run.
    void SetUp() override {
        StoreFixture::SetUp();
        clock_->set(std::chrono::sys_days{std::chrono::year{2024} / 3 / 1} + 12h);
    }

    // Stores a table written at the test clock's time.
    void storeTable(const std::string& tablename, int kind, const std::vector<RowSpec>& rows) {
        // Stamps the table with the clock's current time; rows that need another age give it in
        // their RowSpec, as the list-age test does.
        StoreFixture::storeTable(tablename, kind, rows, clock_->now());
    }

    // The age is subtracted from the clock, so the response looks written that many seconds ago;
    // the default of 0s makes it fresh.
    void storeResponse(const std::string& target, const std::string& content,
                       std::chrono::seconds age = 0s) {
        StoreFixture::storeResponse(kOrigin, target, content, clock_->now() - age);
    }

    // ASSERT_* can only be used in functions returning void, so an unparseable target is recorded
    // with EXPECT_TRUE and the read yields nullopt, letting the test go on.
    std::optional<std::string> read(const std::string& target, bool* wasOld = nullptr) {
        const auto url = Url::parse(std::string(kOrigin) + target);
        EXPECT_TRUE(url) << target;
        return url ? reader_.checkForCachedLocalURL(*url, wasOld) : std::nullopt;
    }

    // The "id" entries of a list reply, in reply order; "<none>" when the
    // read yields nothing.
    Ids listedIds(const std::string& target, bool* wasOld = nullptr) {
        const auto text = read(target, wasOld);
        if (!text) return {"<none>"};
        // Parsing with exceptions off turns a bad reply into a discarded value that fails the
        // is_array check rather than throwing; iterating such a value adds no ids.
        const Json reply = Json::parse(*text, nullptr, false);
        EXPECT_TRUE(reply.is_array()) << *text;
        Ids ids;
        for (const auto& row : reply) ids.push_back(row.value("id", std::string("<no id>")));
        return ids;
    }

    // Declared before reader_ so it is built first, since members are initialised in declaration
    // order and reader_ takes it.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    CacheReader reader_{clock_};
};

// Checks the three reply forms: a compact list, an indented single object, and the raw stored text
// for any other API path.
TEST_F(CacheReaderTest, ReplyShapesOfTheThreeReads) {
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", R"({"id":"1","name":"Ann","archived":0,"deleted":null})"},
                {"2", R"({"id":"2","name":"Bo","archived":false,"deleted":false})",
                 R"({"id":"2","name":"Bob"})"}});
    // The padding spaces and the newline prove the response comes back byte for byte rather than
    // re-serialised.
    const std::string response = "  {\"b\": 1,\n \"a\": [2]}  ";
    storeResponse("/api/status?x=1", response);

    // A list: compact JSON, the overlay as a text beside the stored entries.
    EXPECT_EQ(read("/api/form/patient"),
              R"([{"id":"1","name":"Ann","archived":0,"deleted":null,"unsynced_data":""},)"
              R"({"id":"2","name":"Bo","archived":false,"deleted":false,)"
              R"("unsynced_data":"{\"id\":\"2\",\"name\":\"Bob\"}"}])");

    // By id: one indented object.
    const auto byId = read("/api/form/patient/2");
    ASSERT_TRUE(byId);
    // The newline shows the by-id reply is indented, unlike the list; comparing parsed values
    // makes the check independent of indent width and key spacing.
    EXPECT_NE(byId->find('\n'), std::string::npos) << *byId;
    EXPECT_EQ(Json::parse(*byId),
              Json::parse(R"({"id":"2","name":"Bo","archived":false,"deleted":false,)"
                          R"("unsynced_data":"{\"id\":\"2\",\"name\":\"Bob\"}"})"));
    // A trailing slash still reads by id, and a row with no overlay gets an empty "unsynced_data"
    // text, not a null.
    EXPECT_EQ(Json::parse(*read("/api/form/patient/1/"))["unsynced_data"], "");

    // Another API path: the stored text, byte for byte.
    EXPECT_EQ(read("/api/status?x=1"), response);
}

// A list keeps only rows whose stored flags pass; reads by id return any row whose content is an
// object.
TEST_F(CacheReaderTest, ListsAreForcedToUnarchivedUndeletedRowsAndReadsByIdAreNot) {
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", R"({"id":"1","name":"no flags"})"},
                {"2", R"({"id":"2","archived":"false","deleted":"0"})"},
                {"3", formRow("3", /*archived=*/true)},
                {"4", formRow("4")},
                {"5", R"({"id":"5","archived":0,"deleted":true})"}});

    // Row 1 lacks both flags, row 2 holds them as strings, row 3 is archived and row 5 is deleted,
    // so only row 4 passes.
    EXPECT_EQ(listedIds("/api/form/patient"), Ids({"4"}));
    // Archived and deleted filters in the request are overridden, so asking for archived:1 or
    // deleted:1 still lists only row 4.
    EXPECT_EQ(listedIds("/api/form/patient?filter=archived:1"), Ids({"4"}));
    EXPECT_EQ(listedIds("/api/form/patient?filter=deleted:1&filter=archived:true"), Ids({"4"}));
    // Other filters apply on top of the forced ones: n:3 gives an empty list because row 3 is
    // archived.
    EXPECT_EQ(listedIds("/api/form/patient?filter=n:4"), Ids({"4"}));
    EXPECT_EQ(listedIds("/api/form/patient?filter=n:3"), Ids({}));

    // By id, the flags are never checked, so rows that no list shows are still readable one at a
    // time.
    for (const char* id : {"1", "2", "3", "5"}) {
        SCOPED_TRACE(id);
        const auto text = read(std::string("/api/form/patient/") + id);
        ASSERT_TRUE(text);
        EXPECT_EQ(Json::parse(*text)["id"], id);
    }
}

TEST_F(CacheReaderTest, MissingTablesRowsAndUnreadableContents) {
    // Row 1 holds text that is no JSON but has an overlay, and row 2 holds a JSON array rather
    // than an object.
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", "not json", R"({"id":"1"})"}, {"2", "[1,2]"}, {"3", formRow("3")}});
    // An empty table answers a list with "[]", unlike a missing table, which yields no reply.
    storeTable("form-empty", kCacheKindFormTable, {});
    // Stored with the prefill kind, this table cannot answer plain form reads, neither as a list
    // nor by id.
    storeTable("form-visit", kCacheKindPrefill, {{"1", formRow("1")}});

    EXPECT_EQ(read("/api/form/missing"), std::nullopt);
    EXPECT_EQ(read("/api/form/missing/1"), std::nullopt);
    EXPECT_EQ(read("/api/form/patient/9"), std::nullopt);
    EXPECT_EQ(read("/api/form/empty"), "[]");
    // The table of the other kind does not serve: /api/form/visit is kind 1.
    EXPECT_EQ(read("/api/form/visit"), std::nullopt);
    EXPECT_EQ(read("/api/form/visit/1"), std::nullopt);

    // A content that holds no JSON object is no reply by id.
    EXPECT_EQ(read("/api/form/patient/1"), std::nullopt);
    EXPECT_EQ(read("/api/form/patient/2"), std::nullopt);
    EXPECT_TRUE(read("/api/form/patient/3"));
}

TEST_F(CacheReaderTest, UnreadableContentInAListIsAnObjectWithOnlyTheOverlay) {
    // Rows of "form-medication" are listed without the filter, so a content
    // that is no JSON object still reaches the reply.
    storeTable("form-medication", kCacheKindFormTable,
               {{"1", "not json", R"({"dose":2})", "a"}, {"2", "[1]", std::nullopt, "b"}});
    EXPECT_EQ(read("/api/form/medication"),
              R"([{"unsynced_data":"{\"dose\":2}"},{"unsynced_data":""}])");
}

// One paging query over rows 1 to 5, which overlay rows to give it, and the ids the list must
// yield.
struct PagingCase {
    const char* query;
    std::set<std::string> overlays;  // ids of rows 1..5 that carry an overlay
    Ids expected;
};

// Worked example for "start=3&end=5" with overlays on 2 and 4: each overlay row is inserted at the
// front in list order, so 2 then 4 gives 4,2; the page then adds the rows at indexes 3 and 4, ids
// 4 and 5. A page is used only when 0 <= start < end <= row count and both are given; the first
// value of a repeated key wins and leading digits are read.
TEST_F(CacheReaderTest, PagingPutsOverlaysInFrontAndLimitNeverDropsThem) {
    const PagingCase cases[] = {
        // A page: rows with an overlay lead it, each put at the very front.
        {"start=0&end=2", {"4"}, {"4", "1", "2"}},
        {"start=0&end=2", {"1"}, {"1", "1", "2"}},
        {"start=3&end=5", {"2", "4"}, {"4", "2", "4", "5"}},
        {"start=0&end=5", {"3"}, {"3", "1", "2", "3", "4", "5"}},
        {"start=2abc&end=4.9", {}, {"3", "4"}},
        {"start=1&end=3&start=0&end=9", {}, {"2", "3"}},
        // Out of range: the whole list, nothing put in front.
        {"start=3&end=2", {"4"}, {"1", "2", "3", "4", "5"}},
        {"start=2&end=2", {"4"}, {"1", "2", "3", "4", "5"}},
        {"start=-1&end=2", {"4"}, {"1", "2", "3", "4", "5"}},
        {"start=0&end=6", {"4"}, {"1", "2", "3", "4", "5"}},
        {"start=0", {"4"}, {"1", "2", "3", "4", "5"}},
        {"end=2", {"4"}, {"1", "2", "3", "4", "5"}},
        // The limit caps synced rows only, counting every row already added.
        {"limit=2", {"5"}, {"1", "2", "5"}},
        {"limit=2", {"1"}, {"1", "2"}},
        {"limit=2", {"2", "4"}, {"1", "2", "4"}},
        {"limit=0", {"3"}, {"3"}},
        {"limit=0", {}, {}},
        {"limit=-1", {}, {"1", "2", "3", "4", "5"}},
        {"limit=abc", {"5"}, {"5"}},
        {"limit=9", {}, {"1", "2", "3", "4", "5"}},
        // Both: the page first, then the limit over it.
        {"start=1&end=3&limit=1", {"5"}, {"5"}},
        {"start=1&end=4&limit=2", {}, {"2", "3"}},
        // Sorted before it is paged.
        {"sort=-n&start=0&end=2", {}, {"5", "4"}},
        {"sort=-n&limit=1", {"1"}, {"5", "1"}},
    };
    // A fresh table per case keeps rows of one case out of the next.
    int table = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::string name = "page" + std::to_string(table++);
        std::vector<RowSpec> rows;
        for (const char* id : {"1", "2", "3", "4", "5"}) {
            rows.push_back({id, formRow(id)});
            // The third RowSpec field is the overlay; its presence is what puts a row in front of
            // a page and exempts it from the limit.
            if (c.overlays.count(id)) rows.back().overlay = R"({"edited":true})";
            // An archived row with an overlay is filtered out before paging:
            // it is never put in front.
            if (std::string(id) == "2") rows.push_back({"9", formRow("9", true), "{}"});
        }
        storeTable("form-" + name, kCacheKindFormTable, rows);
        // Limit example, "limit=2" with overlays on 2 and 4: row 1 counts 1, overlay row 2 counts
        // 2, rows 3 and 5 are dropped as the cap is reached, and overlay row 4 is kept regardless.
        // "limit=abc" reads as 0 and "limit=-1" as no limit.
        EXPECT_EQ(listedIds("/api/form/" + name + "?" + c.query), c.expected);
    }
}

// Request filters and sorts apply to form lists.
TEST_F(CacheReaderTest, ListsAreFilteredAndSortedByTheRequest) {
    storeTable("form-patient", kCacheKindFormTable,
               {{"1", R"({"id":"1","last":"Smyth","age":30,"archived":0,"deleted":0})"},
                {"2", R"({"id":"2","last":"GOLDSMITH","age":null,"archived":0,"deleted":0})"},
                {"3", R"({"id":"3","last":"Smith","age":20,"archived":0,"deleted":0})"}});
    // Row 2's null age sorts last whether the order is ascending or descending with "-".
    EXPECT_EQ(listedIds("/api/form/patient?sort=age"), Ids({"3", "1", "2"}));
    EXPECT_EQ(listedIds("/api/form/patient?sort=-age"), Ids({"1", "3", "2"}));
    // A "*" pattern matches across case: GOLDSMITH and Smith match *smi*, Smyth does not.
    EXPECT_EQ(listedIds("/api/form/patient?filter=last:*smi*&sort=last"), Ids({"2", "3"}));
}

// Prefill lists read the prefill-kind table of the same name and match query parameters against
// each row's "args" pairs.
TEST_F(CacheReaderTest, PrefillReadsUseTheirOwnTableAndThePrefillRule) {
    storeTable("form-vitals", kCacheKindPrefill,
               {{"patient_id-12", R"({"id":"a","args":[["patient_id",12],["form","v"]]})"},
                {"patient_id-13", R"({"id":"b","args":[["patient_id","13"]]})"},
                {"x", R"({"id":"c","args":[["archived","true"]]})"},
                {"y", R"({"id":"d"})"}});
    // A form table with the same name is stored too, to show that the two kinds stay apart.
    storeTable("form-vitals", kCacheKindFormTable, {{"1", formRow("1")}});

    // "archived" and "deleted" are forced for prefill reads too; under the
    // prefill rule only a pair of that name can fail them.
    EXPECT_EQ(listedIds("/api/form/vitals/prefill"), Ids({"a", "b", "d"}));
    // The number 12 in row a matches the parameter text "12"; row d has no args, so no patient_id
    // pair can fail it, while row b's "13" does.
    EXPECT_EQ(listedIds("/api/form/vitals/prefill?patient_id=12"), Ids({"a", "d"}));
    EXPECT_EQ(listedIds("/api/form/vitals"), Ids({"1"}));
}

// Medication lists are ordered by auto_name by byte value and skip the forced archived and deleted
// filter.
TEST_F(CacheReaderTest, MedicationListsByAutoNameIgnoringFilterAndSort) {
    storeTable("form-medication", kCacheKindFormTable,
               {{"1", R"({"id":"1","archived":1})", std::nullopt, "aspirin"},
                {"2", R"({"id":"2"})", std::nullopt, "Aspirin C"},
                {"3", R"({"id":"3","deleted":true})", std::nullopt, "asparaginase"},
                {"4", R"({"id":"4"})", std::nullopt, "ibuprofen"},
                {"5", R"({"id":"5"})", std::nullopt, "caf\xC3\xA9"},
                {"6", R"({"id":"6"})", std::nullopt, "xasp"}});

    // Rows 1 and 3 are archived and deleted yet listed; "Aspirin C" misses the case-sensitive
    // pattern, and asparaginase sorts before aspirin.
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:asp*"), Ids({"3", "1"}));
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:*asp*&sort=-id"),
              Ids({"3", "1", "6"}));
    // Without a wildcard the pattern must match the whole name, so "asp" lists nothing.
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:asp"), Ids({}));
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:caf?"), Ids({"5"}));
    // "?" stands for exactly one character: it matches the leading "a" of aspirin, but "Aspirin C"
    // has extra characters.
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:?spirin"), Ids({"1"}));
    // Both the id filter and the sort are ignored; uppercase "Aspirin C" comes first because
    // ordering is by byte value.
    EXPECT_EQ(listedIds("/api/form/medication?filter=id:4&sort=-id"),
              Ids({"2", "3", "1", "5", "4", "6"}));
    // Paging and the limit still apply.
    EXPECT_EQ(listedIds("/api/form/medication?start=1&end=3"), Ids({"3", "1"}));
    EXPECT_EQ(listedIds("/api/form/medication?limit=1"), Ids({"2"}));
}

// One list-age case: row ages in seconds, the query, and whether the read must report the list as
// old.
struct ListAgeCase {
    const char* name;
    std::vector<std::chrono::seconds> ages;  // of rows 1, 2, ...
    const char* query;
    bool old;
};

// Ages are counted in whole hours and must exceed 24: 89999s is 24 hours and still fresh, while
// 90000s is 25 and old. The rows that count are those left after filtering and paging but before
// the limit, so a row the limit drops still makes the list old.
TEST_F(CacheReaderTest, ListIsOldWhenItsOldestListedRowIsOverADay) {
    const ListAgeCase cases[] = {
        {"fresh", {0s, 3600s}, "", false},
        {"24 whole hours", {0s, 89999s}, "", false},
        {"25 whole hours", {0s, 90000s}, "", true},
        {"left out by the limit", {0s, 90000s}, "limit=1", true},
        {"outside the page", {0s, 90000s}, "start=0&end=1", false},
        {"filtered out", {0s, 90000s}, "filter=n:1", false},
        {"empty list", {}, "", false},
        {"written in the future", {-90000s * 10}, "", false},
    };
    int table = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "age" + std::to_string(table++);
        std::vector<RowSpec> rows;
        for (size_t i = 0; i < c.ages.size(); ++i) {
            const std::string id = std::to_string(i + 1);
            // The fields are id, content, overlay, auto_name and age.
            rows.push_back({id, formRow(id), std::nullopt, "", c.ages[i]});
        }
        storeTable("form-" + name, kCacheKindFormTable, rows);
        // Starting the flag at the opposite of the expected value proves that the read writes it
        // on every path.
        bool wasOld = !c.old;  // set first, whatever it held
        ASSERT_TRUE(read("/api/form/" + name + "?" + c.query, &wasOld));
        EXPECT_EQ(wasOld, c.old);
        // Without the flag the read is the same.
        EXPECT_EQ(read("/api/form/" + name + "?" + c.query),
                  read("/api/form/" + name + "?" + c.query, &wasOld));
    }

    // A read by id never marks old.
    storeTable("form-byid", kCacheKindFormTable, {{"1", formRow("1"), std::nullopt, "", 900000s}});
    bool wasOld = true;
    ASSERT_TRUE(read("/api/form/byid/1", &wasOld));
    EXPECT_FALSE(wasOld);
}

// Plain responses match only on the exact URL text, and their age is measured against the clock at
// read time.
TEST_F(CacheReaderTest, OtherResponsesMatchTheExactURLAndAgeByTheClock) {
    // 89999s and 90000s straddle the limit: 24 whole hours is fresh, while 25 is old.
    storeResponse("/api/patients?page=1", "page one", 89999s);
    storeResponse("/api/patients?page=2", "page two", 90000s);
    storeResponse("/api/empty", "", 90000s);

    bool wasOld = true;
    EXPECT_EQ(read("/api/patients?page=1", &wasOld), "page one");
    EXPECT_FALSE(wasOld);
    EXPECT_EQ(read("/api/patients?page=2", &wasOld), "page two");
    EXPECT_TRUE(wasOld);

    // The clock moves: one second later page one is old too.
    clock_->advance(1s);
    EXPECT_EQ(read("/api/patients?page=1", &wasOld), "page one");
    EXPECT_TRUE(wasOld);

    // Nothing matches but the exact text; a miss leaves the flag false.
    for (const char* target : {"/api/patients", "/api/patients?page=", "/API/patients?page=1",
                               "/api/patients?page=1&x=1", "/api/Patients?page=1"}) {
        SCOPED_TRACE(target);
        wasOld = true;
        EXPECT_EQ(read(target, &wasOld), std::nullopt);
        EXPECT_FALSE(wasOld);
    }
    // A response whose text is empty is a cached response like any other.
    wasOld = false;
    EXPECT_EQ(read("/api/empty", &wasOld), "");
    EXPECT_TRUE(wasOld);
}

// Medication rows whose auto_name is none are kept apart from rows whose name is the empty text.
TEST_F(CacheReaderTest, MedicationPatternsNeverMatchRowsWithoutAName) {
    storeTable("form-medication", kCacheKindFormTable,
               {{"1", R"({"id":"1"})", std::nullopt, "aspirin"},
                {"2", R"({"id":"2"})", std::nullopt, std::nullopt},
                {"3", R"({"id":"3"})", std::nullopt, ""}});

    // Without a pattern every row is listed, a row without a name first.
    EXPECT_EQ(listedIds("/api/form/medication"), Ids({"2", "3", "1"}));
    // An empty name is a name; no name matches no pattern, not even "*".
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:*"), Ids({"3", "1"}));
    // "?*" needs at least one character, so the empty name fails it, and an empty pattern matches
    // only the empty name.
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:?*"), Ids({"1"}));
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:"), Ids({"3"}));
}

// The stored format before a row's id and auto_name could be none: NOT NULL
// columns holding '' for none.
constexpr const char* kStoreWithoutNone = R"sql(
CREATE TABLE cached_url (
    pk INTEGER PRIMARY KEY AUTOINCREMENT, tablename TEXT NOT NULL DEFAULT '',
    path TEXT NOT NULL DEFAULT '', content TEXT NOT NULL DEFAULT '', lastCalled REAL,
    type INTEGER NOT NULL DEFAULT 0);
CREATE INDEX cached_url_tablename_type ON cached_url (tablename, type);
CREATE TABLE cached_object (
    pk INTEGER PRIMARY KEY AUTOINCREMENT,
    cached_url INTEGER NOT NULL REFERENCES cached_url (pk) ON DELETE CASCADE,
    id TEXT NOT NULL DEFAULT '', auto_name TEXT NOT NULL DEFAULT '',
    content TEXT NOT NULL DEFAULT '', unsyncedContent TEXT, lastUpdated REAL,
    medication INTEGER NOT NULL DEFAULT 0);
CREATE INDEX cached_object_url_id ON cached_object (cached_url, id);
CREATE INDEX cached_object_id ON cached_object (id);
INSERT INTO cached_url (pk, tablename, path, content, type) VALUES
    (1, 'form-medication', 'api/form/medication', '[]', 1),
    (2, 'form-vitals', 'api/form/vitals', '[]', 4);
INSERT INTO cached_object (pk, cached_url, id, auto_name, content, unsyncedContent) VALUES
    (5, 1, '', 'aspirin', '{"id":"5"}', NULL),
    (6, 1, '6', '', '{"id":"6"}', '{"x":1}'),
    (7, 2, '', '', '{"args":[]}', NULL);
UPDATE sqlite_sequence SET seq = 40 WHERE name = 'cached_object';
)sql";

// The old-format store is written by hand, then opened through Store, which turns empty ids and
// names into none.
TEST_F(CacheReaderTest, EmptyIdsAndNamesOfAnOlderStoreBecomeNone) {
    // Tearing down the stack and removing its files ensures the store opened below is the one
    // written here.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    test::removeDefaultStoreFiles();
    {
        // Opening with the configured passphrase lets Store open the file afterwards; the inner
        // scope closes this connection before setup.
        Db db(Store::defaultStorePath().string(), Config::shared().string("store_passphrase"));
        db.exec(kStoreWithoutNone);
    }
    // Setup converts the old format: the medication rows' empty id and empty auto_name become
    // none.
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_TRUE(store());

    auto rowsOf = [&](std::int64_t table) {
        return store()->read([&](Db& db) { return CachedObject::fetchForURL(db, table); });
    };
    const auto medication = rowsOf(1);
    ASSERT_EQ(medication.size(), 2u);
    // The row keeps its old row number, 5, after conversion.
    EXPECT_EQ(medication[0].rowid, 5);
    EXPECT_EQ(medication[0].id, std::nullopt);
    EXPECT_EQ(medication[0].auto_name, "aspirin");
    EXPECT_EQ(medication[1].id, "6");
    EXPECT_EQ(medication[1].auto_name, std::nullopt);
    EXPECT_EQ(medication[1].unsyncedContent, R"({"x":1})");
    // The key of a prefill row without "args" is the empty text, and stays.
    const auto prefill = rowsOf(2);
    ASSERT_EQ(prefill.size(), 1u);
    // Prefill rows keep "" as their key, because a key made from no args is the empty text, not
    // none.
    EXPECT_EQ(prefill[0].id, "");
    EXPECT_EQ(prefill[0].auto_name, std::nullopt);

    // Only row 5 still has a name after conversion, so only it matches "*".
    EXPECT_EQ(listedIds("/api/form/medication?filter=auto_name:*"), Ids({"5"}));
    // Row numbers are never reused: the next row comes after the old sequence.
    std::optional<Error> error;
    ASSERT_TRUE(store()->blockingSave(
        [](Db& db) {
            CachedObject row;
            row.cachedURL = 1;
            row.content = "{}";
            CachedObject::save(db, row);
            EXPECT_EQ(row.rowid, 41);
        },
        &error));
    // A second opening finds nothing to change.
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    Store::setupEncryptedAutoMigratingCoreDataStack();
    ASSERT_TRUE(store());
    EXPECT_EQ(rowsOf(1).size(), 3u);
}

// Filters compare numbers by their plain decimal text, not by the JSON spelling of the stored
// value.
TEST_F(CacheReaderTest, NumbersAreMatchedAsPlainDecimalText) {
    storeTable(
        "form-patient", kCacheKindFormTable,
        {{"1", R"({"id":1e20,"archived":false,"deleted":-0.0})"},
         {"2", R"({"id":100000000000000016384,"archived":0.0,"deleted":false})"},
         {"3", R"({"id":12345678901234567890,"archived":false,"deleted":false,"dose":1e-7})"},
         {"4", R"({"id":1.0,"archived":false,"deleted":false,"dose":2.5E+2})"}});
    // The "id" entries of the listed rows as JSON texts.
    const auto listed = [&](const std::string& query) {
        const auto text = read("/api/form/patient" + query);
        std::vector<std::string> ids;
        if (!text) return ids;
        for (const auto& row : Json::parse(*text)) ids.push_back(row["id"].dump());
        return ids;
    };
    // 1e20 reads as 100000000000000000000 and matches that filter, not "1e+20"; row 2's literal
    // rounds to the next double and still matches its own decimal; 1.0 matches "1"; 1e-7 matches
    // 0.0000001; and 2.5E+2 matches 250.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        // -0.0 and 0.0 read as "0": every row passes the forced filter.
        {"", {"1e+20", "1.0000000000000002e+20", "12345678901234567890", "1.0"}},
        {"?filter=id:100000000000000000000", {"1e+20"}},
        {"?filter=id:100000000000000016384", {"1.0000000000000002e+20"}},
        {"?filter=id:12345678901234567890", {"12345678901234567890"}},
        {"?filter=id:1e+20", {}},
        {"?filter=id:1", {"1.0"}},
        {"?filter=dose:0.0000001", {"12345678901234567890"}},
        {"?filter=dose:250", {"1.0"}},
    };
    for (const auto& [query, expected] : cases) {
        SCOPED_TRACE(query);
        EXPECT_EQ(listed(query), expected);
    }
}

// ---- replies pinned byte for byte
//
// A table of mixed rows read with filters, patterns, sorts over mixed
// values, pages, limits and overlays, plus a prefill and a medication table:
// every reply must stay exactly as it was pinned in
// tests/data/cache_reader_replies.json (target -> reply text, or null).

std::vector<RowSpec> pinnedPatientRows() {
    // Values for one key vary in type across rows, and some rows carry repeated keys, escapes, odd
    // whitespace, an overlay that is no JSON, or content that is not an object, so sorts and
    // filters meet mixed data. The pinned file alone defines each reply.
    return {
        {"1",
         R"({"id":1,"name":"Smith","age":30,"dob":"01/02/2017","score":1.5,"archived":false,"deleted":false})"},
        {"2",
         R"({"id":2,"name":"goldsmith","age":"9","dob":"12/31/2016","score":null,"archived":0,"deleted":null})",
         R"({"id":"2","name":"Gold \"G\"","note":"a\/b"})", std::nullopt, 3600s},
        {"3",
         R"({"id":"3","name":"Smyth","age":10,"dob":"02/30/2017","archived":"0","deleted":"0","tags":["a","b"]})"},
        {"4",
         R"({"id":4,"name":"\u00c9mile","age":12345678901234567890,"dob":"bob","score":1e20,"archived":false,"deleted":false,"extra":{"k":[1,2.50,"x\/y"]}})"},
        {"5",
         R"({"id":5,"name":"ann","age":true,"dob":"03/04/2015","archived":false,"deleted":false,"unsynced_data":"old","name":"Ann"})",
         R"({"id":"5","x":1})"},
        {"6",
         "{\n  \"id\": 6,\n  \"name\": \"Bo\",\n  \"age\": -1,\n  \"archived\": false,\n  "
         "\"deleted\": false\n}",
         "not json \xFF"},
        {"7", R"({"id":7,"name":"Lee","age":2.0,"archived":true,"deleted":false})", "{}"},
        {"8", "not json", R"({"id":"8"})"},
        {"9", "[1,2]"},
        {"10",
         R"({"id":10,"name":"zed","age":[3],"dob":"12/31/2016","archived":false,"deleted":false,"score":-0.0,"ctl":"a\u0001b"})"},
        {"11",
         R"({"id":11,"name":"Smith","age":30,"dob":"01/02/2017","archived":false,"deleted":false})"},
        {"12", R"({"id":12,"age":"abc","archived":false,"deleted":false,"name":null})"},
        {"13",
         R"({"id":13,"name":"x","archived":false,"deleted":false,"age":1E2,"n":123456789012345678901234})",
         R"({"id":"13"})"},
        {"14",
         R"({ "id" : 14 , "name":"emoji \ud83d\ude00","age":0.1,"archived":false,"deleted":false,"dob":"01/02/2017"} )"},
        {"15",
         R"({"id":15,"name":"smith","age":"30 years","archived":0,"deleted":0,"dob":"1/2/2017"})"},
    };
}

// Prefill rows whose args include numbers, booleans, a non-array value and forced-flag pairs.
std::vector<RowSpec> pinnedPrefillRows() {
    return {
        {"patient_id-12:form-v",
         R"({"id":"a","args":[["patient_id",12],["form","v"]],"when":"01/02/2017"})"},
        {"patient_id-13",
         R"({"id":"b","args":[["patient_id","13"],["flag",true]],"when":"12/31/2016"})",
         R"({"edit":1})"},
        {"x", R"({"id":"c","args":[["archived","true"]]})"},
        {"y", R"({"id":"d","args":"none"})"},
        {"z", R"({"id":"e","args":[["patient_id",12.0],["deleted",0]]})"},
    };
}

// Medication rows including an archived row, a deleted row, content that is no JSON, and rows with
// overlays.
std::vector<RowSpec> pinnedMedicationRows() {
    return {
        {"1", R"({"id":1,"archived":1})", std::nullopt, "aspirin"},
        {"2", R"({"id":2})", R"({"dose":"2 mg"})", "Aspirin C"},
        {"3", R"({"id":3,"deleted":true})", std::nullopt, "asparaginase"},
        {"4", "not json", std::nullopt, "ibuprofen"},
        {"5", R"({"id":5})", std::nullopt, "caf\xC3\xA9"},
        {"6", R"({"id":6})", "{}", "xasp"},
    };
}

// Each target must have a matching key in the pinned file; the test also checks that the counts
// agree.
const char* const kPinnedTargets[] = {
    "/api/form/patient",
    "/api/form/patient?sort=age",
    "/api/form/patient?sort=-age",
    "/api/form/patient?sort=dob&sort=-name",
    "/api/form/patient?sort=name&sort=age",
    "/api/form/patient?sort=-name&sort=-dob",
    "/api/form/patient?sort=score",
    "/api/form/patient?sort=-score&sort=id",
    "/api/form/patient?sort=tags&sort=-id",
    "/api/form/patient?sort=extra&sort=age",
    "/api/form/patient?sort=auto_name",
    "/api/form/patient?sort=-auto_name",
    "/api/form/patient?sort=n&sort=ctl",
    "/api/form/patient?filter=name:*smi*&sort=name",
    "/api/form/patient?filter=name:*SMI*&filter=age:nothing",
    "/api/form/patient?filter=age:nothing&filter=name:*smi*",
    "/api/form/patient?filter=name:Smith",
    "/api/form/patient?filter=age:30&filter=dob:01/02/2017",
    "/api/form/patient?filter=age:true",
    "/api/form/patient?filter=age:1.5",
    "/api/form/patient?filter=age:0.1",
    "/api/form/patient?filter=age:-1",
    "/api/form/patient?filter=name:*mile*",
    "/api/form/patient?filter=name:*emoji*",
    "/api/form/patient?filter=id:3",
    "/api/form/patient?filter=id:4",
    "/api/form/patient?filter=tags:*a*",
    "/api/form/patient?filter=name:*(*",
    "/api/form/patient?filter=unsynced_data:old",
    "/api/form/patient?filter=archived:1&filter=deleted:true",
    "/api/form/patient?start=1&end=4",
    "/api/form/patient?start=0&end=3&sort=-age",
    "/api/form/patient?start=4&end=12&sort=name",
    "/api/form/patient?start=0&end=99",
    "/api/form/patient?limit=2",
    "/api/form/patient?limit=0",
    "/api/form/patient?limit=1&sort=name",
    "/api/form/patient?start=2&end=6&limit=2&sort=dob",
    "/api/form/patient?start=1&end=3&limit=1&filter=name:*s*",
    "/api/form/patient/2",
    "/api/form/patient/5",
    "/api/form/patient/6",
    "/api/form/patient/8",
    "/api/form/patient/9",
    "/api/form/patient/99",
    "/api/form/vitals/prefill",
    "/api/form/vitals/prefill?patient_id=12",
    "/api/form/vitals/prefill?filter=patient_id:12&filter=flag:1",
    "/api/form/vitals/prefill?filter=flag:true",
    "/api/form/vitals/prefill?sort=-when&sort=id",
    "/api/form/vitals/prefill?start=0&end=2&limit=1",
    "/api/form/vitals/prefill/patient_id-13",
    "/api/form/medication",
    "/api/form/medication?filter=auto_name:asp*",
    "/api/form/medication?filter=auto_name:*asp*&sort=-id&filter=archived:1",
    "/api/form/medication?filter=auto_name:caf?",
    "/api/form/medication?filter=auto_name:*&start=1&end=3",
    "/api/form/medication?limit=1",
    "/api/form/missing",
};

TEST_F(CacheReaderTest, RepliesStayAsPinned) {
    storeTable("form-patient", kCacheKindFormTable, pinnedPatientRows());
    storeTable("form-vitals", kCacheKindPrefill, pinnedPrefillRows());
    storeTable("form-medication", kCacheKindFormTable, pinnedMedicationRows());

    // Parsing with exceptions off yields a discarded value for an unreadable file, which the
    // is_object check then reports.
    const Json pinned =
        Json::parse(test::readFile(std::string(TOLVA_TEST_DATA_DIR) + "/cache_reader_replies.json"),
                    nullptr, false);
    ASSERT_TRUE(pinned.is_object()) << "tests/data/cache_reader_replies.json is unreadable";
    // Adding or removing a target therefore needs the pinned file updated to match.
    ASSERT_EQ(pinned.size(), std::size(kPinnedTargets));
    for (const char* target : kPinnedTargets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(pinned.contains(target));
        const Json& expected = pinned[target];
        const auto reply = read(target);
        // A null pinned entry means the read must yield no reply.
        if (expected.is_null()) {
            EXPECT_EQ(reply, std::nullopt);
        } else {
            EXPECT_EQ(reply, expected.get<std::string>());
        }
    }
}

// Once the store stack is torn down, every kind of read yields nothing and clears the flag.
TEST(CacheReaderWithoutStore, NothingIsServedWithoutAStore) {
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    // Built without the fixture and without a clock.
    CacheReader reader;
    bool wasOld = true;
    for (const char* target : {"/api/form/patient", "/api/form/patient/1", "/api/status"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(
            reader.checkForCachedLocalURL(*Url::parse(std::string(kOrigin) + target), &wasOld),
            std::nullopt);
        // The flag was set to true first, so this proves a read that finds no store still writes
        // false.
        EXPECT_FALSE(wasOld);
    }
}

}  // namespace
}  // namespace tolva
