// The executor on the windowless lavapipe device under validation, in both
// memory modes, with lists made by the recording entries and submitted
// through nvnQueueSubmitCommands: host fills and copies, uniform updates,
// fences, conditional rendering, counters, nested lists, guest ranges that
// are not guest memory, and the waits for recorded readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "kernel/kernel.h"
#include "nvn/nvn_sync.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/exec/vk_counters.h"
#include "nvn/vulkan/exec/vk_exec.h"
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "runtime/nvn/nvn_commands_fixture.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "support/gpu_device.h"
#include "support/test_files.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include <unistd.h>

namespace {

uint64_t wait_count(const char* reason) {
    VkWaitRow rows[VK_WAIT_ROWS];
    vk_wait_rows(rows, false);
    for (const VkWaitRow& r : rows)
        if (r.reason && strcmp(r.reason, reason) == 0) return r.count;
    return 0;
}

class VkExec : public testing::TestWithParam<bool> {
protected:
    NvnHarness h;
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(GetParam()));
        vk_cmd_full_barrier(vk_cmd_main());  // one submission at least: waits then have a number
        vk_flush_and_wait();
    }
    void TearDown() override {
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        vk_flush_and_wait();
        vk_exec_reset();  // the next test starts from the bound state of a new boot
    }

    // Records one list with the calls and submits it; answers its handle.
    uint64_t submit(const std::function<void(GuestCb&)>& calls) { return submit_calls(h, calls); }
};

TEST_P(VkExec, ClearBufferStoresWholeWords) {
    struct Case {
        uint64_t size;
        int words;
    } cases[] = {{6, 1}, {2, 0}, {4, 1}, {64, 16}, {0, 0}};
    for (const Case& c : cases) {
        uint64_t at = h.alloc(128);
        memset(h.at<uint8_t>(at), 0xEE, 128);
        uint64_t gen = g_vk_exec.write_generation;
        submit([&](GuestCb& cb) { cb.call("nvnCommandBufferClearBuffer", {at, c.size, 0x11223344}); });
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(h.at<uint32_t>(at)[i], i < c.words ? 0x11223344u : 0xEEEEEEEEu) << c.size << " word " << i;
        EXPECT_EQ(g_vk_exec.write_generation, gen + 1) << c.size;
    }
}

TEST_P(VkExec, CopiesAndUniformUpdatesReachGuestMemory) {
    uint64_t src = h.alloc(256), dst = h.alloc(256), ubo = h.alloc(256), data = h.alloc(64);
    for (int i = 0; i < 256; i++) h.at<uint8_t>(src)[i] = (uint8_t)(i * 7);
    for (int i = 0; i < 64; i++) h.at<uint8_t>(data)[i] = (uint8_t)(200 - i);
    uint64_t copies = wait_count("buffer -> buffer copy");
    uint64_t gen = g_vk_exec.write_generation;
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferCopyBufferToBuffer", {src + 16, dst + 32, 100, 0});
        cb.call("nvnCommandBufferUpdateUniformBuffer", {ubo, 256, 48, 20, data});
        memset(h.at<uint8_t>(data), 0, 64);  // the record keeps its own copy
    });
    EXPECT_EQ(memcmp(h.at<uint8_t>(dst + 32), h.at<uint8_t>(src + 16), 100), 0);
    EXPECT_EQ(h.at<uint8_t>(dst)[31], 0u);
    EXPECT_EQ(h.at<uint8_t>(dst)[132], 0u);
    for (int i = 0; i < 20; i++) EXPECT_EQ(h.at<uint8_t>(ubo + 48)[i], (uint8_t)(200 - i));
    EXPECT_EQ(h.at<uint8_t>(ubo)[68], 0u);
    EXPECT_EQ(wait_count("buffer -> buffer copy"), copies + 1);
    EXPECT_EQ(g_vk_exec.write_generation, gen + 1);
}

