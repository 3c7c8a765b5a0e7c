// The GUI's draw lists drawn by our renderer on lavapipe under the
// validation layer, read back: flat rectangles and scissors to the pixel,
// more vertices than 16-bit indices reach, empty and outside clips, theme
// colours in UNORM and sRGB targets, pictures, and the kept draw data drawn
// again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "menu/ui/ui_vk.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/present/vk_post.h"
#include "support/gpu_device.h"
#include "support/gui_fixture.h"
#include "support/test_files.h"

namespace {

constexpr uint32_t kW = 64, kH = 48;

void layout(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier2 b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    b.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo di = {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    di.imageMemoryBarrierCount = 1;
    di.pImageMemoryBarriers = &b;
    g_vkd.vkCmdPipelineBarrier2(cmd, &di);
}

// RGBA bytes of a pixel read back from a B8G8R8A8 or R8G8B8A8 target.
struct Px {
    int r, g, b, a;
};

class UiVk : public GuiOnGpu {
protected:
    UiVk() {
        display_w = (float)kW;
        display_h = (float)kH;
    }
    // The target, filled with the background colour.
    VkOverlayTarget target(VkFormat format, const float bg[4]) {
        img = vk_post_image(VK_POST_SMAA_OUT, kW, kH, format);
        fmt = format;
        VkCommandBuffer cmd = vk_cmd_main();
        vk_post_fill(cmd, img, bg);
        layout(cmd, img->image, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
        return {cmd, img->image, img->view, format, kW, kH};
    }
    std::vector<Px> read() {
        layout(vk_cmd_main(), img->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_GENERAL);
        std::vector<uint8_t> bytes((size_t)kW * kH * 4);
        vk_post_image_read(img, bytes.data());
        bool bgra = fmt == VK_FORMAT_B8G8R8A8_UNORM || fmt == VK_FORMAT_B8G8R8A8_SRGB;
        std::vector<Px> px(kW * kH);
        for (size_t i = 0; i < px.size(); ++i) {
            const uint8_t* p = &bytes[i * 4];
            px[i] = bgra ? Px{p[2], p[1], p[0], p[3]} : Px{p[0], p[1], p[2], p[3]};
        }
        return px;
    }
    // One GUI frame whose background list the caller fills, rendered.
    template <class F>
    void frame(const VkOverlayTarget& t, F fill) {
        ImGui::NewFrame();
        fill(ImGui::GetBackgroundDrawList());
        ImGui::Render();
        ui_vk_render(ImGui::GetDrawData(), t);
    }

    PostImage* img = nullptr;
    VkFormat fmt = VK_FORMAT_UNDEFINED;
};

constexpr float kBg[4] = {0.0f, 0.0f, 1.0f, 1.0f};

bool inside(int x, int y, int x0, int y0, int x1, int y1) { return x >= x0 && x < x1 && y >= y0 && y < y1; }

TEST_F(UiVk, RectanglesAndScissorsArePixelExact) {
    struct Case {
        const char* what;
        ImVec4 clip;  // x0, y0, x1, y1 of the pushed clip
        ImVec4 rect;
        int x0, y0, x1, y1;  // the pixels that must be red
    };
    const Case cases[] = {
        {"no clip", {0, 0, (float)kW, (float)kH}, {10, 5, 30, 17}, 10, 5, 30, 17},
        {"clip inside the rect", {12, 8, 20, 11}, {10, 5, 30, 17}, 12, 8, 20, 11},
        {"clip past every edge", {-40, -30, 500, 400}, {-5, -5, 80, 70}, 0, 0, (int)kW, (int)kH},
        {"clip half outside", {50, 40, 90, 90}, {0, 0, (float)kW, (float)kH}, 50, 40, (int)kW, (int)kH},
        {"fractional clip: pixels whose centre is inside", {2.4f, 3.6f, 7.5f, 9.49f}, {0, 0, 40, 40}, 2, 4, 8, 9},
    };
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            VkOverlayTarget t = target(format, kBg);
            frame(t, [&](ImDrawList* dl) {
                dl->PushClipRect(ImVec2(c.clip.x, c.clip.y), ImVec2(c.clip.z, c.clip.w));
                dl->AddRectFilled(ImVec2(c.rect.x, c.rect.y), ImVec2(c.rect.z, c.rect.w), IM_COL32(255, 0, 0, 255));
                dl->PopClipRect();
            });
            std::vector<Px> px = read();
            int wrong = 0;
            for (int y = 0; y < (int)kH; ++y)
                for (int x = 0; x < (int)kW; ++x) {
                    Px p = px[y * kW + x];
                    bool red = inside(x, y, c.x0, c.y0, c.x1, c.y1);
                    Px want = red ? Px{255, 0, 0, 255} : Px{0, 0, 255, 255};
                    if (p.r != want.r || p.g != want.g || p.b != want.b) {
                        if (++wrong <= 3) ADD_FAILURE() << "pixel " << x << "," << y << " " << p.r << " " << p.g << " " << p.b;
                    }
                }
            EXPECT_EQ(wrong, 0) << "format " << format;
        }
    }
}

TEST_F(UiVk, EmptyClipsDrawNothing) {
    const ImVec4 clips[] = {
        {20, 20, 20, 30},                  // no width
        {5, 9, 40, 9},                     // no height
        {30, 30, 10, 10},                  // reversed
        {100, 100, 200, 200},              // wholly past the target
        {-50, -50, -1, -1},                // wholly before it
        {NAN, 0, 40, 40},                  // not a number
        {10.2f, 10.2f, 10.4f, 10.4f},      // no pixel centre inside
    };
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    frame(t, [&](ImDrawList* dl) {
        for (const ImVec4& c : clips) {
            dl->PushClipRect(ImVec2(c.x, c.y), ImVec2(c.z, c.w));
            dl->AddRectFilled(ImVec2(-10, -10), ImVec2(300, 300), IM_COL32(255, 0, 0, 255));
            dl->PopClipRect();
        }
        // One real draw after them still lands.
        dl->AddRectFilled(ImVec2(1, 1), ImVec2(3, 2), IM_COL32(0, 255, 0, 255));
    });
    std::vector<Px> px = read();
    for (int y = 0; y < (int)kH; ++y)
        for (int x = 0; x < (int)kW; ++x) {
            Px p = px[y * kW + x];
            bool green = inside(x, y, 1, 1, 3, 2);
            ASSERT_EQ(p.r, 0) << x << "," << y;
            ASSERT_EQ(p.g, green ? 255 : 0) << x << "," << y;
        }
}

TEST_F(UiVk, MoreVerticesThanSixteenBitIndicesReach) {
    // One 1x1 rectangle per pixel (4 vertices each): 64 x 48 x 4 = 12,288
    // vertices a layer, six layers over each other = 73,728 vertices in one
    // list; the last layer, past vertex 65,536, decides each pixel.
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    frame(t, [&](ImDrawList* dl) {
        for (int layer = 0; layer < 6; ++layer)
            for (int y = 0; y < (int)kH; ++y)
                for (int x = 0; x < (int)kW; ++x) {
                    ImU32 c = layer < 5 ? IM_COL32(255, 255, 255, 255) : IM_COL32(x * 4, y * 5, layer * 40, 255);
                    dl->AddRectFilled(ImVec2((float)x, (float)y), ImVec2((float)x + 1, (float)y + 1), c);
                }
    });
    ImDrawData* dd = ImGui::GetDrawData();
    ASSERT_EQ(dd->CmdListsCount, 1);
    EXPECT_GT(dd->TotalVtxCount, 65536);
    std::vector<Px> px = read();
    int wrong = 0;
    for (int y = 0; y < (int)kH; ++y)
        for (int x = 0; x < (int)kW; ++x) {
            Px p = px[y * kW + x];
            if (p.r != x * 4 || p.g != y * 5 || p.b != 200) ++wrong;
        }
    EXPECT_EQ(wrong, 0);
}

// The sRGB encoding of a linear value, as the target stores it.
double encode(double l) { return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055; }
double decode(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }

TEST_F(UiVk, ThemeColoursWithinOneInBothFormats) {
    // Window background, text, button, separator, NES disabled text, selected
    // tab; each opaque, then the menu's darkening (black, alpha 110) over it.
    const float colours[][3] = {{0.047f, 0.047f, 0.047f}, {0.8f, 0.8f, 0.8f},    {0.227f, 0.588f, 0.867f},
                                {0.533f, 0.09f, 0.596f},  {0.678f, 0.686f, 0.737f}, {0.29f, 0.647f, 0.18f}};
    const int n = sizeof colours / sizeof colours[0];
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}) {
        SCOPED_TRACE(format);
        bool srgb = format == VK_FORMAT_B8G8R8A8_SRGB;
        VkOverlayTarget t = target(format, kBg);
        frame(t, [&](ImDrawList* dl) {
            for (int i = 0; i < n; ++i) {
                ImU32 c = ImGui::ColorConvertFloat4ToU32(ImVec4(colours[i][0], colours[i][1], colours[i][2], 1));
                dl->AddRectFilled(ImVec2(i * 8.0f, 0), ImVec2(i * 8.0f + 8, 20), c);
                dl->AddRectFilled(ImVec2(i * 8.0f, 10), ImVec2(i * 8.0f + 8, 20), IM_COL32(0, 0, 0, 110));
            }
        });
        std::vector<Px> px = read();
        for (int i = 0; i < n; ++i) {
            Px opaque = px[4 * kW + i * 8 + 4], dark = px[14 * kW + i * 8 + 4];
            int got[2][3] = {{opaque.r, opaque.g, opaque.b}, {dark.r, dark.g, dark.b}};
            for (int ch = 0; ch < 3; ++ch) {
                double byte = std::floor(colours[i][ch] * 255.0 + 0.5);
                EXPECT_NEAR(got[0][ch], byte, 1.0) << "colour " << i << " channel " << ch;
                double keep = 1.0 - 110.0 / 255.0;
                double want = srgb ? encode(decode(byte / 255.0) * keep) * 255.0 : byte * keep;
                EXPECT_NEAR(got[1][ch], want, 1.0) << "darkened colour " << i << " channel " << ch;
            }
        }
    }
}

