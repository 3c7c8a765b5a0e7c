// A compute shader under the binding convention writes what it reads from
// the driver constant block, the embedded constants and a guest uniform
// buffer into the guest heap, bound as a storage buffer (the import forced,
// device addresses off); the host then reads the heap. Sets with dynamic
// uniform buffers kept across dispatches read each dispatch's own blocks.
// Lavapipe with validation. A process of its own: the memory mode is
// decided once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/kernel.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/draw/vk_bind_resources.h"
#include "nvn/vulkan/draw/vk_heap_import.h"
#include "nvn/vulkan/draw/vk_upload_memo.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"
#include "nvn/vulkan/textures/vk_image_view.h"
#include "nvn/vulkan/textures/vk_sampler.h"
#include "support/gpu_device.h"
#include "support/gpu_target.h"
#include "support/guest_memory.h"

namespace {

const char* kCs = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform CB0 { uvec4 d[80]; } cb0;
layout(set = 0, binding = 1, std140) uniform CB1 { uvec4 v; } cb1;
layout(set = 0, binding = 2, std140) uniform CB2 { uvec4 v; } cb2;
layout(set = 0, binding = 3, std140) uniform CB3 { uvec4 v[4]; } cb3;
layout(set = 0, binding = 4, std140) uniform CB4 { uvec4 v; } cb4;
layout(set = 0, binding = 17, std430) buffer Heap { uint w[]; } heap;
const uint OUT = 0x100000u / 4u;
void main() {
    heap.w[OUT + 0] = cb0.d[32].x;  // group counts at 0x200
    heap.w[OUT + 1] = cb0.d[32].y;
    heap.w[OUT + 2] = cb0.d[32].z;
    heap.w[OUT + 3] = cb0.d[33].x;  // uniform buffer 0 at 0x210: address, size
    heap.w[OUT + 4] = cb0.d[33].y;
    heap.w[OUT + 5] = cb0.d[33].z;
    heap.w[OUT + 6] = cb0.d[51].x;  // storage buffer 2 at 0x330
    heap.w[OUT + 7] = cb0.d[51].z;
    for (int i = 0; i < 4; i++) heap.w[OUT + 8 + i] = cb1.v[i];
    for (int i = 0; i < 4; i++) heap.w[OUT + 12 + i] = cb3.v[3][i];
    for (int i = 0; i < 4; i++) heap.w[OUT + 16 + i] = cb2.v[i] | cb4.v[i];
})";

// A compute pipeline of the text with its reflected bindings (their uniform
// buffers made dynamic when asked), on the device in the imported-heap mode
// with device addresses off, over a 4 MiB heap.
struct ComputeRig {
    SpirvBinding bindings[96];
    uint32_t count;
    VkShaderModule module;
    VkDescriptorSetLayout layout;
    VkPipelineLayout pl;
    VkPipeline pipe;
};

// The device in the imported-heap mode with device addresses off, over a
// 4 MiB heap.
void heap_up() {
    reserve_guest();
    setenv("QUINTREL_VK_NO_BDA", "1", 1);
    ASSERT_NO_FATAL_FAILURE(gpu_device_up_in_mode(true));
    unsetenv("QUINTREL_VK_NO_BDA");
    ASSERT_FALSE(g_vk.heap_by_address);
    guest_heap_set(4 << 20);
}

void rig_up(ComputeRig* r, const char* text, bool dynamic) {
    ASSERT_NO_FATAL_FAILURE(heap_up());
    size_t words = 0;
    uint32_t* spv = vk_glsl_to_spirv(text, kShaderStageCompute, "cs", &words);
    ASSERT_NE(spv, nullptr);
    r->count = vk_spirv_bindings(spv, words, r->bindings, 96);
    if (dynamic) vk_uniforms_dynamic(r->bindings, r->count, g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic);
    r->module = vk_shader_module(spv, words);
    free(spv);
    r->layout = vk_set_layout(r->bindings, r->count, 0, VK_SHADER_STAGE_COMPUTE_BIT);
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 1;
    li.pSetLayouts = &r->layout;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &r->pl));
    VkComputePipelineCreateInfo ci = {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    ci.stage.module = r->module;
    ci.stage.pName = "main";
    ci.layout = r->pl;
    VK_CHECK(vkCreateComputePipelines(g_vk.dev, VK_NULL_HANDLE, 1, &ci, nullptr, &r->pipe));
}

// The compute stage's input over the rig's set.
BindStageIn rig_in(const ComputeRig& r, const ShaderTranslation* tr, const NvnBufferRange* uniform,
                   const NvnBufferRange* storage, const uint32_t* groups) {
    BindStageIn in = {};
    in.bindings = r.bindings;
    in.binding_count = r.count;
    in.layout = r.layout;
    in.stage = 5;
    in.tr = tr;
    in.uniform = uniform;
    in.storage = storage;
    in.groups = groups;
    return in;
}

