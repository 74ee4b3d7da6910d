// The write path (PUT, and POSTs that are no pass-through or command) and the
// deletion of queued writes.
//
// Threads: the handlers run on the server's handler thread and wait on their
// RequestLatch. The remote client's completions and the store's save
// completions run on the main queue; the offline path's record and merge run
// on the store's worker. Completions capture the latch, the request and the
// response (which the latch keeps alive, see RequestLatch.h) and copies of
// what they need, never the server, which shutdown() may leave behind.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedObject.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Sqlite.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Config.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

constexpr const char* kErrorPostingDataNotification = "ErrorPostingData";
constexpr const char* kFormPathPrefix = "api/form";
constexpr const char* kMissingDataTable = "form-encounter";

// "[file][function]" of the handler, for lines written by its completions.
std::string handlerPrefix() {
    return ::tolva::logging::prefix(__FILE__, "handleDataPushWithType");
}

// What the handler collects once and every completion of one write shares.
struct Write {
    int pushType = kPushTypePUT;
    std::string url;   // absolute local request URL
    std::string path;  // its decoded path
    std::string body;  // as received
    Json parsedBody;
    // Empty when the path has fewer than three segments after the root.
    std::string table;
    std::optional<std::string> cacheID;
    bool isChangeRequest = false;
    std::optional<std::string> userID;  // "X-USER-ID"
    std::string headersJSON;
    TolvaServer::Services services;
    // The client that forwards the write (online only).
    RemoteAPIClient* client = nullptr;
    std::shared_ptr<RequestLatch> latch;
    LocalResponse* response = nullptr;

    // Kept only when it is a real id: an empty "X-CACHE-ID" names no row.
    bool hasCacheID() const { return cacheID && !cacheID->empty(); }
};

void postErrorPostingData(const std::string& url, const std::string& message,
                          const std::string& content) {
    Json info = Json::object();
    info["url"] = url;
    info["message"] = message;
    info["content"] = content;
    NotificationCenter::defaultCenter().post(kErrorPostingDataNotification, std::move(info));
}

// Whether a queued body lacks the encounter's "contact_date" (null counts as
// present).
bool isMissingContactDate(const std::string& body) {
    const auto object = objectFromJSONString(body);
    return !object || !object->is_object() || !object->contains("contact_date");
}

// The note, then the log files, then the unsynced queue; each step waits
// for the one before, whatever its outcome. Callable from any thread: the
// uploads start on the main queue, where the note's callback runs.
void reportMissingData(const std::string& body, const TolvaServer::Services& services) {
    const std::string email = services.username().value_or("") + "@" +
                              Config::shared().string("support_mail_domain");
    TolvaLogFileManager* uploads =
        services.logFileManager ? services.logFileManager : &TolvaLogFileManager::sharedInstance();
    TolvaFeedback& feedback = services.feedback ? *services.feedback : TolvaFeedback::sharedInstance();
    feedback.postFeedbackWithContent(
        "Missing Data!! " + body, email, [uploads](bool, const std::optional<Error>&) {
            uploads->uploadLogFiles([uploads](bool, std::optional<Error>) {
                uploads->uploadUnsyncedDataWithCallBack(nullptr);
            });
        });
}

// A device-made id (above 2^32, see isUnsyncedID) that no queued write and
// no cached row carries: the microseconds since 1970, or the next free one
// above. The web application's own ids (milliseconds) lie far below, and
// 2^53 far above, so the id stays exact as a JavaScript number.
// REQUIRES: inside a Store save on db, which keeps the id free until it ends.
std::string unusedDeviceID(Db& db) {
    auto taken = db.prepare(
        "SELECT EXISTS (SELECT 1 FROM cached_post WHERE id = ?1) "
        "OR EXISTS (SELECT 1 FROM cached_object WHERE id = ?1)");
    auto candidate = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (;; ++candidate) {
        const std::string id = std::to_string(candidate);
        taken.reset();
        taken.bind(1, id);
        if (taken.step() && taken.integer(0) == 0) return id;
    }
}

