/*
 * Draws the GUI library's draw data with a small Vulkan renderer of its own. ui_vk_render first
 * copies the draw data into one kept batch, then destroys the given-up pictures the GPU is done
 * with, then records the batch over the target; ui_vk_record_again records the same batch again
 * with fresh ring uploads. A picture is a sampled RGBA8 image linked into the shared g_ui list,
 * each with a descriptor set from a growing chain of pools, and a texture ID is a UiPicture
 * pointer that is checked against that list before use. Pipelines are made per target format on
 * first use, up to four, sharing one set layout and one pipeline layout. ui_vk_init must run for a
 * GUI context before rendering, since it makes the shaders and the font atlas picture.
 */
#include "menu/ui/ui_vk.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/shaders/vk_own_pipeline.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/textures/vk_sampler.h"

namespace {

// The push constants are six floats: scale and translate map GUI coordinates to clip space, and
// white holds the font atlas's white-texel coordinates. For example, with a 1280-wide display at x
// 0, scale is 2/1280 and translate is -1, so x 640 lands at 0. A vertex whose uv equals white is
// flagged solid. Pictures other than an atlas push (-1, -1), which uv inside 0-1 never equals.
const char kVertText[] =
    "#version 450\n"
    "layout(push_constant) uniform P { vec2 scale; vec2 translate; vec2 white; } pc;\n"
    "layout(location = 0) in vec2 pos;\n"
    "layout(location = 1) in vec2 uv;\n"
    "layout(location = 2) in vec4 col;\n"
    "layout(location = 0) out vec4 vcol;\n"
    "layout(location = 1) out vec2 vuv;\n"
    "layout(location = 2) flat out int solid;\n"
    "void main() {\n"
    "  vcol = col;\n"
    "  vuv = uv;\n"
    "  solid = uv == pc.white ? 1 : 0;\n"
    "  gl_Position = vec4(pos * pc.scale + pc.translate, 0.0, 1.0);\n"
    "}\n";

// The GUI's colours are display (sRGB) values: into an sRGB target they are
// written as linear values, which the target encodes back. Fills (their
// texture coordinates on the font atlas's white texels) skip the texture.
const char kFragText[] =
    "#version 450\n"
    "layout(constant_id = 0) const bool SRGB_TARGET = false;\n"
    "layout(set = 0, binding = 0) uniform sampler2D t;\n"
    "layout(location = 0) in vec4 vcol;\n"
    "layout(location = 1) in vec2 vuv;\n"
    "layout(location = 2) flat in int solid;\n"
    "layout(location = 0) out vec4 o;\n"
    "void main() {\n"
    "  vec4 c = solid != 0 ? vcol : vcol * textureLod(t, vuv, 0.0);\n"
    "  if (SRGB_TARGET) {\n"
    "    vec3 s = clamp(c.rgb, 0.0, 1.0);\n"
    "    c.rgb = mix(s / 12.92, pow((s + 0.055) / 1.055, vec3(2.4)), greaterThan(s, vec3(0.04045)));\n"
    "  }\n"
    "  o = c;\n"
    "}\n";

// Descriptor sets per pool; when every pool in the chain is full, picture_set adds another.
constexpr uint32_t kPoolSets = 256;
// Target formats that can have a pipeline at once; any further format draws nothing.
constexpr int kPipelines = 4;
// Pictures go up through the ring in bands of at most this many bytes.
constexpr uint64_t kBandBytes = 32ull << 20;

// One uploaded image with its view and descriptor set, linked into g_ui.pictures; the ImTextureID
// handed out is a pointer to it. pool is the pool its set came from, needed to free the set.
// sweep_pictures destroys it only once freed is set, last_use has completed, and no kept draw
// names it.
struct UiPicture {
    VkImage image;
    VmaAllocation mem;
    VkImageView view;
    VkDescriptorSet set;
    VkDescriptorPool pool;
    uint64_t last_use;  // the submission that last reads it
    float white[2];     // a font atlas's white texels' coordinates; else (-1, -1)
    uint8_t freed;
    UiPicture* next;
};

// A link in the chain of descriptor pools the pictures' sets come from; new pools go at the head.
struct UiPool {
    VkDescriptorPool pool;
    UiPool* next;
};

// One draw of the kept draw data: the clip in target pixels (x0, y0, x1, y1).
struct UiDraw {
    float clip[4];
    UiPicture* pic;
    // first_index is an offset into the batch's idx array; count is the number of indices drawn.
    uint32_t first_index, count;
};

// The last rendered draw data, copied out of the GUI library's lists: the
// vertices of all lists one after the other, 32-bit indices into them.
struct UiBatch {
    // Arrays grown by grow(). batch_build resets only the counts, so capacity is reused from frame
    // to frame.
    ImDrawVert* vtx;
    uint32_t nvtx, cap_vtx;
    uint32_t* idx;
    uint32_t nidx, cap_idx;
    UiDraw* draws;
    uint32_t ndraws, cap_draws;
    // The push constants derived from the draw data's display size and position.
    float scale[2], translate[2];
};

// A slot of the pipeline table; a null pipeline marks a free slot, and slots are filled in order.
struct UiPipeline {
    VkFormat format;
    VkPipeline pipeline;
};

// What one GUI context holds of the renderer.
struct UiContextData {
    // The atlas picture made by ui_vk_init and freed by ui_vk_shutdown.
    UiPicture* font;
};

// All renderer state. The shaders, layouts, pipelines and pools outlive any one GUI context.
struct UiVkState {
    VkShaderModule vert, frag;
    VkDescriptorSetLayout set_layout;
    VkPipelineLayout layout;
    UiPipeline pipelines[kPipelines];
    UiPool* pools;
    UiPicture* pictures;
    uint32_t picture_count;
    UiBatch batch;
    // Keeps the upload-ring message to a single log line.
    uint8_t ring_logged;
};
// Zero-initialised as a global, so a null handle means not made yet.
UiVkState g_ui;

// Returns p untouched when the capacity suffices. Otherwise it starts from the current capacity
// (or 256) and doubles until need fits; once n passes 0x7fffffff, doubling would overflow, so it
// jumps straight to need. Example: cap 256, need 1000 gives 512, then 1024. Running out of memory
// is fatal, so callers never see null, and *cap changes only on success.
void* grow(void* p, uint32_t* cap, uint32_t need, size_t elem) {
    if (need <= *cap) return p;
    uint32_t n = *cap ? *cap : 256;
    while (n < need) n = n > 0x7fffffffu ? need : n * 2;
    void* q = realloc(p, (size_t)n * elem);
    if (!q) {
        rt_log("FATAL: out of memory for the GUI's draw data (%u items)\n", n);
        rt_fatal();
    }
    *cap = n;
    return q;
}

// Compiles the GLSL to SPIR-V words, which are freed after the module is made. codeSize is in
// bytes, hence words * 4. Returns null when compilation fails.
VkShaderModule shader_module(const char* text, int32_t stage, const char* tag) {
    size_t words = 0;
    uint32_t* code = vk_glsl_to_spirv(text, stage, tag, &words);
    if (!code) return VK_NULL_HANDLE;
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = words * 4;
    ci.pCode = code;
    VkShaderModule m = VK_NULL_HANDLE;
    VK_CHECK(vkCreateShaderModule(g_vk.dev, &ci, NULL, &m));
    free(code);
    return m;
}

// The set layout and pipeline layout shared by every pipeline and picture.
void layouts() {
    // Made once; a non-null g_ui.layout is the sign, since both ui_vk_init and
    // ui_vk_create_picture call this.
    if (g_ui.layout) return;
    VkDescriptorSetLayoutBinding b = {};
    b.binding = 0;
    b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    b.descriptorCount = 1;
    b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = 1;
    li.pBindings = &b;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &g_ui.set_layout));
    // 24 bytes hold scale, translate and white for the vertex stage. record pushes all 24 bytes,
    // then re-pushes the 8 bytes at offset 16 for each picture.
    VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT, 0, 24};
    VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &g_ui.set_layout;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &g_ui.layout));
}

// These three formats set the fragment shader's SRGB_TARGET constant; any other format writes the
// GUI's colours unchanged.
bool srgb_format(VkFormat f) {
    return f == VK_FORMAT_B8G8R8A8_SRGB || f == VK_FORMAT_R8G8B8A8_SRGB || f == VK_FORMAT_A8B8G8R8_SRGB_PACK32;
}

VkPipeline make_pipeline(VkFormat format) {
    VkBool32 srgb = srgb_format(format) ? VK_TRUE : VK_FALSE;
    VkSpecializationMapEntry entry = {0, 0, sizeof(VkBool32)};
    // Constant 0 is read from the VkBool32 at offset 0 of srgb.
    VkSpecializationInfo srgb_constant = {1, &entry, sizeof srgb, &srgb};
    // Matches ImDrawVert: position and uv as two floats each, colour as four normalised bytes.
    VkVertexInputBindingDescription binding = {0, sizeof(ImDrawVert), VK_VERTEX_INPUT_RATE_VERTEX};
    VkVertexInputAttributeDescription attrs[3] = {
        {0, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, pos)},
        {1, 0, VK_FORMAT_R32G32_SFLOAT, (uint32_t)offsetof(ImDrawVert, uv)},
        {2, 0, VK_FORMAT_R8G8B8A8_UNORM, (uint32_t)offsetof(ImDrawVert, col)},
    };
    VkPipelineVertexInputStateCreateInfo vin = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    vin.vertexBindingDescriptionCount = 1;
    vin.pVertexBindingDescriptions = &binding;
    vin.vertexAttributeDescriptionCount = 3;
    vin.pVertexAttributeDescriptions = attrs;
    // Colour blends as src * a + dst * (1 - a); alpha blends as a + dst * (1 - a).
    VkPipelineColorBlendAttachmentState att = {};
    att.blendEnable = VK_TRUE;
    att.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    att.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    att.colorBlendOp = VK_BLEND_OP_ADD;
    att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    att.alphaBlendOp = VK_BLEND_OP_ADD;
    att.colorWriteMask = 0xF;
    VkOwnPipeline d = {};
    d.vert = g_ui.vert;
    d.frag = g_ui.frag;
    d.frag_constants = &srgb_constant;
    d.input = &vin;
    d.colour_count = 1;
    d.colour_formats = &format;
    d.blend = &att;
    d.layout = g_ui.layout;
    VkPipeline p;
    VK_CHECK(vk_own_pipeline(d, &p));
    return p;
}

// The pipeline for the target format, made on first use; null before the
// shaders exist or when the table is full (a fifth format: logged).
VkPipeline pipeline_for(VkFormat format) {
    if (!g_ui.vert || !g_ui.frag) return VK_NULL_HANDLE;
    // Because slots fill in order, reaching an empty slot means the format is in no earlier one.
    // Example: with A and B made, format C takes the third slot.
    for (UiPipeline& p : g_ui.pipelines) {
        if (p.pipeline && p.format == format) return p.pipeline;
        if (!p.pipeline) {
            p.format = format;
            p.pipeline = make_pipeline(format);
            return p.pipeline;
        }
    }
    rt_log("[menu] no GUI pipeline for a fifth target format %d\n", (int)format);
    return VK_NULL_HANDLE;
}

// Tries each pool in the chain and takes the first that allocates. When all fail, a new pool goes
// at the head and the set comes from it. *from records the pool so the set can later be freed back
// to it.
VkDescriptorSet picture_set(VkImageView view, VkDescriptorPool* from) {
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g_ui.set_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    UiPool* pool = g_ui.pools;
    for (; pool; pool = pool->next) {
        ai.descriptorPool = pool->pool;
        if (vkAllocateDescriptorSets(g_vk.dev, &ai, &set) == VK_SUCCESS) break;
    }
    if (!pool) {
        pool = (UiPool*)calloc(1, sizeof(UiPool));
        if (!pool) {
            rt_log("FATAL: out of memory for a GUI descriptor pool\n");
            rt_fatal();
        }
        VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kPoolSets};
        VkDescriptorPoolCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
        // Lets sweep_pictures return single sets to the pool.
        ci.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
        ci.maxSets = kPoolSets;
        ci.poolSizeCount = 1;
        ci.pPoolSizes = &size;
        VK_CHECK(vkCreateDescriptorPool(g_vk.dev, &ci, NULL, &pool->pool));
        pool->next = g_ui.pools;
        g_ui.pools = pool;
        ai.descriptorPool = pool->pool;
        VK_CHECK(vkAllocateDescriptorSets(g_vk.dev, &ai, &set));
    }
    *from = pool->pool;
    // GENERAL matches the layout image_to_general leaves each picture in.
    VkDescriptorImageInfo ii = {vk_sampler_basic(1), view, VK_IMAGE_LAYOUT_GENERAL};
    VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    vkUpdateDescriptorSets(g_vk.dev, 1, &w, 0, NULL);
    return set;
}

