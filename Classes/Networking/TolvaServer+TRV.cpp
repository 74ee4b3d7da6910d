// GET "/api/sync": the sync of the user's tables into the cache.
//
// The newer scheme downloads two parts at once, the DSL tables
// ("/api/bi/dsl/") and the forms response ("/api/bi/sync/", patient
// snapshots and form tables), writes each into the cache and reports to one
// aggregation, which drives the progress overlay through notifications,
// runs the page's callback script through the delegate and finishes the
// request. When either part shows that the server still serves the older
// scheme, the same request is handed to the old sync, which then replies.
//
// Threads: the driver runs on the server's handler thread, which then waits
// on the request's latch. Every completion (the downloads', the saves', the
// upload's, the script's) runs on the main queue, and so do the aggregation,
// the alerts and every write into the reply. The completions hold the run
// (the latch, through it the request and response, and the shared sync
// state), never the server: they may run after shutdown() or after the
// server is gone. Only the hand-over to the old sync reaches the server,
// through the sync state's link, which the server cuts when it goes.
//
// The run's road is taken by its first error: from then on no part writes
// into the reply any more, so the reply that goes out is the one of that road
// (the aggregation's 500 or the old sync's own).
#include <malloc.h>
#include <simdjson.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/OfflineFilter.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

// What one run keeps for itself: its progress and the patient ids that its
// forms response lists. Each run has its own, so that a part of an earlier
// run that reports late (its request already answered) never reads or
// clears a later run's list.
struct SyncRunState {
    std::atomic<float> percentageSynced{0};
    std::mutex mutex;
    std::optional<std::vector<std::string>> snapshotIDs;  // GUARDED_BY(mutex)
};

struct TolvaServer::SyncState {
    mutable std::mutex mutex;
    TolvaServer* server = nullptr;  // GUARDED_BY(mutex)
    // The run started last, which the accessors report.
    std::shared_ptr<SyncRunState> latest;  // GUARDED_BY(mutex)

    std::shared_ptr<SyncRunState> latestRun() const {
        std::lock_guard<std::mutex> guard(mutex);
        return latest;
    }

    // Hands a request to the server's old sync (a nested type may call it).
    static void oldSync(TolvaServer& server, const LocalRequest& request, LocalResponse& response,
                        const std::shared_ptr<RequestLatch>& latch, std::uint64_t session) {
        server.APIRequestGETOLDSync(request, response, latch, session);
    }
};

TolvaServer::SyncLink::SyncLink(TolvaServer* server) : state_(std::make_shared<SyncState>()) {
    state_->server = server;
}

TolvaServer::SyncLink::~SyncLink() {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->server = nullptr;
}

float TolvaServer::percentageSynced() const {
    const auto run = syncLink_.state()->latestRun();
    return run ? run->percentageSynced.load() : 0;
}

std::optional<std::vector<std::string>> TolvaServer::snapshotIDs() const {
    const auto run = syncLink_.state()->latestRun();
    if (!run) return std::nullopt;
    std::lock_guard<std::mutex> guard(run->mutex);
    return run->snapshotIDs;
}

bool isUsablePatientID(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    static constexpr std::string_view kOthers = "-._~!$&'()*+,;=:@";
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               kOthers.find(c) != std::string_view::npos;
    });
}

bool isSyncCallbackName(std::string_view name) {
    constexpr size_t kLongestName = 256;
    if (name.size() > kLongestName) return false;
    auto isStart = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    };
    auto isPart = [&](char c) { return isStart(c) || (c >= '0' && c <= '9'); };
    bool atStart = true;
    for (char c : name) {
        if (atStart) {
            if (!isStart(c)) return false;
            atStart = false;
        } else if (c == '.') {
            atStart = true;
        } else if (!isPart(c)) {
            return false;
        }
    }
    return !atStart;
}

namespace {

constexpr const char* kSyncErrorDomain = "TolvaSyncErrorDomain";

// Sync error codes.
constexpr int kSyncFormsStatus = 100;         // forms: a success status other than 200
constexpr int kSyncFormsDataCorrupt = 101;    // forms: the data-corrupt path ended
constexpr int kSyncFormsFailed = 102;         // forms: the download failed
constexpr int kSyncOldScheme = 201;           // either: the server serves the older scheme
constexpr int kSyncDSLStatus = 202;           // DSL: a success status other than 200
constexpr int kSyncDSLDataCorrupt = 203;      // DSL: the data-corrupt path ended
constexpr int kSyncDSLFailed = 204;           // DSL: the download failed

constexpr const char* kUpdateProgressNotification = "UpdateProgressNotification";
constexpr const char* kHideProgressNotification = "HideProgressNotification";
constexpr const char* kSyncedTokenKey = "SyncedToken";

constexpr const char* kPasswordResetTitle = "Password Reset";
constexpr const char* kPasswordResetMessage =
    "A password reset is required. Please pick a strong password that you can remember but is "
    "not easily guessed.";
constexpr const char* kSyncingErrorTitle = "Syncing Error";
constexpr const char* kSyncingErrorMessage =
    "An error occurred syncing your device. Please log in and try again.";
constexpr const char* kDataCorruptTitle = "Data Corrupt";
constexpr const char* kDataCorruptMessage =
    "Your data appears to be corrupt. We are uploading it to the server for safe storage.";

using Clock = std::chrono::system_clock;
using PartCompletion =
    std::function<void(bool success, std::optional<Error> error, SyncPartCode partCode)>;

Error syncError(int code, std::string message) {
    return Error{kSyncErrorDomain, code, std::move(message)};
}

bool isSyncError(const Error& error, int code) {
    return error.domain == kSyncErrorDomain && error.code == code;
}

// The indented JSON text of {"error": description}.
std::string errorBody(const std::string& description) {
    Json body = Json::object();
    body["error"] = description;
    return JSONString(body).value_or("{}");
}

// One sync run, shared by the completions of its two parts.
struct SyncRun {
    // The server's link, for the hand-over to the old sync.
    std::shared_ptr<TolvaServer::SyncState> link;
    std::shared_ptr<SyncRunState> state = std::make_shared<SyncRunState>();
    // The login session the run belongs to (Store::sessionGeneration() at
    // its start): what arrives once it has ended is dropped.
    std::uint64_t session = 0;
    const LocalRequest* request = nullptr;  // kept alive by the latch
    LocalResponse* response = nullptr;      // kept alive by the latch
    std::shared_ptr<RequestLatch> latch;
    TolvaServer::Services services;
    RemoteAPIClient* client = nullptr;
    std::function<bool()> online;
    std::weak_ptr<TolvaServerDelegate> delegate;
    // The local origin as the page addressed it (the snapshots are stored
    // under it), and the one that the remote client rewrites to the remote
    // server's.
    std::string localOrigin;
    std::string callOrigin;
    HttpHeaders headers;

