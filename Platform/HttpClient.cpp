#include "Platform/HttpClient.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "Platform/Config.h"
#include "Platform/CookieStore.h"
#include "Platform/Dispatch.h"
#include "Platform/Files.h"
#include "Platform/Logging.h"
#include "Platform/Text.h"

namespace tolva {

// ---------------------------------------------------------------- errors

Error CurlError(CURLcode code) {
    struct Mapping {
        int code;
        const char* message;
    };
    auto mapping = [code]() -> Mapping {
        switch (code) {
            case CURLE_OPERATION_TIMEDOUT:
                return {kURLErrorTimedOut, "The request timed out."};
            case CURLE_ABORTED_BY_CALLBACK:
                return {kURLErrorCancelled, "cancelled"};
            case CURLE_URL_MALFORMAT:
                return {kURLErrorBadURL, "bad URL"};
            case CURLE_UNSUPPORTED_PROTOCOL:
                return {kURLErrorUnsupportedURL, "unsupported URL"};
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
                return {kURLErrorCannotFindHost,
                        "A server with the specified hostname could not be found."};
            case CURLE_COULDNT_CONNECT:
                return {kURLErrorCannotConnectToHost, "Could not connect to the server."};
            case CURLE_SEND_ERROR:
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
                return {kURLErrorNetworkConnectionLost, "The network connection was lost."};
            case CURLE_TOO_MANY_REDIRECTS:
                return {kURLErrorHTTPTooManyRedirects, "too many HTTP redirects"};
            case CURLE_WEIRD_SERVER_REPLY:
                return {kURLErrorBadServerResponse, "bad server response"};
            case CURLE_BAD_CONTENT_ENCODING:
                return {kURLErrorCannotDecodeContentData, "cannot decode raw data"};
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CACERT_BADFILE:
            case CURLE_SSL_ISSUER_ERROR:
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
                return {kURLErrorServerCertificateUntrusted,
                        "The certificate for this server is invalid."};
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CLIENTCERT:
                return {kURLErrorClientCertificateRejected,
                        "The server did not accept the certificate."};
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_SSL_ENGINE_NOTFOUND:
            case CURLE_SSL_ENGINE_SETFAILED:
            case CURLE_SSL_CIPHER:
            case CURLE_SSL_SHUTDOWN_FAILED:
            case CURLE_SSL_CRL_BADFILE:
            case CURLE_SSL_INVALIDCERTSTATUS:
                return {kURLErrorSecureConnectionFailed,
                        "An SSL error has occurred and a secure connection to the server cannot "
                        "be made."};
            default:
                return {kURLErrorUnknown, "An unknown error occurred."};
        }
    }();
    return Error{kURLErrorDomain, mapping.code, mapping.message};
}

// ---------------------------------------------------------------- trust

namespace {

// A CA bundle is read only from a regular file: a named pipe at the path
// would hold the network thread for ever.
std::optional<std::string> readFile(const std::string& path) {
    std::string why;
    return readRegularFile(path, &why);
}

std::string fileStamp(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "-";
    return fmt::format("{}:{}:{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The system bundle followed by the extra file, built once per pair of file
// versions: libcurl takes one in-memory bundle, and whether it adds that to
// the default file differs between its TLS back ends.
std::shared_ptr<const std::string> combinedBundle(const std::string& systemFile,
                                                  const std::string& caFile) {
    static std::mutex mutex;
    static std::map<std::string, std::shared_ptr<const std::string>> cache;
    const std::string key =
        systemFile + "|" + fileStamp(systemFile) + "|" + caFile + "|" + fileStamp(caFile);
    std::lock_guard<std::mutex> guard(mutex);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    auto extra = readFile(caFile);
    if (!extra) return nullptr;
    std::string bundle;
    if (!systemFile.empty()) {
        if (auto system = readFile(systemFile)) bundle = std::move(*system);
    }
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    bundle += *extra;
    auto shared = std::make_shared<const std::string>(std::move(bundle));
    cache[key] = shared;
    return shared;
}

}  // namespace

bool applyTrustStore(CURL* easy, const std::string& caFile) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile.empty()) return true;
    char* systemFile = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CAINFO, &systemFile);
    auto bundle = combinedBundle(systemFile ? systemFile : "", caFile);
    if (!bundle) {
        VLOG_ERROR("Cannot read the CA file {}; trusting the system's certificates only", caFile);
        return false;
    }
    struct curl_blob blob {};
    blob.data = const_cast<char*>(bundle->data());
    blob.len = bundle->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    return true;
}

