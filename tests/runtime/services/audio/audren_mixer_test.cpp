#include "services/audio/audren_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/services/audio/audio_rig.h"
#include "support/le_bytes.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

using namespace audtest;

namespace {

class Mixer : public testing::Test {
protected:
    void SetUp() override { reserve_guest(); }
};

std::vector<int16_t> test_signal(size_t count, uint32_t seed) {
    std::vector<int16_t> s(count);
    uint32_t x = seed;
    for (size_t i = 0; i < count; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (int16_t)((int32_t)(x >> 8) % 20000);
    }
    return s;
}

std::string bytes_of(const void* p, size_t n) { return std::string((const char*)p, n); }

}  // namespace

// Ratio 1 passes the samples through unchanged, behind the 4-sample history.
TEST_F(Mixer, RatioOnePassesSamplesThrough) {
    Rig rig;
    std::vector<int16_t> pcm = test_signal(rig.n * 4, 7);
    uint64_t at = rig.put(pcm.data(), pcm.size() * 2);
    rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    rig.wave(0, 0, at, pcm.size() * 2, (uint32_t)pcm.size());
    std::vector<float> left = channel_of(rig.run(5), 0);
    for (size_t i = 3; i < pcm.size(); i++) ASSERT_EQ(left[i], pcm[i - 3] / 32768.0f) << i;
    // The buffer ended with the frame: with nothing left to play the voice is
    // not mixed again, and the three samples still in its history stay unheard.
    for (size_t i = pcm.size(); i < left.size(); i++) ASSERT_EQ(left[i], 0.0f) << i;
    const VoicePlayback& p = rig.r->playbacks[0];
    EXPECT_EQ(p.consumed, 1u);
    EXPECT_EQ(p.valid[0], 0);
    EXPECT_EQ(rig.r->frame_counter, 5u);
}

TEST_F(Mixer, InterleavedPcmAndFloatChannels) {
    Rig rig;
    const uint32_t frames = rig.n * 2;
    std::vector<int16_t> pcm(frames * 2);
    std::vector<float> flt(frames * 2);
    for (uint32_t f = 0; f < frames; f++) {
        pcm[2 * f] = (int16_t)(f * 3);
        pcm[2 * f + 1] = (int16_t)(-(int)f * 5);
        flt[2 * f] = (float)f / frames;
        flt[2 * f + 1] = f % 2 ? 2.0f : -0.5f;  // clamped to full scale
    }
    rig.voice(0, AUDREN_FORMAT_PCM16, 48000, 2);
    rig.wave(0, 0, rig.put(pcm.data(), pcm.size() * 2), pcm.size() * 2, frames);
    std::vector<float> out = rig.run(3);
    for (uint32_t f = 0; f + 3 < frames; f++) {
        ASSERT_EQ(out[2 * (f + 3)], pcm[2 * f] / 32768.0f) << f;
        ASSERT_EQ(out[2 * (f + 3) + 1], pcm[2 * f + 1] / 32768.0f) << f;
    }
    Rig rig2;
    rig2.voice(0, AUDREN_FORMAT_FLOAT, 48000, 2);
    rig2.wave(0, 0, rig2.put(flt.data(), flt.size() * 4), flt.size() * 4, frames);
    out = rig2.run(3);
    for (uint32_t f = 0; f + 3 < frames; f++) {
        ASSERT_EQ(out[2 * (f + 3)], (float)(int16_t)(flt[2 * f] * 32767.0f) / 32768.0f) << f;
        ASSERT_EQ(out[2 * (f + 3) + 1], (f % 2 ? 32767.0f : (float)(int16_t)(-0.5f * 32767.0f)) / 32768.0f) << f;
    }
}

// A 1 kHz tone at 32 kHz comes out at 1 kHz at 48 kHz, at its level.
TEST_F(Mixer, ResamplesToTheRenderersRate) {
    // Pitch 0, and a ratio above 8 (pitch 13 x 32/48), play at ratio 1: 1.5 kHz.
    for (float pitch : {1.0f, 0.0f, 13.0f}) {
        Rig rig(48000, 240);
        std::vector<int16_t> tone(32000);
        for (size_t i = 0; i < tone.size(); i++) tone[i] = (int16_t)lrint(16000 * sin(2 * M_PI * 1000 * i / 32000.0));
        RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 32000);
        v.pitch = pitch;
        rig.wave(0, 0, rig.put(tone.data(), tone.size() * 2), tone.size() * 2, (uint32_t)tone.size());
        std::vector<float> left = channel_of(rig.run(40), 0);  // 0.2 s
        std::vector<float> window(left.begin() + 2400, left.end());
        double peak = peak_frequency(window, 48000, 50);
        double want = pitch == 1.0f ? 1000.0 : 1500.0;
        EXPECT_EQ(peak, want) << pitch;
        EXPECT_NEAR(tone_level(window, want, 48000), 16000 / 32768.0, 0.005) << pitch;
    }
}

