// What the rooms below boot/ read of the boot: the pending reboot, the RomFS
// folder of the first boot and the number of presented frames. The boot loop
// (and anyone asking for a reboot) writes them here; services, the renderer,
// the mods and the automations read them here and never include boot/.
//
//   while (work_left() && reboot_pending() == REBOOT_NONE) step();  // a reboot ends long work early
#pragma once

#include <cstdint>

enum : int32_t {
    REBOOT_NONE = 0,
    REBOOT_BOOT = 1,          // boot the game again
    REBOOT_START_SCREEN = 2,  // go back to the setup screen first
};

// Asks for a reboot of the given kind (any thread); a kind other than
// REBOOT_START_SCREEN asks for REBOOT_BOOT.
void reboot_request(int32_t kind);
// The pending reboot kind, REBOOT_NONE when none.
int32_t reboot_pending();
// The boot loop, once the game it reboots is torn down: nothing is pending.
void reboot_pending_clear();

// Test automation, once per presented frame: follows QUINTREL_REBOOT_AT, a
// comma-separated list of "<frame>:<kind>" entries ("title" asks for the
// start screen, anything else for a boot), requesting each reboot at the first
// frame numbered at or above the entry's frame. One thread calls it.
void reboot_at_check(uint64_t frame);

// "<game folder>/romfs" of the first boot (empty before it); the boot loop
// sets it once, before the game runs.
const char* boot_romfs_path();
void boot_romfs_path_set(const char* path);

// Game frames presented so far (never reset, also not at a reboot), from the
// source the renderer registers (0 while none is registered).
uint64_t presented_frame_number();
void presented_frame_source_register(uint64_t (*frame_number)());
