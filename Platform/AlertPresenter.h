#pragma once
// Alerts for the user, behind a seam: the shell presents them on its window,
// the headless server writes them to the log.
#include <functional>
#include <string>
#include <vector>

namespace tolva {

struct Alert {
    std::string title;
    std::string message;
    // Button titles, in the order shown; each has the default style.
    std::vector<std::string> buttons{"OK"};
    // The button that Enter presses and that has the focus when the alert
    // opens: make it the harmless one where another answer destroys data.
    size_t defaultButton = 0;
};

class AlertPresenter {
  public:
    // Receives the index in Alert::buttons of the button that closed the alert.
    using Completion = std::function<void(size_t buttonIndex)>;

    virtual ~AlertPresenter() = default;

    // Presents the alert and returns at once; `completion`, when given, runs
    // once on the main queue when a button closes the alert. Call on the main
    // thread.
    virtual void present(const Alert& alert, Completion completion) = 0;
};

// For a program without screens: logs each alert at warning level and closes
// it with its first button on a later turn of the main queue, so that no flow
// waits for a user who cannot answer.
class LoggingAlertPresenter : public AlertPresenter {
  public:
    void present(const Alert& alert, Completion completion) override;
};

}  // namespace tolva