// ---------------------------------------------------------------- headers

namespace {

bool isSafeHeaderText(const std::string& text) {
    return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

std::optional<std::string> headerValue(const HttpHeaders& headers, const std::string& name) {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

void HttpRequest::setHeader(const std::string& name, const std::string& value) {
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return equalsIgnoringCase(h.first, name); }),
                  headers.end());
    headers.emplace_back(name, value);
}

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    return headerValue(headers, name);
}

// ---------------------------------------------------------------- decoding

namespace {

// The "charset" parameter of a Content-Type value, lower case, or "".
std::string charsetOf(const std::string& contentType) {
    std::stringstream parts(contentType);
    std::string part;
    std::getline(parts, part, ';');  // the media type
    while (std::getline(parts, part, ';')) {
        const auto eq = part.find('=');
        if (eq == std::string::npos) continue;
        if (!equalsIgnoringCase(trimWhitespace(std::string_view(part).substr(0, eq)), "charset"))
            continue;
        std::string value(trimWhitespace(std::string_view(part).substr(eq + 1)));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        return lowercaseASCII(value);
    }
    return {};
}

bool isUTF8Charset(const std::string& contentType) {
    const std::string charset = charsetOf(contentType);
    return charset.empty() || charset == "utf-8" || charset == "utf8";
}

std::optional<std::string> decodeText(const std::string& body, const std::string& contentType) {
    const std::string charset = charsetOf(contentType);
    if (isUTF8Charset(contentType)) {
        if (!g_utf8_validate_len(body.data(), body.size(), nullptr)) return std::nullopt;
        return body;
    }
    gsize written = 0;
    GError* error = nullptr;
    gchar* converted = g_convert(body.data(), static_cast<gssize>(body.size()), "UTF-8",
                                 charset.c_str(), nullptr, &written, &error);
    if (!converted) {
        g_clear_error(&error);
        return std::nullopt;
    }
    std::string text(converted, written);
    g_free(converted);
    return text;
}

}  // namespace

// ---------------------------------------------------------------- client

namespace detail {

struct HttpTaskState {
    std::mutex mutex;
    HttpProgress progress;  // GUARDED_BY(mutex)
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finished{false};
};

// One request on the network thread, from its first hop to its completion.
struct Transfer {
    // As the caller made it.
    HttpRequest request;
    // What the current hop sends: the request after the redirects so far.
    HttpRequest hop;
    int redirects = 0;
    HttpCompletion completion;
    HttpSent sent;
    std::shared_ptr<HttpTaskState> state;
    CURL* easy = nullptr;
    struct curl_slist* headerList = nullptr;
    HttpResponse response;
    int64_t lastReported = -1;
    // The idle time-out of the current hop: the request's time-out passes
    // with no byte sent or received. libcurl's own low-speed check averages
    // over several seconds, so a body just sent would keep it quiet for that
    // much longer than asked.
    std::chrono::steady_clock::duration idleLimit{};
    std::chrono::steady_clock::time_point lastActivity{};
    curl_off_t bytesSeen = -1;
    bool idleTimedOut = false;
    // When the whole transfer must have ended (deadlineSeconds), set at its
    // start; none without a deadline.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The body passed maxBodyBytes: the transfer was stopped there.
    bool bodyTooLarge = false;
    // The current hop's reply has reached the blank line that ends its
    // header block (that of its final response, after any interim 1xx).
    bool headerBlockEnded = false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    // The cookies lent to the current hop's own engine when it goes over
    // plain HTTP; none when it uses the store's.
    std::optional<std::vector<Cookie>> lentCookies;
    // The first hop's header fields as handed to libcurl, and its request
    // header block as libcurl writes it out, until the block is complete.
    HttpHeaders handedHeaders;
    std::string headerBlock;
    bool sentReported = false;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
    }

