// Calls NVN entry points the way the game library does: the function's
// address comes from nvnBootstrapLoader (itself bound like an imported
// symbol), the arguments go into x0-x7 and s0-s3 of a guest context, and the
// call goes through rt_dispatch to the bound stub.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "nvn/nvn_guest.h"
#include "support/guest_memory.h"

// Registers the harness leaves alone hold this, so a test sees what an entry
// point wrote and what it left.
constexpr uint64_t kUntouched = 0x5A5A5A5A5A5A5A5Aull;

struct NvnHarness {
    GuestContext ctx;
    uint64_t next;  // next free byte of the test's guest memory
    uint64_t end;

    // The test's objects live in [base, base + size) of the game heap's range.
    explicit NvnHarness(uint64_t base = GUEST_HEAP_BASE + 0x1000000, uint64_t size = 0x1000000) {
        reserve_guest();
        memset(&ctx, 0, sizeof ctx);
        next = base;
        end = base + size;
        memset(guest(base), 0, size);
    }

    // Zeroed guest bytes, 256-byte aligned.
    uint64_t alloc(uint64_t size) {
        uint64_t at = next;
        next = (next + size + 255) & ~uint64_t(255);
        EXPECT_LE(next, end) << "test guest memory exhausted";
        return at;
    }

    uint64_t string(const char* text) {
        uint64_t at = alloc(strlen(text) + 1);
        memcpy(guest(at), text, strlen(text) + 1);
        return at;
    }

    // The address the game's import of nvnBootstrapLoader is bound to.
    static uint64_t bootstrap_stub() {
        return hle_stub_register("nvnBootstrapLoader", hle_lookup("nvnBootstrapLoader"));
    }

    uint64_t run(uint64_t address, std::initializer_list<uint64_t> x, std::initializer_list<float> s) {
        for (int i = 0; i < 31; i++) ctx.x[i] = kUntouched;
        for (int i = 0; i < 4; i++) memset(&ctx.v[i], 0x5A, sizeof ctx.v[i]);
        int i = 0;
        for (uint64_t v : x) ctx.x[i++] = v;
        i = 0;
        for (float v : s) ctx.v[i++].f[0] = v;
        ctx.pc = address;
        rt_dispatch(&ctx);
        return ctx.x[0];
    }

    // The address nvnBootstrapLoader hands out for the name.
    uint64_t proc(const char* name) { return run(bootstrap_stub(), {string(name)}, {}); }

    // Calls the NVN function of that name; answers x0 afterwards.
    uint64_t call(const char* name, std::initializer_list<uint64_t> x = {}, std::initializer_list<float> s = {}) {
        EXPECT_NE(hle_lookup(name), nullptr) << name << " has no host function";
        uint64_t address = proc(name);
        EXPECT_NE(address, 0u) << name;
        return run(address, x, s);
    }

    float s0() const { return ctx.v[0].f[0]; }

    template <class T>
    T* at(uint64_t address) {
        return (T*)guest(address);
    }

    // A guest object naming a host record the test made: the pointer in its
    // first 8 bytes, the record entered as live (as Initialize would).
    template <class T>
    uint64_t object_of(T* record) {
        uint64_t object = alloc(64);
        *at<T*>(object) = record;
        nvn_record_enter(kNvnRecordKindOf<T>, record);
        return object;
    }
};
