#include "MainViewController.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "AppDelegate.h"
#include "Classes/Helpers/StringHelpers.h"
#include "Classes/Networking/RemoteAPIClient.h"
#include "Classes/Networking/TolvaFeedback.h"
#include "Classes/Networking/TolvaLogFileManager.h"
#include "FeedbackViewController.h"
#include "LoginViewController.h"
#include "Platform/AlertPresenter.h"
#include "Platform/Config.h"
#include "Platform/Dispatch.h"
#include "Platform/Logging.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UI/Animation.h"
#include "Platform/UI/ProgressCircle.h"
#include "Platform/UI/Style.h"
#include "Platform/UI/WebView.h"
#include "Platform/UI/WindowPresenter.h"
#include "Classes/Session/VLUserStateManager.h"

namespace tolva {

namespace {

constexpr const char* kUpdateProgressNotification = "UpdateProgressNotification";
constexpr const char* kHideProgressNotification = "HideProgressNotification";
constexpr const char* kErrorPostingDataNotification = "ErrorPostingData";
constexpr const char* kShowActionBarNotification = "ShowActionBar";
constexpr const char* kHideActionBarNotification = "HideActionBar";
constexpr const char* kPostUserFeedbackViewNotification = "PostUserFeedbackView";

constexpr const char* kSpinnerCSSClass = "tolva-progress-spinner";

// An entry of a notification as text: a text as it is, other values as JSON,
// nothing when missing.
std::string entryText(const Json& info, const char* key) {
    if (!info.is_object()) return {};
    auto it = info.find(key);
    if (it == info.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The entry "percent" as a 32-bit float; missing or not a number reads as 0.
float percentOf(const Json& info) {
    if (!info.is_object()) return 0;
    auto it = info.find("percent");
    if (it == info.end() || !it->is_number()) return 0;
    return static_cast<float>(it->get<double>());
}

// The action bar's holder: exactly as tall as its "height" (a web view asks
// for the height of its last page), as wide as it is given.
constexpr const char* kBarHeightKey = "tolva-bar-height";

int barHeightOf(GtkWidget* holder) {
    return GPOINTER_TO_INT(g_object_get_data(G_OBJECT(holder), kBarHeightKey));
}

void measureBar(GtkWidget* holder, GtkOrientation orientation, int forSize, int* minimum,
                int* natural, int* minimumBaseline, int* naturalBaseline) {
    *minimumBaseline = *naturalBaseline = -1;
    if (orientation == GTK_ORIENTATION_VERTICAL) {
        *minimum = *natural = barHeightOf(holder);
        return;
    }
    *minimum = *natural = 0;
    if (GtkWidget* child = gtk_widget_get_first_child(holder)) {
        gtk_widget_measure(child, orientation, forSize, minimum, natural, nullptr, nullptr);
    }
}

void allocateBar(GtkWidget* holder, int width, int height, int baseline) {
    if (GtkWidget* child = gtk_widget_get_first_child(holder)) {
        gtk_widget_allocate(child, width, height, baseline, nullptr);
    }
}

GtkWidget* makeBarHolder(GtkWidget* bar) {
    GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_layout_manager(holder, gtk_custom_layout_new(nullptr, measureBar, allocateBar));
    gtk_widget_set_overflow(holder, GTK_OVERFLOW_HIDDEN);
    gtk_box_append(GTK_BOX(holder), bar);
    return holder;
}

void setBarHeight(GtkWidget* holder, int height) {
    if (barHeightOf(holder) == height) return;
    g_object_set_data(G_OBJECT(holder), kBarHeightKey, GINT_TO_POINTER(height));
    gtk_widget_queue_resize(holder);
}

const char* processEndText(ui::WebView::ProcessEnd why) {
    switch (why) {
        case ui::WebView::ProcessEnd::Crashed:
            return "it crashed";
        case ui::WebView::ProcessEnd::ExceededMemoryLimit:
            return "it used more memory than allowed";
        case ui::WebView::ProcessEnd::EndedByShell:
            break;
    }
    return "the shell ended it";
}

// What the page says instead of the session's page while the local server
// does not listen: `problem` is a sentence about the port.
std::string serverUnavailablePage(const std::string& problem) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
           std::string(kServerUnavailableTitle) +
           "</title><style>body{font:16px sans-serif;margin:48px;max-width:40em;color:#222}"
           "h1{font-size:22px}</style></head><body><h1>" +
           kServerUnavailableTitle + "</h1><p id=\"problem\">" +
           encodeHTMLCharacterEntities(problem) +
           "</p><p>Tolva shows only the pages of its own server. Once the port is free, "
           "minimise this window and bring it back: Tolva starts its server each time its "
           "window comes back, and then shows its pages.</p></body></html>";
}

}  // namespace

struct MainViewController::Impl : TolvaServerDelegate, std::enable_shared_from_this<Impl> {
    explicit Impl(Options opts) : options(std::move(opts)) {}
    ~Impl() override;