    void reportSent(const HttpHeaders& headers) {
        sentReported = true;
        headerBlock.clear();
        headerBlock.shrink_to_fit();
        if (sent) sent(headers);
    }
};

struct HttpClientCore : std::enable_shared_from_this<HttpClientCore> {
    std::string caFile;
    CookieStore* cookies = nullptr;
    std::unique_ptr<CookieStore> ownCookies;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;  // GUARDED_BY(mutex)
    bool stopping = false;                           // GUARDED_BY(mutex)

    // Network thread only.
    std::vector<std::unique_ptr<Transfer>> active;

    ~HttpClientCore() {
        if (multi) curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }
    void run();
    void begin(std::unique_ptr<Transfer> transfer);
    void configure(Transfer& transfer);
    bool followRedirect(Transfer& transfer, std::optional<Error>& error);
    void finish(std::unique_ptr<Transfer> transfer, std::optional<Error> error);
    Transfer* find(CURL* easy);
    std::unique_ptr<Transfer> detach(Transfer* transfer);
};

namespace {

constexpr int kMaxRedirects = 16;
// More than any request header block the client writes; a longer one is
// reported as far as it goes.
constexpr size_t kMaxHeaderBlock = 256 * 1024;

bool isRedirectStatus(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" in lower case with the scheme's default port filled
// in, or none for a URL that libcurl cannot parse.
std::optional<std::string> originOf(const std::string& url) {
    CURLU* handle = curl_url();
    if (!handle) return std::nullopt;
    std::optional<std::string> origin;
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        origin = lowercaseASCII(std::string(scheme) + "://" + host + ":" + port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(handle);
    return origin;
}

bool isPlainHttp(const std::string& url) {
    const auto origin = originOf(url);
    return origin && origin->starts_with("http://");
}

// The header fields of a request header block ("GET / HTTP/1.1\r\nName:
// value\r\n...\r\n\r\n"), the request line left out.
HttpHeaders parseHeaderBlock(std::string_view block) {
    HttpHeaders headers;
    bool requestLine = true;
    while (!block.empty()) {
        const size_t end = block.find("\r\n");
        const std::string_view line = block.substr(0, end);
        block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
        if (requestLine) {
            requestLine = false;
            continue;
        }
        if (line.empty()) break;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) continue;
        headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(trimWhitespace(line.substr(colon + 1))));
    }
    return headers;
}

// Room left after a body: the JSON reader (simdjson) reads up to this far
// past the end of its input, and copies an input without it first.
constexpr size_t kBodyPadding = 64;
// The largest announced length reserved for at once; a longer body grows as
// it arrives.
constexpr curl_off_t kMaxReservedBody = curl_off_t{1} << 30;

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string& body = transfer->response.body;
    const size_t length = size * count;
    // Checked before the bytes are kept: libcurl hands over a decoded body
    // piece by piece, so a small compressed reply that unpacks to gigabytes
    // is stopped here with no more than the limit held.
    const int64_t limit = transfer->hop.maxBodyBytes;
    if (limit > 0 && static_cast<uint64_t>(body.size()) + length > static_cast<uint64_t>(limit)) {
        transfer->bodyTooLarge = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    try {
        if (body.empty()) {
            // The announced length, reserved once: growing by doubling would
            // hold up to twice a large body while it is copied over.
            curl_off_t announced = -1;
            if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) ==
                    CURLE_OK &&
                announced > 0 && announced <= kMaxReservedBody) {
                if (limit > 0) announced = std::min<curl_off_t>(announced, limit);
                body.reserve(static_cast<size_t>(announced) + kBodyPadding);
            }
        }
        body.append(data, length);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl ends the transfer with a write error
    }
    return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (an interim 1xx): keep only the last one's.
        transfer->response.headers.clear();
        transfer->headerBlockEnded = false;
        return size * count;
    }
    if (line == "\r\n" || line == "\n") {
        transfer->headerBlockEnded = true;
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string::npos && colon > 0 && line[0] != ' ' && line[0] != '\t') {
        transfer->response.headers.emplace_back(
            line.substr(0, colon),
            std::string(trimWhitespace(std::string_view(line).substr(colon + 1))));
    }
    return size * count;
}

