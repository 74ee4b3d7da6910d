// The sync of the older scheme: one GET of all of the user's tables ("_meta",
// "prefill", "dsl", "forms", "snapshot"), written into the cache, with the
// page's progress overlay driven by notifications.
//
// Threads: everything here runs on the main queue (the start, the client's
// progress, success and failure callbacks, the writers' completions, the
// script's completion, the upload's report), so the state of one run needs
// no lock. The handler thread waits on the request's latch meanwhile. The
// callbacks hold the run (which holds the latch, and through it the request
// and response) and copies of the services, never the server: they may run
// after shutdown(), writing into a reply that is no longer sent.
//
// The run ends its request exactly once (finish()). Once it has ended, or
// once the data-corrupt path has begun, a writer that reports later changes
// nothing.
#include <gio/gio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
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
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Platform/UserDefaults.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

constexpr const char* kUpdateProgressNotification = "UpdateProgressNotification";
constexpr const char* kHideProgressNotification = "HideProgressNotification";
constexpr SyncPartCode kAllSyncParts = kSyncPartDSL | kSyncPartForms | kSyncPartPrefill;

// The download fills the first half of the overlay's circle. A length that
// the server did not announce is shown on a curve that rises with every byte
// and never reaches the half: kUnannouncedHalfWayBytes bytes show 25.
constexpr float kDownloadShare = 50;
constexpr double kUnannouncedHalfWayBytes = 1024.0 * 1024.0;
constexpr double kCachingStart = 50;
constexpr double kCachingStep = 12.4;

std::string descriptionOf(const Error& error) {
    return error.message.empty() ? error.toString() : error.message;
}

std::string errorBody(const std::string& description) {
    return JSONString(Json{{"error", description}}).value_or("{}");
}

Alert firstSyncFailedAlert() {
    Alert alert;
    alert.title = "Syncing Error";
    alert.message = "The request timed out. Please check your internet connection and try again.";
    return alert;
}

// The download percent of one progress report, before the never-decreasing
// rule; `expected` is -1 (or 0) when the length was not announced.
float downloadPercentOf(int64_t received, int64_t expected) {
    if (received <= 0) return 0;
    if (expected > 0) {
        return kDownloadShare *
               static_cast<float>(std::min<double>(
                   1.0, static_cast<double>(received) / static_cast<double>(expected)));
    }
    const double bytes = static_cast<double>(received);
    return static_cast<float>(kDownloadShare * bytes / (bytes + kUnannouncedHalfWayBytes));
}

// The remote call's URL: the request's own URL named by the local origin
// that the remote client rewrites (see remoteCallURL in TolvaServer.cpp), with
// every "full" taken out, so "/api/syncfull" asks for "/api/sync".
std::string oldSyncURL(const LocalRequest& request) {
    Url url = request.url;
    url.host = "localhost";
    std::string text = url.absoluteString();
    for (size_t at = text.find("full"); at != std::string::npos; at = text.find("full", at)) {
        text.erase(at, 4);
    }
    return text;
}

HttpHeaders oldSyncHeaders(const LocalRequest& request) {
    HttpHeaders headers = request.headers;
    for (auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Host"))
            value = "localhost:" + std::to_string(request.url.port);
    }
    return headers;
}

// The entries of the reply that the run reads, or none when the reply is not
// of that shape (an empty body, a list or a bare value, an object without any
// of the entries, or an entry that is neither absent, null nor an object);
// `problem` then says what is wrong. A reply without entries would be taken
// as a user without patients and prune every cached one.
struct OldSyncReply {
    Json token;  // null: none
    Json prefill;
    Json dsl;
    Json forms;
    Json snapshot;
};

constexpr const char* kOldSyncEntries[] = {"_meta", "prefill", "dsl", "forms", "snapshot"};

