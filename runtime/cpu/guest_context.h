/* The guest CPU state shared with the generated game code.
 *
 * Every recompiled function and every host function that stands in for a
 * guest function takes a pointer to this record as its only argument. The
 * layout is a byte-level contract with the game library: it is compiled as C
 * (by the game library) and as C++ (by the runtime), and every offset below is
 * checked in both languages. */
#ifndef CORVALE_CPU_GUEST_CONTEXT_H
#define CORVALE_CPU_GUEST_CONTEXT_H

#include <stddef.h>
#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif
