/*
 * Implements the audout:u service and its IAudioOut objects. open_output registers an AudioOut,
 * creates its event, may open a host stream and a WAV dump file, and starts one thread per output.
 * append_buffer queues tagged guest buffers under the output's lock; the thread plays the head
 * buffer, moves its tag to the released list and signals the event, and release_tags hands
 * released tags back to the game. The thread plays only while state is 0, which commands 1 and 2
 * set. Closing unregisters the output before audout_destroy stops the thread, frees the output and
 * clears the object's data so later requests return at once.
 */
#include "services/audio/audio_out.h"

#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "diag/log.h"
#include "kernel/kernel.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_audio.h"
#include "services/audio/audio_registry.h"
#include "services/audio/audren_mixer.h"
#include "services/audio/audren_service.h"

namespace {

// Reported as the only output's name by the listing commands and written into the name buffer at
// open.
const char kOutName[] = "DeviceOut";

// Read once on first call; the variable being set to any value, even an empty one, turns logging
// on.
bool audio_log() {
    static const bool on = env_get("QUINTREL_AUDIO_LOG") != nullptr;
    return on;
}

// Parsed once with atof, so a value that is not a number gives 0 and silences the host stream; an
// unset variable gives 1.
float gain_setting() {
    static const float gain = [] {
        const char* v = env_get("QUINTREL_AUDIO_GAIN");
        return v ? (float)atof(v) : 1.0f;
    }();
    return gain;
}

void* audout_thread(void* arg) {
    AudioOut* o = (AudioOut*)arg;
    // Bytes per frame of 16-bit PCM; open_output only keeps 1, 2 or 6 channels, so this is never
    // zero.
    uint32_t frame_bytes = o->channel_count * 2u;
    uint64_t limit = 0;
    if (o->stream) {
        int rate = 0, period = 0;
        // Host queue level above which the thread waits: channel count times device period times
        // 4, with a period of 1024 when the device format is unknown, so 2 channels give 8192.
        if (!plat_audio_device_format(o->stream, &rate, &period) || period <= 0) period = 1024;
        limit = (uint64_t)o->channel_count * (uint32_t)period * 4;
    }
    while (!o->stop) {
        pthread_mutex_lock(&o->lock);
        // While stopped (state 1) or with nothing queued, the thread polls every millisecond so
        // that stop is still noticed.
        if (o->state != 0 || o->pending_count == 0) {
            pthread_mutex_unlock(&o->lock);
            audio_sleep_ms(1);
            continue;
        }
        // The head entry is copied and the lock dropped, so appends and queries are not held up
        // while the buffer plays.
        uint64_t tag = o->pending_tags[0], size = o->pending_sizes[0], data = o->pending_data[0];
        pthread_mutex_unlock(&o->lock);
        uint64_t frames = size / frame_bytes;
        // The guest bytes are checked again: the game may have unmapped nothing,
        // but an address it gave is only trusted inside guest memory.
        bool readable = data && plat_guest_range_contains(data, size) && size <= UINT32_MAX;
        if (o->stream) {
            // Gain is recomputed per buffer so volume and mute changes take effect during
            // playback, and it is set on the stream only when it differs.
            float g = gain_setting() * g_settings.volume;
            if (g_settings.mute || audio_automation_mute) g = 0.0f;
            if (plat_audio_gain(o->stream) != g) plat_audio_set_gain(o->stream, g);
            // An unreadable buffer is not sent but still counts as played, and the thread still
            // waits for the host queue to drop below the limit.
            if (readable) plat_audio_put(o->stream, (const void*)(uintptr_t)data, (uint32_t)size);
            while (plat_audio_queued(o->stream) > limit && !o->stop) audio_sleep_ms(1);
        } else {
            // Without a host stream the thread keeps time by sleeping for the buffer's length:
            // 4096 bytes of 2-channel audio is 1024 frames, about 21.3 ms at 48000 Hz.
            uint32_t rate = o->sample_rate ? o->sample_rate : 48000;
            plat_sleep_until_ns(plat_now_ns() + frames * 1000000000ull / rate);
        }
        // The dump receives the raw PCM bytes, and dump_bytes counts them.
        if (readable && o->dump) {
            fwrite((const void*)(uintptr_t)data, 1, size, o->dump);
            o->dump_bytes += (uint32_t)size;
        }
        pthread_mutex_lock(&o->lock);
        // The head is removed only if it is still the buffer just played; when the released list
        // already holds AUDOUT_MAX_BUFFERS tags, the tag is dropped but the buffer still leaves
        // the queue.
        if (o->pending_count > 0 && o->pending_tags[0] == tag) {
            if (o->released_count < AUDOUT_MAX_BUFFERS) o->released_tags[o->released_count++] = tag;
            o->pending_count--;
            memmove(o->pending_tags, o->pending_tags + 1, sizeof(uint64_t) * o->pending_count);
            memmove(o->pending_sizes, o->pending_sizes + 1, sizeof(uint64_t) * o->pending_count);
            memmove(o->pending_data, o->pending_data + 1, sizeof(uint64_t) * o->pending_count);
            o->played_samples += frames;
        }
        pthread_mutex_unlock(&o->lock);
        // The event is signalled after every buffer, under the kernel lock, so a waiting game
        // thread wakes to collect released tags.
        kernel_lock();
        kernel_event_signal(&o->event->head);
        kernel_unlock();
    }
    return nullptr;
}

void open_output(IpcRequest* req, IpcReply* reply) {
    // Registration comes first, so a full registry fails the open before any event, stream or
    // thread exists.
    AudioOut* o = (AudioOut*)calloc(1, sizeof(AudioOut));
    if (!o || !audio_register(nullptr, o)) {
        rt_log("[audout] output not opened: %s\n", o ? "all output slots are taken" : "out of memory");
        free(o);
        reply->result = AUDIO_RESULT_OUT_OF_RESOURCE;
        return;
    }
    uint32_t rate = ipc_request_u32(req, 0);
    uint16_t channels = ipc_request_u16(req, 4);
    // A rate of 0 becomes 48000, and any channel count other than 1, 2 or 6 becomes 2.
    o->sample_rate = rate ? rate : 48000;
    o->channel_count = channels == 1 || channels == 2 || channels == 6 ? channels : 2;
    // Outputs open stopped; the thread plays nothing until command 1 sets state to 0.
    o->state = 1;
    pthread_mutex_init(&o->lock, nullptr);
    KernelHandle writable = 0, readable = 0;
    // Command 4 hands the readable handle to the game; the writable one is only stored.
    o->event = kernel_event_create_hle(&writable, &readable);
    o->event_handle2 = writable;
    o->event_handle = readable;
    const char* wav = env_get("QUINTREL_AUDOUT_WAV");
    if (wav && *wav) o->dump = fopen(wav, "wb");
    const char* error = nullptr;
    // Host output is optional: when it is switched off, fails to start or the stream cannot open,
    // stream stays null and the thread paces buffers by sleeping; plat_audio_quit undoes the init
    // after a failed open.
    if (!audio_output_off() && plat_audio_init(&error)) {
        o->stream = plat_audio_open(PLAT_AUDIO_S16, o->channel_count, (int)o->sample_rate, &error);
        if (o->stream) {
            if (const char* gain = env_get("QUINTREL_AUDIO_GAIN")) plat_audio_set_gain(o->stream, (float)atof(gain));
            plat_audio_resume(o->stream);
        } else {
            plat_audio_quit();
        }
    }
    // Failure to start the thread is fatal, so thread_started is set only for a running thread
    // that audout_destroy must join.
    if (pthread_create(&o->thread, nullptr, audout_thread, o) != 0) {
        rt_log("FATAL: the audio output thread could not be started\n");
        rt_fatal();
    }
    pthread_setname_np(o->thread, "audout");
    o->thread_started = 1;
    IpcBuffer name;
    if (ipc_out_buffer(req, 0, &name) && name.size) strncpy((char*)(uintptr_t)name.address, kOutName, name.size);
    // The reply holds the sample rate and channel count as kept, followed by the constants 2 and
    // 1.
    uint32_t answer[4] = {o->sample_rate, o->channel_count, 2, 1};
    ipc_reply_put(reply, 0, answer, sizeof answer);
    // The object's data points at the output, and its close callback frees the output.
    o->object = ipc_service_new("IAudioOut", audout_audio_out, o);
    o->object->close_fn = audout_close;
    ipc_reply_push_object(reply, o->object);
    rt_log("[audout] opened %u Hz, %u ch\n", o->sample_rate, o->channel_count);
}

void append_buffer(AudioOut* o, IpcRequest* req) {
    uint64_t tag = ipc_request_u64(req, 0);
    // The send buffer unless it is empty and a pointer buffer has bytes.
    IpcBuffer desc = {};
    bool have = false;
    // For example, an a[0] of size 0 with an x[0] of 40 bytes picks x[0]; an a[0] that has bytes
    // always wins.
    if (req->a_count > 0 && (req->a[0].size != 0 || req->x_count == 0 || req->x[0].size == 0)) {
        desc = req->a[0];
        have = true;
    } else if (req->x_count > 0) {
        desc = req->x[0];
        have = true;
    }
    uint64_t size = 0, data = 0;
    // A descriptor shorter than AUDOUT_DESCRIPTOR_SIZE leaves size 0. In a full descriptor the
    // sample address is the word at 0x08 plus the offset at 0x20, and the byte size is at 0x18.
    if (have && desc.size >= AUDOUT_DESCRIPTOR_SIZE) {
        const uint8_t* d = (const uint8_t*)(uintptr_t)desc.address;
        uint64_t address, offset;
        memcpy(&size, d + 0x18, 8);
        memcpy(&address, d + 0x08, 8);
        memcpy(&offset, d + 0x20, 8);
        data = address + offset;
        if (audio_log()) {
            uint64_t w[5];
            memcpy(w, d, sizeof w);
            rt_log("[audout] append tag %llx buf %llx size %llx: %llx %llx %llx %llx %llx\n", (unsigned long long)tag,
                   (unsigned long long)desc.address, (unsigned long long)desc.size, (unsigned long long)w[0],
                   (unsigned long long)w[1], (unsigned long long)w[2], (unsigned long long)w[3], (unsigned long long)w[4]);
        }
    }
    pthread_mutex_lock(&o->lock);
    // A full queue drops the buffer without error. A buffer of size 0 is queued as 4096 bytes with
    // no data, which the thread times but does not play, and its tag is still released.
    if (o->pending_count < AUDOUT_MAX_BUFFERS) {
        int i = o->pending_count++;
        o->pending_tags[i] = tag;
        o->pending_sizes[i] = size ? size : 4096;
        o->pending_data[i] = size ? data : 0;
    }
    pthread_mutex_unlock(&o->lock);
}

void release_tags(AudioOut* o, IpcRequest* req, IpcReply* reply) {
    IpcBuffer out;
    // Without an out buffer the reply is a count of 0 and no tag leaves the list.
    if (!ipc_out_buffer(req, 0, &out)) {
        ipc_reply_u32(reply, 0, 0);
        return;
    }
    uint8_t* dst = (uint8_t*)(uintptr_t)out.address;
    pthread_mutex_lock(&o->lock);
    // The whole out buffer is zeroed first, then at most size/8 tags are copied from the front of
    // the released list; a 24-byte buffer with 5 tags released gets 3 and leaves 2 for the next
    // call.
    if (out.size) memset(dst, 0, out.size);
    uint64_t room = out.size / 8;
    int n = o->released_count < (int64_t)room ? o->released_count : (int)room;
    memcpy(dst, o->released_tags, sizeof(uint64_t) * n);
    uint64_t first = n > 0 ? o->released_tags[0] : 0;
    o->released_count -= n;
    // The remaining tags shift to the front, so the oldest is always released first.
    memmove(o->released_tags, o->released_tags + n, sizeof(uint64_t) * o->released_count);
    pthread_mutex_unlock(&o->lock);
    if (audio_log() && n > 0) rt_log("[audout] released %d (first %llx)\n", n, (unsigned long long)first);
    ipc_reply_u32(reply, 0, (uint32_t)n);
}

}  // namespace

