#include "nvn/vulkan/present/post_shaders.h"

#include <cstring>

#include "nvn/vulkan/present/framegen.h"

namespace {

#define POST_HEAD "#version 450\nlayout(push_constant) uniform P { vec4 a; vec4 b; } pc;\nlayout(location = 0) out vec4 o;\n"

// SMAA 1x: luma edge detection, blending-weight calculation and
// neighbourhood blending, written for this renderer with texel addressing
// (each pass reads whole texels with texelFetch where the method fetches two
// edges at once; only the area texture and the final blend interpolate).
// Push constants a = (1 / width, 1 / height, width, height).
#define SMAA_HEAD POST_HEAD \
    "ivec2 smaa_size() { return ivec2(pc.a.zw); }\n"

// Edges: red = a luma step of at least 0.1 to the left neighbour, green =
// to the one above; an edge less than half as strong as the strongest step
// around it is dropped (local contrast adaptation).
const char kSmaaEdge[] = SMAA_HEAD
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "float L(ivec2 p) {\n"
    "  p = clamp(p, ivec2(0), smaa_size() - 1);\n"
    "  return dot(texelFetch(t0, p, 0).rgb, vec3(0.2126, 0.7152, 0.0722));\n"
    "}\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  float c = L(p), l = L(p + ivec2(-1, 0)), t = L(p + ivec2(0, -1));\n"
    "  vec2 d = abs(vec2(c - l, c - t));\n"
    "  vec2 e = step(vec2(0.1), d);\n"
    "  if (e.x + e.y == 0.0) { o = vec4(0.0); return; }\n"
    "  float strongest = max(max(d.x, d.y), max(abs(c - L(p + ivec2(1, 0))), abs(c - L(p + ivec2(0, 1)))));\n"
    "  strongest = max(strongest, max(abs(l - L(p + ivec2(-2, 0))), abs(t - L(p + ivec2(0, -2)))));\n"
    "  e *= step(vec2(strongest), 2.0 * d);\n"
    "  o = vec4(e, 0.0, 0.0);\n"
    "}\n";

// Blending weights. t0 edges, t1 area texture (160 x 560 RG), t2 search
// texture (64 x 16 R). For a pixel with an edge on its top (green), the
// edge line is followed left and right (16 steps of two pixels), its ends'
// crossing edges classify the shape, and the area texture gives the share
// of this pixel and of the one above that the revectorised line covers
// (red, green). Left edges likewise up and down (blue, alpha). Diagonal
// lines (8 steps) are tried first for top edges.
const char kSmaaWeight[] = SMAA_HEAD
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "layout(set = 0, binding = 1) uniform sampler2D t1;\n"
    "layout(set = 0, binding = 2) uniform sampler2D t2;\n"
    "const int STEPS = 16, DIAG_STEPS = 8;\n"
    "const float ROUNDING = 0.25;\n"
    // Edges of a texel; outside the image those of the nearest texel.
    "vec2 E(ivec2 q) { return texelFetch(t0, clamp(q, ivec2(0), smaa_size() - 1), 0).rg; }\n"
    // The search texture's answer for two 4-texel edge sets given as their
    // bilinear-fetch values in 32nds: cross (the crossing edges) and along
    // (the followed edge); right picks the right search's half.
    "float more(int cross, int along, bool right) {\n"
    "  ivec2 t = ivec2(cross + (right ? 33 : 0), clamp(32 - along, 0, 15));\n"
    "  return floor(texelFetch(t2, t, 0).r * 255.0 / 127.0 + 0.5);\n"
    "}\n"
    // A 2 x 2 block's edge channel as its bilinear value in 32nds: near
    // and far along the search (on the followed row or column: 21, 7;
    // on the one before it: 3, 1).
    "int pack4(float near0, float far0, float near1, float far1) {\n"
    "  return int(near0) * 21 + int(far0) * 7 + int(near1) * 3 + int(far1);\n"
    "}\n"
    // Distance to the end of a horizontal (top) edge, searching by dir
    // (-1 left, +1 right) from pixel p.
    "float search_x(ivec2 p, int dir) {\n"
    "  int n = 0, cross = 0, along = 32;\n"
    "  ivec2 nearp = p + ivec2(dir > 0 ? 1 : 0, 0);\n"
    "  while (n < STEPS && along >= 27 && cross == 0) {\n"
    "    ivec2 a = nearp + ivec2(2 * dir * n, 0), b = a + ivec2(dir, 0);\n"
    "    vec2 ea = E(a), eb = E(b), eua = E(a + ivec2(0, -1)), eub = E(b + ivec2(0, -1));\n"
    "    along = pack4(ea.g, eb.g, eua.g, eub.g);\n"
    "    cross = pack4(ea.r, eb.r, eua.r, eub.r);\n"
    "    ++n;\n"
    "  }\n"
    "  float d = more(cross, along, dir > 0);\n"
    "  return dir < 0 ? abs(3.0 - 2.0 * float(n) - d) : abs(2.0 * float(n) + d - 2.0);\n"
    "}\n"
    // The same for a left edge, searching up (-1) or down (+1).
    "float search_y(ivec2 p, int dir) {\n"
    "  int n = 0, cross = 0, along = 32;\n"
    "  ivec2 nearp = p + ivec2(0, dir > 0 ? 1 : 0);\n"
    "  while (n < STEPS && along >= 27 && cross == 0) {\n"
    "    ivec2 a = nearp + ivec2(0, 2 * dir * n), b = a + ivec2(0, dir);\n"
    "    vec2 ea = E(a), eb = E(b), ela = E(a + ivec2(-1, 0)), elb = E(b + ivec2(-1, 0));\n"
    "    along = pack4(ea.r, eb.r, ela.r, elb.r);\n"
    "    cross = pack4(ea.g, eb.g, ela.g, elb.g);\n"
    "    ++n;\n"
    "  }\n"
    "  float d = more(cross, along, dir > 0);\n"
    "  return dir < 0 ? abs(3.0 - 2.0 * float(n) - d) : abs(2.0 * float(n) + d - 2.0);\n"
    "}\n"
    // The area texture at distances d (interpolated between the squares
    // its texels stand for) for end codes c (0, 1, 3 or 4).
    "vec2 area(vec2 d, vec2 c) {\n"
    "  vec2 t = 16.0 * c + sqrt(d) + 0.5;\n"
    "  return textureLod(t1, t / vec2(160.0, 560.0), 0.0).rg;\n"
    "}\n"
    "vec2 area_diag(vec2 d, vec2 c) {\n"
    "  vec2 t = 20.0 * c + d + 0.5;\n"
    "  return texelFetch(t1, ivec2(t) + ivec2(80, 0), 0).rg;\n"
    "}\n"
    // Corner rounding: where the line ends in a corner (an edge across it
    // just past its end, on either side), the blending is reduced by 75 %
    // of the nearer end's share (25 % rounding kept).
    "vec2 corner(vec2 d, float l1, float r1, float l2, float r2) {\n"
    "  vec2 lr = step(d.xy, d.yx);\n"
    "  vec2 k = (1.0 - ROUNDING) * lr / (lr.x + lr.y);\n"
    "  return clamp(vec2(1.0 - k.x * l1 - k.y * r1, 1.0 - k.x * l2 - k.y * r2), 0.0, 1.0);\n"
    "}\n"
    // Diagonal searches: the number of steps along dir over texels with
    // both edges of the diagonal's kind, and whether the last texel had
    // them (end.y = its green). Kind 1 (/): the texel's own left and top
    // edges; kind 2 (\\): the next texel's left edge and the texel's top.
    "vec2 diag_edges(ivec2 q, int kind) {\n"
    "  return kind == 1 ? E(q) : vec2(E(q + ivec2(1, 0)).r, E(q).g);\n"
    "}\n"
    "vec2 search_diag(ivec2 p, ivec2 dir, int kind, out vec2 e) {\n"
    "  float z = -1.0, w = 1.0;\n"
    "  ivec2 q = p;\n"
    "  e = vec2(0.0);\n"
    "  while (z < float(DIAG_STEPS - 1) && w > 0.9) {\n"
    "    q += dir;\n"
    "    z += 1.0;\n"
    "    e = diag_edges(q, kind);\n"
    "    w = 0.5 * (e.x + e.y);\n"
    "  }\n"
    "  return vec2(z, w);\n"
    "}\n"
    "vec2 diag_weights(ivec2 p, vec2 e) {\n"
    "  vec2 w = vec2(0.0), end;\n"
    "  vec4 d;\n"
    "  if (e.r > 0.0) {\n"
    "    d.xz = search_diag(p, ivec2(-1, 1), 1, end);\n"
    "    d.x += float(end.y > 0.9);\n"
    "  } else d.xz = vec2(0.0);\n"
    "  d.yw = search_diag(p, ivec2(1, -1), 1, end);\n"
    "  if (d.x + d.y > 2.0) {\n"
    "    ivec2 a = p + ivec2(-int(d.x), int(d.x)), b = p + ivec2(int(d.y), -int(d.y));\n"
    "    vec2 cc = vec2(2.0 * E(a + ivec2(-1, 0)).g + E(a).r, 2.0 * E(b + ivec2(1, 0)).g + E(b + ivec2(1, -1)).r);\n"
    "    if (d.z >= 0.9) cc.x = 0.0;\n"
    "    if (d.w >= 0.9) cc.y = 0.0;\n"
    "    w += area_diag(d.xy, cc);\n"
    "  }\n"
    "  d.xz = search_diag(p, ivec2(-1, -1), 2, end);\n"
    "  if (E(p + ivec2(1, 0)).r > 0.0) {\n"
    "    d.yw = search_diag(p, ivec2(1, 1), 2, end);\n"
    "    d.y += float(end.y > 0.9);\n"
    "  } else d.yw = vec2(0.0);\n"
    "  if (d.x + d.y > 2.0) {\n"
    "    ivec2 a = p - ivec2(int(d.x)), b = p + ivec2(int(d.y));\n"
    "    vec2 cc = vec2(2.0 * E(a + ivec2(-1, 0)).g + E(a + ivec2(0, -1)).r,\n"
    "                   2.0 * E(b + ivec2(1, 0)).g + E(b + ivec2(1, 0)).r);\n"
    "    if (d.z >= 0.9) cc.x = 0.0;\n"
    "    if (d.w >= 0.9) cc.y = 0.0;\n"
    "    w += area_diag(d.xy, cc).gr;\n"
    "  }\n"
    "  return w;\n"
    "}\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  vec4 w = vec4(0.0);\n"
    "  vec2 e = E(p);\n"
    "  if (e.g > 0.0) {\n"
    "    w.rg = diag_weights(p, e);\n"
    "    if (w.r + w.g == 0.0) {\n"
    "      vec2 d = vec2(search_x(p, -1), search_x(p, 1));\n"
    "      int xl = p.x - int(d.x), xr = p.x + int(d.y) + 1;\n"
    // End codes: a crossing edge going down counts 3, going up 1.
    "      vec2 c = vec2(3.0 * E(ivec2(xl, p.y)).r + E(ivec2(xl, p.y - 1)).r,\n"
    "                    3.0 * E(ivec2(xr, p.y)).r + E(ivec2(xr, p.y - 1)).r);\n"
    "      w.rg = area(d, c);\n"
    "      w.rg *= corner(d, E(ivec2(xl, p.y + 1)).r, E(ivec2(xr, p.y + 1)).r,\n"
    "                     E(ivec2(xl, p.y - 2)).r, E(ivec2(xr, p.y - 2)).r);\n"
    "    } else e.r = 0.0;\n"
    "  }\n"
    "  if (e.r > 0.0) {\n"
    "    vec2 d = vec2(search_y(p, -1), search_y(p, 1));\n"
    "    int yt = p.y - int(d.x), yb = p.y + int(d.y) + 1;\n"
    "    vec2 c = vec2(3.0 * E(ivec2(p.x, yt)).g + E(ivec2(p.x - 1, yt)).g,\n"
    "                  3.0 * E(ivec2(p.x, yb)).g + E(ivec2(p.x - 1, yb)).g);\n"
    "    w.ba = area(d, c);\n"
    "    w.ba *= corner(d, E(ivec2(p.x + 1, yt)).g, E(ivec2(p.x + 1, yb)).g,\n"
    "                   E(ivec2(p.x - 2, yt)).g, E(ivec2(p.x - 2, yb)).g);\n"
    "  }\n"
    "  o = w;\n"
    "}\n";

// Neighbourhood blending: t0 the picture, t1 the weights. Each pixel mixes
// with its neighbours by the shares of its own top and left edges (red and
// blue of its weights) and of the edges it shares with the right and bottom
// neighbours (their alpha and green), through two bilinear samples along
// the stronger direction.
const char kSmaaBlend[] = SMAA_HEAD
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "layout(set = 0, binding = 1) uniform sampler2D t1;\n"
    "vec4 W(ivec2 q) { return texelFetch(t1, clamp(q, ivec2(0), smaa_size() - 1), 0); }\n"
    "void main() {\n"
    "  ivec2 p = ivec2(gl_FragCoord.xy);\n"
    "  vec4 own = W(p);\n"
    // right: the right neighbour's left-edge share; down: the bottom
    // neighbour's top-edge share; up, left: this pixel's own.
    "  float right = W(p + ivec2(1, 0)).a, down = W(p + ivec2(0, 1)).g, left = own.b, up = own.r;\n"
    "  vec2 uv = gl_FragCoord.xy * pc.a.xy;\n"
    "  if (right + down + left + up < 1e-5) { o = vec4(texelFetch(t0, p, 0).rgb, 1.0); return; }\n"
    "  vec2 s1, s2;\n"
    "  vec2 k;\n"
    "  if (max(right, left) > max(down, up)) {\n"
    "    s1 = vec2(right, 0.0); s2 = vec2(-left, 0.0); k = vec2(right, left);\n"
    "  } else {\n"
    "    s1 = vec2(0.0, down); s2 = vec2(0.0, -up); k = vec2(down, up);\n"
    "  }\n"
    "  k /= k.x + k.y;\n"
    "  vec3 c = k.x * textureLod(t0, uv + s1 * pc.a.xy, 0.0).rgb + k.y * textureLod(t0, uv + s2 * pc.a.xy, 0.0).rgb;\n"
    "  o = vec4(c, 1.0);\n"
    "}\n";

// FSR 1 edge-adaptive upsampling. a = (input / output size, the same halved
// minus 0.5), b.xy = the input size. Each output texel looks at the 12
// input texels around its 2 x 2 quad f g / j k:
//     b c
//   e f g h
//   i j k l
//     n o
// estimates the local edge direction and its sharpness from the quad's
// luma, and filters with a Lanczos-like kernel stretched along the edge.
const char kEasu[] = POST_HEAD
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "vec3 tap(ivec2 base, int dx, int dy) {\n"
    "  return texelFetch(t0, clamp(base + ivec2(dx, dy), ivec2(0), ivec2(pc.b.xy) - 1), 0).rgb;\n"
    "}\n"
    "float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }\n"
    // One quad texel's share of direction and length, from its '+'
    // neighbours: up u, left l, centre c, right r, down d.
    "void edge(inout vec2 dir, inout float len, float w, float u, float l, float c, float r, float d) {\n"
    "  float dx = r - l, dy = d - u;\n"
    "  float sx = clamp(abs(dx) / max(max(abs(r - c), abs(c - l)), 1.0 / 65536.0), 0.0, 1.0);\n"
    "  float sy = clamp(abs(dy) / max(max(abs(d - c), abs(c - u)), 1.0 / 65536.0), 0.0, 1.0);\n"
    "  dir += vec2(dx, dy) * w;\n"
    "  len += (sx * sx + sy * sy) * w;\n"
    "}\n"
    "void add(inout vec3 sum, inout float wsum, vec2 off, vec2 dir, vec2 len2, float lobe, float clip, vec3 c) {\n"
    "  vec2 v = vec2(dot(off, dir), dot(off, vec2(-dir.y, dir.x))) * len2;\n"
    "  float d2 = min(dot(v, v), clip);\n"
    "  float wb = 0.4 * d2 - 1.0, wa = lobe * d2 - 1.0;\n"
    "  float w = (1.5625 * wb * wb - 0.5625) * (wa * wa);\n"
    "  sum += c * w;\n"
    "  wsum += w;\n"
    "}\n"
    "void main() {\n"
    "  vec2 pp = floor(gl_FragCoord.xy) * pc.a.xy + pc.a.zw;\n"
    "  vec2 fp = floor(pp);\n"
    "  pp -= fp;\n"
    "  ivec2 q = ivec2(fp);\n"
    "  vec3 b = tap(q, 0, -1), c = tap(q, 1, -1);\n"
    "  vec3 e = tap(q, -1, 0), f = tap(q, 0, 0), g = tap(q, 1, 0), h = tap(q, 2, 0);\n"
    "  vec3 i = tap(q, -1, 1), j = tap(q, 0, 1), k = tap(q, 1, 1), l = tap(q, 2, 1);\n"
    "  vec3 n = tap(q, 0, 2), p = tap(q, 1, 2);\n"
    "  float bL = luma(b), cL = luma(c), eL = luma(e), fL = luma(f), gL = luma(g), hL = luma(h);\n"
    "  float iL = luma(i), jL = luma(j), kL = luma(k), lL = luma(l), nL = luma(n), pL = luma(p);\n"
    "  vec2 dir = vec2(0.0);\n"
    "  float len = 0.0;\n"
    "  edge(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);\n"
    "  edge(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);\n"
    "  edge(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);\n"
    "  edge(dir, len, pp.x * pp.y, gL, jL, kL, lL, pL);\n"
    "  float r2 = dot(dir, dir);\n"
    "  if (r2 < 1.0 / 32768.0) dir = vec2(1.0, 0.0); else dir *= inversesqrt(r2);\n"
    "  len *= 0.5;\n"
    "  len *= len;\n"
    "  float stretch = dot(dir, dir) / max(abs(dir.x), abs(dir.y));\n"
    "  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);\n"
    "  float lobe = 0.5 - 0.29 * len, clip = 1.0 / lobe;\n"
    "  vec3 sum = vec3(0.0);\n"
    "  float wsum = 0.0;\n"
    "  add(sum, wsum, vec2(0.0, -1.0) - pp, dir, len2, lobe, clip, b);\n"
    "  add(sum, wsum, vec2(1.0, -1.0) - pp, dir, len2, lobe, clip, c);\n"
    "  add(sum, wsum, vec2(-1.0, 1.0) - pp, dir, len2, lobe, clip, i);\n"
    "  add(sum, wsum, vec2(0.0, 1.0) - pp, dir, len2, lobe, clip, j);\n"
    "  add(sum, wsum, vec2(0.0, 0.0) - pp, dir, len2, lobe, clip, f);\n"
    "  add(sum, wsum, vec2(-1.0, 0.0) - pp, dir, len2, lobe, clip, e);\n"
    "  add(sum, wsum, vec2(1.0, 1.0) - pp, dir, len2, lobe, clip, k);\n"
    "  add(sum, wsum, vec2(2.0, 1.0) - pp, dir, len2, lobe, clip, l);\n"
    "  add(sum, wsum, vec2(2.0, 0.0) - pp, dir, len2, lobe, clip, h);\n"
    "  add(sum, wsum, vec2(1.0, 0.0) - pp, dir, len2, lobe, clip, g);\n"
    "  add(sum, wsum, vec2(1.0, 2.0) - pp, dir, len2, lobe, clip, p);\n"
    "  add(sum, wsum, vec2(0.0, 2.0) - pp, dir, len2, lobe, clip, n);\n"
    "  vec3 lo = min(min(f, g), min(j, k)), hi = max(max(f, g), max(j, k));\n"
    "  o = vec4(clamp(sum / wsum, lo, hi), 1.0);\n"
    "}\n";

// FSR 1 contrast-adaptive sharpening. a.x = the sharpness as a linear
// factor, b.xy = the image size. The cross b / d e f / h around the texel.
const char kRcas[] = POST_HEAD
    "layout(set = 0, binding = 0) uniform sampler2D t0;\n"
    "float luma(vec3 c) { return c.g + 0.5 * (c.r + c.b); }\n"
    "void main() {\n"
    "  ivec2 q = ivec2(gl_FragCoord.xy), top = ivec2(pc.b.xy) - 1;\n"
    "  vec3 b = texelFetch(t0, clamp(q + ivec2(0, -1), ivec2(0), top), 0).rgb;\n"
    "  vec3 d = texelFetch(t0, clamp(q + ivec2(-1, 0), ivec2(0), top), 0).rgb;\n"
    "  vec3 e = texelFetch(t0, clamp(q, ivec2(0), top), 0).rgb;\n"
    "  vec3 f = texelFetch(t0, clamp(q + ivec2(1, 0), ivec2(0), top), 0).rgb;\n"
    "  vec3 h = texelFetch(t0, clamp(q + ivec2(0, 1), ivec2(0), top), 0).rgb;\n"
    "  float bL = luma(b), dL = luma(d), eL = luma(e), fL = luma(f), hL = luma(h);\n"
    "  float range = max(max(max(bL, dL), max(fL, hL)), eL) - min(min(min(bL, dL), min(fL, hL)), eL);\n"
    "  float nz = 1.0 - 0.5 * clamp(abs(0.25 * (bL + dL + fL + hL) - eL) / max(range, 1.0 / 65536.0), 0.0, 1.0);\n"
    "  vec3 mn = min(min(b, d), min(f, h)), mx = max(max(b, d), max(f, h));\n"
    "  vec3 hit_lo = min(mn, e) / max(4.0 * mx, vec3(1.0 / 65536.0));\n"
    "  vec3 hit_hi = (1.0 - max(mx, e)) / min(4.0 * mn - 4.0, vec3(-1.0 / 65536.0));\n"
    "  vec3 lobes = max(-hit_lo, hit_hi);\n"
    "  float lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobes.r, max(lobes.g, lobes.b)), 0.0)) * pc.a.x * nz;\n"
    "  o = vec4((lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0), 1.0);\n"
    "}\n";

struct Text {
    const char* name;
    const char* text;
};
const Text kTexts[] = {
    {"smaa_edge.frag", kSmaaEdge},
    {"smaa_weight.frag", kSmaaWeight},
    {"smaa_blend.frag", kSmaaBlend},
    {"easu.frag", kEasu},
    {"rcas.frag", kRcas},
};

}  // namespace

const char* post_glsl_source(const char* name) {
    for (const Text& t : kTexts)
        if (strcmp(t.name, name) == 0) return t.text;
    return framegen_glsl_source(name);
}
