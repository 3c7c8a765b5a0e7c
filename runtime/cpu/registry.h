// Registration tables: components register host stand-ins for SDK functions,
// IPC services and reboot hooks in three linker-section tables, with no
// central list in the code.
//
// Each table is one array in the program image, bounded by a null entry at
// each end (cpu/registry.ld puts them there); between them come the entries
// of all objects in link order, then in order of definition inside one
// object, except the reset hooks, which are sorted by their order number.
// Scanners skip null entries. The arrays never change.
#pragma once

#include <cstddef>

#include "cpu/guest_context.h"

// A host function that stands in for a guest function.
typedef void (*HleFn)(GuestContext*);

struct HleBinding {
    const char* symbol;  // guest symbol name exactly as the modules import it
    HleFn fn;
};

struct ServiceObject;
struct IpcRequest;
struct IpcReply;
// Answers one command of a service object; the IPC core ignores its result.
typedef void (*IpcHandler)(ServiceObject*, IpcRequest*, IpcReply*);

struct SvcBinding {
    const char* name;  // service name as the game asks the manager (at most 8 characters)
    IpcHandler entry;
};

// Runs at every reboot, in table order.
typedef void (*ResetHook)();

#define REGISTRY_CAT2(a, b) a##b
#define REGISTRY_CAT(a, b) REGISTRY_CAT2(a, b)
// GCC may reorder file-scope objects unless told not to; clang keeps the
// order of definition and has no such attribute.
#if defined(__clang__)
#define REGISTRY_KEEP_ORDER
#else
#define REGISTRY_KEEP_ORDER no_reorder,
#endif
#define REGISTRY_ENTRY(table) \
    __attribute__((section(#table), used, retain, REGISTRY_KEEP_ORDER aligned(8)))

// HLE_BINDING("nvnQueueFinish", nvn_queue_finish);
#define HLE_BINDING(symbol, fn)                                                   \
    REGISTRY_ENTRY(hle_bindings) static const HleBinding REGISTRY_CAT(hle_entry_, \
                                                                      __COUNTER__) = {symbol, fn}
// SVC_BINDING("fsp-srv", fs_service);
#define SVC_BINDING(name, entry)                                                  \
    REGISTRY_ENTRY(svc_bindings) static const SvcBinding REGISTRY_CAT(svc_entry_, \
                                                                      __COUNTER__) = {name, entry}
// RESET_HOOK(audio_reset, 7); at file scope, one per line. The number is the
// hook's place in the reboot order (the table in tests/runtime/cpu/registry_test.cpp):
// the linker sorts the table by it, whatever the order of the objects.
#define RESET_HOOK(fn, order)                                                  \
    __attribute__((section("reset_hooks." #order), used, retain, aligned(8))) \
    static const ResetHook REGISTRY_CAT(rst_entry_, fn) = fn

// The host function of the first binding whose symbol equals the name, or
// null. Null without a scan when $QUINTREL_HLE_SKIP is set and the name
// contains its value (an empty value is contained in every name).
HleFn hle_lookup(const char* symbol);

// The handler of the first service binding of that name, or null.
IpcHandler svc_lookup(const char* name);

// Calls every reset hook in table order; returns how many it called.
int reset_hooks_run();

// The whole arrays, null markers included, and their lengths.
const HleBinding* hle_table(size_t* count);
const SvcBinding* svc_table(size_t* count);
const ResetHook* reset_hook_table(size_t* count);