void ipc_service_audout_u(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:
    case 2: {
        IpcBuffer out;
        // Commands 0 and 2 list one output and write its name only into a buffer of at least 256
        // bytes; the count is 1 either way.
        if (ipc_out_buffer(req, 0, &out) && out.size >= 256) memcpy((void*)(uintptr_t)out.address, kOutName, sizeof kOutName);
        ipc_reply_u32(reply, 0, 1);
        break;
    }
    case 1:
    case 3: open_output(req, reply); break;
    default: rt_log("[audout] cmd %u (ok)\n", req->command); break;
    }
}
SVC_BINDING("audout:u", ipc_service_audout_u);

void audout_audio_out(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    AudioOut* o = (AudioOut*)self->data;
    // audout_close and audout_destroy clear data, so requests on a closed object do nothing.
    if (!o) return;  // closed
    // Appends (3 and 7) are not logged here; append_buffer logs them itself.
    if (audio_log() && req->command != 3 && req->command != 7) {
        IpcBuffer out = {};
        ipc_out_buffer(req, 0, &out);
        rt_log("[audout] cmd %u out %llx/%llx\n", req->command, (unsigned long long)out.address,
               (unsigned long long)out.size);
    }
    switch (req->command) {
    case 0: ipc_reply_u32(reply, 0, (uint32_t)o->state); break;
    // Command 1 starts playback (state 0) and command 2 stops it; stopping leaves queued buffers
    // in place.
    case 1: o->state = 0; break;
    case 2: o->state = 1; break;
    case 3:
    case 7: append_buffer(o, req); break;
    case 4: ipc_reply_copy_handle(reply, o->event_handle); break;
    case 5:
    case 8: release_tags(o, req, reply); break;
    case 6: ipc_reply_u8(reply, 0, 0); break;
    case 9: {
        pthread_mutex_lock(&o->lock);
        // The head buffer stays queued while it plays, so it is included in this count.
        uint32_t pending = (uint32_t)o->pending_count;
        pthread_mutex_unlock(&o->lock);
        ipc_reply_u32(reply, 0, pending);
        break;
    }
    // Counts frames, not bytes, of buffers that have left the queue.
    case 10: ipc_reply_u64(reply, 0, o->played_samples); break;
    case 11: ipc_reply_u8(reply, 0, 1); break;
    case 12: break;
    case 13: {
        float one = 1.0f;
        ipc_reply_put(reply, 0, &one, 4);
        break;
    }
    default: rt_log("[audout] IAudioOut cmd %u (ok)\n", req->command); break;
    }
}

void audout_close(ServiceObject* obj) {
    AudioOut* o = (AudioOut*)obj->data;
    // An output that audio_reset already took out of the registry is not found here, so it is not
    // destroyed twice.
    if (!o || !audio_unregister_out(o)) return;
    obj->data = nullptr;
    audout_destroy(o);
    rt_log("[audout] closed\n");
}

void audout_destroy(AudioOut* o) {
    // The thread checks stop in both of its waits, so the join returns once the current wait or
    // buffer ends.
    o->stop = 1;
    if (o->thread_started) pthread_join(o->thread, nullptr);
    plat_audio_close(o->stream);
    if (o->dump) fclose(o->dump);
    // Clearing the object's data makes later requests on it return at once.
    if (o->object) o->object->data = nullptr;
    pthread_mutex_destroy(&o->lock);
    free(o);
}
