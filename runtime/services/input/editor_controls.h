// PC controls for the game's course editor: number keys tap the tool bar,
// Ctrl+Z presses B, the wheel scrolls, the middle button drags the view and
// the right button drags with L held. All of it goes through the game's own
// inputs (touch_test and InputOverrides). Whether the editor is open is read
// from the game's memory at every event.
#pragma once

#include <cstdint>

// Where the play info is read from; tests point it at a fake reader.
typedef bool (*EditorMemoryRead)(uint64_t addr, void* out, uint64_t size);
void editor_memory_reader_set(EditorMemoryRead read);  // null: the guest range

bool editor_key(uint32_t scancode, bool ctrl, bool shift, bool pressed, bool repeat);
// button 2 middle or 3 right; action 0 press, 1 motion, 2 release.
bool editor_mouse(int button, int action, float fx, float fy);
bool editor_scroll(float wheel_x, float wheel_y, bool shift);
// Once per presented frame (from input_frame_tick, before the overrides are
// read): ends the Ctrl+Z press of B when its frames are over.
void editor_frame_tick(uint64_t frame);
