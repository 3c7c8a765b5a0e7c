// The sampler state: the sampler builder in guest memory and the host record
// behind a guest sampler, a byte image of the builder's bytes 8 to 79. Sampler
// pool entries hold the same 72 bytes; the renderer keeps its cached sampler
// handle in the last 8, which never carry guest bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct HostSampler {
    uint32_t min_filter;        // 0
    uint32_t mag_filter;        // 4
    uint32_t wrap[3];           // 8 S, T, R
    uint32_t compare_mode;      // 20
    uint32_t compare_func;      // 24
    uint32_t reduction_filter;  // 28
    float lod_min;              // 32
    float lod_max;              // 36
    float lod_bias;             // 40
    float max_anisotropy;       // 44
    uint8_t border_color[16];   // 48 float, signed or unsigned: not recorded which
    uint64_t renderer_handle;   // 64 the renderer's cached sampler, 0 until it makes one
};
static_assert(sizeof(HostSampler) == 72, "HostSampler is 72 bytes");
static_assert(offsetof(HostSampler, wrap) == 8 && offsetof(HostSampler, compare_mode) == 20 &&
                  offsetof(HostSampler, compare_func) == 24 && offsetof(HostSampler, reduction_filter) == 28 &&
                  offsetof(HostSampler, lod_min) == 32 && offsetof(HostSampler, lod_max) == 36 &&
                  offsetof(HostSampler, lod_bias) == 40 && offsetof(HostSampler, max_anisotropy) == 44 &&
                  offsetof(HostSampler, border_color) == 48 && offsetof(HostSampler, renderer_handle) == 64,
              "HostSampler layout");

// Bytes of the sampler state that describe sampling (all but the handle).
constexpr size_t NVN_SAMPLER_STATE_BYTES = offsetof(HostSampler, renderer_handle);

struct GuestSamplerBuilder {
    uint64_t device;    // 0
    HostSampler state;  // 8 .. 79
};
static_assert(sizeof(GuestSamplerBuilder) == 80 && offsetof(GuestSamplerBuilder, state) == 8,
              "sampler builder layout");

// Copies the sampler state of a builder or record into a record or pool
// entry, with the renderer's handle bytes zeroed.
void nvn_sampler_state_copy(HostSampler* out, const HostSampler* in);