// The pipeline's objects go, the heap is released; validation stayed silent.
void rig_down(ComputeRig* r) {
    vkDestroyPipeline(g_vk.dev, r->pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, r->pl, nullptr);
    vkDestroyShaderModule(g_vk.dev, r->module, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, r->layout, nullptr);
    vk_guest_heap_reset();
    vk_cmd_full_barrier(vk_cmd_main());
    vk_flush_and_wait();
    guest_heap_set(0);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

TEST(BindResources, AComputeShaderWritesTheDriverBlockOut) {
    ComputeRig r;
    ASSERT_NO_FATAL_FAILURE(rig_up(&r, kCs, false));
    ASSERT_EQ(r.count, 6u);

    // The guest side: code followed by its embedded constants, one uniform
    // buffer, one storage buffer.
    const uint64_t code = GUEST_HEAP_BASE + 0x10000, code_size = 0x200;
    const uint32_t constants[4] = {0xC0, 0xC1, 0xC2, 0xC3};
    memcpy(guest(code + code_size), constants, sizeof constants);
    const uint64_t ubo = GUEST_HEAP_BASE + 0x20000;
    for (uint32_t i = 0; i < 16; i++) memcpy(guest(ubo + 4 * i), &i, 4);
    NvnBufferRange uniform[18] = {}, storage[16] = {};
    uniform[0] = {ubo, 64};
    storage[2] = {GUEST_HEAP_BASE + 0x30000, 0x800};
    memset(guest(GUEST_HEAP_BASE + 0x100000), 0xEE, 128);

    ShaderTranslation tr = {};
    tr.stage = kShaderStageCompute;
    tr.cbuf_bytes[3] = 64;
    uint32_t groups[3] = {7, 8, 9};
    BindStageIn in = rig_in(r, &tr, uniform, storage, groups);
    in.code = code;
    in.code_size = code_size;
    VkDescriptorSet set = vk_bind_resources(in)->set;
    VkCommandBuffer cb = vk_cmd_main();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, 1, 1, 1);
    // The same driver block again in this submission: re-used.
    uint64_t hits = vk_bind_stats().block_hits;
    vk_bind_resources(in);
    EXPECT_EQ(vk_bind_stats().block_hits, hits + 1);
    vk_flush_and_wait();

    uint32_t out[20];
    memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
    EXPECT_EQ(out[0], 7u);
    EXPECT_EQ(out[1], 8u);
    EXPECT_EQ(out[2], 9u);
    EXPECT_EQ(out[3], (uint32_t)ubo);
    EXPECT_EQ(out[4], (uint32_t)(ubo >> 32));
    EXPECT_EQ(out[5], 64u);
    EXPECT_EQ(out[6], (uint32_t)(GUEST_HEAP_BASE + 0x30000));
    EXPECT_EQ(out[7], 0x800u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[8 + i], constants[i]);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[12 + i], 12u + i);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[16 + i], 0u);  // CB2 and an unbound CB4 read zeros

    // A caller keeping its record fills `given`: a dispatch's set is never
    // taken from an earlier one, whose driver block held other group counts.
    in.given = vk_bind_given(in);
    vk_bind_resources(in);
    const uint32_t more[3] = {10, 11, 12};
    memcpy(groups, more, sizeof more);
    set = vk_bind_resources(in)->set;
    cb = vk_cmd_main();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set, 0, nullptr);
    vkCmdDispatch(cb, 1, 1, 1);
    vk_flush_and_wait();
    memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
    for (int i = 0; i < 3; i++) EXPECT_EQ(out[i], more[i]);

    rig_down(&r);
}

// The given mask names the optional inputs given and whether the stage's
// sets are memoised: graphics stages at set indices 0..2 only.
TEST(BindGiven, MemoisedStagesAreGraphicsStagesOfTheFirstThreeSets) {
    struct Case {
        int32_t stage;
        uint32_t set;
        bool memo;
    };
    const Case cases[] = {{0, 0, true}, {1, 1, true}, {2, 2, true}, {1, 0, true},
                          {5, 0, false}, {1, 3, false}, {0, UINT32_MAX, false}};
    const NvnBufferRange uniform[18] = {};
    for (const Case& c : cases) {
        BindStageIn in = {};
        in.stage = c.stage;
        in.set = c.set;
        EXPECT_EQ(vk_bind_given(in), c.memo ? BIND_GIVEN_MEMO : 0) << c.stage << " " << c.set;
        in.uniform = uniform;
        EXPECT_EQ(vk_bind_given(in), BIND_GIVEN_UNIFORM | (c.memo ? BIND_GIVEN_MEMO : 0)) << c.stage << " " << c.set;
    }
}

// A compute shader writing the value of one uniform buffer into the heap
// slot another names: each dispatch shows which bytes its set read.
const char* kSlotCs = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 3, std140) uniform CB3 { uvec4 v; } value;
layout(set = 0, binding = 4, std140) uniform CB4 { uvec4 v; } slot;
layout(set = 0, binding = 17, std430) buffer Heap { uint w[]; } heap;
const uint OUT = 0x100000u / 4u;
void main() { heap.w[OUT + slot.v.x] = value.v.x; })";

// The two guest uniform buffers of kSlotCs for dispatch i, at ubos +
// 0x200 * i: value 100 + i, written to slot i.
void slot_ubos(uint64_t ubos, int i, NvnBufferRange* uniform) {
    const uint64_t value = ubos + 0x200 * (uint64_t)i, slot = value + 0x100;
    const uint32_t v[4] = {100u + (uint32_t)i, 0, 0, 0}, k[4] = {(uint32_t)i, 0, 0, 0};
    memcpy(guest(value), v, 16);
    memcpy(guest(slot), k, 16);
    uniform[0] = {value, 16};
    uniform[1] = {slot, 16};
}

// Dynamic uniform buffers: a set written once is bound again with each
// dispatch's ring offsets while the ring stays in one buffer and the
// submission is the same; when the ring moves to another buffer, or after a
// submission, a set is written anew. Every dispatch reads its own values.
TEST(BindResources, KeptSetsFollowRingBuffersAndSubmissions) {
    ComputeRig r;
    ASSERT_NO_FATAL_FAILURE(rig_up(&r, kSlotCs, true));
    ASSERT_EQ(r.count, 3u);
    for (uint32_t i = 0; i < r.count; i++)
        EXPECT_EQ(r.bindings[i].type, r.bindings[i].binding == 17 ? VK_DESCRIPTOR_TYPE_STORAGE_BUFFER
                                                                  : VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC);

    constexpr int kSlots = 6;
    const uint64_t ubos = GUEST_HEAP_BASE + 0x20000;
    memset(guest(GUEST_HEAP_BASE + 0x100000), 0xEE, 4 * kSlots);
    ShaderTranslation tr = {};
    tr.stage = kShaderStageCompute;
    tr.cbuf_bytes[3] = tr.cbuf_bytes[4] = 16;
    uint32_t groups[3] = {1, 1, 1};
    // Dispatch i reads value 100 + i from its own uniform buffer and writes
    // it to slot i.
    auto dispatch = [&](int i) {
        NvnBufferRange uniform[18] = {}, storage[16] = {};
        slot_ubos(ubos, i, uniform);
        BoundSet set = *vk_bind_resources(rig_in(r, &tr, uniform, storage, groups));
        EXPECT_EQ(set.dynamic_count, 2u);
        VkCommandBuffer cb = vk_cmd_main();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set.set, set.dynamic_count,
                                set.offsets);
        vkCmdDispatch(cb, 1, 1, 1);
        return set;
    };
    auto written = [] { return vk_bind_stats().sets_written; };

    uint64_t w = written();
    BoundSet a = dispatch(0);
    EXPECT_EQ(written(), w + 1);
    BoundSet b = dispatch(1);  // same ring buffer, same submission: the same set, other offsets
    EXPECT_EQ(written(), w + 1);
    EXPECT_EQ(b.set, a.set);
    EXPECT_NE(memcmp(a.offsets, b.offsets, sizeof a.offsets[0] * 2), 0);
    // The ring moves on: what is left of its buffer is taken, then a whole one.
    const VkBuffer before = vk_ring_alloc(16, 256).buffer;
    ASSERT_NE(vk_ring_alloc(VK_RING_CHUNK, 256).buffer, (VkBuffer)VK_NULL_HANDLE);
    ASSERT_NE(vk_ring_alloc(16, 256).buffer, before);
    dispatch(2);
    EXPECT_EQ(written(), w + 2);
    dispatch(3);
    EXPECT_EQ(written(), w + 2);
    // A new submission writes again.
    vk_submit_plain();
    dispatch(4);
    EXPECT_EQ(written(), w + 3);
    dispatch(5);
    EXPECT_EQ(written(), w + 3);
    vk_flush_and_wait();

    uint32_t out[kSlots];
    memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
    for (int i = 0; i < kSlots; i++) EXPECT_EQ(out[i], 100u + (uint32_t)i) << "slot " << i;

    rig_down(&r);
}

