// The guest address range for tests that touch guest memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "cpu/guest_context.h"
#include "kernel/kernel.h"
#include "platform/plat.h"

// Reserves the guest range (again, when this process has it already); a
// failed test when it cannot.
inline void reserve_guest() { ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)); }

// The host bytes at a guest address (the same memory).
inline uint8_t* guest(uint64_t address) { return (uint8_t*)(uintptr_t)address; }

// Sets the guest heap's size with supervisor call 0x01, as the game does (0
// gives the heap back); a failed test when the kernel refuses it.
inline void guest_heap_set(uint64_t size) {
    GuestContext ctx{};
    ctx.x[1] = size;
    svc_dispatch(&ctx, 0x01, 0);
    ASSERT_EQ(ctx.x[0], 0u);
    ASSERT_EQ(kernel_heap_size(), size);
}
