#pragma once
// Another program of the machine serving its own page on a loopback port, as
// `python3 -m http.server --bind 127.0.0.1 <port>` does: what it must never
// get is the window's page load or anything the user types into it, so it
// counts every request that reaches it.
#include <atomic>
#include <memory>
#include <thread>

namespace httplib {
class Server;
}

namespace tolva::test {

// A page of its own, an input field included, that a test can tell apart.
inline constexpr const char* kAnotherProgramsTitle = "Another program's page";

class AnotherProgram {
  public:
    // Listens on 127.0.0.1:`port` (0: a free port); listening() tells
    // whether it could.
    explicit AnotherProgram(int port = 0);
    // Does what stop() does.
    ~AnotherProgram();
    AnotherProgram(const AnotherProgram&) = delete;
    AnotherProgram& operator=(const AnotherProgram&) = delete;

    bool listening() const { return port_ != 0; }
    int port() const { return port_; }
    // How many requests reached it so far (any connection thread).
    int requests() const { return requests_->load(); }
    // Stops listening and lets the port go; returns once it is free.
    void stop();

  private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::shared_ptr<std::atomic<int>> requests_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace tolva::test
