// SARC archive reading (strict and lenient) and writing.
#include "loader/sarc.h"

#include <cstdlib>
#include <cstring>

#include "platform/byte_order.h"

namespace {

// A heap copy of the name at pos: up to its zero byte, which must lie inside
// the buffer and within SARC_NAME_MAX bytes in strict mode; in lenient mode
// the buffer's end or that limit cuts it.
char* copy_name(const uint8_t* buffer, size_t length, uint64_t pos, SarcMode mode) {
    // A position at or past the end gives null, which strict mode treats as a fault and lenient
    // mode replaces with a placeholder.
    if (pos >= length) return nullptr;
    const uint8_t* start = buffer + pos;
    // The window reaches one byte past SARC_NAME_MAX, so a name of exactly SARC_NAME_MAX bytes
    // still finds its zero; the buffer's end also cuts the window.
    size_t avail = length - pos < SARC_NAME_MAX + 1 ? length - pos : SARC_NAME_MAX + 1;
    const uint8_t* zero = (const uint8_t*)memchr(start, 0, avail);
    if (!zero && mode == SARC_STRICT) return nullptr;
    // With no zero byte (lenient only), the name is whatever fits: with 3 bytes left before the
    // end, n is 3; a long run without a zero stops at SARC_NAME_MAX.
    size_t n = zero ? (size_t)(zero - start) : (avail < SARC_NAME_MAX ? avail : SARC_NAME_MAX);
    char* name = (char*)malloc(n + 1);
    if (!name) return nullptr;
    memcpy(name, start, n);
    name[n] = 0;
    return name;
}

}  // namespace

// The alignment implied by a data start is its lowest set bit from 8 up, or 4 when the start is
// not a multiple of 8, or 8192 when no bit from 8 to 4096 is set: 0x30 gives 16, 12 gives 4, and 0
// gives 8192.
uint32_t sarc_alignment_of(uint32_t start) {
    if (start % 8 != 0) return 4;
    for (uint32_t a = 8; a <= 4096; a <<= 1)
        if (start & a) return a;
    return 8192;
}

int sarc_entry_compare(const void* a, const void* b) {
    // The hashes are compared rather than subtracted, because the unsigned difference would wrap
    // and give the wrong sign.
    uint32_t x = ((const SarcEntry*)a)->hash, y = ((const SarcEntry*)b)->hash;
    return x < y ? -1 : x > y ? 1 : 0;
}

void sarc_entries_free(SarcEntry* entries, uint32_t count) {
    if (!entries) return;
    for (uint32_t i = 0; i < count; i++) free(entries[i].name);
    free(entries);
}

bool sarc_read(const uint8_t* buffer, size_t length, SarcEntry** entries, uint32_t* count,
               SarcMode mode) {
    *entries = nullptr;
    *count = 0;
    // The byte-order mark, read little-endian, must be 0xFEFF, so only little-endian archives are
    // accepted.
    if (!buffer || length < 32 || memcmp(buffer, "SARC", 4) != 0 || le16(buffer + 6) != 0xFEFF)
        return false;
    // All positions are 64-bit sums of 32-bit fields, so none can wrap.
    uint64_t sfat = mode == SARC_STRICT ? 20 : le16(buffer + 4);
    if (sfat + 12 > length || memcmp(buffer + sfat, "SFAT", 4) != 0) return false;
    uint32_t n = le16(buffer + sfat + 6);
    uint64_t nodes = sfat + 12;
    uint64_t sfnt = nodes + 16ull * n;
    // This check also bounds every node read, because the n nodes end exactly where SFNT begins,
    // and SFNT lies inside the buffer.
    if (sfnt + 8 > length || memcmp(buffer + sfnt, "SFNT", 4) != 0) return false;
    uint64_t names = sfnt + 8;
    uint64_t data_offset = le32(buffer + 12);
    // Lenient mode skips this check; data_ok below still bounds each entry's data range.
    if (mode == SARC_STRICT && data_offset > length) return false;
    // An empty archive succeeds with a null list and a zero count.
    if (n == 0) return true;
    SarcEntry* list = (SarcEntry*)calloc(n, sizeof(SarcEntry));
    if (!list) return false;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* node = buffer + nodes + 16ull * i;
        uint32_t hash = le32(node), attributes = le32(node + 4);
        uint32_t start = le32(node + 8), end = le32(node + 12);
        bool data_ok = end >= start && data_offset + end <= length;
        // A node is named when its top attribute byte is nonzero; strict mode reads a 24-bit word
        // offset for the name, lenient mode only the low 16 bits.
        bool named = attributes >= 0x01000000;
        uint32_t name_words = mode == SARC_STRICT ? attributes & 0xFFFFFF : attributes & 0xFFFF;
        char* name = named ? copy_name(buffer, length, names + 4ull * name_words, mode) : nullptr;
        // Strict mode fails the whole read at the first bad node and frees the names kept so far;
        // lenient mode drops nodes whose data is out of range and names the rest "?" when their
        // name is absent or unreadable.
        if (mode == SARC_STRICT) {
            if (!data_ok || !name) {
                free(name);
                sarc_entries_free(list, kept);
                return false;
            }
        } else {
            if (!data_ok) {
                free(name);
                continue;
            }
            if (!name) name = strdup("?");
            if (!name) {
                sarc_entries_free(list, kept);
                return false;
            }
        }
        SarcEntry* e = &list[kept++];
        e->name = name;
        // data points into the caller's buffer, so the entries are usable only while that buffer
        // lives; sarc_entries_free frees only the names.
        e->data = buffer + data_offset + start;
        e->size = end - start;
        e->alignment = sarc_alignment_of(start);
        e->hash = hash;
    }
    // If lenient mode dropped every node, the list is freed and null is returned, as for an empty
    // archive.
    if (kept == 0) {
        free(list);
        list = nullptr;
    }
    *entries = list;
    *count = kept;
    return true;
}

uint8_t* sarc_write(SarcEntry* entries, uint32_t count, size_t* out_length) {
    if (count > 0xFFFF) return nullptr;  // the member count is a u16
    // Sorting reorders the caller's array by hash, and the nodes are written in that order; hashes
    // are written as given, never computed.
    if (count) qsort(entries, count, sizeof(SarcEntry), sarc_entry_compare);
    uint64_t name_table = 0;
    uint32_t align = 4;
    for (uint32_t i = 0; i < count; i++) {
        // Each name takes its length plus at least one zero byte, padded to 4: "abc" takes 4 bytes
        // and "abcd" takes 8.
        name_table = (name_table + strlen(entries[i].name) + 4) & ~3ull;
        if (entries[i].alignment > align) align = entries[i].alignment;
    }
    if (name_table / 4 > 0xFFFFFF) return nullptr;  // name offsets are 24-bit words
    // The 40 bytes are the 20-byte SARC header, the 12-byte SFAT header and the 8-byte SFNT
    // header.
    uint64_t header = 40 + 16ull * count + name_table;
    // Alignments are powers of two in archives this code reads; any other
    // value still gives a multiple of it.
    uint64_t data_offset = (header + align - 1) / align * align;
    uint64_t p = 0;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t a = entries[i].alignment ? entries[i].alignment : 1;
        // This pass only sizes the data area; the write loop below repeats the same placement,
        // counting an alignment of 0 as 1.
        p = (p + a - 1) / a * a + entries[i].size;
    }
    uint64_t total = data_offset + p;
    // Sizes beyond 32 bits are refused, because the file size and the data offsets are 32-bit
    // fields.
    if (total > UINT32_MAX) return nullptr;
    // calloc zeroes the name padding and the gaps between data blocks, so neither needs to be
    // written.
    uint8_t* out = (uint8_t*)calloc(total ? total : 1, 1);
    if (!out) return nullptr;
    memcpy(out, "SARC", 4);
    put_le16(out + 4, 20);
    put_le16(out + 6, 0xFEFF);
    put_le32(out + 8, (uint32_t)total);
    put_le32(out + 12, (uint32_t)data_offset);
    put_le16(out + 16, 0x0100);
    memcpy(out + 20, "SFAT", 4);
    put_le16(out + 24, 12);
    put_le16(out + 26, (uint16_t)count);
    put_le32(out + 28, 101);
    uint64_t names = 40 + 16ull * count;
    memcpy(out + names - 8, "SFNT", 4);
    put_le16(out + names - 4, 8);
    uint64_t name_at = 0;
    p = 0;
    for (uint32_t i = 0; i < count; i++) {
        const SarcEntry& e = entries[i];
        uint64_t a = e.alignment ? e.alignment : 1;
        uint64_t start = (p + a - 1) / a * a;
        p = start + e.size;
        // Nodes start at byte 32, right after the SARC and SFAT headers.
        uint8_t* node = out + 32 + 16ull * i;
        put_le32(node, e.hash);
        // The high bit marks the node as named, and the low bits hold the name's offset in 4-byte
        // words.
        put_le32(node + 4, 0x01000000u | (uint32_t)(name_at / 4));
        put_le32(node + 8, (uint32_t)start);
        put_le32(node + 12, (uint32_t)p);
        size_t len = strlen(e.name);
        memcpy(out + names + name_at, e.name, len);
        name_at = (name_at + len + 4) & ~3ull;
        // Empty entries are skipped, so a null data pointer is never handed to memcpy.
        if (e.size) memcpy(out + data_offset + start, e.data, e.size);
    }
    *out_length = (size_t)total;
    return out;
}
