#include "Classes/Networking/TolvaServer.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/RequestDescription.h"
#include "Classes/Model/CachedPost.h"
#include "Classes/Model/CachedURL.h"
#include "Classes/Model/Store.h"
#include "Platform/Bundle.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "VLUserStateManager.h"

namespace tolva {

struct TolvaServer::Listener {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
};

namespace {

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The route pattern "^/api/*", matched without regard to case: every path
// that begins with "/api".
bool isAPIPath(const std::string& decodedPath) {
    return lowercase(decodedPath).starts_with("/api");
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

// What log lines show of a reply: its first 45 characters (whole UTF-8
// sequences) when it is longer, else all of it.
std::string logPreview(const std::string& text) {
    constexpr size_t kPreviewCharacters = 45;
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == kPreviewCharacters) return text.substr(0, i);
    }
    return text;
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
    extension = lowercase(extension.substr(1));
    for (const auto& [ext, type] : kTypes) {
        if (ext == extension) return type;
    }
    return "";
}

TolvaServer::TolvaServer(int port, std::filesystem::path documentRoot)
    : requestedPort_(port),
      documentRoot_(documentRoot.empty() ? Bundle::resourcePath() / "www"
                                         : std::move(documentRoot)) {
    VLOG_TRACE();
}

TolvaServer::~TolvaServer() {
    stopServer();
    joinRetired();
}

void TolvaServer::configureListener(httplib::Server& server) {
    // SO_REUSEADDR only: the library's default (SO_REUSEPORT) would let a
    // second listener share the port and take over the web application's calls.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // Headers and body go out in separate writes; without TCP_NODELAY the
    // second waits for the peer's delayed ACK on a kept-alive connection.
    server.set_tcp_nodelay(true);
    server.set_default_headers({{"Server", kServerHeaderValue}});
    // Requests of other sites, and methods without a route, are refused
    // before the body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        static const char* kRouted[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
        if (std::none_of(std::begin(kRouted), std::end(kRouted),
                         [&](const char* m) { return req.method == m; })) {
            res.status = 405;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (refuseForeignRequest(req, res)) return httplib::Server::HandlerResponse::Handled;
        return httplib::Server::HandlerResponse::Unhandled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        handle(req, res);
    };
    server.Get(".*", handler);  // HEAD too
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("Server", kServerHeaderValue);
    });
}

