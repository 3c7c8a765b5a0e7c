// Our ASTC decoder on one 2048 x 2048 picture at 4x4, 6x6, 8x8 and 12x12
// (packed by astcenc), next to astcenc's own single-thread "Decoding rate" of
// the same file measured in the same run (counter astcenc_mtexels_s).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_folder.h"
#include "nvn/vulkan/textures/astc_decoder.h"

// Declared so that posix_spawnp below can hand the child this process's environment, including
// PATH, which is used to find astcenc.
extern char** environ;

namespace {

// Side of the square test picture: 2048 × 2048 = 4,194,304 texels. At 4x4 that is 512 × 512 blocks
// of 16 bytes, or 4 MiB of blocks.
constexpr uint32_t kSide = 2048;

// Spawns args[0] with stdin on /dev/null and stdout into a pipe, appends everything it prints to
// *out, and answers true only for a clean exit with status 0.
bool run(std::vector<std::string> args, std::string* out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed, or the read loop would never see end of file. If the
    // spawn failed, this was the only write end, so the loop ends at once.
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out->append(buf, size_t(n));
    close(fds[0]);
    // Checked only after the pipe is drained and closed, so a failed spawn leaks no descriptor. No
    // child exists then, so there is nothing to wait for.
    if (rc != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Packed {
    std::vector<uint8_t> blocks;
    std::string path;
    bool ok = false;
};

// The picture (gradients and rings), packed once per block size; its files
// are removed again once read.
Packed pack(uint32_t b) {
    Packed p;
    std::string dir = bench_folder();
    std::string tga = dir + "/picture.tga";
    p.path = dir + "/picture" + std::to_string(b) + ".astc";
    // An 18-byte TGA header followed by 4 bytes per pixel.
    std::vector<uint8_t> file(18 + size_t(kSide) * kSide * 4);
    // Uncompressed true-colour TGA, with width and height stored little-endian.
    file[2] = 2, file[12] = kSide & 255, file[13] = kSide >> 8, file[14] = kSide & 255, file[15] = kSide >> 8;
    // 32 bits per pixel; the descriptor byte puts the origin at the top left and gives 8 alpha
    // bits.
    file[16] = 32, file[17] = 0x28;
    for (uint32_t y = 0; y < kSide; ++y)
        for (uint32_t x = 0; x < kSide; ++x) {
            uint8_t* t = &file[18 + (size_t(y) * kSide + x) * 4];
            // Concentric sine rings around the corner; the other channels are gradients and an XOR
            // pattern.
            t[0] = uint8_t(128 + 127 * std::sin(std::sqrt(double(x) * x + double(y) * y) / 9.0));
            t[1] = uint8_t(y >> 3), t[2] = uint8_t(x >> 3), t[3] = uint8_t((x ^ y) >> 2);
        }
    FILE* f = std::fopen(tga.c_str(), "wb");
    if (!f) return p;
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);
    std::string out, size = std::to_string(b) + "x" + std::to_string(b);
    bool packed = run({"astcenc", "-cs", tga, p.path, size, "-fastest", "-silent"}, &out);
    unlink(tga.c_str());
    if (!packed) return p;
    f = std::fopen(p.path.c_str(), "rb");
    if (!f) return p;
    std::fseek(f, 0, SEEK_END);
    long len = std::ftell(f);
    // Skips the 16-byte .astc file header, so blocks holds only the block data.
    std::fseek(f, 16, SEEK_SET);
    p.blocks.resize(size_t(len - 16));
    p.ok = std::fread(p.blocks.data(), 1, p.blocks.size(), f) == p.blocks.size();
    std::fclose(f);
    return p;
}

// astcenc's reported decoding rate in million texels a second.
double astcenc_rate(const Packed& p) {
    std::string out, decoded = p.path + ".tga";
    // astcenc runs single-threaded with 10 repeats; only its printed rate is wanted, so the
    // decoded picture is deleted.
    bool decoded_ok = run({"astcenc", "-ds", p.path, decoded, "-j", "1", "-repeats", "10"}, &out);
    unlink(decoded.c_str());
    if (!decoded_ok) return 0;
    const char* at = std::strstr(out.c_str(), "Decoding rate:");
    // Parses the number that follows the label; a missing label or a failed run gives 0.
    return at ? std::atof(at + std::strlen("Decoding rate:")) : 0;
}

void BM_AstcDecode(benchmark::State& state) {
    const uint32_t b = uint32_t(state.range(0));
    Packed p = pack(b);
    if (!p.ok) {
        // pack may have written the .astc file before failing.
        unlink(p.path.c_str());
        state.SkipWithError("astcenc could not pack the picture");
        return;
    }
    std::vector<uint8_t> out(size_t(kSide) * kSide * 4);
    for (auto _ : state) {
        astc_decode_image(p.blocks.data(), p.blocks.size(), kSide, kSide, b, b, true, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kSide * kSide);
    // Measured after the timing loop, so astcenc's own run does not count against our decoder.
    state.counters["astcenc_mtexels_s"] = astcenc_rate(p);
    unlink(p.path.c_str());
    // An iteration-invariant rate is multiplied by the iteration count and divided by the elapsed
    // time, which gives million texels a second.
    state.counters["ours_mtexels_s"] =
        benchmark::Counter(double(kSide) * kSide / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AstcDecode)->Arg(4)->Arg(6)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace
