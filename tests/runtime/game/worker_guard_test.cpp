// The worker guard of the game's worker-queue code, each scenario in a fresh
// process: two threads meeting at the queue point, the register reloads at
// the other listed points, and queued requests for destroyed objects (the
// fixture modules supply __cxa_pure_virtual).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cpu/dispatch.h"
#include "cpu/guest_context.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "loader/module_loader.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint64_t MAIN = GUEST_MAIN_BASE;
constexpr uint64_t QUEUE_POINT = MAIN + 0x4D2D90;
constexpr uint64_t PLAIN_POINT = MAIN + 0x4D3000;  // any other point of the region

uint8_t* at(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }
template <typename T>
void guest_put(uint64_t addr, T value) {
    memcpy(at(addr), &value, sizeof value);
}

// Standard error of this process so far (the test child's stderr is a file).
std::string own_log() {
    std::string text;
    int fd = open("/proc/self/fd/2", O_RDONLY);
    char buf[4096];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) text.append(buf, (size_t)n);
    if (fd >= 0) close(fd);
    return text;
}

GuestContext make_ctx() {
    GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    return ctx;
}

// Child: this thread takes the guard at the queue point; a second thread
// reaching it logs a meeting and waits until this thread passes another point.
void scenario_meeting() {
    GuestContext a = make_ctx();
    qarn_mod_after(&a, QUEUE_POINT);
    std::atomic<bool> second_passed{false};
    std::thread second([&] {
        GuestContext b = make_ctx();
        qarn_mod_after(&b, QUEUE_POINT);
        second_passed = true;
        qarn_mod_after(&b, PLAIN_POINT);
    });
    const char* meeting = "[mod] worker queue: the game thread and the worker met at main+0x4d2d90 (1 times)\n";
    bool logged = false;
    for (int i = 0; i < 10000 && !logged; i++) {  // up to 10 s
        logged = own_log().find(meeting) != std::string::npos;
        if (!logged) usleep(1000);
    }
    rt_log("[test] meeting logged %d, second passed before the release %d\n", (int)logged, (int)second_passed.load());
    // The state point with x11 == 3 keeps the guard.
    a.x[11] = 3;
    qarn_mod_after(&a, MAIN + 0x4D2DB4);
    rt_log("[test] after the state point: second passed %d\n", (int)second_passed.load());
    qarn_mod_after(&a, PLAIN_POINT);
    second.join();
    rt_log("[test] second passed %d\n", (int)second_passed.load());
    // Free again: a new take meets nobody.
    qarn_mod_after(&a, MAIN + 0x4D3720);
    qarn_mod_after(&a, PLAIN_POINT);
    _exit(0);
}

// Child: each reload point takes the guard and reloads its register from the
// object in its other register; outside the region nothing changes.
void scenario_reloads() {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) _exit(1);
    constexpr uint64_t OBJ = GUEST_HEAP_BASE + 0x1000;
    guest_put<uint64_t>(OBJ + 0x78, 0xFFFFFFFF00000007ULL);  // only the low 32 bits are the count
    struct Case {
        uint64_t offset;
        int reg, object_reg;
    } cases[] = {{0x4D2F0C, 8, 19}, {0x4D2F8C, 8, 19}, {0x4D32F8, 9, 27}, {0x4D3720, 9, 0},
                 {0x4D41A0, 9, 0},  {0x4D3FE4, 8, 19}, {0x4D4134, 9, 19}, {0x4D41E9, 8, 19}};
    for (const Case& c : cases) {
        GuestContext ctx = make_ctx();
        ctx.x[c.reg] = 0x55;
        ctx.x[c.object_reg] = OBJ;
        qarn_mod_after(&ctx, MAIN + c.offset);
        rt_log("[test] main+%#llx x%d=%#llx\n", (unsigned long long)c.offset, c.reg, (unsigned long long)ctx.x[c.reg]);
        qarn_mod_after(&ctx, PLAIN_POINT);
    }
    _exit(0);
}

// Child: the fixture modules loaded; a queue whose next request is chosen by
// its cursor and head, with requests for a destroyed and a live object.
void scenario_destroyed() {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) _exit(1);
    if (modules_load(CORVALE_FIXTURE_MODULES "/exefs") != 2) _exit(1);
    uint64_t pure = module_symbol_addr("__cxa_pure_virtual");
    constexpr uint64_t QUEUE = GUEST_HEAP_BASE + 0x1000, ENTRIES = GUEST_HEAP_BASE + 0x2000;
    constexpr uint64_t DEAD = GUEST_HEAP_BASE + 0x3000, LIVE = GUEST_HEAP_BASE + 0x3100;
    constexpr uint64_t DEAD_VT = GUEST_HEAP_BASE + 0x4000, LIVE_VT = GUEST_HEAP_BASE + 0x4100;
    guest_put<uint64_t>(DEAD, DEAD_VT);
    guest_put<uint64_t>(DEAD_VT + 0x10, pure);
    guest_put<uint64_t>(LIVE, LIVE_VT);
    guest_put<uint64_t>(LIVE_VT + 0x10, MAIN + 0x1234);
    struct Case {
        const char* label;
        int32_t pending, cursor, head;
        uint64_t entries;
    } cases[] = {
        {"dead at h-c", 1, 1, 3, ENTRIES},     // index 2
        {"live at h", 1, 4, 1, ENTRIES},       // index 1
        {"nothing pending", 0, 0, 3, ENTRIES}, // index 3 holds a dead one
        {"negative index", 1, 5, -1, ENTRIES},
        {"entries outside", 1, 0, 0, 0x10},
        {"dead at h", 2, 9, 0, ENTRIES},       // index 0
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 4; i++) {
            guest_put<uint32_t>(ENTRIES + 16 * i, 10 + i);    // kind
            guest_put<uint32_t>(ENTRIES + 16 * i + 4, i);     // state
            guest_put<uint64_t>(ENTRIES + 16 * i + 8, i == 1 ? LIVE : DEAD);
        }
        guest_put<uint64_t>(QUEUE + 0x68, c.entries);
        guest_put<int32_t>(QUEUE + 0x70, c.cursor);
        guest_put<int32_t>(QUEUE + 0x74, c.head);
        guest_put<int32_t>(QUEUE + 0x78, c.pending);
        GuestContext ctx = make_ctx();
        ctx.x[0] = QUEUE;
        qarn_mod_after(&ctx, QUEUE_POINT);
        std::string objects;
        for (uint32_t i = 0; i < 4; i++) {
            uint64_t o;
            memcpy(&o, at(ENTRIES + 16 * i + 8), 8);
            objects += o == DEAD ? " dead" : o == LIVE ? " live" : o == 0 ? " cleared" : " ?";
        }
        rt_log("[test] %s:%s\n", c.label, objects.c_str());
        qarn_mod_after(&ctx, PLAIN_POINT);
    }
    _exit(0);
}

// Guest thread bodies of the reboot scenario: one takes the guard and sleeps
// until the reboot unwinds it, the other waits for the guard.
std::atomic<int> g_holders{0};
void guard_holder(GuestContext* ctx) {
    qarn_mod_after(ctx, QUEUE_POINT);
    g_holders++;
    for (;;) {
        ctx->x[0] = 1000000000;
        rt_svc(ctx, 0x0B, 0);
    }
}
void guard_waiter(GuestContext* ctx) {
    qarn_mod_after(ctx, QUEUE_POINT);
    rt_log("[test] the waiter took the guard before the reboot\n");
}

