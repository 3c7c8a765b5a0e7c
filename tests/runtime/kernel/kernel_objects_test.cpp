// Handles and kernel objects: allocation order, events, shared memory, close,
// and what a reset keeps.
#include "kernel_test_util.h"

#include "diag/log.h"

using namespace ktest;

namespace {

class KernelObjects : public KernelTest {};

KernelEvent* new_event(KernelHandle* w, KernelHandle* r) { return kernel_event_create_hle(w, r); }

// Handles are dealt from 0x101 upward, so the pair comes out as write 0x101 and read 0x102, and
// each handle adds one reference.
TEST_F(KernelObjects, HandlesStartAt0x101AndReuseTheLowestFreeSlot) {
    KernelHandle w, r;
    KernelEvent* ev = new_event(&w, &r);
    EXPECT_EQ(w, 0x101u);
    EXPECT_EQ(r, 0x102u);
    EXPECT_EQ(ev->head.kind, KOBJ_EVENT);
    EXPECT_EQ(ev->head.refcount, 2u);
    EXPECT_EQ(ev->head.signaled, 0);
    EXPECT_EQ(kernel_handle_get(w), &ev->head);
    EXPECT_EQ(kernel_handle_get(r), &ev->head);

    KernelHandle w2, r2;
    new_event(&w2, &r2);
    EXPECT_EQ(w2, 0x103u);
    GuestContext ctx{};
    // Closing 0x101 through svc 0x16 drops only that slot: refcount goes 2 to 1, and the read
    // handle 0x102 still names the event.
    EXPECT_EQ(svc(&ctx, 0x16, 0x101).x0, 0u);
    EXPECT_EQ(ev->head.refcount, 1u);
    EXPECT_EQ(kernel_handle_get(0x101), nullptr);
    // The lowest free slot comes first again.
    EXPECT_EQ(kernel_handle_alloc(&ev->head), 0x101u);
    // 0x102 to 0x104 are still held by the two events, so after 0x101 is refilled the next free
    // slot is 0x105.
    EXPECT_EQ(kernel_handle_alloc(&ev->head), 0x105u);
}

TEST_F(KernelObjects, OnlyTableValuesAndTheCurrentThreadNameObjects) {
    KernelHandle w, r;
    new_event(&w, &r);
    // 0 and 0x100 fall below the first slot, 0x1100 and above lie past the last one at 0x10FF, and
    // 0xFFFF8000 is the current-thread value.
    for (KernelHandle h : {0u, 0x100u, 0x1100u, 0xFFFFFFFFu, 0xFFFF8000u})
        EXPECT_EQ(kernel_handle_get(h), nullptr) << std::hex << h;  // a host thread has no thread object
}

TEST_F(KernelObjects, CloseAlwaysAnswersZeroAndChangesNothingElse) {
    KernelHandle w, r;
    KernelEvent* ev = new_event(&w, &r);
    GuestContext ctx{};
    for (uint64_t h : {0xFFFF8000ull, 0ull, 0x100ull, 0x1100ull, 0x200ull /* empty slot */}) {
        EXPECT_EQ(svc(&ctx, 0x16, h).x0, 0u);
    }
    // None of those closes hit a live slot, so both handles and both references stay.
    EXPECT_EQ(ev->head.refcount, 2u);
    EXPECT_EQ(kernel_handle_get(w), &ev->head);
    EXPECT_EQ(kernel_handle_get(r), &ev->head);
}

TEST_F(KernelObjects, TheLastSlotIsTakenLastAndThenTheTableIsFull) {
    // One zeroed object is entered in every slot; allocating 0x101 through 0x10FE is 4094 handles,
    // leaving 0x10FF as the only free slot.
    static KernelEvent ev{};
    for (KernelHandle h = 0x101; h <= 0x10FE; h++) ASSERT_EQ(kernel_handle_alloc(&ev.head), h);
    // Free one slot low down and one high up: the low one is taken first.
    kernel_handle_close(0x200);
    // The freed 0x200 is found before 0x10FF, which shows the search runs from the bottom and does
    // not resume after the last allocation.
    EXPECT_EQ(kernel_handle_alloc(&ev.head), 0x200u);
    EXPECT_EQ(kernel_handle_alloc(&ev.head), 0x10FFu);
    // With all 0xFFF slots from 0x101 to 0x10FF taken, the next allocation ends the process with
    // this message.
    EXPECT_DEATH(kernel_handle_alloc(&ev.head), "FATAL: out of handles");
}

TEST_F(KernelObjects, EventCallsFromTheGame) {
    GuestContext ctx{};
    Regs made = svc(&ctx, 0x45);
    ASSERT_EQ(made.x0, 0u);
    // svc 0x45 answers with status in x0 and the two new handles in x1 and x2.
    KernelHandle w = (KernelHandle)made.x1, r = (KernelHandle)made.x2;
    EXPECT_EQ(w, 0x101u);
    EXPECT_EQ(r, 0x102u);
    KernelObject* ev = kernel_handle_get(w);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->refcount, 2u);

    // Reset signal on a cleared event fails; clear always succeeds.
    EXPECT_EQ(svc(&ctx, 0x17, r).x0, KERNEL_INVALID_STATE);
    EXPECT_EQ(svc(&ctx, 0x12, r).x0, 0u);
    EXPECT_EQ(svc(&ctx, 0x11, w).x0, 0u);
    EXPECT_EQ(ev->signaled, 1);
    EXPECT_EQ(svc(&ctx, 0x17, r).x0, 0u);
    EXPECT_EQ(ev->signaled, 0);
    // Signal and clear accept either handle of the pair: signalling through r and clearing through
    // w act on the same object.
    EXPECT_EQ(svc(&ctx, 0x11, r).x0, 0u);
    EXPECT_EQ(svc(&ctx, 0x12, w).x0, 0u);
    EXPECT_EQ(ev->signaled, 0);

