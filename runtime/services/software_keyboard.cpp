// The software keyboard override.
#include "services/software_keyboard.h"

#include <atomic>
#include <cstring>

#include "config/utf8_cut.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "platform/plat.h"

namespace {

// Offsets in the game's keyboard argument.
constexpr uint64_t kHeaderText = 0x24, kHeaderUnits = 65;
// Each text field's units run up to the next field: 0x24 + 65 * 2 = 0xA6, and 0xA6 + 129 * 2 =
// 0x1A8.
constexpr uint64_t kSubText = 0xA6, kSubUnits = 129;
constexpr uint64_t kGuideText = 0x1A8, kGuideUnits = 257;
constexpr uint64_t kMaxLength = 0x3AC;
// The initial text lies at the work buffer's address plus the 32-bit offset stored here, and is
// kInitialUnits units long.
constexpr uint64_t kInitialOffset = 0x3C0;
constexpr uint64_t kInitialUnits = 0x3C4;
constexpr uint64_t kWorkBuffer = 0x4D0;
// The whole argument is range-checked against this size before any field is read, and every offset
// above ends inside it (0x4D0 + 8 = 0x4D8).
constexpr uint64_t kArgSize = 0x4D8;

// Every text buffer holds kTextSize bytes, but the title conversion is bounded by kTitleSize
// within its buffer.
constexpr size_t kTextSize = 400;
constexpr size_t kTitleSize = 200;

// These are set by the register functions and loaded once per prompt. Being atomic, a registration
// from another thread is seen whole. A null value means no keyboard or no course source.
std::atomic<void (*)(const char*)> g_set_header{nullptr};
std::atomic<bool (*)(const char*, uint32_t, char*, int32_t)> g_run{nullptr};
std::atomic<bool (*)(char*)> g_course_source{nullptr};

// This reads guest memory straight by address, so callers check the range first. memcpy allows
// unaligned addresses.
uint32_t rd32(uint64_t address) {
    uint32_t v;
    memcpy(&v, (const void*)(uintptr_t)address, 4);
    return v;
}
uint64_t rd64(uint64_t address) {
    uint64_t v;
    memcpy(&v, (const void*)(uintptr_t)address, 8);
    return v;
}

// Stores one UTF-16 unit, little-endian, at unit index i.
void put_unit(uint8_t* dest, size_t i, uint32_t unit) {
    dest[2 * i] = (uint8_t)unit;
    dest[2 * i + 1] = (uint8_t)(unit >> 8);
}

// x0 holds the game's string object, with its buffer address at +0 and its byte size at +8. x1
// holds the keyboard argument. The result code goes back in x0.
void show_keyboard(GuestContext* ctx) {
    uint64_t string_arg = ctx->x[0], arg = ctx->x[1];
    char initial[kTextSize] = "", title[kTextSize] = "", result[kTextSize] = "";
    uint32_t max_length = 0;
    if (plat_guest_range_contains(arg, kArgSize)) {
        max_length = rd32(arg + kMaxLength);
        uint64_t work = rd64(arg + kWorkBuffer);
        uint64_t units = rd32(arg + kInitialUnits);
        uint64_t text = work + rd32(arg + kInitialOffset);
        // The initial text is converted only when it lies wholly in guest memory. The text >= work
        // test rejects an offset that wrapped past the top of the address space.
        if (work != 0 && units != 0 && text >= work && plat_guest_range_contains(text, units * 2))
            swkbd_utf16_to_utf8((const uint8_t*)(uintptr_t)text, units, initial, sizeof initial);
        // The title is the first non-empty text of header, sub and guide. Each conversion
        // overwrites title, so when all three are empty the title ends up empty.
        const uint64_t texts[3][2] = {{kHeaderText, kHeaderUnits}, {kSubText, kSubUnits}, {kGuideText, kGuideUnits}};
        for (const auto& t : texts) {
            swkbd_utf16_to_utf8((const uint8_t*)(uintptr_t)(arg + t[0]), t[1], title, kTitleSize);
            if (title[0]) break;
        }
    } else {
        rt_log("[swkbd] the keyboard argument %llx is not in guest memory\n", (unsigned long long)arg);
    }
    bool shortcut = false;
    bool (*source)(char*) = g_course_source.load();
    char queued[12] = "";
    // A queued course ID is used only for a prompt whose maximum length is 9, and dashes are
    // dropped. For example, "ABC-DEF-GHJ" becomes "ABCDEFGHJ" and answers at once. An ID with
    // fewer than 9 characters left only presets the initial text, and the keyboard still runs.
    if (max_length == 9 && source && source(queued)) {
        // This terminates the ID even if the source filled all 11 characters.
        queued[11] = 0;
        char id[10];
        int n = 0;
        for (const char* q = queued; *q && n < 9; q++)
            if (*q != '-') id[n++] = *q;
        id[n] = 0;
        memcpy(initial, id, (size_t)n + 1);
        shortcut = n == 9;
    }
    if (void (*set_header)(const char*) = g_set_header.load()) set_header(title);
    // With no shortcut and no registered keyboard, entered stays false and the prompt is
    // cancelled.
    bool entered = shortcut;
    if (shortcut) {
        memcpy(result, initial, sizeof result);
    } else if (bool (*run)(const char*, uint32_t, char*, int32_t) = g_run.load()) {
        entered = run(initial, max_length, result, (int32_t)sizeof result);
        result[sizeof result - 1] = 0;
    }
    // On cancel, the game's string gets the initial text back.
    if (!entered) memcpy(result, initial, sizeof result);
    // The texts come from the game and the player (or a test script): shown
    // with their control bytes masked, so none can start a log line of its own.
    char shown[3][kTextSize];
    rt_log("[swkbd] \"%s\" (max %d, initial \"%s\"): %s \"%s\"\n", rt_log_shown(title, shown[0], kTextSize),
           (int)max_length, rt_log_shown(initial, shown[1], kTextSize), entered ? "entered" : "cancelled",
           rt_log_shown(result, shown[2], kTextSize));
    // 0 reports that text was entered.
    ctx->x[0] = entered ? 0 : SWKBD_RESULT_CANCELLED;
    if (!plat_guest_range_contains(string_arg, 16)) return;
    uint64_t buffer = rd64(string_arg), size = rd64(string_arg + 8);
    // size counts bytes. Below 2 there is no room even for the terminating unit.
    if (buffer == 0 || size < 2) return;
    if (!plat_guest_range_contains(buffer, size)) {
        rt_log("[swkbd] the game's string buffer %llx+%llx is not in guest memory\n", (unsigned long long)buffer,
               (unsigned long long)size);
        return;
    }
    // The buffer is zeroed, and at most size / 2 - 1 units are written, so a 0 unit always
    // follows. For example, size 10 allows 4 units and a terminator.
    memset((void*)(uintptr_t)buffer, 0, size);
    swkbd_utf8_to_utf16(result, (uint8_t*)(uintptr_t)buffer, size / 2 - 1);
}

}  // namespace