// Child: a reboot while a guest thread holds the guard and another waits for
// it. The stop ends both; after the reset the guard is free again.
void scenario_reboot() {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) _exit(1);
    uint64_t stack = GUEST_STACK_BASE + 0x100000;
    GuestThread* holder = kernel_thread_create(hle_stub_register("guard_holder", guard_holder), 0, stack, 44, 0);
    kernel_thread_start(holder);
    for (int i = 0; i < 10000 && g_holders == 0; i++) usleep(1000);
    GuestThread* waiter =
        kernel_thread_create(hle_stub_register("guard_waiter", guard_waiter), 0, stack + 0x100000, 44, 1);
    kernel_thread_start(waiter);
    const char* meeting = "the game thread and the worker met";
    for (int i = 0; i < 10000 && own_log().find(meeting) == std::string::npos; i++) usleep(1000);
    rt_log("[test] stop: %d\n", kernel_stop_guest_threads(nullptr));
    reset_hooks_run();
    kernel_reset();
    std::atomic<bool> taken{false};
    std::thread next([&] {
        GuestContext b = make_ctx();
        qarn_mod_after(&b, QUEUE_POINT);
        taken = true;
        qarn_mod_after(&b, PLAIN_POINT);
    });
    for (int i = 0; i < 10000 && !taken; i++) usleep(1000);
    rt_log("[test] taken after the reset: %d\n", (int)taken.load());
    if (!taken) _exit(3);  // the thread blocks for ever: do not join it
    next.join();
    _exit(0);
}

__attribute__((constructor)) void worker_guard_child_main() {
    const char* mode = test_child_mode();
    if (!mode) return;
    if (!strcmp(mode, "meeting")) scenario_meeting();
    if (!strcmp(mode, "reloads")) scenario_reloads();
    if (!strcmp(mode, "destroyed")) scenario_destroyed();
    if (!strcmp(mode, "reboot")) scenario_reboot();
}

TEST(WorkerGuard, SecondThreadAtTheQueuePointWaitsForTheFirst) {
    TempDir t;
    TestChildResult r = run_test_child("meeting", {}, (t / "stderr.txt").c_str());
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("[test] meeting logged 1, second passed before the release 0\n"
                         "[test] after the state point: second passed 0\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[test] second passed 1\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "met at"), 1) << r.err;
}

TEST(WorkerGuard, ARebootFreesTheGuardOfAnUnwoundThread) {
    TempDir t;
    TestChildResult r = run_test_child("reboot", {}, (t / "stderr.txt").c_str());
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "met at main+0x4d2d90 (1 times)"), 1) << r.err;
    EXPECT_NE(r.err.find("[test] stop: 0\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[test] taken after the reset: 1\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "the waiter took the guard"), 0) << r.err;
}

TEST(WorkerGuard, ListedPointsReloadTheQueueCount) {
    TestChildResult r = run_test_child("reloads", {});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    for (const char* line : {"main+0x4d2f0c x8=0x7\n", "main+0x4d2f8c x8=0x7\n", "main+0x4d32f8 x9=0x7\n",
                             "main+0x4d3720 x9=0x7\n", "main+0x4d41a0 x9=0x7\n", "main+0x4d3fe4 x8=0x7\n",
                             "main+0x4d4134 x9=0x7\n", "main+0x4d41e9 x8=0x55\n"})
        EXPECT_NE(r.err.find(std::string("[test] ") + line), std::string::npos) << line << r.err;
    EXPECT_EQ(count_of(r.err, "met at"), 0) << r.err;
}

TEST(WorkerGuard, RequestForADestroyedObjectIsCleared) {
    TestChildResult r = run_test_child("destroyed", {});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "[mod] worker guard: __cxa_pure_virtual at 0x7004000800\n"), 1) << r.err;
    for (const char* line : {
             "[test] dead at h-c: dead live cleared dead\n",
             "[test] live at h: dead live dead dead\n",
             "[test] nothing pending: dead live dead dead\n",
             "[test] negative index: dead live dead dead\n",
             "[test] entries outside: dead live dead dead\n",
             "[test] dead at h: cleared live dead dead\n",
         })
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_NE(r.err.find("[mod] worker queue 0x7240001000: request (kind 12, state 2) for a destroyed object "
                         "0x7240003000: failed, not called\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count_of(r.err, "for a destroyed object"), 2) << r.err;
}

}  // namespace