// Whether the handle is a picture of ours not yet destroyed (a stale or
// foreign handle is never touched).
bool picture_live(const void* handle) {
    // A linear scan per draw command, so the cost grows with the picture count.
    for (const UiPicture* p = g_ui.pictures; p; p = p->next)
        if (p == handle) return true;
    return false;
}

// A freed picture still named by the kept batch must live, since ui_vk_record_again can draw it
// again.
bool kept_in_batch(const UiPicture* p) {
    for (uint32_t i = 0; i < g_ui.batch.ndraws; ++i)
        if (g_ui.batch.draws[i].pic == p) return true;
    return false;
}

// Destroys the given-up pictures the GPU and the kept draw data are done with.
void sweep_pictures() {
    // Pictures whose last_use is above the last completed submission may still be read by the GPU.
    uint64_t done = vk_completed_submission();
    // Walking by the address of each link lets a node be unlinked without a previous pointer.
    for (UiPicture** at = &g_ui.pictures; *at;) {
        UiPicture* p = *at;
        if (!p->freed || p->last_use > done || kept_in_batch(p)) {
            at = &p->next;
            continue;
        }
        *at = p->next;
        VK_CHECK(vkFreeDescriptorSets(g_vk.dev, p->pool, 1, &p->set));
        vkDestroyImageView(g_vk.dev, p->view, NULL);
        vmaDestroyImage(g_vk.vma, p->image, p->mem);
        free(p);
        --g_ui.picture_count;
    }
}

// Starting from UNDEFINED discards the contents, which suits only a freshly created image.
void image_to_general(VkCommandBuffer cmd, VkImage image) {
    vk_color_image_barrier(cmd, image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, 0,
                  VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT);
}