// A compute shader writing the red values (0..255) of the texels of two
// textures, as 256 * first + second, into the heap slot a uniform buffer
// names.
const char* kPairCs = R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 4, std140) uniform CB4 { uvec4 v; } slot;
layout(set = 0, binding = 17, std430) buffer Heap { uint w[]; } heap;
layout(set = 0, binding = 32) uniform sampler2D t0;
layout(set = 0, binding = 33) uniform sampler2D t1;
const uint OUT = 0x100000u / 4u;
uint red(sampler2D t) { return uint(texelFetch(t, ivec2(0), 0).r * 255.0 + 0.5); }
void main() { heap.w[OUT + slot.v.x] = red(t0) * 256u + red(t1); })";

// Many texture combinations recurring in one submission (more than a small
// table of kept sets holds) are each written once and found again after;
// each dispatch reads its own pair, and the next submission writes its sets
// anew. The textures: one texel each, of red 10 * (j + 1). Made at each call
// (a dispatch), or through a graphics stage's memo (the vertex stage's set
// over the same bindings): there a draw whose textures alone changed takes
// the memo's set with its texture entries replaced.
class KeptTextures : public testing::TestWithParam<bool> {};
TEST_P(KeptTextures, RecurringTextureCombinationsAreWrittenOncePerSubmission) {
    const bool memoised = GetParam();
    ComputeRig r;
    ASSERT_NO_FATAL_FAILURE(rig_up(&r, kPairCs, true));
    constexpr int kImages = 10, kPairs = kImages * kImages;
    GpuTarget images[kImages];
    for (int j = 0; j < kImages; j++) {
        images[j] = gpu_target_make(1, 1, VK_FORMAT_R8G8B8A8_UNORM,
                                    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                                    VK_IMAGE_ASPECT_COLOR_BIT);
        gpu_target_general(images[j], VK_IMAGE_ASPECT_COLOR_BIT);
        const VkClearColorValue red = {{(float)(10 * (j + 1)) / 255.0f, 0, 0, 1}};
        const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(vk_cmd_main(), images[j].image, VK_IMAGE_LAYOUT_GENERAL, &red, 1, &range);
    }
    vk_cmd_full_barrier(vk_cmd_main());

    const uint64_t slots = GUEST_HEAP_BASE + 0x20000;
    memset(guest(GUEST_HEAP_BASE + 0x100000), 0xEE, 4 * 3 * kPairs);
    ShaderTranslation tr = {};
    tr.stage = kShaderStageCompute;
    tr.cbuf_bytes[4] = 16;
    tr.texture_count = 2;
    uint32_t groups[3] = {1, 1, 1};
    const VkSampler sampler = vk_sampler_basic(0);
    // Dispatch i reads pair i % kPairs (first i % 10, second i / 10 % 10)
    // and writes slot i.
    auto dispatch = [&](int i) {
        const uint64_t at = slots + 0x100 * (uint64_t)i;
        const uint32_t k[4] = {(uint32_t)i, 0, 0, 0};
        memcpy(guest(at), k, 16);
        NvnBufferRange uniform[18] = {}, storage[16] = {};
        uniform[1] = {at, 16};
        const VkDescriptorImageInfo textures[2] = {
            {sampler, images[i % kImages].view, VK_IMAGE_LAYOUT_GENERAL},
            {sampler, images[i / kImages % kImages].view, VK_IMAGE_LAYOUT_GENERAL}};
        BindStageIn in = rig_in(r, &tr, uniform, storage, groups);
        in.textures = textures;
        if (memoised) in.stage = 0;
        const BoundSet set = *vk_bind_resources(in);
        VkCommandBuffer cb = vk_cmd_main();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set.set, set.dynamic_count,
                                set.offsets);
        vkCmdDispatch(cb, 1, 1, 1);
    };
    auto written = [] { return vk_bind_stats().sets_written; };
    auto retextured = [] { return vk_bind_stats().sets_retextured; };

    // The ring stays in one buffer for the submission (it moves on first).
    ASSERT_NE(vk_ring_alloc(VK_RING_CHUNK, 256).buffer, (VkBuffer)VK_NULL_HANDLE);
    uint64_t w = written(), t = retextured();
    for (int i = 0; i < kPairs; i++) dispatch(i);
    EXPECT_EQ(written(), w + kPairs);
    for (int i = kPairs; i < 2 * kPairs; i++) dispatch(i);
    EXPECT_EQ(written(), w + kPairs);
    // Every dispatch after the first changes the first texture.
    EXPECT_EQ(retextured(), t + (memoised ? 2 * kPairs - 1 : 0));
    vk_submit_plain();
    w = written();
    t = retextured();
    for (int i = 2 * kPairs; i < 3 * kPairs; i++) dispatch(i);
    EXPECT_EQ(written(), w + kPairs);
    EXPECT_EQ(retextured(), t + (memoised ? kPairs - 1 : 0));
    vk_flush_and_wait();

    uint32_t out[3 * kPairs];
    memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
    for (int i = 0; i < 3 * kPairs; i++)
        EXPECT_EQ(out[i], 2560u * (uint32_t)(i % kImages + 1) + 10u * (uint32_t)(i / kImages % kImages + 1))
            << "dispatch " << i;

    for (const GpuTarget& t : images) gpu_target_destroy(t);
    rig_down(&r);
}
INSTANTIATE_TEST_SUITE_P(Callers, KeptTextures, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Memoised" : "EachCall"; });

// An input whose given byte does not say "memoised" (a dispatch, a set index
// past 2, a caller's byte without the bit) is made at each call: it never
// takes the set a memoised graphics stage of the same program holds, nor
// leaves a memo its next call would take, and the memoised stage's set
// stays taken again after it.
TEST(BindResources, InputsNotMemoisedAreMadeAtEachCall) {
    ComputeRig r;
    ASSERT_NO_FATAL_FAILURE(rig_up(&r, kSlotCs, true));
    ShaderTranslation tr = {};
    tr.stage = kShaderStageFragment;
    tr.cbuf_bytes[3] = tr.cbuf_bytes[4] = 16;
    NvnBufferRange uniform[18] = {}, storage[16] = {};
    slot_ubos(GUEST_HEAP_BASE + 0x20000, 0, uniform);
    BindStageIn memoised = rig_in(r, &tr, uniform, storage, nullptr);
    memoised.stage = 1;
    memoised.given = vk_bind_given(memoised);
    ASSERT_TRUE(memoised.given & BIND_GIVEN_MEMO);
    struct Case {
        const char* what;
        int32_t stage;
        uint32_t set;
        bool clear_memo_bit;  // else the byte is worked out per call (0)
    };
    const Case cases[] = {
        {"a dispatch", 5, 0, false},
        {"set index 3", 1, 3, false},
        {"the last set index", 1, UINT32_MAX, false},
        {"a caller's byte without the memo bit", 1, 0, true},
    };
    for (const Case& c : cases) {
        vk_bind_resources(memoised);
        uint64_t memo = vk_bind_stats().sets_memo;
        const BoundSet* held = vk_bind_resources(memoised);
        ASSERT_EQ(vk_bind_stats().sets_memo - memo, 1u) << c.what << ": the memoised stage's set is taken again";
        BindStageIn in = memoised;
        in.stage = c.stage;
        in.set = c.set;
        in.given = c.clear_memo_bit ? (uint8_t)(memoised.given & ~BIND_GIVEN_MEMO) : 0;
        memo = vk_bind_stats().sets_memo;
        for (int call = 0; call < 2; call++) {
            const BoundSet* made = vk_bind_resources(in);
            EXPECT_NE(made, held) << c.what << ", call " << call;
            EXPECT_NE(made->set, (VkDescriptorSet)VK_NULL_HANDLE) << c.what << ", call " << call;
        }
        EXPECT_EQ(vk_bind_stats().sets_memo, memo) << c.what;
        EXPECT_EQ(vk_bind_resources(memoised), held) << c.what;
        EXPECT_EQ(vk_bind_stats().sets_memo - memo, 1u) << c.what;
    }
    rig_down(&r);
}

// A shader reading a fragment stage's driver block (storage buffer 0's
// address at 0x510), a value and a slot from two uniform buffers (or both
// from the first: the slot in its second word), a texture and one more
// block (its declaration): it writes value + texel, the address and the
// block's word to its slot's four words.
std::string memo_shader(const char* block, const char* word, bool one_ubo = false) {
    return std::string(R"(#version 460
layout(local_size_x = 1) in;
layout(set = 0, binding = 0, std140) uniform CB0 { uvec4 d[96]; } cb0;
layout(set = 0, binding = 3, std140) uniform CB3 { uvec4 v; } value;
)") + (one_ubo ? "" : "layout(set = 0, binding = 4, std140) uniform CB4 { uvec4 v; } slot;\n") +
           R"(layout(set = 0, binding = 17, std430) buffer Heap { uint w[]; } heap;
)" + block +
           R"(
layout(set = 0, binding = 32) uniform sampler2D tex;
const uint OUT = 0x100000u / 4u;
void main() {
    uint at = OUT + 4u * )" +
           (one_ubo ? "value.v.y" : "slot.v.x") + R"(;
    heap.w[at] = value.v.x + uint(texelFetch(tex, ivec2(0), 0).x);
    heap.w[at + 1u] = cb0.d[0x51].x;
    heap.w[at + 2u] = )" +
           word + ";\n}\n";
}
// The block read: the render-scale block (header x * 10 + slot 0's x
// scale), or the tint (its first word).
const std::string kMemoCs = memo_shader("layout(set = 0, binding = 18, std140) uniform RScale { vec4 d[66]; } rs;",
                                        "uint(rs.d[0].x * 10.0 + rs.d[1].x)");
