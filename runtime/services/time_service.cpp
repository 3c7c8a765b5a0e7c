/*
 * Serves the time IPC services. The static service hands out system-clock, steady-clock and
 * time-zone objects, and creates one shared-memory block per boot under g_time's lock, which
 * time_shm_init fills once the block is mapped. System clocks answer host UTC seconds, and the
 * steady clock answers whole seconds of the guest tick. Each clock answer and the shared memory
 * pair a value with TIME_CLOCK_SOURCE_ID. time_reset forgets the block's handle, so the next
 * boot's first ask creates a new one. The SDK's current-time function is bound here too and writes
 * host UTC seconds straight into guest memory.
 */
#include "services/time_service.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <pthread.h>

#include "ipc/ipc.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "services/time_zone.h"

// These 16 bytes follow every steady time point and clock context this file hands out, both in
// replies and in the shared memory.
const uint8_t TIME_CLOCK_SOURCE_ID[16] = {'Q', 'u', 'i', 'n', 't', 'r', 'e', 'l', 1, 2, 3, 4, 5, 6, 7, 8};

namespace {

constexpr uint64_t TIME_SHM_SIZE = 4096;
// Divides rt_ticks into whole seconds: 38,400,000 ticks give 2, and 19,199,999 give 0.
constexpr uint64_t GUEST_TICKS_PER_SECOND = 19200000;

struct TimeState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;  // the first ask of a boot
    KernelHandle shm_handle = 0;  // this boot's shared memory, 0 until asked
    // Counted only to limit the current-time log line to the first three calls.
    std::atomic<int> current_time_calls{0};
};
TimeState g_time;

// u64 UTC seconds - s, u64 s, as one snapshot.
void clock_context(uint8_t out[16]) {
    // Steady seconds are read once and used for the offset too, so offset plus s gives back the
    // UTC seconds read here: UTC 1000 with s 40 stores 960, then 40.
    uint64_t s = time_steady_seconds();
    uint64_t offset = (uint64_t)time_utc_seconds() - s;
    memcpy(out, &offset, 8);
    memcpy(out + 8, &s, 8);
}

}  // namespace

int64_t time_utc_seconds() { return (int64_t)time(nullptr); }

uint64_t time_steady_seconds() { return rt_ticks() / GUEST_TICKS_PER_SECOND; }

void time_static_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    // Commands 0, 1, 4 and 5 each get a new system-clock object. Unknown commands are logged and
    // answered with 16 zero bytes rather than an error.
    switch (req->command) {
    case 0:
    case 1:
    case 4:
    case 5:
        ipc_reply_push_object(reply, ipc_service_new("ISystemClock", time_system_clock, nullptr));
        break;
    case 2:
        ipc_reply_push_object(reply, ipc_service_new("ISteadyClock", time_steady_clock, nullptr));
        break;
    case 3:
        ipc_reply_push_object(reply, ipc_service_new("ITimeZoneService", time_zone_service, nullptr));
        break;
    case 20: {
        // The lock makes the first ask of a boot create the block, and every later ask on any
        // thread shares that one handle. The handle is read under the lock and copied into the
        // reply after the lock is released.
        pthread_mutex_lock(&g_time.lock);
        if (!g_time.shm_handle) kernel_shmem_create(TIME_SHM_SIZE, time_shm_init, &g_time.shm_handle);
        KernelHandle h = g_time.shm_handle;
        pthread_mutex_unlock(&g_time.lock);
        ipc_reply_copy_handle(reply, h);
        break;
    }
    case 100:
    case 101:
        ipc_reply_u8(reply, 0, 0);
        break;
    default:
        rt_log("[time] IStaticService cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

void time_system_clock(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:
        ipc_reply_u64(reply, 0, (uint64_t)time_utc_seconds());
        break;
    case 2: {
        uint8_t context[32];
        clock_context(context);
        // The 32-byte context holds the offset and steady seconds from clock_context, followed by
        // the source id.
        memcpy(context + 16, TIME_CLOCK_SOURCE_ID, 16);
        ipc_reply_put(reply, 0, context, sizeof context);
        break;
    }
    default:
        // Other commands are logged and leave the reply untouched.
        rt_log("[time] ISystemClock cmd %u (ok)\n", req->command);
    }
}

void time_steady_clock(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: {
        // A steady time point is 8 bytes of seconds followed by the 16-byte source id.
        uint8_t point[24];
        uint64_t s = time_steady_seconds();
        memcpy(point, &s, 8);
        memcpy(point + 8, TIME_CLOCK_SOURCE_ID, 16);
        ipc_reply_put(reply, 0, point, sizeof point);
        break;
    }
    default:
        rt_log("[time] ISteadyClock cmd %u (ok)\n", req->command);
        ipc_reply_u64(reply, 0, 0);
    }
}

