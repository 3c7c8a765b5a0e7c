/*
 * The Find tab: a page of filter rows and a results card that asks the online search to pick one
 * course matching the filters, then shows its picture and details and can take it to the game.
 * g_search keeps across frames the filter choices, the picture made for the last shown course, and
 * what the last take answered. The filter rows write the choices; search_filter_build turns them
 * into the filter passed to search_pick when a find button is pressed. menu_search_tab places the
 * two side by side when the width allows, else stacks them.
 */
#include "menu/ui/menu_search_page.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "automation/search_take.h"
#include "config/utf8_cut.h"
#include "menu/menu.h"
#include "menu/notice.h"
#include "menu/play_stats.h"
#include "menu/ui/menu_boards_card.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/ui_compat.h"
#include "menu/ui/ui_vk.h"
#include "online/search_pick.h"
#include "online/search_thumbnails.h"

namespace {

// Index 0 is "Any", so a course's theme number n is shown as entry n + 1, and the filter subtracts
// 1 again.
const char* const kThemes[11] = {"Any",        "Overworld",   "Underground", "Castle", "Airship", "Underwater",
                                 "Ghost House", "Snow",       "Desert",      "Sky",    "Forest"};
// Index 0 is "Any"; entries 1 to 15 are used both as the filter's tag number and as a course's tag
// number, unchanged.
const char* const kTags[16] = {"Any",          "Standard",        "Puzzle-Solving", "Speedrun",
                               "Autoscroll",   "Auto-Mario",      "Short and Sweet", "Multiplayer Versus",
                               "Themed",       "Music",           "Art",            "Technical",
                               "Shooter",      "Boss Battle",     "Single Player",  "Link"};
const char* const kConditions[3] = {"Any", "None", "Has one"};
// Label i matches value i of kTriesValues below; "Any" maps to 0.
const char* const kTries[6] = {"Any", "50", "100", "200", "500", "1000"};
const uint32_t kTriesValues[6] = {0, 50, 100, 200, 500, 1000};
const char* const kTimes[5] = {"Any", "30 seconds", "60 seconds", "2 minutes", "4 minutes"};
// Milliseconds, matching the clear check time; for example "2 minutes" is 120000.
const uint32_t kTimesValues[5] = {0, 30000, 60000, 120000, 240000};
// Indexed directly by a course's style number, so only 0 to 4 may be used.
const char* const kStyleShort[5] = {"SMB1", "SMB3", "SMW", "NSMBU", "3DW"};

struct SearchPageState {
    SearchChoices choices = {1, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    char sent_id[12] = "";     // the course last taken to the game
    char take_text[128] = "";  // what taking it answered
    ImTextureID picture = nullptr;
    // Compared with the shown course's id to know whether picture still belongs to it.
    char picture_id[12] = "";  // the course the picture belongs to
};
SearchPageState g_search;

// Keeps i within 0 to count - 1: with count 6, 7 becomes 5 and -3 becomes 0.
int32_t clamp_index(int32_t i, int32_t count) { return i < 0 ? 0 : i >= count ? count - 1 : i; }

// A row whose value came from the server: cut (whole characters) to fit.
void remote_row(StatsCard* c, const char* label, const char* value) {
    char shown[128];
    ui_text_one_line(shown, sizeof shown, value);
    // Room left beside the label, 2.1 font sizes kept for the card's margins.
    menu_text_ellipsize(shown, sizeof shown, c->w - 2.1f * c->f - ImGui::CalcTextSize(label).x);
    stats_card_row(c, label, shown);
}

// The course's picture box: the thumbnail, a dark box with "No picture",
// or a spinner while it loads; the creation date on a band at its bottom.
void picture_box(StatsCard* c, const SearchPickResult& r) {
    SearchPageState& s = g_search;
    // The box takes 0.7 of the card's inner width at 16:9; with w = 500 and f = 20, bw = 330.4 and
    // bh is about 185.9.
    float f = c->f, bw = 0.7f * (c->w - 1.4f * f), bh = bw * 9 / 16;
    ImVec2 a(c->left + (c->w - bw) / 2, c->y), b(a.x + bw, a.y + bh);
    int w = 0, h = 0;
    const uint8_t* pixels = search_thumbnail(r.id, &w, &h);
    // A picture is made only when pixels arrive for a course other than the one the current
    // picture was made for, so it is built once per course, not each frame.
    if (pixels && w > 0 && h > 0 && strcmp(s.picture_id, r.id) != 0) {
        // A new picture each time: the old one may still be read by a frame
        // in flight, and is destroyed once its last submission is done.
        ui_vk_free_picture(s.picture);
        s.picture = ui_vk_create_picture(pixels, (uint32_t)w, (uint32_t)h);
        utf8_copy(s.picture_id, sizeof s.picture_id, r.id);
    }
    const char* state = "";
    // Drawn only if the picture was made for this course; otherwise the dark box stands in.
    if (pixels && s.picture && strcmp(s.picture_id, r.id) == 0) {
        c->draw->AddImageRounded(s.picture, a, b, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 0.2f * f);
        state = "shown";
    } else {
        c->draw->AddRectFilled(a, b, IM_COL32(0, 0, 0, 70), 0.2f * f);
        // A width of -1 from the thumbnail means it failed; pixels without a picture mean the
        // picture could not be made. Anything else is still loading.
        if (w == -1 || pixels) {
            // Failed, or the device could not take the picture.
            ImVec2 t = ImGui::CalcTextSize("No picture");
            c->draw->AddText(ImVec2((a.x + b.x - t.x) / 2, (a.y + b.y - t.y) / 2), theme_text_color(), "No picture");
            state = "No picture";
        } else {
            ui_spinner(c->draw, (a.x + b.x) / 2, (a.y + b.y) / 2, 0.6f * f, theme_text_color(),
                       (float)notice_now_seconds() * 5);
        }
    }
    c->draw->AddRect(a, b, theme_accent_color(80), 0.2f * f, 0, 1.5f);
    // Created is in seconds; 0 or less shows no date band.
    if (r.created > 0) {
        time_t t = (time_t)r.created;
        struct tm local;
        char date[16] = "", hour[8] = "";
        // If the local time cannot be had, the date and hour stay empty and the band is still
        // drawn.
        if (localtime_r(&t, &local)) {
            strftime(date, sizeof date, "%m/%d/%Y", &local);
            strftime(hour, sizeof hour, "%H:%M", &local);
        }
        c->draw->AddRectFilled(ImVec2(a.x, b.y - 1.4f * f), b, IM_COL32(0, 0, 0, 150), 0.2f * f,
                               ImDrawFlags_RoundCornersBottom);
        // Centres the text in the band: the band's middle is 0.7 font sizes above the bottom, less
        // half the text height.
        float ty = b.y - 0.7f * f - f / 2;
        c->draw->AddText(ImVec2(a.x + 0.5f * f, ty), IM_COL32(255, 255, 255, 235), date);
        c->draw->AddText(ImVec2(b.x - 0.5f * f - ImGui::CalcTextSize(hour).x, ty), IM_COL32(255, 255, 255, 235), hour);
        menu_rows_dump("##stats", "Created", date, false, true, false, ImVec2(a.x, b.y - 1.4f * f), b);
    }
    menu_rows_dump("##stats", "Picture", state, false, true, false, a, b);
    c->y += bh + 0.3f * f;
}

// Counts the rows course_rows draws: five always, plus Name and Maker when present; the card's
// height depends on it matching.
int detail_rows(const SearchPickResult& r) { return 5 + (r.title[0] ? 1 : 0) + (r.maker[0] ? 1 : 0); }

void course_rows(StatsCard* c, const SearchPickResult& r) {
    stats_card_row(c, "Course ID", r.id);
    // Remote texts are drawn as they stand, never used as GUI ids.
    if (r.title[0]) remote_row(c, "Name", r.title);
    if (r.maker[0]) remote_row(c, "Maker", r.maker);
    char text[96];
    // The checks keep both indexes inside their tables; theme 9 reads kThemes[10].
    snprintf(text, sizeof text, "%s, %s", r.style <= 4 ? kStyleShort[r.style] : "?",
             r.theme <= 9 ? kThemes[r.theme + 1] : "?");
    stats_card_row(c, "Style", text);
    search_tags_text(r.tag1, r.tag2, text, sizeof text);
    stats_card_row(c, "Tags", text);
    snprintf(text, sizeof text, "%u clears, %u attempts", r.clears, r.tries);
    stats_card_row(c, "Record", text);
    search_clear_check_text(r.upload_time, text, sizeof text);
    stats_card_row(c, "Clear Check", text);
}

}  // namespace

// "Any" becomes -1 for style, theme and tag, and 0 for attempts and clear check. Style index 3
// becomes 2; tag 0 becomes -1 and tag 5 stays 5. Out-of-range choices are clamped first, so each
// table read stays in bounds.
void search_filter_build(const SearchChoices* in, SearchFilter* out) {
    *out = {};
    out->uncleared_only = in->uncleared ? 1 : 0;
    out->flags = in->unplayed ? 1 : 0;
    out->style = clamp_index(in->style, 6) - 1;
    out->theme = clamp_index(in->theme, 11) - 1;
    int32_t tag = clamp_index(in->tag, 16);
    out->tag = tag == 0 ? -1 : tag;
    // Kept as given: 0 any, 1 none, 2 has one.
    out->clear_condition = clamp_index(in->condition, 3);
    out->min_tries = kTriesValues[clamp_index(in->min_tries, 6)];
    out->max_tries = kTriesValues[clamp_index(in->max_tries, 6)];
    out->min_time = kTimesValues[clamp_index(in->min_time, 5)];
    out->max_time = kTimesValues[clamp_index(in->max_time, 5)];
}

// Under a minute shows seconds with hundredths: 45678 gives "45.67s". Otherwise minutes and
// seconds: 125000 gives "2m 05s".
void search_clear_check_text(uint32_t ms, char* out, size_t size) {
    if (ms < 60000)
        snprintf(out, size, "%u.%02us", ms / 1000, ms % 1000 / 10);
    else
        snprintf(out, size, "%um %02us", ms / 60000, ms / 1000 % 60);
}

// A tag outside 1 to 15 counts as absent; a second tag is shown only with a valid first one.
void search_tags_text(uint8_t tag1, uint8_t tag2, char* out, size_t size) {
    bool one = tag1 >= 1 && tag1 <= 15, two = tag2 >= 1 && tag2 <= 15;
    if (!one)
        snprintf(out, size, "none");
    else if (two)
        snprintf(out, size, "%s, %s", kTags[tag1], kTags[tag2]);
    else
        snprintf(out, size, "%s", kTags[tag1]);
}

// The page's rows scale with the font, 34 pixels being scale 1.
void search_page_filters() {
    SearchChoices& ch = g_search.choices;
    menu_rows_begin_aligned("##search", ImGui::GetFontSize() / 34.0f);
    menu_section("Courses");
    menu_row_toggle("Uncleared", &ch.uncleared, true, "Only courses nobody has cleared yet.");
    menu_row_toggle("Unplayed", &ch.unplayed, true,
                    "Only courses you never played, from the list of courses the server keeps for you. It needs "
                    "your maker code, which the game learns when it is online.");
    // Entry 0 stays "Any"; the game's style names follow it, one slot up.
    const char* styles[6] = {"Any"};
    for (int i = 0; i < kPlayStyles; i++) styles[i + 1] = game_style_name(i);
    menu_row_choice("Game Style", &ch.style, styles, 6, 0, "Any, or one of the five game styles.", false);
    menu_row_choice("Theme", &ch.theme, kThemes, 11, 0, "Any, or one level theme.", false);
    menu_row_choice("Tag", &ch.tag, kTags, 16, 0, "Any, or a course with this tag (either of its two).", false);
    menu_row_choice("Clear Condition", &ch.condition, kConditions, 3, 0,
                    "Any, courses with no clear condition, or courses that have one.", false);
    menu_row_choice("Min. Attempts", &ch.min_tries, kTries, 6, 0, "At least this many attempts by everyone together.",
                    false);
    menu_row_choice("Max. Attempts", &ch.max_tries, kTries, 6, 0, "At most this many attempts by everyone together.",
                    false);
    menu_row_choice("Min. Clear Check", &ch.min_time, kTimes, 5, 0,
                    "The clear check (the course's maker clearing it before upload) took at least this long.", false);
    menu_row_choice("Max. Clear Check", &ch.max_time, kTimes, 5, 0, "The clear check took at most this long.", false);
    // The filters have no reset row; it must be set before the page ends.
    menu_page_no_reset();
    menu_page_end();
}

// Draws a full-width card button at the card's current height and moves the card down past it. The
// GUI cursor is put back afterwards, so the card's own layout is not disturbed. The label is
// pushed as an id, so two buttons on one card stay distinct. True only when clicked while enabled.
bool search_page_button(StatsCard* c, const char* label, bool enabled) {
    float f = c->f;
    ImVec2 a(c->left + 0.3f * f, c->y), size(c->w - 0.6f * f, 1.7f * f);
    ImVec2 keep = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(a);
    ImGui::PushID(label);
    ImGui::BeginDisabled(!enabled);
    ui_compat_push_no_nav_cursor();
    bool clicked = ImGui::InvisibleButton("##b", ImVec2(size.x > 1 ? size.x : 1, size.y));
    ui_compat_pop_no_nav_cursor();
    ImGui::EndDisabled();
    bool focused = ImGui::IsItemFocused();
    // Lit under the pointer, or when focused while the navigation cursor shows.
    bool lit = ImGui::IsItemHovered() || (focused && ui_compat_nav_cursor_visible());
    ImGui::PopID();
    ImGui::SetCursorScreenPos(keep);
    ImVec2 b(a.x + size.x, a.y + size.y);
    if (lit) {
        c->draw->AddRectFilled(a, b, IM_COL32(255, 255, 255, 22));
        c->draw->AddRect(a, b, theme_accent_color(255), 0, 0, 2.0f);
    }
    c->draw->AddText(ImVec2(a.x + 0.4f * f, a.y + (size.y - f) / 2),
                     enabled ? IM_COL32(240, 236, 224, 255) : IM_COL32(110, 110, 102, 255), label);
    menu_rows_dump("##find", label, "", false, enabled, focused, a, b);
    // Each button takes 1.8 font sizes; search_page_results counts the same amount per button when
    // sizing the card.
    c->y += 1.8f * f;
    return clicked && enabled;
}

// Builds the Find card. Its height is worked out first from what this frame's state will show,
// because the card is begun with a fixed height. The rows are then drawn in that order.
void search_page_results() {
    SearchPageState& s = g_search;
    float f = ImGui::GetFontSize();
    StatsCard c;
    SearchStatus st;
    // Without a search status the card only asks for the configuration.
    if (!search_status(&st)) {
        card_ask_for_config("Find");
        return;
    }
    SearchPickResult r;
    char text[96];
    int state = search_pick_result(&r, text);
    bool shown = state == PICK_FOUND;
    // A course other than the one last taken clears the old answer, so it is never shown under the
    // wrong course.
    if (shown && strcmp(r.id, s.sent_id) != 0) {
        s.sent_id[0] = 0;
        s.take_text[0] = 0;
    }
    // The card's height from what it shows (its width is the available width).
    int rows = 1 + (state == PICK_RUNNING || state == PICK_NO_MATCH ? 1 : 0) + (shown ? detail_rows(r) : 0);
    float card_w = ImGui::GetContentRegionAvail().x, inner = card_w - 1.4f * f;
    // One button, or two when a course is shown ("Find Another" and "Take to the Game").
    float height = stats_card_height(f, rows) + 1.8f * f * (shown ? 2 : 1);
    if (state == PICK_FAILED) height += stats_card_note_height(card_w, text);
    if (shown) {
        height += 1.5f * f + 0.7f * inner * 9 / 16 + 0.3f * f;
        if (s.take_text[0]) height += stats_card_note_height(card_w, s.take_text);
    }
    stats_card_begin(&c, "Find", height);
    if (card_refresh_button(&c, st.list_loading || st.played_loading)) search_refresh();
    char list[32];
    // While loading, the value stays empty and a spinner is drawn in its place.
    if (st.list_loading)
        list[0] = 0;
    else if (st.message[0])
        snprintf(list, sizeof list, "not read");
    else
        snprintf(list, sizeof list, "%u courses", (unsigned)st.count);
    float list_y = c.y;
    stats_card_row(&c, "Course List", list);
    if (st.list_loading)
        ui_spinner(c.draw, c.left + c.w - 0.7f * f - 0.32f * f, list_y + 0.5f * f, 0.32f * f, theme_accent_color(255),
                   (float)notice_now_seconds() * 5);
    // Finding needs a read, non-empty list, no search already running, and, when Unplayed is on,
    // the list of played courses.
    bool can_find = !st.list_loading && st.count > 0 && state != PICK_RUNNING &&
                    (!s.choices.unplayed || st.played_ready);
    if (search_page_button(&c, shown ? "Find Another" : "Find a Course", can_find)) {
        SearchFilter filter;
        search_filter_build(&s.choices, &filter);
        search_pick(&filter);
    }
    if (state == PICK_NO_MATCH) stats_card_row(&c, "Result", "nothing matches");
    if (state == PICK_RUNNING) stats_card_row(&c, "Looking", "...");
    if (state == PICK_FAILED) stats_card_note(&c, text, "Result");
    if (shown) {
        picture_box(&c, r);
        course_rows(&c, r);
        if (search_page_button(&c, "Take to the Game", true)) {
            // The id is kept before taking, so the answer stays shown for this course in later
            // frames.
            utf8_copy(s.sent_id, sizeof s.sent_id, r.id);
            // The menu closes only when the take succeeds; otherwise the answer is shown in the
            // card.
            if (search_take_to_game(r.id, s.take_text, sizeof s.take_text))
                menu_close();
        }
        if (s.take_text[0]) stats_card_note(&c, s.take_text, "Answer");
    }
    stats_card_gap(&c);
}

void menu_search_tab() {
    float f = ImGui::GetFontSize();
    // Wider than 38 font sizes: filters on the left, results on the right.
    if (ImGui::GetContentRegionAvail().x > 38 * f) {
        if (ImGui::BeginTable("##search_cols", 2, ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_PadOuterX)) {
            ImGui::TableNextColumn();
            search_page_filters();
            ImGui::TableNextColumn();
            // Flattened navigation lets the gamepad move between the results and the filter rows
            // as one page.
            ImGui::BeginChild("##find", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
            ImGui::Dummy(ImVec2(0, 0.2f * f));
            search_page_results();
            ImGui::EndChild();
            ImGui::EndTable();
        }
        return;
    }
    // Narrow: the results come first, above the filters.
    search_page_results();
    search_page_filters();
}
