#include "diag/fatal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <setjmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "diag/fnprof.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

namespace {

constexpr int kMaxGuestFrames = 48;
// The report after the FATAL line names code without the allocator's or the
// loader's lock, but a part of it may still wait on a lock the failing thread
// holds (a higher room's crash record). It gets this long; the dialog then
// gets its five minutes and a little more.
constexpr unsigned kReportSeconds = 10;
constexpr unsigned kDialogSeconds = 330;
std::atomic<void (*)()> g_crash_record{nullptr};

enum FatalPhase { kPhaseReport, kPhaseDialog };

struct FatalState {
    std::atomic<pid_t> reporter{0};  // thread writing the report, 0 while none
    std::atomic<int> phase{kPhaseReport};
    sigjmp_buf report_cut;           // where a report cut short goes on to the dialog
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

// The end's bound, on SIGALRM: a report that overran is left for the dialog;
// a dialog that overran ends the process. A thread other than the reporter
// hands the signal on to it.
void fatal_timer(int) {
    pid_t reporter = g_fatal.reporter.load();
    if (reporter != current_tid()) {
        if (reporter) syscall(SYS_tgkill, getpid(), reporter, SIGALRM);
        return;
    }
    if (g_fatal.phase.load() == kPhaseReport) {
        rt_log_signal_safe("[fatal] the report did not finish in time: the rest of it is left out\n");
        siglongjmp(g_fatal.report_cut, 1);
    }
    rt_log_signal_safe("[fatal] the crash dialog did not end in time\n");
    abort_now();
}

// Only system calls: this runs before any part of the report that may block.
void arm_timer(unsigned seconds) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fatal_timer;
    sa.sa_flags = SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    alarm(seconds);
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

// The report after the FATAL line (and the access's details, for a fault),
// bounded: the crash record may allocate or take a lock.
[[noreturn]] void report_rest(const GuestContext* ctx, const char* access_text, uint64_t fault_addr,
                              uint64_t host_pc, uint64_t host_lr) {
    if (sigsetjmp(g_fatal.report_cut, 1) == 0) {
        arm_timer(kReportSeconds);
        if (access_text) {
            uint64_t pc_off = 0, lr_off = 0;
            const char* pc_name = host_addr_name(host_pc, &pc_off);
            char pc_text[64];
            snprintf(pc_text, sizeof pc_text, "%s", pc_name ? pc_name : "?");
            const char* lr_name = host_addr_name(host_lr, &lr_off);
            rt_log("\n*** %s accessing %#llx\n    host pc %llx (%s+%llx)\n    host lr %llx (%s)\n", access_text,
                   (unsigned long long)fault_addr, (unsigned long long)host_pc, pc_text,
                   (unsigned long long)pc_off, (unsigned long long)host_lr, lr_name ? lr_name : "?");
        }
        rt_log("host backtrace (guest functions are f_<addr>):\n");
        plat_backtrace();
        if (ctx) print_guest(ctx);
        call_ring_dump();
        if (void (*record)() = g_crash_record.load(std::memory_order_acquire)) record();
    }
    g_fatal.phase.store(kPhaseDialog);
    arm_timer(kDialogSeconds);  // again: a cut report's jump restored the signal mask from before
    fatal_dialog_show(plat_log_path());
    // Child processes die with us; their own children need the group kill.
    plat_kill_children();
    abort_now();
}

[[noreturn]] void fatal_report(const GuestContext* ctx) {
    enter_report();
    report_rest(ctx, nullptr, 0, 0, 0);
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
    // The FATAL line first, by system calls only: the fault may have hit a
    // thread inside the allocator, or while another one forked.
    char line[256];
    size_t len = 0;
    plat_text_append(line, sizeof line, &len, "FATAL: ");
    plat_text_append(line, sizeof line, &len, text);
    plat_text_append(line, sizeof line, &len, " accessing ");
    plat_text_append_hex(line, sizeof line, &len, fault_addr);
    plat_text_append(line, sizeof line, &len, "\n");
    rt_log_signal_safe(line);
    enter_report();
    report_rest(kernel_current_context(), text, fault_addr, host_pc, host_lr);
}

void report_crash(const char* text) {
    char line[512];
    size_t len = 0;
    plat_text_append(line, sizeof line, &len, "FATAL: ");
    plat_text_append(line, sizeof line, &len, text);
    plat_text_append(line, sizeof line, &len, "\n");
    rt_log_signal_safe(line);
    enter_report();
    report_rest(kernel_current_context(), nullptr, 0, 0, 0);
}

void thread_crash_setup() {
    plat_crash_setup();
}
