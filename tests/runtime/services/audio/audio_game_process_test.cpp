// The fixture game's sound through the runtime program, booted headless
// with SDL's disk audio driver: an audio output plays four buffers (kept in
// the output's raw dump) and hands their tags back in order, then a renderer
// plays one voice looping a 1 kHz tone for a second, which the disk
// driver's recording holds at its frequency and level.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/fixtures/modules/fixture_audio.h"
#include "runtime/services/audio/audio_rig.h"
#include "support/runtime_run.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

constexpr uint8_t kAudioPriority = 52;  // FIXTURE_AUDIO_PRIORITY of main.c

TEST(AudioGameProcess, TheGamesToneIsRecorded) {
    std::string root = make_root();
    std::string game = make_game(root, kAudioPriority);
    RuntimeRun r = run_runtime(root, {game},
                               {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + root + "/played.raw",
                                "QUINTREL_AUDOUT_WAV=" + root + "/audout.raw"});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "[audout] opened 48000 Hz, 2 ch\n",
                        "[guest] audio out released 4\n",
                        "[audout] closed\n",
                        "[audren] renderer 48000 Hz, 240 samples/frame, 1 voices, 1 mixes, 2 mix buffers, "
                        "0 splitters, 0 effects\n",
                        "[guest] audio renderer answer 304\n",  // header, one voice, one sink, behaviour, render info
                        "[guest] audio renderer played\n",
                    },
                    "audio");

    // The output's dump holds the appended buffers, in order.
    std::string dump = r.file("audout.raw");
    ASSERT_EQ(dump.size(), (size_t)FX_AUDOUT_BUFFERS * FX_AUDOUT_BUFFER);
    for (uint32_t i = 0; i < dump.size() / 2; i++) {
        uint16_t s;
        memcpy(&s, dump.data() + 2 * i, 2);
        ASSERT_EQ(s, fx_audout_sample(i)) << i;
    }

    // The renderer's recording: stereo float; after the leading silence, the
    // tone on both channels at 1 kHz and half scale.
    std::string played = r.file("played.raw");
    ASSERT_GE(played.size(), 48000u * 8 / 2) << "at least half a second";
    std::vector<float> all(played.size() / 4);
    memcpy(all.data(), played.data(), all.size() * 4);
    // Runs of silence the device played while its queue was dry (before the
    // first frame, or when a busy machine delayed the mixer) are left out.
    std::vector<float> frames;
    for (size_t at = 0; at + 1 < all.size();) {
        size_t end = at;
        while (end + 1 < all.size() && all[end] == 0.0f && all[end + 1] == 0.0f) end += 2;
        if (end - at >= 2 * 64) {
            at = end;
            continue;
        }
        if (end == at) end += 2;
        frames.insert(frames.end(), all.begin() + at, all.begin() + end);
        at = end;
    }
    ASSERT_GE(frames.size(), 2u * 9600) << "at least 0.2 s of the tone";
    std::vector<float> stereo(frames.begin(), frames.begin() + 2 * 9600);
    for (int c = 0; c < 2; c++) {
        std::vector<float> ch = audtest::channel_of(stereo, c);
        EXPECT_EQ(audtest::peak_frequency(ch, 48000, 50), 1000.0) << c;
        EXPECT_NEAR(audtest::tone_level(ch, 1000, 48000), 16384 / 32768.0, 0.01) << c;
    }
    remove_root(root);
}

}  // namespace
