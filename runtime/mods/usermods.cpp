#include "mods/usermods.h"

// No user-mod list is loaded by this build yet, so there is nothing to remember.
void usermods_write_crashed() {}
