// Sound output: streams of samples queued to the default playback device,
// each with a gain of its own, mixed into the one device (32-bit float stereo
// at 48000 Hz; a stream in another format is converted). SDL2 underneath; the
// calls have the shape of SDL3's audio streams (open on the default device,
// put, queued bytes, gain, device format), so callers are written as for a
// stream. Under SDL_AUDIODRIVER=disk the device writes exactly what it plays,
// the mix of every stream, into $SDL_DISKAUDIOFILE (opened anew, and so
// emptied, when the first stream opens the device).
#pragma once

#include <cstdint>

struct PlatAudioStream;

enum PlatAudioFormat : uint8_t {
    PLAT_AUDIO_S16 = 1,  // signed 16-bit little-endian
    PLAT_AUDIO_F32 = 2,  // 32-bit little-endian float
};

// Starts the audio subsystem once per call (counted; every successful call
// needs a plat_audio_close of a stream or plat_audio_quit). False with the
// reason in *error when it cannot start.
bool plat_audio_init(const char** error);
void plat_audio_quit();
// A paused stream on the default playback device in this format (converted
// to the device's when it differs); null with the reason in *error. The first
// stream opens the device, closing the last one closes it. Needs
// plat_audio_init; closing the stream ends that init.
PlatAudioStream* plat_audio_open(PlatAudioFormat format, int channels, int rate, const char** error);
// The device's rate and period (sample frames per device buffer).
bool plat_audio_device_format(PlatAudioStream* s, int* rate, int* period);
// Starts playing what is queued.
void plat_audio_resume(PlatAudioStream* s);
// Queues bytes (whole sample frames), scaled by the stream's gain.
bool plat_audio_put(PlatAudioStream* s, const void* data, uint32_t bytes);
// Bytes queued and not yet handed to the device.
uint32_t plat_audio_queued(PlatAudioStream* s);
float plat_audio_gain(PlatAudioStream* s);
void plat_audio_set_gain(PlatAudioStream* s, float gain);
// Stops the device, drops what is queued and frees the stream.
void plat_audio_close(PlatAudioStream* s);
