/*
 * Logs the alert, then closes it with its first button on a later main-queue turn.
 */
#include "Platform/AlertPresenter.h"

#include "Platform/Dispatch.h"
#include "Platform/Logging.h"

namespace tolva {

void LoggingAlertPresenter::present(const Alert& alert, Completion completion) {
    VLOG_WARN("Alert \"{}\": {} [{}]", alert.title, alert.message, fmt::join(alert.buttons, ", "));
    if (!completion) return;
    // Posting keeps present returning before the completion runs.
    Dispatch::main([completion = std::move(completion)] { completion(0); });
}

}  // namespace tolva
