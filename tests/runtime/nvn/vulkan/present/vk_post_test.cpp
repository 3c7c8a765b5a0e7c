// Post-processing passes on lavapipe under the validation layer: FSR 1
// against a double-precision model of the same filter, and the rules for
// when it runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "config/settings.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/vk_post.h"
#include "support/gpu_device.h"
#include "support/test_files.h"

namespace {

class Post : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    void TearDown() override {
        EXPECT_EQ(g_vk.message_logs.load(), 0u);
        ASSERT_EQ(chdir(old), 0);
    }
    TempDir dir;
    char old[4096];
};

// A work image filled with RGBA8 texels.
PostImage* image_with(int slot, uint32_t w, uint32_t h, const std::vector<uint8_t>& px) {
    PostImage* img = vk_post_image(slot, w, h, VK_FORMAT_R8G8B8A8_UNORM);
    RingSpan span = vk_ring_upload(px.data(), px.size(), 16);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_cmd_full_barrier(cmd);
    VkBufferImageCopy region = {};
    region.bufferOffset = span.offset;
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {w, h, 1};
    vkCmdCopyBufferToImage(cmd, span.buffer, img->image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    return img;
}

std::vector<uint8_t> read(PostImage* img) {
    std::vector<uint8_t> px((size_t)img->width * img->height * 4);
    vk_post_image_read(img, px.data());
    return px;
}

// Runs EASU (and RCAS after it when rcas is set) from the input to w x h.
std::vector<uint8_t> fsr(PostImage* in, uint32_t ow, uint32_t oh, bool rcas) {
    float iw = (float)in->width, ih = (float)in->height;
    float sx = iw / (float)ow, sy = ih / (float)oh;
    PostParams easu = {{sx, sy, 0.5f * sx - 0.5f, 0.5f * sy - 0.5f}, {iw, ih, 0, 0}};
    PostImage* e = vk_post_image(VK_POST_EASU_OUT, ow, oh, VK_FORMAT_R8G8B8A8_UNORM);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_post_pass(cmd, "easu.frag", &in->view, 1, e, easu, false);
    if (!rcas) return read(e);
    PostParams r = {{0.8705506f, 0, 0, 0}, {(float)ow, (float)oh, 0, 0}};
    PostImage* out = vk_post_image(VK_POST_RCAS_OUT, ow, oh, VK_FORMAT_R8G8B8A8_UNORM);
    vk_post_pass(cmd, "rcas.frag", &e->view, 1, out, r, false);
    return read(out);
}

// The edge-adaptive upsampling of one output texel in double precision,
// written from the filter's description (not from the shader's text).
struct Model {
    const std::vector<uint8_t>& px;
    int w, h;
    double at(int x, int y, int c) const {
        x = std::clamp(x, 0, w - 1);
        y = std::clamp(y, 0, h - 1);
        return px[((size_t)y * w + x) * 4 + c] / 255.0;
    }
    double luma(int x, int y) const { return at(x, y, 1) + 0.5 * (at(x, y, 0) + at(x, y, 2)); }
    void texel(int ox, int oy, double sx, double sy, double out[3]) const {
        double px_ = ox * sx + (0.5 * sx - 0.5), py_ = oy * sy + (0.5 * sy - 0.5);
        int fx = (int)std::floor(px_), fy = (int)std::floor(py_);
        double u = px_ - fx, v = py_ - fy;
        // Direction and length from the four quad texels and their crosses.
        double dirx = 0, diry = 0, len = 0;
        const int quad[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        const double wq[4] = {(1 - u) * (1 - v), u * (1 - v), (1 - u) * v, u * v};
        for (int k = 0; k < 4; ++k) {
            int x = fx + quad[k][0], y = fy + quad[k][1];
            double c = luma(x, y), l = luma(x - 1, y), r = luma(x + 1, y), up = luma(x, y - 1), dn = luma(x, y + 1);
            double dx = r - l, dy = dn - up;
            double sxl = std::clamp(std::fabs(dx) / std::max(std::max(std::fabs(r - c), std::fabs(c - l)), 1.0 / 65536), 0.0, 1.0);
            double syl = std::clamp(std::fabs(dy) / std::max(std::max(std::fabs(dn - c), std::fabs(c - up)), 1.0 / 65536), 0.0, 1.0);
            dirx += dx * wq[k];
            diry += dy * wq[k];
            len += (sxl * sxl + syl * syl) * wq[k];
        }
        double r2 = dirx * dirx + diry * diry;
        if (r2 < 1.0 / 32768) {
            dirx = 1;
            diry = 0;
        } else {
            dirx /= std::sqrt(r2);
            diry /= std::sqrt(r2);
        }
        len = (len * 0.5) * (len * 0.5);
        double stretch = (dirx * dirx + diry * diry) / std::max(std::fabs(dirx), std::fabs(diry));
        double l2x = 1 + (stretch - 1) * len, l2y = 1 - 0.5 * len;
        double lobe = 0.5 - 0.29 * len, clip = 1 / lobe;
        const int taps[12][2] = {{0, -1}, {1, -1}, {-1, 0}, {0, 0}, {1, 0}, {2, 0},
                                 {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}};
        double sum[3] = {0, 0, 0}, wsum = 0;
        for (const auto& t : taps) {
            double ox_ = t[0] - u, oy_ = t[1] - v;
            double vx = (ox_ * dirx + oy_ * diry) * l2x, vy = (-ox_ * diry + oy_ * dirx) * l2y;
            double d2 = std::min(vx * vx + vy * vy, clip);
            double wb = 0.4 * d2 - 1, wa = lobe * d2 - 1;
            double wt = (1.5625 * wb * wb - 0.5625) * wa * wa;
            for (int c = 0; c < 3; ++c) sum[c] += at(fx + t[0], fy + t[1], c) * wt;
            wsum += wt;
        }
        for (int c = 0; c < 3; ++c) {
            double lo = 1, hi = 0;
            for (const auto& q : quad) {
                lo = std::min(lo, at(fx + q[0], fy + q[1], c));
                hi = std::max(hi, at(fx + q[0], fy + q[1], c));
            }
            out[c] = std::clamp(sum[c] / wsum, lo, hi);
        }
    }
};

TEST_F(Post, FsrKeepsAConstantImage) {
    const uint32_t w = 16, h = 9;
    for (uint8_t v : {0, 37, 128, 255}) {
        std::vector<uint8_t> px(w * h * 4);
        for (size_t i = 0; i < px.size(); i += 4) px[i] = v, px[i + 1] = uint8_t(255 - v), px[i + 2] = uint8_t(v / 2), px[i + 3] = 9;
        PostImage* in = image_with(VK_POST_HISTORY0, w, h, px);
        for (bool rcas : {false, true}) {
            std::vector<uint8_t> out = fsr(in, 24, 14, rcas);
            for (size_t i = 0; i < out.size(); i += 4) {
                ASSERT_EQ(out[i], v) << "rcas " << rcas << " texel " << i / 4;
                ASSERT_EQ(out[i + 1], uint8_t(255 - v));
                ASSERT_EQ(out[i + 2], uint8_t(v / 2));
                ASSERT_EQ(out[i + 3], 255);  // alpha written as 1
            }
        }
    }
}

TEST_F(Post, EasuMatchesTheModelAndStaysInsideItsQuad) {
    const int w = 16, h = 9, ow = 24, oh = 14;
    std::mt19937 rng(26);
    std::vector<uint8_t> px(w * h * 4);
    // Random texels over a diagonal ramp, so that both flat and edged quads occur.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                px[(y * w + x) * 4 + c] = uint8_t(std::clamp(int((x + y) * 10) + int(rng() % 60) - 30 + (x > 8 ? 80 : 0), 0, 255));
    PostImage* in = image_with(VK_POST_HISTORY0, w, h, px);
    std::vector<uint8_t> out = fsr(in, ow, oh, false);
    Model m{px, w, h};
    double sx = double(float(w) / float(ow)), sy = double(float(h) / float(oh));
    int worst = 0;
    for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x) {
            double want[3];
            m.texel(x, y, sx, sy, want);
            double ppx = x * sx + 0.5 * sx - 0.5, ppy = y * sy + 0.5 * sy - 0.5;
            int fx = (int)std::floor(ppx), fy = (int)std::floor(ppy);
            for (int c = 0; c < 3; ++c) {
                int got = out[((size_t)y * ow + x) * 4 + c];
                double diff = std::fabs(got - want[c] * 255.0);
                worst = std::max(worst, (int)std::ceil(diff));
                EXPECT_LE(diff, 1.0) << "texel " << x << "," << y << " channel " << c;
                int lo = 255, hi = 0;
                for (int q = 0; q < 4; ++q) {
                    int v = px[((size_t)std::clamp(fy + q / 2, 0, h - 1) * w + std::clamp(fx + q % 2, 0, w - 1)) * 4 + c];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
                EXPECT_GE(got, lo);
                EXPECT_LE(got, hi);
            }
        }
    RecordProperty("worst_difference", worst);
}

// More pipelines than the caches hold are made once each and kept.
TEST_F(Post, PipelinesBeyondTheCachesAreKept) {
    const VkFormat formats[] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R16G16B16A16_SFLOAT,
                                VK_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_A2B10G10R10_UNORM_PACK32};
    const char* names[] = {"easu.frag", "rcas.frag", "smaa_edge.frag", "fg_down.frag"};
    std::vector<VkPipeline> post, present;
    for (VkFormat f : formats) {
        present.push_back(vk_present_pipeline(f));
        for (const char* n : names) post.push_back(vk_post_pipeline(n, f));
    }
    ASSERT_GT(post.size(), 16u);
    ASSERT_GT(present.size(), 4u);
    size_t i = 0, j = 0;
    for (VkFormat f : formats) {
        EXPECT_EQ(vk_present_pipeline(f), present[j++]);
        for (const char* n : names) EXPECT_EQ(vk_post_pipeline(n, f), post[i++]) << n << " " << f;
    }
    std::sort(post.begin(), post.end());
    EXPECT_EQ(std::unique(post.begin(), post.end()), post.end());
}

// The present pass into a work image (as for a history image): the
// picture lands in the viewport, the rest keeps the fill.
TEST_F(Post, PresentsIntoAWorkImageAtTheViewport) {
    const std::vector<uint8_t> quad = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 128, 128, 128, 255};
    PostImage* in = image_with(VK_POST_HISTORY0, 2, 2, quad);
    PostImage* target = vk_post_image(VK_POST_HISTORY0 + 1, 8, 8, VK_FORMAT_R8G8B8A8_UNORM);
    const float fill[4] = {0, 0, 0, 1};
    vk_post_fill(vk_cmd_main(), target, fill);
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    Settings saved = g_settings;
    g_settings.upscaler = 0;  // bilinear: no FSR on the way
    g_settings.antialias = 0;
    vk_post_present(vk_cmd_main(), PostInput{in->view, 2, 2}, 2, 2, 4, 4, params, target);
    g_settings = saved;
    std::vector<uint8_t> px = read(target);
    auto at = [&](int x, int y) { return &px[(y * 8 + x) * 4]; };
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            bool inside = x >= 2 && x < 6 && y >= 2 && y < 6;
            if (!inside) EXPECT_EQ(at(x, y)[0] + at(x, y)[1] + at(x, y)[2], 0) << x << "," << y;
        }
    EXPECT_EQ(at(2, 2)[0], 255);  // top left of the picture: red
    EXPECT_EQ(at(5, 2)[1], 255);  // top right: green
    EXPECT_EQ(at(2, 5)[2], 255);  // bottom left: blue
    EXPECT_EQ(at(5, 5)[0], 128);  // bottom right: grey
}