void time_zone_service(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0: {
        // The name goes out as a 36-byte field, zero after "UTC".
        char name[36] = "UTC";
        ipc_reply_put(reply, 0, name, sizeof name);
        break;
    }
    case 100:
    case 101: {
        int64_t t = (int64_t)ipc_request_u64(req, 0);
        TimeCalendar cal;
        // Command 101 asks for the host's local calendar, and 100 asks for UTC.
        if (!time_to_calendar(t, req->command == 101, &cal)) {
            // No calendar can hold it: an error, not a made-up date.
            rt_log("[time] ITimeZoneService cmd %u: time %lld has no calendar\n", req->command, (long long)t);
            reply->result = IPC_RESULT_OUT_OF_RANGE;
            break;
        }
        ipc_reply_put(reply, 0, &cal, sizeof cal);
        break;
    }
    case 201: {
        int64_t t = 0;
        bool ok = time_from_local_calendar(ipc_request_u16(req, 0), ipc_request_u8(req, 2), ipc_request_u8(req, 3),
                                           ipc_request_u8(req, 4), ipc_request_u8(req, 5), ipc_request_u8(req, 6), &t);
        // The time is written to the first C buffer if there is one, else to the first B buffer.
        const IpcBuffer* out = req->c_count > 0 ? &req->c[0] : req->b_count > 0 ? &req->b[0] : nullptr;
        // The count of times written: nothing goes into a buffer too small for it.
        uint32_t written = 0;
        if (ok && out && out->size >= 8) {
            memcpy((void*)out->address, &t, 8);
            written = 1;
        } else {
            rt_log("[time] ITimeZoneService cmd 201: %s\n", !ok ? "the host cannot convert that calendar time"
                                                                : "no output buffer of 8 bytes");
        }
        ipc_reply_u32(reply, 0, written);
        break;
    }
    default:
        rt_log("[time] ITimeZoneService cmd %u (ok)\n", req->command);
        ipc_reply_zeros(reply, 16);
    }
}

void time_shm_init(KernelShmem* shm) {
    rt_log("[time] shared memory mapped at %llx\n", (unsigned long long)shm->mapped);
    constexpr uint64_t end = 0xA8;  // the last filled byte + 1
    // Nothing is written unless the whole span up to end lies in guest memory. Each clock_context
    // call below takes its own snapshot.
    if (!plat_guest_range_contains(shm->mapped, end)) {
        rt_log("[time] shared memory at %llx is not guest memory: left empty\n", (unsigned long long)shm->mapped);
        return;
    }
    uint8_t* base = (uint8_t*)shm->mapped;
    memcpy(base + 0x10, TIME_CLOCK_SOURCE_ID, 16);
    clock_context(base + 0x40);
    memcpy(base + 0x50, TIME_CLOCK_SOURCE_ID, 16);
    clock_context(base + 0x88);
    memcpy(base + 0x98, TIME_CLOCK_SOURCE_ID, 16);
}

void time_reset() {
    pthread_mutex_lock(&g_time.lock);
    // Only the handle is forgotten; the mutex and the call counter keep their state.
    g_time.shm_handle = 0;
    pthread_mutex_unlock(&g_time.lock);
}
RESET_HOOK(time_reset, 11);

// All three service names share one root handler, so they answer alike.
SVC_BINDING("time:u", time_static_service);
SVC_BINDING("time:a", time_static_service);
SVC_BINDING("time:s", time_static_service);

// ---- The SDK's current-time function ----

namespace {

void time_get_current_time(GuestContext* ctx) {
    // fetch_add returns the count before this call, so only calls 0, 1 and 2 log.
    if (g_time.current_time_calls.fetch_add(1) < 3)
        rt_log("[time] StandardUserSystemClock::GetCurrentTime (host clock)\n");
    // x0 holds the guest address of the output, and 0 means no time is written. On return, x0
    // holds 0 as the result.
    uint64_t out = ctx->x[0];
    if (out != 0) {
        if (!plat_guest_range_contains(out, 8)) {
            rt_log("FATAL: nn::time::StandardUserSystemClock::GetCurrentTime: output address %llx is outside "
                   "guest memory\n",
                   (unsigned long long)out);
            rt_fatal();
        }
        int64_t now = time_utc_seconds();
        memcpy((void*)out, &now, 8);
    }
    ctx->x[0] = 0;
}

}  // namespace

HLE_BINDING("_ZN2nn4time23StandardUserSystemClock14GetCurrentTimeEPNS0_9PosixTimeE", time_get_current_time);
