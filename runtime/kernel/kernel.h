// The emulated kernel: handle-based objects, guest threads on four emulated
// cores, and the waits the game's threads synchronise with.
//
// kernel_lock() is the kernel's object mutex (not recursive). It guards the
// handle table, every object's signalled byte, the thread list and the waits
// for synchronisation. The cores and the lock-word, condition-word and
// address waits have locks of their own (one per core, one per bucket of
// addresses), so that calls on unrelated objects from different cores run in
// parallel. Host services hold kernel_lock around kernel_event_signal().
// Never hold it (or any other host lock) across a call into guest code: a
// reboot unwinds guest threads with siglongjmp, which would leave the lock
// taken.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <pthread.h>

#include "cpu/guest_context.h"

// ---- Result codes returned to the game in x0 ----
enum : uint32_t {
    KERNEL_OK = 0,
    KERNEL_SIZE_TOO_LARGE = 0xD001,
    KERNEL_INVALID_HANDLE = 0xE401,
    KERNEL_TIMED_OUT = 0xEA01,
    KERNEL_CANCELLED = 0xEC01,
    KERNEL_UNKNOWN_VALUE = 0xF001,
    KERNEL_PORT_NOT_FOUND = 0xF201,
    KERNEL_INVALID_STATE = 0xFA01,
};

// ---- Objects and handles ----
typedef uint32_t KernelHandle;
constexpr KernelHandle KERNEL_HANDLE_CURRENT_THREAD = 0xFFFF8000u;  // names the caller
constexpr KernelHandle KERNEL_HANDLE_FIRST = 0x101;
constexpr KernelHandle KERNEL_HANDLE_LAST = 0x10FF;

enum : uint32_t {
    KOBJ_THREAD = 1,
    KOBJ_EVENT = 2,
    KOBJ_SESSION = 3,
    KOBJ_SHMEM = 4,
    KOBJ_TRANSFER_MEMORY = 5,
};

// The head every handle-named object starts with.
struct KernelObject {
    uint32_t kind;
    uint32_t refcount;  // handle slots that name the object
    uint8_t signaled;   // changed only under kernel_lock
};

struct KernelEvent {
    KernelObject head;
};

struct ServiceObject;  // the IPC core's service record
struct KernelSession;
// Answers one request made on a session with supervisor call 0x21 or 0x22
// (the message is in the buffer the context's tls field points at). Returns the
// supervisor-call result for x0. The IPC core sets it in every session it
// makes (never null); the kernel only calls it.
typedef uint32_t (*KernelSessionRequestFn)(GuestContext* ctx, KernelSession* session, KernelHandle handle);

struct KernelSession {
    KernelObject head;
    ServiceObject* service;
    ServiceObject** domain;  // 256 slots once converted to a domain, else null
    KernelSessionRequestFn request;
    // The IPC core's: 1 while the session is open plus 1 per message in
    // progress on it (atomic); the session's hold on its service goes when it
    // reaches 0. closed: a close message came (atomic).
    int32_t holds;
    uint8_t closed;
};

struct KernelShmem;
typedef void (*KernelShmemMapFn)(KernelShmem* shmem);
struct KernelShmem {
    KernelObject head;
    uint64_t size;    // the size the service declared
    uint64_t mapped;  // guest address once the game mapped it, else 0
    KernelShmemMapFn on_map;
};

struct KernelTransferMemory {
    KernelObject head;
    uint64_t address;
    uint64_t size;
};

// Takes and releases the kernel mutex.
void kernel_lock();
void kernel_unlock();

// Puts the object into the lowest free handle slot (takes kernel_lock itself).
// A full table ends the process.
KernelHandle kernel_handle_alloc(KernelObject* obj);
// The object a handle names: the calling guest thread for
// KERNEL_HANDLE_CURRENT_THREAD, the slot's object for 0x101-0x10FF, else null.
// Takes no lock (the slot is read atomically); hold kernel_lock for an answer
// that stays true while you use it.
KernelObject* kernel_handle_get(KernelHandle handle);
// Empties the slot of a handle (no-op for values outside the table).
void kernel_handle_close(KernelHandle handle);

// An event for a host service with a writable and a readable handle.
KernelEvent* kernel_event_create_hle(KernelHandle* writable, KernelHandle* readable);
// Marks the event signalled and wakes the threads waiting for
// synchronisation on it (only those). The caller holds kernel_lock.
void kernel_event_signal(KernelObject* event);
// A shared-memory block a service offers; on_map (may be null) runs after the
// game maps it.
KernelShmem* kernel_shmem_create(uint64_t size, KernelShmemMapFn on_map, KernelHandle* handle);

