// Command buffers for the tests of recording, sealed lists and the queue:
// guest objects made through the bound entry points, and the records of a
// sealed list read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "nvn/nvn_command_list.h"
#include "nvn/nvn_guest.h"
#include "nvn/nvn_memory.h"
#include "nvn_harness.h"

struct SealedRecord {
    HostCommandRecord head;
    std::vector<uint8_t> payload;
};

// The records of a sealed list, in order (empty when the handle is not one).
inline std::vector<SealedRecord> records_of(uint64_t handle) {
    std::vector<SealedRecord> out;
    uint64_t size = 0;
    const uint8_t* list = nvn_list_find(handle, &size);
    for (uint64_t at = 0; list;) {
        const HostCommandRecord* r = nvn_list_record(list, size, at);
        if (!r) break;
        SealedRecord s;
        s.head = *r;
        s.payload.assign((const uint8_t*)(r + 1), (const uint8_t*)r + r->size);
        out.push_back(s);
        at += r->size;
        if (r->opcode == NVN_OP_END) break;
    }
    return out;
}

inline std::vector<uint32_t> opcodes_of(uint64_t handle) {
    std::vector<uint32_t> ops;
    for (const SealedRecord& r : records_of(handle)) ops.push_back(r.head.opcode);
    return ops;
}

// A guest memory-pool object whose record places the pool at storage.
struct FakePool {
    HostMemoryPool record = {};
    uint64_t object = 0;
    FakePool(NvnHarness& h, uint64_t storage, uint64_t size) {
        record.storage = storage;
        record.size = size;
        object = h.alloc(64);
        HostMemoryPool* p = &record;
        memcpy(h.at<uint8_t>(object), &p, 8);
        nvn_record_enter(NVN_RECORD_MEMORY_POOL, &record);
    }
    ~FakePool() { nvn_record_forget(NVN_RECORD_MEMORY_POOL, &record); }
    FakePool(const FakePool&) = delete;
    FakePool& operator=(const FakePool&) = delete;
};

// A guest command buffer, initialized (and finalized at the end).
struct GuestCb {
    NvnHarness& h;
    uint64_t object;
    explicit GuestCb(NvnHarness& harness) : h(harness), object(harness.alloc(64)) {
        EXPECT_EQ(h.call("nvnCommandBufferInitialize", {object, 0}), 1u);
    }
    ~GuestCb() { h.call("nvnCommandBufferFinalize", {object}); }
    HostCommandBuffer* host() { return *h.at<HostCommandBuffer*>(object); }
    void begin() { h.call("nvnCommandBufferBeginRecording", {object}); }
    uint64_t end() { return h.call("nvnCommandBufferEndRecording", {object}); }
    // Calls the entry with x0 = this command buffer, x1.. = args and the
    // other argument registers zero, s0.. = s and the rest zero.
    uint64_t call(const char* name, std::initializer_list<uint64_t> args = {}, std::initializer_list<float> s = {}) {
        uint64_t address = h.proc(name);
        memset(h.ctx.x, 0, sizeof h.ctx.x);
        memset(h.ctx.v, 0, sizeof h.ctx.v);
        h.ctx.x[0] = object;
        int i = 1;
        for (uint64_t v : args) h.ctx.x[i++] = v;
        i = 0;
        for (float v : s) h.ctx.v[i++].f[0] = v;
        h.ctx.pc = address;
        rt_dispatch(&h.ctx);
        return h.ctx.x[0];
    }
};

// Submits the sealed lists to the queue, as the game does.
inline void submit_lists(NvnHarness& h, const std::vector<uint64_t>& handles) {
    uint64_t array = h.alloc(8 * handles.size());
    memcpy(h.at<uint8_t>(array), handles.data(), 8 * handles.size());
    h.call("nvnQueueSubmitCommands", {0, handles.size(), array});
}

// Records one command buffer with the calls and submits it; answers its
// handle.
inline uint64_t submit_calls(NvnHarness& h, const std::function<void(GuestCb&)>& calls) {
    GuestCb cb(h);
    cb.begin();
    calls(cb);
    uint64_t handle = cb.end();
    submit_lists(h, {handle});
    return handle;
}
