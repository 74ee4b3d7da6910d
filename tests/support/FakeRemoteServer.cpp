/*
 * A fake HTTPS remote server and a plain HTTP server for tests, both built on cpp-httplib and run
 * on a listening thread from startListening. FakeRemoteServer sends every GET, POST, PUT, DELETE,
 * PATCH and OPTIONS request to handle. handle records the request, waits while its path is held,
 * and then answers in one of two ways: from a reply scripted for (method, path) or (any method,
 * path), or from built-in endpoints for login, status, logout, sync, dsl, form rows and feedback
 * notes. All shared state is guarded by mutex_, and the condition variable stopped_ wakes every
 * waiter on stop, release or releaseReplies. PlainHttpServer records requests and gives each one
 * the same settable reply.
 */
#include "support/FakeRemoteServer.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>

#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/CookieStore.h"
#include "Platform/Text.h"
#include "support/ServerThread.h"

namespace tolva::test {
namespace {

// How long a connection may go quiet in the middle of a handshake, a request
// or a reply before the server gives up on it.
constexpr time_t kReadWriteTimeoutSeconds = 30;

// Builds 32 hex digits from two 64-bit draws and is used as a session token. The generator is
// seeded once and shared by every connection thread, so the mutex serialises the draws.
std::string randomToken() {
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::lock_guard<std::mutex> guard(mutex);
    // 16 + 16 hex digits plus the terminating NUL, so snprintf with sizeof token never truncates.
    char token[33];
    std::snprintf(token, sizeof token, "%016llx%016llx",
                  static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
    return token;
}

// Sets the status and the serialised body with a JSON content type; handlers return right after
// calling it.
void replyJson(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// Parsing with a null callback and exceptions off yields a discarded value instead of throwing.
// Patient ids 1 to 3 are the values that encounter rows refer to through patient_id.
Json samplePatients() {
    return Json::parse(R"([
        {"id": 1, "auto_name": "Ada Lovelace", "first_name": "Ada", "last_name": "Lovelace",
         "dob": "1815-12-10", "archived": 0, "deleted": 0},
        {"id": 2, "auto_name": "Alan Turing", "first_name": "Alan", "last_name": "Turing",
         "dob": "1912-06-23", "archived": 0, "deleted": 0},
        {"id": 3, "auto_name": "Grace Hopper", "first_name": "Grace", "last_name": "Hopper",
         "dob": "1906-12-09", "archived": 0, "deleted": 0}
    ])",
                       nullptr, false);
}

// Encounters 11 and 12 belong to patients 1 and 2, so patient 3 gets an empty encounters array in
// both sync replies.
Json sampleEncounters() {
    return Json::parse(R"([
        {"id": 11, "auto_name": "Visit 2024-03-01", "patient_id": 1, "contact_date": "2024-03-01",
         "notes": "Routine check", "archived": 0, "deleted": 0},
        {"id": 12, "auto_name": "Visit 2024-04-12", "patient_id": 2, "contact_date": "2024-04-12",
         "notes": "Follow-up", "archived": 0, "deleted": 0}
    ])",
                       nullptr, false);
}

// Lookup lists keyed by table name; returned as-is by GET /api/bi/dsl/ and inside the older sync
// reply.
Json sampleDsl() {
    return Json::parse(R"({
        "medication": [{"id": 1, "name": "Paracetamol"}, {"id": 2, "name": "Ibuprofen"}],
        "clinic": [{"id": 1, "name": "North Clinic"}, {"id": 2, "name": "South Clinic"}]
    })",
                       nullptr, false);
}

// Prefill tables of the older sync: rows that seed new forms.
Json samplePrefill() {
    // Returned under "prefill" by oldSyncReplyLocked; no endpoint changes it.
    return Json::parse(R"({
        "encounter": [{"id": 1, "key": "routine", "contact_type": "Routine check"},
                      {"id": 2, "key": "follow-up", "contact_type": "Follow-up"}]
    })",
                       nullptr, false);
}

// The port of a socket address (IPv4 or IPv6); -1 for other families.
int portOf(const sockaddr_storage& address) {
    // ntohs turns the network-order port into a host number. The reference casts are sound because
    // sockaddr_storage is large and aligned enough for either family.
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    return -1;
}

