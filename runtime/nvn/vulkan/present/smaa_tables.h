// SMAA's two lookup textures, computed on first use from the geometry of
// the patterns the blending-weight pass recognises.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t SMAA_AREA_WIDTH = 160, SMAA_AREA_HEIGHT = 560;  // R8G8
constexpr uint32_t SMAA_SEARCH_WIDTH = 64, SMAA_SEARCH_HEIGHT = 16;  // R8
constexpr size_t SMAA_AREA_BYTES = SMAA_AREA_WIDTH * SMAA_AREA_HEIGHT * 2;
constexpr size_t SMAA_SEARCH_BYTES = SMAA_SEARCH_WIDTH * SMAA_SEARCH_HEIGHT;

// The area texture, rows from the top (row 0 is the first row uploaded): for
// each crossing-edge pattern and pair of distances, the two areas a pixel
// beside the edge gives to the pixel across it.
const uint8_t* smaa_area_data();
// The search texture, rows from the top: the last step's correction of a
// horizontal edge search from the bilinear fetch of the edges texture.
const uint8_t* smaa_search_data();
