/*
 * Keeps the queue of offline writes in "cached_post" and the writes set aside at a user switch in
 * "set_aside_post". Queued rows are read through collect and set-aside rows through setAsideRows,
 * each tied to its own column list. Both kinds are listed as {"table", "id", "data"} records built
 * by listedRecord. restoreSetAside ties the pieces together: it deletes each set-aside row, queues
 * it again through save unless the queue already holds its table and id, and shows it through
 * showInFormTable, so it must run inside a store save.
 */
#include "Classes/Model/CachedPost.h"

#include <algorithm>
#include <iterator>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"
#include "Platform/Url.h"

namespace tolva {

namespace {

// Indexes 0 (pk) to 6 (content) that collect reads follow this order.
constexpr const char* kColumns = "pk, url, type, id, tablename, headers, content";
// Where the write path shows the queued writes of form tables.
constexpr const char* kFormPathPrefix = "api/form";

std::vector<CachedPost> collect(Statement& statement) {
    std::vector<CachedPost> posts;
    while (statement.step()) {
        CachedPost post;
        post.rowid = statement.integer(0);
        post.url = statement.text(1);
        post.type = statement.integer(2);
        post.id = statement.text(3);
        post.tablename = statement.text(4);
        post.headers = statement.text(5);
        post.content = statement.text(6);
        posts.push_back(std::move(post));
    }
    return posts;
}

// The "table" entry of a listed write: the table of its URL's request
// description, else the URL's path; the stored table name when the URL does
// not parse.
std::string listedTable(const CachedPost& post) {
    const auto url = Url::parse(post.url);
    if (!url) return post.tablename;
    // Only a string "table" entry of the request description is used; any other value, or none,
    // falls back to the decoded path.
    if (const auto description = urlComponents(*url)) {
        const auto table = description->find("table");
        if (table != description->end() && table->is_string()) return table->get<std::string>();
    }
    return url->decodedPath();
}

Json listedRecord(const CachedPost& post) {
    Json record = Json::object();
    record["table"] = listedTable(post);
    record["id"] = post.id;
    // "data" is the stored body text itself, not parsed JSON, so a consumer gets a string.
    record["data"] = post.content;
    return record;
}

// A header of a stored write's headers (JSON object text), its name in any
// letter case.
std::optional<std::string> storedHeader(const std::string& headers, const std::string& name) {
    // Parsed without a log line: the headers hold the session's cookie.
    const Json object = parseJson(headers, nullptr);
    // Headers that are not a JSON object, including empty or unparsable text, yield no header.
    if (!object.is_object()) return std::nullopt;
    for (const auto& [key, value] : object.items()) {
        // Only string values count, and the first key that matches in iteration order wins.
        if (value.is_string() && equalsIgnoringCase(key, name)) {
            return value.get<std::string>();
        }
    }
    return std::nullopt;
}

}  // namespace

Json CachedPost::fetchUnsyncedWithQueryID(const std::optional<std::string>& id) {
    Json records = Json::array();
    const auto store = Store::defaultStore();
    if (!store) return records;

    std::vector<CachedPost> posts;
    try {
        // Reading inside store->read gives fetchAll its transaction; any exception it throws is
        // logged below and an empty list is returned instead of being rethrown.
        posts = store->read([](Db& db) { return fetchAll(db); });
    } catch (const std::exception& e) {
        VLOG_ERROR("Unable to read the queued writes: {}", e.what());
        return records;
    }

    // An empty id counts as none and lists every write; otherwise the text must match exactly,
    // letter case included.
    const bool everyId = !id || id->empty();
    for (const auto& post : posts) {
        if (!everyId && post.id != *id) continue;
        records.push_back(listedRecord(post));
    }
    return records;
}

std::vector<CachedPost> CachedPost::fetchAll(Db& db) {
    auto statement =
        db.prepare(std::string("SELECT ") + kColumns + " FROM cached_post ORDER BY pk");
    return collect(statement);
}

std::vector<CachedPost> CachedPost::fetchByTableAndId(Db& db, const std::string& tablename,
                                                      const std::string& id) {
    auto statement = db.prepare(std::string("SELECT ") + kColumns +
                                " FROM cached_post WHERE tablename = ? AND id = ? ORDER BY pk");
    statement.bind(1, tablename).bind(2, id);
    return collect(statement);
}

void CachedPost::save(Db& db, CachedPost& post) {
    // A rowid of 0 makes saveRow insert and set post.rowid; any other rowid updates, failing with
    // the message below when that row is gone.
    db.saveRow(
        "cached_post", {"url", "type", "id", "tablename", "headers", "content"}, post.rowid,
        [&](Statement& statement) {
            statement.bind(1, post.url)
                .bind(2, post.type)
                .bind(3, post.id)
                .bind(4, post.tablename)
                .bind(5, post.headers)
                .bind(6, post.content);
        },
        "The queued write to update is no longer stored");
}

void CachedPost::remove(Db& db, std::int64_t rowid) {
    db.prepare("DELETE FROM cached_post WHERE pk = ?").bind(1, rowid).run();
}

void CachedPost::showInFormTable(Db& db, const std::string& tablename, const std::string& id,
                                 const Json& body, bool isChangeRequest,
                                 const std::optional<std::string>& userID) {
    const auto key = formTableKey(tablename);
    // formTableKey gives no key for a name that is no form table, and then nothing is written.
    if (!key) return;
    Json tables = Json::object();
    // Only this one table's key is given, holding an empty object, so the write path touches just
    // that table; the body goes in as text, with the id, the change flag and the author.
    tables[*key] = Json::object();
    cacheFormTablesWithData(tables, kFormPathPrefix, false, false, JSONString(body), id,
                            isChangeRequest, userID, db);
}

namespace {

// Owner sits at index 1, so each later column reads one index past its place in the cached_post
// list.
constexpr const char* kSetAsideColumns = "pk, owner, url, type, id, tablename, headers, content";

struct SetAsideRow {
    std::optional<std::string> owner;
    CachedPost post;  // its rowid is the set_aside_post pk
};

std::vector<SetAsideRow> setAsideRows(Statement& statement) {
    std::vector<SetAsideRow> rows;
    while (statement.step()) {
        SetAsideRow row;
        row.post.rowid = statement.integer(0);
        row.owner = statement.optionalText(1);
        row.post.url = statement.text(2);
        row.post.type = statement.integer(3);
        row.post.id = statement.text(4);
        row.post.tablename = statement.text(5);
        row.post.headers = statement.text(6);
        row.post.content = statement.text(7);
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

std::vector<CachedPost::SetAside> CachedPost::fetchSetAside(Db& db) {
    auto statement =
        db.prepare(std::string("SELECT ") + kSetAsideColumns + " FROM set_aside_post ORDER BY pk");
    std::vector<SetAside> queues;
    for (const SetAsideRow& row : setAsideRows(statement)) {
        // Owners keep the order of their first, lowest-pk row; every row without an owner joins
        // one group, since two empty optionals compare equal.
        auto queue = std::find_if(queues.begin(), queues.end(),
                                  [&](const SetAside& q) { return q.owner == row.owner; });
        if (queue == queues.end()) {
            queues.push_back(SetAside{row.owner, {}, Json::array()});
            queue = std::prev(queues.end());
        }
        queue->rowids.push_back(row.post.rowid);
        queue->records.push_back(listedRecord(row.post));
    }
    return queues;
}

bool CachedPost::hasSetAside(Db& db) {
    auto statement = db.prepare("SELECT EXISTS (SELECT 1 FROM set_aside_post)");
    // EXISTS always yields one row holding 0 or 1; the step check only covers a step that yields
    // no row.
    return statement.step() && statement.integer(0) != 0;
}

void CachedPost::removeSetAside(Db& db, const std::vector<std::int64_t>& rowids) {
    auto remove = db.prepare("DELETE FROM set_aside_post WHERE pk = ?");
    for (const std::int64_t rowid : rowids) {
        // reset lets the one prepared delete be bound and run again for each rowid; an empty list
        // deletes nothing.
        remove.reset();
        remove.bind(1, rowid).run();
    }
}

size_t CachedPost::restoreSetAside(Db& db, const std::string& owner) {
    auto statement = db.prepare(std::string("SELECT ") + kSetAsideColumns +
                                " FROM set_aside_post WHERE owner = ? ORDER BY pk");
    statement.bind(1, owner);
    size_t restored = 0;
    // setAsideRows reads every row before the loop starts, so the deletes and inserts below do not
    // touch a running select.
    for (SetAsideRow& row : setAsideRows(statement)) {
        const std::int64_t setAsidePk = row.post.rowid;
        // The set-aside row is deleted before the duplicate check, so a write dropped below leaves
        // neither table holding it.
        removeSetAside(db, {setAsidePk});
        if (!fetchByTableAndId(db, row.post.tablename, row.post.id).empty()) continue;
        CachedPost post = std::move(row.post);
        // A rowid of 0 makes save insert a new queued row instead of updating one whose pk is the
        // set-aside pk.
        post.rowid = 0;
        save(db, post);
        // A write counts as restored once it is saved, even when its body is not shown below.
        ++restored;
        const Json body = parseJson(post.content, nullptr);
        // A body that is not a JSON object stays queued but is not shown in any form table.
        if (!body.is_object()) continue;
        const auto url = Url::parse(post.url);
        const auto segments = url ? url->pathComponents() : std::vector<std::string>{};
        // A last path component of "Change" marks a change request, as in ".../Change"; a URL that
        // does not parse counts as none.
        const bool isChangeRequest = !segments.empty() && segments.back() == "Change";
        // The author comes from the stored X-USER-ID header, matched in any letter case; none when
        // the header is absent.
        showInFormTable(db, post.tablename, post.id, body, isChangeRequest,
                        storedHeader(post.headers, "X-USER-ID"));
    }
    return restored;
}

}  // namespace tolva
