// The client-action commands: how the web application drives the shell
// through POST "/api/client/action/<command>".
//
// Threads: the commands run on the server's handler thread, which waits on
// the request's latch until the one reply is filled. "executecode" runs its
// script on the main queue and replies from the script's completion there;
// an exception reported by "logmessage" replies from the last upload's
// completion, also on the main queue. Those completions hold the latch (which
// keeps the request and response alive) and the services they call, never
// the server: after shutdown() they write into a reply that is not sent.
//
// Replies are texts in the single-quote object style that the web
// application reads, with nothing in them quoted or escaped.
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "Classes/Helpers/JSONHelpers.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Classes/Networking/TolvaServer.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/Json.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Text.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

// The user part of a report's address when no user name is known, as in the
// uploads' keys.
constexpr const char* kUnknownUser = "Unknown";

void reply(LocalResponse& response, int status, std::string body) {
    response.setStatus(status);
    response.setBody(std::move(body));
}

void replyError(LocalResponse& response, int status, const std::string& description) {
    reply(response, status, "{'error':'" + description + "'}");
}

// The text form of a value put into a reply or a log line: a text as it is,
// nothing for null, compact JSON for anything else.
std::string textForm(const Json& value) {
    if (value.is_null()) return {};
    return JSONStringRepresentation(value).value_or(std::string());
}

std::string descriptionOf(const Error& error) {
    return error.message.empty() ? error.toString() : error.message;
}

// A text's truth as the page means it: after white space, an optional sign
// and leading zeros, a first character of "Y", "T" (either case) or a digit
// 1 to 9.
bool textIsTrue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i == text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// JSON true, a non-zero number or a true text; anything else (missing, null,
// a list, an object) is false.
bool readBoolean(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number_integer() || it->is_number_unsigned()) return it->get<long long>() != 0;
    if (it->is_number_float()) return it->get<double>() != 0;
    if (it->is_string()) return textIsTrue(it->get<std::string>());
    return false;
}

// Reads a command's body: an object, or none with the reply filled (500 with
// the reader's message when it is not JSON, an empty body included; 400 when
// it is JSON but not an object).
std::optional<Json> readBody(const LocalRequest& request, LocalResponse& response) {
    std::string error;
    Json body = parseJson(request.body, &error);
    if (body.is_discarded()) {
        replyError(response, 500, error);
        return std::nullopt;
    }
    if (!body.is_object()) {
        replyError(response, 400, "The body must be a JSON object");
        return std::nullopt;
    }
    return body;
}

void showActionBar(const LocalRequest& request, LocalResponse& response) {
    auto body = readBody(request, response);
    if (!body) return;
    auto html = body->find("html");
    // Null, another kind than a text and the empty text are no usable HTML.
    if (html == body->end() || !html->is_string() || html->get<std::string>().empty()) {
        replyError(response, 400, "Missing required html object");
        return;
    }
    NotificationCenter::defaultCenter().post("ShowActionBar",
                                             Json{{"html", html->get<std::string>()}});
    reply(response, 200, "{}");
}

void hideActionBar(LocalResponse& response) {
    NotificationCenter::defaultCenter().post("HideActionBar");
    reply(response, 200, "{}");
}

constexpr const char* kNoPageMessage = "No page to run the script in";
constexpr const char* kScriptTimeoutMessage = "The script did not finish in time";
// How long a script may run before the page is answered 503, when the
// configuration ("script_timeout_ms") does not say or names no time.
constexpr int kDefaultScriptTimeoutMs = 30000;

int scriptTimeoutMs() {
    const int configured = Config::shared().integer("script_timeout_ms", kDefaultScriptTimeoutMs);
    return configured > 0 ? configured : kDefaultScriptTimeoutMs;
}

// The one reply of a script. Filled by the script's completion, or with 503
// by timeOut() when the script has not finished by its deadline (a page
// script that never ends would otherwise hold the whole server); whichever
// comes second does nothing. A completion that the delegate drops without
// calling it (its web view went away) leaves the page answered 503 at once.
class ScriptReply {
  public:
    ScriptReply(std::shared_ptr<RequestLatch> latch, LocalResponse& response,
                std::shared_ptr<AlertPresenter> alerts)
        : latch_(std::move(latch)), response_(response), alerts_(std::move(alerts)) {}
    ~ScriptReply() {
        if (answered_) return;
        VLOG_ERROR_RAW("The script's completion was dropped without a result");
        replyError(response_, 503, kNoPageMessage);
        latch_->leave();
    }
    ScriptReply(const ScriptReply&) = delete;
    ScriptReply& operator=(const ScriptReply&) = delete;

    // Main queue.
    void complete(const Json& result, const std::optional<Error>& error) {
        if (timedOut_) {
            VLOG_WARN_RAW("A script finished after its time was up; its result is dropped");
            return;
        }
        if (answered_) {
            VLOG_ERROR_RAW("A script completed more than once; the later result is dropped");
            return;
        }
        answered_ = true;
        if (error) {
            // A page can throw megabytes: the alert and the reply carry a
            // readable start of it.
            const std::string description = boundedShownText(descriptionOf(*error));
            Alert alert;
            alert.title = "Action Bar Error";
            alert.message = description;
            alert.buttons = {"OK"};
            alerts_->present(alert, nullptr);
            replyError(response_, 200, description);
        } else {
            reply(response_, 200, "{'result':'" + textForm(result) + "'}");
        }
        latch_->leave();
    }

