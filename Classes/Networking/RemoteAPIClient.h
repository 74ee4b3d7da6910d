#pragma once
// The one component that talks to the remote API server. Each verb takes a
// URL of the local server (or an absolute remote URL) and the caller's
// headers, rewrites the local origin into the server's HTTPS origin, attaches
// the cookie store's cookies and the client-type header, picks the time-out
// and the response parsing, logs the traffic, starts the request at once and
// reports through a success and a failure callback. Nothing is queued,
// retried or cancelled.
//
// Session events on the failure path, before the caller's failure callback:
// status 401, or a reply that ended on the login page (endedOnLoginPage),
// logs the session off (RemoteSession::logOff); status 410 posts
// kUserSessionExpiredNotification.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "Classes/Networking/RemoteSession.h"
#include "Platform/Error.h"
#include "Platform/HttpClient.h"
#include "Platform/Json.h"

namespace tolva {

class CookieStore;
class Reachability;
class ReachabilityService;

inline constexpr const char* kUserSessionExpiredNotification = "UserSessionExpired";
inline constexpr const char* kClientTypeHeader = "Velmo-Client-Type";
inline constexpr const char* kClientTypeValue = "ipad";
// The failure text of a login the server refused (the login screen empties
// the password on it).
inline constexpr const char* kInvalidCredentialsMessage = "Invalid username/password.";

// Sets on `request` the bounds that every call to an outside service gets,
// read from the configuration now: the overall deadline of the whole
// transfer ("remote_sync_deadline_seconds" for a sync's download, else
// "remote_call_deadline_seconds") and the largest decoded reply body
// ("max_remote_reply_bytes"); a missing or malformed value, or one below 1,
// gives the default. Callable from any thread.
void applyRemoteCallBounds(HttpRequest& request, bool syncDownload = false);

// What a success callback receives as the response object.
struct ResponseObject {
    enum class Kind {
        kNone,  // JSON mode: the body was empty, or the fall-back parse failed
        kJson,  // JSON mode: `json` holds the parsed value (null, a text, a number... included)
        kData,  // raw mode: `data` holds the body bytes
        // JSON-text mode (getJSONText): `data` holds the decoded text, which
        // parseJson accepts; no value is built.
        kJsonText,
    };
    Kind kind = Kind::kNone;
    Json json;
    std::string data;

    bool isNone() const { return kind == Kind::kNone; }
};

class RemoteOperation;

// Both run on the main queue, exactly one of them once per request. The
// response object is the success's own: it may move the body out.
using RemoteSuccess =
    std::function<void(RemoteOperation& operation, ResponseObject& responseObject)>;
using RemoteFailure = std::function<void(RemoteOperation& operation, const Error& error)>;

// One request of the client. The callbacks receive it; read the response
// from it there. Before the completion the response is empty (status 0).
class RemoteOperation {
  public:
    // The request as handed to the HTTP client: method, rewritten URL, header
    // fields. While the cookie store holds cookies, its matching ones go out
    // in place of a "Cookie" header given here.
    const HttpRequest& request() const { return request_; }
    // The final response; status 0 when no response arrived.
    const HttpResponse& response() const { return response_; }
    long statusCode() const { return response_.status; }
    // The URL after the last redirect; "" when no response arrived.
    const std::string& responseURL() const { return response_.url; }
    // The body decoded from its character set to UTF-8; none when it cannot
    // be decoded.
    const std::optional<std::string>& responseText() const { return response_.text; }
    // The body bytes as received.
    const std::string& responseData() const { return response_.body; }

    // Sets the download progress handler (main queue). Callable from any
    // thread; reports made before the call are not repeated.
    void setDownloadProgress(HttpProgress progress);

  private:
    friend class RemoteAPIClient;
    explicit RemoteOperation(HttpRequest request) : request_(std::move(request)) {}

    const HttpRequest request_;
    bool parsesJSON_ = true;
    bool jsonText_ = false;  // getJSONText: checked, not parsed; the body moved out
    // Set before the start; run and dropped on the main queue.
    RemoteSuccess success_;
    RemoteFailure failure_;
    // Written once, on the main queue, before the callbacks.
    HttpResponse response_;
    std::shared_ptr<HttpTask> task_;
};

// Callbacks of the account operations (main queue). A failure receives the
// message for the user.
using AccountSuccess = std::function<void()>;
using AccountFailure = std::function<void(const std::string& message)>;
// A password change's failure receives the reply's "error" entry, or none.
using PasswordResetFailure = std::function<void(const std::optional<std::string>& message)>;

class RemoteAPIClient {
  public:
    static constexpr int kDefaultLocalPort = 36869;

