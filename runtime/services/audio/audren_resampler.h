// The mixer's per-sample loops over one voice channel: resampling its decoded
// samples to the renderer's rate (Catmull-Rom) and adding the result into a
// mix buffer under a linear volume ramp. They run in vectors of 4 lanes, or
// of 8 where the CPU has AVX2; every lane does the same single-precision
// arithmetic in the same order, so both widths give the same samples.
#pragma once

#include <cstdint>

// Samples the resampler may read or write past the ones asked for: the
// caller's input holds this many more after its samples, its output this
// many more after n.
constexpr uint32_t AUDREN_RESAMPLE_SLACK = 8;

// out[i] for i < n: the curve through in[] at x = fraction + i * ratio, where
// in holds 4 samples of history then need decoded samples, then
// AUDREN_RESAMPLE_SLACK more (read, never heard); x's whole part is capped at
// need. Sample k of the input lies at x = k - 1, so ratio 1 and fraction 0
// give the samples one by one, three behind.
void audren_resample(const int16_t* in, uint32_t need, float fraction, float ratio, uint32_t n, float* out);

// dst[i] += (old_gain + i * (new_gain - old_gain) / n) * src[i] for i < n;
// nothing when both gains are 0.
void audren_ramp_into(float* dst, const float* src, float old_gain, float new_gain, uint32_t n);

// The lanes in use: 8 where the CPU has AVX2, else 4.
uint32_t audren_resampler_lanes();
// Asks for 4 or 8 lanes (8 only where the CPU has AVX2); the lanes in use.
uint32_t audren_resampler_set_lanes(uint32_t lanes);
