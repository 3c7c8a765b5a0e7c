// The Mods page's screenshot pictures: at most MODS_SHOTS_MAX GUI pictures
// keyed by (site mod id, image index), the least recently used given up
// first when another is needed. A picture used in the current GUI frame is
// never given up for another one; a given-up picture is destroyed once the
// GPU has finished its last submission (ui_vk_free_picture). Drawing thread
// only, with a GUI context current.
#pragma once

#include <imgui.h>

#include <cstdint>

constexpr int32_t MODS_SHOTS_MAX = 32;

// The cached picture (marked used in this frame) and its size; null when
// there is none.
ImTextureID mods_shot_find(int32_t mod_id, int32_t index, int32_t* width, int32_t* height);
// Makes a picture of the w x h RGBA pixels and caches it (used in this
// frame). Null, with nothing given up, when every cached picture was used in
// this frame or the picture cannot be made.
ImTextureID mods_shot_add(int32_t mod_id, int32_t index, const uint8_t* rgba, int32_t width, int32_t height);
int32_t mods_shot_count();
// Gives up every cached picture (each destroyed once the GPU has finished its
// last submission): the menu keeps them only while it is open.
void mods_shots_release();
