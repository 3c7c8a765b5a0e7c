// The platform layer: everything the runtime needs from the operating system
// beyond the plain C library. The only code that knows it runs on Linux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// ---- Guest memory ----
// Reserves [start, end) at exactly that address as the guest range, with
// written-page tracking when the kernel offers it; pages are zero on first
// touch. A repeated call for the range already reserved answers true.
bool plat_reserve_guest(uint64_t start, uint64_t end);
// Reserves [start, end) (page-aligned) at exactly that address, read/write and
// zero on first touch; false when any part of it is already mapped.
bool plat_reserve_fixed(uint64_t start, uint64_t end);
// Makes the guest pages covering [addr, addr + size), rounded out to 4 KiB,
// readable and writable; size 0 does nothing. A failure is logged.
void plat_commit(uint64_t addr, uint64_t size);
// mode 0 no access, 1 read-only, anything else read/write, on the pages
// covering [addr, addr + size). Returns 0 or -1.
int plat_protect(uint64_t addr, uint64_t size, int mode);
// Drops the pages of [start, end) inside the guest range and makes them
// read/write; the next touch reads zeros. The reservation stays.
bool plat_decommit(uint64_t start, uint64_t end);
// Pages written since the previous call (and resets them), or -1 when write
// tracking is off, capacity <= 0 or the range is not inside the guest range.
// Fills out with page addresses in ascending order (at most capacity) and sets
// *page_size; when out came back full, the rest of the range is reset as well.
// A page written and then decommitted before the call is not reported.
long plat_dirty_pages(uint64_t base, uint64_t size, uint64_t* out, long capacity, uint64_t* page_size);
// The reserved guest range [start, end): both 0 before the reservation, set
// once by plat_reserve_guest and never moved after. Read it through the
// functions below.
struct PlatGuestRange {
    uint64_t start;
    uint64_t end;  // stored last (release): a reader that sees it sees start
};
extern PlatGuestRange g_plat_guest_range;
// True when [addr, addr + size) lies inside the reservation (overflow-safe).
inline bool plat_reserved_contains(uint64_t addr, uint64_t size) {
    const uint64_t end = __atomic_load_n(&g_plat_guest_range.end, __ATOMIC_ACQUIRE);
    return end != 0 && addr >= g_plat_guest_range.start && addr <= end && size <= end - addr;
}
// True when [addr, addr + size) lies inside one registered guest block.
bool plat_guest_blocks_contain(uint64_t addr, uint64_t size);
// True when [addr, addr + size) lies inside the reserved guest range or inside
// one registered guest block (overflow-safe). Every guest access takes this
// check, so the reservation's compare is inline and the block table (locked)
// is asked only for what falls outside it.
inline bool plat_guest_range_contains(uint64_t addr, uint64_t size) {
    return plat_reserved_contains(addr, size) || plat_guest_blocks_contain(addr, size);
}
// Host memory that guest code uses as guest memory (outside the reservation),
// registered so that the guest range checks accept it; commit, decommit and
// write tracking stay with the reservation. At most 256 blocks: false when
// the table is full.
bool plat_guest_block_add(uint64_t addr, uint64_t size);
void plat_guest_block_remove(uint64_t addr);

// ---- Host memory ----
// A hint for a large host allocation [p, p + size) about to be filled: its
// whole 2 MiB pages become transparent huge pages where the system offers
// them (a few page faults instead of one per 4 KiB). Nothing happens
// elsewhere, or for less than 2 MiB.
void plat_huge_pages_hint(void* p, size_t size);

// ---- Time ----
uint64_t plat_now_ns();                    // monotonic nanoseconds
void plat_sleep_until_ns(uint64_t deadline);  // timer, then a spin for the last 200 us
void plat_thread_time_critical();

// ---- Process start and log ----
// Opens the log, checks the CPU level and, when vulkan_probe is given, that
// the Vulkan loader can be loaded (it answers 1 when it can).
void plat_init(int (*vulkan_probe)());
bool plat_log_dir(char* out, size_t size);
const char* plat_log_path();
// The standard error the program was started with, kept for FATAL lines once
// the log took its place (-1 when it did not). A restart hands it on.
int plat_console_fd();
bool plat_exe_path(char* buf, size_t size);

