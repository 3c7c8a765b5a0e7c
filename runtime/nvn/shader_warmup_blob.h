// The shader warm-up scanner's look into one buffer: decompresses Yaz0 and
// zstd data, walks SARC archives, reports the programs of shader containers
// and loose shader code blocks. Works on memory only; the file walk is in
// shader_warmup_scan.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/shader_hash_set.h"
#include "nvn/shader_warmup.h"

// The most decoded bytes one scan keeps alive at once across nested levels
// (each level may decode up to 256 MiB): archives inside compressed archives
// cannot make a scan hold more than this.
constexpr uint64_t WARMUP_DECODE_BUDGET = 512ull << 20;

// The work one whole file may cost: the bytes looked at over all its nested
// levels (each visit counting 64 bytes more) stay below 64 times the file's
// (decoded) size plus 1 MiB. Honest archives hold each byte at one level
// or a few; an archive that contains itself, member after member, would
// otherwise cost its size times its member count to the fourth power.
constexpr uint64_t WARMUP_WORK_FACTOR = 64;
constexpr uint64_t WARMUP_WORK_BASE = 1ull << 20;

struct WarmupBlobScan {
    WarmupCallback callback;
    void* data;
    const int32_t* stop;          // the caller's stop flag, may be null
    bool stopped;                 // the callback or the stop flag ended the scan
    ShaderWarmupStats* stats;     // never null
    ShaderHashSet* seen;          // the scan's found programs
    uint64_t decoded_alive;       // bytes of decoded buffers held now
    uint64_t work_left;           // of the current whole file (set at depth 0)
    // Run before each archive member (serving files the game opens); may be null.
    void (*before_member)(WarmupBlobScan* scan);
    void* owner;                  // for before_member
};

// True when the scan has been stopped (and notes it).
bool shader_warmup_stopped(WarmupBlobScan* scan);

// Scans a buffer named name (the file's path, ":member" per archive level) at
// archive depth depth (0 for a whole file) with the file's priority class.
void shader_warmup_scan_blob(WarmupBlobScan* scan, const uint8_t* buffer, size_t length, const char* name,
                             int depth, int32_t priority_class);
