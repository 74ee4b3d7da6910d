#include "Classes/Model/CacheReader.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/CachedURLFilter.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

constexpr const char* kMedicationTable = "form-medication";

// More than 24 whole hours: the age cut to whole seconds, then to whole
// hours, both toward zero (so 90,000 seconds is the first stale age).
bool isOlderThanADay(Clock::TimePoint then, Clock::TimePoint now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
    return seconds / 3600 > 24;
}

std::optional<std::string> textEntry(const Json& description, const char* key) {
    auto it = description.find(key);
    if (it == description.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The first element of a list entry ("limit", "start", "end").
std::optional<std::string> firstElement(const Json& description, const char* key) {
    auto it = description.find(key);
    if (it == description.end() || !it->is_array() || it->empty() || !it->front().is_string()) {
        return std::nullopt;
    }
    return it->front().get<std::string>();
}

std::vector<std::string> sortFields(const Json& description) {
    std::vector<std::string> fields;
    auto it = description.find("sort");
    if (it == description.end() || !it->is_array()) return fields;
    for (const auto& field : *it) {
        if (field.is_string()) fields.push_back(field.get<std::string>());
    }
    return fields;
}

// Splits UTF-8 text into its characters; a byte that starts no valid
// sequence stands alone.
std::vector<std::string_view> characters(std::string_view text) {
    std::vector<std::string_view> result;
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = 1;
        if ((lead >> 5) == 0x6) {
            length = 2;
        } else if ((lead >> 4) == 0xE) {
            length = 3;
        } else if ((lead >> 3) == 0x1E) {
            length = 4;
        }
        if (i + length > text.size()) length = 1;
        for (size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
                length = 1;
                break;
            }
        }
        result.push_back(text.substr(i, length));
        i += length;
    }
    return result;
}

// Whole-text, case-sensitive match in which '*' stands for any run of
// characters and '?' for exactly one.
bool matchesGlob(std::string_view text, std::string_view pattern) {
    const auto t = characters(text);
    const auto p = characters(pattern);
    size_t ti = 0, pi = 0;
    size_t starAt = std::string_view::npos, resumeAt = 0;
    while (ti < t.size()) {
        if (pi < p.size() && p[pi] == "*") {
            starAt = pi++;
            resumeAt = ti;
        } else if (pi < p.size() && (p[pi] == "?" || p[pi] == t[ti])) {
            ++pi;
            ++ti;
        } else if (starAt != std::string_view::npos) {
            pi = starAt + 1;
            ti = ++resumeAt;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == "*") ++pi;
    return pi == p.size();
}

// A row as the reply carries it: its content object (none when the content
// holds no JSON object) with "unsynced_data" set to the overlay text or "".
std::optional<Json> replyObject(const std::string& content,
                                const std::optional<std::string>& unsyncedContent) {
    auto object = objectFromJSONString(content);
    if (!object || !object->is_object()) return std::nullopt;
    (*object)["unsynced_data"] = unsyncedContent.value_or("");
    return object;
}

// The same for a list, where a content without an object counts as an
// empty object.
Json listObject(const std::string& content, const std::optional<std::string>& unsyncedContent) {
    if (auto object = replyObject(content, unsyncedContent)) return std::move(*object);
    return Json::object({{"unsynced_data", unsyncedContent.value_or("")}});
}

// Keeps rows s to e-1 when the request pages within the list, then puts
// every row of the whole list that carries an overlay at the very front,
// one after the other (so they lead in reverse list order). A request
// without a valid range gets the list unchanged.
std::vector<ListedRow> page(std::vector<ListedRow> list, const Json& description) {
    const auto start = firstElement(description, "start");
    const auto end = firstElement(description, "end");
    if (!start || !end) return list;
    const std::int64_t s = leadingWholeNumber(*start);
    const std::int64_t e = leadingWholeNumber(*end);
    if (s < 0 || s >= e || static_cast<std::uint64_t>(e) > list.size()) return list;

    std::vector<ListedRow> result;
    for (auto row = list.rbegin(); row != list.rend(); ++row) {
        if (row->hasOverlay) result.push_back(*row);
    }
    result.insert(result.end(), list.begin() + s, list.begin() + e);
    return result;
}

struct StoredResponse {
    std::optional<std::string> content;  // none when stored without one
    std::optional<Clock::TimePoint> lastCalled;
};

// The cached response (kind 2) stored under exactly `key`.
// REQUIRES: inside a Store transaction on db.
std::optional<StoredResponse> storedResponse(Db& db, const std::string& key) {
    auto statement = db.prepare(
        "SELECT content, lastCalled FROM cached_url WHERE tablename = ? AND type = ? "
        "ORDER BY pk LIMIT 1");
    statement.bind(1, key).bind(2, kCacheKindOtherResponse);
    if (!statement.step()) return std::nullopt;
    return StoredResponse{statement.optionalText(0), statement.optionalDate(1)};
}

struct TableRead {
    bool tableFound = false;
    std::optional<std::string> reply;
    Clock::TimePoint oldest;
};

// The reply of a read by id: the row's object with its overlay, indented.
// REQUIRES: inside a Store transaction on db.
std::optional<std::string> rowReply(Db& db, std::int64_t table, const std::string& id) {
    auto rows = CachedObject::fetchById(db, table, id);
    if (rows.empty()) return std::nullopt;
    auto object = replyObject(rows.front().content, rows.front().unsyncedContent);
    if (!object) return std::nullopt;
    return JSONString(*object);
}

// The listed rows that go out: every row of the list, except that once the
// reply holds `limit` rows only rows with an overlay are added. Sets
// `oldest` to the oldest last write of the whole list (or leaves it).
std::vector<ListedRow> limited(const std::vector<ListedRow>& list,
                               std::optional<std::uint64_t> limit, Clock::TimePoint& oldest) {
    std::vector<ListedRow> out;
    for (const auto& row : list) {
        if (row.lastUpdated && *row.lastUpdated < oldest) oldest = *row.lastUpdated;
        if (limit && out.size() >= *limit && !row.hasOverlay) continue;
        out.push_back(row);
    }
    return out;
}

// The compact JSON array of the rows' reply objects, read one row at a time.
// REQUIRES: inside a Store transaction on db.
std::string listReply(Db& db, const std::vector<ListedRow>& rows) {
    size_t guess = 2;
    for (const auto& row : rows) guess += row.storedBytes + row.storedBytes / 8 + 24;
    std::string reply;
    reply.reserve(guess);
    reply += '[';
    auto statement = db.prepare("SELECT content, unsyncedContent FROM cached_object WHERE pk = ?");
    for (const auto& row : rows) {
        statement.bind(1, row.rowid);
        std::string content;
        std::optional<std::string> unsyncedContent;
        if (statement.step()) {
            content = statement.text(0);
            unsyncedContent = statement.optionalText(1);
        }
        statement.reset();
        // Compact JSON of an array is its elements' compact JSON joined by ",".
        if (reply.size() > 1) reply += ',';
        reply += JSONStringRepresentation(listObject(content, unsyncedContent)).value_or("{}");
    }
    reply += ']';
    return reply;
}

// REQUIRES: inside a Store transaction on db.
TableRead readTable(Db& db, const std::string& tablename, int kind, const Json& description,
                    const Json& filter, Clock::TimePoint now) {
    TableRead read;
    read.oldest = now;
    const auto table = CachedURL::firstRowidByTablename(db, tablename, kind);
    if (!table) return read;
    read.tableFound = true;

    if (auto id = textEntry(description, "id")) {
        read.reply = rowReply(db, *table, *id);
        return read;
    }
    std::vector<ListedRow> list;
    if (tablename == kMedicationTable) {
        const auto pattern = textEntry(filter, "auto_name");
        list = listRowsByAutoName(db, *table, [&](const std::optional<std::string>& name) {
            // A row without a name matches no pattern.
            return !pattern || (name && matchesGlob(*name, *pattern));
        });
    } else {
        list = listRowsWithFilter(db, *table, OfflineFilter(filter, kind == kCacheKindPrefill),
                                  sortFields(description));
    }
    list = page(std::move(list), description);
    std::optional<std::uint64_t> limit;
    if (auto text = firstElement(description, "limit")) {
        // Unsigned on purpose: a negative limit caps nothing.
        limit = static_cast<std::uint64_t>(leadingWholeNumber(*text));
    }
    read.reply = listReply(db, limited(list, limit, read.oldest));
    return read;
}

}  // namespace

