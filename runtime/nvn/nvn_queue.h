// Guest layouts of the queue builder and of events (the runtime's own layout
// in the game's storage for them).
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestQueueBuilder {
    uint64_t device;               // 0
    uint32_t flags;                // 8
    uint32_t command_memory_size;  // 12
    uint32_t compute_memory_size;  // 16
    uint32_t control_memory_size;  // 20
    uint64_t memory;               // 24 queue memory address
    uint64_t memory_size;          // 32
    uint32_t flush_threshold;      // 40
    uint32_t priority;             // 44
};
static_assert(sizeof(GuestQueueBuilder) == 48 && offsetof(GuestQueueBuilder, command_memory_size) == 12 &&
                  offsetof(GuestQueueBuilder, control_memory_size) == 20 && offsetof(GuestQueueBuilder, memory) == 24 &&
                  offsetof(GuestQueueBuilder, flush_threshold) == 40 && offsetof(GuestQueueBuilder, priority) == 44,
              "queue builder layout");

struct GuestEventBuilder {
    uint64_t pool;    // 0 guest memory-pool object
    uint64_t offset;  // 8
};
static_assert(sizeof(GuestEventBuilder) == 16, "event builder layout");

struct GuestEvent {
    uint64_t address;  // 0 of the event's 32-bit value: pool storage + offset
    uint64_t pool;     // 8
    uint64_t offset;   // 16
};
static_assert(sizeof(GuestEvent) == 24 && offsetof(GuestEvent, pool) == 8 && offsetof(GuestEvent, offset) == 16,
              "event layout");

// The recording lock: the renderer records into one slot per process, so a
// submission of command lists and a present (with the overlay drawn and its
// pictures uploaded into it) record one at a time. Taken by a thread that
// holds no emulated core (a submission gives its core away while it waits).
void nvn_recording_lock();
void nvn_recording_unlock();