const std::string kTintCs =
    memo_shader("layout(set = 0, binding = 19, std140) uniform Tint { uvec4 v[2]; } tint;", "tint.v[0].x");
// Or the embedded constants' first word (they follow the stage's code).
const std::string kCb1Cs = memo_shader("layout(set = 0, binding = 1, std140) uniform CB1 { uvec4 v; } cb1;", "cb1.v.x");
// The render-scale shader with its value and slot in one uniform buffer.
const std::string kMemoOneCs = memo_shader("layout(set = 0, binding = 18, std140) uniform RScale { vec4 d[66]; } rs;",
                                           "uint(rs.d[0].x * 10.0 + rs.d[1].x)", true);

// Dynamic or plain uniform buffers; two of them, or one.
struct MemoKind {
    bool dynamic, one_ubo;
};
class BindMemo : public testing::TestWithParam<MemoKind> {};

// A graphics stage's set is taken again from its last inputs while only its
// guest uniform buffers move (dynamic ones: to any offset in the ring
// buffer; plain ones: not at all), and made anew when the storage ranges
// (the driver block), a texture descriptor, the texture scales, the
// program's translation or the submission change. A program drawn again
// takes the set it had, while the submission is the same. The
// stage's input is bound to a compute pipeline, which reads the set the
// same way a draw does. Every dispatch reads its own values.
TEST_P(BindMemo, StageSetsFollowWhatChanged) {
    const bool dynamic = GetParam().dynamic, one_ubo = GetParam().one_ubo;
    ComputeRig r;
    ASSERT_NO_FATAL_FAILURE(rig_up(&r, (one_ubo ? kMemoOneCs : kMemoCs).c_str(), dynamic));
    ASSERT_EQ(r.count, one_ubo ? 5u : 6u);

    const uint64_t ubos = GUEST_HEAP_BASE + 0x20000;
    const uint64_t ranges[2] = {GUEST_HEAP_BASE + 0x30000, GUEST_HEAP_BASE + 0x38000};
    const VkSampler samplers[2] = {vk_sampler_basic(0), vk_sampler_basic(1)};
    ASSERT_NE(samplers[0], samplers[1]);
    // Two translations alike but for where they live: another program.
    ShaderTranslation trs[2] = {};
    for (ShaderTranslation& tr : trs) {
        tr.stage = kShaderStageFragment;
        tr.cbuf_bytes[0] = 0x600;
        tr.cbuf_bytes[3] = 16;
        tr.cbuf_bytes[4] = one_ubo ? 0 : 16;
        tr.texture_count = 1;
    }
    const float scales[2][64][2] = {{{1.0f, 1.0f}}, {{2.0f, 1.0f}}};
    struct Step {
        const char* what;
        int range, sampler, scale, program;
        bool submit_first, memo;
        int ubos;  // the step whose uniform buffers it reads (the slot it writes)
        bool ring_moves = false;  // the ring goes on to another buffer first
        int version = 0;          // the program version: 0, or the n-th one taken here
    };
    const Step steps[] = {
        {"the first set", 0, 0, 0, 0, false, false, 0},
        {"another uniform buffer", 0, 0, 0, 0, false, dynamic, 1},
        {"the same again", 0, 0, 0, 0, false, true, 1},
        {"other storage ranges", 1, 0, 0, 0, false, false, 3},
        {"another sampler", 1, 1, 0, 0, false, false, 4},
        {"a new submission", 1, 1, 0, 0, true, false, 5},
        {"another uniform buffer after it", 1, 1, 0, 0, false, dynamic, 6},
        {"other texture scales", 1, 1, 1, 0, false, false, 7},
        {"another program", 1, 1, 1, 1, false, false, 8},
        {"another uniform buffer of that program", 1, 1, 1, 1, false, dynamic, 9},
        {"the first program again", 1, 1, 1, 0, false, dynamic, 10},
        {"the second program again, its last uniform buffers", 1, 1, 1, 1, false, true, 9},
        {"uniform buffers uploaded earlier in the submission", 1, 1, 1, 1, false, dynamic, 8},
        {"another uniform buffer in the ring's next buffer", 1, 1, 1, 1, false, false, 13, true},
        {"the first program, other storage ranges", 0, 1, 1, 0, false, false, 14},
        {"the second program after a new submission", 1, 1, 1, 1, true, false, 15},
        {"the same under a first version", 1, 1, 1, 1, false, true, 15, false, 1},
        {"the same version again", 1, 1, 1, 1, false, true, 15, false, 1},
        {"the first program under a second version", 1, 1, 1, 0, false, false, 18, false, 2},
        {"the second program under its version again", 1, 1, 1, 1, false, true, 15, false, 1},
        {"the first program without a version", 1, 1, 1, 0, false, true, 18},
        {"the second program under a third version", 1, 1, 1, 1, false, true, 15, false, 3},
    };
    uint64_t versions[4] = {};
    for (int v = 1; v < 4; v++) versions[v] = vk_bind_program_version();
    ASSERT_GT(versions[1], 0u);
    constexpr int kSteps = sizeof steps / sizeof steps[0];
    memset(guest(GUEST_HEAP_BASE + 0x100000), 0xEE, 16 * kSteps);
    VkDescriptorSet sets[kSteps];
    for (int i = 0; i < kSteps; i++) {
        const Step& st = steps[i];
        if (st.submit_first) vk_submit_plain();
        NvnBufferRange uniform[18] = {}, storage[16] = {};
        slot_ubos(ubos, st.ubos, uniform);
        if (one_ubo) {  // the slot beside the value
            memcpy(guest(uniform[0].address + 4), guest(uniform[1].address), 4);
            uniform[1] = {};
        }
        if (st.ring_moves) {  // and the buffers are uploaded there before the set looks for them
            const VkBuffer before = vk_ring_alloc(16, 256).buffer;
            ASSERT_NE(vk_ring_alloc(VK_RING_CHUNK, 256).buffer, (VkBuffer)VK_NULL_HANDLE);
            ASSERT_NE(vk_ring_alloc(16, 256).buffer, before);
            for (int k = 0; k < (one_ubo ? 1 : 2); k++)
                vk_upload_guest(uniform[k].address, vk_cb_bytes(16, false, uniform[k].size));
        }
        storage[0] = {ranges[st.range], 0x100};
        const VkDescriptorImageInfo texture = {samplers[st.sampler], vk_null_view(1), VK_IMAGE_LAYOUT_GENERAL};
        BindStageIn in = rig_in(r, &trs[st.program], uniform, storage, nullptr);
        in.stage = 1;
        in.textures = &texture;
        in.scales = scales[st.scale];
        in.program_version = versions[st.version];
        const uint64_t memo = vk_bind_stats().sets_memo;
        BoundSet set = *vk_bind_resources(in);
        EXPECT_EQ(vk_bind_stats().sets_memo - memo, st.memo ? 1u : 0u) << st.what;
        sets[i] = set.set;
        VkCommandBuffer cb = vk_cmd_main();
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set.set, set.dynamic_count,
                                set.offsets);
        vkCmdDispatch(cb, 1, 1, 1);
    }
    EXPECT_NE(sets[4], sets[3]) << "a texture descriptor changed: another set";
    vk_flush_and_wait();

    uint32_t out[4 * kSteps];
    memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
    for (int i = 0; i < kSteps; i++) {
        const uint32_t u = (uint32_t)steps[i].ubos;
        EXPECT_EQ(out[4 * u], 100u + u) << steps[i].what;
        EXPECT_EQ(out[4 * u + 1], (uint32_t)ranges[steps[i].range]) << steps[i].what;
        EXPECT_EQ(out[4 * u + 2], 10u + (uint32_t)scales[steps[i].scale][0][0]) << steps[i].what;
    }
    rig_down(&r);
}

