// The game-code builder on 200 stand-in units of 50,000 bytes of C each
// (10 MB, three compilers at once, written by the generator's stand-in in a temporary folder that is
// deleted at the end): a cold build (empty object cache) against a build
// with the cache full. Goal: the full-cache build at most 1/10 of the cold
// one. Then the cache key's hashing of 10 MB against reading the same bytes
// (page cache warm, the same 64 KiB reads). Goal: at least 0.5x the speed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_folder.h"
#include "config/data_root.h"
#include "platform/plat.h"
#include "setup/gamebuild.h"

namespace {

bool copy(const std::string& from, const std::string& to) {
    char* data = nullptr;
    size_t len = 0;
    // Loads the whole source file, then creates each parent directory of the target by running
    // mkdir on every prefix ending before a slash; mkdir errors are ignored, so folders that
    // already exist pass. Starting the search at 1 skips a leading slash.
    if (!plat_read_file(AT_FDCWD, from.c_str(), 0, 1 << 24, &data, &len)) return false;
    std::string dir = to.substr(0, to.rfind('/'));
    for (size_t at = 1; (at = dir.find('/', at)) != std::string::npos; at++) mkdir(dir.substr(0, at).c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    FILE* f = fopen(to.c_str(), "wb");
    bool ok = f && fwrite(data, 1, len, f) == len;
    // The fclose result also counts, because buffered write errors can first show up when the file
    // is closed.
    if (f) ok = fclose(f) == 0 && ok;
    free(data);
    return ok;
}

struct Layout {
    std::string root, game;
    bool ok = false;
    Layout() {
        root = std::string(bench_folder()) + "/layout";
        if (mkdir(root.c_str(), 0755) != 0) return;
        game = root + "/extracted";
        const std::string src = CORVALE_SOURCE_DIR;
        // ok stays true only if all three copies succeed; the empty exefs modules and symbol file
        // below are made regardless.
        ok = copy(src + "/tests/fixtures/gen/gen.py", root + "/tools/gen.py") &&
             copy(src + "/tools/gamelib_entry.c", root + "/tools/gamelib_entry.c") &&
             copy(src + "/runtime/cpu.h", root + "/runtime/cpu.h");
        FILE* f;
        for (const char* m : {"main", "sdk"}) {
            std::string path = game + "/exefs/" + m;
            mkdir(game.c_str(), 0755);
            mkdir((game + "/exefs").c_str(), 0755);
            if ((f = fopen(path.c_str(), "w"))) fclose(f);
        }
        mkdir((root + "/games").c_str(), 0755);
        mkdir((root + "/games/qarn").c_str(), 0755);
        if ((f = fopen((root + "/games/qarn/hle_symbols.txt").c_str(), "w"))) fclose(f);
        std::string sizes = "sizes=";
        // 100 entries of 50000 for each of GEN_MAIN and GEN_SDK give 200 units of 50,000 bytes, 10
        // MB in all.
        for (int i = 0; i < 100; i++) sizes += "50000:";
        setenv("GEN_MAIN", sizes.c_str(), 1);
        setenv("GEN_SDK", sizes.c_str(), 1);
        setenv("QUINTREL_DATA_ROOT", root.c_str(), 1);
        setenv("RAVOVE_KEEP_OBJCACHE", "1", 1);
        // The environment is set before the working directory moves to the layout and
        // data_root_init runs, and data_root_init is skipped if any earlier step failed.
        ok = ok && chdir(root.c_str()) == 0;
        if (ok) data_root_init();
    }
    ~Layout() {
        if (!root.empty()) plat_remove_tree(root.c_str());
    }
};

Layout& layout() {
    // A function-local static, so the layout is built once on first use and its tree is removed by
    // the destructor at program exit.
    static Layout l;
    return l;
}

bool build() {
    GamebuildOptions o = {};
    o.jobs = 3;  // a shared machine: three compilers at once
    o.keep_object_cache = true;
    char err[512];
    return gamebuild_run(layout().game.c_str(), &o, err, sizeof err);
}

void BM_BuildCold(benchmark::State& state) {
    if (!layout().ok) {
        state.SkipWithError("no layout");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Deleting the object cache outside the timing makes every timed build start with an empty
        // cache.
        plat_remove_tree((layout().game + "/.objcache").c_str());
        state.ResumeTiming();
        if (!build()) state.SkipWithError("build failed");
    }
}

void BM_BuildFullCache(benchmark::State& state) {
    // The build here, before the timed loop, fills the cache, so every timed build afterward finds
    // it full.
    if (!layout().ok || !build()) {
        state.SkipWithError("no layout");
        return;
    }
    for (auto _ : state)
        if (!build()) state.SkipWithError("build failed");
}

struct Bytes {
    std::string path;
    Bytes() {
        path = layout().root + "/bytes.bin";
        std::string data(10 << 20, '\0');
        // The product is computed in size_t, so it does not wrap at 32 bits. For example, i = 1
        // gives 2654435761 >> 13 = 324027, and its low byte is 187.
        for (size_t i = 0; i < data.size(); i++) data[i] = (char)(i * 2654435761u >> 13);
        FILE* f = fopen(path.c_str(), "wb");
        if (f) {
            fwrite(data.data(), 1, data.size(), f);
            fclose(f);
        }
    }
};

Bytes& bytes() {
    static Bytes b;
    return b;
}

void BM_ReadBytes(benchmark::State& state) {
    // Static, so the 64 KiB buffer does not sit on the stack.
    static char buf[65536];
    for (auto _ : state) {
        int fd = plat_open_regular(AT_FDCWD, bytes().path.c_str(), O_RDONLY);
        uint64_t off = 0, sum = 0;
        long long n;
        // 10 MiB in 64 KiB reads takes 160 reads per pass. The loop stops at end of file (0) or on
        // error (negative), and summing each chunk's last byte keeps the reads from being
        // optimized away.
        while ((n = plat_pread(fd, buf, sizeof buf, off)) > 0) {
            sum += (unsigned char)buf[n - 1];
            off += (uint64_t)n;
        }
        close(fd);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (10 << 20));
}

void BM_HashBytes(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh key each pass, so every iteration hashes the full 10 MiB from the initial state.
        GamebuildKey k;
        gamebuild_key_init(&k);
        if (!gamebuild_hash_file(&k, bytes().path.c_str())) state.SkipWithError("no file");
        benchmark::DoNotOptimize(k);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * (10 << 20));
}

}  // namespace

// Real time is used because the cost of the three compiler jobs would not show in this thread's
// CPU time, and the iteration counts are fixed because each build is long.
BENCHMARK(BM_BuildCold)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildFullCache)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadBytes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashBytes)->Unit(benchmark::kMillisecond);