    void loadView();
    void viewDidLoad();
    void viewDidAppear();
    void loadIndex();
    // Says in the page why the session's page is not shown (the local
    // server does not listen), replacing whatever it showed.
    void showServerUnavailable();
    // A web view's content process ended: the view shows its content again.
    void pageProcessEnded(ui::WebView::ProcessEnd why);
    void actionBarProcessEnded(ui::WebView::ProcessEnd why);
    void addObservers();
    void addDeferredObservers();
    void observe(const char* name, void (Impl::*handler)(const Notification&));

    // Observers.
    void updateProgress(const Notification& notification);
    void hideProgress(const Notification& notification);
    void errorPostingData(const Notification& notification);
    void applicationBecomeActive(const Notification& notification);
    void applicationResignActive(const Notification& notification);
    void userIsLoggedOn(const Notification& notification);
    void userLoggedOff(const Notification& notification);
    void showActionBar(const Notification& notification);
    void hideActionBar(const Notification& notification);
    void forgetLoginScreen(const Notification& notification);
    std::shared_ptr<LoginViewController> makeLoginViewController();
    void presentLoginScreen(const Notification& notification);
    void presentNewLoginScreen(bool animated);
    void presentFeedbackScreen(const Notification& notification);

    // Starts the server; the remote client rewrites the origin of the port
    // it got. A start that fails takes the session's page off (another
    // program may serve that port now); one that listens brings it back.
    void startServer();
    void updateConstraint(bool hide);
    void removeProgressOverlay();
    void handleScriptDialog(const std::shared_ptr<ui::ScriptDialog>& dialog,
                            const ui::WebView* view);

    void executeActionBarJavascript(const std::string& script,
                                    ScriptCompletion completionHandler) override {
        actionBar->evaluate(script, std::move(completionHandler));
    }
    void executeWebViewJavascript(const std::string& script,
                                  ScriptCompletion completionHandler) override {
        page->evaluate(script, std::move(completionHandler));
    }

    Options options;
    VLUserStateManager* session = nullptr;
    // root (screens over everything) > content (the spinner) > box:
    // the action bar above pageHost (the page, with the progress circle).
    GtkWidget* root = nullptr;
    GtkWidget* content = nullptr;
    GtkWidget* pageHost = nullptr;
    GtkWidget* actionBarHolder = nullptr;
    std::unique_ptr<ui::WebView> page;
    std::unique_ptr<ui::WebView> actionBar;
    std::unique_ptr<TolvaServer> server;
    std::shared_ptr<ui::WindowPresenter> presenter;
    std::shared_ptr<LoginViewController> loginViewController;
    // The feedback screen while the presenter shows it or has it waiting.
    std::weak_ptr<FeedbackViewController> feedbackScreen;

    // What the page web view is meant to show: nothing (logged off), the
    // session's page from the local server, or, while that server does not
    // listen, the page that says so.
    enum class PageContent { Blank, Index, ServerUnavailable };
    PageContent pageContent = PageContent::Blank;
    // What the action bar shows ("" when hidden or blanked).
    std::string actionBarHTML;

    GtkWidget* spinner = nullptr;
    std::unique_ptr<ui::ProgressCircle> circle;
    // The fade-out while no circle is there to fade.
    std::unique_ptr<ui::Animation> overlayFade;

    double actionBarHeight = 0;
    std::unique_ptr<ui::Animation> actionBarAnimation;

