#include "Classes/Logging/DDVelmoLiveLogger.h"

namespace tolva {

void DDVelmoLiveLogger::sink_it_(const spdlog::details::log_msg&) {}

}  // namespace tolva
