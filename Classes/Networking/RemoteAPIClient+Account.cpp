// The account operations of RemoteAPIClient: login, re-authentication of a
// stored session, logout and password change. Thin flows over the request
// verbs; the session state they move is the one of the client's session
// (setSession), and none moves while no session is set. Every callback runs
// on the main queue, the reachability tests' answers included. The client
// must outlive the completions of its account operations (the shared client
// lives for the whole run).
#include <string_view>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Platform/CookieStore.h"
#include "Platform/Logging.h"

namespace tolva {

namespace {

constexpr const char* kNoInternetMessage = "Please check your internet connection.";

// Both forms are read raw: "Accept" is exactly "*/*".
HttpHeaders formHeaders() {
    return {{"Accept", "*/*"}, {"Content-Type", "application/x-www-form-urlencoded"}};
}

// The status answer: a 200 whose body is a JSON object. Anything else that
// arrives as a success (another 2xx, an empty body, a list, a bare value)
// says nothing about the session.
bool isStatusAnswer(const RemoteOperation& operation, const ResponseObject& reply) {
    return operation.statusCode() == 200 && reply.kind == ResponseObject::Kind::kJson &&
           reply.json.is_object();
}

// A status answer's session is live when its "session" entry is present and
// is not the text "false".
bool sessionIsGone(const ResponseObject& statusAnswer) {
    const auto entry = statusAnswer.json.find("session");
    if (entry == statusAnswer.json.end()) return true;
    return entry->is_string() && entry->get<std::string>() == "false";
}

// What ends a session for good, as opposed to a remote that stumbles: the
// server refused it (401), took it over (410), or sent the login page.
bool saysSessionEnded(const RemoteOperation& operation) {
    const long status = operation.statusCode();
    return status == 401 || status == 410 || RemoteAPIClient::endedOnLoginPage(operation);
}

std::function<void(RemoteSession&)> moveTo(int state) {
    return [state](RemoteSession& session) { session.setState(state); };
}

}  // namespace

void RemoteAPIClient::loginWithUsername(const std::string& username, const std::string& password,
                                        AccountSuccess success, AccountFailure failure) {
    VLOG_TRACE();
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string body =
        fmt::format("username={}&password={}", urlencode(username), urlencode(password));
    const std::string loginURL = remoteOrigin() + "/login/";
    post(
        loginURL, body, formHeaders(),
        [hooks = hooks_, where, loginURL, username, password, success, failure](
            RemoteOperation& operation, const ResponseObject&) {
            if (operation.responseURL().starts_with(loginURL)) {
                VLOG_WARN_RAW("{} Log in failure (Invalid username/password)", where);
                if (failure) failure(kInvalidCredentialsMessage);
                return;
            }
            VLOG_VERBOSE_RAW("{} Log in success", where);
            hooks->withSession([&](RemoteSession& session) {
                session.setUsername(username);
                session.setPassword(password);
                session.setState(kUserStateLoggedOn);
            });
            if (success) success();
        },
        [this, where, failure](RemoteOperation&, const Error& error) {
            if (!isProbeHostReachable()) {
                VLOG_WARN_RAW("{} Log in failure (no internet connection)", where);
                if (failure) failure(kNoInternetMessage);
                return;
            }
            VLOG_WARN_RAW("{} Log in failure [{}]", where, error.toString());
            if (failure) failure(error.message);
        });
}

void RemoteAPIClient::reauthenticateUser() {
    VLOG_TRACE();
    const std::string where = logging::prefix(__FILE__, __func__);
    get(
        remoteOrigin() + "/api/status/", false, false, {},
        [hooks = hooks_, where](RemoteOperation& operation, const ResponseObject& reply) {
            const long status = operation.statusCode();
            if (endedOnLoginPage(operation) ||
                (isStatusAnswer(operation, reply) && sessionIsGone(reply))) {
                VLOG_WARN_RAW("{} Reauth failure [{}]", where, status);
                hooks->withSession(moveTo(kUserStateLoggedOff));
                return;
            }
            if (!isStatusAnswer(operation, reply)) {
                VLOG_WARN_RAW("{} Reauth failure [{}]: not a status answer, the session is kept",
                              where, status);
                hooks->withSession([](RemoteSession& session) { session.sessionUnconfirmed(); });
                return;
            }
            VLOG_VERBOSE_RAW("{} Reauth sucessfull", where);
            hooks->withSession([](RemoteSession& session) { session.sessionConfirmed(); });
        },
        [this, hooks = hooks_, where](RemoteOperation& operation, const Error& error) {
            if (saysSessionEnded(operation)) {
                VLOG_WARN_RAW("{} Reauth failure [{}]", where, operation.statusCode());
                hooks->logOff();
                return;
            }
            // Anything else leaves the session as it is without network:
            // the clinician keeps the offline data while the remote recovers.
            canReachSecondProbeHost([hooks, where, error](bool reachable) {
                if (!reachable) {
                    VLOG_WARN_RAW("{} Re-auth failure (no internet connection)", where);
                } else {
                    VLOG_WARN_RAW("{} Reauth failure [{}], the session is kept", where,
                                  error.toString());
                }
                hooks->withSession([](RemoteSession& session) { session.sessionUnconfirmed(); });
            });
        });
}

void RemoteAPIClient::logoutWithSuccess(AccountSuccess success, AccountFailure failure) {
    VLOG_TRACE();
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string logoutURL = remoteOrigin() + "/api/logout/";
    // The local log-off empties the cookie store at once; the server learns
    // which session ends from the cookies taken before. (Should the store
    // still hold cookies when the request goes out, it sends its own.)
    HttpHeaders headers;
    if (std::string cookie = cookieStore().cookieHeaderForURL(logoutURL); !cookie.empty()) {
        headers.emplace_back("Cookie", std::move(cookie));
    }
    hooks_->withSession(moveTo(kUserStateLoggedOff));
    post(
        logoutURL, std::nullopt, headers,
        [where, success](RemoteOperation&, const ResponseObject&) {
            VLOG_VERBOSE_RAW("{} Log out success", where);
            if (success) success();
        },
        [this, where, failure](RemoteOperation&, const Error& error) {
            canReachSecondProbeHost([where, failure, error](bool reachable) {
                if (!reachable) {
                    VLOG_WARN_RAW("{} Log out failure (no internet connection)", where);
                    if (failure) failure(kNoInternetMessage);
                    return;
                }
                VLOG_WARN_RAW("{} Log out failure [{}]", where, error.toString());
                if (failure) failure(error.message);
            });
        });
}

void RemoteAPIClient::passwordResetWithURL(const std::string& url, const std::string& password1,
                                           const std::string& password2, AccountSuccess success,
                                           PasswordResetFailure failure) {
    VLOG_TRACE();
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string body =
        fmt::format("password={}&confirmpassword={}", urlencode(password1), urlencode(password2));
    post(
        url, body, formHeaders(),
        [where, success](RemoteOperation&, const ResponseObject&) {
            VLOG_VERBOSE_RAW("{} Password reset success", where);
            if (success) success();
        },
        [this, where, failure](RemoteOperation& operation, const Error& error) {
            if (!isProbeHostReachable()) {
                VLOG_WARN_RAW("{} Password reset failure (no internet connection)", where);
                if (failure) failure(kNoInternetMessage);
                return;
            }
            VLOG_WARN_RAW("{} Password reset failure [{}]", where, error.toString());
            std::optional<std::string> message;
            if (const auto& text = operation.responseText()) {
                const std::optional<Json> reply = objectFromJSONString(*text);
                if (reply && reply->is_object()) {
                    const auto entry = reply->find("error");
                    if (entry != reply->end() && !entry->is_null()) {
                        message = entry->is_string() ? entry->get<std::string>()
                                                     : JSONStringRepresentation(*entry);
                    }
                }
            }
            if (failure) failure(message);
        });
}

}  // namespace tolva
