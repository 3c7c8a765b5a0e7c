/*
 * Runs a mix's effects in place on its sample buffers, one frame at a time. audren_effects picks
 * the effects bound to the mix, orders them, and hands each to the biquad, reverb or aux routine.
 * Each routine reads and writes the mix's buffers by index and keeps its own state in the effect
 * record between frames. The reverb keeps delay lines, feedback and all-pass stages in its
 * ReverbState. The aux routine exchanges samples with the guest through send and return rings in
 * guest memory and advances their positions itself.
 */
#include "services/audio/audren_effects.h"

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "services/audio/audren_renderer.h"

namespace {

// Buffer b of a mix starts b frame sizes into its sample block; for example, buffer 2 with
// 240-sample frames starts at sample 480.
float* buffer(const AudioRenderer* r, RendererMix* mix, uint32_t b) {
    return mix->samples + (size_t)b * audren_frame_size(r);
}

// Used when an effect is bypassed; an effect whose input and output are the same buffer needs no
// copy.
void copy_through(const AudioRenderer* r, RendererMix* mix, uint32_t in, uint32_t out, uint32_t n) {
    if (in != out) memcpy(buffer(r, mix, out), buffer(r, mix, in), sizeof(float) * n);
}

// Transposed direct-form biquad per channel, with z holding two delay terms per channel across
// frames. The feedback terms are added, so a1 and a2 act with the sign they are stored with.
// Channels with an out-of-range buffer index are skipped, leaving their output untouched.
void run_biquad(const AudioRenderer* r, RendererEffect* e, RendererMix* mix, uint32_t n) {
    BiquadEffectState* b = &e->biquad;
    for (uint32_t c = 0; c < b->channel_count; c++) {
        uint32_t in = b->inputs[c], out = b->outputs[c];
        if (in >= mix->buffer_count || out >= mix->buffer_count) continue;
        if (!e->enabled) {
            copy_through(r, mix, in, out, n);
            continue;
        }
        const float* src = buffer(r, mix, in);
        float* dst = buffer(r, mix, out);
        float* z = b->state[c];
        const RendererBiquad& k = b->coefficients;
        for (uint32_t i = 0; i < n; i++) {
            float x = src[i];
            float y = k.b0 * x + z[0];
            z[0] = k.b1 * x + k.a1 * y + z[1];
            z[1] = k.b2 * x + k.a2 * y;
            dst[i] = y;
        }
    }
}

// ---- Reverb ----

struct Routing {
    // Count of entries used in tap_delay and tap_channel.
    int taps;                 // early taps read
    uint8_t tap_delay[20];    // index into the tap delays
    uint8_t tap_channel[20];  // channel the tap adds into
    // Count of entries used in feed_source and feed_channel; each adds one all-pass output into
    // one channel.
    int feeds;
    uint8_t feed_source[5];   // feedback output
    uint8_t feed_channel[5];
};

// Mono: every tap and every feedback output sums into channel 0, since the unlisted tap channels
// are zero.
const Routing kRouting1 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0}, 4, {0, 1, 2, 3}, {0, 0, 0, 0}};
const Routing kRouting2 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 0, 0, 1, 1},
                           4,  {2, 0, 3, 1},                   {0, 0, 1, 1}};
const Routing kRouting4 = {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {0, 0, 1, 1, 0, 1, 2, 2, 3, 3},
                           4,  {0, 1, 2, 3},                   {0, 1, 2, 3}};
// Six channels: each of the ten delays is tapped twice, once into a front channel and once into
// channel 5, which run_reverb later scales by 0.2.
const Routing kRouting6 = {20,
                           {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9},
                           {0, 5, 0, 5, 1, 5, 1, 5, 4, 5, 4, 5, 2, 5, 2, 5, 3, 5, 3, 5},
                           5,
                           {0, 1, 2, 3, 3},
                           {0, 1, 2, 3, 5}};

