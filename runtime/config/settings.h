// The player's settings: one global record that every component reads directly
// and the in-game menu edits, kept in the settings file "qarn.ini" in the data
// folder ($QUINTREL_SETTINGS when set and not empty).
//
// Every field is a single byte, 32-bit integer or float, written and read
// whole, so a reader sees either the old or the new value of a field.
#pragma once

#include <cstdint>
#include <cstdio>

struct Settings {
    int32_t aspect;          // 1 original, 0 unlocked
    uint8_t fullscreen;
    int32_t resolution;      // 0 match, 1-8 fixed factor, 9 dynamic, 10 75 %, 11 25 %, 12 50 %
    int32_t upscaler;        // 0 bilinear, 1 metalfx, 2 fsr1
    int32_t antialias;       // 0 off, 1 smaa
    int32_t frame_gen;       // 0 off, 1 120, 2 replay
    float volume;            // 0.0-2.0
    uint8_t reverb;
    uint8_t movie_audio;
    uint8_t show_fps;
    float menu_scale;        // 0.5-1.5
    uint8_t show_memory;
    uint8_t dpad_move;
    uint8_t pads_from_p2;
    int32_t language;        // 0 auto, 1-11 ja en-US es fr de it nl ru ko zh-CN zh-TW
    int32_t prompts;         // 0 auto, 1 nintendo, 2 xbox, 3 playstation
    uint8_t aspect_asked;
    uint8_t menu_tip_seen;
    uint8_t clean_usernames;
    char own_flag[3];        // two letters and a NUL
    uint8_t maker_flags;
    uint8_t strip_discord_tags;
    uint8_t replace_bad_mii;
    uint8_t show_ravove_version;
    uint8_t skip_intro;
    uint8_t mute;
    uint8_t keep_obj_cache;
    uint8_t skip_mode_select;
    int32_t theme;           // 0 Default, 1 NES
    uint8_t ahead_fast;
};

extern Settings g_settings;

// The settings as the program starts, before the file is read.
extern const Settings kSettingsDefaults;

// Reads the settings file into g_settings. Only the first call in a process
// does anything; a missing file keeps the defaults.
void settings_load();

// Writes the whole file from g_settings. The file is replaced in one step: a
// save that fails or is interrupted leaves the previous file as it was.
void settings_save();

// Lines of a higher component (the input bindings): read is offered every key
// the store does not know (true when it took the key), write adds that
// component's lines at the end of the file. One registration; a later one
// replaces it.
typedef bool (*SettingsExtraRead)(const char* key, const char* value);
typedef void (*SettingsExtraWrite)(FILE* file);
void settings_extra_register(SettingsExtraRead read, SettingsExtraWrite write);

// The language code for the console services ("en-US" for auto).
const char* settings_language_code();
// The language's display name for the menu ("Auto" for auto).
const char* settings_language_name();
bool settings_ahead_fast();
