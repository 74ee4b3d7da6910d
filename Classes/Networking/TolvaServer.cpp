#include "Classes/Networking/TolvaServer.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/CacheWriters.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Classes/Networking/HeaderDeadlineServer.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

// The route pattern "^/api/*", matched without regard to case: every path
// that begins with "/api".
bool isAPIPath(const std::string& decodedPath) {
    return lowercaseASCII(decodedPath).starts_with("/api");
}

// GET paths that change state, run scripts or open a screen.
bool isStateChangingGETPath(const std::string& decodedPath) {
    return decodedPath.starts_with("/api/sync") || decodedPath.starts_with("/api/logout") ||
           decodedPath.starts_with("/api/feedback");
}

// A request that the web application sends on to the remote server as it is.
bool isPassThrough(const LocalRequest& request) {
    return request.header("Velmo-proxy-bypass") == std::optional<std::string>("true");
}

}  // namespace

std::string contentTypeForPath(const std::filesystem::path& path) {
    static const std::vector<std::pair<std::string, std::string>> kTypes = {
        {"xml", "text/xml"},      {"txt", "text/plain"},  {"htm", "text/html"},
        {"html", "text/html"},    {"css", "text/css"},    {"bmp", "image/x-ms-bmp"},
        {"ico", "image/x-icon"},  {"tiff", "image/tiff"}, {"tif", "image/tiff"},
        {"svg", "image/svg+xml"}, {"png", "image/png"},   {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},    {"gif", "image/gif"},   {"js", "application/x-javascript"},
    };
    std::string extension = path.extension().string();
    if (extension.empty()) return "";
    extension = lowercaseASCII(extension.substr(1));
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "";
}

// One listening address: the embedded server bound to it and the thread
// that runs its accept loop (and, inside it, its connection pool).
struct TolvaServer::Listener {
    Listener(std::string address, std::chrono::seconds headerDeadline,
             std::shared_ptr<std::atomic<bool>> peerWarned)
        : host(std::move(address)), server(headerDeadline, std::move(peerWarned)) {
        // SO_REUSEADDR only: the library's default (SO_REUSEPORT) would let a
        // second listener share the port and take over the web application's
        // calls. The socket is noted so that one bound but never listened on
        // can be given back.
        server.set_socket_options([this](socket_t sock) {
            int yes = 1;
            setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            socket = sock;
        });
    }
    ~Listener() {
        stop();
        join();
    }

    // Binds (and listens, without accepting yet) on host:requested, or on a
    // free port when `requested` is 0. Returns the port, or 0 with
    // `bindError` set.
    int bind(int requested) {
        errno = 0;
        const int bound = requested == 0 ? server.bind_to_any_port(host)
                                         : (server.bind_to_port(host, requested) ? requested : -1);
        if (bound <= 0) {
            bindError = errno != 0 ? errno : EADDRNOTAVAIL;
            socket = -1;  // the library closed it
            return 0;
        }
        port = bound;
        return bound;
    }

    // Runs the accept loop on its own thread; `ended` is its last act.
    void start() {
        socket = -1;  // the accept loop owns and closes it
        thread = std::thread([this] {
            server.listen_after_bind();
            ended = true;
        });
    }

    // Waits until the accept loop runs. False when it ended at once.
    bool waitUntilRunning() const {
        while (!server.is_running() && !ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !ended;
    }

    // Stops accepting. A socket bound but never listened on is closed here:
    // the library releases only sockets its accept loop ran on.
    void stop() {
        if (thread.joinable()) {
            server.stop();
        } else if (socket >= 0) {
            ::close(socket);
            socket = -1;
        }
    }

    // Whether join() would return at once.
    bool finished() const { return !thread.joinable() || ended; }
    void join() {
        if (thread.joinable()) thread.join();
    }

    const std::string host;
    HeaderDeadlineServer server;
    int port = 0;
    size_t maxBodyBytes = 0;
    int bindError = 0;
    int socket = -1;
    std::thread thread;
    std::atomic<bool> ended{false};
};

// The thread that runs the route handlers. Connection threads queue their
// request and wait until it has run; requests run one at a time, in the
// order they came.
class TolvaServer::HandlerThread {
public:
    ~HandlerThread() { shutdown(); }

    // Starts the thread unless it runs.
    void start() {
        std::lock_guard lock(mutex_);
        if (accepting_) return;
        accepting_ = true;
        thread_ = std::thread([this] { loop(); });
    }

    // Runs `work` on the handler thread, its latches joining `latches`, and
    // blocks until it has run (while paused, until it resumes). False when
    // the request was given up on (see shutdown()): its response must not be
    // sent.
    bool run(const std::function<void()>& work, RequestLatchSet& latches) {
        Job job{&work, &latches};
        std::unique_lock lock(mutex_);
        if (!accepting_) return false;
        if (paused_) VLOG_VERBOSE_RAW("A request waits until the server resumes");
        queue_.push_back(&job);
        wake_.notify_one();
        finished_.wait(lock, [&job] { return job.done; });
        return job.answered;
    }

    // While paused, requests queue up and none starts; the one running goes
    // on. Resuming runs the queued ones in the order they came.
    void setPaused(bool paused) {
        {
            std::lock_guard lock(mutex_);
            paused_ = paused;
        }
        wake_.notify_all();
    }
    bool paused() {
        std::lock_guard lock(mutex_);
        return paused_;
    }

