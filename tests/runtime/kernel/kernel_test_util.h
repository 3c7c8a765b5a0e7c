// Helpers shared by the kernel tests: the reserved guest range, supervisor
// calls made from host code, guest threads whose entries are host functions
// bound to stub addresses, and bounded waits for another thread's state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <string>
#include <utility>
#include <vector>

#include "cpu/dispatch.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/guest_memory.h"

namespace ktest {

// Scratch guest memory the tests use for words and buffers (inside the stack
// range, away from the main thread's stack and the heap).
constexpr uint64_t SCRATCH = GUEST_STACK_BASE + 0x100000;

struct Regs {
    uint64_t x0 = 0, x1 = 0, x2 = 0;
};

// A supervisor call from host code on the given context (a guest thread's own
// context inside its body, or a scratch context on a host thread).
inline Regs svc(GuestContext* ctx, uint32_t number, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0) {
    ctx->x[0] = a0;
    ctx->x[1] = a1;
    ctx->x[2] = a2;
    ctx->x[3] = a3;
    ctx->x[4] = a4;
    ctx->x[5] = a5;
    rt_svc(ctx, number, 0x7000001000);
    return Regs{ctx->x[0], ctx->x[1], ctx->x[2]};
}

// A supervisor call on the calling guest thread's context.
inline Regs gsvc(uint32_t number, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0) {
    return svc(kernel_current_context(), number, a0, a1, a2, a3);
}

inline uint32_t* word(uint64_t address) { return (uint32_t*)(uintptr_t)address; }

// The stub address of a host function used as a guest thread entry.
inline uint64_t entry_of(const char* name, HleFn fn) { return hle_stub_register(name, fn); }

// Creates and starts a thread the way the game does; arg arrives in x0.
inline GuestThread* spawn(uint64_t entry, void* arg, int32_t priority, int32_t core) {
    GuestThread* t = kernel_thread_create(entry, (uint64_t)(uintptr_t)arg, SCRATCH + 0x80000, priority, core);
    EXPECT_TRUE(kernel_thread_start(t));
    return t;
}

// Polls cond (under kernel_lock) until it holds; fails the test after a
// generous bound so a broken kernel cannot hang the suite.
template <typename F>
bool eventually(F cond) {
    for (int i = 0; i < 20000; i++) {
        kernel_lock();
        bool ok = cond();
        kernel_unlock();
        if (ok) return true;
        plat_sleep_until_ns(plat_now_ns() + 500000);
    }
    return false;
}

inline bool waiting_for_core(GuestThread* t) {
    return eventually([t] { return kernel_thread_waits_for_core(t); });
}

inline bool exited(GuestThread* t) {
    return eventually([t] { return t->exited == 1; });
}

// A guest mutex as the game's SDK builds it on a lock word: an atomic take,
// else the waiters bit and the arbitrate-lock call; an atomic release, else
// the arbitrate-unlock call. Used on guest threads.
constexpr uint32_t BIT = 0x40000000;

struct GuestMutex {
    uint64_t word;

    void lock(uint32_t me) {
        for (;;) {
            uint32_t cur = 0;
            if (__atomic_compare_exchange_n(ktest::word(word), &cur, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                return;
            if (!(cur & BIT) &&
                !__atomic_compare_exchange_n(ktest::word(word), &cur, cur | BIT, false, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
                continue;
            gsvc(0x1A, cur & ~BIT, word, me);
            if ((__atomic_load_n(ktest::word(word), __ATOMIC_ACQUIRE) & ~BIT) == me) return;
        }
    }

    void unlock(uint32_t me) {
        uint32_t cur = me;
        if (__atomic_compare_exchange_n(ktest::word(word), &cur, 0u, false, __ATOMIC_RELEASE, __ATOMIC_RELAXED))
            return;
        gsvc(0x1B, word);
    }
};

// A counting semaphore on wait-for-address and signal-to-address.
struct Semaphore {
    uint64_t count;

    void acquire() {
        for (;;) {
            int32_t v = (int32_t)__atomic_load_n(word(count), __ATOMIC_ACQUIRE);
            if (v > 0) {
                uint32_t expect = (uint32_t)v;
                if (__atomic_compare_exchange_n(word(count), &expect, (uint32_t)(v - 1), false, __ATOMIC_ACQUIRE,
                                                __ATOMIC_RELAXED))
                    return;
                continue;
            }
            gsvc(0x34, count, 2, 0, (uint64_t)-1);  // wait while it is 0
        }
    }

    void release() {
        __atomic_fetch_add(word(count), 1u, __ATOMIC_RELEASE);
        gsvc(0x35, count, 0, 0, 1);
    }
};

// An ordered record of what threads did.
struct Trace {
    std::atomic<int> n{0};
    char seq[64] = {};
    void mark(char c) { seq[n.fetch_add(1)] = c; }
    std::string str() const { return std::string(seq, (size_t)n.load()); }
};

// Every test starts from an empty kernel and leaves one behind.
class KernelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        reserve_guest();
    }
    void TearDown() override {
        int stop = kernel_stop_guest_threads(nullptr);
        EXPECT_EQ(stop, 0);
        kernel_reset();
        // A thread that did not stop may still use its state: it is kept.
        if (stop == 0)
            for (auto& [p, free_fn] : owned_) free_fn(p);
        owned_.clear();
    }
    // A fresh record for this test that its guest threads may use until they
    // have stopped (freed in TearDown, after the stop), so that a repeated
    // test starts from the same state.
    template <typename T>
    T& fresh() {
        T* p = new T();
        owned_.push_back({p, [](void* q) { delete (T*)q; }});
        return *p;
    }

private:
    std::vector<std::pair<void*, void (*)(void*)>> owned_;
};

}  // namespace ktest
