/*
 * Decides, per real frame, whether an in-between frame may be generated, comparing the frame with
 * the previous one recorded in the caller's FramegenState. It counts checks and yeses in relaxed
 * atomics, which other threads only read.
 */
#include "nvn/vulkan/present/framegen_decide.h"

#include <atomic>
#include <cstring>

namespace {
std::atomic<uint64_t> g_checked{0}, g_generated{0};
constexpr uint64_t kMinGapNs = 12000000, kMaxGapNs = 22000000;
constexpr float kMinDisplayHz = 100.0f;
}  // namespace

bool framegen_frame_ok(FramegenState* s, const FramegenInfo& info) {
    g_checked.fetch_add(1, std::memory_order_relaxed);
    if (!info.history || info.repeating) {
        s->valid = 0;
        return false;
    }
    bool same = s->valid && s->width == info.width && s->height == info.height && s->format == info.format &&
                memcmp(s->transform, info.transform, sizeof s->transform) == 0;
    // gap wraps when now is before time, which the now >= time test rejects. 12 to 22 ms is about
    // 83 to 45 game frames per second.
    uint64_t gap = info.now - s->time;
    bool paced = info.any_pace || (info.now >= s->time && gap >= kMinGapNs && gap <= kMaxGapNs);
    bool yes = same && paced && info.display_hz >= kMinDisplayHz;
    // The state is updated even on a no, so the next frame is judged against this one.
    s->valid = 1;
    s->width = info.width;
    s->height = info.height;
    s->format = info.format;
    memcpy(s->transform, info.transform, sizeof s->transform);
    s->time = info.now;
    if (yes) g_generated.fetch_add(1, std::memory_order_relaxed);
    return yes;
}

uint64_t framegen_checked() { return g_checked.load(std::memory_order_relaxed); }
uint64_t framegen_generated() { return g_generated.load(std::memory_order_relaxed); }
