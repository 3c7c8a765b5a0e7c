// The nvnCommandBuffer entries: the command buffer's life, its command and
// control memory, opening and sealing recordings, and one record per
// recording entry (the layouts are in host_commands.h).
//
// Counts and sizes the game passes are outside input: a payload count is the
// low 32 bits as a signed value, clamped to 0..NVN_CMD_COUNT_MAX, and the
// record keeps the clamped count, so a list never claims more payload than it
// has; every pointer the payload copies from is checked with its whole length
// (a refused or null pointer gives zero bytes).
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/nvn_command_list.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// More elements than any binding range of the API has.
constexpr int32_t NVN_CMD_COUNT_MAX = 65536;
// The largest uniform buffer an update can write.
constexpr uint32_t NVN_UNIFORM_UPDATE_MAX = 65536;
// The most records CopyCommands walks for one handle, so CONTINUE records that lead back into a
// list already walked cannot keep it looping.
constexpr uint64_t kCopySteps = 1000000;
// Only the first five DiscardColor calls are logged.
constexpr int kDiscardLogs = 5;
// fetch_add returns the old count, so the counts 0 to 40 print: at most 41 draw chains.
constexpr uint64_t kDrawTraces = 41;
// Kept apart from -1, which means a switch read and off, so each environment variable is read only
// once.
constexpr int64_t kUnread = -2;  // a switch not read yet

// Process-wide state shared by every command buffer: the copy strides belong to no single buffer,
// and the trace switches cover all entries.
struct RecordingState {
    std::atomic<uint64_t> copy_row_stride{0};
    std::atomic<uint64_t> copy_image_stride{0};
    // Counts down by one per logged call; 0 means no more traced calls.
    std::atomic<int64_t> trace_calls{-1};  // -1 until the first traced call reads the variable
    std::atomic<int> discard_logs{0};
    std::atomic<uint64_t> draw_traces{0};
    std::atomic<int64_t> draw_count_wanted{kUnread};  // the traced index count; -1 none
    // Set once and never cleared, so the draw-elements entries stop reading the two counters.
    std::atomic<bool> traces_off{false};  // both switches read and off, for good
};
constinit RecordingState g_rec;

// Null when x0 has no host command buffer record; each entry returns without recording then.
HostCommandBuffer* cb_of(const char* entry, GuestContext* ctx) {
    return nvn_record<HostCommandBuffer>(entry, ctx->x[0]);
}

// Only the low 32 bits count, read as signed: 0xFFFFFFFF gives -1 and so 0, 0x100000005 gives 5,
// and 70000 gives 65536.
int32_t clamp_count(uint64_t reg) {
    int32_t n = (int32_t)reg;
    return n < 0 ? 0 : n > NVN_CMD_COUNT_MAX ? NVN_CMD_COUNT_MAX : n;
}

// Copies size bytes of guest memory at addr, or zeros for a null or refused
// pointer. The reservation's check and the copy are inline, so a constant
// size copies with plain moves; a block outside the reservation (a registered
// host block, a null or refused pointer) goes out of line.
[[gnu::noinline]] void snap_outside(void* dst, const char* entry, uint64_t addr, uint64_t size) {
    // A zero address skips the lookup and gives zeros directly.
    const void* src = addr ? nvn_guest_block(entry, addr, size) : nullptr;
    if (src) memcpy(dst, src, size);
    else memset(dst, 0, size);
}
[[gnu::always_inline]] inline void snap(void* dst, const char* entry, uint64_t addr, uint64_t size) {
    // The reservation never holds address 0 (the kernel maps nothing there).
    if (plat_reserved_contains(addr, size)) [[likely]]
        memcpy(dst, (const void*)(uintptr_t)addr, size);
    else
        snap_outside(dst, entry, addr, size);
}

// The payload starts right after the fixed record, so record sizes are that record plus the
// payload bytes asked for at append.
uint8_t* payload_of(HostCommandRecord* r) { return (uint8_t*)(r + 1); }

// The guest's x1..x7 and s0..s3 into a record's slots, but for the n slots
// from x<first> on, which the caller writes (so their registers are not
// copied first). s0..s3 are the low lanes of v0..v3: two interleaves and
// one move of halves gather them.
template <int first = 8, int n = 0>
[[gnu::always_inline]] inline HostCommandRecord* slots_of(HostCommandRecord* r, const GuestContext* ctx) {
    // The defaults (first 8, n 0) skip nothing, so all seven registers are copied.
    static_assert(first >= 1 && n >= 0 && first + n <= 8, "slots x1..x7");
    // With first = 4 and n = 2 this copies x1..x3 into x[0..2]; the next copy puts x6 and x7 into
    // x[5..6], leaving x[3] and x[4] for the fill.
    memcpy(r->x, &ctx->x[1], (first - 1) * 8);
    memcpy(&r->x[first - 1 + n], &ctx->x[first + n], (8 - first - n) * 8);
    typedef uint32_t Lanes __attribute__((vector_size(16)));
    typedef Lanes __attribute__((may_alias)) VecLanes;  // a v register's bytes, read as lanes
    const VecLanes* v = (const VecLanes*)ctx->v;
    // low01 holds lane 0 of v0 and v1, then lane 1 of each; low23 does the same for v2 and v3.
    const Lanes low01 = __builtin_shufflevector(v[0], v[1], 0, 4, 1, 5);
    const Lanes low23 = __builtin_shufflevector(v[2], v[3], 0, 4, 1, 5);
    // Lanes 0 and 1 of each pair give {v0[0], v1[0], v2[0], v3[0]}, which are s0..s3.
    const Lanes s = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    memcpy(r->s, &s, sizeof r->s);
    return r;
}

// A record with the guest's x1..x7 and s0..s3 in its slots. Inlined into
// every entry: a call of its own costs about as much as the record's writes.
[[gnu::always_inline]] inline HostCommandRecord* record(GuestContext* ctx, HostCommandBuffer* cb, uint32_t op, uint64_t payload = 0) {
    // nvn_cmd_append_unset leaves the slots as they were in memory, and slots_of writes every x
    // and s slot, so no earlier bytes remain in them.
    return slots_of(nvn_cmd_append_unset(cb, op, payload), ctx);
}

