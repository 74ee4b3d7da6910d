#include "MainViewController.h"

#include "Platform/AlertPresenter.h"

namespace tolva {

struct MainViewController::Impl {
    GtkWidget* root = nullptr;
};

MainViewController::MainViewController(int) : impl_(std::make_unique<Impl>()) {
    impl_->root = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(impl_->root);
}
MainViewController::~MainViewController() { g_object_unref(impl_->root); }
GtkWidget* MainViewController::view() { return impl_->root; }
void MainViewController::viewDidAppear() {}
void MainViewController::loadIndex() {}
std::shared_ptr<AlertPresenter> MainViewController::alertPresenter() {
    return std::make_shared<LoggingAlertPresenter>();
}
void MainViewController::executeActionBarJavascript(const std::string&, ScriptCompletion) {}
void MainViewController::executeWebViewJavascript(const std::string&, ScriptCompletion) {}

}  // namespace tolva
