// The medication table built from the bundle's list, on the real encrypted
// store, read back through the real local server as the web application
// reads it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <plist/plist.h>
#include <spdlog/sinks/base_sink.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/MedicationTable.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "support/MainLoop.h"
#include "support/StoreFixture.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::runMainLoopUntil;

// Keeps the warnings written through the logging framework while it is added.
class WarningLog : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy taken under the sink's mutex, so callers can iterate while the logger may
    // still be adding lines from other threads.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines that contain `part`.
    std::vector<std::string> containing(const std::string& part) {
        std::vector<std::string> found;
        // Searches that copy, so the lock is not held during the search.
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        // Only warnings are kept; the counts the tests compare, such as the five in the
        // skipped-elements test, are counts of warnings alone.
        if (msg.level == spdlog::level::warn) {
            // The payload is the message text without level or time, taken by pointer and size
            // since it need not end in a NUL.
            lines_.emplace_back(msg.payload.data(), msg.payload.size());
        }
    }
    // Nothing is buffered, so flushing has nothing to do.
    void flush_() override {}

  private:
    // base_sink takes mutex_ before calling sink_it_, which is why the append above takes no lock
    // of its own.
    std::vector<std::string> lines_;  // GUARDED_BY(mutex_)
};

// What one run of the completion handed back; `calls` counts its runs so that a second call can be
// caught.
struct Report {
    int calls = 0;
    bool success = false;
    std::optional<Error> error;
    bool onMainThread = false;
};

Json parse(const std::string& text) { return Json::parse(text, nullptr, false); }

std::string xmlList(const std::string& elements) {
    // Wraps `elements` in an XML property list whose top object is an array, the form the
    // medication list must take.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><array>)" +
           elements + "</array></plist>\n";
}

// The binary form of an XML property list, written by the library itself.
std::string binaryOf(const std::string& xml) {
    plist_t root = nullptr;
    // The length is passed as 32 bits, as the library's call takes it; root stays null when the
    // XML does not parse.
    plist_from_memory(xml.data(), static_cast<std::uint32_t>(xml.size()), &root);
    EXPECT_NE(root, nullptr) << "the test's own XML list does not parse";
    // An empty result then makes the calling test fail on its own later checks.
    if (!root) return {};
    char* bytes = nullptr;
    std::uint32_t length = 0;
    // The library allocates the binary bytes; they are copied into the string before being freed
    // with the matching call, and the tree is freed after.
    plist_to_bin(root, &bytes, &length);
    std::string binary(bytes, length);
    plist_to_bin_free(bytes);
    plist_free(root);
    return binary;
}

// `value` as `width` big-endian bytes.
std::string bigEndianBytes(std::uint64_t value, std::size_t width) {
    std::string bytes;
    // Counts i down from width - 1 to 0 and takes the byte at each shift, most significant first:
    // 0x0102 at width 4 gives 00 00 01 02.
    for (std::size_t i = width; i-- > 0;) bytes += static_cast<char>(value >> (8 * i));
    return bytes;
}

// A binary list made by hand: `objects` are the objects' encoded bytes (the
// first the top one, references in them `refSize` bytes wide), followed by
// an offset table of `offsetSize`-byte entries and the trailer.
std::string binaryList(const std::vector<std::string>& objects, std::size_t refSize = 1,
                       std::size_t offsetSize = 4) {
    // Every binary list starts with these eight bytes, so the first object sits at offset 8.
    std::string bytes = "bplist00";
    std::vector<std::size_t> offsets;
    for (const auto& object : objects) {
        // Each object's offset is its start counted from the file's first byte, recorded before
        // the object is appended.
        offsets.push_back(bytes.size());
        bytes += object;
    }
    // The offset table starts right after the last object; its position goes into the trailer.
    const std::size_t table = bytes.size();
    for (auto offset : offsets) bytes += bigEndianBytes(offset, offsetSize);
    // The trailer is 32 bytes: six zero bytes, the offset width, the reference width, then the
    // object count, the top object's index (always 0 here) and the table's position, 8 bytes each;
    // the structure test patches fields at these positions.
    bytes += std::string(6, '\0');
    bytes += static_cast<char>(offsetSize);
    bytes += static_cast<char>(refSize);
    bytes += bigEndianBytes(objects.size(), 8);
    bytes += bigEndianBytes(0, 8);  // the top object
    bytes += bigEndianBytes(table, 8);
    return bytes;
}

// An ASCII text object of fewer than 15 bytes.
std::string asciiObject(std::string_view text) {
    // The length goes in the marker's low four bits: "id" gives 0x52 followed by its two bytes.
    return static_cast<char>(0x50 | text.size()) + std::string(text);
}

void writeFile(const fs::path& file, const std::string& bytes) {
    // Truncates, so a shorter list never keeps the tail of a longer one written earlier in the
    // same test.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // An ASSERT in this helper ends only the helper; the calling test goes on and fails on its
    // later checks.
    ASSERT_TRUE(out.good()) << file;
}

class MedicationTableTest : public test::StoreFixture {
  protected:
    void SetUp() override {
        // The store fixture comes up first; the warning sink is added next, so warnings from
        // reading and generating are caught from the start.
        StoreFixture::SetUp();
        logging::addSink(log_);
        const char* home = getenv("HOME");
        ASSERT_NE(home, nullptr);
        // The list folder lives under HOME and is emptied, so each test starts with no
        // meds_list.plist.
        bundle_ = fs::path(home) / "bundle";
        fs::remove_all(bundle_);
        fs::create_directories(bundle_);
        // The prior value of TOLVA_BUNDLE_DIR is saved so TearDown can put it back rather than
        // leave this test's folder set for later tests.
        if (const char* previous = getenv("TOLVA_BUNDLE_DIR")) previousBundle_ = previous;
        // Points TOLVA_BUNDLE_DIR at the folder the tests write meds_list.plist into.
        setenv("TOLVA_BUNDLE_DIR", bundle_.c_str(), 1);
        server_ = std::make_unique<TolvaServer>(0);
        server_->startServer();
        ASSERT_TRUE(server_->serverStarted());
        // The client connects to whatever port the started server reports.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    void TearDown() override {
        // Teardown runs in reverse: the client goes before the server, and both before the store
        // fixture is taken down beneath them.
        client_.reset();
        server_.reset();
        if (previousBundle_) {
            setenv("TOLVA_BUNDLE_DIR", previousBundle_->c_str(), 1);
        } else {
            unsetenv("TOLVA_BUNDLE_DIR");
        }
        // Removed so that later tests do not log into this fixture's sink.
        logging::removeSink(log_);
        StoreFixture::TearDown();
    }