// The frequent entries record through these: a command buffer the memo
// answers for, with room in its list, takes a record inline and the fill
// writes it, with no call on the way (no registers to save); the rest
// (a first call, a full list, a bad object) goes to record_slow, whose checks
// are cb_of's. The fill writes the n slots from x<first> on (and may write
// others after the copy).
template <class Fill>
[[gnu::noinline]] void record_slow(const char* entry, GuestContext* ctx, uint32_t op, uint64_t payload, Fill fill) {
    // Goes through cb_of, so an unresolved object records nothing, and the fill then writes over
    // the slots record copied in full.
    if (HostCommandBuffer* cb = cb_of(entry, ctx)) fill(record(ctx, cb, op, payload));
}
template <int first = 8, int n = 0, class Fill>
[[gnu::always_inline]] inline void record_with(const char* entry, GuestContext* ctx, uint32_t op, uint64_t payload,
                                               Fill fill) {
    // A null answer means the memo does not know the object, and the slow path resolves it
    // instead.
    void* cb = nvn_record_remembered(NVN_RECORD_COMMAND_BUFFER, ctx->x[0]);
    // Null when the list has no room, so the record goes through record_slow and the ordinary
    // append.
    HostCommandRecord* r = cb ? nvn_cmd_append_in_room((HostCommandBuffer*)cb, op, payload) : nullptr;
    if (r) [[likely]]
        return fill(slots_of<first, n>(r, ctx));
    record_slow(entry, ctx, op, payload, fill);
}

// ---- traces ----

// The traces are off in a normal run: each entry that can trace asks one
// relaxed load (trace_calls 0, draw_count_wanted -1) before the traced work.
[[gnu::noinline]] void trace_call_counted(GuestContext* ctx, const char* name, uint64_t x0) {
    // A negative count means not yet read: the variable is parsed, negatives become 0, and the
    // compare-exchange lets one thread's value win, which every caller then reloads.
    int64_t left = g_rec.trace_calls.load(std::memory_order_relaxed);
    if (left < 0) {
        const char* v = env_get("QUINTREL_TRACE_CALLS");
        int64_t n = v ? strtoll(v, nullptr, 10) : 0;
        // Example: QUINTREL_TRACE_CALLS=3 stores 3, so the next three calls log and the count then
        // stays at 0.
        g_rec.trace_calls.compare_exchange_strong(left, n < 0 ? 0 : n);
        left = g_rec.trace_calls.load(std::memory_order_relaxed);
    }
    // A failed compare_exchange_weak reloads left, so the loop retries against the current count
    // until it takes one or finds 0.
    while (left > 0 && !g_rec.trace_calls.compare_exchange_weak(left, left - 1)) {
    }
    if (left <= 0) return;
    rt_log("[trace] %s cb %llx x1 %llx x2 %llx x3 %llx lr %llx\n", name, (unsigned long long)x0,
           (unsigned long long)ctx->x[1], (unsigned long long)ctx->x[2], (unsigned long long)ctx->x[3],
           (unsigned long long)ctx->x[30]);
}

inline void trace_call(GuestContext* ctx, const char* name, uint64_t x0) {
    // A single relaxed load; the first call sees -1, which is not 0, so it goes through and reads
    // the variable.
    if (g_rec.trace_calls.load(std::memory_order_relaxed) != 0) trace_call_counted(ctx, name, x0);
}

// nvn_draw_trace: the guest frame chain of draws of one index count.
[[gnu::noinline]] void draw_trace_chain(GuestContext* ctx, uint64_t count) {
    // Read lazily like trace_calls; an unset variable or a negative value stores -1, which turns
    // this trace off.
    int64_t wanted = g_rec.draw_count_wanted.load(std::memory_order_relaxed);
    if (wanted == kUnread) {
        const char* v = env_get("QUINTREL_TRACE_COUNT");
        int64_t n = v ? (int64_t)strtoll(v, nullptr, 10) : -1;
        g_rec.draw_count_wanted.compare_exchange_strong(wanted, n < 0 ? -1 : n);
        wanted = g_rec.draw_count_wanted.load(std::memory_order_relaxed);
    }
    // Only the low 32 bits are compared, so a wanted count of 36 matches a draw whose x3 is
    // 0x100000024.
    if (wanted < 0 || (uint32_t)wanted != (uint32_t)count) return;
    if (g_rec.draw_traces.fetch_add(1) >= kDrawTraces) return;
    char line[512];
    int n = snprintf(line, sizeof line, "[trace] draw count %llu lr %llx chain:", (unsigned long long)count,
                     (unsigned long long)ctx->x[30]);
    // Walks the frame records from x29: word 0 is the caller's frame, word 1 the return address
    // printed.
    uint64_t frame = ctx->x[29];
    for (int i = 0; i < 14; i++) {
        // Stops at a misaligned frame or one whose 16 bytes lie outside guest memory, before it is
        // read.
        if ((frame & 7) != 0 || !plat_guest_range_contains(frame, 16)) break;
        const uint64_t* f = (const uint64_t*)(uintptr_t)frame;
        n += snprintf(line + n, sizeof line - n, " %llx", (unsigned long long)f[1]);
        // Stops when the next frame is not above this one, so a looping chain ends; 14 frames at
        // most keep the line within 512 bytes.
        if (f[0] <= frame) break;
        frame = f[0];
    }
    rt_log("%s\n", line);
}

inline void draw_trace(GuestContext* ctx, uint64_t count) {
    // kUnread is not -1, so the first draw reaches draw_trace_chain and reads the variable.
    if (g_rec.draw_count_wanted.load(std::memory_order_relaxed) != -1) draw_trace_chain(ctx, count);
}

// ---- life, memory and recording ----

void cb_initialize(GuestContext* ctx) {
    // calloc zeroes every field, so the new record starts with empty lists, sizes, marks and
    // callbacks; running out of host memory is fatal.
    HostCommandBuffer* cb = (HostCommandBuffer*)calloc(1, sizeof(HostCommandBuffer));
    if (!cb) {
        rt_log("FATAL: nvn: out of host memory recording a command list\n");
        rt_fatal();
    }
    cb->guest_object = ctx->x[0];
    // When the record cannot be attached to the guest object it is freed and x0 returns 0; success
    // returns 1.
    if (!nvn_record_attach(__func__, ctx->x[0], cb)) {
        free(cb);
        ctx->x[0] = 0;
        return;
    }
    ctx->x[0] = 1;
}

void cb_finalize(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // Detached before release and free, so a lookup of the object finds no record that is about to
    // be freed.
    nvn_record_detach(__func__, ctx->x[0], cb);
    nvn_cmd_release(cb);
    free(cb);
}

