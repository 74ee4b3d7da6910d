#pragma once
// A stand-in for the remote API server: HTTPS on 127.0.0.1 with the test
// certificate ("localhost", 127.0.0.1, ::1; signed by the test CA), speaking
// the contract the program relies on:
//   POST /login/        form "username=…&password=…". Right credentials: sets
//                       the cookie "session" and redirects to "/" (a 200 page).
//                       Wrong ones: redirects to "/login/?error=1" (the login
//                       page), so the final URL begins with the login URL.
//   GET  /login/        the login page (HTML).
//   GET  /api/status/   200 {"session": "active", "username": …} with a live
//                       session cookie, else 200 {"session": "false"}.
//   POST /api/logout/   ends the session (the cookie is expired); 200 {}.
//   GET  /api/bi/sync/  the sample forms as a list of {"type","key","value"}.
//   GET  /api/bi/dsl/   the sample DSL tables as one object.
//                       With setOldSchemeOnly(true) the server looks like one of
//                       the older scheme: "/api/bi/sync/" answers 200 with an
//                       object holding "error" and "/api/bi/dsl/" answers 404.
//   GET  /api/sync      the older sync reply {"_meta","prefill","dsl","forms","snapshot"}:
//                       the sample form and prefill tables, DSL tables, one
//                       snapshot per sample patient and the token of
//                       oldSyncToken().
//   GET  /api/form/<table>[/<id>]/   rows of a sample table, or one row.
//   PUT  /api/form/<table>/<id>/   stores the posted row under that id and
//                       answers with the stored rows as a JSON list.
//   POST /api/form/<table>/   a new row: stored under an id of the server's
//                       making, answered the same way. The device's id of the
//                       row ("X-CACHE-ID") is remembered, so that the same
//                       row posted again updates the row it made.
//   POST /appygrams     the feedback service: records the note, answers with the
//                       status set by setFeedbackReply() (200 at first). With
//                       logRequests, the note's name, e-mail and message
//                       are written to stderr.
// Every other "/api" path without a live session answers 401; unknown paths 404.
// Scripted replies take precedence over all of these. Every request is recorded.
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Json.h"

namespace httplib {
class Server;
class SSLServer;
struct Request;
struct Response;
}  // namespace httplib

namespace tolva {
class HttpClient;
class ReachabilityService;
class RemoteAPIClient;
}  // namespace tolva

namespace tolva::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string path;   // decoded, without the query
    std::string query;  // raw, without the "?"
    HeaderList headers;
    std::string body;

    // The first header of that name (any letter case), or none.
    std::optional<std::string> header(const std::string& name) const;
    // Every header of that name, in the order received.
    std::vector<std::string> headerValues(const std::string& name) const;
    // The value of the named cookie in the "Cookie" header, or none.
    std::optional<std::string> cookie(const std::string& name) const;
};

struct ScriptedReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    // When set, the reply redirects there (status 302 unless `status` is 3xx).
    std::string redirect;
    // Waits this long before replying (cut short when the server stops).
    double delaySeconds = 0;
    // When set, the reply (after its delay) waits until the test calls
    // release() with this name, or the server stops: it orders replies by
    // events, not by time.
    std::string hold;
    HeaderList headers;
    // Once the request is read (and recorded), the connection is closed
    // without any reply: the client gets no HTTP response at all.
    bool dropConnection = false;
    // When set, the body goes out in pieces of this many bytes, each sent on
    // its own, with Content-Length when `announceLength` is true and chunked
    // without any announced length when it is false.
    size_t pieceBytes = 0;
    bool announceLength = true;
    // How the reply breaks off after its status line, headers and `body`
    // (pieceBytes is then unused):
    enum class Break {
        kNone,
        // Announces `announcedBytes` (more than the body), sends the body
        // and closes the connection.
        kClose,
        // Announces `announcedBytes`, sends the body, then nothing more
        // until the server stops.
        kStall,
        // Sends the body chunked, then a blank every `trickleSeconds` for
        // ever (until the server stops or the client goes).
        kTrickle,
        // Sends `body` as the whole reply, as written (a status line and
        // part of a header block, say), and closes the connection cleanly
        // (TLS close_notify, then the socket): the reply ends inside its
        // header block. The status and the other fields are unused.
        kInHeaders,
    };
    Break breakOff = Break::kNone;
    size_t announcedBytes = 0;
    double trickleSeconds = 0.05;

    static ScriptedReply content(int status, std::string body,
                                 std::string contentType = "application/json") {
        ScriptedReply reply;
        reply.status = status;
        reply.body = std::move(body);
        reply.contentType = std::move(contentType);
        return reply;
    }
    static ScriptedReply broken(Break how, std::string body, size_t announcedBytes = 0) {
        ScriptedReply reply;
        reply.breakOff = how;
        reply.body = std::move(body);
        reply.announcedBytes = announcedBytes;
        return reply;
    }
    static ScriptedReply dropped() {
        ScriptedReply reply;
        reply.dropConnection = true;
        return reply;
    }
};

class FakeRemoteServer {
  public:
    struct Options {
        std::string certFile;  // PEM; the test certificate when empty
        std::string keyFile;
        std::string host = "127.0.0.1";
        int port = 0;  // 0: an ephemeral port
        // Writes one line per request to stderr (method, path, status).
        bool logRequests = false;
    };

    FakeRemoteServer();
    explicit FakeRemoteServer(Options options);
    ~FakeRemoteServer();
    FakeRemoteServer(const FakeRemoteServer&) = delete;
    FakeRemoteServer& operator=(const FakeRemoteServer&) = delete;

