/*
 * Draws the Online tab with the menu's row helpers: a status badge picked by tarvo_config_status,
 * profile rows from tarvo_played_stats, the config-file and account-page actions, then one row per
 * entry of tarvo_menu_fields. g_online lives across frames and holds per-row reveal flags for
 * masked fields, a last-seen copy of each text value, last frame's editing flags and a pending
 * flag. Text rows edit the field buffers in place. Any change, typed or arriving from elsewhere,
 * sets pending, and tarvo_menu_check runs only in a frame where no row is being edited.
 */
#include "menu/ui/menu_online_page.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "config/utf8_cut.h"
#include "menu/notice.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/ui_compat.h"
#include "online/tarvo_config.h"
#include "online/tarvo_played.h"
#include "platform/plat_file_pick.h"
#include "platform/plat_link.h"

namespace {

// Only the first 16 field rows get reveal, copy and editing state. Later rows still draw and
// commit typed edits, but a later masked row can never be revealed, and outside changes to a later
// row are not noticed.
constexpr int kTrackedRows = 16;
constexpr size_t kTrackedSize = 256;

struct OnlinePageState {
    uint8_t revealed[kTrackedRows] = {};
    // A copy of each text row's value: a change made outside the row's own
    // editing (the on-screen keyboard) shows as a difference.
    char tracked[kTrackedRows][kTrackedSize] = {};
    // Set once the row's copy was first taken, so the first draw seeds the copy instead of
    // counting the current value as a change.
    uint8_t tracked_taken[kTrackedRows] = {};
    uint8_t editing[kTrackedRows] = {};  // the row was being edited in the last frame
    bool pending = false;                // an edit waits for its row to end
    char typed_path[kPlatPickPathMax + 1] = "";  // where no file dialog can be shown
};
OnlinePageState g_online;

// Indexed by the value of tarvo_config_status; title and description are printf formats whose only
// argument is the server name.
struct Badge {
    int r, g, b;
    const char* title;  // "%s": the server's name
    const char* description;
};
const Badge kBadges[4] = {
    {130, 134, 140, "Offline", "Add your config below, then restart."},
    {64, 217, 102, "Online", "Using your %s config."},
    {240, 180, 50, "Restart to go online", "Restart the game to use your new config."},
    {230, 80, 70, "Can't reach %s", "%s may be down, or you have no internet. Checking again."},
};

// Keeps the first max characters (counted by their first bytes).
void cut_chars(char* text, size_t max) {
    size_t chars = 0;
    for (size_t i = 0; text[i]; i++) {
        if (((uint8_t)text[i] & 0xC0) == 0x80) continue;
        // A character starts at every byte that is not a continuation byte (10xxxxxx), and the
        // byte that would start character max+1 becomes the terminator. With max 3, "héllo"
        // becomes "hél"; with max 0 the text becomes empty; shorter text is left as it is.
        if (chars++ == max) {
            text[i] = 0;
            return;
        }
    }
}

void globe(ImDrawList* dl, ImVec2 c, float d, ImU32 rgb, bool online, float seconds) {
    auto col = [&](int alpha) { return (rgb & ~IM_COL32_A_MASK) | ((ImU32)alpha << IM_COL32_A_SHIFT); };
    float turn = online ? 0.9f * seconds : 0.5f;
    dl->AddCircleFilled(c, d, col(40), 40);
    for (int k = 0; k < 3; k++) ui_compat_ellipse(dl, c, 0.42f * d, d, turn + (float)k * 1.0471976f, col(150), 1.6f);
    dl->AddLine(ImVec2(c.x - d, c.y), ImVec2(c.x + d, c.y), col(150), 1.6f);
    float half = d * sqrtf(1 - 0.55f * 0.55f);
    for (float dy : {-0.55f * d, 0.55f * d}) dl->AddLine(ImVec2(c.x - half, c.y + dy), ImVec2(c.x + half, c.y + dy), col(70), 1.6f);
    dl->AddCircle(c, d, col(255), 40, 2.4f);
    if (online) {
        // u is the fractional part of 0.7·seconds, so about every 1.43 s a ring grows from 1.05 d
        // to 1.4 d while fading from alpha 150 to 0.
        float u = 0.7f * seconds - floorf(0.7f * seconds);
        dl->AddCircle(c, (1.05f + 0.35f * u) * d, col((int)((1 - u) * 150)), 40, 2.0f);
    }
}

void badge(int status) {
    // Any status outside 0..3 shows as Offline.
    const Badge& b = kBadges[status >= 0 && status <= 3 ? status : 0];
    float f = ImGui::GetFontSize(), d = 1.6f * f;
    ImVec2 at = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImU32 rgb = IM_COL32(b.r, b.g, b.b, 255);
    // The centre sits 1.4 d in from the cursor, so the largest pulse ring (radius 1.4 d) just fits
    // the 2.8 d block reserved below.
    ImVec2 centre(at.x + 1.4f * d, at.y + 1.4f * d);
    globe(dl, centre, d, rgb, status == 1, (float)notice_now_seconds());
    char title[96], description[192];
    snprintf(title, sizeof title, b.title, kTarvoServerName);
    snprintf(description, sizeof description, b.description, kTarvoServerName);
    dl->AddText(ImVec2(at.x + 3 * d, centre.y - 1.15f * f), rgb, title);
    dl->AddText(ImVec2(at.x + 3 * d, centre.y + 0.1f * f), IM_COL32(190, 190, 182, 255), description);
    menu_rows_dump("##online", "Status", title, false, true, false, at,
                   ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + 2.8f * d));
    // The draw-list calls do not move the layout cursor; the dummy reserves the block's height.
    ImGui::Dummy(ImVec2(1, 2.8f * d));
}

