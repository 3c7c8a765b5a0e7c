// The parameters of a renderer's effects as an update sets them (biquad
// filter, reverb, aux), and the reverb's set-up of its delay lines.
#pragma once

#include <cstdint>

#include "services/audio/audio_records.h"

constexpr uint32_t AUDREN_EFFECT_ENTRY = 192;  // bytes of one wire effect entry

// Applies one 192-byte effect entry to the stored effect of its type (the
// common fields are already stored). is_new: the entry's new byte.
void audren_biquad_params(RendererEffect* e, const uint8_t* entry, bool is_new);
void audren_reverb_params(RendererEffect* e, const uint8_t* entry, bool is_new);
void audren_aux_params(RendererEffect* e, const uint8_t* entry);

// Computes taps, line lengths and gains from the working parameter copy; the
// lines must be allocated.
void audren_reverb_setup(ReverbState* rv);
// Frees the delay lines (the state may be set up again afterwards).
void audren_reverb_release(ReverbState* rv);

// The reverb's constant tables.
extern const float kReverbEarlyTimes[10];
extern const float kReverbEarlyGains[10];
