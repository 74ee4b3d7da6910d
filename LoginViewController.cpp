#include "LoginViewController.h"

namespace tolva {

struct LoginViewController::Impl {
    GtkWidget* root = nullptr;
};

GtkWidget* LoginViewController::view() { return impl_->root; }
void LoginViewController::viewWillAppear() {}
LoginViewController::~LoginViewController() { g_object_unref(impl_->root); }

}  // namespace tolva

namespace tolva {
LoginViewController::LoginViewController() : impl_(std::make_unique<Impl>()) {
    impl_->root = gtk_label_new("Log in");
    g_object_ref_sink(impl_->root);
}
void LoginViewController::viewDidAppear() {}
}  // namespace tolva
