// Bytes as lowercase hex text and back, for tests that compare binary data
// with what a reference tool printed (Python's bytes.hex()).
#pragma once

#include <cstddef>
#include <string>

// Two lowercase digits per byte, no separators.
std::string hex(const void* bytes, size_t size);
inline std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

// The bytes of pairs of hex digits (either case); a last odd digit is
// ignored and a pair that is not hex gives 0.
std::string unhex(const std::string& text);