    // Gives up on the queued requests and on the running one's latches, then
    // joins the thread once the running handler has returned.
    void shutdown() {
        std::thread thread;
        {
            std::lock_guard lock(mutex_);
            accepting_ = false;
            for (Job* job : queue_) job->done = true;
            queue_.clear();
            if (running_) running_->latches->abandonAll();
            thread = std::move(thread_);
        }
        wake_.notify_all();
        finished_.notify_all();
        if (thread.joinable()) thread.join();
    }

private:
    struct Job {
        const std::function<void()>* work;
        RequestLatchSet* latches;
        bool done = false;      // GUARDED_BY(mutex_)
        bool answered = false;  // GUARDED_BY(mutex_)
    };

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return (!queue_.empty() && !paused_) || !accepting_; });
            if (queue_.empty()) return;
            Job* job = queue_.front();
            queue_.pop_front();
            running_ = job;
            lock.unlock();
            {
                RequestLatchSet::Installation installed(*job->latches);
                (*job->work)();
            }
            lock.lock();
            running_ = nullptr;
            job->answered = !job->latches->gaveUp();
            job->done = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;      // the thread: a job or the end
    std::condition_variable finished_;  // connection threads: their job ran
    std::deque<Job*> queue_;            // GUARDED_BY(mutex_)
    Job* running_ = nullptr;            // GUARDED_BY(mutex_)
    bool accepting_ = false;            // GUARDED_BY(mutex_)
    bool paused_ = false;               // GUARDED_BY(mutex_)
    std::thread thread_;                // GUARDED_BY(mutex_)
};

namespace {

constexpr size_t kDefaultMaxRequestBodyBytes = 64 * 1024 * 1024;
constexpr int kDefaultRequestHeaderSeconds = 5;

// One request on its way through the server. Its latches keep it alive for
// completions that come after the reply went out.
struct Exchange {
    LocalRequest request;
    LocalResponse response;
};

// Whether ::1 exists here: false only when the system says that it has no
// IPv6 (EAFNOSUPPORT) or no ::1 address (EADDRNOTAVAIL).
bool machineHasIPv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno != EAFNOSUPPORT;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool have = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
                      errno != EADDRNOTAVAIL;
    ::close(fd);
    return have;
}

// How long a request may take to send its request line and headers.
std::chrono::seconds configuredRequestHeaderDeadline() {
    const int configured = Config::shared().integer("request_header_timeout_seconds", 0);
    return std::chrono::seconds(configured > 0 ? configured : kDefaultRequestHeaderSeconds);
}

// Whether a request that the library refused as a bad request (400) is a
// well-formed one whose method the library does not know (FOO, PROPFIND, a
// lower-case "get"): no route takes such a method.
bool hasUnknownMethod(const httplib::Request& req) {
    static const char* kKnown[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                   "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
    if (req.method.empty() || req.target.empty()) return false;
    if (req.version != "HTTP/1.1" && req.version != "HTTP/1.0") return false;
    if (std::any_of(std::begin(kKnown), std::end(kKnown),
                    [&](const char* known) { return req.method == known; })) {
        return false;
    }
    // A method is a token.
    return std::all_of(req.method.begin(), req.method.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    });
}

// Whether every Content-Length of the request (if any) is the same run of
// decimal digits, as HTTP defines it. The library reads "abc", "-5" or
// "12abc" as a number (0, or the digits in front) and a second value not at
// all; such a request is a bad one.
bool hasReadableContentLength(const httplib::Request& req) {
    const size_t count = req.get_header_value_count("Content-Length");
    for (size_t i = 0; i < count; ++i) {
        const std::string value = req.get_header_value("Content-Length", i);
        if (value.empty() || !std::all_of(value.begin(), value.end(),
                                          [](unsigned char c) { return std::isdigit(c); })) {
            return false;
        }
        if (value != req.get_header_value("Content-Length", 0)) return false;
    }
    return true;
}

size_t configuredMaxRequestBodyBytes() {
    const int configured = Config::shared().integer("max_request_body_bytes", 0);
    return configured > 0 ? static_cast<size_t>(configured) : kDefaultMaxRequestBodyBytes;
}

// The request as its handlers see it, its target parsed once: the Host
// header's origin (the server's own when there is none) with the target's
// path and query. A target in absolute form is also given in `absoluteTarget`.
LocalRequest describeRequest(const httplib::Request& req, int ownPort,
                             std::optional<Url>* absoluteTarget) {
    LocalRequest request;
    request.method = req.method;
    std::string host = "localhost";
    int hostPort = ownPort;
    if (req.has_header("Host")) {
        const std::string value = req.get_header_value("Host");
        const auto colon = value.rfind(':');
        if (colon != std::string::npos && value.find(']', colon) == std::string::npos) {
            host = value.substr(0, colon);
            hostPort = std::atoi(value.c_str() + colon + 1);
        } else {
            host = value;
        }
    }
    const std::string& target = req.target.empty() ? req.path : req.target;
    if (!target.empty() && target.front() != '/') *absoluteTarget = Url::parse(target);
    if (*absoluteTarget) {
        request.url = Url::fromOriginAndTarget("http", host, hostPort, "/");
        request.url.path = (*absoluteTarget)->path;
        request.url.hasQuery = (*absoluteTarget)->hasQuery;
        request.url.query = (*absoluteTarget)->query;
        request.url.fragment = (*absoluteTarget)->fragment;
    } else {
        request.url = Url::fromOriginAndTarget("http", host, hostPort, target);
    }
    for (const auto& [name, value] : req.headers) {
        // The library files the connection's addresses among the headers;
        // they were not sent, and must not be forwarded or stored.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        request.headers.emplace_back(name, value);
    }
    return request;
}