void cb_add_command_memory(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // The base is the pool's address plus the offset in x2, and the size comes from x3 as given.
    cb->command_base = nvn_pool_address(__func__, ctx->x[1], ctx->x[2], nullptr);
    cb->command_size = ctx->x[3];
    // The amount consumed so far is kept as the mark, so command memory use is counted from the
    // newest memory added.
    cb->command_mark = nvn_cmd_consumed(cb);
    // The static is initialised on the first call, so the variable is read only once per process.
    static const bool log = env_get("QUINTREL_LOG_CMDMEM") != nullptr;
    if (log)
        rt_log("[cmdmem] add cb %llx memory %llx size %llx\n", (unsigned long long)ctx->x[0],
               (unsigned long long)cb->command_base, (unsigned long long)cb->command_size);
}

void cb_add_control_memory(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // Only the size in x2 is stored; the current records value is kept as control_mark in the same
    // way as the command mark.
    cb->control_size = ctx->x[2];
    cb->control_mark = cb->records;
}

enum MemoryQuery { COMMAND_SIZE, COMMAND_USED, COMMAND_FREE, CONTROL_SIZE, CONTROL_USED, CONTROL_FREE };
template <MemoryQuery q>
void cb_memory_query(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    uint64_t v = 0;
    if (cb) {
        switch (q) {
        case COMMAND_SIZE: v = cb->command_size; break;
        case COMMAND_USED: v = nvn_cmd_command_used(cb); break;
        case COMMAND_FREE: v = cb->command_size - nvn_cmd_command_used(cb); break;
        case CONTROL_SIZE: v = cb->control_size; break;
        case CONTROL_USED: v = nvn_cmd_control_used(cb); break;
        case CONTROL_FREE: v = cb->control_size - nvn_cmd_control_used(cb); break;
        }
    }
    ctx->x[0] = v;
}

template <uint64_t HostCommandBuffer::*field>
void cb_set_field(GuestContext* ctx) {
    if (HostCommandBuffer* cb = cb_of(__func__, ctx)) cb->*field = ctx->x[1];
}
template <uint64_t HostCommandBuffer::*field>
void cb_get_field(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    ctx->x[0] = cb ? cb->*field : 0;
}

void cb_begin(GuestContext* ctx) {
    // Traced before the object is resolved, so calls on unresolved objects are logged too.
    trace_call(ctx, "BeginRecording", ctx->x[0]);
    if (HostCommandBuffer* cb = cb_of(__func__, ctx)) nvn_cmd_begin(cb);
}

void cb_end(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    // x0 gets the handle nvn_cmd_seal returns, or 0 for an unresolved object, and the trace logs
    // that handle.
    uint64_t handle = cb ? nvn_cmd_seal(cb) : 0;
    ctx->x[0] = handle;
    trace_call(ctx, "EndRecording(ret x0)", handle);
}

void cb_is_recording(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    ctx->x[0] = cb ? cb->recording : 0;
}

void record_strides(GuestContext* ctx) {
    if (HostCommandBuffer* cb = cb_of(__func__, ctx)) {
        // Every setter call records both current strides, so each record carries the whole stride
        // state.
        HostCommandRecord* r = record(ctx, cb, NVN_OP_COPY_STRIDES);
        r->x[0] = g_rec.copy_row_stride.load();
        r->x[1] = g_rec.copy_image_stride.load();
    }
}
void cb_set_row_stride(GuestContext* ctx) {
    // The stride is global: it is stored even when x0 resolves to no command buffer, and the
    // getters read it back without an object.
    g_rec.copy_row_stride.store(ctx->x[1]);
    record_strides(ctx);
}
void cb_set_image_stride(GuestContext* ctx) {
    g_rec.copy_image_stride.store(ctx->x[1]);
    record_strides(ctx);
}
void cb_get_row_stride(GuestContext* ctx) { ctx->x[0] = g_rec.copy_row_stride.load(); }
void cb_get_image_stride(GuestContext* ctx) { ctx->x[0] = g_rec.copy_image_stride.load(); }

// Appends the records of sealed lists; handles that are not live sealed lists
// are logged and skipped, and every read stays within its list.
void cb_copy_commands(GuestContext* ctx) {
    trace_call(ctx, "CopyCommands", ctx->x[0]);
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    int32_t count = clamp_count(ctx->x[1]);
    // The extra 8 bytes keep the request above zero when the count is 0, so a null from malloc
    // always means failure.
    uint64_t* handles = (uint64_t*)malloc((size_t)count * 8 + 8);
    if (!handles) return;
    // A refused or null array snaps to zeros, and zero handles are skipped below.
    snap(handles, __func__, ctx->x[2], (uint64_t)count * 8);
    // Held until nvn_list_release after the loop; every path inside the loop continues or breaks,
    // none returns, so the pair always matches.
    nvn_list_hold();
    for (int32_t i = 0; i < count; i++) {
        uint64_t handle = handles[i];
        if (!handle) continue;
        uint64_t size = 0;
        const uint8_t* list = nvn_list_find(handle, &size);
        if (!list) {
            rt_log("[nvn] CopyCommands: %llx is not a command handle, skipped\n", (unsigned long long)handle);
            continue;
        }
        uint64_t at = 0;
        for (uint64_t step = 0; step < kCopySteps; step++) {
            // Null once the offset leaves the list's size, which ends the walk.
            const HostCommandRecord* r = nvn_list_record(list, size, at);
            // An END or an opcode past NVN_OP_LAST ends this handle; the next handle is still
            // copied.
            if (!r || r->opcode == NVN_OP_END || r->opcode > NVN_OP_LAST) break;
            if (r->opcode == NVN_OP_CONTINUE) {
                // A CONTINUE names the next list in its first slot; reading restarts at its offset
                // 0, and a handle that is not found ends this handle.
                list = nvn_list_find(r->x[0], &size);
                at = 0;
                if (!list) break;
                continue;
            }
            // The payload asked for is the source size minus the header, so the memcpy of the
            // whole record fits and also copies the source header, slots included.
            HostCommandRecord* copy = nvn_cmd_append(cb, r->opcode, r->size - NVN_RECORD_HEADER);
            memcpy(copy, r, r->size);
            at += r->size;
        }
    }
    nvn_list_release();
    free(handles);
}

