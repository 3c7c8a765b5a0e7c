#include "diag/fatal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <SDL2/SDL.h>
#include <atomic>
#include <initializer_list>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "cpu/dispatch.h"
#include "loader/game_library.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"
#include "diag/watch.h"

namespace {

constexpr uint64_t kFrames = GUEST_STACK_BASE + 0x10000;  // where the test's guest frames live

bool reserve_guest() {
    return plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
}

// Recognisable registers and a chain of three frames in guest memory.
void fill_guest(GuestContext* ctx) {
    for (int i = 0; i < 31; i++) ctx->x[i] = 0x1000 + (uint64_t)i;
    ctx->r31 = 0xabcdef;
    ctx->sp = GUEST_STACK_BASE + 0x8000;
    ctx->x[30] = 0x7000000990;
    uint64_t* f = (uint64_t*)kFrames;
    f[0] = kFrames + 0x100;  // frame 0: next frame, return address
    f[1] = 0x7000000aa0;
    f[0x20] = kFrames + 0x200;
    f[0x21] = 0x7000000bb0;
    f[0x40] = 0;  // the last frame points back down: the walk ends after it
    f[0x41] = 0x7000000cc0;
    ctx->x[29] = kFrames;
}

void make_guest(GuestContext* ctx) {
    memset(ctx, 0, sizeof *ctx);
    fill_guest(ctx);
}

__attribute__((noinline)) void scenario_main_thread_fatal() {
    rt_log("FATAL: stopped on purpose on the main thread\n");
    rt_fatal();
}

// Stands in for a recompiled game function: its frame is named f_<guest address>.
__attribute__((noinline)) void scenario_as_guest_function(GuestContext*) {
    rt_log("FATAL: stopped inside a game function\n");
    rt_fatal();
}

void scenario_named_fatal() {
    static const uint64_t main_addrs[] = {0x7000000100};
    static const uint64_t sdk_addrs[] = {0x7004000200};
    static const GameFn main_fns[] = {scenario_as_guest_function};
    static const GameFn sdk_fns[] = {(GameFn)(uintptr_t)1};
    static const uint64_t one = 1;
    static const GameTables tables{GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, main_addrs, sdk_addrs,
                                   main_fns, sdk_fns, &one, &one};
    guest_names_build(&tables);
    scenario_as_guest_function(nullptr);
}

__attribute__((noinline)) void scenario_guest_trap(bool brk) {
    if (!reserve_guest()) _exit(90);
    static GuestContext ctx;
    make_guest(&ctx);
    if (brk)
        rt_brk(&ctx, 7, 0x7000001234);
    else
        rt_udf(&ctx, 0x7000005678);
}

// A game thread of the emulated kernel stops: rt_fatal finds its context.
void guest_body_fatal(GuestContext* ctx) {
    fill_guest(ctx);
    rt_log("FATAL: stopped on purpose on a guest thread\n");
    rt_fatal();
}

// A game thread writes to an unmapped host address (its crash hooks were set
// up when it started).
void guest_body_wild(GuestContext* ctx) {
    fill_guest(ctx);
    *(volatile uint64_t*)(uintptr_t)0x28 = 1;
}

void scenario_guest_thread(HleFn body) {
    if (!reserve_guest()) _exit(90);
    GuestThread* t = kernel_thread_create_main(hle_stub_register("fatal_test_body", body), 0x10000, 44);
    if (!t || !kernel_thread_start(t)) _exit(91);
    for (int i = 0; i < 10000; i++) usleep(1000);  // the thread ends the process
    _exit(92);
}

// The test's bound on a report that never ends: a process that kills this
// one after two minutes (and dies with it).
void killed_after(unsigned seconds) {
    pid_t self = getpid();
    if (fork() != 0) return;
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDERR_FILENO);
    if (getppid() == self) {
        sleep(seconds);
        kill(self, SIGKILL);
    }
    _exit(0);
}

// Start-up with the log in a file, then a fatal stop.
void scenario_logged_fatal() {
    plat_init(nullptr);
    rt_log("[test] pid %d\n", (int)getpid());
    rt_log("FATAL: stopped with the log in a file\n");
    rt_fatal();
}

SDL_Window* g_held_window;
std::atomic<bool> g_display_held{false};

void* hold_display(void*) {
    CHILD_CHECK(x_hold_window_display(g_held_window));
    g_display_held = true;
    for (;;) pause();
}

// Start-up with the log in a file and a window with the keyboard on the
// display; then a fatal stop while another thread holds the window system's
// lock of that display (as a thread stopped inside a window-system call
// does). Xlib lets the thread that holds the lock go on, so it is not the
// failing one.
void scenario_display_held_fatal() {
    plat_init(nullptr);
    killed_after(120);  // a report that hangs ends here, by a signal the test tells apart
    CHILD_CHECK(SDL_Init(SDL_INIT_VIDEO) == 0);
    SDL_Window* window = SDL_CreateWindow("fatal test", 0, 0, 64, 64, 0);
    CHILD_CHECK(window != nullptr);
    // The window has the keyboard, as the game's has on the player's desktop.
    SDL_SetWindowInputFocus(window);
    for (int i = 0; i < 500 && SDL_GetKeyboardFocus() != window; i++) {
        SDL_PumpEvents();
        usleep(10000);
    }
    CHILD_CHECK(SDL_GetKeyboardFocus() == window);
    g_held_window = window;
    pthread_t holder;
    CHILD_CHECK(pthread_create(&holder, nullptr, hold_display, nullptr) == 0);
    while (!g_display_held) usleep(1000);
    rt_log("FATAL: stopped holding the display\n");
    rt_fatal();
}

