#pragma once
// The local HTTP server that the web application talks to: its pages from
// the bundle's "www" folder and every "/api" call.
//
// Threads: each listening address (127.0.0.1 and ::1) has an accept thread
// and a pool of connection threads, all of the embedded server. A connection
// thread reads a request with its body (a body over the size limit is read
// to its end, dropped and answered 413), refuses a request of another site
// with 403, and hands every other request to the server's one handler thread,
// then waits for the reply and sends it. The handler thread runs the route
// handlers, static files included, one at a time in the order the requests
// came: one request is handled at a time across all connections, and what a
// handler allocates lives in that one thread's memory, so a large read costs
// its peak once, not once per connection thread. A handler that waits for
// asynchronous work waits on its RequestLatch on the handler thread; that
// work completes on the main queue, and the main queue never waits for the
// server: stopServer() never waits for a running request, and shutdown()
// answers the requests still waiting on their latch with 503 instead of
// waiting for them.
//
// Remote branches (pass-throughs, the refresh and fetch of cached responses
// of other API paths, the logout) start their call on the handler thread
// and wait on the latch; the client's completion fills the response on the
// main queue and releases the latch. A completion holds only the latch (and
// through it the request and response) and copies of what it needs, never
// the server: it may run after shutdown() or after the server is gone.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Model/CacheReader.h"
#include "Classes/Networking/LocalHTTP.h"
#include "Classes/Networking/RequestLatch.h"
#include "Classes/Networking/TolvaServerDelegate.h"

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tolva {

class AlertPresenter;
class Db;
class RemoteAPIClient;
class RemoteOperation;
class TolvaFeedback;
class TolvaLogFileManager;
struct Error;
struct ResponseObject;

inline constexpr int kTolvaServerDefaultPort = 36869;
inline constexpr const char* kCORSAllowedOrigin = "http://localhost:8000";
inline constexpr const char* kCORSExposedHeaders = "Velmo-data-source, Velmo-proxy-connected-status";
inline constexpr const char* kServerHeaderValue = "TolvaLocalServer";

// How the remote branches reach the remote server and learn whether the
// device is online. Each left empty means the program's own.
class TolvaServer {
public:
    // init: builds the server without starting it. `port` 0 picks a free
    // port at start (tests); `documentRoot` empty means the bundle's "www".
    explicit TolvaServer(int port = kTolvaServerDefaultPort,
                         std::filesystem::path documentRoot = {});
    // Does what shutdown() does. A subclass that overrides route handlers
    // calls shutdown() in its own destructor, so that no handler of it runs
    // while it is destroyed.
    virtual ~TolvaServer();
    TolvaServer(const TolvaServer&) = delete;
    TolvaServer& operator=(const TolvaServer&) = delete;

    // Starts listening on 127.0.0.1 and ::1 (on 127.0.0.1 alone where the
    // machine has no IPv6). When either address cannot be taken (another
    // program listens there, say), or a listener ends at once, writes
    // "Error starting HTTP server: ..." to the system log and leaves the
    // server stopped with nothing bound. Reads the body size limit
    // ("max_request_body_bytes") from the configuration. Does nothing when
    // already started.
    void startServer();
    // Stops listening; open connections end after their current request.
    // Never waits for a running request, so it is safe on the main queue.
    // The port is free for any program afterwards: to keep it while the
    // requests must wait, pause instead.
    void stopServer();
    // Keeps listening (the port stays this server's) but holds every request
    // that arrives, once read and checked, until resumeServer(): none is
    // answered or handled meanwhile; the one running goes on. Resuming
    // handles the held requests in the order they came. shutdown() answers
    // held requests 503. Both are safe on the main queue and never wait for
    // a request; a pause lasts across startServer() and stopServer().
    void pauseServer();
    void resumeServer();
    // True between pauseServer() and resumeServer().
    bool serverPaused() const;
    // Stops listening, answers every request that still waits on its latch
    // (and every one queued behind it) with 503 and "{}", and joins the
    // server's threads. A completion that comes later for such a request
    // writes into a response that is no longer sent. Call it on the main
    // thread (the main loop may still run) or any thread but a handler's; it
    // waits for a handler that runs without waiting on a latch, and for
    // connection threads that still read or write (a few seconds at most).
    // startServer() may be called again afterwards.
    void shutdown();
    // True while the server listens on every address it started with.
    bool serverStarted() const;
    // The port listened on (the chosen one when 0 was asked for); 0 when stopped.
    int port() const;
    // Why the last start failed to take an address: its errno (EADDRINUSE:
    // another program holds the port). 0 before any start, after a start
    // that listens, and after a start that bound but whose listener ended.
    int startError() const;

    // What the handlers talk to besides the store and the delegate. Each
    // member left empty means the program's own: RemoteAPIClient::
    // sharedInstance() (whose local port must be the server's), the session
    // manager's clientHasInternet() (false until it exists) and username(),
    // the shared TolvaFeedback and TolvaLogFileManager, and a
    // LoggingAlertPresenter. Given ones must outlive every request in
    // flight. clientHasInternet and username are called on the handler
    // thread, the alert presenter on the main queue.
    struct Services {
        RemoteAPIClient* remoteClient = nullptr;
        std::function<bool()> clientHasInternet;
        std::function<std::optional<std::string>()> username;
        TolvaFeedback* feedback = nullptr;
        TolvaLogFileManager* logFileManager = nullptr;
        // Shows "Action Bar Error" and the sync's alerts.
        std::shared_ptr<AlertPresenter> alertPresenter;
        // Moves the session (the syncs log the user off with 0); main queue.
        // Default: the program's session manager, when it exists.
        std::function<void(int state)> setState;
        // The remote server could not be reached: the session stays,
        // disconnected, and is checked again later (the syncs call it for a
        // download that got no HTTP response); main queue. Default: the
        // program's session manager's sessionUnconfirmed(), when it exists.
        std::function<void()> sessionUnconfirmed;
        // Opens a page in the system browser; main queue. Default: the
        // desktop's handler for the URL.
        std::function<void(const std::string& url)> openURL;
        // Runs inside the saves that write a sync's responses (the forms,
        // the DSL tables, the old sync's) and prune the cache; tests make
        // the store look corrupt here by throwing StoreCorruptError.
        // Default: nothing.
        std::function<void()> beforeCacheWrite;
    };
    // Takes effect from the next request; callable from any thread.
    void setServices(Services services);

    void setDelegate(std::weak_ptr<TolvaServerDelegate> delegate);
    std::shared_ptr<TolvaServerDelegate> delegate() const;

    // Route handlers: the reply is what the response holds when they
    // return. Virtual so that tests can stand a slow handler in.
    virtual void APIRequestGET(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestOPTIONS(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestPUT(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestPOST(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestDELETE(const LocalRequest& request, LocalResponse& response);

    // The write path of PUT (pushType 1) and of the POSTs that are no
    // pass-through or command (pushType 0): forwards the write when online,
    // else queues it and merges it into the cached form table; while no
    // store is open it does neither (replyStoreNotOpen). Returns once the
    // response is filled; every reply carries the CORS headers.
    void handleDataPushWithType(int pushType, const LocalRequest& request, LocalResponse& response);
    // Forwards one write: POST for pushType 0, PUT for any other. The
    // callbacks run on the main queue.
    void dataPush(const std::string& url, int pushType, const std::string& body,
                  const std::vector<std::pair<std::string, std::string>>& headers,
                  std::function<void(RemoteOperation&, const ResponseObject&)> success,
                  std::function<void(RemoteOperation&, const Error&)> failure);

    // Serves a file of the document root (GET and HEAD of non-API paths).
    void serveStaticFile(const LocalRequest& request, LocalResponse& response);

    const std::filesystem::path& documentRoot() const { return documentRoot_; }

    // Progress of the sync started last, 0 to 100. Any thread.
    float percentageSynced() const;
    // The patient ids that the forms response of the sync started last
    // lists; none outside its forms caching and after its prune. Each sync
    // keeps its own list. Any thread.
    std::optional<std::vector<std::string>> snapshotIDs() const;

private:
    struct Listener;
    class HandlerThread;

    void configureListener(Listener& listener);
    // A connection thread's part of one request: describe, check, read the
    // body (`body` is null for methods without one), hand over, reply.
    void serve(const Listener& listener, const httplib::Request& req, httplib::Response& res,
               const httplib::ContentReader* body);
    // Runs the route for one request on the handler thread.
    void handle(const LocalRequest& request, LocalResponse& response);
    void route(const LocalRequest& request, LocalResponse& response);

    // GET branches.
    // "/api/sync": downloads the user's tables into the cache and replies
    // once they are stored (TolvaServer+TRV.cpp). Returns at once; the
    // request is finished from the main queue.
    void APIRequestGETSync(const LocalRequest& request, LocalResponse& response,
                           const std::shared_ptr<RequestLatch>& latch);
    // The sync of the older scheme (TolvaServer+OldSync.cpp): downloads all
    // of the user's tables in one request, caches them, and replies to the
    // waiting request itself: it fills `response` and releases `latch`
    // exactly once. Call on the main queue; returns at once, the work goes on
    // in completions that hold the latch and copies of what they need,
    // never the server. `session` is the login session of the sync that hands
    // the request over (Store::sessionGeneration() at its start): nothing it
    // receives once that session has ended is written.
    void APIRequestGETOLDSync(const LocalRequest& request, LocalResponse& response,
                              const std::shared_ptr<RequestLatch>& latch, std::uint64_t session);
    void replyUnsynced(const LocalRequest& request, LocalResponse& response);
    void replyDSL(LocalResponse& response);
    void readPassThrough(const LocalRequest& request, LocalResponse& response,
                         const std::shared_ptr<RequestLatch>& latch);
    void cacheBranch(const LocalRequest& request, LocalResponse& response,
                     const std::shared_ptr<RequestLatch>& latch);
    // Kind 2 (any API path outside "/api/form/"): the logout, the cached
    // response, its refresh, or the fetch of one not cached yet.
    void replyOtherResponse(const LocalRequest& request, LocalResponse& response,
                            const std::shared_ptr<RequestLatch>& latch,
                            std::optional<std::string> cached, bool wasOld, bool online);
    void refreshCachedResponse(const LocalRequest& request, LocalResponse& response,
                               const std::shared_ptr<RequestLatch>& latch, std::string cached);
    void fetchResponse(const LocalRequest& request, LocalResponse& response,
                       const std::shared_ptr<RequestLatch>& latch);

    // The PUT and POST pass-through: forwards the request and waits for the
    // remote reply. `where` is the handler's log prefix.
    void writePassThrough(const LocalRequest& request, LocalResponse& response,
                          const std::string& where);

    RemoteAPIClient& remoteClient() const;
    bool clientHasInternet() const;

    // POST under "/api/client/action": runs the command named by the path's
    // last component and returns once its one reply is filled, which for
    // "executecode" and an exception of "logmessage" comes from the main
    // queue (TolvaServer+ClientAction.cpp).
    void clientActionCommand(const LocalRequest& request, LocalResponse& response);

    // Binds both loopback addresses to one port. Empty, with `error` and
    // `errorCode` (the errno) set, when that fails.
    std::vector<std::unique_ptr<Listener>> bindLoopback(size_t maxBodyBytes, std::string* error,
                                                        int* errorCode);
    // Joins and drops the stopped listeners whose threads have ended.
    // REQUIRES: stateMutex_ is held.
    void reapRetired();

    const int requestedPort_;
    const std::filesystem::path documentRoot_;

    mutable std::mutex stateMutex_;
    std::vector<std::unique_ptr<Listener>> listeners_;  // GUARDED_BY(stateMutex_)
    // Stopped listeners whose connection threads may still serve a request.
    std::vector<std::unique_ptr<Listener>> retired_;  // GUARDED_BY(stateMutex_)
    int boundPort_ = 0;                               // GUARDED_BY(stateMutex_)
    int startError_ = 0;                              // GUARDED_BY(stateMutex_)
    std::weak_ptr<TolvaServerDelegate> delegate_;     // GUARDED_BY(stateMutex_)

    // Runs every route handler, one request at a time.
    const std::unique_ptr<HandlerThread> handlerThread_;

    // The services with every default filled in.
    Services services() const;
    Services services_;  // GUARDED_BY(stateMutex_)

    // Answers GETs from the cache; used on the request path only.
    const CacheReader cacheReader_;

public:
    // State of the syncs shared with their completions, which may outlive
    // the server (TolvaServer+TRV.cpp).
    struct SyncState;

private:
    // Holds the sync state; when the server goes, completions still queued
    // no longer reach it. Last member: it lets go before anything else.
    class SyncLink {
    public:
        explicit SyncLink(TolvaServer* server);
        ~SyncLink();
        SyncLink(const SyncLink&) = delete;
        SyncLink& operator=(const SyncLink&) = delete;
        const std::shared_ptr<SyncState>& state() const { return state_; }

    private:
        std::shared_ptr<SyncState> state_;
    };
    SyncLink syncLink_{this};
};

// Whether a sync may use `id` as a patient's id. Both syncs store each
// patient's snapshot under "<local origin>/api/snapshot/patient/<id>/" and
// prune the cached patients by these ids, so an id must be one path segment
// that stands for itself: not empty, not "." or "..", and made only of
// ASCII letters, digits and "-._~!$&'()*+,;=:@" (no "/", "?", "#", "%",
// "\\", white space or anything beyond ASCII). A reply that names any other
// id fails its sync before anything is written or pruned.
bool isUsablePatientID(std::string_view id);

// Whether a sync may run `name` as the page's callback: a JavaScript name as
// the page calls its functions, one identifier or a dotted path of them
// ("done", "app.sync.done"), of at most 256 characters. Anything else would
// run a script of the request's choosing.
bool isSyncCallbackName(std::string_view name);

// The content type of a static file by extension (compared in lower case);
// empty for extensions outside the table.
std::string contentTypeForPath(const std::filesystem::path& path);

// The URL and headers under which a request is forwarded to the remote
// server: the request's own, with whatever loopback name it used for this
// server ("127.0.0.1", "[::1]", any letter case) named "localhost", the
// origin the remote client rewrites. Left as received, a forwarded call
// would come back to this server and wait behind the request that made it.
std::string remoteCallURL(const LocalRequest& request);
std::vector<std::pair<std::string, std::string>> remoteCallHeaders(const LocalRequest& request);

// The reply to a request that needs the cache store while none is open:
// fills `response` with 503 and {"error": "The cache store is not open"} and
// logs that `path` went unanswered. A closed store is not an empty one:
// reads and writes answer so rather than with data, or a result, that the
// file may contradict.
void replyStoreNotOpen(const std::string& path, LocalResponse& response);

}  // namespace tolva
