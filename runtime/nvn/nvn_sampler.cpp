// Samplers: the builder in guest memory and the host record, a plain copy of
// the builder's sampler state made at initialisation.
#include <cstdlib>
#include <cstring>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/host_sampler.h"
#include "nvn/nvn_guest.h"

namespace {

// Resolves a guest builder address to the builder struct in guest memory; every caller treats a
// null result as nothing to do.
GuestSamplerBuilder* builder(uint64_t addr) { return nvn_guest<GuestSamplerBuilder>("nvnSamplerBuilder", addr); }

// The getters are the same for a builder's state and a sampler's record.
using Resolve = HostSampler* (*)(uint64_t);
// Hands out the builder's embedded state, so one set of getter templates serves both builders and
// sampler records; a null builder stays null.
HostSampler* from_builder(uint64_t addr) {
    GuestSamplerBuilder* b = builder(addr);
    return b ? &b->state : nullptr;
}
// The host record that sampler_initialize attached to an initialised sampler object.
HostSampler* from_record(uint64_t addr) { return nvn_record<HostSampler>("nvnSampler", addr); }

// The whole state is zeroed first, so every field not named below (filters, compare mode, lod_min,
// bias, border colour) starts at zero; the device field lies outside the state and keeps its
// value.
void set_defaults(GuestContext* ctx) {
    GuestSamplerBuilder* b = builder(ctx->x[0]);
    if (!b) return;
    b->state = {};
    b->state.wrap[0] = b->state.wrap[1] = b->state.wrap[2] = 1;
    b->state.compare_func = 4;
    b->state.lod_max = 1000.0f;
    b->state.max_anisotropy = 1.0f;
}
// The device is kept on the builder, not in the state, so it is never copied into a sampler
// record.
void set_device(GuestContext* ctx) {
    if (GuestSamplerBuilder* b = builder(ctx->x[0])) b->device = ctx->x[1];
}
void get_device(GuestContext* ctx) {
    GuestSamplerBuilder* b = builder(ctx->x[0]);
    ctx->x[0] = b ? b->device : 0;
}
// Builder setters take the builder in x0 and their arguments from x1 on, each cut to 32 bits.
void set_min_mag(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) {
        s->min_filter = (uint32_t)ctx->x[1];
        s->mag_filter = (uint32_t)ctx->x[2];
    }
}
// x1, x2 and x3 fill the three wrap slots in order.
void set_wrap(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0]))
        for (int i = 0; i < 3; i++) s->wrap[i] = (uint32_t)ctx->x[1 + i];
}
void set_compare(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) {
        s->compare_mode = (uint32_t)ctx->x[1];
        s->compare_func = (uint32_t)ctx->x[2];
    }
}
void set_reduction(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) s->reduction_filter = (uint32_t)ctx->x[1];
}
// The float arguments come through nvn_arg_f32 by float index 0 and 1, not from the x registers
// that carry integers.
void set_lod_clamp(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) {
        s->lod_min = nvn_arg_f32(ctx, 0);
        s->lod_max = nvn_arg_f32(ctx, 1);
    }
}
void set_lod_bias(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) s->lod_bias = nvn_arg_f32(ctx, 0);
}
void set_anisotropy(GuestContext* ctx) {
    if (HostSampler* s = from_builder(ctx->x[0])) s->max_anisotropy = nvn_arg_f32(ctx, 0);
}
// The 16 bytes are copied as they are, so the float, signed and unsigned entry points can share
// this handler; nothing is written unless both the builder and the colour block resolve.
void set_border(GuestContext* ctx) {
    HostSampler* s = from_builder(ctx->x[0]);
    const void* color = nvn_guest_block("nvnSamplerBuilderSetBorderColor", ctx->x[1], 16);
    if (s && color) memcpy(s->border_color, color, 16);
}

