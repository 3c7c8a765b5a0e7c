/*
 * Turns wire effect entries into the stored state of biquad, aux and reverb effects, and derives
 * the reverb's delay lines and gains. Parameter words are little-endian at fixed entry offsets,
 * many of them in Q14 fixed point. A new reverb entry is copied into the applied and working
 * copies and its ten delay lines are allocated at the rate it gives. audren_reverb_setup then sets
 * line lengths, early taps, decay gains and low-pass coefficients from the working copy. Later
 * entries whose 64 parameter bytes are unchanged do no work.
 */
#include "services/audio/audren_effect_params.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "platform/byte_order.h"
#include "platform/env_settings.h"

// Early reflection tap times in milliseconds, added to the pre-delay, and their gains, which are
// scaled by the entry's early gain.
const float kReverbEarlyTimes[10] = {0.0f, 3.5f, 2.8f, 3.9f, 2.7f, 13.4f, 7.9f, 8.4f, 9.9f, 12.0f};
const float kReverbEarlyGains[10] = {0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.7f, 0.68f, 0.68f, 0.68f};

namespace {

// Late delay in ms for each early mode; modes 4 and above use the last entry, 0.
const float kLateTimes[5] = {12.5f, 40.0f, 50.0f, 50.0f, 0.0f};
// Rows are chosen by the late mode through mode_row; the maxima below size the lines, and every
// row's times fit within them.
const float kFeedbackTimes[5][4] = {
    {53.953247f, 79.192566f, 116.23877f, 130.615295f},
    {53.953247f, 79.192566f, 116.23877f, 170.615295f},
    {5.0f, 10.0f, 5.0f, 10.0f},
    {47.029999f, 71.0f, 103.0f, 170.0f},
    {53.953247f, 79.192566f, 116.23877f, 170.615295f},
};
const float kAllPassTimes[5][4] = {
    {7, 9, 13, 17}, {7, 9, 13, 17}, {1, 1, 1, 1}, {7, 7, 13, 9}, {7, 9, 13, 17},
};
const float kFeedbackMax[4] = {53.953247f, 79.192566f, 116.23877f, 170.615295f};
const float kAllPassMax[4] = {7, 9, 13, 17};
constexpr float kPreDelayMax = 150.0f;
constexpr float kCentreMax = 5.0f;
constexpr float kQ14 = 1.0f / 16384.0f;

// A parameter word of the working copy (offset from the entry's start).
int32_t word(const ReverbState* rv, uint32_t entry_offset) { return (int32_t)le32(rv->working + entry_offset - 0x20); }
// In Q14, 16384 reads as 1.0 and 8192 as 0.5.
float q14(const ReverbState* rv, uint32_t entry_offset) { return (float)word(rv, entry_offset) * kQ14; }

bool valid_channel_count(uint16_t n) { return n == 1 || n == 2 || n == 4 || n == 6; }

uint32_t reverb_rate(const ReverbState* rv) {
    // The rate in kHz comes from the Q14 word at 0x30, so 786432 gives 48; results outside 1 to
    // 192 fall back to 48.
    int r = (int)((float)word(rv, 0x30) * kQ14);
    return r >= 1 && r <= 192 ? (uint32_t)r : 48;
}

bool line_alloc(ReverbLine* line, float max_ms, uint32_t rate) {
    free(line->samples);
    *line = {};
    // Length in samples is milliseconds times kHz; the 150 ms pre-delay at 48 kHz holds 7200
    // samples in 7201 floats.
    uint32_t max = (uint32_t)roundf(max_ms * (float)rate);
    line->samples = (float*)calloc(max + 1, sizeof(float));
    if (!line->samples) return false;
    line->rate = rate;
    line->max_length = max;
    line->length = max;
    line->end = max ? max - 1 : 0;
    return true;
}

void line_set_length(ReverbLine* line, uint32_t length) {
    // A length beyond the allocation is clamped to it, and the position restarts at 0.
    line->length = length < line->max_length ? length : line->max_length;
    line->position = 0;
    line->end = line->length ? line->length - 1 : 0;
}

int mode_row(uint32_t mode) { return mode > 4 ? 0 : (int)mode; }

}  // namespace

