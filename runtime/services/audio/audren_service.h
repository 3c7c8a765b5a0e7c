// The audio renderer service "audren:u": opens renderers (each with its
// mixer thread, event and host sound stream), and its IAudioRenderer and
// IAudioDevice interfaces.
#pragma once

#include "ipc/ipc.h"

struct AudioRenderer;

constexpr uint64_t AUDREN_WORK_BUFFER_SIZE = 0x1000000;

void ipc_service_audren_u(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void audren_renderer(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void audren_audio_device(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// Whether $QUINTREL_NO_AUDIO switches host sound off (set to anything but "0").
bool audio_output_off();
// Stops the mixer thread, closes the stream, finishes the WAV dump and frees
// the renderer.
void audren_close(AudioRenderer* r);
