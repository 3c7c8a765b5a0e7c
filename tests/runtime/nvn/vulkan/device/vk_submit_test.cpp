// Submissions, waits, the upload ring and the readback buffer on the
// windowless lavapipe device under validation, in both memory modes (per-draw
// copies, the default on lavapipe, and the forced heap import); in child
// processes, a GPU that never finishes, also under a window.
#include <gtest/gtest.h>

#include <pthread.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/vk_boot.h"
#include "nvn/vulkan/vk_calls.h"
#include "nvn/vulkan/vk_least_answers.h"
#include "platform/plat.h"
#include "support/gpu_device.h"
#include "support/test_child.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {

VkWaitRow row_of(const char* reason) {
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, false);
    for (const VkWaitRow& r : rows)
        if (r.reason && strcmp(r.reason, reason) == 0) return r;
    return {nullptr, 0, 0};
}

// Records a copy of the bytes (through the ring) into the readback buffer.
void record_copy(const void* bytes, uint64_t size) {
    RingSpan src = vk_ring_upload(bytes, size, 16);
    RingSpan dst = vk_readback_buffer(size);
    VkBufferCopy c = {src.offset, 0, size};
    vkCmdCopyBuffer(vk_cmd_main(), src.buffer, dst.buffer, 1, &c);
}

uint64_t buffer_size(VkBuffer b) {
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(g_vk.dev, b, &req);
    return req.size;
}

// A submission the GPU runs until the host opens its gate: its command
// buffer waits for an event that only the host sets (lavapipe's queue spins
// on the event's word meanwhile). The gate is opened at the latest when the
// spinner goes.
struct Spinner {
    PFN_vkCreateEvent create_event = (PFN_vkCreateEvent)vkGetDeviceProcAddr(g_vk.dev, "vkCreateEvent");
    PFN_vkDestroyEvent destroy_event = (PFN_vkDestroyEvent)vkGetDeviceProcAddr(g_vk.dev, "vkDestroyEvent");
    PFN_vkSetEvent set_event = (PFN_vkSetEvent)vkGetDeviceProcAddr(g_vk.dev, "vkSetEvent");
    PFN_vkCmdWaitEvents wait_events = (PFN_vkCmdWaitEvents)vkGetDeviceProcAddr(g_vk.dev, "vkCmdWaitEvents");
    VkEvent gate = VK_NULL_HANDLE;
    uint64_t number = 0;
    uint32_t slot = 0;

    Spinner() {
        EXPECT_TRUE(create_event && destroy_event && set_event && wait_events);
        if (!create_event || !destroy_event || !set_event || !wait_events) return;
        VkEventCreateInfo ei = {VK_STRUCTURE_TYPE_EVENT_CREATE_INFO};
        VK_CHECK(create_event(g_vk.dev, &ei, nullptr, &gate));
        VkCommandBuffer cb = vk_cmd_main();
        slot = vk_slot_index();
        wait_events(cb, 1, &gate, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, nullptr, 0,
                    nullptr, 0, nullptr);
        number = vk_submit_plain();
    }
    void open() {
        if (gate) VK_CHECK(set_event(g_vk.dev, gate));
    }
    ~Spinner() {
        open();
        if (number) vk_wait_submission(number);
        if (gate) destroy_event(g_vk.dev, gate, nullptr);
    }
};

uint64_t monotonic_ns() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

// Waits until done is set or the minute has passed; true when it was set.
bool done_within_a_minute(const std::atomic<bool>& done) {
    uint64_t end = monotonic_ns() + 60000000000ull;
    while (!done.load() && monotonic_ns() < end) plat_sleep_until_ns(plat_now_ns() + 5000000);
    return done.load();
}

#ifndef CORVALE_TEST_HEAP_IMPORT
// A small buffer written by the work being recorded, handed over to be freed.
void defer_written_buffer() {
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 256;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai;
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VkBuffer b = VK_NULL_HANDLE;
    VmaAllocation m = nullptr;
    VK_CHECK(vmaCreateBuffer(g_vk.vma, &bi, &ai, &b, &m, nullptr));
    uint8_t bytes[256];
    memset(bytes, 0x5a, sizeof bytes);
    RingSpan src = vk_ring_upload(bytes, sizeof bytes, 16);
    VkBufferCopy c = {src.offset, 0, sizeof bytes};
    vkCmdCopyBuffer(vk_cmd_main(), src.buffer, b, 1, &c);
    vk_defer_buffer_free(b, m);
}