    fs::path listFile() const { return bundle_ / "meds_list.plist"; }
    void writeList(const std::string& bytes) { writeFile(listFile(), bytes); }
    // The list that ships in the source tree's bundle.
    static fs::path shippedList() {
        return fs::path(TOLVA_SOURCE_RESOURCES_DIR) / "meds_list.plist";
    }
    void useShippedList() {
        // Overwrites any list a test wrote before.
        fs::copy_file(shippedList(), listFile(), fs::copy_options::overwrite_existing);
    }

    // Runs the generation and waits for its completion. The report is
    // shared with the completion, which may outlive a failed wait.
    Report generate() {
        auto report = std::make_shared<Report>();
        // The completion records its arguments and whether it ran on the main thread; the report
        // is read only after the main loop has run it.
        generateMedicationTable([report](bool success, std::optional<Error> error) {
            ++report->calls;
            report->success = success;
            report->error = std::move(error);
            report->onMainThread = Dispatch::isMainThread();
        });
        // The main loop must be run here, since the completion is delivered there.
        EXPECT_TRUE(runMainLoopUntil([&] { return report->calls > 0; }));
        // Gives a second, wrong call of the completion time to show up.
        test::runMainLoopFor(0.05);
        // Exactly one call: a completion run twice would have shown during the 0.05-second wait.
        EXPECT_EQ(report->calls, 1);
        EXPECT_TRUE(report->onMainThread);
        return *report;
    }

    std::vector<CachedURL> tables() {
        // Fetches the form-table entries named "form-medication" inside a read on the store.
        return store()->read([&](Db& db) {
            return CachedURL::fetchByTablename(db, "form-medication", kCacheKindFormTable);
        });
    }

    std::vector<CachedObject> rows() {
        const auto found = tables();
        // With none or several tables the failure is recorded and no rows are returned, so
        // callers' size checks fail too instead of indexing out of range.
        if (found.size() != 1) {
            ADD_FAILURE() << found.size() << " medication tables";
            return {};
        }
        // Rows come from the one table's rowid, in the order the store keeps them.
        return store()->read([&](Db& db) { return CachedObject::fetchForURL(db, found[0].rowid); });
    }

    std::vector<std::optional<std::string>> storedIds() {
        std::vector<std::optional<std::string>> ids;
        // The id of each row in stored order, which is how the tests see that runs append.
        for (const auto& row : rows()) ids.push_back(row.id);
        return ids;
    }

    // GET `target` from the local server: status and body parsed as JSON.
    Json get(const std::string& target, int expectedStatus = 200) {
        auto result = client_->Get(target);
        // A missing reply gives null JSON after the failure, so later checks fail instead of
        // reading a null result.
        EXPECT_TRUE(result) << target;
        if (!result) return Json();
        EXPECT_EQ(result->status, expectedStatus) << target << ": " << result->body;
        // A 200 must come from the cached table and any other status from the proxy path, as the
        // Velmo-data-source header tells.
        EXPECT_EQ(result->get_header_value("Velmo-data-source"),
                  expectedStatus == 200 ? "cached" : "proxy");
        return parse(result->body);
    }

    // Shared between the logging framework and the fixture, which reads it after each run.
    std::shared_ptr<WarningLog> log_ = std::make_shared<WarningLog>();
    fs::path bundle_;
    std::optional<std::string> previousBundle_;
    std::unique_ptr<TolvaServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

// ---------------------------------------------------------------- the shipped list

TEST_F(MedicationTableTest, ShippedListIsServedByNameThroughTheLocalServer) {
    useShippedList();
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);
    // The shipped list holds at least 24 elements, each an object with an integer id and a text
    // auto_name.
    ASSERT_GE(list->size(), 24u);
    for (const auto& element : *list) {
        ASSERT_TRUE(element.is_object()) << element.dump();
        EXPECT_TRUE(element["id"].is_number_integer()) << element.dump();
        EXPECT_TRUE(element["auto_name"].is_string()) << element.dump();
    }

    const Report report = generate();
    EXPECT_TRUE(report.success);
    EXPECT_FALSE(report.error);
    // The shipped list must raise no warning; front() in the message is evaluated only when the
    // check fails, that is when the lines are not empty.
    EXPECT_TRUE(log_->lines().empty()) << log_->lines().front();

    // The web application searches by the start of a name.
    const Json found = get("/api/form/medication?filter=auto_name:asp*");
    ASSERT_TRUE(found.is_array()) << found.dump();
    ASSERT_FALSE(found.empty());
    // Starts empty, so the first name passes the order check; each later name must not sort before
    // the one before it.
    std::string previous;
    for (const auto& medication : found) {
        const std::string name = medication["auto_name"].get<std::string>();
        EXPECT_EQ(name.rfind("asp", 0), 0u) << name;
        EXPECT_LE(previous, name);
        previous = name;
        // The server adds "unsynced_data" as an empty text to every row; dropping it must give
        // back one of the list's elements unchanged.
        EXPECT_EQ(medication["unsynced_data"], "");
        // The row is the list's element, whole.
        Json element = medication;
        element.erase("unsynced_data");
        bool inList = false;
        for (const auto& listed : *list) inList = inList || listed == element;
        EXPECT_TRUE(inList) << element.dump();
    }

    // Every medication is listed, and each can be read by its id.
    const Json all = get("/api/form/medication");
    ASSERT_TRUE(all.is_array());
    // Unfiltered, every list element comes back once after one run.
    EXPECT_EQ(all.size(), list->size());
    const Json& first = list->front();
    const Json byId =
        get("/api/form/medication/" + std::to_string(first["id"].get<std::int64_t>()));
    EXPECT_EQ(byId["auto_name"], first["auto_name"]);
    EXPECT_EQ(byId["unsynced_data"], "");
}

