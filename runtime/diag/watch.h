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

// The armed watched page [start, end); both 0 while none is armed.
WatchRange watch_page_armed();
// Copy guest memory out of and into the guest range without tripping the
// watchpoint: the part inside the armed page (no access while armed) goes
// through the process's memory file, so a host thread that scans guest memory
// neither faults nor is named as a writer. False when a part failed.
bool watch_read(uint64_t addr, void* out, uint64_t size);
bool watch_write(uint64_t addr, const void* in, uint64_t size);