    // When the downloads were asked for: a time-out no sooner than a
    // download's whole deadline after it is that deadline's.
    std::chrono::steady_clock::time_point downloadsStarted;

    // Main queue only.
    bool failed = false;
    bool finished = false;
    // The reply's last write was of a download without any HTTP response.
    bool noHTTPResponse = false;
    // The reply's last write was an {"error": ...} body.
    bool errorWritten = false;

    bool sessionEnded() const { return Store::sessionGeneration() != session; }

    // Writes into the reply unless the run has taken the road of an error.
    void writeReply(int status, std::string body) {
        if (failed) return;
        response->setStatus(status);
        response->setBody(std::move(body));
        noHTTPResponse = false;
        errorWritten = false;
    }
    // The same with the body {"error": description}.
    void writeError(int status, const std::string& description, bool withoutHTTPResponse = false) {
        if (failed) return;
        writeReply(status, errorBody(description));
        noHTTPResponse = withoutHTTPResponse;
        errorWritten = true;
    }
    // Finishes the request, once.
    void finish() {
        if (finished) return;
        finished = true;
        latch->leave();
    }

    void present(const std::string& title, const std::string& message,
                 AlertPresenter::Completion completion = nullptr) const {
        static const auto fallback = std::make_shared<LoggingAlertPresenter>();
        AlertPresenter& presenter = services.alertPresenter ? *services.alertPresenter : *fallback;
        presenter.present(Alert{title, message, {"OK"}}, std::move(completion));
    }
    // Logs the run's session off; a session that has ended already (another
    // user's may have begun) is left alone.
    void logOff() const {
        if (sessionEnded()) return;
        if (services.setState) {
            services.setState(0);
        } else if (VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated()) {
            session->setState(0);
        }
    }
    // The session stays, disconnected, until the server can be reached.
    void sessionUnconfirmed() const {
        if (!sessionEnded() && services.sessionUnconfirmed) services.sessionUnconfirmed();
    }
    void openURL(const std::string& url) const {
        if (services.openURL) {
            services.openURL(url);
        } else {
            VLOG_WARN("Open this page to reset the password: {}", logging::maskedURL(url));
        }
    }
    TolvaLogFileManager& uploader() const {
        return services.logFileManager ? *services.logFileManager : TolvaLogFileManager::sharedInstance();
    }
};

// The progress notifications of a run, posted while its login session
// lasts: the overlay of a session that has ended is gone with its page, and
// nothing of that session's sync may bring it back over the login screen.
void postProgress(const SyncRun& run, float percent, const char* title) {
    if (run.sessionEnded()) return;
    Json info = Json::object();
    info["percent"] = percent;
    info["title"] = title;
    NotificationCenter::defaultCenter().post(kUpdateProgressNotification, std::move(info));
}
void postHideProgress(const SyncRun& run) {
    if (run.sessionEnded()) return;
    NotificationCenter::defaultCenter().post(kHideProgressNotification);
}

// Ends a part whose run's login session has ended (a log-off, another
// user, a cache reset or wipe): what it received is dropped, nothing is
// written or set, nobody is alerted or logged off.
void dropForEndedSession(const std::string& where, SyncPartCode partCode,
                         const PartCompletion& done) {
    VLOG_WARN_RAW("{} The sync's session has ended; dropping what it received", where);
    done(false, Store::kSessionEndedError, partCode);
}

// The whole deadline of `operation` (in seconds) when a time-out of it came
// no sooner than that after `started`, its start or a little before: the
// idle time-out keeps the transfer going as long as bytes come, so a time-out
// that late is the deadline's. None for an earlier time-out.
std::optional<double> deadlineThatEnded(const RemoteOperation& operation,
                                        std::chrono::steady_clock::time_point started) {
    const double deadline = operation.request().deadlineSeconds;
    if (deadline <= 0) return std::nullopt;
    const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - started;
    if (taken.count() < deadline) return std::nullopt;
    return deadline;
}

// The failure branches shared by both downloads: the fall-back statuses,
// the password page, the log-off while online, and the reply's error body.
void downloadFailed(const std::shared_ptr<SyncRun>& run, const std::string& where,
                    RemoteOperation& operation, const Error& error, bool removeSyncedToken,
                    int failureCode, SyncPartCode partCode, const PartCompletion& done) {
    if (run->sessionEnded()) {
        dropForEndedSession(where, partCode, done);
        return;
    }
    const long status = operation.statusCode();
    const bool timedOut = error.domain == kURLErrorDomain && error.code == kURLErrorTimedOut;
    // Our own bound on the whole download ending is no sign of the older
    // scheme: handing the run to the old sync would only start a second
    // download over the same slow link.
    const std::optional<double> deadline =
        timedOut ? deadlineThatEnded(operation, run->downloadsStarted) : std::nullopt;
    if (status == 404 || status == 504 || (timedOut && !deadline)) {
        VLOG_WARN_RAW("{} Customer still on old pre-TRV sync [{}]", where, error.toString());
        done(false, syncError(kSyncOldScheme, "The server serves the older sync"), partCode);
        return;
    }
    const std::string description =
        deadline ? fmt::format("{}: the download did not end within the {} seconds allowed",
                               error.toString(), *deadline)
                 : error.toString();
    VLOG_WARN_RAW("{} Attempt to sync failed with error [{}]", where, description);
    const std::string finalURL = operation.responseURL();
    if (status == 0) {
        // No answer from the server at all: that says nothing about the
        // session, and logging off would lock the clinician out of the
        // offline data. The session waits, disconnected, for the server.
        run->sessionUnconfirmed();
    } else if (finalURL.find("login/changepassword/") != std::string::npos) {
        // The button holds copies of what it needs, not the run: the
        // presenter keeps it until it is tapped, and the run holds the
        // presenter.
        auto actions = std::make_shared<SyncRun>();
        actions->session = run->session;
        actions->services.setState = run->services.setState;
        actions->services.openURL = run->services.openURL;
        run->present(kPasswordResetTitle, kPasswordResetMessage, [actions, finalURL](size_t) {
            actions->logOff();
            actions->openURL(finalURL);
        });
    } else if (run->online && run->online()) {
        run->present(kSyncingErrorTitle, kSyncingErrorMessage);
        if (removeSyncedToken) UserDefaults::standard().removeObjectForKey(kSyncedTokenKey);
        run->logOff();
    }
    // Without any HTTP response there is no status to pass on.
    run->writeError(status == 0 ? 502 : static_cast<int>(status), description, status == 0);
    done(false, syncError(failureCode, description), partCode);
}

// Uploads the unsynced queue for safe keeping, then tells the user and logs
// them off; `done` ends the part.
void dataCorrupt(const std::shared_ptr<SyncRun>& run, std::optional<int> replyStatus,
                 int code, SyncPartCode partCode, PartCompletion done) {
    Dispatch::main([run, replyStatus, code, partCode, done = std::move(done)] {
        run->uploader().uploadUnsyncedDataWithCallBack(
            [run, replyStatus, code, partCode, done](bool, std::optional<Error>) {
                if (!run->sessionEnded()) run->present(kDataCorruptTitle, kDataCorruptMessage);
                if (replyStatus) run->writeError(*replyStatus, "Data inconsistency error");
                run->logOff();
                done(false, syncError(code, "Data inconsistency error"), partCode);
            });
    });
}

// ---------------------------------------------------------------- writing

// The text form of an id (a number's digits, a text as it is); none for
// none, null, lists and objects.
std::optional<std::string> idText(const Json* value) {
    if (!value) return std::nullopt;
    return textFormOfValue(*value);
}

const Json* entry(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

void addSnapshotID(SyncRunState& state, const std::string& id) {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.snapshotIDs) state.snapshotIDs.emplace();
    state.snapshotIDs->push_back(id);
}

// An item of a forms response that the writer cannot read. Thrown from the
// caching's save, which then writes nothing: skipping the item could feed
// the prune a list without patients that the response does name.
class UnreadableSyncItem : public std::runtime_error {
  public:
    UnreadableSyncItem(size_t itemIndex, const std::string& what)
        : std::runtime_error("Sync item " + std::to_string(itemIndex) +
                             " cannot be read: " + what) {}
};

// What the writing of one forms response shares across its items, in the
// caching's save.
struct TRVWriting {
    Db& db;
    const std::string& snapshotBase;
    SyncRunState& state;
    // The writes still queued: their rows keep their overlay.
    const QueuedWriteIDs queued;
    std::unordered_set<std::string> listed;