TEST_F(MedicationTableTest, TableIsCreatedOnceAndEachRunAppendsAFullSet) {
    useShippedList();
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);

    const Report firstRun = generate();
    EXPECT_TRUE(firstRun.success);
    // One run creates exactly one table, holding the whole list as its content and stamped as
    // called within the last minute.
    ASSERT_EQ(tables().size(), 1u);
    const CachedURL created = tables().front();
    EXPECT_EQ(created.path, "api/form/medication");
    EXPECT_EQ(created.pathType(), kCacheKindFormTable);
    EXPECT_EQ(created.content, JSONStringRepresentation(*list));
    ASSERT_TRUE(created.lastCalled);
    EXPECT_LT(Clock::now() - *created.lastCalled, 60s);
    const auto firstIds = storedIds();

    const Report secondRun = generate();
    EXPECT_TRUE(secondRun.success);
    EXPECT_FALSE(secondRun.error);
    ASSERT_EQ(tables().size(), 1u);
    const CachedURL kept = tables().front();
    // The second run reuses the table: same rowid, content, path and lastCalled, so the table
    // entry is not written again.
    EXPECT_EQ(kept.rowid, created.rowid);
    EXPECT_EQ(kept.content, created.content);
    EXPECT_EQ(kept.path, created.path);
    EXPECT_EQ(kept.lastCalled, created.lastCalled);

    // The same ids again, in list order, after the first set.
    std::vector<std::optional<std::string>> expectedIds;
    for (const auto& element : *list)
        expectedIds.push_back(std::to_string(element["id"].get<std::int64_t>()));
    // After the first run the ids follow the list's order, one row per element.
    EXPECT_EQ(firstIds, expectedIds);
    std::vector<std::optional<std::string>> twice = expectedIds;
    twice.insert(twice.end(), expectedIds.begin(), expectedIds.end());
    // The second run adds a second full set after the first rather than replacing it: a list of 24
    // elements gives 48 rows, the 24 ids twice in list order.
    EXPECT_EQ(storedIds(), twice);

    const auto stored = rows();
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto& row = stored[i];
        // i modulo the list's size maps each row of the second set back onto the element its first
        // set came from.
        const Json& element = (*list)[i % list->size()];
        SCOPED_TRACE(row.content);
        // Generated rows are flagged as medication and carry no unsynced content.
        EXPECT_TRUE(row.medication);
        EXPECT_FALSE(row.unsyncedContent);
        EXPECT_EQ(row.content, JSONStringRepresentation(element));
        EXPECT_EQ(row.auto_name, element["auto_name"].get<std::string>());
        ASSERT_TRUE(row.lastUpdated);
        EXPECT_LT(Clock::now() - *row.lastUpdated, 60s);
    }

    // Both sets are served; a read by id finds the first of them.
    const std::string name = (*list)[0]["auto_name"].get<std::string>();
    std::string pattern;
    // Only spaces are percent-encoded: "a b" becomes "a%20b", and any other character goes into
    // the query as it stands.
    for (char c : name) pattern += c == ' ' ? std::string("%20") : std::string(1, c);
    const Json both = get("/api/form/medication?filter=auto_name:" + pattern);
    ASSERT_TRUE(both.is_array()) << both.dump();
    // Without a trailing star the filter returns just the two copies of the first element, one
    // from each run, and they match.
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], both[1]);
}

TEST_F(MedicationTableTest, RowsAreAddedBesideThoseOfAnExistingTable) {
    // A table that exists before generation, with one row of id 7, last called two days ago.
    storeTable("form-medication", kCacheKindFormTable,
               {{"7", R"({"id":7,"auto_name":"older entry"})", std::nullopt, "older entry"}},
               Clock::now() - 48h);
    const CachedURL before = tables().at(0);
    writeList(xmlList(R"(<dict><key>id</key><integer>1</integer>
        <key>auto_name</key><string>ibuprofen 200 mg tablet</string></dict>)"));

    EXPECT_TRUE(generate().success);
    const CachedURL after = tables().at(0);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.lastCalled, before.lastCalled);
    // The existing row stays first and the list's row follows; the table's content and lastCalled
    // are left as they were even though two days old.
    EXPECT_EQ(storedIds(), (std::vector<std::optional<std::string>>{"7", "1"}));
    const auto stored = rows();
    // The row put in by storeTable is not flagged as medication; only rows from the list are.
    EXPECT_FALSE(stored[0].medication);
    EXPECT_TRUE(stored[1].medication);
}

// ---------------------------------------------------------------- lists that cannot be read

struct UnreadableCase {
    const char* name;
    std::function<void(const fs::path& file)> make;
};

TEST_F(MedicationTableTest, UnreadableListCreatesAnEmptyTableAndLeavesAnExistingOneAlone) {
    // Each case leaves at listFile() something generation cannot read as a list, or nothing at
    // all.
    const UnreadableCase cases[] = {
        {"missing", [](const fs::path&) {}},
        {"empty file", [](const fs::path& file) { writeFile(file, ""); }},
        {"not a property list",
         [](const fs::path& file) { writeFile(file, "id,auto_name\n1,x\n"); }},
        {"cut short",
         [](const fs::path& file) {
             const std::string whole = xmlList("<dict><key>id</key><integer>1</integer></dict>");
             // Drops the last 20 characters, so the closing tags are lost.
             writeFile(file, whole.substr(0, whole.size() - 20));
         }},
        {"root is a dictionary",
         [](const fs::path& file) {
             // A valid property list whose top object is a dictionary, not the array a list needs.
             writeFile(file, R"(<plist version="1.0"><dict><key>id</key><integer>1</integer>)"
                             R"(<key>auto_name</key><string>a</string></dict></plist>)");
         }},
        {"binary, root is a text",
         [](const fs::path& file) {
             writeFile(file, binaryOf(R"(<plist version="1.0"><string>a</string></plist>)"));
         }},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }},
        {"a number beyond 64 bits",
         [](const fs::path& file) {
             // One integer outside 64 bits refuses the whole list, not only its element.
             writeFile(file, xmlList("<dict><key>id</key><integer>-99999999999999999999999"
                                     "</integer></dict>"));
         }},
        {"too large",
         [](const fs::path& file) {
             // A valid empty list grown by resize_file to one byte past kMaxMedicationListBytes,
             // so the size alone must cause the refusal.
             writeFile(file, xmlList(""));
             fs::resize_file(file, kMaxMedicationListBytes + 1);  // sparse: no disk used
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The error_code form keeps a missing file from throwing, and remove_all also removes the
        // folder the "a folder" case leaves.
        fs::remove_all(listFile(), ec);
        // Empties the store so each case starts with no table.
        ASSERT_TRUE(store()->truncateAll());
        // Warnings are counted by the list's path, and each case must add exactly one.
        const std::size_t warningsBefore = log_->containing(listFile().string()).size();
        c.make(listFile());

        const Report created = generate();
        EXPECT_TRUE(created.success);
        EXPECT_FALSE(created.error);
        ASSERT_EQ(tables().size(), 1u);
        // The table is created with empty content, not an empty array, yet the server answers with
        // an empty array.
        EXPECT_EQ(tables().front().content, "");
        EXPECT_EQ(tables().front().path, "api/form/medication");
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(get("/api/form/medication"), Json::array());
        EXPECT_EQ(log_->containing(listFile().string()).size(), warningsBefore + 1);

        // A second run finds the table and has nothing to add.
        const CachedURL table = tables().front();
        const Report again = generate();
        // A run that finds the table and adds nothing reports no success and no error; an error
        // appears where, as below, there is no store.
        EXPECT_FALSE(again.success);
        EXPECT_FALSE(again.error);
        ASSERT_EQ(tables().size(), 1u);
        // The second run leaves the table's lastCalled untouched.
        EXPECT_EQ(tables().front().lastCalled, table.lastCalled);
        EXPECT_TRUE(rows().empty());
    }
}

