#include "LoginViewController.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "Classes/Model/MedicationTable.h"
#include "Classes/Model/VLSharedSettings.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Bundle.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/UI/ActivityOverlay.h"
#include "Platform/UI/Animation.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

constexpr const char* kWipeTitle = "Wipe Device";
constexpr const char* kWipeMessage =
    "Are you sure you want to wipe the device? Any unsynced data will be lost.";
constexpr size_t kWipeConfirmButton = 0;  // "OK"
constexpr size_t kWipeCancelButton = 1;   // "Cancel": Enter keeps the data

constexpr const char* kClearingText = "Clearing Device...";
constexpr const char* kSendingDBText = "Sending DB...";
constexpr const char* kSendingLogsText = "Sending Logs...";
constexpr const char* kGeneratingText = "Generating DB...";

// The fade-in belongs to the run, not to a screen: only the first login
// screen of a run fades its controls in.
bool gFadeInPrepared = false;
bool gFadeInAnimated = false;

// Text for a label from text of unknown origin (a server's or the
// platform's message): invalid UTF-8 is replaced, never handed to GTK.
std::string displayableText(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string result = valid;
    g_free(valid);
    return result;
}

int naturalSize(GtkWidget* widget, GtkOrientation orientation, int forSize = -1) {
    int minimum = 0;
    int natural = 0;
    gtk_widget_measure(widget, orientation, forSize, &minimum, &natural, nullptr, nullptr);
    return std::max(minimum, natural);
}

}  // namespace

struct LoginViewController::Impl {
    Services services;

    // Ours: the root view and everything under it.
    GtkWidget* rootView = nullptr;
    GtkWidget* backgroundView = nullptr;
    GtkWidget* logoBlock = nullptr;
    GtkWidget* formBlock = nullptr;
    GtkWidget* toolsRow = nullptr;
    // Outlets, owned through rootView.
    GtkWidget* loginButton = nullptr;
    GtkWidget* loginImage = nullptr;
    GtkWidget* usernameField = nullptr;
    GtkWidget* passwordField = nullptr;
    GtkWidget* errorLabel = nullptr;
    GtkWidget* statusLabel = nullptr;
    GtkWidget* statusActivity = nullptr;
    GtkWidget* resetDeviceButton = nullptr;
    GtkWidget* sendDBButton = nullptr;
    GtkWidget* sendLogsButton = nullptr;
    GtkWidget* generateDBButton = nullptr;

    // The cover over the root view while a tool runs.
    std::unique_ptr<ui::ActivityOverlay> overlay;
    // The running tool (0: none). Each tool gets a new number, so that the
    // end of one that was given up on cannot end a later one.
    unsigned runningTool = 0;
    unsigned lastTool = 0;
    double uploadWaitSeconds = kUploadWaitSeconds;
    std::unique_ptr<Timer> uploadWaitTimer;
    // When the running tool's cover came up, and the wait that keeps a
    // quick tool's cover up long enough to be seen.
    gint64 toolStartedAt = 0;
    std::unique_ptr<Timer> coverTimer;

    // Where the logo goes: its distance from the root view's left and top
    // edges. Set for the view size seen last.
    double logoLeading = 0;
    double logoTop = 0;
    int laidOutWidth = 0;
    int laidOutHeight = 0;
    // Set by viewWillAppear: the next layout centres the logo on its own.
    bool centreLogoAlone = false;
    bool placingBlock = false;

    // A field that asked for the focus before the view was in a window.
    GtkWidget* pendingFocus = nullptr;

    double temporaryErrorSeconds = kTemporaryErrorSeconds;

    // The running fade (it stops when the screen goes).
    std::unique_ptr<ui::Animation> fade;

    // Delayed work and login callbacks hold a weak reference to this: once
    // the screen is gone they do nothing.
    std::shared_ptr<int> lifetime = std::make_shared<int>(0);

    VLUserStateManager& userState() {
        return services.userState ? *services.userState : VLUserStateManager::sharedInstance();
    }
    RemoteAPIClient& remoteClient() {
        return services.remoteClient ? *services.remoteClient : RemoteAPIClient::sharedInstance();
    }
    TolvaLogFileManager& uploader() {
        return services.uploader ? *services.uploader : TolvaLogFileManager::sharedInstance();
    }

