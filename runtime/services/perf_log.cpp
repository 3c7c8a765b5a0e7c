#include "services/perf_log.h"

#include <cstring>

#include "diag/log.h"

namespace {

// The packet header before the first chunk.
constexpr uint64_t LM_HEADER_SIZE = 24;

bool is_text_chunk(uint8_t type) { return type == 2 || (type >= 4 && type <= 7); }

// Appends up to n bytes to the line, leaving out NUL bytes (the SDK's texts
// often carry their terminator); returns false once the line is full.
bool line_append(char* line, size_t* len, const uint8_t* src, size_t n) {
    for (size_t i = 0; i < n && *len < LM_LINE_MAX; i++)
        if (src[i]) line[(*len)++] = (char)src[i];
    line[*len] = 0;
    return *len < LM_LINE_MAX;
}

}  // namespace

int lm_log_packet(const uint8_t* packet, uint64_t size) {
    if (size <= LM_HEADER_SIZE + 1) return 0;
    char line[LM_LINE_MAX + 1];
    size_t len = 0;
    line[0] = 0;
    uint64_t pos = LM_HEADER_SIZE;
    while (size - pos >= 2) {
        uint8_t type = packet[pos];
        uint8_t n = packet[pos + 1];
        if (size - pos - 2 < n) break;  // the chunk runs past the packet's end
        const uint8_t* data = packet + pos + 2;
        pos += 2 + (uint64_t)n;
        size_t visible = 0;
        for (size_t i = 0; i < n; i++) visible += data[i] != 0;
        if (!is_text_chunk(type) || visible == 0) continue;
        bool room = len == 0 || line_append(line, &len, (const uint8_t*)" | ", 3);
        if (room) room = line_append(line, &len, data, n);
        if (!room) {
            rt_log("[lm] %s\n", line);
            return 1;
        }
    }
    if (len == 0) return 0;
    rt_log("[lm] %s\n", line);
    return 1;
}

// The fuzz build takes the packet walk alone, without the IPC core.
#ifndef CORVALE_FUZZ_BUILD

void ipc_service_apm(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 0:  // OpenSession
        ipc_reply_push_object(reply, ipc_service_new("apm:ISession", apm_session, nullptr));
        break;
    case 1:  // GetPerformanceMode
        ipc_reply_u32(reply, 0, 1);
        break;
    default:
        break;
    }
}

void apm_session(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    if (req->command == 1) ipc_reply_u32(reply, 0, APM_PERFORMANCE_CONFIGURATION);
}

void ipc_service_lm(ServiceObject*, IpcRequest* req, IpcReply* reply) {
    if (req->command == 0) ipc_reply_push_object(reply, ipc_service_new("lm:ILogger", lm_logger, nullptr));
}

void lm_logger(ServiceObject*, IpcRequest* req, IpcReply*) {
    if (req->command != 0) return;
    IpcBuffer packet;
    if (ipc_in_buffer(req, 0, &packet) && packet.size) lm_log_packet((const uint8_t*)packet.address, packet.size);
}

SVC_BINDING("apm", ipc_service_apm);
SVC_BINDING("lm", ipc_service_lm);

#endif  // CORVALE_FUZZ_BUILD
