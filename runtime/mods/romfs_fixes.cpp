#include "mods/romfs_fixes.h"

#include <mutex>

#include "cpu/registry.h"

namespace {
struct RomfsFixesState {
    std::mutex lock;
    bool built;  // the overlays of this boot are in place
};
RomfsFixesState g_romfs_fixes;
}  // namespace

void romfs_fixes_reset() {
    std::lock_guard<std::mutex> hold(g_romfs_fixes.lock);
    g_romfs_fixes.built = false;
}
RESET_HOOK(romfs_fixes_reset, 16);