TEST_F(MedicationTableTest, MissingListLeavesAFilledTableUnchanged) {
    // A filled table from an hour ago, with no list file in the bundle.
    storeTable("form-medication", kCacheKindFormTable,
               {{"3", R"({"id":3,"auto_name":"aspirin"})", std::nullopt, "aspirin"}},
               Clock::now() - 1h);
    const CachedURL before = tables().at(0);

    const Report report = generate();
    // Nothing is read, so nothing is added: no success, but no error either.
    EXPECT_FALSE(report.success);
    EXPECT_FALSE(report.error);
    const CachedURL after = tables().at(0);
    EXPECT_EQ(after.content, before.content);
    EXPECT_EQ(after.path, before.path);
    EXPECT_EQ(after.lastCalled, before.lastCalled);
    EXPECT_EQ(storedIds(), (std::vector<std::optional<std::string>>{"3"}));
    // The table and its row still serve the search as before.
    const Json served = get("/api/form/medication?filter=auto_name:asp*");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["id"], 3);
}

TEST_F(MedicationTableTest, WithoutAStoreTheCompletionReportsAnError) {
    // The server goes first, since it works on the store that is taken down next.
    server_.reset();
    Store::cleanUpEncryptedAutoMigratingCoreDataStack();
    useShippedList();
    const Report report = generate();
    EXPECT_FALSE(report.success);
    ASSERT_TRUE(report.error);
    // The error carries a message.
    EXPECT_FALSE(report.error->message.empty());
}

// ---------------------------------------------------------------- elements

TEST_F(MedicationTableTest, OnlyTheElementsThatCannotBeRowsAreSkipped) {
    // Elements sit at positions 0 to 9; those at 1 to 5 (a text, no id, an array id, an empty text
    // id, an array) cannot be rows, while a text id, a real id, a missing auto_name and an integer
    // auto_name are kept.
    writeList(xmlList(R"(
        <dict><key>id</key><integer>1</integer><key>auto_name</key><string>first</string></dict>
        <string>not a dictionary</string>
        <dict><key>auto_name</key><string>no id</string></dict>
        <dict><key>id</key><array><integer>2</integer></array><key>auto_name</key><string>list id</string></dict>
        <dict><key>id</key><string></string><key>auto_name</key><string>empty id</string></dict>
        <array><integer>5</integer></array>
        <dict><key>id</key><string>A-7</string><key>auto_name</key><string>text id</string></dict>
        <dict><key>id</key><real>8</real><key>auto_name</key><string>real id</string></dict>
        <dict><key>id</key><integer>9</integer></dict>
        <dict><key>id</key><integer>10</integer><key>auto_name</key><integer>42</integer></dict>
    )"));
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);
    // The list read keeps all ten elements; skipping happens only when rows are made.
    ASSERT_EQ(list->size(), 10u);

    EXPECT_TRUE(generate().success);
    // The table keeps the list whole, bad elements included.
    EXPECT_EQ(tables().at(0).content, JSONStringRepresentation(*list));
    // The real 8 is stored as the id "8", and the elements at positions 8 and 9 keep ids "9" and
    // "10".
    EXPECT_EQ(storedIds(), (std::vector<std::optional<std::string>>{"1", "A-7", "8", "9", "10"}));
    const auto stored = rows();
    EXPECT_EQ(stored[0].auto_name, "first");
    EXPECT_EQ(stored[1].auto_name, "text id");
    // The element without auto_name gets no name, while the integer 42 becomes the text "42".
    EXPECT_EQ(stored[3].auto_name, std::nullopt);
    EXPECT_EQ(stored[4].auto_name, "42");
    for (const auto& row : stored) EXPECT_TRUE(row.medication);

    // One warning for each skipped element, naming its position.
    for (const char* position :
         {"medication 1:", "medication 2:", "medication 3:", "medication 4:", "medication 5:"}) {
        // Positions count from 0, so the five skipped elements, at indexes 1 to 5, are warned
        // about as "medication 1:" to "medication 5:".
        EXPECT_EQ(log_->containing(position).size(), 1u) << position;
    }
    // No other warning is logged.
    EXPECT_EQ(log_->lines().size(), 5u);

    // Served by id and by name like the others.
    EXPECT_EQ(get("/api/form/medication/8")["auto_name"], "real id");
    const Json named = get("/api/form/medication?filter=auto_name:text*");
    ASSERT_EQ(named.size(), 1u);
    // A text id stays text in the served JSON.
    EXPECT_EQ(named[0]["id"], "A-7");
}

struct ValueCase {
    const char* xml;       // one value of the list's first element, key "v"
    const char* expected;  // its JSON
};