// Shuts down this process's connection that runs from local port
// `localPort` to the peer's `peerPort`, so that nothing more goes over it.
// The library's own socket stays open (and its writes fail) until it closes
// it. Returns whether such a connection was found.
bool shutDownConnection(int localPort, int peerPort) {
    // Test server and client share this process, so both ends of a loopback connection appear
    // among its descriptors. Requiring local port == server port and peer port == client port
    // picks only the server-side socket, since the client's socket has those two ports the other
    // way round.
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return false;
    bool found = false;
    while (dirent* entry = readdir(fds)) {
        // The names "." and ".." give 0 from atoi, so the fd <= 2 test drops them together with
        // stdin, stdout and stderr; the directory stream's own descriptor is skipped too.
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd <= 2 || fd == dirfd(fds) || fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
            continue;
        sockaddr_storage local{};
        sockaddr_storage peer{};
        socklen_t localLength = sizeof local;
        socklen_t peerLength = sizeof peer;
        // Sockets with no peer, such as the listening socket, fail getpeername and are skipped.
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
            continue;
        }
        // Every matching socket is shut down, not just the first one, and the scan runs to the end
        // of the directory before returning.
        if (portOf(local) == localPort && portOf(peer) == peerPort) {
            ::shutdown(fd, SHUT_RDWR);
            found = true;
        }
    }
    closedir(fds);
    return found;
}

// The form posts username and password fields to /login/, which are the fields the built-in POST
// /login/ branch reads.
const char* kLoginPage =
    "<!doctype html><html><head><title>Log in</title></head><body>"
    "<form method=\"post\" action=\"/login/\"><input name=\"username\">"
    "<input name=\"password\" type=\"password\"><button>Log in</button></form></body></html>";

const char* kHomePage =
    "<!doctype html><html><head><title>Home</title></head><body>Logged in.</body></html>";

}  // namespace

// ---------------------------------------------------------------- RecordedRequest

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    // Header names compare without regard to case, as in HTTP; the first match in recorded order
    // wins, and nullopt means the header was not sent.
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

// Collects every matching value in recorded order, for headers a request may repeat; empty when
// none match.
std::vector<std::string> RecordedRequest::headerValues(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) values.push_back(value);
    }
    return values;
}

// Only the first Cookie header is searched. The value returned is that of the first pair whose
// name equals `name` exactly, and nullopt covers both a missing header and a missing pair.
std::optional<std::string> RecordedRequest::cookie(const std::string& name) const {
    const auto cookies = header("Cookie");
    if (!cookies) return std::nullopt;
    for (const CookiePair& pair : splitCookiePairs(*cookies)) {
        if (pair.name == name) return pair.value;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- server

FakeRemoteServer::FakeRemoteServer() : FakeRemoteServer(Options{}) {}

// Empty certificate or key paths fall back to files in TOLVA_TEST_CERT_DIR. Each server gets its
// own demo/demo user and its own copies of the sample rows, so form writes in one test never reach
// another server.
FakeRemoteServer::FakeRemoteServer(Options options) : options_(std::move(options)) {
    if (options_.certFile.empty())
        options_.certFile = std::string(TOLVA_TEST_CERT_DIR) + "/server.pem";
    if (options_.keyFile.empty())
        options_.keyFile = std::string(TOLVA_TEST_CERT_DIR) + "/server.key";
    users_["demo"] = "demo";
    forms_ = Json::object();
    forms_["patient"] = samplePatients();
    forms_["encounter"] = sampleEncounters();
    dsl_ = sampleDsl();
    prefill_ = samplePrefill();
}

// stop wakes any handler blocked on a hold, delay or trickle and joins the listening thread before
// the members it uses are destroyed.
FakeRemoteServer::~FakeRemoteServer() { stop(); }

// A delay of zero or less removes the entry. handle looks delays up only when no scripted reply
// matched, and waits through waitFor, so stop cuts a delay short.
void FakeRemoteServer::setBuiltInDelay(const std::string& path, double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (seconds > 0) {
        builtInDelays_[path] = seconds;
    } else {
        builtInDelays_.erase(path);
    }
}

// A held path is matched exactly against request.path, without the query. Matching requests are
// recorded first and then block in handle until releaseReplies or stop.
void FakeRemoteServer::holdReplies(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    heldPaths_.insert(path);
}

// notify_all is needed because one condition variable serves holds, releases and waitFor, each
// with its own predicate.
void FakeRemoteServer::releaseReplies(const std::string& path) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        heldPaths_.erase(path);
    }
    stopped_.notify_all();
}

// When set, /api/bi/sync/ and /api/bi/dsl/ answer as unknown endpoints; this check runs before the
// login check.
void FakeRemoteServer::setOldSchemeOnly(bool oldSchemeOnly) {
    std::lock_guard<std::mutex> guard(mutex_);
    oldSchemeOnly_ = oldSchemeOnly;
}

// Static and independent of Options: the CA file sits beside the default certificate and key, even
// when other files are given.
std::string FakeRemoteServer::caFile() { return std::string(TOLVA_TEST_CERT_DIR) + "/ca.pem"; }

// Always names "localhost", whatever options_.host is; port_ is only meaningful after a successful
// start.
std::string FakeRemoteServer::domain() const { return "localhost:" + std::to_string(port_); }
std::string FakeRemoteServer::origin() const { return "https://" + domain(); }
std::string FakeRemoteServer::url(const std::string& pathAndQuery) const {
    return origin() + pathAndQuery;
}

// Returns true at once if already running. It returns false when the certificate or key cannot be
// loaded, when binding fails, or when the listener does not come up; in each case server_ stays
// null, so start may be tried again.
bool FakeRemoteServer::start() {
    if (server_) return true;
    auto server =
        std::make_unique<httplib::SSLServer>(options_.certFile.c_str(), options_.keyFile.c_str());
    if (!server->is_valid()) {
        std::fprintf(stderr, "fake remote server: cannot load %s / %s\n", options_.certFile.c_str(),
                     options_.keyFile.c_str());
        return false;
    }
    server->set_keep_alive_timeout(1);
    // The library's 5 s read limit also bounds the TLS handshake. On a loaded
    // machine (sanitizers, every core busy) a client may take longer than that
    // to send its hello, and the server would drop connections that no test
    // asked it to drop. Misbehaviour is scripted; the limits stay out of the way.
    server->set_read_timeout(kReadWriteTimeoutSeconds, 0);
    server->set_write_timeout(kReadWriteTimeoutSeconds, 0);
    // The ".*" pattern matches every path, so each registered method goes through handle and
    // through its recording and holds.
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    server->Patch(".*", handler);
    server->Options(".*", handler);
    // A positive option port is bound as given; otherwise the library picks a free port and
    // returns it, or a value of 0 or less on failure.
    if (options_.port > 0) {
        if (!server->bind_to_port(options_.host.c_str(), options_.port)) return false;
        port_ = options_.port;
    } else {
        port_ = server->bind_to_any_port(options_.host.c_str());
        if (port_ <= 0) return false;
    }
    {
        // Resetting stopping_ under the lock means a server restarted after stop does not end
        // every new wait at once.
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = false;
    }
    // server_ is set before the thread starts, so stop and the destructor can reach the running
    // server.
    server_ = std::move(server);
    // The library's late write on a dropped connection (dropConnection) goes
    // through OpenSSL, which sends without MSG_NOSIGNAL: the listening thread
    // and the connection threads it starts hold SIGPIPE.
    thread_ = startListening(*server_);
    // The thread is joined before returning false because destroying a joinable std::thread would
    // call std::terminate.
    if (!server_->is_running()) {
        server_->stop();
        thread_.join();
        server_.reset();
        return false;
    }
    return true;
}

// stopping_ is set and waiters are woken before server_->stop. Otherwise the join could wait
// forever on a handler blocked on a hold or release, or on a stall that waits a day.
void FakeRemoteServer::stop() {
    if (!server_) return;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopping_ = true;
    }
    stopped_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

// Sleeps up to `seconds` but returns as soon as stopping_ is set. Wakeups from release or
// releaseReplies are absorbed by the predicate and the wait goes on.
void FakeRemoteServer::waitFor(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

// An existing username gets its password replaced; sessions already made for it stay valid.
void FakeRemoteServer::addUser(const std::string& username, const std::string& password) {
    std::lock_guard<std::mutex> guard(mutex_);
    users_[username] = password;
}

// Every session cookie then counts as logged out: /api/status/ reports "false" and login-guarded
// /api/ paths answer 401.
void FakeRemoteServer::endAllSessions() {
    std::lock_guard<std::mutex> guard(mutex_);
    sessions_.clear();
}

// Keyed by (method, path); a later call for the same key replaces the script. An empty method acts
// as a fallback for every method on that path in replyScripted.
void FakeRemoteServer::setReply(const std::string& path, ScriptedReply reply,
                                const std::string& method) {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_[{method, path}] = std::move(reply);
}

// released_ is cleared too, so a later reply using the same hold name blocks again. Held paths,
// built-in delays and recorded requests are left as they are.
void FakeRemoteServer::clearReplies() {
    std::lock_guard<std::mutex> guard(mutex_);
    replies_.clear();
    released_.clear();
}

// A released name stays released until clearReplies. Replies waiting on it go on, and later ones
// with the same hold name pass straight through.
void FakeRemoteServer::release(const std::string& hold) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        released_.insert(hold);
    }
    stopped_.notify_all();
}

