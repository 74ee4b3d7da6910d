#pragma once
// The hosted log service's client: lines handed to log() are sent in the
// background, one per message, over TLS to hosted_log_host:hosted_log_port,
// each prefixed with the service token.
#include <string>

namespace tolva {

class HostedLog {
  public:
    static HostedLog& sharedInstance();

    void setToken(const std::string& token);
    // Queues one line and returns at once; never blocks the caller.
    void log(const std::string& line);
};

}  // namespace tolva
