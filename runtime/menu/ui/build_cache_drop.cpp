/*
 * Runs the cache deletion on a detached thread. An atomic flag marks a run in progress: it is set
 * by whoever starts one, and cleared by the thread when it finishes or by the starter when no
 * thread could be made.
 */
#include "menu/ui/build_cache_drop.h"

#include <atomic>
#include <cstdio>
#include <pthread.h>

#include "config/data_root.h"
#include "diag/log.h"

namespace {

std::atomic<bool> g_running{false};

void* drop(void*) {
    char game_dir[4200];
    snprintf(game_dir, sizeof game_dir, "%s/extracted", data_root_path());
    bool gone = game_file_delete(game_dir, ".objcache");
    rt_log("[menu] build cache %s\n", gone ? "deleted" : "could not be deleted");
    g_running.store(false);
    return nullptr;
}

}  // namespace

bool build_cache_drop_start() {
    // exchange sets the flag and returns its old value in one step, so two callers cannot both
    // start a run.
    if (g_running.exchange(true)) {
        rt_log("[menu] build cache: a deletion is running already\n");
        return false;
    }
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool started = pthread_create(&t, &attr, drop, nullptr) == 0;
    pthread_attr_destroy(&attr);
    if (!started) {
        g_running.store(false);
        rt_log("[menu] build cache: no thread to delete it\n");
    }
    return started;
}

bool build_cache_drop_running() { return g_running.load(); }