void cb_discard_color(GuestContext* ctx) {
    trace_call(ctx, "DiscardColor", ctx->x[0]);
    // Without QUINTREL_KEEP_DISCARD each discard becomes a clear of that target to zero; the
    // variable is read once.
    static const bool keep = env_get("QUINTREL_KEEP_DISCARD") != nullptr;
    if (g_rec.discard_logs.fetch_add(1) < kDiscardLogs)
        rt_log("[nvn] DiscardColor index %llu%s\n", (unsigned long long)ctx->x[1], keep ? " (kept)" : " -> clear");
    if (keep) return;
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // The index in x1 lands in x[0] as record copies it, the shape a ClearColor record has.
    HostCommandRecord* r = record(ctx, cb, NVN_OP_CLEAR_COLOR, 16);
    // x[2] is the slot ClearColor fills from x3, and x[5] = 0 is the kind
    // nvnCommandBufferClearColor records.
    r->x[2] = 15;
    r->x[5] = 0;
    // The 16 payload bytes are the clear colour, all zero.
    memset(payload_of(r), 0, 16);
}

// ---- the recording entries ----

// Slots as passed, no payload.
template <uint32_t op>
void rec_plain(GuestContext* ctx) {
    // Every register from x1 on goes to the slots unchanged; the renderer reads them by opcode.
    record_with(__func__, ctx, op, 0, [](HostCommandRecord*) {});
}

// Slots as passed; x<slot> := value.
template <uint32_t op, int slot, uint64_t value>
void rec_set(GuestContext* ctx) {
    // The slot is filled from the template value, not copied: SetStencilMask records x[6] = 1,
    // SetStencilRef 0, SetStencilValueMask 2, all under one opcode.
    record_with<slot, 1>(__func__, ctx, op, 0, [](HostCommandRecord* r) { r->x[slot - 1] = value; });
}

// A state block copied from x1.
template <uint32_t op, uint32_t bytes>
void rec_state(GuestContext* ctx) {
    // The size is fixed per state type, such as 24 bytes for multisample state; an unreadable
    // pointer gives zeros.
    record_with(__func__, ctx, op, bytes,
                [ctx](HostCommandRecord* r) { snap(payload_of(r), "rec_state", ctx->x[1], bytes); });
}

// x1 := the host record (of the kind) of the guest object in x1.
template <uint32_t op, NvnRecordKind kind>
void rec_host_record(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // x1 becomes the host record's pointer in slot 0, or 0 when the object has no record of that
    // kind.
    uint64_t host = (uint64_t)(uintptr_t)nvn_record_load(__func__, kind, ctx->x[1]);
    record(ctx, cb, op)->x[0] = host;
}

// count in x<count_slot>, guest array in the next register, elements of elem bytes.
template <uint32_t op, int count_slot, uint32_t elem>
void rec_array(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // BindVertexBuffers uses count_slot 2: the count is in x2 and the array in x3, so a count of 3
    // snaps 48 bytes.
    int32_t count = clamp_count(ctx->x[count_slot]);
    uint64_t array = ctx->x[count_slot + 1];
    uint64_t bytes = (uint64_t)count * elem;
    HostCommandRecord* r = record(ctx, cb, op, bytes);
    // The clamped count replaces the raw register in the record, so the renderer never reads past
    // the payload.
    r->x[count_slot - 1] = (uint64_t)count;
    snap(payload_of(r), __func__, array, bytes);
}

// The single-element forms of the ranged binds: x<count_slot> := 1 and one
// element made from registers.
template <uint32_t op, int count_slot>
void rec_one_range(GuestContext* ctx) {  // {address, size} from x<count_slot>, x<count_slot + 1>
    // The count slot is skipped and set to 1, and the payload is one {address, size} element from
    // the two registers, the same shape rec_array records for a single-element array.
    record_with<count_slot, 1>(__func__, ctx, op, sizeof(NvnBufferRange), [ctx](HostCommandRecord* r) {
        NvnBufferRange range = {ctx->x[count_slot], ctx->x[count_slot + 1]};
        r->x[count_slot - 1] = 1;
        memcpy(payload_of(r), &range, sizeof range);
    });
}
template <uint32_t op>
void rec_one_handle(GuestContext* ctx) {  // (stage, index, handle)
    // Handle in x3 becomes the one 8-byte element and slot 3 its count of 1, matching
    // rec_array<op, 3, 8>.
    record_with<3, 1>(__func__, ctx, op, 8, [ctx](HostCommandRecord* r) {
        r->x[2] = 1;
        memcpy(payload_of(r), &ctx->x[3], 8);
    });
}

void rec_call_commands(GuestContext* ctx) {
    trace_call(ctx, "CallCommands", ctx->x[0]);
    // Count in x1, handles in x2, 8 bytes each; CopyCommands, by contrast, copies the records
    // themselves.
    rec_array<NVN_OP_CALL, 1, 8>(ctx);
}

void rec_render_targets(GuestContext* ctx) {
    trace_call(ctx, "SetRenderTargets", ctx->x[0]);
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    int32_t count = clamp_count(ctx->x[1]);
    // Capped to NVN_COLOR_TARGETS so the two stack arrays are large enough for the snaps.
    if (count > NVN_COLOR_TARGETS) count = NVN_COLOR_TARGETS;
    uint64_t colors[NVN_COLOR_TARGETS], views[NVN_COLOR_TARGETS];
    snap(colors, __func__, ctx->x[2], (uint64_t)count * 8);
    snap(views, __func__, ctx->x[3], (uint64_t)count * 8);
    HostCommandRecord* r = record(ctx, cb, NVN_OP_RENDER_TARGETS, sizeof(NvnRenderTargetBlock));
    r->x[0] = (uint64_t)count;
    NvnRenderTargetBlock* b = (NvnRenderTargetBlock*)payload_of(r);
    // Zeroed first, so targets past the count and views not read stay null or 0.
    memset(b, 0, sizeof *b);
    for (int32_t i = 0; i < count; i++) {
        b->color[i] = nvn_record<HostTexture>(__func__, colors[i]);
        // The view is read only when the guest block is accepted; otherwise color_has_view stays
        // 0.
        if (views[i] && nvn_guest_block(__func__, views[i], sizeof(NvnTextureView))) {
            snap(&b->color_view[i], __func__, views[i], sizeof(NvnTextureView));
            b->color_has_view[i] = 1;
        }
    }
    // Depth texture in x4 and its view in x5, handled like the colour entries.
    b->depth = nvn_record<HostTexture>(__func__, ctx->x[4]);
    if (ctx->x[5] && nvn_guest_block(__func__, ctx->x[5], sizeof(NvnTextureView))) {
        snap(&b->depth_view, __func__, ctx->x[5], sizeof(NvnTextureView));
        b->depth_has_view = 1;
    }
}

