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
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
class TolvaFeedback;
class TolvaLogFileManager;

inline constexpr int kTolvaServerDefaultPort = 36869;
inline constexpr const char* kCORSAllowedOrigin = "http://localhost:8000";
inline constexpr const char* kCORSExposedHeaders = "Velmo-data-source, Velmo-proxy-connected-status";
inline constexpr const char* kServerHeaderValue = "TolvaLocalServer";

// How the remote branches reach the remote server and learn whether the
// device is online. Each left empty means the program's own.
struct TolvaServerRemote {
    // Makes every remote call; none for RemoteAPIClient::sharedInstance(),
    // taken at the first remote call. Its local port must be the server's.
    // REQUIRES: outlives the server and the completions of its calls.
    RemoteAPIClient* client = nullptr;
    // Whether the device can reach the remote server; called on the handler
    // thread. Empty: the program's session manager, false until it exists.
    std::function<bool()> clientHasInternet;
};

class TolvaServer {
public:
    // init: builds the server without starting it. `port` 0 picks a free
    // port at start (tests); `documentRoot` empty means the bundle's "www".
    explicit TolvaServer(int port = kTolvaServerDefaultPort,
                         std::filesystem::path documentRoot = {}, TolvaServerRemote remote = {});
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
    void stopServer();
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

    void setDelegate(std::weak_ptr<TolvaServerDelegate> delegate);
    std::shared_ptr<TolvaServerDelegate> delegate() const;

    // What the client-action commands use besides the delegate.
    struct ClientActionServices {
        // Shows "Action Bar Error" when a script fails; a
        // LoggingAlertPresenter when null. Called on the main queue.
        std::shared_ptr<AlertPresenter> alertPresenter;
        // Send the report of a script exception: the program's shared
        // feedback client and uploader when null. Both must outlive every
        // report in flight (the shared ones are never destroyed).
        TolvaFeedback* feedback = nullptr;
        TolvaLogFileManager* uploader = nullptr;
        // The user name of the report's address, none when unknown. Called on
        // the handler thread. Default: the program's session manager's, when
        // that manager exists.
        std::function<std::optional<std::string>()> username;
    };
    // Takes effect from the next command; callable from any thread.
    void setClientActionServices(ClientActionServices services);

    // What the syncs use besides the remote client and the delegate. Each
    // left empty means the program's own.
    struct SyncServices {
        // Presents the sync's alerts on the main queue; a
        // LoggingAlertPresenter when null.
        std::shared_ptr<AlertPresenter> alertPresenter;
        // Uploads the unsynced queue on the data-corrupt path; the shared
        // uploader when null. Must outlive every upload in flight.
        TolvaLogFileManager* uploader = nullptr;
        // Logs the user off (main queue). Default: the program's session
        // manager, when it exists.
        std::function<void()> logOff;
        // Opens a URL in the system browser (main queue). Default: the
        // desktop's handler for the URL.
        std::function<void(const std::string& url)> openURL;
        // Runs inside the old sync's prune save before anything is deleted;
        // a test makes the store look corrupt by throwing StoreCorruptError.
        std::function<void(Db&)> pruneFault;
    };
    // Takes effect from the next sync; callable from any thread.
    void setSyncServices(SyncServices services);

    // Route handlers: the reply is what the response holds when they
    // return. Virtual so that tests can stand a slow handler in.
    virtual void APIRequestGET(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestOPTIONS(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestPUT(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestPOST(const LocalRequest& request, LocalResponse& response);
    virtual void APIRequestDELETE(const LocalRequest& request, LocalResponse& response);

    // Serves a file of the document root (GET and HEAD of non-API paths).
    void serveStaticFile(const LocalRequest& request, LocalResponse& response);

    const std::filesystem::path& documentRoot() const { return documentRoot_; }

    // Progress of the running sync, 0 to 100.
    std::atomic<float> percentageSynced{0};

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
    void APIRequestGETSync(const LocalRequest& request, LocalResponse& response,
                           const std::shared_ptr<RequestLatch>& latch);
    // The sync of the older scheme (TolvaServer+OldSync.cpp): downloads all
    // of the user's tables in one request, caches them, and replies to the
    // waiting request itself: it fills `response` and releases `latch`
    // exactly once. Call on the main queue; returns at once, the work goes on
    // in completions that hold the latch and copies of what they need,
    // never the server.
    void APIRequestGETOLDSync(const LocalRequest& request, LocalResponse& response,
                              const std::shared_ptr<RequestLatch>& latch);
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

    // Binds both loopback addresses to one port. Empty, with `error` set,
    // when that fails.
    std::vector<std::unique_ptr<Listener>> bindLoopback(size_t maxBodyBytes, std::string* error);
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
    std::weak_ptr<TolvaServerDelegate> delegate_;     // GUARDED_BY(stateMutex_)
    ClientActionServices clientActionServices_;       // GUARDED_BY(stateMutex_)
    SyncServices syncServices_;                       // GUARDED_BY(stateMutex_)

    // Runs every route handler, one request at a time.
    const std::unique_ptr<HandlerThread> handlerThread_;

    // Answers GETs from the cache; used on the request path only.
    const CacheReader cacheReader_;

    const TolvaServerRemote remote_;
};

// The content type of a static file by extension (compared in lower case);
// empty for extensions outside the table.
std::string contentTypeForPath(const std::filesystem::path& path);

}  // namespace tolva
