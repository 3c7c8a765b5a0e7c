#include "services/audio/audren_resampler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "services/audio/audio_records.h"

namespace {

// The widths to check: 4 lanes always, 8 where the CPU has AVX2. The lanes in
// use before the test come back after it.
class Resampler : public testing::Test {
protected:
    void SetUp() override {
        before_ = audren_resampler_lanes();
        widths_ = {4};
        if (audren_resampler_set_lanes(8) == 8) widths_.push_back(8);
    }
    void TearDown() override { audren_resampler_set_lanes(before_); }
    uint32_t before_ = 4;
    std::vector<uint32_t> widths_;
};

std::vector<int16_t> noise(size_t count, uint32_t seed) {
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; i++) {
        seed = seed * 1103515245u + 12345u;
        s[i] = (int16_t)(seed >> 16);
    }
    s[count / 2] = -32768;
    s[count / 2 + 1] = 32767;
    return s;
}

// One output sample at a time in plain single precision: the Catmull-Rom
// curve through the four samples around x, in the mixer's order of operations.
std::vector<float> resample_model(const std::vector<int16_t>& in, uint32_t need, float fraction, float ratio,
                                  uint32_t n) {
    std::vector<float> out(n);
    for (uint32_t i = 0; i < n; i++) {
        float x = fraction + (float)i * ratio;
        uint32_t j = (uint32_t)x;
        float t = x - (float)j;
        if (j > need) j = need;
        float sm1 = in[j], s0 = in[j + 1], s1 = in[j + 2], s2 = in[j + 3];
        out[i] = s0 + t * (0.5f * (s1 - sm1) +
                           t * (sm1 - 2.5f * s0 + 2.0f * s1 - 0.5f * s2 + t * (0.5f * (s2 - sm1) + 1.5f * (s0 - s1))));
    }
    return out;
}

}  // namespace

// Every width gives the model's samples exactly: frame sizes that are not
// whole vectors, fractions, ratios from 1/100 to 8, and a need capped below
// the last positions (as the mixer caps it at its largest frame).
TEST_F(Resampler, EveryWidthGivesTheModelsSamples) {
    struct Case {
        uint32_t n;
        float fraction, ratio;
        uint32_t cap;
    } cases[] = {
        {240, 0.0f, 1.0f, AUDREN_MAX_FRAME},  {237, 0.25f, 32000.0f / 48000.0f, AUDREN_MAX_FRAME},
        {1, 0.5f, 0.5f, AUDREN_MAX_FRAME},    {3, 0.9f, 8.0f, AUDREN_MAX_FRAME},
        {17, 0.75f, 0.01f, AUDREN_MAX_FRAME}, {101, 0.0f, 1.9f, AUDREN_MAX_FRAME},
        {AUDREN_MAX_FRAME, 0.3f, 8.0f, AUDREN_MAX_FRAME}, {64, 0.125f, 2.5f, 20},
    };
    for (const Case& c : cases) {
        uint32_t need = (uint32_t)(c.fraction + c.ratio * (float)c.n);
        if (need > c.cap) need = c.cap;
        std::vector<int16_t> in = noise(4 + need + AUDREN_RESAMPLE_SLACK, c.n);
        std::vector<float> want = resample_model(in, need, c.fraction, c.ratio, c.n);
        for (uint32_t lanes : widths_) {
            ASSERT_EQ(audren_resampler_set_lanes(lanes), lanes);
            std::vector<float> out(c.n + AUDREN_RESAMPLE_SLACK, -1.0f);
            audren_resample(in.data(), need, c.fraction, c.ratio, c.n, out.data());
            for (uint32_t i = 0; i < c.n; i++)
                ASSERT_EQ(out[i], want[i]) << "n " << c.n << " ratio " << c.ratio << " lanes " << lanes << " at " << i;
        }
    }
}

// The ramp adds each sample under its own gain, in every width, and leaves
// the buffer past n alone.
TEST_F(Resampler, RampAddsUnderEachSamplesGain) {
    struct Case {
        uint32_t n;
        float from, to;
    } cases[] = {{240, 1.0f, 0.5f}, {237, 0.0f, 1.0f}, {5, 0.3f, 0.3f}, {13, 2.0f, -1.0f}, {8, 0.0f, 0.0f}};
    for (const Case& c : cases) {
        std::vector<int16_t> noise_in = noise(c.n, 7 + c.n);
        std::vector<float> src(c.n), base(c.n + 8);
        for (uint32_t i = 0; i < c.n; i++) src[i] = noise_in[i];
        for (uint32_t i = 0; i < c.n + 8; i++) base[i] = 0.25f * (float)i;
        std::vector<float> want = base;
        float step = (c.to - c.from) / (float)c.n;
        if (c.from != 0.0f || c.to != 0.0f)
            for (uint32_t i = 0; i < c.n; i++) want[i] += (c.from + (float)i * step) * src[i];
        for (uint32_t lanes : widths_) {
            ASSERT_EQ(audren_resampler_set_lanes(lanes), lanes);
            std::vector<float> dst = base;
            audren_ramp_into(dst.data(), src.data(), c.from, c.to, c.n);
            EXPECT_EQ(dst, want) << "n " << c.n << " lanes " << lanes;
        }
    }
}

// Asking for 8 lanes without AVX2, or for a width the resampler does not
// have, leaves 4.
TEST_F(Resampler, UnknownWidthsFallBackToFour) {
    for (uint32_t lanes : {0u, 2u, 16u}) EXPECT_EQ(audren_resampler_set_lanes(lanes), 4u) << lanes;
    EXPECT_EQ(audren_resampler_set_lanes(8), __builtin_cpu_supports("avx2") ? 8u : 4u);
}
