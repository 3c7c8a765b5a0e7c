/* cpu.h: what the game library sees of the runtime, in one self-contained
 * header: the guest CPU state every recompiled function takes, the guest
 * range's fixed layout, the runtime's exports the generated code calls and
 * the records it shares with them. It is the only header the generated C and
 * the entry unit (gamelib_entry.c) include; the game-code builder ships it in
 * gamelib-src/ beside them.
 *
 * Every layout below is a byte-level contract with the game library: it is
 * compiled as C (by the game library) and as C++ (by the runtime), and every
 * offset is checked in both languages. */
#ifndef CORVALE_CPU_H
#define CORVALE_CPU_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#define GUEST_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define GUEST_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* One SIMD and floating-point register. A scalar float lives in the low 4 bytes. */
typedef union GuestVec {
    uint8_t b[16];
    uint32_t w[4];
    uint64_t d[2];
    float f[4];
    double fd[2];
} __attribute__((aligned(16))) GuestVec;

struct GuestThread;

typedef struct GuestContext {
    uint64_t x[31];          /* 0x000 x0..x30; x29 frame pointer, x30 link register */
    uint64_t r31;            /* 0x0F8 32nd register slot; printed as register 31, never written */
    uint64_t sp;             /* 0x100 */
    uint64_t pc;             /* 0x108 target of an indirect branch, set before rt_dispatch */
    uint8_t gen_110[16];     /* 0x110 the generated code's own bytes */
    uint64_t tls;            /* 0x120 guest address of the 512-byte TLS area */
    uint64_t reserved_128;   /* 0x128 all ones when made, never read again */
    uint64_t gen_130;        /* 0x130 the generated code's own word */
    struct GuestThread* owner; /* 0x138 the thread record that holds this context */
    uint8_t gen_140[192];    /* 0x140 the generated code's own bytes */
    GuestVec v[32];          /* 0x200 v0..v31 */
} __attribute__((aligned(16))) GuestContext;

GUEST_STATIC_ASSERT(sizeof(GuestContext) == 1024, "GuestContext is 1024 bytes");
GUEST_STATIC_ASSERT(sizeof(GuestVec) == 16, "GuestVec is 16 bytes");
GUEST_STATIC_ASSERT(offsetof(GuestContext, x) == 0x000, "x0");
GUEST_STATIC_ASSERT(offsetof(GuestContext, x) + 8 * 29 == 0x0E8, "x29");
GUEST_STATIC_ASSERT(offsetof(GuestContext, x) + 8 * 30 == 0x0F0, "x30");
GUEST_STATIC_ASSERT(offsetof(GuestContext, r31) == 0x0F8, "register slot 31");
GUEST_STATIC_ASSERT(offsetof(GuestContext, sp) == 0x100, "sp");
GUEST_STATIC_ASSERT(offsetof(GuestContext, pc) == 0x108, "pc");
GUEST_STATIC_ASSERT(offsetof(GuestContext, gen_110) == 0x110, "unused 0x110");
GUEST_STATIC_ASSERT(offsetof(GuestContext, tls) == 0x120, "tls");
GUEST_STATIC_ASSERT(offsetof(GuestContext, reserved_128) == 0x128, "reserved word");
GUEST_STATIC_ASSERT(offsetof(GuestContext, gen_130) == 0x130, "unused 0x130");
GUEST_STATIC_ASSERT(offsetof(GuestContext, owner) == 0x138, "owner");
GUEST_STATIC_ASSERT(offsetof(GuestContext, gen_140) == 0x140, "unused 0x140");
GUEST_STATIC_ASSERT(offsetof(GuestContext, v) == 0x200, "v0");
GUEST_STATIC_ASSERT(offsetof(GuestContext, v) + 16 * 31 == 0x3F0, "v31");

/* The fixed layout of the reserved guest range. Inside it a guest address is
 * the host address of the same byte. */
