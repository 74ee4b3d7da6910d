/*
 * Turns each verb call into an HttpRequest and sends it. newRequest rewrites the local origin to
 * the server's, drops headers the HTTP stack owns, and sets the time-out and bounds. newOperation
 * wraps the request with its callbacks, start hands it to the HTTP client, and finish sorts the
 * reply into an error or a ResponseObject before calling the success or the failure. Completions
 * reach the session only through the shared Hooks, which they hold by shared_ptr, so they can run
 * after the client is gone. The probe watch is created in the constructor and stopped by shutdown,
 * both under probeWatchMutex_.
 */
#include "Classes/Networking/RemoteAPIClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Reachability.h"
#include "Platform/Text.h"
#include "Platform/Url.h"

namespace tolva {

namespace {

// A reply longer than this many characters is logged as its first 254.
constexpr size_t kPreviewLimit = 255;
constexpr size_t kPreviewLength = 254;

// Works left to right and resumes after the inserted text, so a `to` that contains `from` cannot
// loop: replaceAll("aa", "a", "aa") replaces at 0 (giving "aaa", resuming at 2), then at 2, and
// returns "aaaa". An empty `from` returns the text unchanged, because find("") matches at every
// position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
    return text;
}

// Read on every call, so a changed server domain applies from the next request on.
std::string remoteOriginText() { return "https://" + VLSharedSettings::serverDomain(); }

// "login_service_root": a full http(s) URL of the login service, its root
// "/" when it names no path. When the setting is empty, or not such a URL
// (logged), the login page of the API server itself.
std::string loginServiceRootText() {
    const std::string setting = Config::shared().string("login_service_root");
    if (!setting.empty()) {
        const auto url = Url::parse(setting);
        if (url && (url->scheme == "https" || url->scheme == "http")) return url->absoluteString();
        // A function-local atomic flag logs the warning once per process however many calls fall
        // back; exchange lets only one of several concurrent first callers log it.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            VLOG_WARN("login_service_root [{}] is not a full URL; using the server's login page",
                      setting);
        }
    }
    return remoteOriginText() + "/login/";
}

// Whether `url` is the login service root once its query and fragment are
// left out.
bool isLoginPageURL(const std::string& url) {
    const std::string_view page = std::string_view(url).substr(0, url.find_first_of("?#"));
    return page == loginServiceRootText();
}

// The bounds of every remote call, read anew for each request from the
// settings; a missing or malformed value, or one below 1, gives the default.
// The largest decoded reply: the biggest real sync is about 100 MB.
constexpr int64_t kDefaultMaxReplyBytes = int64_t{512} << 20;
// The whole call, however steadily the bytes come: the idle time-outs alone
// let a remote that trickles hold a request (and every one queued behind
// it) for as long as it likes. A sync download gets long enough for a full
// sync on a slow link.
constexpr int64_t kDefaultCallDeadlineSeconds = 120;
constexpr int64_t kDefaultSyncDeadlineSeconds = 3600;

// A setting of 0 or below gives the fallback, so neither bound can be switched off through the
// configuration.
int64_t positiveSetting(const char* key, int64_t fallback) {
    const int64_t value = Config::shared().integer64(key, fallback);
    return value > 0 ? value : fallback;
}

}  // namespace

// newRequest passes its `extendedTimeout` as `syncDownload`, so every extended-time-out call gets
// the sync deadline. The reply-size limit is the same for both kinds.
void applyRemoteCallBounds(HttpRequest& request, bool syncDownload) {
    request.deadlineSeconds = static_cast<double>(
        syncDownload
            ? positiveSetting("remote_sync_deadline_seconds", kDefaultSyncDeadlineSeconds)
            : positiveSetting("remote_call_deadline_seconds", kDefaultCallDeadlineSeconds));
    // The default is 512 << 20 = 536,870,912 bytes.
    request.maxBodyBytes = positiveSetting("max_remote_reply_bytes", kDefaultMaxReplyBytes);
}

