/*
 * Default game hooks for frames, input, files, save data, audio, settings and drawing. Each one
 * does nothing or returns a neutral value: false, 0, empty text, 1.0, or its input unchanged.
 */
#include "game/hooks.h"

const char* hook_level_name() { return ""; }
void hook_frame_begin() {}
void hook_frame_scaled() {}
void hook_frame_done(uint64_t) {}
void hook_frame_end() {}
bool hook_wide_aspect() { return false; }

// Writes 0, 0, 1, 1. It is the only hook in this file that fills an output argument.
void hook_view_transform(float, float, float out[4]) {
    out[0] = 0.0f;
    out[1] = 0.0f;
    out[2] = 1.0f;
    out[3] = 1.0f;
}

// Returns 0 and leaves both output pointers unwritten.
int hook_busy_status(int*, const char**) { return 0; }

void hook_game_file_opened(const char*) {}
void hook_save_data_written(const char*, uint64_t, uint64_t, uint64_t) {}
// Returns false without touching the buffer, as does hook_setting_lookup below.
bool hook_error_applet_show(char*, size_t) { return false; }

void hook_video_texture_create(uint64_t, uint32_t, uint32_t, uint32_t) {}
void hook_video_texture_destroy(uint64_t) {}

void hook_npad_poll_1(GuestContext*, uint64_t) {}
void hook_npad_poll_2(GuestContext*, uint64_t) {}
void hook_npad_poll_3(GuestContext*, uint64_t) {}
void hook_npad_poll_4(GuestContext*, uint64_t) {}
void hook_npad_poll_5(GuestContext*, uint64_t) {}
void hook_npad_poll_6(GuestContext*, uint64_t) {}
bool hook_mirror_input() { return false; }
// Returns the buttons as given and never writes the four int32 outputs.
uint64_t hook_npad_filter(uint64_t buttons, int32_t*, int32_t*, int32_t*, int32_t*) { return buttons; }
void hook_npad_sampled(int32_t) {}
bool hook_input_blocked() { return false; }
// All 64 bits are set, so a caller that ANDs buttons with this mask keeps every one.
uint64_t hook_npad_button_mask() { return ~0ull; }

void hook_audio_mixed(const float*, uint32_t, uint32_t) {}

bool hook_lan_relay_config(char*, size_t, uint32_t*, uint32_t*) { return false; }
bool hook_setting_lookup(const char*, char*, size_t) { return false; }

// A constant rather than a function, fixed to false here.
const bool hook_draw_active = false;
void hook_draw_program(uint64_t, uint32_t, uint32_t) {}
void hook_draw_buffer5(uint64_t, uint64_t) {}
// A scale of 1.0 leaves whatever it multiplies unchanged.
float hook_draw_scale() { return 1.0f; }
bool hook_draw_override_a() { return false; }
bool hook_draw_override_b() { return false; }
bool hook_draw_inspect_on() { return false; }
bool hook_draw_skip_program() { return false; }
int hook_draw_inspect_buffer(const void*, uint64_t, uint64_t) { return 0; }
bool hook_draw_inspect_instance(const void*) { return false; }
void hook_draw_rect(int32_t, int32_t, int32_t, int32_t) {}
void hook_draw_extra(int, uint64_t, uint64_t, uint64_t) {}