// Only 1, 2, 4 and 6 channels have a routing; any other count returns null, which makes run_reverb
// pass the dry signal through.
const Routing* routing_for(uint32_t channels) {
    switch (channels) {
    case 1: return &kRouting1;
    case 2: return &kRouting2;
    case 4: return &kRouting4;
    case 6: return &kRouting6;
    default: return nullptr;
    }
}

// Reads the sample back steps behind the write position, wrapping once by the line's length:
// position 3, back 5, length 100 gives index 98. An index still negative or past max_length yields
// silence.
float line_tap(const ReverbLine* line, int64_t back) {
    int64_t i = (int64_t)line->position - back;
    if (i < 0) i += line->length;
    if (i < 0 || i > (int64_t)line->max_length) return 0.0f;
    return line->samples[i];
}

// Wraps at end, so a line may use fewer samples than its buffer holds.
void line_advance(ReverbLine* line) {
    if (++line->position >= line->end) line->position = 0;
}

// Entry offsets count from 0x20, where working begins: offset 0x2E reads bytes 14 to 17 of
// working.
int32_t param(const ReverbState* rv, uint32_t entry_offset) {
    int32_t v;
    memcpy(&v, rv->working + entry_offset - 0x20, 4);
    return v;
}
// Q14 fixed point: 16384 is 1.0 and 8192 is 0.5.
float q14(const ReverbState* rv, uint32_t entry_offset) { return (float)param(rv, entry_offset) / 16384.0f; }

// Read once and cached, so setting the variable after the first frame has no effect.
bool reverb_switched_off() {
    static const bool off = env_get("QUINTREL_NO_REVERB") != nullptr;
    return off;
}

// A positive value N makes reverb alternate every N frames; 0 or unset keeps it on.
int reverb_toggle() {
    static const int n = [] {
        const char* v = env_get("QUINTREL_REVERB_TOGGLE");
        return v ? atoi(v) : 0;
    }();
    return n;
}