std::optional<OldSyncReply> readReply(const ResponseObject& object, std::string* problem) {
    OldSyncReply reply;
    Json body;
    const bool empty = object.kind == ResponseObject::Kind::kData
                           ? trimWhitespace(object.data).empty()
                           : object.kind != ResponseObject::Kind::kJson;
    if (empty) {
        *problem = "the reply is empty";
        return std::nullopt;
    }
    if (object.kind == ResponseObject::Kind::kData) {
        // The client hands the bytes over unparsed when the page asked for
        // any type ("Accept: */*").
        auto parsed = parseJSONAllowingFragments(object.data);
        if (!parsed) {
            *problem = "the reply is not JSON";
            return std::nullopt;
        }
        body = std::move(*parsed);
    } else {
        body = object.json;
    }
    if (!body.is_object()) {
        *problem = std::string("the reply is a JSON ") + body.type_name() + ", not an object";
        return std::nullopt;
    }
    bool holdsAnEntry = false;
    for (const char* key : kOldSyncEntries) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) continue;
        if (!it->is_object()) {
            *problem = std::string("its entry \"") + key + "\" is a JSON " + it->type_name() +
                       ", not an object";
            return std::nullopt;
        }
        holdsAnEntry = true;
    }
    if (!holdsAnEntry) {
        *problem =
            "it holds none of the entries \"_meta\", \"prefill\", \"dsl\", \"forms\" "
            "and \"snapshot\"";
        return std::nullopt;
    }
    if (auto snapshot = body.find("snapshot"); snapshot != body.end() && snapshot->is_object()) {
        // The keys name the patients to keep: one that is not a usable id
        // would store a snapshot elsewhere or prune every patient.
        for (const auto& [id, value] : snapshot->items()) {
            if (!isUsablePatientID(id)) {
                *problem = "its snapshot key [" + previewForLog(id, 45, 45) +
                           "] is not a usable patient id";
                return std::nullopt;
            }
        }
    }
    auto take = [&](const char* key) {
        auto it = body.find(key);
        return it == body.end() ? Json() : std::move(*it);
    };
    const Json meta = take("_meta");
    if (meta.is_object()) {
        if (auto it = meta.find("token"); it != meta.end()) reply.token = *it;
    }
    reply.prefill = take("prefill");
    reply.dsl = take("dsl");
    reply.forms = take("forms");
    reply.snapshot = take("snapshot");
    return reply;
}

// The token as a log line shows it: a text as it is, other values as JSON.
std::string tokenText(const Json& token) {
    if (token.is_null()) return "(null)";
    if (token.is_string()) return token.get<std::string>();
    return JSONStringRepresentation(token).value_or("");
}

// The form writer skips what it cannot store; say what that is.
void warnAboutUnstorableRows(const std::string& where, const char* entry, const Json& tables) {
    if (!tables.is_object()) return;
    for (const auto& [table, rows] : tables.items()) {
        if (!rows.is_array()) {
            VLOG_WARN_RAW("{} Skipping table [{}] of \"{}\": its rows are a JSON {}, not a list",
                          where, table, entry, rows.type_name());
            continue;
        }
        for (size_t i = 0; i < rows.size(); ++i) {
            if (!rows[i].is_object()) {
                VLOG_WARN_RAW(
                    "{} Skipping row {} of table [{}] of \"{}\": a JSON {}, not an object", where,
                    i, table, entry, rows[i].type_name());
            }
        }
    }
}

// One run of the old sync, shared by its callbacks (main queue only).
class OldSyncRun : public std::enable_shared_from_this<OldSyncRun> {
  public:
    OldSyncRun(const LocalRequest& request, LocalResponse& response,
               std::shared_ptr<RequestLatch> latch, std::weak_ptr<TolvaServerDelegate> delegate,
               TolvaServer::Services services, std::function<bool()> clientHasInternet,
               std::string where, std::uint64_t session)
        : response_(response),
          latch_(std::move(latch)),
          delegate_(std::move(delegate)),
          services_(std::move(services)),
          clientHasInternet_(std::move(clientHasInternet)),
          where_(std::move(where)),
          session_(session) {
        storedToken_ = UserDefaults::standard().objectForKey(kSyncedTokenKey);
        callback_ = request.param("callback");
        snapshotBaseURL_ = request.url.origin() + "/api/snapshot/patient/";
    }

    void start(RemoteAPIClient& client, const LocalRequest& request) {
        auto self = shared_from_this();
        auto operation = client.get(
            oldSyncURL(request), true, false, oldSyncHeaders(request), false,
            [self](RemoteOperation& operation, const ResponseObject& object) {
                self->downloaded(operation, object);
            },
            [self](RemoteOperation& operation, const Error& error) {
                self->downloadFailed(operation, error);
            });
        operation->setDownloadProgress(
            [self](int64_t received, int64_t expected) { self->progressed(received, expected); });
    }

  private:
    void progressed(int64_t received, int64_t expected) {
        if (finished_ || caching_) return;
        downloadPercent_ = std::max(downloadPercent_, downloadPercentOf(received, expected));
        postProgress(downloadPercent_, "Downloading Data...");
    }

