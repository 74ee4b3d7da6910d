#include "AnotherProgram.h"

#include <httplib.h>
#include <sys/socket.h>

#include <string>

#include "support/ServerThread.h"

namespace tolva::test {

AnotherProgram::AnotherProgram(int port) : server_(std::make_unique<httplib::Server>()) {
    // SO_REUSEADDR alone, as such a program sets it: the port is its own.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    // The handlers hold their own copy of the shared counter, not this.
    auto requests = requests_;
    server_->Get(".*", [requests](const httplib::Request&, httplib::Response& response) {
        ++*requests;
        response.set_content(std::string("<!DOCTYPE html><title>") + kAnotherProgramsTitle +
                                 "</title><input id=\"field\" autofocus>",
                             "text/html");
    });
    server_->Post(".*", [requests](const httplib::Request&, httplib::Response& response) {
        ++*requests;
        response.set_content("{}", "application/json");
    });
    // A fixed port that cannot be bound gives -1; then port_ stays 0 and no thread starts, so
    // listening() is false.
    const int bound = port == 0 ? server_->bind_to_any_port("127.0.0.1")
                                : (server_->bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return;
    port_ = bound;
    thread_ = startListening(*server_);
}

AnotherProgram::~AnotherProgram() { stop(); }

void AnotherProgram::stop() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
    port_ = 0;
}

}  // namespace tolva::test