    // Those three calls take events only.
    KernelHandle shm_handle;
    kernel_shmem_create(0x1000, nullptr, &shm_handle);
    for (uint32_t number : {0x11u, 0x12u, 0x17u}) {
        // The shared-memory handle is live but of another kind, and 0x1234 is no slot at all; both
        // get the same error.
        EXPECT_EQ(svc(&ctx, number, shm_handle).x0, KERNEL_INVALID_HANDLE) << number;
        EXPECT_EQ(svc(&ctx, number, 0x1234).x0, KERNEL_INVALID_HANDLE) << number;
    }
}

TEST_F(KernelObjects, AClosedEventHandleCannotBeWaitedOnAlthoughTheObjectLives) {
    KernelHandle w, r;
    KernelEvent* ev = new_event(&w, &r);
    kernel_lock();
    kernel_event_signal(&ev->head);
    kernel_unlock();
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x16, r).x0, 0u);
    *word(SCRATCH) = r;
    Regs a = svc(&ctx, 0x18, 0, SCRATCH, 1, 0);
    EXPECT_EQ(a.x0, KERNEL_INVALID_HANDLE);
    // A failed wait sets x1 to 0xFFFFFFFF; the successful wait below sets it to 0.
    EXPECT_EQ(a.x1, 0xFFFFFFFFu);
    *word(SCRATCH) = w;
    a = svc(&ctx, 0x18, 0, SCRATCH, 1, 0);
    EXPECT_EQ(a.x0, 0u);
    EXPECT_EQ(a.x1, 0u);
}

KernelShmem* g_mapped_seen;
uint8_t g_byte_at_map;

// Records the object it was given and byte 17 as found on entry, before writing its own eight
// bytes.
void on_map(KernelShmem* shm) {
    g_mapped_seen = shm;
    g_byte_at_map = *(uint8_t*)(uintptr_t)(shm->mapped + 17);
    memset((void*)(uintptr_t)shm->mapped, 0x5A, 8);  // the service fills its block
}

TEST_F(KernelObjects, SharedMemoryIsZeroedRecordedAndHandedToItsService) {
    KernelHandle h;
    KernelShmem* shm = kernel_shmem_create(0x4000, on_map, &h);
    EXPECT_EQ(h, 0x101u);
    EXPECT_EQ(shm->head.kind, KOBJ_SHMEM);
    EXPECT_EQ(shm->head.refcount, 1u);
    EXPECT_EQ(shm->mapped, 0u);
    const uint64_t at = SCRATCH + 0x10000;
    // Filling with 0xEE first makes any byte the map leaves unzeroed show up.
    memset((void*)(uintptr_t)at, 0xEE, 0x4000);
    GuestContext ctx{};
    EXPECT_EQ(svc(&ctx, 0x13, h, at, 0x4000, 3).x0, 0u);
    EXPECT_EQ(shm->mapped, at);
    EXPECT_EQ(g_mapped_seen, shm);
    EXPECT_EQ(g_byte_at_map, 0);  // zero-filled before the callback ran
    EXPECT_EQ(*(uint8_t*)(uintptr_t)at, 0x5A);
    // The callback wrote only eight bytes, so a zero at the last byte, 0x3FFF, shows the whole
    // 0x4000 block was cleared.
    EXPECT_EQ(*(uint8_t*)(uintptr_t)(at + 0x3FFF), 0);

    // Wrong kinds are refused without touching memory.
    KernelHandle w, r;
    new_event(&w, &r);
    memset((void*)(uintptr_t)at, 0xEE, 16);
    EXPECT_EQ(svc(&ctx, 0x13, w, at, 0x4000, 3).x0, KERNEL_INVALID_HANDLE);
    // The buffer's first byte keeps 0xEE, so the refused map neither zeroed memory nor called the
    // callback.
    EXPECT_EQ(*(uint8_t*)(uintptr_t)at, 0xEE);
}

TEST_F(KernelObjects, TransferMemoryKeepsAddressAndSize) {
    GuestContext ctx{};
    Regs a = svc(&ctx, 0x15, 0, SCRATCH, 0x2000, 3);
    ASSERT_EQ(a.x0, 0u);
    KernelObject* obj = kernel_handle_get((KernelHandle)a.x1);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(obj->kind, KOBJ_TRANSFER_MEMORY);
    // svc 0x15 returns the new handle in x1, and the object stores the address and size it was
    // given.
    EXPECT_EQ(((KernelTransferMemory*)obj)->address, SCRATCH);
    EXPECT_EQ(((KernelTransferMemory*)obj)->size, 0x2000u);
    EXPECT_EQ(obj->refcount, 1u);
}

TEST_F(KernelObjects, AResetRestartsHandlesWhileServiceObjectsStayValid) {
    KernelHandle w, r;
    KernelEvent* ev = new_event(&w, &r);
    KernelHandle w2, r2;
    new_event(&w2, &r2);
    EXPECT_EQ(r2, 0x104u);
    kernel_reset();
    EXPECT_EQ(kernel_handle_get(0x101), nullptr);
    EXPECT_EQ(kernel_handle_get(0x104), nullptr);
    // The old object can be given new handles, from 0x101 again.
    EXPECT_EQ(ev->head.refcount, 2u);
    EXPECT_EQ(kernel_handle_alloc(&ev->head), 0x101u);
    EXPECT_EQ(ev->head.refcount, 3u);
    kernel_lock();
    kernel_event_signal(&ev->head);
    kernel_unlock();
    EXPECT_EQ(ev->head.signaled, 1);
}

}  // namespace
