#pragma once
#include <functional>

namespace tolva::test {

// Iterates the main queue until cond() holds or `timeoutSeconds` pass.
// Returns whether cond() held.
bool runMainLoopUntil(const std::function<bool()>& cond, double timeoutSeconds = 10.0);

// Iterates the main queue for the given time (lets queued work run).
void runMainLoopFor(double seconds);

}  // namespace tolva::test