void config_notice(bool loaded) {
    char text[256];
    if (loaded)
        snprintf(text, sizeof text, "%s config loaded. Restart the game to go online (Quit > Restart the Game).",
                 kTarvoServerName);
    else
        snprintf(text, sizeof text,
                 "That file is not a usable %s config. Download it again from your account page on the %s site.",
                 kTarvoServerName, kTarvoServerName);
    notice_post(text, 6);
}

// The account page on the configured server; false while the stored domain
// is empty or not valid (it is never used then).
bool account_page(char* url, size_t size, char* host, size_t host_size) {
    TarvoConfig c;
    tarvo_config_copy(&c);
    if (!c.domain[0] || (c.invalid & kTarvoDomainInvalid)) return false;
    snprintf(host, host_size, "%s", c.domain);
    // Also false when the URL does not fit: snprintf returns the untruncated length.
    return (size_t)snprintf(url, size, "https://%s/account", c.domain) < size;
}

// A text row (its field shows while it is edited). True when an edit was
// entered; *editing while the player types in it (on the keyboard or the
// on-screen keyboard).
bool text_row(const char* label, char* text, size_t size, const char* placeholder, const char* help,
              bool* editing) {
    bool entered = menu_row_text(label, text, size, placeholder, help);
    *editing = menu_row_text_editing(label);
    return entered;
}

// The rows that load a configuration file: the desktop's file dialog, or a
// typed path where none can be shown.
void config_file_rows() {
    OnlinePageState& s = g_online;
    char d[400];
    snprintf(d, sizeof d,
             "Pick the tarvo-config.json you downloaded from your account page on the %s site. It replaces the "
             "domain and token below; the game uses it from its next start.",
             kTarvoServerName);
    // With a dialog available, the pick only starts here; online_page_account collects its result
    // on a later frame through plat_file_pick_take.
    if (plat_file_pick_available()) {
        if (menu_row_action("Change Config File...", "", d, false)) {
            char title[64], filter[64];
            snprintf(title, sizeof title, "%s config", kTarvoServerName);
            snprintf(filter, sizeof filter, "%s config", kTarvoServerName);
            plat_file_pick_start(title, filter, "*.json");
        }
        return;
    }
    menu_row_text("Config File", s.typed_path, sizeof s.typed_path, "path of tarvo-config.json", d);
    if (!s.typed_path[0]) menu_row_disable_next();
    if (menu_row_action("Load Config File", "", "Loads the file named above.", true)) config_notice(tarvo_config_import(s.typed_path));
}

}  // namespace

void menu_online_tab() {
    menu_rows_begin_aligned("##online", ImGui::GetFontSize() / 34.0f);
    online_page_draw();
    menu_page_no_reset();
    menu_page_end();
}

void online_page_hide_values() { memset(g_online.revealed, 0, sizeof g_online.revealed); }