__attribute__((noinline)) void scenario_wild_write() {
    thread_crash_setup();
    *(volatile uint64_t*)(uintptr_t)0x18 = 1;
}

// Recurses until the stack runs out, on purpose.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winfinite-recursion"
#endif
__attribute__((noinline)) int scenario_deep(int n) {
    volatile char pad[1024];
    pad[0] = (char)n;
    return scenario_deep(n + 1) + pad[0];
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

void* overflow_thread(void*) {
    thread_crash_setup();
    return (void*)(intptr_t)scenario_deep(0);
}

void scenario_stack_overflow() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t th;
    pthread_create(&th, &attr, overflow_thread, nullptr);
    pthread_join(th, nullptr);
}

__attribute__((noinline)) void write_u64(uint64_t addr, uint64_t v) {
    *(volatile uint64_t*)(uintptr_t)addr = v;
}

// The watch thread takes access away again shortly after each fault.
void wait_protected(uint64_t page) {
    uint64_t v;
    for (int i = 0; i < 5000 && plat_read_mem(page, &v, sizeof v); i++) usleep(1000);
}

void arm_watch(uint64_t page, uint64_t start, uint64_t end) {
    if (!reserve_guest()) _exit(90);
    watch_range.start = start;
    watch_range.end = end;
    thread_crash_setup();
    watch_page_arm();
    wait_protected(page);
}

void scenario_watch_writes() {
    uint64_t page = GUEST_HEAP_BASE + 0x40000;
    arm_watch(page, page + 0x10, page + 0x40);
    write_u64(page + 0x18, 1);
    wait_protected(page);
    write_u64(page + 0x18, 2);  // the same writer at the same offset again: not reported again
    wait_protected(page);
    write_u64(page + 0x20, 3);
    wait_protected(page);
    write_u64(page + 0x100, 4);  // in the page but outside the range: completes, not reported
    wait_protected(page);
    plat_protect(page, 16384, 2);
    uint64_t* p = (uint64_t*)page;
    rt_log("values %llu %llu %llu\n", (unsigned long long)p[3], (unsigned long long)p[4],
           (unsigned long long)p[0x20]);
}

void scenario_watch_many() {
    uint64_t page = GUEST_HEAP_BASE + 0x80000;
    arm_watch(page, page + 0x10, page + 0x200);
    for (int round = 0; round < 2; round++)
        for (uint64_t i = 0; i < 65; i++) watch_page_fault(page + 0x10 + i, 0);
    rt_log("outside %d inside %d\n", watch_page_fault(page + 16384, 0), watch_page_fault(page, 0));
}

