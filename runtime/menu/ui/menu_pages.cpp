/*
 * Builds the menu's tabbed pages with Dear ImGui once per frame: a tab bar of ten pages, where
 * each page is a function that draws rows through the shared row helpers and writes changed values
 * into g_settings, usually saving them at once. menu_draw_pages first takes the frame's requests
 * (a tab to show, a reopen, hiding revealed values, closing the on-screen keyboard). It then steps
 * tabs on L/R or Q/E, draws the bar and the open page inside a child window, and finally draws the
 * footer and the restart and quit confirmations. g_pages carries the shown tab, the tab with the
 * navigation focus and any pending selection from frame to frame. Pages only raise restart and
 * quit, and confirmations() answers them later in the same frame.
 */
#include "menu/ui/menu_pages.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "config/utf8_cut.h"
#include "game/boot_state.h"
#include "menu/menu.h"
#include "menu/play_stats.h"
#include "menu/text_field.h"
#include "menu/ui/build_cache_drop.h"
#include "menu/ui/menu_boards_card.h"
#include "menu/ui/menu_controls.h"
#include "menu/ui/menu_mods_page.h"
#include "menu/ui/menu_online_page.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_search_page.h"
#include "menu/ui/menu_stats_page.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/ui_compat.h"
#include "mods/update_check.h"
#include "nvn/render_scale.h"
#include "nvn/shader_warmup.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "platform/env_settings.h"
#include "platform/plat_input.h"
#include "services/input/host_input.h"

namespace {

// One tab-bar entry: the label, the id that requests and PagesState use, and the function that
// draws the page. Ids do not follow table order (General is 5, Video is 0), so tab_index maps an
// id to its position.
struct Tab {
    const char* name;
    int id;
    void (*draw)();
};

// Tab state kept across frames. A nav_tab of -99 means no tab held the focus last frame, and a
// select of -2 means no selection is pending. Both are reset at the end of every menu_draw_pages
// call.
struct PagesState {
    int shown = 0;        // the tab shown last
    int nav_tab = -99;    // the tab with the navigation focus
    int select = -2;      // the tab to select
    // Counts the frames in which tab_request has focused its tab. At 3 the request ends, so the
    // focus has a few frames to settle.
    int request_frames = 0;
    // Either a tab id or one of MENU_TAB_NONE, MENU_TAB_DEFAULT or MENU_TAB_LAST_SHOWN. It is set
    // from the frame's requests, the environment tab or an L/R step while the bar has the focus.
    int tab_request = MENU_TAB_NONE;
    // Pages only raise these. They are passed to menu_confirm_popup as the popups' open flags in
    // confirmations().
    bool restart = false, quit = false;
    bool rebuild_confirm = false;  // the rebuild row shows its two answers
    bool focus_page = false;       // Down on a focused tab asks the page for the focus
};
PagesState g_pages;

// The clean rebuild of the game code, registered by start-up.
struct Rebuild {
    // A non-empty text makes the rebuild row unavailable and becomes that row's description.
    // utf8_copy fills it at registration and truncates it to fit.
    char missing[4096] = "";  // what the builder lacks, and where it goes
    // Stays null until menu_rebuild_register runs. While it is null, the row is also shown as
    // unavailable.
    void (*request)() = nullptr;
};
Rebuild g_rebuild;

// Writes all the settings at once. Rows call it when a change must persist without waiting for the
// menu to close.
void save_now() { settings_save(); }

// Records which restart-only setting changed and raises the restart question, which
// confirmations() shows later in this same frame.
void ask_restart(uint32_t flag) {
    menu_restart_flag_set(flag);
    g_pages.restart = true;
}

// The row scale relative to a 34-pixel font: a font size of 51 gives 1.5, and 17 gives 0.5.
float page_scale() { return ImGui::GetFontSize() / 34.0f; }

// QUINTREL_MENU_SCROLL: the page (and the rows, cards or results it holds
// in a window of their own) is kept scrolled to this fraction of its height,
// a test's view of a long page; below 0 when unset.
float page_scroll() {
    // Read once, on the first call. "0.5" keeps the page halfway down and "3" is clamped to 1.
    // Text that is not a number parses as 0, which means the top.
    static const float fraction = [] {
        const char* v = env_get("QUINTREL_MENU_SCROLL");
        return v ? fminf(fmaxf(strtof(v, nullptr), 0.0f), 1.0f) : -1.0f;
    }();
    return fraction;
}

// ---- General ----

const char* const kThemes[] = {"Default", "NES"};
// Parallel to kSizeValues. The menu_scale setting is stored as the value, and the shown index is
// found again by nearest match in page_general.
const char* const kSizes[] = {"Compact", "Small", "Normal", "Large", "Extra large"};
const float kSizeValues[] = {0.6f, 0.8f, 1.0f, 1.25f, 1.5f};

// The Players section: toggles, on by default, saved at once.
struct PlayerRow {
    const char* label;
    // A pointer to a Settings member, so the single loop in page_general can toggle each field
    // through s.*row.field.
    uint8_t Settings::*field;
    const char* description;
};
// Each description gets a shared suffix in page_general. The Maker Flags row is followed by the
// Your Flag row while it is on.
const PlayerRow kPlayerRows[] = {
    {"Clean Usernames", &Settings::clean_usernames,
     "On: symbols the game draws as boxes and line breaks are taken out of other players' names. Off: names are "
     "shown as the server sends them."},
    {"Maker Flags", &Settings::maker_flags,
     "On: every maker gets a flag, guessed from the language of the name or picked at random (the same for that "
     "maker every time); these flags are made up. Off: no flags."},
    {"Strip Discord Tags", &Settings::strip_discord_tags,
     "On: a \"#\" or \"#0\" left at the end of a name (Discord's old name tag) is taken off. Off: names are shown "
     "as the server sends them."},
    {"Fix Broken Miis", &Settings::replace_bad_mii,
     "On: a blank or broken Mii of another player is replaced by a generated one. Off: it is shown as the server "
     "sends it. Your own Mii is never changed."},
};


// The countries of "Your Flag": two-letter code and the name shown, listed
// by code; the row shows them sorted by name.
struct Country {
    const char* code;
    const char* name;
};
// The saved own_flag is the code, so this table's order only matters for lookups. The shown order
// comes from flag_list.
const Country kCountries[] = {
    {"AE", "United Arab Emirates"}, {"AL", "Albania"}, {"AO", "Angola"}, {"AR", "Argentina"}, {"AT", "Austria"},
    {"AU", "Australia"}, {"AW", "Aruba"}, {"AZ", "Azerbaijan"}, {"BA", "Bosnia and Herzegovina"},
    {"BB", "Barbados"}, {"BE", "Belgium"}, {"BG", "Bulgaria"}, {"BN", "Brunei"}, {"BO", "Bolivia"},
    {"BR", "Brazil"}, {"BS", "Bahamas"}, {"BW", "Botswana"}, {"BY", "Belarus"}, {"BZ", "Belize"},
    {"CA", "Canada"}, {"CH", "Switzerland"}, {"CL", "Chile"}, {"CO", "Colombia"}, {"CY", "Cyprus"},
    {"CZ", "Czechia"}, {"DE", "Germany"}, {"DK", "Denmark"}, {"DO", "Dominican Republic"}, {"EC", "Ecuador"},
    {"EE", "Estonia"}, {"EG", "Egypt"}, {"ES", "Spain"}, {"FI", "Finland"}, {"FR", "France"},
    {"GB", "United Kingdom"}, {"GH", "Ghana"}, {"GR", "Greece"}, {"GT", "Guatemala"}, {"HN", "Honduras"},
    {"HR", "Croatia"}, {"HU", "Hungary"}, {"ID", "Indonesia"}, {"IE", "Ireland"}, {"IL", "Israel"},
    {"IN", "India"}, {"IS", "Iceland"}, {"IT", "Italy"}, {"JM", "Jamaica"}, {"JO", "Jordan"}, {"JP", "Japan"},
    {"KR", "South Korea"}, {"KW", "Kuwait"}, {"KZ", "Kazakhstan"}, {"LB", "Lebanon"}, {"LT", "Lithuania"},
    {"LU", "Luxembourg"}, {"LV", "Latvia"}, {"MA", "Morocco"}, {"MD", "Moldova"}, {"MG", "Madagascar"},
    {"MK", "North Macedonia"}, {"ML", "Mali"}, {"MN", "Mongolia"}, {"MR", "Mauritania"}, {"MT", "Malta"},
    {"MU", "Mauritius"}, {"MX", "Mexico"}, {"MY", "Malaysia"}, {"MZ", "Mozambique"}, {"NA", "Namibia"},
    {"NG", "Nigeria"}, {"NI", "Nicaragua"}, {"NL", "Netherlands"}, {"NO", "Norway"}, {"NZ", "New Zealand"},
    {"OM", "Oman"}, {"PA", "Panama"}, {"PE", "Peru"}, {"PG", "Papua New Guinea"}, {"PH", "Philippines"},
    {"PK", "Pakistan"}, {"PL", "Poland"}, {"PT", "Portugal"}, {"PY", "Paraguay"}, {"QA", "Qatar"},
    {"RO", "Romania"}, {"RS", "Serbia"}, {"RU", "Russia"}, {"RW", "Rwanda"}, {"SC", "Seychelles"},
    {"SE", "Sweden"}, {"SG", "Singapore"}, {"SI", "Slovenia"}, {"SK", "Slovakia"}, {"SR", "Suriname"},
    {"SV", "El Salvador"}, {"SZ", "Eswatini"}, {"TD", "Chad"}, {"TH", "Thailand"}, {"TN", "Tunisia"},
    {"TR", "Turkey"}, {"TT", "Trinidad and Tobago"}, {"TZ", "Tanzania"}, {"UA", "Ukraine"}, {"UG", "Uganda"},
    {"US", "United States"}, {"VE", "Venezuela"}, {"VN", "Vietnam"}, {"ZM", "Zambia"}, {"ZW", "Zimbabwe"},
};
constexpr int kCountryCount = (int)(sizeof kCountries / sizeof kCountries[0]);
// Ties the table's length to the stated count. Adding or removing a country must update both.
static_assert(kCountryCount == 110, "the flag list has 110 countries");

// The countries sorted by name (byte order), made once.
struct FlagList {
    // Set once flag_list has filled both arrays. After that the arrays are only read.
    bool sorted = false;
    // by_name and names are parallel: names[i] is by_name[i]->name, so an index chosen in the row
    // picks its Country directly.
    const Country* by_name[kCountryCount];
    const char* names[kCountryCount];
};
FlagList g_flags;

// Sorts the pointers on first use with strcmp, so the order is plain byte order: "Ukraine" comes
// before "United Kingdom" because 'k' is below 'n'.
const FlagList& flag_list() {
    FlagList& f = g_flags;
    if (!f.sorted) {
        for (int i = 0; i < kCountryCount; i++) f.by_name[i] = &kCountries[i];
        std::sort(f.by_name, f.by_name + kCountryCount,
                  [](const Country* a, const Country* b) { return strcmp(a->name, b->name) < 0; });
        for (int i = 0; i < kCountryCount; i++) f.names[i] = f.by_name[i]->name;
        f.sorted = true;
    }
    return f;
}

// The sorted list's entry with the code, else -1.
int flag_index(const char* code) {
    const FlagList& f = flag_list();
    for (int i = 0; i < kCountryCount; i++)
        if (strcmp(f.by_name[i]->code, code) == 0) return i;
    return -1;
}

void row_your_flag() {
    Settings& s = g_settings;
    const FlagList& f = flag_list();
    // A code that is not in the list shows the first country by name instead of failing.
    int32_t at = flag_index(s.own_flag);
    if (at < 0) at = 0;
    // The row's default is Canada's position in the sorted list, looked up by code so that it
    // follows any reordering.
    if (menu_row_choice("Your Flag", &at, f.names, kCountryCount, flag_index("CA"),
                        "The flag shown for you wherever your maker is shown in the game. Only the flag: it is not "
                        "sent to the community course server, and nobody else sees it. Applies to players the game "
                        "loads from now on.",
                        true)) {
        // Stores the code, not the index, so the saved choice survives changes to the list.
        // snprintf truncates to own_flag's size.
        snprintf(s.own_flag, sizeof s.own_flag, "%s", f.by_name[at]->code);
        save_now();
    }
}

// "Rebuild Game Code", and while it is asked for, its two answers.
void rows_rebuild() {
    PagesState& p = g_pages;
    // Unavailable when the registration reported something missing or gave no request. Clearing
    // rebuild_confirm keeps a stale question from coming back once the row becomes usable.
    if (g_rebuild.missing[0] || !g_rebuild.request) {
        p.rebuild_confirm = false;
        menu_row_disable_next();
        menu_row_action("Rebuild Game Code", "Unavailable",
                        g_rebuild.missing[0] ? g_rebuild.missing : "The game code can't be built again here.", true);
        return;
    }
    const char* what =
        "Deletes the compiled game code and the build cache, closes the game and starts the app again, and the "
        "setup screen compiles it all from scratch. It takes several minutes and needs about 4 GB of free memory "
        "and disk. Your saves and settings are not touched. Use it if the game code seems out of date or broken "
        "after an update. Progress since your last save is lost.";
    // The first press only arms the question. From the next frame the row becomes the two answer
    // rows below.
    if (!p.rebuild_confirm) {
        if (menu_row_action("Rebuild Game Code", "", what, true)) p.rebuild_confirm = true;
        return;
    }
    // Settings are saved before the request runs because the rebuild closes the game. The menu
    // then closes in the same frame.
    if (menu_row_action("Yes, rebuild from scratch", "", what, false)) {
        p.rebuild_confirm = false;
        settings_save();
        g_rebuild.request();
        menu_close();
        return;
    }
    if (menu_row_action("Cancel", "", "Stays where you are.", false)) p.rebuild_confirm = false;
    // Back leaves the question, not the menu.
    if (p.rebuild_confirm && !ui_compat_popup_open() &&
        (ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT) || ui_compat_pressed(MENU_KEY_ESCAPE))) {
        p.rebuild_confirm = false;
        menu_page_used_back_set();
    }
}

