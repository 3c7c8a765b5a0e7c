// The mods' and online services' steps of start-up and of every boot.
#pragma once

// Once per boot, after the network reset: names the mod folder override.
void mods_boot();
