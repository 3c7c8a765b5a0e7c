/*
 * Produces each output frame of an audio renderer and runs the thread that delivers it. Under the
 * renderer's lock, audren_mix_frame clears the mix buffers, then runs each voice. A voice decodes
 * its queued wave buffers and resamples and filters them. It ramps the result into its mix or its
 * splitter's mixes. Sub-mixes then run their effects and feed their destinations from the deepest
 * one down, mix 0's effects run last, and the sink's buffers are folded to clamped stereo. The
 * mixer thread paces frames against the device queue or a clock. It then sends them out, appends
 * them to an optional WAV dump, and signals the renderer's kernel event.
 */
#include "services/audio/audren_mixer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "config/settings.h"
#include "diag/log.h"
#include "game/hooks.h"
#include "kernel/kernel.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_audio.h"
#include "services/audio/audren_effects.h"
#include "services/audio/audren_renderer.h"
#include "services/audio/audren_resampler.h"

// Set from outside the mixer; the mixer thread reads it to force the output gain to 0.
std::atomic<uint8_t> audio_automation_mute{0};

// nanosleep writes the remaining time back into t when interrupted, so the loop sleeps the full
// span: 1500 ms is {1 s, 500000000 ns}.
void audio_sleep_ms(uint32_t ms) {
    timespec t = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

namespace {

// Bounds both the mixes that run_sub_mixes orders and the depth they can reach.
constexpr uint32_t MAX_MIX_DEPTH = 64;

// QUINTREL_AUDIO_HF: a meter of each voice's power near 19.6 kHz (Goertzel),
// logged every 200 frames for the voices above 10^6.
struct HfMeter {
    pthread_mutex_t lock;
    // Accumulated power per voice slot, cleared by hf_report.
    double power[AUDREN_MAX_VOICES];
};
HfMeter g_hf = {PTHREAD_MUTEX_INITIALIZER, {}};
// Divided by the output rate it gives the tone's angle per sample.
constexpr double kHfOmegaTimesRate = 123037.33468519065;  // 2 pi x 19582 Hz

bool hf_meter_on() {
    static const bool on = env_get("QUINTREL_AUDIO_HF") != nullptr;
    return on;
}

// Goertzel recurrence over the resampled frame; the power is weighted by the voice's volume
// squared and normalised by the frame length. g_hf is one global, so it is updated under its lock.
void hf_measure(const AudioRenderer* r, uint32_t slot, float volume, const float* x, uint32_t n) {
    if (!r->sample_rate || !n) return;
    double coefficient = 2.0 * cos(kHfOmegaTimesRate / r->sample_rate), s1 = 0, s2 = 0;
    for (uint32_t i = 0; i < n; i++) {
        double v = x[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    pthread_mutex_lock(&g_hf.lock);
    g_hf.power[slot] += power * volume * volume / n;
    pthread_mutex_unlock(&g_hf.lock);
}

// Logs the voices above the threshold with what shapes their sound (the
// current wave buffer, both biquads' switches, biquad 0's b0 and a1, format,
// rate, pitch) and clears the meters.
void hf_report(const AudioRenderer* r) {
    char line[4096];
    int len = snprintf(line, sizeof line, "[audren] hf f%llu:", (unsigned long long)r->frame_counter);
    pthread_mutex_lock(&g_hf.lock);
    for (uint32_t v = 0; v < r->voice_count; v++) {
        // Each entry is added only while 160 bytes remain, so the line stays within its buffer;
        // meters are still cleared for every voice.
        if (g_hf.power[v] > 1e6 && len < (int)sizeof line - 160) {
            const RendererVoice* voice = &r->voices[v];
            // Reports the wave buffer that the voice's first channel is playing.
            const VoicePlayback* p = &r->playbacks[voice->channel_ids[0] % r->voice_count];
            len += snprintf(line + len, sizeof line - len, " v%u=%.0f(%llx bq %d%d %.3f/%.3f fmt %u rate %u pitch %.3f)",
                            v, g_hf.power[v] / 1e6, (unsigned long long)voice->wave[p->current % 4].address,
                            voice->biquad_enabled[0], voice->biquad_enabled[1], voice->biquad[0].b0,
                            voice->biquad[0].a1, voice->format, voice->sample_rate, voice->pitch);
        }
        g_hf.power[v] = 0;
    }
    pthread_mutex_unlock(&g_hf.lock);
    rt_log("%s\n", line);
}

// Each counter caps its splitter message at four per process.
std::atomic<int> g_voice_splitter_logs{0};
std::atomic<int> g_mix_splitter_logs{0};

// QUINTREL_AUDIO_SOLO: only the voice of that slot is heard (-1: all).
int solo_voice() {
    // Read once; unset means -1, so every voice is heard.
    static const int solo = [] {
        const char* v = env_get("QUINTREL_AUDIO_SOLO");
        return v ? atoi(v) : -1;
    }();
    return solo;
}

float gain_setting() {
    // Read once; unset means unity gain.
    static const float gain = [] {
        const char* v = env_get("QUINTREL_AUDIO_GAIN");
        return v ? (float)atof(v) : 1.0f;
    }();
    return gain;
}

// Channel ids wrap modulo the voice count into the shared playback array.
VoicePlayback* playback_of(AudioRenderer* r, uint32_t channel_id) { return &r->playbacks[channel_id % r->voice_count]; }

float* mix_buffer(const AudioRenderer* r, const RendererMix* m, uint32_t b) {
    return m->samples + (size_t)b * audren_frame_size(r);
}

// A mix id is usable only within range, in use and backed by samples; negative ids fail.
bool mix_usable(const AudioRenderer* r, int64_t id) {
    return id >= 0 && id < (int64_t)r->mix_count && r->mixes[id].in_use && r->mixes[id].samples;
}

// Decodes up to want samples of channel c from position pos of wave buffer
// w into out; returns the samples taken.
uint32_t take_samples(const RendererVoice* v, const RendererWaveBuffer* w, VoicePlayback* p, uint32_t c, uint64_t pos,
                      uint32_t want, int16_t* out) {
    // A wave buffer outside guest memory yields no samples.
    if (!w->address || !w->size || !plat_guest_range_contains(w->address, w->size)) return 0;
    const uint8_t* data = (const uint8_t*)(uintptr_t)w->address;
    uint32_t channels = v->channel_count ? v->channel_count : 1;
    switch (v->format) {
    case AUDREN_FORMAT_PCM16: {
        // Samples are interleaved by channel: 4000 bytes of stereo PCM16 are 1000 frames, and
        // channel c of frame f is at (f * 2 + c) * 2.
        uint64_t frames = w->size / 2 / channels;
        uint32_t n = 0;
        for (; n < want && pos + n < frames; n++) memcpy(&out[n], data + ((pos + n) * channels + c) * 2, 2);
        return n;
    }
    case AUDREN_FORMAT_FLOAT: {
        uint64_t frames = w->size / 4 / channels;
        uint32_t n = 0;
        for (; n < want && pos + n < frames; n++) {
            float f;
            memcpy(&f, data + ((pos + n) * channels + c) * 4, 4);
            f *= 32767.0f;
            if (!(f >= -32768.0f)) f = -32768.0f;  // NaN too
            if (f > 32767.0f) f = 32767.0f;
            out[n] = (int16_t)f;
        }
        return n;
    }
    case AUDREN_FORMAT_ADPCM: {
        // The table holds eight pairs of 16-bit predictor coefficients.
        if (!v->adpcm_coefficients || !plat_guest_range_contains(v->adpcm_coefficients, 32)) return 0;
        int16_t coef[16];
        memcpy(coef, (const void*)(uintptr_t)v->adpcm_coefficients, sizeof coef);
        int64_t h1 = p->adpcm_history1, h2 = p->adpcm_history2;
        // Frame = 8 bytes: a header (scale, coefficient pair) and 14 nibbles.
        uint64_t frame = pos / 14;
        // Position 30 is nibble 2 of frame 2, whose header byte is at offset 16.
        uint32_t in_frame = (uint32_t)(pos % 14);
        uint32_t n = 0;
        while (n < want) {
            // A run covers the rest of the current frame or the rest wanted, whichever is shorter.
            uint32_t count = 14 - in_frame < want - n ? 14 - in_frame : want - n;
            uint64_t base = frame * 8;
            // Checks that the run's last nibble byte lies inside the buffer before taking the
            // unchecked path.
            if (base + 1 + (in_frame + count - 1) / 2 < w->size) {
                // The whole run lies inside the buffer.
                uint8_t header = data[base];
                // Multiplying by 2^(scale + 11) and shifting right by 11 scales the nibble by
                // 2^scale.
                int64_t step = (int64_t)1 << ((header & 15) + 11);
                int64_t c1 = coef[2 * ((header >> 4) & 7)], c2 = coef[2 * ((header >> 4) & 7) + 1];
                const uint8_t* bytes = data + base + 1;
                // One nibble (sign-extended) through the predictor.
                auto next = [&](int64_t nibble) {
                    // The history-2 term and the nibble are known a sample early.
                    int64_t rest = h2 * c2 + nibble * step + 1024;
                    int64_t sample = (h1 * c1 + rest) >> 11;
                    if (__builtin_expect((uint64_t)(sample + 32768) > 65535, 0))  // rare: a branch, not a cmov
                        sample = sample > 32767 ? 32767 : -32768;
                    h2 = h1;
                    h1 = sample;
                    out[n++] = (int16_t)sample;
                };
                // High nibble first; a run may start and end mid-byte.
                uint32_t k = in_frame, stop = in_frame + count;
                // An odd starting nibble is the low half of its byte.
                if (k & 1) next((int8_t)(bytes[k++ / 2] << 4) >> 4);
                for (; k + 2 <= stop; k += 2) {
                    int8_t b = (int8_t)bytes[k / 2];
                    next(b >> 4);
                    next((int8_t)(b << 4) >> 4);
                }
                // A run ending mid-byte takes only that byte's high nibble.
                if (k < stop) next((int8_t)bytes[k / 2] >> 4);
            } else {
                // Partial frame at the buffer's end: each nibble is bounds-checked on its own.
                for (uint32_t k = in_frame; k < in_frame + count; k++) {
                    uint64_t byte = base + 1 + k / 2;
                    if (byte < w->size) {
                        uint8_t header = data[base];
                        int64_t scale = header & 15, pair = (header >> 4) & 7;
                        int64_t nibble = (k & 1) ? (data[byte] & 15) : (data[byte] >> 4);
                        // Sign-extends the 4-bit nibble: 15 becomes -1.
                        nibble -= (nibble & 8) << 1;
                        int64_t sample =
                            (h1 * coef[2 * pair] + h2 * coef[2 * pair + 1] + nibble * ((int64_t)1 << (scale + 11)) + 1024) >> 11;
                        sample = sample > 32767 ? 32767 : sample < -32768 ? -32768 : sample;
                        h2 = h1;
                        h1 = sample;
                        out[n++] = (int16_t)sample;
                    } else {
                        out[n++] = 0;  // beyond the buffer: the history stays
                    }
                }
            }
            in_frame = 0;
            frame++;
        }
        // The history carries into the next call, so decoding continues across frames.
        p->adpcm_history1 = (int16_t)h1;
        p->adpcm_history2 = (int16_t)h2;
        // ADPCM always reports want samples, zeros past the buffer included.
        return want;
    }
    default: return 0;
    }
}

// Releases the current slot of the four-slot ring and counts it as consumed; an end-of-stream
// buffer also resets the played count.
void finish_buffer(VoicePlayback* p, const RendererWaveBuffer* w) {
    p->valid[p->current] = 0;
    p->loops = 0;
    p->consumed++;
    p->current = (p->current + 1) % 4;
    if (w->end_of_stream) p->played = 0;
}

// Fills samples[0, need) of channel c from the playback's wave buffers;
// returns how many came from them (the rest are zeros).
uint32_t decode_channel(const RendererVoice* v, VoicePlayback* p, uint32_t c, uint32_t need, int16_t* samples) {
    // Walks the ring from the current slot until need samples are decoded or no valid buffer is
    // left.
    uint32_t decoded = 0;
    while (decoded < need && p->valid[p->current % 4]) {
        p->current %= 4;
        const RendererWaveBuffer* w = &v->wave[p->current];
        // At the start of an ADPCM buffer, a context in guest memory supplies the header and both
        // history samples.
        if (p->offset == 0 && v->format == AUDREN_FORMAT_ADPCM && w->context &&
            plat_guest_range_contains(w->context, 6)) {
            const uint8_t* ctx = (const uint8_t*)(uintptr_t)w->context;
            memcpy(&p->adpcm_header, ctx, 2);
            memcpy(&p->adpcm_history1, ctx + 2, 2);
            memcpy(&p->adpcm_history2, ctx + 4, 2);
        }
        uint64_t start = w->start, end = w->end;
        // After the first pass, a looping buffer replays its loop range, provided loop_start is
        // nonzero and not past loop_end.
        if (p->loops >= 1 && w->loop_start != 0 && w->loop_start <= w->loop_end) {
            start = w->loop_start;
            end = w->loop_end;
        }
        int64_t available = (int64_t)end - (int64_t)start - (int64_t)p->offset;
        if (available < 0) available = 0;
        uint32_t want = need - decoded;
        if ((uint64_t)available < want) want = (uint32_t)available;
        uint32_t taken = take_samples(v, w, p, c, start + p->offset, want, samples + decoded);
        decoded += taken;
        p->offset += taken;
        p->played += taken;
        // More remains in this buffer, so decoding goes on from the new offset.
        if (taken != 0 && p->offset < end - start) continue;
        p->offset = 0;
        if (!w->loop) {
            finish_buffer(p, w);
            continue;
        }
        uint32_t loops_before = p->loops++;
        // A negative loop count loops forever. Otherwise a count of 0 finishes after one pass and
        // 2 after three. A pass that yields nothing finishes the buffer and stops, so an empty
        // loop cannot spin.
        if (w->loop_count >= 0 && (taken == 0 || loops_before >= (uint32_t)w->loop_count)) finish_buffer(p, w);
        if (taken == 0) break;
        // Flag bit 0 restarts the played count at each loop.
        if (v->flags & 1) p->played = 0;
    }
    for (uint32_t i = decoded; i < need; i++) samples[i] = 0;
    return decoded;
}

void biquad_run(const RendererBiquad& b, float* z, float* s, uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
        float in = s[i];
        float y = b.b0 * in + z[0];
        z[0] = b.b1 * in + b.a1 * y + z[1];
        z[1] = b.b2 * in + b.a2 * y;
        s[i] = y;
    }
}

// Whether any ramp of channel rc of voice v into mix dest adds anything
// (audren_ramp_into adds nothing when both its gains are 0).
bool ramps_heard(const RendererMix* dest, const RendererChannel* rc, const RendererVoice* v) {
    uint32_t buffers = dest->buffer_count < AUDREN_MIX_BUFFERS ? dest->buffer_count : AUDREN_MIX_BUFFERS;
    for (uint32_t b = 0; b < buffers; b++)
        if (rc->previous_volumes[b] * v->previous_volume != 0.0f || rc->volumes[b] * v->volume != 0.0f) return true;
    return false;
}

// Runs every channel of the voice and keeps its playback advancing even when nothing is heard.
void mix_voice(AudioRenderer* r, uint32_t slot, RendererVoice* v, uint32_t n) {
    int64_t dest_id = v->mix_id;
    RendererMix* dest = mix_usable(r, dest_id) ? &r->mixes[dest_id] : nullptr;
    // 32000 Hz into 48000 Hz at pitch 1 gives 0.667; a ratio that is NaN, not positive or above 8
    // falls back to 1.
    float ratio = r->sample_rate ? (float)v->sample_rate / (float)r->sample_rate * v->pitch : 0.0f;
    if (!(ratio > 0.0f) || ratio > 8.0f) ratio = 1.0f;
    int solo = solo_voice();
    // Fixed-size locals (never thread_local: static TLS would shrink the
    // stack of every thread, SDL's small audio threads included).
    int16_t decode[4 + AUDREN_MAX_FRAME + AUDREN_RESAMPLE_SLACK];
    alignas(32) float resampled[AUDREN_MAX_FRAME + AUDREN_RESAMPLE_SLACK];
    uint32_t channels = v->channel_count < AUDREN_VOICE_CHANNELS ? v->channel_count : AUDREN_VOICE_CHANNELS;
    for (uint32_t c = 0; c < channels; c++) {
        VoicePlayback* p = playback_of(r, v->channel_ids[c]);
        RendererChannel* rc = &r->channels[v->channel_ids[c] % r->voice_count];
        float span = ratio * (float)n;
        // Input samples this frame consumes: fraction 0.5 and span 160.2 give 160.
        uint32_t need = (uint32_t)(p->fraction + span);
        if (need > AUDREN_MAX_FRAME) need = AUDREN_MAX_FRAME;
        // The four samples kept from the last frame sit before the new ones, so the resampler can
        // read behind position 0.
        memcpy(decode, p->history, sizeof p->history);
        decode_channel(v, p, c, need, decode + 4);
        // Zeroes the slack the resampler may read past need.
        memset(decode + 4 + need, 0, AUDREN_RESAMPLE_SLACK * sizeof decode[0]);
        // A channel that no filter or meter reads and that adds nothing to
        // its mix (every ramp at 0) only moves on.
        bool used = v->biquad_enabled[0] || v->biquad_enabled[1] || hf_meter_on() || !dest ||
                    ((solo < 0 || (uint32_t)solo == slot) && ramps_heard(dest, rc, v));
        if (used) {
            audren_resample(decode, need, p->fraction, ratio, n, resampled);
            for (int f = 0; f < 2; f++) {
                if (!v->biquad_enabled[f]) continue;
                // A filter's state is cleared on the frame it is switched on, so no stale state
                // carries over.
                if (v->biquad_just_enabled[f]) memset(p->biquad_state[f], 0, sizeof p->biquad_state[f]);
                biquad_run(v->biquad[f], p->biquad_state[f], resampled, n);
            }
        }
        float rest = (span + p->fraction) - (float)need;
        // Fraction 0.5, span 160.2 and need 160 leave 0.7 for the next frame; a value outside [0,
        // 1), as when need was capped, resets to 0.
        p->fraction = rest >= 0.0f && rest < 1.0f ? rest : 0.0f;
        // The last four entries of decode become the next frame's history.
        memcpy(p->history, decode + need, sizeof p->history);
        if (!used) continue;
        if (hf_meter_on()) hf_measure(r, slot, v->volume, resampled, n);
        // Under solo, other voices are still metered and filtered but add nothing.
        if (solo >= 0 && (uint32_t)solo != slot) continue;
        if (dest) {
            uint32_t buffers = dest->buffer_count < AUDREN_MIX_BUFFERS ? dest->buffer_count : AUDREN_MIX_BUFFERS;
            for (uint32_t b = 0; b < buffers; b++)
                audren_ramp_into(mix_buffer(r, dest, b), resampled, rc->previous_volumes[b] * v->previous_volume,
                          rc->volumes[b] * v->volume, n);
            continue;
        }
        // A voice with neither a usable mix nor a valid splitter is decoded but not heard.
        if (v->splitter_id == -1 || v->splitter_id < 0 || (uint32_t)v->splitter_id >= r->splitter_count) continue;
        const RendererSplitter* sp = &r->splitters[v->splitter_id];
        if (g_voice_splitter_logs.fetch_add(1) < 4)
            rt_log("[audren] voice %u through splitter %u (%d destinations)\n", slot, (uint32_t)v->splitter_id,
                   sp->destination_count);
        uint32_t count = sp->destination_count < 0 ? 0 : (uint32_t)sp->destination_count;
        // Destinations are dealt out by channel: with two channels and four destinations, channel
        // 0 uses 0 and 2 and channel 1 uses 1 and 3.
        for (uint32_t k = c; k < count; k += channels) {
            uint32_t id = sp->destination_ids[k];
            if (id >= r->destination_count) continue;
            const SplitterDestination* d = &r->destinations[id];
            if (!d->in_use || !mix_usable(r, d->mix_id)) continue;
            RendererMix* m = &r->mixes[d->mix_id];
            uint32_t buffers = m->buffer_count < AUDREN_MIX_BUFFERS ? m->buffer_count : AUDREN_MIX_BUFFERS;
            for (uint32_t b = 0; b < buffers; b++)
                audren_ramp_into(mix_buffer(r, m, b), resampled, d->previous_volumes[b] * v->previous_volume,
                          d->volumes[b] * v->volume, n);
        }
    }
    // This frame's volumes become the next frame's starting volumes, so the next ramp starts where
    // this one ended.
    for (uint32_t c = 0; c < channels; c++) {
        RendererChannel* rc = &r->channels[v->channel_ids[c] % r->voice_count];
        memcpy(rc->previous_volumes, rc->volumes, sizeof rc->volumes);
    }
    v->previous_volume = v->volume;
    v->biquad_just_enabled[0] = v->biquad_just_enabled[1] = 0;
}

void run_voice(AudioRenderer* r, uint32_t slot, uint32_t n) {
    RendererVoice* v = &r->voices[slot];
    uint32_t channels = v->channel_count < AUDREN_VOICE_CHANNELS ? v->channel_count : AUDREN_VOICE_CHANNELS;
    if (v->is_new) {
        // A new voice starts every channel from an empty playback.
        for (uint32_t c = 0; c < channels; c++) *playback_of(r, v->channel_ids[c]) = {};
        v->previous_volume = v->volume;
        v->is_new = 0;
    }
    if (v->flush_count) {
        uint32_t q = playback_of(r, v->channel_ids[0])->current;
        // Each flushed buffer is marked taken and dropped from every channel's ring, starting at
        // the first channel's current slot.
        for (uint32_t k = 0; k < v->flush_count; k++) {
            v->wave[(q + k) % 4].taken = 1;
            for (uint32_t c = 0; c < channels; c++) {
                VoicePlayback* p = playback_of(r, v->channel_ids[c]);
                p->valid[(q + k) % 4] = 0;
                p->current = (p->current + 1) % 4;
                p->consumed++;
            }
        }
        v->flush_count = 0;
    }
    if (v->play_state == AUDREN_PLAYING) {
        // Buffers not yet taken are queued in every channel, then marked taken so they are queued
        // once.
        for (int k = 0; k < 4; k++) {
            if (v->wave[k].taken) continue;
            for (uint32_t c = 0; c < channels; c++) playback_of(r, v->channel_ids[c])->valid[k] = 1;
            v->wave[k].taken = 1;
        }
        const VoicePlayback* p0 = playback_of(r, v->channel_ids[0]);
        bool any = p0->valid[0] || p0->valid[1] || p0->valid[2] || p0->valid[3];
        // Mixes only when the first channel has something queued and the voice reports buffers.
        if (any && v->buffer_count) mix_voice(r, slot, v, n);
    } else if (v->play_state == AUDREN_STOP_REQUESTED) {
        // Stopping drops every queued buffer and resets all playback state, so a later play starts
        // clean.
        for (RendererWaveBuffer& w : v->wave) w.taken = 1;
        for (uint32_t c = 0; c < channels; c++) {
            VoicePlayback* p = playback_of(r, v->channel_ids[c]);
            for (int k = 0; k < 4; k++) {
                if (!p->valid[k]) continue;
                p->valid[k] = 0;
                p->consumed++;
                p->current = (p->current + 1) % 4;
            }
            p->played = 0;
            p->offset = 0;
            p->loops = 0;
            p->fraction = 0;
            memset(p->history, 0, sizeof p->history);
            p->adpcm_header = p->adpcm_history1 = p->adpcm_history2 = 0;
        }
        v->play_state = AUDREN_STOPPED;
    }
}

// The mixes m that a valid, in-use destination of splitter id names.
template <typename Fn>
void splitter_mixes(const AudioRenderer* r, int32_t splitter, Fn fn) {
    if (splitter < 0 || (uint32_t)splitter >= r->splitter_count) return;
    const RendererSplitter* sp = &r->splitters[splitter];
    for (int32_t k = 0; k < sp->destination_count; k++) {
        uint32_t id = sp->destination_ids[k];
        if (id >= r->destination_count) continue;
        const SplitterDestination* d = &r->destinations[id];
        // fn receives each destination's index within the splitter along with the destination.
        if (d->in_use && mix_usable(r, d->mix_id)) fn((uint32_t)k, d);
    }
}

void route_mix(AudioRenderer* r, uint32_t index, RendererMix* m, uint32_t n) {
    int64_t dest_id = m->destination_mix;
    if (mix_usable(r, dest_id)) {
        RendererMix* d = &r->mixes[dest_id];
        // A mix routed to itself, or one with no buffers, adds nothing.
        if (dest_id == index || !m->buffer_count) return;
        for (uint32_t s = 0; s < m->buffer_count; s++)
            for (uint32_t t = 0; t < d->buffer_count; t++) {
                // Each source buffer s feeds each destination buffer t with the mix volume times
                // the matrix entry; zero gains are skipped.
                float gain = m->volume * m->volumes[s][t];
                if (gain == 0.0f) continue;
                float* dst = mix_buffer(r, d, t);
                const float* src = mix_buffer(r, m, s);
                for (uint32_t i = 0; i < n; i++) dst[i] += src[i] * gain;
            }
        return;
    }
    if (m->destination_splitter < 0 || (uint32_t)m->destination_splitter >= r->splitter_count) return;
    if (g_mix_splitter_logs.fetch_add(1) < 4)
        rt_log("[audren] mix %u through splitter %u (%d destinations)\n", index, (uint32_t)m->destination_splitter,
               r->splitters[m->destination_splitter].destination_count);
    splitter_mixes(r, m->destination_splitter, [&](uint32_t k, const SplitterDestination* d) {
        RendererMix* target = &r->mixes[d->mix_id];
        if (d->mix_id == index || !m->buffer_count || !target->buffer_count) return;
        // Destination k reads source buffer k modulo the buffer count: with two buffers,
        // destination 3 reads buffer 1.
        const float* src = mix_buffer(r, m, k % m->buffer_count);
        for (uint32_t t = 0; t < target->buffer_count; t++) {
            float gain = m->volume * d->volumes[t];
            if (gain == 0.0f) continue;
            float* dst = mix_buffer(r, target, t);
            for (uint32_t i = 0; i < n; i++) dst[i] += src[i] * gain;
        }
    });
}

void run_sub_mixes(AudioRenderer* r, uint32_t n) {
    // Only mixes below MAX_MIX_DEPTH are ordered and run here; mix 0 keeps depth 0 and runs in
    // audren_mix_frame.
    uint32_t limit = r->mix_count < MAX_MIX_DEPTH ? r->mix_count : MAX_MIX_DEPTH;
    uint32_t depth[MAX_MIX_DEPTH] = {};
    bool changed = true;
    // Repeated passes let depths settle. For a chain 3 to 2 to 0, mix 2 gets 1 and mix 3 gets 2. A
    // cycle stops growing at MAX_MIX_DEPTH or after 64 passes.
    for (int pass = 0; pass < 64 && changed; pass++) {
        changed = false;
        for (uint32_t m = 1; m < limit; m++) {
            const RendererMix* mix = &r->mixes[m];
            if (!mix->in_use || !mix->samples) continue;
            int64_t dm = mix->destination_mix;
            uint32_t d;
            if (mix_usable(r, dm)) {
                // A mix feeding nothing usable, or itself, has depth 1.
                d = dm == m ? 1 : (dm < MAX_MIX_DEPTH ? depth[dm] + 1 : 1);
            } else {
                d = 1;
                splitter_mixes(r, mix->destination_splitter, [&](uint32_t, const SplitterDestination* sd) {
                    if (sd->mix_id != m && sd->mix_id < MAX_MIX_DEPTH && depth[sd->mix_id] + 1 > d)
                        d = depth[sd->mix_id] + 1;
                });
            }
            if (d > MAX_MIX_DEPTH) d = MAX_MIX_DEPTH;
            if (d != depth[m]) {
                depth[m] = d;
                changed = true;
            }
        }
    }
    // Deepest mixes run first, so every mix has received all its inputs before its effects run and
    // it feeds its destination.
    for (uint32_t level = MAX_MIX_DEPTH; level >= 1; level--)
        for (uint32_t m = 1; m < limit; m++) {
            if (depth[m] != level) continue;
            audren_effects(r, m, &r->mixes[m]);
            route_mix(r, m, &r->mixes[m], n);
        }
}

void device_output(AudioRenderer* r, float* out, uint32_t n) {
    const RendererMix* m0 = r->mix_count ? &r->mixes[0] : nullptr;
    // Any missing piece of mix 0 or the sink gives a silent frame.
    if (!m0 || !m0->in_use || !m0->samples || !r->sink.in_use || !r->sink.input_count) {
        memset(out, 0, sizeof(float) * 2 * n);
        return;
    }
    uint32_t inputs = r->sink.input_count;
    for (uint32_t i = 0; i < n; i++) {
        float ck[AUDREN_SINK_INPUTS] = {};
        for (uint32_t k = 0; k < inputs; k++)
            if (r->sink.inputs[k] < m0->buffer_count)
                ck[k] = m0->volume * mix_buffer(r, m0, r->sink.inputs[k])[i];
        float left, right;
        // Six inputs are folded to stereo, with inputs 2 and 3 shared equally between left and
        // right.
        if (inputs == 6) {
            float centre = 0.707f * ck[2] + 0.251f * ck[3];
            left = ck[0] + 0.707f * ck[4] + centre;
            right = ck[1] + 0.707f * ck[5] + centre;
        } else {
            left = ck[0];
            right = inputs > 1 ? ck[1] : 0.0f;
        }
        // Scales from 16-bit range to [-1, 1] and clamps: 16384 becomes 0.5 and 40000 becomes 1.
        left *= 1.0f / 32768.0f;
        right *= 1.0f / 32768.0f;
        out[2 * i] = left > 1.0f ? 1.0f : left < -1.0f ? -1.0f : left;
        out[2 * i + 1] = right > 1.0f ? 1.0f : right < -1.0f ? -1.0f : right;
    }
}

uint64_t frame_ns(const AudioRenderer* r, uint32_t n) {
    // A renderer opened with rate 0 or an empty frame still paces (as 48 kHz,
    // at least one sample per frame) instead of spinning.
    uint32_t rate = r->sample_rate ? r->sample_rate : 48000;
    // 240 samples at 48000 Hz is 5000000 ns.
    return (uint64_t)(n ? n : 1) * 1000000000ull / rate;
}

// Guards every renderer's WAV dump: the mixer threads append to theirs, and
// a renderer's close or the process's exit finishes it.
pthread_mutex_t g_dump_lock = PTHREAD_MUTEX_INITIALIZER;

// The dump's header with its sizes as they stand; the caller holds g_dump_lock.
void write_header(AudioRenderer* r) {
    uint8_t header[44];
    audren_wav_header(header, r->sample_rate, r->dump_bytes);
    fseek(r->dump, 0, SEEK_SET);
    fwrite(header, 1, sizeof header, r->dump);
}

void* mixer_thread(void* arg) {
    AudioRenderer* r = (AudioRenderer*)arg;
    uint32_t n = audren_frame_size(r);
    float out[2 * AUDREN_MAX_FRAME];
    // The queue target uses the same factor of 8 as the amount passed to plat_audio_put.
    uint32_t target = 32 * n;
    if (r->stream) {
        int rate = 0, period = 0;
        if (plat_audio_device_format(r->stream, &rate, &period) && period > 0) {
            int d = rate ? rate : 48000;
            // Two device periods at the renderer's rate plus one frame, times 8. At 48 kHz on both
            // sides, with period 1024 and n = 240, that is 18304, which beats the default 7680.
            uint32_t t = 8 * (uint32_t)(2 * (uint64_t)r->sample_rate * (uint32_t)period / (uint32_t)d + n);
            if (t > target) target = t;
            rt_log("[audren] device %d Hz, %d frames/period; queue target %d samples\n", rate, period, (int)(target / 8));
        }
    }
    uint64_t deadline = plat_now_ns();
    while (!r->stop) {
        if (r->stream) {
            while (plat_audio_queued(r->stream) >= target && !r->stop) audio_sleep_ms(1);
        } else {
            if (deadline > plat_now_ns()) plat_sleep_until_ns(deadline);
            // Without a device, an absolute deadline paces the loop, so late wake-ups do not add
            // up.
            deadline += frame_ns(r, n);
        }
        if (r->stop) break;
        audren_mix_frame(r, out);
        hook_audio_mixed(out, n, r->sample_rate);
        if (r->stream) {
            float g = gain_setting() * g_settings.volume;
            if (g_settings.mute || audio_automation_mute) g = 0.0f;
            // The gain is only set when it changed.
            if (plat_audio_gain(r->stream) != g) plat_audio_set_gain(r->stream, g);
            plat_audio_put(r->stream, out, 8 * n);
        }
        pthread_mutex_lock(&g_dump_lock);
        if (r->dump && r->state == 0) {
            fwrite(out, 8, n, r->dump);
            r->dump_bytes += 8 * n;
            // Every 256 frames the header is brought up to date, so the dump stays readable if the
            // process ends early.
            if ((r->frame_counter & 0xFF) == 0) {
                write_header(r);
                fseek(r->dump, 0, SEEK_END);
                fflush(r->dump);
            }
        }
        pthread_mutex_unlock(&g_dump_lock);
        // Signals the renderer's event once per mixed frame.
        kernel_lock();
        kernel_event_signal(&r->event->head);
        kernel_unlock();
    }
    return nullptr;
}

}  // namespace

void audren_dump_finish(AudioRenderer* r) {
    pthread_mutex_lock(&g_dump_lock);
    // Finishes a dump once; r->dump is cleared, so a second call does nothing.
    if (r->dump) {
        write_header(r);
        fclose(r->dump);
        r->dump = nullptr;
    }
    pthread_mutex_unlock(&g_dump_lock);
}

void audren_mix_frame(AudioRenderer* r, float* out) {
    uint32_t n = audren_frame_size(r);
    pthread_mutex_lock(&r->lock);
    // A renderer whose state is nonzero outputs silence.
    if (r->state != 0) {
        memset(out, 0, sizeof(float) * 2 * n);
        pthread_mutex_unlock(&r->lock);
        return;
    }
    for (uint32_t m = 0; m < r->mix_count; m++)
        if (r->mixes[m].samples) memset(r->mixes[m].samples, 0, sizeof(float) * AUDREN_MIX_BUFFERS * n);
    for (uint32_t v = 0; v < r->voice_count; v++)
        if (r->voices[v].in_use) run_voice(r, v, n);
    // Destinations' volumes become their previous volumes after the voices have ramped with them.
    for (uint32_t d = 0; d < r->destination_count; d++)
        memcpy(r->destinations[d].previous_volumes, r->destinations[d].volumes, sizeof r->destinations[d].volumes);
    run_sub_mixes(r, n);
    // Mix 0's effects run after every sub-mix has fed it.
    if (r->mix_count && r->mixes[0].in_use && r->mixes[0].samples) audren_effects(r, 0, &r->mixes[0]);
    device_output(r, out, n);
    if (hf_meter_on() && r->frame_counter % 200 == 0) hf_report(r);
    r->frame_counter++;
    pthread_mutex_unlock(&r->lock);
}

bool audren_mixer_start(AudioRenderer* r) {
    // The thread runs until audren_mixer_stop sets stop.
    if (pthread_create(&r->thread, nullptr, mixer_thread, r) != 0) return false;
    pthread_setname_np(r->thread, "audren_mixer");
    r->thread_started = 1;
    return true;
}

void audren_mixer_stop(AudioRenderer* r) {
    // The thread checks stop between frames and while waiting on the queue, so the join returns
    // after at most one frame.
    r->stop = 1;
    if (r->thread_started) pthread_join(r->thread, nullptr);
    r->thread_started = 0;
}

// 44-byte header for 32-bit float stereo: the byte rate is rate times 8, the block align is 8, and
// the RIFF size is data_bytes plus 36.
void audren_wav_header(uint8_t h[44], uint32_t rate, uint32_t data_bytes) {
    auto put32 = [&](int off, uint32_t v) { memcpy(h + off, &v, 4); };
    auto put16 = [&](int off, uint16_t v) { memcpy(h + off, &v, 2); };
    memcpy(h, "RIFF", 4);
    put32(4, data_bytes + 36);
    memcpy(h + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 3);  // IEEE float
    put16(22, 2);
    put32(24, rate);
    put32(28, rate * 8);
    put16(32, 8);
    put16(34, 32);
    memcpy(h + 36, "data", 4);
    put32(40, data_bytes);
}