INSTANTIATE_TEST_SUITE_P(UniformKinds, BindMemo,
                         testing::Values(MemoKind{true, false}, MemoKind{false, false}, MemoKind{true, true},
                                         MemoKind{false, true}),
                         [](const testing::TestParamInfo<MemoKind>& i) {
                             return std::string(i.param.dynamic ? "Dynamic" : "Plain") +
                                    (i.param.one_ubo ? "One" : "Two");
                         });

// A stage's set is taken again when only inputs its bindings do not read
// change, and made anew when one they read changes: each case binds a base
// input, then the same input with one change, and both dispatches write
// what they read. The driver block (0x600 bytes of a fragment stage) holds
// storage ranges 0..14; texture slot 1 of two is not bound; the texture
// for slots without one is read only when slot 0 has none. The program's
// translation, reflected bindings and layout, the code (where the embedded
// constants are) and the descriptor epoch make another set whenever they
// change, though alike in content.
TEST(BindMemoInputs, StageSetsCompareOnlyWhatTheirBindingsRead) {
    enum Change {
        STORAGE0,
        STORAGE15,
        TEXTURE1,
        NO_TEXTURE,
        HEADER,
        SCALE0,
        TINT,
        NO_TINT,
        UBO_SIZE,
        UBO_SIZE_SAME,  // the same buffers as the base, at another bound size
        CODE,
        CODE_SIZE,
        PROGRAM,
        BINDINGS,
        BINDING_COUNT,
        LAYOUT,
        EPOCH
    };
    struct Case {
        const char* what;
        int shader;  // 0 kMemoCs (reads the render-scale block), 1 kTintCs, 2 kCb1Cs
        Change change;
        bool slot0_empty, new_set;
        bool given = false;  // the caller fills BindStageIn::given
    };
    const Case cases[] = {
        {"a storage range the driver block holds", 0, STORAGE0, false, true},
        {"a storage range past the driver block", 0, STORAGE15, false, false},
        {"a texture slot no binding reads", 0, TEXTURE1, false, false},
        {"the empty-slot texture, slot 0 filled", 0, NO_TEXTURE, false, false},
        {"the empty-slot texture, slot 0 empty", 0, NO_TEXTURE, true, true},
        {"the header under a render-scale block", 0, HEADER, false, true},
        {"a scale under a render-scale block", 0, SCALE0, false, true},
        {"the tint without a tint block", 0, TINT, false, false},
        {"the header without a render-scale block", 1, HEADER, false, false},
        {"a scale without a render-scale block", 1, SCALE0, false, false},
        {"the tint under a tint block", 1, TINT, false, true},
        {"a storage range past the driver block (tint)", 1, STORAGE15, false, false},
        {"no tint under a tint block", 1, NO_TINT, false, true},
        {"no tint under a tint block, given filled", 1, NO_TINT, false, true, true},
        {"the tint under a tint block, given filled", 1, TINT, false, true, true},
        {"an indexed uniform buffer's bound size", 0, UBO_SIZE, false, true},
        {"an indexed uniform buffer's bound size, same buffer", 0, UBO_SIZE_SAME, false, true},
        {"the code address (embedded constants)", 2, CODE, false, true},
        {"the code size (embedded constants)", 2, CODE_SIZE, false, true},
        {"another translation", 0, PROGRAM, false, true},
        {"another copy of the bindings", 0, BINDINGS, false, true},
        {"one more binding (of another set)", 0, BINDING_COUNT, false, true},
        {"another layout", 0, LAYOUT, false, true},
        {"a new descriptor epoch", 0, EPOCH, false, true},
    };
    constexpr int kCases = sizeof cases / sizeof cases[0];
    const uint64_t ubos = GUEST_HEAP_BASE + 0x20000;
    const uint64_t ranges[2] = {GUEST_HEAP_BASE + 0x30000, GUEST_HEAP_BASE + 0x38000};
    ShaderTranslation trs[2] = {};
    for (ShaderTranslation& tr : trs) {
        tr.stage = kShaderStageFragment;
        tr.cbuf_bytes[0] = 0x600;
        tr.cbuf_bytes[1] = 16;
        tr.cbuf_bytes[3] = tr.cbuf_bytes[4] = 16;
        tr.texture_count = 2;
        tr.cbuf_indexed_mask = 1u << 3;  // the value buffer's bytes follow its bound size
    }
    // The code and its embedded constants: the first word after the base
    // code, after another code, and after the base code taken as longer.
    const uint64_t codes[2] = {GUEST_HEAP_BASE + 0x50000, GUEST_HEAP_BASE + 0x58000};
    const uint32_t code_sizes[2] = {0x100, 0x200};
    const uint32_t constants[3] = {0xC0, 0xC1, 0xC2};
    const std::string* texts[3] = {&kMemoCs, &kTintCs, &kCb1Cs};

    for (int shader = 0; shader < 3; shader++) {
        ComputeRig r;
        ASSERT_NO_FATAL_FAILURE(rig_up(&r, texts[shader]->c_str(), true));
        ASSERT_EQ(r.count, 6u);
        memcpy(guest(codes[0] + code_sizes[0]), &constants[0], 4);
        memcpy(guest(codes[1] + code_sizes[0]), &constants[1], 4);
        memcpy(guest(codes[0] + code_sizes[1]), &constants[2], 4);
        SpirvBinding copy[96];
        memcpy(copy, r.bindings, sizeof copy);
        r.bindings[r.count] = {1, 3, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC};  // past the count until a case counts it
        const VkDescriptorSetLayout alike = vk_set_layout(r.bindings, r.count, 0, VK_SHADER_STAGE_COMPUTE_BIT);
        const VkSampler samplers[2] = {vk_sampler_basic(0), vk_sampler_basic(1)};
        ASSERT_NE(samplers[0], samplers[1]);
        memset(guest(GUEST_HEAP_BASE + 0x100000), 0xEE, 16 * 2 * kCases);
        // Dispatch k of case c reads uniform buffers 2c + k; the second
        // takes the case's change.
        auto dispatch = [&](const Case& c, int u, bool changed) {
            NvnBufferRange uniform[18] = {}, storage[16] = {};
            slot_ubos(ubos, u, uniform);
            if (changed && (c.change == UBO_SIZE || c.change == UBO_SIZE_SAME)) uniform[0].size = 32;
            storage[0] = {ranges[changed && c.change == STORAGE0], 0x100};
            storage[15] = {ranges[changed && c.change == STORAGE15], 0x100};
            VkDescriptorImageInfo textures[2];
            for (VkDescriptorImageInfo& t : textures) t = {samplers[0], vk_null_view(1), VK_IMAGE_LAYOUT_GENERAL};
            if (c.slot0_empty) textures[0].imageView = VK_NULL_HANDLE;
            if (changed && c.change == TEXTURE1) textures[1].sampler = samplers[1];
            float scales[2][2] = {{1.0f, 1.0f}, {1.0f, 1.0f}};
            if (changed && c.change == SCALE0) scales[0][0] = 2.0f;
            const float header[4] = {changed && c.change == HEADER ? 3.0f : 1.0f, 1.0f, 0.0f, 0.0f};
            uint8_t tint[TINT_BYTES] = {};
            tint[0] = changed && c.change == TINT ? 7 : 5;
            BindStageIn in = rig_in(r, &trs[changed && c.change == PROGRAM], uniform, storage, nullptr);
            in.stage = 1;
            in.code = codes[changed && c.change == CODE];
            in.code_size = code_sizes[changed && c.change == CODE_SIZE];
            if (changed && c.change == BINDINGS) in.bindings = copy;
            if (changed && c.change == BINDING_COUNT) in.binding_count++;
            if (changed && c.change == LAYOUT) in.layout = alike;
            if (changed && c.change == EPOCH) vk_descriptor_sets_forget();
            in.textures = textures;
            in.scales = scales;
            in.header = header;
            in.tint = changed && c.change == NO_TINT ? nullptr : tint;
            in.no_texture = {samplers[changed && c.change == NO_TEXTURE], vk_null_view(1), VK_IMAGE_LAYOUT_GENERAL};
            const uint64_t memo = vk_bind_stats().sets_memo;
            if (c.given) in.given = vk_bind_given(in);
            BoundSet set = *vk_bind_resources(in);
            VkCommandBuffer cb = vk_cmd_main();
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pipe);
            vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, r.pl, 0, 1, &set.set, set.dynamic_count,
                                    set.offsets);
            vkCmdDispatch(cb, 1, 1, 1);
            return vk_bind_stats().sets_memo - memo;
        };
        for (int i = 0; i < kCases; i++) {
            const Case& c = cases[i];
            if (c.shader != shader) continue;
            dispatch(c, 2 * i, false);
            EXPECT_EQ(dispatch(c, 2 * i + (c.change == UBO_SIZE_SAME ? 0 : 1), true), c.new_set ? 0u : 1u) << c.what;
        }
        vk_flush_and_wait();

        uint32_t out[4 * 2 * kCases];
        memcpy(out, guest(GUEST_HEAP_BASE + 0x100000), sizeof out);
        for (int i = 0; i < kCases; i++) {
            const Case& c = cases[i];
            if (c.shader != shader) continue;
            for (int k = 0; k < (c.change == UBO_SIZE_SAME ? 1 : 2); k++) {  // that one wrote its base's slot
                const uint32_t* o = out + 4 * (2 * i + k);
                auto is = [&](Change x) { return k == 1 && c.change == x; };  // what this dispatch changed
                EXPECT_EQ(o[0], 100u + (uint32_t)(2 * i + k)) << c.what;
                EXPECT_EQ(o[1], (uint32_t)ranges[is(STORAGE0)]) << c.what;
                const uint32_t rscale = (is(HEADER) ? 30u : 10u) + (is(SCALE0) ? 2u : 1u);
                const uint32_t tint = is(TINT) ? 7u : is(NO_TINT) ? 0u : 5u;
                const uint32_t constant = constants[is(CODE) ? 1 : is(CODE_SIZE) ? 2 : 0];
                const uint32_t word = shader == 0 ? rscale : shader == 1 ? tint : constant;
                EXPECT_EQ(o[2], word) << c.what << (k ? ", changed" : ", base");
            }
        }
        vkDestroyDescriptorSetLayout(g_vk.dev, alike, nullptr);
        rig_down(&r);
    }
}

