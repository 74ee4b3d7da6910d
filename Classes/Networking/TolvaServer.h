#pragma once
// The local HTTP server that the web application talks to: its pages from
// the bundle's "www" folder and every "/api" call.
//
// Threads: the embedded server accepts and reads on its own pool; every
// request, static files included, is handled under one server-wide lock, so
// one request is handled at a time across all connections. A handler that
// waits for asynchronous work waits on its RequestLatch; that work completes
// on the main queue, and the main queue never waits for the server.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Model/CacheReader.h"
#include "Classes/Networking/LocalHTTP.h"
#include "Classes/Networking/RequestLatch.h"
#include "Classes/Networking/TolvaServerDelegate.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace tolva {

inline constexpr int kTolvaServerDefaultPort = 36869;
inline constexpr const char* kCORSAllowedOrigin = "http://localhost:8000";
inline constexpr const char* kCORSExposedHeaders = "Velmo-data-source, Velmo-proxy-connected-status";
inline constexpr const char* kServerHeaderValue = "TolvaLocalServer";

class TolvaServer {
public:
    // init: builds the server without starting it. `port` 0 picks a free
    // port at start (tests); `documentRoot` empty means the bundle's "www".
    explicit TolvaServer(int port = kTolvaServerDefaultPort,
                         std::filesystem::path documentRoot = {});
    // Stops the server and waits for running requests to finish. Do not
    // destroy it while a request waits on work that needs the calling thread.
    virtual ~TolvaServer();
    TolvaServer(const TolvaServer&) = delete;
    TolvaServer& operator=(const TolvaServer&) = delete;

    // Starts listening on 127.0.0.1 and ::1. A failure writes
    // "Error starting HTTP server: ..." to the system log and leaves the
    // server stopped. Does nothing when already started.
    void startServer();
    // Stops listening and closes open connections after their current
    // request. Never waits for a running request, so it is safe on the main
    // queue.
    void stopServer();
    bool serverStarted() const;
    // The port listened on (the chosen one when 0 was asked for); 0 when stopped.
    int port() const;

    void setDelegate(std::weak_ptr<TolvaServerDelegate> delegate);
    std::shared_ptr<TolvaServerDelegate> delegate() const;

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

    // Answers one request under the server lock.
    void handle(const httplib::Request& req, httplib::Response& res);
    // The 403 check for requests of other sites; true when refused.
    bool refuseForeignRequest(const httplib::Request& req, httplib::Response& res) const;
    LocalRequest makeLocalRequest(const httplib::Request& req) const;
    void route(const LocalRequest& request, LocalResponse& response);

    // GET branches.
    void APIRequestGETSync(const LocalRequest& request, LocalResponse& response,
                           const std::shared_ptr<RequestLatch>& latch);
    void replyUnsynced(const LocalRequest& request, LocalResponse& response);
    void replyDSL(LocalResponse& response);
    void readPassThrough(const LocalRequest& request, LocalResponse& response,
                         const std::shared_ptr<RequestLatch>& latch);
    void cacheBranch(const LocalRequest& request, LocalResponse& response,
                     const std::shared_ptr<RequestLatch>& latch);

    void configureListener(httplib::Server& server);
    void joinRetired();

    const int requestedPort_;
    const std::filesystem::path documentRoot_;

    mutable std::mutex stateMutex_;
    std::vector<std::unique_ptr<Listener>> listeners_;  // GUARDED_BY(stateMutex_)
    std::vector<std::thread> retiring_;                 // GUARDED_BY(stateMutex_)
    int boundPort_ = 0;                                 // GUARDED_BY(stateMutex_)
    std::weak_ptr<TolvaServerDelegate> delegate_;       // GUARDED_BY(stateMutex_)

    // Held for the whole of every request: one request at a time.
    std::mutex requestMutex_;

    // Answers GETs from the cache; used on the request path only.
    const CacheReader cacheReader_;
};

// The content type of a static file by extension (compared in lower case);
// empty for extensions outside the table.
std::string contentTypeForPath(const std::filesystem::path& path);

}  // namespace tolva