// Processes a frame sample by sample, so the delay lines advance one step per output sample.
void run_reverb(const AudioRenderer* r, RendererEffect* e, RendererMix* mix, uint32_t n) {
    ReverbState* rv = &e->reverb;
    // An uninitialised reverb leaves its output buffers as they are, with no pass-through.
    if (!rv->initialised) return;
    uint32_t channels = (uint16_t)param(rv, 0x2E);
    if (channels > 6) return;
    const uint8_t* ins = rv->working;        // s8 inputs at entry 0x20
    const uint8_t* outs = rv->working + 6;   // s8 outputs at entry 0x26
    // One out-of-range or negative input or output index skips the whole effect.
    for (uint32_t c = 0; c < channels; c++)
        if ((int8_t)ins[c] < 0 || (uint32_t)(int8_t)ins[c] >= mix->buffer_count || (int8_t)outs[c] < 0 ||
            (uint32_t)(int8_t)outs[c] >= mix->buffer_count)
            return;
    float* in[6];
    float* out[6];
    for (uint32_t c = 0; c < channels; c++) {
        in[c] = buffer(r, mix, ins[c] % AUDREN_MIX_BUFFERS);
        out[c] = buffer(r, mix, outs[c] % AUDREN_MIX_BUFFERS);
    }
    int toggle = reverb_toggle();
    // With N = 100, frames 0 to 99 are phase 0 and get reverb, and frames 100 to 199 are phase 1
    // and pass dry.
    int phase = toggle > 0 ? (int)((r->frame_counter / (uint64_t)toggle) % 2) : 0;
    const Routing* routing = routing_for(channels);
    if (reverb_switched_off() || !g_settings.reverb || !e->enabled || phase != 0 || !routing) {
        for (uint32_t c = 0; c < channels; c++)
            if (in[c] != out[c]) memcpy(out[c], in[c], sizeof(float) * n);
        return;
    }
    float input_gain = q14(rv, 0x54), wet = q14(rv, 0x58), dry = q14(rv, 0x5C), late_gain = q14(rv, 0x44);
    for (uint32_t i = 0; i < n; i++) {
        float acc[6] = {};
        // Early reflections are read before this sample is written, so each tap sees only earlier
        // input.
        for (int t = 0; t < routing->taps; t++) {
            int d = routing->tap_delay[t];
            acc[routing->tap_channel[t]] += line_tap(&rv->pre_delay, rv->early_delay[d]) * rv->early_gain[d];
        }
        if (channels == 6) acc[5] *= 0.2f;
        float x = 0.0f;
        float dry_in[6];
        for (uint32_t c = 0; c < channels; c++) {
            dry_in[c] = in[c][i];
            // All inputs fold into one mono signal, scaled up by 64 and by the input gain; the
            // output divides the 64 back out.
            x += dry_in[c] * 64.0f * input_gain;
        }
        rv->pre_delay.samples[rv->pre_delay.position] = x;
        line_advance(&rv->pre_delay);
        // A late delay beyond the line's length falls back to the line's end.
        int64_t late_at = rv->pre_delay.length > rv->late_delay ? rv->late_delay : rv->pre_delay.end;
        float late = line_tap(&rv->pre_delay, late_at - 1) * late_gain;
        float f[4];
        for (int j = 0; j < 4; j++) {
            ReverbLine* line = &rv->feedback[j];
            // Each feedback line's oldest sample is decayed and passed through a one-pole low-pass
            // whose state persists across frames.
            f[j] = line->samples[line->position] * rv->decay_gain[j] + rv->lowpass_state[j] * rv->lowpass_coefficient[j];
            rv->lowpass_state[j] = f[j];
        }
        // Sign matrix mixing the four filtered feedback signals with the late tap before the
        // all-pass stages.
        float ap_in[4] = {f[1] + f[2] + late, late - f[0] - f[3], late + f[0] - f[3], late + f[1] - f[2]};
        float o[4];
        for (int j = 0; j < 4; j++) {
            ReverbLine* ap = &rv->all_pass[j];
            float old = ap->samples[ap->position];
            float v = ap_in[j] - ap->coefficient * old;
            o[j] = v * ap->coefficient + old;
            ap->samples[ap->position] = v;
            line_advance(ap);
            ReverbLine* fb = &rv->feedback[j];
            // The all-pass output is fed back into its feedback line, closing the loop.
            fb->samples[fb->position] = o[j];
            line_advance(fb);
        }
        for (int k = 0; k < routing->feeds; k++) acc[routing->feed_channel[k]] += o[routing->feed_source[k]];
        if (channels == 6) {
            ReverbLine* centre = &rv->centre;
            // The centre line delays (o2 - o3) / 2 by its length before it reaches channel 4.
            acc[4] += centre->samples[centre->position];
            centre->samples[centre->position] = (o[2] - o[3]) * 0.5f;
            line_advance(centre);
        }
        // With wet at 0 and dry at 16384, each output equals its input.
        for (uint32_t c = 0; c < channels; c++) out[c][i] = (acc[c] * wet + dry_in[c] * 64.0f * dry) / 64.0f;
    }
}

// ---- Aux ----

bool ring_ok(uint64_t info, uint32_t length) {
    // A ring is a 0x80-byte header followed by length 32-bit samples: length 256 needs 1152 bytes
    // in guest memory.
    return info && plat_guest_range_contains(info, 0x80 + 4 * (uint64_t)length);
}