// Each getter is instantiated twice, with from_builder for builders and from_record for
// initialised samplers; when the handle does not resolve, nothing is written to the out pointers.
template <Resolve R>
void get_min_mag(GuestContext* ctx) {
    if (HostSampler* s = R(ctx->x[0])) {
        nvn_out_u32("GetMinMagFilter", ctx->x[1], s->min_filter);
        nvn_out_u32("GetMinMagFilter", ctx->x[2], s->mag_filter);
    }
}
template <Resolve R>
void get_wrap(GuestContext* ctx) {
    if (HostSampler* s = R(ctx->x[0]))
        for (int i = 0; i < 3; i++) nvn_out_u32("GetWrapMode", ctx->x[1 + i], s->wrap[i]);
}
template <Resolve R>
void get_compare(GuestContext* ctx) {
    if (HostSampler* s = R(ctx->x[0])) {
        nvn_out_u32("GetCompare", ctx->x[1], s->compare_mode);
        nvn_out_u32("GetCompare", ctx->x[2], s->compare_func);
    }
}
// This getter answers in x0 rather than through a pointer, with 0 for a handle that does not
// resolve.
template <Resolve R>
void get_reduction(GuestContext* ctx) {
    HostSampler* s = R(ctx->x[0]);
    ctx->x[0] = s ? s->reduction_filter : 0;
}
template <Resolve R>
void get_lod_clamp(GuestContext* ctx) {
    if (HostSampler* s = R(ctx->x[0])) {
        nvn_out_f32("GetLodClamp", ctx->x[1], s->lod_min);
        nvn_out_f32("GetLodClamp", ctx->x[2], s->lod_max);
    }
}
template <Resolve R>
void get_lod_bias(GuestContext* ctx) {
    HostSampler* s = R(ctx->x[0]);
    nvn_return_f32(ctx, s ? s->lod_bias : 0.0f);
}
template <Resolve R>
void get_anisotropy(GuestContext* ctx) {
    HostSampler* s = R(ctx->x[0]);
    nvn_return_f32(ctx, s ? s->max_anisotropy : 0.0f);
}
template <Resolve R>
void get_border(GuestContext* ctx) {
    if (HostSampler* s = R(ctx->x[0])) nvn_out_bytes("GetBorderColor", ctx->x[1], s->border_color, 16);
}

void get_lod_snap(GuestContext* ctx) { nvn_return_f32(ctx, 0.0f); }

// x0 is the guest sampler and x1 the builder. Its first 8 bytes are checked before anything is
// allocated, so the later attach cannot meet a bad address, and x0 answers 1 on success or 0 on
// failure.
void sampler_initialize(GuestContext* ctx) {
    const HostSampler* state = from_builder(ctx->x[1]);
    if (!state || !nvn_guest_block("nvnSamplerInitialize", ctx->x[0], 8)) {
        ctx->x[0] = 0;
        return;
    }
    HostSampler* s = (HostSampler*)malloc(sizeof(HostSampler));
    if (!s) {
        rt_log("FATAL: out of memory for a sampler record\n");
        // Running out of memory ends the process instead of returning 0 to the guest.
        rt_fatal();
    }
    // The record is a snapshot, so changes made to the builder afterwards do not reach this
    // sampler.
    nvn_sampler_state_copy(s, state);
    nvn_record_attach("nvnSamplerInitialize", ctx->x[0], s);  // the object was checked above
    ctx->x[0] = 1;
}

void sampler_finalize(GuestContext* ctx) {
    HostSampler* s = from_record(ctx->x[0]);
    if (!s) return;
    // The record is detached before it is freed, so the guest object is never left pointing at
    // freed memory.
    nvn_record_detach("nvnSamplerFinalize", ctx->x[0], s);
    free(s);
}

// Equal sampling state, whatever the renderer cached.
void sampler_compare(GuestContext* ctx) {
    HostSampler* a = from_record(ctx->x[0]);
    HostSampler* b = from_record(ctx->x[1]);
    // The && short-circuit means memcmp runs only when both records exist; the answer is 1 or 0,
    // and 0 if either handle fails to resolve.
    ctx->x[0] = a && b && memcmp(a, b, NVN_SAMPLER_STATE_BYTES) == 0;
}