TEST(PostRules, OutputSizeAndWhenFsrRuns) {
    struct Case {
        uint32_t in_w, in_h;
        float vw, vh, crop;
        uint32_t out_w, out_h;
        bool fsr;
    } cases[] = {
        {1280, 720, 1920, 1080, 1, 1920, 1080, true},
        {1280, 720, 1281, 721, 1, 1281, 721, false},  // within one pixel
        {1280, 720, 1282, 720, 1, 1282, 720, true},
        {1280, 720, 1280, 720, 1, 1280, 720, false},
        {1280, 720, 960, 540, 0.5f, 1920, 1080, true},  // the crop's scale enlarges
        {1280, 720, 40000, 720, 1, 16384, 720, true},   // capped
        {1280, 720, 1920, 1080, 0, 1920, 1080, true},   // no crop scale: the viewport
        {1280, 720, NAN, 1080, 1, 0, 1080, false},
        {1280, 720, 1920, 1080, 1e-30f, 16384, 16384, true},
    };
    for (const Case& c : cases) {
        uint32_t ow = vk_post_output_size(c.vw, c.crop), oh = vk_post_output_size(c.vh, c.crop);
        EXPECT_EQ(ow, c.out_w) << c.vw;
        EXPECT_EQ(oh, c.out_h) << c.vh;
        EXPECT_EQ(ow && oh && vk_post_fsr_runs(true, c.in_w, c.in_h, ow, oh), c.fsr) << c.vw << "x" << c.vh;
        EXPECT_FALSE(vk_post_fsr_runs(false, c.in_w, c.in_h, ow, oh));
    }
}

}  // namespace

