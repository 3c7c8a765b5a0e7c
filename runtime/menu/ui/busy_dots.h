// The busy screen's dot picture, also shown by the setup screen: the logo's
// dots (36 rows of 60 cells, each cell 2 x 4 dots, a ring with a gap on the
// right) drawn at a pitch into a picture of its own once, since thousands of
// small shapes a frame would cost a software renderer most of its time.
// Drawing thread only, with a GUI context current.
#pragma once

#include <imgui.h>

#include <cstdint>

// The cells: bit i of a cell is the dot at column (0,0,0,1,1,1,0,1)[i] and
// row (0,1,2,0,1,2,3,3)[i] of the cell.
const uint8_t (*busy_dots_cells())[60];
// The dots' RGBA pixels at the pitch, ceil(120 x pitch) by ceil(144 x pitch):
// filled six-sided circles of radius 0.42 x pitch, their edges covered by
// 4 x 4 samples a pixel. Null for a pitch not above 0 or without memory;
// the caller frees them.
uint8_t* busy_dots_pixels(float pitch, uint32_t* width, uint32_t* height);
// The dots at the pitch as a GUI picture, kept while the pitch stays (one
// picture at a time); null when it cannot be made.
ImTextureID busy_dots_picture(float pitch);
// Gives the kept picture up (destroyed once the GPU is done with it).
void busy_dots_release();