    const std::unordered_set<std::string>* queuedIn(const std::string& tablename) const {
        const auto found = queued.find(tablename);
        return found == queued.end() ? nullptr : &found->second;
    }
};

[[noreturn]] void unsupportedType(size_t itemIndex, const std::string& typeText) {
    const std::string type = previewForLog(typeText, 45, 45);
    VLOG_WARN("Unsupported form type in sync [{}]", type);
    throw UnreadableSyncItem(itemIndex, "the unsupported type [" + type + "]");
}

// The patient id text of a snapshot's "id": a whole number's digits, or a
// text that is a usable patient id as it is; none for anything else (true
// would read as "1", "" or "../1" as no patient or another path).
std::optional<std::string> patientIDText(const Json& id) {
    if (id.is_number_integer()) return textFormOfValue(id);
    if (id.is_number_float()) {
        // A whole number written with a fraction or an exponent ("42.0"),
        // within the range in which doubles hold every whole number.
        const double number = id.get<double>();
        if (std::trunc(number) != number || std::fabs(number) > 9007199254740992.0) {
            return std::nullopt;
        }
        return textFormOfValue(id);
    }
    if (id.is_string() && isUsablePatientID(id.get<std::string>())) return id.get<std::string>();
    return std::nullopt;
}

// Writes one "snapshot" item: records the patient id and stores the item's
// "value" under the patient's snapshot URL. `id` is the item's
// "value"."patient"."id", null when it names none.
void writeSnapshot(const Json* value, const Json* id, size_t itemIndex, TRVWriting& writing) {
    if (!value || !id || id->is_null() || id->is_structured()) {
        throw UnreadableSyncItem(itemIndex, "a snapshot that names no patient id");
    }
    const std::optional<std::string> patientID = patientIDText(*id);
    if (!patientID) {
        throw UnreadableSyncItem(itemIndex, "the patient id [" + previewForLog(id->dump(), 45, 45) +
                                                "] is neither a whole number nor one path segment");
    }
    const auto url = Url::parse(writing.snapshotBase + *patientID + "/");
    if (!url) {
        throw UnreadableSyncItem(
            itemIndex, "the patient id [" + previewForLog(*patientID, 45, 45) + "] makes no URL");
    }
    if (writing.listed.insert(*patientID).second) addSnapshotID(writing.state, *patientID);
    cacheOtherURL(*url, Json(JSONString(*value).value_or("")), kCacheKindOtherResponse);
}

// What the writer needs of one row of a "form" item.
struct FormRow {
    bool isObject = false;
    std::optional<std::string> id;
    std::optional<std::string> autoName;
    std::string content;  // the compact JSON text of the row
};

// Writes the rows of one "form" item into its table: made (with
// `tableContent()` as its content) when missing, each row matched by its id.
// The server's copy replaces a row's overlay, unless a write of that row is
// still queued: what the queue will send stays shown.
class FormTableWriter {
  public:
    FormTableWriter(const TRVWriting& writing, const std::string& key, size_t itemIndex,
                    const std::function<std::string()>& tableContent)
        : db_(writing.db),
          tablename_("form-" + key),
          itemIndex_(itemIndex),
          queued_(writing.queuedIn(tablename_)),
          update_(db_.prepare("UPDATE cached_object SET content = ?, lastUpdated = ?, "
                              "unsyncedContent = CASE WHEN ? THEN unsyncedContent END "
                              "WHERE pk = ?")),
          insert_(db_.prepare("INSERT INTO cached_object (cached_url, id, auto_name, content, "
                              "lastUpdated, medication) VALUES (?, ?, ?, ?, ?, 0)")),
          now_(Clock::now()) {
        Db& db = db_;
        auto tables = CachedURL::fetchByTablename(db, tablename_, kCacheKindFormTable);
        if (!tables.empty()) {
            tableID_ = tables.front().rowid;
        } else {
            // The record of CachedURL::save, with the content (the whole
            // list, a third of a large response) bound without a copy.
            const std::string content = tableContent();
            auto insertTable = db.prepare(
                "INSERT INTO cached_url (tablename, path, content, lastCalled, type) "
                "VALUES (?, ?, ?, ?, ?)");
            insertTable.bind(1, tablename_)
                .bind(2, "api/form/" + key)
                .bindUncopied(3, content)
                .bind(4, now_)
                .bind(5, kCacheKindFormTable);
            insertTable.run();
            tableID_ = db.lastInsertRowid();
        }
        // The stored rows' keys by id (the first in store order for an id
        // listed twice); their contents are not read, an update replaces them.
        auto stored = db.prepare(
            "SELECT pk, id FROM cached_object WHERE cached_url = ? AND id IS NOT NULL ORDER BY pk");
        stored.bind(1, tableID_);
        while (stored.step()) byID_.try_emplace(stored.text(1), stored.integer(0));
    }

