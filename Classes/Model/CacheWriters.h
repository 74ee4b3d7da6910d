#pragma once
// The writers that put server data and offline writes into the encrypted
// cache: DSL tables, form and prefill tables (with the overlay of unsynced
// local edits) and the responses of other API paths. TolvaServer, the write
// path and the syncs call them.
//
// Stored format of a form or prefill table ("form-<key>", kind 1 or 4):
// one CachedURL whose content is the compact JSON of the table value given
// when it was created (never changed afterwards), and one CachedObject per
// row. A row's `content` is the server's copy of the row (compact JSON), or,
// for a row that exists only on the device (a device-made id, see
// isUnsyncedID), the web application's own row. `unsyncedContent` holds a
// local edit of a server row that the server has not accepted yet, as
// compact JSON with "id" (a JSON string), "archived" false and "deleted"
// false; rows with a device-made id never carry it.
//
// Every table record is looked up and created inside the save that writes
// it, and saves run one at a time (Store), so one table name and kind never
// gets two records, however many writers are queued.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "Platform/Error.h"
#include "Platform/Json.h"
#include "Platform/Url.h"

namespace tolva {

class Db;

// Sync part codes reported by the writers' completions (the old sync adds
// them up into its completion mask).
using SyncPartCode = std::int8_t;
inline constexpr SyncPartCode kSyncPartDSL = 1;
inline constexpr SyncPartCode kSyncPartForms = 2;
inline constexpr SyncPartCode kSyncPartPrefill = 4;

// Called once, on the main queue, with what the save reported: success true
// when it stored changes; false without an error when it changed nothing;
// false with the save's error when it failed and was rolled back (a store
// whose data cannot be read gives an error for which isStoreCorruptError is
// true). No store open is reported as a failure with an error.
using CacheCompletion =
    std::function<void(bool success, std::optional<Error> error, SyncPartCode partCode)>;

// Writes DSL tables (kind 3) in a background save of the default store and
// returns at once. `tables` maps each table name to its value; the record
// of a name (tablename the name, path "<pathPrefix>/<name>") is created on
// first write, and every write replaces its content with the value's compact
// JSON (path and lastCalled stay). A `tables` that is not an object writes
// nothing. completion (may be empty) gets part code kSyncPartDSL. With
// `session` the save writes only while that login session lasts
// (Store::backgroundSave).
void cacheDSLTablesWithData(Json tables, const std::string& pathPrefix, CacheCompletion completion,
                            std::optional<std::uint64_t> session = std::nullopt);
// The same inside a save that the caller runs (a sync's, with its own
// checks around the writing). Throws what the store throws.
void cacheDSLTablesWithData(const Json& tables, const std::string& pathPrefix, Db& db);

// The form-table wrapper: runs the form merge below without unsynced data
// in a background save of the default store and returns at once.
// completion (may be empty) gets kSyncPartPrefill when isPrefill is true,
// else kSyncPartForms. An empty `tables` changes nothing: success false, no
// error. `session` as for cacheDSLTablesWithData.
void cacheFormTablesWithData(Json tables, const std::string& pathPrefix,
                             bool replaceUnsyncedContent, bool isPrefill,
                             CacheCompletion completion,
                             std::optional<std::uint64_t> session = std::nullopt);

// The form merge, in the caller's save on `db`; it does not save.
// REQUIRES: inside a Store save (the work of backgroundSave/blockingSave).
// Throws what the store throws; the save then rolls back.
//
// `tables` maps a table key ("patient") to a list of row objects; the key
// "medication" is skipped. The table "form-<key>" of kind 4 (isPrefill) or 1
// is created when missing (path "<pathPrefix>/<key>", content the compact
// JSON of the key's value). Each row is matched to a stored row by its key:
// `unsyncedID` when given, else the prefill key (keyForPrefill) of a prefill
// row, else the text form of the row's "id"; a row without a key is always
// added, and so is every row of a table that this call created (a key listed
// twice then gives two rows). In a table that existed before the call, a key
// listed twice updates the row the first made. Entries of a list that are
// not objects, and values that are not lists, give no rows.
//
// Without unsynced data, a matched row gets the incoming row as content
// (its overlay cleared when replaceUnsyncedContent is true, unless a write
// of that row is still queued, see queuedWriteIDs; else kept); an unmatched
// one is added. With `unsyncedData` (the JSON text of one object
// written by the web application) the key's value only seeds a new table
// record, and the one row merged is that object with "id" set to
// `unsyncedID`, "archived" and "deleted" false: for a stored server row it
// becomes the overlay and the server's copy stays; for a device-made id it
// replaces the content; a new row gets it as indented JSON, or, when
// isChangeRequest is true, a change record {"change_data": the text,
// "change_on": whole seconds since 1970 as text, "change_type": "update",
// "change_by": changeRequestUserID when given}. Unsynced data that is not
// the text of a JSON object is logged and merges nothing (a change record,
// which keeps the text as it is, is still created).
void cacheFormTablesWithData(const Json& tables, const std::string& pathPrefix,
                             bool replaceUnsyncedContent, bool isPrefill,
                             const std::optional<std::string>& unsyncedData,
                             const std::optional<std::string>& unsyncedID, bool isChangeRequest,
                             const std::optional<std::string>& changeRequestUserID, Db& db);

// Stores `response` as the cached response (kind 2) of `url` in a blocking
// save of the default store, replacing the records of the same absolute URL
// text (letter case counts); returns once the save has finished. A text
// response is stored byte for byte, any other value as compact JSON; with no
// response the record is stored without content (the empty text). `type` is
// accepted for the callers' sake and not used: the record is always of kind
// 2. Callable from inside a save's work, where it becomes part of that save.
// Returns true when stored; false when no store is open or the save failed
// (logged). Throws StoreCorruptError when
// the store's data cannot be read, for the syncs' data-corrupt paths.
bool cacheOtherURL(const Url& url, const std::optional<Json>& response, int type);

// The key under which a write to `table` ("form-patient") is merged into a
// form table: the second piece of the name split at every "-"; none when the
// name has no "-".
std::optional<std::string> formTableKey(const std::string& table);

// The cache ids of the writes still queued (CachedPost), by the form table
// whose row shows each ("form-<key>", as the write path merges it). The
// syncs and the merge of a server's reply to a write keep those rows as they
// are shown: their overlay stays, and the prune passes them by.
// REQUIRES: inside a Store transaction.
using QueuedWriteIDs = std::unordered_map<std::string, std::unordered_set<std::string>>;
QueuedWriteIDs queuedWriteIDs(Db& db);

// The prune after a sync: deletes the cached patient snapshots (kind 2
// records whose tablename contains `snapshotBase`, letter case ignored) whose
// last path component is not in `ids`, and the rows of the first
// "form-patient" table (kind 1) whose id is not in `ids`, except the rows
// that a write still in the queue shows. Ids are compared as texts, exactly.
// REQUIRES: inside a Store save. Throws what the store throws.
void pruneSyncedPatients(Db& db, const std::string& snapshotBase,
                         const std::unordered_set<std::string>& ids);

// A row's "auto_name" entry in text form; none when the row is not an object
// or has none, or null, or a list or object there.
std::optional<std::string> autoNameOf(const Json& row);

}  // namespace tolva