    void downloaded(RemoteOperation& operation, const ResponseObject& object) {
        remoteStatus_ = operation.statusCode();
        if (sessionEnded()) {
            dropForEndedSession();
            return;
        }
        if (remoteStatus_ != 200) {
            postProgress(-1, "Error Syncing...");
            VLOG_WARN_RAW("{} Attempt to sync failed with status code [{}]", where_, remoteStatus_);
            response_.setStatus(500);
            response_.setBody(
                errorBody(fmt::format("The sync download answered with status {}", remoteStatus_)));
            finish();
            return;
        }
        std::string problem;
        auto reply = readReply(object, &problem);
        if (!reply) {
            // Nothing of it can be trusted: the run ends as a failed download.
            failed(operation.responseURL(), "The sync reply cannot be read: " + problem, 500, true);
            return;
        }
        caching_ = true;
        response_.setStatus(200);
        response_.setBody("{}");
        token_ = reply->token;
        VLSharedSettings::setLastSyncTime(std::chrono::system_clock::now());
        VLOG_VERBOSE_RAW("{} Attempt to sync data successful [Token {}], caching...", where_,
                         tokenText(token_));
        completionMask_ = 0;
        cachingPercent_ = kCachingStart;
        postProgress(cachingPercent_, "Loading Data...");
        cache(*reply);
    }

    void cache(OldSyncReply& reply) {
        auto self = shared_from_this();
        auto partDone = [self](bool, std::optional<Error> error, SyncPartCode code) {
            self->partCached(error, code);
        };
        warnAboutUnstorableRows(where_, "prefill", reply.prefill);
        warnAboutUnstorableRows(where_, "forms", reply.forms);
        try {
            cacheFormTablesWithData(std::move(reply.prefill), "api/form", false, true, partDone,
                                    session_);
            cacheDSLTablesWithData(std::move(reply.dsl), "/api/dsl", partDone, session_);
            cacheFormTablesWithData(std::move(reply.forms), "api/form", false, false, partDone,
                                    session_);
            if (auto error = cacheSnapshotsAndPrune(reply.snapshot)) partCached(error, 0);
        } catch (const StoreCorruptError& e) {
            VLOG_ERROR_RAW("{} The cache cannot be read while caching the sync: {}", where_,
                           e.what());
            dataCorrupt();
        } catch (const std::exception& e) {
            // Not the store's corruption: the run ends as a part failing.
            VLOG_ERROR_RAW("{} Caching the sync failed: {}", where_, e.what());
            partCached(Error{kStoreErrorDomain, 0, e.what()}, 0);
        }
    }

    void cacheSnapshot(const std::string& id, const Json& value) {
        auto url = Url::parse(snapshotBaseURL_ + id + "/");
        if (!url) {
            VLOG_WARN_RAW("{} Skipping the snapshot of patient [{}]: its id makes no URL", where_,
                          previewForLog(id, 45, 45));
            return;
        }
        auto text = JSONString(value);
        if (!text) {
            VLOG_WARN_RAW("{} Skipping the snapshot of patient [{}]: it cannot be written", where_,
                          previewForLog(id, 45, 45));
            return;
        }
        cacheOtherURL(*url, Json(std::move(*text)), kCacheKindOtherResponse);
    }

    // Stores the snapshots, then deletes the cached snapshots and
    // "form-patient" rows of the patients that the reply no longer lists, in
    // one blocking save of the run's session. Returns the save's error (none
    // without a store); throws StoreCorruptError when the store cannot be
    // read.
    std::optional<Error> cacheSnapshotsAndPrune(const Json& snapshot) {
        auto store = Store::defaultStore();
        if (!store) {
            VLOG_ERROR_RAW("{} No store to prune", where_);
            return std::nullopt;
        }
        std::unordered_set<std::string> snapshotIDs;
        if (snapshot.is_object()) {
            snapshotIDs.reserve(snapshot.size());
            for (const auto& [id, value] : snapshot.items()) snapshotIDs.insert(id);
        }
        auto fault = services_.beforeCacheWrite;
        std::optional<Error> error;
        store->blockingSave(
            [&](Db& db) {
                if (fault) fault();
                if (snapshot.is_object()) {
                    for (const auto& [id, value] : snapshot.items()) cacheSnapshot(id, value);
                }
                pruneSyncedPatients(db, snapshotBaseURL_, snapshotIDs);
            },
            &error, session_);
        if (!error) return std::nullopt;
        if (isStoreCorruptError(*error)) throw StoreCorruptError(*error);
        if (sessionEnded()) return error;
        VLOG_ERROR_RAW("{} Pruning the cached patients failed: {}", where_, error->toString());
        return std::nullopt;
    }

    bool sessionEnded() const { return Store::sessionGeneration() != session_; }