// Child scenario: a ring slot whose submission the GPU never finishes comes
// round again. Its claim ends the process as a lost device; the exit codes
// say how far it got otherwise.
int slot_lost_child() {
    alarm(200);  // a claim that never gives up ends as SIGALRM
    gpu_device_up_in_mode(false);
    vk_flush_and_wait();
    Spinner spin;  // never opened
    if (spin.number == 0) return 2;
    for (uint32_t i = 1; i < VK_SUBMIT_SLOTS; i++) {
        vk_cmd_main();
        vk_submit_plain();
    }
    if (vk_slot_index() != spin.slot) return 3;
    vk_cmd_main();
    return 4;  // the slot was taken while the GPU still ran its submission
}

// Child scenario: 17 buffers handed over to be freed within one submission.
// The exit code says how far it got otherwise.
int seventeen_in_one_child() {
    alarm(200);  // a wait that never gives up ends as SIGALRM
    gpu_device_up_in_mode(false);
    vk_flush_and_wait();
    for (int i = 0; i < 17; i++) defer_written_buffer();
    return 2;
}

// Child scenario: the game's window on a GPU that never finishes, run as the
// runtime runs it: the main thread takes the window's events, the game thread
// presents, and the player closes the window while the game thread waits for
// its frame. With held, the frame goes to the present thread, which holds on
// to it (its time to be shown an hour away), and the next frame waits for
// that; else the frame is presented at once. The exit codes say how far the
// game thread got otherwise.
bool g_held;
void window_hung_game() {
    static const float kBlack[4] = {0, 0, 0, 1};
    vk_wait_device_ready();
    Spinner spin;  // never opened
    if (spin.number == 0) _exit(2);
    if (!vk_frame_begin(kBlack)) _exit(3);
    std::thread([] {
        plat_sleep_until_ns(plat_now_ns() + 2000000000);
        for (int i = 0; i < 100 && !x_window_close(getenv("DISPLAY"), "corvale"); i++)
            plat_sleep_until_ns(plat_now_ns() + 100000000);
    }).detach();
    vk_frame_end(nullptr, g_held ? plat_now_ns() + 3600000000000ull : 0);
    if (!g_held) _exit(4);  // presented work the GPU never finished
    vk_frame_begin(kBlack);
    _exit(5);  // the next frame went on while the present thread held the last one
}

int window_hung_child(bool held) {
    alarm(150);  // a run that never ends ends as SIGALRM
    g_held = held;
    std::thread(window_hung_game).detach();
    vk_main_loop();
    return 6;
}

[[maybe_unused]] const int g_child = [] {
    const char* mode = test_child_mode();
    if (mode && strcmp(mode, "slot-lost") == 0) _exit(slot_lost_child());
    if (mode && strcmp(mode, "seventeen-in-one") == 0) _exit(seventeen_in_one_child());
    if (mode && strcmp(mode, "window-hung-at-once") == 0) _exit(window_hung_child(false));
    if (mode && strcmp(mode, "window-hung-held") == 0) _exit(window_hung_child(true));
    return 0;
}();
#endif

class VkSubmit : public testing::TestWithParam<bool> {
protected:
    void SetUp() override { gpu_device_up_in_mode(GetParam()); }
    void TearDown() override { EXPECT_EQ(g_vk.message_logs.load(), 0u); }
};

TEST_P(VkSubmit, NothingRecordedSubmitsNothing) {
    vk_flush_and_wait();
    uint64_t before = vk_submitted();
    EXPECT_EQ(vk_fence_value(), before);
    EXPECT_EQ(vk_submit_plain(), before);
    EXPECT_EQ(vk_submitted(), before);
    EXPECT_EQ(vk_next_submission(), before + 1);
}