// A 4 x 3 picture of distinct colours, alpha 255.
std::vector<uint8_t> picture_pixels() {
    std::vector<uint8_t> px(4 * 3 * 4);
    for (int i = 0; i < 12; ++i) {
        px[i * 4 + 0] = (uint8_t)(20 * i + 5);
        px[i * 4 + 1] = (uint8_t)(250 - 17 * i);
        px[i * 4 + 2] = (uint8_t)(i % 2 ? 200 : 30);
        px[i * 4 + 3] = 255;
    }
    return px;
}

// The picture drawn at (x, y) at its own size must show its texels exactly.
void expect_picture_at(const std::vector<Px>& px, int x, int y) {
    std::vector<uint8_t> want = picture_pixels();
    for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 4; ++i) {
            Px p = px[(y + j) * kW + x + i];
            const uint8_t* w = &want[(j * 4 + i) * 4];
            EXPECT_EQ(p.r, w[0]) << i << "," << j;
            EXPECT_EQ(p.g, w[1]) << i << "," << j;
            EXPECT_EQ(p.b, w[2]) << i << "," << j;
        }
}

TEST_F(UiVk, PicturesOfNoOrTooLargeSizeAreRefused) {
    std::vector<uint8_t> px = picture_pixels();
    uint32_t before = ui_vk_picture_count();
    struct Case {
        const uint8_t* rgba;
        uint32_t w, h;
    };
    const Case cases[] = {{nullptr, 4, 3},  {px.data(), 0, 3},      {px.data(), 4, 0},         {px.data(), 16385, 1},
                          {px.data(), 1, 16385}, {px.data(), UINT32_MAX, UINT32_MAX}, {px.data(), 0x80000000u, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(ui_vk_create_picture(c.rgba, c.w, c.h), nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(ui_vk_picture_count(), before);
    }
}

TEST_F(UiVk, PictureIsDrawnAndFreedAfterItsLastUse) {
    uint32_t before = ui_vk_picture_count();
    std::vector<uint8_t> rgba = picture_pixels();
    ImTextureID pic = ui_vk_create_picture(rgba.data(), 4, 3);
    ASSERT_NE(pic, nullptr);
    EXPECT_EQ(ui_vk_picture_count(), before + 1);
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}) {
        SCOPED_TRACE(format);
        VkOverlayTarget t = target(format, kBg);
        frame(t, [&](ImDrawList* dl) { dl->AddImage(pic, ImVec2(10, 20), ImVec2(14, 23)); });
        expect_picture_at(read(), 10, 20);
    }
    // Given up while the kept draw data still shows it: it stays after the
    // GPU is done with it (a picture made sweeps the given-up ones), and the
    // kept data draws it again.
    ui_vk_free_picture(pic);
    EXPECT_EQ(ui_vk_picture_count(), before + 1);
    vk_cmd_full_barrier(vk_cmd_main());
    vk_wait_submission(vk_submit_plain());
    ImTextureID other = ui_vk_create_picture(rgba.data(), 4, 3);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ui_vk_picture_count(), before + 2);
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    ui_vk_record_again(t);
    expect_picture_at(read(), 10, 20);
    ui_vk_free_picture(other);
    EXPECT_EQ(ui_vk_picture_count(), before + 1);
    // New draw data without it: destroyed once the submission that last
    // used it is done, not before.
    t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    ui_vk_record_again(t);
    frame(t, [&](ImDrawList* dl) { dl->AddRectFilled(ImVec2(0, 0), ImVec2(2, 2), IM_COL32(255, 0, 0, 255)); });
    EXPECT_EQ(ui_vk_picture_count(), before + 1);
    std::vector<Px> px = read();
    expect_picture_at(px, 10, 20);
    EXPECT_EQ(px[0].r, 255);
    frame(t, [&](ImDrawList*) {});
    EXPECT_EQ(ui_vk_picture_count(), before);
}

