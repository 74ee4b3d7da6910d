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
#include "Platform/Logging.h"

namespace tolva {

namespace {

constexpr const char* kNoInternetMessage = "Please check your internet connection.";

// Both forms are read raw: "Accept" is exactly "*/*".
HttpHeaders formHeaders() {
    return {{"Accept", "*/*"}, {"Content-Type", "application/x-www-form-urlencoded"}};
}

// A status reply's session is live when its "session" entry is present and
// is not the text "false". A reply that is not an object has no entry.
bool sessionIsGone(const ResponseObject& reply) {
    if (reply.kind != ResponseObject::Kind::kJson || !reply.json.is_object()) return true;
    const auto entry = reply.json.find("session");
    if (entry == reply.json.end()) return true;
    return entry->is_string() && entry->get<std::string>() == "false";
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
            if (operation.statusCode() != 200 || sessionIsGone(reply)) {
                VLOG_WARN_RAW("{} Reauth failure [{}]", where, operation.statusCode());
                hooks->withSession(moveTo(kUserStateLoggedOff));
                return;
            }
            VLOG_VERBOSE_RAW("{} Reauth sucessfull", where);
        },
        [this, hooks = hooks_, where](RemoteOperation&, const Error& error) {
            canReachSecondProbeHost([hooks, where, error](bool reachable) {
                if (!reachable) {
                    VLOG_WARN_RAW("{} Re-auth failure (no internet connection)", where);
                    hooks->withSession(moveTo(kUserStateDisconnected));
                    return;
                }
                VLOG_WARN_RAW("{} Reauth failure [{}]", where, error.toString());
                hooks->withSession(moveTo(kUserStateLoggedOff));
            });
        });
}

void RemoteAPIClient::logoutWithSuccess(AccountSuccess success, AccountFailure failure) {
    VLOG_TRACE();
    const std::string where = logging::prefix(__FILE__, __func__);
    hooks_->withSession(moveTo(kUserStateLoggedOff));
    post(
        remoteOrigin() + "/api/logout/", std::nullopt, {},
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