// Why a request is refused as one of another site, or none. Decided from
// the same URL that routes the request.
std::optional<std::string> reasonToRefuse(const LocalRequest& request,
                                          const std::optional<Url>& absoluteTarget, int ownPort) {
    const std::string portSuffix = ":" + std::to_string(ownPort);
    const std::string ownHosts[] = {"localhost" + portSuffix, "127.0.0.1" + portSuffix,
                                    "[::1]" + portSuffix};
    auto isOwn = [&ownHosts](const std::string& hostAndPort) {
        return std::any_of(std::begin(ownHosts), std::end(ownHosts), [&](const std::string& own) {
            return equalsIgnoringCase(own, hostAndPort);
        });
    };

    // A name that is not ours points at us only through DNS rebinding. Every
    // browser names the host; a request without one, or with two (of which
    // a check and a handler could each read another), names none for sure.
    if (request.headerCount("Host") != 1) {
        return fmt::format("{} Host headers", request.headerCount("Host"));
    }
    // The site headers below are read once; a second one would go unseen.
    for (const char* name : {"Origin", "Sec-Fetch-Site"}) {
        if (request.headerCount(name) > 1) {
            return fmt::format("{} {} headers", request.headerCount(name), name);
        }
    }
    if (auto host = request.header("Host"); !isOwn(*host)) return "Host " + *host;
    if (absoluteTarget) {
        const Url& target = *absoluteTarget;
        const std::string host =
            target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
        const int port = target.port < 0 ? 80 : target.port;
        if (target.scheme != "http" || !isOwn(host + ":" + std::to_string(port))) {
            return "target " + target.origin();
        }
    }

    bool changesState =
        request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
    if (!changesState) changesState = isStateChangingGETPath(request.url.decodedPath());
    if (!changesState) return std::nullopt;

    const auto origin = request.header("Origin");
    bool originAllowed = false;
    if (origin) {
        originAllowed = equalsIgnoringCase(*origin, kCORSAllowedOrigin);
        for (const auto& host : ownHosts) {
            originAllowed = originAllowed || equalsIgnoringCase(*origin, "http://" + host);
        }
        if (!originAllowed) return "Origin " + *origin;
    }
    // A page on another localhost port is "same-site", and still another
    // program; a request without an Origin (an image, a link) names no site
    // that could be allowed.
    if (auto site = request.header("Sec-Fetch-Site");
        site && !equalsIgnoringCase(*site, "same-origin") && !equalsIgnoringCase(*site, "none") &&
        !originAllowed) {
        return "Sec-Fetch-Site " + *site;
    }
    return std::nullopt;
}

enum class BodyRead { Whole, TooLarge, Failed };

// Reads the request's body into `into` (null: read and dropped). A body over
// `limit` bytes is read to its end and dropped, so that the connection stays
// in step; the library has already skipped one whose Content-Length is over
// the limit (set_payload_max_length) and set the status 413.
BodyRead readBody(const httplib::ContentReader& reader, const httplib::Request& req,
                  const httplib::Response& res, size_t limit, std::string* into) {
    if (into && req.has_header("Content-Length")) {
        const unsigned long long length =
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
        if (length <= limit) into->reserve(static_cast<size_t>(length));
    }
    size_t total = 0;
    bool tooLarge = false;
    const bool complete = reader([&](const char* data, size_t length) {
        total += length;
        if (total > limit) {
            if (!tooLarge && into) std::string().swap(*into);
            tooLarge = true;
        } else if (into) {
            into->append(data, length);
        }
        return true;
    });
    if (tooLarge || res.status == 413) return BodyRead::TooLarge;
    return complete ? BodyRead::Whole : BodyRead::Failed;
}

// Whether the request says that a body follows its headers: a
// Transfer-Encoding, or a Content-Length other than 0 (a readable one; see
// hasReadableContentLength).
bool declaresBody(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return std::any_of(length.begin(), length.end(), [](char c) { return c != '0'; });
}

// Tells the client that the connection closes after this reply, as it does
// after every request not read whole (see HeaderDeadlineServer), unless the
// reply says so already or the library will (the request asked for it).
void markClosing(const httplib::Request& req, httplib::Response& res) {
    if (res.has_header("Connection") || req.get_header_value("Connection") == "close") return;
    res.set_header("Connection", "close");
}

void replyEmptyJSON(httplib::Response& res, int status) {
    res.status = status;
    res.body = "{}";
}

}  // namespace

TolvaServer::TolvaServer(int port, std::filesystem::path documentRoot)
    : requestedPort_(port),
      documentRoot_(documentRoot.empty() ? Bundle::resourcePath() / "www"
                                         : std::move(documentRoot)),
      handlerThread_(std::make_unique<HandlerThread>()) {
    VLOG_TRACE();
}

TolvaServer::~TolvaServer() { shutdown(); }

