/*
 * Writes the socket service's {result, errno}[, n] answers, reads and writes the guest's 16-byte
 * socket address, and turns select time-outs into milliseconds for both socket modes.
 */
#include "services/sockets/bsd_reply.h"

#include <cstdint>
#include <cstring>

#include "ipc/ipc.h"

void bsd_answer(IpcReply* reply, int32_t r, uint32_t e) {
    // The result goes out as its two's-complement bits, so -1 becomes 0xFFFFFFFF.
    ipc_reply_u32(reply, 0, (uint32_t)r);
    ipc_reply_u32(reply, 4, e);
}

void bsd_answer3(IpcReply* reply, int32_t r, uint32_t e, uint32_t n) {
    bsd_answer(reply, r, e);
    ipc_reply_u32(reply, 8, n);
}

bool bsd_addr_in(const IpcRequest* req, int n, BsdAddr* out) {
    IpcBuffer in;
    if (!ipc_in_buffer(req, n, &in) || in.size < 8) return false;
    const uint8_t* b = (const uint8_t*)in.address;
    // Bytes 0 and 1, length and family, are not checked.
    out->port = (uint16_t)(b[2] << 8 | b[3]);
    out->address = (uint32_t)b[4] << 24 | (uint32_t)b[5] << 16 | (uint32_t)b[6] << 8 | b[7];
    return true;
}

void bsd_addr_out(const IpcRequest* req, int n, uint32_t address, uint16_t port) {
    IpcBuffer out;
    if (!ipc_out_buffer(req, n, &out) || !out.size) return;
    // Unlisted bytes stay zero; a buffer under 16 bytes gets a prefix.
    uint8_t b[16] = {16, 2, (uint8_t)(port >> 8), (uint8_t)port, (uint8_t)(address >> 24), (uint8_t)(address >> 16),
                     (uint8_t)(address >> 8), (uint8_t)address};
    memcpy((void*)out.address, b, out.size < 16 ? out.size : 16);
}

int64_t bsd_clamp_ms(int64_t seconds, int64_t micros) {
    constexpr int64_t kMaxSeconds = 1000000000;  // about 31 years
    if (seconds < 0) seconds = 0;
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    if (micros < 0) micros = 0;
    if (micros > 999999999) micros = 999999999;
    // 2 s and 500000 µs give 2500 ms; the caps keep the product within 64 bits.
    return seconds * 1000 + micros / 1000;
}

int64_t bsd_select_timeout_ms(const IpcRequest* req) {
    int64_t seconds = (int64_t)ipc_request_u64(req, 8);
    uint64_t micros = ipc_request_u64(req, 16);
    // The flag byte at offset 24 is read only when the request holds it.
    bool no_timeout = req->data_size > 24 && ipc_request_u8(req, 24) != 0;
    return no_timeout ? -1 : bsd_clamp_ms(seconds, micros > INT64_MAX ? INT64_MAX : (int64_t)micros);
}
