// The game-code builder as start-up uses it.
#pragma once

#include <cstddef>

struct GamebuildOptions {
    // Called with a fraction 0..1 that never decreases, and a text.
    void (*progress)(float fraction, const char* text);
    int jobs;                   // parallel compile jobs
    int jobs_after_generation;  // second job count (0: as jobs)
    bool keep_object_cache;
};

// True when every input of the builder is found.
bool gamebuild_tools_present();
// Builds the game library and its identity file in the game folder; false with
// a text in err on failure.
bool gamebuild_run(const char* game_dir, const GamebuildOptions* options, char* err, size_t err_size);
