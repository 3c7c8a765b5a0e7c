#include "diag/fatal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "diag/fnprof.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

namespace {

constexpr int kMaxGuestFrames = 48;
std::atomic<void (*)()> g_crash_record{nullptr};

struct FatalState {
    std::atomic<pid_t> reporter{0};  // thread writing the report, 0 while none
};
FatalState g_fatal;

pid_t current_tid() {
    return (pid_t)syscall(SYS_gettid);
}

[[noreturn]] void abort_now() {
    signal(SIGABRT, SIG_DFL);
    abort();
}

// One report at a time: a second thread that fails meanwhile waits for the
// first to end the process; a failure inside the report ends it at once.
void enter_report() {
    pid_t me = current_tid();
    pid_t prev = 0;
    if (g_fatal.reporter.compare_exchange_strong(prev, me)) return;
    if (prev == me) abort_now();
    for (;;) pause();
}

void print_guest(const GuestContext* ctx) {
    rt_log("guest: sp=%llx lr=%llx\n", (unsigned long long)ctx->sp, (unsigned long long)ctx->x[30]);
    uint64_t regs[32];
    for (int i = 0; i < 31; i++) regs[i] = ctx->x[i];
    regs[31] = ctx->r31;
    for (int r = 0; r < 32; r += 4)
        rt_log("  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx  x%-2d %016llx\n", r,
               (unsigned long long)regs[r], r + 1, (unsigned long long)regs[r + 1], r + 2,
               (unsigned long long)regs[r + 2], r + 3, (unsigned long long)regs[r + 3]);
    uint64_t rets[kMaxGuestFrames];
    int n = guest_frame_chain(ctx->x[29], rets, kMaxGuestFrames);
    char line[64 + kMaxGuestFrames * 18];
    int len = snprintf(line, sizeof line, "guest frames (return addresses):");
    for (int i = 0; i < n && len > 0 && (size_t)len < sizeof line; i++)
        len += snprintf(line + len, sizeof line - (size_t)len, " %llx", (unsigned long long)rets[i]);
    rt_log("%s\n", line);
}

[[noreturn]] void fatal_report(const GuestContext* ctx) {
    enter_report();
    rt_log("host backtrace (guest functions are f_<addr>):\n");
    plat_backtrace();
    if (ctx) print_guest(ctx);
    call_ring_dump();
    if (void (*record)() = g_crash_record.load(std::memory_order_acquire)) record();
    fatal_dialog_show(plat_log_path());
    // Child processes die with us; their own children need the group kill.
    plat_kill_children();
    abort_now();
}

}  // namespace

void fatal_crash_record_register(void (*record)()) { g_crash_record.store(record, std::memory_order_release); }

bool fatal_in_progress_here() {
    return g_fatal.reporter.load() == current_tid();
}

bool fatal_in_progress() { return g_fatal.reporter.load() != 0; }

// A frame is followed while it lies inside the guest range and is 8-byte
// aligned; each step takes the saved return address (frame + 8) and the saved
// frame pointer (frame + 0). The walk stops when the next frame is not above
// the current one, after 48 frames, or when the next frame leaves the range,
// is unaligned or cannot be read.
int guest_frame_chain(uint64_t fp, uint64_t* out_returns, int max) {
    if (max > kMaxGuestFrames) max = kMaxGuestFrames;
    int n = 0;
    while (n < max) {
        if (fp < GUEST_RANGE_START || fp > GUEST_RANGE_END - 16 || (fp & 7)) break;
        uint64_t frame[2];
        if (!plat_read_mem(fp, frame, sizeof frame)) break;
        out_returns[n++] = frame[1];
        if (frame[0] <= fp) break;
        fp = frame[0];
    }
    return n;
}

void rt_fatal() {
    fatal_report(kernel_current_context());
}

extern "C" void rt_udf(GuestContext* ctx, uint64_t pc) {
    rt_log("FATAL: undefined instruction / trap at %llx\n", (unsigned long long)pc);
    fatal_report(ctx ? ctx : kernel_current_context());
}

extern "C" void rt_brk(GuestContext* ctx, uint32_t imm, uint64_t pc) {
    rt_log("FATAL: brk #%u at %llx\n", imm, (unsigned long long)pc);
    fatal_report(ctx ? ctx : kernel_current_context());
}

void report_access_violation(const char* text, uint64_t fault_addr, uint64_t host_pc, uint64_t host_lr) {
    uint64_t pc_off = 0, lr_off = 0;
    const char* pc_name = host_addr_name(host_pc, &pc_off);
    char pc_text[64];
    snprintf(pc_text, sizeof pc_text, "%s", pc_name ? pc_name : "?");
    const char* lr_name = host_addr_name(host_lr, &lr_off);
    rt_log("FATAL: %s accessing %#llx\n", text, (unsigned long long)fault_addr);
    rt_log("\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", text,
           (unsigned long long)fault_addr, (unsigned long long)host_pc, pc_text,
           (unsigned long long)pc_off, (unsigned long long)host_lr, lr_name ? lr_name : "?");
    rt_fatal();
}

void thread_crash_setup() {
    plat_crash_setup();
}