TEST_F(MedicationTableTest, ValuesConvertToJSONAlikeFromXMLAndBinaryLists) {
    const ValueCase cases[] = {
        {"<integer>42</integer>", "42"},
        {"<integer>-5</integer>", "-5"},
        {"<integer>-9223372036854775808</integer>", "-9223372036854775808"},
        {"<integer>18446744073709551615</integer>", "18446744073709551615"},
        {"<real>2.5</real>", "2.5"},
        {"<real>-0.125</real>", "-0.125"},
        // JSON has no such numbers.
        {"<real>nan</real>", "null"},
        {"<real>-inf</real>", "null"},
        {"<true/>", "true"},
        {"<false/>", "false"},
        {"<string>Aspirin &amp; caffeine &lt;500&gt;</string>", R"("Aspirin & caffeine <500>")"},
        {"<string>Paracétamol 500 mg — 💊</string>", R"("Paracétamol 500 mg — 💊")"},
        {"<string></string>", R"("")"},
        {"<date>2024-03-01T08:30:00Z</date>", R"("2024-03-01T08:30:00Z")"},
        {"<date>1999-12-31T23:59:59Z</date>", R"("1999-12-31T23:59:59Z")"},
        {"<data>AAEC/w==</data>", R"("AAEC/w==")"},
        {"<data></data>", R"("")"},
        {"<array><integer>1</integer><string>b</string><array/></array>", R"([1,"b",[]])"},
        {"<dict><key>z</key><integer>1</integer><key>a</key><dict/></dict>", R"({"z":1,"a":{}})"},
    };
    std::string elements;
    for (const auto& c : cases) {
        // Each value sits in its own element under key "v", after an integer id so the element can
        // become a row.
        elements += std::string("<dict><key>id</key><integer>1</integer><key>v</key>") + c.xml +
                    "</dict>\n";
    }
    const std::string xml = xmlList(elements);
    const std::string binary = binaryOf(xml);
    // binaryOf produced a binary list, not an empty string or XML.
    ASSERT_EQ(binary.rfind("bplist00", 0), 0u);

    writeList(xml);
    // The same file is rewritten with the binary form between reads, so each read sees only its
    // own form.
    const auto fromXML = readMedicationList(listFile());
    writeList(binary);
    const auto fromBinary = readMedicationList(listFile());
    ASSERT_TRUE(fromXML);
    ASSERT_TRUE(fromBinary);
    // One element per case, in case order.
    ASSERT_EQ(fromXML->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].xml);
        // The compact dump must match the expected text exactly, the unsigned 64-bit maximum
        // included; the binary read must equal the XML one.
        EXPECT_EQ((*fromXML)[i]["v"].dump(), cases[i].expected);
        EXPECT_EQ((*fromBinary)[i], (*fromXML)[i]);
        // Key order is kept.
        EXPECT_EQ((*fromXML)[i].begin().key(), "id");
    }

    // The binary list stores what the XML one stores.
    EXPECT_TRUE(generate().success);
    // One row per case, each holding the same JSON text as the element read from XML.
    const auto stored = rows();
    ASSERT_EQ(stored.size(), std::size(cases));
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(stored[i].content, JSONStringRepresentation((*fromXML)[i]));
    }
}

// An integer is read as the whole decimal written (never as octal or by its
// first digits); one that is no whole decimal within 64 bits refuses the
// list with the reason, as other malformed lists are refused.
TEST_F(MedicationTableTest, IntegersAreReadAsWrittenOrRefuseTheList) {
    const struct {
        const char* name;
        std::string bytes;
        const char* expected;  // the JSON of the value; null: the list is refused
    } cases[] = {
        {"leading zeros", "<integer>010</integer>", "10"},
        {"a plus sign and blanks", "<integer>\n  +7 \n</integer>", "7"},
        {"minus zero", "<integer>-0</integer>", "0"},
        {"the least", "<integer>-9223372036854775808</integer>", "-9223372036854775808"},
        {"the largest", "<integer>18446744073709551615</integer>", "18446744073709551615"},
        {"far below", "<integer>-99999999999999999999999</integer>", nullptr},
        {"2^64", "<integer>18446744073709551616</integer>", nullptr},
        {"-2^63 - 1", "<integer>-9223372036854775809</integer>", nullptr},
        {"letters after digits", "<integer>12abc</integer>", nullptr},
        {"a fraction", "<integer>1.5</integer>", nullptr},
        {"hex", "<integer>0x10</integer>", nullptr},
        {"two numbers", "<integer>1 2</integer>", nullptr},
        {"a sign alone", "<integer>-</integer>", nullptr},
        {"a character reference", "<integer>&#49;</integer>", nullptr},
        {"a comment inside", "<integer>1<!-- -->2</integer>", nullptr},
        {"empty", "<integer></integer>", nullptr},
        {"an empty element", "<integer/>", nullptr},
        // Binary integers of 16 bytes, of which the library keeps the last 8.
        {"binary, 16 bytes within 64 bits",
         binaryList(
             {"\xA1\x01", "\x14" + bigEndianBytes(0, 8) + bigEndianBytes(UINT64_MAX - 4, 8)}),
         "18446744073709551611"},
        {"binary, 16 bytes beyond 64 bits",
         binaryList({"\xA1\x01", "\x14" + bigEndianBytes(1, 8) + bigEndianBytes(5, 8)}), nullptr},
        {"binary, 16 bytes of a negative number",
         binaryList({"\xA1\x01", "\x14" + bigEndianBytes(UINT64_MAX, 8) +
                                     bigEndianBytes(static_cast<std::uint64_t>(-5), 8)}),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Binary cases are told apart by their header; XML cases put the value under key "n" of an
        // element with id 1.
        const bool binary = c.bytes.rfind("bplist", 0) == 0;
        writeList(binary ? c.bytes
                         : xmlList("<dict><key>id</key><integer>1</integer><key>n</key>" + c.bytes +
                                   "</dict>"));
        // Refusals are counted by their reason text.
        const std::size_t refusals =
            log_->containing("is not a whole decimal within 64 bits").size();
        const auto list = readMedicationList(listFile());
        if (!c.expected) {
            // The message reads the list only when the check fails, that is when a list was read.
            EXPECT_FALSE(list) << list->dump();
            EXPECT_EQ(log_->containing("is not a whole decimal within 64 bits").size(),
                      refusals + 1);
            continue;
        }
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        // A binary case's list holds the number itself as its only element, so it is compared
        // directly; an XML case's number sits under "n".
        EXPECT_EQ((binary ? (*list)[0] : (*list)[0]["n"]).dump(), c.expected);
    }
}

TEST_F(MedicationTableTest, BinaryListOfTheShippedOneIsServedTheSame) {
    std::ifstream in(shippedList(), std::ios::binary);
    // The shipped XML list is read whole and converted with the library.
    const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writeList(binaryOf(xml));
    EXPECT_TRUE(generate().success);
    const Json fromBinary = get("/api/form/medication");

    // The store is emptied between the two forms so each serves only its own rows.
    ASSERT_TRUE(store()->truncateAll());
    writeList(xml);
    EXPECT_TRUE(generate().success);
    // Both forms must serve the same JSON, and it must not be empty.
    EXPECT_EQ(get("/api/form/medication"), fromBinary);
    EXPECT_FALSE(fromBinary.empty());
}

TEST_F(MedicationTableTest, DatesAreReadWholeFromXMLAndBinaryLists) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* xml;       // the date as an XML list writes it; null: binary only
        double seconds;        // since 2001-01-01, as a binary list holds it
        const char* expected;  // its JSON text; null: JSON null
    } cases[] = {
        {"2001-01-01T00:00:00Z", 0, "2001-01-01T00:00:00Z"},
        {"2024-03-01T08:30:00Z", 730974600, "2024-03-01T08:30:00Z"},
        // Beyond 32-bit seconds on either side of 2001.
        {"2069-01-19T03:14:08Z", 2147483648.0, "2069-01-19T03:14:08Z"},
        {"2070-01-01T00:00:00Z", 2177452800.0, "2070-01-01T00:00:00Z"},
        {"1932-12-13T20:45:51Z", -2147483649.0, "1932-12-13T20:45:51Z"},
        {"1900-01-01T00:00:00Z", -3187296000.0, "1900-01-01T00:00:00Z"},
        {"0001-01-01T00:00:00Z", -63113904000.0, "0001-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", 252423993599.0, "9999-12-31T23:59:59Z"},
        // Fractions are kept to the millisecond.
        {nullptr, 0.25, "2001-01-01T00:00:00.250Z"},
        {nullptr, -1.5, "2000-12-31T23:59:58.500Z"},
        {nullptr, 730974600.001, "2024-03-01T08:30:00.001Z"},
        {nullptr, 2177452800.75, "2070-01-01T00:00:00.750Z"},
        // What ISO 8601 text with a four-digit year cannot hold.
        {nullptr, 252423993600.0, nullptr},
        {nullptr, -63113904000.5, nullptr},
        {nullptr, 1e300, nullptr},
        {nullptr, -inf, nullptr},
        {nullptr, nan, nullptr},
    };
    // Binary: [{"when": date}, ...], all dictionaries sharing the key.
    std::vector<std::string> objects{std::string()};
    // Object 0 is a placeholder for the top array; object 1 is the key text every dictionary
    // refers to.
    objects.push_back(asciiObject("when"));
    for (const auto& c : cases) {
        std::uint64_t bits = 0;
        // Copies the double's bits, which are then written big-endian after the date marker.
        std::memcpy(&bits, &c.seconds, sizeof bits);
        objects.push_back("\x33" + bigEndianBytes(bits, 8));
        // Each dictionary refers to key 1 and to the date just pushed: the first case's date is
        // object 2 and its dictionary object 3, the second's 4 and 5.
        objects.push_back(std::string("\xD1\x01", 2) + static_cast<char>(objects.size() - 1));
        // The top array collects each dictionary's index, the object pushed just before this line.
        objects[0] += static_cast<char>(objects.size() - 1);
    }
    // The header goes in front only now that the count is known; a single byte holds the count, so
    // there can be at most 255 cases.
    objects[0] = static_cast<char>(0xAF) + std::string("\x10") +
                 static_cast<char>(std::size(cases)) + objects[0];
    // One-byte references suffice: 17 cases give 2 + 2 × 17 = 36 objects.
    writeList(binaryList(objects));
    const auto fromBinary = readMedicationList(listFile());

    std::string elements;
    for (const auto& c : cases) {
        if (c.xml)
            elements += std::string("<dict><key>when</key><date>") + c.xml + "</date></dict>";
    }
    writeList(xmlList(elements));
    const auto fromXML = readMedicationList(listFile());

    ASSERT_TRUE(fromBinary);
    ASSERT_TRUE(fromXML);
    ASSERT_EQ(fromBinary->size(), std::size(cases));
    // The XML list holds only the dates with text, so its index advances separately from the
    // cases'.
    std::size_t xmlIndex = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.xml ? c.xml : c.expected ? c.expected : "null");
        const Json expected = c.expected ? Json(c.expected) : Json(nullptr);
        // A date read from its seconds must give the expected text, or null when that text cannot
        // show it.
        EXPECT_EQ((*fromBinary)[i]["when"], expected) << c.seconds;
        if (c.xml) {
            ASSERT_LT(xmlIndex, fromXML->size());
            EXPECT_EQ((*fromXML)[xmlIndex++]["when"], expected);
        }
    }
}

