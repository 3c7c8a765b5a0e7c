// The course search over a full cache of 999,999 courses (the most a file
// holds), in a temporary folder with the course server set to 127.0.0.1 (its
// reads fail at once, which leaves the loaded cache as it is). Goals:
// search_count_matches under 10 ms; reading and indexing a full
// "tarvo-courses.bin" under 300 ms; the longest wait for the search mutex
// while saves run (counter max_lock_wait_us) under 1 ms.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench_folder.h"
#include "online/search_cache.h"
#include "online/tarvo_account.h"
#include "online/tarvo_config.h"
#include "platform/plat.h"

namespace {

constexpr uint32_t kCourses = 999999;

struct Fixture {
    bool ok = false;
    Fixture() {
        bench_folder_enter();
        FILE* f = fopen("tarvo-config.json", "w");
        if (!f) return;
        fputs("{\"domain\": \"127.0.0.1\", \"token\": \"abcdefghijklmnopqrstuv\"}", f);
        fclose(f);
        setenv("RAVOVE_TARVO_CONFIG", "", 1);
        if (!tarvo_config_boot()) return;
        {
            std::lock_guard<std::mutex> hold(tarvo_account_lock());
            tarvo_maker_learn("K7P-2QX-9ZZ");
        }
        std::vector<SearchCourse> courses(kCourses);
        const char* abc = "0123456789BCDFGHJKLMNPQRSTVWXY";
        for (uint32_t i = 0; i < kCourses; i++) {
            SearchCourse& c = courses[i];
            char s[10];
            uint32_t v = i * 7919u + 12345u;
            for (int k = 8; k >= 0; k--, v /= 30) s[k] = abc[v % 30];
            snprintf(c.id, sizeof c.id, "%.3s-%.3s-%.3s", s, s + 3, s + 6);
            c.style = (uint8_t)(i % 5);
            c.theme = (uint8_t)(i % 10);
            c.tag1 = (uint8_t)(i % 15);
            c.tag2 = (uint8_t)(i % 7);
            c.has_condition = i % 3 == 0;
            c.clears = i % 4;
            c.tries = i % 1000;
            c.upload_time = i;
        }
        SearchCacheHeader h = {};
        memcpy(h.magic, "SRC1", 4);
        h.count = kCourses;
        h.last_read = time(nullptr);
        snprintf(h.domain, sizeof h.domain, "127.0.0.1");
        snprintf(h.maker, sizeof h.maker, "K7P-2QX-9ZZ");
        f = fopen("tarvo-courses.bin", "wb");
        if (!f) return;
        bool written = fwrite(&h, sizeof h, 1, f) == 1 && fwrite(courses.data(), sizeof(SearchCourse), kCourses, f) == kCourses;
        if (fclose(f) != 0 || !written) return;
        // Load it, and let the first (failing) reads end.
        SearchStatus st;
        uint64_t deadline = plat_now_ns() + 60000000000ull;
        do {
            search_status(&st);
            usleep(20000);
        } while ((st.count != (int32_t)kCourses || !st.message[0]) && plat_now_ns() < deadline);
        ok = st.count == (int32_t)kCourses;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_CountMatches(benchmark::State& state) {
    if (!fixture().ok) return state.SkipWithError("no fixture");
    SearchFilter f = {1, 1, 2, -1, 5, 2, 10, 900, 0, 0};
    uint32_t n = 0;
    for (auto _ : state) n = search_count_matches(&f);
    state.counters["matches"] = n;
}
BENCHMARK(BM_CountMatches)->Unit(benchmark::kMillisecond);

void BM_LoadAndIndex(benchmark::State& state) {
    if (!fixture().ok) return state.SkipWithError("no fixture");
    for (auto _ : state) {
        int fd = open("tarvo-courses.bin", O_RDONLY | O_CLOEXEC);
        SearchCacheImage image;
        bool ok = search_cache_read(fd, "127.0.0.1", "K7P-2QX-9ZZ", &image);
        close(fd);
        CourseIndex index = {};
        ok = ok && course_index_build(&index, search_block_courses(image.courses), sizeof(SearchCourse), image.count);
        if (!ok) return state.SkipWithError("not read");
        course_index_free(&index);
        search_cache_image_free(&image);
    }
}
BENCHMARK(BM_LoadAndIndex)->Unit(benchmark::kMillisecond);

// A prober takes the search mutex (a short accessor) again and again while
// saves run; its longest wait bounds how long a save holds the mutex.
void BM_SaveMutexHold(benchmark::State& state) {
    if (!fixture().ok) return state.SkipWithError("no fixture");
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> longest{0};
    std::thread prober([&] {
        while (!stop) {
            uint64_t t0 = plat_now_ns();
            search_played_ready();
            uint64_t waited = plat_now_ns() - t0;
            if (waited > longest) longest = waited;
        }
    });
    for (auto _ : state) search_save_cache();
    stop = true;
    prober.join();
    state.counters["max_lock_wait_us"] = (double)longest / 1000.0;
}
BENCHMARK(BM_SaveMutexHold)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
