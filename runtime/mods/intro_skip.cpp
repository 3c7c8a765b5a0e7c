#include "mods/intro_skip.h"

#include <atomic>

#include "cpu/registry.h"

namespace {
struct IntroSkipState {
    std::atomic<int32_t> step;          // next step of the script
    std::atomic<uint64_t> hook_ns[2];   // when each intro hook last ran (0: not yet)
};
IntroSkipState g_skipsel;
}  // namespace

void skipsel_reset() {
    g_skipsel.step.store(0);
    for (auto& t : g_skipsel.hook_ns) t.store(0);
}
RESET_HOOK(skipsel_reset, 15);