#define GUEST_RANGE_START      0x7000000000ULL
#define GUEST_RANGE_END        0x7320000000ULL
#define GUEST_MAIN_BASE        0x7000000000ULL
#define GUEST_SDK_BASE         0x7004000000ULL
#define GUEST_STUB_BASE        0x7080000000ULL
#define GUEST_STUB_SIZE        16ULL
#define GUEST_STUB_COUNT       4096ULL
#define GUEST_STUB_AREA_SIZE   0x100000ULL
#define GUEST_TLS_BASE         0x7090000000ULL
#define GUEST_TLS_AREA_SIZE    512ULL
#define GUEST_TLS_COUNT        2048ULL
#define GUEST_HLE_HEAP_BASE    0x7092000000ULL
#define GUEST_HLE_HEAP_END     0x70A0000000ULL
#define GUEST_ALIAS_BASE       0x7100000000ULL
#define GUEST_ALIAS_SIZE       0x100000000ULL
#define GUEST_STACK_BASE       0x7200000000ULL
#define GUEST_STACK_SIZE       0x40000000ULL
#define GUEST_HEAP_BASE        0x7240000000ULL
#define GUEST_HEAP_MAX         0xD0000000ULL

/* Runtime entry points the generated code calls (exported by corvale-runtime). */
void rt_dispatch(GuestContext* ctx);
void rt_svc(GuestContext* ctx, uint32_t number, uint64_t pc);
uint64_t rt_ticks(void);
void rt_udf(GuestContext* ctx, uint64_t pc);
void rt_brk(GuestContext* ctx, uint32_t imm, uint64_t pc);
void fnprof_hit(uint64_t guest_fn, uint64_t guest_lr, uint64_t x0);
extern uint8_t g_fnprof;
void guest_call_orig(GuestContext* ctx, uint64_t guest_fn);
void qarn_mod_after(GuestContext* ctx, uint64_t guest_ret);
void qarn_player_hook(uint64_t player);

/* ---- The game library's tables ---- */

/* Fixed when the runtime is built: 16 lower-case hexadecimal digits that the
 * game-code builder writes into the library and into its identity file. */
#define GAMELIB_BUILD_ID "c2fc7be838e0e724"
#define GAMELIB_TABLES_VERSION 1u
/* The library's one export; it returns the GameTables record. */
#define GAMELIB_TABLES_SYMBOL "ravove_game_tables"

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

/* ---- The course server's WebSocket request ---- */

/* The WebSocket upgrade request of the game's online client: the game code
 * asks the runtime for the request text, which carries the player's token for
 * the course server. Every field is 8 bytes wide. */
typedef struct TarvoHeaderRequest {
    uint64_t buffer;       /* 0x00 in: buffer pointer; out: length of the whole request text */
    uint64_t capacity;     /* 0x08 buffer capacity in bytes */
    uint64_t unused_10;    /* 0x10 */
    const char* path;      /* 0x18 request path; null means "/" */
    const char* host;      /* 0x20 host; null means the configured domain */
    const char* key;       /* 0x28 Sec-WebSocket-Key value; null means an empty value */
    const char* token_header; /* 0x30 name of the header with the token; null means "Token" */
} TarvoHeaderRequest;

GUEST_STATIC_ASSERT(sizeof(TarvoHeaderRequest) == 56, "TarvoHeaderRequest is 56 bytes");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, buffer) == 0x00, "buffer / written length");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, capacity) == 0x08, "capacity");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, unused_10) == 0x10, "unused");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, path) == 0x18, "path");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, host) == 0x20, "host");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, key) == 0x28, "key");
GUEST_STATIC_ASSERT(offsetof(TarvoHeaderRequest, token_header) == 0x30, "token header name");

/* Called by the game code when it opens its WebSocket connection. The record,
 * the buffer and the texts must lie in guest memory; texts are at most 255
 * bytes of printable characters. Writes the request text into the buffer,
 * cut to capacity - 1 bytes and always zero-terminated, stores the length of
 * the whole request text (without the zero, also when it was cut: a length
 * of capacity or more tells the caller so) in the first field and answers
 * true.
 * Answers false and leaves the record as it is while the course server is
 * off or when anything it is given is out of bounds. */
bool qarn_tarvo_header(TarvoHeaderRequest* request);

#ifdef __cplusplus
}
#endif

#endif
