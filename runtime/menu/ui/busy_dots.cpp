/*
 * Builds the dot picture in three steps: a cell bit table computed once, RGBA pixels drawn from
 * that table at a given pitch, and a GUI picture made from those pixels. The picture is cached in
 * g_dots until the pitch changes or it is released, and a new pitch releases the old picture
 * first.
 */
#include "menu/ui/busy_dots.h"

#include <cmath>
#include <cstdlib>

#include "menu/ui/ui_vk.h"

namespace {

const int kDotColumn[8] = {0, 0, 0, 1, 1, 1, 0, 1};
const int kDotRow[8] = {0, 1, 2, 0, 1, 2, 3, 3};

struct BusyDots {
    uint8_t cells[36][60];
    bool cells_made;
    ImTextureID picture;  // null also when it could not be made at this pitch
    float pitch;
    bool tried;
};
BusyDots g_dots;

void cells_make() {
    BusyDots& b = g_dots;
    for (int r = 0; r < 36; r++)
        for (int c = 0; c < 60; c++) {
            uint8_t cell = 0;
            for (int bit = 0; bit < 8; bit++) {
                // Each dot centre is taken relative to the middle of the 120 x 144 dot grid. The
                // ring keeps dots 34 to 56 away from it, minus the right-hand wedge where |y| <
                // 0.55 x; cell (0, 0) bit 0 lies at (-59.5, -71.5), about 93 out, so it stays off.
                float x = (float)(2 * c + kDotColumn[bit]) + 0.5f - 60.0f;
                float y = (float)(4 * r + kDotRow[bit]) + 0.5f - 72.0f;
                float d = sqrtf(x * x + y * y);
                bool ring = d > 34.0f && d < 56.0f;
                bool gap = x > 0 && fabsf(y) < 0.55f * x;
                if (ring && !gap) cell |= (uint8_t)(1u << bit);
            }
            b.cells[r][c] = cell;
        }
    b.cells_made = true;
}

}  // namespace

const uint8_t (*busy_dots_cells())[60] {
    if (!g_dots.cells_made) cells_make();
    return g_dots.cells;
}

uint8_t* busy_dots_pixels(float pitch, uint32_t* width, uint32_t* height) {
    *width = *height = 0;
    if (!(pitch > 0)) return nullptr;
    // A pitch of 2 gives 240 x 288 pixels of four bytes each, zeroed so uncovered pixels stay
    // transparent.
    uint32_t w = (uint32_t)ceilf(120 * pitch), h = (uint32_t)ceilf(144 * pitch);
    uint8_t* px = (uint8_t*)calloc((size_t)w * h, 4);
    if (!px) return nullptr;
    const uint8_t(*cells)[60] = busy_dots_cells();
    const float radius = 0.42f * pitch, root3 = 1.7320508f;
    for (int r = 0; r < 36; r++)
        for (int c = 0; c < 60; c++)
            for (int bit = 0; bit < 8; bit++) {
                if (!(cells[r][c] & (1u << bit))) continue;
                float cx = ((float)(2 * c + kDotColumn[bit]) + 0.5f) * pitch;
                float cy = ((float)(4 * r + kDotRow[bit]) + 0.5f) * pitch;
                int x0 = (int)floorf(cx - radius), x1 = (int)ceilf(cx + radius);
                int y0 = (int)floorf(cy - radius), y1 = (int)ceilf(cy + radius);
                for (int y = y0 < 0 ? 0 : y0; y < y1 && y < (int)h; y++)
                    for (int x = x0 < 0 ? 0 : x0; x < x1 && x < (int)w; x++) {
                        int inside = 0;
                        for (int sy = 0; sy < 4; sy++)
                            for (int sx = 0; sx < 4; sx++) {
                                float dx = fabsf((float)x + (sx + 0.5f) / 4 - cx);
                                float dy = fabsf((float)y + (sy + 0.5f) / 4 - cy);
                                // A sample counts when it lies inside a six-sided shape with a
                                // flat top and bottom; 16 samples a pixel give the coverage.
                                inside += dy <= radius * root3 / 2 && root3 * dx + dy <= root3 * radius;
                            }
                        uint8_t* p = px + ((size_t)y * w + (size_t)x) * 4;
                        // Coverage adds to the alpha already there, so overlapping dots build up,
                        // clamped at 255; full coverage adds 16 x 255 / 16 = 255.
                        int a = p[3] + inside * 255 / 16;
                        p[0] = 136;
                        p[1] = 23;
                        p[2] = 152;
                        p[3] = (uint8_t)(a > 255 ? 255 : a);
                    }
            }
    *width = w;
    *height = h;
    return px;
}

ImTextureID busy_dots_picture(float pitch) {
    BusyDots& b = g_dots;
    // tried is set before the pixels are made, so after a failure at this pitch the call returns
    // null without retrying, until the pitch changes or busy_dots_release runs.
    if (b.tried && fabsf(pitch - b.pitch) < 0.01f) return b.picture;
    busy_dots_release();
    b.tried = true;
    b.pitch = pitch;
    uint32_t w = 0, h = 0;
    uint8_t* px = busy_dots_pixels(pitch, &w, &h);
    if (!px) return nullptr;
    b.picture = ui_vk_create_picture(px, w, h);
    free(px);
    return b.picture;
}

void busy_dots_release() {
    ui_vk_free_picture(g_dots.picture);
    g_dots.picture = nullptr;
    g_dots.tried = false;
}