// The remote server's own reply to a write, passed on to the page.
struct ServerReply {
    int status = 0;
    std::string text;
};

// Fills the reply with the server's status and text; a POST's carries its
// cache id, so that the page can tell which row was not taken.
void replyAsServer(const Write& write, const ServerReply& reply) {
    write.response->setStatus(reply.status);
    write.response->setBody(reply.text);
    if (write.pushType == kPushTypePOST && write.cacheID) {
        write.response->setHeader("X-CACHE-ID", *write.cacheID);
    }
}

// The offline path: queues the write (one queued write per table and cache
// id; its first URL, headers and push type are kept, the content is the
// newest), merges it into the cached form table, and replies once the save
// has committed, so that a 200 is never lost with the process: with the
// body, or with `serverReply` when the server's refusal goes back to the
// page although the write waits in the queue (a session that ended).
// A POST without a cache id names no row to merge with: it is queued and
// shown under an id of its own, so that it is listed, sent and taken back as
// one write, never replaced by the next such POST.
void queueWrite(const std::shared_ptr<Write>& write,
                std::optional<ServerReply> serverReply = std::nullopt) {
    auto finish = [write, serverReply = std::move(serverReply)](bool saved,
                                                                const std::optional<Error>& error) {
        VLOG_WARN_RAW("{} Network error conditions, cannot post data, responding with cache...",
                      handlerPrefix());
        if (!saved) {
            VLOG_WARN_RAW("[ERROR]{} An error occured while saving data to the persistence store [{}]",
                          handlerPrefix(), error ? error->toString() : "no change was stored");
        }
        if (serverReply) {
            replyAsServer(*write, *serverReply);
        } else {
            write->response->setStatus(saved ? 200 : 500);
            write->response->setBody(write->body);
        }
        write->latch->leave();
    };

    const auto store = Store::defaultStore();
    if (!store) {
        // Closed since the handler looked: the write is not stored, and no
        // reply may say it was.
        replyStoreNotOpen(write->path, *write->response);
        write->latch->leave();
        return;
    }
    store->backgroundSave(
        [write](Db& db) {
            const std::string id = write->hasCacheID() ? *write->cacheID : unusedDeviceID(db);
            auto queued = CachedPost::fetchByTableAndId(db, write->table, id);
            CachedPost post;
            if (!queued.empty()) {
                post = std::move(queued.back());
            } else {
                post.setPushType(write->pushType);
                post.tablename = write->table;
                post.url = write->url;
                post.headers = write->headersJSON;
                post.id = id;
            }
            if (write->table == kMissingDataTable && isMissingContactDate(write->body)) {
                VLOG_ERROR_RAW("{}[ERROR] Missing Data Exception: {}", handlerPrefix(),
                               logging::MaskedBody{write->body});
                reportMissingData(write->body, write->services);
            }
            post.content = write->body;
            CachedPost::save(db, post);

            // A write to a path without a table is queued, but has no table
            // to show it in.
            CachedPost::showInFormTable(db, write->table, id, write->parsedBody,
                                        write->isChangeRequest, write->userID);
        },
        [finish](bool, std::optional<Error> error) {
            // Success without an error also covers a save that changed
            // nothing, which cannot happen here: the content is always written.
            finish(!error, error);
        });
}

// Drops what an accepted write makes obsolete: the queued write of its table
// and cache id and, for a POST, the temporary rows of that device-made id.
void dropAcceptedWrite(const Write& write) {
    const auto store = Store::defaultStore();
    if (!store) return;
    std::optional<Error> error;
    store->blockingSave(
        [&write](Db& db) {
            for (const auto& post : CachedPost::fetchByTableAndId(db, write.table, *write.cacheID)) {
                CachedPost::remove(db, post.rowid);
            }
            if (write.pushType == kPushTypePOST) {
                db.prepare("DELETE FROM cached_object WHERE id = ?").bind(1, *write.cacheID).run();
            }
        },
        &error);
    if (error) {
        VLOG_ERROR("Unable to drop the queued write of [{}] [{}]: {}", write.table, *write.cacheID,
                   error->toString());
    }
}

