#include "support/MainLoop.h"

#include <glib.h>

#include <chrono>

namespace tolva::test {

bool runMainLoopUntil(const std::function<bool()>& cond, double timeoutSeconds) {
    GMainContext* context = g_main_context_default();
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration<double>(timeoutSeconds);
    // A short repeating source so that a blocking iteration wakes up to
    // check the condition and the deadline.
    guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool held = cond();
    while (!held && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context, TRUE);
        held = cond();
    }
    g_source_remove(tick);
    // Drain what is ready without blocking.
    while (g_main_context_iteration(context, FALSE)) {
    }
    return held;
}

void runMainLoopFor(double seconds) {
    runMainLoopUntil([] { return false; }, seconds);
}

}  // namespace tolva::test