    // The statements are prepared once for the table and reset after each
    // row: a table may hold a hundred thousand rows.
    void write(const FormRow& row, size_t rowIndex) {
        if (!row.isObject) {
            VLOG_WARN("Skipping row {} of table [{}] in sync item {}: not an object", rowIndex,
                      tablename_, itemIndex_);
            return;
        }
        if (row.id) {
            if (auto found = byID_.find(*row.id); found != byID_.end()) {
                const bool keepOverlay = queued_ && queued_->contains(*row.id);
                update_.bindUncopied(1, row.content)
                    .bind(2, now_)
                    .bind(3, keepOverlay ? 1 : 0)
                    .bind(4, found->second);
                update_.run();
                update_.reset();
                return;
            }
        }
        insert_.bind(1, tableID_)
            .bind(2, row.id)
            .bind(3, row.autoName)
            .bindUncopied(4, row.content)
            .bind(5, now_);
        insert_.run();
        insert_.reset();
        if (row.id) byID_.try_emplace(*row.id, db_.lastInsertRowid());
    }

  private:
    Db& db_;
    const std::string tablename_;
    const size_t itemIndex_;
    const std::unordered_set<std::string>* const queued_;  // none queued: null
    std::int64_t tableID_ = 0;
    std::unordered_map<std::string, std::int64_t> byID_;
    Statement update_;
    Statement insert_;
    const std::optional<Clock::time_point> now_;
};

// Writes one "form" item: the table, then each row matched by its id.
void writeFormItem(const TRVWriting& writing, const std::string& key, const Json& rows,
                   size_t itemIndex) {
    FormTableWriter writer(writing, key, itemIndex,
                           [&] { return JSONStringRepresentation(rows).value_or("[]"); });
    FormRow facts;
    size_t rowIndex = 0;
    for (const Json& row : rows) {
        facts.isObject = row.is_object();
        if (facts.isObject) {
            facts.id = idText(entry(row, "id"));
            facts.autoName = idText(entry(row, "auto_name"));
            facts.content = JSONStringRepresentation(row).value_or("");
        }
        writer.write(facts, rowIndex++);
    }
}

// Writes the items of a forms response in list order into the save of
// `writing`. Throws UnreadableSyncItem for an item it cannot read, and what
// the store throws.
void writeTRVItems(const Json& items, TRVWriting& writing) {
    size_t index = 0;
    for (const Json& item : items) {
        const size_t itemIndex = index++;
        if (!item.is_object()) throw UnreadableSyncItem(itemIndex, "not an object");
        const Json* type = entry(item, "type");
        const std::string typeText =
            type && type->is_string() ? type->get<std::string>()
                                      : (type ? type->dump() : std::string("(null)"));
        if (type && type->is_string() && typeText == "snapshot") {
            const Json* value = entry(item, "value");
            const Json* patient = value ? entry(*value, "patient") : nullptr;
            writeSnapshot(value, patient ? entry(*patient, "id") : nullptr, itemIndex, writing);
            continue;
        }
        if (type && type->is_string() && typeText == "form") {
            const Json* key = entry(item, "key");
            const Json* rows = entry(item, "value");
            if (!key || !key->is_string() || key->get<std::string>().empty()) {
                throw UnreadableSyncItem(itemIndex, "a form whose key is not a text");
            }
            if (!rows || !rows->is_array()) {
                throw UnreadableSyncItem(itemIndex, "the form [" + key->get<std::string>() +
                                                        "] whose value is not a list");
            }
            writeFormItem(writing, key->get<std::string>(), *rows, itemIndex);
            continue;
        }
        unsupportedType(itemIndex, typeText);
    }
}

// ------------------------------------------------ the response read as text
//
// A forms response of a hundred thousand rows is read with simdjson rather
// than into a Json value (which takes several times the text's size), and
// each row's stored text is written from simdjson's reading. The stored
// texts are exactly those of the Json path: the compact text that
// JSONStringRepresentation writes of what parseJson reads. Where simdjson's
// reading and parseJson's value differ in a way that shows in that text (an
// object with a repeated key, of which parseJson keeps one entry), the row
// goes through a Json value; where simdjson cannot read the response at all
// (an integer beyond 64 bits, say), the whole response does.

namespace dom = simdjson::dom;

// Appends `text` as a JSON string, escaped as Json::dump escapes it: the
// quote, the backslash and the control characters; UTF-8 as it is.
void appendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
                out += escaped;
            }
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out.push_back('"');
}

// Whether two members of `object` have the same name.
bool hasRepeatedKey(dom::object object) {
    constexpr size_t kPairwiseLimit = 16;
    std::string_view keys[kPairwiseLimit];
    size_t count = 0;
    for (dom::key_value_pair field : object) {
        if (count == kPairwiseLimit) {
            std::unordered_set<std::string_view> seen;
            for (dom::key_value_pair each : object) {
                if (!seen.insert(each.key).second) return true;
            }
            return false;
        }
        for (size_t i = 0; i < count; ++i) {
            if (keys[i] == field.key) return true;
        }
        keys[count++] = field.key;
    }
    return false;
}

// The value parseJson reads from the text of `value`: a repeated key keeps
// its first place and its last value.
Json toJson(dom::element value) {
    switch (value.type()) {
        case dom::element_type::ARRAY: {
            Json list = Json::array();
            for (dom::element item : dom::array(value)) list.push_back(toJson(item));
            return list;
        }
        case dom::element_type::OBJECT: {
            Json object = Json::object();
            for (dom::key_value_pair field : dom::object(value)) {
                object[std::string(field.key)] = toJson(field.value);
            }
            return object;
        }
        case dom::element_type::INT64: return Json(std::int64_t(value));
        case dom::element_type::UINT64: return Json(std::uint64_t(value));
        case dom::element_type::DOUBLE: return Json(double(value));
        case dom::element_type::STRING: return Json(std::string(std::string_view(value)));
        case dom::element_type::BOOL: return Json(bool(value));
        case dom::element_type::NULL_VALUE: break;
    }
    return Json(nullptr);
}

