// The mods' and online services' steps of start-up and of every boot.
#pragma once

// Once per boot, after the network reset and the game modules are loaded:
// names the mod folder override and switches the course server on.
void mods_boot();
