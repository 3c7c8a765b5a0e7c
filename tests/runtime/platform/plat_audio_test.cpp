// Sound output through SDL's disk driver: every open stream plays on the one
// device, mixed, and a stream in another format than the device's (16-bit,
// mono, another rate) is converted on the way.
#include "platform/plat_audio.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// A stream of constant samples: the value of each channel (as floats, -1..1).
struct ConstantStream {
    PlatAudioFormat format;
    int channels;
    int rate;
    float left, right;  // a mono stream plays left
};

// Half a second of the stream's samples in its own format.
std::string samples_of(const ConstantStream& c) {
    std::string out;
    int frames = c.rate / 2;
    for (int f = 0; f < frames; f++)
        for (int ch = 0; ch < c.channels; ch++) {
            float v = ch == 0 ? c.left : c.right;
            if (c.format == PLAT_AUDIO_F32) {
                out.append((const char*)&v, 4);
            } else {
                int16_t s = (int16_t)lrintf(v * 32768.0f);
                out.append((const char*)&s, 2);
            }
        }
    return out;
}

// The longest run of recorded stereo frames within tolerance of (left, right).
size_t longest_run(const std::string& rec, float left, float right, float tolerance) {
    size_t best = 0, run = 0;
    for (size_t at = 0; at + 8 <= rec.size(); at += 8) {
        float l, r;
        memcpy(&l, rec.data() + at, 4);
        memcpy(&r, rec.data() + at + 4, 4);
        run = fabsf(l - left) <= tolerance && fabsf(r - right) <= tolerance ? run + 1 : 0;
        if (run > best) best = run;
    }
    return best;
}

TEST(PlatAudio, StreamsAreMixedOnTheOneDevice) {
    struct Case {
        const char* what;
        ConstantStream a, b;
        float left, right, tolerance;
    };
    const Case cases[] = {
        {"float stereo and 16-bit stereo",
         {PLAT_AUDIO_F32, 2, 48000, 0.25f, -0.25f},
         {PLAT_AUDIO_S16, 2, 48000, 0.25f, 0.25f},
         0.5f,
         0.0f,
         1e-6f},
        {"16-bit mono at 32000 Hz, converted",
         {PLAT_AUDIO_F32, 2, 48000, 0.25f, -0.25f},
         {PLAT_AUDIO_S16, 1, 32000, 0.125f, 0.125f},
         0.375f,
         -0.125f,
         2e-3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string file = dir / "played.raw";
        ForkedChild child = run_forked([&] {
            setenv("SDL_AUDIODRIVER", "disk", 1);
            setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
            const char* error = "";
            PlatAudioStream* s[2] = {};
            const ConstantStream* streams[2] = {&c.a, &c.b};
            for (int i = 0; i < 2; i++) {
                CHILD_CHECK(plat_audio_init(&error));
                s[i] = plat_audio_open(streams[i]->format, streams[i]->channels, streams[i]->rate, &error);
                CHILD_CHECK(s[i] != nullptr);
            }
            int rate = 0, period = 0;
            CHILD_CHECK(plat_audio_device_format(s[1], &rate, &period) && rate == 48000 && period > 0);
            for (int i = 0; i < 2; i++) {
                std::string pcm = samples_of(*streams[i]);
                CHILD_CHECK(plat_audio_put(s[i], pcm.data(), (uint32_t)pcm.size()));
            }
            for (int i = 0; i < 2; i++) plat_audio_resume(s[i]);
            // The device plays in real time: wait until both queues ran dry.
            for (int i = 0; i < 1000 && (plat_audio_queued(s[0]) || plat_audio_queued(s[1])); i++) usleep(5000);
            CHILD_CHECK(plat_audio_queued(s[0]) == 0 && plat_audio_queued(s[1]) == 0);
            usleep(100000);  // the device's last buffers reach the file
            for (int i = 0; i < 2; i++) plat_audio_close(s[i]);
            return 0;
        });
        ASSERT_EQ(child.code, 0) << child.out;
        std::string rec = read_file(file);
        // Both streams play 0.5 s; at least 0.3 s of it together.
        EXPECT_GE(longest_run(rec, c.left, c.right, c.tolerance), 48000u * 3 / 10)
            << "recorded " << rec.size() / 8 << " frames";
    }
}

}  // namespace
