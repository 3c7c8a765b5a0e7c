#include "platform/plat_audio.h"

#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The samples wait in a ring of our own that the device's callback drains:
// SDL2's own queue would run the device thread on a 64 KiB stack, less than
// this program's static thread-local storage needs.
struct PlatAudioStream {
    SDL_AudioDeviceID device;
    PlatAudioFormat format;
    int channels;
    int rate;
    int period;
    std::atomic<float> gain;  // set by the feeding thread, read by anyone
    // Scratch for gain-scaled samples, grown as needed.
    uint8_t* scaled;
    uint32_t scaled_size;
    // The queue (guarded by the device lock): ring bytes, capacity, read
    // position and bytes queued.
    uint8_t* ring;
    uint32_t capacity;
    uint32_t head;
    uint32_t queued;
};

namespace {

// The device's callback: queued bytes first, then silence.
void SDLCALL drain(void* user, Uint8* out, int len) {
    PlatAudioStream* s = (PlatAudioStream*)user;
    uint32_t want = (uint32_t)len, n = s->queued < want ? s->queued : want;
    if (n == 0) {
        memset(out, 0, want);  // silence in both formats
        return;
    }
    uint32_t first = s->capacity - s->head < n ? s->capacity - s->head : n;
    memcpy(out, s->ring + s->head, first);
    memcpy(out + first, s->ring, n - first);
    s->head = s->capacity ? (s->head + n) % s->capacity : 0;
    s->queued -= n;
    memset(out + n, 0, want - n);  // silence in both formats
}

// Appends bytes to the ring, growing it; the caller holds the device lock.
bool enqueue(PlatAudioStream* s, const uint8_t* data, uint32_t bytes) {
    if (s->queued + (uint64_t)bytes > s->capacity) {
        uint64_t capacity = s->capacity ? s->capacity : 65536;
        while (capacity < s->queued + (uint64_t)bytes) capacity *= 2;
        if (capacity > UINT32_MAX) return false;
        uint8_t* ring = (uint8_t*)malloc(capacity);
        if (!ring) return false;
        uint32_t first = s->capacity - s->head < s->queued ? s->capacity - s->head : s->queued;
        if (s->queued) {
            memcpy(ring, s->ring + s->head, first);
            memcpy(ring + first, s->ring, s->queued - first);
        }
        free(s->ring);
        s->ring = ring;
        s->capacity = (uint32_t)capacity;
        s->head = 0;
    }
    uint32_t tail = (s->head + s->queued) % s->capacity;
    uint32_t first = s->capacity - tail < bytes ? s->capacity - tail : bytes;
    memcpy(s->ring + tail, data, first);
    memcpy(s->ring, data + first, bytes - first);
    s->queued += bytes;
    return true;
}

bool queue_audio(PlatAudioStream* s, const void* data, uint32_t bytes) {
    SDL_LockAudioDevice(s->device);
    bool ok = enqueue(s, (const uint8_t*)data, bytes);
    SDL_UnlockAudioDevice(s->device);
    return ok;
}

}  // namespace

bool plat_audio_init(const char** error) {
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) == 0) return true;
    *error = SDL_GetError();
    return false;
}

void plat_audio_quit() { SDL_QuitSubSystem(SDL_INIT_AUDIO); }

PlatAudioStream* plat_audio_open(PlatAudioFormat format, int channels, int rate, const char** error) {
    PlatAudioStream* s = (PlatAudioStream*)calloc(1, sizeof(PlatAudioStream));
    if (!s) {
        *error = "out of memory";
        return nullptr;
    }
    SDL_AudioSpec want = {}, have = {};
    want.freq = rate;
    want.format = format == PLAT_AUDIO_F32 ? AUDIO_F32LSB : AUDIO_S16LSB;
    want.channels = (Uint8)channels;
    want.samples = 1024;
    want.callback = drain;
    want.userdata = s;
    // No allowed changes: SDL converts to the device, the callback sees our format.
    SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        *error = SDL_GetError();
        free(s);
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
    float gain = s->gain.load(std::memory_order_relaxed);
    if (gain == 1.0f) return queue_audio(s, data, bytes);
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
            out[i] = v * gain;
        }
    } else {
        uint32_t n = bytes / 2;
        int16_t* out = (int16_t*)s->scaled;
        for (uint32_t i = 0; i < n; i++) {
            int16_t v;
            memcpy(&v, (const uint8_t*)data + 2 * i, 2);
            long x = lrintf((float)v * gain);
            out[i] = (int16_t)(x > 32767 ? 32767 : x < -32768 ? -32768 : x);
        }
    }
    return queue_audio(s, s->scaled, bytes);
}

uint32_t plat_audio_queued(PlatAudioStream* s) {
    SDL_LockAudioDevice(s->device);
    uint32_t n = s->queued;
    SDL_UnlockAudioDevice(s->device);
    return n;
}

float plat_audio_gain(PlatAudioStream* s) { return s->gain; }

void plat_audio_set_gain(PlatAudioStream* s, float gain) { s->gain = gain < 0.0f ? 0.0f : gain; }

void plat_audio_close(PlatAudioStream* s) {
    if (!s) return;
    SDL_CloseAudioDevice(s->device);
    free(s->ring);
    free(s->scaled);
    free(s);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