namespace {

// SMAA 1x's three passes from a picture (RGBA8) of w x h; the weights image
// and the output come back.
struct SmaaRun {
    std::vector<uint8_t> edges, weights, out;
};
SmaaRun smaa(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
    PostImage* in = image_with(VK_POST_HISTORY0, w, h, px);
    const VkFormat f = VK_FORMAT_R8G8B8A8_UNORM;
    PostParams pc = {{1.0f / w, 1.0f / h, (float)w, (float)h}, {0, 0, 0, 0}};
    PostImage* edges = vk_post_image(VK_POST_SMAA_EDGES, w, h, f);
    PostImage* weights = vk_post_image(VK_POST_SMAA_WEIGHTS, w, h, f);
    PostImage* out = vk_post_image(VK_POST_SMAA_OUT, w, h, f);
    VkCommandBuffer cmd = vk_cmd_main();
    vk_post_pass(cmd, "smaa_edge.frag", &in->view, 1, edges, pc, true);
    VkImageView wi[3] = {edges->view, vk_smaa_lookup_texture(0), vk_smaa_lookup_texture(1)};
    vk_post_pass(cmd, "smaa_weight.frag", wi, 3, weights, pc, true);
    VkImageView bi[2] = {in->view, weights->view};
    vk_post_pass(cmd, "smaa_blend.frag", bi, 2, out, pc, false);
    return {read(edges), read(weights), read(out)};
}

// A grey picture from a function of the pixel, alpha 255.
template <class F>
std::vector<uint8_t> grey(uint32_t w, uint32_t h, F f) {
    std::vector<uint8_t> px(w * h * 4);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t v = f(x, y);
            uint8_t* p = &px[(y * w + x) * 4];
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return px;
}

size_t nonzero(const std::vector<uint8_t>& v) {
    size_t n = 0;
    for (uint8_t b : v) n += b != 0;
    return n;
}

TEST_F(Post, SmaaKeepsFlatPicturesAndStraightEdges) {
    const uint32_t w = 24, h = 16;
    struct Case {
        const char* what;
        std::vector<uint8_t> px;
        bool edges;
    } cases[] = {
        {"flat", grey(w, h, [](uint32_t, uint32_t) { return uint8_t(140); }), false},
        {"horizontal edge", grey(w, h, [](uint32_t, uint32_t y) { return uint8_t(y < 7 ? 0 : 255); }), true},
        {"vertical edge", grey(w, h, [](uint32_t x, uint32_t) { return uint8_t(x < 11 ? 30 : 220); }), true},
        {"both, as a cross of four fields", grey(w, h, [](uint32_t x, uint32_t y) { return uint8_t((x < 12) == (y < 8) ? 0 : 255); }), true},
        {"step of 25 (below 0.1 luma)", grey(w, h, [](uint32_t x, uint32_t) { return uint8_t(x < 11 ? 100 : 125); }), false},
    };
    for (const Case& c : cases) {
        SmaaRun r = smaa(c.px, w, h);
        EXPECT_EQ(nonzero(r.edges) > 0, c.edges) << c.what;
        EXPECT_EQ(nonzero(r.weights), 0u) << c.what;
        for (size_t i = 0; i < c.px.size(); ++i) ASSERT_EQ(r.out[i], c.px[i]) << c.what << " byte " << i;
    }
    // A step just above 0.1 is an edge.
    SmaaRun r = smaa(grey(w, h, [](uint32_t x, uint32_t) { return uint8_t(x < 11 ? 100 : 127); }), w, h);
    EXPECT_GT(nonzero(r.edges), 0u);
}

// The share of pixel (x, y) below the line y = y0 + x * slope (y down),
// integrated over the pixel's width.
double below(double y0, double slope, int x, int y) {
    const int n = 4096;
    double s = 0;
    for (int i = 0; i < n; ++i) {
        double ly = y0 + (x + (i + 0.5) / n) * slope;
        s += std::clamp(y + 1.0 - ly, 0.0, 1.0);
    }
    return s / n;
}

TEST_F(Post, SmaaStaircaseBlendsBesideTheEdgeByItsCoverage) {
    // White below a boundary that drops one row every 8 columns: its true
    // edge is the line through the middles of the one-pixel risers,
    // y = 1.5 + x / 8.
    const uint32_t w = 48, h = 10;
    auto row = [](uint32_t x) { return 2 + x / 8; };
    std::vector<uint8_t> px = grey(w, h, [&](uint32_t x, uint32_t y) { return uint8_t(y >= row(x) ? 255 : 0); });
    SmaaRun r = smaa(px, w, h);
    double worst = 0, total = 0;
    int beside = 0, changed = 0;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 8; x < 40; ++x) {  // away from the picture's sides
            int got = r.out[(y * w + x) * 4];
            bool next_to_edge = y + 1 == row(x) || y == row(x) || (x % 8 == 0 && y + 2 == row(x));
            if (!next_to_edge) {
                EXPECT_EQ(got, px[(y * w + x) * 4]) << x << "," << y;
                continue;
            }
            double want = below(1.5, 1.0 / 8, (int)x, (int)y);
            double err = std::fabs(got / 255.0 - want);
            worst = std::max(worst, err);
            total += err;
            ++beside;
            changed += got != px[(y * w + x) * 4];
        }
    RecordProperty("worst", std::to_string(worst));
    RecordProperty("mean", std::to_string(total / beside));
    printf("staircase: %d pixels beside the edge, %d changed, worst %.4f mean %.4f\n", beside, changed, worst,
           total / beside);
    EXPECT_GT(changed, beside / 2);
    EXPECT_LT(worst, 0.02);  // about 4/255: the area texture is sampled between its squared distances
    EXPECT_LT(total / beside, 0.01);
}