    // Binds and starts serving. Returns false when the certificate cannot be
    // loaded or the port cannot be bound.
    bool start();
    // Stops serving and joins the server thread. Safe to call more than once.
    void stop();

    int port() const { return port_; }
    // "localhost:<port>": the server domain the client is configured with.
    std::string domain() const;
    // "https://localhost:<port>"
    std::string origin() const;
    std::string url(const std::string& pathAndQuery) const;

    // The test CA bundle that verifies this server's certificate.
    static std::string caFile();

    // Adds an account ("demo" / "demo" exists from the start).
    void addUser(const std::string& username, const std::string& password);
    // Ends every session; later requests with an old cookie are refused.
    void endAllSessions();

    // Answers `path` (decoded, exact) with `reply` for `method` ("" for any
    // method) until cleared.
    void setReply(const std::string& path, ScriptedReply reply, const std::string& method = "");
    // Also forgets which holds were released.
    void clearReplies();
    // Lets the replies held under `hold` go, now and from now on.
    void release(const std::string& hold);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo(const std::string& path) const;
    void clearRequests();

    // Requests to `path` (decoded, exact) are recorded, then their replies
    // (scripted or built-in) wait until releaseReplies(path) or stop().
    void holdReplies(const std::string& path);
    void releaseReplies(const std::string& path);

    // The built-in reply to `path` (decoded, exact) waits `seconds` first
    // (cut short when the server stops); 0 removes the wait.
    void setBuiltInDelay(const std::string& path, double seconds);

    // Serves only the older sync (see above) while set.
    void setOldSchemeOnly(bool oldSchemeOnly);

    // The rows of the sample form table (short name, e.g. "patient").
    Json formRows(const std::string& table) const;
    // The older sync reply as GET /api/sync gives it, and its token.
    Json oldSyncReply() const;
    static std::string oldSyncToken() { return "sample-sync-token"; }

    // The feedback endpoint answers each note with `status` and an empty
    // body, after `delaySeconds` (cut short when the server stops).
    void setFeedbackReply(int status, double delaySeconds = 0);
    // The notes posted to the feedback endpoint, raw body and headers, in order.
    std::vector<RecordedRequest> feedbackNotes() const;

  private:
    void handle(const httplib::Request& request, httplib::Response& response);
    bool replyScripted(const httplib::Request& request, httplib::Response& response);
    void replyBuiltIn(const httplib::Request& request, httplib::Response& response);
    void replyBroken(const ScriptedReply& reply, httplib::Response& response);
    bool isStopping() const;
    std::optional<std::string> sessionUser(const httplib::Request& request) const;
    void waitFor(double seconds);
    void replyFeedbackNote(const httplib::Request& request, httplib::Response& response);
    Json oldSyncReplyLocked() const;  // REQUIRES: mutex_ held

    Options options_;
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;

    mutable std::mutex mutex_;
    // Notified when the server stops and when held replies are released.
    std::condition_variable stopped_;
    bool stopping_ = false;                        // GUARDED_BY(mutex_)
    std::map<std::string, std::string> users_;     // GUARDED_BY(mutex_)
    std::map<std::string, std::string> sessions_;  // token -> user; GUARDED_BY(mutex_)
    std::map<std::pair<std::string, std::string>, ScriptedReply> replies_;  // GUARDED_BY(mutex_)
    std::vector<RecordedRequest> requests_;                                 // GUARDED_BY(mutex_)
    Json forms_;                                                            // GUARDED_BY(mutex_)
    Json dsl_;                                                              // GUARDED_BY(mutex_)
    Json prefill_;                                                          // GUARDED_BY(mutex_)
    int feedbackStatus_ = 200;                                              // GUARDED_BY(mutex_)
    bool oldSchemeOnly_ = false;                                            // GUARDED_BY(mutex_)
    std::map<std::string, double> builtInDelays_;                           // GUARDED_BY(mutex_)
    std::set<std::string> released_;                                        // GUARDED_BY(mutex_)
    double feedbackDelaySeconds_ = 0;                                       // GUARDED_BY(mutex_)
    std::set<std::string> heldPaths_;                                       // GUARDED_BY(mutex_)
    // (table, "X-CACHE-ID") -> the id of the row that POST made.
    std::map<std::pair<std::string, std::string>, long long> postedRows_;  // GUARDED_BY(mutex_)
};

// A plain-HTTP server on 127.0.0.1 (no TLS) that records every request and
// answers each with the reply set (200 "{}" at first): what must never go
// out in clear shows up here.
class PlainHttpServer {
  public:
    PlainHttpServer();
    ~PlainHttpServer();
    PlainHttpServer(const PlainHttpServer&) = delete;
    PlainHttpServer& operator=(const PlainHttpServer&) = delete;

    // Binds an ephemeral port and starts serving; false when that fails.
    bool start();
    void stop();

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string url(const std::string& pathAndQuery) const;
    // Status, body, content type, headers and redirect are used.
    void setReply(ScriptedReply reply);
    std::vector<RecordedRequest> requests() const;

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    ScriptedReply reply_;                    // GUARDED_BY(mutex_)
    std::vector<RecordedRequest> requests_;  // GUARDED_BY(mutex_)
};

// The fields of a form body (a feedback note) in the order sent, names and
// values decoded the way a form-reading server decodes them ("+" is a space).
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body);

// A remote API client that reaches the fake server (set the server domain to
// its domain()) over `http`, made with caFile() as its CA bundle, asking
// `reachability` about probe hosts that are never reached. Both must outlive
// the client.
std::unique_ptr<RemoteAPIClient> remoteClientFor(HttpClient& http,
                                                 ReachabilityService& reachability);

}  // namespace tolva::test
