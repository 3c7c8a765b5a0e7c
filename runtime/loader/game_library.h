/* The game library: the game's recompiled code, built from the player's own
 * game files into a shared object that the runtime loads once per process.
 *
 * The tables record and the build identity the library carries are in cpu.h,
 * the header the game library is compiled with; here are the runtime's side:
 * the library's file names and its loader. */
#ifndef CORVALE_GAME_LIBRARY_H
#define CORVALE_GAME_LIBRARY_H

#include <stddef.h>
#include <stdint.h>

#include "../cpu.h"

/* The library's file name. Every message, path and file name that carries it
 * is formed from this one constant. */
#define GAMELIB_NAME "qarngame.so"
/* The identity file next to the library: the build identity, optionally a
 * space and a CPU level ("x86-64-v3", "x86-64-v2" or "forced"), a line end. */
#define GAMELIB_ID_NAME GAMELIB_NAME ".id"

#ifdef __cplusplus

/* Fills up to three candidate paths (each at most GAMELIB_PATH_MAX bytes) and
 * returns their number: $QUINTREL_GAME_LIB when set and not empty; the library
 * next to the program (resource_find), when it exists; "<game folder>/<name>"
 * when a game folder is given. */
constexpr size_t GAMELIB_PATH_MAX = 1100;
int gamelib_candidates(const char* game_dir, char out[3][GAMELIB_PATH_MAX]);

/* True when "<path>.id" names this runtime's build identity and a CPU level
 * this processor can run. */
bool gamelib_id_matches(const char* path);

/* True when a library is loaded, or when some candidate exists and its
 * identity file is accepted. */
bool gamelib_present(const char* game_dir);

/* Loads the game library; true when one is loaded. Only the first call in a
 * process does the work, every later call answers the first call's outcome.
 * On failure the error text is copied into err (when given). */
bool gamelib_load(const char* game_dir, char* err, size_t err_size);

/* The accepted library's tables, or null. Their counts are at least 1 and
 * both address arrays are sorted ascending. */
const GameTables* gamelib_tables();

/* True when this processor runs code built for x86-64-v3 (AVX2, FMA, BMI2
 * and the operating system's support for the AVX register state). */
bool gamelib_cpu_has_v3();
#endif

#endif