void TolvaServer::configureListener(Listener& listener) {
    httplib::Server& server = listener.server;
    // Headers and body go out in separate writes; without TCP_NODELAY the
    // second waits for the peer's delayed ACK on a kept-alive connection.
    server.set_tcp_nodelay(true);
    // An idle kept-alive connection holds its thread until this time-out
    // ends, and a stop joins those threads: with the library's 5 s the web
    // view's idle connections made every stop (and so quitting) take 5 s.
    // One second still keeps a page's burst of requests on one connection.
    server.set_keep_alive_timeout(1);
    // Every reply, the library's own error replies included, starts with
    // these; nothing adds a second "Server".
    server.set_default_headers({{"Server", kServerHeaderValue}});
    server.set_payload_max_length(listener.maxBodyBytes);
    // The library refuses methods it does not know with 400 before any
    // handler runs; they are methods without a route all the same.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
            if (res.status == 400 && hasUnknownMethod(req)) res.status = 405;
            if (!HeaderDeadlineServer::requestReadWhole()) markClosing(req, res);
            return httplib::Server::HandlerResponse::Unhandled;
        }));
    // Methods without a route, and bodies whose length cannot be read, are
    // refused before anything is read (and so the connection closes after
    // the reply).
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        HeaderDeadlineServer::headersRead();
        static const char* kRouted[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
        if (std::none_of(std::begin(kRouted), std::end(kRouted),
                         [&](const char* m) { return req.method == m; })) {
            res.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (!hasReadableContentLength(req)) {
            replyEmptyJSON(res, 400);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const Listener* self = &listener;
    auto withoutBody = [this, self](const httplib::Request& req, httplib::Response& res) {
        serve(*self, req, res, nullptr);
    };
    auto withBody = [this, self](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& body) {
        serve(*self, req, res, &body);
    };
    server.Get(".*", withoutBody);  // HEAD too
    server.Options(".*", withoutBody);
    server.Post(".*", withBody);
    server.Put(".*", withBody);
    server.Delete(".*", withBody);
}

std::vector<std::unique_ptr<TolvaServer::Listener>> TolvaServer::bindLoopback(size_t maxBodyBytes,
                                                                              std::string* error,
                                                                              int* errorCode) {
    const std::chrono::seconds headerDeadline = configuredRequestHeaderDeadline();
    // A free port chosen for 127.0.0.1 may be taken on ::1: choose again.
    const int attempts = requestedPort_ == 0 ? 5 : 1;
    // A connection of another OS user is logged once for both addresses.
    const auto peerWarned = std::make_shared<std::atomic<bool>>(false);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<std::unique_ptr<Listener>> listeners;
        for (const char* host : {"127.0.0.1", "::1"}) {
            auto listener = std::make_unique<Listener>(host, headerDeadline, peerWarned);
            listener->maxBodyBytes = maxBodyBytes;
            configureListener(*listener);
            listeners.push_back(std::move(listener));
        }
        Listener& v4 = *listeners[0];
        Listener& v6 = *listeners[1];
        const int port = v4.bind(requestedPort_);
        if (port == 0) {
            *error = fmt::format("cannot listen on 127.0.0.1:{}: {}", requestedPort_,
                                 std::strerror(v4.bindError));
            *errorCode = v4.bindError;
            return {};
        }
        if (v6.bind(port) != 0) return listeners;
        if (!machineHasIPv6Loopback()) {
            VLOG_WARN("No IPv6 loopback on this machine: listening on 127.0.0.1:{} alone", port);
            listeners.pop_back();
            return listeners;
        }
        *error = fmt::format("cannot listen on [::1]:{}: {}", port, std::strerror(v6.bindError));
        *errorCode = v6.bindError;
        if (v6.bindError != EADDRINUSE) break;
        // Leaving the scope gives back what was bound.
    }
    return {};
}

void TolvaServer::startServer() {
    VLOG_TRACE();
    std::lock_guard lock(stateMutex_);
    reapRetired();
    if (!listeners_.empty()) {
        if (std::none_of(listeners_.begin(), listeners_.end(),
                         [](const auto& listener) { return listener->ended.load(); })) {
            return;
        }
        // A listener ended on its own: start afresh.
        for (auto& listener : listeners_) {
            listener->stop();
            retired_.push_back(std::move(listener));
        }
        listeners_.clear();
        boundPort_ = 0;
    }

    std::string error;
    startError_ = 0;
    auto listeners = bindLoopback(configuredMaxRequestBodyBytes(), &error, &startError_);
    if (listeners.empty()) {
        VLOG_SYSTEM_ERROR("Error starting HTTP server: {}", error);
        return;
    }
    handlerThread_->start();
    for (auto& listener : listeners) listener->start();
    // A stop() before the accept loops run would be lost: wait for them.
    bool running = true;
    for (auto& listener : listeners) running = listener->waitUntilRunning() && running;
    if (!running) {
        VLOG_SYSTEM_ERROR("Error starting HTTP server: the listener on port {} ended at once",
                          listeners.front()->port);
        for (auto& listener : listeners) {
            listener->stop();
            retired_.push_back(std::move(listener));
        }
        return;
    }
    boundPort_ = listeners.front()->port;
    listeners_ = std::move(listeners);
}

void TolvaServer::stopServer() {
    std::lock_guard lock(stateMutex_);
    // Connection threads that still serve a request keep their listener
    // alive until it ends; ended ones are released here or at the next start.
    reapRetired();
    for (auto& listener : listeners_) {
        listener->stop();
        retired_.push_back(std::move(listener));
    }
    listeners_.clear();
    boundPort_ = 0;
}

void TolvaServer::pauseServer() {
    VLOG_VERBOSE("Holding requests until the server resumes");
    handlerThread_->setPaused(true);
}

void TolvaServer::resumeServer() {
    if (!handlerThread_->paused()) return;
    VLOG_VERBOSE("Serving the requests held meanwhile");
    handlerThread_->setPaused(false);
}

bool TolvaServer::serverPaused() const { return handlerThread_->paused(); }

void TolvaServer::reapRetired() {
    std::erase_if(retired_, [](const std::unique_ptr<Listener>& listener) {
        if (!listener->finished()) return false;
        listener->join();
        return true;
    });
}

void TolvaServer::shutdown() {
    std::vector<std::unique_ptr<Listener>> listeners;
    {
        std::lock_guard lock(stateMutex_);
        for (auto& listener : listeners_) {
            listener->stop();
            retired_.push_back(std::move(listener));
        }
        listeners_.clear();
        boundPort_ = 0;
        listeners.swap(retired_);
    }
    // Connection threads waiting for a handler get their 503 here and can end.
    handlerThread_->shutdown();
    for (auto& listener : listeners) listener->join();
}

bool TolvaServer::serverStarted() const {
    std::lock_guard lock(stateMutex_);
    return !listeners_.empty() &&
           std::none_of(listeners_.begin(), listeners_.end(),
                        [](const auto& listener) { return listener->ended.load(); });
}

int TolvaServer::port() const {
    std::lock_guard lock(stateMutex_);
    return boundPort_;
}

int TolvaServer::startError() const {
    std::lock_guard lock(stateMutex_);
    return startError_;
}

void TolvaServer::setDelegate(std::weak_ptr<TolvaServerDelegate> delegate) {
    std::lock_guard lock(stateMutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<TolvaServerDelegate> TolvaServer::delegate() const {
    std::lock_guard lock(stateMutex_);
    return delegate_.lock();
}

void TolvaServer::serve(const Listener& listener, const httplib::Request& req,
                        httplib::Response& res, const httplib::ContentReader* body) {
    auto exchange = std::make_shared<Exchange>();
    std::optional<Url> absoluteTarget;
    exchange->request = describeRequest(req, listener.port, &absoluteTarget);
    const auto refusal = reasonToRefuse(exchange->request, absoluteTarget, listener.port);
    // A refused request's body is read too (and dropped): left unread, it
    // would be taken for the connection's next request.
    // A request with neither Content-Length nor Transfer-Encoding has no
    // body (a bare `curl -X POST` sends one); the library would wait for the
    // connection to close instead.
    const bool hasBody = req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
    const BodyRead read = body && hasBody
                              ? readBody(*body, req, res, listener.maxBodyBytes,
                                         refusal ? nullptr : &exchange->request.body)
                              : BodyRead::Whole;
    // Nothing more of the request is read: waiting for the handler and the
    // reply have no deadline. Unless the request was read to its end (a body
    // that failed, one too large, a body sent with a GET), what follows on
    // the connection may be the rest of it: the connection closes after the
    // reply, so that nothing of it is taken for a request of its own.
    if (read == BodyRead::Whole && (body || !declaresBody(req))) {
        HeaderDeadlineServer::requestRead();
    } else {
        HeaderDeadlineServer::stopReading();
        markClosing(req, res);
    }
    if (refusal) {
        VLOG_WARN("Refusing a request of another site: {}", *refusal);
        res.status = 403;
        res.body.clear();
        return;
    }
    if (read == BodyRead::TooLarge) {
        VLOG_WARN("Refusing a request body over {} bytes: {} {}", listener.maxBodyBytes, req.method,
                  logging::maskedURL(exchange->request.url.absoluteString()));
        replyEmptyJSON(res, 413);
        return;
    }
    if (read == BodyRead::Failed) {
        replyEmptyJSON(res, HeaderDeadlineServer::deadlineMissed() ? 408 : 400);
        return;
    }

    RequestLatchSet latches(exchange);
    const std::function<void()> work = [this, &exchange] {
        handle(exchange->request, exchange->response);
    };
    if (!handlerThread_->run(work, latches)) {
        replyEmptyJSON(res, 503);
        return;
    }
    LocalResponse& response = exchange->response;
    if (!response.touched()) {
        res.status = 404;
        res.body.clear();
        return;
    }
    res.status = response.status() == 0 ? 200 : response.status();
    for (const auto& [name, value] : response.headers()) res.set_header(name, value);
    res.body = response.takeBody();
}

void TolvaServer::handle(const LocalRequest& request, LocalResponse& response) {
    try {
        route(request, response);
    } catch (const std::exception& e) {
        VLOG_ERROR("Request {} {} failed: {}", request.method,
                   logging::maskedURL(request.url.absoluteString()), e.what());
        if (!response.touched() || response.status() == 0) {
            response = LocalResponse();
            response.setStatus(500);
            response.setBody("{}");
        }
    }
}

void TolvaServer::route(const LocalRequest& request, LocalResponse& response) {
    const std::string path = request.url.decodedPath();
    if (!isAPIPath(path)) {
        if (request.method == "GET" || request.method == "HEAD") {
            serveStaticFile(request, response);
        } else {
            response.setStatus(405);
        }
        return;
    }
    if (request.method == "GET" || request.method == "HEAD") {
        APIRequestGET(request, response);
    } else if (request.method == "OPTIONS") {
        APIRequestOPTIONS(request, response);
    } else if (request.method == "PUT") {
        APIRequestPUT(request, response);
    } else if (request.method == "POST") {
        APIRequestPOST(request, response);
    } else if (request.method == "DELETE") {
        APIRequestDELETE(request, response);
    } else {
        response.setStatus(405);
    }
}

void TolvaServer::serveStaticFile(const LocalRequest& request, LocalResponse& response) {
    std::filesystem::path relative;
    for (const auto& segment : request.url.pathComponents()) {
        // Nothing outside the document root: no parent steps, no hidden
        // separators smuggled in through escapes.
        if (segment == ".." || segment == "." || segment.find('\0') != std::string::npos ||
            segment.find('\\') != std::string::npos) {
            return;  // the server's 404
        }
        relative /= segment;
    }
    std::error_code ec;
    std::filesystem::path file = documentRoot_ / relative;
    if (std::filesystem::is_directory(file, ec)) {
        if (std::filesystem::is_regular_file(file / "index.html", ec)) {
            file /= "index.html";
        } else if (std::filesystem::is_regular_file(file / "index.htm", ec)) {
            file /= "index.htm";
        } else {
            return;
        }
    }
    if (!std::filesystem::is_regular_file(file, ec)) return;
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::ostringstream content;
    content << in.rdbuf();
    response.setStatus(200);
    const std::string type = contentTypeForPath(file);
    if (!type.empty()) response.setHeader("Content-Type", type);
    response.setBody(content.str());
}

void replyStoreNotOpen(const std::string& path, LocalResponse& response) {
    VLOG_ERROR("Cannot answer [{}]: {}", path, Store::kNotOpenError.message);
    response.setStatus(503);
    response.setBody(
        JSONStringRepresentation(Json{{"error", Store::kNotOpenError.message}}).value_or("{}"));
}

void TolvaServer::APIRequestGET(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    const bool passThrough = isPassThrough(request);
    response.setHeader("Access-Control-Allow-Origin", kCORSAllowedOrigin);
    response.setHeader("Access-Control-Expose-Headers", kCORSExposedHeaders);

    auto latch = RequestLatch::create();
    latch->enter();

    const std::string path = request.url.decodedPath();
    if (path.starts_with("/api/sync")) {
        APIRequestGETSync(request, response, latch);
        latch->wait();
        return;
    }
    // A closed store is not an empty one: "[]" for the queue would tell the
    // page that no write waits while the file holds some.
    const bool readsTheStore = path.starts_with("/api/unsynced") || path.starts_with("/api/dsl") ||
                               (!passThrough && !path.starts_with("/api/feedback") &&
                                path != "/api/logout");
    if (readsTheStore && !Store::defaultStore()) {
        replyStoreNotOpen(path, response);
        latch->leave();
        return;
    }
    if (path.starts_with("/api/unsynced")) {
        replyUnsynced(request, response);
        latch->leave();
        return;
    }
    if (path.starts_with("/api/feedback")) {
        NotificationCenter::defaultCenter().post("PostUserFeedbackView");
        response.setStatus(200);
        response.setBody("{}");
        latch->leave();
        return;
    }
    if (path.starts_with("/api/dsl")) {
        replyDSL(response);
        latch->leave();
        return;
    }
    if (passThrough) {
        readPassThrough(request, response, latch);
        latch->wait();
        return;
    }
    cacheBranch(request, response, latch);
    latch->wait();
}

void TolvaServer::replyUnsynced(const LocalRequest& request, LocalResponse& response) {
    VLOG_VERBOSE("Fetching unsynced...");
    std::optional<std::string> id;
    // "/api/unsynced" itself names no id: its description is not asked for
    // (which would write a system-log line at every listing).
    if (auto description =
            request.url.pathComponents().size() < 3 ? std::nullopt : urlComponents(request.url)) {
        if (auto it = description->find("id"); it != description->end() && it->is_string()) {
            id = it->get<std::string>();
        }
    }
    response.setStatus(200);
    response.setBody(
        JSONStringRepresentation(CachedPost::fetchUnsyncedWithQueryID(id)).value_or("[]"));
}

void TolvaServer::replyDSL(LocalResponse& response) {
    Json tables = Json::object();
    if (auto store = Store::defaultStore()) {
        const auto rows =
            store->read([](Db& db) { return CachedURL::fetchWithType(db, kCacheKindDSLTable); });
        for (const auto& row : rows) {
            if (auto value = objectFromJSONString(row.content)) {
                tables[row.tablename] = std::move(*value);
            } else {
                tables.erase(row.tablename);
            }
        }
    }
    response.setStatus(200);
    response.setBody(JSONStringRepresentation(tables).value_or("{}"));
}

// The URL of the remote call for a request. The remote client rewrites the
// local origin "http://localhost:<port>" (and "localhost:<port>" in header
// values) into the remote server's. A request that named this server by
// another loopback name (127.0.0.1, [::1]; the check of other sites lets no
// other host through) is given the local origin too: left as it is, the
// call would come back to this server and wait behind the very request
// that made it.
std::string remoteCallURL(const LocalRequest& request) {
    Url url = request.url;
    url.host = "localhost";
    return url.absoluteString();
}

// All of the request's headers, its "Host" named as in remoteCallURL().
HttpHeaders remoteCallHeaders(const LocalRequest& request) {
    HttpHeaders headers = request.headers;
    for (auto& [name, value] : headers) {
        if (equalsIgnoringCase(name, "Host")) {
            value = "localhost:" + std::to_string(request.url.port);
        }
    }
    return headers;
}

namespace {

// Fills the reply in a completion and then releases the latch, also when
// filling throws: a latch never released would hold the whole server.
template <typename Fill>
void completeReply(const std::shared_ptr<RequestLatch>& latch, LocalResponse& response,
                   Fill&& fill) {
    try {
        fill();
    } catch (const std::exception& e) {
        VLOG_ERROR("Completing a reply from the remote server failed: {}", e.what());
        response = LocalResponse();
        response.setStatus(500);
        response.setBody("{}");
    }
    latch->leave();
}

// A pass-through's failure: the remote status and body. A call that got no
// HTTP response at all (status 0: no network, a time-out, a TLS failure, a
// dropped connection) is answered 502 with the client's error text, never
// as a 200 with an empty body.
void replyPassThroughFailure(LocalResponse& response, const RemoteOperation& operation,
                             const Error& error) {
    if (operation.statusCode() == 0) {
        Json body = Json::object();
        body["error"] = error.message;
        response.setStatus(502);
        response.setBody(JSONStringRepresentation(body).value_or("{}"));
        return;
    }
    response.setStatus(static_cast<int>(operation.statusCode()));
    response.setBody(operation.responseData());
}

// Whether a read's 200 reply may be kept as the cached response of its URL:
// the API's answer, with text. A page in the API's place (maintenance, the
// login page of a session that ended) or bytes without text would be
// served from the cache for a day after the server recovered.
bool isCacheableReply(const RemoteAPIClient& client, const RemoteOperation& operation) {
    const std::optional<std::string>& text = operation.responseText();
    return text && !text->empty() && client.isAPIAnswer(operation);
}

// Stores the text of a remote response as the cached response of `url`.
// Runs in the completion on the main queue and returns once the save has
// reached the store, before the latch is released: the reply goes out after
// the response is stored.
void storeRemoteResponse(const Url& url, const std::string& text) {
    try {
        // A failed save is logged by the writer; the reply stands.
        cacheOtherURL(url, Json(text), kCacheKindOtherResponse);
    } catch (const std::exception& e) {
        VLOG_ERROR("Cannot store the response of url [{}]: {}",
                   logging::maskedURL(url.absoluteString()), e.what());
    }
}

}  // namespace

RemoteAPIClient& TolvaServer::remoteClient() const {
    RemoteAPIClient* given = services().remoteClient;
    return given ? *given : RemoteAPIClient::sharedInstance();
}

bool TolvaServer::clientHasInternet() const { return services().clientHasInternet(); }

void TolvaServer::readPassThrough(const LocalRequest& request, LocalResponse& response,
                                  const std::shared_ptr<RequestLatch>& latch) {
    const std::string where = logging::prefix(__FILE__, __func__);
    // As the log shows it.
    const std::string url = logging::maskedURL(request.url.absoluteString());
    LocalResponse* reply = &response;
    remoteClient().get(
        remoteCallURL(request), false, true, remoteCallHeaders(request), true,
        [where, url, latch, reply](RemoteOperation& operation, const ResponseObject&) {
            completeReply(latch, *reply, [&] {
                VLOG_VERBOSE_RAW("{} Request [{}] Response [{}]", where, url,
                                 logging::MaskedBody{operation.responseText().value_or("")});
                reply->setHeader("Velmo-data-source", "proxy");
                reply->setStatus(static_cast<int>(operation.statusCode()));
                // The bytes as received, whatever their character set.
                reply->setBody(operation.responseData());
            });
        },
        [latch, reply](RemoteOperation& operation, const Error& error) {
            completeReply(latch, *reply,
                          [&] { replyPassThroughFailure(*reply, operation, error); });
        });
}

void TolvaServer::cacheBranch(const LocalRequest& request, LocalResponse& response,
                              const std::shared_ptr<RequestLatch>& latch) {
    bool wasOld = false;
    std::optional<std::string> cached = cacheReader_.checkForCachedLocalURL(request.url, &wasOld);
    const bool online = clientHasInternet();
    response.setHeader("Velmo-data-source", cached ? "cached" : "proxy");
    response.setHeader("Velmo-proxy-connected-status", online ? "online" : "offline");

    if (CachedURL::typeOfQueryWithURL(request.url) == kCacheKindOtherResponse) {
        replyOtherResponse(request, response, latch, std::move(cached), wasOld, online);
        return;
    }

    // Form and prefill tables come from the cache alone, online or not,
    // however old they are.
    // As the log shows it.
    const std::string url = logging::maskedURL(request.url.absoluteString());
    VLOG_VERBOSE("Fetching Managed/Patient table cache for url [{}]", url);
    if (cached) {
        VLOG_VERBOSE("Sending cached data [{}]", logging::maskedBody(previewForLog(*cached, 45, 45)));
        response.setStatus(200);
        response.setBody(std::move(*cached));
    } else {
        VLOG_ERROR("Error: unable to find cached data for url [{}]", url);
        response.setStatus(404);
        response.setBody("{}");
    }
    latch->leave();
}

void TolvaServer::replyOtherResponse(const LocalRequest& request, LocalResponse& response,
                                     const std::shared_ptr<RequestLatch>& latch,
                                     std::optional<std::string> cached, bool wasOld, bool online) {
    const std::string path = request.url.decodedPath();
    if (path == "/api/logout") {
        VLOG_VERBOSE("Logging out");
        // Ends the local session here and now; the remote logout runs on
        // after the reply, and its outcome changes nothing of it.
        remoteClient().logoutWithSuccess({}, {});
        response.setStatus(200);
        response.setBody("{}");
        latch->leave();
        return;
    }

    // As the log shows it.
    const std::string url = logging::maskedURL(request.url.absoluteString());
    if (cached) {
        VLOG_VERBOSE("Fetching Other table cache for url [{}] data [{}]", url,
                     logging::maskedBody(previewForLog(*cached, 45, 45)));
        // Stale responses are refreshed even offline: the refresh falls
        // back on the cached text.
        const bool stale = wasOld || (online && path == "/api/status");
        if (!stale) {
            response.setStatus(200);
            response.setBody(std::move(*cached));
            latch->leave();
            return;
        }
        VLOG_VERBOSE("Cache is old, attempted a refresh...");
        refreshCachedResponse(request, response, latch, std::move(*cached));
        return;
    }

    VLOG_VERBOSE("Other table cache is missing for url [{}]", url);
    if (!online) {
        VLOG_WARN("Cannot fetch table, we have no internet...");
        response.setStatus(404);
        response.setBody("{}");
        latch->leave();
        return;
    }
    fetchResponse(request, response, latch);
}

void TolvaServer::refreshCachedResponse(const LocalRequest& request, LocalResponse& response,
                                        const std::shared_ptr<RequestLatch>& latch,
                                        std::string cached) {
    const std::string where = logging::prefix(__FILE__, __func__);
    const Url url = request.url;
    LocalResponse* reply = &response;
    // Only one of the two callbacks runs: each may take the text.
    auto fallBack = std::make_shared<std::string>(std::move(cached));
    RemoteAPIClient* client = &remoteClient();
    client->get(
        remoteCallURL(request), false, true, remoteCallHeaders(request), true,
        [where, url, latch, reply, fallBack, client](RemoteOperation& operation,
                                                     const ResponseObject&) {
            completeReply(latch, *reply, [&] {
                const long status = operation.statusCode();
                if (status != 200) {
                    VLOG_WARN_RAW("{} Attempt to refresh failed with status code [{}]", where,
                                  status);
                    reply->setStatus(200);
                    reply->setBody(std::move(*fallBack));
                    return;
                }
                const std::optional<std::string>& text = operation.responseText();
                if (!isCacheableReply(*client, operation)) {
                    // Bytes that are no text (an image, another character
                    // set's bytes mislabelled) or a page in the API's place
                    // are no response to cache: the copy at hand stays, in
                    // the store and in the reply.
                    VLOG_WARN_RAW(
                        "{} Attempt to refresh got a reply that is not the API's answer, keeping "
                        "the cached copy",
                        where);
                    reply->setStatus(200);
                    reply->setBody(std::move(*fallBack));
                    return;
                }
                VLOG_VERBOSE_RAW("{} Attempt to refresh data successful, caching...", where);
                VLOG_VERBOSE_RAW("{} Request [{}] Response [{}]", where,
                                 logging::maskedURL(url.absoluteString()),
                                 logging::MaskedBody{*text});
                storeRemoteResponse(url, *text);
                reply->setHeader("Velmo-data-source", "proxy");
                reply->setStatus(200);
                reply->setBody(*text);
            });
        },
        [where, latch, reply, fallBack](RemoteOperation& operation, const Error& error) {
            completeReply(latch, *reply, [&] {
                const long status = operation.statusCode();
                VLOG_WARN_RAW("{} Attempt to refresh failed with error [{}] and status code [{}]",
                              where, error.toString(), status);
                // The client has already ended the session on this 401.
                if (status == 401) {
                    reply->setStatus(401);
                    reply->setBody(operation.responseData());
                    return;
                }
                reply->setStatus(200);
                reply->setBody(std::move(*fallBack));
            });
        });
}

void TolvaServer::fetchResponse(const LocalRequest& request, LocalResponse& response,
                                const std::shared_ptr<RequestLatch>& latch) {
    const std::string where = logging::prefix(__FILE__, __func__);
    const Url url = request.url;
    LocalResponse* reply = &response;
    RemoteAPIClient* client = &remoteClient();
    client->get(
        remoteCallURL(request), false, false, remoteCallHeaders(request), true,
        [where, url, latch, reply, client](RemoteOperation& operation, const ResponseObject&) {
            completeReply(latch, *reply, [&] {
                const long status = operation.statusCode();
                if (status != 200) {
                    // Nothing is stored.
                    VLOG_ERROR_RAW("{} Error: Invalid status code [{}] for url [{}]", where, status,
                                   logging::maskedURL(url.absoluteString()));
                    reply->setStatus(503);
                    reply->setBody("{}");
                    return;
                }
                const std::optional<std::string>& text = operation.responseText();
                reply->setHeader("Velmo-data-source", "proxy");
                reply->setStatus(200);
                if (!isCacheableReply(*client, operation)) {
                    // Bytes that are no text (an image, another character
                    // set's bytes mislabelled) or a page in the API's place
                    // are no response to serve from the cache: nothing is
                    // stored, so the next read fetches again. The page gets
                    // the bytes as received, as a pass-through would give
                    // them.
                    VLOG_WARN_RAW(
                        "{} The reply of url [{}] is not the API's answer, not caching it", where,
                        logging::maskedURL(url.absoluteString()));
                    reply->setBody(operation.responseData());
                    return;
                }
                VLOG_VERBOSE_RAW("{} Attempt to fetch data successful, caching...", where);
                storeRemoteResponse(url, *text);
                reply->setBody(*text);
            });
        },
        [where, url, latch, reply](RemoteOperation&, const Error& error) {
            completeReply(latch, *reply, [&] {
                VLOG_ERROR_RAW("{} Error: Fetch to url [{}] failed with error [{}]", where,
                               logging::maskedURL(url.absoluteString()), error.toString());
                reply->setStatus(503);
                reply->setBody("{}");
            });
        });
}

void TolvaServer::APIRequestOPTIONS(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    response.setStatus(200);
    response.setHeader("Access-Control-Allow-Origin", kCORSAllowedOrigin);
    response.setHeader("Access-Control-Allow-Methods", "DELETE,GET,POST,PUT");
    if (auto requested = request.header("Access-Control-Request-Headers")) {
        response.setHeader("Access-Control-Allow-Headers", *requested);
    }
    response.setBody("");
}

void TolvaServer::APIRequestPUT(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    if (isPassThrough(request)) {
        // No CORS headers on this road.
        writePassThrough(request, response, logging::prefix(__FILE__, __func__));
        return;
    }
    handleDataPushWithType(kPushTypePUT, request, response);
}

void TolvaServer::APIRequestPOST(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    response.setHeader("Access-Control-Allow-Origin", kCORSAllowedOrigin);
    response.setHeader("Access-Control-Expose-Headers", kCORSExposedHeaders);
    if (isPassThrough(request)) {
        writePassThrough(request, response, logging::prefix(__FILE__, __func__));
        return;
    }
    // Letter case counts here, although the route ignores it.
    if (request.url.decodedPath().starts_with("/api/client/action")) {
        clientActionCommand(request, response);
        return;
    }
    handleDataPushWithType(kPushTypePOST, request, response);
}

void TolvaServer::writePassThrough(const LocalRequest& request, LocalResponse& response,
                                   const std::string& where) {
    const bool put = request.method == "PUT";
    auto latch = RequestLatch::create();
    latch->enter();
    // As the log shows it.
    const std::string url = logging::maskedURL(request.url.absoluteString());
    LocalResponse* reply = &response;
    RemoteSuccess success = [where, url, latch, reply](RemoteOperation& operation,
                                                       const ResponseObject&) {
        completeReply(latch, *reply, [&] {
            // The text, re-encoded as UTF-8 from the reply's character set.
            const std::string text = operation.responseText().value_or("");
            VLOG_VERBOSE_RAW("{} Request [{}] Response [{}]", where, url,
                             logging::MaskedBody{text});
            reply->setHeader("Velmo-data-source", "proxy");
            reply->setStatus(static_cast<int>(operation.statusCode()));
            reply->setBody(text);
        });
    };
    RemoteFailure failure = [where, put, latch, reply](RemoteOperation& operation,
                                                       const Error& error) {
        completeReply(latch, *reply, [&] {
            VLOG_WARN_RAW("{} Attempt to {} failed with error [{}] and status code [{}]", where,
                          put ? "put" : "post", error.toString(), operation.statusCode());
            replyPassThroughFailure(*reply, operation, error);
        });
    };
    if (put) {
        remoteClient().put(remoteCallURL(request), request.body, remoteCallHeaders(request),
                           std::move(success), std::move(failure));
    } else {
        remoteClient().post(remoteCallURL(request), request.body, remoteCallHeaders(request),
                            std::move(success), std::move(failure));
    }
    latch->wait();
}

}  // namespace tolva