// ADPCM frames decoded exactly as ffmpeg's decoder of the same frames in a
// GENH stream. The predictor coefficients are multiples of 2048, where the
// renderer's rounding (+1024 before the shift) and ffmpeg's truncation agree
// exactly; scales, nibbles, clamping, history and frame steps are all covered.
TEST_F(Mixer, AdpcmMatchesFfmpeg) {
    const int16_t coefs[16] = {0, 0, 2048, 0, 4096, -2048, 2048, 2048, -2048, 0, 4096, 0, 0, 2048, -4096, -2048};
    const uint32_t frames = 600, samples = frames * 14;
    std::vector<uint8_t> adpcm(frames * 8);
    uint32_t x = 99;
    for (uint32_t f = 0; f < frames; f++) {
        for (int b = 0; b < 8; b++) {
            x = x * 1103515245u + 12345u;
            adpcm[f * 8 + b] = (uint8_t)(x >> 16);
        }
        adpcm[f * 8] = (uint8_t)((adpcm[f * 8] & 0x70) | (adpcm[f * 8] % 12));
    }
    TempDir dir;
    std::string genh(0x80, '\0');
    memcpy(&genh[0], "GENH", 4);
    put32(genh, 0x04, 1);        // channels
    put32(genh, 0x08, 8);        // interleave
    put32(genh, 0x0C, 48000);    // rate
    put32(genh, 0x14, samples);  // end
    put32(genh, 0x18, 12);       // DSP ADPCM
    put32(genh, 0x1C, 0x80);     // data
    put32(genh, 0x20, 0x80);     // header size
    put32(genh, 0x24, 0x60);     // coefficients (big-endian)
    put32(genh, 0x28, 0x60);
    for (int i = 0; i < 16; i++) {
        genh[0x60 + 2 * i] = (char)((uint16_t)coefs[i] >> 8);
        genh[0x61 + 2 * i] = (char)(coefs[i] & 0xFF);
    }
    write_file(dir / "tone.genh", genh + bytes_of(adpcm.data(), adpcm.size()));
    ProgramResult ff = run_program({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "genh", "-i",
                                    dir / "tone.genh", "-f", "s16le", "-"});
    ASSERT_EQ(ff.status, 0);
    ASSERT_EQ(ff.out.size(), samples * 2);
    std::vector<int16_t> want(samples);
    memcpy(want.data(), ff.out.data(), ff.out.size());

    // 240 samples a frame start every run at an even nibble; 237 start and
    // end runs in the middle of a byte too.
    for (uint32_t frame_size : {240u, 237u}) {
        Rig rig(48000, frame_size);
        RendererVoice& v = rig.voice(0, AUDREN_FORMAT_ADPCM, 48000);
        v.adpcm_coefficients = rig.put(coefs, sizeof coefs);
        rig.wave(0, 0, rig.put(adpcm.data(), adpcm.size()), adpcm.size(), samples);
        std::vector<float> left = channel_of(rig.run(samples / rig.n + 2), 0);
        int clamped = 0;
        for (uint32_t i = 0; i + 3 < samples; i++) {  // the last 3 stay in the history
            ASSERT_EQ(left[i + 3] * 32768.0f, (float)want[i]) << i << " of frames of " << frame_size;
            clamped += want[i] == 32767 || want[i] == -32768;
        }
        EXPECT_GT(clamped, 0);  // the stream reaches the clamp too
    }
}

