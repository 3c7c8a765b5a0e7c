/*
 * Runs the optional anti-aliasing and upscaling passes on the game image and draws the result into
 * the swapchain frame or an offscreen target. Layouts, pipelines and the two SMAA lookup textures
 * are made lazily on first use and kept in one static state. Work images live in fixed slots and
 * are rebuilt only when their size or format changes; an old image is retired until its submission
 * completes. vk_post_present chains the edge, weight and blend passes, then the EASU and RCAS
 * passes, each reading the previous output, and ends with the present pipeline. Captures and
 * read-backs submit the main command buffer and wait, so they block.
 */
#include "nvn/vulkan/present/vk_post.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/smaa_tables.h"
#include "nvn/vulkan/shaders/vk_builtin_shaders.h"
#include "nvn/vulkan/shaders/vk_own_pipeline.h"
#include "nvn/vulkan/textures/vk_sampler.h"

namespace {

// A pipeline cache entry. The first kCacheSize of each kind stay in the
// table; any further one is kept on a list of extras so that it is made
// once, not every frame.
struct PipelineEntry {
    // Together with format, this is the key of an entry: the fragment shader name, since each
    // table uses one fixed vertex shader.
    char name[32];
    VkFormat format;
    VkPipeline pipeline;
    PipelineEntry* next;  // extras only
};

// Present pipelines differ only by target format; post pipelines differ by shader and format.
constexpr int kPresentCache = 4, kPostCache = 16;

// A replaced work image, destroyed after the submission that last used it.
struct Retired {
    PostImage image;
    // The submission number current when the image was replaced; the image is freed once
    // vk_completed_submission reaches it.
    uint64_t after;
    Retired* next;
};

struct PostState {
    PostImage images[VK_POST_SLOTS];
    VkDescriptorSetLayout present_set_layout, post_set_layout;
    VkPipelineLayout present_layout, post_layout;
    PipelineEntry present[kPresentCache];
    PipelineEntry post[kPostCache];
    PipelineEntry* extras;
    // The SMAA area texture ([0]) and search texture ([1]), made once and never replaced.
    PostImage lookup[2];
    // The configuration of the last vk_post_present, compared bytewise to detect a change worth
    // logging.
    PostConfig last;
    uint8_t logged_once;
    Retired* retired;
};
PostState g_post;

// Walks with a pointer to the link, so unlinking the head and unlinking a middle entry are the
// same step; entries whose submission has not completed stay in the list.
void free_passed() {
    uint64_t done = vk_completed_submission();
    for (Retired** r = &g_post.retired; *r;) {
        if ((*r)->after > done) {
            r = &(*r)->next;
            continue;
        }
        Retired* gone = *r;
        *r = gone->next;
        vkDestroyImageView(g_vk.dev, gone->image.view, NULL);
        vmaDestroyImage(g_vk.vma, gone->image.image, gone->image.mem);
        free(gone);
    }
}

VkImageView make_view(VkImage image, VkFormat format) {
    VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView v = VK_NULL_HANDLE;
    VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &v));
    return v;
}

// Starts from UNDEFINED, so earlier contents are discarded; every later use in this file
// (rendering, copies, sampling) stays in GENERAL, so no other layout change is recorded here.
void to_general(VkCommandBuffer cmd, VkImage image) {
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = 0;
    b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_vkd.vkCmdPipelineBarrier2(cmd, &di);
}

void make_image(PostImage* d, uint32_t w, uint32_t h, VkFormat format, VkImageUsageFlags usage) {
    VkImageCreateInfo ci = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo ai = {};
    ai.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    VK_CHECK(vmaCreateImage(g_vk.vma, &ci, &ai, &d->image, &d->mem, NULL));
    d->format = format;
    d->width = w;
    d->height = h;
    d->view = make_view(d->image, format);
    // The transition goes into the main command buffer; the lookup upload and the capture record
    // their uses after it on that same buffer.
    to_general(vk_cmd_main(), d->image);
}

VkDescriptorSetLayout set_layout(uint32_t bindings) {
    // At most four bindings, all combined image samplers for the fragment stage.
    VkDescriptorSetLayoutBinding b[4] = {};
    for (uint32_t i = 0; i < bindings; ++i) {
        b[i].binding = i;
        b[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        b[i].descriptorCount = 1;
        b[i].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
    }
    VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    li.bindingCount = bindings;
    li.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &li, NULL, &l));
    return l;
}

VkPipelineLayout pipeline_layout(VkDescriptorSetLayout set, VkShaderStageFlags push_stage) {
    // Thirty-two bytes, the two groups of four floats in PostParams and PresentParams, which are
    // pushed with sizeof.
    VkPushConstantRange range = {push_stage, 0, 32};
    VkPipelineLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &set;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreatePipelineLayout(g_vk.dev, &ci, NULL, &l));
    return l;
}

// A full-screen-triangle pipeline: no vertex input, no culling, no blending,
// dynamic viewport and scissor, dynamic rendering into one colour format.
VkPipeline make_pipeline(const char* vert, const char* frag, VkPipelineLayout layout, VkFormat format) {
    VkPipelineColorBlendAttachmentState att = {};
    // All four colour channels are written.
    att.colorWriteMask = 0xF;
    VkOwnPipeline d = {};
    d.vert = vk_builtin_shader(vert);
    d.frag = vk_builtin_shader(frag);
    d.colour_count = 1;
    d.colour_formats = &format;
    d.blend = &att;
    d.layout = layout;
    VkPipeline p;
    VK_CHECK(vk_own_pipeline(d, &p));
    return p;
}

// The pipeline of (name, format) in the table or among the extras, made
// when missing.
VkPipeline cached(PipelineEntry* table, int size, const char* vert, const char* frag, VkPipelineLayout layout,
                  VkFormat format) {
    // Entries fill in order, so the first empty one means the pair is not in the table, and the
    // new pipeline takes that slot.
    for (int i = 0; i < size; ++i) {
        PipelineEntry& e = table[i];
        if (!e.pipeline) {
            snprintf(e.name, sizeof e.name, "%s", frag);
            e.format = format;
            e.pipeline = make_pipeline(vert, frag, layout, format);
            return e.pipeline;
        }
        if (e.format == format && strcmp(e.name, frag) == 0) return e.pipeline;
    }
    for (PipelineEntry* e = g_post.extras; e; e = e->next)
        if (e->format == format && strcmp(e->name, frag) == 0) return e->pipeline;
    // When the table is full, the extras are searched, then a new entry is pushed at the head of
    // the list; nothing here frees it.
    PipelineEntry* e = (PipelineEntry*)calloc(1, sizeof(PipelineEntry));
    if (!e) {
        rt_log("FATAL: out of memory for a pipeline entry\n");
        rt_fatal();
    }
    snprintf(e->name, sizeof e->name, "%s", frag);
    e->format = format;
    e->pipeline = make_pipeline(vert, frag, layout, format);
    e->next = g_post.extras;
    g_post.extras = e;
    return e->pipeline;
}

// NONE discards the old contents, which works where the full-screen triangle overwrites every
// pixel; KEEP loads them.
enum Load { LOAD_NONE, LOAD_CLEAR, LOAD_KEEP };

void begin_rendering(VkCommandBuffer cmd, PostImage* out, Load load, const float* rgba = nullptr) {
    VkRenderingAttachmentInfo color = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    // Without rgba the clear colour stays zero from the initialiser, so LOAD_CLEAR alone clears to
    // transparent black.
    if (rgba) memcpy(color.clearValue.color.float32, rgba, sizeof(float) * 4);
    bool clear = load == LOAD_CLEAR;
    color.imageView = out->view;
    color.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
    color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR
                         : load == LOAD_KEEP ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {out->width, out->height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    vk_cmd_state_foreign();
    g_vkd.vkCmdBeginRendering(cmd, &ri);
}

// Sets viewport and scissor; a viewport beyond the device's limits (a
// letterbox wider than 16384 pixels, say) is cut to them, as Vulkan allows
// no larger one.
void viewport(VkCommandBuffer cmd, float x, float y, float w, float h, uint32_t sw, uint32_t sh) {
    const VkPhysicalDeviceLimits& lim = g_vk.props.limits;
    w = std::fmin(w, (float)lim.maxViewportDimensions[0]);
    h = std::fmin(h, (float)lim.maxViewportDimensions[1]);
    // x and y are then kept inside the viewport bounds range so that x + w fits; a 20000-wide
    // letterbox on a 16384 limit is drawn 16384 wide.
    x = std::fmax(std::fmin(x, lim.viewportBoundsRange[1] - w), lim.viewportBoundsRange[0]);
    y = std::fmax(std::fmin(y, lim.viewportBoundsRange[1] - h), lim.viewportBoundsRange[0]);
    VkViewport vp = {x, y, w, h, 0.0f, 1.0f};
    // The scissor always covers the whole target, not just the viewport.
    VkRect2D sc = {{0, 0}, {sw, sh}};
    vkCmdSetViewport(cmd, 0, 1, &vp);
    vkCmdSetScissor(cmd, 0, 1, &sc);
}

// Records a descriptor set of bindings 0..slots-1 with the views (linear
// sampler, GENERAL layout) and binds it. Bindings past the n views get the
// first one: every binding of the set holds a valid image.
void bind_inputs(VkCommandBuffer cmd, VkDescriptorSetLayout layout, VkPipelineLayout pl, const VkImageView* views,
                 int n, int slots) {
    // A new descriptor set is taken on every call.
    VkDescriptorSet set = vk_descriptor_set_alloc(layout);
    VkDescriptorImageInfo ii[4] = {};
    VkWriteDescriptorSet w[4] = {};
    for (int i = 0; i < slots; ++i) {
        // With n 2 and slots 4, as in the SMAA blend pass, bindings 2 and 3 get views[0].
        ii[i] = {vk_sampler_basic(1), views[i < n ? i : 0], VK_IMAGE_LAYOUT_GENERAL};
        w[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        w[i].dstSet = set;
        w[i].dstBinding = (uint32_t)i;
        w[i].descriptorCount = 1;
        w[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
        w[i].pImageInfo = &ii[i];
    }
    vkUpdateDescriptorSets(g_vk.dev, (uint32_t)slots, w, 0, NULL);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pl, 0, 1, &set, 0, NULL);
}

}  // namespace

VkPipelineLayout vk_present_layout() {
    // Made on the first call; the present layout pushes constants to the vertex stage, the post
    // layout to the fragment stage.
    if (!g_post.present_layout) {
        g_post.present_set_layout = set_layout(1);
        g_post.present_layout = pipeline_layout(g_post.present_set_layout, VK_SHADER_STAGE_VERTEX_BIT);
    }
    return g_post.present_layout;
}

VkPipelineLayout vk_post_layout() {
    if (!g_post.post_layout) {
        g_post.post_set_layout = set_layout(4);
        g_post.post_layout = pipeline_layout(g_post.post_set_layout, VK_SHADER_STAGE_FRAGMENT_BIT);
    }
    return g_post.post_layout;
}

VkDescriptorSetLayout vk_post_set_layout() {
    // Ensures the set layout exists before it is returned.
    vk_post_layout();
    return g_post.post_set_layout;
}

VkPipeline vk_present_pipeline(VkFormat format) {
    return cached(g_post.present, kPresentCache, "present.vert", "present.frag", vk_present_layout(), format);
}

VkPipeline vk_post_pipeline(const char* name, VkFormat format) {
    return cached(g_post.post, kPostCache, "post.vert", name, vk_post_layout(), format);
}

PostImage* vk_post_image(int slot, uint32_t width, uint32_t height, VkFormat format) {
    if (slot < 0 || slot >= VK_POST_SLOTS) {
        rt_log("FATAL: post image slot %d\n", slot);
        rt_fatal();
    }
    PostImage* d = &g_post.images[slot];
    // Same size and format: the slot, its image and its view are reused unchanged.
    if (d->image && d->width == width && d->height == height && d->format == format) return d;
    // Older retirements are swept only when an image is being replaced.
    free_passed();
    if (d->image) {
        // The submission being recorded may still use the old image: it is
        // freed once the GPU has finished that submission.
        Retired* r = (Retired*)malloc(sizeof(Retired));
        if (!r) {
            rt_log("FATAL: out of memory for a retired post image\n");
            rt_fatal();
        }
        *r = {*d, vk_next_submission(), g_post.retired};
        g_post.retired = r;
        *d = {};
    }
    // d was zeroed when the old image was retired, and make_image fills it afresh.
    make_image(d, width, height, format,
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                   VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    return d;
}

void vk_post_pass(VkCommandBuffer cmd, const char* name, const VkImageView* inputs, int n, PostImage* out,
                  const PostParams& pc, bool clear) {
    // Also creates g_post.post_set_layout and post_layout on first use, which bind_inputs and the
    // push below read directly, so this call must come first.
    VkPipeline p = vk_post_pipeline(name, out->format);
    // Makes the previous pass's writes, often this pass's inputs, visible before rendering starts.
    vk_cmd_full_barrier(cmd);
    // A cleared output starts at zero everywhere; otherwise the old contents are undefined before
    // the draw.
    begin_rendering(cmd, out, clear ? LOAD_CLEAR : LOAD_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    bind_inputs(cmd, g_post.post_set_layout, g_post.post_layout, inputs, n, 4);
    viewport(cmd, 0, 0, (float)out->width, (float)out->height, out->width, out->height);
    vkCmdPushConstants(cmd, g_post.post_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof pc, &pc);
    // Three vertices with no vertex input: one triangle that covers the viewport.
    vkCmdDraw(cmd, 3, 1, 0, 0);
    g_vkd.vkCmdEndRendering(cmd);
}

VkImageView vk_smaa_lookup_texture(int which) {
    // Any nonzero which selects the search texture.
    PostImage* d = &g_post.lookup[which ? 1 : 0];
    if (!d->image) {
        bool area = which == 0;
        uint32_t w = area ? SMAA_AREA_WIDTH : SMAA_SEARCH_WIDTH, h = area ? SMAA_AREA_HEIGHT : SMAA_SEARCH_HEIGHT;
        size_t bytes = area ? SMAA_AREA_BYTES : SMAA_SEARCH_BYTES;
        make_image(d, w, h, area ? VK_FORMAT_R8G8_UNORM : VK_FORMAT_R8_UNORM,
                   VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
        // Uploaded once, at 16-byte alignment, from the tables built on first use; rows are
        // tightly packed.
        RingSpan span = vk_ring_upload(area ? smaa_area_data() : smaa_search_data(), bytes, 16);
        if (!span.buffer) {
            rt_log("FATAL: no upload space for an SMAA lookup texture\n");
            rt_fatal();
        }
        VkCommandBuffer cmd = vk_cmd_main();
        // Barriers on both sides order the copy against earlier and later work on the main command
        // buffer.
        vk_cmd_full_barrier(cmd);
        VkBufferImageCopy region = {};
        region.bufferOffset = span.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {w, h, 1};
        vkCmdCopyBufferToImage(cmd, span.buffer, d->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
        vk_cmd_full_barrier(cmd);
    }
    return d->view;
}

uint32_t vk_post_output_size(float viewport, float crop_scale) {
    // A positive crop scale enlarges the output: a viewport of 1280 with crop 0.5 gives 2560.
    double v = crop_scale > 0 ? (double)viewport / crop_scale : (double)viewport;
    if (!(v >= 0)) return 0;  // NaN or negative
    // Rounds to nearest, with ties to even in the default mode: 640.5 gives 640.
    v = std::nearbyint(v);
    // Capped at VK_POST_MAX_SIZE, so a tiny crop scale cannot ask for a huge image.
    return v > VK_POST_MAX_SIZE ? VK_POST_MAX_SIZE : (uint32_t)v;
}

bool vk_post_fsr_runs(bool fsr1, uint32_t in_w, uint32_t in_h, uint32_t out_w, uint32_t out_h) {
    // Runs only when the output is more than one pixel larger in some dimension: 1280 to 1281 is
    // skipped, 1280 to 1282 runs. The 64-bit sum cannot wrap at UINT32_MAX.
    return fsr1 && ((uint64_t)in_w + 1 < out_w || (uint64_t)in_h + 1 < out_h);
}

void vk_post_present(VkCommandBuffer cmd, const PostInput& in, float x, float y, float w, float h,
                     const PresentParams& params, PostImage* target) {
    // Nothing is drawn for a missing or empty input.
    if (!in.view || in.width == 0 || in.height == 0) return;
    uint32_t ow = vk_post_output_size(w, params.crop[2]), oh = vk_post_output_size(h, params.crop[3]);
    bool smaa = g_settings.antialias == 1;
    // A zero output size, from a NaN or negative viewport, turns FSR off.
    bool fsr = ow && oh && vk_post_fsr_runs(g_settings.upscaler == 2, in.width, in.height, ow, oh);
    VkImageView view = in.view;
    if (smaa || fsr) {
        // When drawing into the open frame, that frame's rendering is suspended so the passes can
        // begin their own, and it is resumed at the end.
        if (!target) vk_frame_pass_end();
        float iw = (float)in.width, ih = (float)in.height;
        if (smaa) {
            const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
            // Texel size, then size of the input: 1280x720 gives 1/1280, 1/720, 1280, 720.
            PostParams pc = {{1.0f / iw, 1.0f / ih, iw, ih}, {0, 0, 0, 0}};
            PostImage* edges = vk_post_image(VK_POST_SMAA_EDGES, in.width, in.height, f);
            PostImage* weights = vk_post_image(VK_POST_SMAA_WEIGHTS, in.width, in.height, f);
            PostImage* out = vk_post_image(VK_POST_SMAA_OUT, in.width, in.height, f);
            VkImageView e_in[1] = {view};
            // Edges and weights are cleared; the blend pass overwrites everything and reads the
            // original image together with the weights.
            vk_post_pass(cmd, "smaa_edge.frag", e_in, 1, edges, pc, true);
            VkImageView w_in[3] = {edges->view, vk_smaa_lookup_texture(0), vk_smaa_lookup_texture(1)};
            vk_post_pass(cmd, "smaa_weight.frag", w_in, 3, weights, pc, true);
            VkImageView b_in[2] = {view, weights->view};
            vk_post_pass(cmd, "smaa_blend.frag", b_in, 2, out, pc, false);
            view = out->view;
        }
        if (fsr) {
            const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
            float sx = iw / (float)ow, sy = ih / (float)oh;
            // The input-over-output scale and the half-texel offset: 1280 to 1920 gives sx 0.6667
            // and an offset of -0.1667.
            PostParams easu = {{sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f}, {iw, ih, 0, 0}};
            PostImage* e = vk_post_image(VK_POST_EASU_OUT, ow, oh, f);
            // EASU reads the SMAA output when SMAA ran, otherwise the input.
            vk_post_pass(cmd, "easu.frag", &view, 1, e, easu, false);
            PostParams rcas = {{0.8705506f, 0, 0, 0}, {(float)ow, (float)oh, 0, 0}};
            PostImage* r = vk_post_image(VK_POST_RCAS_OUT, ow, oh, f);
            vk_post_pass(cmd, "rcas.frag", &e->view, 1, r, rcas, false);
            view = r->view;
        }
        // Makes the last pass's writes visible to the present draw's sampling.
        vk_cmd_full_barrier(cmd);
        if (!target) vk_frame_pass_resume();
    }
    PostConfig now = {in.width, in.height, ow, oh, (uint8_t)smaa, (uint8_t)fsr};
    bool changed = memcmp(&now, &g_post.last, sizeof now) != 0;
    // Without any effect the first configuration is not worth a line.
    if (changed && (smaa || fsr || g_post.logged_once)) {
        rt_log("[post] %ux%u%s%s -> %ux%u\n", in.width, in.height, smaa ? " smaa" : "", fsr ? " fsr1" : "", ow, oh);
        g_post.logged_once = 1;
    }
    g_post.last = now;

    // The present pass: into the open frame, or into the target (its own pass).
    uint32_t tw = target ? target->width : g_vk.sc_width, th = target ? target->height : g_vk.sc_height;
    if (target) {
        vk_cmd_full_barrier(cmd);
        begin_rendering(cmd, target, LOAD_KEEP);
    }
    // Also creates the present layouts that bind_inputs and the push below read directly.
    VkPipeline p = vk_present_pipeline(target ? target->format : vk_target_format());
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    bind_inputs(cmd, g_post.present_set_layout, g_post.present_layout, &view, 1, 1);
    viewport(cmd, x, y, w, h, tw, th);
    vkCmdPushConstants(cmd, g_post.present_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof params, &params);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    if (target) g_vkd.vkCmdEndRendering(cmd);
    else viewport(cmd, 0, 0, (float)tw, (float)th, tw, th);
}

PostConfig vk_post_last_config() { return g_post.last; }

// Draws into the frame pass that is already open, with no barrier or begin; crop {0,0,1,1} shows
// the whole image.
void vk_present_plain(VkCommandBuffer cmd, PostImage* image) {
    if (!image || !image->image) return;
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    VkPipeline p = vk_present_pipeline(vk_target_format());
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    bind_inputs(cmd, g_post.present_set_layout, g_post.present_layout, &image->view, 1, 1);
    viewport(cmd, 0, 0, (float)g_vk.sc_width, (float)g_vk.sc_height, g_vk.sc_width, g_vk.sc_height);
    vkCmdPushConstants(cmd, g_post.present_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof params, &params);
    vkCmdDraw(cmd, 3, 1, 0, 0);
}

// A render pass that only clears: the image becomes rgba everywhere.
void vk_post_fill(VkCommandBuffer cmd, PostImage* image, const float rgba[4]) {
    vk_cmd_full_barrier(cmd);
    begin_rendering(cmd, image, LOAD_CLEAR, rgba);
    g_vkd.vkCmdEndRendering(cmd);
}

void vk_present_into(VkCommandBuffer cmd, VkImageView view, PostImage* target, const PresentParams& params) {
    VkPipeline p = vk_present_pipeline(target->format);
    vk_cmd_full_barrier(cmd);
    // Contents are discarded because the triangle covers the whole target.
    begin_rendering(cmd, target, LOAD_NONE);
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p);
    bind_inputs(cmd, g_post.present_set_layout, g_post.present_layout, &view, 1, 1);
    viewport(cmd, 0, 0, (float)target->width, (float)target->height, target->width, target->height);
    vkCmdPushConstants(cmd, g_post.present_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof params, &params);
    vkCmdDraw(cmd, 3, 1, 0, 0);
    g_vkd.vkCmdEndRendering(cmd);
}

bool vk_post_capture(VkImageView view, uint32_t width, uint32_t height, const PresentParams& params,
                     const char* path) {
    PostImage img = {};
    // A temporary image, used only as a colour target and a copy source.
    make_image(&img, width, height, VK_FORMAT_R8G8B8A8_UNORM,
               VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    vk_present_into(vk_cmd_main(), view, &img, params);
    uint8_t* px = (uint8_t*)malloc((size_t)width * height * 4);
    if (!px) {
        rt_log("FATAL: out of memory for a capture of %ux%u\n", width, height);
        rt_fatal();
    }
    vk_post_image_read(&img, px);  // waits for the GPU: the image can go at once
    vkDestroyImageView(g_vk.dev, img.view, NULL);
    vmaDestroyImage(g_vk.vma, img.image, img.mem);
    // Alpha is forced opaque, so the PNG has no transparent pixels whatever the shader wrote.
    for (size_t i = 0; i < (size_t)width * height; ++i) px[i * 4 + 3] = 255;
    bool ok = vk_save_png(path, px, width, height);
    free(px);
    return ok;
}

bool vk_post_save_png(PostImage* image, const char* path) {
    uint8_t* px = (uint8_t*)malloc((size_t)image->width * image->height * 4);
    if (!px) {
        rt_log("FATAL: out of memory for a picture of %ux%u\n", image->width, image->height);
        rt_fatal();
    }
    vk_post_image_read(image, px);
    for (size_t i = 0; i < (size_t)image->width * image->height; ++i) px[i * 4 + 3] = 255;
    bool ok = vk_save_png(path, px, image->width, image->height);
    free(px);
    return ok;
}

void vk_post_image_read(PostImage* image, uint8_t* out) {
    // Counts 4 bytes per texel, matching the RGBA8 formats used for the work images.
    uint64_t bytes = (uint64_t)image->width * image->height * 4;
    RingSpan rb = vk_readback_buffer(bytes);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_cmd_full_barrier(cmd);
    // bufferOffset and row length are zero, so rows are packed back to back at the start of the
    // buffer.
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {image->width, image->height, 1};
    vkCmdCopyImageToBuffer(cmd, image->image, VK_IMAGE_LAYOUT_GENERAL, rb.buffer, 1, &region);
    vk_cmd_full_barrier(cmd);
    // Submits the main command buffer, including everything recorded before this call, and blocks
    // until that submission completes, so out is filled on return.
    uint64_t n = vk_submit_plain();
    vk_wait_reason("post read-back");
    vk_wait_submission(n);
    memcpy(out, rb.host, bytes);
}
