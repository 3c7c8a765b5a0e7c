/*
 * Registers the crash-record writer, logs a non-empty RAVOVE_MOD_DIR, then calls tarvo_start, in
 * that order.
 */
#include "mods/mods_boot.h"

#include <cstdlib>

#include "diag/fatal.h"
#include "diag/log.h"
#include "mods/usermods.h"
#include "online/tarvo_start.h"
#include "platform/env_settings.h"

void mods_boot() {
    fatal_crash_record_register(usermods_write_crashed);
    const char* dir = env_get("RAVOVE_MOD_DIR");
    if (dir && *dir) rt_log("[mods] %s\n", dir);
    tarvo_start();
}
