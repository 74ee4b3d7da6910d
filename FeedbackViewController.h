#pragma once
// The feedback form, laid out in the bundle's "FeedbackViewController.ui":
// a comment, the user's e-mail address, the application's name and version,
// "Done" and "Submit".
//
// Submitting sends the comment to the feedback service. A comment of blanks
// only is not sent (the comment gets the focus); an address that is not a
// valid e-mail address is not sent either (an "Email Required" alert, the
// address field gets the focus). While the note is posted an activity cover
// with "Posting Feedback..." lies over the form. Once the service took it,
// the comment is cleared and its placeholder thanks the user for a few
// seconds; the log files go to support and the cover stays until that upload
// has ended (or the upload wait has passed). A note the service refused
// keeps the comment and the address and shows the service's message in a
// "Feedback Error" alert. The screen never closes itself: "Done" (or Escape
// anywhere in the form) calls `close`. Shown, it takes the focus into its
// comment.
//
// Threads: main thread only. The feedback client and the uploader report on
// the main queue; a report that comes after the screen was destroyed is
// dropped.
#include <functional>
#include <memory>

#include "Platform/UI/Screen.h"

namespace tolva {

class AlertPresenter;
class TolvaFeedback;
class TolvaLogFileManager;

class FeedbackViewController : public ui::Screen {
  public:
    struct Options {
        // Sends the notes; TolvaFeedback::sharedInstance() when null.
        TolvaFeedback* feedback = nullptr;
        // Uploads the log files after a sent note;
        // TolvaLogFileManager::sharedInstance() when null.
        TolvaLogFileManager* uploader = nullptr;
        // How long the thanks stay in the comment's placeholder.
        double thanksSeconds = 5;
        // The longest the activity cover waits for the log upload that
        // follows a sent note; then it goes, and a later end of that upload
        // is ignored.
        double uploadWaitSeconds = 120;
    };

    // Alerts of the screen go through `alerts` (logged when null). The
    // feedback client and the uploader must outlive the screen (the shared
    // ones always do).
    explicit FeedbackViewController(std::shared_ptr<AlertPresenter> alerts);
    FeedbackViewController(std::shared_ptr<AlertPresenter> alerts, Options options);
    ~FeedbackViewController() override;

    // The form's root, a GtkOverlay (the activity cover lies on it).
    GtkWidget* view() override;
    // A form sheet: the form keeps its size, centred over the dimmed page.
    Presentation presentation() const override { return Presentation::FormSheet; }
    // The comment (the "Done" button of a form that could not be loaded).
    GtkWidget* initialFocus() override;
    void viewWillAppear() override;

    // Set by the presenter before the screen is shown: closes it.
    std::function<void()> close;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