TEST_F(MedicationTableTest, XMLDatesThatAreNoValidDatesReadAsNull) {
    const struct {
        const char* element;
        const char* expected;  // its JSON text; null: JSON null
    } cases[] = {
        {"<date>garbage</date>", nullptr},
        {"<date>2024-13-01</date>", nullptr},
        {"<date>20000-01-01</date>", nullptr},
        {"<date>2024-13-01T00:00:00Z</date>", nullptr},
        {"<date>2023-02-29T00:00:00Z</date>", nullptr},
        {"<date>2024-04-31T00:00:00Z</date>", nullptr},
        {"<date>2024-01-01T24:00:00Z</date>", nullptr},
        {"<date>2024-01-01T00:60:00Z</date>", nullptr},
        {"<date>0000-12-31T00:00:00Z</date>", nullptr},
        {"<date>2024-01-01T00:00:00</date>", nullptr},
        {"<date>2024-01-01 00:00:00Z</date>", nullptr},
        {"<date>+024-01-01T00:00:00Z</date>", nullptr},
        {"<date>2024-01-01T00:00:00Z<!-- -->x</date>", nullptr},
        {"<date></date>", nullptr},
        {"<date/>", nullptr},
        {"<date>2024-02-29T23:59:59Z</date>", "2024-02-29T23:59:59Z"},
        {"<date>2000-02-29T00:00:00Z</date>", "2000-02-29T00:00:00Z"},
        {"<date>\n  1999-12-31T00:00:00Z\n  </date>", "1999-12-31T00:00:00Z"},
    };
    std::string elements;
    for (const auto& c : cases) {
        // Each date is followed by a key "after", so a date read as null must not cost the rest of
        // the element.
        elements += std::string("<dict><key>id</key><integer>1</integer><key>when</key>") +
                    c.element + "<key>after</key><string>kept</string></dict>";
    }
    writeList(xmlList(elements));
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.element);
        EXPECT_EQ((*list)[i]["when"], c.expected ? Json(c.expected) : Json(nullptr));
        // A bad date leaves the element and its later keys in place.
        EXPECT_EQ((*list)[i]["after"], "kept");
    }
}

// ---------------------------------------------------------------- hostile lists

TEST_F(MedicationTableTest, BytesThatAreNotUTF8BecomeReplacementCharacters) {
    // Each element carries invalid bytes: \xFF in the id, a lone \xC3 in the name and \xFE in a
    // key.
    writeList(
        xmlList("<dict><key>id</key><string>x\xFFy</string>"
                "<key>auto_name</key><string>asp\xC3irin</string>"
                "<key>n\xFE</key><integer>1</integer></dict>"));
    EXPECT_TRUE(generate().success);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    // Each invalid byte becomes the three bytes EF BF BD, U+FFFD in UTF-8, in id, name and key
    // alike.
    EXPECT_EQ(stored[0].id, "x\xEF\xBF\xBDy");
    EXPECT_EQ(stored[0].auto_name, "asp\xEF\xBF\xBDirin");
    EXPECT_EQ(parse(stored[0].content)["n\xEF\xBF\xBD"], 1);
    // The name is found by its prefix before the replaced byte, and served with the replacement.
    const Json served = get("/api/form/medication?filter=auto_name:asp*");
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0]["auto_name"], "asp\xEF\xBF\xBDirin");
}

