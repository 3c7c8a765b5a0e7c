// The time services "time:u", "time:a" and "time:s": the system clocks
// answer the host's UTC time, the steady clock counts whole seconds of the
// guest tick, the device's time zone is UTC, and the time shared memory that
// the SDK reads without IPC. Also the SDK's current-time function.
#pragma once

#include <cstdint>

#include "kernel/kernel.h"
#include "cpu/registry.h"

// The clock source id: "Quintrel" then the bytes 01 02 03 04 05 06 07 08.
extern const uint8_t TIME_CLOCK_SOURCE_ID[16];

// The host's current time in seconds since 1970-01-01 00:00 UTC.
int64_t time_utc_seconds();
// Whole seconds of the guest tick (19.2 MHz).
uint64_t time_steady_seconds();

// The root object of all three services and the sub-interfaces it hands out.
void time_static_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void time_system_clock(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void time_steady_clock(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void time_zone_service(ServiceObject* self, IpcRequest* req, IpcReply* reply);

// Fills the time shared memory once the game has mapped it.
void time_shm_init(KernelShmem* shm);

// Reset hook: the next boot's first ask makes a new shared-memory block.
void time_reset();