// The present path with FSR (no SMAA) from a grey picture of iw x ih into a
// work image of its output size, the viewport over all of it: the present
// pass then samples the upscaled image at its texel centres.
std::vector<uint8_t> present_with_fsr(const std::vector<uint8_t>& px, uint32_t iw, uint32_t ih, uint32_t ow,
                                      uint32_t oh) {
    PostImage* in = image_with(VK_POST_HISTORY0, iw, ih, px);
    PostImage* target = vk_post_image(VK_POST_HISTORY0 + 1, ow, oh, VK_FORMAT_R8G8B8A8_UNORM);
    PresentParams params = {{0, 0, 0, 0}, {0, 0, 1, 1}};
    Settings saved = g_settings;
    g_settings.upscaler = 2;  // fsr1
    g_settings.antialias = 0;
    vk_post_present(vk_cmd_main(), PostInput{in->view, iw, ih}, 0, 0, (float)ow, (float)oh, params, target);
    g_settings = saved;
    EXPECT_TRUE(vk_post_last_config().fsr);
    return read(target);
}

// Checked against what any upscale must give, not against the filter's own
// constants. Output pixel X covers input x = (X + 0.5) * iw / ow; at 2/3 of
// an input texel per output pixel, X = 1, 4, 7, ... land halfway between two
// texel centres, where a symmetric kernel gives a linear ramp's value
// exactly (and sharpening leaves a ramp as it is). A half-pixel shift of the
// input, or of the output, moves those values by 6 or 4 levels.
TEST_F(Post, FsrOnThePresentPathKeepsARampInPlace) {
    const uint32_t iw = 16, ih = 8, ow = 24, oh = 12;
    auto ramp = [](double at) { return 40.0 + 12.0 * at; };  // the value of texel column (or row) at
    for (bool across : {true, false}) {
        std::vector<uint8_t> px = grey(iw, ih, [&](uint32_t x, uint32_t y) {
            return uint8_t(ramp(across ? x : y * 2));  // rows step twice as steeply
        });
        std::vector<uint8_t> out = present_with_fsr(px, iw, ih, ow, oh);
        uint32_t n = across ? ow : oh, size = across ? iw : ih;
        int checked = 0;
        for (uint32_t p = 1; p < n; p += 3) {
            double x = (p + 0.5) * size / n - 0.5;  // in texel indices: k + 0.5
            if (x < 1 || x + 2.5 > size) continue;  // every tap inside the picture
            double want = across ? ramp(x) : ramp(2 * x);
            for (uint32_t q = 0; q < (across ? oh : ow); q++) {
                uint32_t ox = across ? p : q, oy = across ? q : p;
                const uint8_t* got = &out[((size_t)oy * ow + ox) * 4];
                for (int c = 0; c < 3; c++)
                    EXPECT_NEAR(got[c], want, 1.0) << (across ? "across" : "down") << " at " << ox << "," << oy;
            }
            checked++;
        }
        EXPECT_GE(checked, 2) << (across ? "across" : "down");
    }
}

