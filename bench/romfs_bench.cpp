// Reads of 64 KiB through a virtual RomFS image (fs_vimage_read) against
// positional reads of the same bytes straight from the host files. The goal is
// that the virtual image costs at most 1.2 times the direct reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_folder.h"
#include "platform/plat.h"
#include "services/fs/romfs_image.h"

namespace {

// Thirty-two files of 2 MiB read in 64 KiB steps give 32 reads per file and 1024 over the whole
// image.
constexpr int kFiles = 32;
constexpr uint64_t kFileSize = 2u << 20;  // 64 MiB in all: stays in the page cache
constexpr uint64_t kRead = 64u << 10;

// Built once through bench_image() and shared by all four benchmarks. The files are spread over
// four folders d0..d3 (file i goes in d(i % 4)), the image is built from that folder, and one read
// descriptor is opened per image extent.
struct BenchImage {
    std::string folder;
    RomfsImage image{};
    std::vector<int> fds;  // the same files, opened for the direct reads
    std::vector<std::pair<int, uint64_t>> random;  // file index, offset in the file
    std::vector<char> buf = std::vector<char>(kRead);

    BenchImage() {
        folder = std::string(bench_folder()) + "/romfs";
        std::vector<char> data(kFileSize);
        for (int i = 0; i < kFiles; i++) {
            // Each byte is k * 31 + i, so files with different indices hold different contents.
            for (uint64_t k = 0; k < kFileSize; k++) data[k] = (char)(k * 31 + (uint64_t)i);
            std::string path = folder + "/d" + std::to_string(i % 4) + "/f" + std::to_string(i);
            std::filesystem::create_directories(folder + "/d" + std::to_string(i % 4));
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // A failed open or a short write stops the run, since the reads below assume full 2
            // MiB files.
            if (fd < 0 || write(fd, data.data(), kFileSize) != (ssize_t)kFileSize) abort();
            close(fd);
        }
        char error[256];
        if (!romfs_image_build_memory(folder.c_str(), nullptr, &image, error, sizeof error)) {
            fprintf(stderr, "%s\n", error);
            abort();
        }
        // fds follows the extents' order, and the direct reads index both with the same file
        // number.
        for (int i = 0; i < image.extent_count; i++) {
            fds.push_back(open(image.extents[i].host_path, O_RDONLY | O_CLOEXEC));
            if (fds.back() < 0) abort();
        }
        std::mt19937_64 rng(42);
        // The fixed seed gives both random benchmarks the same 4096 (file, offset) pairs on every
        // run. The largest offset is 2 MiB - 64 KiB = 2031616, so no read crosses a file's end.
        for (int i = 0; i < 4096; i++)
            random.push_back({(int)(rng() % kFiles), rng() % (kFileSize - kRead + 1)});
        // Warm the page cache and open the image's descriptors.
        for (uint64_t at = 0; at < image.image_size; at += kRead)
            fs_vimage_read(&image, buf.data(), kRead, at);
    }
    ~BenchImage() {
        for (int fd : fds) close(fd);
        romfs_image_release(&image);
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
};

BenchImage& bench_image() {
    static BenchImage b;
    return b;
}

void BM_SequentialVirtual(benchmark::State& state) {
    BenchImage& b = bench_image();
    // The range covers kFiles * kFileSize bytes from the first extent's image offset and wraps
    // back to it.
    uint64_t first = b.image.extents[0].image_offset;
    uint64_t end = first + (uint64_t)kFiles * kFileSize;
    uint64_t at = first;
    for (auto _ : state) {
        fs_vimage_read(&b.image, b.buf.data(), kRead, at);
        benchmark::DoNotOptimize(b.buf.data());
        at += kRead;
        if (at >= end) at = first;
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

void BM_SequentialDirect(benchmark::State& state) {
    BenchImage& b = bench_image();
    int file = 0;
    uint64_t at = 0;
    for (auto _ : state) {
        // Anything but a full 64 KiB read aborts the run.
        if (plat_pread(b.fds[file], b.buf.data(), kRead, at) != (long long)kRead) abort();
        benchmark::DoNotOptimize(b.buf.data());
        at += kRead;
        // After 32 reads the offset reaches the file's size and the next file starts, wrapping
        // after the last one.
        if (at >= kFileSize) {
            at = 0;
            file = (file + 1) % kFiles;
        }
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

void BM_RandomVirtual(benchmark::State& state) {
    BenchImage& b = bench_image();
    size_t i = 0;
    for (auto _ : state) {
        // Cycles through the shared pairs every 4096 reads, matching BM_RandomDirect read for
        // read.
        auto [file, off] = b.random[i++ % b.random.size()];
        // A file offset becomes an image offset by adding that extent's image_offset.
        fs_vimage_read(&b.image, b.buf.data(), kRead, b.image.extents[file].image_offset + off);
        benchmark::DoNotOptimize(b.buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

void BM_RandomDirect(benchmark::State& state) {
    BenchImage& b = bench_image();
    size_t i = 0;
    for (auto _ : state) {
        auto [file, off] = b.random[i++ % b.random.size()];
        if (plat_pread(b.fds[file], b.buf.data(), kRead, off) != (long long)kRead) abort();
        benchmark::DoNotOptimize(b.buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

}  // namespace

BENCHMARK(BM_SequentialVirtual);
BENCHMARK(BM_SequentialDirect);
BENCHMARK(BM_RandomVirtual);
BENCHMARK(BM_RandomDirect);
