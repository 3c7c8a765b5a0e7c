// A command buffer's host list and the life of sealed lists.
//
// Appending needs no lock (one guest thread records a command buffer at a
// time). Sealing hands the recording's buffer over as the list (a list under
// 64 KiB is copied into a block of its own instead), whose address is the
// command handle, and files it under the guest command-memory range the
// recording covered; a later recording over the same range retires it.
// Retired lists wait in a free ring for 20,001 seals, and while the waiting
// ones hold more than 64 MiB the oldest go first; nothing retired is freed
// while an execution holds the lists. Lists recorded without command memory
// sit in a ring of 64 per command buffer instead. Freed list buffers go to a
// pool (at most 64 MiB) that the next recordings take their buffers from.
//
// Handles come back from the game: every reader finds a handle through
// nvn_list_find, which knows only lists that are sealed and not yet freed.
#pragma once

#include <cstdint>
#include <cstring>

#include "nvn/host_commands.h"

constexpr int NVN_ENDED_RING = 64;

// Host record of a guest command buffer (GuestNvnObject).
struct HostCommandBuffer {
    uint8_t* list;           // host list buffer, null until the first record
    uint8_t* end;            // where the next record goes: list + bytes of records
    uint8_t* limit;          // list + bytes allocated
    uint64_t guest_start;    // simulated guest address where the recording began
    uint64_t command_base;   // guest address of the command memory
    uint64_t command_size;
    uint64_t control_size;
    uint64_t passed;         // records of opcode 0, 2 or 51 (they take no command memory)
    uint64_t command_mark;   // nvn_cmd_consumed when command memory was last added
    uint64_t records;        // every appended record
    uint64_t control_mark;   // records when control memory was last added
    uint8_t* ended[NVN_ENDED_RING];  // lists sealed without command memory
    uint64_t ended_counter;
    uint64_t memory_callback;       // stored, never called
    uint64_t memory_callback_data;
    uint8_t recording;
    uint64_t guest_object;   // the guest command buffer
};

inline uint64_t nvn_cmd_used(const HostCommandBuffer* cb) { return (uint64_t)(cb->end - cb->list); }
inline uint64_t nvn_cmd_capacity(const HostCommandBuffer* cb) { return (uint64_t)(cb->limit - cb->list); }

// Makes room in the list for size more bytes: the list grows by doubling from
// 64 KiB; running out of host memory is fatal.
void nvn_cmd_reserve(HostCommandBuffer* cb, uint64_t size);

// Writes the header of a record of size bytes at the list's end, which has
// room for it, and counts it.
inline HostCommandRecord* nvn_cmd_place(HostCommandBuffer* cb, uint32_t opcode, uint64_t size) {
    HostCommandRecord* r = (HostCommandRecord*)cb->end;
    r->opcode = opcode;
    r->size = (uint32_t)size;
    cb->end += size;
    cb->records++;
    if (!nvn_op_consumes(opcode)) cb->passed++;
    return r;
}

// Records that take command memory (an append of the frequent kinds counts
// one number, not two).
inline uint64_t nvn_cmd_consumed(const HostCommandBuffer* cb) { return cb->records - cb->passed; }

// Appends a record of the opcode with room for payload bytes: opcode and size
// set; the caller writes every slot and the payload.
inline HostCommandRecord* nvn_cmd_append_unset(HostCommandBuffer* cb, uint32_t opcode, uint64_t payload) {
    const uint64_t size = nvn_record_size(payload);
    if ((uintptr_t)cb->end + size > (uintptr_t)cb->limit) nvn_cmd_reserve(cb, size);
    return nvn_cmd_place(cb, opcode, size);
}

// The same when the list has room already; null (nothing appended) when it
// has not, for a caller whose path without calls is the common one.
inline HostCommandRecord* nvn_cmd_append_in_room(HostCommandBuffer* cb, uint32_t opcode, uint64_t payload) {
    const uint64_t size = nvn_record_size(payload);
    if ((uintptr_t)cb->end + size > (uintptr_t)cb->limit) return nullptr;
    return nvn_cmd_place(cb, opcode, size);
}

// The same with the slots zero (the payload still not written).
inline HostCommandRecord* nvn_cmd_append(HostCommandBuffer* cb, uint32_t opcode, uint64_t payload) {
    HostCommandRecord* r = nvn_cmd_append_unset(cb, opcode, payload);
    memset(r->x, 0, sizeof r->x);
    memset(r->s, 0, sizeof r->s);
    return r;
}

// The simulated command memory the game has used since it last added some:
// 16 bytes per consuming record, at most size - 64.
uint64_t nvn_cmd_command_used(const HostCommandBuffer* cb);
uint64_t nvn_cmd_control_used(const HostCommandBuffer* cb);

// Opens a recording: drops what the list holds and writes the op 51 record.
void nvn_cmd_begin(HostCommandBuffer* cb);
// Seals the recording: appends op 0, hands the list over (or copies a small
// one) and files it; answers the list's address, the command handle. The
// command buffer goes on with a buffer of the same size.
uint64_t nvn_cmd_seal(HostCommandBuffer* cb);
// Gives the command buffer's recording buffer back (finalizing it).
void nvn_cmd_release(HostCommandBuffer* cb);

// An execution reads lists between these (they nest): a recording sealed
// meanwhile on another thread frees no retired list, and the last release
// frees what became due.
void nvn_list_hold();
void nvn_list_release();

// The sealed list of a handle and its length in bytes, or null (and *size 0)
// when the handle is not a live sealed list.
const uint8_t* nvn_list_find(uint64_t handle, uint64_t* size);

// The next record of a sealed list of size bytes at offset, or null when none
// fits: fewer than 80 bytes left, or a size below 80, unaligned or running
// past the end.
const HostCommandRecord* nvn_list_record(const uint8_t* list, uint64_t size, uint64_t offset);

// The copy strides back to 0 (the reset hook of every reboot).
void nvn_copy_strides_reset();

// The process-wide bookkeeping, for tests.
struct NvnListStats {
    uint64_t serial;      // seals so far
    uint64_t live;        // sealed lists not yet freed (also those waiting in the free ring)
    uint64_t retired;     // free ring write index
    uint64_t freed;       // free ring read index
    uint64_t waiting_bytes;  // blocks of the lists in the free ring
    uint64_t pool_bytes;     // freed buffers kept for reuse
    uint64_t reused;         // buffers taken from the pool so far
};
NvnListStats nvn_list_stats();