// Reads memory as the crash report does: readable, unmapped and no-access
// places, optionally under a sandbox that refuses process_vm_readv.
void scenario_read_mem(bool sandboxed) {
    if (sandboxed) {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog prog{(unsigned short)(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            _exit(91);
    }
    static uint64_t value = 0x1122334455667788;
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    uint64_t a = 0, b = 5, c = 6;
    bool ra = plat_read_mem((uint64_t)&value, &a, sizeof a);
    bool rb = plat_read_mem(0x18, &b, sizeof b);
    bool rc = plat_read_mem((uint64_t)none, &c, sizeof c);
    rt_log("read %d %llx %d %d\n", ra, (unsigned long long)a, rb, rc);
}

// The allocator's lock held for ever: malloc_stats writes each arena's
// figures to the stdio stream stderr while it holds that arena's lock (the
// main arena's first), and this stream's writes never return, or fault.
std::atomic<bool> g_arena_held{false};
bool g_fault_in_write = false;

__attribute__((noinline)) void wild_write_38() {
    *(volatile uint64_t*)(uintptr_t)0x38 = 1;
}

ssize_t write_for_ever(void*, const char*, size_t) {
    if (g_fault_in_write) wild_write_38();
    g_arena_held = true;
    for (;;) pause();
}

void* hold_main_arena(void*) {
    malloc_stats();
    return nullptr;
}

void* idle(void*) {
    for (;;) pause();
}

void* open_loader_hold_lib(void*) {
    dlopen(FATAL_LOADER_HOLD_LIB, RTLD_NOW);
    return nullptr;
}

// Which lock is held, and by whom, when the main thread faults.
enum class Held { kArenaElsewhere, kArenaHere, kLoaderElsewhere };

// A fault of the main thread while a lock the report's names once needed is
// held: the main arena's, by another thread (as while a thread forks) or by
// the main thread itself (a fault inside malloc); or the loader's, by a thread
// inside a library's constructor. The log goes to a file and the game library
// is loaded, so that the report names game functions.
void scenario_lock_held(Held held) {
    plat_init(nullptr);
    killed_after(120);
    thread_crash_setup();
    char err[256] = "";
    CHILD_CHECK(gamelib_load(nullptr, err, sizeof err));
    if (held == Held::kLoaderElsewhere) {
        int there[2];
        CHILD_CHECK(pipe(there) == 0);
        CHILD_CHECK(setenv("FATAL_LOADER_HOLD_FD", std::to_string(there[1]).c_str(), 1) == 0);
        pthread_t opener;
        CHILD_CHECK(pthread_create(&opener, nullptr, open_loader_hold_lib, nullptr) == 0);
        char byte;
        CHILD_CHECK(read(there[0], &byte, 1) == 1);
        wild_write_38();
    }
    cookie_io_functions_t io{nullptr, write_for_ever, nullptr, nullptr};
    FILE* stuck = fopencookie(nullptr, "w", io);
    CHILD_CHECK(stuck != nullptr);
    setvbuf(stuck, nullptr, _IONBF, 0);
    stderr = stuck;
    if (held == Held::kArenaHere) {
        // (The allocator takes no lock while the process has one thread.)
        pthread_t other;
        CHILD_CHECK(pthread_create(&other, nullptr, idle, nullptr) == 0);
        g_fault_in_write = true;
        malloc_stats();
        _exit(93);
    }
    pthread_t holder;
    CHILD_CHECK(pthread_create(&holder, nullptr, hold_main_arena, nullptr) == 0);
    while (!g_arena_held) usleep(1000);
    wild_write_38();
}

// A higher room's crash record that never returns: the report is cut short.
void scenario_record_stuck() {
    plat_init(nullptr);
    killed_after(120);
    fatal_crash_record_register([] {
        for (;;) pause();
    });
    rt_log("FATAL: stopped with a crash record that never ends\n");
    rt_fatal();
}

__attribute__((noinline)) void abort_here() {
    abort();
}

void* abort_on_this_thread(void*) {
    abort_here();
    return nullptr;
}

__attribute__((noinline)) void free_twice() {
    void* volatile block = malloc(100000);  // above the per-thread cache's sizes
    free(block);
    free(block);
}

__attribute__((noinline)) void throw_bad_alloc() {
    void* volatile block = ::operator new((size_t)PTRDIFF_MAX);
    (void)block;
}

void* throw_bad_alloc_on_this_thread(void*) {
    throw_bad_alloc();
    return nullptr;
}

__attribute__((noinline)) void throw_runtime_error() {
    std::__throw_runtime_error("stopped with a std::runtime_error");
}

// An abort or an uncaught C++ exception, with the log in a file and the crash
// hooks set up (as on a game thread).
void scenario_ending(const char* how) {
    plat_init(nullptr);
    killed_after(120);
    thread_crash_setup();
    pthread_t other;
    if (!strcmp(how, "abort_main")) abort_here();
    if (!strcmp(how, "abort_thread")) {
        CHILD_CHECK(pthread_create(&other, nullptr, abort_on_this_thread, nullptr) == 0);
        pthread_join(other, nullptr);
    }
    if (!strcmp(how, "double_free")) {
        // The C library checks a large block's free while it holds the arena's
        // lock, which it takes only once the process has a second thread.
        CHILD_CHECK(pthread_create(&other, nullptr, idle, nullptr) == 0);
        free_twice();
    }
    if (!strcmp(how, "bad_alloc_thread")) {
        CHILD_CHECK(pthread_create(&other, nullptr, throw_bad_alloc_on_this_thread, nullptr) == 0);
        pthread_join(other, nullptr);
    }
    if (!strcmp(how, "runtime_error_main")) throw_runtime_error();
    _exit(94);
}

void read_guest_names_marker() {}

// Loads the loader's small game library and names its functions.
void scenario_gamelib_names() {
    rt_log("before %d\n", host_to_guest_name((uint64_t)&read_guest_names_marker, nullptr) != nullptr);
    char err[256] = "";
    if (!gamelib_load(nullptr, err, sizeof err)) {
        rt_log("load failed: %s\n", err);
        return;
    }
    const GameTables* t = gamelib_tables();
    for (uint64_t i = 0; i < *t->main_count; i++) {
        uint64_t off = 0;
        const char* name = host_to_guest_name((uint64_t)t->main_fns[i] + 2, &off);
        rt_log("main %s %llx\n", name ? name : "-", (unsigned long long)off);
    }
    uint64_t off = 0;
    const char* name = host_addr_name((uint64_t)t->sdk_fns[0] + 1, &off);
    rt_log("sdk %s %llx\n", name ? name : "-", (unsigned long long)off);
}

__attribute__((constructor)) void fatal_child_main() {
    const char* mode = test_child_mode();
    if (!mode) return;
    if (!strcmp(mode, "main_fatal")) scenario_main_thread_fatal();
    if (!strcmp(mode, "named_fatal")) scenario_named_fatal();
    if (!strcmp(mode, "udf")) scenario_guest_trap(false);
    if (!strcmp(mode, "brk")) scenario_guest_trap(true);
    if (!strcmp(mode, "wild")) scenario_wild_write();
    if (!strcmp(mode, "guest_thread_fatal")) scenario_guest_thread(guest_body_fatal);
    if (!strcmp(mode, "guest_thread_wild")) scenario_guest_thread(guest_body_wild);
    if (!strcmp(mode, "logged_fatal")) scenario_logged_fatal();
    if (!strcmp(mode, "display_held_fatal")) scenario_display_held_fatal();
    if (!strcmp(mode, "gamelib_names")) scenario_gamelib_names();
    if (!strcmp(mode, "arena_held_elsewhere")) scenario_lock_held(Held::kArenaElsewhere);
    if (!strcmp(mode, "arena_held_here")) scenario_lock_held(Held::kArenaHere);
    if (!strcmp(mode, "loader_held_elsewhere")) scenario_lock_held(Held::kLoaderElsewhere);
    if (!strcmp(mode, "record_stuck")) scenario_record_stuck();
    if (!strncmp(mode, "ending_", 7)) scenario_ending(mode + 7);
    if (!strcmp(mode, "overflow")) scenario_stack_overflow();
    if (!strcmp(mode, "watch_writes")) scenario_watch_writes();
    if (!strcmp(mode, "watch_many")) scenario_watch_many();
    if (!strcmp(mode, "read_mem")) scenario_read_mem(false);
    if (!strcmp(mode, "read_mem_sandboxed")) scenario_read_mem(true);
    _exit(0);
}

bool aborted(const TestChildResult& r) {
    return WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT;
}

// The host backtrace: its heading, then numbered frames; the runtime's own
// functions carry symbol names and the C library is named as a module.
void expect_backtrace(const std::string& err, std::initializer_list<const char*> through) {
    size_t at = err.find("host backtrace (guest functions are f_<addr>):\n");
    ASSERT_NE(at, std::string::npos) << err;
    std::string bt = err.substr(at);
    EXPECT_NE(bt.find("\n  #0  "), std::string::npos) << bt;
    EXPECT_NE(bt.find("\n  #1  "), std::string::npos) << bt;
    EXPECT_NE(bt.find(" corvale+"), std::string::npos) << bt;
    EXPECT_NE(bt.find("(plat_backtrace()+"), std::string::npos) << bt;
    for (const char* name : through) EXPECT_NE(bt.find(name), std::string::npos) << name << "\n" << bt;
    EXPECT_NE(bt.find(" libc.so.6+"), std::string::npos) << bt;
}

TEST(Fatal, MainThreadReportHasNoGuestPart) {
    TestChildResult r = run_test_child("main_fatal", {});
    EXPECT_TRUE(aborted(r)) << r.status;
    EXPECT_EQ(r.err.rfind("FATAL: stopped on purpose on the main thread\n", 0), 0u) << r.err;
    expect_backtrace(r.err, {"(rt_fatal()+", "(anonymous namespace)::scenario_main_thread_fatal()+"});
    EXPECT_EQ(r.err.find("guest:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("guest frames"), std::string::npos) << r.err;
}

TEST(Fatal, BacktraceNamesGameFunctionsByGuestAddress) {
    TestChildResult r = run_test_child("named_fatal", {});
    EXPECT_TRUE(aborted(r)) << r.status;
    EXPECT_EQ(r.err.rfind("FATAL: stopped inside a game function\n", 0), 0u) << r.err;
    // The frame of the stand-in is named by its guest address, not as part of the program.
    EXPECT_NE(r.err.find(" f_7000000100+"), std::string::npos) << r.err;
    expect_backtrace(r.err, {"(rt_fatal()+"});
}

void expect_guest_part(const std::string& err) {
    EXPECT_NE(err.find("guest: sp=7200008000 lr=7000000990\n"
                       "  x0  0000000000001000  x1  0000000000001001  x2  0000000000001002  x3  0000000000001003\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("  x28 000000000000101c  x29 0000007200010000  x30 0000007000000990  x31 0000000000abcdef\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(count_of(err, "\n  x"), 8) << err;
    EXPECT_NE(err.find("guest frames (return addresses): 7000000aa0 7000000bb0 7000000cc0\n"), std::string::npos)
        << err;
}

TEST(Fatal, GuestTrapsReportRegistersAndFrames) {
    struct Case {
        const char* mode;
        const char* line;
        const char* through;
    } cases[] = {
        {"udf", "FATAL: undefined instruction / trap at 7000005678\n", "(rt_udf+"},
        {"brk", "FATAL: brk #7 at 7000001234\n", "(rt_brk+"},
    };
    for (const Case& c : cases) {
        TestChildResult r = run_test_child(c.mode, {});
        EXPECT_TRUE(aborted(r)) << c.mode << " status " << r.status;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        expect_backtrace(r.err, {c.through});
        expect_guest_part(r.err);
    }
}

TEST(Fatal, GuestThreadReportsItsRegistersAndFrames) {
    TestChildResult r = run_test_child("guest_thread_fatal", {});
    EXPECT_TRUE(aborted(r)) << r.status << r.err;
    EXPECT_NE(r.err.find("FATAL: stopped on purpose on a guest thread\nhost backtrace"), std::string::npos) << r.err;
    expect_backtrace(r.err, {"(rt_fatal()+", "guest_body_fatal(GuestContext*)+"});
    expect_guest_part(r.err);
}

TEST(Fatal, WildWriteOnAGuestThreadReportsTheGuestToo) {
    TestChildResult r = run_test_child("guest_thread_wild", {});
    EXPECT_TRUE(aborted(r)) << r.status << r.err;
    EXPECT_NE(r.err.find("\n*** exception SIGSEGV (signal 11, code 1) accessing 0x28\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "FATAL: exception SIGSEGV (signal 11, code 1) accessing 0x28\n"), 1) << r.err;
    expect_backtrace(r.err, {"(report_access_violation(", "guest_body_wild(GuestContext*)+"});
    expect_guest_part(r.err);
}

TEST(Fatal, WildHostWriteIsReported) {
    TestChildResult r = run_test_child("wild", {});
    EXPECT_TRUE(aborted(r)) << r.status;
    EXPECT_NE(r.err.find("\n*** exception SIGSEGV (signal 11, code 1) accessing 0x18\n    host pc "), std::string::npos)
        << r.err;
    // One FATAL line, which the terminal gets too.
    EXPECT_EQ(r.err.rfind("FATAL: exception SIGSEGV (signal 11, code 1) accessing 0x18\n", 0), 0u) << r.err;
    EXPECT_EQ(count_of(r.err, "FATAL"), 1) << r.err;
    EXPECT_NE(r.err.find(" (?+0)\n    host lr "), std::string::npos) << r.err;
    expect_backtrace(r.err, {"(report_access_violation(", "scenario_wild_write()+"});
}

TEST(Fatal, StackOverflowIsReportedOnTheSignalStack) {
    TestChildResult r = run_test_child("overflow", {});
    EXPECT_TRUE(aborted(r)) << r.status;
    EXPECT_NE(r.err.find("\n*** exception SIGSEGV (signal 11, code "), std::string::npos) << r.err.substr(0, 2000);
    expect_backtrace(r.err, {"(report_access_violation(", "scenario_deep(int)+"});
}

TEST(Fatal, WatchedPageNamesEachWriterOnce) {
    TestChildResult r = run_test_child("watch_writes", {});
    ASSERT_TRUE(exited_with(r.status)) << r.status << r.err;
    char page_line[64];
    snprintf(page_line, sizeof page_line, "[watch] page %llx protect -> 0\n",
             (unsigned long long)(GUEST_HEAP_BASE + 0x40000));
    EXPECT_NE(r.err.find(page_line), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "[watch] +0x8 by ?\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[watch] +0x10 by ?\n"), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[watch] +"), 2) << r.err;
    EXPECT_NE(r.err.find("values 2 3 4\n"), std::string::npos) << r.err;
}

TEST(Fatal, WatchKeepsAtMost64Writers) {
    TestChildResult r = run_test_child("watch_many", {});
    ASSERT_TRUE(exited_with(r.status)) << r.status << r.err;
    EXPECT_EQ(count_of(r.err, "[watch] +"), 64) << r.err;
    EXPECT_NE(r.err.find("[watch] +0x3f by ?\n"), std::string::npos);
    EXPECT_EQ(r.err.find("[watch] +0x40 by"), std::string::npos);
    EXPECT_NE(r.err.find("outside 0 inside 1\n"), std::string::npos) << r.err;
}

// A program layout root/app/bin/prog (this test program), whose start-up puts
// the log into root/app/corvale_log/corvale.log.
struct LogLayout {
    TempDir dir;
    std::string root = dir.path, prog = root + "/app/bin/prog", log = root + "/app/corvale_log/corvale.log";
    LogLayout() {
        make_folder(root + "/app/bin");
        place_program(prog);
    }
};

// The crash dialog follows a report only when the log goes to a file, and its
// message box is tried only with a display and without CI. The display named
// here does not exist, so a box that is tried fails and says so in the log.
TEST(Fatal, CrashDialogOnlyWithALogFileADisplayAndNoCi) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        bool tried;
    } cases[] = {
        {"display, no CI", {"DISPLAY=:987"}, true},
        {"display and CI", {"DISPLAY=:987", "CI=1"}, false},
        {"no display", {}, false},
    };
    for (const Case& c : cases) {
        LogLayout layout;
        TestChildResult r = run_test_child("logged_fatal", c.env, nullptr, layout.prog.c_str());
        EXPECT_TRUE(aborted(r)) << c.name << " " << r.status;
        std::string log = read_file(layout.log);
        EXPECT_NE(log.find("FATAL: stopped with the log in a file\nhost backtrace"), std::string::npos)
            << c.name << "\n" << log << r.err;
        EXPECT_EQ(log.find("message box failed") != std::string::npos, c.tried) << c.name << "\n" << log;
    }
    // With the log on standard error there is no dialog, display or not.
    TestChildResult r = run_test_child("main_fatal", {"DISPLAY=:987"});
    EXPECT_TRUE(aborted(r));
    EXPECT_NE(r.err.find("host backtrace"), std::string::npos);
    EXPECT_EQ(r.err.find("message box"), std::string::npos) << r.err;
}

// Runs the child in mode on the test's X server, closing each crash dialog
// (its title is the program's) as the player would, until the child ends.
// True when a dialog was closed.
bool run_closing_dialogs(const Xvfb& x, const char* mode, std::vector<std::string> env, const LogLayout& layout,
                         TestChildResult* r) {
    env.push_back("DISPLAY=" + x.display);
    env.push_back("SDL_VIDEODRIVER=x11");
    std::atomic<bool> ended{false};
    std::thread child([&] {
        *r = run_test_child(mode, env, nullptr, layout.prog.c_str());
        ended = true;
    });
    bool closed = false;
    while (!ended) {
        if (x_windows_close(x.display, "corvale") > 0) closed = true;
        usleep(20000);
    }
    child.join();
    return closed;
}

// A fatal stop while a thread holds the window system's lock (as one stopped
// inside a window-system call does, the main thread waiting for window events
// or a thread presenting a frame) still shows the dialog, and ends once the
// player closed it. A dialog shown from the failing process waited for that
// lock for ever.
TEST(Fatal, CrashDialogComesUpWhileTheWindowSystemIsLocked) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    LogLayout layout;
    TestChildResult r;
    bool closed = run_closing_dialogs(x, "display_held_fatal", {}, layout, &r);
    std::string log = read_file(layout.log);
    EXPECT_TRUE(closed) << log;
    EXPECT_TRUE(aborted(r)) << r.status << "\n" << log << r.err;
    EXPECT_NE(log.find("FATAL: stopped holding the display\nhost backtrace"), std::string::npos) << log << r.err;
    EXPECT_EQ(log.find("message box failed"), std::string::npos) << log;
}

// Killing the program while its crash dialog shows takes the dialog away with
// it, and every process the box started (SDL's X11 box shows its window
// from a process of its own).
TEST(Fatal, CrashDialogEndsWithTheProgram) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    LogLayout layout;
    std::atomic<bool> ended{false};
    TestChildResult r;
    std::thread child([&] {
        r = run_test_child("logged_fatal", {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11"}, nullptr,
                           layout.prog.c_str());
        ended = true;
    });
    bool shown = false;
    for (int i = 0; i < 6000 && !ended && !shown; i++) {
        shown = x_windows_titled(x.display, "corvale") > 0;  // the dialog's title
        if (!shown) usleep(20000);
    }
    std::string log = read_file(layout.log);
    int pid = 0;
    size_t at = log.find("[test] pid ");
    if (at != std::string::npos) pid = atoi(log.c_str() + at + 11);
    if (pid > 0) kill(pid, SIGKILL);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; i++) {
        gone = ended && x_windows_titled(x.display, "corvale") == 0;
        if (!gone) usleep(20000);
    }
    child.join();
    EXPECT_TRUE(shown) << log;
    EXPECT_GT(pid, 0) << log;
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGKILL) << r.status << "\n" << log << r.err;
    EXPECT_TRUE(gone) << "the dialog outlived the program\n" << log;
}

// What the player gets from every crash: its one FATAL line, the whole
// report (the backtrace down to the frame named), the box, which the player
// closes, and the end.
void expect_whole_crash(const std::string& log, const TestChildResult& r, bool closed, const std::string& line,
                        const char* frame) {
    EXPECT_TRUE(aborted(r)) << r.status << "\n" << log << r.err;
    EXPECT_EQ(count_of(log, "FATAL"), 1) << log;
    size_t fatal = log.find(line);
    EXPECT_NE(fatal, std::string::npos) << log;
    size_t report = log.find("host backtrace (guest functions are f_<addr>):\n  #0  ", fatal);
    EXPECT_NE(report, std::string::npos) << log;
    EXPECT_NE(log.find(frame, report), std::string::npos) << frame << "\n" << log;
    EXPECT_EQ(log.find("[fatal] the report did not finish in time"), std::string::npos) << log;
    EXPECT_TRUE(closed) << log;
    EXPECT_EQ(log.find("message box failed"), std::string::npos) << log;
}

// A fault while a lock that the report's names once took is held for ever
// (the allocator's, the loader's) gives its whole report at once: the names
// come from tables read without either lock, and demangled at start. Only
// its FATAL line was certain before; the rest waited for the ten seconds'
// cut.
TEST(Fatal, ACrashWhileTheAllocatorOrTheLoaderIsLockedGivesItsWholeReport) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    for (const char* mode : {"arena_held_elsewhere", "arena_held_here", "loader_held_elsewhere"}) {
        SCOPED_TRACE(mode);
        LogLayout layout;
        TestChildResult r;
        // Without the allocator's per-thread cache every allocation takes the lock.
        bool closed = run_closing_dialogs(
            x, mode, {"QUINTREL_GAME_LIB=" FATAL_GAMELIB, "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}, layout, &r);
        std::string log = read_file(layout.log);
        expect_whole_crash(log, r, closed, "\nFATAL: exception SIGSEGV (signal 11, code 1) accessing 0x38\n",
                           "(anonymous namespace)::wild_write_38()+");
        EXPECT_LT(log.find("[gamelib] "), log.find("FATAL")) << log;
        EXPECT_NE(log.find("\n    host pc "), std::string::npos) << log;
    }
}

// An abort (a failed check of the C library's, an assertion) and an uncaught
// C++ exception end as a fault does, the FATAL line naming what ended it. The
// report's own abort at its end is not reported again.
TEST(Fatal, AnAbortOrAnUncaughtExceptionEndsLikeAFault) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    const char* const abort_line = "FATAL: exception SIGABRT (signal 6, code -6)\n";
    struct Case {
        const char* mode;
        const char* line;
        const char* frame;
        const char* before;  // what the C library says first, or null
        std::vector<std::string> env;
    } cases[] = {
        {"ending_abort_main", abort_line, "(anonymous namespace)::abort_here()+", nullptr, {}},
        {"ending_abort_thread", abort_line, "(anonymous namespace)::abort_on_this_thread(void*)+", nullptr, {}},
        // The C library aborts holding the arena's lock; without the per-thread
        // cache, any allocation of the report's would wait for it.
        {"ending_double_free", abort_line, "(anonymous namespace)::free_twice()+", "double free or corruption",
         {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0"}},
        {"ending_bad_alloc_thread", "FATAL: uncaught C++ exception std::bad_alloc: std::bad_alloc\n",
         "(anonymous namespace)::throw_bad_alloc()+", nullptr, {}},
        {"ending_runtime_error_main",
         "FATAL: uncaught C++ exception std::runtime_error: stopped with a std::runtime_error\n",
         "(anonymous namespace)::throw_runtime_error()+", nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        LogLayout layout;
        TestChildResult r;
        bool closed = run_closing_dialogs(x, c.mode, c.env, layout, &r);
        std::string log = read_file(layout.log);
        expect_whole_crash(log, r, closed, c.line, c.frame);
        if (c.before) EXPECT_LT(log.find(c.before), log.find(c.line)) << log;
    }
}

// A report cut short (a part of it waits for ever) still ends with the
// dialog, which the player closes.
TEST(Fatal, CrashDialogFollowsAReportCutShort) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    LogLayout layout;
    TestChildResult r;
    bool closed = run_closing_dialogs(x, "record_stuck", {}, layout, &r);
    std::string log = read_file(layout.log);
    EXPECT_TRUE(closed) << log;
    EXPECT_TRUE(aborted(r)) << r.status << "\n" << log << r.err;
    EXPECT_EQ(count_of(log, "FATAL"), 1) << log;
    EXPECT_NE(log.find("FATAL: stopped with a crash record that never ends\nhost backtrace"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[fatal] the report did not finish in time"), std::string::npos) << log;
}

TEST(Fatal, SafeReadsNeverFault) {
    for (const char* mode : {"read_mem", "read_mem_sandboxed"}) {
        TestChildResult r = run_test_child(mode, {});
        ASSERT_TRUE(exited_with(r.status)) << mode << " " << r.status << r.err;
        EXPECT_EQ(r.err, "read 1 1122334455667788 0 0\n") << mode;
    }
}

TEST(Fatal, GuestFrameChainRules) {
    ASSERT_TRUE(reserve_guest());
    uint64_t* mem = (uint64_t*)(GUEST_STACK_BASE + 0x20000);
    uint64_t base = (uint64_t)mem;
    memset(mem, 0, 0x4000);
    // A long rising chain: frame i at base + 0x40 * i, return 0x7000000000 + i.
    for (int i = 0; i < 60; i++) {
        mem[i * 8] = base + 0x40 * (uint64_t)(i + 1);
        mem[i * 8 + 1] = 0x7000000000ull + (uint64_t)i;
    }
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t patch_at;  // word index to change first (0 = none)
        uint64_t patch;
        int frames;
    } cases[] = {
        {"stops after 48 frames", base, 0, 0, 48},
        {"loops back down after frame 2", base, 2 * 8, base, 3},
        {"same frame again after frame 0", base, 0 * 8 + 0, base, 1},
        {"next frame unaligned", base, 1 * 8, base + 0x84, 2},
        {"next frame above the range", base, 0 * 8 + 0, GUEST_RANGE_END, 1},
        {"start below the range", 0x1000, 0, 0, 0},
        {"start unaligned", base + 4, 0, 0, 0},
        {"start at the range's end", GUEST_RANGE_END - 8, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint64_t saved = 0;
        if (c.patch_at) {
            saved = mem[c.patch_at];
            mem[c.patch_at] = c.patch;
        } else if (!strcmp(c.name, "same frame again after frame 0") ||
                   !strcmp(c.name, "next frame above the range")) {
            saved = mem[0];
            mem[0] = c.patch;
        }
        uint64_t rets[64];
        int n = guest_frame_chain(c.start, rets, 64);
        EXPECT_EQ(n, c.frames) << c.name;
        for (int i = 0; i < n; i++) EXPECT_EQ(rets[i], 0x7000000000ull + (uint64_t)i) << c.name << " " << i;
        if (c.patch_at)
            mem[c.patch_at] = saved;
        else if (!strcmp(c.name, "same frame again after frame 0") ||
                 !strcmp(c.name, "next frame above the range"))
            mem[0] = saved;
    }
}

TEST(Fatal, DialogTextPicksTheLastFatalLine) {
    const char* path = "/home/p/corvale_log/corvale.log";
    struct Case {
        const char* name;
        std::string log;
        const char* hint;
        std::string text;
    } cases[] = {
        {"two fatal lines", "[boot] x\nFATAL: first\n[x] y\n[gamelib] FATAL: second one\nhost backtrace\n", "",
         "corvale stopped because of an error:\n\nFATAL: second one\n\nDetails: " + std::string(path)},
        {"access violation", "[a] b\n\n*** exception SIGSEGV accessing 0x18\n    host pc 1 (?+0)\n", "",
         "corvale stopped because of an error:\n\n*** exception SIGSEGV accessing 0x18\n\nDetails: " +
             std::string(path)},
        {"nothing found", "[boot] all fine\n", "",
         "corvale stopped because of an error.\n\nDetails: " + std::string(path)},
        {"device lost", "FATAL: [vk] queue submit: device lost (VK_ERROR_DEVICE_LOST)", "",
         "corvale stopped because of an error:\n\nFATAL: [vk] queue submit: device lost (VK_ERROR_DEVICE_LOST)\n\n"
         "The graphics driver stopped the game. Please report it on GitHub with the log below and what you were "
         "doing.\n\nDetails: " +
             std::string(path)},
        {"vulkan", "FATAL: no Vulkan 1.3 device\n", "",
         "corvale stopped because of an error:\n\nFATAL: no Vulkan 1.3 device\n\ncorvale needs a graphics driver "
         "with Vulkan 1.3: install the latest driver for your GPU (NVIDIA, AMD or Intel).\n\nDetails: " +
             std::string(path)},
        {"lower-case vk and a hint", "FATAL: vkCreateDevice failed\n", "The system archive is missing.",
         "corvale stopped because of an error:\n\nFATAL: vkCreateDevice failed\n\ncorvale needs a graphics driver "
         "with Vulkan 1.3: install the latest driver for your GPU (NVIDIA, AMD or Intel).\n\nThe system archive "
         "is missing.\n\nDetails: " +
             std::string(path)},
        {"fatal wins over a later access line", "FATAL: x\n*** exception\n", "",
         "corvale stopped because of an error:\n\nFATAL: x\n\nDetails: " + std::string(path)},
    };
    for (const Case& c : cases) {
        char out[1600];
        fatal_dialog_text(c.log.data(), c.log.size(), c.hint, path, out, sizeof out);
        EXPECT_EQ(std::string(out), c.text) << c.name;
    }
}

TEST(Fatal, DialogTextIsBounded) {
    std::string log = "FATAL: " + std::string(2000, 'v') + "\n";
    std::string hint(3000, 'h');
    char out[1600];
    fatal_dialog_text(log.data(), log.size(), hint.c_str(), "/tmp/corvale.log", out, sizeof out);
    std::string text(out);
    EXPECT_EQ(text.size(), 1599u);
    // The line is cut to 600 characters, the Vulkan advice follows ("v" is not "vk").
    std::string head = "corvale stopped because of an error:\n\nFATAL: " + std::string(593, 'v') + "\n\nh";
    EXPECT_EQ(text.substr(0, head.size()), head);
}

// The dialog reads the log's tail as an outside file: a FIFO at the log's
// path is refused at once (an open of it would wait for a writer forever).
TEST(Fatal, DialogNeverWaitsOnALogThatIsAFifo) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);  // no box: only the reading is under test
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "corvale.log").c_str(), 0600), 0);
    EXPECT_EQ(stderr_of([&] { fatal_dialog_show((dir / "corvale.log").c_str()); }), "");
}

struct NamesLib {
    void* handle = nullptr;
    uint64_t low = 0, a = 0, b = 0;
};

NamesLib open_names_lib() {
    NamesLib lib;
    lib.handle = dlopen(FATAL_NAMES_LIB, RTLD_NOW);
    if (!lib.handle) return lib;
    lib.low = (uint64_t)dlsym(lib.handle, "names_lib_low");
    lib.a = (uint64_t)dlsym(lib.handle, "names_lib_a");
    lib.b = (uint64_t)dlsym(lib.handle, "names_lib_b");
    return lib;
}

TEST(Fatal, HostAddressesGetGuestOrModuleNames) {
    NamesLib lib = open_names_lib();
    ASSERT_TRUE(lib.handle) << dlerror();
    ASSERT_GT(lib.b - lib.a, 0x100001u);
    // (Without tables there are no names: the child of the next test checks
    // that in a fresh process.)
    static const uint64_t main_addrs[] = {0x7000000100};
    static const uint64_t sdk_addrs[] = {0x7004000200};
    static GameFn main_fns[1], sdk_fns[1];
    main_fns[0] = (GameFn)lib.a;
    sdk_fns[0] = (GameFn)lib.b;
    static const uint64_t one = 1;
    static GameTables tables{GAMELIB_TABLES_VERSION, 0, GAMELIB_BUILD_ID, main_addrs, sdk_addrs,
                             main_fns, sdk_fns, &one, &one};
    guest_names_build(&tables);

    Dl_info info;
    ASSERT_TRUE(dladdr((void*)lib.a, &info));
    uint64_t lib_base = (uint64_t)info.dli_fbase;
    struct Case {
        const char* name;
        uint64_t addr;
        const char* guest;  // host_to_guest_name, or null
        uint64_t guest_off;
        const char* any;    // host_addr_name
        uint64_t any_off;
    } cases[] = {
        {"function start", lib.a, "f_7000000100", 0, "f_7000000100", 0},
        {"inside main function", lib.a + 0x40, "f_7000000100", 0x40, "f_7000000100", 0x40},
        {"0x100000 after the start", lib.a + 0x100000, "f_7000000100", 0x100000, "f_7000000100", 0x100000},
        {"0x100001 after the start", lib.a + 0x100001, nullptr, 0, "libfatal_names_lib.so",
         lib.a + 0x100001 - lib_base},
        {"below every function", lib.low, nullptr, 0, "libfatal_names_lib.so", lib.low - lib_base},
        {"sdk function", lib.b + 3, "f_7004000200", 3, "f_7004000200", 3},
    };
    for (const Case& c : cases) {
        uint64_t o1 = 0xdead, o2 = 0xdead;
        const char* g = host_to_guest_name(c.addr, &o1);
        std::string gs = g ? g : "(null)";
        EXPECT_EQ(gs, c.guest ? c.guest : "(null)") << c.name;
        if (c.guest) {
            EXPECT_EQ(o1, c.guest_off) << c.name;
        }
        const char* n = host_addr_name(c.addr, &o2);
        std::string ns = n ? n : "(null)";
        EXPECT_EQ(ns, c.any ? c.any : "(null)") << c.name;
        if (c.any) {
            EXPECT_EQ(o2, c.any_off) << c.name;
        }
    }
}

TEST(Fatal, GameFunctionsAreNamedFromTheLoadedLibrary) {
    TestChildResult r = run_test_child("gamelib_names", {"QUINTREL_GAME_LIB=" FATAL_GAMELIB});
    ASSERT_TRUE(exited_with(r.status)) << r.status << r.err;
    EXPECT_NE(r.err.find("before 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("main f_7100001000 2\nmain f_7100002000 2\nmain f_7100003000 2\nsdk f_7200000000 1\n"),
              std::string::npos)
        << r.err;
}

TEST(Fatal, ModuleOfNamesLibrariesButNotTheProgram) {
    uint64_t off = 0;
    EXPECT_EQ(plat_module_of((uint64_t)&open_names_lib, &off), nullptr);
    EXPECT_EQ(plat_module_of(0x18, &off), nullptr);
    const char* libc = plat_module_of((uint64_t)&strlen, &off);
    ASSERT_NE(libc, nullptr);
    EXPECT_STREQ(libc, "libc.so.6");
    Dl_info info;
    ASSERT_TRUE(dladdr((void*)&strlen, &info));
    EXPECT_EQ(off, (uint64_t)&strlen - (uint64_t)info.dli_fbase);
}

}  // namespace