    struct Options {
        // None for HttpClient::shared() (and with it CookieStore::shared()).
        HttpClient* httpClient = nullptr;
        // None for ReachabilityService::system().
        ReachabilityService* reachability = nullptr;
        // The port of the local server whose origin is rewritten.
        int localPort = kDefaultLocalPort;
        // The watched probe host and the one tested on the spot; "" for the
        // configured "probe_host" and "probe_host_2".
        std::string probeHost;
        std::string probeHost2;
        // The time-out of the requests that ask for the extended one (the
        // syncs' downloads); tests shorten it to see a time-out soon.
        double extendedTimeoutSeconds = HttpRequest::kExtendedTimeout;
    };

    // The program's client: the shared HTTP client and cookie store, the
    // system's reachability and the default local port. Created on first
    // use (thread-safe) together with its started probe watch; never
    // destroyed.
    static RemoteAPIClient& sharedInstance();

    // Creates the client and starts the watch of the probe host.
    // REQUIRES: the HTTP client and the reachability service outlive it.
    RemoteAPIClient();
    explicit RemoteAPIClient(Options options);
    ~RemoteAPIClient();
    RemoteAPIClient(const RemoteAPIClient&) = delete;
    RemoteAPIClient& operator=(const RemoteAPIClient&) = delete;

    // The local server's port, whose origin "http://localhost:<port>" is
    // rewritten. Set it when the server listens on another port. Any thread.
    void setLocalPort(int port);
    int localPort() const;

    // The session that the session events and the account operations act
    // on; none withdraws it, and without one they leave every state alone.
    // The session must stay valid until it is withdrawn: withdrawing waits
    // for calls into it that are in progress on other threads. Any thread,
    // but not from inside a call into the session.
    void setSession(RemoteSession* session);

    // Stops the probe watch. Call on the main thread at the end of a run;
    // login and password-change failures then word themselves as without
    // network.
    void shutdown();

    // ---- Request verbs. Callable from any thread; `url` must not be empty,
    // everything else may be. The callbacks run on the main queue: success
    // for a final status 200-299 whose body the parsing accepts, failure for
    // anything else (other statuses, transfer errors, time-outs, rejected
    // content). A reply that arrived but is rejected fails with domain
    // kURLErrorDomain and kURLErrorBadServerResponse (status outside
    // 200-299), kURLErrorCannotDecodeContentData (JSON mode, a non-empty body
    // of a type other than application/json, text/json, text/javascript) or
    // kURLErrorCannotParseResponse (JSON mode, a body that is not JSON).
    // Parsing is JSON unless the switch is set or the caller's
    // "Accept" header is exactly "*/*", in which case it is raw.
    // Time-out: 600 s (Options::extendedTimeoutSeconds) with `extendedTimeout`, else 10 s with
    // `hasCache`, else 60 s. These count idle time; the whole call also has a deadline,
    // "remote_sync_deadline_seconds" with `extendedTimeout`, else
    // "remote_call_deadline_seconds", and the reply's decoded body a limit,
    // "max_remote_reply_bytes" (settings read at each call). A call that
    // passes either fails like a transfer that broke off: status 0, no body.

    void get(const std::string& url, bool extendedTimeout, bool hasCache,
             const HttpHeaders& headers, RemoteSuccess success, RemoteFailure failure);
    // Returns the started operation (to watch the download's progress).
    std::shared_ptr<RemoteOperation> get(const std::string& url, bool extendedTimeout,
                                         bool hasCache, const HttpHeaders& headers,
                                         bool ignoreJSONParse, RemoteSuccess success,
                                         RemoteFailure failure);
    // get() in JSON mode for a large body: the same checks (type, decoding,
    // parseJson's acceptance) without building the value, and the body held
    // once. The success gets kind kJsonText (or kData when a caller's
    // "Accept: */*" makes it raw, as for get()), the body taken out of the
    // operation (whose responseText() and responseData() are then empty),
    // or none for an empty body.
    std::shared_ptr<RemoteOperation> getJSONText(const std::string& url, bool extendedTimeout,
                                                 bool hasCache, const HttpHeaders& headers,
                                                 RemoteSuccess success, RemoteFailure failure);
    void head(const std::string& url, const HttpHeaders& headers, RemoteSuccess success,
              RemoteFailure failure);
    void put(const std::string& url, const std::optional<std::string>& body,
             const HttpHeaders& headers, RemoteSuccess success, RemoteFailure failure);
    void post(const std::string& url, const std::optional<std::string>& body,
              const HttpHeaders& headers, RemoteSuccess success, RemoteFailure failure);
    void post(const std::string& url, const std::optional<std::string>& body,
              const HttpHeaders& headers, bool ignoreJSONParser, RemoteSuccess success,
              RemoteFailure failure);

