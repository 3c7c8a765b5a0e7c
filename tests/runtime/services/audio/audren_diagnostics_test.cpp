// The renderer's diagnostics, switched on for this whole program before
// anything reads the switches: the high-frequency meter and the update log.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/services/audio/audio_rig.h"
#include "services/audio/audren_update.h"
#include "support/test_output.h"

using namespace audtest;

namespace {

const bool kSwitchedOn = [] {
    setenv("QUINTREL_AUDIO_HF", "1", 1);
    setenv("QUINTREL_AUDIO_LOG", "1", 1);
    return true;
}();

class Diagnostics : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(kSwitchedOn);
        reserve_guest();
    }
};

}  // namespace

// Every 200 frames the voices with power near 19.6 kHz are logged, and
// only they.
TEST_F(Diagnostics, HighFrequencyMeter) {
    Rig rig;
    for (uint32_t slot = 0; slot < 2; slot++) {
        double f = slot == 0 ? 19582.0 : 1000.0;
        std::vector<int16_t> tone(48000);
        for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)lrint((slot == 0 ? 16000 : 1000) * sin(2 * M_PI * f * i / 48000.0));
        rig.voice(slot, AUDREN_FORMAT_PCM16, 48000);
        rig.wave(slot, 0, rig.put(tone.data(), tone.size() * 2), tone.size() * 2, (uint32_t)tone.size());
    }
    std::string log = stderr_of([&] { rig.run(201); });
    EXPECT_EQ(count_of(log, "[audren] hf f"), 2) << log;  // frames 0 and 200
    size_t at = log.find("[audren] hf f200:");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(" v0="), std::string::npos) << line;
    EXPECT_NE(line.find("fmt 2 rate 48000 pitch 1.000)"), std::string::npos) << line;
    EXPECT_EQ(line.find(" v1="), std::string::npos) << line;
}

// The update logs a biquad that comes on, every wave buffer it copies, and
// an effect entry when it differs from the last one logged.
TEST_F(Diagnostics, UpdateLog) {
    Rig rig;
    Update u;
    u.voice(0).u8(0x08, 1).u8(0x09, 1).u8(0x0B, 2).u32(0x0C, 48000).u32(0x18, 1).u8(0x24, 1).set<int16_t>(0x26, 16384);
    u.wave(0, 0).u64(0, 0x7000002000).u64(8, 0x100).u32(0x14, 128);
    static uint32_t run = 0;  // the last logged copy is the process's: a new entry each run
    const uint32_t mix = 0x11223300 + run++;
    u.effect(0).u8(0, 6).u8(2, 1).u32(0x04, mix);
    std::vector<uint8_t> in = u.build(), out(0x400);
    std::string log = stderr_of([&] { audren_update(rig.r, in.data(), in.size(), out.data(), out.size()); });
    EXPECT_NE(log.find("[audren] v0 biquad0 on: 16384 0 0 / 0 0\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[audren] f0 v0 wb0 fmt 2 rate 48000 ch 1 pitch 0.000 vol 0.000 mix 0 res 0 addr 7000002000 "
                       "size 100 [0,128) loop 0/0 eos 0 ctx 0 ds 0\n"),
              std::string::npos)
        << log;
    char effect[64];
    snprintf(effect, sizeof effect, "[audren] f0 effect 0: 00010006 %08x", mix);
    EXPECT_NE(log.find(effect), std::string::npos) << log;
    // Sent again unchanged: the buffer is not copied and the effect not logged.
    u.voice(0).u8(0x08, 0);
    u.wave(0, 0).u8(0x1A, 1);
    in = u.build();
    log = stderr_of([&] { audren_update(rig.r, in.data(), in.size(), out.data(), out.size()); });
    EXPECT_EQ(log.find(" wb0 "), std::string::npos) << log;
    EXPECT_EQ(log.find(" effect 0:"), std::string::npos) << log;
}