// A write that got a reply, but not the API's answer to it: a page in the
// API's place (maintenance, the login page of a session that ended), or a
// status that is neither success nor refusal. The server may not have
// stored it, so it is queued as after a transport failure, and its reply is
// the echo of a queued write, never the page's 2xx. Sending it again
// replaces the queued copy (same table and cache id), so nothing doubles.
void unansweredWrite(const std::shared_ptr<Write>& write, const RemoteOperation& operation,
                     const Error& error) {
    postErrorPostingData(
        write->url, fmt::format("Error: Fetch to url failed with error [{}]", error.toString()),
        write->body);
    VLOG_ERROR(
        "Error: the reply to url [{}] (status [{}]) is not the API's answer, queueing the "
        "write: {}",
        logging::maskedURL(write->url), operation.statusCode(), error.toString());
    queueWrite(write);
}

void acceptedWrite(const std::shared_ptr<Write>& write, RemoteOperation& operation,
                   const ResponseObject& responseObject) {
    if (!write->client->isAPIAnswer(operation)) {
        // Only a raw reply (the request accepted "*/*") comes this far with
        // a page; a JSON one was refused by the client already.
        unansweredWrite(write, operation,
                        Error{kURLErrorDomain, kURLErrorCannotDecodeContentData,
                              write->client->endedOnLoginPage(operation)
                                  ? "The reply ended on the login page."
                                  : "The reply is not the API's answer."});
        return;
    }
    VLOG_VERBOSE("Success posting data, updating cache");
    const ServerReply reply{static_cast<int>(operation.statusCode()),
                            operation.responseText().value_or("")};
    // The reply waits for the merge, so that every read after it shows the
    // write. Whatever the merge's outcome, the server has the write.
    auto answer = [write, reply] {
        write->response->setStatus(reply.status);
        write->response->setBody(reply.text);
        write->latch->leave();
    };
    if (write->hasCacheID()) {
        dropAcceptedWrite(*write);
        // A request that accepts "*/*" (as a browser's fetch does) gets the
        // reply raw: its rows are read from the bytes here.
        std::optional<Json> rows;
        if (responseObject.kind == ResponseObject::Kind::kJson) {
            rows = responseObject.json;
        } else if (responseObject.kind == ResponseObject::Kind::kData) {
            rows = parseJSONAllowingFragments(responseObject.data);
        }
        if (!rows) {
            Json row = write->parsedBody;
            if (row.is_object()) row["id"] = *write->cacheID;
            rows = Json::array({std::move(row)});
        }
        if (const auto key = formTableKey(write->table)) {
            Json tables = Json::object();
            tables[*key] = std::move(*rows);
            cacheFormTablesWithData(
                std::move(tables), kFormPathPrefix, true, false,
                [answer](bool, std::optional<Error>, SyncPartCode) { answer(); });
            return;
        }
    } else {
        postErrorPostingData(write->url,
                             "Error, unable to find 'id' from data POST to cache results",
                             write->body);
        VLOG_ERROR("Error, unable to find 'id' from data POST to cache results.");
    }
    answer();
}

void failedWrite(const std::shared_ptr<Write>& write, RemoteOperation& operation,
                 const Error& error) {
    const long status = operation.statusCode();
    // Our HTTP client reports a write that got no HTTP response at all
    // (refused, DNS, time-out, TLS, a reply cut short, cancelled) with
    // status 0.
    if (status <= 0 || status > 999) {
        postErrorPostingData(write->url, fmt::format("Invalid status code 3 ({})", status),
                             write->body);
        VLOG_ERROR("Failure posting data, invalid status code");
        queueWrite(write);
        return;
    }
    // A success status here is a reply the client refused (a page, or a
    // body that is not JSON); only an error status is the server's refusal.
    if (status < 400 || status > 599) {
        unansweredWrite(write, operation, error);
        return;
    }
    postErrorPostingData(write->url,
                         fmt::format("Error: Fetch to url failed with error [{}]", error.toString()),
                         write->body);
    VLOG_ERROR("Error: Fetch to url [{}] failed with error [{}]", logging::maskedURL(write->url),
               error.toString());
    const ServerReply reply{static_cast<int>(status), operation.responseText().value_or("")};
    // The session's end (401, 410, the login page): the log-off that follows
    // blanks the page, and nothing would ever send the write again. It waits
    // in the queue; the page still learns of the refusal.
    if (status == 401 || status == 410 || write->client->endedOnLoginPage(operation)) {
        VLOG_WARN("The session ended; the write to url [{}] stays queued",
                  logging::maskedURL(write->url));
        queueWrite(write, reply);
        return;
    }
    replyAsServer(*write, reply);
    write->latch->leave();
}