    // Covers the screen with `text` and makes the form and the tools
    // insensitive (the cover only stops the pointer, and the form is not the
    // overlay's main child). Returns the tool's number, or 0 when another
    // tool is still running: then nothing changes.
    unsigned startTool(const char* text);
    // Ends tool `tool`, when it is the running one: the cover goes and the
    // form is usable again.
    void endTool(unsigned tool);
    // Ends tool `tool`, but not before its cover has been up for `seconds`.
    void endToolShownAtLeast(unsigned tool, double seconds);
    // Ends tool `tool` once the upload wait has passed.
    void waitForUpload(unsigned tool);

    // The five controls that fade in, in the order they are made transparent.
    std::array<GtkWidget*, 5> fadingControls() const {
        return {statusActivity, statusLabel, usernameField, passwordField, loginButton};
    }

    void focusField(GtkWidget* field) {
        if (gtk_widget_get_root(field) && gtk_widget_grab_focus(field)) {
            pendingFocus = nullptr;
        } else {
            pendingFocus = field;
        }
    }

    // Text into an entry; a stored text that is not UTF-8 leaves it empty.
    static void setFieldText(GtkWidget* field, const std::string& text) {
        if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
            VLOG_WARN("Stored text is not UTF-8, the field stays empty");
            gtk_editable_set_text(GTK_EDITABLE(field), "");
            return;
        }
        gtk_editable_set_text(GTK_EDITABLE(field), text.c_str());
    }

    void prepareToAnimateLogoIntoPlace() {
        for (GtkWidget* control : fadingControls()) gtk_widget_set_opacity(control, 0);
    }
    void prepareFadeInOncePerRun() {
        if (gFadeInPrepared) return;
        gFadeInPrepared = true;
        prepareToAnimateLogoIntoPlace();
    }
    void animateLogoIntoPlace();
    void startFade();

    // Builds the view from the .ui file, or from the built-in form when
    // `uiFile` is empty. False, with nothing kept, when the file cannot be
    // read or lacks an outlet of the right kind.
    bool loadView(const std::string& uiFile);

    void centreLogo(int width, int height);
    void computeLogoPlacement(double width, double height);
    gboolean placeLogoBlock(GdkRectangle* allocation);

    static gboolean logoBlockPosition(GtkOverlay* overlay, GtkWidget* child,
                                      GdkRectangle* allocation, gpointer data);
    static void rootViewMapped(GtkWidget* widget, gpointer data);
};

void LoginViewController::Impl::animateLogoIntoPlace() {
    // A pause that changes nothing, then the fade.
    std::weak_ptr<int> alive = lifetime;
    Dispatch::mainAfter(kFadeInDelaySeconds, [this, alive] {
        if (alive.expired()) return;
        startFade();
    });
}

void LoginViewController::Impl::startFade() {
    const auto controls = fadingControls();
    std::array<double, 5> from{};
    for (size_t i = 0; i < controls.size(); ++i) from[i] = gtk_widget_get_opacity(controls[i]);
    fade = std::make_unique<ui::Animation>(
        kFadeInSeconds,
        [controls, from](double fraction) {
            for (size_t i = 0; i < controls.size(); ++i) {
                gtk_widget_set_opacity(controls[i], from[i] + (1.0 - from[i]) * fraction);
            }
        },
        nullptr);
}

namespace {

// The form without the bundle's layout: every outlet, nothing more.
constexpr const char* kBuiltInForm = R"(<interface>
  <object class="GtkOverlay" id="rootView">
    <child><object class="GtkBox" id="backgroundView"/></child>
    <child type="overlay">
      <object class="GtkBox" id="logoBlock">
        <property name="orientation">vertical</property>
        <property name="spacing">12</property>
        <child>
          <object class="GtkBox" id="formBlock">
            <property name="orientation">vertical</property>
            <property name="spacing">12</property>
            <child><object class="GtkFixed"><property name="halign">center</property>
              <child><object class="GtkPicture" id="loginImage"/></child></object></child>
            <child><object class="GtkEntry" id="usernameField">
              <property name="width-request">320</property></object></child>
            <child><object class="GtkEntry" id="passwordField">
              <property name="visibility">false</property></object></child>
            <child><object class="GtkButton" id="loginButton">
              <property name="label">Log In</property></object></child>
          </object>
        </child>
        <child><object class="GtkSpinner" id="statusActivity">
          <property name="visible">false</property>
          <property name="spinning">true</property></object></child>
        <child><object class="GtkLabel" id="statusLabel">
          <property name="visible">false</property>
          <property name="label">Logging in...</property></object></child>
        <child><object class="GtkLabel" id="errorLabel">
          <property name="visible">false</property>
          <property name="wrap">true</property></object></child>
      </object>
    </child>
    <child type="overlay">
        <object class="GtkBox" id="toolsRow">
          <property name="halign">center</property>
          <property name="valign">end</property>
          <child><object class="GtkButton" id="resetDeviceButton">
            <property name="label">Wipe Device</property></object></child>
          <child><object class="GtkButton" id="sendDBButton">
            <property name="label">Send DB</property></object></child>
          <child><object class="GtkButton" id="sendLogsButton">
            <property name="label">Send Logs</property></object></child>
          <child><object class="GtkButton" id="generateDBButton">
            <property name="label">Generate DB</property></object></child>
        </object>
    </child>
  </object>
</interface>)";

}  // namespace

bool LoginViewController::Impl::loadView(const std::string& uiFile) {
    GtkBuilder* builder = gtk_builder_new();
    GError* error = nullptr;
    const bool loaded = uiFile.empty()
                            ? gtk_builder_add_from_string(builder, kBuiltInForm, -1, &error)
                            : gtk_builder_add_from_file(builder, uiFile.c_str(), &error);
    if (!loaded) {
        VLOG_ERROR("Cannot load the login form: {}", error ? error->message : "unknown error");
        if (error) g_error_free(error);
        g_object_unref(builder);
        return false;
    }
    struct Outlet {
        const char* name;
        GType type;
        GtkWidget** widget;
    };
    const Outlet outlets[] = {
        {"rootView", GTK_TYPE_OVERLAY, &rootView},
        {"backgroundView", GTK_TYPE_WIDGET, &backgroundView},
        {"logoBlock", GTK_TYPE_WIDGET, &logoBlock},
        {"formBlock", GTK_TYPE_WIDGET, &formBlock},
        {"toolsRow", GTK_TYPE_WIDGET, &toolsRow},
        {"loginButton", GTK_TYPE_BUTTON, &loginButton},
        {"loginImage", GTK_TYPE_PICTURE, &loginImage},
        {"usernameField", GTK_TYPE_ENTRY, &usernameField},
        {"passwordField", GTK_TYPE_ENTRY, &passwordField},
        {"errorLabel", GTK_TYPE_LABEL, &errorLabel},
        {"statusLabel", GTK_TYPE_LABEL, &statusLabel},
        {"statusActivity", GTK_TYPE_WIDGET, &statusActivity},
        {"resetDeviceButton", GTK_TYPE_BUTTON, &resetDeviceButton},
        {"sendDBButton", GTK_TYPE_BUTTON, &sendDBButton},
        {"sendLogsButton", GTK_TYPE_BUTTON, &sendLogsButton},
        {"generateDBButton", GTK_TYPE_BUTTON, &generateDBButton},
    };
    for (const Outlet& outlet : outlets) {
        GObject* object = gtk_builder_get_object(builder, outlet.name);
        if (!object || !g_type_is_a(G_OBJECT_TYPE(object), outlet.type)) {
            VLOG_ERROR("The login form has no {} of type {}", outlet.name,
                       g_type_name(outlet.type));
            for (const Outlet& clear : outlets) *clear.widget = nullptr;
            g_object_unref(builder);
            return false;
        }
        *outlet.widget = GTK_WIDGET(object);
    }
    g_object_ref(rootView);
    g_object_unref(builder);
    return true;
}

void LoginViewController::Impl::centreLogo(int width, int height) {
    // The picture keeps its aspect: its height follows from its width.
    const int logoWidth = naturalSize(loginImage, GTK_ORIENTATION_HORIZONTAL);
    logoLeading = (width - logoWidth) / 2.0;
    logoTop = (height - naturalSize(loginImage, GTK_ORIENTATION_VERTICAL, logoWidth)) / 2.0;
}

void LoginViewController::Impl::computeLogoPlacement(double width, double height) {
    // The block runs from the logo's top edge to the button's bottom edge:
    // the logo opens the form block and the button closes it.
    const int blockWidth = naturalSize(logoBlock, GTK_ORIENTATION_HORIZONTAL);
    const double blockHeight = naturalSize(formBlock, GTK_ORIENTATION_VERTICAL, blockWidth);
    logoTop = (height - blockHeight) / 2;
    logoLeading = (width - naturalSize(loginImage, GTK_ORIENTATION_HORIZONTAL)) / 2.0;
}

// The overlay asks where the block goes at every layout of the root view.
// The first layout after viewWillAppear centres the logo on its own; a later
// change of the view's size centres the whole block for the new size. The
// block is kept inside the view as far as it fits.
gboolean LoginViewController::Impl::placeLogoBlock(GdkRectangle* allocation) {
    const int width = gtk_widget_get_width(backgroundView);
    const int height = gtk_widget_get_height(backgroundView);
    if (width <= 0 || height <= 0) return FALSE;
    placingBlock = true;
    if (centreLogoAlone) {
        centreLogoAlone = false;
        centreLogo(width, height);
    } else if (width != laidOutWidth || height != laidOutHeight) {
        computeLogoPlacement(width, height);
    }
    placingBlock = false;
    laidOutWidth = width;
    laidOutHeight = height;

    const int blockWidth = naturalSize(logoBlock, GTK_ORIENTATION_HORIZONTAL);
    const int blockHeight = naturalSize(logoBlock, GTK_ORIENTATION_VERTICAL, blockWidth);
    const int logoWidth = naturalSize(loginImage, GTK_ORIENTATION_HORIZONTAL);
    // The logo is centred in the block.
    const double x = logoLeading - (blockWidth - logoWidth) / 2.0;
    allocation->x =
        std::clamp(static_cast<int>(std::lround(x)), 0, std::max(0, width - blockWidth));
    allocation->y =
        std::clamp(static_cast<int>(std::lround(logoTop)), 0, std::max(0, height - blockHeight));
    allocation->width = blockWidth;
    allocation->height = blockHeight;
    return TRUE;
}

// ---------------------------------------------------------------- tools

unsigned LoginViewController::Impl::startTool(const char* text) {
    if (runningTool) {
        VLOG_VERBOSE("Another tool is still running; ignored");
        return 0;
    }
    runningTool = ++lastTool;
    if (runningTool == 0) runningTool = ++lastTool;  // 0 means none
    toolStartedAt = g_get_monotonic_time();
    overlay->show(text, true);
    gtk_widget_set_sensitive(logoBlock, FALSE);
    gtk_widget_set_sensitive(toolsRow, FALSE);
    return runningTool;
}

void LoginViewController::Impl::endTool(unsigned tool) {
    if (tool == 0 || tool != runningTool) return;
    runningTool = 0;
    uploadWaitTimer.reset();
    coverTimer.reset();
    overlay->hide(true);
    gtk_widget_set_sensitive(logoBlock, TRUE);
    gtk_widget_set_sensitive(toolsRow, TRUE);
}

void LoginViewController::Impl::endToolShownAtLeast(unsigned tool, double seconds) {
    const double shown = (g_get_monotonic_time() - toolStartedAt) / 1e6;
    if (tool != runningTool || shown >= seconds) {
        endTool(tool);
        return;
    }
    coverTimer = std::make_unique<Timer>(seconds - shown, false, [this, tool] { endTool(tool); });
}

void LoginViewController::Impl::waitForUpload(unsigned tool) {
    // An upload reports its end exactly once, normally; the wait bounds how
    // long one that never reports can keep the screen covered.
    uploadWaitTimer = std::make_unique<Timer>(uploadWaitSeconds, false, [this, tool] {
        VLOG_WARN("The upload has not ended after {} s; the screen is usable again",
                  uploadWaitSeconds);
        endTool(tool);
    });
}

// ---------------------------------------------------------------- signals

