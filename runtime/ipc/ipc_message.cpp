// IPC message layout: requests read out of the message buffer, replies
// written into it, and the small readers and writers handlers use.
#include "ipc/ipc_message.h"

#include <cstring>

#include "diag/log.h"
#include "ipc/ipc_message_body.h"
#include "platform/byte_order.h"

namespace {

using ipc_body::ReplyLayout;

// The first choice among (primary, secondary): primary with a size, else
// secondary with a size, else primary, else secondary.
bool choose_buffer(const IpcBuffer* primary, int primary_count, const IpcBuffer* secondary, int secondary_count,
                   int n, IpcBuffer* out) {
    *out = IpcBuffer{};
    // has_p and has_s reject a negative n or an n past the count, so neither array is read out of
    // range. For example, n = 1 with b_count 1 and c_count 2 skips B and always ends at c[1],
    // whether or not it has a size.
    bool has_p = n >= 0 && n < primary_count;
    bool has_s = n >= 0 && n < secondary_count;
    // A sized descriptor wins over the primary's place. A zero-size primary is returned only when
    // the secondary has no sized entry either.
    if (has_p && primary[n].size != 0) *out = primary[n];
    else if (has_s && secondary[n].size != 0) *out = secondary[n];
    else if (has_p) *out = primary[n];
    else if (has_s) *out = secondary[n];
    else return false;
    return true;
}

// Gives the handle-descriptor words: one header word plus one per handle, or none without handles;
// negative counts count as 0. For example, 2 copies and 1 move give 4 words.
uint64_t handle_words_of(const IpcReplyMessage* r) {
    uint64_t n = (uint64_t)(r->copy_count > 0 ? r->copy_count : 0) + (uint64_t)(r->move_count > 0 ? r->move_count : 0);
    return n ? 1 + n : 0;
}

// Offsets depend on msg's own address because the body is aligned as a guest address.
// ipc_reply_bytes and ipc_write_reply both take the layout from here, so they agree.
ReplyLayout reply_layout(const uint8_t* msg, const IpcReplyMessage* r) {
    return ipc_body::reply_layout(msg, handle_words_of(r), r->domain, r->data_size,
                                  r->object_count > 0 ? (uint64_t)r->object_count : 0);
}

}  // namespace

uint32_t ipc_parse_request(const uint8_t* msg, bool domain, IpcRequest* req, IpcParsed* parsed) {
    return ipc_body::parse_request(msg, domain, req, parsed);
}

uint64_t ipc_reply_bytes(const uint8_t* msg, const IpcReplyMessage* r) { return reply_layout(msg, r).end; }

bool ipc_write_reply(uint8_t* msg, const IpcReplyMessage* r) {
    // The descriptor packs each count into four bits (see the store below), so 15 is the most each
    // can hold.
    if (r->copy_count < 0 || r->copy_count > 15 || r->move_count < 0 || r->move_count > 15 || r->object_count < 0 ||
        r->data_size > IPC_REPLY_DATA_MAX)
        return false;
    ReplyLayout at = reply_layout(msg, r);
    // Checked before anything is written, so a refused reply leaves the buffer as it was.
    if (at.end > IPC_MESSAGE_SIZE) return false;
    // A plain reply writes no object ids even when object_count is set.
    int nids = r->domain ? r->object_count : 0;
    bool handles = r->copy_count > 0 || r->move_count > 0;
    ipc_body::write_frame(msg, at, r->domain, handles, (uint32_t)nids, r->result, r->data, r->data_size);
    if (handles) {
        // Copies go in bits 1-4 and moves in bits 5-8, so 1 copy and 2 moves give 2 + 64 = 0x42.
        // The handles follow from word 3, copies first.
        put_le32(msg + 8, (uint32_t)r->copy_count * 2 + (uint32_t)r->move_count * 32);
        uint8_t* p = msg + 12;
        for (int i = 0; i < r->copy_count; i++, p += 4) put_le32(p, r->copies[i]);
        for (int i = 0; i < r->move_count; i++, p += 4) put_le32(p, r->moves[i]);
    }
    for (int i = 0; i < nids; i++) put_le32(msg + at.ids + 4 * (uint64_t)i, r->object_ids[i]);
    return true;
}

bool ipc_write_data_reply(uint8_t* msg, bool domain, uint32_t result, const uint8_t* data, uint32_t data_size) {
    return ipc_body::write_data_reply(msg, domain, result, data, data_size);
}

// ---- Reading requests and writing replies (for handlers) ----

uint64_t ipc_request_short(const IpcRequest* req, uint32_t offset, uint32_t size) {
    // Because v starts at 0 and the read is capped at 8 bytes, a short read leaves the high bytes
    // 0 and never writes past v.
    uint64_t v = 0;
    ipc_request_read(req, offset, &v, size < 8 ? size : 8);
    return v;
}

bool ipc_request_read(const IpcRequest* req, uint32_t offset, void* out, uint32_t size) {
    // The subtraction runs only after offset <= data_size, so it cannot wrap, and offset + size is
    // never formed. With data_size 8, offset 6 and size 4, 4 > 2 falls through.
    if (offset <= req->data_size && size <= req->data_size - offset) {  // the usual case: all sent
        memcpy(out, req->data + offset, size);
        return true;
    }
    // Zero-fill, then copy what was sent. In the example above this copies 2 bytes, leaves 2 zero
    // and returns false.
    memset(out, 0, size);
    uint64_t avail = offset < req->data_size ? req->data_size - offset : 0;
    uint64_t n = size < avail ? size : avail;
    if (n) memcpy(out, req->data + offset, n);
    return n == size;
}

bool ipc_out_buffer(const IpcRequest* req, int n, IpcBuffer* out) {
    return choose_buffer(req->b, req->b_count, req->c, req->c_count, n, out);
}

bool ipc_in_buffer(const IpcRequest* req, int n, IpcBuffer* out) {
    return choose_buffer(req->a, req->a_count, req->x, req->x_count, n, out);
}

// The reply's data is zeroed as data_size grows: bytes between the old size
// and the new one that are not written read as 0.
static void reply_grow(IpcReply* reply, uint32_t size) {
    // The size only grows. Zeroing starts at the old size, so bytes already written stay.
    if (reply->data_size >= size) return;
    memset(reply->data + reply->data_size, 0, size - reply->data_size);
    reply->data_size = size;
}

bool ipc_reply_put(IpcReply* reply, uint32_t offset, const void* src, uint32_t size) {
    // This is the same wrap-free bound as the read: offset 510 with size 4 fails because 4 > 2.
    if (offset > IPC_REPLY_DATA_MAX || size > IPC_REPLY_DATA_MAX - offset) return false;
    // A write past data_size first zeroes the gap before offset. A write inside earlier data never
    // shrinks data_size.
    reply_grow(reply, offset);
    memcpy(reply->data + offset, src, size);
    if (reply->data_size < offset + size) reply->data_size = offset + size;
    return true;
}

bool ipc_reply_put_value(IpcReply* reply, uint32_t offset, uint64_t value, uint32_t size) {
    // The value's first bytes are its low ones, so size 2 sends its low 16 bits.
    return ipc_reply_put(reply, offset, &value, size < 8 ? size : 8);
}

void ipc_reply_zeros(IpcReply* reply, uint32_t size) {
    // A size too large is cut to IPC_REPLY_DATA_MAX rather than refused.
    if (size > IPC_REPLY_DATA_MAX) size = IPC_REPLY_DATA_MAX;
    reply_grow(reply, size);
}

namespace {

// Adds a handle to one of the reply's handle lists (kind: "copy" or "move").
bool reply_add_handle(uint32_t* handles, int32_t* count, KernelHandle handle, const char* kind) {
    // A negative count is refused too, so handles[-1] is never written.
    if (*count < 0 || *count >= IPC_MAX) {
        rt_log("[ipc] reply has no room for %s handle %x\n", kind, handle);
        return false;
    }
    handles[(*count)++] = handle;
    return true;
}

}  // namespace

bool ipc_reply_copy_handle(IpcReply* reply, KernelHandle handle) {
    return reply_add_handle(reply->copy_handles, &reply->copy_count, handle, "copy");
}

bool ipc_reply_move_handle(IpcReply* reply, KernelHandle handle) {
    return reply_add_handle(reply->move_handles, &reply->move_count, handle, "move");
}

int ipc_reply_push_object(IpcReply* reply, ServiceObject* obj) {
    if (!obj || reply->out_object_count < 0 || reply->out_object_count >= IPC_MAX) {
        rt_log("[ipc] reply has no room for object %s\n", obj && obj->name ? obj->name : "(null)");
        return -1;
    }
    reply->out_objects[reply->out_object_count] = obj;
    // Returns the slot obj went into, before the count is raised.
    return reply->out_object_count++;
}
