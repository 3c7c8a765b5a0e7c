#include "platform/plat_audio.h"

#include <SDL2/SDL.h>

#include <pthread.h>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

// One playback device for every stream, as SDL3 has it: SDL2 gives each
// opened device a file of its own (the disk driver) or a mixer channel of its
// own, so the streams are mixed here. The device plays 32-bit float stereo
// at 48000 Hz (SDL converts to the hardware behind it); its callback takes
// each playing stream's samples, converted to the device's format where the
// stream's differs, and adds them up.
//
// Each stream's samples wait in a ring of its own that the callback drains:
// SDL2's own queue would run the device thread on a 64 KiB stack, less than
// this program's static thread-local storage needs.
struct PlatAudioStream {
    PlatAudioFormat format;
    int channels;
    int rate;
    bool playing;              // resumed (guarded by the device lock)
    SDL_AudioStream* convert;  // to the device's format; null when the stream's is the same
    std::atomic<float> gain;   // set by the feeding thread, read by anyone
    // Scratch for gain-scaled samples, grown as needed (the feeding thread's).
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

constexpr int kDeviceRate = 48000;
constexpr int kDeviceChannels = 2;
constexpr int kMaxStreams = 16;
constexpr uint32_t kDeviceFrame = 4 * kDeviceChannels;

struct AudioDevice {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // opening and closing
    SDL_AudioDeviceID id = 0;
    int rate = 0, period = 0;
    // The open streams (changed under the device lock as well).
    PlatAudioStream* streams[kMaxStreams] = {};
    int count = 0;
    // The callback's scratch: one stream's converted samples.
    float* scratch = nullptr;
    uint32_t scratch_size = 0;
};
AudioDevice g_device;

// Takes up to n bytes from the stream's ring into out; the bytes taken.
uint32_t ring_take(PlatAudioStream* s, uint8_t* out, uint32_t n) {
    if (s->queued < n) n = s->queued;
    if (n == 0) return 0;
    uint32_t first = s->capacity - s->head < n ? s->capacity - s->head : n;
    memcpy(out, s->ring + s->head, first);
    memcpy(out + first, s->ring, n - first);
    s->head = (s->head + n) % s->capacity;
    s->queued -= n;
    return n;
}

// Fills out (bytes of device frames) with the stream's next samples in the
// device's format; what the stream lacks stays silent. The bytes filled.
uint32_t stream_pull(PlatAudioStream* s, uint8_t* out, uint32_t bytes) {
    if (!s->convert) return ring_take(s, out, bytes);
    // Feed the converter what it needs (about the same stretch of time in the
    // stream's own frames), then take what it has.
    uint32_t frame = (uint32_t)s->channels * (s->format == PLAT_AUDIO_F32 ? 4 : 2);
    uint64_t want_frames = (uint64_t)(bytes / kDeviceFrame) * (uint32_t)s->rate / kDeviceRate + 16;
    uint8_t chunk[4096];
    while (s->queued >= frame && SDL_AudioStreamAvailable(s->convert) < (int)bytes && want_frames > 0) {
        uint32_t n = (uint32_t)(sizeof chunk / frame);
        if (n > want_frames) n = (uint32_t)want_frames;
        n = ring_take(s, chunk, n * frame) / frame * frame;
        if (n == 0 || SDL_AudioStreamPut(s->convert, chunk, (int)n) != 0) break;
        want_frames -= n / frame;
    }
    int got = SDL_AudioStreamGet(s->convert, out, (int)bytes);
    return got > 0 ? (uint32_t)got : 0;
}

// The device's callback: the sum of every playing stream, silence without any.
void SDLCALL mix(void*, Uint8* out, int len) {
    AudioDevice& d = g_device;
    uint32_t bytes = (uint32_t)len / kDeviceFrame * kDeviceFrame;
    memset(out, 0, (size_t)len);
    if (d.scratch_size < bytes) return;  // sized at open for the device's buffer
    float* sum = (float*)out;
    int mixed = 0;
    for (int i = 0; i < d.count; i++) {
        PlatAudioStream* s = d.streams[i];
        if (!s->playing) continue;
        if (mixed == 0) {
            // The first stream writes the buffer directly.
            stream_pull(s, out, bytes);
            mixed++;
            continue;
        }
        uint32_t got = stream_pull(s, (uint8_t*)d.scratch, bytes);
        for (uint32_t k = 0; k < got / 4; k++) sum[k] += d.scratch[k];
        mixed++;
    }
}

// Opens the device for the first stream; the caller holds g_device.lock.
bool device_open(const char** error) {
    AudioDevice& d = g_device;
    if (d.id) return true;
    SDL_AudioSpec want = {}, have = {};
    want.freq = kDeviceRate;
    want.format = AUDIO_F32LSB;
    want.channels = kDeviceChannels;
    want.samples = 1024;
    want.callback = mix;
    // No allowed changes: SDL converts to the hardware, the callback sees this format.
    SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (id == 0) {
        *error = SDL_GetError();
        return false;
    }
    uint32_t size =
        have.size > (uint32_t)have.samples * kDeviceFrame ? have.size : (uint32_t)have.samples * kDeviceFrame;
    float* scratch = (float*)malloc(size);
    if (!scratch) {
        SDL_CloseAudioDevice(id);
        *error = "out of memory";
        return false;
    }
    free(d.scratch);
    d.scratch = scratch;
    d.scratch_size = size;
    d.id = id;
    d.rate = have.freq;
    d.period = have.samples;
    SDL_PauseAudioDevice(id, 0);  // plays silence until a stream plays
    return true;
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
    SDL_LockAudioDevice(g_device.id);
    bool ok = enqueue(s, (const uint8_t*)data, bytes);
    SDL_UnlockAudioDevice(g_device.id);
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
    if (channels < 1 || channels > 8 || rate <= 0) {
        *error = "unsupported stream format";
        return nullptr;
    }
    PlatAudioStream* s = (PlatAudioStream*)calloc(1, sizeof(PlatAudioStream));
    if (!s) {
        *error = "out of memory";
        return nullptr;
    }
    s->format = format;
    s->channels = channels;
    s->rate = rate;
    s->gain = 1.0f;
    AudioDevice& d = g_device;
    pthread_mutex_lock(&d.lock);
    bool ok = d.count < kMaxStreams && device_open(error);
    if (d.count >= kMaxStreams) *error = "too many audio streams";
    if (ok && !(format == PLAT_AUDIO_F32 && channels == kDeviceChannels && rate == d.rate)) {
        s->convert = SDL_NewAudioStream(format == PLAT_AUDIO_F32 ? AUDIO_F32LSB : AUDIO_S16LSB, (Uint8)channels, rate,
                                        AUDIO_F32LSB, kDeviceChannels, d.rate);
        if (!s->convert) {
            *error = SDL_GetError();
            ok = false;
        }
    }
    if (ok) {
        SDL_LockAudioDevice(d.id);
        d.streams[d.count++] = s;
        SDL_UnlockAudioDevice(d.id);
    } else if (d.count == 0 && d.id) {
        SDL_CloseAudioDevice(d.id);
        d.id = 0;
    }
    pthread_mutex_unlock(&d.lock);
    if (!ok) {
        free(s);
        return nullptr;
    }
    return s;
}

bool plat_audio_device_format(PlatAudioStream* s, int* rate, int* period) {
    (void)s;
    *rate = g_device.rate;
    *period = g_device.period;
    return true;
}

void plat_audio_resume(PlatAudioStream* s) {
    SDL_LockAudioDevice(g_device.id);
    s->playing = true;
    SDL_UnlockAudioDevice(g_device.id);
}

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
    SDL_LockAudioDevice(g_device.id);
    uint32_t n = s->queued;
    SDL_UnlockAudioDevice(g_device.id);
    return n;
}

float plat_audio_gain(PlatAudioStream* s) { return s->gain; }

void plat_audio_set_gain(PlatAudioStream* s, float gain) { s->gain = gain < 0.0f ? 0.0f : gain; }

void plat_audio_close(PlatAudioStream* s) {
    if (!s) return;
    AudioDevice& d = g_device;
    pthread_mutex_lock(&d.lock);
    SDL_LockAudioDevice(d.id);
    for (int i = 0; i < d.count; i++)
        if (d.streams[i] == s) {
            d.streams[i] = d.streams[--d.count];
            break;
        }
    SDL_UnlockAudioDevice(d.id);
    if (d.count == 0) {
        SDL_CloseAudioDevice(d.id);
        d.id = 0;
    }
    pthread_mutex_unlock(&d.lock);
    if (s->convert) SDL_FreeAudioStream(s->convert);
    free(s->ring);
    free(s->scaled);
    free(s);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