// A last ADPCM frame cut short gives zeros for its missing samples and
// leaves the history where the last real sample put it.
TEST_F(Mixer, AdpcmCutShortGivesZeros) {
    const int16_t coefs[16] = {2048, 0};
    uint8_t frame[5] = {0x02, 0x12, 0x34, 0x56, 0x70};  // 8 nibbles of 14 present
    Rig rig;
    RendererVoice& v = rig.voice(0, AUDREN_FORMAT_ADPCM, 48000);
    v.adpcm_coefficients = rig.put(coefs, sizeof coefs);
    rig.wave(0, 0, rig.put(frame, sizeof frame), sizeof frame, 14);
    std::vector<float> left = channel_of(rig.run(1), 0);
    const int nibbles[8] = {1, 2, 3, 4, 5, 6, 7, 0};
    int h = 0;
    for (int s = 0; s < 8; s++) {
        h = h + nibbles[s] * 4;  // history x 1.0 + nibble << scale 2
        EXPECT_EQ(left[s + 3] * 32768.0f, (float)h) << s;
    }
    for (int s = 8; s < 14; s++) EXPECT_EQ(left[s + 3], 0.0f) << s;
    EXPECT_EQ(rig.r->playbacks[0].adpcm_history1, h);
}

// The voice's biquad filter against sox's biquad on the same samples.
TEST_F(Mixer, VoiceBiquadMatchesSox) {
    // A low-pass at 2 kHz (RBJ), coefficients in the wire's 2^-14 steps.
    const int16_t b0 = 243, b1 = 486, b2 = 243, a1 = 27023, a2 = -11612;  // a1, a2 as the renderer adds them
    Rig rig;
    std::vector<int16_t> pcm = test_signal(rig.n * 20, 3);
    RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    v.biquad_enabled[0] = 1;
    v.biquad_just_enabled[0] = 1;
    v.biquad[0] = {b0 / 16384.0f, b1 / 16384.0f, b2 / 16384.0f, a1 / 16384.0f, a2 / 16384.0f};
    rig.wave(0, 0, rig.put(pcm.data(), pcm.size() * 2), pcm.size() * 2, (uint32_t)pcm.size());
    std::vector<float> left = channel_of(rig.run(20), 0);

    TempDir dir;
    // The renderer's filter sees three zero history samples first.
    std::vector<int16_t> in(3, 0);
    in.insert(in.end(), pcm.begin(), pcm.end());
    write_file(dir / "in.raw", bytes_of(in.data(), in.size() * 2));
    auto coef = [](int16_t c) { return std::to_string(c / 16384.0); };
    ProgramResult sox = run_program({"sox", "-D", "-t", "raw", "-r", "48000", "-e", "signed", "-b", "16", "-c", "1",
                                     dir / "in.raw", "-t", "raw", "-e", "floating-point", "-b", "32", "-",
                                     "biquad", coef(b0), coef(b1), coef(b2), "1", coef(-a1), coef(-a2)});
    ASSERT_EQ(sox.status, 0);
    ASSERT_EQ(sox.out.size(), in.size() * 4);
    std::vector<float> want(in.size());
    memcpy(want.data(), sox.out.data(), sox.out.size());
    double worst = 0;
    for (size_t i = 0; i < pcm.size(); i++) worst = std::max(worst, (double)fabsf(left[i] - want[i]));
    EXPECT_LT(worst, 2e-5) << "largest difference from sox";
}

// Volume changes ramp linearly across the frame; mute (volume 0) is silent.
TEST_F(Mixer, VolumeRamps) {
    Rig rig;
    std::vector<int16_t> dc(rig.n * 4, 16384);
    RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    rig.wave(0, 0, rig.put(dc.data(), dc.size() * 2), dc.size() * 2, (uint32_t)dc.size());
    rig.run(1);
    v.volume = 0.5f;
    std::vector<float> left = channel_of(rig.run(1), 0);
    for (uint32_t i = 0; i < rig.n; i++) EXPECT_NEAR(left[i], 0.5f * (1.0f - 0.5f * i / rig.n), 1e-6) << i;
    rig.r->channels[0].volumes[0] = 0.0f;  // the channel's volume ramps too
    left = channel_of(rig.run(1), 0);
    for (uint32_t i = 0; i < rig.n; i++) EXPECT_NEAR(left[i], 0.25f * (1.0f - (float)i / rig.n), 1e-6) << i;
    left = channel_of(rig.run(1), 0);
    for (float s : left) EXPECT_EQ(s, 0.0f);
    EXPECT_EQ(rig.r->playbacks[0].played, 4u * rig.n);  // a silent voice still advances
}

