// The renderer update: the game's update request (memory pools, voice
// channels, voices with their wave buffers, effects, splitters, mixes, sinks)
// copied into the renderer's records, and the answer written for the game
// (pool states, how far each voice has played, effect states, the frame
// counter). Works on plain buffers; the service passes the game's.
#pragma once

#include <cstdint>

#include "services/audio/audio_records.h"

// Record sizes of the wire format.
constexpr uint32_t AUDREN_UPDATE_HEADER = 0x40;
constexpr uint32_t AUDREN_POOL_ENTRY = 32;
constexpr uint32_t AUDREN_CHANNEL_ENTRY = 112;
constexpr uint32_t AUDREN_VOICE_ENTRY = 368;
constexpr uint32_t AUDREN_MIX_RECORD = 2352;
constexpr uint32_t AUDREN_SINK_RECORD = 320;
constexpr uint32_t AUDREN_DIRTY_MIX_MAGIC = 0xCAFEBABE;

// Applies the request in in[0, in_size) and writes the answer to
// out[0, out_size), under the renderer's lock. False, with nothing read
// beyond the header and nothing written, when the header's sections do not
// lie inside the request or the answer's header does not fit.
bool audren_update(AudioRenderer* r, const uint8_t* in, uint64_t in_size, uint8_t* out, uint64_t out_size);