// Guest ranges outside guest memory (or wrapping) are dropped, not touched.
TEST_P(VkExec, RangesOutsideGuestMemoryAreDropped) {
    uint64_t data = h.alloc(64), ok = h.alloc(64);
    struct Case {
        const char* what;
        std::function<void(GuestCb&)> call;
    } cases[] = {
        {"fill below the range", [&](GuestCb& cb) { cb.call("nvnCommandBufferClearBuffer", {0x10000, 64, 1}); }},
        {"fill past the end", [&](GuestCb& cb) { cb.call("nvnCommandBufferClearBuffer", {0x731FFFFFF0, 64, 1}); }},
        {"copy from outside", [&](GuestCb& cb) { cb.call("nvnCommandBufferCopyBufferToBuffer", {0x1000, ok, 16, 0}); }},
        {"copy to outside", [&](GuestCb& cb) { cb.call("nvnCommandBufferCopyBufferToBuffer", {ok, 0x1000, 16, 0}); }},
        {"copy size wraps", [&](GuestCb& cb) { cb.call("nvnCommandBufferCopyBufferToBuffer", {ok, data, ~0ull, 0}); }},
        {"uniform offset wraps", [&](GuestCb& cb) { cb.call("nvnCommandBufferUpdateUniformBuffer", {ok, 64, ~0ull - 7, 16, data}); }},
        {"uniform outside", [&](GuestCb& cb) { cb.call("nvnCommandBufferUpdateUniformBuffer", {0x2000, 64, 0, 16, data}); }},
        {"conditional counters outside", [&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderEnableConditional", {0, 0x3000}); }},
    };
    for (const Case& c : cases) {
        uint64_t dropped = g_vk_exec.dropped;
        memset(h.at<uint8_t>(ok), 0x5A, 64);
        submit(c.call);
        EXPECT_EQ(g_vk_exec.dropped, dropped + 1) << c.what;
        EXPECT_EQ(h.at<uint8_t>(ok)[0], 0x5Au) << c.what;
    }
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderEnable", {1}); });
}

TEST_P(VkExec, ConditionalRendering) {
    uint64_t counters = h.alloc(32);
    struct Case {
        bool conditional;
        uint64_t mode;
        int pair;  // 0 no address, 1 equal counters, 2 different
        bool off;
    } cases[] = {
        {false, 0, 0, true},  {false, 1, 0, false}, {true, 0, 0, false}, {true, 1, 0, true},
        {true, 0, 1, false},  {true, 1, 1, true},   {true, 0, 2, true},  {true, 1, 2, false},
    };
    for (const Case& c : cases) {
        *h.at<uint64_t>(counters) = 5;
        *h.at<uint64_t>(counters + 16) = c.pair == 2 ? 6 : 5;
        uint64_t at = c.pair ? counters : 0;
        submit([&](GuestCb& cb) {
            if (c.conditional)
                cb.call("nvnCommandBufferSetRenderEnableConditional", {c.mode, at});
            else
                cb.call("nvnCommandBufferSetRenderEnable", {c.mode});
        });
        EXPECT_EQ(g_vk_exec.render_off, c.off) << c.conditional << " mode " << c.mode << " pair " << c.pair;
    }
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferSetRenderEnable", {1}); });
}

// A fence after recorded GPU work gets the number of the list's own
// submission; the guest's nvnSyncWait then sees that work finished.
TEST_P(VkExec, FenceSignalsTheListsSubmission) {
    uint64_t sync = h.alloc(64), report = h.alloc(16), nested_sync = h.alloc(64);
    h.call("nvnSyncInitialize", {sync});
    h.call("nvnSyncInitialize", {nested_sync});
    uint64_t before = vk_submitted();
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferReportCounter", {0, report});
        cb.call("nvnCommandBufferFenceSync", {sync, 0, 0});
    });
    HostSync* s = *h.at<HostSync*>(sync);
    EXPECT_EQ(s->set.load(), 1u);
    if (vk_counter_mode() == VK_COUNTER_GPU) {
        EXPECT_EQ(vk_submitted(), before + 1);
        EXPECT_EQ(s->serial.load(), before + 1);
    }
    EXPECT_EQ(h.call("nvnSyncWait", {sync, ~0ull}), 0u);
    EXPECT_GE(vk_completed_submission(), s->serial.load());
    EXPECT_NE(h.at<uint64_t>(report)[1], 0u);
    // A list with nothing for the GPU submits nothing; its fence is the last number.
    GuestCb inner(h);
    inner.begin();
    inner.call("nvnCommandBufferFenceSync", {nested_sync, 0, 0});
    uint64_t inner_list = inner.end();
    uint64_t array = h.alloc(8);
    *h.at<uint64_t>(array) = inner_list;
    uint64_t submitted = vk_submitted();
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferCallCommands", {1, array}); });
    EXPECT_EQ(vk_submitted(), submitted);
    EXPECT_EQ((*h.at<HostSync*>(nested_sync))->serial.load(), submitted);
    h.call("nvnSyncFinalize", {sync});
    h.call("nvnSyncFinalize", {nested_sync});
}

