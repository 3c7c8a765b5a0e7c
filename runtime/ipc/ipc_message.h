// The byte layout of IPC messages: reading a request out of a message buffer
// and writing a reply into one. No sessions, handles or logging here: the
// IPC core (ipc.h) decides what a message means.
//
// Request: word 0 (type, X/A/B counts), word 1 (raw words, C mode, handle
// flag), the handle descriptor with the process id and handles, the X, A and
// B descriptors, the raw data, then the C descriptors. The payload starts at
// the raw data's address rounded up to 16: on a domain session the 16-byte
// domain header, then the 16-byte command header ("SFCI"), then the
// arguments; the input object ids of a domain message follow the payload.
//
// Reply: word 0 = 0, word 1 = raw words (+ handle flag), the handle
// descriptor and handles, then at the next multiple of 16 the domain response
// header (domain replies), the "SFCO" header with the result, the data, and
// (domain replies) the object ids from the next multiple of 4.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cpu/guest_context.h"
#include "ipc/ipc.h"

constexpr uint32_t IPC_MAGIC_REQUEST = 0x49434653;  // "SFCI"
constexpr uint32_t IPC_MAGIC_REPLY = 0x4F434653;    // "SFCO"
constexpr uint8_t IPC_DOMAIN_CLOSE = 2;

enum : uint32_t {
    IPC_TYPE_CLOSE = 2,
    IPC_TYPE_REQUEST = 4,
    IPC_TYPE_CONTROL = 5,
    IPC_TYPE_REQUEST_WITH_CONTEXT = 6,
    IPC_TYPE_CONTROL_WITH_CONTEXT = 7,
};

// What the parse learnt beyond the request record.
struct IpcParsed {
    // The counts the header gave, before they were cut to IPC_MAX (each
    // fits a byte; side by side, one load tests them all). The parse
    // stores the eight bytes as one word, so that the load is forwarded
    // from that store instead of waiting for several narrow ones.
    uint8_t sent_copies, sent_moves, sent_x, sent_a, sent_b, sent_c, sent_in_objects;
    uint8_t sent_none;       // always 0
    uint32_t payload;        // offset of the payload (domain header or command header)
    uint32_t end;            // offset just past the parsed message
    bool has_command;        // a command header was read (requests and control messages)
    bool magic_ok;           // its magic was "SFCI"
    bool domain_header;      // a domain header was read
    uint8_t domain_command;  // its command byte
};
static_assert(offsetof(IpcParsed, sent_copies) == 0 && offsetof(IpcParsed, sent_none) == 7);

// True when the parse cut a count to IPC_MAX. A byte b over 8 either has its
// top bit set or carries into it when 0x77 is added; a carry out of a byte
// comes only from one that is over 8 itself.
inline bool ipc_parse_cut(const IpcParsed& p) {
    static_assert(IPC_MAX == 8);
    uint64_t v;
    memcpy(&v, &p.sent_copies, 8);
    return ((v + 0x7777777777777777ull) | v) & 0x8080808080808080ull;
}

// True when [address, address + size) lies inside guest memory (overflow-safe:
// an address below the range wraps to an offset past it). With a constant
// size the first test goes and one comparison is left.
inline bool ipc_guest_range_ok(uint64_t address, uint64_t size) {
    constexpr uint64_t span = GUEST_RANGE_END - GUEST_RANGE_START;
    return size <= span && address - GUEST_RANGE_START <= span - size;
}

// Parses the request in the 0x100-byte message at msg (its address is the
// guest address: the payload is aligned as an address). domain: the session
// is a domain, so requests (types 4 and 6) carry a domain header. Fills req
// and parsed: every field of req that is not an array is set, and each array
// is valid up to its count (entries beyond it are left as they were, so req
// need not be zeroed first). Returns 0, IPC_RESULT_OUT_OF_RANGE when
// the message's parts do not fit the 0x100 bytes, or IPC_RESULT_BAD_ADDRESS
// when a kept descriptor with a size other than 0 lies outside guest memory.
// Counts above IPC_MAX are cut (the parts are still skipped correctly).
uint32_t ipc_parse_request(const uint8_t* msg, bool domain, IpcRequest* req, IpcParsed* parsed);

// A reply as it goes into the buffer.
struct IpcReplyMessage {
    bool domain;  // with the domain response header and object ids
    uint32_t result;
    const uint8_t* data;
    uint32_t data_size;
    const uint32_t* copies;
    int copy_count;  // at most 15
    const uint32_t* moves;
    int move_count;  // at most 15
    const uint32_t* object_ids;
    int object_count;
};

// Bytes from msg that the reply needs (msg's address decides the alignment).
uint64_t ipc_reply_bytes(const uint8_t* msg, const IpcReplyMessage* reply);
// Zeroes bytes 0x08-0xFF and writes the reply. False, and nothing written,
// when it needs more than IPC_MESSAGE_SIZE bytes or a count is above 15.
bool ipc_write_reply(uint8_t* msg, const IpcReplyMessage* reply);
// The same for a reply of only a result and data (no handles, no object
// ids), the answer to most requests.
bool ipc_write_data_reply(uint8_t* msg, bool domain, uint32_t result, const uint8_t* data, uint32_t data_size);
