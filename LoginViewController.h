#pragma once
// The log-in form, laid out in the bundle's "LoginViewController.ui".
#include <memory>

#include "Platform/UI/Screen.h"

namespace tolva {

class LoginViewController : public ui::Screen {
  public:
    LoginViewController();
    ~LoginViewController() override;

    GtkWidget* view() override;
    void viewWillAppear() override;
    void viewDidAppear() override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolva
