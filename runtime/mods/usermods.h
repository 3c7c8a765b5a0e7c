// The user mods as the runtime core needs them.
#pragma once

// On every fatal path: when the user-mod list is loaded and not empty (and its
// lock is free), writes "mods/.crashed" with the active mods; otherwise does
// nothing, so a crash inside the mod code never blocks the report.
void usermods_write_crashed();