TEST_F(UiVk, RecordAgainUploadsTheKeptDataAnew) {
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_SRGB, kBg);
    frame(t, [&](ImDrawList* dl) {
        dl->AddRectFilled(ImVec2(3, 4), ImVec2(40, 30), IM_COL32(58, 150, 221, 255));
        dl->AddCircleFilled(ImVec2(30, 30), 12, IM_COL32(193, 156, 0, 200));
        dl->AddText(ImVec2(2, 2), IM_COL32_WHITE, "corvale");
    });
    ImDrawData* dd = ImGui::GetDrawData();
    uint64_t bytes = (uint64_t)dd->TotalVtxCount * sizeof(ImDrawVert) + (uint64_t)dd->TotalIdxCount * 4;
    std::vector<Px> first = read();
    // The first submission is done and its ring span may be handed out again:
    // the kept data must go into this submission's ring anew.
    t = target(VK_FORMAT_B8G8R8A8_SRGB, kBg);
    uint64_t ring = vk_submit_stats().ring_bytes;
    ui_vk_record_again(t);
    EXPECT_GE(vk_submit_stats().ring_bytes - ring, bytes);
    std::vector<Px> again = read();
    int differ = 0;
    for (size_t i = 0; i < first.size(); ++i)
        differ += first[i].r != again[i].r || first[i].g != again[i].g || first[i].b != again[i].b;
    EXPECT_EQ(differ, 0);
    int drawn = 0;
    for (const Px& p : first) drawn += p.r != 0 || p.g != 0 || p.b != 255;
    EXPECT_GT(drawn, 500);
}