// Collects the first hop's request header block as libcurl writes it out.
// A block that does not fit in one write continues as outgoing data.
int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->sentReported) return 0;
    const bool continues = type == CURLINFO_DATA_OUT && !transfer->headerBlock.empty();
    if (type != CURLINFO_HEADER_OUT && !continues) return 0;
    std::string& block = transfer->headerBlock;
    block.append(data, std::min(size, kMaxHeaderBlock - block.size()));
    const size_t end = block.find("\r\n\r\n");
    if (end == std::string::npos && block.size() < kMaxHeaderBlock) return 0;
    transfer->reportSent(parseHeaderBlock(std::string_view(block).substr(0, end)));
    return 0;
}

int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t sent) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto time = std::chrono::steady_clock::now();
    if (received + sent != transfer->bytesSeen) {
        transfer->bytesSeen = received + sent;
        transfer->lastActivity = time;
    } else if (time - transfer->lastActivity > transfer->idleLimit) {
        transfer->idleTimedOut = true;
        return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
    }
    if (received == transfer->lastReported) return 0;
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (isRedirectStatus(status)) return 0;
    HttpProgress progress;
    {
        std::lock_guard<std::mutex> guard(transfer->state->mutex);
        progress = transfer->state->progress;
    }
    if (!progress) return 0;
    transfer->lastReported = received;
    curl_off_t expected = -1;
    curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    const int64_t now = received;
    const int64_t total = expected;
    Dispatch::main([progress = std::move(progress), now, total] { progress(now, total); });
    return 0;
}

// libcurl takes an HTTP/1 connection that closes inside the header block
// ("HTTP/1.1 200 OK\r\n", then nothing) for the end of a reply. Without the
// blank line that ends the block there is no answer: it broke off like any
// reply cut short. (HTTP/2 frames its header blocks whole.)
bool endedInsideHeaderBlock(const Transfer& transfer) {
    if (transfer.headerBlockEnded) return false;
    long version = CURL_HTTP_VERSION_NONE;
    curl_easy_getinfo(transfer.easy, CURLINFO_HTTP_VERSION, &version);
    return version == CURL_HTTP_VERSION_NONE || version == CURL_HTTP_VERSION_1_0 ||
           version == CURL_HTTP_VERSION_1_1;
}

}  // namespace

