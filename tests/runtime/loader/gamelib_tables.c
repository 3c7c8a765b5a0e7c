/* A small game library for the loader's tests, in the shape of generated code:
 * one function per guest address and tables sorted by guest address. The -D
 * switches of tests/runtime/loader/gamelib.cmake make the faulty variants. */
#include "loader/game_library.h"

#include <stddef.h>

static void f_7100001000(GuestContext* c) { c->x[0] = 0x7100001000ull; }
static void f_7100002000(GuestContext* c) { c->x[0] = 0x7100002000ull; }
static void f_7100003000(GuestContext* c) { c->x[0] = 0x7100003000ull; }
static void f_7200000000(GuestContext* c) { c->x[0] = 0x7200000000ull; }

#ifdef GAMELIB_UNSORTED
static const uint64_t main_addrs[] = {0x7100001000ull, 0x7100003000ull, 0x7100002000ull};
static const GameFn main_fns[] = {f_7100001000, f_7100003000, f_7100002000};
#else
static const uint64_t main_addrs[] = {0x7100001000ull, 0x7100002000ull, 0x7100003000ull};
static const GameFn main_fns[] = {f_7100001000, f_7100002000, f_7100003000};
#endif
__attribute__((unused)) static const uint64_t sdk_addrs[] = {0x7200000000ull};
static const GameFn sdk_fns[] = {f_7200000000};
#ifdef GAMELIB_EMPTY
static const uint64_t main_count = 0;
#else
static const uint64_t main_count = 3;
#endif
static const uint64_t sdk_count = 1;

#ifndef GAMELIB_VERSION
#define GAMELIB_VERSION GAMELIB_TABLES_VERSION
#endif
#ifndef GAMELIB_IDENTITY
#define GAMELIB_IDENTITY GAMELIB_BUILD_ID
#endif

__attribute__((unused)) static const GameTables tables = {
    GAMELIB_VERSION,
    0,
    GAMELIB_IDENTITY,
    main_addrs,
#ifdef GAMELIB_NULL_TABLE
    NULL,
#else
    sdk_addrs,
#endif
    main_fns,
    sdk_fns,
    &main_count,
    &sdk_count,
};

#ifdef GAMELIB_NO_EXPORT
__attribute__((visibility("default"))) const GameTables* other_tables(void) { return &tables; }
#else
__attribute__((visibility("default"))) const GameTables* ravove_game_tables(void) {
#ifdef GAMELIB_NULL_RESULT
    return NULL;
#else
    return &tables;
#endif
}
#endif
