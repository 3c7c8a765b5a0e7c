/* The game library's entry unit: joins the tables the generator writes for
 * each module (main_table.c, sdk_table.c) into the one export the runtime
 * looks for. Compiled with every build of the game code, never cached. */
#include "cpu.h"

#ifndef GAMELIB_ID
#define GAMELIB_ID GAMELIB_BUILD_ID
#endif

extern const uint64_t gen_main_addrs[];
extern const GameFn gen_main_fns[];
extern const uint64_t gen_main_count;
extern const uint64_t gen_sdk_addrs[];
extern const GameFn gen_sdk_fns[];
extern const uint64_t gen_sdk_count;

static const GameTables tables = {
    GAMELIB_TABLES_VERSION, 0, GAMELIB_ID, gen_main_addrs, gen_sdk_addrs,
    gen_main_fns, gen_sdk_fns, &gen_main_count, &gen_sdk_count,
};

__attribute__((visibility("default"))) const GameTables* ravove_game_tables(void) {
    return &tables;
}