// Returns a copy taken under the lock, so callers can inspect it while handlers keep appending.
std::vector<RecordedRequest> FakeRemoteServer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Matches the path exactly, query excluded. The loop runs over a fresh copy from requests()
// without holding the lock, so moving its elements out is harmless.
std::vector<RecordedRequest> FakeRemoteServer::requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> result;
    for (auto& request : requests()) {
        if (request.path == path) result.push_back(std::move(request));
    }
    return result;
}

void FakeRemoteServer::clearRequests() {
    std::lock_guard<std::mutex> guard(mutex_);
    requests_.clear();
}

// contains is checked first so an unknown table yields an empty array instead of being looked up
// on a const object.
Json FakeRemoteServer::formRows(const std::string& table) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return forms_.contains(table) ? forms_[table] : Json::array();
}

namespace {

// The query is the text after the first '?' in the target and stays empty when there is none.
RecordedRequest recordOf(const httplib::Request& request) {
    RecordedRequest record;
    record.method = request.method;
    record.path = request.path;
    const auto question = request.target.find('?');
    if (question != std::string::npos) record.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers) {
        // cpp-httplib adds these itself; they were not sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
            name == "LOCAL_PORT") {
            continue;
        }
        record.headers.emplace_back(name, value);
    }
    record.body = request.body;
    return record;
}

// A redirect forces a 3xx status. For example, status 200 with redirect "/x" is sent as 302 with
// Location "/x", while 301 stays 301. emplace keeps scripted duplicate headers.
void setStatusAndHeaders(const ScriptedReply& reply, httplib::Response& response) {
    response.status = reply.status;
    for (const auto& [name, value] : reply.headers) response.headers.emplace(name, value);
    if (!reply.redirect.empty()) {
        if (reply.status < 300 || reply.status > 399) response.status = 302;
        response.set_header("Location", reply.redirect);
    }
}

}  // namespace

// Recording happens before the hold wait, so a held request already shows in requests() while it
// waits.
void FakeRemoteServer::handle(const httplib::Request& request, httplib::Response& response) {
    RecordedRequest record = recordOf(request);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        requests_.push_back(std::move(record));
        // stopping_ is part of the predicate so stop can join the thread even while a path is
        // still held.
        stopped_.wait(lock, [&] { return stopping_ || !heldPaths_.count(request.path); });
    }
    // Built-in delays apply only to built-in replies; a scripted reply carries its own
    // delaySeconds.
    if (!replyScripted(request, response)) {
        double delay = 0;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (auto found = builtInDelays_.find(request.path); found != builtInDelays_.end())
                delay = found->second;
        }
        if (delay > 0) waitFor(delay);
        replyBuiltIn(request, response);
    }
    // Logging happens after the reply is prepared, so held or delayed requests are logged only
    // once they finish waiting.
    if (options_.logRequests) {
        // cpp-httplib turns a status left unset (-1) into 200 when it sends.
        std::fprintf(stderr, "fake remote server: %s %s -> %d\n", request.method.c_str(),
                     request.path.c_str(), response.status == -1 ? 200 : response.status);
    }
}

// The reply is copied under the lock, so script changes during its delay or hold do not affect
// this response. Processing order: delay, hold, then the first that applies of dropping the
// connection, cutting inside the headers, a broken body, a body in pieces, or a plain body.
bool FakeRemoteServer::replyScripted(const httplib::Request& request, httplib::Response& response) {
    ScriptedReply reply;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = replies_.find({request.method, request.path});
        if (it == replies_.end()) it = replies_.find({"", request.path});
        if (it == replies_.end()) return false;
        reply = it->second;
    }
    // Waits through waitFor, so stop ends the delay early.
    if (reply.delaySeconds > 0) waitFor(reply.delaySeconds);
    // Blocks until release(reply.hold) or stop, after any delay has passed.
    if (!reply.hold.empty()) {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_.wait(lock, [&] { return stopping_ || released_.count(reply.hold) > 0; });
    }
    // The 500 is what the library tries to write afterwards, into a socket already shut down, so
    // the client sees the connection end with no reply.
    if (reply.dropConnection) {
        if (!shutDownConnection(port_, request.remote_port)) {
            std::fprintf(stderr, "fake remote server: no connection to drop for %s\n",
                         request.path.c_str());
        }
        response.status = 500;
        return true;
    }
    // reply.body is written raw through TLS, not as an HTTP body, so a test puts the partial
    // status line or header text it wants the client to receive there.
    if (reply.breakOff == ScriptedReply::Break::kInHeaders) {
        // The library writes nothing of its own before the handler returns;
        // what it writes afterwards meets a closed connection.
        auto* ssl = const_cast<SSL*>(request.ssl);
        // With no TLS object, or a failed write, the message is only logged; the connection is
        // still shut down below.
        if (!ssl || SSL_write(ssl, reply.body.data(), static_cast<int>(reply.body.size())) <= 0) {
            std::fprintf(stderr, "fake remote server: cannot write the cut reply for %s\n",
                         request.path.c_str());
        }
        // SSL_shutdown sends the TLS close notice before the socket is shut down underneath the
        // library.
        if (ssl) SSL_shutdown(ssl);
        shutDownConnection(port_, request.remote_port);
        response.status = 500;
        return true;
    }
    // Status and headers are set before any body mode, so broken and paced bodies carry the
    // scripted status too.
    setStatusAndHeaders(reply, response);
    if (reply.breakOff != ScriptedReply::Break::kNone) {
        replyBroken(reply, response);
        return true;
    }
    // With announceLength, Content-Length is the full size and the library passes the offset
    // reached so far. For example, a 10-byte body with pieceBytes 4 is written as 4, 4 and 2
    // bytes. Without it, the body goes out chunked, and the shared counter carries progress from
    // one call to the next until done.
    if (reply.pieceBytes > 0) {
        // Shared pointers are used because the provider lambdas are copied into the response and
        // run after this function returns.
        auto body = std::make_shared<std::string>(reply.body);
        const size_t piece = reply.pieceBytes;
        if (reply.announceLength) {
            response.set_content_provider(
                body->size(), reply.contentType,
                [body, piece](size_t offset, size_t, httplib::DataSink& sink) {
                    const size_t length = std::min(piece, body->size() - offset);
                    return sink.write(body->data() + offset, length);
                });
        } else {
            auto sent = std::make_shared<size_t>(0);
            response.set_chunked_content_provider(
                reply.contentType, [body, piece, sent](size_t, httplib::DataSink& sink) {
                    if (*sent >= body->size()) {
                        sink.done();
                        return true;
                    }
                    const size_t length = std::min(piece, body->size() - *sent);
                    const bool written = sink.write(body->data() + *sent, length);
                    *sent += length;
                    return written;
                });
        }
        return true;
    }
    // With neither a body nor a content type, only status and headers are sent.
    if (!reply.body.empty() || !reply.contentType.empty()) {
        response.set_content(reply.body, reply.contentType.c_str());
    }
    return true;
}

// Trickle mode writes the whole body as the first chunk. Each later call waits `pause` seconds and
// sends one space, and done is never called, so the reply lasts until stop or a failed write.
void FakeRemoteServer::replyBroken(const ScriptedReply& reply, httplib::Response& response) {
    auto body = std::make_shared<std::string>(reply.body);
    if (reply.breakOff == ScriptedReply::Break::kTrickle) {
        auto sent = std::make_shared<bool>(false);
        const double pause = reply.trickleSeconds;
        response.set_chunked_content_provider(
            reply.contentType, [this, body, sent, pause](size_t, httplib::DataSink& sink) {
                if (!*sent) {
                    *sent = true;
                    // For an empty body the first call writes nothing and returns true.
                    return body->empty() || sink.write(body->data(), body->size());
                }
                waitFor(pause);
                // Returning false after stop lets the connection thread finish, so stop's join can
                // complete.
                if (isStopping()) return false;
                return sink.write(" ", 1);
            });
        return;
    }
    // The announced length is at least one byte more than the body, so the client is always
    // promised more than it gets. For example, a 5-byte body with announcedBytes 0 is sent as
    // Content-Length 6; with announcedBytes 100 it is sent as 100.
    const bool stall = reply.breakOff == ScriptedReply::Break::kStall;
    response.set_content_provider(
        std::max(reply.announcedBytes, body->size() + 1), reply.contentType,
        [this, body, stall](size_t offset, size_t, httplib::DataSink& sink) {
            // The first call, at offset 0, writes the whole body; the next call arrives with
            // offset equal to the body size.
            if (offset < body->size()) {
                return sink.write(body->data() + offset, body->size() - offset);
            }
            // Returning false ends the connection without the rest.
            if (stall) waitFor(24 * 3600);
            return false;
        });
}

// Read under the lock because trickle providers call it from connection threads.
bool FakeRemoteServer::isStopping() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopping_;
}

// A probe RecordedRequest is built so the cookie parsing is shared; only the Cookie value the
// library returns is searched. This method takes mutex_ itself, so callers must not already hold
// it.
std::optional<std::string> FakeRemoteServer::sessionUser(const httplib::Request& request) const {
    RecordedRequest probe;
    if (request.has_header("Cookie"))
        probe.headers.emplace_back("Cookie", request.get_header_value("Cookie"));
    const auto token = probe.cookie("session");
    if (!token) return std::nullopt;
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = sessions_.find(*token);
    if (it == sessions_.end()) return std::nullopt;
    return it->second;
}

// Branch order: paths without login first, then 404 for anything outside /api/, then the
// older-scheme answers, then the session check, then the guarded API with mutex_ held to the end.
void FakeRemoteServer::replyBuiltIn(const httplib::Request& request, httplib::Response& response) {
    const std::string& method = request.method;
    const std::string& path = request.path;

    if (path == "/login/" && method == "POST") {
        httplib::Params form;
        // The body is parsed as form-urlencoded text. A missing field becomes an empty string, so
        // it matches only if a user with that empty value was added.
        httplib::detail::parse_query_text(request.body, form);
        auto field = [&](const char* name) {
            auto it = form.find(name);
            return it == form.end() ? std::string() : it->second;
        };
        const std::string username = field("username");
        const std::string password = field("password");
        std::string token;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            auto user = users_.find(username);
            if (user != users_.end() && user->second == password) {
                token = randomToken();
                sessions_[token] = username;
            }
        }
        // Both outcomes redirect. A failure goes to /login/?error=1 with no cookie; a success sets
        // a session cookie lasting 86400 seconds and goes to "/".
        response.status = 302;
        if (token.empty()) {
            response.set_header("Location", "/login/?error=1");
        } else {
            response.set_header("Set-Cookie",
                                "session=" + token + "; Path=/; Max-Age=86400; Secure; HttpOnly");
            response.set_header("Location", "/");
        }
        return;
    }
    if (path == "/login/" && (method == "GET" || method == "HEAD")) {
        response.set_content(kLoginPage, "text/html; charset=utf-8");
        return;
    }
    if (path == "/" && method == "GET") {
        response.set_content(kHomePage, "text/html; charset=utf-8");
        return;
    }
    if (path == "/appygrams" && method == "POST") {
        replyFeedbackNote(request, response);
        return;
    }
    if (path == "/api/status/" && method == "GET") {
        // Always 200; without a session, "session" is the string "false", not a boolean.
        const auto user = sessionUser(request);
        if (user) {
            replyJson(response, 200, Json{{"session", "active"}, {"username", *user}});
        } else {
            replyJson(response, 200, Json{{"session", "false"}});
        }
        return;
    }
    // The session is removed only if the cookie names one, but the cookie is expired and 200 is
    // sent either way.
    if (path == "/api/logout/" && method == "POST") {
        RecordedRequest probe;
        if (request.has_header("Cookie"))
            probe.headers.emplace_back("Cookie", request.get_header_value("Cookie"));
        if (const auto token = probe.cookie("session")) {
            std::lock_guard<std::mutex> guard(mutex_);
            sessions_.erase(*token);
        }
        response.set_header(
            "Set-Cookie",
            "session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure; HttpOnly");
        replyJson(response, 200, Json::object());
        return;
    }
    // rfind with position 0 only tests for the "/api/" prefix; other unknown paths get 404 without
    // a login check.
    if (path.rfind("/api/", 0) != 0) {
        replyJson(response, 404, Json{{"error", "Not found"}});
        return;
    }
    {
        // A server of the older scheme does not know the newer endpoints,
        // whoever asks.
        std::lock_guard<std::mutex> guard(mutex_);
        // These checks come before the login check, so even logged-out clients get these answers.
        if (oldSchemeOnly_ && path == "/api/bi/sync/" && method == "GET") {
            replyJson(response, 200, Json{{"error", "Unknown endpoint"}});
            return;
        }
        if (oldSchemeOnly_ && path == "/api/bi/dsl/" && method == "GET") {
            replyJson(response, 404, Json{{"error", "Not found"}});
            return;
        }
    }
    // Called before the guard below because sessionUser locks the same non-recursive std::mutex.
    if (!sessionUser(request)) {
        replyJson(response, 401, Json{{"error", "Not logged in"}});
        return;
    }

    // The lock is held to the end because form writes change forms_ and postedRows_.
    std::lock_guard<std::mutex> guard(mutex_);
    // One snapshot item per patient comes first, then one form item per table in forms_, including
    // tables created through /api/form/. With the sample data that makes 3 snapshots and 2 forms,
    // 5 items in all.
    if (path == "/api/bi/sync/" && method == "GET") {
        Json items = Json::array();
        for (const auto& patient : forms_["patient"]) {
            Json encounters = Json::array();
            for (const auto& encounter : forms_["encounter"]) {
                // A row without patient_id yields null, which never equals a patient id.
                if (encounter.value("patient_id", Json()) == patient["id"])
                    encounters.push_back(encounter);
            }
            items.push_back(
                Json{{"type", "snapshot"},
                     {"key", "patient"},
                     {"value", Json{{"patient", patient}, {"encounters", encounters}}}});
        }
        for (const auto& [table, rows] : forms_.items()) {
            items.push_back(Json{{"type", "form"}, {"key", table}, {"value", rows}});
        }
        replyJson(response, 200, items);
        return;
    }
    if (path == "/api/bi/dsl/" && method == "GET") {
        replyJson(response, 200, dsl_);
        return;
    }
    // The older sync path is accepted with or without the trailing slash.
    if ((path == "/api/sync" || path == "/api/sync/") && method == "GET") {
        replyJson(response, 200, oldSyncReplyLocked());
        return;
    }
    // Matches /api/form/<table>, optionally followed by /<digits> and a trailing slash. For
    // example, "/api/form/patient/2/" gives table "patient" and id 2.
    static const std::regex formPath(R"(^/api/form/([A-Za-z0-9_-]+)(?:/([0-9]+))?/?$)");
    std::smatch match;
    if (std::regex_match(path, match, formPath)) {
        const std::string table = match[1];
        const bool hasId = match[2].matched;
        const long long id = hasId ? std::stoll(match[2]) : 0;
        // operator[] creates a missing table, so even a GET of an unknown table adds an empty
        // table that later shows up in /api/bi/sync/. A non-array value is replaced by an empty
        // array.
        Json& rows = forms_[table];
        if (!rows.is_array()) rows = Json::array();
        auto find = [&](long long wanted) -> Json* {
            for (auto& row : rows) {
                if (row.value("id", Json()) == Json(wanted)) return &row;
            }
            return nullptr;
        };
        if (method == "GET") {
            if (!hasId) {
                replyJson(response, 200, rows);
            } else if (Json* row = find(id)) {
                replyJson(response, 200, *row);
            } else {
                replyJson(response, 404, Json{{"error", "Not found"}});
            }
            return;
        }
        // PUT needs an id and POST must not have one. Every other combination, including DELETE
        // and PATCH, falls through to the final 404.
        if ((method == "PUT" && hasId) || (method == "POST" && !hasId)) {
            Json posted = Json::parse(request.body, nullptr, false);
            if (!posted.is_object()) {
                replyJson(response, 400, Json{{"error", "Invalid JSON"}});
                return;
            }
            long long rowId = id;
            if (!hasId) {
                // A repeated POST with the same table and X-CACHE-ID updates the row it made
                // first, as long as that row still exists. Otherwise the new id is the largest id
                // plus one: rows 1 to 3 give 4, an empty table gives 1, and rows without an id
                // count as 0.
                const std::string cacheId = request.get_header_value("X-CACHE-ID");
                auto made = postedRows_.find({table, cacheId});
                if (!cacheId.empty() && made != postedRows_.end() && find(made->second)) {
                    rowId = made->second;
                } else {
                    rowId = 0;
                    for (const auto& row : rows) rowId = std::max(rowId, row.value("id", 0LL));
                    ++rowId;
                    if (!cacheId.empty()) postedRows_[{table, cacheId}] = rowId;
                }
            }
            // The assigned id overrides any id in the posted body. update merges the posted keys
            // into an existing row, and the reply is a one-element array holding the stored row.
            posted["id"] = rowId;
            Json* row = find(rowId);
            if (row) {
                row->update(posted);
            } else {
                rows.push_back(posted);
                row = &rows.back();
            }
            replyJson(response, 200, Json::array({*row}));
            return;
        }
    }
    replyJson(response, 404, Json{{"error", "Not found"}});
}

