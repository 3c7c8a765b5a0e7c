/*
 * Keeps two fixed tables of live renderers and outputs under one mutex, so that a reboot can close
 * every object the game left open. Opens register through audio_register, an output's close
 * removes it through audio_unregister_out, and audio_reset empties both tables and closes what it
 * took out. The first renderer registration also installs an exit handler that finishes the
 * renderers' WAV dumps.
 */
#include "services/audio/audio_registry.h"

#include <pthread.h>

#include <atomic>

#include "cpu/registry.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "services/audio/audio_out.h"
#include "services/audio/audren_mixer.h"
#include "services/audio/audren_service.h"

namespace {

struct AudioRegistry {
    AudioRenderer* renderers[AUDIO_REGISTRY_SLOTS];
    AudioOut* outs[AUDIO_REGISTRY_SLOTS];
    pthread_mutex_t lock;
};
AudioRegistry g_audio = {{}, {}, PTHREAD_MUTEX_INITIALIZER};

// Returns the lowest null slot index, or -1 when all AUDIO_REGISTRY_SLOTS slots are in use.
template <typename T>
int free_slot(T* const* table) {
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++)
        if (!table[i]) return i;
    return -1;
}

// At process exit, renderers the game never closed still get their WAV
// dumps' sizes written.
void finish_dumps_at_exit(int, void*) {
    pthread_mutex_lock(&g_audio.lock);
    // Only renderers have their dumps finished here; outputs are not visited.
    for (AudioRenderer* r : g_audio.renderers)
        if (r) audren_dump_finish(r);
    pthread_mutex_unlock(&g_audio.lock);
}

}  // namespace

bool audio_register(AudioRenderer* renderer, AudioOut* out) {
    static std::atomic<bool> exit_handler{false};
    // The flag adds the handler once, on the first renderer registration, whether or not that
    // registration succeeds.
    if (renderer && !exit_handler.exchange(true)) plat_exit_handler_add(finish_dumps_at_exit);
    pthread_mutex_lock(&g_audio.lock);
    int rs = renderer ? free_slot(g_audio.renderers) : -1;
    int os = out ? free_slot(g_audio.outs) : -1;
    // Registration is all or nothing: when both are given and only the output table is full, the
    // renderer is not stored either.
    bool ok = (!renderer || rs >= 0) && (!out || os >= 0);
    if (ok) {
        if (renderer) g_audio.renderers[rs] = renderer;
        if (out) g_audio.outs[os] = out;
    }
    pthread_mutex_unlock(&g_audio.lock);
    return ok;
}

bool audio_unregister_out(AudioOut* out) {
    bool found = false;
    pthread_mutex_lock(&g_audio.lock);
    for (AudioOut*& slot : g_audio.outs)
        if (slot == out) {
            slot = nullptr;
            found = true;
            break;
        }
    pthread_mutex_unlock(&g_audio.lock);
    return found;
}

int audio_registered_count() {
    int n = 0;
    pthread_mutex_lock(&g_audio.lock);
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++) n += (g_audio.renderers[i] != nullptr) + (g_audio.outs[i] != nullptr);
    pthread_mutex_unlock(&g_audio.lock);
    return n;
}

void audio_reset() {
    // No guest thread runs; the lock only keeps the tables' readers honest.
    int closed = 0;
    // Each slot is emptied under the lock before its objects are closed outside it, so
    // audout_close on a reset output finds it unregistered and does not free it again.
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++) {
        pthread_mutex_lock(&g_audio.lock);
        AudioRenderer* r = g_audio.renderers[i];
        AudioOut* o = g_audio.outs[i];
        g_audio.renderers[i] = nullptr;
        g_audio.outs[i] = nullptr;
        pthread_mutex_unlock(&g_audio.lock);
        if (r) {
            audren_close(r);
            closed++;
        }
        if (o) {
            audout_destroy(o);
            closed++;
        }
    }
    rt_log("[audio] reboot: %d outputs closed\n", closed);
}
RESET_HOOK(audio_reset, 7);
