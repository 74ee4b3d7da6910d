/*
 * Writes server data and offline edits into the encrypted cache store: DSL tables, form and
 * prefill tables with their overlays, and responses of other API paths, plus the prune after a
 * sync. Each public function that takes no `Db&` gets the default store and queues or runs a save
 * whose work calls the `Db&` form; a background save's result reaches the completion with the
 * writer's part code. The form merge finds or creates one table record per name and kind, matches
 * each incoming row by its key and then updates its content or overlay or adds a row. Every `Db&`
 * function must run inside a Store save, which supplies the transaction they all share.
 */
#include "Classes/Model/CacheWriters.h"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"

namespace tolva {

namespace {

using Clock = std::chrono::system_clock;

constexpr const char* kFormTablePrefix = "form-";
constexpr const char* kMedicationTable = "form-medication";
constexpr const char* kPatientTable = "form-patient";

// A value that cannot be turned into text is stored as the empty text rather than failing the
// save.
std::string compact(const Json& value) { return JSONStringRepresentation(value).value_or(""); }

std::string joinedPath(const std::string& prefix, const std::string& key) {
    return prefix + "/" + key;
}

// Reports a save that could not start because no store is open.
void reportNoStore(const CacheCompletion& completion, SyncPartCode partCode) {
    // With an empty completion a missing store is reported nowhere; otherwise the failure is
    // posted to the main queue like a save's result.
    if (!completion) return;
    Dispatch::main([completion, partCode] { completion(false, Store::kNotOpenError, partCode); });
}

// The object held by the unsynced data text, with "id" set to `id` (when
// given) and "archived" and "deleted" false. None, with the error logged,
// when the text is not the JSON text of an object.
std::optional<Json> unsyncedRowObject(const std::string& text,
                                      const std::optional<std::string>& id) {
    std::string error;
    Json value = parseJson(text, &error);
    // A discarded value is how parseJson marks text it could not parse; `error` then holds the
    // reason.
    if (value.is_discarded()) {
        VLOG_ERROR_RAW("[ERROR] Can't parse JSON object: [{}]", error);
        return std::nullopt;
    }
    // Valid JSON that is not an object, such as "[1]" or "\"x\"", is rejected too, so the keys set
    // below always land in an object.
    if (!value.is_object()) {
        VLOG_ERROR_RAW("[ERROR] Can't parse JSON object: [the JSON text holds {}, not an object]",
                       value.type_name());
        return std::nullopt;
    }
    // Without `id` any "id" already in the text is kept. The two flags are forced to false even
    // when the text said true.
    if (id) value["id"] = *id;
    value["archived"] = false;
    value["deleted"] = false;
    return value;
}

// The content of a row created from a change request.
std::string changeRecord(const std::string& unsyncedData,
                         const std::optional<std::string>& changeRequestUserID) {
    // Seconds since the epoch as a double, formatted with no decimals, so 100.6 becomes "101".
    const double now = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    Json record = Json::object();
    // The unsynced text is kept as a JSON string, unparsed, so text that is not JSON still yields
    // a change record.
    record["change_data"] = unsyncedData;
    record["change_on"] = fmt::format("{:.0f}", now);
    record["change_type"] = "update";
    if (changeRequestUserID) record["change_by"] = *changeRequestUserID;
    return compact(record);
}

// The key that matches an incoming row to a stored row.
std::optional<std::string> rowKey(const Json& row, bool isPrefill,
                                  const std::optional<std::string>& unsyncedID) {
    // `unsyncedID` wins even when `row` is not an object, which is the case for the unsynced row
    // (a JSON string).
    if (unsyncedID) return unsyncedID;
    // So an unsynced row without `unsyncedID` gets no key and is always added as a new row.
    if (!row.is_object()) return std::nullopt;
    if (isPrefill) return keyForPrefill(row);
    const auto id = row.find("id");
    if (id == row.end()) return std::nullopt;
    // Numeric and text ids both become text here, so stored rows are looked up by the text form.
    return textFormOfValue(*id);
}

// Stores a new table record "<pathPrefix>/<key>" with `value` as its content.
CachedURL newTableRecord(Db& db, const std::string& tablename, int kind,
                         const std::string& pathPrefix, const std::string& key, const Json& value) {
    CachedURL table;
    table.setPathType(kind);
    table.content = compact(value);
    table.path = joinedPath(pathPrefix, key);
    table.lastCalled = Clock::now();
    table.tablename = tablename;
    // formTableRecord reads `rowid` from the returned record after this save, and the new rows
    // link to the table through it.
    CachedURL::save(db, table);
    return table;
}

// The rowid of the table record of that name and kind, created with `value`
// as its content when there is none. `created` tells which happened. A
// found record's content (all of a synced table's rows) is not read.
std::int64_t formTableRecord(Db& db, const std::string& tablename, int kind,
                             const std::string& pathPrefix, const std::string& key,
                             const Json& value, bool& created) {
    // Lookup and creation happen in the same save, and saves run one at a time, so a name and kind
    // never gets a second record here.
    const auto existing = CachedURL::firstRowidByTablename(db, tablename, kind);
    created = !existing;
    if (existing) return *existing;
    return newTableRecord(db, tablename, kind, pathPrefix, key, value).rowid;
}

// Updates a stored row from the unsynced data. Returns false (row untouched)
// when the data holds no object.
bool applyUnsyncedEdit(CachedObject& stored, const std::string& unsyncedData,
                       const std::optional<std::string>& unsyncedID) {
    const auto object = unsyncedRowObject(unsyncedData, unsyncedID);
    if (!object) return false;
    stored.lastUpdated = Clock::now();
    // A device-made id has no server copy to protect, so the edit becomes the content itself and
    // any overlay is dropped.
    if (unsyncedID && isUnsyncedID(*unsyncedID)) {
        stored.content = compact(*object);
        stored.unsyncedContent.reset();
    } else {
        stored.unsyncedContent = compact(*object);
    }
    return true;
}

}  // namespace

void cacheDSLTablesWithData(const Json& tables, const std::string& pathPrefix, Db& db) {
    // A non-object `tables` writes nothing.
    if (!tables.is_object()) return;
    for (const auto& [key, value] : tables.items()) {
        // Records are matched by table name and kind 3 only. Of several matches only the last is
        // rewritten, and its path and lastCalled stay as they were.
        auto records = CachedURL::fetchByTablename(db, key, kCacheKindDSLTable);
        if (records.empty()) {
            VLOG_VERBOSE("Creating cached table object for table [{}]", key);
            newTableRecord(db, key, kCacheKindDSLTable, pathPrefix, key, value);
        } else {
            CachedURL& table = records.back();
            table.content = compact(value);
            CachedURL::save(db, table);
        }
    }
}

void cacheDSLTablesWithData(Json tables, const std::string& pathPrefix, CacheCompletion completion,
                            std::optional<std::uint64_t> session) {
    VLOG_TRACE();
    const auto store = Store::defaultStore();
    if (!store) {
        reportNoStore(completion, kSyncPartDSL);
        return;
    }
    store->backgroundSave(
        [tables = std::move(tables), pathPrefix](Db& db) {
            cacheDSLTablesWithData(tables, pathPrefix, db);
        },
        [completion = std::move(completion)](bool success, std::optional<Error> error) {
            if (completion) completion(success, std::move(error), kSyncPartDSL);
        },
        session);
}

void cacheFormTablesWithData(Json tables, const std::string& pathPrefix,
                             bool replaceUnsyncedContent, bool isPrefill,
                             CacheCompletion completion, std::optional<std::uint64_t> session) {
    const SyncPartCode partCode = isPrefill ? kSyncPartPrefill : kSyncPartForms;
    const auto store = Store::defaultStore();
    if (!store) {
        reportNoStore(completion, partCode);
        return;
    }
    store->backgroundSave(
        [tables = std::move(tables), pathPrefix, replaceUnsyncedContent, isPrefill](Db& db) {
            // The merge runs with no unsynced data, no unsynced id and no change request, so only
            // server rows are merged.
            cacheFormTablesWithData(tables, pathPrefix, replaceUnsyncedContent, isPrefill,
                                    std::nullopt, std::nullopt, false, std::nullopt, db);
        },
        [completion = std::move(completion), partCode](bool success, std::optional<Error> error) {
            if (completion) completion(success, std::move(error), partCode);
        },
        session);
}

void cacheFormTablesWithData(const Json& tables, const std::string& pathPrefix,
                             bool replaceUnsyncedContent, bool isPrefill,
                             const std::optional<std::string>& unsyncedData,
                             const std::optional<std::string>& unsyncedID, bool isChangeRequest,
                             const std::optional<std::string>& changeRequestUserID, Db& db) {
    if (!tables.is_object()) return;
    const int kind = isPrefill ? kCacheKindPrefill : kCacheKindFormTable;
    // The server's copy replaces a row's overlay, unless a write of that row
    // is still queued: until the queue has sent it, reads show the edit, and
    // the page's next save of the row builds on it.
    std::optional<QueuedWriteIDs> queued;
    // The queue is read only when server rows may clear overlays. In every other case isQueued
    // answers false.
    if (replaceUnsyncedContent && !unsyncedData) queued = queuedWriteIDs(db);
    const auto isQueued = [&queued](const std::string& tablename,
                                    const std::optional<std::string>& id) {
        if (!queued || !id) return false;
        const auto found = queued->find(tablename);
        return found != queued->end() && found->second.contains(*id);
    };

    for (const auto& [key, value] : tables.items()) {
        const std::string tablename = kFormTablePrefix + key;
        // Medication rows are never written by this merge.
        if (tablename == kMedicationTable) continue;

        bool tableIsNew = false;
        const std::int64_t table =
            formTableRecord(db, tablename, kind, pathPrefix, key, value, tableIsNew);

        // With unsynced data the one incoming row is the data text itself.
        std::vector<const Json*> incoming;
        // Json(text) builds a JSON string, not a parsed object. This is why rowKey needs
        // `unsyncedID` and autoNameOf finds no auto_name for this row.
        const Json unsyncedRow = unsyncedData ? Json(*unsyncedData) : Json();
        if (unsyncedData) {
            incoming.push_back(&unsyncedRow);
        } else if (value.is_array()) {
            for (const auto& row : value) {
                if (row.is_object()) incoming.push_back(&row);
            }
        }

        for (const Json* rowPointer : incoming) {
            const Json& row = *rowPointer;
            const auto rowKeyText = rowKey(row, isPrefill, unsyncedID);

            // A table created by this call is not searched: every incoming
            // row becomes a row of its own, even when a key is listed twice.
            // In a table that existed, rows added earlier in this call are
            // matched too, so there a key listed twice leaves one row.
            std::optional<CachedObject> stored;
            // A table just created holds no rows yet, so the lookup is skipped. Rows listed twice
            // then stay as separate rows.
            if (rowKeyText && !tableIsNew) {
                auto matches = CachedObject::fetchById(db, table, *rowKeyText);
                // When several stored rows share the key, only the first one fetched is updated.
                if (!matches.empty()) stored = std::move(matches.front());
            }

            if (stored) {
                if (unsyncedData) {
                    // Unsynced data that is not an object leaves the stored row as it was and
                    // unsaved.
                    if (!applyUnsyncedEdit(*stored, *unsyncedData, unsyncedID)) continue;
                } else {
                    stored->content = compact(row);
                    stored->lastUpdated = Clock::now();
                    // The overlay of a row whose write is still in cached_post stays, so reads
                    // keep showing the edit until that write is sent.
                    if (replaceUnsyncedContent && !isQueued(tablename, rowKeyText)) {
                        stored->unsyncedContent.reset();
                    }
                }
                CachedObject::save(db, *stored);
                continue;
            }

            CachedObject created;
            created.cachedURL = table;
            // `id` may be none; such a row can never be matched later, and every later write of it
            // adds another row.
            created.id = rowKeyText;
            created.auto_name = autoNameOf(row);
            if (unsyncedData) {
                if (isChangeRequest) {
                    created.content = changeRecord(*unsyncedData, changeRequestUserID);
                } else {
                    const auto object = unsyncedRowObject(*unsyncedData, unsyncedID);
                    if (!object) continue;
                    // JSONString, unlike compact, gives indented JSON; an empty text if it fails.
                    created.content = JSONString(*object).value_or("");
                }
            } else {
                created.content = compact(row);
            }
            created.lastUpdated = Clock::now();
            CachedObject::save(db, created);
        }
    }
}

bool cacheOtherURL(const Url& url, const std::optional<Json>& response, int /*type*/) {
    const auto store = Store::defaultStore();
    if (!store) {
        VLOG_ERROR("Unable to cache the response: {}", Store::kNotOpenError.message);
        return false;
    }
    // The key is the absolute URL text, so a URL that differs only in letter case is a different
    // record.
    const std::string key = url.absoluteString();
    std::optional<Error> error;
    store->blockingSave(
        [&](Db& db) {
            // All earlier records of the key are removed first, leaving one kind-2 record per URL
            // text.
            for (const auto& old : CachedURL::fetchByTablename(db, key, kCacheKindOtherResponse)) {
                CachedURL::remove(db, old.rowid);
            }
            CachedURL entry;
            entry.setPathType(kCacheKindOtherResponse);
            // Without a response the content is left at its default.
            if (response) entry.content = compact(*response);
            entry.path = url.decodedPath();
            entry.lastCalled = Clock::now();
            entry.tablename = key;
            CachedURL::save(db, entry);
        },
        &error);
    if (!error) return true;
    // A store that cannot be read is raised to the caller. Any other failure is logged and
    // reported as false.
    if (isStoreCorruptError(*error)) throw StoreCorruptError(*error);
    VLOG_ERROR("Unable to cache the response: {}", error->toString());
    return false;
}

std::optional<std::string> formTableKey(const std::string& table) {
    // For "form-patient-x" the cut runs from after the first "-" to the second, giving "patient";
    // "form-" gives "", and "patient" gives none.
    const size_t first = table.find('-');
    if (first == std::string::npos) return std::nullopt;
    const size_t second = table.find('-', first + 1);
    return table.substr(first + 1,
                        second == std::string::npos ? std::string::npos : second - first - 1);
}

QueuedWriteIDs queuedWriteIDs(Db& db) {
    QueuedWriteIDs queued;
    // Every queued write is read, whatever its table.
    auto posts = db.prepare("SELECT tablename, id FROM cached_post");
    while (posts.step()) {
        const auto key = formTableKey(posts.text(0));
        // Writes with a null id or a table name without "-" cannot mark a row and are passed over.
        if (!key || posts.isNull(1)) continue;
        queued[kFormTablePrefix + *key].insert(posts.text(1));
    }
    return queued;
}

void pruneSyncedPatients(Db& db, const std::string& snapshotBase,
                         const std::unordered_set<std::string>& ids) {
    // Only the keys are read: a cache may hold a hundred thousand patients.
    const std::string base = lowercaseASCII(snapshotBase);
    std::vector<std::int64_t> gone;
    // Only pk and tablename are read, never the stored content.
    auto snapshots = db.prepare("SELECT pk, tablename FROM cached_url WHERE type = ?");
    snapshots.bind(1, kCacheKindOtherResponse);
    while (snapshots.step()) {
        std::string_view path = snapshots.textView(1);
        if (lowercaseASCII(path).find(base) == std::string::npos) continue;
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
        if (!ids.contains(std::string(path))) gone.push_back(snapshots.integer(0));
    }
    // Rowids are collected first and deleted after the scan, so no record is removed while the
    // select is still stepping.
    for (const std::int64_t rowid : gone) CachedURL::remove(db, rowid);

    auto table = db.prepare(
        "SELECT pk FROM cached_url WHERE tablename = ? AND type = ? ORDER BY pk LIMIT 1");
    table.bind(1, kPatientTable).bind(2, kCacheKindFormTable);
    if (!table.step()) return;
    const QueuedWriteIDs queued = queuedWriteIDs(db);
    const auto shown = queued.find(kPatientTable);
    gone.clear();
    auto rows = db.prepare("SELECT pk, id FROM cached_object WHERE cached_url = ?");
    rows.bind(1, table.integer(0));
    while (rows.step()) {
        // A row with a null id is never kept, even when a queued write exists.
        const std::optional<std::string> id = rows.optionalText(1);
        if (id && (ids.contains(*id) || (shown != queued.end() && shown->second.contains(*id)))) {
            continue;
        }
        gone.push_back(rows.integer(0));
    }
    for (const std::int64_t rowid : gone) CachedObject::remove(db, rowid);
}

std::optional<std::string> autoNameOf(const Json& row) {
    if (!row.is_object()) return std::nullopt;
    const auto name = row.find("auto_name");
    if (name == row.end()) return std::nullopt;
    // textFormOfValue decides which values have a text form; a value with none gives none.
    return textFormOfValue(*name);
}

}  // namespace tolva
