/*
 * Answers the nsd and sfdnsres name services from net_resolve alone: a name it does not resolve
 * fails. A found name is packed into the game's output buffer, as a host entry or a list of
 * address entries, in the services' big-endian layout. Packer does the packing and cuts at the
 * buffer's size while still counting, so written() reports what fit. The nsd resolve commands put
 * the environment id in place of each '%' in a name.
 */
#include "services/name_resolution.h"

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "ipc/ipc.h"
#include "net/netcfg.h"

namespace {

constexpr uint32_t kNameMax = 255;
constexpr uint32_t kServiceMax = 63;
constexpr const char* kUnknown = "no such name (not in the redirect table)";
// Address-info results (the resolver's error numbers).
constexpr uint32_t kEaiFamily = 5;
constexpr uint32_t kEaiNoName = 8;
constexpr uint32_t kEaiSockType = 10;

// The n-th input buffer's text, at most max bytes, NUL-terminated in out.
void in_text(const IpcRequest* req, int n, char* out, uint32_t max) {
    // out must hold max + 1 bytes; a longer text is cut at max, and a missing or empty buffer
    // gives an empty string.
    IpcBuffer in;
    uint32_t len = 0;
    if (ipc_in_buffer(req, n, &in) && in.size) {
        const char* src = (const char*)in.address;
        uint64_t limit = in.size < max ? in.size : max;
        while (len < limit && src[len]) len++;
        memcpy(out, src, len);
    }
    out[len] = 0;
}

// Zero-fills the n-th output buffer and writes text into it (at most size - 1 bytes).
void out_text(const IpcRequest* req, int n, const char* text) {
    IpcBuffer out;
    if (!ipc_out_buffer(req, n, &out) || !out.size) return;
    // The whole buffer is zeroed first, so the text stays NUL-terminated even when cut to size - 1
    // bytes.
    memset((void*)out.address, 0, out.size);
    size_t len = strlen(text);
    if (len > out.size - 1) len = out.size - 1;
    memcpy((void*)out.address, text, len);
}

void zero_out_buffer(const IpcRequest* req, int n) {
    IpcBuffer out;
    if (ipc_out_buffer(req, n, &out) && out.size) memset((void*)out.address, 0, out.size);
}

// Appends bytes to the output, cut at its size.
struct Packer {
    uint8_t* out;
    uint64_t size;
    uint64_t at;
    void put(const void* p, uint64_t n) {
        // at keeps counting past size, so bytes beyond the buffer are dropped while the position
        // stays exact; written() caps it at size.
        for (uint64_t i = 0; i < n; i++, at++)
            if (at < size) out[at] = ((const uint8_t*)p)[i];
    }
    void be32(uint32_t v) {
        uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
        put(b, 4);
    }
    void be16(uint16_t v) {
        uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
        put(b, 2);
    }
    // The lowest byte of a host-order value first.
    void low_first(uint32_t v, int bytes) {
        // Example: port 443 (0x01BB) with 2 bytes is put as 0xBB, then 0x01.
        for (int i = 0; i < bytes; i++) {
            uint8_t b = (uint8_t)(v >> (8 * i));
            put(&b, 1);
        }
    }
    uint32_t written() const { return (uint32_t)(at < size ? at : size); }
};

// Host by name into the first output buffer: status (0 found, 1 not) and bytes written.
void host_by_name(const IpcRequest* req, uint32_t* status, uint32_t* written) {
    char name[kNameMax + 1];
    in_text(req, 0, name, kNameMax);
    uint32_t address = 0;
    *status = 1;
    *written = 0;
    // Status starts at 1 with nothing written, so the early return reports not found.
    if (!net_resolve(name, &address)) {
        rt_log("[sfdnsres] gethostbyname \"%s\": %s\n", name, kUnknown);
        return;
    }
    char text[16];
    net_ip4_format(address, text);
    rt_log("[sfdnsres] gethostbyname \"%s\": %s\n", name, text);
    IpcBuffer out = {};
    // With no output buffer, out stays zeroed; with size 0, Packer stores nothing and written is
    // 0.
    ipc_out_buffer(req, 0, &out);
    *written = sfdnsres_pack_host(name, address, (uint8_t*)out.address, out.size);
    *status = 0;
}

uint16_t service_port(const char* service) {
    if (!service[0]) return 0;
    char* end = nullptr;
    unsigned long v = strtoul(service, &end, 10);
    // strtoul accepts leading spaces and signs, so the first character must also be a digit.
    // "8080" gives 8080, while "80a", " 80" and "70000" fall through to the names and give 0.
    if (*end == 0 && service[0] >= '0' && service[0] <= '9' && v <= 65535) return (uint16_t)v;
    if (strcmp(service, "https") == 0) return 443;
    if (strcmp(service, "http") == 0) return 80;
    return 0;
}

// Address info into the first output buffer: the result code and bytes written.
void address_info(const IpcRequest* req, uint32_t* result, uint32_t* written) {
    char node[kNameMax + 1], service[kServiceMax + 1];
    in_text(req, 0, node, kNameMax);
    in_text(req, 1, service, kServiceMax);
    *written = 0;
    uint32_t socktype = 0, protocol = 0;
    bool passive = false;
    IpcBuffer hints;
    // Hints are read only when longer than 23 bytes and starting with the magic; otherwise
    // socktype stays 0 and both entries below are produced.
    if (ipc_in_buffer(req, 2, &hints) && hints.size > 23) {
        const uint8_t* h = (const uint8_t*)hints.address;
        if (h[0] == 0xBE && h[1] == 0xEF && h[2] == 0xCA && h[3] == 0xFE) {
            auto be = [&](int at) { return (uint32_t)h[at] << 24 | h[at + 1] << 16 | h[at + 2] << 8 | h[at + 3]; };
            uint32_t family = be(8);
            socktype = be(12);
            protocol = be(16);
            passive = h[7] & 1;
            // Only family 0 or 2 is accepted, and socket types above 2 are refused, each with its
            // own address-info error.
            if (family != 0 && family != 2) {
                *result = kEaiFamily;
                return;
            }
            if (socktype > 2) {
                *result = kEaiSockType;
                return;
            }
        }
    }
    uint32_t address = 0;
    if (node[0]) {
        if (!net_resolve(node, &address)) {
            rt_log("[sfdnsres] getaddrinfo \"%s\" port \"%s\": %s\n", node, service, kUnknown);
            *result = kEaiNoName;
            return;
        }
    } else {
        address = passive ? 0 : 0x7F000001;
    }
    char text[16];
    net_ip4_format(address, text);
    rt_log("[sfdnsres] getaddrinfo \"%s\" port \"%s\": %s\n", node, service, text);
    uint16_t port = service_port(service);
    IpcBuffer out = {};
    ipc_out_buffer(req, 0, &out);
    Packer p = {(uint8_t*)out.address, out.size, 0};
    // Types 1 and 2 each get an entry unless socktype picks one; with no protocol given they
    // default to 6 and 17.
    for (uint32_t type = 1; type <= 2; type++) {
        if (socktype != 0 && socktype != type) continue;
        const uint8_t magic[4] = {0xBE, 0xEF, 0xCA, 0xFE};
        p.put(magic, 4);
        p.be32(0);
        p.be32(2);
        p.be32(type);
        p.be32(protocol ? protocol : (type == 1 ? 6 : 17));
        p.be32(16);
        const uint8_t head[2] = {16, 2};
        p.put(head, 2);
        p.low_first(port, 2);
        p.low_first(address, 4);
        const uint8_t zero[8] = {};
        p.put(zero, 8);
        // Each entry is 40 bytes plus the node name with its NUL: for "a.b" that is 44, so both
        // entries and the closing zero word come to 92 bytes.
        p.put(node, strlen(node) + 1);
    }
    p.be32(0);
    *result = 0;
    *written = p.written();
}

}  // namespace

uint32_t sfdnsres_pack_host(const char* name, uint32_t address, uint8_t* out, uint64_t size) {
    Packer p = {out, size, 0};
    // For name "x": 2 bytes of name, a zero word, 2, 4, a count of 1 and the 4 address bytes, 18
    // bytes in all.
    p.put(name, strlen(name) + 1);
    p.be32(0);
    p.be16(2);
    p.be16(4);
    p.be32(1);
    p.low_first(address, 4);
    return p.written();
}

void nsd_handler(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    switch (req->command) {
    case 10:
    case 11:
        out_text(req, 0, net_environment_id());
        break;
    case 12: {
        IpcBuffer out;
        // Up to 16 '0' characters, with no NUL added.
        if (ipc_out_buffer(req, 0, &out) && out.size) memset((void*)out.address, '0', out.size < 16 ? out.size : 16);
        break;
    }
    case 20:
    case 21: {
        char name[kNameMax + 1], result[kNameMax + 1];
        in_text(req, 0, name, kNameMax);
        const char* env = net_environment_id();
        size_t n = 0;
        // Each '%' becomes the whole environment id and the result is cut at 255 bytes:
        // "%.example" with id "lp1" becomes "lp1.example".
        for (const char* c = name; *c && n < kNameMax; c++) {
            if (*c != '%') {
                result[n++] = *c;
                continue;
            }
            for (const char* e = env; *e && n < kNameMax; e++) result[n++] = *e;
        }
        result[n] = 0;
        out_text(req, 0, result);
        if (net_log_on()) rt_log("[nsd] resolve \"%s\" -> \"%s\"\n", name, result);
        if (req->command == 21) ipc_reply_u32(reply, 0, 0);
        break;
    }
    case 63:
    case 100:
        ipc_reply_u8(reply, 0, 0);
        break;
    default: {
        rt_log("[nsd] cmd %u (ok, empty)\n", req->command);
        // Zeroes as many output buffers as the larger of the request's b and c counts.
        int buffers = req->b_count > req->c_count ? req->b_count : req->c_count;
        for (int n = 0; n < buffers; n++) zero_out_buffer(req, n);
        ipc_reply_zeros(reply, 16);
    }
    }
}

void ipc_service_sfdnsres(ServiceObject* self, IpcRequest* req, IpcReply* reply) {
    uint32_t a = 0, b = 0;
    switch (req->command) {
    // Commands 2 and 6 put status words at offsets 0 and 4 and the byte count at 8; commands 10
    // and 12 put the byte count at 0 and the status at 4.
    case 2:
        host_by_name(req, &a, &b);
        ipc_reply_u32(reply, 0, a);
        ipc_reply_u32(reply, 4, 0);
        ipc_reply_u32(reply, 8, b);
        break;
    case 6:
        address_info(req, &a, &b);
        ipc_reply_u32(reply, 0, 0);
        ipc_reply_u32(reply, 4, a);
        ipc_reply_u32(reply, 8, b);
        break;
    case 8:
        ipc_reply_u32(reply, 0, 1);
        break;
    case 9:
        break;
    case 10:
        host_by_name(req, &a, &b);
        ipc_reply_u32(reply, 0, b);
        ipc_reply_u32(reply, 4, a);
        ipc_reply_zeros(reply, 16);
        break;
    case 12:
        address_info(req, &a, &b);
        ipc_reply_u32(reply, 0, b);
        ipc_reply_u32(reply, 4, a);
        ipc_reply_zeros(reply, 16);
        break;
    default:
        rt_log("[sfdnsres] cmd %u: not supported (no such name)\n", req->command);
        // Unknown commands answer 1 at offset 4, the offset where commands 6, 10 and 12 keep their
        // result.
        ipc_reply_u32(reply, 4, 1);
        ipc_reply_zeros(reply, 16);
    }
}

SVC_BINDING("nsd:u", nsd_handler);
SVC_BINDING("nsd:a", nsd_handler);
SVC_BINDING("sfdnsres", ipc_service_sfdnsres);