void setCORSHeaders(LocalResponse& response) {
    response.setHeader("Access-Control-Allow-Origin", kCORSAllowedOrigin);
    response.setHeader("Access-Control-Expose-Headers", kCORSExposedHeaders);
}

}  // namespace

namespace {

// The desktop's handler for the URL (a web browser for http and https).
void openInSystemBrowser(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        VLOG_ERROR("Cannot open [{}] in the browser: {}", logging::maskedURL(url),
                   error ? error->message : "unknown error");
    }
    if (error) g_error_free(error);
}

}  // namespace

void TolvaServer::setServices(Services services) {
    std::lock_guard lock(stateMutex_);
    services_ = std::move(services);
}

TolvaServer::Services TolvaServer::services() const {
    Services services;
    {
        std::lock_guard lock(stateMutex_);
        services = services_;
    }
    if (!services.clientHasInternet) {
        services.clientHasInternet = [] {
            const VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
            return session && session->clientHasInternet();
        };
    }
    if (!services.username) {
        services.username = []() -> std::optional<std::string> {
            const VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
            return session ? session->username() : std::nullopt;
        };
    }
    if (!services.alertPresenter) services.alertPresenter = std::make_shared<LoggingAlertPresenter>();
    if (!services.setState) {
        services.setState = [](int state) {
            if (auto* session = VLUserStateManager::sharedInstanceIfCreated()) {
                session->setState(state);
            }
        };
    }
    if (!services.sessionUnconfirmed) {
        services.sessionUnconfirmed = [] {
            if (auto* session = VLUserStateManager::sharedInstanceIfCreated()) {
                session->sessionUnconfirmed();
            }
        };
    }
    if (!services.openURL) services.openURL = openInSystemBrowser;
    // The shared remote client, feedback client and uploader are made where
    // they are first used (remoteClient(), reportMissingData, the commands),
    // not for every request.
    return services;
}

