// The menu's fonts: the file check against hostile files (made from the real
// system font, so only the named fault differs) and the slots with their
// fallbacks, through a real GUI context and atlas.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "menu/ui/menu_fonts.h"
#include "support/test_files.h"

namespace {

// Reads a big-endian 16-bit value at byte offset at, as font files store their integers: the bytes
// 0x01 0x02 give 0x0102.
uint16_t be16(const std::string& s, size_t at) { return (uint16_t)((uint8_t)s[at] << 8 | (uint8_t)s[at + 1]); }
// Two big-endian halves, the high one first: the bytes 00 01 00 02 give 0x00010002.
uint32_t be32(const std::string& s, size_t at) { return (uint32_t)be16(s, at) << 16 | be16(s, at + 2); }
// Writes the low 16 bits of v big-endian; higher bits are dropped by the char casts, so v =
// 0x12345 stores 0x23 0x45.
void put16(std::string& s, size_t at, uint32_t v) {
    s[at] = (char)(v >> 8);
    s[at + 1] = (char)v;
}
// Splits v into two halves, so v = 0x00010002 stores 00 01 00 02.
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, v >> 16);
    put16(s, at + 2, v & 0xFFFF);
}
// The directory record of a table (offset of the record in the file), or 0.
size_t record_of(const std::string& s, const char* tag) {
    // The table count sits at offset 4 of the 12-byte header, and the 16-byte records follow it:
    // tag, checksum, offset at +8, length at +12. A 0 result can never be a real record, since the
    // header fills bytes 0 to 11.
    for (size_t i = 0, n = be16(s, 4); i < n; ++i)
        if (s.compare(12 + i * 16, 4, tag) == 0) return 12 + i * 16;
    return 0;
}

// Asks the platform for its system font and expects face 0, then returns the whole file's bytes as
// the base for the damaged copies.
std::string system_font() {
    char path[1024];
    int index = -1;
    EXPECT_TRUE(menu_system_font_path(path, sizeof path, &index));
    EXPECT_EQ(index, 0);
    return read_file(path);
}

// Three sources must pass: the system font, the pixel font embedded in the build and the menu font
// shipped beside it. The size floors catch an empty or stub file before the check runs.
TEST(MenuFontFile, RealFontsPass) {
    std::string dejavu = system_font();
    ASSERT_GT(dejavu.size(), 100000u);
    EXPECT_TRUE(menu_font_data_ok((const uint8_t*)dejavu.data(), dejavu.size()));
    size_t size = 0;
    const uint8_t* pixel = menu_pixel_font(&size);
    ASSERT_GT(size, 10000u) << "the build embedded no pixel font";
    EXPECT_TRUE(menu_font_data_ok(pixel, size));
    std::string baloo = read_file(CORVALE_BINARY_DIR "/runtime/Baloo2-SemiBold.ttf");
    ASSERT_FALSE(baloo.empty()) << "the build shipped no menu font";
    EXPECT_TRUE(menu_font_data_ok((const uint8_t*)baloo.data(), baloo.size()));
}