    std::vector<NotificationCenter::Token> observers;
};

// ---------------------------------------------------------------- building

void MainViewController::Impl::loadView() {
    VLOG_TRACE();
    root = gtk_overlay_new();
    g_object_ref_sink(root);
    gtk_widget_set_hexpand(root, TRUE);
    gtk_widget_set_vexpand(root, TRUE);
    gtk_widget_set_size_request(root, kRootMinimumWidth, kRootMinimumHeight);
    content = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(root), content);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_overlay_set_child(GTK_OVERLAY(content), box);

    std::weak_ptr<Impl> weak = weak_from_this();
    // Each view's dialogs are asked for on its behalf, so that they can be
    // closed with its page.
    auto dialogsOf = [weak](const ui::WebView* view) {
        return [weak, view](std::shared_ptr<ui::ScriptDialog> dialog) {
            // Dropped unanswered when the screen is gone: the page gets "cancelled".
            if (auto self = weak.lock()) self->handleScriptDialog(dialog, view);
        };
    };

    page = std::make_unique<ui::WebView>();
    page->setScriptDialogHandler(dialogsOf(page.get()));
    page->setLoadFailedHandler([](bool provisional, const std::string&, const GError& error) {
        // As the page's navigation delegate: failures before the page started
        // to arrive are not reported.
        if (provisional) return;
        VLOG_ERROR_RAW("{} Did fail loading with Error [{}]",
                       logging::prefix(__FILE__, "webViewDidFailNavigation"),
                       error.message ? error.message : "");
    });
    page->setProcessEndedHandler([weak](ui::WebView::ProcessEnd why) {
        if (auto self = weak.lock()) self->pageProcessEnded(why);
    });
    gtk_widget_set_hexpand(page->widget(), TRUE);
    gtk_widget_set_vexpand(page->widget(), TRUE);
    pageHost = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(pageHost), page->widget());
    gtk_widget_set_vexpand(pageHost, TRUE);

    actionBar = std::make_unique<ui::WebView>();
    actionBar->setScriptDialogHandler(dialogsOf(actionBar.get()));
    actionBar->setProcessEndedHandler([weak](ui::WebView::ProcessEnd why) {
        if (auto self = weak.lock()) self->actionBarProcessEnded(why);
    });
    gtk_widget_set_hexpand(actionBar->widget(), TRUE);
    gtk_widget_set_vexpand(actionBar->widget(), FALSE);
    actionBarHolder = makeBarHolder(actionBar->widget());

    gtk_box_append(GTK_BOX(box), actionBarHolder);
    gtk_box_append(GTK_BOX(box), pageHost);

    presenter = std::make_shared<ui::WindowPresenter>(GTK_OVERLAY(root));
    presenter->setUncoveredHandler([weak] {
        if (auto self = weak.lock()) self->viewDidAppear();
    });

    server = std::make_unique<TolvaServer>(options.port, options.documentRoot);
    server->setDelegate(std::weak_ptr<TolvaServerDelegate>(shared_from_this()));
    session = options.session ? options.session : &VLUserStateManager::sharedInstance();
    session->setAlertPresenter(presenter);
    TolvaServer::Services services = options.services;
    services.alertPresenter = presenter;
    VLUserStateManager* user = session;
    if (!services.clientHasInternet)
        services.clientHasInternet = [user] { return user->clientHasInternet(); };
    if (!services.username) services.username = [user] { return user->username(); };
    if (!services.setState) services.setState = [user](int state) { user->setState(state); };
    server->setServices(std::move(services));
    startServer();

    if (session->state() != kUserStateLoggedOff) loadIndex();
    addObservers();
}

void MainViewController::Impl::startServer() {
    RemoteAPIClient& client = options.services.remoteClient ? *options.services.remoteClient
                                                            : RemoteAPIClient::sharedInstance();
    // The client learns a fixed port before the server listens, so that a
    // request arriving in the first moments is never forwarded back here; a
    // port chosen at start (0) is only known afterwards.
    if (options.port != 0) client.setLocalPort(options.port);
    server->startServer();
    if (!server->serverStarted()) {
        if (pageContent != PageContent::Blank) showServerUnavailable();
        return;
    }
    client.setLocalPort(server->port());
    if (pageContent == PageContent::ServerUnavailable) loadIndex();
}

