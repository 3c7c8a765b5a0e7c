// The effects of a renderer's mixes, run in place on a mix's buffers by the
// mixer: biquad filter, reverb, and the aux send and return through rings in
// guest memory.
#pragma once

#include <cstdint>

#include "services/audio/audio_records.h"

// Runs the effects whose mix id is mix_index, by processing order, then
// index; called under the renderer's lock.
void audren_effects(AudioRenderer* r, uint32_t mix_index, RendererMix* mix);