    // The progress notifications of the run, posted while its login session
    // lasts: the overlay of a session that has ended is gone with its page,
    // and nothing of that session's sync may bring it back over the login
    // screen.
    void postProgress(double percent, const char* title) const {
        if (sessionEnded()) return;
        NotificationCenter::defaultCenter().post(kUpdateProgressNotification,
                                                 Json{{"percent", percent}, {"title", title}});
    }
    void postHideProgress() const {
        if (sessionEnded()) return;
        NotificationCenter::defaultCenter().post(kHideProgressNotification);
    }

    // The run's login session has ended (a log-off, another user, a cache
    // reset or wipe): what it received is dropped, nothing is written or
    // set or shown, nobody is alerted or logged off; the request ends with
    // 500.
    void dropForEndedSession() {
        VLOG_WARN_RAW("{} The sync's session has ended; dropping what it received", where_);
        response_.setStatus(500);
        response_.setBody(errorBody(Store::kSessionEndedError.message));
        finish();
    }

    void partCached(const std::optional<Error>& error, SyncPartCode code) {
        if (finished_ || corrupt_) return;
        if (!error) {
            completionMask_ |= code;
            cachingPercent_ += kCachingStep;
            postProgress(cachingPercent_, "Loading Data...");
            if (completionMask_ == kAllSyncParts) {
                postHideProgress();
                auto& defaults = UserDefaults::standard();
                if (token_.is_null()) {
                    defaults.removeObjectForKey(kSyncedTokenKey);
                } else {
                    defaults.setObject(kSyncedTokenKey, token_);
                }
                auto self = shared_from_this();
                Dispatch::mainAfter(0, [self] { self->complete(); });
            }
            return;
        }
        postProgress(-1, "Error Loading...");
        VLOG_SYSTEM("{} - {}", error->toString(), static_cast<int>(code));
        VLOG_ERROR_RAW("{} Error saving synced forms to cache", where_);
        response_.setStatus(500);
        response_.setBody(errorBody(descriptionOf(*error)));
        finish();
    }

    // All parts are cached: run the page's callback, then end the request.
    void complete() {
        if (finished_) return;
        if (!callback_) {
            finish();
            return;
        }
        if (!isSyncCallbackName(*callback_)) {
            VLOG_WARN_RAW("{} Not running the sync callback [{}]: it is not a JavaScript name",
                          where_, previewForLog(*callback_, 45, 45));
            finish();
            return;
        }
        // The page of a session that has ended is gone; another user's may
        // be up.
        auto shell = sessionEnded() ? nullptr : delegate_.lock();
        if (!shell) {
            VLOG_WARN_RAW("{} Not running the sync callback [{}]: there is no page to run it in",
                          where_, *callback_);
            finish();
            return;
        }
        // Ends the request when the shell drops the completion uncalled.
        struct ScriptWait {
            std::shared_ptr<OldSyncRun> run;
            bool reported = false;
            ~ScriptWait() {
                if (reported) return;
                VLOG_WARN_RAW("{} The sync callback's completion was dropped without a result",
                              run->where_);
                Dispatch::main([run = run] { run->finish(); });
            }
        };
        auto wait = std::make_shared<ScriptWait>();
        wait->run = shared_from_this();
        shell->executeWebViewJavascript(
            *callback_ + "()", [wait](Json, std::optional<Error> error) {
                if (wait->reported) return;
                wait->reported = true;
                OldSyncRun& run = *wait->run;
                if (error) {
                    if (!run.finished_) run.response_.setStatus(200);
                    VLOG_ERROR_RAW("{} Error reporting sync as complete [{}].", run.where_,
                                   descriptionOf(*error));
                }
                run.finish();
            });
    }

    void dataCorrupt() {
        corrupt_ = true;
        TolvaLogFileManager& uploader =
            services_.logFileManager ? *services_.logFileManager : TolvaLogFileManager::sharedInstance();
        auto self = shared_from_this();
        uploader.uploadUnsyncedDataWithCallBack([self](bool, std::optional<Error>) {
            if (Dispatch::isMainThread()) {
                self->dataCorruptUploaded();
            } else {
                Dispatch::main([self] { self->dataCorruptUploaded(); });
            }
        });
    }

    void dataCorruptUploaded() {
        Alert alert;
        alert.title = "Data Corrupt";
        alert.message =
            "Your data appears to be corrupt. We are uploading it to the server for safe storage.";
        if (!sessionEnded()) services_.alertPresenter->present(alert, nullptr);
        postHideProgress();
        if (!finished_) {
            response_.setStatus(static_cast<int>(remoteStatus_));
            response_.setBody(errorBody("Data inconsistency error"));
            finish();
        }
        if (!sessionEnded()) services_.setState(kUserStateLoggedOff);
    }

