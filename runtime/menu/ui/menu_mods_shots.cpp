/*
 * Keeps screenshot pictures in a fixed array filled from the front. Find scans the array for the
 * (mod id, index) pair. Add takes the next free slot, or, once the array is full, the slot with
 * the smallest use stamp among those not touched in the current GUI frame. Every hit or insert
 * restamps its entry from one shared counter, so stamp order is recency order. Release frees every
 * picture and empties the array.
 */
#include "menu/ui/menu_mods_shots.h"

#include "menu/ui/ui_vk.h"

namespace {

struct Shot {
    int32_t mod_id, index, width, height;
    ImTextureID picture;
    uint64_t used;   // use stamp: larger is more recent
    int32_t frame;   // the GUI frame of the last use
};

struct ShotCache {
    Shot shots[MODS_SHOTS_MAX];
    int32_t count;
    uint64_t clock;
};
ShotCache g_shots;

void touch(Shot* s) {
    s->used = ++g_shots.clock;
    s->frame = ImGui::GetFrameCount();
}

}  // namespace

ImTextureID mods_shot_find(int32_t mod_id, int32_t index, int32_t* width, int32_t* height) {
    for (int32_t i = 0; i < g_shots.count; i++) {
        Shot* s = &g_shots.shots[i];
        if (s->mod_id != mod_id || s->index != index) continue;
        touch(s);
        *width = s->width;
        *height = s->height;
        return s->picture;
    }
    return nullptr;
}

ImTextureID mods_shot_add(int32_t mod_id, int32_t index, const uint8_t* rgba, int32_t width, int32_t height) {
    if (!rgba || width <= 0 || height <= 0) return nullptr;
    Shot* slot = nullptr;
    if (g_shots.count < MODS_SHOTS_MAX) {
        slot = &g_shots.shots[g_shots.count];
    } else {
        int32_t frame = ImGui::GetFrameCount();
        for (Shot& s : g_shots.shots)
            if (s.frame != frame && (!slot || s.used < slot->used)) slot = &s;
        if (!slot) return nullptr;
    }
    ImTextureID picture = ui_vk_create_picture(rgba, (uint32_t)width, (uint32_t)height);
    if (!picture) return nullptr;
    // The slot at count is a fresh one only while the array was not full; otherwise the evicted
    // picture is freed before its slot is overwritten.
    if (slot == &g_shots.shots[g_shots.count]) g_shots.count++;
    else ui_vk_free_picture(slot->picture);
    *slot = Shot{mod_id, index, width, height, picture, 0, 0};
    touch(slot);
    return picture;
}

int32_t mods_shot_count() { return g_shots.count; }

void mods_shots_release() {
    for (int32_t i = 0; i < g_shots.count; i++) ui_vk_free_picture(g_shots.shots[i].picture);
    g_shots.count = 0;
}
