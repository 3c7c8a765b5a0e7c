// Unpacking a 512 MiB zip of 4,000 files (made by Python's zipfile when the
// benchmark starts, in a temporary folder in /dev/shm, and deleted at the
// end) into a folder there with the archive unpacker (libarchive bound at
// run time, and the bsdtar fallback with its listing and sweep) against
// bsdtar itself unpacking the same zip the way the fallback has it unpack
// (owners and permissions not restored, which bsdtar otherwise does when run
// by root). Goal: the unpacker within 1.25x of bsdtar's time, with resident
// memory flat (counter rss_growth_kib: resident size after the unpack minus
// before). Both folders are in memory: the figure is the unpackers' own
// work, not the speed of a disk other processes share, and no run pays for
// writing back the one before. On a shared machine, compare them in
// alternated runs: --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "mods/archive_unpack.h"
#include "platform/plat.h"

namespace {

struct BigZip {
    std::string dir;
    std::string zip;
    bool ok = false;
    BigZip() {
        dir = std::string(bench_folder("/dev/shm")) + "/unpack";
        if (mkdir(dir.c_str(), 0755) != 0) return;
        zip = dir + "/big.zip";
        const char* script =
            "import os,sys,zipfile\n"
            "chunk=os.urandom(1<<20)\n"
            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_STORED) as z:\n"
            "  for i in range(4000):\n"
            "    off=(i*7919)%((1<<20)-(128<<10))\n"
            "    z.writestr('mod/romfs/d%02d/f%04d.bin'%(i%40,i),chunk[off:off+(128<<10)]+i.to_bytes(4,'little'))\n";
        ok = run({"/usr/bin/python3", "-c", script, zip.c_str()});
    }
    ~BigZip() {
        if (!dir.empty()) plat_remove_tree(dir.c_str());
    }
    static bool run(std::initializer_list<const char*> args) {
        std::vector<const char*> argv(args);
        argv.push_back(nullptr);
        PlatProcess* p = plat_spawn(argv.data(), nullptr, false);
        return p && plat_child_exit(p, true) == 0;
    }
};

BigZip& big_zip() {
    static BigZip z;
    return z;
}

void unpack(benchmark::State& state, const char* lib) {
    BigZip& z = big_zip();
    if (!z.ok) {
        state.SkipWithError("could not make the zip");
        return;
    }
    archive_lib_select(lib);
    if (lib && !archive_lib_load()) {
        state.SkipWithError("no libarchive");
        return;
    }
    std::string out = z.dir + "/out";
    uint64_t before = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        plat_remove_tree(out.c_str());
        before = plat_working_set(nullptr);
        state.ResumeTiming();
        char error[300];
        if (!archive_unpack(z.zip.c_str(), out.c_str(), nullptr, 0, error, sizeof error)) state.SkipWithError(error);
        after = plat_working_set(nullptr);
    }
    state.counters["rss_growth_kib"] = (double)((int64_t)after - (int64_t)before) / 1024.0;
    state.SetBytesProcessed((int64_t)state.iterations() * 4000 * (128 << 10));
    plat_remove_tree(out.c_str());
}

void BM_UnpackLibarchive(benchmark::State& state) { unpack(state, "libarchive.so.13"); }
void BM_UnpackBsdtarFallback(benchmark::State& state) { unpack(state, nullptr); }

void BM_BsdtarItself(benchmark::State& state) {
    BigZip& z = big_zip();
    if (!z.ok) {
        state.SkipWithError("could not make the zip");
        return;
    }
    std::string out = z.dir + "/out";
    for (auto _ : state) {
        state.PauseTiming();
        plat_remove_tree(out.c_str());
        mkdir(out.c_str(), 0755);
        state.ResumeTiming();
        if (!BigZip::run({"/usr/bin/bsdtar", "-x", "-f", z.zip.c_str(), "-C", out.c_str(), "--no-same-owner",
                          "--no-same-permissions"}))
            state.SkipWithError("bsdtar failed");
    }
    state.SetBytesProcessed((int64_t)state.iterations() * 4000 * (128 << 10));
    plat_remove_tree(out.c_str());
}

}  // namespace

BENCHMARK(BM_BsdtarItself)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackLibarchive)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_UnpackBsdtarFallback)->Unit(benchmark::kMillisecond)->Iterations(3);