void MainViewController::Impl::observe(const char* name,
                                       void (Impl::*handler)(const Notification&)) {
    std::weak_ptr<Impl> weak = weak_from_this();
    observers.push_back(NotificationCenter::defaultCenter().addObserver(
        name, [weak, handler](const Notification& notification) {
            if (auto self = weak.lock()) ((*self).*handler)(notification);
        }));
}

void MainViewController::Impl::addObservers() {
    observe(kUpdateProgressNotification, &Impl::updateProgress);
    observe(kHideProgressNotification, &Impl::hideProgress);
    observe(kErrorPostingDataNotification, &Impl::errorPostingData);
    observe(kApplicationBecomeActiveNotification, &Impl::applicationBecomeActive);
    observe(kApplicationResignActiveNotification, &Impl::applicationResignActive);
    observe(kUserIsLoggedOnNotification, &Impl::userIsLoggedOn);
    observe(kUserLoggedOffNotification, &Impl::userLoggedOff);
    observe(kShowActionBarNotification, &Impl::showActionBar);
    observe(kHideActionBarNotification, &Impl::hideActionBar);
}

void MainViewController::Impl::viewDidLoad() {
    // From the next turn of the main loop on: after what the session manager
    // queued while it was being created.
    std::weak_ptr<Impl> weak = weak_from_this();
    Dispatch::mainAfter(0, [weak] {
        if (auto self = weak.lock()) self->addDeferredObservers();
    });
}

void MainViewController::Impl::addDeferredObservers() {
    observe(kUserIsLoggedOnNotification, &Impl::forgetLoginScreen);
    observe(kUserLoggedOffNotification, &Impl::presentLoginScreen);
    observe(kPostUserFeedbackViewNotification, &Impl::presentFeedbackScreen);
}

MainViewController::Impl::~Impl() {
    for (auto token : observers) NotificationCenter::defaultCenter().removeObserver(token);
    observers.clear();
    // No request of the server runs once this returns.
    if (server) server->shutdown();
    if (presenter) presenter->detach();
    actionBarAnimation.reset();
    overlayFade.reset();
    circle.reset();
    loginViewController.reset();
    page.reset();
    actionBar.reset();
    if (root) g_object_unref(root);
}

void MainViewController::Impl::viewDidAppear() {
    VLOG_TRACE();
    if (session->state() != kUserStateLoggedOff || presenter->screenPendingOrShown()) return;
    VLOG_VERBOSE("Show the login screen, the user isn't logged in yet.");
    presentNewLoginScreen(false);
}

void MainViewController::Impl::loadIndex() {
    VLOG_TRACE();
    // Whatever answers on the port while our server does not listen there
    // is another program: it never gets the page, nor what the user types.
    if (!server->serverStarted()) {
        showServerUnavailable();
        return;
    }
    pageContent = PageContent::Index;
    page->loadURI("http://localhost:" + std::to_string(server->port()));
}

void MainViewController::Impl::showServerUnavailable() {
    const int port = options.port;
    const int error = server->startError();
    std::string problem;
    if (error == EADDRINUSE) {
        problem = "Another program holds port " + std::to_string(port) +
                  ", where Tolva's local server listens.";
    } else if (error != 0) {
        problem = "Tolva's local server cannot listen on port " + std::to_string(port) + " (" +
                  std::strerror(error) + ").";
    } else {
        // Its listener ended at once.
        problem = "Tolva's local server does not listen on port " + std::to_string(port) + ".";
    }
    VLOG_ERROR("{} The page is not loaded until the server listens.", problem);
    if (pageContent == PageContent::Index) {
        // The session's page goes as at a log-off: nothing of it may reach
        // whatever now answers on the port.
        presenter->closeDialogsOf(page.get());
        page->endPage();
    }
    pageContent = PageContent::ServerUnavailable;
    page->loadHTML(serverUnavailablePage(problem));
}

