#pragma once
// The feedback form, laid out in the bundle's "FeedbackViewController.ui".
#include <functional>
#include <memory>

#include "Platform/UI/Screen.h"

namespace tolva {

class AlertPresenter;

class FeedbackViewController : public ui::Screen {
  public:
    // Alerts of the screen go through `alerts`.
    explicit FeedbackViewController(std::shared_ptr<AlertPresenter> alerts);
    ~FeedbackViewController() override;

    GtkWidget* view() override;
    void viewWillAppear() override;

    // Set by the presenter before the screen is shown: closes it.
    std::function<void()> close;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