    // Main queue. Answers 503 unless the script has already been answered.
    void timeOut() {
        if (answered_) return;
        answered_ = true;
        timedOut_ = true;
        VLOG_ERROR_RAW("The script did not finish in time; the page is answered 503");
        replyError(response_, 503, kScriptTimeoutMessage);
        latch_->leave();
    }

  private:
    const std::shared_ptr<RequestLatch> latch_;
    LocalResponse& response_;  // kept alive by latch_
    const std::shared_ptr<AlertPresenter> alerts_;
    bool answered_ = false;  // main queue only
    bool timedOut_ = false;  // main queue only
};

// Runs the script on the main queue; the reply comes from there. Releases
// `latch` exactly once (at once on a failure found here).
void executeCode(const LocalRequest& request, LocalResponse& response,
                 const std::shared_ptr<RequestLatch>& latch,
                 std::weak_ptr<TolvaServerDelegate> delegate,
                 std::shared_ptr<AlertPresenter> alerts) {
    auto body = readBody(request, response);
    if (!body) {
        latch->leave();
        return;
    }
    auto code = body->find("code");
    if (code == body->end()) {
        replyError(response, 400, "Missing required code object");
        latch->leave();
        return;
    }
    if (!code->is_string()) {
        replyError(response, 400, "The code entry must be a text");
        latch->leave();
        return;
    }
    auto target = body->find("target");
    const bool inActionBar =
        target != body->end() && target->is_string() && target->get<std::string>() == "actionbar";
    if (delegate.expired()) {
        VLOG_ERROR_RAW("No page to run the script in: the server has no delegate");
        replyError(response, 503, kNoPageMessage);
        latch->leave();
        return;
    }
    auto pending = std::make_shared<ScriptReply>(latch, response, std::move(alerts));
    // The deadline holds the reply weakly: once the script has been answered
    // (or its completion dropped) it has nothing to do.
    Dispatch::mainAfter(scriptTimeoutMs() / 1000.0, [weak = std::weak_ptr<ScriptReply>(pending)] {
        if (auto reply = weak.lock()) reply->timeOut();
    });
    Dispatch::main([delegate = std::move(delegate), pending = std::move(pending),
                    script = code->get<std::string>(), inActionBar]() mutable {
        auto shell = delegate.lock();
        if (!shell) {
            // Went away since the command looked: the pending reply answers
            // 503 as it goes.
            return;
        }
        auto completion = [pending = std::move(pending)](Json result, std::optional<Error> error) {
            pending->complete(result, error);
        };
        if (inActionBar) {
            shell->executeActionBarJavascript(script, std::move(completion));
        } else {
            shell->executeWebViewJavascript(script, std::move(completion));
        }
    });
}

// Logs the page's message; an exception is also reported to support (a
// feedback note, the log files, the store), each step started when the one
// before it has ended, whatever its outcome; `latch` is released when the
// store's upload has reported, leaving the reply at 200 with no body.
void logMessage(const LocalRequest& request, LocalResponse& response,
                const std::shared_ptr<RequestLatch>& latch, const char* function,
                TolvaFeedback& feedback, TolvaLogFileManager& uploader,
                const std::optional<std::string>& username) {
    auto body = readBody(request, response);
    if (!body) {
        latch->leave();
        return;
    }
    auto entry = body->find("message");
    const std::string message = entry == body->end() ? std::string() : textForm(*entry);
    const std::string prefix = logging::prefix(__FILE__, function);
    if (!readBoolean(*body, "exception")) {
        VLOG_ERROR_RAW("{}[JAVASCRIPT] Javascript message: [{}]", prefix, message);
        reply(response, 200, "{'success':'logged message'}");
        latch->leave();
        return;
    }
    VLOG_ERROR_RAW("{}[JAVASCRIPT] Javascript exception: [{}]", prefix, message);
    const std::string user = username && !username->empty() ? *username : kUnknownUser;
    const std::string email = user + "@" + Config::shared().string("support_mail_domain");
    TolvaLogFileManager* uploads = &uploader;
    feedback.postFeedbackWithContent(
        "Exception!! " + message, email, [latch, uploads](bool, const std::optional<Error>&) {
            uploads->uploadLogFiles([latch, uploads](bool, std::optional<Error>) {
                uploads->uploadDatabaseWithCallBack(
                    [latch](bool, std::optional<Error>) { latch->leave(); });
            });
        });
}

}  // namespace

void TolvaServer::clientActionCommand(const LocalRequest& request, LocalResponse& response) {
    std::weak_ptr<TolvaServerDelegate> delegate;
    {
        std::lock_guard lock(stateMutex_);
        delegate = delegate_;
    }
    Services services = this->services();

    auto latch = RequestLatch::create();
    latch->enter();
    const std::string command = request.url.lastPathComponent();
    if (command == "showactionbar") {
        showActionBar(request, response);
        latch->leave();
    } else if (command == "hideactionbar") {
        hideActionBar(response);
        latch->leave();
    } else if (command == "executecode") {
        executeCode(request, response, latch, std::move(delegate),
                    std::move(services.alertPresenter));
    } else if (command == "logmessage") {
        logMessage(request, response, latch, __func__,
                   services.feedback ? *services.feedback : TolvaFeedback::sharedInstance(),
                   services.logFileManager ? *services.logFileManager
                                           : TolvaLogFileManager::sharedInstance(),
                   services.username());
    } else {
        // Without a reply here the request would hold the server for ever.
        VLOG_WARN("Unknown client action [{}]", command);
        replyError(response, 404, "Unknown command");
        latch->leave();
    }
    latch->wait();
}

}  // namespace tolva
