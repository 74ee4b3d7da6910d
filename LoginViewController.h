#pragma once
// The log-in form, laid out in the bundle's "LoginViewController.ui": user
// name and password, the log-in button, the logo, a status line with a
// spinner while a login runs and an error line when one failed.
//
// Under the form sits a row of support tools that work while nobody is
// logged on: wipe the device's cache (after a confirmation), send the
// database or the log files to support, and build the medication table from
// the bundle's list. Each lays an activity cover with its text over the
// screen while it works and takes it away when the work has ended, whatever
// the outcome; no tool shows a success or failure text, and none logs anybody
// on or off. While a tool runs the form and the tools are insensitive and a
// further tool is ignored. The tools sit at the bottom of the screen, apart
// from the form, so that the status and error lines never move them.
//
// Everything here runs on the main thread. The login's callbacks, the tools'
// completions and the delayed hide of a temporary error come back on the
// main queue; they do nothing once the screen is gone (a wipe confirmed but
// not yet started is then not made either). On a successful login the
// screen calls its `dismiss` (set by the presenter) as its last act: the
// presenter may destroy the screen from inside it.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "Platform/UI/Screen.h"

namespace tolva {

class AlertPresenter;
class RemoteAPIClient;
class TolvaLogFileManager;
class VLUserStateManager;

class LoginViewController : public ui::Screen {
  public:
    // The services the screen uses; each left empty (but `alerts`) means the
    // program's own shared instance. Every one given must outlive the screen.
    struct Services {
        VLUserStateManager* userState = nullptr;
        RemoteAPIClient* remoteClient = nullptr;
        // Sends the database and the log files.
        TolvaLogFileManager* uploader = nullptr;
        // Presents the wipe's confirmation. Left empty, the confirmation is
        // only logged and nothing is wiped: nobody could have confirmed it.
        std::shared_ptr<AlertPresenter> alerts = nullptr;
    };

    // How long a temporary error stays on screen.
    static constexpr double kTemporaryErrorSeconds = 30;
    // The fade-in of the first login screen of a run: a pause, then the fade.
    static constexpr double kFadeInDelaySeconds = 1.0;
    static constexpr double kFadeInSeconds = 0.5;
    static constexpr const char* kInvalidSettingsMessage =
        "Invalid settings. Please check connection settings.";
    // The longest the cover waits for an upload's end; then it goes and a
    // later end of that upload is ignored.
    static constexpr double kUploadWaitSeconds = 120;
    // The wipe starts this long after it was confirmed, so that the cover
    // is on screen before the wipe holds the main thread.
    static constexpr double kWipeDelaySeconds = 0.01;
    // The shortest time the wipe's cover is up: the wipe itself is over in
    // a moment, too soon for the user to see that it happened.
    static constexpr double kWipeCoverSeconds = 1.0;

    LoginViewController();
    explicit LoginViewController(Services services);
    ~LoginViewController() override;
    LoginViewController(const LoginViewController&) = delete;
    LoginViewController& operator=(const LoginViewController&) = delete;

    GtkWidget* view() override;
    // Fills the fields with the stored user name and password, centres the
    // logo and moves the focus to the first empty field.
    void viewWillAppear() override;
    // The first screen of a run fades its controls in.
    void viewDidAppear() override;

    // The login action (the button, and Enter in the password field): checks
    // the fields and the server setting, shows the status and asks the
    // remote client to log in with the texts as typed.
    void loginTapped();

    // The support tools, as their buttons call them.
    // Asks "Wipe Device"; its "OK" empties the cache and sets the store up
    // again (session state and user name are kept).
    void resetDevice();
    // Uploads a copy of the store.
    void sendDB();
    // Uploads the log files.
    void sendLogs();
    // Adds the bundle's medication list to the medication table.
    void generateDB();

    // True when the user name or the password is empty (zero length); the
    // focus then goes to the first empty one.
    bool checkForEmptyFields();
    // True when the server setting holds nothing but blanks; then shows
    // kInvalidSettingsMessage as a temporary error.
    bool checkForEmptySettings();

    void showStatusLabel();
    void hideStatusLabel();
    void showErrorLabel(const std::string& text);
    void hideErrorLabel();
    // Shows `text` and hides the error line again after the temporary-error
    // delay; each call schedules its own hide.
    void showTemporaryErrorLabel(const std::string& text);

    // Centres the block from the logo's top to the log-in button's bottom in
    // a view of the given size.
    void adjustLogoWithViewFrame(double width, double height);

    // The outlets.
    GtkWidget* loginButton() const;
    GtkWidget* loginImage() const;
    GtkWidget* usernameField() const;
    GtkWidget* passwordField() const;
    GtkWidget* errorLabel() const;
    GtkWidget* statusLabel() const;
    GtkWidget* statusActivity() const;
    GtkWidget* generateDBButton() const;

    // Tests shorten the temporary-error delay (kTemporaryErrorSeconds).
    void setTemporaryErrorSeconds(double seconds);
    // Tests shorten the upload wait (kUploadWaitSeconds).
    void setUploadWaitSeconds(double seconds);
    // The fade-in happens once per run; tests start a new "run".
    static void resetFadeInForTesting();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