void HttpClientCore::configure(Transfer& t) {
    CURL* easy = t.easy;
    const HttpRequest& request = t.hop;
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed hop by hop in followRedirect(), so that each hop
    // gets the headers meant for it.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "Tolva/" TOLVA_VERSION);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, t.errorBuffer);

    const double timeout =
        request.timeoutSeconds > 0 ? request.timeoutSeconds : HttpRequest::kDefaultTimeout;
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
    t.idleLimit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout));
    t.lastActivity = std::chrono::steady_clock::now();
    t.bytesSeen = -1;
    t.idleTimedOut = false;
    t.headerBlockEnded = false;
    if (t.deadline) {
        // What is left of the whole transfer's time for this hop; libcurl
        // ends the hop with CURLE_OPERATION_TIMEDOUT when it runs out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *t.deadline - std::chrono::steady_clock::now());
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max<long>(1, left.count()));
    }

    const std::string& method = request.method;
    // libcurl sends a request again on a new connection when a reused one
    // dies before any byte of the reply came (it cannot tell a connection
    // that the server had already closed from one that broke while the
    // server worked on the request). It only does so for a reused
    // connection, so a request that changes state never takes one: the
    // server sees it at most once, and only the queue of unsent writes
    // sends a write again.
    if (method != "GET" && method != "HEAD") curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (method == "POST") {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        } else {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (method == "POST" || request.body) {
            const std::string& body = request.body ? *request.body : std::string();
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
    }

    // Decided for this hop: a cookie that the previous hop's response set
    // must not go out beside the caller's header.
    bool dropCookieHeader = false;
    t.lentCookies.reset();
    if (request.handleCookies) {
        if (isPlainHttp(request.url)) {
            // A Secure cookie never goes out in clear.
            t.lentCookies = cookies->lendCookiesForPlainHttp(easy);
        } else {
            curl_easy_setopt(easy, CURLOPT_SHARE, cookies->share());
            curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
        }
        dropCookieHeader = !cookies->isEmpty();
    }
    HttpHeaders handed;
    bool hasExpect = false;
    bool hasContentType = false;
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || !isSafeHeaderText(name) || !isSafeHeaderText(value) ||
            name.find(':') != std::string::npos) {
            VLOG_WARN("Leaving out a malformed request header");
            continue;
        }
        if (dropCookieHeader && equalsIgnoringCase(name, "Cookie")) continue;
        if (equalsIgnoringCase(name, "Expect")) hasExpect = true;
        if (equalsIgnoringCase(name, "Content-Type")) hasContentType = true;
        // "Name;" is libcurl's way to send a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        t.headerList = curl_slist_append(t.headerList, line.c_str());
        handed.emplace_back(name, value);
    }
    // "Name:" keeps libcurl from adding a header of its own: no "Expect:
    // 100-continue" wait, and no form content type on a body that is none.
    if (!hasExpect) t.headerList = curl_slist_append(t.headerList, "Expect:");
    if (!hasContentType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, t.headerList);

    if (t.redirects == 0) {
        t.handedHeaders = std::move(handed);
        // The debug callback is how libcurl shows the headers it wrote.
        curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &onDebug);
        curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &t);
        curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }

    applyTrustStore(easy, caFile);

    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

bool HttpClientCore::followRedirect(Transfer& t, std::optional<Error>& error) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirectStatus(status) || !location) return false;
    if (t.state->cancelRequested.load()) {
        error = CurlError(CURLE_ABORTED_BY_CALLBACK);
        return false;
    }
    HttpRequest& hop = t.hop;
    const auto from = originOf(hop.url);
    const auto to = originOf(location);
    // What went over TLS never continues in clear: the redirect is the answer.
    if (from && from->starts_with("https://") && to && to->starts_with("http://")) {
        VLOG_WARN("Not following a {} redirect of a {} from HTTPS to plain HTTP", status,
                  hop.method);
        return false;
    }
    const bool write = hop.method != "GET" && hop.method != "HEAD";
    // 301, 302 and 303 turn a write into a GET without its body; 307 and 308
    // keep the method and the body, which go to no other origin than the one
    // they were meant for.
    const bool toGet = write && (status == 301 || status == 302 || status == 303);
    if (write && !toGet && (!from || from != to)) {
        VLOG_WARN("Not following a {} redirect of a {} to another origin", status, hop.method);
        return false;
    }
    if (t.redirects >= kMaxRedirects) {
        error = CurlError(CURLE_TOO_MANY_REDIRECTS);
        return false;
    }
    hop.url = location;
    if (toGet) {
        hop.method = "GET";
        hop.body.reset();
    }
    const auto firstOrigin = originOf(t.request.url);
    const bool sameOrigin = firstOrigin && firstOrigin == to;
    hop.headers.clear();
    for (const auto& header : t.request.headers) {
        const std::string& name = header.first;
        if (hop.method != t.request.method && lowercaseASCII(name).starts_with("content-")) {
            continue;
        }
        if (!sameOrigin &&
            (equalsIgnoringCase(name, "Host") || equalsIgnoringCase(name, "Authorization") ||
             equalsIgnoringCase(name, "Cookie"))) {
            continue;
        }
        hop.headers.push_back(header);
    }
    ++t.redirects;

    // A new handle for the new hop (the connection stays in the multi
    // handle's cache for reuse).
    curl_multi_remove_handle(multi, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    t.response = HttpResponse();
    t.lastReported = -1;
    t.errorBuffer[0] = '\0';
    t.easy = curl_easy_init();
    if (!t.easy) {
        error = CurlError(CURLE_OUT_OF_MEMORY);
        return false;
    }
    configure(t);
    const CURLMcode rc = curl_multi_add_handle(multi, t.easy);
    if (rc != CURLM_OK) {
        VLOG_ERROR("Cannot follow a redirect: {}", curl_multi_strerror(rc));
        error = CurlError(CURLE_FAILED_INIT);
        return false;
    }
    return true;
}