TEST_P(VkSubmit, TheRingCopiesReachTheGpu) {
    uint8_t bytes[4096];
    for (int i = 0; i < 4096; i++) bytes[i] = (uint8_t)(i * 13 + 5);
    record_copy(bytes, sizeof bytes);
    vk_flush_and_wait();
    EXPECT_EQ(vk_completed_submission(), vk_submitted());
    EXPECT_EQ(memcmp(vk_readback_buffer(4096).host, bytes, sizeof bytes), 0);
}

// The recording thread's own wait on a fence of unsubmitted work submits it.
TEST_P(VkSubmit, AFenceWhileRecordingIsTheNextNumber) {
    uint32_t word = 0x5eed1234;
    record_copy(&word, 4);
    uint64_t fence = vk_fence_value();
    EXPECT_EQ(fence, vk_submitted() + 1);
    uint64_t before = row_of("SyncWait (fence not submitted yet)").count;
    vk_sync_wait(fence);
    EXPECT_EQ(vk_submitted(), fence);
    EXPECT_GE(vk_completed_submission(), fence);
    EXPECT_EQ(row_of("SyncWait (fence not submitted yet)").count, before + 1);
    EXPECT_EQ(memcmp(vk_readback_buffer(4).host, &word, 4), 0);
}

struct Waiter {
    uint64_t fence;
    std::atomic<int> submitted{0};
    int saw_submitted = 0;
    uint32_t seen = 0;
};

void* wait_other_thread(void* arg) {
    Waiter* w = (Waiter*)arg;
    vk_sync_wait(w->fence);
    w->saw_submitted = w->submitted.load();
    memcpy(&w->seen, vk_readback_buffer(4).host, 4);
    return nullptr;
}

// Another thread's wait on such a fence returns only after that work ran.
TEST_P(VkSubmit, AnotherThreadsWaitWaitsForTheSubmission) {
    vk_flush_and_wait();
    uint32_t word = 0xabcd0042;
    record_copy(&word, 4);
    Waiter w;
    w.fence = vk_fence_value();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, wait_other_thread, &w), 0);
    plat_sleep_until_ns(plat_now_ns() + 50000000);
    w.submitted = 1;
    vk_submit_plain();
    pthread_join(t, nullptr);
    EXPECT_EQ(w.saw_submitted, 1);
    EXPECT_EQ(w.seen, word);
}

TEST_P(VkSubmit, TheNinthSubmissionWaitsForTheFirst) {
    uint64_t before = row_of("ring slot").count;
    for (int i = 0; i < 9; i++) {
        uint32_t v = (uint32_t)i;
        record_copy(&v, 4);
        vk_submit_plain();
    }
    EXPECT_GE(row_of("ring slot").count, before + 1);
    vk_queue_finish();
    EXPECT_EQ(vk_completed_submission(), vk_submitted());
}

TEST_P(VkSubmit, RingChunksAreReusedOnlyAfterTheGpuPassedThem) {
    vk_flush_and_wait();
    uint64_t big = 40ull << 20;
    RingSpan a = vk_ring_alloc(big, 16);
    RingSpan b = vk_ring_alloc(big, 16);  // a's chunk is still to be submitted
    ASSERT_NE(a.buffer, VK_NULL_HANDLE);
    ASSERT_NE(b.buffer, VK_NULL_HANDLE);
    EXPECT_NE(a.buffer, b.buffer);
    VkBufferCopy ab = {a.offset, b.offset, 64};
    vkCmdCopyBuffer(vk_cmd_main(), a.buffer, b.buffer, 1, &ab);
    vk_flush_and_wait();
    RingSpan c = vk_ring_alloc(big, 16);  // both chunks passed: b's starts over
    EXPECT_EQ(c.buffer, b.buffer);
    EXPECT_EQ(c.offset, 0u);
    RingSpan d = vk_ring_alloc(big, 16);
    EXPECT_NE(d.buffer, c.buffer);  // c's chunk is not passed yet
    // Alignments below 16 are 16; 0 bytes are 16 bytes.
    RingSpan e = vk_ring_alloc(3, 1);
    RingSpan f = vk_ring_upload(nullptr, 0, 8);
    RingSpan g = vk_ring_alloc(1, 8);
    EXPECT_EQ(e.offset % 16, 0u);
    EXPECT_EQ(f.offset, e.offset + 16);
    EXPECT_EQ(g.offset, f.offset + 16);
}

