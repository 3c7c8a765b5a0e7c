// Yaz0 containers: "Yaz0", the decoded size as a big-endian u32, 8 bytes that
// are ignored, then the compressed stream from byte 16. Used on the game's
// archives by the shader warm-up scanner and by the mods' archive merging.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest decoded size the mods' archive merging accepts (64 MiB) and the
// one the shader warm-up scanner decodes (256 MiB).
constexpr uint32_t YAZ0_LIMIT_STRICT = 64u << 20;
constexpr uint32_t YAZ0_LIMIT_SCAN = 256u << 20;

// True when the buffer holds at least a 16-byte header starting "Yaz0"; the
// declared decoded size goes to size.
bool yaz0_header(const uint8_t* in, size_t length, uint32_t* size);

// Decodes a whole container into a new heap buffer of exactly the declared
// size (at least one byte is allocated, so a size of 0 gives a valid empty
// buffer). Null when the header is missing, the declared size is above limit,
// the input ends before the output is full, a back-reference reaches before
// the output's start, or memory runs out. Never reads or writes outside the
// two buffers. The caller frees the result with free().
uint8_t* yaz0_decode(const uint8_t* in, size_t length, uint32_t limit, uint32_t* out_size);

// A literal-only container of the data (header, then a group byte 0xFF before
// every 8 bytes): 16 + n + ceil(n / 8) bytes in a heap buffer, or null when
// memory runs out or n does not fit the header's 32-bit size.
uint8_t* yaz0_write_literal(const uint8_t* data, size_t n, size_t* out_length);
