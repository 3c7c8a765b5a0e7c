// The audio renderer mixer's cost: 256 ADPCM voices at 32 kHz resampled to
// 48 kHz and mixed into a 6-buffer final mix with a 6-channel reverb and a
// 6-input device sink, with the resampler in 8 lanes (AVX2) and in 4 (SSE2).
// Reported as CPU time per second of audio (the counter "cpu_per_audio_s":
// 0.05 is 5 % of one core).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "config/settings.h"
#include "cpu/guest_context.h"
#include "platform/plat.h"
#include "services/audio/audren_effect_params.h"
#include "services/audio/audren_mixer.h"
#include "services/audio/audren_renderer.h"
#include "services/audio/audren_resampler.h"

namespace {

// Wave data and ADPCM coefficients are written straight to this guest address, so the guest range
// must be reserved before make_renderer runs.
constexpr uint64_t WAVES = GUEST_STACK_BASE + 0x400000;
constexpr uint32_t VOICES = 256, RATE = 48000, FRAME = 240;

// Counts only this thread's CPU time, so time the thread is preempted or waiting does not inflate
// the cost.
double thread_cpu_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + t.tv_nsec * 1e-9;
}

AudioRenderer* make_renderer() {
    uint8_t params[AUDREN_OPEN_PARAMS_SIZE] = {};
    auto set = [&](uint32_t off, uint32_t v) { memcpy(params + off, &v, 4); };
    set(0x00, RATE);
    set(0x04, FRAME);
    set(0x08, 24);
    set(0x10, VOICES);
    set(0x14, 1);
    set(0x18, 1);
    set(0x30, 0x38u << 24);
    // The raw open parameters are copied as little-endian words at fixed offsets.
    AudioRenderer* r = audren_renderer_new(params);
    r->state = 0;
    RendererMix& m = r->mixes[0];
    m.in_use = 1;
    m.volume = 1.0f;
    m.buffer_count = 6;
    m.destination_mix = -1;
    m.destination_splitter = -1;
    // 24 × 240 = 5,760 zeroed floats.
    m.samples = (float*)calloc(24 * FRAME, sizeof(float));
    r->sink = {1, 6, {0, 1, 2, 3, 4, 5}};

    // One second of ADPCM per voice (looped), random nibbles, a gentle predictor.
    const uint32_t samples = 32000, bytes = (samples + 13) / 14 * 8;
    uint8_t* data = (uint8_t*)(uintptr_t)WAVES;
    uint32_t x = 1;
    for (uint32_t i = 0; i < bytes; i++) {
        x = x * 1103515245u + 12345u;
        // Every eighth byte starts a frame; its high nibble is 1 and its low nibble is 0–9. Every
        // other byte is random nibbles taken from bits 16 and up of the generator.
        data[i] = i % 8 == 0 ? (uint8_t)(0x10 | ((x >> 16) % 10)) : (uint8_t)(x >> 16);
    }
    // Sixteen coefficients placed 64 bytes past the end of the wave data, alternating 1800 and
    // −900.
    int16_t* coefs = (int16_t*)(uintptr_t)(WAVES + bytes + 64);
    for (int i = 0; i < 16; i++) coefs[i] = (int16_t)(i % 2 ? -900 : 1800);
    for (uint32_t v = 0; v < VOICES; v++) {
        RendererVoice& voice = r->voices[v];
        voice.in_use = 1;
        voice.is_new = 1;
        voice.play_state = AUDREN_PLAYING;
        voice.format = AUDREN_FORMAT_ADPCM;
        voice.sample_rate = 32000;
        voice.channel_count = 1;
        voice.pitch = 1.0f;
        voice.volume = 0.01f;
        voice.mix_id = 0;
        voice.splitter_id = -1;
        voice.buffer_count = 1;
        voice.channel_ids[0] = v;
        voice.adpcm_coefficients = WAVES + bytes + 64;
        // Wave 0 covers the whole buffer, and the voice loops over it.
        voice.wave[0] = {WAVES, bytes, 0, 0, samples, 0, 0, -1, 1, 0, 0};
        voice.wave[1].taken = voice.wave[2].taken = voice.wave[3].taken = 1;
        RendererChannel& ch = r->channels[v];
        ch.in_use = 1;
        // Voices are spread round-robin over the six mix buffers (voice 7 goes to buffer 1). The
        // previous volume equals the current one, so the volume holds steady between frames.
        ch.volumes[v % 6] = ch.previous_volumes[v % 6] = 1.0f;
    }
    uint8_t entry[AUDREN_EFFECT_ENTRY] = {};
    for (int c = 0; c < 6; c++) entry[0x20 + c] = entry[0x26 + c] = (uint8_t)c;
    auto set_entry = [&](uint32_t off, int32_t v) { memcpy(entry + off, &v, 4); };
    uint16_t six = 6;
    memcpy(entry + 0x2C, &six, 2);
    memcpy(entry + 0x2E, &six, 2);
    set_entry(0x30, 48 << 14);
    set_entry(0x38, 1 << 14);
    set_entry(0x3C, 10 << 14);
    set_entry(0x44, 1 << 14);
    set_entry(0x48, 2 << 14);
    set_entry(0x4C, 8192);
    set_entry(0x54, 1 << 14);
    set_entry(0x58, 1 << 14);
    set_entry(0x5C, 1 << 14);
    RendererEffect& e = r->effects[0];
    e.type = AUDREN_EFFECT_REVERB;
    e.enabled = 1;
    audren_reverb_params(&e, entry, true);
    return r;
}

void BM_Mixer256AdpcmVoicesWithReverb(benchmark::State& state) {
    // Must precede make_renderer, which writes to WAVES inside this range.
    plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END);
    uint32_t lanes_before = audren_resampler_lanes();
    // The resampler answers with the lane count it actually applied; any other value means the
    // requested width is not available.
    if (audren_resampler_set_lanes((uint32_t)state.range(0)) != (uint32_t)state.range(0)) {
        state.SkipWithError("the CPU has no AVX2");
        return;
    }
    // Set before the renderer is built, so the reverb effect is active in the mix.
    g_settings.reverb = 1;
    AudioRenderer* r = make_renderer();
    std::vector<float> out(2 * FRAME);
    uint64_t frames = 0;
    double cpu = 0;
    for (auto _ : state) {
        double start = thread_cpu_seconds();
        audren_mix_frame(r, out.data());
        // Only the mix call itself is counted, not the loop overhead.
        cpu += thread_cpu_seconds() - start;
        frames++;
        benchmark::DoNotOptimize(out.data());
    }
    // Each frame is 240 / 48,000 = 5 ms of audio, so 1,000 frames make 5 s.
    double audio_seconds = (double)frames * FRAME / RATE;
    state.counters["cpu_per_audio_s"] = cpu / audio_seconds;
    audren_renderer_free(r);
    // Restores the previous width so that later benchmarks in the same process are not affected.
    audren_resampler_set_lanes(lanes_before);
}
// The same mix runs with 8 lanes (AVX2) and 4 lanes (SSE2), each for at least 2 seconds.
BENCHMARK(BM_Mixer256AdpcmVoicesWithReverb)->ArgName("lanes")->Arg(8)->Arg(4)->MinTime(2.0);

}  // namespace