void page_general() {
    Settings& s = g_settings;
    menu_rows_begin_aligned("##general", page_scale());
    menu_section("Appearance");
    // Any stored theme other than 1 shows as Default.
    int32_t theme = s.theme == 1 ? 1 : 0;
    if (menu_row_live_choice("Theme", &theme, kThemes, 2, 0,
                             "How the menu looks; A opens the list and shows each one as you move over it; B puts "
                             "the old one back.\nDefault: black with blue accents, square and flat, like the setup "
                             "screen.\nNES: the 8-bit look of the NES.css project: dark panels, thick white "
                             "borders, square edges and stepped corners."))
        s.theme = theme;
    // Picks the size nearest to the stored scale. For example, 1.1 is 0.1 from Normal and 0.15
    // from Large, so Normal is chosen. On a tie the strict < keeps the earlier, smaller size.
    int32_t size = 0;
    for (int i = 1; i < 5; i++)
        if (fabsf(kSizeValues[i] - s.menu_scale) < fabsf(kSizeValues[size] - s.menu_scale)) size = i;
    if (menu_row_live_choice("Menu size", &size, kSizes, 5, 2,
                             "How big this menu is. Normal adapts to the window (smaller on small windows, growing "
                             "more slowly on big or high-resolution ones); Compact and Small fit more on the "
                             "screen, Large and Extra large are easier to read from a distance. Applies at once; A "
                             "opens the list and shows each size as you move over it, B puts the old one back."))
        s.menu_scale = kSizeValues[size];
    menu_section("Game");
    // Skip mode select takes over Skip intro, so the intro row is disabled rather than hidden and
    // keeps its stored value.
    if (s.skip_mode_select) {
        menu_row_disable_next();
        menu_row_action("Skip intro (restart)", "Unavailable",
                        "Not available while Skip mode select is on: it replaces Skip intro. Skip mode select is a "
                        "combo of no intro video and no mode select, so it already skips the logos itself. Turn "
                        "Skip mode select off to use this on its own.",
                        true);
    } else if (menu_row_toggle("Skip intro (restart)", &s.skip_intro, false,
                               "Skips the opening logos and goes straight to the title screen when the game starts. "
                               "Applies the next time the game starts.")) {
        save_now();
        ask_restart(MENU_RESTART_SKIP_INTRO);
    }
    if (menu_row_toggle("Skip mode select (restart)", &s.skip_mode_select, false,
                        "Replaces Skip intro: no intro video and no mode select, from launch straight into the "
                        "game's online course mode behind a loading screen. Applies at the next start of the game "
                        "(Quit > Restart the Game does it too). Skip intro is unavailable while it is on.")) {
        save_now();
        ask_restart(MENU_RESTART_SKIP_MODE_SELECT);
    }
    // Turning the cache off starts deleting what is kept through build_cache_drop_start. Turning
    // it on needs nothing further here.
    if (menu_row_toggle("Keep build cache", &s.keep_obj_cache, false,
                        "Off: the compiled game code is thrown away once it is built, so it takes no extra space. "
                        "On: about 800 MB is kept next to the game files, and a new version of corvale that changes "
                        "only some of the game code recompiles just those parts the first time you start it, "
                        "instead of all of it. Turning it off deletes what is kept.")) {
        save_now();
        if (!s.keep_obj_cache) build_cache_drop_start();
    }
    rows_rebuild();
    if (menu_row_toggle("Show recomp version", &s.show_ravove_version, true,
                        "Off: the title screen's Ver. box shows the game's own version (3.0.3). On: it shows this "
                        "recomp's version instead. With Skip intro or Skip mode select on, the same box also shows "
                        "in the bottom right corner while the game starts, then goes away. The title screen's box "
                        "changes the next time the title screen loads."))
        save_now();
    menu_section("Players");
    // Each description is rebuilt per frame with the shared suffix in a 512-byte buffer. snprintf
    // cuts a longer text.
    for (const PlayerRow& row : kPlayerRows) {
        char d[512];
        snprintf(d, sizeof d, "%s Applies to players the game loads from now on.", row.description);
        if (menu_row_toggle(row.label, &(s.*row.field), true, d)) save_now();
        // The flag picker sits directly under Maker Flags and appears only while that toggle is
        // on.
        if (row.field == &Settings::maker_flags && s.maker_flags) row_your_flag();
    }
    menu_page_end();
}