// A chunk starts over only once the GPU passed every submission that used it:
// never while the work being recorded uses it, nor after a wait for an older
// submission.
TEST_P(VkSubmit, TheRingStartsOverOnlyWhenItsChunkIsPassed) {
    const uint64_t mib = 1ull << 20;
    // Each span is read by a copy recorded right after it.
    auto take = [&] {
        RingSpan span = vk_ring_alloc(mib, 16);
        VkBufferCopy c = {span.offset, 0, 64};
        vkCmdCopyBuffer(vk_cmd_main(), span.buffer, vk_readback_buffer(64).buffer, 1, &c);
        return span;
    };
    vk_flush_and_wait();
    RingSpan x = take();
    const uint64_t first = vk_submit_plain();
    ASSERT_EQ(vk_submitted(), first);
    RingSpan y = take();  // recorded after x's submission
    ASSERT_EQ(y.buffer, x.buffer);
    EXPECT_EQ(y.offset, x.offset + mib);
    ASSERT_TRUE(vk_wait_submission(first));
    RingSpan z = take();  // y's recording is still open
    EXPECT_EQ(z.buffer, y.buffer);
    EXPECT_EQ(z.offset, y.offset + mib);
    vk_flush_and_wait();
    RingSpan w = take();
    EXPECT_EQ(w.buffer, z.buffer);
    EXPECT_EQ(w.offset, 0u);
    RingSpan v = take();  // w is in the open recording
    EXPECT_EQ(v.offset, mib);
    vk_flush_and_wait();
}

TEST_P(VkSubmit, LargeRingRequestsGetTheirSizeOrAreDropped) {
    RingSpan a = vk_ring_alloc(65ull << 20, 256);
    ASSERT_NE(a.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_GE(buffer_size(a.buffer), 65ull << 20);
    EXPECT_LT(buffer_size(a.buffer), 66ull << 20);
    uint64_t dropped = vk_submit_stats().ring_dropped;
    RingSpan huge = vk_ring_alloc(3ull << 30, 16);
    EXPECT_EQ(huge.buffer, VK_NULL_HANDLE);
    EXPECT_EQ(huge.host, nullptr);
    EXPECT_EQ(vk_submit_stats().ring_dropped, dropped + 1);
    vk_flush_and_wait();
}

// A copy into the readback buffer that is recorded but not submitted keeps the
// old buffer alive when a larger one replaces it.
TEST_P(VkSubmit, AGrownReadbackBufferFreesTheOldOneLater) {
    uint8_t bytes[256];
    memset(bytes, 0x3c, sizeof bytes);
    record_copy(bytes, sizeof bytes);
    uint64_t frees = vk_submit_stats().deferred_frees;
    static uint64_t larger = 32ull << 20;  // larger on every run
    larger += 16ull << 20;
    RingSpan grown = vk_readback_buffer(larger);
    EXPECT_EQ(vk_submit_stats().deferred_frees, frees);
    VkBufferCopy c = {0, 0, 16};
    RingSpan src = vk_ring_upload(bytes, 16, 16);
    vkCmdCopyBuffer(vk_cmd_main(), src.buffer, grown.buffer, 1, &c);
    vk_flush_and_wait();
    vk_cmd_main();
    vk_submit_plain();  // frees what the finished submission used
    vk_queue_finish();
    EXPECT_EQ(vk_submit_stats().deferred_frees, frees + 1);
    EXPECT_EQ(memcmp(grown.host, bytes, 16), 0);
}

// Reasons are booked by pointer in 12 rows; a 13th is not booked.
TEST_P(VkSubmit, WaitsAreBookedUnderTwelveReasons) {
    vk_cmd_main();
    uint64_t n = vk_submit_plain();
    static const char kReasons[13][8] = {"r0", "r1", "r2", "r3", "r4", "r5", "r6",
                                         "r7", "r8", "r9", "r10", "r11", "r12"};
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, true);
    for (int i = 0; i < 13; i++) {
        vk_wait_reason(kReasons[i]);
        EXPECT_TRUE(vk_wait_submission(n));
    }
    vk_wait_submission(n);  // no reason: "other", no row left
    vk_wait_rows(rows, true);
    for (int i = 0; i < VK_WAIT_ROWS; i++) {
        EXPECT_EQ(rows[i].reason, kReasons[i]);
        EXPECT_EQ(rows[i].count, 1u);
    }
}

