// Submissions, waits, the upload ring and the readback buffer on the
// windowless lavapipe device under validation, in both memory modes (per-draw
// copies, the default on lavapipe, and the forced heap import).
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/vk_least_answers.h"
#include "platform/plat.h"
#include "support/gpu_device.h"
#include "support/test_output.h"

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

// Work the GPU never finishes (a number beyond every submission) ends the
// wait after its time-out with the line, booked, and the caller goes on.
TEST_P(VkSubmit, AWaitForWorkNeverFinishedGivesUpAfterItsTimeOut) {
    uint64_t never = vk_submitted() + 3;
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, true);
    static const char kReason[] = "never";
    bool done = true;
    std::string err = stderr_of([&] {
        vk_wait_reason(kReason);
        done = vk_wait_submission(never, 50000000);
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(count_of(err, "[vk] GPU did not finish submission " + std::to_string(never) +
                                " within 0.05 s (device lost?)\n"),
              1)
        << err;
    EXPECT_EQ(row_of(kReason).count, 1u);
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
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, VkSubmit, testing::Values(kHeapImport),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "HeapImport" : "Copies"; });

}  // namespace