// ---- Controls ----

const char* const kLanguages[] = {"Auto (%s)", "Japanese", "English", "Spanish", "French", "German", "Italian",
                                  "Dutch", "Russian", "Korean", "Chinese (Simplified)", "Chinese (Traditional)"};

void page_controls() {
    Settings& s = g_settings;
    menu_rows_begin_aligned("##controls", page_scale());
    menu_section("Button Prompts");
    static const char* const kFamilyNames[3] = {"Nintendo", "Xbox", "PlayStation"};
    // Names the family that Auto follows. An out-of-range family falls back to the first name.
    int family = (int)input_prompt_family();
    char auto_prompt[40];
    snprintf(auto_prompt, sizeof auto_prompt, "Auto (%s)", kFamilyNames[family >= 0 && family < 3 ? family : 0]);
    const char* prompts[4] = {auto_prompt, "Nintendo", "Xbox", "PlayStation"};
    // 0 is Auto and 1 to 3 are the named families. Any other stored value shows as Auto.
    int32_t prompt = s.prompts >= 0 && s.prompts <= 3 ? s.prompts : 0;
    if (menu_row_choice("Button Icons", &prompt, prompts, 4, 0,
                        "Whose button names and icons the menu and the game show. Auto follows the connected "
                        "controller.",
                        true))
        s.prompts = prompt;
    menu_section("System Language");
    char auto_language[64];
    // Auto gives the console services English (settings_language_code).
    snprintf(auto_language, sizeof auto_language, kLanguages[0], "English");
    const char* languages[12];
    languages[0] = auto_language;
    for (int i = 1; i < 12; i++) languages[i] = kLanguages[i];
    // Stored values outside 0..11 show as Auto.
    int32_t language = s.language >= 0 && s.language <= 11 ? s.language : 0;
    if (menu_row_choice("Language (restart)", &language, languages, 12, 0,
                        "The game's text language, as its own system setting. Applies when the game restarts (Quit "
                        "> Restart the Game).",
                        true)) {
        s.language = language;
        save_now();
        ask_restart(MENU_RESTART_LANGUAGE);
    }
    menu_section("Controllers");
    // Reconnecting the pads applies the new player numbering at once, not at the next start.
    if (menu_row_toggle("Controllers Start at Player 2", &s.pads_from_p2, false,
                        "The keyboard and the on-screen controls are player 1, and every controller is the next "
                        "player (player 2, 3, 4), for local multiplayer with a keyboard and one controller. Off: the "
                        "first controller is player 1's too.")) {
        save_now();
        input_reconnect_pads();
    }
    controls_page_bindings();
    menu_section("Menu Shortcuts");
    // These rows only describe the shortcuts, so their press result is ignored.
    menu_row_action("Open or Close the Menu", "F1, Esc",
                    "F1, Esc, the controller's Home / Xbox / PlayStation button, or Back + Start.", true);
    menu_row_action("Switch Tabs", "L / R", "L / R on a controller, Q / E on the keyboard.", true);
    menu_row_action("Back", "B", "B on a controller, Esc on the keyboard.", true);
    menu_row_action("Fullscreen", "F11", "F11 or Alt+Enter.", true);
    menu_page_end();
}

// ---- Video ----

const char* const kResolutions[] = {"25%", "50%", "75%", "Match display", "Dynamic", "1x", "2x", "3x", "4x"};
// Parallel to kResolutions: each label's stored setting value. Only Dynamic (9) and Match display
// (0) are tested by name below.
const int32_t kResolutionValues[] = {11, 12, 10, 0, 9, 1, 2, 3, 4};
constexpr int32_t kResolutionDynamic = 9;
const char* const kUpscalers[] = {"Bilinear", "AMD FSR 1"};
const char* const kOffOn[] = {"Off", "SMAA"};
const char* const kFrameGen[] = {"Off", "120 fps"};

