#include "mods/usermods.h"

// No user-mod list is loaded by this build yet, so there is nothing to remember.
void usermods_write_crashed() {}

// Not built yet: no mod table, so no mod is on.
uint64_t usermods_romfs_list(char* out, size_t size) {
    if (size) out[0] = 0;
    return 0;
}
