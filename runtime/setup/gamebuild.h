// The game-code builder: runs the code generator on the game's two executable
// modules, compiles the C units it writes with the system C compiler (many at
// a time, largest first, while the generators still write), keeps compiled
// objects in a content-keyed cache, links them into the game library and
// writes its identity file.
#pragma once

#include <cstddef>
#include <cstdint>

struct GamebuildOptions {
    // Called every 50 ms of a build with a fraction 0..1 that never decreases
    // within one build, and one of "Reading the game code...",
    // "Recompiling..." and "Finishing...". May be null.
    void (*progress)(float fraction, const char* text);
    int jobs;                   // compilers at once while the generators run (below 1: 1)
    int jobs_after_generation;  // the limit once both generators are done (0 or less: jobs)
    bool keep_object_cache;     // keep the object cache after a successful build
};

// The builder's inputs, each a path of at most GAMEBUILD_PATH_MAX bytes.
constexpr size_t GAMEBUILD_PATH_MAX = 1100;
enum GamebuildInput {
    GAMEBUILD_PYTHON,     // the Python interpreter
    GAMEBUILD_GENERATOR,  // tools/gen.py
    GAMEBUILD_COMPILER,   // the C compiler driver
    GAMEBUILD_INCLUDE,    // the folder the game code's headers are included from
    GAMEBUILD_ENTRY,      // gamelib_entry.c
    GAMEBUILD_HLE_LIST,   // the SDK symbol list
    GAMEBUILD_PATCHES,    // the patch script; empty when there is none
    GAMEBUILD_INPUTS
};

// Looks for every input; true when all required inputs are found. missing
// (when given) gets the bit 1 << input of each required input not found.
bool gamebuild_find_inputs(char slots[GAMEBUILD_INPUTS][GAMEBUILD_PATH_MAX], unsigned* missing = nullptr);
// Where an input file belongs in the player's layout, below the program's
// folder ("tools/gen.py", "gamelib-src/hle_symbols.txt"); null for the
// system's programs (Python, the C compiler).
const char* gamebuild_input_shipped(GamebuildInput input);
// True when every required input of the builder is found.
bool gamebuild_tools_present();
// A child's time limit in seconds: RAVOVE_GAMEBUILD_CHILD_LIMIT when it is a
// whole number from 1 to 604800 (a week), else fallback; a value set but not
// used is logged (once while it stays the same).
int gamebuild_child_limit_s(int fallback);
// The Python interpreter's path; when found, sets the variables that keep it
// apart from the player's own Python for every child started afterwards.
bool gamebuild_find_python(char* out, size_t size);

// Builds the game library and its identity file in the game folder; false with
// a text in err on failure. Blocks until the build ends; one build at a time.
bool gamebuild_run(const char* game_dir, const GamebuildOptions* options, char* err, size_t err_size);

// Kills every child process of a running build and refuses further starts.
// Runs on every way the process ends (exit, the renderer's exit step, a fatal
// stop); callable from any thread.
void gamebuild_kill_children();

// ---- Object-cache keys ----
// 128 bits of two 64-bit hashes run side by side over the same bytes.
struct GamebuildKey {
    uint64_t a;  // FNV-1a 64
    uint64_t b;
};
void gamebuild_key_init(GamebuildKey* k);
void gamebuild_key_add(GamebuildKey* k, const void* bytes, size_t size);
// Adds the file's contents and then their length (8 bytes, least significant
// first); false when the file cannot be read (the key is then unusable).
bool gamebuild_hash_file(GamebuildKey* k, const char* path);
// "%016llx%016llx" of a and b into out (at least 33 bytes).
void gamebuild_key_text(const GamebuildKey* k, char* out);

// The compile flags in order, each a separate argument; returns their count
// (at most max). The texts live until the next call.
int gamebuild_cflags(const char** out, int max);
