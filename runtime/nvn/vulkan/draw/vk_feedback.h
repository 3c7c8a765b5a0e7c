// Feedback snapshots: a draw that samples a texture bound as one of its own
// render targets samples a copy instead. This keeps the books: 16 snapshot
// entries keyed by texture, 8 watched textures whose snapshot is current
// until a writer marks it stale, and the draw's list of at most 4 snapshots.
// The image work (making the snapshot image and copying into it) is the
// caller's, told by the step's answer. Recording thread only.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

#include "nvn/vulkan/textures/vk_texture.h"

struct HostTexture;

constexpr int FEEDBACK_ENTRIES = 16;
constexpr int FEEDBACK_WATCHED = 8;
constexpr int FEEDBACK_PER_DRAW = 4;

struct FeedbackEntry {
    const HostTexture* texture;
    BackendTexture img;            // the snapshot image in the backend record's shape (its views are cached)
    VkImageView view;              // the view the draw samples
};

enum FeedbackAction : int32_t {
    FEEDBACK_LIVE = 0,    // sampled live: already in the list, or the list is full
    FEEDBACK_REUSE = 1,   // the entry's snapshot is current: sample it
    FEEDBACK_COPY = 2,    // copy into the entry (end the pass first, restart it after)
};
struct FeedbackStep {
    FeedbackAction action;
    FeedbackEntry* entry;
    int watched;          // the watched slot (-1 without, before a copy)
};

// Empties the draw's snapshot list (each draw and each dispatch).
void vk_feedback_begin();
// One sampled texture that is also a bound target. depth_written: it is the
// depth target and the draw tests and writes depth. no_reuse: copy again for
// every draw.
FeedbackStep vk_feedback_step(const HostTexture* texture, bool depth_written, bool no_reuse);
// After the caller copied into step.entry: the snapshot is current, in the
// draw's list with its view; answers the watched slot used.
int vk_feedback_copied(const HostTexture* texture, FeedbackEntry* entry);
// Writers: the texture's snapshot (every one with null) is stale from now
// on, made so by the executor's current operation label. Declared with the
// executor (vk_exec.h): void feedback_mark_stale(const HostTexture* texture);
// Whether any watched snapshot is current: without one a writer has
// nothing to mark.
bool vk_feedback_any_current();
// The snapshot view a texture of the current draw samples, or null.
VkImageView vk_feedback_view(const HostTexture* texture);
int vk_feedback_count();
// The label that last made a watched slot stale (null while current or unused).
const char* vk_feedback_stale_label(int watched);
uint64_t vk_feedback_copies();  // "fbcopy"
// A released texture: its entry and watched slot are forgotten (a new
// texture may take its address); the entry keeps its image for re-use. The
// pointer is only compared.
void vk_feedback_forget(const HostTexture* texture);
// Forget everything (tests; images are the caller's).
void vk_feedback_clear();