    void downloadFailed(RemoteOperation& operation, const Error& error) {
        remoteStatus_ = operation.statusCode();
        // No HTTP response at all (no network, a time-out, a dropped
        // connection): a gateway failure, never a status the page cannot read.
        // A transfer that failed after a success status (a reply cut short)
        // is no success either. The 502 is the sign of no response, so a
        // remote server's own 502 is an error of the server like any other,
        // as in the newer scheme's sync.
        int status = static_cast<int>(remoteStatus_);
        if (remoteStatus_ == 0) {
            status = 502;
        } else if (remoteStatus_ < 400 || remoteStatus_ == 502) {
            status = 500;
        }
        failed(operation.responseURL(), descriptionOf(error), status, remoteStatus_ != 0);
    }

    // `answered`: the server's HTTP response came (whatever it said).
    void failed(const std::string& finalURL, const std::string& description, int status,
                bool answered) {
        VLOG_WARN_RAW("{} Attempt to sync failed with error [{}]", where_, description);
        if (sessionEnded()) {
            // Another session's user is not alerted nor logged off.
        } else if (!answered) {
            // No answer from the server at all: that says nothing about the
            // session, and logging off would lock the clinician out of the
            // offline data. The session waits, disconnected, for the server;
            // a first sync still says that it could not reach it.
            if (storedToken_.is_null()) {
                services_.alertPresenter->present(firstSyncFailedAlert(), nullptr);
            }
            services_.sessionUnconfirmed();
        } else if (finalURL.find("login/changepassword/") != std::string::npos) {
            Alert alert;
            alert.title = "Password Reset";
            alert.message =
                "A password reset is required. Please pick a strong password that you can "
                "remember but is not easily guessed.";
            auto setState = services_.setState;
            auto openURL = services_.openURL;
            const std::uint64_t session = session_;
            services_.alertPresenter->present(alert,
                                              [setState, openURL, finalURL, session](size_t) {
                                                  if (Store::sessionGeneration() == session)
                                                      setState(kUserStateLoggedOff);
                                                  openURL(finalURL);
                                              });
        } else if (storedToken_.is_null()) {
            services_.alertPresenter->present(firstSyncFailedAlert(), nullptr);
            services_.setState(kUserStateLoggedOff);
        } else if (clientHasInternet_()) {
            Alert alert;
            alert.title = "Syncing Error";
            alert.message = "An error occurred syncing your device. Please log in and try again.";
            services_.alertPresenter->present(alert, nullptr);
            UserDefaults::standard().removeObjectForKey(kSyncedTokenKey);
            services_.setState(kUserStateLoggedOff);
        }
        postHideProgress();
        response_.setStatus(status);
        response_.setBody(errorBody(description));
        finish();
    }

    void finish() {
        if (finished_) return;
        finished_ = true;
        latch_->leave();
    }

    LocalResponse& response_;  // kept alive by latch_
    const std::shared_ptr<RequestLatch> latch_;
    const std::weak_ptr<TolvaServerDelegate> delegate_;
    const TolvaServer::Services services_;
    const std::function<bool()> clientHasInternet_;
    const std::string where_;
    const std::uint64_t session_;

    Json storedToken_;  // null: no old sync has completed yet
    std::optional<std::string> callback_;
    std::string snapshotBaseURL_;
    float downloadPercent_ = 0;
    bool caching_ = false;
    long remoteStatus_ = 0;
    Json token_;  // null: none
    std::int64_t completionMask_ = 0;
    double cachingPercent_ = kCachingStart;
    bool corrupt_ = false;
    bool finished_ = false;
};


}  // namespace

void TolvaServer::APIRequestGETOLDSync(const LocalRequest& request, LocalResponse& response,
                                       const std::shared_ptr<RequestLatch>& latch,
                                       std::uint64_t session) {
    VLOG_TRACE();
    std::weak_ptr<TolvaServerDelegate> delegate;
    {
        std::lock_guard lock(stateMutex_);
        delegate = delegate_;
    }
    Services services = this->services();
    std::function<bool()> online = services.clientHasInternet;
    auto run = std::make_shared<OldSyncRun>(request, response, latch, std::move(delegate),
                                            std::move(services), std::move(online),
                                            logging::prefix(__FILE__, __func__), session);
    run->start(remoteClient(), request);
}

}  // namespace tolva