void audren_biquad_params(RendererEffect* e, const uint8_t* entry, bool is_new) {
    BiquadEffectState* b = &e->biquad;
    memcpy(b->inputs, entry + 0x20, 6);
    memcpy(b->outputs, entry + 0x26, 6);
    // Five signed Q14 coefficients are read from 0x2C to 0x35. The filter state is cleared only
    // for a new entry, so an update to the coefficients keeps the running state.
    b->coefficients = {(int16_t)le16(entry + 0x2C) * kQ14, (int16_t)le16(entry + 0x2E) * kQ14, (int16_t)le16(entry + 0x30) * kQ14,
                       (int16_t)le16(entry + 0x32) * kQ14, (int16_t)le16(entry + 0x34) * kQ14};
    b->channel_count = entry[0x36] > 6 ? 6 : entry[0x36];
    if (is_new) memset(b->state, 0, sizeof b->state);
}

void audren_aux_params(RendererEffect* e, const uint8_t* entry) {
    AuxState* a = &e->aux;
    memcpy(a->inputs, entry + 0x20, AUDREN_MIX_BUFFERS);
    memcpy(a->outputs, entry + 0x38, AUDREN_MIX_BUFFERS);
    // A negative wire count becomes a large unsigned value and is clamped to 24, like any count
    // above 24; the ring length is stored unclamped.
    uint32_t channels = (uint32_t)(int32_t)le32(entry + 0x50);
    a->channel_count = channels > AUDREN_MIX_BUFFERS ? AUDREN_MIX_BUFFERS : channels;
    a->ring_length = (uint32_t)(int32_t)le32(entry + 0x58);
    a->send_info = le64(entry + 0x60);
    a->return_info = le64(entry + 0x70);
}

void audren_reverb_params(RendererEffect* e, const uint8_t* entry, bool is_new) {
    ReverbState* rv = &e->reverb;
    uint16_t limit, channels;
    memcpy(&limit, entry + 0x2C, 2);
    memcpy(&channels, entry + 0x2E, 2);
    // An entry with a channel limit or channel count other than 1, 2, 4 or 6 is ignored entirely,
    // and any earlier state stays.
    if (!valid_channel_count(limit) || !valid_channel_count(channels)) return;
    const uint8_t* params = entry + 0x20;
    uint32_t kept = (uint32_t)(int32_t)le32(entry + 0x60);
    // An update to a set-up reverb keeps its allocated lines. Unchanged parameters return at once;
    // changed ones are copied and set up again, which resets line positions and low-pass state.
    // The lines keep their first sizes, so new lengths are clamped to them.
    if (rv->initialised && !is_new) {
        if (memcmp(params, rv->applied, AUDREN_REVERB_PARAMS) == 0) return;
        rv->kept = kept;
        memcpy(rv->applied, params, AUDREN_REVERB_PARAMS);
        memcpy(rv->working, params, AUDREN_REVERB_PARAMS);
        audren_reverb_setup(rv);
        return;
    }
    rv->kept = kept;
    memcpy(rv->applied, params, AUDREN_REVERB_PARAMS);
    memcpy(rv->working, params, AUDREN_REVERB_PARAMS);
    static const bool log_on = env_get("QUINTREL_AUDIO_LOG") != nullptr;
    if (log_on)
        rt_log("[audren] reverb init: ch %u rate %d early %d/%d pre %d late %d/%d decay %d hf %d col %d gains %d/%d/%d\n",
               channels, word(rv, 0x30), word(rv, 0x34), word(rv, 0x38), word(rv, 0x3C), word(rv, 0x40), word(rv, 0x44),
               word(rv, 0x48), word(rv, 0x4C), word(rv, 0x50), word(rv, 0x54), word(rv, 0x58), word(rv, 0x5C));
    uint32_t rate = reverb_rate(rv);
    // All ten lines are sized for the largest time of any mode at this rate, so any later mode
    // fits. If any allocation fails, everything is freed and initialised stays 0, so the next
    // entry tries again.
    bool ok = line_alloc(&rv->pre_delay, kPreDelayMax, rate) && line_alloc(&rv->centre, kCentreMax, rate);
    for (int j = 0; j < 4 && ok; j++)
        ok = line_alloc(&rv->feedback[j], kFeedbackMax[j], rate) && line_alloc(&rv->all_pass[j], kAllPassMax[j], rate);
    if (!ok) {
        rt_log("[audren] reverb: out of memory for the delay lines\n");
        audren_reverb_release(rv);
        return;
    }
    audren_reverb_setup(rv);
    rv->initialised = 1;
}

