// The host records behind the game's audio renderers: the renderer with its
// voices, voice channels, playback positions, mixes, splitters and effects.
// The update (audren_update) writes them under the renderer's lock, the mixer
// (audren_mixer) reads them and keeps the playback positions.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

struct KernelEvent;
struct PlatAudioStream;

constexpr uint32_t AUDREN_MAX_VOICES = 1024;
constexpr uint32_t AUDREN_MAX_SPLITTERS = 4096;
constexpr uint32_t AUDREN_MAX_DESTINATIONS = 16384;
constexpr uint32_t AUDREN_MAX_FRAME = 4096;     // samples the mixer makes per frame at most
constexpr uint32_t AUDREN_MIX_BUFFERS = 24;     // buffers of one mix
constexpr uint32_t AUDREN_VOICE_CHANNELS = 6;
constexpr uint32_t AUDREN_SPLITTER_DESTINATIONS = 64;  // destination ids kept per splitter
constexpr uint32_t AUDREN_SINK_INPUTS = 6;
// Effects a renderer keeps; an open asking for more gets this many.
constexpr uint32_t AUDREN_MAX_EFFECTS = 1024;

enum : uint8_t {
    AUDREN_PLAYING = 0,
    AUDREN_STOPPED = 1,
    AUDREN_STOP_REQUESTED = 2,
    AUDREN_PAUSED = 3,
};

enum : uint8_t {
    AUDREN_FORMAT_PCM16 = 2,
    AUDREN_FORMAT_FLOAT = 3,
    AUDREN_FORMAT_ADPCM = 6,
};

enum : uint8_t {
    AUDREN_EFFECT_AUX = 2,
    AUDREN_EFFECT_REVERB = 4,
    AUDREN_EFFECT_BIQUAD = 6,
};

struct RendererWaveBuffer {
    uint64_t address;
    uint64_t size;          // bytes
    uint64_t context;       // ADPCM context address, 0 for none
    uint32_t start;         // samples
    uint32_t end;
    uint32_t loop_start;
    uint32_t loop_end;
    int32_t loop_count;     // -1: for ever
    uint8_t loop;
    uint8_t end_of_stream;
    uint8_t taken;          // queued by the mixer, or flushed
};

struct RendererBiquad {
    float b0, b1, b2, a1, a2;
};

struct RendererVoice {
    uint8_t in_use;
    uint8_t is_new;         // reset by an update, not yet taken over by the mixer
    uint8_t play_state;     // AUDREN_PLAYING ...
    uint8_t format;
    uint8_t channel_count;  // at most 6
    uint32_t sample_rate;
    uint32_t buffer_count;
    uint32_t flush_count;
    float pitch;
    float volume;
    float previous_volume;
    int32_t mix_id;
    int32_t splitter_id;
    uint32_t channel_ids[AUDREN_VOICE_CHANNELS];
    uint64_t adpcm_coefficients;  // guest address of 16 s16
    uint16_t flags;               // bit 0: reset the played count at every loop
    uint8_t biquad_enabled[2];
    uint8_t biquad_just_enabled[2];
    RendererBiquad biquad[2];
    RendererWaveBuffer wave[4];
};

struct RendererChannel {
    float volumes[AUDREN_MIX_BUFFERS];
    float previous_volumes[AUDREN_MIX_BUFFERS];
    uint8_t in_use;
};

struct VoicePlayback {
    uint8_t valid[4];
    uint32_t current;
    uint32_t consumed;
    uint64_t played;
    uint32_t offset;
    uint32_t loops;
    float fraction;
    int16_t history[4];
    int16_t adpcm_header;  // predictor and scale
    int16_t adpcm_history1;
    int16_t adpcm_history2;
    float biquad_state[2][2];
};

struct RendererMix {
    uint8_t in_use;
    float volume;
    uint32_t buffer_count;  // at most 24
    int32_t destination_mix;
    int32_t destination_splitter;
    float volumes[AUDREN_MIX_BUFFERS][AUDREN_MIX_BUFFERS];  // [source][destination]
    float* samples;  // 24 x samples per frame, buffer after buffer; null until first used
};