// A voice muted for a while (volume 0: the mixer skips its resampling) keeps
// its place: at the end of the muted frames its positions, history and
// filter state are those of the same voice heard all along (a filtered voice
// is never skipped), and once its ramp back is over it sounds the same.
TEST_F(Mixer, MutedVoiceKeepsItsPlace) {
    std::vector<int16_t> pcm = test_signal(32000, 11);
    for (bool filtered : {false, true}) {
        std::vector<float> heard[2];
        VoicePlayback muted_end[2];
        for (int muted = 0; muted < 2; muted++) {
            Rig rig;
            RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 32000);
            rig.wave(0, 0, rig.put(pcm.data(), pcm.size() * 2), pcm.size() * 2, (uint32_t)pcm.size());
            v.volume = 0.5f;
            if (filtered) {
                v.biquad_enabled[0] = v.biquad_just_enabled[0] = 1;
                v.biquad[0] = {0.25f, 0.5f, 0.25f, 0.3f, -0.2f};
            }
            for (int frame = 0; frame < 10; frame++) {
                if (muted) v.volume = frame >= 2 && frame < 5 ? 0.0f : 0.5f;
                std::vector<float> left = channel_of(rig.run(1), 0);
                if (muted && (frame == 3 || frame == 4))
                    for (float x : left) ASSERT_EQ(x, 0.0f) << "frame " << frame;
                if (frame == 4) muted_end[muted] = rig.r->playbacks[0];
                if (frame >= 6) heard[muted].insert(heard[muted].end(), left.begin(), left.end());
            }
        }
        EXPECT_EQ(heard[1], heard[0]) << "filtered " << filtered;
        EXPECT_NE(heard[0], std::vector<float>(heard[0].size(), 0.0f));
        const VoicePlayback &was_heard = muted_end[0], &was_muted = muted_end[1];
        EXPECT_EQ(was_muted.played, was_heard.played);
        EXPECT_EQ(was_muted.fraction, was_heard.fraction);
        EXPECT_EQ(memcmp(was_muted.history, was_heard.history, sizeof was_heard.history), 0);
        EXPECT_EQ(memcmp(was_muted.biquad_state, was_heard.biquad_state, sizeof was_heard.biquad_state), 0)
            << "filtered " << filtered;
    }
}

// Loop count 2: three passes, the later ones from the loop start.
TEST_F(Mixer, LoopsAndEndOfStream) {
    Rig rig(48000, 16);
    std::vector<int16_t> ramp(20);
    for (int i = 0; i < 20; i++) ramp[i] = (int16_t)(100 * (i + 1));
    rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    RendererWaveBuffer& w = rig.wave(0, 0, rig.put(ramp.data(), 40), 40, 10);
    w.loop = 1;
    w.loop_count = 2;
    w.loop_start = 6;
    w.loop_end = 10;
    w.end_of_stream = 1;
    std::vector<float> left = channel_of(rig.run(2), 0);
    std::vector<int16_t> want;
    for (int i = 0; i < 10; i++) want.push_back(ramp[i]);
    for (int pass = 0; pass < 2; pass++)
        for (int i = 6; i < 10; i++) want.push_back(ramp[i]);
    for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(left[i + 3] * 32768.0f, (float)want[i]) << i;
    for (size_t i = want.size() + 3; i < left.size(); i++) EXPECT_EQ(left[i], 0.0f) << i;
    const VoicePlayback& p = rig.r->playbacks[0];
    EXPECT_EQ(p.consumed, 1u);
    EXPECT_EQ(p.played, 0u);  // the end of the stream
    EXPECT_EQ(p.loops, 0u);
}

TEST_F(Mixer, FlushStopAndStoppedRenderer) {
    Rig rig;
    std::vector<int16_t> dc(rig.n * 8, 1000);
    uint64_t at = rig.put(dc.data(), dc.size() * 2);
    RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    for (int k = 0; k < 3; k++) rig.wave(0, k, at, dc.size() * 2, (uint32_t)dc.size());
    rig.run(1);
    VoicePlayback& p = rig.r->playbacks[0];
    EXPECT_EQ(p.valid[0] + p.valid[1] + p.valid[2], 3);
    v.flush_count = 2;
    rig.run(1);
    EXPECT_EQ(p.consumed, 2u);
    EXPECT_EQ(p.current, 2u);
    EXPECT_EQ(v.flush_count, 0u);
    // A stopped renderer: silence, the voice stays where it is.
    uint64_t played = p.played;
    rig.r->state = 1;
    std::vector<float> out = rig.run(2);
    for (float s : out) ASSERT_EQ(s, 0.0f);
    EXPECT_EQ(p.played, played);
    rig.r->state = 0;
    v.play_state = AUDREN_STOP_REQUESTED;
    rig.run(1);
    EXPECT_EQ(v.play_state, AUDREN_STOPPED);
    EXPECT_EQ(p.consumed, 3u);
    EXPECT_EQ(p.played, 0u);
}