void online_page_account() {
    char path[kPlatPickPathMax + 1];
    // Collects a dialog started in an earlier frame: a chosen file is imported and reported, and a
    // failed pick reports an unusable config.
    PlatPickState picked = plat_file_pick_take(path, sizeof path);
    if (picked == PLAT_PICK_CHOSEN) config_notice(tarvo_config_import(path));
    if (picked == PLAT_PICK_FAILED) config_notice(false);
    badge(tarvo_config_status());

    TarvoPlayedStats st;
    tarvo_played_stats(&st);
    menu_section("Your Profile");
    char d[256];
    if (st.wanted) {
        if (st.have_profile && st.username[0]) {
            snprintf(d, sizeof d, "Your name on %s.", kTarvoServerName);
            menu_row_action("Name", st.username, d, false);
        }
        menu_row_action("Maker Code", st.maker_code, "Your maker code. Others find you with it.", false);
    } else {
        menu_row_action("Maker Code", "Not known yet",
                        "The game learns your maker code the first time it loads your profile (in its online course "
                        "mode, or My Info on the title screen); it shows here once the game was started online.",
                        false);
    }

    char header[64];
    snprintf(header, sizeof header, "%s Account", kTarvoServerName);
    menu_section(header);
    config_file_rows();
    char url[128], host[64];
    bool page = account_page(url, sizeof url, host, sizeof host);
    snprintf(d, sizeof d,
             "Opens your account page on the %s site in your browser. Sign in there and download "
             "tarvo-config.json; Change Config File... then takes it.%s",
             kTarvoServerName, page ? "" : "\n\nSet a valid domain first.");
    if (!page) menu_row_disable_next();
    // Opening also requires page, independent of the disabled row; the single allowed host passed
    // along is the configured domain.
    if (menu_row_action("Get Your Config", page ? url : "no domain set", d, false) && page) {
        const char* hosts[1] = {host};
        plat_open_link(url, hosts, 1);
    }
}

void online_page_draw() {
    OnlinePageState& s = g_online;
    online_page_account();
    const TarvoConfigField* rows = nullptr;
    size_t n = tarvo_menu_fields(&rows);
    // Without a field table, only the badge and account rows drawn above appear.
    if (!rows) return;
    TarvoConfig stored;
    tarvo_config_copy(&stored);
    bool any_editing = false;
    for (size_t i = 0; i < n; i++) {
        const TarvoConfigField& f = rows[i];
        bool tracked = i < kTrackedRows;
        if (!f.text) {
            menu_section(f.label);
            continue;
        }
        // A masked value shows only "set" or "not set" until its row is activated. From then on it
        // is a plain text row until online_page_hide_values clears the flag.
        if (f.masked && !(tracked && s.revealed[i])) {
            if (menu_row_action(f.label, f.text[0] ? "set" : "not set", f.help, true) && tracked) s.revealed[i] = 1;
            continue;
        }
        // s.editing holds last frame's flag, so a value typed past max_chars is cut only once its
        // row is left. A cut made here then differs from the copy and counts as a change.
        if (f.max_chars && !(tracked && s.editing[i])) cut_chars(f.text, f.max_chars);
        if (tracked && !s.tracked_taken[i]) {
            utf8_copy(s.tracked[i], kTrackedSize, f.text);
            s.tracked_taken[i] = 1;
        }
        bool editing = false;
        bool changed = text_row(f.label, f.text, f.text_size, f.placeholder, f.help, &editing);
        any_editing = any_editing || editing;
        if (tracked) {
            s.editing[i] = editing ? 1 : 0;
            // A change counts when the row reports an entered edit, or when, outside editing, the
            // value no longer matches the copy, as with text set by the on-screen keyboard. Both
            // refresh the copy, so one change sets pending once.
            if (changed || (!editing && strcmp(f.text, s.tracked[i]) != 0)) {
                utf8_copy(s.tracked[i], kTrackedSize, f.text);
                s.pending = true;
            }
        } else if (changed) {
            s.pending = true;
        }
        // The warning uses the stored configuration's invalid bits and hides while its row is
        // edited.
        if (f.invalid_bit && (stored.invalid & f.invalid_bit) && !editing) {
            char label[64], help[256];
            snprintf(label, sizeof label, "%s Not Valid", f.label);
            snprintf(help, sizeof help,
                     "The %s in your config file is too long or holds characters it may not have, so it is not "
                     "used. Fix it above, or load a new config file.",
                     f.label);
            menu_row_action(label, "not used", help, false);
        }
    }
    // A change is committed once the player stopped typing in its row.
    if (s.pending && !any_editing) {
        s.pending = false;
        tarvo_menu_check();
    }
}