struct RendererSplitter {
    int32_t destination_count;
    uint32_t destination_ids[AUDREN_SPLITTER_DESTINATIONS];
};

struct SplitterDestination {
    uint32_t mix_id;
    uint8_t in_use;
    float volumes[AUDREN_MIX_BUFFERS];
    float previous_volumes[AUDREN_MIX_BUFFERS];
};

// One delay line of the reverb; an all-pass line also uses its coefficient.
struct ReverbLine {
    float* samples;  // max length + 1
    uint32_t rate;   // kHz
    uint32_t position;
    uint32_t end;    // length - 1 (0 for an empty line)
    uint32_t length;
    uint32_t max_length;
    float coefficient;
};

constexpr uint32_t AUDREN_REVERB_PARAMS = 64;  // wire bytes 0x20-0x5F of the effect entry

struct ReverbState {
    uint32_t initialised;
    uint8_t applied[AUDREN_REVERB_PARAMS];  // as last set up
    uint8_t working[AUDREN_REVERB_PARAMS];
    uint32_t kept;
    ReverbLine pre_delay;
    ReverbLine feedback[4];
    ReverbLine all_pass[4];
    ReverbLine centre;
    uint32_t early_delay[10];
    float early_gain[10];
    uint32_t late_delay;
    float decay_gain[4];
    float lowpass_coefficient[4];
    float lowpass_state[4];
};

struct BiquadEffectState {
    uint8_t inputs[6];
    uint8_t outputs[6];
    uint8_t channel_count;
    RendererBiquad coefficients;
    float state[6][2];
};

struct AuxState {
    uint8_t inputs[AUDREN_MIX_BUFFERS];
    uint8_t outputs[AUDREN_MIX_BUFFERS];
    uint32_t channel_count;
    uint32_t ring_length;  // samples
    uint64_t send_info;    // guest addresses
    uint64_t return_info;
};

struct RendererEffect {
    uint8_t type;
    uint8_t enabled;
    uint32_t mix_id;
    uint32_t processing_order;
    BiquadEffectState biquad;
    ReverbState reverb;
    AuxState aux;
};

struct DeviceSink {
    uint8_t in_use;
    uint8_t input_count;  // at most 6
    uint8_t inputs[AUDREN_SINK_INPUTS];
};

// The open parameters as the renderer keeps them (limits applied).
struct AudioRenderer {
    uint32_t sample_rate;
    uint32_t samples_per_frame;
    uint32_t mix_buffer_count;
    uint32_t sub_mix_count;
    uint32_t voice_count;
    uint32_t sink_count;
    uint32_t effect_count;
    uint32_t performance_frame_count;
    uint32_t splitter_count;
    uint32_t revision;
    uint32_t destination_count;
    RendererSplitter* splitters;           // max(splitter count, 1)
    SplitterDestination* destinations;     // max(destination count, 1)
    uint64_t frame_counter;
    uint32_t event_handle;   // the game's
    uint32_t event_handle2;  // made, never used
    KernelEvent* event;
    std::atomic<uint32_t> state;  // 1 stopped, 0 started (written without the lock)
    pthread_mutex_t lock;     // the update and one mixed frame
    RendererVoice* voices;
    RendererChannel* channels;
    VoicePlayback* playbacks;
    RendererMix* mixes;      // mix count; mix 0 is the final mix
    uint32_t mix_count;
    DeviceSink sink;
    RendererEffect* effects; // max(effect count, 1)
    PlatAudioStream* stream;
    FILE* dump;
    uint32_t dump_bytes;
    pthread_t thread;
    uint8_t thread_started;
    std::atomic<uint8_t> stop;
};

// The revision byte (the revision word's top byte) names an older wire form
// when it is one of '0' to 'last'.
inline bool audren_revision_at_most(const AudioRenderer* r, char last) {
    uint8_t b = (uint8_t)(r->revision >> 24);
    return b >= '0' && b <= (uint8_t)last;
}