    // ---- Account operations (login, re-authentication, logout, password
    // change), in RemoteAPIClient+Account.cpp.
    void loginWithUsername(const std::string& username, const std::string& password,
                           AccountSuccess success, AccountFailure failure);
    // Asks the server whether the stored session lives ("/api/status/").
    // Only an answer that it has ended (401, 410, the login page, a status
    // answer without a live session) logs off; any other failure leaves the
    // session unconfirmed (disconnected), to be checked again later.
    void reauthenticateUser();
    void logoutWithSuccess(AccountSuccess success, AccountFailure failure);
    void passwordResetWithURL(const std::string& url, const std::string& password1,
                              const std::string& password2, AccountSuccess success,
                              PasswordResetFailure failure);

    // ---- What the account operations build on.

    // "https://" + VLSharedSettings::serverDomain(), read anew at each call.
    std::string remoteOrigin() const;
    // The configured "login_service_root", a full URL ("/" added when it
    // names no path); remoteOrigin() + "/login/" when it is empty or not a
    // URL. A failed request whose final URL is exactly this text ends the
    // session.
    std::string loginServiceRoot() const;
    // Whether the reply ended on the login page, where a server sends a
    // request whose session has ended: a response arrived and its final URL,
    // without its query and fragment ("/login/?next=/api/..."), is exactly
    // loginServiceRoot().
    static bool endedOnLoginPage(const RemoteOperation& operation);
    // Whether a reply with a success status (200-299) is the API's answer:
    // not the login page, and a body that is empty or JSON under a JSON
    // content type (application/json, text/json, text/javascript). A
    // maintenance page, or any other page a proxy or the server puts in the
    // API's place, is not.
    bool isAPIAnswer(const RemoteOperation& operation) const;
    // Whether the probe watch finds its host reachable (its last finding).
    bool isProbeHostReachable() const;
    // A one-off TCP test of the second probe host, made off the calling
    // thread; `onMainQueue` receives the answer on the main queue.
    void canReachSecondProbeHost(std::function<void(bool reachable)> onMainQueue);
    CookieStore& cookieStore();

    // ---- Steps of the verbs, public for their tests.

    // Every "http://localhost:<port>" in `url` becomes remoteOrigin().
    std::string replaceLocalhostWithRemoteForURL(const std::string& url) const;
    // The URL rewrite, then every remaining "localhost:<port>" becomes the
    // server domain.
    std::string headerValueByReplacingLocahostForRemote(const std::string& value) const;

  private:
    HttpRequest newRequest(const std::string& url, bool extendedTimeout, bool hasCache,
                           const std::optional<std::string>& body, const HttpHeaders& headers,
                           const std::string& method) const;
    std::shared_ptr<RemoteOperation> newOperation(HttpRequest request, bool ignoreJSONParser,
                                                  RemoteSuccess success, RemoteFailure failure);
    void start(const std::shared_ptr<RemoteOperation>& operation);

    // The session, shared with the completions of requests still running,
    // which may outlive the client.
    struct Hooks {
        std::shared_mutex mutex;
        RemoteSession* session = nullptr;  // GUARDED_BY(mutex)

        // Calls fn with the session, when one is set, holding the mutex
        // shared: the session cannot be withdrawn meanwhile.
        void withSession(const std::function<void(RemoteSession&)>& fn);
        void logOff() {
            withSession([](RemoteSession& session) { session.logOff(); });
        }
    };
    static void finish(const std::shared_ptr<RemoteOperation>& operation, Hooks& hooks,
                       HttpResponse& response, const std::optional<Error>& error);

    HttpClient& http_;
    ReachabilityService& reachability_;
    std::atomic<int> localPort_;
    const std::string probeHost2_;
    const double extendedTimeoutSeconds_;
    mutable std::mutex probeWatchMutex_;
    std::unique_ptr<Reachability> probeWatch_;  // GUARDED_BY(probeWatchMutex_)
    const std::shared_ptr<Hooks> hooks_;
};

}  // namespace tolva