// ---------------------------------------------------------------- older sync

Json FakeRemoteServer::oldSyncReply() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return oldSyncReplyLocked();
}

// The caller must hold mutex_, as oldSyncReply and replyBuiltIn do. Snapshot keys are patient ids
// as JSON text, so id 1 becomes "1".
Json FakeRemoteServer::oldSyncReplyLocked() const {
    Json snapshot = Json::object();
    const Json patients = forms_.contains("patient") ? forms_["patient"] : Json::array();
    const Json encounters = forms_.contains("encounter") ? forms_["encounter"] : Json::array();
    for (const auto& patient : patients) {
        Json visits = Json::array();
        for (const auto& encounter : encounters) {
            if (encounter.value("patient_id", Json()) == patient["id"]) visits.push_back(encounter);
        }
        snapshot[patient["id"].dump()] = Json{{"patient", patient}, {"encounters", visits}};
    }
    return Json{{"_meta", {{"token", oldSyncToken()}}},
                {"prefill", prefill_},
                {"dsl", dsl_},
                {"forms", forms_},
                {"snapshot", snapshot}};
}

// ---------------------------------------------------------------- feedback service

void FakeRemoteServer::setFeedbackReply(int status, double delaySeconds) {
    // The status and delay apply to every later POST /appygrams until they are set again.
    std::lock_guard<std::mutex> guard(mutex_);
    feedbackStatus_ = status;
    feedbackDelaySeconds_ = delaySeconds;
}