void rec_viewport(GuestContext* ctx) {
    record_with<1, 2>(__func__, ctx, NVN_OP_VIEWPORTS, 16, [ctx](HostCommandRecord* r) {
        float v[4];
        // Each register's low 32 bits, signed, converted to float: x1 = 0xFFFFFFF6 gives -10.0.
        for (int i = 0; i < 4; i++) v[i] = (float)(int32_t)ctx->x[i + 1];
        // First index 0 and count 1, the slots the plural form gives, over a payload of one
        // 16-byte element.
        r->x[0] = 0, r->x[1] = 1;
        memcpy(payload_of(r), v, sizeof v);
    });
}

void rec_scissor(GuestContext* ctx) {
    record_with<1, 2>(__func__, ctx, NVN_OP_SCISSORS, 16, [ctx](HostCommandRecord* r) {
        int32_t s[4];
        // Kept as integers, unlike the viewport, in the same one-element shape.
        for (int i = 0; i < 4; i++) s[i] = (int32_t)ctx->x[i + 1];
        r->x[0] = 0, r->x[1] = 1;
        memcpy(payload_of(r), s, sizeof s);
    });
}

void rec_depth_range(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    HostCommandRecord* r = record(ctx, cb, NVN_OP_DEPTH_RANGES, 8);
    r->x[0] = 0, r->x[1] = 1;
    // record already copied s0 and s1 into r->s, so those 8 bytes become the one depth range.
    memcpy(payload_of(r), r->s, 8);
}

void rec_render_enable(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    HostCommandRecord* r = record(ctx, cb, NVN_OP_RENDER_ENABLE);
    // Any nonzero low 32 bits of x1 record as 1; slots 1 and 2 are zeroed, and x[2] = 0 marks the
    // plain form.
    r->x[0] = (uint32_t)ctx->x[1] != 0;
    r->x[1] = 0, r->x[2] = 0;
}
void rec_render_enable_conditional(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    HostCommandRecord* r = record(ctx, cb, NVN_OP_RENDER_ENABLE);
    // The low 32 bits of x1 are kept as they are, x[1] keeps x2 as copied, and x[2] = 1 marks the
    // conditional form.
    r->x[0] = (uint32_t)ctx->x[1];
    r->x[2] = 1;
}

template <uint64_t kind>
void rec_clear_color(GuestContext* ctx) {
    if (kind == 0) trace_call(ctx, "ClearColor", ctx->x[0]);
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    HostCommandRecord* r = record(ctx, cb, NVN_OP_CLEAR_COLOR, 16);
    // Kind 0, 1 or 2 picks ClearColor, ClearColori or ClearColorui; the 16 colour bytes come from
    // x2.
    r->x[5] = kind;
    snap(payload_of(r), __func__, ctx->x[2], 16);
}

void texture_ref(HostTextureRef* ref, const char* entry, uint64_t texture, uint64_t view, uint64_t region) {
    // Zeroed first, so a missing view leaves has_view 0 and a zero region stays all zeros.
    memset(ref, 0, sizeof *ref);
    ref->texture = nvn_record<HostTexture>(entry, texture);
    if (view && nvn_guest_block(entry, view, sizeof ref->view)) {
        snap(&ref->view, entry, view, sizeof ref->view);
        ref->has_view = 1;
    }
    if (region) snap(&ref->region, entry, region, sizeof ref->region);
}

// nvn_cmd_clear_texture: the three clear-texture entries.
template <uint64_t kind>
void rec_clear_texture(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // The payload is a texture reference followed by 16 bytes from x4; x[6] takes the kind after
    // x7 was copied there.
    HostCommandRecord* r = record(ctx, cb, NVN_OP_CLEAR_TEXTURE, sizeof(HostTextureRef) + 16);
    r->x[6] = kind;
    texture_ref((HostTextureRef*)payload_of(r), __func__, ctx->x[1], ctx->x[2], ctx->x[3]);
    snap(payload_of(r) + sizeof(HostTextureRef), __func__, ctx->x[4], 16);
}

// Texture operands: (texture, view, region) register triples, 0 for none.
template <uint32_t op, int t0, int v0, int r0, int t1 = 0, int v1 = 0, int r1 = 0>
void rec_textures(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // Register number 0 means no operand, since x0 always holds the command buffer.
    auto reg = [ctx](int n) { return n ? ctx->x[n] : 0; };
    // Example: Downsample <1,0,0,2,0,0> gives two references, textures from x1 and x2, with no
    // views or regions.
    int refs = t1 ? 2 : 1;
    HostCommandRecord* r = record(ctx, cb, op, refs * sizeof(HostTextureRef));
    HostTextureRef* ref = (HostTextureRef*)payload_of(r);
    texture_ref(&ref[0], __func__, reg(t0), reg(v0), reg(r0));
    if (t1) texture_ref(&ref[1], __func__, reg(t1), reg(v1), reg(r1));
}

template <uint64_t x4, uint64_t x5>
void rec_draw_arrays(GuestContext* ctx) {
    // DrawArrays writes in slots 4 and 5 the values DrawArraysInstanced passes itself, so both
    // forms give one record shape.
    record_with<4, 2>(__func__, ctx, NVN_OP_DRAW_ARRAYS, 0, [](HostCommandRecord* r) { r->x[3] = x4, r->x[4] = x5; });
}

enum ElementsForm { PLAIN, BASE_VERTEX, INSTANCED };
// The slots the form writes: x5..x7, x6..x7 or none.
template <ElementsForm form>
void fill_draw_elements(HostCommandRecord* r) {
    // PLAIN writes x5 = 0, x6 = 0, x7 = 1; BASE_VERTEX writes only x6 and x7; INSTANCED keeps
    // every register.
    if (form == PLAIN) r->x[4] = 0;
    if (form != INSTANCED) r->x[5] = 0, r->x[6] = 1;
}
template <ElementsForm form>
constexpr int kElementsFirst = form == PLAIN ? 5 : form == BASE_VERTEX ? 6 : 8;
// Until both trace switches are off: the traces, then the record. A switch
// once off stays off (the call countdown ends at 0), so the draws after that
// test one flag.
template <ElementsForm form>
[[gnu::noinline]] void rec_draw_elements_traced(GuestContext* ctx) {
    if (form == PLAIN) trace_call(ctx, "DrawElements", ctx->x[0]);
    // x3 is the index count that QUINTREL_TRACE_COUNT is compared against.
    draw_trace(ctx, ctx->x[3]);
    // Once both switches read off, the flag is set and later draws take the inline path.
    if (g_rec.trace_calls.load(std::memory_order_relaxed) == 0 &&
        g_rec.draw_count_wanted.load(std::memory_order_relaxed) == -1)
        g_rec.traces_off.store(true, std::memory_order_relaxed);
    // Always the slow path here, which copies every register and lets the fill overwrite its
    // slots.
    record_slow("rec_draw_elements", ctx, NVN_OP_DRAW_ELEMENTS, 0, fill_draw_elements<form>);
}
template <ElementsForm form>
void rec_draw_elements(GuestContext* ctx) {
    // Until both switches have been read and found off, every draw goes through the traced path.
    if (!g_rec.traces_off.load(std::memory_order_relaxed)) [[unlikely]]
        return rec_draw_elements_traced<form>(ctx);
    record_with<kElementsFirst<form>, 8 - kElementsFirst<form>>(__func__, ctx, NVN_OP_DRAW_ELEMENTS, 0,
                                                               fill_draw_elements<form>);
}

void rec_update_uniform_buffer(GuestContext* ctx) {
    HostCommandBuffer* cb = cb_of(__func__, ctx);
    if (!cb) return;
    // Low 32 bits of x4, capped at 65536: 0x20000 records 65536.
    uint32_t size = (uint32_t)ctx->x[4];
    if (size > NVN_UNIFORM_UPDATE_MAX) size = NVN_UNIFORM_UPDATE_MAX;
    uint64_t data = ctx->x[5];
    // A null data pointer gives no payload, but slot 3 still keeps the size.
    uint32_t bytes = data ? size : 0;
    HostCommandRecord* r = record(ctx, cb, NVN_OP_UPDATE_UNIFORM_BUFFER, bytes);
    r->x[3] = size;
    snap(payload_of(r), __func__, data, bytes);
}

// Bound to entries that record nothing, so the renderer never sees those calls.
void cb_nothing(GuestContext*) {}

}  // namespace

void nvn_copy_strides_reset() {
    // Run at reset, so a new boot starts with both copy strides at 0.
    g_rec.copy_row_stride.store(0);
    g_rec.copy_image_stride.store(0);
}
RESET_HOOK(nvn_copy_strides_reset, 12);

HLE_BINDING("nvnCommandBufferInitialize", cb_initialize);
HLE_BINDING("nvnCommandBufferFinalize", cb_finalize);
HLE_BINDING("nvnCommandBufferAddCommandMemory", cb_add_command_memory);
HLE_BINDING("nvnCommandBufferAddControlMemory", cb_add_control_memory);
HLE_BINDING("nvnCommandBufferGetCommandMemorySize", cb_memory_query<COMMAND_SIZE>);
HLE_BINDING("nvnCommandBufferGetCommandMemoryUsed", cb_memory_query<COMMAND_USED>);
HLE_BINDING("nvnCommandBufferGetCommandMemoryFree", cb_memory_query<COMMAND_FREE>);
HLE_BINDING("nvnCommandBufferGetControlMemorySize", cb_memory_query<CONTROL_SIZE>);
HLE_BINDING("nvnCommandBufferGetControlMemoryUsed", cb_memory_query<CONTROL_USED>);
HLE_BINDING("nvnCommandBufferGetControlMemoryFree", cb_memory_query<CONTROL_FREE>);
HLE_BINDING("nvnCommandBufferSetMemoryCallback", cb_set_field<&HostCommandBuffer::memory_callback>);
HLE_BINDING("nvnCommandBufferGetMemoryCallback", cb_get_field<&HostCommandBuffer::memory_callback>);
HLE_BINDING("nvnCommandBufferSetMemoryCallbackData", cb_set_field<&HostCommandBuffer::memory_callback_data>);
HLE_BINDING("nvnCommandBufferGetMemoryCallbackData", cb_get_field<&HostCommandBuffer::memory_callback_data>);
HLE_BINDING("nvnCommandBufferBeginRecording", cb_begin);
HLE_BINDING("nvnCommandBufferEndRecording", cb_end);
HLE_BINDING("nvnCommandBufferIsRecording", cb_is_recording);
HLE_BINDING("nvnCommandBufferSetCopyRowStride", cb_set_row_stride);
HLE_BINDING("nvnCommandBufferSetCopyImageStride", cb_set_image_stride);
HLE_BINDING("nvnCommandBufferGetCopyRowStride", cb_get_row_stride);
HLE_BINDING("nvnCommandBufferGetCopyImageStride", cb_get_image_stride);
HLE_BINDING("nvnCommandBufferCopyCommands", cb_copy_commands);
HLE_BINDING("nvnCommandBufferDiscardColor", cb_discard_color);

