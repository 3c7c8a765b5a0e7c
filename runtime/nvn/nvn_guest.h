// What every NVN entry point needs: its arguments from the guest context,
// checked access to the guest memory the game names, and the host record a
// guest object keeps in its first 8 bytes.
//
// Every pointer, size and offset the game passes is outside input: the entry
// points reach guest memory only through nvn_guest_block, which answers null
// (and logs the first few refusals of the process) for any block that is not
// wholly inside the guest range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/guest_context.h"

// The guest block [addr, addr + size) as a host pointer, or null when any byte
// of it lies outside the guest range. entry names the caller in the log line.
void* nvn_guest_block(const char* entry, uint64_t addr, uint64_t size);

template <class T>
inline T* nvn_guest(const char* entry, uint64_t addr) {
    return (T*)nvn_guest_block(entry, addr, sizeof(T));
}

// Copies the zero-terminated guest string at addr into out (size bytes, at
// least 1) and answers its length; -1 when addr is outside guest memory or the
// string does not end within size - 1 bytes (out is then empty).
long nvn_guest_string(const char* entry, uint64_t addr, char* out, size_t size);

// GuestNvnObject: the host record whose pointer a guest object keeps in its
// first 8 bytes; null when the object is null, outside guest memory or holds
// no record.
void* nvn_record_load(const char* entry, uint64_t object);
template <class T>
inline T* nvn_record(const char* entry, uint64_t object) {
    return (T*)nvn_record_load(entry, object);
}
// Stores the record pointer (or null) in the object's first 8 bytes; false
// when the object is outside guest memory.
bool nvn_record_store(const char* entry, uint64_t object, const void* record);

// Out-parameters: each writes through a checked guest pointer (a refused
// pointer is logged and skipped).
void nvn_out_u32(const char* entry, uint64_t addr, uint32_t value);
void nvn_out_u64(const char* entry, uint64_t addr, uint64_t value);
void nvn_out_f32(const char* entry, uint64_t addr, float value);
void nvn_out_bytes(const char* entry, uint64_t addr, const void* bytes, size_t size);

// Float arguments come in s0..s3, the low 32 bits of v0..v3.
inline float nvn_arg_f32(const GuestContext* ctx, int n) { return ctx->v[n].f[0]; }
// A float result goes to s0 with the rest of v0 cleared.
inline void nvn_return_f32(GuestContext* ctx, float value) {
    memset(&ctx->v[0], 0, sizeof ctx->v[0]);
    ctx->v[0].f[0] = value;
}

// Sizes computed from guest numbers saturate instead of wrapping, so a
// product too large for guest memory stays too large.
inline uint64_t nvn_sat_mul(uint64_t a, uint64_t b) {
    unsigned __int128 p = (unsigned __int128)a * b;
    return p > UINT64_MAX ? UINT64_MAX : (uint64_t)p;
}
inline uint64_t nvn_sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Refusals logged per process before the log falls silent.
constexpr int NVN_REFUSALS_LOGGED = 32;
