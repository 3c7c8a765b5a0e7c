// State records made by hand and applied to a shadow state, the way the
// executor applies the game's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "nvn/vulkan/exec/vk_shadow_state.h"

// One record of the kind: x1.. from x, s0.. from f, then the payload.
inline void apply_record(ShadowRenderState* s, uint32_t op, std::initializer_list<uint64_t> x,
                         const void* payload = nullptr, size_t n = 0, std::initializer_list<float> f = {}) {
    alignas(8) uint8_t buf[NVN_RECORD_HEADER + 512] = {};
    if (n > sizeof buf - NVN_RECORD_HEADER) n = sizeof buf - NVN_RECORD_HEADER;
    HostCommandRecord* r = (HostCommandRecord*)buf;
    r->opcode = op;
    r->size = (uint32_t)nvn_record_size(n);
    int i = 0;
    for (uint64_t v : x) r->x[i++] = v;
    i = 0;
    for (float v : f) memcpy(&r->s[i++], &v, sizeof v);
    if (n) memcpy(buf + NVN_RECORD_HEADER, payload, n);
    vk_state_apply(s, r);
}

// A fixed-size state object as its record.
template <class T>
inline void apply_object(ShadowRenderState* s, uint32_t op, const T& object) {
    apply_record(s, op, {}, &object, sizeof object);
}

// The state object as it is bound, changed, as its record.
inline void apply_depth_stencil(ShadowRenderState* s, void (*change)(NvnDepthStencilState&)) {
    NvnDepthStencilState d = s->depth_stencil;
    change(d);
    apply_object(s, NVN_OP_DEPTH_STENCIL_STATE, d);
}
inline void apply_polygon(ShadowRenderState* s, void (*change)(NvnPolygonState&)) {
    NvnPolygonState p = s->polygon;
    change(p);
    apply_object(s, NVN_OP_POLYGON_STATE, p);
}

// Colour targets 0..count-1 without views, and the depth target.
inline void apply_targets(ShadowRenderState* s, std::initializer_list<HostTexture*> colour, HostTexture* depth) {
    NvnRenderTargetBlock b = {};
    int i = 0;
    for (HostTexture* c : colour) b.color[i++] = c;
    b.depth = depth;
    apply_record(s, NVN_OP_RENDER_TARGETS, {(uint64_t)i}, &b, sizeof b);
}

// Viewport 0, scissor 0 and depth range 0.
inline void apply_viewport(ShadowRenderState* s, ShadowViewport v) {
    apply_record(s, NVN_OP_VIEWPORTS, {0, 1}, &v, sizeof v);
}
inline void apply_scissor(ShadowRenderState* s, ShadowScissor v) { apply_record(s, NVN_OP_SCISSORS, {0, 1}, &v, sizeof v); }
inline void apply_depth_range(ShadowRenderState* s, ShadowDepthRange v) {
    apply_record(s, NVN_OP_DEPTH_RANGES, {0, 1}, &v, sizeof v);
}

// A stencil value: which 0 reference, 1 write mask, 2 compare mask; faces
// bit 0 front, bit 1 back.
inline void apply_stencil(ShadowRenderState* s, uint64_t which, uint64_t faces, uint32_t value) {
    apply_record(s, NVN_OP_STENCIL_VALUE, {faces, value, 0, 0, 0, 0, which});
}

// The vertex attribute and stream states, as many as given.
inline void apply_attributes(ShadowRenderState* s, std::initializer_list<uint32_t> bits) {
    uint32_t a[VK_VERTEX_ATTRIBS] = {};
    uint64_t n = 0;
    for (uint32_t b : bits) a[n++] = b;
    apply_record(s, NVN_OP_VERTEX_ATTRIB_STATES, {n}, a, n * sizeof a[0]);
}
inline void apply_streams(ShadowRenderState* s, std::initializer_list<NvnVertexStreamState> streams) {
    NvnVertexStreamState a[VK_VERTEX_STREAMS] = {};
    uint64_t n = 0;
    for (const NvnVertexStreamState& st : streams) a[n++] = st;
    apply_record(s, NVN_OP_VERTEX_STREAM_STATES, {n}, a, n * sizeof a[0]);
}