// Keeps the POSTs among the requests recorded for /appygrams, in arrival order.
std::vector<RecordedRequest> FakeRemoteServer::feedbackNotes() const {
    std::vector<RecordedRequest> notes;
    for (auto& request : requestsTo("/appygrams")) {
        if (request.method == "POST") notes.push_back(std::move(request));
    }
    return notes;
}

void FakeRemoteServer::replyFeedbackNote(const httplib::Request& request,
                                         httplib::Response& response) {
    int status;
    double delaySeconds;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        status = feedbackStatus_;
        delaySeconds = feedbackDelaySeconds_;
    }
    // Settings are copied under the lock and the wait runs without it, so other requests are not
    // blocked; stop ends the wait early.
    if (delaySeconds > 0) waitFor(delaySeconds);
    response.status = status;
    if (options_.logRequests) {
        // Where the demo shows the notes it sends.
        std::string note;
        // Only the name, email and message fields are shown, joined as: name "A", message "Hi".
        for (const auto& [name, value] : formFields(request.body)) {
            if (name == "name" || name == "email" || name == "message")
                note += (note.empty() ? "" : ", ") + name + " \"" + value + "\"";
        }
        // No control characters reach the terminal.
        for (char& ch : note) {
            // Control characters and DEL become spaces.
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
        }
        std::fprintf(stderr, "fake remote server: feedback note: %s\n", note.c_str());
    }
}

// Default reply: status 200 with body "{}".
PlainHttpServer::PlainHttpServer() { reply_ = ScriptedReply::content(200, "{}"); }

PlainHttpServer::~PlainHttpServer() { stop(); }

bool PlainHttpServer::start() {
    if (server_) return true;
    auto server = std::make_unique<httplib::Server>();
    auto handler = [this](const httplib::Request& request, httplib::Response& response) {
        ScriptedReply reply;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            requests_.push_back(recordOf(request));
            reply = reply_;
        }
        setStatusAndHeaders(reply, response);
        response.set_content(reply.body, reply.contentType);
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    server->Put(".*", handler);
    server->Delete(".*", handler);
    port_ = server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    server_ = std::move(server);
    thread_ = startListening(*server_);
    return server_->is_running();
}

void PlainHttpServer::stop() {
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

// port_ is only meaningful after a successful start.
std::string PlainHttpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

// Replaces the single reply used for every later request.
void PlainHttpServer::setReply(ScriptedReply reply) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply_ = std::move(reply);
}

std::vector<RecordedRequest> PlainHttpServer::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

// Splits on '&', then on the first '=', and decodes both parts with '+' read as a space. Every
// segment yields a pair: "a=1&b" gives ("a","1") and ("b",""), an empty body gives one ("","")
// pair, and a trailing '&' adds another empty pair.
std::vector<std::pair<std::string, std::string>> formFields(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t start = 0;
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string field = body.substr(start, end - start);
        const size_t eq = field.find('=');
        const std::string name = field.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : field.substr(eq + 1);
        fields.emplace_back(httplib::detail::decode_url(name, true),
                            httplib::detail::decode_url(value, true));
        start = end + 1;
    }
    return fields;
}

// The client gets the addresses of the caller's http and reachability objects, and its probe hosts
// are set to names under .test.
std::unique_ptr<RemoteAPIClient> remoteClientFor(HttpClient& http,
                                                 ReachabilityService& reachability) {
    RemoteAPIClient::Options options;
    options.httpClient = &http;
    options.reachability = &reachability;
    options.probeHost = "probe.test";
    options.probeHost2 = "probe2.test";
    return std::make_unique<RemoteAPIClient>(options);
}

}  // namespace tolva::test