// ---- Threads ----
// Starts fn(arg) on a detached thread; false when it cannot start.
bool plat_thread_detached(void* (*fn)(void*), void* arg);

// ---- Processes ----
struct PlatProcess;
// Starts the program at the path argv[0] (no search of PATH) with the argument
// vector (null-terminated): standard input /dev/null, output and error into
// out_path (the program's own file, see plat_open_own: appended to or
// truncated; /dev/null when null), no other
// descriptor. The child runs in a process group of its own, which is killed
// when this process ends, however it ends (a kill too), and when the child
// has ended (plat_child_exit): whatever the child starts goes with it, unless
// it leaves the group (setsid). Null on failure (logged).
PlatProcess* plat_spawn(const char* const* argv, const char* out_path, bool append);
// The same with the child's whole environment given ("NAME=value" entries,
// null-terminated; null: this process's own), so that nobody has to change
// this process's environment (setenv) while other threads read it.
PlatProcess* plat_spawn_env(const char* const* argv, const char* const* envp, const char* out_path, bool append);
// The same with the output into out_path (truncated) and the error output
// apart, appended to err_path (/dev/null for a null path, either).
PlatProcess* plat_spawn_split(const char* const* argv, const char* out_path, const char* err_path);
// For a fatal path: starts argv[0] from the calling thread itself, without
// the spawner or any lock (the failing thread may hold them), standard output
// and error on this process's standard error, in a process group of its own
// and killed when the calling thread ends (what it starts in turn is not,
// unless it calls plat_group_dies_with_parent). Not counted among the
// children: the caller waits for it (waitpid) or kills it. The child's pid, or -1.
pid_t plat_spawn_unlocked(const char* const* argv);
// For a program started in a process group of its own, which it leads: its
// whole group is killed when the thread that started it ends (so when the
// starting program ends, however it ends). False when that could not be set.
bool plat_group_dies_with_parent();
// The full path of the program name (no '/') in the first absolute folder
// of PATH that holds it as an executable regular file; false when none does.
bool plat_find_program(const char* name, char* out, size_t size);
// The child's exit code; 255 when a signal ended it or waiting failed; -1 while
// it runs (only without wait). Once the child has ended the handle is freed.
int plat_child_exit(PlatProcess* p, bool wait);
// A new descriptor (close-on-exec) that polls readable once the child has
// ended, before plat_child_exit reaps it; the caller closes it. -1 when the
// system gives none or the child was reaped already.
int plat_child_end_fd(PlatProcess* p);
// The child's exit code as plat_child_exit gives it, waiting at most until
// the deadline (plat_now_ns); -1 when it still runs then. Sleeps on the
// child's end descriptor, or looks every 20 ms where none can be made.
int plat_child_exit_by(PlatProcess* p, uint64_t deadline_ns);
// Kills the child's whole process group, waits for the child and frees the handle.
void plat_kill_child(PlatProcess* p);
// Kills the process groups of every child still running (at exit and on fatal paths).
void plat_kill_children();
// Starts the program again (/proc/self/exe) with argv, or with this process's
// own arguments when argv is null; returns only on failure.
void plat_restart(const char* const* argv);
// Deletes the file or folder tree at path; symbolic links are removed as links
// and never followed. True when everything was deleted.
bool plat_remove_tree(const char* path);
// The same for the entry name of the folder descriptor dir. Either works at
// any depth with two descriptors open at a time.
bool plat_remove_tree_at(int dir, const char* name);
// Ends the process at once with the status; no exit handler runs.
[[noreturn]] void plat_kill_self(int status);
// Runs fn with the exit status when the process exits normally (exit or a
// return from main), before the handlers registered earlier.
void plat_exit_handler_add(void (*fn)(int status, void* arg));
// Adds a step that runs when the process ends through plat_exit, before every
// exit handler, also those a library registers later (a driver's teardown
// that would otherwise run while the driver's own threads still work). At
// most 4; false when there is no room.
bool plat_exit_step_add(void (*fn)(int status));
// Ends the process: the exit steps run first, in the order added, on this
// thread (which holds no lock), then exit(status). A second thread that calls
// it meanwhile waits there until the process is gone; a step that calls it
// goes straight to exit.
[[noreturn]] void plat_exit(int status);
// Resident size of the process in bytes (0 when unknown); sets *out to 0.
uint64_t plat_working_set(uint64_t* out);
// The CPUs this process may run on (its affinity, as taskset or a container
// sets it), at least 1; the CPUs online when the affinity cannot be read.
int plat_cpu_count();