void page_video() {
    Settings& s = g_settings;
    menu_rows_begin_aligned("##video", page_scale());
    if (menu_fold("Display")) {
        if (menu_row_toggle("Fullscreen", &s.fullscreen, false, "Fills the screen. Also: F11 or Alt+Enter."))
            menu_fullscreen_request();
        menu_row_toggle("Show FPS", &s.show_fps, false, "Shows the frame rate in the top right corner.");
        menu_row_toggle("Show memory use", &s.show_memory, false,
                        "Shows how much memory the app uses in the top right corner, once a second.");
    }
    if (menu_fold("Rendering")) {
        // Index 3, Match display, is shown when the stored value matches no entry.
        int32_t res = 3;
        for (int i = 0; i < 9; i++)
            if (kResolutionValues[i] == s.resolution) res = i;
        // The description reports the current render size as 1920 x 1080 times the scale: a scale
        // of 1.5 by 1.5 gives 2880 x 1620.
        float sx = 1, sy = 1;
        vk_render_scale_get(&sx, &sy);
        char d[400];
        int n = snprintf(d, sizeof d,
                         "How sharp the 3D image is. Match display: your screen's own resolution. Dynamic: as sharp "
                         "as your GPU keeps at full speed. 1x-4x: the Switch's 1080p times that. 75%% / 50%% / "
                         "25%%: a share of the display, for slower machines.\n\nRendering at %.0f x %.0f.",
                         (double)(sx * 1920), (double)(sy * 1080));
        // The dynamic share is appended only when the first text fitted, since n is its full
        // length and may exceed the buffer.
        if (s.resolution == kResolutionDynamic && n > 0 && (size_t)n < sizeof d)
            snprintf(d + n, sizeof d - (size_t)n, " Dynamic: %.0f%% of the display right now.",
                     render_scale_dynamic_factor() * 100);
        if (menu_row_choice("Internal resolution", &res, kResolutions, 9, 3, d, false))
            s.resolution = kResolutionValues[res];
        int32_t up = s.upscaler != 0 ? 1 : 0;
        // Resolution 0 is the Match display entry. There the upscaler row is greyed out and
        // explains why.
        bool match = s.resolution == 0;
        if (match) menu_row_disable_next();
        if (menu_row_choice("Upscaler", &up, kUpscalers, 2, 1,
                            match ? "How the image is scaled up to the window when it renders at a lower resolution. "
                                    "AMD FSR 1: edge-aware upscaling and sharpening, sharper. Bilinear: plain and "
                                    "soft.\n\nNot used at Match display: the game already renders at your display's "
                                    "resolution."
                                  : "How the image is scaled up to the window when it renders at a lower resolution. "
                                    "AMD FSR 1: edge-aware upscaling and sharpening, sharper. Bilinear: plain and "
                                    "soft.",
                            true))
            s.upscaler = up ? 2 : 0;
        int32_t aa = s.antialias == 1 ? 1 : 0;
        if (menu_row_choice("Anti-aliasing", &aa, kOffOn, 2, 0,
                            "Smooths jagged edges of the game image before it is scaled to the window. SMAA: finds "
                            "the edges and blends only along them, so textures stay sharp. Most useful at a lower "
                            "internal resolution.",
                            true))
            s.antialias = aa;
        int32_t fg = s.frame_gen == 1 ? 1 : 0;
        if (menu_row_choice("Frame generation", &fg, kFrameGen, 2, 0,
                            "Adds a generated frame between each pair of real frames for 120 fps on 120 Hz displays "
                            "(high-refresh monitors). The game itself still runs at 60. Adds a little input lag; "
                            "fast motion may show small artifacts. Does nothing on a 60 Hz display.",
                            true))
            s.frame_gen = fg;
    }
    if (menu_fold("Shaders")) {
        // The compile-ahead's state: 1 running with the programs read so far, 2 done.
        ShaderWarmupProgress p = shader_warmup_progress_get();
        char value[64];
        if (p.value[0] == 1)
            snprintf(value, sizeof value, "Preparing: %d so far", p.value[1]);
        else
            snprintf(value, sizeof value, "%s", p.value[0] == 2 ? "Prepared" : "Starts with the game");
        menu_row_action("Shader preparation", value,
                        "The game's shaders are prepared in the background while you play, so effects don't hitch "
                        "the first time they appear. It takes a few minutes the first time, and again after an "
                        "update; until it's done, the first time something appears it may hitch briefly. Once "
                        "prepared, they're kept.",
                        true);
        // No save_now here. The restart question saves the settings when it is answered yes.
        if (menu_row_toggle("Prepare at full speed (restart)", &s.ahead_fast, false,
                            "Prepares the shaders with every CPU core and without pausing for the game. It finishes "
                            "much sooner but can make the game stutter meanwhile: turn it on, wait at the title "
                            "screen until Shader preparation says Prepared, then turn it off if you like. From the "
                            "next start."))
            ask_restart(MENU_RESTART_FULL_SPEED);
    }
    menu_page_end();
}

// ---- Audio ----

