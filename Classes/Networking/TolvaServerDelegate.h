#pragma once
// What the offline data service asks of the shell: run scripts in its two
// web views. Implemented by the root screen.
#include <functional>
#include <optional>
#include <string>

#include "Platform/Error.h"
#include "Platform/Json.h"

namespace tolva {

class TolvaServerDelegate {
public:
    // result: the script's value (null when none); error: set when the
    // script failed. Called on the main queue.
    using ScriptCompletion = std::function<void(Json result, std::optional<Error> error)>;

    virtual ~TolvaServerDelegate() = default;
    // Runs a script in the action-bar web view.
    virtual void executeActionBarJavascript(const std::string& script,
                                            ScriptCompletion completionHandler) = 0;
    // Runs a script in the page web view.
    virtual void executeWebViewJavascript(const std::string& script,
                                          ScriptCompletion completionHandler) = 0;
};

}  // namespace tolva
