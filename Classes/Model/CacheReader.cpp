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
std::optional<Json> replyObject(const CachedObject& row) {
    auto object = objectFromJSONString(row.content);
    if (!object || !object->is_object()) return std::nullopt;
    (*object)["unsynced_data"] = row.unsyncedContent.value_or("");
    return object;
}

// The same for a list, where a content without an object counts as an
// empty object.
Json listObject(const CachedObject& row) {
    if (auto object = replyObject(row)) return std::move(*object);
    return Json::object({{"unsynced_data", row.unsyncedContent.value_or("")}});
}

// Keeps rows s to e-1 when the request pages within the list, then puts
// every row of the whole list that carries an overlay at the very front,
// one after the other (so they lead in reverse list order). A request
// without a valid range gets the list unchanged.
std::vector<CachedObject> page(std::vector<CachedObject> list, const Json& description) {
    const auto start = firstElement(description, "start");
    const auto end = firstElement(description, "end");
    if (!start || !end) return list;
    const std::int64_t s = leadingWholeNumber(*start);
    const std::int64_t e = leadingWholeNumber(*end);
    if (s < 0 || s >= e || static_cast<std::uint64_t>(e) > list.size()) return list;

    std::vector<CachedObject> overlays;
    for (const auto& row : list) {
        if (row.unsyncedContent) overlays.push_back(row);
    }
    std::vector<CachedObject> result(overlays.rbegin(), overlays.rend());
    result.insert(result.end(), std::make_move_iterator(list.begin() + s),
                  std::make_move_iterator(list.begin() + e));
    return result;
}

struct TableRead {
    bool tableFound = false;
    std::vector<CachedObject> rows;
};

// REQUIRES: inside a Store transaction on db.
TableRead readTable(Db& db, const std::string& tablename, int kind, const Json& description,
                    const Json& filter) {
    TableRead read;
    const auto tables = CachedURL::fetchByTablename(db, tablename, kind);
    if (tables.empty()) return read;
    read.tableFound = true;
    const CachedURL& table = tables.front();

    if (auto id = textEntry(description, "id")) {
        auto rows = CachedObject::fetchById(db, table.rowid, *id);
        if (!rows.empty()) read.rows.push_back(std::move(rows.front()));
        return read;
    }
    if (tablename == kMedicationTable) {
        read.rows = CachedObject::fetchForURL(db, table.rowid);
        if (auto pattern = textEntry(filter, "auto_name")) {
            std::erase_if(read.rows, [&](const CachedObject& row) {
                return !matchesGlob(row.auto_name, *pattern);
            });
        }
        sortCachedObjectArrayWithFields(read.rows, {"auto_name"});
        return read;
    }
    read.rows = cachedObjectsWithFilter(db, table, filter, kind == kCacheKindPrefill);
    sortCachedObjectArrayWithFields(read.rows, sortFields(description));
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
            std::optional<CachedURL> entry;
            if (store) {
                auto entries = store->read([&](Db& db) {
                    return CachedURL::fetchByTablename(db, key, kCacheKindOtherResponse);
                });
                if (!entries.empty()) entry = std::move(entries.front());
            }
            if (!entry) {
                VLOG_ERROR("Cached Other table is missing!");
                return std::nullopt;
            }
            // A stored response of unknown age is due for a refresh.
            const bool old = !entry->lastCalled || isOlderThanADay(*entry->lastCalled, now);
            if (old && wasOld) {
                VLOG_WARN("Other table is over 24 hours old, marking as old.");
                *wasOld = true;
            }
            // A response stored without a body is not a reply.
            if (entry->content.empty()) return std::nullopt;
            return std::move(entry->content);
        }

        const std::string tablename = textEntry(description, "table").value_or("");
        TableRead read;
        if (store && !tablename.empty()) {
            read = store->read(
                [&](Db& db) { return readTable(db, tablename, kind, description, filter); });
        }

        if (description.contains("id")) {
            if (read.rows.empty()) return std::nullopt;
            auto object = replyObject(read.rows.front());
            if (!object) return std::nullopt;
            return JSONString(*object);
        }

        const std::vector<CachedObject> list = page(std::move(read.rows), description);
        std::optional<std::uint64_t> limit;
        if (auto text = firstElement(description, "limit")) {
            // Unsigned on purpose: a negative limit caps nothing.
            limit = static_cast<std::uint64_t>(leadingWholeNumber(*text));
        }
        Clock::TimePoint oldest = now;
        Json reply = Json::array();
        for (const auto& row : list) {
            if (row.lastUpdated && *row.lastUpdated < oldest) oldest = *row.lastUpdated;
            if (limit && reply.size() >= *limit && !row.unsyncedContent) continue;
            reply.push_back(listObject(row));
        }
        if (isOlderThanADay(oldest, now) && wasOld) {
            VLOG_WARN("Patient table is over 24 hours old, marking as old.");
            *wasOld = true;
        }
        if (!read.tableFound) {
            VLOG_ERROR("Cached Patient table is missing!");
            return std::nullopt;
        }
        return JSONStringRepresentation(reply).value_or("[]");
    } catch (const StoreCorruptError&) {
        throw;
    } catch (const SqliteException& e) {
        VLOG_ERROR("Cannot read the cache for url [{}]: {}", url.absoluteString(), e.what());
        return std::nullopt;
    }
}

}  // namespace tolva
