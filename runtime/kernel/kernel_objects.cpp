// Kernel objects and the handle table.
#include <cstdlib>
#include <cstring>

#include "kernel/kernel_state.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

// Holds the kernel's shared state and its mutex, the handle table, and the making of events and
// shared-memory blocks. A handle is a slot index plus 0x101. Allocation and close run under
// kernel_lock, but each slot is written with one release store, so kernel_handle_slot can read it
// without the lock. Creators calloc the object and pass it to kernel_handle_alloc, which adds one
// to refcount for every slot that names it.
constinit KernelState g_kernel;
// Counts this thread's kernel_lock nesting: it goes up after the mutex is taken and down before it
// is released.
constinit thread_local int t_kernel_lock_depth KERNEL_TLS = 0;

void kernel_lock() {
    pthread_mutex_lock(&g_kernel.lock);
    t_kernel_lock_depth++;
}

void kernel_unlock() {
    t_kernel_lock_depth--;
    pthread_mutex_unlock(&g_kernel.lock);
}

KernelHandle kernel_handle_alloc(KernelObject* obj) {
    kernel_lock();
    int slot = -1;
    // The search starts at the hint, so filled slots below it are not scanned again. Example:
    // slots 0-3 full and hint 4 give slot 4, handle 0x105, and the hint becomes 5.
    for (int i = g_kernel.handle_hint; i < KERNEL_HANDLE_SLOTS; i++) {
        if (!g_kernel.handles[i]) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        kernel_unlock();
        rt_log("FATAL: out of handles\n");
        rt_fatal();
    }
    __atomic_store_n(&g_kernel.handles[slot], obj, __ATOMIC_RELEASE);
    g_kernel.handle_hint = slot + 1;
    obj->refcount++;
    kernel_unlock();
    return KERNEL_HANDLE_FIRST + (KernelHandle)slot;
}

KernelObject* kernel_handle_get(KernelHandle handle) {
    // The current-thread handle goes through the thread-local record, so a host thread gets null
    // for it.
    if (handle == KERNEL_HANDLE_CURRENT_THREAD) return t_kernel_current ? &t_kernel_current->head : nullptr;
    return kernel_handle_slot(handle);
}

void kernel_handle_close(KernelHandle handle) {
    if (handle < KERNEL_HANDLE_FIRST || handle > KERNEL_HANDLE_LAST) return;
    kernel_lock();
    int slot = (int)(handle - KERNEL_HANDLE_FIRST);
    KernelObject* obj = g_kernel.handles[slot];
    if (obj) {
        __atomic_store_n(&g_kernel.handles[slot], nullptr, __ATOMIC_RELEASE);
        obj->refcount--;
        // Lowering the hint to a freed slot keeps the rule that no free slot lies below it.
        if (slot < g_kernel.handle_hint) g_kernel.handle_hint = slot;
    }
    kernel_unlock();
}

static bool prof_svc_on() {
    static std::atomic<int> cached{-1};
    // -1 means the variable has not been read yet. The cached value is 1 or 0. Racing first calls
    // may each read the environment, but they store the same value.
    int v = cached.load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get("QUINTREL_PROF_SVC") ? 1 : 0;
        cached.store(v, std::memory_order_relaxed);
    }
    return v == 1;
}

static KernelEvent* event_make(KernelHandle* writable, KernelHandle* readable) {
    KernelEvent* ev = (KernelEvent*)calloc(1, sizeof(KernelEvent));
    ev->head.kind = KOBJ_EVENT;
    *writable = kernel_handle_alloc(&ev->head);
    *readable = kernel_handle_alloc(&ev->head);
    return ev;
}

__attribute__((noinline)) KernelEvent* kernel_event_create_hle(KernelHandle* writable, KernelHandle* readable) {
    KernelEvent* ev = event_make(writable, readable);
    if (prof_svc_on()) {
        // The module that holds the caller ("?" for the runtime itself).
        uint64_t offset = 0;
        // noinline keeps __builtin_return_address(0) pointing into the code that asked for the
        // event.
        const char* module = plat_module_of((uint64_t)(uintptr_t)__builtin_return_address(0), &offset);
        rt_log("[evt] hle w=%x r=%x from %s\n", *writable, *readable, module ? module : "?");
    }
    return ev;
}

KernelEvent* kernel_event_create_guest(KernelHandle* writable, KernelHandle* readable, uint64_t lr) {
    KernelEvent* ev = event_make(writable, readable);
    if (prof_svc_on()) rt_log("[evt] guest w=%llx r=%llx lr=%llx\n", (unsigned long long)*writable,
                              (unsigned long long)*readable, (unsigned long long)lr);
    return ev;
}

void kernel_event_signal(KernelObject* event) {
    // The signalled byte stays set after waking; nothing here clears it.
    event->signaled = 1;
    kernel_wake_sync_waiters(event);
}

KernelShmem* kernel_shmem_create(uint64_t size, KernelShmemMapFn on_map, KernelHandle* handle) {
    KernelShmem* shm = (KernelShmem*)calloc(1, sizeof(KernelShmem));
    shm->head.kind = KOBJ_SHMEM;
    shm->size = size;
    shm->on_map = on_map;
    *handle = kernel_handle_alloc(&shm->head);
    return shm;
}
