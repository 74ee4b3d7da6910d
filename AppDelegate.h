#pragma once
// The application: a GtkApplication whose start-up, life cycle, settings
// reading and sync reminder are the delegate's.
namespace tolva {

class AppDelegate {
  public:
    // Runs the application with the command line; returns its exit status.
    static int run(int argc, char** argv);
};

}  // namespace tolva
