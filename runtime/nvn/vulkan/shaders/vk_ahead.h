// Compile-ahead: one low-priority thread that fills the SPIR-V disk cache
// before the game needs it, from every program the warm-up scan finds in the
// game's files and every program the game sets, compiling only while the
// game's own shader work is quiet. "cache/ahead_vk.done" remembers that the
// game's files were done for this runtime program and key state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nvn/translator/shader_translate.h"

struct WarmupProgram;

// Starts the thread on the first call of the process (never with
// QUINTREL_AHEAD=0 or before the first boot set its RomFS folder); the
// options are those of the game's first ordinary program.
void vk_ahead_start(const ShaderTranslateOptions* vertex, const ShaderTranslateOptions* fragment);
// The same with the scan's root folder given.
void vk_ahead_start_at(const char* root, const ShaderTranslateOptions* vertex, const ShaderTranslateOptions* fragment);

// Translates and compiles one program of the scan or the capture queue.
void vk_ahead_compile_program(const WarmupProgram* program);
// Compiles one stage's text into the cache unless it is there.
void vk_ahead_compile_stage(const char* text, int32_t stage);

struct VkAheadCounts {
    int32_t shaders_read;    // programs from the game's files
    int32_t game_programs;   // programs the game set
    int32_t compiled;
    int32_t cached;          // already in the cache
    int32_t failed;
    int32_t untranslatable;
    int32_t started;         // 1 once the thread runs
    int32_t scans;           // 1 when the thread scans the game's files
    int32_t scan_done;       // 1 scan finished, 2 stopped, 0 not (yet) run
};
VkAheadCounts vk_ahead_counts();

// The marker line for the runtime program file, template options and the
// translator's global-memory switches.
void vk_ahead_marker_line(char* out, size_t capacity, const char* exe, const ShaderTranslateOptions* vertex);
