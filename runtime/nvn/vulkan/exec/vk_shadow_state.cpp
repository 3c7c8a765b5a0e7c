// State records into the shadow render state. Pure code over the record and
// the state: nothing here follows a pointer the record carries.
#include "nvn/vulkan/exec/vk_shadow_state.h"
#include "platform/env_settings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Stamps come in blocks of 2^32, one block per thread at a time from one
// counter (the first block is 1: stamps 0 and 1 are never handed out), so
// the executor and the look-ahead take stamps without sharing a cache line
// and no two writes in the process get the same one.
std::atomic<uint64_t> g_stamp_blocks;
thread_local uint64_t t_next_stamp;  // 0: this thread has no block yet

}  // namespace

uint64_t vk_state_new_stamp() {
    uint64_t next = t_next_stamp;
    if ((uint32_t)next == 0) next = (g_stamp_blocks.fetch_add(1, std::memory_order_relaxed) + 1) << 32;
    t_next_stamp = next + 1;
    return next;
}

void vk_state_touch(ShadowRenderState* s) {
    s->stamp = vk_state_new_stamp();
    s->view_stamp = vk_state_new_stamp();
}

namespace {

constexpr ShadowRenderState make_defaults() {
    ShadowRenderState s{};
    for (int i = 0; i < VK_VIEWPORTS; i++) {
        s.viewports[i] = {0, 0, 1280, 720};
        s.scissors[i] = {0, 0, 16384, 16384};
        s.depth_ranges[i] = {0, 1};
    }
    s.channel_mask.mask = 0xFFFFFFFF;
    for (int i = VK_STENCIL_FRONT_WRITE; i <= VK_STENCIL_BACK_COMPARE; i++) s.stencil[i] = 0xFF;
    s.depth_stencil.depth_write = 1;
    s.depth_stencil.depth_func = 2;
    s.polygon.front_face = 1;
    s.polygon.polygon_mode = 2;
    for (NvnBlendState& b : s.blend) b = {0, 2, 1, 2, 1, 1, 1, 0};  // ONE, ZERO, ADD for colour and alpha
    s.stamp = s.view_stamp = VK_STATE_DEFAULTS_STAMP;
    return s;
}
constexpr ShadowRenderState kDefaults = make_defaults();

}  // namespace

constinit ShadowRenderState g_vk_state = kDefaults;

namespace {

// The ranged binds: elements from the payload into slots [first, first + count).
struct RangeKind {
    uint32_t offset;  // of the slot array in the state
    uint32_t elem;    // bytes per element
    uint32_t slots;   // per stage
    bool staged;      // the record names a stage
};
constexpr RangeKind kVertexBuffers = {offsetof(ShadowRenderState, vertex_buffers), 16, VK_VERTEX_STREAMS, false};
constexpr RangeKind kUniformBuffers = {offsetof(ShadowRenderState, uniform_buffers), 16, VK_UNIFORM_SLOTS, true};
constexpr RangeKind kStorageBuffers = {offsetof(ShadowRenderState, storage_buffers), 16, VK_STORAGE_SLOTS, true};
constexpr RangeKind kTextures = {offsetof(ShadowRenderState, textures), 8, VK_TEXTURE_SLOTS, true};
constexpr RangeKind kImages = {offsetof(ShadowRenderState, images), 8, VK_IMAGE_SLOTS, true};
constexpr RangeKind kViewports = {offsetof(ShadowRenderState, viewports), 16, VK_VIEWPORTS, false};
constexpr RangeKind kScissors = {offsetof(ShadowRenderState, scissors), 16, VK_VIEWPORTS, false};
constexpr RangeKind kDepthRanges = {offsetof(ShadowRenderState, depth_ranges), 8, VK_VIEWPORTS, false};

bool pass_restart_always() {
    static const bool on = env_get("QUINTREL_VK_PASS_RESTART") != nullptr;
    return on;
}

const uint8_t* payload_of(const HostCommandRecord* r) { return (const uint8_t*)(r + 1); }
uint64_t payload_size(const HostCommandRecord* r) { return r->size > NVN_RECORD_HEADER ? r->size - NVN_RECORD_HEADER : 0; }

// The payload holds at least bytes (a record shorter than its header holds
// none): one compare of the size.
bool has_payload(const HostCommandRecord* r, uint32_t bytes) { return r->size >= NVN_RECORD_HEADER + bytes; }

// min(count, cap) as unsigned: a negative count from the game is huge.
uint64_t cap(uint64_t count, uint64_t limit) { return count < limit ? count : limit; }

// The record's fields: x1 = stage, x2 = first, x3 = count when staged, else
// x1 = first, x2 = count.
template <RangeKind k>
uint64_t first_of(const HostCommandRecord* r) { return r->x[k.staged ? 1 : 0]; }
template <RangeKind k>
uint64_t count_of(const HostCommandRecord* r) { return r->x[k.staged ? 2 : 1]; }

// The record's first slot; null outside the stages or the slots.
template <RangeKind k>
uint8_t* first_slot(ShadowRenderState* s, const HostCommandRecord* r) {
    const uint64_t stage = k.staged ? r->x[0] : 0;
    if (stage >= NVN_STAGE_SLOTS || first_of<k>(r) >= k.slots) return nullptr;
    return (uint8_t*)s + k.offset + (stage * k.slots + first_of<k>(r)) * k.elem;
}

// Any count: cut to the slots left and to the payload.
template <RangeKind k>
[[gnu::noinline]] void apply_range_many(ShadowRenderState* s, const HostCommandRecord* r) {
    uint8_t* dst = first_slot<k>(s, r);
    if (!dst) return;
    const uint64_t count = cap(cap(count_of<k>(r), k.slots - first_of<k>(r)), payload_size(r) / k.elem);
    memcpy(dst, payload_of(r), count * k.elem);
}

// Inlined per kind, so the element size and slot counts are constants; a
// single element with its payload (the common bind of one buffer) takes the
// short path, any other record the out-of-line one.
template <RangeKind k>
void apply_range(ShadowRenderState* s, const HostCommandRecord* r) {
    if (count_of<k>(r) != 1 || !has_payload(r, k.elem)) [[unlikely]]
        return apply_range_many<k>(s, r);
    if (uint8_t* dst = first_slot<k>(s, r)) memcpy(dst, payload_of(r), k.elem);
}

// The view: a new view stamp.
template <RangeKind k>
void apply_view(ShadowRenderState* s, const HostCommandRecord* r) {
    apply_range<k>(s, r);
    s->view_stamp = vk_state_new_stamp();
}

// A fixed-size state block, when the payload holds it.
template <size_t Bytes>
inline void apply_block(void* field, const HostCommandRecord* r) {
    if (has_payload(r, Bytes)) memcpy(field, payload_of(r), Bytes);
}

void apply_targets(ShadowRenderState* s, const HostCommandRecord* r) {
    if (!has_payload(r, sizeof(NvnRenderTargetBlock))) return;
    NvnRenderTargetBlock b;
    memcpy(&b, payload_of(r), sizeof b);
    ShadowTargets before = s->targets;
    ShadowTargets& t = s->targets;
    memset(&t, 0, sizeof t);
    t.color_count = (int32_t)cap(r->x[0], NVN_COLOR_TARGETS);
    for (int32_t i = 0; i < t.color_count; i++) {
        t.color[i] = b.color[i];
        t.color_view[i] = b.color_view[i];
        t.color_has_view[i] = b.color_has_view[i];
    }
    t.depth = b.depth;
    t.depth_view = b.depth_view;
    t.depth_has_view = b.depth_has_view;
    // The same targets again (a common record) keep the stamp.
    const bool changed = memcmp(&before, &t, sizeof t) != 0;
    if (changed) s->stamp = vk_state_new_stamp();
    if (changed || pass_restart_always()) s->targets_changed = 1;
}

void apply_stencil(ShadowRenderState* s, const HostCommandRecord* r) {
    int32_t which = r->x[6] == 0 ? VK_STENCIL_FRONT_REF : r->x[6] == 1 ? VK_STENCIL_FRONT_WRITE : VK_STENCIL_FRONT_COMPARE;
    if (r->x[0] & 1) s->stencil[which] = (uint32_t)r->x[1];
    if (r->x[0] & 2) s->stencil[which + 1] = (uint32_t)r->x[1];
}

using ApplyFn = void (*)(ShadowRenderState* s, const HostCommandRecord* r);

// The rest of the render state: a new stamp once written (also when the
// record was too short to change anything).
template <ApplyFn write>
void apply_stamped(ShadowRenderState* s, const HostCommandRecord* r) {
    write(s, r);
    s->stamp = vk_state_new_stamp();
}

void write_channel_mask(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<4>(&s->channel_mask, r); }
void write_color(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<4>(&s->color, r); }
void write_depth_stencil(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<8>(&s->depth_stencil, r); }
void write_multisample(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<24>(&s->multisample, r); }
void write_polygon(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<4>(&s->polygon, r); }
void write_blend_color(ShadowRenderState* s, const HostCommandRecord* r) { apply_block<16>(&s->blend_color, r); }
void write_program(ShadowRenderState* s, const HostCommandRecord* r) {
    s->program = (const HostProgram*)(uintptr_t)r->x[0];
}
void write_blend(ShadowRenderState* s, const HostCommandRecord* r) {
    if (has_payload(r, sizeof(NvnBlendState))) memcpy(&s->blend[payload_of(r)[0] & 7], payload_of(r), 8);
}
void write_attribs(ShadowRenderState* s, const HostCommandRecord* r) {
    s->attrib_count = (uint32_t)cap(cap(r->x[0], VK_VERTEX_ATTRIBS), payload_size(r) / 4);
    memcpy(s->attribs, payload_of(r), s->attrib_count * 4);
}
void write_streams(ShadowRenderState* s, const HostCommandRecord* r) {
    s->stream_count = (uint32_t)cap(cap(r->x[0], VK_VERTEX_STREAMS), payload_size(r) / 8);
    memcpy(s->streams, payload_of(r), s->stream_count * 8);
}
void write_texture_pool(ShadowRenderState* s, const HostCommandRecord* r) {
    s->texture_pool = (const HostTexturePool*)(uintptr_t)r->x[0];
}
void write_sampler_pool(ShadowRenderState* s, const HostCommandRecord* r) {
    s->sampler_pool = (const HostSamplerPool*)(uintptr_t)r->x[0];
}
void write_restart(ShadowRenderState* s, const HostCommandRecord* r) {
    s->restart_enable = r->x[0] != 0;
    s->restart_index = (uint32_t)r->x[1];
}
void write_polygon_offset(ShadowRenderState* s, const HostCommandRecord* r) {
    memcpy(s->polygon_offset, r->s, sizeof s->polygon_offset);
}
void write_copy_strides(ShadowRenderState* s, const HostCommandRecord* r) {
    s->copy_row_stride = r->x[0];
    s->copy_image_stride = r->x[1];
}

// The executor's handler of a kind: the kind's writer on the executor's
// instance, inlined (no second dispatch on the opcode).
template <ApplyFn apply>
void apply_to_executor(const HostCommandRecord* r) {
    apply(&g_vk_state, r);
}

struct StateKind {
    uint32_t opcode;
    ApplyFn apply;
    VkStateRecordFn on_executor;
};
template <ApplyFn apply>
constexpr StateKind kind(uint32_t opcode) {
    return {opcode, apply, apply_to_executor<apply>};
}

// Every kind with state meaning; the others are ignored.
constexpr StateKind kStateKinds[] = {
    // The binding arrays: outside the stamp.
    kind<apply_range<kVertexBuffers>>(NVN_OP_VERTEX_BUFFERS),
    kind<apply_range<kUniformBuffers>>(NVN_OP_UNIFORM_BUFFERS),
    kind<apply_range<kStorageBuffers>>(NVN_OP_STORAGE_BUFFERS),
    kind<apply_range<kTextures>>(NVN_OP_TEXTURES),
    kind<apply_range<kImages>>(NVN_OP_IMAGES),
    // New targets take a stamp of their own.
    kind<apply_targets>(NVN_OP_RENDER_TARGETS),
    kind<apply_view<kViewports>>(NVN_OP_VIEWPORTS),
    kind<apply_view<kScissors>>(NVN_OP_SCISSORS),
    kind<apply_view<kDepthRanges>>(NVN_OP_DEPTH_RANGES),
    kind<apply_stamped<write_channel_mask>>(NVN_OP_CHANNEL_MASK_STATE),
    kind<apply_stamped<write_color>>(NVN_OP_COLOR_STATE),
    kind<apply_stamped<write_depth_stencil>>(NVN_OP_DEPTH_STENCIL_STATE),
    kind<apply_stamped<write_multisample>>(NVN_OP_MULTISAMPLE_STATE),
    kind<apply_stamped<write_polygon>>(NVN_OP_POLYGON_STATE),
    kind<apply_stamped<write_blend_color>>(NVN_OP_BLEND_COLOR),
    kind<apply_stamped<write_program>>(NVN_OP_BIND_PROGRAM),
    kind<apply_stamped<write_blend>>(NVN_OP_BLEND_STATE),
    kind<apply_stamped<write_attribs>>(NVN_OP_VERTEX_ATTRIB_STATES),
    kind<apply_stamped<write_streams>>(NVN_OP_VERTEX_STREAM_STATES),
    kind<apply_stamped<write_texture_pool>>(NVN_OP_TEXTURE_POOL),
    kind<apply_stamped<write_sampler_pool>>(NVN_OP_SAMPLER_POOL),
    kind<apply_stamped<apply_stencil>>(NVN_OP_STENCIL_VALUE),
    kind<apply_stamped<write_restart>>(NVN_OP_PRIMITIVE_RESTART),
    kind<apply_stamped<write_polygon_offset>>(NVN_OP_POLYGON_OFFSET),
    kind<apply_stamped<write_copy_strides>>(NVN_OP_COPY_STRIDES),
};

struct StateTables {
    ApplyFn apply[NVN_OP_LAST + 1];
    VkStateRecordFn on_executor[NVN_OP_LAST + 1];
};
constexpr StateTables make_state_tables() {
    StateTables t{};
    for (const StateKind& k : kStateKinds) {
        t.apply[k.opcode] = k.apply;
        t.on_executor[k.opcode] = k.on_executor;
    }
    return t;
}
constexpr StateTables kStateTables = make_state_tables();

}  // namespace

void vk_state_apply(ShadowRenderState* s, const HostCommandRecord* r) {
    const uint32_t op = r->opcode;
    if (op <= NVN_OP_LAST && kStateTables.apply[op]) kStateTables.apply[op](s, r);
}

VkStateRecordFn vk_state_executor_handler(uint32_t opcode) {
    return opcode <= NVN_OP_LAST ? kStateTables.on_executor[opcode] : nullptr;
}

void vk_state_defaults(ShadowRenderState* s) { *s = kDefaults; }

void vk_state_reset() { vk_state_defaults(&g_vk_state); }