// Two sets of a draw, each with two dynamic uniform buffers: the vertex set
// places a point (its row) and gives its green, the fragment set gives its
// red and blue. Each draw lands in its own column (its first instance).
const char* kTwoSetVs = R"(#version 460
layout(set = 0, binding = 3, std140) uniform CB3 { vec4 v; } row;
layout(set = 0, binding = 4, std140) uniform CB4 { vec4 v; } green;
layout(location = 0) flat out float g;
void main() {
    gl_Position = vec4((float(gl_InstanceIndex) + 0.5) / 12.0 - 1.0, (row.v.x + 0.5) / 2.0 - 1.0, 0.0, 1.0);
    gl_PointSize = 1.0;
    g = green.v.x;
})";
const char* kTwoSetFs = R"(#version 460
layout(set = 1, binding = 3, std140) uniform CB3 { vec4 v; } red;
layout(set = 1, binding = 4, std140) uniform CB4 { vec4 v; } blue;
layout(location = 0) flat in float g;
layout(location = 0) out vec4 o;
void main() { o = vec4(red.v.x, g, blue.v.x, 1.0); })";

VkShaderModule two_set_module(const char* text, int32_t stage, SpirvBinding* bindings, uint32_t* count) {
    size_t words = 0;
    uint32_t* spv = vk_glsl_to_spirv(text, stage, stage ? "fs" : "vs", &words);
    EXPECT_NE(spv, nullptr);
    if (!spv) return VK_NULL_HANDLE;
    *count += vk_spirv_bindings(spv, words, bindings + *count, 96 - *count);
    VkShaderModule m = vk_shader_module(spv, words);
    free(spv);
    return m;
}

