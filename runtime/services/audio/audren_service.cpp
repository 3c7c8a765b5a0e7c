/*
 * Serves "audren:u" and the two interfaces it hands out. Opening a renderer reads the game's
 * parameters, builds and registers the record, optionally starts a WAV dump, opens the host
 * stream, creates the frame event and starts the mixer thread before returning an IAudioRenderer
 * object whose data is the record. IAudioRenderer commands read the record's fields, flip its
 * state or pass the update buffers to audren_update. IAudioDevice answers with a fixed device name
 * and constant values. audren_close undoes an open in the reverse order.
 */
#include "services/audio/audren_service.h"

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "kernel/kernel.h"
#include "platform/env_settings.h"
#include "platform/plat_audio.h"
#include "services/audio/audio_registry.h"
#include "services/audio/audren_mixer.h"
#include "services/audio/audren_renderer.h"
#include "services/audio/audren_update.h"

namespace {

const char kDeviceName[] = "AudioTvOutput";

// Host sound is optional: every failure only logs and leaves r->stream null, and the renderer
// still runs without it.
void open_stream(AudioRenderer* r) {
    if (audio_output_off()) return;
    const char* error = nullptr;
    if (!plat_audio_init(&error)) {
        rt_log("[audren] SDL audio init failed: %s\n", error);
        return;
    }
    r->stream = plat_audio_open(PLAT_AUDIO_F32, 2, (int)r->sample_rate, &error);
    if (!r->stream) {
        rt_log("[audren] SDL audio open failed: %s\n", error);
        // The platform audio layer is shut down again when no stream could be opened.
        plat_audio_quit();
        return;
    }
    // atof turns text that is not a number into a gain of 0.
    if (const char* gain = env_get("QUINTREL_AUDIO_GAIN")) plat_audio_set_gain(r->stream, (float)atof(gain));
    plat_audio_resume(r->stream);
}

void open_renderer(IpcRequest* req, IpcReply* reply) {
    uint8_t params[AUDREN_OPEN_PARAMS_SIZE];
    ipc_request_read(req, 0, params, sizeof params);
    AudioRenderer* r = audren_renderer_new(params);
    // A null r means allocation failed, otherwise registration did; audren_renderer_free returns
    // at once on null.
    if (!r || !audio_register(r, nullptr)) {
        rt_log("[audren] renderer not opened: %s\n", r ? "all renderer slots are taken" : "out of memory");
        audren_renderer_free(r);
        reply->result = AUDIO_RESULT_OUT_OF_RESOURCE;
        return;
    }
    const char* wav = env_get("QUINTREL_AUDIO_WAV");
    // An empty value gives no dump. The header is written with 0 data bytes and audren_dump_finish
    // rewrites it with the real sizes at close.
    if (wav && *wav) {
        r->dump = fopen(wav, "wb");
        if (r->dump) {
            uint8_t header[44];
            audren_wav_header(header, r->sample_rate, 0);
            fwrite(header, 1, sizeof header, r->dump);
        }
    }
    open_stream(r);
    // The writable end is kept in event_handle2; the readable end is what command 7 hands to the
    // game.
    KernelHandle writable = 0, readable = 0;
    r->event = kernel_event_create_hle(&writable, &readable);
    r->event_handle2 = writable;
    r->event_handle = readable;
    // There is no fallback: the process stops when the thread cannot start.
    if (!audren_mixer_start(r)) {
        rt_log("FATAL: the audio mixer thread could not be started\n");
        rt_fatal();
    }
    rt_log("[audren] renderer %u Hz, %u samples/frame, %u voices, %u mixes, %u mix buffers, %u splitters, %u effects\n",
           r->sample_rate, r->samples_per_frame, r->voice_count, r->mix_count, r->mix_buffer_count, r->splitter_count,
           r->effect_count);
    ipc_reply_push_object(reply, ipc_service_new("IAudioRenderer", audren_renderer, r));
}

void update(AudioRenderer* r, IpcRequest* req) {
    IpcBuffer in, out;
    // Without both buffers, or with either one empty, the update is skipped and the reply carries
    // no error.
    if (!ipc_in_buffer(req, 0, &in) || !ipc_out_buffer(req, 0, &out) || !in.size || !out.size) return;
    audren_update(r, (const uint8_t*)(uintptr_t)in.address, in.size, (uint8_t*)(uintptr_t)out.address, out.size);
}

}  // namespace

bool audio_output_off() {
    const char* v = env_get("QUINTREL_NO_AUDIO");
    return v && strcmp(v, "0") != 0;
}

void ipc_service_audren_u(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: open_renderer(req, reply); break;
    // The same 16 MiB work buffer size is reported whatever the parameters.
    case 1: ipc_reply_u64(reply, 0, AUDREN_WORK_BUFFER_SIZE); break;
    case 2:
    // Commands 2 and 4 both give an IAudioDevice with no data.
    case 4: ipc_reply_push_object(reply, ipc_service_new("IAudioDevice", audren_audio_device, nullptr)); break;
    // Unknown commands succeed with an empty reply and are only logged.
    default: rt_log("[audren] cmd %u (ok)\n", req->command); break;
    }
}
SVC_BINDING("audren:u", ipc_service_audren_u);

void audren_renderer(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    AudioRenderer* r = (AudioRenderer*)self->data;
    switch (req->command) {
    case 0: ipc_reply_u32(reply, 0, r->sample_rate); break;
    case 1: ipc_reply_u32(reply, 0, r->samples_per_frame); break;
    case 2: ipc_reply_u32(reply, 0, r->mix_buffer_count); break;
    case 3: ipc_reply_u32(reply, 0, r->state); break;
    case 4:
    // Commands 4 and 10 are both handled as an update.
    case 10: update(r, req); break;
    // Command 5 sets state 0 and command 6 sets state 1; the mixer reads the state under its own
    // lock.
    case 5: r->state = 0; break;
    case 6: r->state = 1; break;
    case 7: ipc_reply_copy_handle(reply, r->event_handle); break;
    case 8: break;
    // A constant 100 is returned.
    case 9: ipc_reply_u32(reply, 0, 100); break;
    default: rt_log("[audren] IAudioRenderer cmd %u (ok)\n", req->command); break;
    }
}

void audren_audio_device(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    IpcBuffer out = {};
    switch (req->command) {
    case 0:
    case 6:
        // The name and its terminating zero are copied only when the buffer holds at least 256
        // bytes; the count of 1 is returned either way.
        if (ipc_out_buffer(req, 0, &out) && out.size >= 256)
            memcpy((void*)(uintptr_t)out.address, kDeviceName, sizeof kDeviceName);
        ipc_reply_u32(reply, 0, 1);
        break;
    case 3:
    case 10:
        if (ipc_out_buffer(req, 0, &out) && out.size)
            strncpy((char*)(uintptr_t)out.address, kDeviceName, out.size);
        break;
    case 4:
    case 11:
    case 12: ipc_reply_new_event(reply, false); break;
    case 5: ipc_reply_u32(reply, 0, 2); break;
    case 8: {
        float one = 1.0f;
        // The float 1.0 goes out as its four raw bytes.
        ipc_reply_put(reply, 0, &one, 4);
        break;
    }
    default: break;
    }
}

void audren_close(AudioRenderer* r) {
    // The thread is stopped first, so no frame is mixed into a closed stream or a freed record;
    // the dump is finished before the record holding its file is freed.
    audren_mixer_stop(r);
    plat_audio_close(r->stream);
    r->stream = nullptr;
    audren_dump_finish(r);
    audren_renderer_free(r);
}
