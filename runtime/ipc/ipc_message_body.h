// The bodies of the request parse and of the data reply writer, inline in
// both their own entries (ipc_message.cpp) and the IPC core's request path
// (ipc.cpp), which would otherwise pay two calls for every request. Only the
// ipc room includes this header.
#pragma once

#include <cstdint>
#include <cstring>

#include "ipc/ipc_message.h"
#include "platform/byte_order.h"

namespace ipc_body {

inline int kept(uint32_t n) { return n > (uint32_t)IPC_MAX ? IPC_MAX : (int)n; }

// Offset from msg of the next address at or after msg + off that is a multiple of align.
inline uint64_t align_from(const uint8_t* msg, uint64_t off, uint64_t align) {
    uint64_t at = (uint64_t)(uintptr_t)msg + off;
    return ((at + align - 1) & ~(align - 1)) - (uint64_t)(uintptr_t)msg;
}

inline bool buffers_ok(const IpcBuffer* b, int n) {
    for (int i = 0; i < n; i++) {
        if (b[i].size != 0 && !ipc_guest_range_ok(b[i].address, b[i].size)) return false;
    }
    return true;
}

// Where the parts of a reply go, as offsets from msg; end is just past it.
struct ReplyLayout {
    uint64_t header;  // the "SFCO" header (the domain response header is the 16 bytes before it)
    uint64_t data;
    uint64_t ids;
    uint64_t end;
};

// handle_words: the handle descriptor and its handles (0 without handles);
// ids: the object ids a domain reply carries.
inline ReplyLayout reply_layout(const uint8_t* msg, uint64_t handle_words, bool domain, uint32_t data_size,
                                uint64_t ids) {
    ReplyLayout at;
    at.header = align_from(msg, 8 + 4 * handle_words, 16) + (domain ? 16 : 0);
    at.data = at.header + 16;
    at.ids = at.data + (((uint64_t)data_size + 3) & ~3ull);
    at.end = at.ids + (domain ? 4 * ids : 0);
    return at;
}

// Zeroes the whole 0x100-byte area with sixteen 16-byte stores: a call to
// memset, or the string store the compiler makes of a fixed-size one, costs
// more than the stores themselves at this size.
inline void clear_area(uint8_t* msg) {
    typedef uint8_t Bytes16 __attribute__((vector_size(16)));
    const Bytes16 zero = {};
#pragma GCC unroll 16
    for (uint32_t at = 0; at < IPC_MESSAGE_SIZE; at += 16) memcpy(msg + at, &zero, 16);
}

// Copies a reply's data; the usual few bytes without a call.
[[gnu::always_inline]] inline void copy_data(uint8_t* to, const uint8_t* from, uint32_t size) {
    if (size > 16) {
        memcpy(to, from, size);
    } else if (size >= 8) {  // two words that may overlap
        uint64_t a, b;
        memcpy(&a, from, 8);
        memcpy(&b, from + size - 8, 8);
        memcpy(to, &a, 8);
        memcpy(to + size - 8, &b, 8);
    } else if (size >= 4) {
        uint32_t a, b;
        memcpy(&a, from, 4);
        memcpy(&b, from + size - 4, 4);
        memcpy(to, &a, 4);
        memcpy(to + size - 4, &b, 4);
    } else {
        for (uint32_t i = 0; i < size; i++) to[i] = from[i];
    }
}

// Clears the area and writes word 1, the domain response header, the "SFCO"
// header and the data: all of a reply but its handles and object ids.
[[gnu::always_inline]] inline void write_frame(uint8_t* msg, const ReplyLayout& at, bool domain, bool handles,
                                               uint32_t ids, uint32_t result, const uint8_t* data, uint32_t data_size) {
    uint32_t data_words = (data_size + 3) / 4;
    uint32_t raw_words = domain ? 12 + ids + data_words : 8 + data_words;
    // Every byte of the area is zero first: the padding between the parts
    // and the rest of the area after the reply stay so.
    clear_area(msg);
    put_le32(msg + 4, raw_words | (handles ? 0x80000000u : 0));
    if (domain && ids) put_le32(msg + at.header - 16, ids);
    put_le32(msg + at.header, IPC_MAGIC_REPLY);
    put_le32(msg + at.header + 8, result);
    copy_data(msg + at.data, data, data_size);
}

// The body of ipc_parse_request (ipc_message.h says what it fills and returns).
[[gnu::always_inline]] inline uint32_t parse_request(const uint8_t* msg, bool domain, IpcRequest* req,
                                                     IpcParsed* parsed) {
    *parsed = IpcParsed{};
    // Every scalar first: a message that stops early leaves them empty.
    req->command = 0;
    req->data = nullptr;
    req->data_size = 0;
    req->pid = 0;
    req->copy_count = req->move_count = 0;
    req->x_count = req->a_count = req->b_count = req->c_count = 0;
    req->domain_object = 0;
    req->in_object_count = 0;
    req->domain = nullptr;
    uint32_t w0 = le32(msg), w1 = le32(msg + 4);
    req->type = w0 & 0xFFFF;
    uint32_t nx = (w0 >> 16) & 15, na = (w0 >> 20) & 15, nb = (w0 >> 24) & 15;
    uint32_t raw_words = w1 & 0x3FF;
    uint32_t c_mode = (w1 >> 10) & 15;
    uint32_t nc = c_mode == 2 ? 1 : c_mode > 2 ? c_mode - 2 : 0;
    bool handles = (w1 >> 31) != 0;
    uint32_t hdesc = handles ? le32(msg + 8) : 0;
    bool has_pid = (hdesc & 1) != 0;
    uint32_t ncopy = (hdesc >> 1) & 15, nmove = (hdesc >> 5) & 15;
    uint64_t sent = ncopy | nmove << 8 | nx << 16 | na << 24 | (uint64_t)nb << 32 | (uint64_t)nc << 40;
    memcpy(&parsed->sent_copies, &sent, 8);

    // Every count is at most 15 and the raw size at most 1023 words, so the
    // sums below stay small; the whole message must lie in the area.
    uint64_t raw_start = 8 + (handles ? 4 + (has_pid ? 8 : 0) + 4 * (uint64_t)(ncopy + nmove) : 0) + 8 * (uint64_t)nx +
                         12 * (uint64_t)(na + nb);
    uint64_t c_start = raw_start + 4 * (uint64_t)raw_words;
    uint64_t end = c_start + 8 * (uint64_t)nc;
    parsed->end = (uint32_t)end;
    if (end > IPC_MESSAGE_SIZE) return IPC_RESULT_OUT_OF_RANGE;

    const uint8_t* p = msg + 8;
    if (handles) {
        p += 4;
        if (has_pid) {
            req->pid = le64(p);
            p += 8;
        }
        for (uint32_t i = 0; i < ncopy; i++, p += 4) {
            if (i < (uint32_t)IPC_MAX) req->copy_handles[i] = le32(p);
        }
        for (uint32_t i = 0; i < nmove; i++, p += 4) {
            if (i < (uint32_t)IPC_MAX) req->move_handles[i] = le32(p);
        }
        req->copy_count = kept(ncopy);
        req->move_count = kept(nmove);
    }
    for (uint32_t i = 0; i < nx; i++, p += 8) {
        if (i >= (uint32_t)IPC_MAX) continue;
        uint32_t lo = le32(p), hi = le32(p + 4);
        req->x[i].address = hi | (uint64_t)((lo >> 6) & 7) << 36 | (uint64_t)((lo >> 12) & 15) << 32;
        req->x[i].size = lo >> 16;
    }
    req->x_count = kept(nx);
    for (uint32_t i = 0; i < na + nb; i++, p += 12) {
        uint32_t k = i < na ? i : i - na;
        if (k >= (uint32_t)IPC_MAX) continue;
        IpcBuffer* d = i < na ? &req->a[k] : &req->b[k];
        uint32_t size_lo = le32(p), addr_lo = le32(p + 4), w2 = le32(p + 8);
        d->address = addr_lo | (uint64_t)((w2 >> 2) & 7) << 36 | (uint64_t)((w2 >> 28) & 15) << 32;
        d->size = size_lo | (uint64_t)((w2 >> 24) & 15) << 32;
    }
    req->a_count = kept(na);
    req->b_count = kept(nb);
    p = msg + c_start;
    for (uint32_t i = 0; i < nc && i < (uint32_t)IPC_MAX; i++, p += 8) {
        uint32_t lo = le32(p), hi = le32(p + 4);
        req->c[i].address = lo | (uint64_t)(hi & 0xFFFF) << 32;
        req->c[i].size = hi >> 16;
    }
    req->c_count = kept(nc);
    if (!buffers_ok(req->x, req->x_count) || !buffers_ok(req->a, req->a_count) || !buffers_ok(req->b, req->b_count) ||
        !buffers_ok(req->c, req->c_count))
        return IPC_RESULT_BAD_ADDRESS;

    uint64_t payload = align_from(msg, raw_start, 16);
    parsed->payload = (uint32_t)payload;
    bool request = req->type == IPC_TYPE_REQUEST || req->type == IPC_TYPE_REQUEST_WITH_CONTEXT;
    bool control = req->type == IPC_TYPE_CONTROL || req->type == IPC_TYPE_CONTROL_WITH_CONTEXT;
    if (!request && !control) return 0;

    uint64_t command_at = payload;
    if (request && domain) {
        if (payload + 16 > IPC_MESSAGE_SIZE) return IPC_RESULT_OUT_OF_RANGE;
        const uint8_t* dh = msg + payload;
        parsed->domain_header = true;
        parsed->domain_command = dh[0];
        sent |= (uint64_t)dh[1] << 48;
        memcpy(&parsed->sent_copies, &sent, 8);
        req->domain_object = le32(dh + 4);
        if (dh[0] == IPC_DOMAIN_CLOSE) return 0;
        uint64_t ids_at = payload + 16 + le16(dh + 2);
        int n = kept(dh[1]);
        if (ids_at + 4 * (uint64_t)n > IPC_MESSAGE_SIZE) return IPC_RESULT_OUT_OF_RANGE;
        for (int i = 0; i < n; i++) req->in_objects[i] = le32(msg + ids_at + 4 * (uint64_t)i);
        req->in_object_count = n;
        command_at = payload + 16;
    }
    if (command_at + 16 > IPC_MESSAGE_SIZE) return IPC_RESULT_OUT_OF_RANGE;
    parsed->has_command = true;
    parsed->magic_ok = le32(msg + command_at) == IPC_MAGIC_REQUEST;
    req->command = le32(msg + command_at + 8);
    uint64_t data_at = command_at + 16;
    req->data = msg + data_at;
    uint64_t size = raw_words >= 9 ? 4 * (uint64_t)raw_words - 32 : 0;
    // A domain message's size still counts its domain header: never let it
    // reach past the message area.
    if (size > IPC_MESSAGE_SIZE - data_at) size = IPC_MESSAGE_SIZE - data_at;
    req->data_size = (uint32_t)size;
    return 0;
}

// The body of ipc_write_data_reply. A reply of more than
// IPC_REPLY_DATA_MAX bytes never fits the area, so the one size check serves.
[[gnu::always_inline]] inline bool write_data_reply(uint8_t* msg, bool domain, uint32_t result, const uint8_t* data,
                                                    uint32_t data_size) {
    static_assert(IPC_REPLY_DATA_MAX > IPC_MESSAGE_SIZE);
    ReplyLayout at = reply_layout(msg, 0, domain, data_size, 0);
    if (at.end > IPC_MESSAGE_SIZE) return false;
    write_frame(msg, at, domain, false, 0, result, data, data_size);
    return true;
}

}  // namespace ipc_body