// A host write waits only when a recorded draw reads its 64 KiB pages.
TEST_P(VkExec, HostWritesWaitForRecordedReaders) {
    uint64_t at = h.alloc(0x20000);
    uint64_t fills = wait_count("clear buffer");
    uint64_t updates = wait_count("uniform update under recorded draws");
    submit([&](GuestCb& cb) { cb.call("nvnCommandBufferClearBuffer", {at, 16, 0}); });
    EXPECT_EQ(wait_count("clear buffer"), fills);
    // Marks as a draw of the open submission would make them.
    vk_cmd_main();
    vk_pages_read_mark(at + 0x10000, 4);
    EXPECT_FALSE(vk_pages_read_any(at - 0x10000, 0x10000));
    EXPECT_TRUE(vk_pages_read_any(at + 0xFFFF, 2));
    uint64_t data = h.alloc(16);
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferClearBuffer", {at, 16, 0});  // another page: no wait
        cb.call("nvnCommandBufferUpdateUniformBuffer", {at + 0x10000, 64, 8, 8, data});
        cb.call("nvnCommandBufferClearBuffer", {at + 0x10000, 16, 0});  // the wait cleared the marks
    });
    EXPECT_EQ(wait_count("clear buffer"), fills);
    EXPECT_EQ(wait_count("uniform update under recorded draws"), updates + 1);
    EXPECT_FALSE(g_vk_exec.pages_read_set);
    // Marks past the heap window's end are capped; outside it nothing is marked.
    vk_pages_read_mark(VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE - 16, 1ull << 40);
    vk_pages_read_mark(0x7000000000, 1ull << 30);
    EXPECT_TRUE(vk_pages_read_any(VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE - 1, 1));
    EXPECT_FALSE(vk_pages_read_any(0x7000000000, 1ull << 30));
    vk_flush_and_wait();
    EXPECT_FALSE(vk_pages_read_any(VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE - 1, 1));
}

// The pages a mark sets, a range at a time: inside one page (marked
// inline), across a page's end, empty, wrapping, and at and past the
// window's ends. Every page of the window is compared.
TEST(VkPagesRead, MarkSetsExactlyTheRangesPages) {
    constexpr uint64_t kLast = VK_READ_PAGES - 1;
    constexpr uint64_t kNone = UINT64_MAX;
    const struct {
        uint64_t address, size, first, last;  // first kNone: nothing marked
    } cases[] = {
        {VK_HEAP_WINDOW_BASE + 0x10000, 4, 1, 1},
        {VK_HEAP_WINDOW_BASE + 0x1FFFF, 1, 1, 1},
        {VK_HEAP_WINDOW_BASE + 0x1FFF0, 16, 1, 1},
        {VK_HEAP_WINDOW_BASE + 0x1FFF0, 17, 1, 2},
        {VK_HEAP_WINDOW_BASE + 0x10000, 0x10000, 1, 1},
        {VK_HEAP_WINDOW_BASE + 0x10000, 0x10001, 1, 2},
        {VK_HEAP_WINDOW_BASE + 0x10000, 0x30000, 1, 3},
        {VK_HEAP_WINDOW_BASE + 0x10000, 0, kNone, kNone},
        {VK_HEAP_WINDOW_BASE + 0x20010, UINT64_MAX, 2, kLast},
        {VK_HEAP_WINDOW_BASE - 1, 2, kNone, kNone},
        {VK_HEAP_WINDOW_BASE - 0x10000, 16, kNone, kNone},
        {VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE - 1, 1, kLast, kLast},
        {VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE - 16, 1ull << 40, kLast, kLast},
        {VK_HEAP_WINDOW_BASE + VK_HEAP_WINDOW_SIZE, 1, kNone, kNone},
    };
    for (const auto& c : cases) {
        vk_pages_read_clear();
        vk_pages_read_mark(c.address, c.size);
        EXPECT_EQ(g_vk_exec.pages_read_set != 0, c.first != kNone) << std::hex << c.address << "+" << c.size;
        uint64_t wrong = 0;
        for (uint64_t p = 0; p < VK_READ_PAGES; p++) {
            const bool want = c.first != kNone && p >= c.first && p <= c.last;
            if (((g_vk_exec.pages_read[p >> 3] >> (p & 7)) & 1) != want) wrong++;
        }
        EXPECT_EQ(wrong, 0u) << std::hex << c.address << "+" << c.size;
    }
    vk_pages_read_clear();
}

