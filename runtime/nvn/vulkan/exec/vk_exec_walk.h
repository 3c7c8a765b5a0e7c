// The walk over a command list: records in order, the list's end, links to
// other lists and nested calls, every other kind handed to a table. Pure code
// over the list bytes; lists are found through a lookup function (the list
// registry; the fuzz target gives its own), so a handle that is not a live
// list is never read.
#pragma once

#include <cstdint>

#include "nvn/host_commands.h"

using VkRecordFn = void (*)(const HostCommandRecord* r);

// Entries 3..61 handle their kind; entry VK_WALK_OTHER takes kinds above 61.
// Entries 0..2 are the walk's own and never called.
constexpr uint32_t VK_WALK_OTHER = NVN_OP_LAST + 1;
constexpr uint32_t VK_WALK_TABLE = NVN_OP_LAST + 2;
// Records one submitted list may run, its nested lists and links included.
constexpr uint64_t VK_WALK_BUDGET = 10000000;
// Nesting: a call record in a list at this depth is ignored.
constexpr int VK_WALK_MAX_DEPTH = 8;

struct VkWalk {
    const uint8_t* (*find)(uint64_t handle, uint64_t* size);  // null: not a live list
    const VkRecordFn* table;                                  // VK_WALK_TABLE entries
    uint64_t budget;                                          // records left; 0 abandons the walk silently
    uint64_t* counts;                                         // per kind 0..61 (may be null)
};

// Runs the list of the handle at the given depth (0 for a submitted list).
// A list that does not start on an 8-byte address runs nothing (live lists
// all do); a record whose size is below 80, not a multiple of 8 or past the
// list's end ends that list; a call record runs at most as many handles as
// its payload holds, each only when it is a live list.
void vk_walk(VkWalk* w, uint64_t handle, int depth);
