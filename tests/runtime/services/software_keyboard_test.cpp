// The software keyboard: the UTF-16 and UTF-8 conversions against Python's
// codecs, and nn::swkbd::ShowKeyboard with the course-ID shortcut, the title,
// the menu keyboard's answers and the game's string buffer.
#include "services/software_keyboard.h"

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/registry.h"
#include "support/guest_memory.h"
#include "support/hex.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_output.h"

namespace {

TEST(Swkbd, ConversionsMatchPythonsCodecs) {
    // Texts as Python escapes; Python answers each one's UTF-8 and UTF-16-LE bytes.
    const std::vector<std::string> texts = {"Course", "caf\\u00e9", "\\u65e5\\u672c\\u8a9e", "a\\U0001f600b",
                                            "\\u00ff\\u0100\\u07ff\\u0800\\uffff", "\\U0010ffff", ""};
    std::string script = "import sys\nfor t in sys.argv[1:]:\n    s = t.encode().decode('unicode_escape')\n"
                         "    print(s.encode('utf-8').hex() or '-', s.encode('utf-16-le').hex() or '-')\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    argv.insert(argv.end(), texts.begin(), texts.end());
    ProgramResult r = run_program(argv);
    ASSERT_EQ(r.status, 0);
    std::istringstream lines(r.out);
    for (const std::string& t : texts) {
        std::string u8hex, u16hex;
        lines >> u8hex >> u16hex;
        std::string u8 = u8hex == "-" ? "" : unhex(u8hex), u16 = u16hex == "-" ? "" : unhex(u16hex);
        char out[64];
        size_t n = swkbd_utf16_to_utf8((const uint8_t*)u16.data(), u16.size() / 2, out, sizeof out);
        EXPECT_EQ(std::string(out, n), u8) << t;
        EXPECT_EQ(out[n], 0);
        uint8_t units[64] = {};
        size_t m = swkbd_utf8_to_utf16(u8.c_str(), units, 32);
        EXPECT_EQ(hex(std::string((const char*)units, 2 * m)), u16hex == "-" ? "" : u16hex) << t;
    }
}

TEST(Swkbd, ConversionLimits) {
    // UTF-16 to UTF-8 stops while fewer than 6 bytes are left.
    const uint8_t a7[] = {'a', 0, 'a', 0, 'a', 0, 'a', 0, 'a', 0, 'a', 0, 'a', 0};
    char out[8];
    EXPECT_EQ(swkbd_utf16_to_utf8(a7, 7, out, sizeof out), 3u);
    EXPECT_STREQ(out, "aaa");
    // A lone high surrogate is U+FFFD; a 0 unit ends the text.
    const uint8_t lone[] = {0x3D, 0xD8, 'x', 0, 0, 0, 'y', 0};
    char big[32];
    EXPECT_EQ(swkbd_utf16_to_utf8(lone, 4, big, sizeof big), 4u);
    EXPECT_EQ(std::string(big), "\xEF\xBF\xBDx");
    // A high surrogate joins only a low one (0xDC00-0xDFFF): before U+E000 or
    // U+FFFF, at the end of the units or alone as a low one, it is U+FFFD.
    struct Units {
        const char* what;
        std::vector<uint16_t> units;
        const char* utf8;
    } pairs[] = {
        {"a pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {"the last pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {"high before U+E000", {0xD83D, 0xE000}, "\xEF\xBF\xBD\xEE\x80\x80"},
        {"high before U+FFFF", {0xDBFF, 0xFFFF}, "\xEF\xBF\xBD\xEF\xBF\xBF"},
        {"high before high", {0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {"high at the end", {'a', 0xD800}, "a\xEF\xBF\xBD"},
        {"a lone low", {0xDC00, 'b'}, "\xEF\xBF\xBD" "b"},
    };
    for (const Units& u : pairs) {
        std::string bytes;
        for (uint16_t v : u.units) bytes += std::string{(char)(v & 0xFF), (char)(v >> 8)};
        size_t n = swkbd_utf16_to_utf8((const uint8_t*)bytes.data(), u.units.size(), big, sizeof big);
        EXPECT_EQ(std::string(big, n), u.utf8) << u.what;
    }
    // U+1F600 needs two units: with one left it is dropped and the text ends.
    uint8_t units[8] = {};
    EXPECT_EQ(swkbd_utf8_to_utf16("ab\xF0\x9F\x98\x80" "c", units, 3), 2u);
    EXPECT_EQ(swkbd_utf8_to_utf16("ab\xF0\x9F\x98\x80" "c", units, 4), 4u);
    EXPECT_EQ(units[4] | units[5] << 8, 0xD83D);
    EXPECT_EQ(units[6] | units[7] << 8, 0xDE00);
    // A byte that starts no valid sequence is U+FFFD: a stray continuation
    // byte, a cut sequence, bytes never in UTF-8, an encoded surrogate.
    struct Bytes {
        const char* text;
        std::vector<uint16_t> units;
    } texts[] = {
        {"\x80\xC3" "A", {0xFFFD, 0xFFFD, 'A'}},
        {"\xFF\xFE", {0xFFFD, 0xFFFD}},
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}},
        {"\xC0\xAF", {0xFFFD, 0xFFFD}},
        {"\xE2\x82", {0xFFFD, 0xFFFD}},
    };
    for (const Bytes& b : texts) {
        uint8_t out[16] = {};
        size_t n = swkbd_utf8_to_utf16(b.text, out, 8);
        std::vector<uint16_t> got;
        for (size_t i = 0; i < n; i++) got.push_back((uint16_t)(out[2 * i] | out[2 * i + 1] << 8));
        EXPECT_EQ(got, b.units) << hex(b.text);
    }
}

// The menu keyboard and the course search, as they answer for a test.
struct Ui {
    std::string header, initial, answer;
    uint32_t max = 0;
    bool enter = false;
    int runs = 0;
    std::string queued;
    int asked = 0;
} g_ui;

void ui_header(const char* title) { g_ui.header = title ? title : ""; }
bool ui_run(const char* initial, uint32_t max, char* out, int32_t size) {
    g_ui.runs++;
    g_ui.initial = initial ? initial : "";
    g_ui.max = max;
    if (!g_ui.enter) return false;
    snprintf(out, (size_t)size, "%s", g_ui.answer.c_str());
    return true;
}
bool course(char* out) {
    g_ui.asked++;
    if (g_ui.queued.empty()) return false;
    snprintf(out, 12, "%s", g_ui.queued.c_str());
    return true;
}

constexpr uint64_t kString = svctest::SCRATCH;           // {buffer, size}
constexpr uint64_t kArg = svctest::SCRATCH + 0x100;      // the keyboard argument
constexpr uint64_t kWork = svctest::SCRATCH + 0x1000;    // the work buffer
constexpr uint64_t kBuffer = svctest::SCRATCH + 0x2000;  // the game's UTF-16 buffer

void put_utf16(uint64_t at, const char* ascii) {
    for (size_t i = 0; ascii[i]; i++) {
        guest(at)[2 * i] = (uint8_t)ascii[i];
        guest(at)[2 * i + 1] = 0;
    }
}

struct Prompt {
    const char* header = "";
    const char* sub = "";
    const char* guide = "";
    uint32_t max = 32;
    const char* initial = "";
    uint64_t buffer_size = 64;
};

// Shows the keyboard; the game's buffer after it, as ASCII up to its first 0
// unit, goes to *text. Returns x0.
uint64_t show(const Prompt& p, std::string* text, std::string* log = nullptr) {
    memset(guest(svctest::SCRATCH), 0, 0x3000);
    memset(guest(kBuffer), 0xCC, 256);
    uint64_t string_arg[2] = {kBuffer, p.buffer_size};
    memcpy(guest(kString), string_arg, 16);
    put_utf16(kArg + 0x24, p.header);
    put_utf16(kArg + 0xA6, p.sub);
    put_utf16(kArg + 0x1A8, p.guide);
    memcpy(guest(kArg + 0x3AC), &p.max, 4);
    uint32_t offset = 0x20, units = (uint32_t)strlen(p.initial);
    memcpy(guest(kArg + 0x3C0), &offset, 4);
    memcpy(guest(kArg + 0x3C4), &units, 4);
    uint64_t work = units ? kWork : 0;
    memcpy(guest(kArg + 0x4D0), &work, 8);
    put_utf16(kWork + offset, p.initial);
    GuestContext ctx = {};
    ctx.x[0] = kString;
    ctx.x[1] = kArg;
    HleFn fn = hle_lookup("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE");
    EXPECT_NE(fn, nullptr);
    std::string err = stderr_of([&] { fn(&ctx); });
    if (log) *log = err;
    text->clear();
    for (uint64_t i = 0; i < 128 && guest(kBuffer)[2 * i]; i++) text->push_back((char)guest(kBuffer)[2 * i]);
    return ctx.x[0];
}

struct SwkbdShow : testing::Test {
    void SetUp() override {
        reserve_guest();
        g_ui = Ui();
        swkbd_ui_register(ui_header, ui_run);
        swkbd_course_source_register(course);
    }
    void TearDown() override {
        swkbd_ui_register(nullptr, nullptr);
        swkbd_course_source_register(nullptr);
    }
};

TEST_F(SwkbdShow, CourseIdShortcut) {
    std::string text, log;
    g_ui.queued = "ABC-DEF-GHJ";
    Prompt p;
    p.max = 9;
    p.header = "Course ID";
    EXPECT_EQ(show(p, &text, &log), 0u);
    EXPECT_EQ(text, "ABCDEFGHJ");
    EXPECT_EQ(g_ui.runs, 0);
    EXPECT_NE(log.find("[swkbd] \"Course ID\" (max 9, initial \"ABCDEFGHJ\"): entered \"ABCDEFGHJ\"\n"),
              std::string::npos)
        << log;
    // Seven characters: the keyboard shows them as its initial text.
    g_ui.queued = "ABC-DEFG";
    g_ui.enter = true;
    g_ui.answer = "XYZXYZXYZ";
    EXPECT_EQ(show(p, &text), 0u);
    EXPECT_EQ(g_ui.runs, 1);
    EXPECT_EQ(g_ui.initial, "ABCDEFG");
    EXPECT_EQ(g_ui.max, 9u);
    EXPECT_EQ(text, "XYZXYZXYZ");
    // Another length never asks the search.
    g_ui.asked = 0;
    g_ui.queued = "ABC-DEF-GHJ";
    p.max = 12;
    show(p, &text);
    EXPECT_EQ(g_ui.asked, 0);
}

TEST_F(SwkbdShow, TitleAnswersAndTheGamesBuffer) {
    std::string text, log;
    Prompt p;
    p.guide = "Your name";
    p.initial = "Kim";
    // Cancelled: 0x202 and the initial text back in the game's buffer.
    EXPECT_EQ(show(p, &text, &log), SWKBD_RESULT_CANCELLED);
    EXPECT_EQ(g_ui.header, "Your name");  // empty header and sub: the guide
    EXPECT_EQ(g_ui.initial, "Kim");
    EXPECT_EQ(text, "Kim");
    EXPECT_NE(log.find("[swkbd] \"Your name\" (max 32, initial \"Kim\"): cancelled \"Kim\"\n"), std::string::npos)
        << log;
    p.sub = "Sub";
    g_ui.enter = true;
    g_ui.answer = "Alexandra";
    EXPECT_EQ(show(p, &text), 0u);
    EXPECT_EQ(g_ui.header, "Sub");
    EXPECT_EQ(text, "Alexandra");
    // A 7-byte buffer takes 2 units and the terminating 0; the rest is zero.
    p.buffer_size = 7;
    show(p, &text);
    EXPECT_EQ(text, "Al");
    EXPECT_EQ(memcmp(guest(kBuffer + 4), "\0\0\0", 3), 0);
    EXPECT_EQ(guest(kBuffer)[7], 0xCC);
    // A buffer under 2 bytes is left alone.
    p.buffer_size = 1;
    show(p, &text);
    EXPECT_EQ(guest(kBuffer)[0], 0xCC);
    // Without the menu's keyboard every prompt is cancelled.
    swkbd_ui_register(nullptr, nullptr);
    p.buffer_size = 64;
    EXPECT_EQ(show(p, &text), SWKBD_RESULT_CANCELLED);
    EXPECT_EQ(text, "Kim");
}

// The texts in the log line come from the game and the player: their control
// bytes are masked, so none starts a forged line. An answer that is not UTF-8
// reaches the game as U+FFFD.
TEST_F(SwkbdShow, TheLogMasksControlBytesAndTheGameGetsUtf16) {
    std::string text, log;
    Prompt p;
    p.header = "T\nFATAL: h";
    p.initial = "I\rFATAL: i";
    g_ui.enter = true;
    g_ui.answer = "A\nFATAL: a\x1b\x7f";
    EXPECT_EQ(show(p, &text, &log), 0u);
    EXPECT_EQ(log, "[swkbd] \"T?FATAL: h\" (max 32, initial \"I?FATAL: i\"): entered \"A?FATAL: a??\"\n");
    g_ui.answer = "\xFF\xFE!";
    EXPECT_EQ(show(p, &text), 0u);
    const uint8_t want[] = {0xFD, 0xFF, 0xFD, 0xFF, '!', 0, 0, 0};
    EXPECT_EQ(hex(std::string((const char*)guest(kBuffer), 8)), hex(std::string((const char*)want, 8)));
}

}  // namespace
