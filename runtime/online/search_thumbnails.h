// Course pictures for the search's result card: a cache of 8 slots filled by
// detached fetch threads. Bodies above 4 MiB and pictures larger than
// 2048 x 2048 are refused before anything is decoded.
#pragma once

#include <cstdint>

constexpr int kThumbnailSlots = 8;
constexpr int kThumbnailSideMax = 2048;
constexpr uint64_t kThumbnailBodyMax = 4u << 20;

// The course's picture (RGBA, 4 bytes a pixel) when it is ready, else null;
// width -1 means it failed. A course not held yet takes the next slot round
// the ring that is not loading (the ninth course asked for reuses the oldest)
// and starts its fetch. The pixels stay valid until their slot is reused.
const uint8_t* search_thumbnail(const char* course_id, int* width, int* height);