// Each case damages a fresh copy of the good font in one place, so a refusal can only come from
// that fault.
TEST(MenuFontFile, DamagedFontsAreRefused) {
    const std::string good = system_font();
    ASSERT_GT(good.size(), 1000u);
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"eleven bytes", [](std::string& s) { s.resize(11); }},
        {"a web font's magic", [](std::string& s) { s.replace(0, 4, "wOFF"); }},
        {"a collection's magic", [](std::string& s) { s.replace(0, 4, "ttcf"); }},
        {"no tables", [](std::string& s) { put16(s, 4, 0); }},
        {"directory past the end", [](std::string& s) { put16(s, 4, 0xFFFF); }},
        {"cut in half", [](std::string& s) { s.resize(s.size() / 2); }},
        {"a table past the end", [](std::string& s) { put32(s, record_of(s, "glyf") + 12, (uint32_t)s.size()); }},
        {"offset and length wrap",
         [](std::string& s) {
             // Offset 0xFFFFFFF0 plus length 0x20 passes 2^32 and gives 0x10 in 32-bit arithmetic,
             // so only an end check that does not wrap refuses it.
             size_t r = record_of(s, "hmtx");
             put32(s, r + 8, 0xFFFFFFF0u);
             put32(s, r + 12, 0x20);
         }},
        {"no cmap", [](std::string& s) { s.replace(record_of(s, "cmap"), 4, "xmap"); }},
        {"no head", [](std::string& s) { s.replace(record_of(s, "head"), 4, "xead"); }},
        {"head too short", [](std::string& s) { put32(s, record_of(s, "head") + 12, 50); }},
        {"hhea too short", [](std::string& s) { put32(s, record_of(s, "hhea") + 12, 34); }},
        {"no loca beside glyf", [](std::string& s) { s.replace(record_of(s, "loca"), 4, "xoca"); }},
        {"a loca entry past glyf",
         [](std::string& s) {
             // The word at offset 50 of head picks the loca format. When it is nonzero, entries
             // are 32-bit and the third one (loca+8) is set far out. When it is zero, entries are
             // 16-bit halves and 0xFFFF at loca+4 means byte 0x1FFFE.
             uint32_t loca = be32(s, record_of(s, "loca") + 8);
             uint32_t head = be32(s, record_of(s, "head") + 8);
             if (be16(s, head + 50)) put32(s, loca + 8, 0x7FFFFFF0u);
             else put16(s, loca + 4, 0xFFFF);
         }},
        {"more glyphs than loca holds", [](std::string& s) { put16(s, be32(s, record_of(s, "maxp") + 8) + 4, 0xFFFF); }},
        {"no Unicode map",
         [](std::string& s) {
             // The cmap header holds its record count at +2, then 8-byte records of platform,
             // encoding and subtable offset. Setting each platform to 1 leaves no record of
             // platform 0 or 3.
             uint32_t cmap = be32(s, record_of(s, "cmap") + 8);
             for (uint32_t i = 0, n = be16(s, cmap + 2); i < n; ++i) put16(s, cmap + 4 + i * 8, 1);
         }},
        {"Unicode map past cmap",
         [](std::string& s) {
             // Each record's subtable offset (+4 within the record) is pointed far beyond the cmap
             // table.
             uint32_t cmap = be32(s, record_of(s, "cmap") + 8);
             for (uint32_t i = 0, n = be16(s, cmap + 2); i < n; ++i) put32(s, cmap + 4 + i * 8 + 4, 0x00FFFFFF);
         }},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = good;
        c.damage(bytes);
        // A case that left the bytes unchanged would prove nothing, so it stops the test.
        ASSERT_NE(bytes, good);
        EXPECT_FALSE(menu_font_data_ok((const uint8_t*)bytes.data(), bytes.size()));
        std::string path = dir / "damaged.ttf";
        write_file(path, bytes);
        // Starting at 1 shows that a refused read writes 0 to size rather than leaving it as it
        // was.
        size_t size = 1;
        EXPECT_EQ(menu_font_read(path.c_str(), &size), nullptr);
        EXPECT_EQ(size, 0u);
    }
    // The undamaged bytes through the same path are taken whole.
    std::string path = dir / "good.ttf";
    write_file(path, good);
    size_t size = 0;
    void* data = menu_font_read(path.c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, good.size());
    EXPECT_EQ(memcmp(data, good.data(), size), 0);
    IM_FREE(data);
}

// Every path must be refused without blocking. A fifo's open for reading waits for a writer,
// /dev/zero never ends, and /dev/null, the empty file, the directory, the missing file and the
// empty path give nothing.
TEST(MenuFontFile, FilesThatAreNotFontsAreRefusedWithoutWaiting) {
    TempDir dir;
    std::string fifo = dir / "fifo.ttf", big = dir / "big.ttf", empty = dir / "empty.ttf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A sparse file one byte over the limit, starting like the real font.
    std::string head = system_font().substr(0, 4096);
    write_file(big, head);
    ASSERT_EQ(truncate(big.c_str(), (off_t)MENU_FONT_MAX_BYTES + 1), 0);
    write_file(empty, "");
    const std::string paths[] = {fifo, dir.path, "/dev/zero", "/dev/null", big, empty, dir / "missing.ttf", ""};
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        size_t size = 1;
        EXPECT_EQ(menu_font_read(p.c_str(), &size), nullptr);
        EXPECT_EQ(size, 0u);
    }
}

