#include "services/audio/audren_resampler.h"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "services/audio/audio_records.h"

namespace {

#define LANES_INLINE inline __attribute__((always_inline))

typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef int32_t I8 __attribute__((vector_size(32)));

// What differs between the widths. rows() loads each lane's four neighbours
// (src + index[k] onwards) as one row per lane and transpose() turns them
// into one vector per neighbour.
template <uint32_t W>
struct Lanes;

template <>
struct Lanes<4> {
    typedef F4 F;
    typedef I4 I;
    static constexpr I first = {0, 1, 2, 3};
    static LANES_INLINE void rows(const float* src, const uint32_t* index, F& r0, F& r1, F& r2, F& r3) {
        memcpy(&r0, src + index[0], sizeof r0);
        memcpy(&r1, src + index[1], sizeof r1);
        memcpy(&r2, src + index[2], sizeof r2);
        memcpy(&r3, src + index[3], sizeof r3);
    }
    static LANES_INLINE void transpose(F& r0, F& r1, F& r2, F& r3) {
        F t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5), t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
        F t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7), t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
        r0 = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
        r1 = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
        r2 = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
        r3 = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
    }
};

// Lanes 0-3 in the low half of each vector, 4-7 in the high half: the
// shuffles work within each half, as the 4-lane ones do.
template <>
struct Lanes<8> {
    typedef F8 F;
    typedef I8 I;
    static constexpr I first = {0, 1, 2, 3, 4, 5, 6, 7};
    static LANES_INLINE void row(const float* low, const float* high, F& r) {
        F4 a, b;
        memcpy(&a, low, sizeof a);
        memcpy(&b, high, sizeof b);
        r = __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
    }
    static LANES_INLINE void rows(const float* src, const uint32_t* index, F& r0, F& r1, F& r2, F& r3) {
        row(src + index[0], src + index[4], r0);
        row(src + index[1], src + index[5], r1);
        row(src + index[2], src + index[6], r2);
        row(src + index[3], src + index[7], r3);
    }
    static LANES_INLINE void transpose(F& r0, F& r1, F& r2, F& r3) {
        F t0 = __builtin_shufflevector(r0, r1, 0, 8, 1, 9, 4, 12, 5, 13);
        F t1 = __builtin_shufflevector(r2, r3, 0, 8, 1, 9, 4, 12, 5, 13);
        F t2 = __builtin_shufflevector(r0, r1, 2, 10, 3, 11, 6, 14, 7, 15);
        F t3 = __builtin_shufflevector(r2, r3, 2, 10, 3, 11, 6, 14, 7, 15);
        r0 = __builtin_shufflevector(t0, t1, 0, 1, 8, 9, 4, 5, 12, 13);
        r1 = __builtin_shufflevector(t0, t1, 2, 3, 10, 11, 6, 7, 14, 15);
        r2 = __builtin_shufflevector(t2, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        r3 = __builtin_shufflevector(t2, t3, 2, 3, 10, 11, 6, 7, 14, 15);
    }
};

// The input as floats: 4 samples of history, need samples, then up to 7 of
// the slack (whole vectors of 8).
typedef float ResampleInput[4 + AUDREN_MAX_FRAME + AUDREN_RESAMPLE_SLACK];

template <uint32_t W>
LANES_INLINE void resample_lanes(const float* src, uint32_t need, float fraction, float ratio, uint32_t n, float* out) {
    typedef typename Lanes<W>::F F;
    typedef typename Lanes<W>::I I;
    // Positions x = fraction + i x ratio: their whole parts (x >= 0, so
    // truncation is the floor) and what is left.
    alignas(32) uint32_t index[AUDREN_MAX_FRAME + AUDREN_RESAMPLE_SLACK];
    alignas(32) float frac[AUDREN_MAX_FRAME + AUDREN_RESAMPLE_SLACK];
    const I last = I{} + (int32_t)need;
    I at = Lanes<W>::first;
    for (uint32_t i = 0; i < n; i += W, at += (int32_t)W) {
        F x = fraction + __builtin_convertvector(at, F) * ratio;
        I whole = __builtin_convertvector(x, I);
        F t = x - __builtin_convertvector(whole, F);
        I j = whole < last ? whole : last;
        memcpy(index + i, &j, sizeof j);
        memcpy(frac + i, &t, sizeof t);
    }
    // Catmull-Rom through each position's four neighbours. At t = 0 it gives
    // s0 exactly, so ratio 1 passes the samples through.
    for (uint32_t i = 0; i < n; i += W) {
        F sm1, s0, s1, s2, t;
        Lanes<W>::rows(src, index + i, sm1, s0, s1, s2);
        Lanes<W>::transpose(sm1, s0, s1, s2);
        memcpy(&t, frac + i, sizeof t);
        F y = s0 + t * (0.5f * (s1 - sm1) +
                        t * (sm1 - 2.5f * s0 + 2.0f * s1 - 0.5f * s2 + t * (0.5f * (s2 - sm1) + 1.5f * (s0 - s1))));
        memcpy(out + i, &y, sizeof y);
    }
}

// The sample positions count up as whole numbers converted to floats (exact),
// as in the tail.
template <uint32_t W>
LANES_INLINE void ramp_lanes(float* dst, const float* src, float old_gain, float new_gain, uint32_t n) {
    typedef typename Lanes<W>::F F;
    typedef typename Lanes<W>::I I;
    if (old_gain == 0.0f && new_gain == 0.0f) return;
    float step = (new_gain - old_gain) / (float)n;
    uint32_t i = 0;
    I at = Lanes<W>::first;
    for (; i + W <= n; i += W, at += (int32_t)W) {
        F d, s;
        memcpy(&d, dst + i, sizeof d);
        memcpy(&s, src + i, sizeof s);
        d += (old_gain + __builtin_convertvector(at, F) * step) * s;
        memcpy(dst + i, &d, sizeof d);
    }
    for (; i < n; i++) dst[i] += (old_gain + (float)i * step) * src[i];
}

void resample4(const int16_t* in, uint32_t need, float fraction, float ratio, uint32_t n, float* out) {
    alignas(32) ResampleInput src;
    // Each sample into the top half of a 32-bit lane, then shifted down with
    // its sign (SSE2 has no sign-extending move).
    for (uint32_t i = 0; i < need + 4; i += 8) {
        __m128i s = _mm_loadu_si128((const __m128i*)(in + i));
        _mm_store_ps(src + i, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16)));
        _mm_store_ps(src + i + 4, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16)));
    }
    resample_lanes<4>(src, need, fraction, ratio, n, out);
}
void ramp4(float* dst, const float* src, float old_gain, float new_gain, uint32_t n) {
    ramp_lanes<4>(dst, src, old_gain, new_gain, n);
}
// AVX2 alone, without FMA: a fused multiply-add would round differently.
__attribute__((target("avx2"))) void resample8(const int16_t* in, uint32_t need, float fraction, float ratio,
                                               uint32_t n, float* out) {
    alignas(32) ResampleInput src;
    for (uint32_t i = 0; i < need + 4; i += 8)
        _mm256_store_ps(src + i, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128((const __m128i*)(in + i)))));
    resample_lanes<8>(src, need, fraction, ratio, n, out);
}
__attribute__((target("avx2"))) void ramp8(float* dst, const float* src, float old_gain, float new_gain, uint32_t n) {
    ramp_lanes<8>(dst, src, old_gain, new_gain, n);
}

