// Shared fonts: the standard font's candidates with the Linux stand-ins, a
// collection's first face rebuilt (checked with fontTools), both .bfttf forms
// of a scrambled font, and what the game reads through the nn::pl overrides.
#include "services/shared_fonts.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "platform/plat_names.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

const char* const kAddress = "_ZN2nn2pl20GetSharedFontAddressENS0_14SharedFontTypeE";
const char* const kSize = "_ZN2nn2pl17GetSharedFontSizeENS0_14SharedFontTypeE";
const char* const kState = "_ZN2nn2pl22GetSharedFontLoadStateENS0_14SharedFontTypeE";

uint64_t ask(const char* symbol, uint64_t type) {
    GuestContext ctx = {};
    ctx.x[0] = type;
    HleFn fn = hle_lookup(symbol);
    if (!fn) {
        ADD_FAILURE() << "no binding of " << symbol;
        return 0;
    }
    fn(&ctx);
    return ctx.x[0];
}

std::string guest_bytes(uint64_t address, uint64_t size) { return std::string((const char*)(uintptr_t)address, size); }

// A .bfttf of the font: the key as is (form 1) or byte-reversed (form 2).
std::string scramble(const std::string& font, bool reversed) {
    uint32_t key = reversed ? __builtin_bswap32(PL_BFTTF_KEY) : PL_BFTTF_KEY;
    uint32_t size = (uint32_t)font.size();
    uint32_t head[2] = {0x12345678, reversed ? __builtin_bswap32(size) ^ key : size ^ key};
    std::string out((const char*)head, 8);
    out += font;
    for (size_t at = 8; at + 4 <= out.size(); at += 4) {
        uint32_t w;
        memcpy(&w, &out[at], 4);
        w ^= key;
        memcpy(&out[at], &w, 4);
    }
    return out;
}

struct Fonts : testing::Test {
    TempDir dir;
    void SetUp() override {
        reserve_guest();
        hle_heap_reset();
        pl_reset();
        unsetenv("QUINTREL_FONT");
    }
    void TearDown() override { pl_reset(); }
};