TEST_F(MedicationTableTest, NULsInKeysAndTextsBecomeReplacementCharacters) {
    const struct {
        const char* name;
        std::string bytes;
        const char* expected;  // the element's compact JSON
    } cases[] = {
        // [{"id": 1, "é\0x": 1}] as another tool writes it: the key in UTF-16.
        {"binary, UTF-16 key",
         binaryList({"\xA1\x01", "\xD2\x02\x03\x04\x04", asciiObject("id"),
                     std::string("\x63\x00\xE9\x00\x00\x00\x78", 7), "\x10\x01"},
                    1, 1),
         "{\"id\":1,\"\xC3\xA9\xEF\xBF\xBDx\":1}"},
        {"binary, ASCII key and texts",
         binaryList({"\xA1\x01", "\xD2\x02\x03\x04\x05", asciiObject("id"),
                     asciiObject(std::string_view("a\0b", 3)),
                     asciiObject(std::string_view("\0", 1)),
                     std::string("\x63\x00\x78\x00\x00\x00\x79", 7)}),
         "{\"id\":\"\xEF\xBF\xBD\",\"a\xEF\xBF\xBD"
         "b\":\"x\xEF\xBF\xBDy\"}"},
        {"XML, key and text",
         xmlList("<dict><key>id</key><integer>1</integer>"
                 "<key>a\0b</key><string>x\0y</string></dict>"s),
         "{\"id\":1,\"a\xEF\xBF\xBD"
         "b\":\"x\xEF\xBF\xBDy\"}"},
    };
    // Fixes the hand-built UTF-16 case at 64 bytes, so its one-byte offsets and references line up
    // with its objects.
    ASSERT_EQ(cases[0].bytes.size(), 64u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per case so each run leaves just the one row.
        ASSERT_TRUE(store()->truncateAll());
        writeList(c.bytes);
        const Report report = generate();
        EXPECT_TRUE(report.success);
        const auto stored = rows();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].content, c.expected);
    }
}

TEST_F(MedicationTableTest, ABinaryListWhoseObjectsOverlapCannotSlipANULKeyPast) {
    // [["\xD1\0\x04", {"a": 1}]]: the dictionary {"a": 1} starts inside the
    // three-byte text, on its second byte; its key reference is the text's
    // NUL. Once that NUL is replaced, the key refers to object 255, a UTF-16
    // text holding a NUL, which the library takes for a key and aborts on.
    std::string bytes = "bplist00";
    for (const int b :
         {0x51, 97, 0xA2, 3, 2, 0x53, 0xD1, 0, 4, 0x10, 1, 0x63, 0, 0xE9, 0, 0, 0, 0x78}) {
        bytes += static_cast<char>(b);
    }
    const std::size_t table = bytes.size();
    for (const int offset : {8, 10, 14, 13, 17}) bytes += static_cast<char>(offset);
    bytes += std::string(250, '\x11') + '\x13';
    // Follows binaryList's trailer layout by hand: one-byte offsets and references, 256 objects,
    // top object 1, then the table's position.
    bytes += std::string(6, '\0') + "\x01\x01" + bigEndianBytes(256, 8) + bigEndianBytes(1, 8) +
             bigEndianBytes(table, 8);
    // The file's length is fixed; any change to the bytes above shifts the offsets in the table.
    ASSERT_EQ(bytes.size(), 314u);
    writeList(bytes);
    // The list is refused with the usual reason rather than read.
    EXPECT_FALSE(readMedicationList(listFile()));
    EXPECT_EQ(log_->containing("is not a property list").size(), 1u);
}

TEST_F(MedicationTableTest, BinaryListsWhoseStructureDoesNotCheckOutAreRefused) {
    // [{"id": 1, "auto_name": "a"}], references 1 byte wide.
    const std::vector<std::string> objects{"\xA1\x01",        "\xD2\x02\x03\x04\x05",
                                           asciiObject("id"), asciiObject("auto_name"),
                                           "\x10\x01",        asciiObject("a")};
    // Offsets 8 bytes wide, so the offset table's entries can be patched with full 64-bit values.
    const std::string valid = binaryList(objects, 1, 8);
    // The trailer is the last 32 bytes, and the offset table its six 8-byte entries just before
    // it; object 5's offset sits at table + 40.
    const std::size_t trailer = valid.size() - 32;
    const std::size_t table = trailer - objects.size() * 8;
    // `bytes` with `width` bytes at `at` replaced by `value`.
    const auto patched = [](std::string bytes, std::size_t at, std::uint64_t value,
                            std::size_t width) {
        // For instance patched(valid, 6, '0' << 8 | '1', 2) turns the header's "00" into "01".
        bytes.replace(at, width, bigEndianBytes(value, width));
        return bytes;
    };
    // The list with object `index` replaced by `object`.
    const auto withObject = [&](std::size_t index, std::string object) {
        // Rebuilt with binaryList's defaults, one-byte references and 4-byte offsets, not valid's
        // 8-byte offsets.
        auto changed = objects;
        changed[index] = std::move(object);
        return binaryList(changed);
    };
    // Trailer fields are patched by position: +6 offset width, +7 reference width, +8 object
    // count, +16 top object, +24 table position.
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"an offset near 2^64", patched(valid, table + 5 * 8, 0xFFFFFFFFFFFFFFF0u, 8)},
        {"an offset into the offset table", patched(valid, table + 5 * 8, table, 8)},
        {"an offset into the header", patched(valid, table + 5 * 8, 3, 8)},
        {"the offset table inside the trailer", patched(valid, trailer + 24, trailer + 4, 8)},
        {"more objects than the offset table holds", patched(valid, trailer + 8, 7, 8)},
        {"no objects", patched(valid, trailer + 8, 0, 8)},
        {"the top object beyond the last", patched(valid, trailer + 16, 6, 8)},
        {"offsets 3 bytes wide", patched(valid, trailer + 6, 3, 1)},
        {"no reference width", patched(valid, trailer + 7, 0, 1)},
        {"version 01", patched(valid, 6, '0' << 8 | '1', 2)},
        {"shorter than a trailer", "bplist00" + std::string(20, '\0')},
        {"a reference to no object", withObject(1, "\xD2\x02\x03\x04\x40")},
        {"a key that is a number", withObject(1, "\xD2\x02\x04\x04\x05")},
        {"a text longer than the file",
         withObject(5, "\x5F\x13" + bigEndianBytes(0x7FFFFFFFFFFFFFFFu, 8) + "a")},
        {"a UTF-16 text of 2^63 + 1 units",
         withObject(5, "\x6F\x13" + bigEndianBytes(0x8000000000000001u, 8) + "a")},
        {"an array longer than the file", withObject(0, "\xAF\x10\xFF\x01")},
        {"a count that is not an integer", withObject(5, "\x5F\x22\x01\x00\x00\x00a")},
        {"a count cut by the offset table", withObject(5, "\x5F\x13\x00")},
        {"an object of an unknown kind", withObject(4, "\x70")},
        {"a date of 4 bytes", withObject(4, std::string("\x32\x00\x00\x00\x00", 5))},
        {"an integer cut by the offset table", withObject(5, "\x13\x00\x00")},
    };
    writeList(valid);
    // The unpatched list reads back as its one element, so each refusal below comes from its
    // patch.
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, parse(R"([{"id":1,"auto_name":"a"}])"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = log_->containing("is not a property list").size();
        writeList(c.bytes);
        EXPECT_FALSE(readMedicationList(listFile()));
        // Each case refuses the list with "is not a property list", one warning each.
        EXPECT_EQ(log_->containing("is not a property list").size(), before + 1);
    }
    // None of these is refused for depth or size.
    EXPECT_TRUE(log_->containing("too deeply").empty());
}