gboolean LoginViewController::Impl::logoBlockPosition(GtkOverlay*, GtkWidget* child,
                                                      GdkRectangle* allocation, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (child != impl->logoBlock) return FALSE;
    return impl->placeLogoBlock(allocation);
}

void LoginViewController::Impl::rootViewMapped(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->prepareFadeInOncePerRun();
    if (impl->pendingFocus) impl->focusField(impl->pendingFocus);
}

namespace {

void loginButtonClicked(GtkButton*, gpointer data) {
    static_cast<LoginViewController*>(data)->loginTapped();
}

// Enter in the user name moves to the password; Enter in the password logs in.
void usernameFieldActivated(GtkEntry*, gpointer data) {
    auto* screen = static_cast<LoginViewController*>(data);
    gtk_widget_grab_focus(screen->passwordField());
}

void passwordFieldActivated(GtkEntry*, gpointer data) {
    static_cast<LoginViewController*>(data)->loginTapped();
}

void resetDeviceButtonClicked(GtkButton*, gpointer data) {
    static_cast<LoginViewController*>(data)->resetDevice();
}
void sendDBButtonClicked(GtkButton*, gpointer data) {
    static_cast<LoginViewController*>(data)->sendDB();
}
void sendLogsButtonClicked(GtkButton*, gpointer data) {
    static_cast<LoginViewController*>(data)->sendLogs();
}
void generateDBButtonClicked(GtkButton*, gpointer data) {
    static_cast<LoginViewController*>(data)->generateDB();
}

}  // namespace

// ---------------------------------------------------------------- the screen

LoginViewController::LoginViewController() : LoginViewController(Services{}) {}

LoginViewController::LoginViewController(Services services) : impl_(std::make_unique<Impl>()) {
    impl_->services = services;
    Impl& impl = *impl_;

    const std::string uiFile = Bundle::pathForResource("LoginViewController.ui").string();
    if (!impl.loadView(uiFile)) {
        // A broken bundle still gives a plain form that logs in.
        VLOG_ERROR("Using the built-in form instead of {}", uiFile);
        impl.loadView(std::string());
    }

    const std::string logoFile = Bundle::pathForResource("images/logo.svg").string();
    gtk_picture_set_filename(GTK_PICTURE(impl.loginImage), logoFile.c_str());

    g_signal_connect(impl.rootView, "get-child-position", G_CALLBACK(&Impl::logoBlockPosition),
                     &impl);
    g_signal_connect(impl.rootView, "map", G_CALLBACK(&Impl::rootViewMapped), &impl);
    g_signal_connect(impl.loginButton, "clicked", G_CALLBACK(loginButtonClicked), this);
    g_signal_connect(impl.usernameField, "activate", G_CALLBACK(usernameFieldActivated), this);
    g_signal_connect(impl.passwordField, "activate", G_CALLBACK(passwordFieldActivated), this);
    g_signal_connect(impl.resetDeviceButton, "clicked", G_CALLBACK(resetDeviceButtonClicked), this);
    g_signal_connect(impl.sendDBButton, "clicked", G_CALLBACK(sendDBButtonClicked), this);
    g_signal_connect(impl.sendLogsButton, "clicked", G_CALLBACK(sendLogsButtonClicked), this);
    g_signal_connect(impl.generateDBButton, "clicked", G_CALLBACK(generateDBButtonClicked), this);
    impl.overlay = std::make_unique<ui::ActivityOverlay>(impl.rootView);
}

LoginViewController::~LoginViewController() {
    Impl& impl = *impl_;
    // The view may outlive the screen in its parent: nothing of it calls
    // back into the screen any more.
    impl.fade.reset();
    g_signal_handlers_disconnect_by_data(impl.rootView, &impl);
    g_signal_handlers_disconnect_by_data(impl.loginButton, this);
    g_signal_handlers_disconnect_by_data(impl.usernameField, this);
    g_signal_handlers_disconnect_by_data(impl.passwordField, this);
    for (GtkWidget* button :
         {impl.resetDeviceButton, impl.sendDBButton, impl.sendLogsButton, impl.generateDBButton}) {
        g_signal_handlers_disconnect_by_data(button, this);
    }
    impl.uploadWaitTimer.reset();
    impl.overlay.reset();
    g_object_unref(impl.rootView);
}