TEST_F(UiVk, InitNeedsAContextAndComesBackAfterShutdown) {
    ImGui::SetCurrentContext(nullptr);
    EXPECT_FALSE(ui_vk_init());
    ImGui::SetCurrentContext(ctx);
    EXPECT_TRUE(ui_vk_init());  // already set up: nothing new
    ImTextureID font = ImGui::GetIO().Fonts->TexID;
    EXPECT_NE(font, nullptr);
    ui_vk_shutdown();
    EXPECT_EQ(ImGui::GetIO().Fonts->TexID, nullptr);
    EXPECT_EQ(ImGui::GetIO().BackendRendererUserData, nullptr);
    ASSERT_TRUE(ui_vk_init());
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    frame(t, [&](ImDrawList* dl) { dl->AddRectFilled(ImVec2(5, 5), ImVec2(6, 6), IM_COL32(0, 255, 0, 255)); });
    std::vector<Px> px = read();
    EXPECT_EQ(px[5 * kW + 5].g, 255);
    EXPECT_EQ(px[5 * kW + 5].b, 0);
}

TEST_F(UiVk, AStaleOrForeignPictureIsNotDrawn) {
    std::vector<uint8_t> rgba = picture_pixels();
    ImTextureID gone = ui_vk_create_picture(rgba.data(), 4, 3);
    ASSERT_NE(gone, nullptr);
    uint32_t with = ui_vk_picture_count();
    ui_vk_free_picture(gone);
    vk_cmd_full_barrier(vk_cmd_main());
    vk_wait_submission(vk_submit_plain());
    ImTextureID kept = ui_vk_create_picture(rgba.data(), 4, 3);  // sweeps the given-up one
    ASSERT_NE(kept, nullptr);
    ASSERT_EQ(ui_vk_picture_count(), with);
    int foreign = 0;
    VkOverlayTarget t = target(VK_FORMAT_B8G8R8A8_UNORM, kBg);
    frame(t, [&](ImDrawList* dl) {
        if (gone != kept) dl->AddImage(gone, ImVec2(0, 0), ImVec2(4, 3));
        dl->AddImage(&foreign, ImVec2(0, 10), ImVec2(4, 13));
        dl->AddImage(kept, ImVec2(10, 20), ImVec2(14, 23));
    });
    std::vector<Px> px = read();
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 8; ++x) {
            Px p = px[y * kW + x];
            EXPECT_TRUE(p.r == 0 && p.g == 0 && p.b == 255) << x << "," << y;
        }
    expect_picture_at(px, 10, 20);
    ui_vk_free_picture(kept);
}