void HttpClientCore::begin(std::unique_ptr<Transfer> transfer) {
    if (transfer->request.deadlineSeconds > 0) {
        transfer->deadline = std::chrono::steady_clock::now() +
                             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(transfer->request.deadlineSeconds));
    }
    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
        finish(std::move(transfer), CurlError(CURLE_OUT_OF_MEMORY));
        return;
    }
    configure(*transfer);
    const CURLMcode rc = curl_multi_add_handle(multi, transfer->easy);
    if (rc != CURLM_OK) {
        VLOG_ERROR("Cannot start a transfer: {}", curl_multi_strerror(rc));
        finish(std::move(transfer), CurlError(CURLE_FAILED_INIT));
        return;
    }
    active.push_back(std::move(transfer));
}

Transfer* HttpClientCore::find(CURL* easy) {
    auto it = std::find_if(active.begin(), active.end(),
                           [easy](const auto& t) { return t->easy == easy; });
    return it == active.end() ? nullptr : it->get();
}

std::unique_ptr<Transfer> HttpClientCore::detach(Transfer* transfer) {
    auto it = std::find_if(active.begin(), active.end(),
                           [transfer](const auto& t) { return t.get() == transfer; });
    if (it == active.end()) return nullptr;
    std::unique_ptr<Transfer> detached = std::move(*it);
    active.erase(it);
    if (detached->easy) curl_multi_remove_handle(multi, detached->easy);
    return detached;
}

void HttpClientCore::finish(std::unique_ptr<Transfer> transfer, std::optional<Error> error) {
    HttpResponse& response = transfer->response;
    if (error) {
        // A reply that broke off (a status line and part of a body, then a
        // closed connection, a time-out or a body over the limit) is not the
        // server's answer: nothing of it is handed on, and what it held is
        // freed at once.
        response = HttpResponse();
    }
    if (transfer->easy) {
        long status = 0;
        if (!error) curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        response.status = status;
        char* effective = nullptr;
        curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
        response.url = effective ? effective : transfer->hop.url;
    } else {
        response.url = transfer->request.url;
    }
    const std::string contentType = response.header("Content-Type").value_or("");
    if (error) {
        // No response, no text.
    } else if (transfer->request.textOnly && isUTF8Charset(contentType)) {
        if (g_utf8_validate_len(response.body.data(), response.body.size(), nullptr)) {
            response.text = std::move(response.body);
            response.body = std::string();
        }
    } else {
        response.text = decodeText(response.body, contentType);
    }
    if (error && error->code != kURLErrorCancelled) {
        VLOG_VERBOSE("{} transfer failed ({}): {}", transfer->hop.method, error->code,
                     transfer->errorBuffer);
    }
    if (!transfer->sentReported) transfer->reportSent(transfer->handedHeaders);
    transfer->state->finished.store(true);
    Dispatch::main([completion = std::move(transfer->completion), response = std::move(response),
                    error = std::move(error)]() mutable { completion(response, error); });
}

