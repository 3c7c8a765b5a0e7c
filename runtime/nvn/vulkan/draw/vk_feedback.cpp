// Feedback snapshot books: entries, watched textures and the draw's list.
#include "nvn/vulkan/draw/vk_feedback.h"

#include <cstring>

#include "nvn/vulkan/exec/vk_exec.h"

namespace {

// A watched slot's current flag is 1 from the copy of its texture's snapshot until a writer marks
// it stale, and stale_label keeps the operation label that did so.
struct Watched {
    const HostTexture* texture;
    uint8_t current;
    const char* stale_label;
};
struct ListItem {
    const HostTexture* texture;
    VkImageView view;
};

// Entries fill in order up to live and are then recycled round-robin through rotate; current must
// equal the number of watched slots with current set, so every path that flips a flag adjusts it.
struct FeedbackBooks {
    FeedbackEntry entry[FEEDBACK_ENTRIES];
    int live;
    uint32_t rotate;
    Watched watched[FEEDBACK_WATCHED];
    uint32_t watch_rotate;
    int current;  // watched slots whose snapshot is current
    ListItem list[FEEDBACK_PER_DRAW];
    int count;
    uint64_t copies;
};
FeedbackBooks g_fb;

int watched_of(const HostTexture* t) {
    for (int i = 0; i < FEEDBACK_WATCHED; i++)
        if (g_fb.watched[i].texture == t) return i;
    return -1;
}

FeedbackEntry* entry_of(const HostTexture* t) {
    for (int i = 0; i < g_fb.live; i++)
        if (g_fb.entry[i].texture == t) return &g_fb.entry[i];
    return nullptr;
}

bool in_list(const HostTexture* t) {
    for (int i = 0; i < g_fb.count; i++)
        if (g_fb.list[i].texture == t) return true;
    return false;
}

}  // namespace

void vk_feedback_begin() { g_fb.count = 0; }

FeedbackStep vk_feedback_step(const HostTexture* texture, bool depth_written, bool no_reuse) {
    FeedbackStep s = {FEEDBACK_LIVE, nullptr, -1};
    // A texture already in the draw's list, or a list already holding 4, is sampled live with no
    // copy.
    if (in_list(texture) || g_fb.count == FEEDBACK_PER_DRAW) return s;
    s.watched = watched_of(texture);
    FeedbackEntry* e = entry_of(texture);
    // Reuse needs a watched slot, an entry that has an image, and a current snapshot or a
    // depth-written depth target; no_reuse always falls through to a copy.
    if (!no_reuse && s.watched >= 0 && e && e->img.image && (g_fb.watched[s.watched].current || depth_written)) {
        s.action = FEEDBACK_REUSE;
        s.entry = e;
        g_fb.list[g_fb.count++] = {texture, e->view};
        return s;
    }
    if (!e) {
        // Once all 16 entries are live, rotate 16 picks entry 0, then 1, and so on; the recycled
        // entry keeps its old image.
        if (g_fb.live < FEEDBACK_ENTRIES) e = &g_fb.entry[g_fb.live++];
        else e = &g_fb.entry[g_fb.rotate++ % FEEDBACK_ENTRIES];
    }
    e->texture = texture;
    s.action = FEEDBACK_COPY;
    s.entry = e;
    g_fb.copies++;
    return s;
}

int vk_feedback_copied(const HostTexture* texture, FeedbackEntry* entry) {
    if (g_fb.count < FEEDBACK_PER_DRAW) g_fb.list[g_fb.count++] = {texture, entry->view};
    int w = watched_of(texture);
    if (w < 0) {
        w = (int)(g_fb.watch_rotate++ % FEEDBACK_WATCHED);
        g_fb.watched[w].texture = texture;
    }
    // Counting only the 0-to-1 change keeps current exact when a reused round-robin slot was
    // already current.
    if (!g_fb.watched[w].current) g_fb.current++;
    g_fb.watched[w].current = 1;
    g_fb.watched[w].stale_label = nullptr;
    return w;
}

void feedback_mark_stale(const HostTexture* texture) {
    const char* label = g_vk_exec.op_label;
    for (Watched& w : g_fb.watched) {
        // A null texture marks every watched slot; slots already stale are skipped, so current
        // drops once per slot.
        if (!w.texture || (texture && w.texture != texture) || !w.current) continue;
        w.current = 0;
        w.stale_label = label;
        g_fb.current--;
    }
}

bool vk_feedback_any_current() { return g_fb.current != 0; }

VkImageView vk_feedback_view(const HostTexture* texture) {
    for (int i = 0; i < g_fb.count; i++)
        if (g_fb.list[i].texture == texture) return g_fb.list[i].view;
    return VK_NULL_HANDLE;
}

int vk_feedback_count() { return g_fb.count; }

const char* vk_feedback_stale_label(int watched) {
    return watched >= 0 && watched < FEEDBACK_WATCHED ? g_fb.watched[watched].stale_label : nullptr;
}

uint64_t vk_feedback_copies() { return g_fb.copies; }

void vk_feedback_forget(const HostTexture* texture) {
    if (!texture) return;
    for (Watched& w : g_fb.watched) {
        if (w.texture != texture) continue;
        if (w.current) g_fb.current--;
        w = {};
    }
    // Only the key is cleared, so the entry's image stays for re-use.
    for (int i = 0; i < g_fb.live; i++)
        if (g_fb.entry[i].texture == texture) g_fb.entry[i].texture = nullptr;
}

// Image handles are zeroed without being freed.
void vk_feedback_clear() { memset(&g_fb, 0, sizeof g_fb); }
