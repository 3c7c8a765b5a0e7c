// Fatal-error reports: the end of every fatal path (rt_fatal in log.h), the
// guest traps of the generated code (rt_udf, rt_brk in cpu/guest_context.h),
// host access violations, and the names that make a report readable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "diag/log.h"

struct GameTables;

// "f_<guest address>" of the recompiled function that holds a host code
// address (in the calling thread's buffer), and the offset from its start.
// Null when no game library is loaded, the address lies below every function,
// or more than 0x100000 bytes after the nearest function start.
const char* host_to_guest_name(uint64_t host_addr, uint64_t* out_offset);
// host_to_guest_name's answer, else the module's (plat_module_of).
const char* host_addr_name(uint64_t host_addr, uint64_t* out_offset);
// Builds the guest-name table from a game library's tables and uses it from
// then on; the game library's loader calls it once the library is loaded, so
// that a crash report finds the table made (it allocates nothing).
void guest_names_build(const GameTables* tables);

// Logs "FATAL: <text> accessing <fault address>" (by system calls only: safe
// in a fault handler whatever lock the failed thread held), then "*** " and
// the same with the host pc and the return address found at the host stack
// pointer, then ends as rt_fatal.
[[noreturn]] void report_access_violation(const char* text, uint64_t fault_addr, uint64_t host_pc,
                                          uint64_t host_lr);
// Logs "FATAL: <text>" (by system calls only, as above), then ends as
// rt_fatal: a crash that accessed nothing, an abort or an uncaught C++
// exception.
[[noreturn]] void report_crash(const char* text);
// A higher room's record of the crash (the mods' list of active mods), written
// on every fatal path after the call ring; it must not block.
void fatal_crash_record_register(void (*record)());
// At the start of every guest thread: the thread's crash hooks.
void thread_crash_setup();
// True while the calling thread is writing a fatal report.
bool fatal_in_progress_here();
// True once any thread has begun a fatal report (which ends the process with
// a non-zero status): an exit running meanwhile must leave the end to it.
bool fatal_in_progress();

// Follows the guest frame-pointer chain from fp and stores up to max saved
// return addresses; returns their number (at most 48). See fatal.cpp.
int guest_frame_chain(uint64_t fp, uint64_t* out_returns, int max);

// A text another component may fill for the crash dialog (empty at start).
extern char fatal_dialog_hint[512];
// The crash dialog's text (at most out_size - 1 characters) from the end of
// the log file, the hint and the log's path.
void fatal_dialog_text(const char* log_tail, size_t tail_len, const char* hint, const char* log_path,
                       char* out, size_t out_size);
// The crash dialog, when the log goes to a file (log_path not empty): builds
// the text and shows it in a message box when dialogs are possible (from a
// process of its own), waiting until the player closes it, at most five
// minutes.
void fatal_dialog_show(const char* log_path);
