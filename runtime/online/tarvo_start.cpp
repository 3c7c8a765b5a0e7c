/*
 * Switches the course server on at boot. It loads the configuration, patches the game's main
 * module so that its server-name slot holds the configured domain, and starts the search preload
 * and the start-up statistics thread. When the configuration does not boot, nothing else runs and
 * the result is false; a main too small for the slot is only logged, and the server still starts.
 */
#include "online/tarvo_start.h"

#include <cstring>

#include "diag/log.h"
#include "loader/module_loader.h"
#include "online/tarvo_config.h"
#include "online/tarvo_startup.h"

bool tarvo_start() {
    if (!tarvo_config_boot()) return false;
    TarvoConfig config;
    tarvo_config_copy(&config);
    const ModuleImage* main = nullptr;
    for (int i = 0; i < modules_count(); i++)
        if (strcmp(module_entry(i)->name, "main") == 0) main = module_entry(i);
    if (main && main->image_size >= kTarvoSlotOffset + kTarvoDomainMax) {
        uint8_t* slot = main->bytes + kTarvoSlotOffset;
        char old[kTarvoDomainMax + 1];
        for (size_t i = 0; i < kTarvoDomainMax; i++) {
            uint8_t c = slot[i];
            // The old text is logged with every byte that is neither zero nor printable ASCII
            // shown as '?'.
            old[i] = c == 0 || (c >= 32 && c <= 126) ? (char)c : '?';
        }
        old[kTarvoDomainMax] = 0;
        // The slot is zeroed before the copy, so a shorter domain leaves no tail of the old name
        // behind it.
        memset(slot, 0, kTarvoDomainMax);
        memcpy(slot, config.domain, strlen(config.domain));
        rt_log("[tarvo] host \"%s\" written at main+%#x (was \"%s\")\n", config.domain, (unsigned)kTarvoSlotOffset, old);
    } else {
        rt_log("[tarvo] this game's main has no server-name slot at main+%#x: not written\n",
               (unsigned)kTarvoSlotOffset);
    }
    rt_log("[tarvo] on: the game's own online client against %s\n", config.domain);
    tarvo_startup_search_preload();
    tarvo_startup_boards();
    return true;
}