void TolvaServer::startServer() {
    VLOG_TRACE();
    std::lock_guard lock(stateMutex_);
    if (!listeners_.empty()) return;

    auto v4 = std::make_unique<Listener>();
    v4->server = std::make_unique<httplib::Server>();
    configureListener(*v4->server);
    int port = requestedPort_;
    if (port == 0) {
        port = v4->server->bind_to_any_port("127.0.0.1");
    } else if (!v4->server->bind_to_port("127.0.0.1", port)) {
        port = -1;
    }
    if (port <= 0) {
        VLOG_SYSTEM("Error starting HTTP server: cannot listen on 127.0.0.1:{}: {}", requestedPort_,
                    std::strerror(errno));
        return;
    }

    // ::1 as well where the machine has IPv6; IPv4 alone still serves the
    // web application, which uses "localhost".
    auto v6 = std::make_unique<Listener>();
    v6->server = std::make_unique<httplib::Server>();
    configureListener(*v6->server);
    const bool haveV6 = v6->server->bind_to_port("::1", port);
    if (!haveV6) VLOG_WARN("Not listening on [::1]:{}: {}", port, std::strerror(errno));

    boundPort_ = port;
    v4->thread = std::thread([server = v4->server.get()] { server->listen_after_bind(); });
    listeners_.push_back(std::move(v4));
    if (haveV6) {
        v6->thread = std::thread([server = v6->server.get()] { server->listen_after_bind(); });
        listeners_.push_back(std::move(v6));
    }
    // The sockets listen already (bind_to_port listens). Wait until the
    // accept loops run: a stop() that comes before that would be lost and
    // leave a loop running for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (auto& listener : listeners_) {
        while (!listener->server->is_running() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void TolvaServer::stopServer() {
    std::lock_guard lock(stateMutex_);
    if (listeners_.empty()) return;
    for (auto& listener : listeners_) listener->server->stop();
    // Joining waits for running requests, which may wait on the main
    // queue: join elsewhere.
    retiring_.emplace_back([listeners = std::move(listeners_)]() mutable {
        for (auto& listener : listeners) {
            if (listener->thread.joinable()) listener->thread.join();
        }
    });
    listeners_.clear();
    boundPort_ = 0;
}

void TolvaServer::joinRetired() {
    std::vector<std::thread> retiring;
    {
        std::lock_guard lock(stateMutex_);
        retiring.swap(retiring_);
    }
    for (auto& thread : retiring) thread.join();
}

bool TolvaServer::serverStarted() const {
    std::lock_guard lock(stateMutex_);
    return !listeners_.empty();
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

bool TolvaServer::refuseForeignRequest(const httplib::Request& req, httplib::Response& res) const {
    const int ownPort = port();
    const std::string portSuffix = ":" + std::to_string(ownPort);
    const std::vector<std::string> ownHosts = {"localhost" + portSuffix, "127.0.0.1" + portSuffix,
                                               "[::1]" + portSuffix};
    auto refuse = [&res](const std::string& why) {
        VLOG_WARN("Refusing a request of another site: {}", why);
        res.status = 403;
        return true;
    };

    // A name that is not ours points at us only through DNS rebinding.
    if (req.has_header("Host")) {
        const std::string host = lowercase(req.get_header_value("Host"));
        if (std::find(ownHosts.begin(), ownHosts.end(), host) == ownHosts.end()) {
            return refuse("Host " + host);
        }
    }

    bool changesState = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
    if (!changesState) {
        const std::string path = percentDecode(req.path).value_or(req.path);
        changesState = isStateChangingGETPath(path);
    }
    if (!changesState) return false;

    if (req.has_header("Origin")) {
        const std::string origin = lowercase(req.get_header_value("Origin"));
        bool allowed = origin == kCORSAllowedOrigin;
        for (const auto& host : ownHosts) allowed = allowed || origin == "http://" + host;
        if (!allowed) return refuse("Origin " + origin);
    }
    if (lowercase(req.get_header_value("Sec-Fetch-Site")) == "cross-site") {
        return refuse("Sec-Fetch-Site cross-site");
    }
    return false;
}

LocalRequest TolvaServer::makeLocalRequest(const httplib::Request& req) const {
    LocalRequest request;
    request.method = req.method;
    const int ownPort = port();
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
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
    }
    request.url = Url::fromOriginAndTarget("http", host, hostPort,
                                           req.target.empty() ? req.path : req.target);
    for (const auto& [name, value] : req.headers) request.headers.emplace_back(name, value);
    request.body = req.body;
    return request;
}

void TolvaServer::handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard requestLock(requestMutex_);
    const LocalRequest request = makeLocalRequest(req);
    LocalResponse response;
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

    if (!response.touched()) {
        res.status = 404;
        res.body.clear();
        return;
    }
    res.status = response.status() == 0 ? 200 : response.status();
    for (const auto& [name, value] : response.headers()) res.set_header(name, value);
    res.body = response.body();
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
        VLOG_VERBOSE("Sending cached data [{}]", logPreview(*cached));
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

void TolvaServer::APIRequestPUT(const LocalRequest&, LocalResponse& response) {
    VLOG_TRACE();
    replyNotYetAvailable(response);
}

void TolvaServer::APIRequestPOST(const LocalRequest&, LocalResponse& response) {
    VLOG_TRACE();
    replyNotYetAvailable(response);
}

void TolvaServer::APIRequestDELETE(const LocalRequest&, LocalResponse& response) {
    VLOG_TRACE();
    replyNotYetAvailable(response);
}

}  // namespace tolva
