// Making and freeing the host record of an audio renderer from the game's
// open parameters (no event, thread or sound output: the service adds those).
#pragma once

#include <cstdint>

#include "services/audio/audio_records.h"

constexpr uint32_t AUDREN_OPEN_PARAMS_SIZE = 0x34;

// A zero-filled renderer with the parameters' counts (voices at most 1024,
// splitters at most 4096, destinations at most 16384), stopped, its arrays
// allocated and its lock initialised. params holds AUDREN_OPEN_PARAMS_SIZE
// bytes. Null when the host is out of memory.
AudioRenderer* audren_renderer_new(const uint8_t* params);
// Frees the arrays, the mixes' samples, the reverb lines and the record.
void audren_renderer_free(AudioRenderer* r);
// Frame size of the mixer: min(samples per frame, 4096).
inline uint32_t audren_frame_size(const AudioRenderer* r) {
    return r->samples_per_frame < AUDREN_MAX_FRAME ? r->samples_per_frame : AUDREN_MAX_FRAME;
}