TEST_F(Fonts, TheStandardFontAnswersForEveryTypeWithoutOthers) {
    // No fonts/ folder in the data folder: the first system stand-in, the
    // CJK collection's first face (the same font QUINTREL_FONT naming it gives).
    setenv("QUINTREL_FONT", PLAT_FONT_CJK_REGULAR, 1);
    std::string want = guest_bytes(ask(kAddress, 0), ask(kSize, 0));
    unsetenv("QUINTREL_FONT");
    pl_reset();
    ForkedChild child = run_forked([&] {
        if (chdir(dir.path.c_str()) != 0) return 1;
        uint64_t address = ask(kAddress, 0), size = ask(kSize, 0);
        if (want.empty() || size != want.size() || guest_bytes(address, size) != want) return 2;
        if (guest_bytes(address + size, 16) != std::string(16, '\0')) return 3;
        for (uint64_t type : {1, 2, 3, 4, 5, 7})
            if (ask(kAddress, type) != address || ask(kSize, type) != size) return 4;
        if (ask(kState, 3) != 1) return 5;
        // After a reboot the first request loads again, into a new block.
        pl_reset();
        if (ask(kAddress, 0) == address || ask(kSize, 0) != size) return 6;
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    EXPECT_NE(child.out.find(std::string("[pl] system font ") + PLAT_FONT_CJK_REGULAR), std::string::npos)
        << child.out;
}

// What the game gets as its standard font without its own font files covers
// every script the console's standard font does (checked with fontTools).
TEST_F(Fonts, TheStandInCoversTheStandardFontsScripts) {
    ForkedChild child = run_forked([&] {
        if (chdir(dir.path.c_str()) != 0) return 1;
        write_file(dir / "standard.otf", guest_bytes(ask(kAddress, 0), ask(kSize, 0)));
        return 0;
    });
    ASSERT_EQ(child.code, 0) << child.out;
    const char* script =
        "import sys\n"
        "from fontTools.ttLib import TTFont\n"
        "cmap = TTFont(sys.argv[1], lazy=True).getBestCmap()\n"
        "samples = {'Latin': 'Aa', 'digits': '09', 'hiragana': '\\u3042\\u3093', 'katakana': '\\u30a2\\u30f3',\n"
        "           'kanji': '\\u6f22\\u5b57', 'full-width Latin': '\\uff21', 'CJK punctuation': '\\u3001\\u3002',\n"
        "           'Hangul': '\\ud55c\\uae00'}\n"
        "missing = [name for name, text in samples.items() if any(ord(c) not in cmap for c in text)]\n"
        "print('missing:', ' '.join(missing))\n";
    ProgramResult r = run_program({"/usr/bin/python3", "-c", script, dir / "standard.otf"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "missing: \n");
}

TEST_F(Fonts, ACollectionsFirstFaceIsRebuiltAsAFont) {
    setenv("QUINTREL_FONT", PLAT_FONT_CJK_REGULAR, 1);
    uint64_t address = ask(kAddress, 0), size = ask(kSize, 0);
    unsetenv("QUINTREL_FONT");
    ASSERT_NE(address, 0u);
    write_file(dir / "face.otf", guest_bytes(address, size));
    // fontTools loads the rebuilt face, and every table equals the
    // collection's first face's.
    const char* script =
        "import sys\n"
        "from fontTools.ttLib import TTFont\n"
        "a = TTFont(sys.argv[1], lazy=True)\n"
        "b = TTFont(sys.argv[2], fontNumber=0, lazy=True)\n"
        "ta, tb = sorted(a.reader.keys()), sorted(b.reader.keys())\n"
        "assert ta == tb, (ta, tb)\n"
        "for t in ta: assert a.reader[t] == b.reader[t], t\n"
        "print(len(ta), a['name'].getDebugName(1))\n";
    ProgramResult r = run_program({"/usr/bin/python3", "-c", script, dir / "face.otf", PLAT_FONT_CJK_REGULAR});
    EXPECT_EQ(r.status, 0) << "fontTools could not read the face";
    EXPECT_NE(r.out.find("Noto Sans CJK"), std::string::npos) << r.out;
}

TEST_F(Fonts, BothBfttfFormsAndDamagedFiles) {
    std::string font = read_file(PLAT_FONT_SANS);
    ASSERT_FALSE(font.empty());
    font.resize(font.size() / 4 * 4 - 2);  // a last partial word stays as it is
    for (bool reversed : {false, true}) {
        std::string path = dir / (reversed ? "b.BFTTF" : "a.bfttf");
        write_file(path, scramble(font, reversed));
        SharedFontSlot slot = {};
        ASSERT_TRUE(pl_font_load(path.c_str(), &slot)) << reversed;
        EXPECT_EQ(slot.size, font.size());
        std::string got = guest_bytes(slot.address, slot.size);
        EXPECT_EQ(got.substr(0, font.size() - 2), font.substr(0, font.size() - 2));
    }
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;  // null: fails without a line
    };
    std::string claims_more = scramble(font.substr(0, 64), false);
    uint32_t w1 = (uint32_t)(65 ^ PL_BFTTF_KEY);
    memcpy(&claims_more[4], &w1, 4);
    std::string ttc = "ttcf" + std::string(8, '\0');
    ttc += std::string("\0\0\0\x10", 4);                  // the first face at 16
    ttc += std::string("\0\1\0\0\xFF\xFF", 6) + std::string(6, '\0');  // 65535 tables
    std::string table_out = "ttcf" + std::string(8, '\0') + std::string("\0\0\0\x10", 4) +
                            std::string("\0\1\0\0\0\1", 6) + std::string(6, '\0') + "head" +
                            std::string(4, '\0') + std::string("\0\0\0\0\0\1\0\0", 8);
    const Case cases[] = {
        {"short.bfttf", "12345678901", "not a valid .bfttf"},
        {"claims.bfttf", claims_more, "not a valid .bfttf"},
        {"plain.bfttf", font.substr(0, 100), "not a valid .bfttf"},
        {"dir.ttc", ttc, "bad font collection"},
        {"table.ttc", table_out, "bad font collection"},
        {"cut.ttc", "ttcf" + std::string(8, '\0'), "bad font collection"},
    };
    for (const Case& c : cases) {
        write_file(dir / c.name, c.bytes);
        SharedFontSlot slot = {};
        bool ok = true;
        std::string log = stderr_of([&] { ok = pl_font_load((dir / c.name).c_str(), &slot); });
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(slot.address, 0u) << c.name;
        EXPECT_NE(log.find(std::string("[pl] ") + (dir / c.name) + ": " + c.line + "\n"), std::string::npos) << log;
    }
    SharedFontSlot slot = {};
    EXPECT_FALSE(pl_font_load((dir / "missing.ttf").c_str(), &slot));
    // A FIFO where a font should be fails at once; nothing waits for a writer.
    ASSERT_EQ(mkfifo((dir / "fifo.ttf").c_str(), 0644), 0);
    EXPECT_FALSE(pl_font_load((dir / "fifo.ttf").c_str(), &slot));
    EXPECT_EQ(slot.address, 0u);
}

}  // namespace