// ---- Files ----
long long plat_pread(int fd, void* buf, uint64_t len, uint64_t off);
long long plat_pwrite(int fd, const void* buf, uint64_t len, uint64_t off);
// Writes all length bytes at the descriptor's position (a pipe, a socket or
// a file), again after a signal; false on the first error.
bool plat_write_all(int fd, const void* data, size_t length);
// Opens a regular file at path (relative to the folder descriptor dir, or
// AT_FDCWD) without ever blocking in the open: a FIFO or a device is refused
// (-1, errno EINVAL; a folder gives EISDIR). O_CLOEXEC is always added.
int plat_open_regular(int dir, const char* path, int flags);
// Opens path (relative to the folder descriptor dir, or AT_FDCWD) for this
// process's own writing: O_WRONLY, made with mode when missing, flags may add
// O_TRUNC or O_APPEND; O_CLOEXEC is always added. The descriptor is a regular
// file with this one name: the open never follows a link and never blocks on
// a FIFO or a device, and whatever else stands at the name (a link, a FIFO, a
// device, an empty folder, a file with other names, a file this process may
// not open but may remove) is removed as a name, with a log line, and a new
// file made; a file with other names is never truncated or written. -1 with
// errno set when none can be had (a folder with something in it stays).
// Only what was looked at is removed: a file that another writer put at the
// name meanwhile stays, and an opened file that no longer has the name is
// let go and the name opened again.
int plat_open_own(int dir, const char* path, int flags, mode_t mode);
// For tests: fn (null for none) is called in plat_open_own between the open
// and the look at what was opened, with the descriptor, so that a test can
// pause a writer there while another one acts.
void plat_own_open_pause(void (*fn)(int fd));
// Removes whatever stands at path (a link as a link, a folder only when
// empty), so that another program can write a file there for this one: a
// log line names what stood there unless it was a plain leftover file of
// this program's. True when nothing stands there now.
bool plat_clear_own(int dir, const char* path);
// Reads the whole of a file that comes from outside (a setting, a download,
// anything a player or a mod may have put there) through plat_open_regular:
// the open never blocks, a FIFO, device or folder is refused, and a file of
// more than limit bytes (its size taken on the descriptor, and again while
// reading, for a file that grows) is refused with errno EFBIG. flags are
// added to O_RDONLY (O_NOFOLLOW refuses a link). On success *data is a heap
// buffer (free()) holding the bytes and one zero byte after them.
bool plat_read_file(int dir, const char* path, int flags, uint64_t limit, char** data, size_t* length);
// The same checks for a file that another call will open by name (dlopen):
// true when path names a regular file of at most limit bytes; false with
// errno set otherwise, without ever blocking.
bool plat_check_file(const char* path, uint64_t limit);
// The value of an environment variable that names a path, or null when it is
// unset or empty. A value that does not fit in size bytes (with its final
// zero) ends the process with a line naming the variable: a path must never
// be cut and the cut one used.
const char* plat_env_path(const char* name, size_t size);

// ---- Stack traces and crash hooks ----
const char* plat_module_of(uint64_t addr, uint64_t* out_offset);
void plat_backtrace();
void plat_crash_setup();
// A line put together inside a signal handler, without formatting or
// allocation: each call appends at *len, stops at the end of out (size bytes)
// and leaves out ended by a zero. The hex form is "%#llx"'s.
void plat_text_append(char* out, size_t size, size_t* len, const char* text);
void plat_text_append_int(char* out, size_t size, size_t* len, int64_t v);
void plat_text_append_hex(char* out, size_t size, size_t* len, uint64_t v);
// Copies size bytes from addr into out when all of them are readable; false
// false when any of them is not (out may then hold a part). Never faults.
bool plat_read_mem(uint64_t addr, void* out, size_t size);
