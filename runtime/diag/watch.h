// The page watchpoint: reports which code writes into a watched range of guest
// memory, by taking access to its 16 KiB page away and naming each writer.
#pragma once

#include <cstdint>

// The watched range [start, end); both 0 while none is set.
struct WatchRange {
    uint64_t start;
    uint64_t end;
};
extern WatchRange watch_range;

// Once per frame: when a range is set and the watchpoint is not armed yet,
// takes its page and starts the watch thread.
void watch_page_arm();
// From the fault handler: true when the fault lies in the watched page (the
// page is then made writable again so the access completes).
bool watch_page_fault(uint64_t addr, uint64_t host_pc);
