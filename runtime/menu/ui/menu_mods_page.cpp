/*
 * Draws the menu's Mods page each frame: either the installed mods (a searchable list grouped by
 * category, and one mod's view with on/off, load order and removal) or the mod service's list and
 * one service mod's view with its install. All state lives in the single g_page, where view,
 * opened and opened_site pick which of the four views draws. mods_page_draw copies the mods table
 * again only when its version changes and drops the cached rows, which make_list_rows then
 * rebuilds with measured widths and kept descriptions. A lit row asks the service for its details
 * and first screenshot at most every kAskEvery seconds; descriptions and pictures reach the row
 * pane through calls that must follow the row they belong to.
 */
#include "menu/ui/menu_mods_page.h"

#include <imgui.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/utf8_cut.h"
#include "game/boot_state.h"
#include "menu/menu.h"
#include "menu/ui/menu_mods_shots.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/ui_compat.h"
#include "mods/usermods.h"
#include "platform/plat_link.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Bounds both the copy of the table and list_rows: mods past the first 128 are not shown.
constexpr int32_t kShownMods = 128;  // the mods table's own limit
// At most this many distinct category groups; a mod whose category finds no room is listed under
// "Other" (see installed_list).
constexpr int32_t kGroups = 32;
// How many of the service's list rows are copied each frame.
constexpr int32_t kSiteRows = 100;
constexpr size_t kSearchSize = 96;

// p.sort indexes this array; the same index goes to modsite_query_set, and the name titles the
// browse results.
const char* const kSortNames[5] = {"Most downloaded", "Most liked", "Most viewed", "Newest", "Recently updated"};
// Labels for the screenshot choice; site_detail offers at most six, matching this array.
const char* const kShotNames[6] = {"1", "2", "3", "4", "5", "6"};
const char* const kSiteLicence =
    "The author's licence. The mod is downloaded onto this device only; it is never part of corvale.";
const char* const kInstalledLicence = "The author's licence. Mods are never part of corvale: each player downloads them.";
const char* const kListAbout =
    "Mods are listed from GameBanana's public site. Downloads go onto this device only; each mod's author and "
    "licence are shown on its page.";
// Where the service's video links lead.
const char* const kVideoHosts[] = {"youtu.be", "www.youtube.com", "youtube.com"};

// The page's state across frames. As a zero-initialised global, opened starts at 0, so
// mods_page_init must run before any drawing to set it to -1 or to its environment value.
struct ModsPage {
    bool inited;
    int32_t view;        // 0 installed, 1 the service
    int32_t opened;      // installed mod index, -1 none
    int32_t opened_site; // site mod id, 0 none
    // The install status seen last frame, so that a finished install (status 1, then 0) can be
    // noticed.
    int32_t install_before;
    // Set when an install finished and the mods changed; cleared by either answer or when nothing
    // is left changed.
    bool restart_question;
    char search[kSearchSize];
    char site_search[kSearchSize];
    int32_t sort, category;
    // The first site_list draw asks for the unfiltered list once; later asks come from the search,
    // sort and category rows.
    bool list_requested;
    // The names turned off by the last on/off toggle; cleared when another mod is opened.
    char on_off_message[300];
    // Removal takes two selections: Remove arms it, "Yes, remove it" deletes.
    bool remove_armed;
    // shot is the chosen screenshot of mod shot_mod (reset to 0 when another mod opens); file is
    // the chosen download.
    int32_t shot, shot_mod, file;
    // The mods table's copy, taken again when the table changes.
    UserMod mods[kShownMods];
    int32_t mod_count;
    // The table's version at the last copy; a different version makes mods_page_draw copy again.
    uint64_t mods_version;
    bool have_mods;
    // The installed list's rows of the copy: labels, values and their widths
    // in the font they were measured in.
    struct ListRow {
        char label[300];
        // Points at a string literal ("On", "Off", "Off (conflict)"), never at owned memory.
        const char* value;
        // Widths kept so a row scrolled out of view can be skipped without measuring again.
        MenuRowKept kept;
        char* text;  // its description from mod.info (conflicts named), null when it could not be kept
    } list_rows[kShownMods];
    // rows_made, rows_font and rows_font_size decide whether make_list_rows must rebuild.
    bool rows_made;
    ImFont* rows_font;
    float rows_font_size;
    // The lit row's mod on the service: its details' text once they came.
    int32_t lit_site_id;
    bool lit_has_text;
    double lit_asked;  // GUI time of the last ask, below 0 none yet
    char lit_text[9000];
    // The screenshot asked for last that had no picture yet, and the answer.
    int32_t shot_ask_mod, shot_ask_index, shot_ask_width;
    double shot_asked;
    // This frame's copies.
    ModSiteMod rows[kSiteRows];
    ModSiteMod details;
    ModSiteCategory categories[32];
    // Slot 0 holds "All Categories", slots 1 to 32 the service's categories.
    char category_names[33][64];
    char file_names[8][200];
    // Shared scratch for descriptions: each user passes it to its row before the next fill
    // overwrites it.
    char text[9000];
};
ModsPage g_page;

