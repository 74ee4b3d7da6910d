#include "Platform/CrashReporter.h"

namespace tolva::CrashReporter {

void start() {}

}  // namespace tolva::CrashReporter