namespace {

// Headers that the HTTP stack writes itself from the request it sends: the
// local request's framing and connection headers do not fit the remote one,
// and the stack decodes only the content encodings it offers.
bool isManagedByTransport(const std::string& name) {
    // Names are compared case-insensitively, as HTTP header names are; newRequest drops any caller
    // header that matches one of them.
    static constexpr std::array<std::string_view, 8> kNames = {
        "Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Proxy-Connection", "TE",
        "Upgrade",        "Accept-Encoding"};
    return std::any_of(kNames.begin(), kNames.end(),
                       [&](std::string_view managed) { return equalsIgnoringCase(name, managed); });
}

// Builds a JSON object of name to masked value; a repeated name keeps only its last value, since
// fields[name] overwrites. The replace error handler lets bytes that are not valid UTF-8 be logged
// rather than throw.
std::string describeHeaders(const HttpHeaders& headers) {
    Json fields = Json::object();
    for (const auto& [name, value] : headers) {
        fields[name] = logging::maskedHeaderValue(name, value);
    }
    return fields.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// "SEND:" goes out once libcurl has written the request: the request's
// header fields with the "Cookie" header that it actually sent (the cookie
// store's, or the caller's while the store is empty) in place of the caller's.
HttpSent sendLine(const HttpRequest& request) {
    // Method, URL and headers are captured as copies, so the log line does not depend on the
    // request it was built from.
    return [method = request.method, url = request.url,
            headers = request.headers](const HttpHeaders& sent) {
        HttpHeaders fields;
        // Drops every caller "Cookie" header, in any letter case, so that only what was actually
        // sent gets logged.
        for (const auto& field : headers) {
            if (!equalsIgnoringCase(field.first, "Cookie")) fields.push_back(field);
        }
        std::string cookie;
        // Joins every Cookie header that was sent: "a=1" and "b=2" log as "a=1; b=2". When none
        // was sent, the logged fields carry no Cookie at all.
        for (const auto& [name, value] : sent) {
            if (!equalsIgnoringCase(name, "Cookie")) continue;
            if (!cookie.empty()) cookie += "; ";
            cookie += value;
        }
        if (!cookie.empty()) fields.emplace_back("Cookie", cookie);
        VLOG_VERBOSE_RAW("SEND: {} {} {}", method, logging::maskedURL(url),
                         describeHeaders(fields));
    };
}

// The media type of "Content-Type" in lower case, without parameters.
std::string mediaType(const HttpResponse& response) {
    // "Application/JSON; charset=utf-8" gives "application/json"; a missing header gives "".
    const std::string type = response.header("Content-Type").value_or("");
    return lowercaseASCII(trimWhitespace(std::string_view(type).substr(0, type.find(';'))));
}

bool isAcceptableJSONType(const std::string& type) {
    // An exact match on the bare type, so a type such as "application/problem+json" is rejected.
    return type == "application/json" || type == "text/json" || type == "text/javascript";
}

// A view, not a copy: a body may be a hundred megabytes.
std::string_view textForLog(const std::optional<std::string>& text) {
    return text ? std::string_view(*text) : std::string_view("(null)");
}

}  // namespace

// task_ is set by start; before that the handler is dropped.
void RemoteOperation::setDownloadProgress(HttpProgress progress) {
    if (task_) task_->setDownloadProgress(std::move(progress));
}

// The heap object held by a function-local static is built once (C++ makes that initialization
// thread-safe) and is never deleted, so neither its destructor nor shutdown runs at exit.
RemoteAPIClient& RemoteAPIClient::sharedInstance() {
    static RemoteAPIClient* client = new RemoteAPIClient();
    return *client;
}

RemoteAPIClient::RemoteAPIClient() : RemoteAPIClient(Options()) {}

// The initializers follow the declaration order. An empty probe host in the options falls back to
// the configured one.
RemoteAPIClient::RemoteAPIClient(Options options)
    : http_(options.httpClient ? *options.httpClient : HttpClient::shared()),
      reachability_(options.reachability ? *options.reachability : ReachabilityService::system()),
      localPort_(options.localPort),
      probeHost2_(options.probeHost2.empty() ? Config::shared().string("probe_host_2")
                                             : options.probeHost2),
      extendedTimeoutSeconds_(options.extendedTimeoutSeconds),
      hooks_(std::make_shared<Hooks>()) {
    const std::string probeHost =
        options.probeHost.empty() ? Config::shared().string("probe_host") : options.probeHost;
    probeWatch_ = reachability_.reachabilityWithHostname(probeHost);
    // A failed start is only logged: the watch is kept, and isProbeHostReachable reports whatever
    // it finds.
    if (!probeWatch_->startNotifier()) {
        VLOG_WARN("Cannot watch the reachability of [{}]", probeHost);
    }
}

RemoteAPIClient::~RemoteAPIClient() { shutdown(); }

// The watch is taken out under the lock and stopped after the lock is released, so stopNotifier
// never runs while probeWatchMutex_ is held. A second call finds nothing and does nothing.
// Afterwards isProbeHostReachable returns false.
void RemoteAPIClient::shutdown() {
    std::unique_ptr<Reachability> watch;
    {
        std::lock_guard<std::mutex> guard(probeWatchMutex_);
        watch = std::move(probeWatch_);
    }
    if (watch) watch->stopNotifier();
}

void RemoteAPIClient::setLocalPort(int port) { localPort_.store(port); }

int RemoteAPIClient::localPort() const { return localPort_.load(); }

// The exclusive lock waits for every withSession call running on another thread, so the old
// session is no longer in use once this returns.
void RemoteAPIClient::setSession(RemoteSession* session) {
    std::unique_lock<std::shared_mutex> guard(hooks_->mutex);
    hooks_->session = session;
}

// The lock is shared, so several completions can call into the session at once.
void RemoteAPIClient::Hooks::withSession(const std::function<void(RemoteSession&)>& fn) {
    std::shared_lock<std::shared_mutex> guard(mutex);
    if (session) fn(*session);
}

std::string RemoteAPIClient::remoteOrigin() const { return remoteOriginText(); }

std::string RemoteAPIClient::loginServiceRoot() const { return loginServiceRootText(); }

// A status of 0 means no response arrived; finish also clears the URL in that case.
bool RemoteAPIClient::endedOnLoginPage(const RemoteOperation& operation) {
    return operation.statusCode() != 0 && isLoginPageURL(operation.responseURL());
}

bool RemoteAPIClient::isAPIAnswer(const RemoteOperation& operation) const {
    if (endedOnLoginPage(operation)) return false;
    const HttpResponse& response = operation.response();
    const std::optional<std::string>& text = response.text;
    // An empty body (with no text, or empty text) counts as the API's answer whatever its content
    // type.
    if (response.body.empty() && (!text || text->empty())) return true;
    return isAcceptableJSONType(mediaType(response)) && text && isJsonText(*text);
}

bool RemoteAPIClient::isProbeHostReachable() const {
    std::lock_guard<std::mutex> guard(probeWatchMutex_);
    return probeWatch_ && probeWatch_->isReachable();
}

void RemoteAPIClient::canReachSecondProbeHost(std::function<void(bool)> onMainQueue) {
    reachability_.canReach(probeHost2_, std::move(onMainQueue));
}

CookieStore& RemoteAPIClient::cookieStore() { return http_.cookieStore(); }

std::string RemoteAPIClient::replaceLocalhostWithRemoteForURL(const std::string& url) const {
    return replaceAll(url, fmt::format("http://localhost:{}", localPort()), remoteOrigin());
}

std::string RemoteAPIClient::headerValueByReplacingLocahostForRemote(
    const std::string& value) const {
    return replaceAll(replaceLocalhostWithRemoteForURL(value),
                      fmt::format("localhost:{}", localPort()), VLSharedSettings::serverDomain());
}

// ---------------------------------------------------------------- verbs

void RemoteAPIClient::get(const std::string& url, bool extendedTimeout, bool hasCache,
                          const HttpHeaders& headers, RemoteSuccess success,
                          RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    get(url, extendedTimeout, hasCache, headers, false, std::move(success), std::move(failure));
}

std::shared_ptr<RemoteOperation> RemoteAPIClient::get(const std::string& url, bool extendedTimeout,
                                                      bool hasCache, const HttpHeaders& headers,
                                                      bool ignoreJSONParse, RemoteSuccess success,
                                                      RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    auto operation =
        newOperation(newRequest(url, extendedTimeout, hasCache, std::nullopt, headers, "GET"),
                     ignoreJSONParse, std::move(success), std::move(failure));
    start(operation);
    return operation;
}

std::shared_ptr<RemoteOperation> RemoteAPIClient::getJSONText(const std::string& url,
                                                              bool extendedTimeout, bool hasCache,
                                                              const HttpHeaders& headers,
                                                              RemoteSuccess success,
                                                              RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    // A GET that gives no body, as the verb's own request does.
    HttpRequest request = newRequest(url, extendedTimeout, hasCache, std::nullopt, headers, "GET");
    // The body is held once: as the text when it is UTF-8, else as the bytes.
    request.textOnly = true;
    auto operation =
        newOperation(std::move(request), false, std::move(success), std::move(failure));
    // Set before start, so finish always sees it.
    operation->jsonText_ = true;
    start(operation);
    return operation;
}

void RemoteAPIClient::head(const std::string& url, const HttpHeaders& headers,
                           RemoteSuccess success, RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    start(newOperation(newRequest(url, false, false, std::nullopt, headers, "HEAD"), false,
                       std::move(success), std::move(failure)));
}

void RemoteAPIClient::put(const std::string& url, const std::optional<std::string>& body,
                          const HttpHeaders& headers, RemoteSuccess success,
                          RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    start(newOperation(newRequest(url, false, false, body, headers, "PUT"), false,
                       std::move(success), std::move(failure)));
}

void RemoteAPIClient::post(const std::string& url, const std::optional<std::string>& body,
                           const HttpHeaders& headers, RemoteSuccess success,
                           RemoteFailure failure) {
    post(url, body, headers, false, std::move(success), std::move(failure));
}

void RemoteAPIClient::post(const std::string& url, const std::optional<std::string>& body,
                           const HttpHeaders& headers, bool ignoreJSONParser, RemoteSuccess success,
                           RemoteFailure failure) {
    VLOG_VERBOSE_RAW("{}[{}]", logging::prefix(__FILE__, __func__), logging::maskedURL(url));
    start(newOperation(newRequest(url, false, false, body, headers, "POST"), ignoreJSONParser,
                       std::move(success), std::move(failure)));
}

// ---------------------------------------------------------------- steps

HttpRequest RemoteAPIClient::newRequest(const std::string& url, bool extendedTimeout, bool hasCache,
                                        const std::optional<std::string>& body,
                                        const HttpHeaders& headers,
                                        const std::string& method) const {
    HttpRequest request;
    request.url = replaceLocalhostWithRemoteForURL(url);
    // The extended time-out wins over `hasCache` when both are set.
    request.timeoutSeconds = extendedTimeout ? extendedTimeoutSeconds_
                             : hasCache      ? HttpRequest::kCachedTimeout
                                             : HttpRequest::kDefaultTimeout;
    applyRemoteCallBounds(request, extendedTimeout);
    request.method = method;
    // For GET and HEAD a given body is dropped.
    if (method != "GET" && method != "HEAD") request.body = body;
    // While the store holds cookies the HTTP stack sends those that match the
    // URL in place of a caller's "Cookie" header, hop by hop.
    request.handleCookies = true;

    for (const auto& [name, value] : headers) {
        if (isManagedByTransport(name)) continue;
        request.setHeader(name, headerValueByReplacingLocahostForRemote(value));
    }
    return request;
}

std::shared_ptr<RemoteOperation> RemoteAPIClient::newOperation(HttpRequest request,
                                                               bool ignoreJSONParser,
                                                               RemoteSuccess success,
                                                               RemoteFailure failure) {
    const bool parsesJSON = !ignoreJSONParser && request.header("Accept") != "*/*";
    request.setHeader(kClientTypeHeader, kClientTypeValue);

    // Built with new because the constructor is private to RemoteOperation, and make_shared cannot
    // reach it.
    std::shared_ptr<RemoteOperation> operation(new RemoteOperation(std::move(request)));
    operation->parsesJSON_ = parsesJSON;
    operation->success_ = std::move(success);
    operation->failure_ = std::move(failure);
    return operation;
}

void RemoteAPIClient::start(const std::shared_ptr<RemoteOperation>& operation) {
    // The completion holds the operation and the hooks by shared_ptr, so both stay alive until
    // finish runs, even if the client is destroyed first.
    operation->task_ = http_.start(
        operation->request_,
        [operation, hooks = hooks_](HttpResponse& response, const std::optional<Error>& error) {
            finish(operation, *hooks, response, error);
        },
        {}, sendLine(operation->request_));
}

void RemoteAPIClient::finish(const std::shared_ptr<RemoteOperation>& operationPointer, Hooks& hooks,
                             HttpResponse& received, const std::optional<Error>& transferError) {
    RemoteOperation& operation = *operationPointer;
    operation.response_ = std::move(received);
    const HttpResponse& response = operation.response_;
    // With no response the URL is cleared, so responseURL() is "" and the login-page checks cannot
    // match.
    if (response.status == 0) operation.response_.url.clear();
    // Dropped here so that callbacks holding the operation do not keep it alive.
    RemoteSuccess success = std::move(operation.success_);
    RemoteFailure failure = std::move(operation.failure_);
    operation.success_ = nullptr;
    operation.failure_ = nullptr;

    const HttpRequest& request = operation.request_;
    const long status = response.status;
    std::optional<Error> error = transferError;
    ResponseObject responseObject;
    // The checks run in order: transfer error, then status outside 200-299, then raw mode, then a
    // non-empty body in JSON mode. A 204 with an empty body in JSON mode passes all four with no
    // error and kind kNone.
    if (!error && (status < 200 || status > 299)) {
        error = Error{kURLErrorDomain, kURLErrorBadServerResponse,
                      fmt::format("Request failed with status code {}", status)};
    } else if (!error && !operation.parsesJSON_) {
        responseObject.kind = ResponseObject::Kind::kData;
        // A getJSONText operation's bytes are moved over below.
        if (!operation.jsonText_) responseObject.data = response.body;
    } else if (!error && (!response.body.empty() || (response.text && !response.text->empty()))) {
        // (A textOnly request's body is in `text` alone.)
        const std::string type = mediaType(response);
        std::optional<Json> parsed;
        // The type is checked before any parsing: valid JSON served as text/html fails with
        // CannotDecodeContentData.
        if (!isAcceptableJSONType(type)) {
            error = Error{kURLErrorDomain, kURLErrorCannotDecodeContentData,
                          fmt::format("Request failed: unacceptable content-type: {}", type)};
        } else if (operation.jsonText_ && response.text && isJsonText(*response.text)) {
            responseObject.kind = ResponseObject::Kind::kJsonText;
        } else if (!operation.jsonText_ && response.text &&
                   (parsed = parseJSONAllowingFragments(*response.text))) {
            responseObject.kind = ResponseObject::Kind::kJson;
            responseObject.json = std::move(*parsed);
        } else {
            error = Error{kURLErrorDomain, kURLErrorCannotParseResponse,
                          "The data couldn't be read because it isn't in the correct format."};
        }
    }

    if (error) {
        VLOG_VERBOSE_RAW("FAIL: {} {} {}", request.method, logging::maskedURL(request.url),
                         logging::MaskedBody{textForLog(operation.responseText())});
        // The first matching branch wins, so a 410 that ended on the login page logs off and posts
        // no notification. The session is marked unreachable only when no response arrived and the
        // transfer was not cancelled.
        const bool atLoginPage = status != 0 && isLoginPageURL(operation.responseURL());
        if (atLoginPage || status == 401) {
            hooks.logOff();
        } else if (status == 410) {
            NotificationCenter::defaultCenter().post(kUserSessionExpiredNotification);
        } else if (status == 0 && transferError && transferError->code != kURLErrorCancelled) {
            hooks.withSession([](RemoteSession& session) { session.remoteUnreachable(); });
        }
        // The session events above run before the caller's failure callback.
        if (failure) failure(operation, *error);
        return;
    }

    // The reply is logged as a preview: a body of more than 255 characters shows only its first
    // 254.
    VLOG_VERBOSE_RAW(
        "RECV: {} {} {}", request.method, logging::maskedURL(request.url),
        logging::MaskedBody{
            previewForLog(textForLog(operation.responseText()), kPreviewLimit, kPreviewLength)});
    // Reached only when the JSON branch was skipped, that is when the body and the text are both
    // empty. If parsing fails here, the failure is only logged and the success still receives kind
    // kNone.
    if (responseObject.isNone() && operation.responseText()) {
        const std::string& text = *operation.responseText();
        if (auto parsed = parseJSONAllowingFragments(text)) {
            responseObject.kind = ResponseObject::Kind::kJson;
            responseObject.json = std::move(*parsed);
        } else {
            VLOG_ERROR_RAW("FAIL: Unable to parse JSON object from JSON string [{}]",
                           logging::MaskedBody{text});
        }
    }
    // An empty JSON-text reply (kind kNone) keeps its body in the operation; kJsonText and raw
    // kData move it into `data`.
    if (operation.jsonText_ && (responseObject.kind == ResponseObject::Kind::kJsonText ||
                                responseObject.kind == ResponseObject::Kind::kData)) {
        HttpResponse& held = operation.response_;
        // Text that was checked as JSON is the decoded text (a body in
        // another charset is held both raw and converted); otherwise the
        // HTTP client left the body in one of the two.
        const bool useText = held.text && (responseObject.kind == ResponseObject::Kind::kJsonText ||
                                           held.body.empty());
        responseObject.data = useText ? std::move(*held.text) : std::move(held.body);
        // Both fields are reset explicitly, because moved-from values are unspecified; this leaves
        // responseText() and responseData() empty as documented.
        held.body = std::string();
        held.text.reset();
    }
    // The success is skipped when the caller passed none.
    if (success) success(operation, responseObject);
}

}  // namespace tolva
