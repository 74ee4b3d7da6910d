#include "Classes/Networking/TolvaFeedback.h"

#include <fmt/format.h>
#include <glib.h>

#include <algorithm>
#include <utility>

#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/Bundle.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/HttpClient.h"
#include "Platform/Logging.h"
#include "Platform/Reachability.h"
#include "Platform/Url.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {
namespace {

// How the warnings of a finished note name the operation.
constexpr const char* kOperation = "TolvaFeedback postFeedbackWithContent";
// What a missing user name reads as in a note.
constexpr const char* kMissingValueText = "(null)";

// The text with each byte sequence that is not UTF-8 (a NUL included)
// replaced by U+FFFD, so that the service always receives UTF-8.
std::string validUtf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result(valid);
    g_free(valid);
    return result;
}

// A form value: the UTF-8 text percent-encoded, so that "&", "=", "+", "%"
// and letters outside ASCII reach the service as they were.
std::string formValue(const std::string& text) { return urlencode(validUtf8(text)); }

// A form value the service shows as HTML: "&", "<" and ">" escaped first.
std::string escapedFormValue(const std::string& text) {
    return urlencode(encodeHTMLCharacterEntities(validUtf8(text)));
}

// "host:port" of an absolute http(s) URL, the IPv6 host in brackets and the
// scheme's port when the URL names none; empty for anything else.
std::string reachabilityHostOf(const std::string& endpoint) {
    const auto url = Url::parse(endpoint);
    if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty()) return {};
    const int port = url->port > 0 ? url->port : (url->scheme == "https" ? 443 : 80);
    const bool isIPv6 = url->host.find(':') != std::string::npos;
    return (isIPv6 ? "[" + url->host + "]" : url->host) + ":" + std::to_string(port);
}

std::optional<std::string> sessionUsername() {
    VLUserStateManager* manager = VLUserStateManager::sharedInstanceIfCreated();
    if (!manager) return std::nullopt;
    return manager->username();
}

Error feedbackError(int code, const char* message) {
    return Error{kFeedbackErrorDomain, code, message};
}

}  // namespace

std::string appVersionNumberDisplayString() {
    return fmt::format("Version {} ({})", Bundle::shortVersion(), Bundle::buildVersion());
}

TolvaFeedback& TolvaFeedback::sharedInstance() {
    // Never destroyed: notes may still be in flight at exit.
    static TolvaFeedback* feedback = [] {
        Options options;
        options.feedbackURL = Config::shared().string("feedback_url");
        options.apiKey = Config::shared().string("feedback_api_key");
        return new TolvaFeedback(std::move(options));
    }();
    return *feedback;
}

TolvaFeedback::TolvaFeedback(Options options)
    : options_(std::move(options)), feedbackHost_(reachabilityHostOf(options_.feedbackURL)) {}

void TolvaFeedback::postFeedbackWithContent(const std::string& content, const std::string& email,
                                            Callback callback) {
    VLOG_VERBOSE("Posting user feedback...");
    if (feedbackHost_.empty()) {
        VLOG_ERROR("No feedback service configured (\"feedback_url\" {}); the note is not sent",
                   options_.feedbackURL.empty() ? "is empty" : "is not an http(s) URL");
        Dispatch::main([callback = std::move(callback)] {
            if (callback) callback(false, feedbackError(0, kFeedbackTryAgainMessage));
        });
        return;
    }

    const std::optional<std::string> username =
        options_.username ? options_.username() : sessionUsername();
    HttpRequest request;
    request.method = "POST";
    request.url = options_.feedbackURL;
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body =
        fmt::format("api_key={}&name={}&email={}&message={}&platform=ipad&version={}",
                    formValue(options_.apiKey),
                    escapedFormValue(username.value_or(kMissingValueText)), formValue(email),
                    escapedFormValue(content), escapedFormValue(appVersionNumberDisplayString()));
    const double timeout = options_.timeoutSeconds > 0 ? options_.timeoutSeconds : kTimeoutSeconds;
    request.timeoutSeconds = timeout;
    // The bounds of every remote call; a note's reply must also have come in
    // full within its own time-out (the idle time-out alone lets a service
    // that trickles hold it).
    applyRemoteCallBounds(request);
    request.deadlineSeconds = std::min(request.deadlineSeconds, timeout);
    // The cookie store stays out: the service gets none of the session's cookies.
    request.handleCookies = false;

    HttpClient& client = options_.httpClient ? *options_.httpClient : HttpClient::shared();
    ReachabilityService* reachability =
        options_.reachability ? options_.reachability : &ReachabilityService::system();
    client.start(
        std::move(request), [reachability, host = feedbackHost_, callback = std::move(callback)](
                                const HttpResponse& response, const std::optional<Error>& error) {
            const long status = response.status;
            if (!error && status >= 200 && status <= 299) {
                if (status == 200) {
                    if (callback) callback(true, std::nullopt);
                    return;
                }
                VLOG_WARN_RAW("[{}] Feedback failed with status code [{}]", kOperation, status);
                if (callback)
                    callback(false,
                             feedbackError(static_cast<int>(status), kFeedbackTryAgainMessage));
                return;
            }
            reachability->canReach(host, [callback, status](bool reachable) {
                const char* message =
                    reachable ? kFeedbackTryAgainMessage : kFeedbackNoConnectionMessage;
                VLOG_WARN_RAW("[{}] {} [status code:{}]", kOperation, message, status);
                if (callback) callback(false, feedbackError(0, message));
            });
        });
}

}  // namespace tolva