// A wait for work the GPU still runs (a dispatch spinning until the host
// opens its gate) ends after its time-out with the line, booked, and the
// caller goes on; the work still completes once the GPU is free.
TEST_P(VkSubmit, AWaitForWorkStillRunningGivesUpAfterItsTimeOut) {
    vk_flush_and_wait();
    Spinner spin;
    ASSERT_NE(spin.number, 0u);
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, true);
    static const char kReason[] = "spinning";
    bool done = true;
    std::string err = stderr_of([&] {
        vk_wait_reason(kReason);
        done = vk_wait_submission(spin.number, 50000000);
    });
    EXPECT_FALSE(done);
    EXPECT_LT(vk_completed_submission(), spin.number);
    EXPECT_EQ(count_of(err, "[vk] GPU did not finish submission " + std::to_string(spin.number) +
                                " within 0.05 s (device lost?)\n"),
              1)
        << err;
    EXPECT_EQ(row_of(kReason).count, 1u);
    spin.open();
    EXPECT_TRUE(vk_wait_submission(spin.number));
    // The device still answers.
    vk_cmd_main();
    EXPECT_TRUE(vk_wait_submission(vk_submit_plain()));
}

// Once the device exists it answers the NVN queue's calls: the null
// back-end of a process without a device hears none of them, and the work
// reaches the GPU.
TEST_P(VkSubmit, TheDeviceAnswersTheQueueCalls) {
    VkLeastCounts before = vk_least_counts();
    uint64_t submitted = vk_submitted();
    vk_cmd_main();
    EXPECT_EQ(vk_fence_value(), submitted + 1);  // work is being recorded
    vk_flush_and_wait();
    EXPECT_EQ(vk_submitted(), submitted + 1);
    EXPECT_EQ(vk_completed_submission(), submitted + 1);
    vk_sync_wait(submitted + 1);
    vk_queue_finish();
    VkLeastCounts after = vk_least_counts();
    EXPECT_EQ(after.flushes, before.flushes);
    EXPECT_EQ(after.sync_waits, before.sync_waits);
    EXPECT_EQ(after.queue_finishes, before.queue_finishes);
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_submit_heap_import_test (this source again) the imported heap.
#ifndef CORVALE_TEST_HEAP_IMPORT
// Waits of ten seconds, once (in the per-draw copy mode).
class VkSubmitTimeOut : public testing::Test {
protected:
    void SetUp() override { gpu_device_up_in_mode(false); }
    void TearDown() override { EXPECT_EQ(g_vk.message_logs.load(), 0u); }
};

// A wait that gave up on a submission the GPU still runs leaves its ring slot
// taken: the slot's next claim waits on until the GPU finished it. The gate
// opens only once the claim's own first wait gave up (booked under "ring
// slot"); a claim that took the slot then would reset and begin what the GPU
// still runs, which the validation layer reports.
TEST_F(VkSubmitTimeOut, ASlotIsNotReusedWhileTheGpuRunsItsSubmission) {
    vk_flush_and_wait();
    Spinner spin;
    ASSERT_NE(spin.number, 0u);
    EXPECT_FALSE(vk_wait_submission(spin.number, 50000000));
    for (uint32_t i = 1; i < VK_SUBMIT_SLOTS; i++) {
        vk_cmd_main();
        vk_submit_plain();
    }
    ASSERT_EQ(vk_slot_index(), spin.slot);
    const uint64_t claims = row_of("ring slot").count;
    std::atomic<bool> claimed{false};
    std::thread opener([&] {
        while (row_of("ring slot").count == claims && !claimed.load()) plat_sleep_until_ns(plat_now_ns() + 1000000);
        spin.open();
    });
    std::string err = stderr_of([&] { vk_cmd_main(); });
    claimed = true;
    opener.join();
    EXPECT_NE(err.find("[vk] GPU did not finish submission " + std::to_string(spin.number) + " within 10 s"),
              std::string::npos)
        << err;
    EXPECT_GE(vk_completed_submission(), spin.number);
    EXPECT_TRUE(vk_wait_submission(vk_submit_plain()));
}

// Buffers handed over to be freed once the GPU is done with them, each written
// by work queued behind a gate: with 16 waiting, a 17th waits for the oldest
// one's submission, on past a wait that gave up (the gate opens only then),
// frees it and takes its place. A 17th taken in without room would write
// past the 16; a buffer freed before its submission finished, the
// validation layer reports.
TEST_F(VkSubmitTimeOut, ASeventeenthDeferredBufferWaitsForTheOldest) {
    vk_flush_and_wait();
    vk_cmd_main();
    vk_submit_plain();  // frees what earlier tests left waiting
    Spinner spin;
    ASSERT_NE(spin.number, 0u);
    const uint64_t frees = vk_submit_stats().deferred_frees;
    // Four submissions of four each: the ring's slots do not come round to the gate's.
    for (int i = 0; i < 16; i++) {
        defer_written_buffer();
        if (i % 4 == 3) vk_submit_plain();
    }
    EXPECT_EQ(vk_submit_stats().deferred_frees, frees);
    const uint64_t waits = row_of("readback").count;
    std::atomic<bool> returned{false};
    std::thread opener([&] {
        while (row_of("readback").count == waits && !returned.load()) plat_sleep_until_ns(plat_now_ns() + 1000000);
        spin.open();
    });
    std::string err = stderr_of([&] { defer_written_buffer(); });
    returned = true;
    opener.join();
    EXPECT_NE(err.find("[vk] GPU did not finish submission " + std::to_string(spin.number + 1) + " within 10 s"),
              std::string::npos)
        << err;
    EXPECT_EQ(row_of("readback").count, waits + 2);
    EXPECT_GE(vk_completed_submission(), spin.number + 1);
    EXPECT_GE(vk_submit_stats().deferred_frees, frees + 4);  // the oldest submission's four
    vk_flush_and_wait();
    vk_cmd_main();
    vk_submit_plain();
    EXPECT_EQ(vk_submit_stats().deferred_frees, frees + 17);
}

// 17 buffers handed over within one submission cannot wait for one another:
// the process ends with its FATAL line (in a child), never writing past the
// 16 nor waiting for work not yet submitted.
TEST_F(VkSubmitTimeOut, SeventeenDeferredBuffersInOneSubmissionAreFatal) {
    std::vector<std::string> env;
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    TestChildResult r = run_test_child("seventeen-in-one", env);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << "status " << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find("FATAL: more than 16 buffers replaced in one submission\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("VUID-"), std::string::npos) << r.err;
}

// The device-idle wait (an exit, a reboot, a new swapchain, the menu's end:
// each destroys what the GPU may still use once it returns) goes on waiting
// past a wait that gave up, and returns only once the GPU finished: two waits
// booked under "device idle", the second one bounded (a minute in all). The
// gate opens 5 s after the first wait gave up.
TEST_F(VkSubmitTimeOut, TheDeviceIdleWaitWaitsOnPastAWaitThatGaveUp) {
    vk_flush_and_wait();
    Spinner spin;
    ASSERT_NE(spin.number, 0u);
    const uint64_t waits = row_of("device idle").count;
    std::atomic<bool> done{false};
    VkResult r = VK_TIMEOUT;
    bool gave_up = false, returned_before_open = true;
    std::string err = stderr_of([&] {
        std::thread waiter([&] {
            vk_queue_lock();
            r = vk_device_wait_idle();
            vk_queue_unlock();
            done = true;
        });
        uint64_t end = monotonic_ns() + 60000000000ull;
        while (row_of("device idle").count == waits && !done.load() && monotonic_ns() < end)
            plat_sleep_until_ns(plat_now_ns() + 1000000);
        gave_up = row_of("device idle").count > waits;
        end = monotonic_ns() + 5000000000ull;
        while (!done.load() && monotonic_ns() < end) plat_sleep_until_ns(plat_now_ns() + 5000000);
        returned_before_open = done.load();
        spin.open();
        waiter.join();
    });
    EXPECT_TRUE(gave_up);
    EXPECT_FALSE(returned_before_open);
    EXPECT_EQ(r, VK_SUCCESS);
    EXPECT_EQ(row_of("device idle").count, waits + 2);
    EXPECT_GE(vk_completed_submission(), spin.number);
    EXPECT_NE(err.find("[vk] GPU did not finish submission " + std::to_string(spin.number) + " within 10 s"),
              std::string::npos)
        << err;
}

// Another thread's wait for a fence whose work is still being recorded here
// ends after its ten seconds on the monotonic clock, with the line, and waits
// for what was submitted.
TEST_F(VkSubmitTimeOut, AnotherThreadsWaitForWorkNeverSubmittedEndsAfterTenSeconds) {
    vk_flush_and_wait();
    vk_cmd_main();
    const uint64_t fence = vk_fence_value();
    ASSERT_EQ(fence, vk_submitted() + 1);
    std::atomic<bool> done{false};
    uint64_t waited = 0;
    bool returned_unsubmitted = false;
    std::string err = stderr_of([&] {
        std::thread waiter([&] {
            uint64_t t0 = monotonic_ns();
            vk_sync_wait(fence);
            waited = monotonic_ns() - t0;
            done = true;
        });
        returned_unsubmitted = done_within_a_minute(done);
        vk_submit_plain();  // a wait that never ends ends here
        waiter.join();
    });
    EXPECT_TRUE(returned_unsubmitted);
    EXPECT_GE(waited, VK_GPU_WAIT_NS);
    EXPECT_NE(err.find("[vk] SyncWait: submission " + std::to_string(fence) + " not made within 10 s; waiting for " +
                       std::to_string(fence - 1) + "\n"),
              std::string::npos)
        << err;
}

// A ring slot whose submission the GPU has not finished a minute after its
// claim began is never taken: the device is lost, and the process ends with
// its FATAL line (in a child, whose GPU work spins for ever).
TEST_F(VkSubmitTimeOut, ASlotTheGpuNeverFinishesIsALostDeviceAfterAMinute) {
    std::vector<std::string> env;
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    TestChildResult r = run_test_child("slot-lost", env);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << "status " << r.status << "\n" << r.err;
    size_t line = r.err.find("FATAL: GPU did not finish submission ");
    ASSERT_NE(line, std::string::npos) << r.err;
    std::string fatal = r.err.substr(line, r.err.find('\n', line) - line + 1);
    EXPECT_NE(fatal.find(" within 60 s (device lost)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("VUID-"), std::string::npos) << r.err;
}

// A windowed run on a GPU that never finishes ends as a lost device too, the
// window closed meanwhile: a frame presented at once is presented only once
// its work finished, so the present never holds the queue for good and the
// exit's wait for the GPU is reached; the wait for a frame the present thread
// holds has the same bound. Each case is a child (its window on an X server
// of its own) whose GPU work spins for ever.
class VkWindowHung : public testing::TestWithParam<const char*> {};

TEST_P(VkWindowHung, ARunOnAGpuThatNeverFinishesEndsAsALostDevice) {
    Xvfb x;
    ASSERT_FALSE(x.display.empty());
    std::vector<std::string> env = {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "QUINTREL_WINDOW=320x240"};
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    TestChildResult r = run_test_child(GetParam(), env);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << "status " << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find("window closed\n"), std::string::npos) << r.err;
    size_t line = r.err.find("FATAL: ");
    ASSERT_NE(line, std::string::npos) << r.err;
    std::string fatal = r.err.substr(line, r.err.find('\n', line) - line + 1);
    EXPECT_EQ(fatal.rfind("FATAL: GPU did not finish submission ", 0), 0u) << r.err;
    EXPECT_NE(fatal.find(" within 60 s (device lost)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("VUID-"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Presents, VkWindowHung, testing::Values("window-hung-at-once", "window-hung-held"),
                         [](const testing::TestParamInfo<const char*>& p) {
                             return std::string(strcmp(p.param, "window-hung-held") == 0 ? "Held" : "AtOnce");
                         });
#endif

#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, VkSubmit, testing::Values(kHeapImport),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "HeapImport" : "Copies"; });

}  // namespace