void audren_reverb_setup(ReverbState* rv) {
    uint32_t rate = reverb_rate(rv);
    float r = (float)rate;
    // The channel count sits at 0x2E; the four-byte read also takes the next field, and the cast
    // keeps only the low 16 bits.
    uint32_t channels = (uint16_t)word(rv, 0x2E);
    float pre_delay_ms = q14(rv, 0x3C);
    float early_gain = q14(rv, 0x38);
    uint32_t pre_max = rv->pre_delay.max_length;
    for (int i = 0; i < 10; i++) {
        // Each tap is clamped to the pre-delay line and then offset by 1, so 3.5 ms with no
        // pre-delay at 48 kHz gives 168 + 1 = 169.
        int d = (int)roundf((kReverbEarlyTimes[i] + pre_delay_ms) * r);
        uint32_t delay = d < 0 ? 0 : (uint32_t)d;
        rv->early_delay[i] = (delay < pre_max ? delay : pre_max) + 1;
        rv->early_gain[i] = kReverbEarlyGains[i] * early_gain;
    }
    // In stereo, taps 4 and 5 get half gain.
    if (channels == 2) {
        rv->early_gain[4] *= 0.5f;
        rv->early_gain[5] *= 0.5f;
    }
    uint32_t early_mode = (uint32_t)word(rv, 0x34);
    // For example, early mode 0 with no pre-delay at 48 kHz gives a late delay of 600 samples.
    int late = (int)roundf((pre_delay_ms + kLateTimes[early_mode > 4 ? 4 : early_mode]) * r);
    uint32_t late_delay = late < 0 ? 0 : (uint32_t)late;
    rv->late_delay = late_delay < pre_max ? late_delay : pre_max;

    float c = cosf(1280.0f / r);
    float h = q14(rv, 0x4C);
    // The all-pass coefficient comes from the Q14 word at 0x50: 0 gives 0.6 and 1.0 gives 0.
    float k = (1.0f - q14(rv, 0x50)) * 0.6f;
    float decay = q14(rv, 0x48);
    int row = mode_row((uint32_t)word(rv, 0x40));
    for (int j = 0; j < 4; j++) {
        int fl = (int)roundf(r * kFeedbackTimes[row][j]);
        int al = (int)roundf(r * kAllPassTimes[row][j]);
        line_set_length(&rv->feedback[j], fl < 0 ? 0 : (uint32_t)fl);
        line_set_length(&rv->all_pass[j], al < 0 ? 0 : (uint32_t)al);
        // The decay exponent depends on the loop's total length. Row 0 at 48 kHz has 2590 + 336
        // samples, so a decay word of 1.0 gives b = -182.875 and, with no low-pass, a gain of
        // about 0.657 × 0.7071 ≈ 0.464. A decay of 0 or less uses -1000, a factor of 0.1.
        float b = decay > 0.0f
                      ? -3.0f * (float)(rv->feedback[j].length + rv->all_pass[j].length) / (r * decay)
                      : -1000.0f;
        float d = 0.0f;
        // Low-pass damping applies only when the Q14 word at 0x4C lies strictly between 0 and
        // 0.995; otherwise d stays 0. A g of zero is skipped to avoid dividing by it, and a
        // negative discriminant is taken as 0.
        if (h > 0.0f && h < 0.995f) {
            float f = powf(10.0f, b / 10.0f * (1.0f / h - 1.0f) * 2.0f / 100.0f);
            float g = 1.0f - f;
            if (g != 0.0f) {
                float hh = 2.0f - 2.0f * f * c;
                float disc = hh * hh - 4.0f * g * g;
                d = (hh - sqrtf(disc > 0.0f ? disc : 0.0f)) / (2.0f * g);
            }
        }
        rv->decay_gain[j] = powf(10.0f, b / 1000.0f) * (1.0f - d) * 0.7071f;
        rv->lowpass_coefficient[j] = d;
        rv->lowpass_state[j] = 0.0f;
        rv->all_pass[j].coefficient = k;
    }
}

void audren_reverb_release(ReverbState* rv) {
    // Every line is freed and zeroed, including lines never allocated; initialised 0 makes the
    // next entry allocate them again.
    ReverbLine* lines[] = {&rv->pre_delay, &rv->centre, &rv->feedback[0], &rv->feedback[1], &rv->feedback[2],
                           &rv->feedback[3], &rv->all_pass[0], &rv->all_pass[1], &rv->all_pass[2], &rv->all_pass[3]};
    for (ReverbLine* line : lines) {
        free(line->samples);
        *line = {};
    }
    rv->initialised = 0;
}
