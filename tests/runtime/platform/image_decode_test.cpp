// The picture decoder: PNG and JPEG in, RGBA8 out, every other format and
// every broken or empty input refused.
#include "platform/image_decode.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/test_files.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// The test picture is 5 by 3 pixels at 4 bytes each, so it takes 60 bytes.
constexpr int kW = 5, kH = 3;

// Byte i is (i * 37 + 11) mod 256, so byte 0 is 11, byte 1 is 48 and byte 7 is 270 - 256 = 14.
// Every channel, alpha included, varies, so a dropped or swapped channel would show in the exact
// comparison.
std::vector<uint8_t> pixels() {
    std::vector<uint8_t> px(kW * kH * 4);
    for (size_t i = 0; i < px.size(); i++) px[i] = (uint8_t)(i * 37 + 11);
    return px;
}

// This is the stb write callback. It appends each chunk the encoder hands over to the std::string
// passed as ctx.
void append(void* ctx, void* data, int size) {
    auto* out = (std::string*)ctx;
    out->append((const char*)data, (size_t)size);
}

// At most one branch matches the format. An unknown format leaves out empty, which the EXPECT
// below reports.
std::string encode(const char* format) {
    std::vector<uint8_t> px = pixels();
    std::string out;
    std::string f = format;
    // The last argument is the row stride: 5 pixels * 4 bytes = 20 bytes per row.
    if (f == "png") stbi_write_png_to_func(append, &out, kW, kH, 4, px.data(), kW * 4);
    // At quality 90 JPEG is lossy, so only its sides are checked, never its pixels.
    if (f == "jpeg") stbi_write_jpg_to_func(append, &out, kW, kH, 4, px.data(), 90);
    if (f == "bmp") stbi_write_bmp_to_func(append, &out, kW, kH, 4, px.data());
    if (f == "tga") stbi_write_tga_to_func(append, &out, kW, kH, 4, px.data());
    EXPECT_FALSE(out.empty()) << format;
    return out;
}

const uint8_t* bytes(const std::string& s) { return (const uint8_t*)s.data(); }

TEST(ImageDecode, FormatsAndBrokenInputs) {
    std::string png = encode("png"), jpeg = encode("jpeg");
    struct Case {
        const char* what;
        std::string data;
        bool info;    // image_info answers the sides
        bool decode;  // image_decode answers pixels
    } cases[] = {
        {"png", png, true, true},
        {"jpeg", jpeg, true, true},
        {"bmp (not decoded here)", encode("bmp"), false, false},
        {"tga (not decoded here)", encode("tga"), false, false},
        {"png cut after its header", png.substr(0, png.size() / 2), true, false},
        {"text", "not a picture at all", false, false},
        {"empty", "", false, false},
    };
    for (const Case& c : cases) {
        int w = -1, h = -1;
        // The PNG cut in half still has its header, so image_info answers the sides while
        // image_decode refuses it.
        EXPECT_EQ(image_info(bytes(c.data), c.data.size(), &w, &h), c.info) << c.what;
        if (c.info) {
            EXPECT_EQ(w, kW) << c.what;
            EXPECT_EQ(h, kH) << c.what;
        }
        // The sides are reset to -1 so that a refusal must write 0 itself rather than leave the
        // info call's values.
        w = h = -1;
        uint8_t* px = image_decode(bytes(c.data), c.data.size(), &w, &h);
        EXPECT_EQ(px != nullptr, c.decode) << c.what;
        if (px) {
            EXPECT_EQ(w, kW) << c.what;
            EXPECT_EQ(h, kH) << c.what;
        } else {
            EXPECT_EQ(w, 0) << c.what;
            EXPECT_EQ(h, 0) << c.what;
        }
        // Refused cases pass a null pointer here too.
        image_free(px);
    }
    int w = -1, h = -1;
    // A null buffer is refused even with a nonzero size.
    EXPECT_FALSE(image_info(nullptr, 10, &w, &h));
    EXPECT_EQ(image_decode(nullptr, 10, &w, &h), nullptr);
}

TEST(ImageDecode, PngPixelsComeBackExactly) {
    std::string png = encode("png");
    int w = 0, h = 0;
    uint8_t* px = image_decode(bytes(png), png.size(), &w, &h);
    ASSERT_NE(px, nullptr);
    std::vector<uint8_t> want = pixels();
    // PNG is lossless, so all 60 bytes must come back unchanged.
    EXPECT_EQ(std::vector<uint8_t>(px, px + want.size()), want);
    image_free(px);
}

TEST(ImageDecode, LoadsAFileAndRefusesAMissingOne) {
    TempDir dir;
    write_file(dir / "icon.png", encode("png"));
    write_file(dir / "icon.bmp", encode("bmp"));
    int w = 0, h = 0;
    uint8_t* px = image_load((dir / "icon.png").c_str(), &w, &h);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, kW);
    EXPECT_EQ(h, kH);
    std::vector<uint8_t> want = pixels();
    EXPECT_EQ(std::vector<uint8_t>(px, px + want.size()), want);
    image_free(px);
    EXPECT_EQ(image_load((dir / "icon.bmp").c_str(), &w, &h), nullptr);
    EXPECT_EQ(image_load((dir / "missing.png").c_str(), &w, &h), nullptr);
    EXPECT_EQ(w, 0);
    // A FIFO or a folder in the picture's place is refused at once: nothing
    // waits for a writer that never comes.
    ASSERT_EQ(mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    make_folder(dir / "folder.png");
    EXPECT_EQ(image_load((dir / "fifo.png").c_str(), &w, &h), nullptr);
    EXPECT_EQ(image_load((dir / "folder.png").c_str(), &w, &h), nullptr);
}

}  // namespace
