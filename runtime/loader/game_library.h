/* The game library: the game's recompiled code, built from the player's own
 * game files into a shared object that the runtime loads once per process.
 *
 * The record and the constants below are the contract between the runtime and
 * the game library. This header is compiled as C (by the game library and its
 * builder) and as C++ (by the runtime); every offset is checked in both. */
#ifndef CORVALE_GAME_LIBRARY_H
#define CORVALE_GAME_LIBRARY_H

#include <stddef.h>
#include <stdint.h>

#include "cpu/guest_context.h"

/* The library's file name. Every message, path and file name that carries it
 * is formed from this one constant. */
#define GAMELIB_NAME "qarngame.so"
/* The identity file next to the library: the build identity, optionally a
 * space and a CPU level ("x86-64-v3", "x86-64-v2" or "forced"), a line end. */
#define GAMELIB_ID_NAME GAMELIB_NAME ".id"
/* Fixed when the runtime is built: 16 lower-case hexadecimal digits that the
 * game-code builder writes into the library and into its identity file. */
#define GAMELIB_BUILD_ID "c2fc7be838e0e724"
#define GAMELIB_TABLES_VERSION 1u
/* The library's one export; it returns the GameTables record. */
#define GAMELIB_TABLES_SYMBOL "ravove_game_tables"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*GameFn)(GuestContext*);

/* What ravove_game_tables returns. Per module (main, sdk): the guest addresses
 * of the recompiled functions, sorted ascending, and the host functions,
 * index-aligned with them. */
typedef struct GameTables {
    uint32_t version;               /* 0x00 GAMELIB_TABLES_VERSION */
    uint32_t pad;                   /* 0x04 */
    const char* identity;           /* 0x08 GAMELIB_BUILD_ID */
    const uint64_t* main_addrs;     /* 0x10 */
    const uint64_t* sdk_addrs;      /* 0x18 */
    const GameFn* main_fns;         /* 0x20 */
    const GameFn* sdk_fns;          /* 0x28 */
    const uint64_t* main_count;     /* 0x30 */
    const uint64_t* sdk_count;      /* 0x38 */
} GameTables;

typedef const GameTables* (*GameTablesFn)(void);

GUEST_STATIC_ASSERT(sizeof(GameTables) == 64, "GameTables is 64 bytes");
GUEST_STATIC_ASSERT(offsetof(GameTables, version) == 0x00, "version");
GUEST_STATIC_ASSERT(offsetof(GameTables, pad) == 0x04, "padding");
GUEST_STATIC_ASSERT(offsetof(GameTables, identity) == 0x08, "identity");
GUEST_STATIC_ASSERT(offsetof(GameTables, main_addrs) == 0x10, "main addresses");
GUEST_STATIC_ASSERT(offsetof(GameTables, sdk_addrs) == 0x18, "sdk addresses");
GUEST_STATIC_ASSERT(offsetof(GameTables, main_fns) == 0x20, "main functions");
GUEST_STATIC_ASSERT(offsetof(GameTables, sdk_fns) == 0x28, "sdk functions");
GUEST_STATIC_ASSERT(offsetof(GameTables, main_count) == 0x30, "main count");
GUEST_STATIC_ASSERT(offsetof(GameTables, sdk_count) == 0x38, "sdk count");

#ifdef __cplusplus
}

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
