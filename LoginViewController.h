#pragma once
// The log-in form, laid out in the bundle's "LoginViewController.ui": user
// name and password, the log-in button, the logo, a status line with a
// spinner while a login runs and an error line when one failed.
//
// Everything here runs on the main thread. The login's callbacks and the
// delayed hide of a temporary error come back on the main queue; they do
// nothing once the screen is gone. On a successful login the screen calls
// its `dismiss` (set by the presenter) as its last act: the presenter may
// destroy the screen from inside it.
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "Platform/UI/Screen.h"

namespace tolva {

class RemoteAPIClient;
class VLUserStateManager;

class LoginViewController : public ui::Screen {
  public:
    // The services the screen uses; each left empty means the program's own
    // shared instance. Every one given must outlive the screen.
    struct Services {
        VLUserStateManager* userState = nullptr;
        RemoteAPIClient* remoteClient = nullptr;
    };

    // How long a temporary error stays on screen.
    static constexpr double kTemporaryErrorSeconds = 30;
    // The fade-in of the first login screen of a run: a pause, then the fade.
    static constexpr double kFadeInDelaySeconds = 1.0;
    static constexpr double kFadeInSeconds = 0.5;
    static constexpr const char* kInvalidSettingsMessage =
        "Invalid settings. Please check connection settings.";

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

    // Tests shorten the temporary-error delay (kTemporaryErrorSeconds).
    void setTemporaryErrorSeconds(double seconds);
    // The fade-in happens once per run; tests start a new "run".
    static void resetFadeInForTesting();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
