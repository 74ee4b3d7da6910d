#include "AppDelegate.h"

namespace tolva {

int AppDelegate::run(int, char**) { return 0; }

}  // namespace tolva