// Device sinks: 6 inputs downmix, 4 play only the first two, 1 plays left.
TEST_F(Mixer, DeviceSinkDownmix) {
    struct Case {
        uint8_t inputs;
        float left, right;
    } cases[] = {
        {6, 1 + 0.707f * 5 + 0.707f * 3 + 0.251f * 4, 2 + 0.707f * 6 + 0.707f * 3 + 0.251f * 4},
        {4, 1, 2},
        {1, 1, 0},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.r->sink.input_count = c.inputs;
        // Six mono voices with DC levels 1000 x (b + 1), each into buffer b.
        for (uint32_t b = 0; b < 6; b++) {
            static int16_t level[6][4096];
            for (int i = 0; i < 4096; i++) level[b][i] = (int16_t)(1000 * (b + 1));
            rig.voice(b, AUDREN_FORMAT_PCM16, 48000);
            RendererChannel& ch = rig.r->channels[(b * 6) % 16];
            ch.volumes[0] = ch.previous_volumes[0] = 0.0f;
            ch.volumes[b] = ch.previous_volumes[b] = 1.0f;
            rig.wave(b, 0, rig.put(level[b], sizeof level[b]), sizeof level[b], 4096);
        }
        std::vector<float> out = rig.run(2);
        EXPECT_NEAR(out[2 * rig.n + 0] * 32768.0f, c.left * 1000, 0.05f) << (int)c.inputs;
        EXPECT_NEAR(out[2 * rig.n + 1] * 32768.0f, c.right * 1000, 0.05f) << (int)c.inputs;
    }
}

// A voice through a splitter into sub-mix 1, which routes into mix 0 with
// its own volume and matrix; a sub-mix naming itself is not routed.
TEST_F(Mixer, SplittersAndSubMixes) {
    Rig rig;
    std::vector<int16_t> dc(rig.n * 4, 8000);
    RendererVoice& v = rig.voice(0, AUDREN_FORMAT_PCM16, 48000);
    v.mix_id = -1;
    v.splitter_id = 2;
    rig.r->splitters[2] = {1, {5}};
    SplitterDestination& d = rig.r->destinations[5];
    d.in_use = 1;
    d.mix_id = 1;
    d.volumes[1] = d.previous_volumes[1] = 0.5f;
    rig.wave(0, 0, rig.put(dc.data(), dc.size() * 2), dc.size() * 2, (uint32_t)dc.size());
    RendererMix& sub = rig.use_mix(1, 2, 0);
    sub.volume = 0.5f;
    sub.volumes[1][0] = 1.0f;  // its buffer 1 into the final mix's buffer 0
    sub.volumes[1][1] = 0.25f;
    RendererMix& self = rig.use_mix(2, 2, 2);
    self.volumes[0][0] = 1.0f;
    std::vector<float> out;
    stderr_of([&] { out = rig.run(2); });
    EXPECT_FLOAT_EQ(out[2 * rig.n] * 32768.0f, 8000 * 0.5f * 0.5f);
    EXPECT_FLOAT_EQ(out[2 * rig.n + 1] * 32768.0f, 8000 * 0.5f * 0.5f * 0.25f);
    // The same sub-mix reached through a splitter of its own.
    sub.destination_mix = -1;
    sub.destination_splitter = 3;
    rig.r->splitters[3] = {1, {6}};
    SplitterDestination& d2 = rig.r->destinations[6];
    d2.in_use = 1;
    d2.mix_id = 0;
    d2.volumes[1] = 2.0f;
    stderr_of([&] { out = rig.run(1); });
    // Destination index 0 takes the sub-mix's buffer 0 (silent here); buffer 1 feeds nothing.
    EXPECT_EQ(out[1], 0.0f);
    d2.mix_id = 0;
    sub.buffer_count = 2;
    rig.r->splitters[3] = {2, {7, 6}};  // index 1 takes the sub-mix's buffer 1
    stderr_of([&] { out = rig.run(1); });
    EXPECT_FLOAT_EQ(out[1] * 32768.0f, 8000 * 0.5f * 0.5f * 2.0f);
}
