// The game's executable modules in guest memory: `main` at 0x7000000000 and
// `sdk` at 0x7004000000, read from the game's exefs folder at every boot,
// relocated, their SDK imports bound to host functions, to each other's
// definitions or to unimplemented stubs; the symbol questions about them; and
// the two init stubs that run their initialisers on the game's main thread.
#pragma once

#include <cstdint>

#include "cpu/guest_context.h"
#include "loader/module_image.h"

constexpr int MODULE_TABLE_SIZE = 4;

// Loads "<exefs>/main" and "<exefs>/sdk", then relocates and binds both;
// returns the module count. Every fault ends the program with a FATAL line
// that names the module's file or the module and the fault.
int modules_load(const char* exefs);

// Forgets the loaded modules; start-up calls it at a reboot, after the guest
// range has been emptied.
void modules_reset();

int modules_count();
// Entry i of the module table in load order (null past the count).
const ModuleImage* module_entry(int i);

// The guest address of the first defined symbol of that name, searching the
// modules in load order; 0 when none.
uint64_t module_symbol_addr(const char* name);

// The name of the nearest function symbol at or below addr inside the module
// that holds addr, and addr's offset from it; null with the whole address as
// the offset when there is none.
const char* module_symbol_near(uint64_t addr, uint64_t* out_offset);

// Host functions of the stubs "<rtld_init_sdk>" and "<rtld_init_main>": run
// the module's DT_INIT function, or else every non-null entry of its init
// array in order, on the calling guest thread's context.
void rtld_init_sdk(GuestContext* ctx);
void rtld_init_main(GuestContext* ctx);
