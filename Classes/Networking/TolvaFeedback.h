#pragma once
// Sends one feedback note to the outside feedback service: a form POST to its
// "/appygrams" endpoint with the service's API key, the user name, the
// reporter's e-mail address, the message and the application's version.
//
// The client is independent of RemoteAPIClient: it sends no cookies (the
// cookie store is left out of the request), no client-type header and no
// header but "Content-Type", and writes none of that client's traffic lines.
// It shares only the bounds of every remote call (applyRemoteCallBounds).
//
// Threads: postFeedbackWithContent() may be called from any thread (the main
// thread, the local server's request thread, a store worker); it only builds
// and starts the request. The HTTP client sends it on its network thread and
// completes on the main queue; a failed note's reachability test of the
// feedback host runs on the reachability service's worker and answers on the
// main queue, where the callback runs. Nothing blocks the main thread.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Error.h"

namespace tolva {

class HttpClient;
class ReachabilityService;

inline constexpr const char* kFeedbackErrorDomain = "Feedback";
inline constexpr const char* kFeedbackTryAgainMessage = "Feedback failed, please try again later.";
inline constexpr const char* kFeedbackNoConnectionMessage =
    "Feedback failed. Check your internet connection.";

// "Version <short version> (<build>)" of this build: the version the notes
// carry.
std::string appVersionNumberDisplayString();

class TolvaFeedback {
  public:
    // Success true with no error, or success false with an error of domain
    // kFeedbackErrorDomain whose message is the text to show the user.
    using Callback = std::function<void(bool success, const std::optional<Error>& error)>;

    static constexpr double kTimeoutSeconds = 10;

    struct Options {
        // The endpoint, "https://<feedback host>[:port]/…/appygrams". Empty or
        // not an absolute http(s) URL: every note fails without being sent.
        std::string feedbackURL;
        std::string apiKey;
        // Time-out of the request: the longest it may wait to connect or go
        // without receiving anything, and the longest the whole note may
        // take (or "remote_call_deadline_seconds" when that is shorter).
        double timeoutSeconds = kTimeoutSeconds;
        // The client that sends the notes; HttpClient::shared() when null.
        HttpClient* httpClient = nullptr;
        // Tests the feedback host after a failure; the system's when null.
        ReachabilityService* reachability = nullptr;
        // The current user name, none when no user is known. Called on the
        // posting thread. Default: the program's session manager's user name
        // when that manager exists (it is never created for a note).
        std::function<std::optional<std::string>()> username;
    };

    // The program's client: "feedback_url" and "feedback_api_key" of the
    // configuration, the shared HTTP client and the system's reachability.
    // Created once (thread-safe), never destroyed.
    static TolvaFeedback& sharedInstance();

    // The client, the reachability service and the callbacks' captures must
    // outlive every note in flight (the shared services always do).
    explicit TolvaFeedback(Options options);
    TolvaFeedback(const TolvaFeedback&) = delete;
    TolvaFeedback& operator=(const TolvaFeedback&) = delete;

    // Starts sending one note and returns at once; `callback` (may be empty)
    // runs exactly once, on the main queue:
    // - status 200: success;
    // - any other 2xx status: failure, code = the status, "Feedback failed,
    //   please try again later.";
    // - any other status, no response, the time-out or a reply body over
    //   "max_remote_reply_bytes" (the bounds of every remote call,
    //   applyRemoteCallBounds): the feedback host is tested; reachable gives
    //   "Feedback failed, please try again later.", unreachable "Feedback
    //   failed. Check your internet connection."; code 0;
    // - no usable endpoint configured: nothing is sent; code 0, "Feedback
    //   failed, please try again later." (logged as an error).
    // Callable from any thread.
    void postFeedbackWithContent(const std::string& content, const std::string& email,
                                 Callback callback);

  private:
    const Options options_;
    // "host[:port]" of the endpoint for the reachability test; empty when
    // the endpoint is not usable.
    const std::string feedbackHost_;
};

}  // namespace tolva
