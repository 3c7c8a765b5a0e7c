#include "nvn/vulkan/present/smaa_tables.h"

#include <cmath>
#include <mutex>

// The area texture holds, for a pixel on a one-pixel-high edge segment, the
// area of the pixel that the revectorised edge line covers, split into the
// part below the edge (red) and above it (green). Its left half (80 x 560)
// is for horizontal and vertical edges: a 5 x 5 grid of 16 x 16 tiles, one
// per pair of crossing-edge codes at the two ends (0, 1, 3 or 4; 2 is
// unused), each texel at the square roots of the distances to the two ends;
// seven such grids stacked for the sub-sample offsets of the multi-sample
// modes. Its right half is for diagonal edges: a 4 x 4 grid of 20 x 20 tiles
// at the plain distances, five grids for the diagonal offsets, the rest 0.
//
// The search texture answers, for the two bilinear fetches of the edges
// texture that end a horizontal search (crossing edges in red, the followed
// edge in green), how many more pixels the edge goes on.

namespace {

struct Area {
    double lo, hi;  // covered part below and above the edge
};

Area lerp(Area a, Area b, double t) { return {a.lo + (b.lo - a.lo) * t, a.hi + (b.hi - a.hi) * t}; }

constexpr int kOrthoSize = 16, kDiagSize = 20;
constexpr int kDiagSamples = 30;
constexpr double kSmoothDistance = 32.0;
constexpr double kOrthoOffsets[7] = {0.0, -0.25, 0.25, -0.125, 0.125, -0.375, 0.375};
constexpr double kDiagOffsets[5][2] = {{0.0, 0.0}, {0.25, -0.25}, {-0.25, 0.25}, {0.125, -0.125}, {-0.125, 0.125}};

// Patterns: bit 0 a crossing edge going down at the left end, bit 1 down at
// the right end, bit 2 up at the left end, bit 3 up at the right end. The
// tile of a pattern: the codes the weight pass reads for its two ends.
constexpr uint8_t kOrthoTile[16][2] = {{0, 0}, {3, 0}, {0, 3}, {3, 3}, {1, 0}, {4, 0}, {1, 3}, {4, 3},
                                       {0, 1}, {3, 1}, {0, 4}, {3, 4}, {1, 1}, {4, 1}, {1, 4}, {4, 4}};
constexpr uint8_t kDiagTile[16][2] = {{0, 0}, {1, 0}, {0, 2}, {1, 2}, {2, 0}, {3, 0}, {2, 2}, {3, 2},
                                      {0, 1}, {1, 1}, {0, 3}, {1, 3}, {2, 1}, {3, 1}, {2, 3}, {3, 3}};

// The area between the line through (ax, ay)-(bx, by) and y = 0 over the
// pixel column [x, x + 1], for a column that overlaps the segment.
Area column_area(double ax, double ay, double bx, double by, double x) {
    double dx = bx - ax, dy = by - ay;
    double x1 = x, x2 = x + 1.0;
    double y1 = ay + dy * (x1 - ax) / dx;
    double y2 = ay + dy * (x2 - ax) / dx;
    bool overlaps = (x1 >= ax && x1 < bx) || (x2 > ax && x2 <= bx);
    if (!overlaps) return {0, 0};
    bool one_side = std::signbit(y1) == std::signbit(y2) || fabs(y1) < 1e-4 || fabs(y2) < 1e-4;
    if (one_side) {
        double a = (y1 + y2) / 2;
        return a < 0 ? Area{-a, 0} : Area{0, a};
    }
    // The line crosses y = 0 inside the column: two triangles, each on its side.
    double xc = ax - ay * dx / dy;
    double f = xc - trunc(xc);
    double t1 = xc > ax ? y1 * f / 2 : 0;
    double t2 = xc < bx ? y2 * (1.0 - f) / 2 : 0;
    Area r{0, 0};
    (t1 < 0 ? r.lo : r.hi) += fabs(t1);
    (t2 < 0 ? r.lo : r.hi) += fabs(t2);
    return r;
}

// U shapes shorter than kSmoothDistance are rounded: their areas move
// towards sqrt(2a) / 2.
Area smooth(double d, Area a) {
    double p = fmin(fmax(d / kSmoothDistance, 0.0), 1.0);
    Area b{sqrt(a.lo * 2.0) * 0.5, sqrt(a.hi * 2.0) * 0.5};
    return lerp(b, a, p);
}

Area add(Area a, Area b) { return {a.lo + b.lo, a.hi + b.hi}; }

Area ortho_area(int pattern, int left, int right, double offset) {
    double d = left + right + 1;
    double up = 0.5 + offset, down = offset - 0.5, h = d / 2.0;
    double x = left;
    // L shapes only count from the end with the crossing edge, up to the
    // middle (and only on the nearer half); Z shapes run the whole length.
    // With an offset a clean Z is half a Z and half two Ls, so that its
    // middle meets the L shapes its sides see; a Z whose one end crosses
    // both ways stays a Z.
    auto line = [&](double y0, double y1) { return column_area(0.0, y0, d, y1, x); };
    auto z = [&](double y0, double y1) {
        if (offset == 0.0) return line(y0, y1);
        Area halves = add(column_area(0.0, y0, h, 0.0, x), column_area(h, 0.0, d, y1, x));
        return lerp(line(y0, y1), halves, 0.5);
    };
    auto u = [&](double y) {
        return add(smooth(d, column_area(0.0, y, h, 0.0, x)), smooth(d, column_area(h, 0.0, d, y, x)));
    };
    switch (pattern) {
    case 1: return left <= right ? column_area(0.0, down, h, 0.0, x) : Area{0, 0};
    case 2: return left >= right ? column_area(h, 0.0, d, down, x) : Area{0, 0};
    case 3: return u(down);
    case 4: return left <= right ? column_area(0.0, up, h, 0.0, x) : Area{0, 0};
    case 6: return z(up, down);
    case 7: return line(up, down);
    case 8: return left >= right ? column_area(h, 0.0, d, up, x) : Area{0, 0};
    case 9: return z(down, up);
    case 11: return line(down, up);
    case 12: return u(up);
    case 13: return line(down, up);
    case 14: return line(up, down);
    default: return {0, 0};  // no crossing edge, or both ways at one end
    }
}

// The share of the unit square at (px, py) on the positive side of the line
// through a and b, by sampling a 30 x 30 grid that includes the square's edges.
double square_share(const double a[2], const double b[2], double px, double py) {
    if (a[0] == b[0] && a[1] == b[1]) return 1.0;
    double mx = (a[0] + b[0]) / 2.0, my = (a[1] + b[1]) / 2.0;
    double nx = b[1] - a[1], ny = a[0] - b[0];
    int n = 0;
    for (int i = 0; i < kDiagSamples; ++i)
        for (int j = 0; j < kDiagSamples; ++j) {
            double x = px + double(i) / (kDiagSamples - 1), y = py + double(j) / (kDiagSamples - 1);
            n += nx * (x - mx) + ny * (y - my) > 0;
        }
    return double(n) / (kDiagSamples * kDiagSamples);
}

// A diagonal edge line from a to b, the ends with crossing edges moved by
// the sub-sample offset: the covered part of the pixel at distance left and
// of the one across the edge.
Area diag_line(int pattern, double ax, double ay, double bx, double by, int left, const double off[2]) {
    double a[2] = {ax, ay}, b[2] = {bx, by};
    if (kDiagTile[pattern][0] > 0) a[0] += off[0], a[1] += off[1];
    if (kDiagTile[pattern][1] > 0) b[0] += off[0], b[1] += off[1];
    double lo = square_share(a, b, 1.0 + left, 0.0 + left);
    double hi = square_share(a, b, 1.0 + left, 1.0 + left);
    return {1.0 - lo, hi};
}

// Diagonal edges: where an end has no crossing edge it is not known how the
// line goes on, so the two possible lines are blended.
Area diag_area(int pattern, int left, int right, const double off[2]) {
    double d = left + right + 1;
    // A line from (ax, ay) to (bx + d, by + d).
    auto L = [&](double ax, double ay, double bx, double by) {
        return diag_line(pattern, ax, ay, bx + d, by + d, left, off);
    };
    switch (pattern) {
    case 0: return lerp(L(1, 1, 1, 1), L(1, 0, 1, 0), 0.5);
    case 1: return lerp(L(1, 0, 0, 0), L(1, 0, 1, 0), 0.5);
    case 2: return lerp(L(0, 0, 1, 0), L(1, 0, 1, 0), 0.5);
    case 3: return L(1, 0, 1, 0);
    case 4: return lerp(L(1, 1, 0, 0), L(1, 1, 1, 0), 0.5);
    case 5: return lerp(L(1, 1, 0, 0), L(1, 0, 1, 0), 0.5);
    case 6: return L(1, 1, 1, 0);
    case 7: return lerp(L(1, 1, 1, 0), L(1, 0, 1, 0), 0.5);
    case 8: return lerp(L(0, 0, 1, 1), L(1, 0, 1, 1), 0.5);
    case 9: return L(1, 0, 1, 1);
    case 10: return lerp(L(0, 0, 1, 1), L(1, 0, 1, 0), 0.5);
    case 11: return lerp(L(1, 0, 1, 1), L(1, 0, 1, 0), 0.5);
    case 12: return L(1, 1, 1, 1);
    case 13: return lerp(L(1, 1, 1, 1), L(1, 0, 1, 1), 0.5);
    case 14: return lerp(L(1, 1, 1, 1), L(1, 1, 1, 0), 0.5);
    default: return lerp(L(1, 1, 1, 1), L(1, 0, 1, 0), 0.5);
    }
}

// Exact halves (areas such as 1/6 of 255) round to even.
uint8_t to_byte(double v) { return uint8_t(nearbyint(255.0 * v)); }

void put(uint8_t* tex, int x, int y, Area a) {
    uint8_t* p = tex + (size_t(y) * SMAA_AREA_WIDTH + x) * 2;
    p[0] = to_byte(a.lo);
    p[1] = to_byte(a.hi);
}

void build_area(uint8_t* tex) {
    for (int k = 0; k < 7; ++k)
        for (int p = 0; p < 16; ++p)
            for (int y = 0; y < kOrthoSize; ++y)
                for (int x = 0; x < kOrthoSize; ++x)
                    put(tex, kOrthoTile[p][0] * kOrthoSize + x, k * 80 + kOrthoTile[p][1] * kOrthoSize + y,
                        ortho_area(p, x * x, y * y, kOrthoOffsets[k]));
    for (int k = 0; k < 5; ++k)
        for (int p = 0; p < 16; ++p)
            for (int y = 0; y < kDiagSize; ++y)
                for (int x = 0; x < kDiagSize; ++x)
                    put(tex, 80 + kDiagTile[p][0] * kDiagSize + x, k * 80 + kDiagTile[p][1] * kDiagSize + y,
                        diag_area(p, x, y, kDiagOffsets[k]));
}

// The bilinear fetch of 2 x 2 edge values e (top left, top right, bottom
// left, bottom right) a quarter pixel left of and an eighth above the
// bottom-right one's centre, in 32nds: each of the 16 sets gives its own.
int fetch32(int set) {
    static const int kWeights[4] = {1, 3, 7, 21};
    int v = 0;
    for (int i = 0; i < 4; ++i)
        if (set & (1 << i)) v += kWeights[i];
    return v;
}

// The edge set behind a fetch value, -1 for a value no set gives.
int edge_set(int v32) {
    for (int s = 0; s < 16; ++s)
        if (fetch32(s) == v32) return s;
    return -1;
}

bool on(int set, int i) { return (set >> i) & 1; }

// Searching left: one more pixel when the bottom-right top edge is there,
// two when the bottom-left one is there too and nothing crosses between.
int more_left(int cross, int edge) {
    int d = on(edge, 3) ? 1 : 0;
    if (d == 1 && on(edge, 2) && !on(cross, 1) && !on(cross, 3)) ++d;
    return d;
}

int more_right(int cross, int edge) {
    int d = on(edge, 3) && !on(cross, 1) && !on(cross, 3) ? 1 : 0;
    if (d == 1 && on(edge, 2) && !on(cross, 0) && !on(cross, 2)) ++d;
    return d;
}

void build_search(uint8_t* tex) {
    // Texel (c, r): the left search's answer for columns 0-32 and the right
    // search's for 33-63, with the crossing edges' fetch c (or c - 33) and
    // the followed edge's fetch 32 - r, in 32nds.
    for (uint32_t r = 0; r < SMAA_SEARCH_HEIGHT; ++r)
        for (uint32_t c = 0; c < SMAA_SEARCH_WIDTH; ++c) {
            bool right = c >= 33;
            int cross = edge_set(int(right ? c - 33 : c)), edge = edge_set(int(32 - r));
            int d = 0;
            if (cross >= 0 && edge >= 0) d = right ? more_right(cross, edge) : more_left(cross, edge);
            tex[r * SMAA_SEARCH_WIDTH + c] = uint8_t(127 * d);
        }
}

struct Tables {
    std::once_flag once;
    uint8_t area[SMAA_AREA_BYTES];
    uint8_t search[SMAA_SEARCH_BYTES];
};
Tables g_tables;

void build() {
    std::call_once(g_tables.once, [] {
        build_area(g_tables.area);
        build_search(g_tables.search);
    });
}

}  // namespace

const uint8_t* smaa_area_data() {
    build();
    return g_tables.area;
}

const uint8_t* smaa_search_data() {
    build();
    return g_tables.search;
}