// Each binding ties an API name to its recorder; template instances stand in parentheses so their
// commas do not split the macro arguments.
HLE_BINDING("nvnCommandBufferCallCommands", rec_call_commands);
HLE_BINDING("nvnCommandBufferBindProgram", (rec_host_record<NVN_OP_BIND_PROGRAM, NVN_RECORD_PROGRAM>));
HLE_BINDING("nvnCommandBufferBindBlendState", (rec_state<NVN_OP_BLEND_STATE, 8>));
HLE_BINDING("nvnCommandBufferBindChannelMaskState", (rec_state<NVN_OP_CHANNEL_MASK_STATE, 4>));
HLE_BINDING("nvnCommandBufferBindColorState", (rec_state<NVN_OP_COLOR_STATE, 4>));
HLE_BINDING("nvnCommandBufferBindDepthStencilState", (rec_state<NVN_OP_DEPTH_STENCIL_STATE, 8>));
HLE_BINDING("nvnCommandBufferBindMultisampleState", (rec_state<NVN_OP_MULTISAMPLE_STATE, 24>));
HLE_BINDING("nvnCommandBufferBindPolygonState", (rec_state<NVN_OP_POLYGON_STATE, 4>));
HLE_BINDING("nvnCommandBufferBindVertexAttribState", (rec_array<NVN_OP_VERTEX_ATTRIB_STATES, 1, 4>));
HLE_BINDING("nvnCommandBufferBindVertexStreamState", (rec_array<NVN_OP_VERTEX_STREAM_STATES, 1, 8>));
HLE_BINDING("nvnCommandBufferBindVertexBuffers", (rec_array<NVN_OP_VERTEX_BUFFERS, 2, 16>));
HLE_BINDING("nvnCommandBufferBindVertexBuffer", (rec_one_range<NVN_OP_VERTEX_BUFFERS, 2>));
HLE_BINDING("nvnCommandBufferBindUniformBuffers", (rec_array<NVN_OP_UNIFORM_BUFFERS, 3, 16>));
HLE_BINDING("nvnCommandBufferBindUniformBuffer", (rec_one_range<NVN_OP_UNIFORM_BUFFERS, 3>));
HLE_BINDING("nvnCommandBufferBindStorageBuffers", (rec_array<NVN_OP_STORAGE_BUFFERS, 3, 16>));
HLE_BINDING("nvnCommandBufferBindStorageBuffer", (rec_one_range<NVN_OP_STORAGE_BUFFERS, 3>));
HLE_BINDING("nvnCommandBufferBindTextures", (rec_array<NVN_OP_TEXTURES, 3, 8>));
// The separate forms record the same opcode and shape as the combined ones.
HLE_BINDING("nvnCommandBufferBindSeparateTextures", (rec_array<NVN_OP_TEXTURES, 3, 8>));
HLE_BINDING("nvnCommandBufferBindTexture", rec_one_handle<NVN_OP_TEXTURES>);
HLE_BINDING("nvnCommandBufferBindSeparateTexture", rec_one_handle<NVN_OP_TEXTURES>);
HLE_BINDING("nvnCommandBufferBindImages", (rec_array<NVN_OP_IMAGES, 3, 8>));
HLE_BINDING("nvnCommandBufferBindImage", rec_one_handle<NVN_OP_IMAGES>);
HLE_BINDING("nvnCommandBufferSetTexturePool", (rec_host_record<NVN_OP_TEXTURE_POOL, NVN_RECORD_TEXTURE_POOL>));
HLE_BINDING("nvnCommandBufferSetSamplerPool", (rec_host_record<NVN_OP_SAMPLER_POOL, NVN_RECORD_SAMPLER_POOL>));
HLE_BINDING("nvnCommandBufferSetRenderTargets", rec_render_targets);
HLE_BINDING("nvnCommandBufferSetViewports", (rec_array<NVN_OP_VIEWPORTS, 2, 16>));
HLE_BINDING("nvnCommandBufferSetViewport", rec_viewport);
HLE_BINDING("nvnCommandBufferSetScissors", (rec_array<NVN_OP_SCISSORS, 2, 16>));
HLE_BINDING("nvnCommandBufferSetScissor", rec_scissor);
HLE_BINDING("nvnCommandBufferSetDepthRanges", (rec_array<NVN_OP_DEPTH_RANGES, 2, 8>));
HLE_BINDING("nvnCommandBufferSetDepthRange", rec_depth_range);
HLE_BINDING("nvnCommandBufferSetBlendColor", (rec_state<NVN_OP_BLEND_COLOR, 16>));
HLE_BINDING("nvnCommandBufferSetStencilRef", (rec_set<NVN_OP_STENCIL_VALUE, 7, 0>));
HLE_BINDING("nvnCommandBufferSetStencilMask", (rec_set<NVN_OP_STENCIL_VALUE, 7, 1>));
HLE_BINDING("nvnCommandBufferSetStencilValueMask", (rec_set<NVN_OP_STENCIL_VALUE, 7, 2>));
HLE_BINDING("nvnCommandBufferSetPrimitiveRestart", rec_plain<NVN_OP_PRIMITIVE_RESTART>);
HLE_BINDING("nvnCommandBufferSetAlphaRef", rec_plain<NVN_OP_ALPHA_REF>);
HLE_BINDING("nvnCommandBufferSetDepthBounds", rec_plain<NVN_OP_DEPTH_BOUNDS>);
HLE_BINDING("nvnCommandBufferSetPolygonOffsetClamp", rec_plain<NVN_OP_POLYGON_OFFSET>);
HLE_BINDING("nvnCommandBufferSetLineWidth", rec_plain<NVN_OP_LINE_WIDTH>);
HLE_BINDING("nvnCommandBufferSetPointSize", rec_plain<NVN_OP_POINT_SIZE>);
HLE_BINDING("nvnCommandBufferSetSampleMask", rec_plain<NVN_OP_SAMPLE_MASK>);
HLE_BINDING("nvnCommandBufferSetRenderEnable", rec_render_enable);
HLE_BINDING("nvnCommandBufferSetRenderEnableConditional", rec_render_enable_conditional);
HLE_BINDING("nvnCommandBufferClearColor", rec_clear_color<0>);
HLE_BINDING("nvnCommandBufferClearColori", rec_clear_color<1>);
HLE_BINDING("nvnCommandBufferClearColorui", rec_clear_color<2>);
HLE_BINDING("nvnCommandBufferClearDepthStencil", rec_plain<NVN_OP_CLEAR_DEPTH_STENCIL>);
HLE_BINDING("nvnCommandBufferClearTexture", rec_clear_texture<0>);
HLE_BINDING("nvnCommandBufferClearTexturei", rec_clear_texture<1>);
HLE_BINDING("nvnCommandBufferClearTextureui", rec_clear_texture<2>);
HLE_BINDING("nvnCommandBufferClearBuffer", rec_plain<NVN_OP_CLEAR_BUFFER>);
HLE_BINDING("nvnCommandBufferDrawArrays", (rec_draw_arrays<0, 1>));
// The instanced form passes all its registers unchanged, while DrawArrays above fills the two
// extra slots.
HLE_BINDING("nvnCommandBufferDrawArraysInstanced", rec_plain<NVN_OP_DRAW_ARRAYS>);
HLE_BINDING("nvnCommandBufferDrawElements", rec_draw_elements<PLAIN>);
HLE_BINDING("nvnCommandBufferDrawElementsBaseVertex", rec_draw_elements<BASE_VERTEX>);
HLE_BINDING("nvnCommandBufferDrawElementsInstanced", rec_draw_elements<INSTANCED>);
HLE_BINDING("nvnCommandBufferDrawArraysIndirect", rec_plain<NVN_OP_DRAW_ARRAYS_INDIRECT>);
HLE_BINDING("nvnCommandBufferDrawElementsIndirect", rec_plain<NVN_OP_DRAW_ELEMENTS_INDIRECT>);
HLE_BINDING("nvnCommandBufferDispatchCompute", rec_plain<NVN_OP_DISPATCH>);
HLE_BINDING("nvnCommandBufferDispatchComputeIndirect", rec_plain<NVN_OP_DISPATCH_INDIRECT>);
HLE_BINDING("nvnCommandBufferCopyBufferToBuffer", rec_plain<NVN_OP_COPY_BUFFER>);
HLE_BINDING("nvnCommandBufferCopyBufferToTexture", (rec_textures<NVN_OP_COPY_BUFFER_TO_TEXTURE, 2, 3, 4>));
HLE_BINDING("nvnCommandBufferCopyTextureToBuffer", (rec_textures<NVN_OP_COPY_TEXTURE_TO_BUFFER, 1, 2, 3>));
HLE_BINDING("nvnCommandBufferCopyTextureToTexture", (rec_textures<NVN_OP_COPY_TEXTURE, 1, 2, 3, 4, 5, 6>));
HLE_BINDING("nvnCommandBufferDownsample", (rec_textures<NVN_OP_DOWNSAMPLE, 1, 0, 0, 2, 0, 0>));
HLE_BINDING("nvnCommandBufferDownsampleTextureView", (rec_textures<NVN_OP_DOWNSAMPLE, 1, 2, 0, 3, 4, 0>));
HLE_BINDING("nvnCommandBufferUpdateUniformBuffer", rec_update_uniform_buffer);
HLE_BINDING("nvnCommandBufferFenceSync", rec_plain<NVN_OP_FENCE_SYNC>);
HLE_BINDING("nvnCommandBufferWaitSync", rec_plain<NVN_OP_WAIT_SYNC>);
HLE_BINDING("nvnCommandBufferBarrier", rec_plain<NVN_OP_BARRIER>);
HLE_BINDING("nvnCommandBufferSignalEvent", rec_plain<NVN_OP_SIGNAL_EVENT>);
HLE_BINDING("nvnCommandBufferWaitEvent", rec_plain<NVN_OP_WAIT_EVENT>);
HLE_BINDING("nvnCommandBufferReportCounter", rec_plain<NVN_OP_REPORT_COUNTER>);
HLE_BINDING("nvnCommandBufferReportValue", rec_plain<NVN_OP_REPORT_VALUE>);
HLE_BINDING("nvnCommandBufferSetDepthClamp", rec_plain<NVN_OP_DEPTH_CLAMP>);