// Each test gets its own GUI context, and the menu font variable is saved here and put back in
// TearDown so the tests' setenv calls do not leak.
class MenuFontsBuild : public testing::Test {
protected:
    void SetUp() override {
        ctx = ImGui::CreateContext();
        // With no ini file name, the GUI library writes no settings file.
        ImGui::GetIO().IniFilename = nullptr;
        const char* env = getenv("QUINTREL_MENU_FONT");
        had_env = env != nullptr;
        if (env) old_env = env;
    }
    void TearDown() override {
        ImGui::DestroyContext(ctx);
        if (had_env) setenv("QUINTREL_MENU_FONT", old_env.c_str(), 1);
        else unsetenv("QUINTREL_MENU_FONT");
    }
    // Builds the fonts and draws a text with each of them in one GUI frame.
    MenuFonts build(float scale) {
        MenuFonts f;
        menu_fonts_build(scale, &f);
        ImGuiIO& io = ImGui::GetIO();
        EXPECT_TRUE(io.Fonts->IsBuilt());
        EXPECT_EQ(io.Fonts->Fonts[0], f.system_normal) << "the system font is the default";
        // NewFrame requires a display size and a positive frame time. A nonzero vertex count after
        // Render shows each font actually drew glyphs.
        io.DisplaySize = ImVec2(640, 480);
        io.DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        for (ImFont* font : {f.system_normal, f.system_large, f.menu_normal, f.menu_large, f.pixel_normal, f.pixel_large}) {
            EXPECT_NE(font, nullptr);
            if (!font) continue;
            ImGui::GetForegroundDrawList()->AddText(font, font->FontSize, ImVec2(10, 10), IM_COL32_WHITE, "Settings 123");
        }
        ImGui::Render();
        EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
        return f;
    }
    ImGuiContext* ctx = nullptr;
    bool had_env = false;
    std::string old_env;
};

// Each slot's size is its base times the scale, for example 34 × 1.5 = 51 for system_normal. With
// the menu font loading, the atlas holds six separate fonts.
TEST_F(MenuFontsBuild, EveryFontAtItsSize) {
    setenv("QUINTREL_MENU_FONT", CORVALE_BINARY_DIR "/runtime/Baloo2-SemiBold.ttf", 1);
    MenuFonts f = build(1.5f);
    EXPECT_FLOAT_EQ(f.system_normal->FontSize, 34 * 1.5f);
    EXPECT_FLOAT_EQ(f.system_large->FontSize, 56 * 1.5f);
    EXPECT_FLOAT_EQ(f.menu_normal->FontSize, 39 * 1.5f);
    EXPECT_FLOAT_EQ(f.menu_large->FontSize, 72 * 1.5f);
    EXPECT_FLOAT_EQ(f.pixel_normal->FontSize, 20 * 1.5f);
    EXPECT_FLOAT_EQ(f.pixel_large->FontSize, 32 * 1.5f);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 6);
    // Each has the ellipsis that ends a text cut to a width, and Latin-1.
    for (ImFont* font : {f.system_normal, f.system_large, f.menu_normal, f.menu_large, f.pixel_normal, f.pixel_large})
        for (ImWchar c : {(ImWchar)0x2026, (ImWchar)0xB7, (ImWchar)0xE9})
            EXPECT_NE(font->FindGlyphNoFallback(c), nullptr) << font->FontSize << " " << c;
}

// None of these paths yields a menu font: a fifo, 4096 bytes of 'x', a third of the real font, a
// missing file, a directory and an 1101-character path. The menu slots then alias the system ones,
// so the atlas holds four fonts.
TEST_F(MenuFontsBuild, AMenuFontThatIsNoFontFallsBackToTheSystemFont) {
    TempDir dir;
    std::string fifo = dir / "menu.ttf", text = dir / "text.ttf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write_file(text, std::string(4096, 'x'));
    std::string cut = system_font();
    cut.resize(cut.size() / 3);
    write_file(dir / "cut.ttf", cut);
    const std::string paths[] = {fifo, text, dir / "cut.ttf", dir / "missing.ttf", dir.path,
                                 "/" + std::string(1100, 'a')};
    for (const std::string& p : paths) {
        // Cut to 80 characters so the long path does not flood the trace.
        SCOPED_TRACE(p.substr(0, 80));
        // A fresh context per path keeps fonts from the previous build out of the count of four.
        ImGui::DestroyContext(ctx);
        ctx = ImGui::CreateContext();
        ImGui::GetIO().IniFilename = nullptr;
        setenv("QUINTREL_MENU_FONT", p.c_str(), 1);
        MenuFonts f = build(1.0f);
        EXPECT_EQ(f.menu_normal, f.system_normal);
        EXPECT_EQ(f.menu_large, f.system_large);
        EXPECT_FLOAT_EQ(f.pixel_normal->FontSize, 20.0f);
        EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 4);
    }
}

}  // namespace