// Orders the target's earlier colour writes before the overlay's and the
// overlay's before whatever renders into it next.
void target_barrier(VkCommandBuffer cmd, VkImage image) {
    // Old and new layouts are the same, so the barrier is a memory dependency only, with no
    // transition.
    const VkImageLayout l = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    const VkPipelineStageFlags2 stage = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    vk_color_image_barrier(cmd, image, l, l, stage, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, stage,
                  VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

// Copies the draw data into the kept batch; an invalid or empty one leaves
// the batch empty.
void batch_build(ImDrawData* dd) {
    UiBatch& b = g_ui.batch;
    // Counts are reset first, so any early return leaves the batch empty while keeping its arrays.
    b.nvtx = b.nidx = b.ndraws = 0;
    // The negated comparisons also reject NaN sizes.
    if (!dd || !dd->Valid || dd->CmdListsCount <= 0 || !(dd->DisplaySize.x > 0) || !(dd->DisplaySize.y > 0)) return;
    ImVec2 fb = dd->FramebufferScale;
    // A framebuffer scale that is not positive, or is NaN, falls back to 1.
    if (!(fb.x > 0) || !(fb.y > 0)) fb = ImVec2(1, 1);
    // Example: DisplaySize 1280x720 at DisplayPos (0, 0) gives scale (2/1280, 2/720) and translate
    // (-1, -1), so pixel (1280, 720) maps to (1, 1).
    b.scale[0] = 2.0f / dd->DisplaySize.x;
    b.scale[1] = 2.0f / dd->DisplaySize.y;
    b.translate[0] = -1.0f - dd->DisplayPos.x * b.scale[0];
    b.translate[1] = -1.0f - dd->DisplayPos.y * b.scale[1];
    for (int l = 0; l < dd->CmdListsCount; ++l) {
        const ImDrawList* list = dd->CmdLists[l];
        if (!list || list->VtxBuffer.Size <= 0) continue;
        // base is the count of vertices already copied from earlier lists; this list's indices are
        // offset by it.
        uint32_t base = b.nvtx, nv = (uint32_t)list->VtxBuffer.Size;
        // Stops at the first list that would overflow the 32-bit vertex count, dropping it and all
        // later lists.
        if (nv > UINT32_MAX - base) break;  // more vertices than one draw can index
        b.vtx = (ImDrawVert*)grow(b.vtx, &b.cap_vtx, base + nv, sizeof(ImDrawVert));
        memcpy(b.vtx + base, list->VtxBuffer.Data, (size_t)nv * sizeof(ImDrawVert));
        b.nvtx = base + nv;
        for (int c = 0; c < list->CmdBuffer.Size; ++c) {
            const ImDrawCmd& cmd = list->CmdBuffer[c];
            // Callbacks would run on the GUI's thread at build time, not when
            // the kept data is recorded again: none is used, none is run.
            if (cmd.UserCallback || cmd.ElemCount == 0 || !picture_live(cmd.GetTexID())) continue;
            uint64_t first = cmd.IdxOffset, count = cmd.ElemCount;
            // Draws whose index range runs past the list's index buffer are skipped.
            if (first + count > (uint64_t)list->IdxBuffer.Size) continue;
            // Moves the clip into target pixels: subtract the display position, then multiply by
            // the framebuffer scale. Example: clip x 100 at position 0 with scale 2 becomes 200.
            float x0 = (cmd.ClipRect.x - dd->DisplayPos.x) * fb.x, y0 = (cmd.ClipRect.y - dd->DisplayPos.y) * fb.y;
            float x1 = (cmd.ClipRect.z - dd->DisplayPos.x) * fb.x, y1 = (cmd.ClipRect.w - dd->DisplayPos.y) * fb.y;
            // Empty, inverted or NaN clips are dropped.
            if (!(x1 > x0) || !(y1 > y0)) continue;
            uint32_t at = b.nidx;
            // The indices are written at at, but nidx advances only when all of them are good, so
            // a dropped draw's indices are overwritten by the next draw.
            b.idx = (uint32_t*)grow(b.idx, &b.cap_idx, at + (uint32_t)count, sizeof(uint32_t));
            // Rebasing by base plus VtxOffset points the list's indices into the joined vertex
            // array. VtxOffset may be non-zero because init sets RendererHasVtxOffset.
            uint32_t off = base + cmd.VtxOffset;
            const ImDrawIdx* src = list->IdxBuffer.Data + first;
            uint32_t bad = 0;
            for (uint32_t i = 0; i < (uint32_t)count; ++i) {
                uint64_t v = (uint64_t)off + src[i];
                // Accumulates instead of breaking. The bound is the vertices copied so far, so the
                // index must fall within this or an earlier list.
                bad |= v >= b.nvtx;
                b.idx[at + i] = (uint32_t)v;
            }
            if (bad) continue;  // an index past the list's vertices: the draw is dropped
            b.nidx = at + (uint32_t)count;
            b.draws = (UiDraw*)grow(b.draws, &b.cap_draws, b.ndraws + 1, sizeof(UiDraw));
            // The draw keeps the picture pointer, which kept_in_batch then holds alive.
            b.draws[b.ndraws++] = {{x0, y0, x1, y1}, (UiPicture*)cmd.GetTexID(), at, (uint32_t)count};
        }
    }
}

// A clip in target pixels as a scissor inside the target: each edge at the
// nearest pixel boundary (a pixel is inside when its centre is); false when
// nothing is left.
bool scissor_of(const float clip[4], uint32_t w, uint32_t h, VkRect2D* out) {
    // Each edge rounds as floor(x + 0.5) in double, then clamps to 0..w or 0..h. Example: 10.4
    // becomes 10 and 20.5 becomes 21, giving an offset of 10 and a width of 11.
    double x0 = std::floor((double)clip[0] + 0.5), y0 = std::floor((double)clip[1] + 0.5);
    double x1 = std::floor((double)clip[2] + 0.5), y1 = std::floor((double)clip[3] + 0.5);
    x0 = x0 < 0 ? 0 : x0 > w ? w : x0;
    x1 = x1 < 0 ? 0 : x1 > w ? w : x1;
    y0 = y0 < 0 ? 0 : y0 > h ? h : y0;
    y1 = y1 < 0 ? 0 : y1 > h ? h : y1;
    // Also false when the clip lies wholly outside the target.
    if (!(x1 > x0) || !(y1 > y0)) return false;
    *out = {{(int32_t)x0, (int32_t)y0}, {(uint32_t)(x1 - x0), (uint32_t)(y1 - y0)}};
    return true;
}

// Records the kept batch over the target, its bytes in this submission's ring.
void record(const VkOverlayTarget& t) {
    const UiBatch& b = g_ui.batch;
    // Nothing is recorded without draws or without a complete target.
    if (b.ndraws == 0 || !t.cmd || !t.view || t.width == 0 || t.height == 0) return;
    VkPipeline pipeline = pipeline_for(t.format);
    if (!pipeline) return;
    // The bytes are copied into this submission's ring on every call, which is why a record again
    // uploads anew; both uploads use 16-byte alignment.
    RingSpan v = vk_ring_upload(b.vtx, (uint64_t)b.nvtx * sizeof(ImDrawVert), 16);
    RingSpan i = vk_ring_upload(b.idx, (uint64_t)b.nidx * sizeof(uint32_t), 16);
    // The frame's overlay is skipped; later calls try the ring again but do not log again.
    if (!v.buffer || !i.buffer) {
        if (!g_ui.ring_logged) rt_log("[menu] the GUI's draw data does not fit the upload ring: not drawn\n");
        g_ui.ring_logged = 1;
        return;
    }
    VkCommandBuffer cmd = t.cmd;
    target_barrier(cmd, t.image);
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = t.view;
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // LOAD keeps the image already in the target under the overlay; STORE keeps the result.
    color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {t.width, t.height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    vk_cmd_state_foreign();
    g_vkd.vkCmdBeginRendering(cmd, &ri);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    VkDeviceSize voff = v.offset;
    vkCmdBindVertexBuffers(cmd, 0, 1, &v.buffer, &voff);
    vkCmdBindIndexBuffer(cmd, i.buffer, i.offset, VK_INDEX_TYPE_UINT32);
    VkViewport vp = {0, 0, (float)t.width, (float)t.height, 0.0f, 1.0f};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    // The last two floats start as (-1, -1) and are replaced by each bound picture's own white
    // coordinates.
    float pc[6] = {b.scale[0], b.scale[1], b.translate[0], b.translate[1], -1.0f, -1.0f};
    vkCmdPushConstants(cmd, g_ui.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, pc);
    // Pictures drawn are stamped with the submission this command buffer will belong to, so
    // sweep_pictures waits for it.
    uint64_t next = vk_next_submission();
    UiPicture* bound = nullptr;
    for (uint32_t d = 0; d < b.ndraws; ++d) {
        const UiDraw& draw = b.draws[d];
        VkRect2D sc;
        if (!scissor_of(draw.clip, t.width, t.height, &sc)) continue;
        // Consecutive draws of one picture share a single bind and a single push of its white
        // coordinates.
        if (draw.pic != bound) {
            vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ui.layout, 0, 1, &draw.pic->set, 0, NULL);
            vkCmdPushConstants(cmd, g_ui.layout, VK_SHADER_STAGE_VERTEX_BIT, 16, 8, draw.pic->white);
            bound = draw.pic;
        }
        draw.pic->last_use = next;
        vkCmdSetScissor(cmd, 0, 1, &sc);
        // The vertex offset is 0 because batch_build already rebased the indices.
        vkCmdDrawIndexed(cmd, draw.count, 1, draw.first_index, 0, 0);
    }
    g_vkd.vkCmdEndRendering(cmd);
    // The second barrier orders the overlay's writes before whatever renders into the target next.
    target_barrier(cmd, t.image);
}

// Null without a current context or before ui_vk_init set the user data.
UiContextData* context_data() {
    if (!ImGui::GetCurrentContext()) return nullptr;
    return (UiContextData*)ImGui::GetIO().BackendRendererUserData;
}

}  // namespace

bool ui_vk_init() {
    if (!ImGui::GetCurrentContext() || !g_vk.dev) {
        rt_log("[vk] ImGui Vulkan backend init failed\n");
        return false;
    }
    ImGuiIO& io = ImGui::GetIO();
    // A context already set up returns true without uploading its atlas again.
    if (io.BackendRendererUserData) return true;
    layouts();
    // The shaders are kept across contexts and made only once.
    if (!g_ui.vert) g_ui.vert = shader_module(kVertText, VK_STAGE_VERTEX, "menu.vert");
    if (!g_ui.frag) g_ui.frag = shader_module(kFragText, VK_STAGE_FRAGMENT, "menu.frag");
    if (!g_ui.vert || !g_ui.frag) {
        rt_log("[vk] ImGui Vulkan backend init failed\n");
        return false;
    }
    // The pipeline for the swapchain format is made ahead when that format is known.
    if (g_vk.sc_format) pipeline_for((VkFormat)g_vk.sc_format);
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    ImTextureID font = w > 0 && h > 0 ? ui_vk_create_picture(px, (uint32_t)w, (uint32_t)h) : nullptr;
    // The context data exists only with an atlas. On failure any atlas made is given up, and a
    // null one is ignored.
    UiContextData* data = font ? (UiContextData*)calloc(1, sizeof(UiContextData)) : nullptr;
    if (!data) {
        ui_vk_free_picture(font);
        rt_log("[vk] ImGui Vulkan backend init failed\n");
        return false;
    }
    data->font = (UiPicture*)font;
    // The atlas's white-texel coordinates let fills skip the texture.
    data->font->white[0] = io.Fonts->TexUvWhitePixel.x;
    data->font->white[1] = io.Fonts->TexUvWhitePixel.y;
    io.Fonts->SetTexID(font);
    io.BackendRendererUserData = data;
    io.BackendRendererName = "corvale_vk";
    // Lets the GUI library use VtxOffset, which batch_build honours.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    return true;
}

void ui_vk_shutdown() {
    UiContextData* data = context_data();
    if (!data) return;
    // Waits for presentation, then for the whole device under the queue lock, so no submission
    // still reads the atlas.
    vk_present_wait_idle();
    vk_queue_lock();
    vk_device_wait_idle();
    vk_queue_unlock();
    ImGuiIO& io = ImGui::GetIO();
    // Kept draw data may show this context's atlas: it is dropped with it.
    g_ui.batch.nvtx = g_ui.batch.nidx = g_ui.batch.ndraws = 0;
    // With the device idle and the batch empty, the sweep inside destroys the atlas at once.
    ui_vk_free_picture(data->font);
    io.Fonts->SetTexID(nullptr);
    io.BackendRendererUserData = nullptr;
    io.BackendRendererName = nullptr;
    io.BackendFlags &= ~ImGuiBackendFlags_RendererHasVtxOffset;
    free(data);
}

// The build comes before the sweep, so pictures named only by the old batch can go while those in
// the new batch stay.
void ui_vk_render(ImDrawData* dd, const VkOverlayTarget& t) {
    batch_build(dd);
    sweep_pictures();
    record(t);
}

// Pictures given up since the last render stay alive through kept_in_batch.
void ui_vk_record_again(const VkOverlayTarget& t) { record(t); }

ImTextureID ui_vk_create_picture(const uint8_t* rgba, uint32_t w, uint32_t h) {
    // Sizes are checked against both UI_VK_PICTURE_MAX and the device's 2D limit.
    if (!rgba || w == 0 || h == 0 || w > UI_VK_PICTURE_MAX || h > UI_VK_PICTURE_MAX || !g_vk.dev) return nullptr;
    if (w > g_vk.props.limits.maxImageDimension2D || h > g_vk.props.limits.maxImageDimension2D) return nullptr;
    layouts();
    // Sweeping first releases given-up pictures before a new image is allocated.
    sweep_pictures();
    UiPicture* p = (UiPicture*)calloc(1, sizeof(UiPicture));
    if (!p) return nullptr;
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // Out of memory leaves the picture out; any other failure is the device's
    // and stops as every renderer call does.
    VkResult r = vmaCreateImage(g_vk.vma, &ci, &ai, &p->image, &p->mem, NULL);
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
        rt_log("[menu] no memory for a %ux%u picture\n", w, h);
        free(p);
        return nullptr;
    }
    VK_CHECK(r);
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = p->image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    r = vkCreateImageView(g_vk.dev, &vi, NULL, &p->view);
    if (r == VK_ERROR_OUT_OF_DEVICE_MEMORY || r == VK_ERROR_OUT_OF_HOST_MEMORY) {
        rt_log("[menu] no memory for a %ux%u picture's view\n", w, h);
        vmaDestroyImage(g_vk.vma, p->image, p->mem);
        free(p);
        return nullptr;
    }
    VK_CHECK(r);
    // Up through the ring in bands of whole rows.
    VkCommandBuffer cmd = vk_cmd_upload();
    image_to_general(cmd, p->image);
    // A row is w * 4 bytes, and a band is the whole rows that fit 32 MiB. Example: w 16384 gives
    // 65536-byte rows and 512-row bands, so an h of 16384 takes 32 bands.
    uint64_t row = (uint64_t)w * 4;
    uint32_t band = (uint32_t)(kBandBytes / row > 0 ? kBandBytes / row : 1);
    for (uint32_t y = 0; y < h; y += band) {
        uint32_t rows = h - y < band ? h - y : band;
        RingSpan s = vk_ring_upload(rgba + y * row, rows * row, 16);
        // A band that does not fit the ring is fatal.
        if (!s.buffer) {
            rt_log("FATAL: no upload ring space for a picture band of %llu bytes\n",
                   (unsigned long long)(rows * row));
            rt_fatal();
        }
        VkBufferImageCopy region = {};
        region.bufferOffset = s.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageOffset = {0, (int32_t)y, 0};
        region.imageExtent = {w, rows, 1};
        vkCmdCopyBufferToImage(cmd, s.buffer, p->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    }
    p->set = picture_set(p->view, &p->pool);
    // Non-atlas pictures use (-1, -1); ui_vk_init overwrites these for an atlas.
    p->white[0] = p->white[1] = -1.0f;
    // Stamped with the submission that carries the upload, so a picture freed early is kept until
    // that completes.
    p->last_use = vk_next_submission();
    p->next = g_ui.pictures;
    g_ui.pictures = p;
    ++g_ui.picture_count;
    return (ImTextureID)p;
}

void ui_vk_free_picture(ImTextureID pic) {
    if (!pic) return;
    ((UiPicture*)pic)->freed = 1;
    sweep_pictures();
}

// Includes pictures given up but not yet destroyed.
uint32_t ui_vk_picture_count() { return g_ui.picture_count; }