// A binary list of `count` objects: arrays each holding the next one (the
// last empty), or, with `shared`, each holding the next one twice.
std::string nestedBinaryList(std::uint32_t count, bool shared) {
    std::vector<std::string> objects;
    // Object i refers to object i + 1 through 4-byte references: with count 3, object 0 refers to
    // 1, object 1 to 2, and object 2 is the empty array.
    for (std::uint32_t i = 0; i + 1 < count; ++i) {
        // With `shared` each array names the next one twice, so references double at every level
        // while the file grows only linearly.
        objects.push_back(static_cast<char>(shared ? 0xA2 : 0xA1) + bigEndianBytes(i + 1, 4) +
                          (shared ? bigEndianBytes(i + 1, 4) : std::string()));
    }
    objects.push_back("\xA0");
    return binaryList(objects, 4);
}

// `count` copies of `text`.
std::string repeated(const std::string& text, std::size_t count) {
    std::string all;
    all.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) all += text;
    return all;
}

// A binary list of `outer` references to one array of `inner` references to
// one text of `textBytes` bytes: a file of a few kilobytes that the library
// expands into `outer` * `inner` copies of the text.
std::string sharedTextBinaryList(std::size_t textBytes, std::size_t outer, std::size_t inner) {
    const auto arrayOf = [](std::size_t count, std::uint32_t element) {
        // These arrays carry a 2-byte count and 2-byte references.
        std::string array = "\xAF\x11" + bigEndianBytes(count, 2);
        for (std::size_t i = 0; i < count; ++i) array += bigEndianBytes(element, 2);
        return array;
    };
    // The top array refers 160 times (outer) to object 1, which refers 256 times (inner) to the
    // text: 160 × 256 = 40960 copies of 4000 bytes, 163,840,000 bytes once expanded.
    return binaryList({arrayOf(outer, 1), arrayOf(inner, 2),
                       "\x5F\x11" + bigEndianBytes(textBytes, 2) + std::string(textBytes, 'x')},
                      2);
}

// `depth` arrays, each inside the one before.
std::string nestedXMLArrays(int depth) {
    std::string open;
    std::string close;
    for (int i = 0; i < depth; ++i) {
        open += "<array>";
        close += "</array>";
    }
    return open + close;
}

TEST_F(MedicationTableTest, ListsThatWouldExhaustTheParserAreRefused) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"XML nested 100000 deep", xmlList(nestedXMLArrays(100000))},
        // The library skips what stands in double quotes inside a tag, and
        // in a processing instruction, where a comment can seem to begin.
        {"XML nested 250000 deep, each tag looking closed",
         xmlList(repeated("<array a=\"/>\">", 250000) + repeated("</array>", 250000))},
        {"XML nested 100000 deep behind a quoted end of instruction",
         "<?xml version=\"1.0\"?><plist><?x \"?><!--\"?>" + nestedXMLArrays(100000) +
             "<!-- --></plist>"},
        {"XML nested 100000 deep behind a quoted end of document type",
         "<!DOCTYPE plist \"x>\"><plist>" + nestedXMLArrays(100000) + "</plist>"},
        {"XML of 5 million empty values", xmlList(repeated("<true/>", 5000000))},
        {"binary nested 200000 deep", nestedBinaryList(200000, false)},
        {"binary referring to one object 2^60 times", nestedBinaryList(60, true)},
        {"binary referring to a 4 KB text 40960 times", sharedTextBinaryList(4000, 160, 256)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must be refused with exactly one "too deeply or too large" warning.
        const std::size_t before = log_->containing("too deeply or too large").size();
        writeList(c.bytes);
        EXPECT_FALSE(readMedicationList(listFile()));
        EXPECT_EQ(log_->containing("too deeply or too large").size(), before + 1);
    }
}

TEST_F(MedicationTableTest, AnElementNestedTooDeeplyIsLeftOutAlone) {
    // The element after the first dictionary nests kMaxJsonDepth + 2 arrays; the last one holds
    // kMaxJsonDepth - 10 nested arrays under its key "deep".
    writeList(xmlList("<dict><key>id</key><integer>1</integer></dict>" +
                      nestedXMLArrays(static_cast<int>(kMaxJsonDepth) + 2) +
                      "<dict><key>id</key><integer>2</integer><key>deep</key>" +
                      nestedXMLArrays(static_cast<int>(kMaxJsonDepth) - 10) + "</dict>"));
    const auto list = readMedicationList(listFile());
    ASSERT_TRUE(list);
    // The too-deep element is dropped from the list itself, unlike the elements skipped only as
    // rows, leaving ids 1 and 2.
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0]["id"], 1);
    EXPECT_EQ((*list)[1]["id"], 2);
    // Its warning names position 1.
    EXPECT_EQ(log_->containing("Skipping medication 1 of").size(), 1u);

    EXPECT_TRUE(generate().success);
    // Both kept elements become rows.
    EXPECT_EQ(storedIds(), (std::vector<std::optional<std::string>>{"1", "2"}));
}

}  // namespace
}  // namespace tolva