struct Kernels {
    uint32_t lanes;
    void (*resample)(const int16_t*, uint32_t, float, float, uint32_t, float*);
    void (*ramp)(float*, const float*, float, float, uint32_t);
};
const Kernels kFour = {4, resample4, ramp4};
const Kernels kEight = {8, resample8, ramp8};

bool cpu_has_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

std::atomic<const Kernels*> g_kernels{nullptr};

const Kernels* kernels() {
    const Kernels* k = g_kernels.load(std::memory_order_relaxed);
    if (__builtin_expect(!k, 0)) {
        k = cpu_has_avx2() ? &kEight : &kFour;
        g_kernels.store(k, std::memory_order_relaxed);
    }
    return k;
}

}  // namespace

void audren_resample(const int16_t* in, uint32_t need, float fraction, float ratio, uint32_t n, float* out) {
    kernels()->resample(in, need, fraction, ratio, n, out);
}

void audren_ramp_into(float* dst, const float* src, float old_gain, float new_gain, uint32_t n) {
    kernels()->ramp(dst, src, old_gain, new_gain, n);
}

uint32_t audren_resampler_lanes() { return kernels()->lanes; }

uint32_t audren_resampler_set_lanes(uint32_t lanes) {
    g_kernels.store(lanes == 8 && cpu_has_avx2() ? &kEight : &kFour, std::memory_order_relaxed);
    return audren_resampler_lanes();
}
