/*
 * Checks that each game hook gives its neutral answer and leaves its out-parameters alone. Each
 * HookCase pairs a lambda, which calls one hook and formats the answer and the state of its
 * arguments into a string, with the string that neutral behaviour yields. Sentinel values written
 * beforehand (77, "keep", 'q' bytes, "unchanged", -7) make any stray write show up in that string.
 * A single test walks the table and compares each pair.
 */
#include "game/hooks.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

// The format attribute lets the compiler check each call's arguments against its printf-style
// format string.
std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* f, ...) {
    // vsnprintf truncates output past 255 characters and always terminates buf, so long results
    // are cut rather than overflowing.
    char buf[256];
    va_list ap;
    va_start(ap, f);
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

struct HookCase {
    const char* name;
    std::function<std::string()> call;  // calls the hook and describes what it answered and changed
    std::string neutral;                // the answer that leaves the caller's behaviour unchanged
};

// The stick values are extremes and odd numbers, so any clamping, swapping or zeroing changes the
// string. The neutral filter returns the mask as given, for example 0x5000 gives "5000 12345
// -32767 32767 -1".
std::string filter(uint64_t mask) {
    int32_t lx = 12345, ly = -32767, rx = 32767, ry = -1;
    uint64_t out = hook_npad_filter(mask, &lx, &ly, &rx, &ry);
    return fmt("%llx %d %d %d %d", (unsigned long long)out, lx, ly, rx, ry);
}

TEST(Hooks, EveryHookGivesItsNeutralAnswer) {
    const HookCase cases[] = {
        {"hook_level_name", [] { return std::string("[") + hook_level_name() + "]"; }, "[]"},
        {"hook_wide_aspect", [] { return fmt("%d", hook_wide_aspect()); }, "0"},
        {"hook_view_transform",
         [] {
             // The -7 fill shows whether the hook wrote every element: the expected "0 0 1 1" has
             // no -7 left in it.
             float t[4] = {-7, -7, -7, -7};
             hook_view_transform(3.5f, -2.0f, t);
             return fmt("%g %g %g %g", t[0], t[1], t[2], t[3]);
         },
         "0 0 1 1"},
        {"hook_busy_status",
         [] {
             int busy = 77;
             const char* text = "keep";
             int r = hook_busy_status(&busy, &text);
             return fmt("%d %d %s", r, busy, text);
         },
         "0 77 keep"},
        {"hook_error_applet_show",
         [] {
             // The flag below stays true only if every one of the 400 bytes is still 'q' after the
             // call.
             char buf[400];
             memset(buf, 'q', sizeof buf);
             bool r = hook_error_applet_show(buf, sizeof buf);
             bool untouched = true;
             for (char c : buf) untouched &= c == 'q';
             return fmt("%d %d", r, untouched);
         },
         "0 1"},
        {"hook_mirror_input", [] { return fmt("%d", hook_mirror_input()); }, "0"},
        {"hook_npad_filter(0)", [] { return filter(0); }, "0 12345 -32767 32767 -1"},
        {"hook_npad_filter(d-pad)", [] { return filter(0x5000); }, "5000 12345 -32767 32767 -1"},
        {"hook_npad_filter(all)", [] { return filter(~0ull); }, "ffffffffffffffff 12345 -32767 32767 -1"},
        {"hook_input_blocked", [] { return fmt("%d", hook_input_blocked()); }, "0"},
        {"hook_npad_button_mask", [] { return fmt("%llx", (unsigned long long)hook_npad_button_mask()); },
         "ffffffffffffffff"},
        {"hook_lan_relay_config",
         [] {
             char relay[256] = "unchanged";
             uint32_t room = 11, slot = 22;
             bool r = hook_lan_relay_config(relay, sizeof relay, &room, &slot);
             return fmt("%d %s %u %u", r, relay, room, slot);
         },
         "0 unchanged 11 22"},
        {"hook_setting_lookup",
         [] {
             std::string out;
             // Each name must be answered false, with its own fresh "unchanged" buffer left as it
             // was.
             for (const char* name : {"net_log", "net_log_data", "tls_trust"}) {
                 char buf[64] = "unchanged";
                 bool r = hook_setting_lookup(name, buf, sizeof buf);
                 out += fmt("%d %s;", r, buf);
             }
             return out;
         },
         "0 unchanged;0 unchanged;0 unchanged;"},
        // The draw executor skips the per-draw hooks while this is false.
        {"hook_draw_active", [] { return fmt("%d", hook_draw_active); }, "0"},
        {"hook_draw_scale", [] { return fmt("%g", hook_draw_scale()); }, "1"},
        {"hook_draw_override_a", [] { return fmt("%d", hook_draw_override_a()); }, "0"},
        {"hook_draw_override_b", [] { return fmt("%d", hook_draw_override_b()); }, "0"},
        {"hook_draw_inspect_on", [] { return fmt("%d", hook_draw_inspect_on()); }, "0"},
        {"hook_draw_skip_program", [] { return fmt("%d", hook_draw_skip_program()); }, "0"},
        {"hook_draw_inspect_buffer",
         [] {
             unsigned char ubo[256] = {1, 2, 3};
             return fmt("%d", hook_draw_inspect_buffer(ubo, 4, 5));
         },
         "0"},
        {"hook_draw_inspect_instance",
         [] {
             unsigned char rec[64] = {9};
             return fmt("%d", hook_draw_inspect_instance(rec));
         },
         "0"},
    };
    // Streaming the case name into the failure message tells which hook broke.
    for (const HookCase& c : cases) EXPECT_EQ(c.call(), c.neutral) << c.name;
}

}  // namespace
