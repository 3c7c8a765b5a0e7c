// SMAA's lookup textures against the ones the npm package postprocessing
// ships as PNG data URLs in build/index.js (RGBA: area in R and G, search in
// R). The area texture's rows are in the same order as ours; the search
// texture's PNG is stored bottom row first, so its row r is our row 15 - r.
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "nvn/vulkan/present/smaa_tables.h"
#include "platform/image_decode.h"

namespace {

const char kIndexJs[] = CORVALE_BINARY_DIR "/npm-postprocessing/node_modules/postprocessing/build/index.js";

std::vector<uint8_t> base64(const std::string& s) {
    std::vector<uint8_t> out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) continue;  // '=' padding
        acc = acc << 6 | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return out;
}

struct Rgba {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};

// The PNG of the data URL assigned to `name` in the package's index.js.
Rgba npm_image(const char* name) {
    std::ifstream f(kIndexJs);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string js = ss.str();
    std::string key = std::string(name) + "_default = \"data:image/png;base64,";
    size_t at = js.find(key);
    Rgba img;
    if (at == std::string::npos) return img;
    size_t from = at + key.size(), end = js.find('"', from);
    std::vector<uint8_t> png = base64(js.substr(from, end - from));
    uint8_t* px = image_decode(png.data(), png.size(), &img.w, &img.h);
    if (!px) return Rgba{};
    img.px.assign(px, px + size_t(img.w) * img.h * 4);
    image_free(px);
    return img;
}

TEST(SmaaTables, AreaTextureEqualsThePackagesByteForByte) {
    Rgba ref = npm_image("areaImageDataURL");
    ASSERT_EQ(ref.w, int(SMAA_AREA_WIDTH)) << "postprocessing not installed or its data URL not found in " << kIndexJs;
    ASSERT_EQ(ref.h, int(SMAA_AREA_HEIGHT));
    const uint8_t* ours = smaa_area_data();
    size_t bad = 0, first = SIZE_MAX;
    for (size_t i = 0; i < size_t(ref.w) * ref.h; ++i)
        for (int c = 0; c < 2; ++c)
            if (ref.px[i * 4 + c] != ours[i * 2 + c] && bad++ == 0) first = i;
    EXPECT_EQ(bad, 0u) << "first at x " << first % ref.w << " y " << first / ref.w;
    // Not a blank texture: the areas reach half a pixel and more.
    int most = 0;
    for (size_t i = 0; i < SMAA_AREA_BYTES; ++i) most = std::max(most, int(ours[i]));
    EXPECT_GT(most, 127);
}

TEST(SmaaTables, SearchTextureEqualsThePackagesWithRowsReversed) {
    Rgba ref = npm_image("searchImageDataURL");
    ASSERT_EQ(ref.w, int(SMAA_SEARCH_WIDTH)) << "postprocessing not installed or its data URL not found";
    ASSERT_EQ(ref.h, int(SMAA_SEARCH_HEIGHT));
    const uint8_t* ours = smaa_search_data();
    int bad = 0, counts[3] = {0, 0, 0};
    for (int y = 0; y < ref.h; ++y)
        for (int x = 0; x < ref.w; ++x) {
            uint8_t v = ours[y * ref.w + x];
            EXPECT_TRUE(v == 0 || v == 127 || v == 254) << int(v);
            if (v % 127 == 0) counts[v / 127]++;
            bad += ref.px[((ref.h - 1 - y) * ref.w + x) * 4] != v;
        }
    EXPECT_EQ(bad, 0);
    // All three answers occur (no more, one more, two more pixels).
    EXPECT_GT(counts[1], 0);
    EXPECT_GT(counts[2], 0);
}

// The tables are made once and kept.
TEST(SmaaTables, MadeOnce) {
    EXPECT_EQ(smaa_area_data(), smaa_area_data());
    EXPECT_EQ(smaa_search_data(), smaa_search_data());
}

}  // namespace