// Accepted and ignored: no record is added and x0 keeps whatever it held.
HLE_BINDING("nvnCommandBufferSetDebugLabel", cb_nothing);
HLE_BINDING("nvnCommandBufferSetCommandMemoryCallbackEnabled", cb_nothing);
HLE_BINDING("nvnCommandBufferBindSeparateSamplers", cb_nothing);
HLE_BINDING("nvnCommandBufferBindSeparateSampler", cb_nothing);
HLE_BINDING("nvnCommandBufferBindTransformFeedbackBuffers", cb_nothing);
HLE_BINDING("nvnCommandBufferBindTransformFeedbackBuffer", cb_nothing);
HLE_BINDING("nvnCommandBufferBindCoverageModulationTable", cb_nothing);
HLE_BINDING("nvnCommandBufferSetRasterizerDiscard", cb_nothing);
HLE_BINDING("nvnCommandBufferSetConservativeRasterEnable", cb_nothing);
HLE_BINDING("nvnCommandBufferSetConservativeRasterDilate", cb_nothing);
HLE_BINDING("nvnCommandBufferSetSubpixelPrecisionBias", cb_nothing);
HLE_BINDING("nvnCommandBufferSetViewportSwizzles", cb_nothing);
HLE_BINDING("nvnCommandBufferSetStencilCullCriteria", cb_nothing);
HLE_BINDING("nvnCommandBufferSetColorReductionEnable", cb_nothing);
HLE_BINDING("nvnCommandBufferSetColorReductionThresholds", cb_nothing);
HLE_BINDING("nvnCommandBufferSetTiledCacheAction", cb_nothing);
HLE_BINDING("nvnCommandBufferSetTiledCacheTileSize", cb_nothing);
HLE_BINDING("nvnCommandBufferSetShaderScratchMemory", cb_nothing);
HLE_BINDING("nvnCommandBufferSetPatchSize", cb_nothing);
HLE_BINDING("nvnCommandBufferSetInnerTessellationLevels", cb_nothing);
HLE_BINDING("nvnCommandBufferSetOuterTessellationLevels", cb_nothing);
HLE_BINDING("nvnCommandBufferSetProgramSubroutines", cb_nothing);
HLE_BINDING("nvnCommandBufferSaveZCullData", cb_nothing);
HLE_BINDING("nvnCommandBufferRestoreZCullData", cb_nothing);
HLE_BINDING("nvnCommandBufferDiscardDepthStencil", cb_nothing);
HLE_BINDING("nvnCommandBufferMultiDrawArraysIndirectCount", cb_nothing);
HLE_BINDING("nvnCommandBufferMultiDrawElementsIndirectCount", cb_nothing);
HLE_BINDING("nvnCommandBufferDrawTransformFeedback", cb_nothing);
HLE_BINDING("nvnCommandBufferDrawTexture", cb_nothing);
HLE_BINDING("nvnCommandBufferBeginTransformFeedback", cb_nothing);
HLE_BINDING("nvnCommandBufferEndTransformFeedback", cb_nothing);
HLE_BINDING("nvnCommandBufferPauseTransformFeedback", cb_nothing);
HLE_BINDING("nvnCommandBufferResumeTransformFeedback", cb_nothing);
HLE_BINDING("nvnCommandBufferTiledDownsample", cb_nothing);
HLE_BINDING("nvnCommandBufferTiledDownsampleTextureView", cb_nothing);
HLE_BINDING("nvnCommandBufferResolveDepthBuffer", cb_nothing);
HLE_BINDING("nvnCommandBufferResetCounter", cb_nothing);
HLE_BINDING("nvnCommandBufferInsertDebugMarker", cb_nothing);
HLE_BINDING("nvnCommandBufferInsertDebugMarkerDynamic", cb_nothing);
HLE_BINDING("nvnCommandBufferInsertDebugMarkerStatic", cb_nothing);
HLE_BINDING("nvnCommandBufferPushDebugGroup", cb_nothing);
HLE_BINDING("nvnCommandBufferPushDebugGroupDynamic", cb_nothing);
HLE_BINDING("nvnCommandBufferPushDebugGroupStatic", cb_nothing);
HLE_BINDING("nvnCommandBufferPopDebugGroup", cb_nothing);
HLE_BINDING("nvnCommandBufferPopDebugGroupId", cb_nothing);
