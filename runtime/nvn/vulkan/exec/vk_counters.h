// The game's counter reports (16 bytes in guest memory: value, timestamp in
// the console GPU's 614.4 MHz ticks) and the frame pacer, which stretches
// consecutive report timestamps to 20 ms apart while the host cannot hold
// 60 frames per second, so that the game picks its own 30 fps mode.
#pragma once

#include <atomic>
#include <cstdint>

// ns x 384 / 625 in 128-bit arithmetic (614.4 MHz ticks).
int64_t vk_ns_to_ticks(int64_t ns);
constexpr int64_t VK_TICKS_20MS = 12288000;

enum VkCounterMode : int32_t { VK_COUNTER_CPU = 0, VK_COUNTER_FROZEN = 1, VK_COUNTER_GPU = 2, VK_COUNTER_LEGACY = 3 };
// From QUINTREL_VK_COUNTER ("cpu", "frozen", "legacy", else gpu), read once;
// gpu becomes cpu without timestamp support.
VkCounterMode vk_counter_mode();

// A counter report (type, guest address of the 16-byte report; 0 = none).
// Addresses outside guest memory write nothing.
void vk_counter_report(uint32_t type, uint64_t address);
// A report of a value: the low 32 bits of value and the CPU time.
void vk_report_value(uint64_t value, uint64_t address);
// Before the first command of a submission (gpu mode): the slot's queries are
// reset and its reports forgotten.
void vk_counters_slot_prepare(uint32_t slot, uint64_t number);
// After submission n finished: GPU times written into its reports.
void vk_counters_collect(uint64_t n);
// The reboot: reports of the old game are never written.
void vk_counters_reset();
uint64_t vk_counters_resolved();

struct VkPacer {
    uint64_t prev_ns;       // 0 = no previous frame
    uint64_t prev_blocked;  // the presenting thread's core-wait total then
    double smoothed_ms;     // 0 = none
    uint8_t over[60];       // frames busier than 16.2 ms
    int32_t pos, nover;
    int32_t good;
    uint32_t frames_over;   // per interval
    std::atomic<uint8_t> pace_30fps;  // read by the recording thread
};
// One presented frame at now_ns, with the presenting thread's total time
// blocked on the emulated core so far; `pace` off only measures.
void vk_pace_step(VkPacer* p, uint64_t now_ns, uint64_t blocked_total_ns, bool pace);
// The process's pacer, once per presented game frame (QUINTREL_PACE=0 only
// measures).
void vk_pace_update(uint64_t blocked_total_ns);
bool vk_pace_30fps();
// Frames over 16.2 ms busy since the last reset (reset: start counting again).
uint32_t vk_pace_frames_over(bool reset);
