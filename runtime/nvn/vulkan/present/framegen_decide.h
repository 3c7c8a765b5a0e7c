// Frame generation's per-frame decision: whether an in-between frame may
// precede this real frame, and the process-wide counters of frames checked
// and generated (read by other threads).
#pragma once

#include <cstdint>

struct FramegenInfo {
    uint32_t width, height;
    uint32_t format;  // the swapchain format
    float transform[4];
    uint32_t reserved;
    uint64_t now;      // ns, plat_now_ns
    float display_hz;
    uint8_t history;    // the frame went through a history image
    uint8_t repeating;  // a re-present of the last frame
    uint8_t any_pace;   // QUINTREL_FRAMEGEN_ANY_PACE
    uint8_t reserved2;
};

struct FramegenState {
    uint8_t valid;
    uint32_t width, height, format;
    float transform[4];
    uint64_t time;  // ns of the previous real frame
};

// Counts the call; without a history image or on a repeat the state resets
// and the answer is no. Otherwise eligible when the size, format and view
// transform are the state's and the frame came 12 to 22 ms after the
// previous one (or any pace), and yes only on a display of 100 Hz or more.
bool framegen_frame_ok(FramegenState* state, const FramegenInfo& info);
uint64_t framegen_checked();
uint64_t framegen_generated();
