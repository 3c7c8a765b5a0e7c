// A renderer set up record by record for the mixer and effect tests: voices
// with wave buffers in guest memory, the final mix 0 with a stereo device
// sink, frames mixed by calling the mixer directly (faster than real time).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/services/audio/audren_wire.h"
#include "services/audio/audren_mixer.h"
#include "services/audio/audren_renderer.h"
#include "support/guest_memory.h"

namespace audtest {

// Guest memory for wave buffers, coefficients and rings (the stack range,
// away from every thread the tests make).
constexpr uint64_t WAVE_MEMORY = GUEST_STACK_BASE + 0x400000;

struct Rig {
    AudioRenderer* r;
    uint32_t n;
    uint64_t next_free = WAVE_MEMORY;

    explicit Rig(uint32_t rate = 48000, uint32_t frame = 240, uint32_t voices = 16) {
        OpenParams p(rate, frame, voices);
        p.set(0x0C, 3).set(0x18, 4).set(0x24, 4).set(0x28, 16);
        r = audren_renderer_new(p.bytes);
        n = audren_frame_size(r);
        r->state = 0;
        use_mix(0, 6);
        r->sink = {1, 2, {0, 1, 2, 3, 4, 5}};
    }
    ~Rig() { audren_renderer_free(r); }

    RendererMix& use_mix(uint32_t id, uint32_t buffers, int32_t dest = -1) {
        RendererMix& m = r->mixes[id];
        m.in_use = 1;
        m.volume = 1.0f;
        m.buffer_count = buffers;
        m.destination_mix = dest;
        m.destination_splitter = -1;
        if (!m.samples) m.samples = (float*)calloc(AUDREN_MIX_BUFFERS * n, sizeof(float));
        return m;
    }

    // Copies bytes into guest memory; their guest address.
    uint64_t put(const void* bytes, size_t size) {
        uint64_t at = next_free;
        memcpy(guest(at), bytes, size);
        next_free += (size + 0xFFF) & ~0xFFFull;
        return at;
    }

    // A playing voice into buffer c of mix 0 for each of its channels c.
    RendererVoice& voice(uint32_t slot, uint8_t format, uint32_t rate, uint8_t channels = 1) {
        RendererVoice& v = r->voices[slot];
        v = {};
        v.in_use = 1;
        v.is_new = 1;
        v.play_state = AUDREN_PLAYING;
        v.format = format;
        v.sample_rate = rate;
        v.channel_count = channels;
        v.pitch = 1.0f;
        v.volume = 1.0f;
        v.mix_id = 0;
        v.splitter_id = -1;
        v.buffer_count = 1;
        for (uint32_t c = 0; c < channels; c++) {
            v.channel_ids[c] = slot * 6 + c;
            RendererChannel& ch = r->channels[(slot * 6 + c) % r->voice_count];
            ch = {};
            ch.in_use = 1;
            ch.volumes[c] = 1.0f;
            ch.previous_volumes[c] = 1.0f;
        }
        for (RendererWaveBuffer& w : v.wave) w.taken = 1;
        return v;
    }
    RendererWaveBuffer& wave(uint32_t slot, int k, uint64_t address, uint64_t size, uint32_t end) {
        RendererWaveBuffer& w = r->voices[slot].wave[k];
        w = {};
        w.address = address;
        w.size = size;
        w.end = end;
        w.loop_count = -1;
        return w;
    }

    // Mixes frames; the interleaved stereo output.
    std::vector<float> run(int frames) {
        std::vector<float> out(2 * (size_t)n * frames);
        for (int f = 0; f < frames; f++) audren_mix_frame(r, out.data() + 2 * (size_t)n * f);
        return out;
    }
};

inline std::vector<float> channel_of(const std::vector<float>& stereo, int c) {
    std::vector<float> out(stereo.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = stereo[2 * i + c];
    return out;
}

// Magnitude of the DFT of x at frequency f (Hz) for sample rate rate, per sample.
inline double tone_level(const std::vector<float>& x, double f, double rate) {
    std::complex<double> acc = 0;
    for (size_t i = 0; i < x.size(); i++) acc += (double)x[i] * std::polar(1.0, -2 * M_PI * f * (double)i / rate);
    return 2 * std::abs(acc) / (double)x.size();
}

// The strongest frequency of x on a grid of step Hz up to rate / 2.
inline double peak_frequency(const std::vector<float>& x, double rate, double step) {
    double best = 0, best_f = 0;
    for (double f = step; f < rate / 2; f += step) {
        double level = tone_level(x, f, rate);
        if (level > best) {
            best = level;
            best_f = f;
        }
    }
    return best_f;
}

}  // namespace audtest
