// Sync objects: the renderer submission a guest sync stands for.
#pragma once

#include <atomic>
#include <cstdint>

// Host record of a guest sync object (GuestNvnObject), allocated zeroed.
struct HostSync {
    std::atomic<uint32_t> set;     // 1 once fenced or marked by a window acquire
    std::atomic<uint64_t> serial;  // the renderer submission it stands for; 0 waits for nothing
};

// The sync's host record, allocated when the guest object has none yet; null
// when the object is outside guest memory.
HostSync* nvn_sync_record(const char* entry, uint64_t sync_object);

// The renderer executed a fence (op 49) of the sync: set, with the
// submission number it assigned.
void nvn_sync_signal(uint64_t sync_object, uint64_t serial);
