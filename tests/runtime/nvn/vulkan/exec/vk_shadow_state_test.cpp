// The shadow render state: records made by the real recording entries,
// applied to a state instance, land in the fields as one table; the defaults;
// counts cut at the last slot, at the payload and where first + count wraps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "runtime/nvn/nvn_commands_fixture.h"

namespace {

// Whether apply_call goes through the executor's handlers on g_vk_state
// instead of vk_state_apply.
bool g_through_executor = false;

// Records one entry call in a list of its own and applies the list to s.
void apply_call(NvnHarness& h, ShadowRenderState* s, const char* name, std::initializer_list<uint64_t> args,
                std::initializer_list<float> f = {}) {
    // Each entry call gets a list of its own, so the records walked below are only the ones this
    // call wrote; earlier calls reach s only through s itself.
    GuestCb cb(h);
    cb.begin();
    cb.call(name, args, f);
    // head.size counts the head and the payload together, so each record is rebuilt as one buffer
    // of that many bytes with the payload right after the head, the layout vk_state_apply and the
    // handlers read.
    for (const SealedRecord& r : records_of(cb.end())) {
        std::vector<uint8_t> whole(r.head.size);
        memcpy(whole.data(), &r.head, sizeof r.head);
        std::copy(r.payload.begin(), r.payload.end(), whole.begin() + sizeof r.head);
        const HostCommandRecord* record = (const HostCommandRecord*)whole.data();
        // Both paths start from s and end in s, so each case's check serves vk_state_apply and the
        // executor alike.
        if (!g_through_executor) {
            vk_state_apply(s, record);
            continue;
        }
        // The handlers take only the record and act on g_vk_state, so s is copied in before and
        // copied back after; a kind with no handler leaves s as it was copied in.
        g_vk_state = *s;
        if (VkStateRecordFn handler = vk_state_executor_handler(record->opcode)) handler(record);
        *s = g_vk_state;
    }
}

// Copies n bytes into fresh harness memory and returns their guest address, the pointer argument
// from which an entry reads its state block or array.
uint64_t put(NvnHarness& h, const void* bytes, size_t n) {
    uint64_t at = h.alloc(n);
    memcpy(h.at<uint8_t>(at), bytes, n);
    return at;
}

// Each case: record issues entry calls on a fresh default state, check reads the fields they
// wrote, and moves names the stamp that must be renewed: view_stamp for viewports, scissors and
// depth ranges, null where neither may move.
struct Case {
    const char* what;
    std::function<void(NvnHarness&, ShadowRenderState*)> record;
    std::function<void(const ShadowRenderState&)> check;
    uint64_t ShadowRenderState::*moves = &ShadowRenderState::stamp;  // the stamp it renews, else null
};

TEST(VkShadowState, RecordsLandInTheirFields) {
    NvnHarness h;
    // The check finds all eight bytes at s.blend[3], the target index that the first byte holds.
    const uint8_t blend[8] = {3, 4, 5, 6, 7, 1, 2, 9};
    // One word serves several kinds: the channel mask keeps all of it, while the colour and
    // polygon checks read its low byte 0x78 and the polygon check its next byte 0x34.
    const uint32_t word = 0x12345678;
    const uint8_t ds[8] = {1, 0, 7, 1, 0x21, 1, 2, 3};
    // Bytes 1 to 24, so the multisample check's 13 is the byte at offset 12.
    uint8_t ms[24];
    for (int i = 0; i < 24; i++) ms[i] = (uint8_t)(i + 1);
    const uint32_t attribs[3] = {0x11, 0x22, 0x33};
    // Two streams as stride, divisor pairs; stream 1 is stride 32, divisor 1.
    const uint32_t streams[4] = {16, 0, 32, 1};
    // Bound from slot 16 of stage 1, slot 16 gets the first range and slot 17 the second.
    const NvnBufferRange ranges[2] = {{0x7240001000, 0x100}, {0x7240002000, 0x200}};
    const uint64_t handles[2] = {0xAB, 0xCD};
    // Two viewports of x, y, width, height bound from index 3: viewports[3] gets 1..4 and [4] gets
    // 5..8, while viewports[2] keeps its default width of 1280.
    const float vps[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const int32_t sc[4] = {9, 10, 11, 12};
    const float dr[2] = {0.25f, 0.75f};
    const float bc[4] = {0.5f, 0.25f, 1, 0};
    // Each object holds a host pointer at offset 0, and the checks expect that pointer in s.
    uint64_t program_object = h.alloc(64), pool_object = h.alloc(64), sampler_object = h.alloc(64);
    *h.at<uint64_t>(program_object) = 0x1111000;
    *h.at<uint64_t>(pool_object) = 0x2222000;
    *h.at<uint64_t>(sampler_object) = 0x3333000;
    // Entered as live records: the recording only copies the pointers.
    nvn_record_enter(NVN_RECORD_PROGRAM, (const void*)0x1111000);
    nvn_record_enter(NVN_RECORD_TEXTURE_POOL, (const void*)0x2222000);
    nvn_record_enter(NVN_RECORD_SAMPLER_POOL, (const void*)0x3333000);

    const Case cases[] = {
        {"program", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindProgram", {program_object, 31}); },
         [](const ShadowRenderState& s) { EXPECT_EQ((uintptr_t)s.program, 0x1111000u); }},
        {"blend at its target", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindBlendState", {put(h, blend, 8)}); },
         [&](const ShadowRenderState& s) { EXPECT_EQ(memcmp(&s.blend[3], blend, 8), 0); }},
        {"channel mask", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindChannelMaskState", {put(h, &word, 4)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.channel_mask.mask, 0x12345678u); }},
        {"colour", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindColorState", {put(h, &word, 4)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.color.blend_enable, 0x78u); }},
        {"depth-stencil", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindDepthStencilState", {put(h, ds, 8)}); },
         [&](const ShadowRenderState& s) { EXPECT_EQ(memcmp(&s.depth_stencil, ds, 8), 0); }},
        {"multisample", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindMultisampleState", {put(h, ms, 24)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.multisample.alpha_to_coverage, 13u); }},
        {"polygon", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindPolygonState", {put(h, &word, 4)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.polygon.cull_face, 0x78u); EXPECT_EQ(s.polygon.polygon_mode, 0x34u); }},
        {"attributes", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindVertexAttribState", {3, put(h, attribs, 12)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.attrib_count, 3u); EXPECT_EQ(s.attribs[2].bits, 0x33u); }},
        {"streams", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindVertexStreamState", {2, put(h, streams, 16)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.stream_count, 2u); EXPECT_EQ(s.streams[1].stride, 32u); EXPECT_EQ(s.streams[1].divisor, 1u); }},
        {"vertex buffers from 14: two stored", [&](NvnHarness& h, ShadowRenderState* s) {
             // Four ranges from slot 14: only slots 14 and 15 exist, so the first two are stored
             // and the rest dropped; slot 15's size 4 comes from the second range.
             NvnBufferRange four[4] = {{1, 2}, {3, 4}, {5, 6}, {7, 8}};
             apply_call(h, s, "nvnCommandBufferBindVertexBuffers", {14, 4, put(h, four, sizeof four)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.vertex_buffers[14].address, 1u); EXPECT_EQ(s.vertex_buffers[15].size, 4u); }, nullptr},
        {"one vertex buffer", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindVertexBuffer", {2, 0x7240000100, 0x40}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.vertex_buffers[2].address, 0x7240000100u); EXPECT_EQ(s.vertex_buffers[2].size, 0x40u); }, nullptr},
        {"uniform buffers of the fragment stage", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindUniformBuffers", {1, 16, 2, put(h, ranges, 32)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.uniform_buffers[1][17].address, 0x7240002000u); EXPECT_EQ(s.uniform_buffers[1][16].size, 0x100u); }, nullptr},
        {"storage buffer of compute", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindStorageBuffer", {5, 15, 0x7240003000, 64}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.storage_buffers[5][15].address, 0x7240003000u); }, nullptr},
        {"textures", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindTextures", {0, 30, 2, put(h, handles, 16)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.textures[0][30], 0xABu); EXPECT_EQ(s.textures[0][31], 0xCDu); }, nullptr},
        {"image", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindImage", {2, 7, 0x77}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.images[2][7], 0x77u); }, nullptr},
        {"pools", [&](NvnHarness& h, ShadowRenderState* s) {
             // Two calls in one case: the stamp checks below see only the stamp the last write
             // left.
             apply_call(h, s, "nvnCommandBufferSetTexturePool", {pool_object});
             apply_call(h, s, "nvnCommandBufferSetSamplerPool", {sampler_object}); },
         [](const ShadowRenderState& s) { EXPECT_EQ((uintptr_t)s.texture_pool, 0x2222000u); EXPECT_EQ((uintptr_t)s.sampler_pool, 0x3333000u); }},
        {"viewports", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetViewports", {3, 2, put(h, vps, 32)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.viewports[4].x, 5.0f); EXPECT_EQ(s.viewports[3].height, 4.0f); EXPECT_EQ(s.viewports[2].width, 1280.0f); }, &ShadowRenderState::view_stamp},
        {"one viewport", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetViewport", {10, 20, 640, 360}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.viewports[0].width, 640.0f); EXPECT_EQ(s.viewports[0].y, 20.0f); }, &ShadowRenderState::view_stamp},
        {"scissors", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetScissors", {15, 1, put(h, sc, 16)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.scissors[15].height, 12); }, &ShadowRenderState::view_stamp},
        {"depth range", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetDepthRanges", {1, 1, put(h, dr, 8)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.depth_ranges[1].near_z, 0.25f); EXPECT_EQ(s.depth_ranges[1].far_z, 0.75f); }, &ShadowRenderState::view_stamp},
        {"blend colour", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetBlendColor", {put(h, bc, 16)}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.blend_color[1], 0.25f); }},
        {"stencil reference, both faces", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetStencilRef", {3, 0x42}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.stencil[VK_STENCIL_FRONT_REF], 0x42u); EXPECT_EQ(s.stencil[VK_STENCIL_BACK_REF], 0x42u); }},
        {"stencil write mask, back", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetStencilMask", {2, 0x0F}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.stencil[VK_STENCIL_BACK_WRITE], 0x0Fu); EXPECT_EQ(s.stencil[VK_STENCIL_FRONT_WRITE], 0xFFu); }},
        {"stencil compare mask, front", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetStencilValueMask", {1, 0x3C}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.stencil[VK_STENCIL_FRONT_COMPARE], 0x3Cu); EXPECT_EQ(s.stencil[VK_STENCIL_BACK_COMPARE], 0xFFu); }},
        {"primitive restart", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetPrimitiveRestart", {5, 0xFFFF}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.restart_enable, 1u); EXPECT_EQ(s.restart_index, 0xFFFFu); }},
        {"polygon offset", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferSetPolygonOffsetClamp", {}, {1.5f, 2.5f, 3.5f}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.polygon_offset[0], 1.5f); EXPECT_EQ(s.polygon_offset[2], 3.5f); }},
        {"copy strides", [&](NvnHarness& h, ShadowRenderState* s) {
             apply_call(h, s, "nvnCommandBufferSetCopyRowStride", {256});
             apply_call(h, s, "nvnCommandBufferSetCopyImageStride", {4096}); },
         [](const ShadowRenderState& s) { EXPECT_EQ(s.copy_row_stride, 256u); EXPECT_EQ(s.copy_image_stride, 4096u); }},
        {"uniform buffers of stage 6: nothing", [&](NvnHarness& h, ShadowRenderState* s) { apply_call(h, s, "nvnCommandBufferBindUniformBuffers", {6, 0, 2, put(h, ranges, 32)}); },
         [](const ShadowRenderState& s) {
             // Stage 6 has no slots, so the whole state, stamps included, must match the defaults
             // byte for byte.
             ShadowRenderState d;
             vk_state_defaults(&d);
             EXPECT_EQ(memcmp(&s, &d, sizeof s), 0); }, nullptr},
        {"ignored kinds change nothing", [&](NvnHarness& h, ShadowRenderState* s) {
             // Each kind gets the same three arguments; none may write a field or renew a stamp.
             for (const char* n : {"nvnCommandBufferSetAlphaRef", "nvnCommandBufferSetLineWidth", "nvnCommandBufferSetDepthClamp",
                                   "nvnCommandBufferDrawArrays", "nvnCommandBufferClearBuffer", "nvnCommandBufferFenceSync"})
                 apply_call(h, s, n, {1, 2, 3}); },
         [](const ShadowRenderState& s) {
             ShadowRenderState d;
             vk_state_defaults(&d);
             EXPECT_EQ(memcmp(&s, &d, sizeof s), 0); }, nullptr},
    };
    // The stamp the previous case renewed; each renewed stamp must differ from it, so two records
    // in a row never share one, across both passes.
    uint64_t last = VK_STATE_DEFAULTS_STAMP;
    // Through vk_state_apply, then through the executor's handler of each kind.
    for (const bool executor : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (executor ? " (executor)" : ""));
            g_through_executor = executor;
            // A fresh default state per case, so a stamp the case does not move still equals
            // VK_STATE_DEFAULTS_STAMP.
            ShadowRenderState s;
            vk_state_defaults(&s);
            c.record(h, &s);
            c.check(s);
            // The stamp of the record's group is new (each write its own), the
            // other one keeps the defaults'.
            for (uint64_t ShadowRenderState::*stamp : {&ShadowRenderState::stamp, &ShadowRenderState::view_stamp}) {
                // The stamp the case does not name must keep the defaults' value; with moves null,
                // both must.
                if (stamp != c.moves) {
                    EXPECT_EQ(s.*stamp, VK_STATE_DEFAULTS_STAMP);
                    continue;
                }
                EXPECT_NE(s.*stamp, VK_STATE_DEFAULTS_STAMP);
                EXPECT_NE(s.*stamp, last);
                last = s.*stamp;
            }
        }
    }
    // Later tests in this program call apply_call without setting the switch, so it goes back to
    // vk_state_apply.
    g_through_executor = false;
}

TEST(VkShadowState, DefaultsAfterReset) {
    // After touching, both stamps differ from the defaults', so the reset's return to
    // VK_STATE_DEFAULTS_STAMP is visible below.
    g_vk_state.viewports[0].width = 1;
    vk_state_touch(&g_vk_state);
    EXPECT_NE(g_vk_state.stamp, VK_STATE_DEFAULTS_STAMP);
    EXPECT_NE(g_vk_state.view_stamp, VK_STATE_DEFAULTS_STAMP);
    vk_state_reset();
    const ShadowRenderState& s = g_vk_state;
    EXPECT_EQ(s.stamp, VK_STATE_DEFAULTS_STAMP);
    EXPECT_EQ(s.view_stamp, VK_STATE_DEFAULTS_STAMP);
    for (int i = 0; i < VK_VIEWPORTS; i++) {
        EXPECT_EQ(s.viewports[i].width, 1280.0f);
        EXPECT_EQ(s.viewports[i].height, 720.0f);
        EXPECT_EQ(s.scissors[i].width, 16384);
        EXPECT_EQ(s.depth_ranges[i].far_z, 1.0f);
    }
    EXPECT_EQ(s.channel_mask.mask, 0xFFFFFFFFu);
    EXPECT_EQ(s.stencil[VK_STENCIL_BACK_COMPARE], 0xFFu);
    EXPECT_EQ(s.stencil[VK_STENCIL_FRONT_REF], 0u);
    EXPECT_EQ(s.depth_stencil.depth_write, 1u);
    EXPECT_EQ(s.depth_stencil.depth_func, 2u);
    EXPECT_EQ(s.polygon.front_face, 1u);
    EXPECT_EQ(s.polygon.polygon_mode, 2u);
    // The 8-byte blend block every target must hold after the reset.
    const NvnBlendState opaque = {0, 2, 1, 2, 1, 1, 1, 0};
    for (const NvnBlendState& b : s.blend) EXPECT_EQ(memcmp(&b, &opaque, 8), 0);
    // The reset also drops the bound targets and the program.
    EXPECT_EQ(s.targets.color_count, 0);
    EXPECT_EQ(s.program, nullptr);
}

// Render targets: the same binding again leaves the changed flag and the
// stamp alone, a different view of the same texture sets the flag and
// moves the stamp.
TEST(VkShadowState, RenderTargetsChangedOnlyWhenTheBlockDiffers) {
    NvnHarness h;
    // tex holds the host pointer 0x4444000 at offset 0; colors and views are one-entry arrays of
    // guest addresses.
    uint64_t tex = h.alloc(64), colors = h.alloc(16), views = h.alloc(16), view = h.alloc(64);
    *h.at<uint64_t>(tex) = 0x4444000;
    nvn_record_enter(NVN_RECORD_TEXTURE, (const void*)0x4444000);
    *h.at<uint64_t>(colors) = tex;
    *h.at<uint64_t>(views) = 0;
    ShadowRenderState s;
    vk_state_defaults(&s);
    // The first binding from the defaults differs from the empty block, so it sets the flag and
    // renews the stamp.
    apply_call(h, &s, "nvnCommandBufferSetRenderTargets", {1, colors, views, 0, 0});
    EXPECT_EQ(s.targets_changed, 1u);
    EXPECT_EQ(s.targets.color_count, 1);
    EXPECT_EQ((uintptr_t)s.targets.color[0], 0x4444000u);
    EXPECT_NE(s.stamp, VK_STATE_DEFAULTS_STAMP);
    // Cleared by hand so the identical binding next can show it does not set the flag again.
    s.targets_changed = 0;
    const uint64_t stamp = s.stamp;
    apply_call(h, &s, "nvnCommandBufferSetRenderTargets", {1, colors, views, 0, 0});
    EXPECT_EQ(s.targets_changed, 0u);
    EXPECT_EQ(s.stamp, stamp);
    // A view that sets a base level of 1 makes the block differ although the texture is the same.
    NvnTextureView v = {};
    v.present = NVN_VIEW_LEVELS;
    v.base_level = 1;
    memcpy(h.at<uint8_t>(view), &v, sizeof v);
    *h.at<uint64_t>(views) = view;
    apply_call(h, &s, "nvnCommandBufferSetRenderTargets", {1, colors, views, 0, 0});
    EXPECT_EQ(s.targets_changed, 1u);
    EXPECT_NE(s.stamp, stamp);
    EXPECT_EQ(s.targets.color_has_view[0], 1u);
    EXPECT_EQ(s.targets.color_view[0].base_level, 1u);
    // A count above 8 keeps 8; the depth target is kept beside them.
    uint64_t eight = h.alloc(128);
    for (int i = 0; i < 12; i++) h.at<uint64_t>(eight)[i] = tex;
    apply_call(h, &s, "nvnCommandBufferSetRenderTargets", {12, eight, 0, tex, 0});
    EXPECT_EQ(s.targets.color_count, 8);
    EXPECT_EQ((uintptr_t)s.targets.depth, 0x4444000u);
}

// Hand-made records the recorder never writes: counts past the payload,
// first + count wrapping, a short payload, and single elements (the short
// path of one bind) outside the slots or the stages.
TEST(VkShadowState, CountsAreCutAtThePayloadAndTheSlots) {
    // An 80-byte head followed by 32 bytes of payload holding two address, size ranges.
    alignas(8) uint8_t buf[80 + 32] = {};
    HostCommandRecord* r = (HostCommandRecord*)buf;
    NvnBufferRange* payload = (NvnBufferRange*)(buf + 80);
    payload[0] = {0xA0, 1};
    payload[1] = {0xB0, 2};
    // Rows name an opcode, its arguments, the slot expected to change with its address, a slot
    // that must stay zero, and the record's size.
    struct Row {
        const char* what;
        uint32_t op;
        uint64_t x[3];
        int slot;          // of vertex_buffers, or of uniform_buffers[1]
        uint64_t address;  // expected there
        int untouched;     // a slot that must keep its default
        // The default size covers the head and both ranges, 112 bytes.
        uint32_t size = sizeof buf;
    } rows[] = {
        {"count past the payload", NVN_OP_VERTEX_BUFFERS, {0, 1000}, 1, 0xB0, 2},
        {"first + count wraps", NVN_OP_VERTEX_BUFFERS, {UINT64_MAX, 2}, -1, 0, 0},
        {"first past the slots", NVN_OP_VERTEX_BUFFERS, {16, 2}, -1, 0, 0},
        {"negative count", NVN_OP_UNIFORM_BUFFERS, {1, 0, UINT64_MAX}, 1, 0xB0, 2},
        {"huge first of a stage", NVN_OP_UNIFORM_BUFFERS, {1, (1ull << 63) + 1, 2}, -1, 0, 1},
        {"one element in the last slot", NVN_OP_VERTEX_BUFFERS, {15, 1}, 15, 0xA0, 14},
        {"one element past the slots", NVN_OP_VERTEX_BUFFERS, {16, 1}, -1, 0, 0},
        {"one element, payload short of it", NVN_OP_VERTEX_BUFFERS, {0, 1}, -1, 0, 0, 88},
        {"one element, no payload", NVN_OP_UNIFORM_BUFFERS, {1, 0, 1}, -1, 0, 0, 80},
        {"one element in a stage's last slot", NVN_OP_UNIFORM_BUFFERS, {1, 17, 1}, 17, 0xA0, 16},
        {"one element past a stage's slots", NVN_OP_UNIFORM_BUFFERS, {1, 18, 1}, -1, 0, 0},
        {"one element of stage 6", NVN_OP_UNIFORM_BUFFERS, {6, 0, 1}, -1, 0, 0},
    };
    // Row by row on one buffer: the payload never changes, only the opcode, the size and the
    // arguments.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ShadowRenderState s;
        vk_state_defaults(&s);
        // Row one, first 0 and count 1000, is cut to the two ranges present: slot 1 gets 0xB0,
        // slot 2 stays zero; UINT64_MAX + 2 wraps to 1, so that row writes nothing.
        r->opcode = row.op;
        r->size = row.size;
        memcpy(r->x, row.x, sizeof row.x);
        vk_state_apply(&s, r);
        // Vertex rows are read from vertex_buffers, uniform rows from stage 1's uniform buffers,
        // whose slots run 0 to 17.
        NvnBufferRange* slots = row.op == NVN_OP_VERTEX_BUFFERS ? s.vertex_buffers : s.uniform_buffers[1];
        if (row.slot >= 0) {
            EXPECT_EQ(slots[row.slot].address, row.address);
        }
        // The default address of every slot is 0, so the untouched slot must still read 0.
        EXPECT_EQ(slots[row.untouched].address, 0u);
        ShadowRenderState d;
        vk_state_defaults(&d);
        // A row that writes no slot must leave everything, stamps included, at the defaults.
        if (row.slot < 0) {
            EXPECT_EQ(memcmp(&s, &d, sizeof s), 0);
        }
    }
    // A render-target record shorter than its block changes nothing.
    r->opcode = NVN_OP_RENDER_TARGETS;
    r->size = sizeof buf;
    r->x[0] = 1;
    ShadowRenderState s;
    vk_state_defaults(&s);
    vk_state_apply(&s, r);
    EXPECT_EQ(s.targets_changed, 0u);
}

// A state block is written only when the record's payload holds all of it;
// the hand-made sizes end one byte short of it, or exactly at it.
TEST(VkShadowState, StateBlocksNeedTheirWholePayload) {
    // 0xEE filler, so a block copied from the payload shows up against the defaults.
    alignas(8) uint8_t buf[80 + 32];
    memset(buf, 0xEE, sizeof buf);
    HostCommandRecord* r = (HostCommandRecord*)buf;
    const struct {
        uint32_t op;
        uint32_t block;  // bytes
    } kinds[] = {
        {NVN_OP_BLEND_STATE, 8},        {NVN_OP_DEPTH_STENCIL_STATE, 8}, {NVN_OP_MULTISAMPLE_STATE, 24},
        {NVN_OP_BLEND_COLOR, 16},       {NVN_OP_CHANNEL_MASK_STATE, 4},  {NVN_OP_COLOR_STATE, 4},
        {NVN_OP_POLYGON_STATE, 4},      {NVN_OP_VERTEX_BUFFERS, 16},
    };
    for (const auto& k : kinds) {
        // Sizes 0 and 79 fall short of the 80-byte head, the third ends one byte short of the
        // block, and only the last holds all of it and may change the state.
        for (uint32_t size : {0u, 79u, 80u + k.block - 1, 80u + k.block}) {
            SCOPED_TRACE(testing::Message() << "op " << k.op << " size " << size);
            ShadowRenderState s, d;
            vk_state_defaults(&s);
            vk_state_defaults(&d);
            r->opcode = k.op;
            r->size = size;
            memset(r->x, 0, sizeof r->x);
            r->x[1] = 1;  // one vertex buffer from slot 0
            vk_state_apply(&s, r);
            // A write renews the stamp, so it is copied from the defaults and the comparison looks
            // at the fields alone.
            s.stamp = d.stamp;
            EXPECT_EQ(memcmp(&s, &d, sizeof s) != 0, size == 80u + k.block);
        }
    }
}

// Stamps taken on several threads at once are all different, and never
// those of the all-zero state or the defaults.
TEST(VkShadowState, StampsAreNeverHandedOutTwice) {
    // Four threads of 5000 calls each, 20000 stamps in all.
    constexpr int kThreads = 4, kEach = 5000;
    std::vector<uint64_t> got((size_t)kThreads * kEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; i++) got[(size_t)t * kEach + i] = vk_state_new_stamp();
        });
    for (std::thread& t : threads) t.join();
    // After sorting, any repeated stamp sits next to its twin, so adjacent_find returning end
    // means all 20000 differ.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    // The first stamp after the sort is the smallest, so every stamp lies above the defaults'
    // value and none can be 0.
    EXPECT_GT(got.front(), VK_STATE_DEFAULTS_STAMP);
}

}  // namespace
