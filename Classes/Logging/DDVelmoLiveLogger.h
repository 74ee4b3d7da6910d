#pragma once
// The live log sink: every line of the program, marked with the session's
// user name, to the hosted log service. Added to the logging framework only
// while live logging is on.
//
// Each message becomes "[<user>]<text>": the user name of the session (""
// while nobody has logged on; the name stays after a log-off) and the
// message's text, or the formatter's rendering of the message when a
// formatter or pattern was set on the sink (a rendering that is empty drops
// the message). The line is handed to the hosted-log client, which queues
// it and returns at once.
//
// Threads: the framework calls the sink on the logging thread, one message
// at a time (the sink's mutex). The sink never logs: it runs inside the
// framework, and a line of its own would come back to it.
#include <spdlog/sinks/base_sink.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tolva {

class DDVelmoLiveLogger : public spdlog::sinks::base_sink<std::mutex> {
  public:
    struct Options {
        // The session's user name. Default: the program's session manager's,
        // none while it has not been made.
        std::function<std::optional<std::string>()> username;
        // Where the lines go. Default: HostedLog::sharedInstance().
        std::function<void(const std::string& line)> ship;
    };

    DDVelmoLiveLogger();
    explicit DDVelmoLiveLogger(Options options);

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
    void set_pattern_(const std::string& pattern) override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> sink_formatter) override;

  private:
    Options options_;
    bool hasFormatter_ = false;  // GUARDED_BY(mutex_)
};

}  // namespace tolva
