// Reads of the game's RomFS storage over an image file with mod files laid
// past its end, against positional reads of the image file itself. The goal:
// the storage (index search, patches, mod extents) costs at most 1.2 times the
// direct reads for 64 KiB pieces, and small reads stay cheap with thousands of
// files in the index.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "bench_folder.h"
#include "platform/plat.h"
#include "services/fs/fs_romfs_storage.h"
#include "services/fs/romfs_image.h"

namespace {

constexpr int kFiles = 4096;
constexpr uint64_t kFileSize = 16u << 10;  // 64 MiB in all
constexpr uint64_t kRead = 64u << 10;

void write_file(const std::string& path, const std::vector<char>& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != (ssize_t)data.size()) abort();
    close(fd);
}

struct BenchStorage {
    std::string root;
    RomfsStorageRecord record{};
    int fd = -1;  // the image file, for the direct reads
    uint64_t image_size = 0;
    std::vector<uint64_t> random;
    std::vector<char> buf = std::vector<char>(kRead);

    BenchStorage() {
        root = std::string(bench_folder()) + "/storage";
        std::vector<char> data(kFileSize);
        for (int i = 0; i < kFiles; i++) {
            for (uint64_t k = 0; k < kFileSize; k++) data[k] = (char)(k * 7 + (uint64_t)i);
            write_file(root + "/base/d" + std::to_string(i % 64) + "/f" + std::to_string(i), data);
        }
        // The image file: the whole virtual image of the folder.
        RomfsImage image{};
        char error[256];
        if (!romfs_image_build_memory((root + "/base").c_str(), nullptr, &image, error, sizeof error)) abort();
        std::vector<char> bytes(image.image_size);
        fs_vimage_read(&image, bytes.data(), bytes.size(), 0);
        romfs_image_release(&image);
        write_file(root + "/game/romfs.bin", bytes);
        // Mods replace a few files.
        for (int i = 0; i < 8; i++) write_file(root + "/mod/romfs/d" + std::to_string(i) + "/f" + std::to_string(i), data);
        setenv("RAVOVE_MOD_DIR", (root + "/mod").c_str(), 1);
        fs_romfs_prepare((root + "/game/romfs").c_str(), &record);
        fd = open((root + "/game/romfs.bin").c_str(), O_RDONLY | O_CLOEXEC);
        image_size = bytes.size();
        std::mt19937_64 rng(7);
        for (int i = 0; i < 4096; i++) random.push_back(rng() % (image_size - kRead));
        for (uint64_t at = 0; at + kRead <= fs_romfs_size(&record); at += kRead)
            fs_romfs_read((uint8_t*)buf.data(), kRead, at);
    }
    ~BenchStorage() {
        close(fd);
        fs_reset();
        fs_reset_image();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

BenchStorage& bench_storage() {
    static BenchStorage b;
    return b;
}

void BM_RandomStorage(benchmark::State& state) {
    BenchStorage& b = bench_storage();
    size_t i = 0;
    for (auto _ : state) {
        fs_romfs_read((uint8_t*)b.buf.data(), kRead, b.random[i++ & 4095]);
        benchmark::DoNotOptimize(b.buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

void BM_RandomDirect(benchmark::State& state) {
    BenchStorage& b = bench_storage();
    size_t i = 0;
    for (auto _ : state) {
        plat_pread(b.fd, b.buf.data(), kRead, b.random[i++ & 4095]);
        benchmark::DoNotOptimize(b.buf.data());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * kRead));
}

// 256-byte reads spread over the files: the index search per read shows.
// Nearly every read lands in another file than the one before, so each also
// notes a new file: a look-up of QUINTREL_LOG_FILES, which walks the whole
// environment, then the hooks. That is about half of what the storage adds
// to a small read, and it grows with the environment the bench runs in.
void BM_SmallStorage(benchmark::State& state) {
    BenchStorage& b = bench_storage();
    size_t i = 0;
    for (auto _ : state) {
        fs_romfs_read((uint8_t*)b.buf.data(), 256, b.random[i++ & 4095]);
        benchmark::DoNotOptimize(b.buf.data());
    }
}

void BM_SmallDirect(benchmark::State& state) {
    BenchStorage& b = bench_storage();
    size_t i = 0;
    for (auto _ : state) {
        plat_pread(b.fd, b.buf.data(), 256, b.random[i++ & 4095]);
        benchmark::DoNotOptimize(b.buf.data());
    }
}

}  // namespace

BENCHMARK(BM_RandomStorage);
BENCHMARK(BM_RandomDirect);
BENCHMARK(BM_SmallStorage);
BENCHMARK(BM_SmallDirect);
BENCHMARK_MAIN();
