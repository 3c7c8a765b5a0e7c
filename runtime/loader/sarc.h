// SARC archives: a little-endian container of named members (header "SARC",
// the member table "SFAT", the name table "SFNT", then the member data). The
// mods read archives strictly, change their member lists and write new ones;
// the shader warm-up scanner walks whatever it finds leniently.
#pragma once

#include <cstddef>
#include <cstdint>

struct SarcEntry {
    char* name;           // heap copy of the member's path, zero-terminated
    const uint8_t* data;  // into the buffer the archive was read from, or the caller's
    uint32_t size;
    uint32_t alignment;
    uint32_t hash;        // the name hash as stored; never computed here
};

// The longest member name kept. Real archives name members with short paths;
// without a bound, thousands of members sharing one long name would take
// thousands of copies of it.
constexpr size_t SARC_NAME_MAX = 1024;

enum SarcMode : int {
    // Every rule holds or the whole read fails: the byte-order mark, the
    // member table right after the 20-byte header, the name table right after
    // the members, the data offset inside the buffer, every member named with
    // its name (at most SARC_NAME_MAX bytes) and data inside the buffer.
    SARC_STRICT = 0,
    // For the scanner: the member table sits at the header size the archive
    // gives; a member whose data lies outside the buffer is left out, one
    // without a (readable) name is named "?", and a name that runs to the
    // buffer's end (or passes SARC_NAME_MAX) is cut there. Still never reads outside the buffer.
    SARC_LENIENT = 1,
};

// Parses an archive held in memory. On success the entries point into the
// buffer (which must outlive them) and own only their names; an archive with
// no members gives a null list and count 0. False on any violation of the
// mode's rules or when memory runs out; nothing is kept then.
bool sarc_read(const uint8_t* buffer, size_t length, SarcEntry** entries, uint32_t* count,
               SarcMode mode = SARC_STRICT);

// Sorts the entries in place by hash and builds a new archive in a zero-filled
// heap buffer (free()); null only when memory runs out or the archive would
// not fit 32-bit offsets.
uint8_t* sarc_write(SarcEntry* entries, uint32_t count, size_t* out_length);

// Frees the names and the list.
void sarc_entries_free(SarcEntry* entries, uint32_t count);

// The member alignment implied by a data start: 4 off an 8-byte multiple,
// else its lowest set bit among 8..4096, else (0 or a multiple of 8192) 8192.
uint32_t sarc_alignment_of(uint32_t start);

// qsort order of entries: by hash as unsigned numbers.
int sarc_entry_compare(const void* a, const void* b);
