// Command-buffer recording through the bound entry points: the bytes each
// entry records, the simulated command memory, CopyCommands, and the checks
// on what the game passes (counts, sizes, pointers, handles).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "nvn_commands_fixture.h"
#include "platform/plat.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

// ---- the traces, in a child process that reads the switches afresh ----

void child_call(GuestContext* ctx, const char* name, std::initializer_list<uint64_t> x) {
    HleFn fn = hle_lookup(name);
    CHILD_CHECK(fn != nullptr);
    uint64_t lr = ctx->x[30], fp = ctx->x[29];
    memset(ctx->x, 0, sizeof ctx->x);
    ctx->x[30] = lr, ctx->x[29] = fp;
    int i = 0;
    for (uint64_t v : x) ctx->x[i++] = v;
    fn(ctx);
}

// Call trace countdown 2, draw trace of 3-index draws, discards kept.
void child_traces() {
    CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
    uint64_t base = GUEST_HEAP_BASE + 0x1000000, cb = base, frames = base + 0x1000;
    memset((void*)(uintptr_t)base, 0, 0x2000);
    uint64_t* f = (uint64_t*)(uintptr_t)frames;
    f[0] = frames + 0x100, f[1] = 0x1111;  // frame chain: two frames, then a saved frame below
    f[32] = 0, f[33] = 0x2222;
    GuestContext ctx = {};
    ctx.x[30] = 0x7000001234, ctx.x[29] = frames;
    child_call(&ctx, "nvnCommandBufferInitialize", {cb});
    child_call(&ctx, "nvnCommandBufferBeginRecording", {cb});
    for (int i = 0; i < 6; i++) child_call(&ctx, "nvnCommandBufferDiscardColor", {cb, 2});
    for (int i = 0; i < 43; i++) child_call(&ctx, "nvnCommandBufferDrawElements", {cb, 4, 2, 3, 0x7100000000});
    child_call(&ctx, "nvnCommandBufferDrawElements", {cb, 4, 2, 4, 0x7100000000});
    child_call(&ctx, "nvnCommandBufferEndRecording", {cb});
    std::vector<uint32_t> ops = opcodes_of(ctx.x[0]);
    CHILD_CHECK(ops.size() == 46 && std::count(ops.begin(), ops.end(), (uint32_t)NVN_OP_CLEAR_COLOR) == 0);
    fprintf(stderr, "traces ok\n");
    _exit(0);
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (mode && !strcmp(mode, "traces")) child_traces();
    return mode != nullptr;
}();

TEST(NvnCommandBuffer, CallAndDrawTracesAndKeptDiscards) {
    TestChildResult r = run_test_child(
        "traces", {"QUINTREL_TRACE_CALLS=2", "QUINTREL_TRACE_COUNT=3", "QUINTREL_KEEP_DISCARD=1"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] BeginRecording cb "), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] DiscardColor cb "), 1) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] DrawElements"), 0) << r.err;  // the countdown ran out
    EXPECT_EQ(count_of(r.err, "[nvn] DiscardColor index 2 (kept)\n"), 5) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] draw count 3 lr 7000001234 chain: 1111 2222\n"), 41) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] draw count 4"), 0) << r.err;
    // A call countdown that lasts into the draws, no draw trace: the countdown
    // (1 begin, 6 discards) ends at the third draw, and the draws after it
    // record with no traces.
    r = run_test_child("traces", {"QUINTREL_TRACE_CALLS=10", "QUINTREL_KEEP_DISCARD=1"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] DiscardColor cb "), 6) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] DrawElements"), 3) << r.err;
    EXPECT_EQ(count_of(r.err, "[trace] draw count"), 0) << r.err;
}

// One expected record: opcode, slots x1..x7, s0..s3 bits and payload bytes.
struct Want {
    uint32_t op;
    std::vector<uint64_t> x;
    std::vector<uint8_t> payload;
    std::vector<uint32_t> s = {};
};

template <class T>
std::vector<uint8_t> bytes_of(const T& v) {
    return std::vector<uint8_t>((const uint8_t*)&v, (const uint8_t*)&v + sizeof v);
}

