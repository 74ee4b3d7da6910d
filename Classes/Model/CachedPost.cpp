#include "Classes/Model/CachedPost.h"

#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Logging.h"
#include "Platform/Url.h"

namespace tolva {

namespace {

constexpr const char* kColumns = "pk, url, type, id, tablename, headers, content";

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
    if (const auto description = urlComponents(*url)) {
        const auto table = description->find("table");
        if (table != description->end() && table->is_string()) return table->get<std::string>();
    }
    return url->decodedPath();
}

}  // namespace

Json CachedPost::fetchUnsyncedWithQueryID(const std::optional<std::string>& id) {
    Json records = Json::array();
    const auto store = Store::defaultStore();
    if (!store) return records;

    std::vector<CachedPost> posts;
    try {
        posts = store->read([](Db& db) { return fetchAll(db); });
    } catch (const std::exception& e) {
        VLOG_ERROR("Unable to read the queued writes: {}", e.what());
        return records;
    }

    const bool everyId = !id || id->empty();
    for (const auto& post : posts) {
        if (!everyId && post.id != *id) continue;
        Json record = Json::object();
        record["table"] = listedTable(post);
        record["id"] = post.id;
        record["data"] = post.content;
        records.push_back(std::move(record));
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

}  // namespace tolva
