// The audio renderer's mixer: once per audio frame it decodes the playing
// voices' wave buffers (PCM16, float, ADPCM), resamples them to the
// renderer's rate, filters them, mixes them with volume ramps into the mixes,
// runs the mixes' effects, routes the sub-mixes and downmixes the final mix
// to stereo through the device sink. One thread per renderer paces the
// frames on the host stream (or the clock) and signals the renderer's event.
#pragma once

#include <atomic>
#include <cstdint>

#include "services/audio/audio_records.h"

// Set by automation while it drives the game: the output is muted.
extern std::atomic<uint8_t> audio_automation_mute;

// The 1 ms waits of the mixer and output threads while the host stream is
// full or nothing is pending: a plain timer sleep (no spin; these waits need
// no precision and an idle output must not keep a core busy).
void audio_sleep_ms(uint32_t ms);

// Mixes one frame into out (audren_frame_size(r) interleaved stereo f32
// frames) under the renderer's lock; a stopped renderer gives silence and
// its voices do not advance. Counts the frame when the renderer is started.
void audren_mix_frame(AudioRenderer* r, float* out);

// Starts the mixer thread of a renderer; false when it cannot be started.
bool audren_mixer_start(AudioRenderer* r);
// Asks the thread to end and waits for it.
void audren_mixer_stop(AudioRenderer* r);

// Rewrites the WAV dump's header with the sizes of what was written and
// closes it (nothing without a dump). A mixer thread may still run: it
// writes nothing more once the dump is closed.
void audren_dump_finish(AudioRenderer* r);
// The 44-byte header of the float stereo WAV dump at the renderer's rate
// with data_bytes of samples.
void audren_wav_header(uint8_t header[44], uint32_t rate, uint32_t data_bytes);
