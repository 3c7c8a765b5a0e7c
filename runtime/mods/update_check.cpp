#include "mods/update_check.h"

#include <atomic>
#include <cstdlib>

#include "diag/log.h"

namespace {
struct UpdateCheckState {
    std::atomic<bool> tried{false};
};
constinit UpdateCheckState g_update_check;
}  // namespace

// This build has no release check: the line says so rather than claim a check.
void update_check_start() {
    if (g_update_check.tried.exchange(true)) {
        rt_log("[update] check not started again: it already runs or ran\n");
        return;
    }
    if (getenv("RAVOVE_NO_UPDATE_CHECK") && !getenv("RAVOVE_UPDATE_TAGS")) {
        rt_log("[update] check off: RAVOVE_NO_UPDATE_CHECK is set\n");
        return;
    }
    rt_log("[update] check off: this build has no release check\n");
}
