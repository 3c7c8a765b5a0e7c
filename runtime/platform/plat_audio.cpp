#include "platform/plat_audio.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

struct PlatAudioStream {
    SDL_AudioDeviceID device;
    PlatAudioFormat format;
    int channels;
    int rate;
    int period;
    float gain;
    // Scratch for gain-scaled samples, grown as needed.
    uint8_t* scaled;
    uint32_t scaled_size;
};

bool plat_audio_init(const char** error) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    *error = SDL_GetError();
    return false;
}

void plat_audio_quit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

PlatAudioStream* plat_audio_open(PlatAudioFormat format, int channels, int rate, const char** error) {
    SDL_AudioSpec want = {}, have = {};
    want.freq = rate;
    want.format = format == PLAT_AUDIO_F32 ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = (Uint8)channels;
    want.samples = 1024;
    want.callback = nullptr;  // queued
    // No allowed changes: SDL converts to the device, the queue keeps our format.
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        *error = SDL_GetError();
        return nullptr;
    }
    PlatAudioStream* s = (PlatAudioStream*)calloc(1, sizeof(PlatAudioStream));
    if (!s) {
        SDL_CloseAudioDevice(device);
        *error = "out of memory";
        return nullptr;
    }
    s->device = device;
    s->format = format;
    s->channels = channels;
    s->rate = have.freq;
    s->period = have.samples;
    s->gain = 1.0f;
    return s;
}

bool plat_audio_device_format(PlatAudioStream* s, int* rate, int* period) {
    *rate = s->rate;
    *period = s->period;
    return true;
}

void plat_audio_resume(PlatAudioStream* s) { SDL_PauseAudioDevice(s->device, 0); }

bool plat_audio_put(PlatAudioStream* s, const void* data, uint32_t bytes) {
    if (s->gain == 1.0f) return SDL_QueueAudio(s->device, data, bytes) == 0;
    if (bytes > s->scaled_size) {
        uint8_t* grown = (uint8_t*)realloc(s->scaled, bytes);
        if (!grown) return false;
        s->scaled = grown;
        s->scaled_size = bytes;
    }
    if (s->format == PLAT_AUDIO_F32) {
        uint32_t n = bytes / 4;
        const float* in = (const float*)data;
        float* out = (float*)s->scaled;
        for (uint32_t i = 0; i < n; i++) {
            float v;
            memcpy(&v, in + i, 4);
            out[i] = v * s->gain;
        }
    } else {
        uint32_t n = bytes / 2;
        int16_t* out = (int16_t*)s->scaled;
        for (uint32_t i = 0; i < n; i++) {
            int16_t v;
            memcpy(&v, (const uint8_t*)data + 2 * i, 2);
            long x = lrintf((float)v * s->gain);
            out[i] = (int16_t)(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
        }
    }
    return SDL_QueueAudio(s->device, s->scaled, bytes) == 0;
}

uint32_t plat_audio_queued(PlatAudioStream* s) { return SDL_GetQueuedAudioSize(s->device); }

float plat_audio_gain(PlatAudioStream* s) { return s->gain; }

void plat_audio_set_gain(PlatAudioStream* s, float gain) { s->gain = gain < 0.0f ? 0.0f : gain; }

void plat_audio_close(PlatAudioStream* s) {
    if (!s) return;
    SDL_CloseAudioDevice(s->device);
    free(s->scaled);
    free(s);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
