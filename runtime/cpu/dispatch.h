// Guest dispatch: what host code runs when guest code branches to an address
// that was not resolved when the game code was built (indirect calls, calls
// through pointers, calls of imported SDK functions), and the means for host
// code to call guest functions and to make guest-visible objects.
//
// rt_dispatch (cpu/guest_context.h) looks the context's pc up, in this order:
// the calling thread's dispatch cache; the stub area (the fake addresses of
// imported SDK symbols); the override table; the game's function tables,
// `main` first, then `sdk`. A branch that finds nothing is fatal. It leaves no
// frame of its own: the chosen host function returns straight to the caller
// of rt_dispatch. guest_call_orig (cpu/guest_context.h) calls the recompiled
// function of an address directly, bypassing stubs, overrides and the cache.
#pragma once

#include <cstdint>

#include "cpu/guest_context.h"
#include "loader/game_library.h"
#include "cpu/registry.h"

constexpr int HLE_STUB_MAX = 4096;
constexpr int GUEST_OVERRIDE_MAX = 1024;

// The stub address of the SDK symbol of that name: an existing stub of the
// same name keeps its address and its host function (the first registration
// wins); otherwise a new stub is made with a copy of the name. fn may be null:
// calls of such a stub reach hle_unimplemented. Stubs live for the process, so
// a symbol has the same address in every module and at every boot.
uint64_t hle_stub_register(const char* name, HleFn fn);

// Replaces the guest function at guest_addr by fn for the life of the process;
// returns the new number of overrides. Called by static initialisers before
// main. The first override of an address wins.
int override_register(uint64_t guest_addr, HleFn fn, const char* description);

// Installs the game's function tables (null uninstalls them). The tables must
// stay valid while guest code runs; each module's addresses are sorted
// ascending, with one host function per address.
void game_tables_set(const GameTables* tables);

// Installs the loaded game library's tables (gamelib_tables); once per boot,
// before the main thread starts.
void game_tables_install();

// The host function of the recompiled function that starts exactly at
// guest_addr (`main` first, then `sdk`), or null. No cache, stubs or overrides.
HleFn game_fn_lookup(uint64_t guest_addr);

// Calls the guest function at guest_addr on ctx through rt_dispatch, with x30
// set to 0 during the call; x30 is restored afterwards and the callee's
// results stay in ctx.
void guest_call(GuestContext* ctx, uint64_t guest_addr);

// The guest address of a defined symbol of the loaded modules, for host code
// that calls a game function by name. Answers are cached by the name pointer
// (pass a string constant): the same pointer asks the modules once. Fatal when
// no module defines the symbol.
uint64_t guest_symbol_resolve(const char* name);

// The host function of every stub without one: logs the first three calls of
// each stub, then sets x0 to 0 and returns.
void hle_unimplemented(GuestContext* ctx);

// guest_addr .. guest_addr + size zeroed bytes of the HLE heap, 64-byte
// aligned, for guest-visible objects the runtime makes itself. Fatal when the
// heap is exhausted.
uint64_t hle_heap_alloc(uint64_t size);

// Reset hook: the next allocation starts at the beginning of the heap again.
void hle_heap_reset();
