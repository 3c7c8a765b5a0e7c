// The registry of live audio renderers and audio outputs (8 of each), and
// the reset hook that closes them all at a reboot.
#pragma once

#include <cstdint>

struct AudioRenderer;
struct AudioOut;

constexpr int AUDIO_REGISTRY_SLOTS = 8;
// The result of an open beyond the registry's capacity (audio module, out of resource).
constexpr uint32_t AUDIO_RESULT_OUT_OF_RESOURCE = 0x1499;

// Puts the renderer or the output (either may be null) into the lowest free
// slot of its table. False, with nothing registered, when a given object
// finds its table full: the open must then fail, so that nothing lives past
// a reboot unclosed.
bool audio_register(AudioRenderer* renderer, AudioOut* out);
// Clears the output's slot; false when it was not registered.
bool audio_unregister_out(AudioOut* out);
// Closes every registered renderer and output (run at every reboot).
void audio_reset();
// Live objects, for tests.
int audio_registered_count();
