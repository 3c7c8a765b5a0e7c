// The audio output service "audout:u": the game opens an output, appends
// buffers of 16-bit PCM identified by a tag, and collects the tags of the
// buffers played. One thread per output feeds the buffers to the host
// stream in order and signals the output's event after each.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "ipc/ipc.h"

struct KernelEvent;
struct PlatAudioStream;

constexpr int AUDOUT_MAX_BUFFERS = 64;
// The game's buffer descriptor: at least this many bytes.
constexpr uint64_t AUDOUT_DESCRIPTOR_SIZE = 40;

struct AudioOut {
    uint32_t sample_rate;
    uint16_t channel_count;
    std::atomic<int32_t> state;  // 1 stopped, 0 started (written without the lock)
    uint64_t pending_tags[AUDOUT_MAX_BUFFERS];
    uint64_t pending_sizes[AUDOUT_MAX_BUFFERS];
    uint64_t pending_data[AUDOUT_MAX_BUFFERS];
    PlatAudioStream* stream;
    FILE* dump;
    uint32_t dump_bytes;
    int32_t pending_count;
    int32_t released_count;
    uint64_t released_tags[AUDOUT_MAX_BUFFERS];
    uint32_t event_handle;   // the game's
    uint32_t event_handle2;  // made, never used
    KernelEvent* event;
    std::atomic<uint64_t> played_samples;  // sample frames played
    pthread_mutex_t lock;  // the pending and released lists
    pthread_t thread;
    uint8_t thread_started;
    std::atomic<uint8_t> stop;
    ServiceObject* object;  // the IAudioOut object that carries it
};

void ipc_service_audout_u(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void audout_audio_out(ServiceObject* self, IpcRequest* req, IpcReply* reply);
// Close callback of the IAudioOut object: frees a registered output.
void audout_close(ServiceObject* obj);
// Stops the thread, closes stream and dump and frees the output.
void audout_destroy(AudioOut* out);