void swkbd_ui_register(void (*set_header)(const char*), bool (*run)(const char*, uint32_t, char*, int32_t)) {
    g_set_header.store(set_header);
    g_run.store(run);
}

void swkbd_course_source_register(bool (*queued_course_id)(char*)) { g_course_source.store(queued_course_id); }

size_t swkbd_utf16_to_utf8(const uint8_t* units, size_t count, char* dest, size_t size) {
    if (size == 0) return 0;
    size_t n = 0;
    // Looping only while 6 bytes remain keeps room for a 4-byte character and the 0.
    for (size_t i = 0; i < count && size - n >= 6; i++) {
        uint32_t c = (uint32_t)(units[2 * i] | units[2 * i + 1] << 8);
        if (c == 0) break;
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            uint32_t low = (uint32_t)(units[2 * i + 2] | units[2 * i + 3] << 8);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // For example, units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i++;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // a surrogate without its other half
        if (c <= 0x7F) {
            dest[n++] = (char)c;
        } else if (c <= 0x7FF) {
            dest[n++] = (char)(0xC0 | c >> 6);
            dest[n++] = (char)(0x80 | (c & 0x3F));
        } else if (c <= 0xFFFF) {
            dest[n++] = (char)(0xE0 | c >> 12);
            dest[n++] = (char)(0x80 | (c >> 6 & 0x3F));
            dest[n++] = (char)(0x80 | (c & 0x3F));
        } else {
            dest[n++] = (char)(0xF0 | c >> 18);
            dest[n++] = (char)(0x80 | (c >> 12 & 0x3F));
            dest[n++] = (char)(0x80 | (c >> 6 & 0x3F));
            dest[n++] = (char)(0x80 | (c & 0x3F));
        }
    }
    dest[n] = 0;
    return n;
}

size_t swkbd_utf8_to_utf16(const char* text, uint8_t* dest, size_t max_units) {
    const uint8_t* p = (const uint8_t*)text;
    size_t n = 0;
    while (*p && n < max_units) {
        // A byte that starts no valid sequence becomes U+FFFD, one per byte.
        uint32_t c = 0xFFFD;
        // strnlen bounds the decoder to the bytes before the terminator. When utf8_decode reports
        // length 0, the loop advances one byte.
        int len = utf8_decode(p, strnlen((const char*)p, 4), &c);
        p += len ? len : 1;
        if (c > 0xFFFF) {
            // A pair that does not fit ends the conversion rather than leaving half a pair.
            if (max_units - n < 2) break;
            // For example, 0x1F600 becomes D83D and DE00.
            put_unit(dest, n++, 0xD800 | ((c - 0x10000) >> 10));
            put_unit(dest, n++, 0xDC00 | (c & 0x3FF));
        } else {
            put_unit(dest, n++, c);
        }
    }
    return n;
}

// Routes the game's nn::swkbd::ShowKeyboard(String*, const ShowKeyboardArg&) to show_keyboard.
HLE_BINDING("_ZN2nn5swkbd12ShowKeyboardEPNS0_6StringERKNS0_15ShowKeyboardArgE", show_keyboard);
