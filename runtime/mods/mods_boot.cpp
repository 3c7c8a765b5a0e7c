#include "mods/mods_boot.h"

#include <cstdlib>

#include "log.h"

// The course-server client joins this step once it exists.
void mods_boot() {
    const char* dir = getenv("RAVOVE_MOD_DIR");
    if (dir && *dir) rt_log("[mods] %s\n", dir);
}
