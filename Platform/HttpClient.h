#pragma once
// HTTP(S) requests on libcurl's multi interface, run on one network thread of
// the client's own. Completions and progress reports run on the main queue.
#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Error.h"

namespace tolva {

class CookieStore;

// Errors of the transfer itself (no response, or an unusable one). An HTTP
// status of any value is not an error of this domain.
inline constexpr const char* kURLErrorDomain = "URLErrorDomain";
enum URLErrorCode : int {
    kURLErrorUnknown = -1,
    kURLErrorCancelled = -999,
    kURLErrorBadURL = -1000,
    kURLErrorTimedOut = -1001,
    kURLErrorUnsupportedURL = -1002,
    kURLErrorCannotFindHost = -1003,
    kURLErrorCannotConnectToHost = -1004,
    kURLErrorNetworkConnectionLost = -1005,
    kURLErrorHTTPTooManyRedirects = -1007,
    kURLErrorNotConnectedToInternet = -1009,
    kURLErrorBadServerResponse = -1011,
    kURLErrorCannotDecodeContentData = -1016,
    kURLErrorCannotParseResponse = -1017,
    kURLErrorDataLengthExceedsMaximum = -1103,
    kURLErrorSecureConnectionFailed = -1200,
    kURLErrorServerCertificateUntrusted = -1202,
    kURLErrorClientCertificateRejected = -1205,
};

// The one conversion of libcurl's result codes: domain kURLErrorDomain, a
// code from URLErrorCode and a message fit for the user.
Error CurlError(CURLcode code);

// Makes `easy` trust the system's CA bundle and, when `caFile` is not empty,
// the certificates in that file as well. Returns false when `caFile` cannot
// be read (the system's bundle alone is then trusted; logged).
bool applyTrustStore(CURL* easy, const std::string& caFile);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (compared without regard to
// case), or none.
std::optional<std::string> headerValue(const HttpHeaders& headers, const std::string& name);

struct HttpRequest {
    static constexpr double kDefaultTimeout = 60;
    static constexpr double kCachedTimeout = 10;
    static constexpr double kExtendedTimeout = 600;

    std::string method = "GET";
    std::string url;
    // Sent in this order. A header whose name or value holds a line break or
    // a NUL is left out (logged). Without a "Content-Type" the request goes
    // out without one.
    HttpHeaders headers;
    std::optional<std::string> body;
    // Idle time-out: the longest the transfer may wait to connect, or go
    // without receiving anything, before it fails with kURLErrorTimedOut.
    double timeoutSeconds = kDefaultTimeout;
    // Overall deadline: the longest the whole transfer (redirects included)
    // may take, however steadily bytes keep coming; 0 for none. Passing it
    // fails the transfer with kURLErrorTimedOut.
    double deadlineSeconds = 0;
    // The most bytes a response body may have once its content encodings
    // (gzip, br, zstd) are undone; 0 for no limit. A longer body is not
    // held: the transfer stops as soon as it passes the limit and fails
    // with kURLErrorDataLengthExceedsMaximum.
    int64_t maxBodyBytes = 0;
    // With cookie handling the client's cookie store sends its cookies that
    // match each URL of the transfer (redirects included) and keeps every
    // cookie that a response sets. A "Cookie" header in `headers` is then sent
    // only to a URL requested while the store is empty (decided anew for each
    // redirect), so a request never carries two. A cookie marked Secure goes
    // out over HTTPS only.
    bool handleCookies = true;
    // With `textOnly` a body that is UTF-8 as received becomes `text` without
    // a copy, and `body` is left empty: a large download is held once, not
    // twice. Without it (or when the body needs converting) both are kept.
    bool textOnly = false;

    // Sets the header, replacing those of the same name (any letter case).
    void setHeader(const std::string& name, const std::string& value);
    std::optional<std::string> header(const std::string& name) const;
};

struct HttpResponse {
    // 0 when no response arrived.
    long status = 0;
    // The URL after the last redirect (the request's URL when none was followed).
    std::string url;
    // The headers of the final response, in the order received.
    HttpHeaders headers;
    // The body as received (content encodings such as gzip undone).
    std::string body;
    // The body decoded as UTF-8 from the character set that "Content-Type"
    // names (UTF-8 when it names none). None when it cannot be decoded.
    std::optional<std::string> text;

    std::optional<std::string> header(const std::string& name) const {
        return headerValue(headers, name);
    }
};

// Receives the response and, when the transfer failed, its error. An HTTP
// status of any value is a response, not an error. A transfer that ended in
// an error has no response (status 0, no headers, no body), whatever status
// came before it broke off: a reply cut short is not the server's answer.
// A reply that ends before the blank line closing its header block is one
// (kURLErrorNetworkConnectionLost).
// The response is the completion's own: it may move the body out.
using HttpCompletion = std::function<void(HttpResponse&, const std::optional<Error>&)>;
// Bytes of the body received so far and the length announced (-1 when the
// server announced none).
using HttpProgress = std::function<void(int64_t received, int64_t expected)>;
// The header fields of the request's first hop as they went out, the ones
// libcurl adds (Host, Cookie, Content-Length...) included. When nothing could
// be sent, the fields the client handed to libcurl.
using HttpSent = std::function<void(const HttpHeaders& sent)>;

namespace detail {
struct HttpClientCore;
struct HttpTaskState;
}  // namespace detail

// One started request. Holding it is optional: the transfer runs to its end
// whether or not the task is kept.
class HttpClient;

class HttpTask {
  public:
    const HttpRequest& request() const { return request_; }
    // Stops the transfer; the completion then runs with kURLErrorCancelled.
    // Nothing happens when the completion is already on its way.
    void cancel();
    // Replaces the download progress handler (main queue). Callable from any
    // thread; reports made before the call are not repeated.
    void setDownloadProgress(HttpProgress progress);

  private:
    friend class HttpClient;
    HttpTask(HttpRequest request, std::shared_ptr<detail::HttpTaskState> state,
             std::weak_ptr<detail::HttpClientCore> core);

    const HttpRequest request_;
    std::shared_ptr<detail::HttpTaskState> state_;
    std::weak_ptr<detail::HttpClientCore> core_;
};

class HttpClient {
  public:
    struct Options {
        // An extra CA bundle trusted together with the system's ("" for none).
        std::string caFile;
        // The store used by requests that handle cookies; none for a store of
        // the client's own.
        CookieStore* cookieStore = nullptr;
    };

    // The program's client: the shared cookie store and the "ca_file" of the
    // configuration. Created on first use, never destroyed.
    static HttpClient& shared();

    explicit HttpClient(Options options);
    // Shuts down.
    ~HttpClient();
    // Cancels what is still running (their completions run with
    // kURLErrorCancelled on the main queue) and ends the network thread;
    // requests started later fail the same way. Safe to call more than once,
    // from any thread but the network thread.
    void shutdown();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Starts the request at once. A request whose method is neither GET nor
    // HEAD goes out on a connection of its own, never on one kept from an
    // earlier request: libcurl sends a request again, unasked, when a reused
    // connection dies before any reply, and a write must reach the server at
    // most once. Redirects (301, 302, 303, 307, 308; at
    // most 16) are followed hop by hop: 301, 302 and 303 turn a request
    // other than GET or HEAD into a GET without the body and its
    // "Content-*" headers; 307 and 308 keep method and body, and one of
    // them that would take a request other than GET or HEAD to another
    // origin (scheme, host, port) is not followed. Nothing that went over
    // HTTPS is redirected to plain HTTP. A redirect not followed is the
    // response. "Host", "Authorization" and "Cookie" of the request's
    // headers go only to the origin of its URL.
    // `completion` runs exactly once, on the main queue; `progress`, when
    // given, runs on the main queue before it.
    // `sent`, when given, runs at most once, on the client's network thread
    // (keep it short), before the completion is posted: as soon as the first
    // hop's headers went out, or when the transfer ends without that.
    // Callable from any thread.
    std::shared_ptr<HttpTask> start(HttpRequest request, HttpCompletion completion,
                                    HttpProgress progress = {}, HttpSent sent = {});

    CookieStore& cookieStore();

  private:
    std::shared_ptr<detail::HttpClientCore> core_;
};

}  // namespace tolva