void page_audio() {
    Settings& s = g_settings;
    menu_rows_begin_aligned("##audio", page_scale());
    menu_section("Sound");
    if (menu_row_toggle("Mute", &s.mute, false,
                        "Silences all the game's sound. Volume is greyed out while this is on and keeps its value "
                        "for when you turn it back off. Applies at once."))
        save_now();
    // Volume is shown in whole percent: 0.854 shows as 85, and a change is stored back divided by
    // 100.
    float volume = roundf(s.volume * 100.0f);
    if (s.mute) menu_row_disable_next();
    // Ranges from 0 to 200 in steps of 5, with 100 as the default. It is greyed out while Mute is
    // on, with its value kept.
    if (menu_row_number("Volume", &volume, 0, 200, 5, 100, "%g%%",
                        "The game's volume. 100% is the game's own level; above it, louder."))
        s.volume = volume / 100.0f;
    menu_row_toggle("Reverb", &s.reverb, true, "The game's reverb effect.");
    menu_row_toggle("Movie audio", &s.movie_audio, true,
                    "Sound in the game's movies. Applies the next time a movie starts.");
    menu_page_end();
}

// ---- Stats ----

void page_stats() {
    // NavFlattened lets gamepad navigation move from the tab bar into the stats cards as if they
    // were in one window.
    ImGui::BeginChild("##stats", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
    // Its first card takes the focus asked of the page, not a row.
    if (g_pages.focus_page) {
        menu_rows_focus_first(false);
        ui_compat_nav_move_cancel();
        stats_page_focus_first();
    }
    stats_page_draw();
    ImGui::EndChild();
}

// ---- Quit ----

// The release check's rows: its switch, and the newer release when one is known.
void release_rows() {
    // When the check is unsupported, both the switch and the newer-release row are hidden.
    if (!update_check_supported()) return;
    uint8_t on = update_check_enabled() ? 1 : 0;
    // A switch that cannot be stored is logged by the release check.
    if (menu_row_toggle("Check for updates", &on, true,
                        "Asks GitHub for the newest release of corvale at each start and says when there is one. "
                        "Nothing is downloaded or installed by itself."))
        update_check_set_enabled(on != 0);
    char tag[256];
    // Without a known newer tag, only the switch is shown.
    if (!update_latest_tag(tag, sizeof tag)) return;
    char d[400];
    snprintf(d, sizeof d, "Version %s is out (this is %s). Opens its download page in your browser.", tag,
             kReleaseVersion);
    if (menu_row_action("New version available", tag, d, true)) update_open_releases_page();
}

void page_quit() {
    // The same scale as page_scale: font size over 34.
    float e = ImGui::GetFontSize() / 34.0f;
    menu_rows_begin_aligned("##quit", e);
    menu_section("Quit");
    if (menu_row_action("Restart the Game", "",
                        "Starts the game again right away, without closing the app. Settings that apply at the next "
                        "start take effect.\n\nProgress since your last save is lost.",
                        true))
        g_pages.restart = true;
    if (menu_row_action("Quit to Desktop", "", "Closes corvale.\n\nProgress since your last save is lost.", true))
        g_pages.quit = true;
    menu_section("About");
    menu_row_action("Version", kReleaseVersion, "This program's version. Please include it in bug reports.", false);
    release_rows();
    menu_page_no_reset();
    menu_page_end();
}

// Table order is the bar's order and the L/R stepping order. Ids are what requests name, and
// MENU_TAB_DEFAULT is mapped to General's id 5.
const Tab kTabs[] = {
    {"General", 5, page_general},
    {"Controls", 8, page_controls},
    {"Video", 0, page_video},
    {"Audio", 1, page_audio},
    {"Mods", 2, mods_page_tab},
    {"Online", 3, menu_online_tab},
    {"Search", 7, menu_search_tab},
    {"Stats", 4, page_stats},
    {"Achievements", 6, menu_achievements_tab},
    {"Quit", 9, page_quit},
};
constexpr int kTabCount = (int)(sizeof kTabs / sizeof kTabs[0]);

// Returns the table position of an id, or -1 for an id no tab has.
int tab_index(int id) {
    for (int i = 0; i < kTabCount; i++)
        if (kTabs[i].id == id) return i;
    return -1;
}

// The footer under the page, from top on: a line across, the button hints
// from the left (for the keyboard, or the prompt family's controller after a
// controller button) and the play time on the right.
void footer(float top) {
    // h is two font heights, the same as footer_room in menu_draw_pages, so the footer fills
    // exactly the room left under the page.
    float f = ImGui::GetFontSize(), h = 2 * f;
    ImVec2 wp = ImGui::GetWindowPos();
    float left = wp.x + ImGui::GetWindowContentRegionMin().x, right = wp.x + ImGui::GetWindowContentRegionMax().x;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddLine(ImVec2(left, top + 0.1f * f), ImVec2(right, top + 0.1f * f), theme_accent_color(70), 1.0f);
    char duration[64], played[96];
    format_duration(playtime_total(), duration, sizeof duration);
    snprintf(played, sizeof played, "Played  %s", duration);
    // The play time is right-aligned with a margin of a tenth of the font size. Its left edge px
    // also limits the hints.
    float cy = top + h / 2, px = right - 0.1f * f - ImGui::CalcTextSize(played).x;
    dl->AddText(ImVec2(px, cy - f / 2), theme_text_color(), played);
    // Passes the play time and its rectangle to menu_rows_dump under the "footer" group.
    menu_rows_dump("footer", "Played", duration, false, true, false, ImVec2(px, cy - f / 2),
                   ImVec2(right - 0.1f * f, cy + f / 2));

    // Index 0 to 2 follow the prompt families (Nintendo, Xbox, PlayStation), as in page_controls,
    // and 3 is the keyboard.
    static const char* const kSelect[4] = {"A", "A", "Cross", "Enter"};
    static const char* const kBack[4] = {"B", "B", "Circle", "Esc"};
    static const char* const kSwitch[4] = {"L / R", "LB / RB", "L1 / R1", "Q / E"};
    int family = 3;  // the keyboard's
    if (menu_last_input_from_gamepad()) {
        int prompts = g_settings.prompts;
        // An explicit prompts setting of 1 to 3 maps to family 0 to 2. For example, 2 gives LB /
        // RB. Auto follows the detected family, which falls back to 0 when out of range.
        family = prompts >= 1 && prompts <= 3 ? prompts - 1 : (int)input_prompt_family();
        if (family < 0 || family > 2) family = 0;
    }
    bool popup = ui_compat_popup_open();
    const char* glyphs[3] = {kSelect[family], kBack[family], kSwitch[family]};
    const char* labels[3] = {popup ? "Choose" : "Select", popup ? "Cancel" : "Back", "Switch Tab"};
    float x = left + 0.4f * f, y = cy - 0.725f * f;
    // With a popup open, the Switch Tab hint is left out because tabs cannot be stepped then.
    for (int i = 0; i < (popup ? 2 : 3); i++) {
        // A hint that would come near the play time goes, with those after it.
        if (x + menu_hint_width(glyphs[i], labels[i]) > px - 1.5f * f) break;
        float end = menu_hint_draw(dl, x, y, glyphs[i], labels[i]);
        menu_rows_dump("footer", glyphs[i], labels[i], false, true, false, ImVec2(x, y), ImVec2(end, y + 1.45f * f));
        // Each next hint starts 1.4 font heights after the previous one ends.
        x = end + 1.4f * f;
    }
}

void confirmations(float e) {
    PagesState& p = g_pages;
    // A result of 1 is the yes answer. Any other result does nothing here.
    if (menu_confirm_popup("Restart the game?##restart", &p.restart, "Restart the game now?", true, "Restart now",
                           "Not now", e) == 1) {
        // The restart applies the restart-only settings: no notice for them.
        char ignored[300];
        // Reads the pending notice into a scratch buffer only to clear it.
        menu_restart_notice_take(ignored, sizeof ignored);
        settings_save();
        reboot_request(REBOOT_BOOT);
        menu_close();
    }
    if (menu_confirm_popup("Quit to Desktop?##quit", &p.quit, "Quit corvale and go to the desktop?", true, "Quit now",
                           "Cancel", e) == 1) {
        settings_save();
        // Quitting goes through the platform event queue as a quit event rather than ending the
        // process here.
        PlatEvent quit{};
        quit.type = PLAT_EVENT_QUIT;
        plat_event_push(quit);
    }
}

}  // namespace

