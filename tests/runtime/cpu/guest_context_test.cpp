/*
 * Checks that C and C++ compilations of the guest context header agree on its size and on where v
 * starts, and that a register's scalar float is stored first.
 */
#include <gtest/gtest.h>

#include "cpu/guest_context.h"

extern "C" size_t guest_context_size_in_c(void);
extern "C" size_t guest_context_v_offset_in_c(void);

TEST(GuestContext, CAndCxxAgreeOnTheLayout) {
    EXPECT_EQ(guest_context_size_in_c(), sizeof(GuestContext));
    EXPECT_EQ(guest_context_v_offset_in_c(), offsetof(GuestContext, v));
    EXPECT_EQ(alignof(GuestContext), 16u);
}

TEST(GuestContext, ScalarFloatIsTheLowWordOfItsRegister) {
    GuestContext ctx{};
    ctx.v[3].f[0] = 1.5f;
    uint32_t raw;
    // This test takes v to start 0x200 bytes into the context, with 16 bytes per register, so v[3]
    // begins 0x230 bytes in.
    memcpy(&raw, reinterpret_cast<uint8_t*>(&ctx) + 0x200 + 16 * 3, 4);
    EXPECT_EQ(raw, 0x3FC00000u);
}
