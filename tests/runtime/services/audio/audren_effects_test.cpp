#include "services/audio/audren_effects.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "config/settings.h"
#include "runtime/services/audio/audio_rig.h"
#include "services/audio/audren_effect_params.h"

using namespace audtest;

namespace {

class Effects : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        g_settings.reverb = 1;
    }
    void TearDown() override { g_settings.reverb = kSettingsDefaults.reverb; }
};

float* buf(Rig& rig, uint32_t b) { return rig.r->mixes[0].samples + (size_t)b * rig.n; }

// The effect entry of the wire for slot i of the rig's renderer.
RendererEffect& effect(Rig& rig, int i, uint8_t type, uint8_t enabled = 1) {
    RendererEffect& e = rig.r->effects[i];
    e.type = type;
    e.enabled = enabled;
    e.mix_id = 0;
    e.processing_order = 0;
    return e;
}

Section entry_of(uint8_t type) {
    Section s;
    s.rec(0, 192).u8(0, type).u8(1, 1).u8(2, 1);
    return s;
}

}  // namespace

TEST_F(Effects, BiquadFilterAndPassThrough) {
    Rig rig;
    Section s = entry_of(6);
    s.rec(0, 192).u8(0x20, 0).u8(0x26, 1).set<int16_t>(0x2C, 8192).set<int16_t>(0x32, 8192).u8(0x36, 1);
    RendererEffect& e = effect(rig, 0, 6);
    audren_biquad_params(&e, s.bytes.data(), true);
    buf(rig, 0)[0] = 1000.0f;
    buf(rig, 0)[rig.n - 1] = 1000.0f;
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    for (int i = 0; i < 8; i++) EXPECT_FLOAT_EQ(buf(rig, 1)[i], 500.0f * powf(0.5f, (float)i)) << i;
    // The state carries into the next frame; a new entry clears it.
    EXPECT_NE(e.biquad.state[0][0], 0.0f);
    audren_biquad_params(&e, s.bytes.data(), true);
    EXPECT_EQ(e.biquad.state[0][0], 0.0f);
    e.enabled = 0;
    for (uint32_t i = 0; i < rig.n; i++) buf(rig, 0)[i] = (float)i;
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    EXPECT_EQ(memcmp(buf(rig, 0), buf(rig, 1), rig.n * 4), 0);
    // An output index beyond the mix's buffers: nothing at all.
    memset(buf(rig, 1), 0, rig.n * 4);
    e.enabled = 1;
    e.biquad.outputs[0] = 6;
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    for (uint32_t i = 0; i < rig.n; i++) ASSERT_EQ(buf(rig, 1)[i], 0.0f);
}

// An impulse through a mono reverb: the early taps at their tabled delays
// and gains, nothing else before the late reflections, and a tail that falls
// by 60 dB near the decay time.
TEST_F(Effects, ReverbTapsAndDecay) {
    Rig rig(48000, 240);
    const float pre_delay = 5.0f, decay = 1.0f;
    Section s = entry_of(4);
    s.rec(0, 192).u8(0x20, 0).u8(0x26, 0).u16(0x2C, 1).u16(0x2E, 1).i32(0x30, 48 << 14).i32(0x38, 1 << 14)
        .i32(0x3C, (int32_t)(pre_delay * 16384)).i32(0x44, 1 << 14).i32(0x48, (int32_t)(decay * 16384))
        .i32(0x54, 1 << 14).i32(0x58, 1 << 14).i32(0x5C, 0);
    RendererEffect& e = effect(rig, 0, 4);
    audren_reverb_params(&e, s.bytes.data(), true);
    ASSERT_EQ(e.reverb.initialised, 1u);
    const float impulse = 1000.0f;
    std::vector<float> out;
    for (int frame = 0; frame < 600; frame++) {  // 3 s
        memset(buf(rig, 0), 0, rig.n * 4);
        if (frame == 0) buf(rig, 0)[0] = impulse;
        audren_effects(rig.r, 0, &rig.r->mixes[0]);
        out.insert(out.end(), buf(rig, 0), buf(rig, 0) + rig.n);
    }
    // The late tap reads one sample behind the advanced write position: its
    // first sample arrives at the late delay - 2.
    const uint32_t late = (uint32_t)roundf((pre_delay + 12.5f) * 48) - 2;
    std::vector<float> want(late, 0.0f);
    for (int i = 0; i < 10; i++) {
        uint32_t at = (uint32_t)roundf((kReverbEarlyTimes[i] + pre_delay) * 48) + 1;
        if (at < late) want[at] += impulse * kReverbEarlyGains[i];
    }
    int taps = 0;
    for (uint32_t i = 0; i < late; i++) {
        ASSERT_NEAR(out[i], want[i], 1e-3) << i;
        taps += want[i] != 0.0f;
    }
    EXPECT_EQ(taps, 9);
    EXPECT_NE(out[late], 0.0f);

    // Energy in 20 ms windows from the late onset: the 60 dB point.
    auto energy = [&](size_t from) {
        double sum = 0;
        for (size_t i = from; i < from + 960; i++) sum += (double)out[i] * out[i];
        return sum;
    };
    double start = energy(late);
    double t60 = 0;
    for (size_t at = late; at + 960 < out.size(); at += 960)
        if (energy(at) < start * 1e-6) {
            t60 = (double)(at - late) / 48000.0;
            break;
        }
    EXPECT_GT(t60, 0.5 * decay) << "60 dB after " << t60 << " s";
    EXPECT_LT(t60, 1.5 * decay) << "60 dB after " << t60 << " s";
    RecordProperty("t60_ms", (int)(t60 * 1000));
}

// Switched off by the setting: the input passes through unchanged.
TEST_F(Effects, ReverbBypass) {
    Rig rig;
    Section s = entry_of(4);
    s.rec(0, 192).u8(0x20, 0).u8(0x26, 1).u16(0x2C, 1).u16(0x2E, 1).i32(0x30, 48 << 14).i32(0x38, 1 << 14)
        .i32(0x48, 1 << 14).i32(0x58, 1 << 14);
    RendererEffect& e = effect(rig, 0, 4);
    audren_reverb_params(&e, s.bytes.data(), true);
    for (uint32_t i = 0; i < rig.n; i++) buf(rig, 0)[i] = (float)(i + 1);
    g_settings.reverb = 0;
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    EXPECT_EQ(memcmp(buf(rig, 0), buf(rig, 1), rig.n * 4), 0);
    // An index beyond the mix's buffers: no copy either.
    memset(buf(rig, 1), 0, rig.n * 4);
    e.reverb.working[0] = 9;
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    EXPECT_EQ(buf(rig, 1)[0], 0.0f);
}

// Aux send and return through rings in guest memory.
TEST_F(Effects, AuxRings) {
    Rig rig(48000, 16);
    const uint32_t ring = 40;
    std::vector<uint8_t> info(0x80 + 4 * ring, 0);
    uint64_t send = rig.put(info.data(), info.size());
    uint64_t back = rig.put(info.data(), info.size());
    int32_t* send_ring = (int32_t*)guest(send + 0x80);
    int32_t* back_ring = (int32_t*)guest(back + 0x80);
    for (uint32_t i = 0; i < ring; i++) back_ring[i] = (int32_t)(1000 + i);
    memcpy(guest(send + 0x44), &(const uint32_t&)30u, 4);  // write position
    memcpy(guest(back + 0x40), &(const uint32_t&)30u, 4);  // read position
    RendererEffect& e = effect(rig, 0, 2);
    e.aux = {};
    e.aux.inputs[0] = 0;
    e.aux.outputs[0] = 1;
    e.aux.channel_count = 1;
    e.aux.ring_length = ring;
    e.aux.send_info = send;
    e.aux.return_info = back;
    for (uint32_t i = 0; i < rig.n; i++) buf(rig, 0)[i] = 10.7f * (float)(i + 1);
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    for (uint32_t i = 0; i < rig.n; i++) {
        EXPECT_EQ(send_ring[(30 + i) % ring], (int32_t)(10.7f * (float)(i + 1))) << i;
        EXPECT_EQ(buf(rig, 1)[i], (float)(1000 + (30 + i) % ring)) << i;
    }
    uint32_t w, rd;
    memcpy(&w, guest(send + 0x44), 4);
    memcpy(&rd, guest(back + 0x40), 4);
    EXPECT_EQ(w, (30 + rig.n) % ring);
    EXPECT_EQ(rd, (30 + rig.n) % ring);
    // Positions past the ring: the output is zeroed, nothing is sent.
    memcpy(guest(back + 0x40), &(const uint32_t&)41u, 4);
    memcpy(guest(send + 0x44), &(const uint32_t&)41u, 4);
    std::vector<int32_t> sent(send_ring, send_ring + ring);
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    for (uint32_t i = 0; i < rig.n; i++) ASSERT_EQ(buf(rig, 1)[i], 0.0f);
    EXPECT_EQ(std::vector<int32_t>(send_ring, send_ring + ring), sent);

    // Disabled: both headers cleared, the input passes through.
    e.enabled = 0;
    memset(guest(send + 0x40), 0x77, 64);
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    for (int i = 0; i < 64; i++) ASSERT_EQ(*guest(send + 0x40 + i), 0) << i;
    EXPECT_EQ(memcmp(buf(rig, 0), buf(rig, 1), rig.n * 4), 0);

    // A ring outside guest memory, or of length 0: nothing at all.
    for (uint64_t address : {0x100000ull, GUEST_RANGE_END - 0x40}) {
        e.enabled = 0;
        e.aux.send_info = address;
        memset(buf(rig, 1), 0, rig.n * 4);
        audren_effects(rig.r, 0, &rig.r->mixes[0]);
        EXPECT_EQ(buf(rig, 1)[0], 0.0f) << std::hex << address;
    }
    e.aux.send_info = send;
    e.aux.ring_length = 0;
    memset(guest(send + 0x40), 0x77, 64);
    audren_effects(rig.r, 0, &rig.r->mixes[0]);
    EXPECT_EQ(*guest(send + 0x40), 0x77);
}
