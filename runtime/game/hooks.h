// Integration hooks: plain functions the runtime calls at fixed points of its
// input, file, audio, network, graphics and presentation paths. Each answers
// neutrally here (does nothing, or returns the value that leaves the caller's
// behaviour unchanged); a variant build for another game or a debugging build
// replaces the bodies without touching the callers.
#pragma once

#include <cstddef>
#include <cstdint>

struct GuestContext;

// ---- Presentation ----
const char* hook_level_name();           // "" : name of the current level
void hook_frame_begin();                 // before the render scale is computed
void hook_frame_scaled();                // after render scale and touch viewport were set
void hook_frame_done(uint64_t frame);    // after the function profiler's frame step
void hook_frame_end();                   // end of a frame, after the test-reboot check
bool hook_wide_aspect();                 // false: keep 16:9
// Writes offset x, offset y, scale x, scale y of the game picture: 0, 0, 1, 1.
void hook_view_transform(float a, float b, float out[4]);
// 0 and the outs untouched: nothing busy to report.
int hook_busy_status(int* busy, const char** text);

// ---- Files and applets ----
void hook_game_file_opened(const char* path);
void hook_save_data_written(const char* path, uint64_t data, uint64_t offset, uint64_t size);
// False: the runtime posts its own notice. True would post the text the hook
// wrote into text (size bytes, 400) instead.
bool hook_error_applet_show(char* text, size_t size);

// ---- Textures ----
void hook_video_texture_create(uint64_t storage, uint32_t width, uint32_t height, uint32_t format);
void hook_video_texture_destroy(uint64_t storage);

// ---- Controllers and touch ----
// Called in this order while player 1's state is built.
void hook_npad_poll_1(GuestContext* ctx, uint64_t frame);
void hook_npad_poll_2(GuestContext* ctx, uint64_t frame);
void hook_npad_poll_3(GuestContext* ctx, uint64_t frame);
void hook_npad_poll_4(GuestContext* ctx, uint64_t frame);
void hook_npad_poll_5(GuestContext* ctx, uint64_t frame);
void hook_npad_poll_6(GuestContext* ctx, uint64_t frame);
bool hook_mirror_input();                // false: no mirroring
// The buttons reported to the game (unchanged); may change the stick values.
uint64_t hook_npad_filter(uint64_t buttons, int32_t* left_x, int32_t* left_y, int32_t* right_x,
                          int32_t* right_y);
void hook_npad_sampled(int32_t stick);
bool hook_input_blocked();               // false: input reaches the game
uint64_t hook_npad_button_mask();        // all bits: every host button passes

// ---- Audio ----
// The mixed output (interleaved stereo f32 frames), its frame size and sample rate.
void hook_audio_mixed(const float* mixed, uint32_t frames, uint32_t sample_rate);

// ---- Network and settings ----
// False: no virtual LAN; the outs stay untouched.
bool hook_lan_relay_config(char* relay, size_t relay_size, uint32_t* room, uint32_t* slot);
// False: the setting is not found (the environment decides); out stays untouched.
bool hook_setting_lookup(const char* name, char* out, size_t size);

// ---- Draw executor ----
// False while the per-draw hooks (program, buffer5, scale, inspection,
// skip) answer neutrally: the draw executor then calls none of them, at
// one load and branch per draw. A build that fills any of their bodies
// sets it true.
extern const bool hook_draw_active;
void hook_draw_program(uint64_t program_hash, uint32_t vertex_count, uint32_t instance_count);
void hook_draw_buffer5(uint64_t address, uint64_t size);
float hook_draw_scale();                 // 1.0
bool hook_draw_override_a();             // false: no special pipeline path
bool hook_draw_override_b();             // false: the vertex streams are not walked
bool hook_draw_inspect_on();             // false: no inspection
bool hook_draw_skip_program();           // false: no draw is dropped
int hook_draw_inspect_buffer(const void* uniform_buffer2, uint64_t a, uint64_t b);  // 0
bool hook_draw_inspect_instance(const void* instance64);                           // false
void hook_draw_rect(int32_t x, int32_t y, int32_t width, int32_t height);
void hook_draw_extra(int kind, uint64_t a, uint64_t b, uint64_t c);