// Called by start-up. A null request, or missing text that is not empty, leaves the rebuild row
// unavailable.
void menu_rebuild_register(const char* missing, void (*request)()) {
    utf8_copy(g_rebuild.missing, sizeof g_rebuild.missing, missing);
    g_rebuild.request = request;
}

// Draws the tab bar, the open page, the footer and the confirmations. It returns the summed
// unscaled widths of the tabs (label plus padding and spacing) for the caller to size the window.
float menu_draw_pages(float e, bool touch) {
    PagesState& p = g_pages;
    MenuFrameRequests req;
    menu_frame_requests_take(&req);
    // A new tab request restarts its three-frame count.
    if (req.tab != MENU_TAB_NONE) {
        p.tab_request = req.tab;
        p.request_frames = 0;
    }
    if (req.reopened) menu_rows_reopened();
    if (req.clear_reveals) online_page_hide_values();
    if (req.close_osk) osk_request_close();
    // A tab named by the environment both selects and focuses that tab, if such an id exists.
    int env = menu_env_tab_take();
    if (env >= 0 && tab_index(env) >= 0) {
        p.select = env;
        p.tab_request = env;
        p.request_frames = 0;
    }
    // Stepping waits while a popup or text entry is active, so Q or E typed into a field does not
    // switch tabs.
    bool idle = !ui_compat_popup_open() && !ui_compat_text_entry_active();
    if (idle) {
        int step = ui_compat_pressed(MENU_KEY_GAMEPAD_R1) || ui_compat_pressed(MENU_KEY_E)   ? 1
                   : ui_compat_pressed(MENU_KEY_GAMEPAD_L1) || ui_compat_pressed(MENU_KEY_Q) ? -1
                                                                                             : 0;
        int at = tab_index(p.shown);
        if (step && at >= 0) {
            // Wraps around: R on Quit (position 9) gives (9 + 1 + 10) % 10 = 0, General, and L on
            // General gives Quit.
            int next = kTabs[(at + step + kTabCount) % kTabCount].id;
            p.select = next;
            // The tab bar shows it from the next frame; a second step before
            // then goes on from it.
            p.shown = next;
            // When the bar holds the focus, the new tab also gets the focus, not just the
            // selection.
            if (p.nav_tab != -99) {
                p.tab_request = next;
                p.request_frames = 0;
            }
        }
    }
    bool down = ui_compat_down_step();
    // Down moves into the page only from a focused tab with the cursor shown and no popup.
    // page_stats reads the flag later in this frame.
    p.focus_page = p.nav_tab != -99 && ui_compat_nav_cursor_visible() && !ui_compat_popup_open() && down;
    if (p.focus_page) menu_rows_focus_first(true);

    float widths = 0;
    int nav_tab = -99;
    const ImGuiStyle& st = ImGui::GetStyle();
    // Touch: bigger targets and no footer.
    if (touch)
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(st.FramePadding.x * 1.6f, st.FramePadding.y * 2.2f));
    // The footer takes two font heights and is left out for touch.
    float footer_room = touch ? 0.0f : 2 * ImGui::GetFontSize();
    float page_bottom = -1;
    const ImVec4 focused_tab = menu_theme().colors[THEME_TAB_FOCUSED];
    static const bool dump_tabs = env_get("QUINTREL_MENU_DUMP") != nullptr;
    // The labels at the font's size fit the window when it can be made wide
    // enough; when it cannot (a wide font, a large menu on a small display)
    // they shrink until they fit, rather than the tabs cutting them.
    float labels = 0;
    for (const Tab& t : kTabs) labels += ImGui::CalcTextSize(t.name).x;
    // Estimates each tab's frame as both side paddings plus 2 pixels, plus the spacing between
    // neighbouring tabs.
    float frames = kTabCount * (2 * st.FramePadding.x + 2) + (kTabCount - 1) * st.ItemInnerSpacing.x;
    float room = ImGui::GetContentRegionAvail().x - frames;
    // Shrinks only when the labels do not fit and there is room at all. For example, labels of 900
    // against 720 of room give a scale of 0.8.
    float tab_scale = labels > room && room > 0 ? room / labels : 1.0f;
    ImGui::SetWindowFontScale(tab_scale);
    if (ImGui::BeginTabBar("##tabs", ImGuiTabBarFlags_NoTabListScrollingButtons)) {
        for (const Tab& t : kTabs) {
            const char* label = t.name;
            // A default request resolves to General's id, 5.
            if (p.tab_request == MENU_TAB_DEFAULT) p.tab_request = 5;
            // MENU_TAB_LAST_SHOWN matches the tab that was shown last.
            bool requested = t.id == p.tab_request || (p.tab_request == MENU_TAB_LAST_SHOWN && t.id == p.shown);
            // The tab with the navigation cursor in the theme's focused-tab colour.
            bool cursor_here = p.nav_tab == t.id && ui_compat_nav_cursor_visible();
            if (cursor_here) {
                ImGui::PushStyleColor(ImGuiCol_Tab, focused_tab);
                ImGui::PushStyleColor(ImGuiCol_TabHovered, focused_tab);
            }
            ui_compat_push_no_nav_cursor();
            ImGui::SetWindowFontScale(tab_scale);
            // SetSelected makes the tab bar open this tab, either because a step or environment
            // selected it or because a request names it.
            bool open = ImGui::BeginTabItem(label, nullptr,
                                            t.id == p.select || requested ? ImGuiTabItemFlags_SetSelected : 0);
            ui_compat_pop_no_nav_cursor();
            if (cursor_here) ImGui::PopStyleColor(2);
            if (dump_tabs) {
                // The label's width against the room the tab gives it.
                char name[64], widths[64];
                snprintf(name, sizeof name, "%s tab", label);
                snprintf(widths, sizeof widths, "%.1f/%.1f", (double)ImGui::CalcTextSize(label).x,
                         (double)(ImGui::GetItemRectSize().x - 2 * ImGui::GetStyle().FramePadding.x));
                menu_rows_dump("tabs", name, widths, false, true, cursor_here, ImGui::GetItemRectMin(),
                               ImGui::GetItemRectMax());
            }
            // Only the labels are scaled, so the page always draws at full size.
            ImGui::SetWindowFontScale(1.0f);  // the page's own size
            if (requested) {
                ui_compat_focus_last_item(false);
                // The request keeps focusing its tab each frame until the third, or until a page
                // row or card takes the focus.
                if (++p.request_frames >= 3) p.tab_request = MENU_TAB_NONE;
            }
            bool focused = ImGui::IsItemFocused() && ui_compat_nav_cursor_visible();
            if (focused) {
                ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
                // An accent underline at least 2 pixels high marks the focused tab when the
                // navigation cursor is visible.
                ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(a.x + 2, b.y - fmaxf(4 * e, 2)), ImVec2(b.x - 2, b.y),
                                                          theme_accent_color(255));
            }
            if (ImGui::IsItemFocused()) nav_tab = t.id;
            if (open) {
                // Only without a pending selection does the open tab become the shown one. A
                // pending step has already set shown itself.
                if (p.select == -2) p.shown = t.id;
                ImGui::Spacing();
                ImGui::BeginChild("##page", ImVec2(0, -footer_room), false, ImGuiWindowFlags_NavFlattened);
                t.draw();
                // Once the page has taken the focus, the tab request must stop, or it would pull
                // the focus back to the tab.
                if (menu_rows_focus_taken() || stats_page_focus_taken()) {
                    p.tab_request = MENU_TAB_NONE;
                    p.request_frames = 0;
                }
                if (page_scroll() >= 0) ui_compat_scroll_page(page_scroll());
                ImGui::EndChild();
                // The bottom of the page's child window is where the footer begins.
                page_bottom = ImGui::GetItemRectMax().y;
                ImGui::EndTabItem();
            }
            widths += ImGui::CalcTextSize(label).x + 2 * st.FramePadding.x + st.ItemInnerSpacing.x;
        }
        ImGui::EndTabBar();
    }
    ImGui::SetWindowFontScale(1.0f);
    // The focused tab and the cleared selection are what the next frame's stepping and Down
    // handling read.
    p.nav_tab = nav_tab;
    p.select = -2;
    menu_rows_focus_first(false);
    // The footer appears only when a page was drawn and the menu is not in touch mode.
    if (!touch && page_bottom >= 0) footer(page_bottom);
    confirmations(e);
    // Matches the touch padding pushed before the tab bar.
    if (touch) ImGui::PopStyleVar();
    return widths;
}
