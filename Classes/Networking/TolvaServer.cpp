#include "Classes/Networking/TolvaServer.h"

#include <httplib.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "VLUserStateManager.h"

namespace tolva {

namespace {

// The route pattern "^/api/*", matched without regard to case: every path
// that begins with "/api".
bool isAPIPath(const std::string& decodedPath) {
    return lowercaseASCII(decodedPath).starts_with("/api");
}

// GET paths that change state or run scripts.
bool isStateChangingGETPath(const std::string& decodedPath) {
    return decodedPath.starts_with("/api/sync") || decodedPath.starts_with("/api/logout");
}

// Whether the device can reach the remote server. Reports no network until
// the session manager, which watches reachability, answers it.
bool clientHasInternet() {
    const VLUserStateManager* session = VLUserStateManager::sharedInstanceIfCreated();
    return session && session->clientHasInternet();
}

void replyNotYetAvailable(LocalResponse& response) {
    response.setStatus(501);
    response.setBody("{}");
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
    explicit Listener(std::string address) : host(std::move(address)) {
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
    httplib::Server server;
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
    // blocks until it has run. False when the request was given up on (see
    // shutdown()): its response must not be sent.
    bool run(const std::function<void()>& work, RequestLatchSet& latches) {
        Job job{&work, &latches};
        std::unique_lock lock(mutex_);
        if (!accepting_) return false;
        queue_.push_back(&job);
        wake_.notify_one();
        finished_.wait(lock, [&job] { return job.done; });
        return job.answered;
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
            wake_.wait(lock, [this] { return !queue_.empty() || !accepting_; });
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
    std::thread thread_;                // GUARDED_BY(mutex_)
};

namespace {

constexpr size_t kDefaultMaxRequestBodyBytes = 64 * 1024 * 1024;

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

    // A name that is not ours points at us only through DNS rebinding.
    if (auto host = request.header("Host"); host && !isOwn(*host)) return "Host " + *host;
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

    if (auto origin = request.header("Origin")) {
        bool allowed = equalsIgnoringCase(*origin, kCORSAllowedOrigin);
        for (const auto& host : ownHosts) {
            allowed = allowed || equalsIgnoringCase(*origin, "http://" + host);
        }
        if (!allowed) return "Origin " + *origin;
    }
    if (auto site = request.header("Sec-Fetch-Site");
        site && equalsIgnoringCase(*site, "cross-site")) {
        return "Sec-Fetch-Site cross-site";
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
    // Every reply, the library's own error replies included, starts with
    // these; nothing adds a second "Server".
    server.set_default_headers({{"Server", kServerHeaderValue}});
    server.set_payload_max_length(listener.maxBodyBytes);
    // Methods without a route are refused before anything is read.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        static const char* kRouted[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
        if (std::none_of(std::begin(kRouted), std::end(kRouted),
                         [&](const char* m) { return req.method == m; })) {
            res.status = 405;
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
                                                                              std::string* error) {
    // A free port chosen for 127.0.0.1 may be taken on ::1: choose again.
    const int attempts = requestedPort_ == 0 ? 5 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        std::vector<std::unique_ptr<Listener>> listeners;
        for (const char* host : {"127.0.0.1", "::1"}) {
            auto listener = std::make_unique<Listener>(host);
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
            return {};
        }
        if (v6.bind(port) != 0) return listeners;
        if (!machineHasIPv6Loopback()) {
            VLOG_WARN("No IPv6 loopback on this machine: listening on 127.0.0.1:{} alone", port);
            listeners.pop_back();
            return listeners;
        }
        *error = fmt::format("cannot listen on [::1]:{}: {}", port, std::strerror(v6.bindError));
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
    auto listeners = bindLoopback(configuredMaxRequestBodyBytes(), &error);
    if (listeners.empty()) {
        VLOG_SYSTEM("Error starting HTTP server: {}", error);
        return;
    }
    handlerThread_->start();
    for (auto& listener : listeners) listener->start();
    // A stop() before the accept loops run would be lost: wait for them.
    bool running = true;
    for (auto& listener : listeners) running = listener->waitUntilRunning() && running;
    if (!running) {
        VLOG_SYSTEM("Error starting HTTP server: the listener on port {} ended at once",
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
    const BodyRead read = body ? readBody(*body, req, res, listener.maxBodyBytes,
                                          refusal ? nullptr : &exchange->request.body)
                               : BodyRead::Whole;
    if (refusal) {
        VLOG_WARN("Refusing a request of another site: {}", *refusal);
        res.status = 403;
        res.body.clear();
        return;
    }
    if (read == BodyRead::TooLarge) {
        VLOG_WARN("Refusing a request body over {} bytes: {} {}", listener.maxBodyBytes, req.method,
                  exchange->request.url.absoluteString());
        replyEmptyJSON(res, 413);
        return;
    }
    if (read == BodyRead::Failed) {
        replyEmptyJSON(res, 400);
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
        VLOG_ERROR("Request {} {} failed: {}", request.method, request.url.absoluteString(),
                   e.what());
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

void TolvaServer::APIRequestGET(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    const bool passThrough =
        request.header("Velmo-proxy-bypass") == std::optional<std::string>("true");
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
    if (auto description = urlComponents(request.url)) {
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

void TolvaServer::APIRequestGETSync(const LocalRequest&, LocalResponse& response,
                                    const std::shared_ptr<RequestLatch>& latch) {
    replyNotYetAvailable(response);
    latch->leave();
}

void TolvaServer::readPassThrough(const LocalRequest&, LocalResponse& response,
                                  const std::shared_ptr<RequestLatch>& latch) {
    replyNotYetAvailable(response);
    latch->leave();
}

void TolvaServer::cacheBranch(const LocalRequest& request, LocalResponse& response,
                              const std::shared_ptr<RequestLatch>& latch) {
    bool wasOld = false;
    const std::optional<std::string> cached =
        cacheReader_.checkForCachedLocalURL(request.url, &wasOld);
    response.setHeader("Velmo-data-source", cached ? "cached" : "proxy");
    response.setHeader("Velmo-proxy-connected-status", clientHasInternet() ? "online" : "offline");

    if (CachedURL::typeOfQueryWithURL(request.url) == kCacheKindOtherResponse) {
        // Responses of other API paths are served as stored; nothing is
        // refreshed or fetched from the remote server on this road yet.
        if (cached) {
            response.setStatus(200);
            response.setBody(*cached);
        } else {
            response.setStatus(404);
            response.setBody("{}");
        }
        latch->leave();
        return;
    }

    // Form and prefill tables come from the cache alone, online or not,
    // however old they are.
    const std::string url = request.url.absoluteString();
    VLOG_VERBOSE("Fetching Managed/Patient table cache for url [{}]", url);
    if (cached) {
        VLOG_VERBOSE("Sending cached data [{}]", previewForLog(*cached, 45, 45));
        response.setStatus(200);
        response.setBody(*cached);
    } else {
        VLOG_ERROR("Error: unable to find cached data for url [{}]", url);
        response.setStatus(404);
        response.setBody("{}");
    }
    latch->leave();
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
    handleDataPushWithType(kPushTypePUT, request, response);
}

void TolvaServer::APIRequestPOST(const LocalRequest& request, LocalResponse& response) {
    VLOG_TRACE();
    handleDataPushWithType(kPushTypePOST, request, response);
}

}  // namespace tolva
