// What every NVN entry point needs: its arguments from the guest context,
// checked access to the guest memory the game names, and the host record a
// guest object keeps in its first 8 bytes.
//
// Every pointer, size and offset the game passes is outside input: the entry
// points reach guest memory only through nvn_guest_block, which answers null
// (and logs the first few refusals of the process) for any block that is not
// wholly inside the guest range.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/guest_context.h"
#include "platform/plat.h"

// Logs a guest block refused by nvn_guest_block and answers null.
void* nvn_guest_refuse(const char* entry, uint64_t addr, uint64_t size);

// The guest block [addr, addr + size) as a host pointer, or null when any byte
// of it lies outside the guest range. entry names the caller in the log line.
inline void* nvn_guest_block(const char* entry, uint64_t addr, uint64_t size) {
    if (plat_guest_range_contains(addr, size == 0 ? 1 : size)) return (void*)(uintptr_t)addr;
    return nvn_guest_refuse(entry, addr, size);
}

template <class T>
inline T* nvn_guest(const char* entry, uint64_t addr) {
    return (T*)nvn_guest_block(entry, addr, sizeof(T));
}

// Copies the zero-terminated guest string at addr into out (size bytes, at
// least 1) and answers its length; -1 when addr is outside guest memory or the
// string does not end within size - 1 bytes (out is then empty).
long nvn_guest_string(const char* entry, uint64_t addr, char* out, size_t size);

// GuestNvnObject: objects with a host record keep its pointer in their first
// 8 bytes. Those bytes are guest memory: a game (or a stale object) may have
// overwritten them, so a pointer is used only when it names a live record of
// the expected kind. Records are entered when their family's Initialize
// allocates them and forgotten before Finalize frees them.
enum NvnRecordKind : uint32_t {
    NVN_RECORD_COMMAND_BUFFER,
    NVN_RECORD_SYNC,
    NVN_RECORD_MEMORY_POOL,
    NVN_RECORD_WINDOW,
    NVN_RECORD_TEXTURE,
    NVN_RECORD_SAMPLER,
    NVN_RECORD_TEXTURE_POOL,
    NVN_RECORD_SAMPLER_POOL,
    NVN_RECORD_PROGRAM,
    NVN_RECORD_KINDS
};
void nvn_record_enter(NvnRecordKind kind, const void* record);
void nvn_record_forget(NvnRecordKind kind, const void* record);
bool nvn_record_live(NvnRecordKind kind, const void* record);

// The record of each kind a thread last found live, the object it found it
// through and the count of records forgotten when it did: the memo holds
// while the count has not moved and the object still names the record. The
// count starts at 1, so a memo never filled (all zero) answers for nothing,
// and a filled memo always holds a live record and an object inside the
// reservation, which never moves or shrinks: its object is read without a
// range check. A command buffer's record is looked up for every command
// recorded into it, so the memo's hit is inline in every entry; only the
// program itself reads the memo (no library loaded later), so it is one load
// at a fixed offset from the thread pointer.
struct NvnLiveMemo {
    uint64_t object;
    uintptr_t record;
    uint64_t forgotten;  // 0: none
};
extern constinit thread_local NvnLiveMemo t_nvn_live[NVN_RECORD_KINDS] __attribute__((tls_model("local-exec")));
extern std::atomic<uint64_t> g_nvn_records_forgotten;

// nvn_record_load for what the memo does not answer: the range checks, the
// registry's lookup under its lock, and objects outside the reservation.
void* nvn_record_load_slow(const char* entry, NvnRecordKind kind, uint64_t object);

// The record the memo holds for the object, or null when the memo does not
// answer for it (nvn_record_load_slow then does).
inline void* nvn_record_remembered(NvnRecordKind kind, uint64_t object) {
    const NvnLiveMemo& m = t_nvn_live[kind];
    if (m.forgotten == g_nvn_records_forgotten.load(std::memory_order_acquire) && object == m.object &&
        *(const uintptr_t*)(uintptr_t)object == m.record) [[likely]] {
        const uintptr_t record = m.record;
        if (record == 0) __builtin_unreachable();  // a filled memo holds a live record
        return (void*)record;
    }
    return nullptr;
}

// The live record of the kind that the object names; null when the object is
// null, outside guest memory or holds no record, and (logged once per
// pointer, for the first NVN_REFUSALS_LOGGED pointers of each kind) when its
// first 8 bytes name no live record of the kind: the caller answers as for a
// null object.
inline void* nvn_record_load(const char* entry, NvnRecordKind kind, uint64_t object) {
    if (kind >= NVN_RECORD_KINDS) return nullptr;
    if (void* record = nvn_record_remembered(kind, object)) [[likely]]
        return record;
    return nvn_record_load_slow(entry, kind, object);
}

struct HostCommandBuffer;
struct HostSync;
struct HostMemoryPool;
struct HostWindow;
struct HostTexture;
struct HostSampler;
struct HostTexturePool;
struct HostSamplerPool;
struct HostProgram;
template <class T> inline constexpr NvnRecordKind kNvnRecordKindOf = NVN_RECORD_KINDS;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostCommandBuffer> = NVN_RECORD_COMMAND_BUFFER;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostSync> = NVN_RECORD_SYNC;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostMemoryPool> = NVN_RECORD_MEMORY_POOL;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostWindow> = NVN_RECORD_WINDOW;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostTexture> = NVN_RECORD_TEXTURE;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostSampler> = NVN_RECORD_SAMPLER;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostTexturePool> = NVN_RECORD_TEXTURE_POOL;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostSamplerPool> = NVN_RECORD_SAMPLER_POOL;
template <> inline constexpr NvnRecordKind kNvnRecordKindOf<HostProgram> = NVN_RECORD_PROGRAM;

template <class T>
inline T* nvn_record(const char* entry, uint64_t object) {
    static_assert(kNvnRecordKindOf<T> != NVN_RECORD_KINDS, "not a host record kind");
    return (T*)nvn_record_load(entry, kNvnRecordKindOf<T>, object);
}
// Stores the record pointer (or null) in the object's first 8 bytes; false
// when the object is outside guest memory.
bool nvn_record_store(const char* entry, uint64_t object, const void* record);
// A new record: entered as live and stored in the object; false (the record
// not entered) when the object is outside guest memory.
template <class T>
inline bool nvn_record_attach(const char* entry, uint64_t object, T* record) {
    if (!nvn_record_store(entry, object, record)) return false;
    nvn_record_enter(kNvnRecordKindOf<T>, record);
    return true;
}
// Before the record is freed: forgotten, and the object's pointer cleared.
template <class T>
inline void nvn_record_detach(const char* entry, uint64_t object, T* record) {
    nvn_record_forget(kNvnRecordKindOf<T>, record);
    nvn_record_store(entry, object, nullptr);
}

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