// A draw's sets bound through vk_bind_sets from the first that differs: a
// later set bound alone (the one before it kept) takes its own dynamic
// offsets, an earlier one bound again takes both sets' offsets, the same
// sets again bind nothing (made again or not), and a set whose offsets went
// back to ones bound earlier is bound again; the vertex set bound alone
// leaves the fragment set bound; after the filter is reset (a
// pass begins) or under another layout every set is bound again. Each
// draw's point shows the four values its sets gave it.
TEST(BindSets, ALaterSetBoundAloneTakesItsOwnOffsets) {
    ASSERT_NO_FATAL_FAILURE(heap_up());
    constexpr uint32_t W = 24, H = 4;
    SpirvBinding bindings[96];
    uint32_t count = 0;
    const VkShaderModule vs = two_set_module(kTwoSetVs, kShaderStageVertex, bindings, &count);
    const VkShaderModule fs = two_set_module(kTwoSetFs, kShaderStageFragment, bindings, &count);
    ASSERT_EQ(count, 4u);
    ASSERT_EQ(vk_uniforms_dynamic(bindings, count, g_vk.props.limits.maxDescriptorSetUniformBuffersDynamic), 4u);
    const VkDescriptorSetLayout layouts[2] = {
        vk_set_layout(bindings, count, 0, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT),
        vk_set_layout(bindings, count, 1, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT)};
    VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    li.setLayoutCount = 2;
    li.pSetLayouts = layouts;
    VkPipelineLayout pl, other_pl;  // the same sets: compatible layouts
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &pl));
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &li, nullptr, &other_pl));

    GpuPipelineIn pin = {};
    pin.vs = vs;
    pin.fs = fs;
    pin.layout = pl;
    pin.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
    pin.width = W;
    pin.height = H;
    const VkPipeline pipe = gpu_colour_pipeline(pin);
    const GpuTarget target =
        gpu_target_make(W, H, VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT, VK_IMAGE_ASPECT_COLOR_BIT);

    // Guest uniform buffer k (at ubos + 0x100 k) holds k as its first float:
    // a row (0 or 1) or a colour byte.
    const uint64_t ubos = GUEST_HEAP_BASE + 0x20000;
    constexpr uint32_t kRow0 = 0, kRow1 = 1;
    for (uint32_t k = 0; k < 64; k++) {
        const float v[4] = {k < 2 ? (float)k : (float)k / 255.0f, 0, 0, 0};
        memcpy(guest(ubos + 0x100 * k), v, sizeof v);
    }
    // The buffers of each draw: vertex (row, green), fragment (red, blue);
    // what vk_bind_sets binds.
    struct Draw {
        uint32_t row, green, red, blue, bound;
        bool alike = false;       // the sets made from a copy of the translations
        bool ring_moves = false;  // the ring goes on to another buffer, the fragment buffers uploaded there
        bool reset = false;        // the filter reset first, as when a pass begins
        bool other_layout = false;  // bound under the other layout
        bool vertex_only = false;   // the vertex set alone (the fragment set bound before stays)
    };
    const Draw draws[] = {
        {kRow0, 10, 20, 30, 2},  // the first: both sets
        {kRow0, 10, 21, 31, 1},  // the fragment set's offsets alone
        {kRow1, 11, 21, 31, 2},  // the vertex set's: both again
        {kRow1, 11, 21, 31, 0},  // nothing changed
        {kRow1, 11, 22, 32, 1},
        {kRow1, 12, 22, 32, 2},  // the vertex set's second buffer alone
        {kRow0, 12, 23, 32, 2},
        {kRow0, 12, 23, 33, 1},  // the fragment set's second buffer alone
        {kRow0, 12, 23, 32, 1},  // its offsets as two draws before: bound again
        {kRow0, 10, 23, 32, 2},  // the vertex set's, as at the first draw
        {kRow0, 10, 23, 32, 0, true},  // made again as the same sets: nothing
        {kRow0, 10, 22, 32, 1},        // made again, the fragment set's offsets changed
        {kRow0, 10, 24, 34, 1, false, true},  // the fragment set made again in the ring's next buffer
        {kRow0, 10, 23, 33, 1},  // buffers uploaded in the old ring buffer: made again
        {kRow0, 10, 23, 33, 0},  // the same after a set bound alone: nothing
        {kRow0, 10, 22, 32, 1},  // both fragment buffers moved from the set's own
        {kRow0, 10, 23, 33, 1},  // back at the set's own buffers: their offsets bound again
        {kRow0, 10, 23, 32, 1},  // the first at its own buffer, the second moved
        {kRow0, 10, 23, 32, 2, false, false, true},         // the same after a reset: both
        {kRow0, 10, 23, 32, 2, false, false, false, true},  // the same under the other layout: both
        {kRow0, 10, 23, 32, 2},  // back under the pipeline's layout: both
        {kRow0, 10, 22, 32, 1},  // then the fragment set's offsets alone
        {kRow1, 11, 30, 40, 1, false, false, false, false, true},  // one set: bound (the fragment set's stays)
        {kRow1, 11, 31, 41, 0, false, false, false, false, true},  // the same vertex set alone: nothing
    };
    constexpr uint32_t kDraws = sizeof draws / sizeof draws[0];
    static_assert(kDraws == W, "one column a draw");
    ShaderTranslation trs[2] = {};
    for (int s = 0; s < 2; s++) {
        trs[s].stage = s ? kShaderStageFragment : kShaderStageVertex;
        trs[s].cbuf_bytes[3] = trs[s].cbuf_bytes[4] = 16;
    }
    const ShaderTranslation alike[2] = {trs[0], trs[1]};

    VkCommandBuffer cb = vk_cmd_main();
    gpu_target_begin(target, W, H);
    vk_bind_sets_reset();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    for (uint32_t i = 0; i < kDraws; i++) {
        const Draw& d = draws[i];
        NvnBufferRange uniform[2][18] = {}, storage[16] = {};
        const uint32_t picks[2][2] = {{d.row, d.green}, {d.red, d.blue}};
        if (d.ring_moves) {
            const VkBuffer before = vk_ring_alloc(16, 256).buffer;
            ASSERT_NE(vk_ring_alloc(VK_RING_CHUNK, 256).buffer, (VkBuffer)VK_NULL_HANDLE);
            ASSERT_NE(vk_ring_alloc(16, 256).buffer, before);
            for (uint32_t k : picks[1]) vk_upload_guest(ubos + 0x100 * k, vk_cb_bytes(16, false, 16));
        }
        const BoundSet* sets[2];
        for (uint32_t s = 0; s < 2; s++) {
            uniform[s][0] = {ubos + 0x100 * picks[s][0], 16};
            uniform[s][1] = {ubos + 0x100 * picks[s][1], 16};
            BindStageIn in = {};
            in.bindings = bindings;
            in.binding_count = count;
            in.layout = layouts[s];
            in.stage = (int32_t)s;
            in.set = s;
            in.tr = d.alike ? &alike[s] : &trs[s];
            in.uniform = uniform[s];
            in.storage = storage;
            sets[s] = vk_bind_resources(in);
            EXPECT_EQ(sets[s]->dynamic_count, 2u);
        }
        if (d.reset) vk_bind_sets_reset();
        EXPECT_EQ(vk_bind_sets(cb, d.other_layout ? other_pl : pl, sets, d.vertex_only ? 1 : 2), d.bound)
            << "draw " << i;
        vkCmdDraw(cb, 1, 1, 0, i);
    }
    g_vkd.vkCmdEndRendering(cb);
    std::vector<uint32_t> px(W * H);
    gpu_target_read(target, W, H, VK_IMAGE_ASPECT_COLOR_BIT, 4, px.data());
    for (uint32_t y = 0; y < H; y++)
        for (uint32_t x = 0, shown = 0; x < W; x++) {
            const Draw& d = draws[x];
            if (!d.vertex_only) shown = x;  // the draw whose fragment set is bound
            const Draw& f = draws[shown];
            const uint32_t want = y == d.row ? f.red | d.green << 8 | f.blue << 16 | 0xFFu << 24 : 0;
            EXPECT_EQ(px[y * W + x], want) << "column " << x << " row " << y;
        }

    vk_bind_sets_reset();
    gpu_target_destroy(target);
    vkDestroyPipeline(g_vk.dev, pipe, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, pl, nullptr);
    vkDestroyPipelineLayout(g_vk.dev, other_pl, nullptr);
    vkDestroyShaderModule(g_vk.dev, vs, nullptr);
    vkDestroyShaderModule(g_vk.dev, fs, nullptr);
    for (VkDescriptorSetLayout l : layouts) vkDestroyDescriptorSetLayout(g_vk.dev, l, nullptr);
    vk_guest_heap_reset();
    vk_flush_and_wait();
    guest_heap_set(0);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