// State records reach the executor's shadow state; counts per kind grow; the
// kinds not built yet are skipped; a reset brings the defaults back.
TEST_P(VkExec, StateCountsAndReset) {
    uint64_t counts[NVN_OP_LAST + 1];
    memcpy(counts, g_vk_exec.rec_counts, sizeof counts);
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferSetScissor", {1, 2, 30, 40});
        cb.call("nvnCommandBufferSetStencilRef", {3, 9});
        cb.call("nvnCommandBufferDispatchCompute", {1, 1, 1});
        cb.call("nvnCommandBufferSetPrimitiveRestart", {1, 0xFFFF});
    });
    EXPECT_EQ(g_vk_state.scissors[0].width, 30);
    EXPECT_EQ(g_vk_state.stencil[VK_STENCIL_BACK_REF], 9u);
    EXPECT_EQ(g_vk_exec.rec_counts[NVN_OP_SCISSORS], counts[NVN_OP_SCISSORS] + 1);
    EXPECT_EQ(g_vk_exec.rec_counts[NVN_OP_BARRIER], counts[NVN_OP_BARRIER] + 1);
    EXPECT_EQ(g_vk_exec.rec_counts[NVN_OP_END], counts[NVN_OP_END] + 1);
    EXPECT_EQ(g_vk_exec.rec_counts[NVN_OP_DISPATCH], counts[NVN_OP_DISPATCH] + 1);
    uint64_t gen = g_vk_exec.write_generation;
    g_vk_exec.render_off = 1;
    vk_exec_reset();
    EXPECT_EQ(g_vk_state.scissors[0].width, 16384);
    EXPECT_EQ(g_vk_state.restart_enable, 0u);
    EXPECT_EQ(g_vk_exec.render_off, 0u);
    EXPECT_EQ(g_vk_exec.write_generation, gen + 1);
}

// Group counts: a zero count records nothing; more groups than the device
// allows are skipped and counted.
TEST_P(VkExec, DispatchGroupCounts) {
    struct Case {
        uint64_t x, y, z;
        uint64_t skipped, too_many;
    } cases[] = {{0, 1, 1, 0, 0}, {1, 1, 0, 0, 0}, {1, 1, 1, 1, 0}, {65536, 1, 1, 0, 1}, {1, 1, 1ull << 32, 0, 1}};
    for (const Case& c : cases) {
        uint64_t pending = g_vk_exec.pending_skips, skipped = g_vk_exec.groups_skipped;
        submit([&](GuestCb& cb) { cb.call("nvnCommandBufferDispatchCompute", {c.x, c.y, c.z}); });
        EXPECT_EQ(g_vk_exec.groups_skipped - skipped, c.too_many) << c.x << "x" << c.y << "x" << c.z;
        EXPECT_LE(g_vk_exec.pending_skips - pending, c.skipped) << c.x << "x" << c.y << "x" << c.z;
    }
}

// A bound compute program is built (or waited for) and dispatched; without a
// compute stage nothing is recorded and the skip is counted.
TEST_P(VkExec, DispatchRunsTheBoundComputeProgram) {
    TempDir dir;  // the SPIR-V cache goes below the working folder
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    uint64_t code = h.alloc(0x1000);
    std::string cs = program_fixture::compute();
    memcpy(h.at<uint8_t>(code), cs.data(), cs.size());
    uint64_t object = h.alloc(64), none_object = h.alloc(64);
    HostProgram program = {}, none = {};
    program.stages[NVN_STAGE_OTHER] = {code, 0, 0x1000, 0};
    program.stage_mask = 1u << NVN_STAGE_OTHER;
    program.local_size[0] = program.local_size[1] = program.local_size[2] = 1;
    *h.at<HostProgram*>(object) = &program;
    *h.at<HostProgram*>(none_object) = &none;
    nvn_record_enter(NVN_RECORD_PROGRAM, &program);
    nvn_record_enter(NVN_RECORD_PROGRAM, &none);
    uint64_t ubo = h.alloc(256);
    uint64_t dispatches = g_vk_exec.dispatches, skipped = g_vk_exec.dispatches_skipped;
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferBindProgram", {object, 1u << NVN_STAGE_OTHER});
        cb.call("nvnCommandBufferBindUniformBuffer", {NVN_STAGE_OTHER, 0, ubo, 256});
        cb.call("nvnCommandBufferDispatchCompute", {2, 1, 1});
        cb.call("nvnCommandBufferBindProgram", {none_object, 0});
        cb.call("nvnCommandBufferDispatchCompute", {1, 1, 1});
    });
    vk_flush_and_wait();
    EXPECT_EQ(g_vk_exec.dispatches, dispatches + 1);
    EXPECT_EQ(g_vk_exec.dispatches_skipped, skipped + 1);
    shader_pending_drain();
    vk_programs_reset();
    ASSERT_EQ(chdir(old), 0);
}

// A compute shader copies word 0 of its storage buffer into word 1 through
// global memory: in both memory modes the guest reads the result when the
// submission returns, and the words around it keep their values.
TEST_P(VkExec, ComputeGlobalMemoryWritesReachTheGuest) {
    TempDir dir;
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The heap covers the test's objects, so that the import mode imports them.
    GuestContext heap{};
    heap.x[1] = 0x4000000;
    svc_dispatch(&heap, 0x01, 0);
    ASSERT_EQ(kernel_heap_size(), 0x4000000u);
    auto wide = [](AsmIns i) { return i.bits(45, 1, 1); };  // a 64-bit address in Ra, Ra + 1
    std::string cs = asm_program(5, {asm_ldc(0, 0, 0x310, 255, true), wide(asm_top(0xeed4).rd(2).ra(0)),
                                     wide(asm_top(0xeedc).rd(2).ra(0).bits(20, 24, 4))});
    uint64_t code = h.alloc(0x1000);
    memcpy(h.at<uint8_t>(code), cs.data(), cs.size());
    uint64_t object = h.alloc(64);
    HostProgram program = {};
    program.stages[NVN_STAGE_OTHER] = {code, 0, 0x1000, 0};
    program.stage_mask = 1u << NVN_STAGE_OTHER;
    program.local_size[0] = program.local_size[1] = program.local_size[2] = 1;
    *h.at<HostProgram*>(object) = &program;
    nvn_record_enter(NVN_RECORD_PROGRAM, &program);
    uint64_t data = h.alloc(0x2000) + 0x1000;
    for (int i = 0; i < 8; i++) h.at<uint32_t>(data)[i] = 0x1000u + i;
    h.at<uint32_t>(data)[0] = 0xCAFE1234u;
    uint64_t dispatches = g_vk_exec.dispatches, back = g_vk_exec.gmem_written_back;
    submit([&](GuestCb& cb) {
        cb.call("nvnCommandBufferBindProgram", {object, 1u << NVN_STAGE_OTHER});
        cb.call("nvnCommandBufferBindStorageBuffer", {NVN_STAGE_OTHER, 0, data, 16});
        cb.call("nvnCommandBufferDispatchCompute", {1, 1, 1});
    });
    EXPECT_EQ(g_vk_exec.dispatches, dispatches + 1);
    EXPECT_EQ(g_vk_exec.gmem_written_back - back, GetParam() ? 0u : 1u);
    EXPECT_EQ(h.at<uint32_t>(data)[1], 0xCAFE1234u);
    EXPECT_EQ(h.at<uint32_t>(data)[0], 0xCAFE1234u);
    for (int i = 2; i < 8; i++) EXPECT_EQ(h.at<uint32_t>(data)[i], 0x1000u + i) << i;
    shader_pending_drain();
    vk_programs_reset();
    ASSERT_EQ(chdir(old), 0);
}

// The device's memory mode is made once per process: this program runs the
// per-draw copies, vk_exec_heap_import_test (this source again) the imported heap.
#ifdef CORVALE_TEST_HEAP_IMPORT
constexpr bool kHeapImport = true;
#else
constexpr bool kHeapImport = false;
#endif
INSTANTIATE_TEST_SUITE_P(Modes, VkExec, testing::Values(kHeapImport),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Gmem" : "Copies"; });

}  // namespace
