// Feeds arbitrary bytes to the IPC request parser as a message buffer (a host
// buffer of exactly 0x100 bytes, so AddressSanitizer catches any read past the
// message area), on a plain or a domain session and at any 4-byte alignment,
// then writes a reply shaped by the same bytes. The checks catch answers that
// point outside the message or break the record's bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ipc/ipc_message.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    data++;
    size--;
    // The message sits at the end of an exact allocation, shifted by 0-12 bytes.
    size_t shift = 4 * (mode & 3);
    uint8_t* block = (uint8_t*)malloc(IPC_MESSAGE_SIZE + shift);
    uint8_t* msg = block + shift;
    memset(msg, 0, IPC_MESSAGE_SIZE);
    memcpy(msg, data, size < IPC_MESSAGE_SIZE ? size : IPC_MESSAGE_SIZE);
    bool domain = (mode & 4) != 0;

    IpcRequest req;
    memset(&req, 0, sizeof req);
    IpcParsed parsed;
    uint32_t status = ipc_parse_request(msg, domain, &req, &parsed);
    check(status == 0 || status == IPC_RESULT_OUT_OF_RANGE || status == IPC_RESULT_BAD_ADDRESS);
    check(req.copy_count >= 0 && req.copy_count <= IPC_MAX && req.move_count >= 0 && req.move_count <= IPC_MAX);
    check(req.x_count >= 0 && req.x_count <= IPC_MAX && req.a_count >= 0 && req.a_count <= IPC_MAX);
    check(req.b_count >= 0 && req.b_count <= IPC_MAX && req.c_count >= 0 && req.c_count <= IPC_MAX);
    check(req.in_object_count >= 0 && req.in_object_count <= IPC_MAX);
    if (status == 0) {
        const IpcBuffer* lists[4] = {req.x, req.a, req.b, req.c};
        const int counts[4] = {req.x_count, req.a_count, req.b_count, req.c_count};
        for (int l = 0; l < 4; l++) {
            for (int i = 0; i < counts[l]; i++)
                check(lists[l][i].size == 0 || ipc_guest_range_ok(lists[l][i].address, lists[l][i].size));
        }
        if (parsed.has_command) {
            check(req.data >= msg && req.data + req.data_size <= msg + IPC_MESSAGE_SIZE);
            uint8_t arg[16];
            ipc_request_read(&req, req.data_size > 8 ? req.data_size - 8 : 0, arg, sizeof arg);
        }
        IpcBuffer b;
        ipc_out_buffer(&req, mode >> 4, &b);
        ipc_in_buffer(&req, mode >> 4, &b);
    }

    // A reply whose shape comes from the message's first bytes.
    static uint8_t payload[IPC_REPLY_DATA_MAX];
    uint32_t handles[15] = {};
    uint32_t ids[8] = {};
    IpcReplyMessage m{};
    m.domain = domain;
    m.result = 1;
    m.data = payload;
    m.data_size = msg[0] * 2u;
    m.copies = handles;
    m.copy_count = msg[1] & 15;
    m.moves = handles;
    m.move_count = msg[2] & 15;
    m.object_ids = ids;
    m.object_count = msg[3] & 7;
    bool fits = ipc_reply_bytes(msg, &m) <= IPC_MESSAGE_SIZE && m.data_size <= IPC_REPLY_DATA_MAX;
    check(ipc_write_reply(msg, &m) == fits);
    free(block);
    return 0;
}