// Relative to 34 pixels, the system font's normal size: a 68-pixel font gives a scale of 2.
float page_scale() { return ImGui::GetFontSize() / 34.0f; }

bool dumping() {
    // Read once; when the variable is set, sections and pictures are also written out through
    // menu_rows_dump.
    static const bool on = env_get("QUINTREL_MENU_DUMP") != nullptr;
    return on;
}

// A section of the page's own title (title-cased), or of a name from
// outside (a mod's or a category's, in its own spelling).
void section_dumped(const char* title, bool title_case) {
    if (title_case) menu_section(title);
    else menu_section_name(title);
    if (!dumping()) return;
    char t[640];
    // The dumped title is put on one line and title-cased like the drawn section, so the two
    // match.
    ui_text_one_line(t, sizeof t, title);
    if (title_case) menu_title_case(t);
    menu_rows_dump("section", t, "", false, true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}
void section(const char* title) { section_dumped(title, true); }
void section_name(const char* name) { section_dumped(name, false); }

// The last row is lit: hovered, or focused with the navigation cursor shown.
bool row_lit() {
    return ImGui::IsItemHovered() || (ImGui::IsItemFocused() && ui_compat_nav_cursor_visible());
}

// A row drawn next could be seen: only then is its description worth
// building (it shows while the row is lit).
bool next_row_visible() {
    // Tests a rectangle of the available width and 2.5 font heights at the cursor; a hidden row
    // gets an empty description.
    return ImGui::IsRectVisible(ImVec2(ImGui::GetContentRegionAvail().x, 2.5f * ImGui::GetFontSize()));
}

// How often a lit row asks the service again for what it has not got yet.
constexpr double kAskEvery = 0.25;

// Below 0 means never asked. For example, asked at 10.0 s, the next ask is due from 10.25 s.
bool ask_due(double asked) { return asked < 0 || ImGui::GetTime() - asked >= kAskEvery; }

// The screenshot attached to the last row: shown over the row's
// description in the pane while the row is lit. One not in the picture
// cache is asked for at most every kAskEvery seconds while it stays lit.
void attach_screenshot(int32_t mod_id, int32_t index) {
    // Only the lit row's picture is shown, so no other row asks for one.
    if (!row_lit()) return;
    ModsPage& p = g_page;
    int32_t w = 0, h = 0;
    ImTextureID picture = mods_shot_find(mod_id, index, &w, &h);
    int32_t kind = 0;  // 0 a picture, 1 loading, -1 failed
    if (!picture) {
        // A different picture is asked for at once; the same one waits kAskEvery between asks.
        bool same = p.shot_ask_mod == mod_id && p.shot_ask_index == index;
        if (!same || ask_due(p.shot_asked)) {
            const uint8_t* px = modsite_screenshot_get(mod_id, index, &w, &h);
            // Pixels that came are added to the picture cache, so mods_shot_find finds them from
            // the next call on.
            picture = px ? mods_shot_add(mod_id, index, px, w, h) : nullptr;
            p.shot_ask_mod = mod_id;
            p.shot_ask_index = index;
            // The width is kept only when no picture came, so frames between asks can still tell
            // failed from loading.
            p.shot_ask_width = picture ? 0 : w;
            p.shot_asked = ImGui::GetTime();
        } else {
            w = p.shot_ask_width;
        }
        // A picture gives 0; otherwise a negative width (say -1) gives -1, failed, and any other
        // width gives 1, loading.
        kind = picture ? 0 : w < 0 ? -1 : 1;
    }
    if (dumping()) {
        char key[32], value[32];
        snprintf(key, sizeof key, "%d:%d", mod_id, index);
        if (kind == 0) snprintf(value, sizeof value, "%dx%d", w, h);
        else snprintf(value, sizeof value, "%s", kind < 0 ? "failed" : "loading");
        // The dump key is "mod:index" and the value is the size, such as "640x360", or the state.
        menu_rows_dump("picture", key, value, false, true, false, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    }
    // Shown in the description pane, or why there is none.
    if (kind == 0) menu_row_set_picture(picture, w, h);
    else menu_row_set_picture(nullptr, kind < 0 ? -1 : 1, 0);
}

void size_text(uint64_t bytes, char* out, size_t size) {
    // Rounded to whole KB below 1 MiB and whole MB below 1 GiB, with one decimal in GB above: 1536
    // bytes gives "2 KB", 1610612736 gives "1.5 GB".
    if (bytes < (1u << 20)) snprintf(out, size, "%.0f KB", (double)bytes / 1024);
    else if (bytes < (1u << 30)) snprintf(out, size, "%.0f MB", (double)bytes / 1048576);
    else snprintf(out, size, "%.1f GB", (double)bytes / 1073741824);
}

// "<name>\n\nSubmitter: <submitter>", each name kept on its one line.
void site_names_text(const ModSiteMod& m, char* out, size_t size) {
    char name[sizeof m.name], submitter[sizeof m.submitter];
    ui_text_one_line(name, sizeof name, m.name);
    ui_text_one_line(submitter, sizeof submitter, m.submitter);
    snprintf(out, size, "%s\n\nSubmitter: %s", name, submitter);
}

// Appends the formatted part only when all of it fits.
void append_part(char* out, size_t size, size_t* len, const char* format, ...) {
    char part[4096];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(part, sizeof part, format, ap);
    va_end(ap);
    // A part longer than 4096 bytes, or one that would leave no room for the terminator, is
    // dropped whole. With size 100 and len 90, a 10-byte part is dropped, since 90 + 10 >= 100.
    if (n < 0 || (size_t)n >= sizeof part || *len + (size_t)n >= size) return;
    // Copies the terminator too, so out stays a string after every append.
    memcpy(out + *len, part, (size_t)n + 1);
    *len += (size_t)n;
}

void open_site_link(const char* url) {
    char host[200];
    // The link is given one host in its list, the service's own.
    modsite_site_host(host, sizeof host);
    const char* hosts[] = {host};
    plat_open_link(url, hosts, 1);
}

// Leaves both detail views and disarms removal, so a later opened mod starts unarmed.
void close_details() {
    g_page.opened = -1;
    g_page.opened_site = 0;
    g_page.remove_armed = false;
}

void restart_and_close() {
    // Asks for a REBOOT_BOOT restart, then closes the menu.
    reboot_request(REBOOT_BOOT);
    menu_close();
}

// The installed mod with this site id: 1 on, 0 off, -1 none.
int32_t installed_state(int32_t site_id) {
    int32_t state = -1;
    for (int32_t i = 0; i < g_page.mod_count; i++)
        if (g_page.mods[i].info.site_id == site_id && site_id > 0) state = state == 1 || g_page.mods[i].on ? 1 : 0;
    return state;
}

void install_progress_row() {
    int32_t id = 0;
    float progress = -1;
    char text[200];
    int32_t s = modsite_install_status(&id, &progress, text, sizeof text);
    // No row while there is no status text, or while it only reads "Starting".
    if (!text[0] || strcmp(text, "Starting") == 0) return;
    char value[16] = "";
    // Only a running install shows a percentage: progress 0.42 gives "42%".
    if (s == 1 && progress >= 0) snprintf(value, sizeof value, "%.0f%%", (double)progress * 100);
    ImGui::PushID("##install");
    // Selecting the row cancels only while the install runs (status 1); otherwise the row is text
    // only.
    if (menu_row_action(text, value, s == 1 ? "Downloading and unpacking happen on this device. Select to cancel." : "",
                        false) &&
        s == 1)
        modsite_cancel();
    ImGui::PopID();
}

// ---- the service: list ----

void request_list() { modsite_list_request(g_page.site_search); }

void site_list() {
    ModsPage& p = g_page;
    if (!p.list_requested) {
        p.list_requested = true;
        modsite_list_request(nullptr);
    }
    section("GameBanana");
    if (menu_row_text("Search GameBanana", p.site_search, sizeof p.site_search, "name",
                      "Searches GameBanana's mods for this game."))
        request_list();
    // At most 32 categories come, which fills slots 1 to 32 of category_names.
    int32_t categories = modsite_categories_copy(p.categories, 32);
    const char* names[33];
    snprintf(p.category_names[0], sizeof p.category_names[0], "All Categories");
    names[0] = p.category_names[0];
    for (int32_t i = 0; i < categories; i++) {
        snprintf(p.category_names[i + 1], sizeof p.category_names[0], "%s (%d)", p.categories[i].name,
                 p.categories[i].item_count);
        names[i + 1] = p.category_names[i + 1];
    }
    // Keeps the chosen category within 0..categories when the service's category list shrinks.
    if (p.category > categories) p.category = 0;
    const char* query = "Applies to browsing; a search lists what matches best first.";
    bool sort = menu_row_choice("Sort by", &p.sort, kSortNames, 5, 0, query, true);
    menu_row_value_as_given_next();
    bool category = menu_row_choice("Category", &p.category, names, categories + 1, 0, query, true);
    // Category 0 sends row id 0; category k sends the row id of categories[k - 1].
    if (sort || category) {
        modsite_query_set(p.sort, p.category > 0 ? p.categories[p.category - 1].row_id : 0);
        request_list();
    }
    if (p.site_search[0] && menu_row_button("Clear search", "Clears the search and goes back to browsing the list.")) {
        p.site_search[0] = 0;
        request_list();
    }
    install_progress_row();

    char status[200];
    // Status 1 is loading, 2 an error (offering "Try again").
    int32_t s = modsite_status(status, sizeof status);
    if (s == 1) {
        static const char* const kDots[4] = {"", ".", "..", "..."};
        // The dots change every 0.4 s: at 1.3 s the index is 3, giving "...".
        menu_row_action(status[0] ? status : "Loading from GameBanana...", kDots[(int)(ImGui::GetTime() / 0.4) % 4],
                        "Mods are listed from GameBanana's public site. This can take a few seconds.", false);
        // Nothing below the loading row is drawn until the list arrives.
        return;
    }
    int32_t n = modsite_list_copy(p.rows, kSiteRows);
    if (s == 2 || n == 0) {
        menu_row_action(status[0] ? status : "Nothing found", "", kListAbout, false);
        if (s == 2 && menu_row_button("Try again", "")) request_list();
    }
    if (n == 0) return;
    char title[96];
    // For example "Most liked (50)" while browsing, or "Results (12)" for a search.
    snprintf(title, sizeof title, "%s (%d)", p.site_search[0] ? "Results" : kSortNames[p.sort], n);
    section(title);
    for (int32_t i = 0; i < n; i++) {
        const ModSiteMod& m = p.rows[i];
        char label[240];
        snprintf(label, sizeof label, "%s  -  %s", m.name, m.submitter);
        int32_t state = installed_state(m.id);
        // The pointer is taken before p.text is filled below; the row reads it after the fill.
        const char* description = p.text;
        // A row that cannot be seen gets no description, sparing the text build for every row off
        // screen.
        if (!next_row_visible()) p.text[0] = 0;
        else if (m.has_details) mods_details_text(m, p.text, sizeof p.text);
        else site_names_text(m, p.text, sizeof p.text);
        ImGui::PushID(m.id);
        bool open = menu_row_action(label, state == 1 ? "On" : state == 0 ? "Installed" : "", description, false);
        // Details are asked for only while the row is lit and until the row has them.
        if (row_lit()) {
            if (!m.has_details) modsite_details_request(m.id);
            attach_screenshot(m.id, 0);
        }
        ImGui::PopID();
        if (open) {
            // Opening a mod starts at its first file.
            p.opened_site = m.id;
            p.file = 0;
        }
    }
}

// ---- the service: one mod ----

void site_detail() {
    ModsPage& p = g_page;
    ModSiteMod& d = p.details;
    bool have = modsite_details_get(p.opened_site, &d);
    if (!have) {
        // While the details are missing they are asked for on every frame, under a "Loading..."
        // title.
        modsite_details_request(p.opened_site);
        section("Loading...");
    } else {
        section_name(d.name);
    }
    if (menu_row_action("< Back to GameBanana", "", "Back to the list (B).", false)) {
        close_details();
        return;
    }
    if (!have) return;
    // A different mod starts at its first screenshot.
    if (p.shot_mod != d.id) {
        p.shot_mod = d.id;
        p.shot = 0;
    }
    mods_details_text(d, p.text, sizeof p.text);
    const char* about = p.text;
    // Capped at 6 to match kShotNames.
    int32_t images = d.image_count < 6 ? d.image_count : 6;
    if (p.shot >= images) p.shot = 0;
    if (images > 1) {
        menu_row_choice("Screenshot", &p.shot, kShotNames, images, 0, about, true);
        attach_screenshot(d.id, p.shot);
    }
    // Attaches the chosen screenshot to the row just drawn, so the picture also shows while By,
    // Downloads or Likes is lit.
    auto shot = [&] {
        if (images > 0) attach_screenshot(d.id, p.shot);
    };
    menu_row_action("By", d.submitter, about, false);
    shot();
    if (d.category[0]) menu_row_action("Category", d.category, about, false);
    char number[32];
    snprintf(number, sizeof number, "%d", d.downloads);
    menu_row_action("Downloads", number, about, false);
    shot();
    snprintf(number, sizeof number, "%d", d.likes);
    menu_row_action("Likes", number, about, false);
    shot();
    if (d.video[0] && menu_row_button("Watch the video", d.video))
        plat_open_link(d.video, kVideoHosts, sizeof kVideoHosts / sizeof kVideoHosts[0]);
    if (d.license[0]) menu_row_action("Licence", d.license, kSiteLicence, false);

    section("Install");
    // Capped at 8 to match file_names.
    int32_t files = d.file_count < 8 ? d.file_count : 8;
    if (p.file >= files) p.file = 0;
    char size[32];
    if (files > 1) {
        const char* names[8];
        for (int32_t i = 0; i < files; i++) {
            size_text(d.file_sizes[i], size, sizeof size);
            // Labels read "name (12 MB)".
            snprintf(p.file_names[i], sizeof p.file_names[i], "%s (%s)", d.file_names[i], size);
            names[i] = p.file_names[i];
        }
        // The chosen file's own description when it has one, otherwise the general one.
        const char* about_file = d.file_descriptions[p.file][0]
                                     ? d.file_descriptions[p.file]
                                     : "The mod has several downloads (versions or parts): which one to install.";
        menu_row_value_as_given_next();
        menu_row_choice("File", &p.file, names, files, 0, about_file, true);
    } else if (files == 1) {
        size_text(d.file_sizes[0], size, sizeof size);
        menu_row_action("File", size, d.file_names[0], false);
    }
    bool running = modsite_install_status(nullptr, nullptr, nullptr, 0) == 1;
    // The install button is disabled while an install runs or when the mod has no file.
    if (running || files == 0) menu_row_disable_next();
    if (menu_row_button(installed_state(d.id) >= 0 ? "Install again" : "Install and turn on",
                        "Downloads the mod from GameBanana onto this device, unpacks it and turns it on (another mod "
                        "that replaces the same files goes off). It loads at the next start."))
        modsite_install_start(d.id, p.file, true);
    install_progress_row();
    char url[300];
    modsite_page_url(d.id, url, sizeof url);
    if (menu_row_button("Open on GameBanana", url)) open_site_link(url);
}

// ---- installed mods ----

const char* category_of(const UserMod& m) { return m.info.category[0] ? m.info.category : "Other"; }

bool matches(const UserMod& m, const char* text) {
    // An empty search matches every mod; otherwise a case-insensitive substring of the name, the
    // author or the category (with "Other" for none).
    return !text[0] || strcasestr(m.info.name, text) || strcasestr(m.info.author, text) ||
           strcasestr(category_of(m), text);
}

// "By <author>. <category>. Licence: <licence>. <url>", each part when set,
// on one line.
void info_line(const ModInfo& i, char* out, size_t size) {
    // Each part comes with its own separators only when set. Author "X", no category, licence
    // "MIT" and no url give "By X. Licence: MIT. ".
    bool a = i.author[0], c = i.category[0], l = i.license[0];
    char author[sizeof i.author], category[sizeof i.category], license[sizeof i.license], url[sizeof i.url];
    ui_text_one_line(author, sizeof author, i.author);
    ui_text_one_line(category, sizeof category, i.category);
    ui_text_one_line(license, sizeof license, i.license);
    ui_text_one_line(url, sizeof url, i.url);
    snprintf(out, size, "%s%s%s%s%s%s%s%s%s", a ? "By " : "", author, a ? ". " : "", category, c ? ". " : "",
             l ? "Licence: " : "", license, l ? ". " : "", url);
}

// The description from the mod's own mod.info.
void local_text(int32_t index, bool conflicts_named, char* out, size_t size) {
    const UserMod& m = g_page.mods[index];
    char info[700], names[600] = "", names_shown[600];
    info_line(m.info, info, sizeof info);
    // Conflicting names are looked up only for a mod that is off, and only when asked for.
    if (conflicts_named && !m.on) usermods_conflicts(index, names, sizeof names);
    ui_text_one_line(names_shown, sizeof names_shown, names);
    snprintf(out, size, "%s%s%s%s%s%s", m.info.description, m.info.description[0] ? "\n\n" : "", info,
             names[0] ? "\n\nShares files with: " : "", names_shown,
             m.has_exefs ? "\n\nIts code patches aren't loaded." : "");
}

// The installed mod's detail view's description: the service's cached
// details when it has a site id and the service is there, else its own.
const char* installed_text(int32_t index) {
    // Fills p.text (and p.details), so the returned pointer holds only until the next use of
    // p.text.
    ModsPage& p = g_page;
    const UserMod& m = p.mods[index];
    ModSiteMod& d = p.details;
    if (m.info.site_id > 0 && modsite_available() && modsite_details_get(m.info.site_id, &d)) {
        mods_details_text(d, p.text, sizeof p.text);
        return p.text;
    }
    local_text(index, false, p.text, sizeof p.text);
    return p.text;
}

// Details and the first screenshot of the lit row's mod when it is on the
// service. The details are asked for at most every kAskEvery seconds until
// they come; their text is made once and shown from the next frame.
void installed_row_extras(const UserMod& m) {
    ModsPage& p = g_page;
    int32_t id = m.info.site_id;
    // Nothing is asked for a mod that is not on the service, when the service is absent, or when
    // the row is not lit.
    if (id <= 0 || !modsite_available() || !row_lit()) return;
    if (p.lit_site_id != id) {
        p.lit_site_id = id;
        p.lit_has_text = false;
        p.lit_asked = -1;
    }
    if (!p.lit_has_text && ask_due(p.lit_asked)) {
        p.lit_asked = ImGui::GetTime();
        // Once the details are there, their text is made once; before that, the service is asked
        // again.
        if (modsite_details_get(id, &p.details)) {
            mods_details_text(p.details, p.lit_text, sizeof p.lit_text);
            p.lit_has_text = true;
        } else {
            modsite_details_request(id);
        }
    }
    attach_screenshot(id, 0);
}

// An installed row's description: the service's details when they came for
// it as the lit row, else its own from mod.info (made with the list's rows).
const char* list_row_text(int32_t index) {
    ModsPage& p = g_page;
    const UserMod& m = p.mods[index];
    // The lit text is used only for the mod it was made for.
    if (p.lit_has_text && m.info.site_id == p.lit_site_id && modsite_available()) return p.lit_text;
    return p.list_rows[index].text ? p.list_rows[index].text : "";
}

// The list's rows, made again when the copy or the font changed.
void make_list_rows() {
    ModsPage& p = g_page;
    // Rebuilt when mods_page_draw cleared rows_made after a new copy, or when the font or its size
    // changed, since the kept widths depend on both.
    if (p.rows_made && p.rows_font == ImGui::GetFont() && p.rows_font_size == ImGui::GetFontSize()) return;
    p.rows_made = true;
    p.rows_font = ImGui::GetFont();
    p.rows_font_size = ImGui::GetFontSize();
    for (int32_t i = 0; i < p.mod_count; i++) {
        const UserMod& m = p.mods[i];
        ModsPage::ListRow& row = p.list_rows[i];
        snprintf(row.label, sizeof row.label, "%s%s%s", m.info.name, m.info.author[0] ? "  -  " : "", m.info.author);
        row.value = "On";
        // An off mod that shares files with others is labelled "Off (conflict)".
        if (!m.on) row.value = usermods_conflicts(i, nullptr, 0) > 0 ? "Off (conflict)" : "Off";
        row.kept = MenuRowKept{};
        menu_row_measure(row.label, row.value, &row.kept.label_width, &row.kept.value_width);
        // Frees the previous text; the first time it is null, from zero initialisation.
        free(row.text);
        local_text(i, true, p.text, sizeof p.text);
        // When strdup fails the text stays null, and list_row_text then gives an empty
        // description.
        row.text = strdup(p.text);
    }
}

void installed_list() {
    ModsPage& p = g_page;
    make_list_rows();
    char crashed[600];
    // Names of the mods turned off after the game stopped with an error; the section shows only
    // when there are some.
    utf8_copy(crashed, sizeof crashed, usermods_crash_disabled());
    if (crashed[0]) {
        section("Turned off after an error");
        char d[900];
        snprintf(d, sizeof d,
                 "The game stopped with an error while these mods were on, so they're off now: %s. If the error "
                 "wasn't theirs, turn them back on below.",
                 crashed);
        // The ID keeps this row apart from a row with the same label elsewhere.
        ImGui::PushID("##crashed");
        menu_row_action(crashed, "", d, false);
        ImGui::PopID();
    }
    if (usermods_changed()) {
        section("Not applied yet");
        if (menu_row_button("Restart the game to apply",
                            "The changed mods load when the game starts again. The game restarts right away, without "
                            "closing the app: progress since your last save is lost."))
            restart_and_close();
    }
    if (p.mod_count == 0) {
        section("Installed mods");
        menu_row_action("None yet", "", "", false);
        return;
    }
    int32_t shown = 0;
    // Counted first for the title, such as "Installed mods (3 of 10)".
    for (int32_t i = 0; i < p.mod_count; i++) shown += matches(p.mods[i], p.search) ? 1 : 0;
    char title[64];
    if (p.search[0]) snprintf(title, sizeof title, "Installed mods (%d of %d)", shown, p.mod_count);
    else snprintf(title, sizeof title, "Installed mods (%d)", p.mod_count);
    section(title);
    menu_row_text("Search installed", p.search, sizeof p.search, "name, author, category",
                  "Shows only the mods that match.");
    if (p.search[0] && menu_row_button("Clear search", "Shows every installed mod again.")) p.search[0] = 0;

    // The groups: distinct categories in table order; a mod whose category
    // finds no room goes under "Other".
    const char* groups[kGroups + 1];
    int32_t group_count = 0;
    int32_t group_of[kShownMods];
    for (int32_t i = 0; i < p.mod_count; i++) {
        const char* c = category_of(p.mods[i]);
        int32_t g = 0;
        while (g < group_count && strcmp(groups[g], c) != 0) g++;
        // When the table is full, the mod goes to an existing "Other"; if none exists, "Other"
        // takes the extra 33rd slot of groups.
        if (g == group_count && group_count == kGroups) {
            c = "Other";
            for (g = 0; g < group_count && strcmp(groups[g], c) != 0;) g++;
        }
        if (g == group_count) groups[group_count++] = c;
        group_of[i] = g;
    }
    // Groups are drawn in table order; each is titled by its first matching mod, so a group with
    // no match never shows.
    for (int32_t g = 0; g < group_count; g++) {
        bool titled = false;
        for (int32_t i = 0; i < p.mod_count; i++) {
            const UserMod& m = p.mods[i];
            if (group_of[i] != g || !matches(m, p.search)) continue;
            if (!titled) {
                titled = true;
                section_name(groups[g]);
            }
            ModsPage::ListRow& row = p.list_rows[i];
            // A row that need not be drawn is skipped with its kept widths, so the layout holds
            // without drawing it.
            if (!menu_row_needed()) {
                menu_row_skip(row.label, row.value, row.kept.label_width, row.kept.value_width);
                continue;
            }
            ImGui::PushID(i);
            menu_row_kept_next(&row.kept);
            bool open = menu_row_action(row.label, row.value, list_row_text(i), false);
            // Must follow its row: the extras attach to the last item.
            installed_row_extras(m);
            ImGui::PopID();
            if (open) {
                // Opening a mod clears the last toggle's message and disarms removal.
                p.opened = i;
                p.on_off_message[0] = 0;
                p.remove_armed = false;
            }
        }
    }
}

void installed_detail() {
    ModsPage& p = g_page;
    int32_t index = p.opened;
    // A mod removed or lost from the table while open closes the view.
    if (index >= p.mod_count) {
        close_details();
        return;
    }
    const UserMod& m = p.mods[index];
    section_name(m.info.name);
    if (menu_row_action("< Back to installed mods", "", "Back to the list (B).", false)) {
        close_details();
        return;
    }
    const char* about = installed_text(index);
    bool details = m.info.site_id > 0 && modsite_available() && modsite_details_get(m.info.site_id, &p.details);
    // Details are asked for on every frame until they come; until then the Downloads and Likes
    // rows are left out.
    if (m.info.site_id > 0 && modsite_available() && !details) modsite_details_request(m.info.site_id);

    char names[600] = "", others[600], on_text[900];
    if (!m.on) usermods_conflicts(index, names, sizeof names);
    ui_text_one_line(others, sizeof others, names);
    snprintf(on_text, sizeof on_text, "%s%s%s%s",
             m.has_romfs ? "Loads this mod's game files when the game starts again."
                         : "This mod has no game files to load.",
             others[0] ? "\n\nIt replaces some of the same files as: " : "", others,
             others[0] ? ". Turning it on turns those off." : "");
    // A mod with no game files cannot be turned on or off.
    if (!m.has_romfs) menu_row_disable_next();
    if (menu_row_action("On", m.on ? "On" : "Off", on_text, true)) {
        char names[272];
        // Toggles the mod; names receives any mods turned off because they share files.
        usermods_set_on(index, m.on ? 0 : 1, names, sizeof names);
        if (names[0]) snprintf(p.on_off_message, sizeof p.on_off_message, "Turned off (same files): %s.", names);
        else p.on_off_message[0] = 0;
    }
    if (p.on_off_message[0]) {
        ImGui::PushID("##onoff");
        menu_row_action(p.on_off_message, "", "", false);
        ImGui::PopID();
    }
    menu_row_action("By", m.info.author[0] ? m.info.author : "unknown", about, false);
    if (m.info.category[0]) menu_row_action("Category", m.info.category, about, false);
    if (details) {
        char number[32];
        snprintf(number, sizeof number, "%d", p.details.downloads);
        menu_row_action("Downloads", number, about, false);
        attach_screenshot(m.info.site_id, 0);
        snprintf(number, sizeof number, "%d", p.details.likes);
        menu_row_action("Likes", number, about, false);
        attach_screenshot(m.info.site_id, 0);
    }
    if (m.info.license[0]) menu_row_action("Licence", m.info.license, kInstalledLicence, false);
    char size[32], files[64];
    size_text(m.romfs_bytes, size, sizeof size);
    snprintf(files, sizeof files, "%d (%s)", m.romfs_files, size);
    menu_row_action("Game files", files, "What it replaces or adds in the game's RomFS.", false);
    if (m.has_exefs)
        menu_row_action("Code patches", "not loaded yet",
                        "Patches to the game's code (exefs / .ips) aren't supported yet.", false);

    section("Order");
    const char* order = "Mods later in the list win where two replace the same file.";
    bool earlier = menu_row_button("Load earlier", order);
    bool later = menu_row_button("Load later", order);
    int32_t delta = earlier ? -1 : later ? 1 : 0;
    // Moves by one place only within the list; index 0 "Load earlier" gives -1 and nothing moves.
    // The view follows the mod to its new index.
    if (delta && index + delta >= 0 && index + delta < p.mod_count) {
        usermods_move(index, delta);
        p.opened = index + delta;
    }

    section("More");
    if (m.info.url[0] && menu_row_button("Open its page", m.info.url)) open_site_link(m.info.url);
    if (!p.remove_armed) {
        if (menu_row_button("Remove", "Deletes the mod from this device.")) p.remove_armed = true;
    } else if (menu_row_button("Yes, remove it", "Deletes the mod's files from this device.")) {
        // The removed mod's index is no longer valid, so the view is closed at once.
        usermods_remove(index);
        close_details();
    }
}

// ---- the test installs ----

void* test_installs(void*) {
    // The list reads "id:file,id:file"; each install runs to its end, polled every 0.2 s, before
    // the next starts.
    const char* list = env_get("RAVOVE_GB_INSTALL");
    bool on = env_get("RAVOVE_GB_INSTALL_OFF") == nullptr;
    for (const char* item = list; item && *item;) {
        int id = 0, file = 0;
        // An item that does not parse, or has an id of 0 or below, is skipped: in "12:0,x,34:1"
        // only 12:0 and 34:1 install.
        if (sscanf(item, "%d:%d", &id, &file) == 2 && id > 0) {
            modsite_install_start(id, file, on);
            char text[200];
            while (modsite_install_status(nullptr, nullptr, text, sizeof text) == 1) usleep(200000);
            fprintf(stderr, "[gamebanana] test install %d:%d: %s\n", id, file, text);
        }
        // Moves past the next comma; none ends the loop.
        item = strchr(item, ',');
        if (item) item++;
    }
    fprintf(stderr, "[gamebanana] test installs done\n");
    return nullptr;
}

int32_t env_int(const char* name, int32_t fallback) {
    const char* v = env_get(name);
    // Unset or empty gives the fallback; other text goes through atoi, so text that is not a
    // number gives 0.
    return v && *v ? atoi(v) : fallback;
}

}  // namespace

void mods_details_text(const ModSiteMod& m, char* out, size_t size) {
    // Zero size leaves out untouched; otherwise out is at least an empty string.
    if (size == 0) return;
    out[0] = 0;
    size_t len = 0;
    // The site's names on their lines; its description keeps its own.
    char name[sizeof m.name], submitter[sizeof m.submitter], line[sizeof m.tags];
    ui_text_one_line(name, sizeof name, m.name);
    ui_text_one_line(submitter, sizeof submitter, m.submitter);
    // The names, likes and downloads come first; later parts are added only while each fits whole.
    append_part(out, size, &len, "%s\n\nSubmitter: %s\n\nLikes: %d     Downloads: %d\n", name, submitter, m.likes,
                m.downloads);
    ui_text_one_line(line, sizeof line, m.tags);
    if (m.tags[0]) append_part(out, size, &len, "\n%s\n", line);
    if (m.image_count > 0) append_part(out, size, &len, "\nScreenshots: %d\n", m.image_count);
    ui_text_one_line(line, sizeof line, m.category);
    if (m.category[0]) append_part(out, size, &len, "\nCategory: %s\n", line);
    // The licence and the description (below) keep their own line breaks.
    if (m.license[0]) append_part(out, size, &len, "Licence: %s\n", m.license);
    if (m.text[0]) append_part(out, size, &len, "\n%s", m.text);
}

void mods_page_init() {
    ModsPage& p = g_page;
    if (p.inited) return;
    p.inited = true;
    // Only the value 1 opens the service's view; any other opens the installed one.
    p.view = env_int("QUINTREL_MODS_PAGE", 0) == 1 ? 1 : 0;
    p.opened = env_int("QUINTREL_MODS_MOD", -1);
    p.opened_site = env_int("QUINTREL_MODS_GB", 0);
    // Values below -1 (or below 0 for the site) mean none.
    if (p.opened < -1) p.opened = -1;
    if (p.opened_site < 0) p.opened_site = 0;
    if (env_get("RAVOVE_GB_INSTALL")) {
        // The test installs run on a detached thread, so the menu keeps drawing while they run.
        plat_thread_detached(test_installs, nullptr);
    }
}

void mods_page_draw() {
    ModsPage& p = g_page;
    mods_page_init();
    int32_t s = modsite_install_status(nullptr, nullptr, nullptr, 0);
    bool changed = usermods_changed();
    // The restart question comes when an install was running last frame, is now idle, and left
    // mods changed.
    if (p.install_before == 1 && s == 0 && changed) p.restart_question = true;
    p.install_before = s;
    // The version is read before the copy: a change during it makes the
    // next frame copy again.
    uint64_t version = usermods_version();
    if (!p.have_mods || version != p.mods_version) {
        p.mod_count = 0;
        // Copies until usermods_get fails or 128 are taken; each index goes to the next free slot.
        for (int32_t i = 0; i < kShownMods && usermods_get(i, &p.mods[p.mod_count]); i++) p.mod_count++;
        p.have_mods = true;
        p.mods_version = version;
        // A new copy invalidates the rows and the lit text, which both index or describe the old
        // one.
        p.rows_made = false;
        p.lit_site_id = 0;
        p.lit_has_text = false;
    }

    // Back leaves a detail view, not the menu.
    bool back = ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT) || ui_compat_pressed(MENU_KEY_ESCAPE);
    // Back closes only an open detail view, and not while a popup or text entry takes the key; the
    // menu is then told the page used Back.
    if (back && (p.opened >= 0 || p.opened_site) && !ui_compat_popup_open() && !ui_compat_text_entry_active()) {
        close_details();
        menu_page_used_back_set();
    }

    // Nothing left to apply leaves nothing to ask about.
    if (!changed) p.restart_question = false;
    if (p.restart_question) {
        section("Restart the game now?");
        if (menu_row_button("Restart the game now",
                            "The mod you installed loads when the game starts again. The game restarts right away, "
                            "without closing the app: progress since your last save is lost.")) {
            p.restart_question = false;
            restart_and_close();
        }
        if (menu_row_button("Later", "Keeps playing. The mod loads at the next start (Quit > Restart the Game does it "
                                     "too)."))
            p.restart_question = false;
    }

    section("Mods");
    if (modsite_available()) {
        char installed[40];
        snprintf(installed, sizeof installed, "Installed (%d)", p.mod_count);
        const char* views[2] = {installed, "GameBanana"};
        // Switching views closes any open detail.
        if (menu_row_choice("Show", &p.view, views, 2, 0, "", true)) close_details();
    } else {
        // Without the service only the installed view exists.
        p.view = 0;
    }
    if (p.view == 1) {
        if (p.opened_site) site_detail();
        else site_list();
    } else if (p.opened >= 0) {
        installed_detail();
    } else {
        installed_list();
    }
}

void mods_page_tab() {
    // The page draws as one row list at the font's scale, with no reset button, then ends the
    // page.
    menu_rows_begin_list("##mods", page_scale());
    mods_page_draw();
    menu_page_no_reset();
    menu_page_end();
}