// Appends the compact text of `value` as Json::dump(-1) writes parseJson's
// value of it. False (with `out` partly written) when an object in it has a
// repeated key.
bool appendCompact(std::string& out, dom::element value) {
    switch (value.type()) {
        case dom::element_type::ARRAY: {
            out.push_back('[');
            bool first = true;
            for (dom::element item : dom::array(value)) {
                if (!first) out.push_back(',');
                first = false;
                if (!appendCompact(out, item)) return false;
            }
            out.push_back(']');
            return true;
        }
        case dom::element_type::OBJECT: {
            const dom::object object(value);
            if (hasRepeatedKey(object)) return false;
            out.push_back('{');
            bool first = true;
            for (dom::key_value_pair field : object) {
                if (!first) out.push_back(',');
                first = false;
                appendQuoted(out, field.key);
                out.push_back(':');
                if (!appendCompact(out, field.value)) return false;
            }
            out.push_back('}');
            return true;
        }
        case dom::element_type::INT64:
        case dom::element_type::UINT64: {
            char digits[24];
            const auto end = value.type() == dom::element_type::INT64
                                 ? std::to_chars(digits, digits + sizeof digits, std::int64_t(value))
                                 : std::to_chars(digits, digits + sizeof digits, std::uint64_t(value));
            out.append(digits, end.ptr);
            return true;
        }
        case dom::element_type::DOUBLE:
            // The writer's own shortest form ("1.0", "1e+100").
            out += Json(double(value)).dump();
            return true;
        case dom::element_type::STRING:
            appendQuoted(out, std::string_view(value));
            return true;
        case dom::element_type::BOOL:
            out += bool(value) ? "true" : "false";
            return true;
        case dom::element_type::NULL_VALUE:
            out += "null";
            return true;
    }
    return true;
}

// The compact text of `value` (into `out`, replacing it), through a Json
// value when simdjson's reading differs from parseJson's.
void compactText(dom::element value, std::string& out) {
    out.clear();
    if (appendCompact(out, value)) return;
    out = JSONStringRepresentation(toJson(value)).value_or("");
}

// The member of `object` named `name` as parseJson's value has it: the last
// of that name.
std::optional<dom::element> member(dom::element object, std::string_view name) {
    if (!object.is_object()) return std::nullopt;
    std::optional<dom::element> found;
    for (dom::key_value_pair field : dom::object(object)) {
        if (field.key == name) found = field.value;
    }
    return found;
}

// idText of the value.
std::optional<std::string> idText(const std::optional<dom::element>& value) {
    if (!value || value->is_array() || value->is_object()) return std::nullopt;
    return textFormOfValue(toJson(*value));
}

// The text of a value for the log: a text as it is, anything else as JSON.
std::string typeTextOf(const std::optional<dom::element>& type) {
    if (!type) return "(null)";
    if (type->is_string()) return std::string(std::string_view(*type));
    return toJson(*type).dump();
}

// What the writer needs of the row `row` of a list read by simdjson.
void readFormRow(dom::element row, FormRow& facts) {
    facts.isObject = row.is_object();
    if (!facts.isObject) return;
    facts.id = idText(member(row, "id"));
    facts.autoName = idText(member(row, "auto_name"));
    compactText(row, facts.content);
}

// Reads the rows of a long list on a thread of its own, a batch at a time,
// while the caller stores the batches before: the stored texts are written
// beside SQLite's work instead of between its statements. At most a few
// batches wait, so the texts take a few megabytes at a time.
class FormRowReader {
  public:
    static constexpr size_t kBatchRows = 256;
    static constexpr size_t kBatchesAhead = 4;

    explicit FormRowReader(dom::array rows) : rows_(rows) {
        thread_ = std::thread([this] { readAll(); });
    }
    // Stops the reading when the caller gives up (a failed statement).
    ~FormRowReader() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    FormRowReader(const FormRowReader&) = delete;
    FormRowReader& operator=(const FormRowReader&) = delete;