GtkWidget* LoginViewController::view() { return impl_->rootView; }

void LoginViewController::viewWillAppear() {
    VLOG_TRACE();
    Impl& impl = *impl_;
    impl.prepareFadeInOncePerRun();
    VLUserStateManager& userState = impl.userState();
    Impl::setFieldText(impl.usernameField, userState.username().value_or(""));
    Impl::setFieldText(impl.passwordField, userState.password());
    // The logo is centred on its own once the view's size is known.
    impl.centreLogoAlone = true;
    gtk_widget_queue_allocate(impl.rootView);
    checkForEmptyFields();
}

void LoginViewController::viewDidAppear() {
    VLOG_TRACE();
    if (gFadeInAnimated) return;
    gFadeInAnimated = true;
    impl_->animateLogoIntoPlace();
}

void LoginViewController::loginTapped() {
    VLOG_TRACE();
    if (checkForEmptyFields()) {
        VLOG_VERBOSE("Empty fields, cannot login yet.");
        return;
    }
    if (checkForEmptySettings()) {
        VLOG_VERBOSE("Empty settings, cannot login yet.");
        return;
    }
    showStatusLabel();
    const std::string where = logging::prefix(__FILE__, __func__);
    const std::string username = gtk_editable_get_text(GTK_EDITABLE(impl_->usernameField));
    const std::string password = gtk_editable_get_text(GTK_EDITABLE(impl_->passwordField));
    std::weak_ptr<int> alive = impl_->lifetime;
    impl_->remoteClient().loginWithUsername(
        username, password,
        [this, alive, where] {
            if (alive.expired()) return;
            VLOG_VERBOSE_RAW("{} Login successful...", where);
            hideStatusLabel();
            // Last: the presenter may destroy this screen from inside.
            if (auto close = dismiss) close(true);
        },
        [this, alive, where](const std::string& message) {
            if (alive.expired()) return;
            VLOG_VERBOSE_RAW("{} Login error [{}]", where, message);
            showErrorLabel(message);
            if (message == kInvalidCredentialsMessage) {
                gtk_editable_set_text(GTK_EDITABLE(impl_->passwordField), "");
            }
            impl_->focusField(impl_->passwordField);
        });
}

// ---------------------------------------------------------------- tools

void LoginViewController::resetDevice() {
    VLOG_VERBOSE("Wipe device tapped...");
    if (impl_->runningTool) {
        VLOG_VERBOSE("Another tool is still running; ignored");
        return;
    }
    const Alert alert{kWipeTitle, kWipeMessage, {"OK", "Cancel"}, kWipeCancelButton};
    if (!impl_->services.alerts) {
        // Nobody can answer: the alert goes to the log and nothing is wiped.
        VLOG_WARN("No one can confirm the wipe here; nothing is wiped");
        LoggingAlertPresenter().present(alert, nullptr);
        return;
    }
    const std::string where = logging::prefix(__FILE__, __func__);
    std::weak_ptr<int> alive = impl_->lifetime;
    impl_->services.alerts->present(alert, [this, alive, where](size_t button) {
        if (alive.expired() || button != kWipeConfirmButton) return;
        VLOG_VERBOSE_RAW("{} Wipping Device...", where);
        const unsigned tool = impl_->startTool(kClearingText);
        if (!tool) return;
        // Later, so that the cover is drawn before the wipe holds the main
        // thread.
        Dispatch::mainAfter(kWipeDelaySeconds, [this, alive, tool] {
            if (alive.expired()) return;
            impl_->userState().cleanAndResetupDB();
            // Done in a moment: the cover stays long enough to tell the
            // user that the wipe happened.
            impl_->endToolShownAtLeast(tool, kWipeCoverSeconds);
        });
    });
}

void LoginViewController::sendDB() {
    VLOG_VERBOSE("Send db tapped...");
    const unsigned tool = impl_->startTool(kSendingDBText);
    if (!tool) return;
    impl_->waitForUpload(tool);
    std::weak_ptr<int> alive = impl_->lifetime;
    impl_->uploader().uploadDatabaseWithCallBack([this, alive, tool](bool, std::optional<Error>) {
        if (alive.expired()) return;
        impl_->endTool(tool);
    });
}

void LoginViewController::sendLogs() {
    VLOG_VERBOSE("Send log files tapped...");
    const unsigned tool = impl_->startTool(kSendingLogsText);
    if (!tool) return;
    impl_->waitForUpload(tool);
    std::weak_ptr<int> alive = impl_->lifetime;
    impl_->uploader().uploadLogFiles([this, alive, tool](bool, std::optional<Error>) {
        if (alive.expired()) return;
        impl_->endTool(tool);
    });
}

void LoginViewController::generateDB() {
    VLOG_TRACE();
    const unsigned tool = impl_->startTool(kGeneratingText);
    if (!tool) return;
    std::weak_ptr<int> alive = impl_->lifetime;
    generateMedicationTable([this, alive, tool](bool, std::optional<Error>) {
        if (alive.expired()) return;
        impl_->endTool(tool);
    });
}

// ---------------------------------------------------------------- form

bool LoginViewController::checkForEmptyFields() {
    // Only zero length is empty: blanks are a user name or password.
    if (*gtk_editable_get_text(GTK_EDITABLE(impl_->usernameField)) == '\0') {
        impl_->focusField(impl_->usernameField);
        return true;
    }
    if (*gtk_editable_get_text(GTK_EDITABLE(impl_->passwordField)) == '\0') {
        impl_->focusField(impl_->passwordField);
        return true;
    }
    return false;
}

bool LoginViewController::checkForEmptySettings() {
    std::string domain = VLSharedSettings::serverDomain();
    std::erase(domain, ' ');
    if (!domain.empty()) return false;
    showTemporaryErrorLabel(kInvalidSettingsMessage);
    return true;
}

void LoginViewController::showStatusLabel() {
    hideErrorLabel();
    gtk_widget_set_visible(impl_->statusActivity, true);
    gtk_widget_set_visible(impl_->statusLabel, true);
}

void LoginViewController::hideStatusLabel() {
    gtk_widget_set_visible(impl_->statusActivity, false);
    gtk_widget_set_visible(impl_->statusLabel, false);
}

void LoginViewController::showErrorLabel(const std::string& text) {
    hideStatusLabel();
    gtk_label_set_text(GTK_LABEL(impl_->errorLabel), displayableText(text).c_str());
    gtk_widget_set_visible(impl_->errorLabel, true);
}

void LoginViewController::hideErrorLabel() { gtk_widget_set_visible(impl_->errorLabel, false); }

void LoginViewController::showTemporaryErrorLabel(const std::string& text) {
    VLOG_VERBOSE("{}", text);
    showErrorLabel(text);
    std::weak_ptr<int> alive = impl_->lifetime;
    Dispatch::mainAfter(impl_->temporaryErrorSeconds, [this, alive] {
        if (alive.expired()) return;
        hideErrorLabel();
    });
}

void LoginViewController::adjustLogoWithViewFrame(double width, double height) {
    impl_->computeLogoPlacement(width, height);
    impl_->laidOutWidth = static_cast<int>(width);
    impl_->laidOutHeight = static_cast<int>(height);
    if (!impl_->placingBlock) gtk_widget_queue_allocate(impl_->rootView);
}

GtkWidget* LoginViewController::loginButton() const { return impl_->loginButton; }
GtkWidget* LoginViewController::loginImage() const { return impl_->loginImage; }
GtkWidget* LoginViewController::usernameField() const { return impl_->usernameField; }
GtkWidget* LoginViewController::passwordField() const { return impl_->passwordField; }
GtkWidget* LoginViewController::errorLabel() const { return impl_->errorLabel; }
GtkWidget* LoginViewController::statusLabel() const { return impl_->statusLabel; }
GtkWidget* LoginViewController::statusActivity() const { return impl_->statusActivity; }
GtkWidget* LoginViewController::generateDBButton() const { return impl_->generateDBButton; }

void LoginViewController::setTemporaryErrorSeconds(double seconds) {
    impl_->temporaryErrorSeconds = seconds;
}

void LoginViewController::setUploadWaitSeconds(double seconds) {
    impl_->uploadWaitSeconds = seconds;
}

void LoginViewController::resetFadeInForTesting() {
    gFadeInPrepared = false;
    gFadeInAnimated = false;
}

}  // namespace tolva
