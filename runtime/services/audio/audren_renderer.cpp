/*
 * Builds the host record of an audio renderer from the game's open-parameter block and tears it
 * down again. The constructor reads each count from a fixed byte offset, caps the counts the host
 * arrays depend on, then allocates every per-object array zero-filled. The free routine serves
 * both a normal close and the unwinding of a half-built record, so it accepts null arrays.
 */
#include "services/audio/audren_renderer.h"

#include <cstdlib>
#include <cstring>

#include "services/audio/audren_effect_params.h"

namespace {

// memcpy reads the field at any byte offset, whatever the block's alignment.
uint32_t param_u32(const uint8_t* p, uint32_t offset) {
    uint32_t v;
    memcpy(&v, p + offset, 4);
    return v;
}

uint32_t at_most(uint32_t v, uint32_t limit) { return v < limit ? v : limit; }
// Arrays are sized at least one element, so a zero count still gives a non-null pointer and passes
// the failure check below.
uint32_t at_least_one(uint32_t v) { return v ? v : 1; }

}  // namespace

AudioRenderer* audren_renderer_new(const uint8_t* params) {
    AudioRenderer* r = (AudioRenderer*)calloc(1, sizeof(AudioRenderer));
    if (!r) return nullptr;
    r->sample_rate = param_u32(params, 0x00);
    r->samples_per_frame = param_u32(params, 0x04);
    r->mix_buffer_count = param_u32(params, 0x08);
    r->sub_mix_count = param_u32(params, 0x0C);
    r->voice_count = at_most(param_u32(params, 0x10), AUDREN_MAX_VOICES);
    r->sink_count = param_u32(params, 0x14);
    r->effect_count = param_u32(params, 0x18);
    r->performance_frame_count = param_u32(params, 0x1C);
    r->splitter_count = at_most(param_u32(params, 0x24), AUDREN_MAX_SPLITTERS);
    r->destination_count = at_most(param_u32(params, 0x28), AUDREN_MAX_DESTINATIONS);
    r->revision = param_u32(params, 0x30);
    // A sub-mix count near 2^32 would wrap the mix count; the mixer routes at
    // most 64 mixes, and an update names a mix with an i32.
    if (r->sub_mix_count > 0x10000) r->sub_mix_count = 0x10000;
    r->state = 1;
    // One more mix than sub-mixes, so mix_count is at least 1 and the mixes array needs no
    // at_least_one; with the cap above it is at most 0x10001.
    r->mix_count = r->sub_mix_count + 1;
    pthread_mutex_init(&r->lock, nullptr);
    r->splitters = (RendererSplitter*)calloc(at_least_one(r->splitter_count), sizeof(RendererSplitter));
    r->destinations =
        (SplitterDestination*)calloc(at_least_one(r->destination_count), sizeof(SplitterDestination));
    r->voices = (RendererVoice*)calloc(at_least_one(r->voice_count), sizeof(RendererVoice));
    r->channels = (RendererChannel*)calloc(at_least_one(r->voice_count), sizeof(RendererChannel));
    r->playbacks = (VoicePlayback*)calloc(at_least_one(r->voice_count), sizeof(VoicePlayback));
    r->mixes = (RendererMix*)calloc(r->mix_count, sizeof(RendererMix));
    if (r->effect_count > AUDREN_MAX_EFFECTS) r->effect_count = AUDREN_MAX_EFFECTS;
    r->effects = (RendererEffect*)calloc(at_least_one(r->effect_count), sizeof(RendererEffect));
    // Any failed allocation unwinds through audren_renderer_free, which skips null arrays.
    if (!r->splitters || !r->destinations || !r->voices || !r->channels || !r->playbacks || !r->mixes ||
        !r->effects) {
        audren_renderer_free(r);
        return nullptr;
    }
    return r;
}

void audren_renderer_free(AudioRenderer* r) {
    if (!r) return;
    if (r->mixes)
        for (uint32_t i = 0; i < r->mix_count; i++) free(r->mixes[i].samples);
    if (r->effects)
        for (uint32_t i = 0; i < at_least_one(r->effect_count); i++) audren_reverb_release(&r->effects[i].reverb);
    free(r->splitters);
    free(r->destinations);
    free(r->voices);
    free(r->channels);
    free(r->playbacks);
    free(r->mixes);
    free(r->effects);
    // audren_close stops the mixer thread before this runs, so the lock is no longer held.
    pthread_mutex_destroy(&r->lock);
    free(r);
}