// The sealed list as bytes, and the bytes the wanted records make.
std::vector<uint8_t> list_bytes(uint64_t handle) {
    uint64_t size = 0;
    const uint8_t* list = nvn_list_find(handle, &size);
    return std::vector<uint8_t>(list, list + size);
}
std::vector<uint8_t> golden(const std::vector<Want>& want) {
    std::vector<uint8_t> out;
    for (const Want& w : want) {
        HostCommandRecord r = {};
        r.opcode = w.op;
        r.size = (uint32_t)nvn_record_size(w.payload.size());
        for (size_t i = 0; i < w.x.size(); i++) r.x[i] = w.x[i];
        for (size_t i = 0; i < w.s.size(); i++) r.s[i] = w.s[i];
        std::vector<uint8_t> rec = bytes_of(r);
        rec.insert(rec.end(), w.payload.begin(), w.payload.end());
        rec.resize(r.size, 0);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}
// Padding bytes of a record are unspecified: zero them in the list read back.
std::vector<uint8_t> padding_cleared(std::vector<uint8_t> list, const std::vector<Want>& want) {
    size_t at = 0;
    for (const Want& w : want) {
        size_t size = nvn_record_size(w.payload.size());
        if (at + size > list.size()) break;
        for (size_t i = at + 80 + w.payload.size(); i < at + size; i++) list[i] = 0;
        at += size;
    }
    return list;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST(NvnCommandBuffer, ARecordedSequenceHasTheseBytes) {
    NvnHarness h;
    GuestCb cb(h);
    // Guest texture objects: their first 8 bytes hold the host record (any
    // value entered as a live record: the recording only copies the pointer).
    uint64_t textures[10];
    for (int i = 0; i < 10; i++) {
        textures[i] = h.alloc(64);
        *h.at<uint64_t>(textures[i]) = 0x1000 + i;
        nvn_record_enter(NVN_RECORD_TEXTURE, (const void*)(uintptr_t)(0x1000 + i));
    }
    uint64_t colors = h.alloc(80);
    for (int i = 0; i < 10; i++) h.at<uint64_t>(colors)[i] = textures[i];
    uint64_t views = h.alloc(80);
    uint64_t view = h.alloc(64);
    memset(h.at<uint8_t>(view), 0x11, 28);
    h.at<uint64_t>(views)[1] = view;  // only target 1 has a view
    uint64_t ranges = h.alloc(48);
    NvnBufferRange r3[3] = {{0x7100000000, 0x100}, {0x7100001000, 0x40}, {0x7100002000, 0x8}};
    memcpy(h.at<uint8_t>(ranges), r3, sizeof r3);
    uint64_t blend = h.alloc(8);
    memcpy(h.at<uint8_t>(blend), "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    uint64_t program = h.alloc(64);
    *h.at<uint64_t>(program) = 0xABCD;
    nvn_record_enter(NVN_RECORD_PROGRAM, (const void*)(uintptr_t)0xABCD);

    cb.begin();
    // Stale bytes where the records go: every slot is written, none left over.
    HostCommandBuffer* host = cb.host();
    memset(host->end, 0xA5, (size_t)(host->limit - host->end));
    cb.call("nvnCommandBufferBindVertexBuffers", {2, 3, ranges});
    cb.call("nvnCommandBufferBindVertexBuffers", {0, 0, ranges});
    cb.call("nvnCommandBufferSetRenderTargets", {10, colors, views, textures[9], 0});
    cb.call("nvnCommandBufferBindBlendState", {blend});
    cb.call("nvnCommandBufferBindProgram", {program, 31});
    cb.call("nvnCommandBufferSetViewport", {(uint64_t)-2, 0, 1280, 720});
    cb.call("nvnCommandBufferSetDepthRange", {}, {0.25f, 0.75f});
    cb.call("nvnCommandBufferSetStencilMask", {3, 0xFF});
    cb.call("nvnCommandBufferDrawArrays", {4, 5, 9, 77, 88});
    cb.call("nvnCommandBufferDrawElements", {4, 2, 9, 0x7100003000, 55, 66, 77});
    cb.call("nvnCommandBufferBindUniformBuffer", {1, 2, 0x7100004000, 0x100});
    uint64_t handle = cb.end();
    ASSERT_NE(handle, 0u);

    NvnRenderTargetBlock rt = {};
    for (int i = 0; i < 8; i++) rt.color[i] = (HostTexture*)(uintptr_t)(0x1000 + i);
    memset(&rt.color_view[1], 0x11, 28);
    rt.color_has_view[1] = 1;
    rt.depth = (HostTexture*)(uintptr_t)0x1009;
    float viewport[4] = {-2.0f, 0.0f, 1280.0f, 720.0f};
    float depth[2] = {0.25f, 0.75f};
    NvnBufferRange ub = {0x7100004000, 0x100};
    std::vector<uint8_t> three = bytes_of(r3);
    std::vector<Want> want = {
        {NVN_OP_BARRIER, {}, {}},
        {NVN_OP_VERTEX_BUFFERS, {2, 3, ranges}, three},
        {NVN_OP_VERTEX_BUFFERS, {0, 0, ranges}, {}},
        {NVN_OP_RENDER_TARGETS, {8, colors, views, textures[9]}, bytes_of(rt)},
        {NVN_OP_BLEND_STATE, {blend}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {NVN_OP_BIND_PROGRAM, {0xABCD, 31}, {}},
        {NVN_OP_VIEWPORTS, {0, 1, 1280, 720}, bytes_of(viewport)},
        {NVN_OP_DEPTH_RANGES, {0, 1}, bytes_of(depth), {bits(0.25f), bits(0.75f)}},
        {NVN_OP_STENCIL_VALUE, {3, 0xFF, 0, 0, 0, 0, 1}, {}},
        {NVN_OP_DRAW_ARRAYS, {4, 5, 9, 0, 1}, {}},
        {NVN_OP_DRAW_ELEMENTS, {4, 2, 9, 0x7100003000, 0, 0, 1}, {}},
        {NVN_OP_UNIFORM_BUFFERS, {1, 2, 1, 0x100}, bytes_of(ub)},
        {NVN_OP_END, {}, {}},
    };
    std::vector<uint8_t> got = list_bytes(handle);
    EXPECT_EQ(padding_cleared(got, want), golden(want));
    // Sizes: 80 for no payload, 128 for three ranges, 416 for the render targets.
    std::vector<SealedRecord> recs = records_of(handle);
    ASSERT_EQ(recs.size(), want.size());
    EXPECT_EQ(recs[1].head.size, 128u);
    EXPECT_EQ(recs[2].head.size, 80u);
    EXPECT_EQ(recs[3].head.size, 416u);
    EXPECT_EQ(nvn_record_size(4), 88u);
}

// The entries that write some slots themselves keep every other register as
// called: x1..x7 and every lane of v0..v3 differ, so a slot copied from the
// wrong register or lane, or one left with the stale bytes, shows. Each entry
// runs twice (the first call of a command buffer takes the general path).
TEST(NvnCommandBuffer, EntriesWritingSlotsKeepTheOtherRegistersAsCalled) {
    NvnHarness h;
    GuestCb cb(h);
    uint64_t x[8];
    for (int i = 1; i < 8; i++) x[i] = 0x7100000000ull + 0x1000ull * i + 0x11;
    struct Case {
        const char* entry;
        uint32_t op;
        std::vector<std::pair<int, uint64_t>> slots;  // x<n> := value
        std::vector<uint8_t> payload;
    };
    const auto words = [&x](std::initializer_list<int> regs) {
        std::vector<uint8_t> out;
        for (int r : regs) out.insert(out.end(), (const uint8_t*)&x[r], (const uint8_t*)&x[r] + 8);
        return out;
    };
    const float view[4] = {(float)(int32_t)x[1], (float)(int32_t)x[2], (float)(int32_t)x[3], (float)(int32_t)x[4]};
    const int32_t rect[4] = {(int32_t)x[1], (int32_t)x[2], (int32_t)x[3], (int32_t)x[4]};
    const Case cases[] = {
        {"nvnCommandBufferBindVertexBuffer", NVN_OP_VERTEX_BUFFERS, {{2, 1}}, words({2, 3})},
        {"nvnCommandBufferBindUniformBuffer", NVN_OP_UNIFORM_BUFFERS, {{3, 1}}, words({3, 4})},
        {"nvnCommandBufferBindStorageBuffer", NVN_OP_STORAGE_BUFFERS, {{3, 1}}, words({3, 4})},
        {"nvnCommandBufferBindTexture", NVN_OP_TEXTURES, {{3, 1}}, words({3})},
        {"nvnCommandBufferBindImage", NVN_OP_IMAGES, {{3, 1}}, words({3})},
        {"nvnCommandBufferSetStencilRef", NVN_OP_STENCIL_VALUE, {{7, 0}}, {}},
        {"nvnCommandBufferSetStencilValueMask", NVN_OP_STENCIL_VALUE, {{7, 2}}, {}},
        {"nvnCommandBufferSetViewport", NVN_OP_VIEWPORTS, {{1, 0}, {2, 1}}, bytes_of(view)},
        {"nvnCommandBufferSetScissor", NVN_OP_SCISSORS, {{1, 0}, {2, 1}}, bytes_of(rect)},
        {"nvnCommandBufferDrawArrays", NVN_OP_DRAW_ARRAYS, {{4, 0}, {5, 1}}, {}},
        {"nvnCommandBufferDrawArraysInstanced", NVN_OP_DRAW_ARRAYS, {}, {}},
        {"nvnCommandBufferDrawElements", NVN_OP_DRAW_ELEMENTS, {{5, 0}, {6, 0}, {7, 1}}, {}},
        {"nvnCommandBufferDrawElementsBaseVertex", NVN_OP_DRAW_ELEMENTS, {{6, 0}, {7, 1}}, {}},
        {"nvnCommandBufferDrawElementsInstanced", NVN_OP_DRAW_ELEMENTS, {}, {}},
        {"nvnCommandBufferSetPrimitiveRestart", NVN_OP_PRIMITIVE_RESTART, {}, {}},
    };
    std::vector<Want> want = {{NVN_OP_BARRIER, {}, {}}};
    std::vector<uint64_t> entries;
    for (const Case& c : cases) {
        Want w = {c.op, std::vector<uint64_t>(x + 1, x + 8), c.payload, {}};
        for (auto [slot, value] : c.slots) w.x[slot - 1] = value;
        for (uint32_t k = 0; k < 4; k++) w.s.push_back(0x3F800000u + 16 * k);
        want.push_back(w);
        want.push_back(w);
        entries.push_back(h.proc(c.entry));
    }
    want.push_back({NVN_OP_END, {}, {}});
    cb.begin();
    HostCommandBuffer* host = cb.host();
    memset(host->end, 0xA5, (size_t)(host->limit - host->end));
    for (uint64_t entry : entries) {
        for (int twice = 0; twice < 2; twice++) {
            h.ctx.x[0] = cb.object;
            for (int i = 1; i < 8; i++) h.ctx.x[i] = x[i];
            for (uint32_t k = 0; k < 4; k++)
                for (uint32_t lane = 0; lane < 4; lane++) h.ctx.v[k].w[lane] = 0x3F800000u + 16 * k + lane;
            h.ctx.pc = entry;
            rt_dispatch(&h.ctx);
        }
    }
    uint64_t handle = cb.end();
    ASSERT_NE(handle, 0u);
    std::vector<uint8_t> got = list_bytes(handle);
    ASSERT_EQ(got.size(), golden(want).size());
    got = padding_cleared(got, want);
    const std::vector<uint8_t> expect = golden(want);
    for (size_t at = 0, i = 0; i < want.size(); at += nvn_record_size(want[i].payload.size()), i++) {
        const size_t size = nvn_record_size(want[i].payload.size());
        EXPECT_TRUE(std::equal(got.begin() + at, got.begin() + at + size, expect.begin() + at))
            << "record " << i << (i ? cases[(i - 1) / 2].entry : "");
    }
}

TEST(NvnCommandBuffer, CountsAndSizesFromTheGameAreClampedAndPointersCheckedWhole) {
    NvnHarness h;
    GuestCb cb(h);
    uint64_t near_end = GUEST_RANGE_END - 8;  // 8 readable bytes
    std::string log = stderr_of([&] {
        cb.begin();
        // A negative count records no payload.
        cb.call("nvnCommandBufferBindVertexAttribState", {0xFFFFFFFFull, h.alloc(64)});
        // Four attributes (16 bytes) at a pointer with only 8 guest bytes left: zeros.
        cb.call("nvnCommandBufferBindVertexAttribState", {4, near_end});
        // A huge count is clamped, and the array it names is refused as a whole.
        cb.call("nvnCommandBufferBindTextures", {0, 0, 0x7FFFFFFF, h.alloc(64)});
        // An update size beyond any uniform buffer is clamped.
        cb.call("nvnCommandBufferUpdateUniformBuffer", {0x7100000000, 0x100, 0, 0x1FFFFFFFFull, h.alloc(64)});
    });
    std::vector<SealedRecord> recs = records_of(cb.end());
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[1].head.x[0], 0u);
    EXPECT_EQ(recs[1].head.size, 80u);
    EXPECT_EQ(recs[2].head.size, 96u);
    EXPECT_EQ(recs[2].payload, std::vector<uint8_t>(16, 0));
    EXPECT_EQ(recs[3].head.x[2], 65536u);
    EXPECT_EQ(recs[3].payload.size(), 65536u * 8);
    EXPECT_EQ(recs[4].head.x[3], 65536u);
    EXPECT_EQ(recs[4].payload.size(), 65536u);
    EXPECT_NE(log.find("outside guest memory"), std::string::npos) << log;
}

// Every call checks the object it names and the blocks it copies, also right
// after good calls on the same record: an object outside guest memory records
// nothing, and a state block outside it records zeros.
TEST(NvnCommandBuffer, AfterGoodCallsAnObjectOrBlockOutsideGuestMemoryIsRefused) {
    NvnHarness h;
    GuestCb cb(h);
    // Host memory registered as guest memory, holding an object that names the
    // command buffer's record; unregistered below.
    alignas(16) static uint8_t host_block[64];
    HostCommandBuffer* record = cb.host();
    memcpy(host_block, &record, sizeof record);
    memset(host_block + 16, 0x5A, 8);  // a state block in the same host memory
    const uint64_t in_host_block = (uint64_t)(uintptr_t)host_block;
    ASSERT_TRUE(plat_guest_block_add(in_host_block, sizeof host_block));
    const uint64_t state = h.alloc(8);
    memset(h.at<uint8_t>(state), 0x3C, 8);
    cb.begin();
    auto bind = [&](uint64_t object) {
        uint64_t used = nvn_cmd_used(cb.host());
        h.call("nvnCommandBufferBindUniformBuffer", {object, 0, 1, 0x7100000000, 0x100});
        return nvn_cmd_used(cb.host()) - used;
    };
    ASSERT_EQ(bind(in_host_block), 96u);  // registered: a good object
    // The memo keeps no object outside the reservation, not even as a null one.
    EXPECT_EQ(bind(0), 0u);
    cb.call("nvnCommandBufferBindBlendState", {in_host_block + 16});  // registered: copied
    plat_guest_block_remove(in_host_block);
    const struct {
        const char* what;
        uint64_t object;
    } objects[] = {
        {"the record pointer straddles the range's end", GUEST_RANGE_END - 4},
        {"just past the range", GUEST_RANGE_END},
        {"a host block no longer registered", in_host_block},
        {"low host memory", 0x10},
        {"a null object", 0},
    };
    stderr_of([&] {  // the refusals are logged
        // Unregistered right after its good call: the memo must not answer for it.
        EXPECT_EQ(bind(in_host_block), 0u);
        for (const auto& o : objects) {
            ASSERT_EQ(bind(cb.object), 96u) << o.what;
            EXPECT_EQ(bind(o.object), 0u) << o.what;
        }
    });
    // State blocks, each right after a good one: only whole guest blocks are
    // copied, anything else records zeros.
    uint8_t* last8 = (uint8_t*)(uintptr_t)(GUEST_RANGE_END - 8);
    memset(last8, 0x77, 8);
    const struct {
        const char* what;
        uint64_t block;
        uint8_t byte;
    } blocks[] = {
        {"the range's last 8 bytes", GUEST_RANGE_END - 8, 0x77},
        {"straddles the range's end", GUEST_RANGE_END - 4, 0},
        {"just past the range", GUEST_RANGE_END, 0},
        {"a host block no longer registered", in_host_block + 16, 0},
        {"a null block", 0, 0},
    };
    stderr_of([&] {
        for (const auto& b : blocks) {
            cb.call("nvnCommandBufferBindBlendState", {state});
            cb.call("nvnCommandBufferBindBlendState", {b.block});
        }
    });
    memset(last8, 0, 8);
    std::vector<SealedRecord> recs = records_of(cb.end());
    const size_t first_block = 1 + 2 + 5;  // begin, the host block's bind and blend, the good binds
    ASSERT_EQ(recs.size(), first_block + 2 * std::size(blocks) + 1);
    EXPECT_EQ(recs[2].payload, std::vector<uint8_t>(8, 0x5A));
    for (size_t i = 0; i < std::size(blocks); i++) {
        EXPECT_EQ(recs[first_block + 2 * i].payload, std::vector<uint8_t>(8, 0x3C)) << blocks[i].what;
        EXPECT_EQ(recs[first_block + 2 * i + 1].payload, std::vector<uint8_t>(8, blocks[i].byte)) << blocks[i].what;
    }
}

TEST(NvnCommandBuffer, SimulatedCommandMemoryAndTheRecordsItCounts) {
    NvnHarness h;
    uint64_t storage = h.alloc(0x10000);
    FakePool pool(h, storage, 0x10000);
    struct Case {
        uint64_t size, used;
    } cases[] = {{4096, 160}, {100, 36}, {64, 0}, {0, 0}};
    for (const Case& c : cases) {
        GuestCb cb(h);
        cb.call("nvnCommandBufferAddCommandMemory", {pool.object, 0x100, c.size});
        cb.call("nvnCommandBufferAddControlMemory", {storage, 4096});
        cb.begin();
        // Ten consuming records; CallCommands (op 2) and Barrier (op 51) are not.
        for (int i = 0; i < 10; i++) cb.call("nvnCommandBufferSetLineWidth", {}, {1.0f});
        cb.call("nvnCommandBufferCallCommands", {0, 0});
        cb.call("nvnCommandBufferBarrier", {0});
        EXPECT_EQ(cb.call("nvnCommandBufferGetCommandMemoryUsed"), c.used) << c.size;
        EXPECT_EQ(cb.call("nvnCommandBufferGetCommandMemoryFree"), c.size - c.used) << c.size;
        EXPECT_EQ(cb.call("nvnCommandBufferGetControlMemoryUsed"), 13u * 4) << c.size;  // with op 51 of Begin
        EXPECT_EQ(cb.call("nvnCommandBufferIsRecording"), 1u);
        cb.end();
        EXPECT_EQ(cb.call("nvnCommandBufferIsRecording"), 0u);
    }
    GuestCb bare(h);
    EXPECT_EQ(bare.call("nvnCommandBufferGetCommandMemorySize"), 0u);
    EXPECT_EQ(bare.call("nvnCommandBufferGetControlMemoryFree"), 0u);
}

TEST(NvnCommandBuffer, ARecordBeforeBeginIsGoneAndTheListGrowsByDoubling) {
    NvnHarness h;
    GuestCb cb(h);
    cb.call("nvnCommandBufferDrawArrays", {1, 2, 3});
    cb.begin();
    EXPECT_EQ(nvn_cmd_capacity(cb.host()), 65536u);
    // Fill the list to exactly 65536 bytes, then one more record doubles it.
    while (nvn_cmd_used(cb.host()) < 65536 - 96) cb.call("nvnCommandBufferSetSampleMask", {1});
    ASSERT_EQ(nvn_cmd_used(cb.host()), 65536u - 96);
    cb.call("nvnCommandBufferSetBlendColor", {0});  // 96 bytes
    EXPECT_EQ(nvn_cmd_used(cb.host()), 65536u);
    EXPECT_EQ(nvn_cmd_capacity(cb.host()), 65536u);
    cb.call("nvnCommandBufferSetSampleMask", {1});
    EXPECT_EQ(nvn_cmd_capacity(cb.host()), 2u * 65536);
    std::vector<uint32_t> ops = opcodes_of(cb.end());
    EXPECT_EQ(ops.front(), (uint32_t)NVN_OP_BARRIER);
    EXPECT_EQ(ops.back(), (uint32_t)NVN_OP_END);
    EXPECT_EQ(std::count(ops.begin(), ops.end(), (uint32_t)NVN_OP_DRAW_ARRAYS), 0);
}

TEST(NvnCommandBuffer, CopyCommandsFollowsContinuationsAndSkipsWhatIsNotAHandle) {
    NvnHarness h;
    GuestCb a(h), b(h), c(h);
    b.begin();
    b.call("nvnCommandBufferDrawArrays", {4, 0, 6});
    uint64_t hb = b.end();
    a.begin();
    a.call("nvnCommandBufferDispatchCompute", {1, 2, 3});
    // An op 1 record: the list goes on in b's.
    nvn_cmd_append(a.host(), NVN_OP_CONTINUE, 0)->x[0] = hb;
    uint64_t ha = a.end();

    uint64_t forged = h.alloc(256);  // guest bytes shaped like a list, never sealed
    memcpy(h.at<uint8_t>(forged), list_bytes(hb).data(), 80);
    uint64_t handles = h.alloc(32);
    uint64_t array[4] = {ha, 0, forged, hb};
    memcpy(h.at<uint8_t>(handles), array, sizeof array);
    std::string log = stderr_of([&] {
        c.begin();
        c.call("nvnCommandBufferCopyCommands", {4, handles});
    });
    uint64_t hc = c.end();
    std::vector<uint32_t> want = {NVN_OP_BARRIER, NVN_OP_BARRIER, NVN_OP_DISPATCH, NVN_OP_BARRIER,
                                  NVN_OP_DRAW_ARRAYS, NVN_OP_BARRIER, NVN_OP_DRAW_ARRAYS, NVN_OP_END};
    EXPECT_EQ(opcodes_of(hc), want);
    EXPECT_NE(log.find("is not a command handle, skipped"), std::string::npos) << log;
    // The copied draw is the source record, byte for byte.
    EXPECT_EQ(0, memcmp(&records_of(hc)[4].head, &records_of(hb)[1].head, 80));
}

TEST(NvnCommandBuffer, ClearsDiscardsAndTextureOperands) {
    NvnHarness h;
    GuestCb cb(h);
    uint64_t color = h.alloc(16);
    float rgba[4] = {0.1f, 0.2f, 0.3f, 0.4f};
    memcpy(h.at<uint8_t>(color), rgba, 16);
    uint64_t tex = h.alloc(64), tex2 = h.alloc(64), region = h.alloc(32);
    *h.at<uint64_t>(tex) = 0x5000;
    *h.at<uint64_t>(tex2) = 0x6000;
    nvn_record_enter(NVN_RECORD_TEXTURE, (const void*)(uintptr_t)0x5000);
    nvn_record_enter(NVN_RECORD_TEXTURE, (const void*)(uintptr_t)0x6000);
    NvnCopyRegion reg = {1, 2, 0, 3, 4, 1};
    memcpy(h.at<uint8_t>(region), &reg, sizeof reg);
    std::string log = stderr_of([&] {
        cb.begin();
        cb.call("nvnCommandBufferClearColorui", {2, color, 15});
        cb.call("nvnCommandBufferDiscardColor", {1});
        cb.call("nvnCommandBufferClearTexturei", {tex, 0, region, color});
        cb.call("nvnCommandBufferCopyTextureToTexture", {tex, 0, region, tex2, 0, 0});
        cb.call("nvnCommandBufferSetCopyRowStride", {256});
    });
    std::vector<SealedRecord> recs = records_of(cb.end());
    ASSERT_EQ(recs.size(), 7u);
    EXPECT_EQ(recs[1].head.x[5], 2u);
    EXPECT_EQ(recs[1].payload, bytes_of(rgba));
    EXPECT_EQ(recs[2].head.opcode, (uint32_t)NVN_OP_CLEAR_COLOR);
    EXPECT_EQ(recs[2].head.x[2], 15u);
    EXPECT_EQ(recs[2].payload, std::vector<uint8_t>(16, 0));
    EXPECT_NE(log.find("[nvn] DiscardColor index 1 -> clear\n"), std::string::npos) << log;
    HostTextureRef ref = {};
    ref.texture = (HostTexture*)(uintptr_t)0x5000;
    ref.region = reg;
    std::vector<uint8_t> want = bytes_of(ref), color_bytes = bytes_of(rgba);
    want.insert(want.end(), color_bytes.begin(), color_bytes.end());
    EXPECT_EQ(recs[3].head.x[6], 1u);
    EXPECT_EQ(recs[3].payload, want);
    HostTextureRef dst = {};
    dst.texture = (HostTexture*)(uintptr_t)0x6000;
    std::vector<uint8_t> pair = bytes_of(ref), second = bytes_of(dst);
    pair.insert(pair.end(), second.begin(), second.end());
    EXPECT_EQ(recs[4].payload, pair);
    EXPECT_EQ(recs[5].head.opcode, (uint32_t)NVN_OP_COPY_STRIDES);
    EXPECT_EQ(recs[5].head.x[0], 256u);
    EXPECT_EQ(cb.call("nvnCommandBufferGetCopyRowStride"), 256u);
    nvn_copy_strides_reset();
    EXPECT_EQ(cb.call("nvnCommandBufferGetCopyRowStride"), 0u);
}

}  // namespace