    // The next batch of rows in list order, in `batch` (its earlier rows are
    // taken back for reuse); false once every row has been given. Rethrows
    // what the reading threw.
    bool next(std::vector<FormRow>& batch) {
        std::unique_lock lock(mutex_);
        if (!batch.empty()) spare_.push_back(std::move(batch));
        changed_.notify_all();
        changed_.wait(lock, [this] { return !ready_.empty() || finished_; });
        if (ready_.empty()) {
            if (failure_) std::rethrow_exception(failure_);
            return false;
        }
        batch = std::move(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }

  private:
    void readAll() {
        try {
            std::vector<FormRow> batch;
            size_t filled = 0;
            for (dom::element row : rows_) {
                if (filled == 0) {
                    std::unique_lock lock(mutex_);
                    changed_.wait(lock,
                                  [this] { return stopped_ || ready_.size() < kBatchesAhead; });
                    if (stopped_) return;
                    if (!spare_.empty()) {
                        batch = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                if (batch.size() <= filled) batch.resize(filled + 1);
                readFormRow(row, batch[filled++]);
                if (filled == kBatchRows) {
                    deliver(batch, filled);
                    filled = 0;
                }
            }
            if (filled > 0) deliver(batch, filled);
        } catch (...) {
            std::lock_guard lock(mutex_);
            failure_ = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        finished_ = true;
        changed_.notify_all();
    }

    void deliver(std::vector<FormRow>& batch, size_t filled) {
        batch.resize(filled);
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(batch));
        batch.clear();
        changed_.notify_all();
    }

    const dom::array rows_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<FormRow>> ready_;  // GUARDED_BY(mutex_)
    std::vector<std::vector<FormRow>> spare_;  // GUARDED_BY(mutex_)
    bool stopped_ = false;                     // GUARDED_BY(mutex_)
    bool finished_ = false;                    // GUARDED_BY(mutex_)
    std::exception_ptr failure_;               // GUARDED_BY(mutex_)
    std::thread thread_;
};

// The same for a list read by simdjson.
void writeFormItem(const TRVWriting& writing, const std::string& key, dom::element rows,
                   size_t itemIndex) {
    FormTableWriter writer(writing, key, itemIndex, [&] {
        std::string content;
        compactText(rows, content);
        return content;
    });
    const dom::array list(rows);
    size_t rowIndex = 0;
    // A short list is not worth a thread.
    if (list.size() < 4 * FormRowReader::kBatchRows) {
        FormRow facts;
        for (dom::element row : list) {
            readFormRow(row, facts);
            writer.write(facts, rowIndex++);
        }
        return;
    }
    FormRowReader reader(list);
    std::vector<FormRow> batch;
    while (reader.next(batch)) {
        for (const FormRow& facts : batch) writer.write(facts, rowIndex++);
    }
}

// Writes the items of a forms response given as JSON text whose top level
// is a list, as writeTRVItems writes parseJson's value of it. False, having
// written nothing and with `text` as it was, when simdjson cannot read the
// text. Else `text` is emptied once read: simdjson's reading holds copies of
// its strings. Throws as writeTRVItems does.
bool writeTRVText(std::string& text, TRVWriting& writing) {
    const std::string_view json = withoutByteOrderMark(text);
    const bool padded = text.capacity() >= text.size() + kJsonTextPadding;
    dom::parser parser;
    dom::element root;
    if (parser.allocate(json.size(), kMaxJsonDepth) != simdjson::SUCCESS ||
        parser.parse(json.data(), json.size(), !padded).get(root) != simdjson::SUCCESS ||
        !root.is_array()) {
        return false;
    }
    std::string().swap(text);
    size_t index = 0;
    for (dom::element item : dom::array(root)) {
        const size_t itemIndex = index++;
        if (!item.is_object()) throw UnreadableSyncItem(itemIndex, "not an object");
        const auto type = member(item, "type");
        const std::string typeText = typeTextOf(type);
        const bool isText = type && type->is_string();
        if (isText && typeText == "snapshot") {
            const auto value = member(item, "value");
            const auto patient = value ? member(*value, "patient") : std::nullopt;
            const auto idMember = patient ? member(*patient, "id") : std::nullopt;
            const Json id = idMember ? toJson(*idMember) : Json();
            const Json snapshot = value ? toJson(*value) : Json();
            writeSnapshot(value ? &snapshot : nullptr, &id, itemIndex, writing);
            continue;
        }
        if (isText && typeText == "form") {
            const auto key = member(item, "key");
            const auto rows = member(item, "value");
            if (!key || !key->is_string() || std::string_view(*key).empty()) {
                throw UnreadableSyncItem(itemIndex, "a form whose key is not a text");
            }
            const std::string keyText{std::string_view(*key)};
            if (!rows || !rows->is_array()) {
                throw UnreadableSyncItem(itemIndex,
                                         "the form [" + keyText + "] whose value is not a list");
            }
            writeFormItem(writing, keyText, *rows, itemIndex);
            continue;
        }
        unsupportedType(itemIndex, typeText);
    }
    return true;
}

// A forms response: the JSON text of a list, kept as text for the writer
// (a list may hold a hundred thousand rows), or any other value, parsed.
struct FormsBody {
    bool isListText = false;
    std::string listText;
    Json value;

    bool isObjectWithError() const { return !isListText && value.is_object() && value.contains("error"); }
    bool isList() const { return isListText || value.is_array(); }
    const char* typeName() const { return isListText ? "array" : value.type_name(); }
};

// Gets the outcome of the forms caching's save on the main queue, and what
// could not be read of the response when that failed the save.
using FormsCachingCompletion = std::function<void(bool success, std::optional<Error> error,
                                                  std::optional<std::string> unreadable)>;

// Writes a forms response in one background save of the run's session.
void newCacheFormTablesWithData(const std::shared_ptr<SyncRun>& run, FormsBody body,
                                const std::string& snapshotBase,
                                FormsCachingCompletion completion) {
    const auto store = Store::defaultStore();
    if (!store) {
        Dispatch::main([completion] { completion(false, Store::kNotOpenError, std::nullopt); });
        return;
    }
    auto hook = run->services.beforeCacheWrite;
    auto state = run->state;
    // Written by the save's work, read by its completion.
    auto unreadable = std::make_shared<std::optional<std::string>>();
    store->backgroundSave(
        [body = std::move(body), snapshotBase, state, hook, unreadable](Db& db) mutable {
            // The response is let go here, however the work ends, not when
            // the store drops the work: that comes after the completion, whose
            // trim would then miss the largest buffer of the sync.
            struct Release {
                FormsBody& body;
                ~Release() { FormsBody gone(std::move(body)); }
            } release{body};
            if (hook) hook();
            TRVWriting writing{db, snapshotBase, *state, queuedWriteIDs(db), {}};
            try {
                if (!body.isListText) {
                    writeTRVItems(body.value, writing);
                } else if (!writeTRVText(body.listText, writing)) {
                    // What the fast reader refused, read whole; text that is
                    // not JSON at all fails the save (an empty reading would
                    // let the prune remove every patient).
                    std::string error;
                    Json items = parseJson(body.listText, &error);
                    if (items.is_discarded()) {
                        throw std::runtime_error("unreadable forms response: " + error);
                    }
                    writeTRVItems(items, writing);
                }
            } catch (const UnreadableSyncItem& e) {
                *unreadable = e.what();
                throw;
            }
        },
        [completion = std::move(completion), unreadable](bool success, std::optional<Error> error) {
            // Reading the response left tens of megabytes freed in the heaps
            // of the threads that held its pieces (the network thread's, the
            // save's); glibc keeps them. Given back here, once the work has
            // let the response go, so that the next sync starts from what the
            // program holds, not from that plus the last one's leftovers.
            malloc_trim(0);
            completion(success, std::move(error), *unreadable);
        },
        run->session);
}

// Writes the DSL tables in one background save of the run's session;
// `completion` gets the
// save's outcome on the main queue.
void newCacheDSLTablesWithData(const std::shared_ptr<SyncRun>& run, Json tables,
                               std::function<void(bool, std::optional<Error>)> completion) {
    const auto store = Store::defaultStore();
    if (!store) {
        Dispatch::main([completion] { completion(false, Store::kNotOpenError); });
        return;
    }
    auto hook = run->services.beforeCacheWrite;
    store->backgroundSave(
        [tables = std::move(tables), hook](Db& db) {
            if (hook) hook();
            cacheDSLTablesWithData(tables, "/api/dsl", db);
        },
        std::move(completion), run->session);
}

// Deletes the patients that the run's forms response no longer lists, in a
// blocking save of the run's session. Returns the save's error; none
// without a store.
std::optional<Error> pruneUnlisted(const SyncRun& run, const std::string& snapshotBase) {
    const auto store = Store::defaultStore();
    if (!store) return std::nullopt;
    std::unordered_set<std::string> ids;
    {
        std::lock_guard<std::mutex> guard(run.state->mutex);
        if (run.state->snapshotIDs)
            ids.insert(run.state->snapshotIDs->begin(), run.state->snapshotIDs->end());
    }
    const auto& hook = run.services.beforeCacheWrite;
    std::optional<Error> error;
    store->blockingSave(
        [&](Db& db) {
            if (hook) hook();
            pruneSyncedPatients(db, snapshotBase, ids);
        },
        &error, run.session);
    return error;
}

// ---------------------------------------------------------------- parts

// The parsed body of a download's success: none for an empty body. A page
// whose "Accept" is "*/*" makes the client hand the bytes over unparsed;
// they are read here, and a body that is not JSON sets *unreadable.
std::optional<Json> parsedBody(ResponseObject& body, bool* unreadable) {
    *unreadable = false;
    if (body.kind == ResponseObject::Kind::kJson) return std::move(body.json);
    if (body.kind == ResponseObject::Kind::kNone || body.data.empty()) return std::nullopt;
    std::string error;
    Json parsed = parseJson(body.data, &error);
    if (parsed.is_discarded()) {
        *unreadable = true;
        return std::nullopt;
    }
    return parsed;
}

// The forms response of a download's success, as parsedBody gives it, with
// the text of a list kept as text.
std::optional<FormsBody> formsBody(ResponseObject& body, bool* unreadable) {
    *unreadable = false;
    const bool text = body.kind == ResponseObject::Kind::kJsonText ||
                      (body.kind == ResponseObject::Kind::kData && !body.data.empty());
    if (!text) {
        std::optional<Json> value = parsedBody(body, unreadable);
        if (!value) return std::nullopt;
        FormsBody parsed;
        parsed.value = std::move(*value);
        return parsed;
    }
    if (body.kind == ResponseObject::Kind::kData && !isJsonText(body.data)) {
        *unreadable = true;
        return std::nullopt;
    }
    const std::string_view json = withoutByteOrderMark(body.data);
    const size_t first = json.find_first_not_of(" \t\r\n");
    FormsBody forms;
    if (first != std::string_view::npos && json[first] == '[') {
        forms.isListText = true;
        forms.listText = std::move(body.data);
    } else {
        forms.value = parseJson(body.data);
    }
    return forms;
}

Error unreadableBodyError() {
    return Error{kURLErrorDomain, kURLErrorCannotParseResponse,
                 "The data couldn't be read because it isn't in the correct format."};
}

void APIRequestGETFormsSync(const std::shared_ptr<SyncRun>& run, PartCompletion done) {
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string url = run->callOrigin + "/api/bi/sync/";
    run->client->getJSONText(
        url, true, false, run->headers,
        [run, where, done](RemoteOperation& operation, ResponseObject& response) {
            bool unreadable = false;
            std::optional<FormsBody> body = formsBody(response, &unreadable);
            if (unreadable) {
                downloadFailed(run, where, operation, unreadableBodyError(), true,
                               kSyncFormsFailed, kSyncPartForms, done);
                return;
            }
            if (!body || body->isObjectWithError()) {
                VLOG_WARN_RAW("{} Customer still on old pre-TRV sync", where);
                done(false, syncError(kSyncOldScheme, "The server serves the older sync"),
                     kSyncPartForms);
                return;
            }
            const long status = operation.statusCode();
            if (status != 200) {
                VLOG_WARN_RAW("{} Attempt to sync forms data failed with status code [{}]", where,
                              status);
                done(false,
                     syncError(kSyncFormsStatus,
                               fmt::format("The forms download answered with status {}", status)),
                     kSyncPartForms);
                return;
            }
            if (!body->isList()) {
                const std::string description =
                    std::string("The forms response is not a list but ") + body->typeName();
                VLOG_WARN_RAW("{} Attempt to sync failed with error [{}]", where, description);
                run->writeError(500, description);
                done(false, syncError(kSyncFormsFailed, description), kSyncPartForms);
                return;
            }

            if (run->sessionEnded()) {
                dropForEndedSession(where, kSyncPartForms, done);
                return;
            }

            run->writeReply(200, "{}");
            const auto downloadedAt = Clock::now();
            VLOG_VERBOSE_RAW("{} Attempt to sync forms data successful, caching...", where);
            {
                std::lock_guard<std::mutex> guard(run->state->mutex);
                run->state->snapshotIDs.emplace();
            }
            const std::string snapshotBase = run->localOrigin + "/api/snapshot/patient/";
            newCacheFormTablesWithData(
                run, std::move(*body), snapshotBase,
                [run, where, done, snapshotBase, downloadedAt](
                    bool success, std::optional<Error> error,
                    std::optional<std::string> unreadable) {
                    if (unreadable) {
                        // Nothing was written: the run fails as for a
                        // response that is not a list.
                        VLOG_WARN_RAW("{} Attempt to sync failed with error [{}]", where,
                                      *unreadable);
                        run->writeError(500, *unreadable);
                        done(false, syncError(kSyncFormsFailed, *unreadable), kSyncPartForms);
                        return;
                    }
                    if (run->sessionEnded()) {
                        dropForEndedSession(where, kSyncPartForms, done);
                        return;
                    }
                    // The response was read: the time counts as synced
                    // whatever the caching's outcome.
                    VLSharedSettings::setLastSyncTime(downloadedAt);
                    if (error && isStoreCorruptError(*error)) {
                        dataCorrupt(run, 200, kSyncFormsDataCorrupt, kSyncPartForms, done);
                        return;
                    }
                    if (!error) {
                        const std::optional<Error> pruneError = pruneUnlisted(*run, snapshotBase);
                        if (pruneError && isStoreCorruptError(*pruneError)) {
                            dataCorrupt(run, 200, kSyncFormsDataCorrupt, kSyncPartForms, done);
                            return;
                        }
                        if (pruneError && run->sessionEnded()) {
                            dropForEndedSession(where, kSyncPartForms, done);
                            return;
                        }
                        if (pruneError) {
                            VLOG_ERROR_RAW("{} Cannot prune the synced patients: {}", where,
                                           pruneError->toString());
                        }
                        std::lock_guard<std::mutex> guard(run->state->mutex);
                        run->state->snapshotIDs.reset();
                    }
                    done(success, std::move(error), kSyncPartForms);
                });
        },
        [run, where, done](RemoteOperation& operation, const Error& error) {
            downloadFailed(run, where, operation, error, true, kSyncFormsFailed, kSyncPartForms,
                           done);
        });
}

void APIRequestGETDSLSync(const std::shared_ptr<SyncRun>& run, PartCompletion done) {
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string url = run->callOrigin + "/api/bi/dsl/";
    // A sync's download, as the forms part's: the sync's deadline bounds it,
    // not the one of an ordinary call (the client ties that deadline to the
    // extended idle time-out).
    run->client->get(
        url, true, false, run->headers, false,
        [run, where, done](RemoteOperation& operation, ResponseObject& response) {
            bool unreadable = false;
            std::optional<Json> body = parsedBody(response, &unreadable);
            if (unreadable) {
                downloadFailed(run, where, operation, unreadableBodyError(), false, kSyncDSLFailed,
                               kSyncPartDSL, done);
                return;
            }
            if (!body) {
                VLOG_WARN_RAW("{} Customer still on old pre-TRV sync", where);
                done(false, syncError(kSyncOldScheme, "The server serves the older sync"),
                     kSyncPartDSL);
                return;
            }
            const long status = operation.statusCode();
            if (status != 200) {
                VLOG_WARN_RAW("{} Attempt to sync DSL failed with status code [{}]", where, status);
                done(false,
                     syncError(kSyncDSLStatus,
                               fmt::format("The DSL download answered with status {}", status)),
                     kSyncPartDSL);
                return;
            }
            if (run->sessionEnded()) {
                dropForEndedSession(where, kSyncPartDSL, done);
                return;
            }
            VLOG_VERBOSE_RAW("{} Attempt to sync DSL successful, caching...", where);
            newCacheDSLTablesWithData(
                run, std::move(*body), [run, done](bool success, std::optional<Error> error) {
                    if (error && isStoreCorruptError(*error)) {
                        dataCorrupt(run, std::nullopt, kSyncDSLDataCorrupt, kSyncPartDSL, done);
                        return;
                    }
                    done(success, std::move(error), kSyncPartDSL);
                });
        },
        [run, where, done](RemoteOperation& operation, const Error& error) {
            downloadFailed(run, where, operation, error, false, kSyncDSLFailed, kSyncPartDSL,
                           done);
        });
}

// ---------------------------------------------------------------- aggregation

// Hands the request to the old sync on the main queue, unless the server is
// gone or gave up on the request meanwhile.
void fallBackToOldSync(const std::shared_ptr<SyncRun>& run) {
    std::unique_lock<std::mutex> lock(run->link->mutex);
    TolvaServer* server = run->link->server;
    if (!server || run->latch->abandoned()) {
        lock.unlock();
        run->finish();
        return;
    }
    run->finished = true;  // the old sync finishes it
    TolvaServer::SyncState::oldSync(*server, *run->request, *run->response, run->latch,
                                    run->session);
}

void aggregate(const std::shared_ptr<SyncRun>& run, std::optional<Error> error,
               SyncPartCode partCode) {
    if (run->failed) return;
    const std::string where = logging::prefix(__FILE__, "APIRequestGETSync");
    if (error) {
        run->failed = true;
        if (isSyncError(*error, kSyncOldScheme)) {
            Dispatch::mainAfter(0, [run] { fallBackToOldSync(run); });
            return;
        }
        run->state->percentageSynced = 0;
        postProgress(*run, -1, "Error Loading...");
        VLOG_SYSTEM("{} - {}", error->toString(), static_cast<int>(partCode));
        VLOG_ERROR_RAW("{} Error saving synced forms to cache", where);
        // A reply last written by a download without any HTTP response stays
        // 502, so the page can tell a network failure from the server's; a
        // remote 502 is an error of the server like any other.
        run->response->setStatus(run->noHTTPResponse ? 502 : 500);
        // A failure that wrote no error of its own (a status the run cannot
        // use, a save that failed, a session that ended) says what it was.
        if (!run->errorWritten) run->response->setBody(errorBody(error->message));
        run->finish();
        return;
    }

    const float percent = run->state->percentageSynced + (partCode == kSyncPartDSL ? 25.0f : 75.0f);
    run->state->percentageSynced = percent;
    postProgress(*run, percent, "Loaded Data...");
    if (percent != 100) return;

    std::optional<std::string> callback = run->request->param("callback");
    if (callback && !isSyncCallbackName(*callback)) {
        VLOG_WARN_RAW("{} The sync callback [{}] is not a script name; not run", where,
                      previewForLog(*callback, 60, 20));
        callback.reset();
    }
    if (callback && !run->delegate.lock()) {
        VLOG_WARN_RAW("{} No delegate to run the sync callback [{}]; replying without it", where,
                      *callback);
        callback.reset();
    }
    if (callback) {
        Dispatch::mainAfter(0, [run, where, script = *callback + "()"] {
            // The page of a session that has ended is gone; another user's
            // may be up.
            auto delegate = run->sessionEnded() ? nullptr : run->delegate.lock();
            if (!delegate) {
                VLOG_WARN_RAW("{} No delegate to run the sync callback [{}]; replying without it",
                              where, script);
                run->finish();
                return;
            }
            delegate->executeWebViewJavascript(
                script, [run, where](Json, std::optional<Error> scriptError) {
                    if (scriptError) {
                        run->response->setStatus(200);
                        VLOG_ERROR_RAW("{} Error reporting sync as complete [{}].", where,
                                       scriptError->toString());
                    }
                    run->finish();
                });
        });
        Dispatch::mainAfter(0, [run] { postHideProgress(*run); });
        return;
    }
    Dispatch::mainAfter(0, [run] { postHideProgress(*run); });
    run->finish();
}

}  // namespace

void TolvaServer::APIRequestGETSync(const LocalRequest& request, LocalResponse& response,
                                    const std::shared_ptr<RequestLatch>& latch) {
    auto run = std::make_shared<SyncRun>();
    run->link = syncLink_.state();
    run->session = Store::sessionGeneration();
    // Posted from the main queue, where the session's end is seen in order.
    Dispatch::main([run] { postProgress(*run, 0, "Downloading Data..."); });
    {
        std::lock_guard<std::mutex> guard(run->link->mutex);
        run->link->latest = run->state;
    }
    run->services = services();
    run->request = &request;
    run->response = &response;
    run->latch = latch;
    run->client = &remoteClient();
    // Not the server's own: the completions may outlive it.
    run->online = services().clientHasInternet;
    run->delegate = [this] {
        std::lock_guard<std::mutex> guard(stateMutex_);
        return delegate_;
    }();
    run->localOrigin = request.url.origin();
    // The remote client rewrites "http://localhost:<port>"; a request that
    // named this server by another loopback name gets that origin too.
    Url call = request.url;
    call.host = "localhost";
    run->callOrigin = call.origin();
    run->headers = request.headers;
    for (auto& [name, value] : run->headers) {
        if (equalsIgnoringCase(name, "Host")) value = "localhost:" + std::to_string(request.url.port);
    }

    auto done = [run](bool, std::optional<Error> error, SyncPartCode partCode) {
        aggregate(run, std::move(error), partCode);
    };
    run->downloadsStarted = std::chrono::steady_clock::now();
    APIRequestGETDSLSync(run, done);
    APIRequestGETFormsSync(run, done);
}

}  // namespace tolva
