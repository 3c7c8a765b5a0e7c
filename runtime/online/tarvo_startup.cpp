// The start-up work of the course server's switch-on: the course search's
// preload and one round of statistics and leaderboards once the server answers.
#include "online/tarvo_startup.h"

#include <pthread.h>

#include <ctime>

#include "net/netcfg.h"
#include "online/search_cache.h"
#include "online/tarvo_boards.h"
#include "online/tarvo_played.h"

namespace {

constexpr int kOnlineChecks = 180;  // one second apart
constexpr int kProfileChecks = 20;  // one second apart

void sleep_second() {
    struct timespec ts = {1, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void* tarvo_startup_thread(void*) {
    for (int i = 0; i < kOnlineChecks && !net_online_available(); i++) sleep_second();
    for (int i = 0; i < kProfileChecks; i++) {
        TarvoPlayedStats stats;
        tarvo_played_stats(&stats);
        if (stats.have_profile) break;
        sleep_second();
    }
    tarvo_boards_thread();  // clears the busy mark this thread inherited
    return nullptr;
}

}  // namespace

void tarvo_startup_search_preload() { search_preload(); }

void tarvo_startup_boards() {
    if (!tarvo_boards_mark()) return;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, tarvo_startup_thread, nullptr) != 0) tarvo_boards_unmark();
    pthread_attr_destroy(&attr);
}
