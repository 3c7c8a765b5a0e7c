// Fuzzes the shader warm-up scanner's look into one buffer (Yaz0, zstd,
// nested archives, containers, loose code blocks): every reported piece of
// code is read whole, so AddressSanitizer sees any reach past a buffer.
#include <cstdint>
#include <cstring>

#include "nvn/shader_warmup_blob.h"

namespace {

bool touch(const WarmupProgram* p, void* data) {
    uint64_t* sum = (uint64_t*)data;
    for (int k = 0; k < 3; k++) {
        if (!p->code[k]) continue;
        for (uint64_t i = 0; i < p->size[k]; i++) *sum += p->code[k][i];
    }
    *sum += strlen(p->name);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t sum = 0;
    ShaderWarmupStats stats = {};
    ShaderHashSet seen = {};
    WarmupBlobScan scan = {};
    scan.callback = touch;
    scan.data = &sum;
    scan.stats = &stats;
    scan.seen = &seen;
    shader_warmup_scan_blob(&scan, data, size, "fuzz", 0, 0);
    shader_hash_set_free(&seen);
    if (scan.decoded_alive != 0) __builtin_trap();
    return 0;
}
