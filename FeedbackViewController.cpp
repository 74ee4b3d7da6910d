#include "FeedbackViewController.h"

namespace tolva {

struct FeedbackViewController::Impl {
    GtkWidget* root = nullptr;
};

GtkWidget* FeedbackViewController::view() { return impl_->root; }
void FeedbackViewController::viewWillAppear() {}
FeedbackViewController::~FeedbackViewController() { g_object_unref(impl_->root); }

}  // namespace tolva

namespace tolva {
FeedbackViewController::FeedbackViewController(std::shared_ptr<AlertPresenter>)
    : impl_(std::make_unique<Impl>()) {
    impl_->root = gtk_label_new("Feedback");
    g_object_ref_sink(impl_->root);
}
}  // namespace tolva