void HttpClientCore::run() {
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> arrived;
        bool stop = false;
        {
            std::lock_guard<std::mutex> guard(mutex);
            arrived.swap(incoming);
            stop = stopping;
        }
        for (auto& transfer : arrived) {
            if (stop || transfer->state->cancelRequested.load()) {
                finish(std::move(transfer), CurlError(CURLE_ABORTED_BY_CALLBACK));
            } else {
                begin(std::move(transfer));
            }
        }
        std::vector<Transfer*> cancelled;
        for (const auto& transfer : active) {
            if (stop || transfer->state->cancelRequested.load())
                cancelled.push_back(transfer.get());
        }
        for (Transfer* transfer : cancelled) {
            finish(detach(transfer), CurlError(CURLE_ABORTED_BY_CALLBACK));
        }
        if (stop) return;

        int running = 0;
        curl_multi_perform(multi, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE) continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            Transfer* transfer = find(easy);
            if (!transfer) continue;
            if (transfer->lentCookies) {
                cookies->takeBackCookies(easy, *transfer->lentCookies);
                transfer->lentCookies.reset();
            }
            std::optional<Error> error;
            if (result == CURLE_ABORTED_BY_CALLBACK && transfer->idleTimedOut) {
                error = CurlError(CURLE_OPERATION_TIMEDOUT);
            } else if (result == CURLE_WRITE_ERROR && transfer->bodyTooLarge) {
                error = Error{kURLErrorDomain, kURLErrorDataLengthExceedsMaximum,
                              fmt::format("The reply is larger than the {} bytes allowed.",
                                          transfer->hop.maxBodyBytes)};
            } else if (result != CURLE_OK) {
                error = CurlError(result);
            } else if (endedInsideHeaderBlock(*transfer)) {
                error = CurlError(CURLE_PARTIAL_FILE);
            } else if (followRedirect(*transfer, error)) {
                continue;
            }
            finish(detach(transfer), std::move(error));
        }
        curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
}

}  // namespace detail

// ---------------------------------------------------------------- public

HttpTask::HttpTask(HttpRequest request, std::shared_ptr<detail::HttpTaskState> state,
                   std::weak_ptr<detail::HttpClientCore> core)
    : request_(std::move(request)), state_(std::move(state)), core_(std::move(core)) {}

void HttpTask::cancel() {
    if (state_->finished.load()) return;
    state_->cancelRequested.store(true);
    if (auto core = core_.lock()) core->wake();
}

void HttpTask::setDownloadProgress(HttpProgress progress) {
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->progress = std::move(progress);
}

HttpClient& HttpClient::shared() {
    // Never destroyed: completions may still be on their way at exit.
    static HttpClient* client = [] {
        Options options;
        options.caFile = Config::shared().string("ca_file");
        options.cookieStore = &CookieStore::shared();
        return new HttpClient(std::move(options));
    }();
    return *client;
}

HttpClient::HttpClient(Options options) : core_(std::make_shared<detail::HttpClientCore>()) {
    static std::once_flag curlInit;
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    core_->caFile = std::move(options.caFile);
    if (options.cookieStore) {
        core_->cookies = options.cookieStore;
    } else {
        core_->ownCookies = std::make_unique<CookieStore>();
        core_->cookies = core_->ownCookies.get();
    }
    core_->multi = curl_multi_init();
    core_->thread = std::thread([core = core_.get()] { core->run(); });
}

HttpClient::~HttpClient() { shutdown(); }

void HttpClient::shutdown() {
    {
        std::lock_guard<std::mutex> guard(core_->mutex);
        if (core_->stopping) return;
        core_->stopping = true;
    }
    core_->wake();
    core_->thread.join();
}

CookieStore& HttpClient::cookieStore() { return *core_->cookies; }

std::shared_ptr<HttpTask> HttpClient::start(HttpRequest request, HttpCompletion completion,
                                            HttpProgress progress, HttpSent sent) {
    auto state = std::make_shared<detail::HttpTaskState>();
    state->progress = std::move(progress);
    auto transfer = std::make_unique<detail::Transfer>();
    transfer->request = request;
    transfer->hop = request;
    transfer->handedHeaders = request.headers;
    transfer->completion = std::move(completion);
    transfer->sent = std::move(sent);
    transfer->state = state;
    auto task = std::shared_ptr<HttpTask>(new HttpTask(std::move(request), state, core_));
    {
        std::lock_guard<std::mutex> guard(core_->mutex);
        if (core_->stopping) {
            transfer->state->finished.store(true);
            HttpResponse response;
            response.url = task->request().url;
            Dispatch::main([completion = std::move(transfer->completion), response]() mutable {
                completion(response, CurlError(CURLE_ABORTED_BY_CALLBACK));
            });
            return task;
        }
        core_->incoming.push_back(std::move(transfer));
    }
    core_->wake();
    return task;
}

}  // namespace tolva