TEST_F(UiVk, FillsSkipTheTextureOnlyOnTheFontAtlas) {
    // A one-texel picture drawn at the font atlas's white texel coordinates
    // still shows its texel, while a fill and a text on the atlas come out as
    // drawn (the glyph's texels, not its whole quad).
    const uint8_t texel[4] = {5, 250, 30, 255};
    ImTextureID pic = ui_vk_create_picture(texel, 1, 1);
    ASSERT_NE(pic, nullptr);
    ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_SRGB}) {
        SCOPED_TRACE(format);
        VkOverlayTarget t = target(format, kBg);
        frame(t, [&](ImDrawList* dl) {
            dl->AddImage(pic, ImVec2(0, 0), ImVec2(8, 8), white, white);
            dl->AddRectFilled(ImVec2(10, 0), ImVec2(18, 8), IM_COL32(58, 150, 221, 255));
            dl->AddText(ImVec2(20, 20), IM_COL32(255, 255, 255, 255), "W");
        });
        std::vector<Px> px = read();
        Px p = px[4 * kW + 4], fill = px[4 * kW + 14];
        EXPECT_EQ(p.r, texel[0]);
        EXPECT_EQ(p.g, texel[1]);
        EXPECT_EQ(p.b, texel[2]);
        EXPECT_EQ(fill.r, 58);
        EXPECT_EQ(fill.g, 150);
        EXPECT_EQ(fill.b, 221);
        int lit = 0, quad = 0;
        ImFont* font = ImGui::GetFont();
        const ImFontGlyph* g = font->FindGlyph('W');
        ASSERT_NE(g, nullptr);
        for (int y = 20; y < 40; ++y)
            for (int x = 20; x < 40; ++x) lit += px[y * kW + x].r > 0;
        quad = (int)((g->X1 - g->X0) * (g->Y1 - g->Y0));
        EXPECT_GT(lit, 3);
        EXPECT_LT(lit, quad);
    }
    ui_vk_free_picture(pic);
}

}  // namespace
