#include "Platform/HostedLog.h"

namespace tolva {

HostedLog& HostedLog::sharedInstance() {
    static HostedLog instance;
    return instance;
}

void HostedLog::setToken(const std::string&) {}
void HostedLog::log(const std::string&) {}

}  // namespace tolva