// Sharpening on a soft step (64 to 192): the upscale alone stays within its
// quads' values, so anything darker than 64 or brighter than 192 beside the
// edge is the sharpening's; far from the edge both sides keep their value.
TEST_F(Post, FsrOnThePresentPathSharpensAnEdge) {
    const uint32_t iw = 16, ih = 8, ow = 24, oh = 12;
    std::vector<uint8_t> px = grey(iw, ih, [](uint32_t x, uint32_t) { return uint8_t(x < 8 ? 64 : 192); });
    std::vector<uint8_t> out = present_with_fsr(px, iw, ih, ow, oh);
    int darkest = 255, brightest = 0;
    for (uint32_t y = 0; y < oh; y++)
        for (uint32_t x = 0; x < ow; x++) {
            int v = out[((size_t)y * ow + x) * 4 + 1];
            darkest = std::min(darkest, v);
            brightest = std::max(brightest, v);
            if (x < 6) EXPECT_EQ(v, 64) << x << "," << y;  // input 0 .. 4.25: all dark
            if (x >= 18) EXPECT_EQ(v, 192) << x << "," << y;  // input 11.75 on: all bright
        }
    printf("sharpened edge: %d .. %d\n", darkest, brightest);
    EXPECT_LE(darkest, 64 - 2);
    EXPECT_GE(brightest, 192 + 2);
}

}  // namespace