// ---- Threads and cores ----
struct GuestThread {
    KernelObject head;  // kind 1; signalled once the thread has exited
    GuestContext ctx;
    pthread_t host;
    uint64_t entry;
    uint64_t tls;
    uint64_t id;
    KernelHandle handle;
    int32_t priority;  // lower is more urgent
    int32_t core;      // 0-3, or -1: owns no core and runs freely
    uint8_t cancel;        // atomic: set by a cancel, taken by the next wait
    uint8_t in_sync_wait;  // under kernel_lock
    // Lock word, condition word or address wait: under the lock of the
    // arbiter bucket the thread waits in (arbiter_bucket, -1 for none; read
    // it atomically). wait_kind is also read atomically by diagnostics.
    int32_t wait_kind;  // 0 none, 1 lock word, 2 condition word, 3 address
    int32_t arbiter_bucket;
    uint64_t wait_address;
    uint64_t lock_address;
    uint32_t tag;
    uint32_t wait_result;
    GuestThread* next_arbiter;
    // Bumped by every wake-up of the thread; the thread parks on it (futex).
    uint32_t wake_word;
    sigjmp_buf unwind;
    uint8_t unwind_set;  // the unwind point is live
    uint8_t started, exited, joined;
    // Under the lock of the core whose waiter list holds the thread (also
    // read atomically): in that list, and which core (-1 for none).
    uint8_t core_wait;
    int32_t waiting_core;
    GuestThread* next_core_waiter;
    uint8_t host_set;  // host is valid (set after the platform made the thread)
    uint32_t last_svc;  // number of the last supervisor call; +0x100 while it runs
    GuestThread* next;  // list of all threads of the boot, newest first
};

// The boot's main thread: stack directly below the heap, core 0. Not started.
GuestThread* kernel_thread_create_main(uint64_t entry, uint64_t stack_size, int32_t priority);
// A thread as the game's CreateThread makes it (core -2 and -1 mean core 0;
// cores above 3 mean no core). Not started; its handle is in thread->handle.
GuestThread* kernel_thread_create(uint64_t entry, uint64_t arg, uint64_t stack_top, int32_t priority, int32_t core);
void kernel_thread_start_args(GuestThread* thread, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3);
// Starts the host thread (joinable, 256 MiB stack); it waits for its core and
// then calls the entry with guest_call. False when the thread was started
// before (a record never gets a second host thread) or the platform refused.
bool kernel_thread_start(GuestThread* thread);

// Around a long host wait on a guest thread: give the core away, then wait
// until it is ours again. Nothing on other threads. Neither may be called
// with a kernel lock held.
void kernel_core_release();
void kernel_core_acquire();
// Tests only: fn (null: none) runs on every guest thread that leaves a kernel
// wait, once it holds its core again and before it takes back the lock of
// the wait (while it is still among that wait's waiters).
void kernel_wait_leave_hook_set(void (*fn)(GuestThread* t));

// Wakes a thread from the kernel wait it is in, whatever it waits for, to
// look at its condition again (it waits on when nothing changed for it).
void kernel_thread_wake(GuestThread* t);
// A thread's wait kind (0 none, 1 lock word, 2 condition word, 3 address)
// and whether it waits for its core, read without a lock.
int32_t kernel_thread_wait_kind(const GuestThread* t);
bool kernel_thread_waits_for_core(const GuestThread* t);

// Set from the start of kernel_stop_guest_threads until kernel_reset.
bool kernel_rebooting();
// Leaves through the calling guest thread's unwind point while a reboot is
// under way; otherwise returns. Called by the dispatcher at every stub call.
void kernel_reboot_unwind();
// Stops every guest thread: 0 when all ended and were joined, -1 after giving
// up (6 s). progress (may be null) runs once per polling round.
int kernel_stop_guest_threads(void (*progress)());
// Forgets the boot: threads, handles, regions, heap size, TLS and id counters.
void kernel_reset();

// The calling thread's guest context and record, null on other threads.
GuestContext* kernel_current_context();
GuestThread* kernel_current_thread();
// Nanoseconds this host thread spent blocked in kernel waits, sleeps and
// waits for its core.
uint64_t kernel_blocked_ns();
// Logs the calling guest thread's frame-pointer chain with a label.
void kernel_trace_frames(const char* label);
// True when the environment variable is set or "<name>.txt" exists in the
// data folder (the current folder until start-up names the data folder).
bool debug_switch_on(const char* name);
// The data folder the switch files are looked up in (start-up sets it once,
// before any guest thread runs); null or empty: the current folder.
void debug_switch_folder_set(const char* folder);

// ---- Supervisor calls and memory regions ----
// Runs a supervisor call by its handler in the kernel's table of calls (rt_svc,
// declared in cpu/guest_context.h, is the exported entry that wraps it).
void svc_dispatch(GuestContext* ctx, uint32_t number, uint64_t pc);

// Commits the range and records it; a full table (1,024) ends the process.
void kernel_region_add(uint64_t address, uint64_t size, uint32_t state, uint32_t permission);
// Drops the region that starts exactly at address (no decommit).
void kernel_region_remove(uint64_t address);

// One loaded module's layout, offsets from its base.
struct KernelModuleLayout {
    uint64_t base;
    uint64_t text_offset;
    uint64_t ro_offset;
    uint64_t data_offset;
    uint64_t image_size;  // includes the uninitialised data
};
// Registers the TLS area and, for every module in load order, its text,
// read-only and data segments. Called once per boot after loading.
void kernel_regions_init(const KernelModuleLayout* modules, int count);
// Address and size of every writable region that is neither stack nor TLS.
int kernel_writable_regions(uint64_t* addresses, uint64_t* sizes, int max);
uint64_t kernel_heap_size();
// The title id GetInfo answers for id 18.
void kernel_set_title_id(uint64_t title_id);
uint64_t kernel_title_id();
// Makes a session for a named port (ConnectToNamedPort): returns its handle or
// 0 when the port is unknown. The service manager registers it; without one
// every name is unknown.
void kernel_set_named_port_connector(KernelHandle (*connect)(const char* name));
// The display service names its vsync event's handle through this, for the
// QUINTREL_VSYNC_BT report of the first waits on it; without one nothing is
// reported.
void kernel_vsync_query_register(KernelHandle (*query)());