CacheReader::CacheReader(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::system()) {}

std::optional<std::string> CacheReader::checkForCachedLocalURL(const Url& url, bool* wasOld) const {
    if (wasOld) *wasOld = false;

    const Json description = urlComponents(url).value_or(Json::object());
    // The forced "archived" and "deleted" keys come first: a matching pattern
    // key passes a row without looking at the keys after it, and an archived
    // or deleted row must never come back from a search.
    Json filter = Json::object();
    filter["archived"] = "0";
    filter["deleted"] = "0";
    if (auto it = description.find("filter"); it != description.end() && it->is_object()) {
        for (const auto& [key, value] : it->items()) {
            if (key != "archived" && key != "deleted") filter[key] = value;
        }
    }
    const int kind = CachedURL::typeOfQueryWithURL(url);
    if (kind != kCacheKindOtherResponse && kind != kCacheKindFormTable &&
        kind != kCacheKindPrefill) {
        return std::nullopt;
    }

    const std::shared_ptr<Store> store = Store::defaultStore();
    const Clock::TimePoint now = clock_->now();
    try {
        if (kind == kCacheKindOtherResponse) {
            const std::string key = url.absoluteString();
            std::optional<StoredResponse> entry;
            if (store) entry = store->read([&](Db& db) { return storedResponse(db, key); });
            if (!entry) {
                VLOG_VERBOSE("Cached Other table is missing!");
                return std::nullopt;
            }
            // A stored response of unknown age is due for a refresh.
            const bool old = !entry->lastCalled || isOlderThanADay(*entry->lastCalled, now);
            if (old && wasOld) {
                VLOG_WARN("Other table is over 24 hours old, marking as old.");
                *wasOld = true;
            }
            // A response stored without content is no reply; an empty text is one.
            return std::move(entry->content);
        }

        const std::string tablename = textEntry(description, "table").value_or("");
        TableRead read;
        read.oldest = now;
        if (store && !tablename.empty()) {
            read = store->read(
                [&](Db& db) { return readTable(db, tablename, kind, description, filter, now); });
        }

        if (description.contains("id")) return read.reply;

        if (isOlderThanADay(read.oldest, now) && wasOld) {
            VLOG_WARN("Patient table is over 24 hours old, marking as old.");
            *wasOld = true;
        }
        if (!read.tableFound) {
            VLOG_ERROR("Cached Patient table is missing!");
            return std::nullopt;
        }
        return read.reply ? std::move(read.reply) : std::optional<std::string>("[]");
    } catch (const StoreCorruptError&) {
        throw;
    } catch (const SqliteException& e) {
        VLOG_ERROR("Cannot read the cache for url [{}]: {}",
                   logging::maskedURL(url.absoluteString()), e.what());
        return std::nullopt;
    }
}

}  // namespace tolva