void MainViewController::Impl::pageProcessEnded(ui::WebView::ProcessEnd why) {
    // The shell ends it itself only with the page (endPage()).
    if (why == ui::WebView::ProcessEnd::EndedByShell) return;
    VLOG_ERROR("The page's web process ended ({}); loading the page again", processEndText(why));
    // Dialogs of the dead page can no longer be answered to it.
    presenter->closeDialogsOf(page.get());
    switch (pageContent) {
        case PageContent::Index:
            loadIndex();
            return;
        case PageContent::ServerUnavailable:
            showServerUnavailable();
            return;
        case PageContent::Blank:
            page->loadHTML("");
            return;
    }
}

void MainViewController::Impl::actionBarProcessEnded(ui::WebView::ProcessEnd why) {
    if (why == ui::WebView::ProcessEnd::EndedByShell) return;
    VLOG_ERROR("The action bar's web process ended ({}); loading it again", processEndText(why));
    presenter->closeDialogsOf(actionBar.get());
    actionBar->loadHTML(actionBarHTML);
}

// ---------------------------------------------------------------- observers

void MainViewController::Impl::updateProgress(const Notification& notification) {
    float percent = percentOf(notification.userInfo);
    const bool failed = percent < 0;
    // A sync's error report shows the circle at 0, never the spinner.
    if (failed) percent = 0;
    if (percent == 0 && !failed) {
        if (spinner) return;
        ui::addStyleOnce(".tolva-progress-spinner { color: #1F9C71; }");
        spinner = gtk_spinner_new();
        gtk_widget_add_css_class(spinner, kSpinnerCSSClass);
        gtk_widget_set_size_request(spinner, kSpinnerSize, kSpinnerSize);
        gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
        gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
        gtk_widget_set_can_target(spinner, FALSE);
        gtk_overlay_add_overlay(GTK_OVERLAY(content), spinner);
        gtk_spinner_start(GTK_SPINNER(spinner));
        return;
    }
    if (spinner) {
        gtk_overlay_remove_overlay(GTK_OVERLAY(content), spinner);
        spinner = nullptr;
    }
    if (!circle) circle = std::make_unique<ui::ProgressCircle>();
    circle->setProgress(percent / 100.0, true);
    if (!gtk_widget_get_parent(circle->widget())) {
        gtk_overlay_add_overlay(GTK_OVERLAY(pageHost), circle->widget());
    }
}

void MainViewController::Impl::hideProgress(const Notification&) {
    VLOG_VERBOSE(
        "\x10"
        "Hiding progress bar...");
    std::weak_ptr<Impl> weak = weak_from_this();
    auto done = [weak](bool) {
        if (auto self = weak.lock()) self->removeProgressOverlay();
    };
    if (circle) {
        circle->fadeOut(options.progressFadeOutSeconds, std::move(done));
        return;
    }
    // Nothing to fade: the spinner (if any) still goes when the fade would end.
    if (overlayFade && overlayFade->running()) return;
    overlayFade =
        std::make_unique<ui::Animation>(options.progressFadeOutSeconds, nullptr, std::move(done));
}

void MainViewController::Impl::removeProgressOverlay() {
    if (circle) {
        if (gtk_widget_get_parent(circle->widget()) == pageHost) {
            gtk_overlay_remove_overlay(GTK_OVERLAY(pageHost), circle->widget());
        }
        // The fade's callbacks may be running: let the circle go after them.
        Dispatch::mainAfter(0, [gone = std::shared_ptr<ui::ProgressCircle>(std::move(circle))] {});
    }
    if (spinner) {
        gtk_overlay_remove_overlay(GTK_OVERLAY(content), spinner);
        spinner = nullptr;
    }
}

void MainViewController::Impl::errorPostingData(const Notification& notification) {
    VLOG_VERBOSE(
        "\x10"
        "Error posting data, upload to server...");
    const std::string url = entryText(notification.userInfo, "url");
    const std::string message = entryText(notification.userInfo, "message");
    const std::string content = entryText(notification.userInfo, "content");
    TolvaFeedback* feedback =
        options.services.feedback ? options.services.feedback : &TolvaFeedback::sharedInstance();
    TolvaLogFileManager* uploads = options.services.logFileManager
                                       ? options.services.logFileManager
                                       : &TolvaLogFileManager::sharedInstance();
    const std::string email = options.postErrorEmail.empty()
                                  ? Config::shared().string("post_error_email")
                                  : options.postErrorEmail;
    feedback->postFeedbackWithContent("Data Post Error!! (" + message + ")", email,
                                      [uploads, content, url](bool, const std::optional<Error>&) {
                                          uploads->uploadPostData(
                                              content, url, [](bool, std::optional<Error>) {});
                                      });
}

void MainViewController::Impl::applicationBecomeActive(const Notification&) {
    VLOG_VERBOSE("Restarting server...");
    if (!server->serverStarted()) startServer();
    server->resumeServer();
}

// The page stays loaded and its scripts go on in the background: the server
// keeps its port, so nothing the page sends meanwhile reaches another
// program, and holds the requests (writes included) until the window is
// active again. A stop would give the port to whoever binds it next.
void MainViewController::Impl::applicationResignActive(const Notification&) {
    VLOG_VERBOSE("Stopping server...");
    server->pauseServer();
}

void MainViewController::Impl::userIsLoggedOn(const Notification&) {
    VLOG_VERBOSE("UserIsLoggedOn, load index file");
    loadIndex();
}

void MainViewController::Impl::userLoggedOff(const Notification&) {
    VLOG_VERBOSE("UserLoggedOff, load empty HTML string");
    // The pages of the session end with it: their dialogs are answered as
    // closed and their scripts stop, so that nothing of them waits behind
    // the login screen for the next session.
    for (ui::WebView* view : {page.get(), actionBar.get()}) presenter->closeDialogsOf(view);
    pageContent = PageContent::Blank;
    actionBarHTML.clear();
    page->endPage();
    actionBar->endPage();
    // A sync of the session that ended without hiding its progress (one that
    // failed) leaves nothing over the next one.
    overlayFade.reset();
    removeProgressOverlay();
}

void MainViewController::Impl::showActionBar(const Notification& notification) {
    VLOG_VERBOSE("Showing action bar");
    actionBarHTML = entryText(notification.userInfo, "html");
    actionBar->loadHTML(actionBarHTML);
    updateConstraint(false);
}

void MainViewController::Impl::hideActionBar(const Notification&) {
    VLOG_VERBOSE("Hiding action bar");
    actionBarHTML.clear();
    actionBar->loadHTML("");
    updateConstraint(true);
}

void MainViewController::Impl::updateConstraint(bool hide) {
    const double from = actionBarHeight;
    const double to = hide ? 0 : kActionBarShownHeight;
    GtkWidget* bar = actionBarHolder;
    actionBarAnimation = std::make_unique<ui::Animation>(
        options.actionBarAnimationSeconds,
        [this, bar, from, to](double fraction) {
            actionBarHeight = from + (to - from) * fraction;
            setBarHeight(bar, static_cast<int>(std::lround(actionBarHeight)));
        },
        nullptr);
}

void MainViewController::Impl::forgetLoginScreen(const Notification&) {
    loginViewController.reset();
}

// The login screen logs in the session this screen serves, through the
// remote client its server uses; the wipe's confirmation is shown over the
// login screen itself, not queued behind it.
std::shared_ptr<LoginViewController> MainViewController::Impl::makeLoginViewController() {
    auto alerts = presenter->makeScreenAlerts();
    LoginViewController::Services services;
    services.userState = session;
    services.remoteClient = options.services.remoteClient;
    services.alerts = alerts;
    auto login = std::make_shared<LoginViewController>(services);
    alerts->attach(login);
    return login;
}

void MainViewController::Impl::presentLoginScreen(const Notification&) {
    presentNewLoginScreen(true);
}

void MainViewController::Impl::presentNewLoginScreen(bool animated) {
    loginViewController = makeLoginViewController();
    presenter->presentScreen(loginViewController, animated);
}

