/*
 * Builds request messages in a 4096-byte zeroed scratch Writer and copies only its first 0x100
 * bytes to msg, so writes past the message land in the scratch and are dropped, and reads replies
 * through rd32, which gives 0 past 0x100. A request is laid out in order: two header words, the
 * optional handle descriptor with pid and handles, X descriptors, A then B descriptors, then a
 * payload aligned to 16 bytes of msg's real address (optional domain header, the four-word header
 * with magic and command, the arguments, domain object ids), and the C descriptors after the raw
 * words. The reader walks a reply in the same order and alignment.
 */
#include "ipc_builder.h"

#include <cstring>

namespace {

constexpr size_t kMessage = 0x100;

struct Writer {
    uint8_t bytes[4096] = {};  // room for any header; only the first 0x100 bytes are copied out
    size_t at = 0;
    void u32(uint32_t v) {
        // A write past the scratch is skipped but at still advances, so the positions of later
        // fields stay where the format puts them.
        if (at + 4 <= sizeof bytes) memcpy(bytes + at, &v, 4);
        at += 4;
    }
    void u64(uint64_t v) {
        u32((uint32_t)v);
        u32((uint32_t)(v >> 32));
    }
};

uint32_t rd32(const uint8_t* msg, size_t off) {
    uint32_t v = 0;
    if (off + 4 <= kMessage) memcpy(&v, msg + off, 4);
    return v;
}

}  // namespace

void TestIpcRequest::arg_u32(uint32_t v) { arg_bytes(&v, 4); }
void TestIpcRequest::arg_u64(uint64_t v) { arg_bytes(&v, 8); }
void TestIpcRequest::arg_bytes(const void* p, size_t n) {
    const uint8_t* b = (const uint8_t*)p;
    args.insert(args.end(), b, b + n);
}

uint32_t test_ipc_write_request(uint8_t* msg, const TestIpcRequest& r) {
    Writer w;
    // With c_mode left at -1 the count of C buffers picks it: none gives 0, one gives 2, three
    // give 2 + 3 = 5.
    uint32_t c_mode = r.c_mode >= 0 ? (uint32_t)r.c_mode : r.c.empty() ? 0 : r.c.size() == 1 ? 2 : 2 + (uint32_t)r.c.size();
    // The first 16 bytes are room for the alignment padding and the second 16 the header;
    // arguments are rounded up to words. Example: 6 argument bytes without domain give 16 + 16 + 8
    // = 40 bytes, 10 raw words; a domain adds its 16-byte header and 4 bytes per in-object.
    size_t payload_bytes = 16 + (r.domain ? 16 : 0) + 16 + ((r.args.size() + 3) & ~size_t(3)) +
                           (r.domain ? 4 * r.in_objects.size() : 0);
    uint32_t raw = r.raw_words >= 0 ? (uint32_t)r.raw_words : (uint32_t)(payload_bytes / 4);
    bool handles = r.send_pid || !r.copies.empty() || !r.moves.empty();
    // Word 0: the type in the low bits, and the X, A and B counts at bits 16, 20 and 24, each cut
    // to 4 bits, so a 16th buffer wraps the count to 0.
    w.u32(r.type | (uint32_t)(r.x.size() & 15) << 16 | (uint32_t)(r.a.size() & 15) << 20 |
          (uint32_t)(r.b.size() & 15) << 24);
    // Word 1: raw word count in the low 10 bits, C mode at bit 10, and bit 31 set only when a
    // handle descriptor follows.
    w.u32((raw & 0x3FF) | (c_mode & 15) << 10 | (handles ? 0x80000000u : 0));
    if (handles) {
        // Handle descriptor: bit 0 says a 64-bit pid follows, then copy count at bit 1 and move
        // count at bit 5, each 4 bits.
        w.u32((r.send_pid ? 1u : 0u) | (uint32_t)(r.copies.size() & 15) << 1 | (uint32_t)(r.moves.size() & 15) << 5);
        if (r.send_pid) w.u64(r.pid);
        for (uint32_t h : r.copies) w.u32(h);
        for (uint32_t h : r.moves) w.u32(h);
    }
    for (const TestIpcBuffer& d : r.x) {
        // Address bits 36-38 go to bits 6-8 and bits 32-35 to bits 12-15; the second word holds
        // the low 32 address bits.
        w.u32((uint32_t)((d.address >> 36) & 7) << 6 | (uint32_t)((d.address >> 32) & 15) << 12 |
              (uint32_t)(d.size & 0xFFFF) << 16);
        w.u32((uint32_t)d.address);
    }
    for (const std::vector<TestIpcBuffer>* list : {&r.a, &r.b}) {
        for (const TestIpcBuffer& d : *list) {
            w.u32((uint32_t)d.size);
            w.u32((uint32_t)d.address);
            w.u32((uint32_t)((d.address >> 36) & 7) << 2 | (uint32_t)((d.size >> 32) & 15) << 24 |
                  (uint32_t)((d.address >> 32) & 15) << 28);
        }
    }
    size_t raw_start = w.at;
    // The payload starts at the next 16-byte boundary of the real address.
    uintptr_t base = (uintptr_t)msg;
    // Alignment follows the real address of msg, not the scratch, so the reader on msg finds the
    // payload at the same place. Example: msg at an address ending in 0x8 with raw_start 8 gives
    // payload 8; a 16-aligned msg gives 16.
    size_t payload = ((base + raw_start + 15) & ~uintptr_t(15)) - base;
    w.at = payload;
    if (r.domain) {
        size_t body = 16 + r.args.size();
        // The domain header's high half is the body size, the 16-byte header plus the arguments as
        // given (not rounded).
        w.u32(r.domain_command | (uint32_t)(r.in_objects.size() & 0xFF) << 8 | (uint32_t)(body & 0xFFFF) << 16);
        w.u32(r.object_id);
        w.u64(0);
    }
    w.u32(r.magic);
    w.u32(0);  // version
    w.u32(r.command);
    w.u32(0);
    for (uint8_t b : r.args) {
        if (w.at < sizeof w.bytes) w.bytes[w.at] = b;
        w.at++;
    }
    if (r.domain) {
        // In-object ids follow the arguments directly, without word rounding, and may reach past
        // what raw words count.
        w.at = payload + 16 + 16 + r.args.size();
        for (uint32_t id : r.in_objects) w.u32(id);
    }
    // C descriptors start raw words after raw_start, not after the aligned payload, so an
    // overridden raw_words moves them.
    w.at = raw_start + 4 * (size_t)raw;
    for (const TestIpcBuffer& d : r.c) {
        w.u32((uint32_t)d.address);
        w.u32((uint32_t)((d.address >> 32) & 0xFFFF) | (uint32_t)(d.size & 0xFFFF) << 16);
    }
    // Bytes the request did not reach stay 0 from the zeroed scratch.
    memcpy(msg, w.bytes, kMessage);
    return raw;
}

// An offset whose four bytes are not all inside data gives 0.
uint32_t TestIpcReply::data_u32(size_t offset) const {
    uint32_t v = 0;
    if (offset + 4 <= data.size()) memcpy(&v, data.data() + offset, 4);
    return v;
}

TestIpcReply test_ipc_read_reply(const uint8_t* msg, bool domain) {
    TestIpcReply r;
    r.word0 = rd32(msg, 0);
    r.word1 = rd32(msg, 4);
    r.raw_words = r.word1 & 0x3FF;
    r.has_handles = (r.word1 & 0x80000000u) != 0;
    size_t off = 8;
    if (r.has_handles) {
        r.handle_descriptor = rd32(msg, off);
        off += 4;
        if (r.handle_descriptor & 1) off += 8;
        for (uint32_t i = 0; i < ((r.handle_descriptor >> 1) & 15); i++, off += 4) r.copies.push_back(rd32(msg, off));
        for (uint32_t i = 0; i < ((r.handle_descriptor >> 5) & 15); i++, off += 4) r.moves.push_back(rd32(msg, off));
    }
    uintptr_t base = (uintptr_t)msg;
    // The same 16-byte alignment on the real address as the writer uses.
    off = ((base + off + 15) & ~uintptr_t(15)) - base;
    uint32_t header_words = 8;
    if (domain) {
        r.domain_object_count = rd32(msg, off);
        off += 16;
        // Eight words are the 16 bytes of padding room and the 16-byte header; a domain reply adds
        // four for its header and one per object id. The whole first word of the domain header is
        // taken as the count.
        header_words = 12 + r.domain_object_count;
    }
    r.magic = rd32(msg, off);
    r.version = rd32(msg, off + 4);
    r.result = rd32(msg, off + 8);
    off += 16;
    // Example: 10 raw words without domain leave 2 data words, 8 bytes; raw words at or below the
    // header size leave none.
    size_t data_words = r.raw_words > header_words ? r.raw_words - header_words : 0;
    for (size_t i = 0; i < 4 * data_words && off + i < kMessage; i++) r.data.push_back(msg[off + i]);
    off += 4 * data_words;
    if (domain) {
        for (uint32_t i = 0; i < r.domain_object_count && off + 4 <= kMessage; i++, off += 4)
            r.object_ids.push_back(rd32(msg, off));
    }
    return r;
}
