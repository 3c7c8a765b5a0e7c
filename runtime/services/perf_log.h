// Two small services the game opens at start: "apm" (performance mode and
// configuration, fixed answers) and "lm" (the SDK's logger, whose packets
// become lines of the runtime's log).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipc/ipc.h"

// The performance configuration "apm:ISession" command 1 answers.
constexpr uint32_t APM_PERFORMANCE_CONFIGURATION = 0x92220008;
// The longest "[lm]" line text, without its terminator.
constexpr size_t LM_LINE_MAX = 1024;

// Logs the text chunks of one log packet as "[lm] ..." lines; returns the
// number of lines logged (0 or 1).
int lm_log_packet(const uint8_t* packet, uint64_t size);

void ipc_service_apm(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void apm_session(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void ipc_service_lm(ServiceObject* self, IpcRequest* req, IpcReply* reply);
void lm_logger(ServiceObject* self, IpcRequest* req, IpcReply* reply);