void MainViewController::Impl::presentFeedbackScreen(const Notification&) {
    // One form at a time; and none for nobody: it would wait behind the
    // login screen and come up in the next session.
    if (!feedbackScreen.expired()) {
        VLOG_VERBOSE("A feedback screen is already there; the request is ignored");
        return;
    }
    if (session->state() == kUserStateLoggedOff) {
        VLOG_VERBOSE("Nobody is logged on; the feedback request is ignored");
        return;
    }
    auto alerts = presenter->makeScreenAlerts();
    auto feedback = std::make_shared<FeedbackViewController>(alerts);
    alerts->attach(feedback);
    std::weak_ptr<FeedbackViewController> weakFeedback = feedback;
    feedback->close = [weakFeedback] {
        auto screen = weakFeedback.lock();
        if (screen && screen->dismiss) screen->dismiss(true);
    };
    feedbackScreen = feedback;
    presenter->presentScreen(feedback, true);
}

// ---------------------------------------------------------------- dialogs

void MainViewController::Impl::handleScriptDialog(const std::shared_ptr<ui::ScriptDialog>& dialog,
                                                  const ui::WebView* view) {
    using Kind = ui::ScriptDialog::Kind;
    switch (dialog->kind()) {
        case Kind::Alert: {
            VLOG_VERBOSE_RAW("{}", logging::prefix(__FILE__, "runJavaScriptAlertPanel"));
            Alert alert{"Alert", dialog->message(), {"OK"}};
            // The presenter takes the dialog off before this runs: the page
            // goes on with nothing over it.
            presenter->presentFor(view, alert, [dialog](size_t) { dialog->acknowledge(); });
            return;
        }
        case Kind::Confirm: {
            VLOG_VERBOSE_RAW("{}", logging::prefix(__FILE__, "runJavaScriptConfirmPanel"));
            Alert alert{"Warning", dialog->message(), {"OK", "Cancel"}};
            presenter->presentFor(view, alert,
                                  [dialog](size_t button) { dialog->confirm(button == 0); });
            return;
        }
        case Kind::Prompt:
            VLOG_VERBOSE_RAW("{}", logging::prefix(__FILE__, "runJavaScriptTextInputPanel"));
            presenter->presentPrompt(
                dialog->message(), dialog->defaultText(),
                [dialog](std::optional<std::string> text) {
                    dialog->answerPrompt(std::move(text));
                },
                view);
            return;
        case Kind::BeforeUnloadConfirm:
            // The shell replaces pages itself (a log-off blanks them): it
            // always leaves.
            dialog->confirm(true);
            return;
    }
}

// ---------------------------------------------------------------- the class

MainViewController::MainViewController(int port)
    : MainViewController([port] {
          Options options;
          options.port = port;
          return options;
      }()) {}

MainViewController::MainViewController(Options options)
    : impl_(std::make_shared<Impl>(std::move(options))) {
    impl_->loadView();
    impl_->viewDidLoad();
}

MainViewController::~MainViewController() = default;

GtkWidget* MainViewController::view() { return impl_->root; }
void MainViewController::viewDidAppear() { impl_->viewDidAppear(); }
void MainViewController::loadIndex() { impl_->loadIndex(); }
WebKitWebView* MainViewController::webView() { return impl_->page->webView(); }
WebKitWebView* MainViewController::actionBarWebView() { return impl_->actionBar->webView(); }
ui::WebView& MainViewController::pageView() { return *impl_->page; }
ui::WebView& MainViewController::actionBarView() { return *impl_->actionBar; }
TolvaServer& MainViewController::server() { return *impl_->server; }
std::shared_ptr<AlertPresenter> MainViewController::alertPresenter() { return impl_->presenter; }
std::shared_ptr<ui::WindowPresenter> MainViewController::presenter() { return impl_->presenter; }
int MainViewController::actionBarHeight() const {
    return static_cast<int>(std::lround(impl_->actionBarHeight));
}
GtkWidget* MainViewController::spinner() const { return impl_->spinner; }
ui::ProgressCircle* MainViewController::progressCircle() const { return impl_->circle.get(); }
std::shared_ptr<LoginViewController> MainViewController::loginViewController() const {
    return impl_->loginViewController;
}

void MainViewController::executeActionBarJavascript(const std::string& script,
                                                    ScriptCompletion completionHandler) {
    impl_->executeActionBarJavascript(script, std::move(completionHandler));
}

void MainViewController::executeWebViewJavascript(const std::string& script,
                                                  ScriptCompletion completionHandler) {
    impl_->executeWebViewJavascript(script, std::move(completionHandler));
}

}  // namespace tolva