// The environment check runs on every call, unlike the cached switches above.
void run_aux(const AudioRenderer* r, RendererEffect* e, RendererMix* mix, uint32_t n) {
    if (env_get("QUINTREL_NO_AUX")) return;
    AuxState* a = &e->aux;
    uint32_t len = a->ring_length;
    if (len == 0 || !ring_ok(a->send_info, len) || !ring_ok(a->return_info, len)) return;
    uint8_t* send = (uint8_t*)(uintptr_t)a->send_info;
    uint8_t* ret = (uint8_t*)(uintptr_t)a->return_info;
    auto valid = [&](uint8_t in, uint8_t out) { return in < mix->buffer_count && out < mix->buffer_count; };
    // Disabled: both headers' 64-byte blocks at 0x40, which hold the ring positions, are zeroed,
    // and inputs pass through.
    if (!e->enabled) {
        memset(send + 0x40, 0, 64);
        memset(ret + 0x40, 0, 64);
        for (uint32_t c = 0; c < a->channel_count; c++)
            if (valid(a->inputs[c], a->outputs[c])) copy_through(r, mix, a->inputs[c], a->outputs[c], n);
        return;
    }
    uint32_t w, rd;
    memcpy(&w, send + 0x44, 4);
    memcpy(&rd, ret + 0x40, 4);
    int32_t* send_ring = (int32_t*)(send + 0x80);
    const int32_t* ret_ring = (const int32_t*)(ret + 0x80);
    for (uint32_t c = 0; c < a->channel_count; c++) {
        if (!valid(a->inputs[c], a->outputs[c])) continue;
        const float* src = buffer(r, mix, a->inputs[c]);
        float* dst = buffer(r, mix, a->outputs[c]);
        // Channels occupy consecutive runs of n entries from the write position; with w = 0, n =
        // 240 and two channels, channel 1 writes entries 240 to 479.
        uint64_t wbase = (uint64_t)w + (uint64_t)c * n;
        if (wbase <= len)
            for (uint32_t i = 0; i < n; i++) {
                float s = src[i];
                // Samples are clamped before the cast so it never overflows.
                int32_t v = s >= 2147483520.0f ? INT32_MAX : s <= -2147483648.0f ? INT32_MIN : (int32_t)s;
                if (s != s) v = 0;
                memcpy(&send_ring[(wbase + i) % len], &v, 4);
            }
        uint64_t rbase = (uint64_t)rd + (uint64_t)c * n;
        // A read base past the ring gives silence for this channel.
        if (rbase > len) {
            memset(dst, 0, sizeof(float) * n);
        } else {
            for (uint32_t i = 0; i < n; i++) {
                int32_t v;
                memcpy(&v, &ret_ring[(rbase + i) % len], 4);
                dst[i] = (float)v;
            }
        }
    }
    // Both positions move by all channels' samples, modulo the ring: w = 0, two channels, n = 240,
    // len 480 gives 0 again.
    uint32_t nw = (uint32_t)(((uint64_t)w + (uint64_t)a->channel_count * n) % len);
    uint32_t nr = (uint32_t)(((uint64_t)rd + (uint64_t)a->channel_count * n) % len);
    memcpy(send + 0x44, &nw, 4);
    memcpy(ret + 0x40, &nr, 4);
}

}  // namespace

// Does nothing for a mix without a sample block.
void audren_effects(AudioRenderer* r, uint32_t mix_index, RendererMix* mix) {
    if (!mix->samples) return;
    uint32_t n = audren_frame_size(r);
    // This mix's effects by processing order, then index (insertion sort of a
    // few entries); an order not below the effect count never runs.
    uint32_t picked[AUDREN_MAX_EFFECTS];
    uint32_t count = 0;
    for (uint32_t i = 0; i < r->effect_count; i++) {
        const RendererEffect* e = &r->effects[i];
        if (e->mix_id != mix_index || e->processing_order >= r->effect_count) continue;
        uint32_t at = count++;
        // The strict comparison keeps equal orders in index order: orders 2, 0, 1 at indices 0, 1,
        // 2 run as 1, 2, 0.
        while (at > 0 && r->effects[picked[at - 1]].processing_order > e->processing_order) {
            picked[at] = picked[at - 1];
            at--;
        }
        picked[at] = i;
    }
    for (uint32_t k = 0; k < count; k++) {
        RendererEffect* e = &r->effects[picked[k]];
        // Effects of any other type are skipped.
        switch (e->type) {
        case AUDREN_EFFECT_BIQUAD: run_biquad(r, e, mix, n); break;
        case AUDREN_EFFECT_REVERB: run_reverb(r, e, mix, n); break;
        case AUDREN_EFFECT_AUX: run_aux(r, e, mix, n); break;
        default: break;
        }
    }
}
