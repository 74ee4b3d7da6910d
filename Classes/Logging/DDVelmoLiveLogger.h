#pragma once
// The live log sink: every line of the program, marked with the session's
// user name, to the hosted log service. Added to the logging framework only
// while live logging is on.
#include <spdlog/sinks/base_sink.h>

#include <mutex>

namespace tolva {

class DDVelmoLiveLogger : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}
};

}  // namespace tolva