// Bound to entries that have no effect here; for GetDebugID this leaves x0 as the caller passed
// it.
void nothing(GuestContext*) {}

}  // namespace

// Only the leading NVN_SAMPLER_STATE_BYTES are copied, and renderer_handle is then cleared, so the
// new record never shares the source's renderer handle.
void nvn_sampler_state_copy(HostSampler* out, const HostSampler* in) {
    memcpy(out, in, NVN_SAMPLER_STATE_BYTES);
    out->renderer_handle = 0;
}

// Each entry name is bound to a handler. The border colour variants share the raw 16-byte
// handlers.
HLE_BINDING("nvnSamplerBuilderSetDefaults", set_defaults);
HLE_BINDING("nvnSamplerBuilderSetDevice", set_device);
HLE_BINDING("nvnSamplerBuilderGetDevice", get_device);
HLE_BINDING("nvnSamplerBuilderSetMinMagFilter", set_min_mag);
HLE_BINDING("nvnSamplerBuilderGetMinMagFilter", get_min_mag<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetWrapMode", set_wrap);
HLE_BINDING("nvnSamplerBuilderGetWrapMode", get_wrap<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetCompare", set_compare);
HLE_BINDING("nvnSamplerBuilderGetCompare", get_compare<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetReductionFilter", set_reduction);
HLE_BINDING("nvnSamplerBuilderGetReductionFilter", get_reduction<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetLodClamp", set_lod_clamp);
HLE_BINDING("nvnSamplerBuilderGetLodClamp", get_lod_clamp<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetLodBias", set_lod_bias);
HLE_BINDING("nvnSamplerBuilderGetLodBias", get_lod_bias<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetMaxAnisotropy", set_anisotropy);
HLE_BINDING("nvnSamplerBuilderGetMaxAnisotropy", get_anisotropy<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetBorderColor", set_border);
HLE_BINDING("nvnSamplerBuilderSetBorderColori", set_border);
HLE_BINDING("nvnSamplerBuilderSetBorderColorui", set_border);
HLE_BINDING("nvnSamplerBuilderGetBorderColor", get_border<from_builder>);
HLE_BINDING("nvnSamplerBuilderGetBorderColori", get_border<from_builder>);
HLE_BINDING("nvnSamplerBuilderGetBorderColorui", get_border<from_builder>);
HLE_BINDING("nvnSamplerBuilderSetLodSnap", nothing);
HLE_BINDING("nvnSamplerBuilderGetLodSnap", get_lod_snap);
HLE_BINDING("nvnSamplerInitialize", sampler_initialize);
HLE_BINDING("nvnSamplerFinalize", sampler_finalize);
HLE_BINDING("nvnSamplerGetMinMagFilter", get_min_mag<from_record>);
HLE_BINDING("nvnSamplerGetWrapMode", get_wrap<from_record>);
HLE_BINDING("nvnSamplerGetLodClamp", get_lod_clamp<from_record>);
HLE_BINDING("nvnSamplerGetLodBias", get_lod_bias<from_record>);
HLE_BINDING("nvnSamplerGetCompare", get_compare<from_record>);
HLE_BINDING("nvnSamplerGetBorderColor", get_border<from_record>);
HLE_BINDING("nvnSamplerGetBorderColori", get_border<from_record>);
HLE_BINDING("nvnSamplerGetBorderColorui", get_border<from_record>);
HLE_BINDING("nvnSamplerGetMaxAnisotropy", get_anisotropy<from_record>);
HLE_BINDING("nvnSamplerGetReductionFilter", get_reduction<from_record>);
HLE_BINDING("nvnSamplerCompare", sampler_compare);
HLE_BINDING("nvnSamplerSetDebugLabel", nothing);
HLE_BINDING("nvnSamplerGetDebugID", nothing);
