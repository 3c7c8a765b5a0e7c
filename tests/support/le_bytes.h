// Little-endian integers written into the bytes of a test's made-up file or
// record (a std::string or a std::vector<uint8_t>): at an offset, which must
// leave room for the value inside (a failed test otherwise, nothing
// written), or added at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

template <class Bytes, class T>
void put_le(Bytes& b, size_t at, T v) {
    static_assert(sizeof(b[0]) == 1);
    if (at > b.size() || b.size() - at < sizeof v) {
        ADD_FAILURE() << "a write of " << sizeof v << " bytes at " << at << " past the end (" << b.size() << ")";
        return;
    }
    for (size_t i = 0; i < sizeof v; i++) b[at + i] = (uint8_t)((uint64_t)v >> (8 * i));
}

template <class Bytes>
void put32(Bytes& b, size_t at, uint32_t v) {
    put_le(b, at, v);
}
template <class Bytes>
void put64(Bytes& b, size_t at, uint64_t v) {
    put_le(b, at, v);
}

template <class Bytes>
void append32(Bytes& b, uint32_t v) {
    b.resize(b.size() + 4);
    put_le(b, b.size() - 4, v);
}
template <class Bytes>
void append64(Bytes& b, uint64_t v) {
    b.resize(b.size() + 8);
    put_le(b, b.size() - 8, v);
}