void TolvaServer::handleDataPushWithType(int pushType, const LocalRequest& request,
                                         LocalResponse& response) {
    setCORSHeaders(response);
    // Neither forwarded nor queued: an accepted write could not be merged,
    // and a queued one would be lost.
    if (!Store::defaultStore()) {
        replyStoreNotOpen(request.url.decodedPath(), response);
        return;
    }
    auto write = std::make_shared<Write>();
    write->pushType = pushType;
    write->url = request.url.absoluteString();
    write->path = request.url.decodedPath();
    write->body = request.body;
    VLOG_VERBOSE_RAW("{}[Call:{} {}][Content:{}]", handlerPrefix(), request.method,
                     logging::maskedURL(write->url), logging::MaskedBody{write->body});

    write->latch = RequestLatch::create();
    write->latch->enter();
    write->response = &response;

    std::string parseError;
    write->parsedBody = parseJson(write->body, &parseError);
    if (write->parsedBody.is_discarded()) {
        VLOG_ERROR("Unable to parse JSON data from Put");
        postErrorPostingData(write->url, "Unable to parse JSON data", write->body);
        response.setStatus(500);
        response.setBody("{'error':" + parseError + "}");
        write->latch->leave();
        return;
    }

    std::optional<std::string> id;
    if (const auto description = urlComponents(request.url)) {
        if (const auto table = description->find("table");
            table != description->end() && table->is_string()) {
            write->table = table->get<std::string>();
        }
        if (const auto found = description->find("id");
            found != description->end() && found->is_string()) {
            id = found->get<std::string>();
        }
    }
    if (pushType == kPushTypePUT) {
        if (!id || id->empty()) {
            postErrorPostingData(write->url, "Invalid ID", write->body);
            response.setStatus(500);
            response.setBody("{'error':'Invalid ID'}");
            write->latch->leave();
            return;
        }
        write->cacheID = id;
    } else {
        write->cacheID = request.header("X-CACHE-ID");
    }
    const auto segments = request.url.pathComponents();
    write->isChangeRequest = !segments.empty() && segments.back() == "Change";
    write->userID = request.header("X-USER-ID");
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    write->headersJSON = JSONStringRepresentation(headers).value_or("{}");
    write->services = services();

    const bool local = request.header("Velmo-proxy-local") == std::optional<std::string>("true");
    if (write->services.clientHasInternet() && !local) {
        write->client = &remoteClient();
        VLOG_VERBOSE("Client has internet, performing {} [{}]",
                     pushType == kPushTypePOST ? "POST" : "PUT", logging::maskedURL(write->url));
        dataPush(
            remoteCallURL(request), pushType, write->body, remoteCallHeaders(request),
            [write](RemoteOperation& operation, const ResponseObject& responseObject) {
                acceptedWrite(write, operation, responseObject);
            },
            [write](RemoteOperation& operation, const Error& error) {
                failedWrite(write, operation, error);
            });
    } else {
        queueWrite(write);
    }
    write->latch->wait();
}

void TolvaServer::dataPush(const std::string& url, int pushType, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           std::function<void(RemoteOperation&, const ResponseObject&)> success,
                           std::function<void(RemoteOperation&, const Error&)> failure) {
    RemoteAPIClient& client = remoteClient();
    if (pushType == kPushTypePOST) {
        VLOG_VERBOSE("Post Data");
        client.post(url, body, headers, std::move(success), std::move(failure));
    } else {
        VLOG_VERBOSE("Put Data");
        client.put(url, body, headers, std::move(success), std::move(failure));
    }
}

void TolvaServer::APIRequestDELETE(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    setCORSHeaders(response);
    // Held to the end, so that the store looked at is the one written.
    const auto store = Store::defaultStore();
    if (!store) {
        replyStoreNotOpen(request.url.decodedPath(), response);
        return;
    }

    std::string table;
    std::string id;
    if (const auto description = urlComponents(request.url)) {
        if (const auto found = description->find("table");
            found != description->end() && found->is_string()) {
            table = found->get<std::string>();
        }
        if (const auto found = description->find("id");
            found != description->end() && found->is_string()) {
            id = found->get<std::string>();
        }
    }
    if (table.empty() || id.empty()) {
        response.setStatus(500);
        response.setBody(R"({"error":"Cannot delete anything but single items"})");
        return;
    }

    bool found = false;
    std::optional<Error> error;
    store->blockingSave(
        [&](Db& db) {
            auto queued = CachedPost::fetchByTableAndId(db, table, id);
            found = !queued.empty();
            if (!found) return;
            CachedPost::remove(db, queued.back().rowid);
            const auto tableRowid =
                CachedURL::firstRowidByTablename(db, table, kCacheKindFormTable);
            if (!tableRowid) return;
            const auto rows = CachedObject::fetchById(db, *tableRowid, id);
            if (!rows.empty()) CachedObject::remove(db, rows.front().rowid);
        },
        &error);
    if (!found) {
        response.setStatus(404);
        response.setBody(R"({"error":"cannot find item with that ID in unsynced cache"})");
        return;
    }
    if (error) {
        // The write is still queued: saying it was deleted would hide it.
        VLOG_ERROR("Unable to delete the queued write [{}] [{}]: {}", table, id, error->toString());
        response.setStatus(500);
        response.setBody(R"({"error":"cannot delete item from unsynced cache"})");
        return;
    }
    response.setStatus(200);
    response.setBody(R"({"success":"new item deleted from cache"})");
}

}  // namespace tolva
