/*
 * Draws the Stats tab as two ImGui tables of cards, and provides the card widget that other pages
 * reuse. Each frame, stats_page_draw calls frame_texts, which copies the local play figures and
 * the server's figures into g_texts and reformats every text only when either set differs from the
 * last frame's. The cards then only read those texts. A card opens with stats_card_begin, which
 * reserves the card's area and draws its frame and title; each row then draws at StatsCard::y and
 * moves it down 1.5 f, and stats_card_gap adds the space after the card. Every row is also passed
 * to menu_rows_dump under the page "##stats".
 */
#include "menu/ui/menu_stats_page.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "menu/play_stats.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/ui_compat.h"
#include "online/tarvo_config.h"
#include "online/tarvo_played.h"

namespace {

constexpr const char* kPage = "##stats";

// A focus request is kept across frames. stats_page_focus_first sets wanted, the next
// stats_card_begin spends it and sets taken, and stats_page_focus_taken reads taken and clears it.
struct CardFocus {
    bool wanted, taken;
};
CardFocus g_card_focus;

// The dumped rectangle spans the card's width and is 1.5 f high from y, the same step each row
// moves StatsCard::y by.
void dump_row(const StatsCard* c, const char* label, const char* value, float y) {
    menu_rows_dump(kPage, label, value, false, true, c->focused, ImVec2(c->left, y),
                   ImVec2(c->left + c->w, y + 1.5f * c->f));
}

// A note on the card's first line under its title (beside the title it
// would run into it on a narrow card or in a wide font).
void title_note(StatsCard* c, const char* title, const char* note) {
    c->draw->AddText(ImVec2(c->left + 0.7f * c->f, c->y), ImGui::GetColorU32(ImGuiCol_Text), note);
    // The note is logged under the card's title, and the line below it is where the card's content
    // starts.
    dump_row(c, title, note, c->y);
    c->y += 1.5f * c->f;
}

// The course server's figures, copied once a frame.
struct ServerFigures {
    TarvoPlayedStats s;
    // Set in frame_texts only when the server is wanted and has a profile; until then the six
    // values show a status word instead of numbers.
    bool counts;  // the six counts are known
};

// The page's texts, formatted again only when the figures they show change.
struct StatsTexts {
    // False until the first format, so the first frame formats even if the copied figures happen
    // to match the zeroed struct.
    bool made;
    PlayStatsView view;
    ServerFigures server;
    char session[32], total[32], days[16], streak[48];
    char longest[32], average[32], sessions[16];
    char characters[kPlayCharacters][32];
    char server_values[6][16];
    char rate[32], tries[32], lives[32];
    char styles[kPlayStyles][16];
    double style_values[kPlayStyles];
    char days_note[96];
};
StatsTexts g_texts;

void format_texts(StatsTexts* t) {
    const PlayStatsView& v = t->view;
    format_duration(v.session, t->session, sizeof t->session);
    format_duration(v.total, t->total, sizeof t->total);
    snprintf(t->days, sizeof t->days, "%d", v.days);
    snprintf(t->streak, sizeof t->streak, "%d day%s  (best %d)", v.streak, v.streak == 1 ? "" : "s", v.best_streak);
    format_duration(v.longest, t->longest, sizeof t->longest);
    format_duration(v.average_session, t->average, sizeof t->average);
    snprintf(t->sessions, sizeof t->sessions, "%d", v.sessions);
    for (int i = 0; i < kPlayCharacters; i++) format_duration(v.characters[i], t->characters[i], sizeof t->characters[i]);
    // The largest and the summed day figures feed the note. If no day is above zero, the note
    // stays "Nothing recorded yet"; for example, days of 3600 and 1800 seconds give the note
    // "Best" for 3600 and "Total" for 5400.
    double most = 0, total = 0;
    for (double d : v.day_seconds) {
        most = fmax(most, d);
        total += d;
    }
    snprintf(t->days_note, sizeof t->days_note, "Nothing recorded yet");
    if (most > 0) {
        char best[32], all[32];
        format_duration(most, best, sizeof best);
        format_duration(total, all, sizeof all);
        snprintf(t->days_note, sizeof t->days_note, "Best %s  Total %s", best, all);
    }

    const TarvoPlayedStats& s = t->server.s;
    const uint32_t values[6] = {s.plays, s.clears, s.tries, s.deaths, s.world_records, s.first_clears};
    for (int i = 0; i < 6; i++) {
        // Without counts, each value reads "Loading..." while the server reports busy, and
        // "Unavailable" otherwise.
        if (t->server.counts)
            snprintf(t->server_values[i], sizeof t->server_values[i], "%u", values[i]);
        else
            snprintf(t->server_values[i], sizeof t->server_values[i], "%s", s.busy ? "Loading..." : "Unavailable");
    }
    // The ratios start as "-" and are formatted only when their divisor is above zero. For
    // example, 40 clears of 160 plays gives "25.0%", and 120 tries over 40 clears gives "3.0
    // attempts".
    snprintf(t->rate, sizeof t->rate, "-");
    snprintf(t->tries, sizeof t->tries, "-");
    snprintf(t->lives, sizeof t->lives, "-");
    if (t->server.counts && s.plays > 0) snprintf(t->rate, sizeof t->rate, "%.1f%%", (double)s.clears * 100.0 / s.plays);
    if (t->server.counts && s.clears > 0) {
        snprintf(t->tries, sizeof t->tries, "%.1f %s", (double)s.tries / s.clears, "attempts");
        snprintf(t->lives, sizeof t->lives, "%.1f %s", (double)s.deaths / s.clears, "lives");
    }
    for (int i = 0; i < kPlayStyles; i++) {
        // Without have_played, every style value is 0, so stats_bar_rows draws only empty tracks
        // and "0" texts.
        t->style_values[i] = s.have_played ? (double)s.cleared_by_style[i] : 0.0;
        snprintf(t->styles[i], sizeof t->styles[i], "%.0f", t->style_values[i]);
    }
}

// This frame's figures; their texts are formatted when they differ from the
// last frame's.
const StatsTexts& frame_texts() {
    StatsTexts& t = g_texts;
    PlayStatsView view{};
    play_stats_view(&view);
    ServerFigures sv{};
    tarvo_played_stats(&sv.s);
    sv.counts = sv.s.wanted && sv.s.have_profile;
    // The structs are compared byte for byte; when both are unchanged, the texts from an earlier
    // frame are returned without formatting.
    if (t.made && memcmp(&view, &t.view, sizeof view) == 0 && memcmp(&sv, &t.server, sizeof sv) == 0) return t;
    t.view = view;
    t.server = sv;
    t.made = true;
    format_texts(&t);
    return t;
}

void card_server(const StatsTexts& t) {
    StatsCard c;
    // Before the server is wanted, the card is sized for a single row, so its height matches what
    // it draws.
    if (!t.server.s.wanted) {
        stats_card_begin(&c, kTarvoServerName, stats_card_height(ImGui::GetFontSize(), 1));
        stats_card_row(&c, "Maker Code", "Not known yet");
        stats_card_gap(&c);
        return;
    }
    const char* labels[6] = {"Courses Played", "Courses Cleared", "Attempts",
                             "Lives Lost",     "World Records",   "First Clears"};
    stats_card_begin(&c, kTarvoServerName, stats_card_height(ImGui::GetFontSize(), 6));
    for (int i = 0; i < 6; i++) stats_card_row(&c, labels[i], t.server_values[i]);
    stats_card_gap(&c);
}

void card_clear_stats(const StatsTexts& t) {
    StatsCard c;
    stats_card_begin(&c, "Clear Stats", stats_card_height(ImGui::GetFontSize(), 3));
    stats_card_row(&c, "Clear Rate", t.rate);
    stats_card_row(&c, "Attempts per Clear", t.tries);
    stats_card_row(&c, "Lives Lost per Clear", t.lives);
    stats_card_gap(&c);
}

void card_styles(const StatsTexts& t) {
    const char* labels[kPlayStyles];
    const char* texts[kPlayStyles];
    for (int i = 0; i < kPlayStyles; i++) {
        labels[i] = game_style_name(i);
        texts[i] = t.styles[i];
    }
    StatsCard c;
    stats_card_begin(&c, "Game Styles (Clears)", stats_card_height(ImGui::GetFontSize(), kPlayStyles));
    stats_bar_rows(&c, kPlayStyles, labels, t.style_values, texts);
    stats_card_gap(&c);
}

void card_last_days(const StatsTexts& t, float height) {
    const double* seconds = t.view.day_seconds;
    double most = 0;
    // The tallest bar is scaled against the largest of the 14 days.
    for (int i = 0; i < 14; i++) most = fmax(most, seconds[i]);
    StatsCard c;
    stats_card_begin(&c, "Last 14 Days", height);
    title_note(&c, "Last 14 Days", t.days_note);
    // The bars from the base line up to the note's line.
    float f = c.f, x0 = c.left + 0.7f * f, slot = (c.w - 1.4f * f) / 14, base = c.top + height - 2 * f;
    for (int i = 0; i < 14; i++) {
        float mid = x0 + (i + 0.5f) * slot;
        if (most > 0 && seconds[i] > 0) {
            // Bar height is proportional to the busiest day, with at least 2 pixels. For example,
            // with a busiest day of 3600 seconds, a day of 1800 rises half the space between the
            // base and the line below the note. The busiest day is drawn at alpha 255 and the
            // others at 160.
            float h = fmaxf((float)(seconds[i] / most) * (base - c.y), 2);
            c.draw->AddRectFilled(ImVec2(mid - 0.31f * slot, base - h), ImVec2(mid + 0.31f * slot, base),
                                  theme_accent_color(seconds[i] == most ? 255 : 160));
        }
        int weekday = t.view.day_weekday[i];
        // A weekday outside 0 to 6 falls back to index 0 of the letter string.
        char letter[2] = {"SMTWTFS"[weekday >= 0 && weekday < 7 ? weekday : 0], 0};
        c.draw->AddText(ImVec2(mid - text_width(letter) / 2, base + 0.3f * f), theme_text_color(), letter);
    }
    c.draw->AddLine(ImVec2(x0, base), ImVec2(c.left + c.w - 0.7f * f, base), theme_accent_color(90), 1);
    stats_card_gap(&c);
}

// The heat map's cell size for the available width.
float heat_cell(float f) {
    // A cell is at most 1.5 f, or whatever fits 24 columns beside the day labels and padding, and
    // never under 4 pixels. For example, with f = 16, 500 pixels available and a "Mon" width of
    // 48, the cell is (500 - 30.4 - 48) / 24 ≈ 17.6.
    float k = fminf(1.5f * f, (ImGui::GetContentRegionAvail().x - 1.9f * f - text_width("Mon")) / 24);
    return fmaxf(k, 4);
}

void card_when(const PlayStatsView& view, float height) {
    double most = 0;
    for (int d = 0; d < 7; d++)
        for (int h = 0; h < 24; h++) most = fmax(most, view.heat[d][h]);
    static const char* const kDays[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    float k = heat_cell(ImGui::GetFontSize());
    StatsCard c;
    stats_card_begin(&c, "When You Play", height);
    title_note(&c, "When You Play", most > 0 ? "Brighter is more time" : "Nothing recorded yet");
    float f = c.f, gx = c.left + 0.7f * f + text_width("Mon") + 0.5f * f, gy = c.y;
    for (int row = 0; row < 7; row++) {
        float y = gy + row * k;
        c.draw->AddText(ImVec2(c.left + 0.7f * f, y + (k - f) / 2), theme_text_color(), kDays[row]);
        // Rows run Monday to Sunday while heat[0] is Sunday, so row 0 reads heat[1] and row 6
        // reads heat[0].
        int weekday = (row + 1) % 7;  // the map counts from Sunday
        for (int h = 0; h < 24; h++) {
            double v = view.heat[weekday][h];
            // The square root spreads small values. Used cells get alpha 50 to 255 (a quarter of
            // the busiest gives 0.5 × 205 + 50 = 152), and empty cells get 18.
            int alpha = most > 0 && v > 0 ? (int)(sqrt(v / most) * 205) + 50 : 18;
            float x = gx + h * k;
            c.draw->AddRectFilled(ImVec2(x + 1, y + 1), ImVec2(x + k - 1, y + k - 1), theme_accent_color(alpha));
        }
    }
    // Hour labels appear every third column, each centred under its column and below the seven
    // rows.
    for (int h = 0; h < 24; h += 3) {
        char hour[4];
        snprintf(hour, sizeof hour, "%d", h);
        c.draw->AddText(ImVec2(gx + h * k + (k - text_width(hour)) / 2, gy + 7 * k + 0.2f * f), theme_text_color(),
                        hour);
    }
    stats_card_gap(&c);
}

}  // namespace

// This is the bottom pad, the title area and the rows. For example, f = 20 with 3 rows gives 8 +
// 42 + 90 = 140.
float stats_card_height(float f, int rows) { return 0.4f * f + 2.1f * f + rows * 1.5f * f; }

float text_width(const char* text) { return ImGui::CalcTextSize(text).x; }

void stats_card_begin(StatsCard* c, const char* title, float height) {
    c->f = ImGui::GetFontSize();
    ImVec2 at = ImGui::GetCursorScreenPos();
    c->left = at.x;
    c->top = at.y;
    c->w = ImGui::GetContentRegionAvail().x;
    c->draw = ImGui::GetWindowDrawList();
    // The title makes the button's ID, so two cards with the same title in one window share an ID.
    ImGui::PushID(title);
    // The invisible button takes up the card's layout space and gives it hover and navigation.
    // Allowing overlap lets items submitted later over the same area still receive input.
    ImGui::InvisibleButton("##card", ImVec2(c->w > 1 ? c->w : 1, height));
    ImGui::SetItemAllowOverlap();
    // Only the first card begun after the request takes the focus.
    if (g_card_focus.wanted) {
        g_card_focus.wanted = false;
        g_card_focus.taken = true;
        ui_compat_focus_last_item(true);
    }
    c->focused = ImGui::IsItemFocused();
    bool lit = ImGui::IsItemHovered() || c->focused;
    ImGui::PopID();
    float f = c->f, r = 0.3f * f;
    ImVec2 a(c->left, c->top), b(c->left + c->w, c->top + height);
    c->draw->AddRectFilled(a, b, theme_accent_color(lit ? 44 : 22), r);
    c->draw->AddRect(a, b, theme_accent_color(lit ? 190 : 80), r, 0, 1.5f);
    c->draw->AddText(ImVec2(c->left + 0.7f * f, c->top + 0.5f * f), theme_text_color(), title);
    c->draw->AddLine(ImVec2(c->left + 0.7f * f, c->top + 1.75f * f),
                     ImVec2(c->left + c->w - 0.7f * f, c->top + 1.75f * f), theme_accent_color(70), 1);
    // Rows start below the title's rule, which is drawn at 1.75 f.
    c->y = c->top + 2.1f * f;
}

void stats_card_row(StatsCard* c, const char* label_in, const char* value_in) {
    // Names and values from outside on one line, cut to the card: the value
    // first, then the label to what the value leaves.
    char label[256], value[256];
    ui_text_one_line(label, sizeof label, label_in);
    ui_text_one_line(value, sizeof value, value_in);
    float f = c->f, inner = c->w - 1.4f * f;
    menu_text_ellipsize(value, sizeof value, inner);
    float value_w = text_width(value);
    // The label gets what the value leaves, minus a 0.6 f gap; an empty value leaves it the whole
    // inner width.
    menu_text_ellipsize(label, sizeof label, value_w > 0 ? inner - value_w - 0.6f * f : inner);
    c->draw->AddText(ImVec2(c->left + 0.7f * f, c->y), theme_text_color(), label);
    c->draw->AddText(ImVec2(c->left + c->w - 0.7f * f - text_width(value), c->y), ImGui::GetColorU32(ImGuiCol_Text),
                     value);
    dump_row(c, label, value, c->y);
    c->y += 1.5f * f;
}

float stats_card_note_height(float card_width, const char* text) {
    float f = ImGui::GetFontSize();
    // The text is wrapped to the card's inner width, and half a font size is added below it.
    return menu_text_block_size(text, card_width - 1.4f * f).y + 0.5f * f;
}

void stats_card_note(StatsCard* c, const char* text, const char* label) {
    float f = c->f, h = stats_card_note_height(c->w, text), y = c->y;
    // menu_text_wrapped's result is drawn line by line at its newlines, with lines f plus the line
    // gap apart. The dump rectangle covers the note's full height.
    for (const char* s = menu_text_wrapped(text, c->w - 1.4f * f);;) {
        const char* eol = strchr(s, '\n');
        c->draw->AddText(ImVec2(c->left + 0.7f * f, y), ImGui::GetColorU32(ImGuiCol_Text), s, eol);
        if (!eol) break;
        y += f + menu_text_line_gap();
        s = eol + 1;
    }
    menu_rows_dump(kPage, label ? label : text, label ? text : "", false, true, c->focused, ImVec2(c->left, c->y),
                   ImVec2(c->left + c->w, c->y + h));
    c->y += h;
}

// The card is not used; the gap is a Dummy that moves the cursor 0.2 f down.
void stats_card_gap(StatsCard*) { ImGui::Dummy(ImVec2(0, 0.2f * ImGui::GetFontSize())); }

void stats_bar_rows(StatsCard* c, int n, const char* const* labels, const double* values, const char* const* texts) {
    float f = c->f;
    double most = 0;
    float label_w = 0;
    for (int i = 0; i < n; i++) {
        if (values[i] > most) most = values[i];
        label_w = fmaxf(label_w, text_width(labels[i]));
    }
    // The values' room: the widest value and a gap (the pixel font's
    // figures are wide).
    float value_w = 0;
    for (int i = 0; i < n; i++) value_w = fmaxf(value_w, text_width(texts[i]));
    // Bars start after the widest label plus a gap and end before the widest value. x1 stays at
    // least 2 f past x0, so a narrow card still shows a short track.
    float x0 = c->left + 0.7f * f + label_w + 0.6f * f;
    float x1 = fmaxf(x0 + 2 * f, c->left + c->w - 0.7f * f - value_w - 0.6f * f);
    for (int i = 0; i < n; i++) {
        c->draw->AddText(ImVec2(c->left + 0.7f * f, c->y), theme_text_color(), labels[i]);
        c->draw->AddRectFilled(ImVec2(x0, c->y + 0.25f * f), ImVec2(x1, c->y + f), theme_accent_color(28), 2);
        // Each bar's length is its share of the largest value; the largest bar is fully opaque and
        // the rest are at alpha 150. If all values are 0, only the tracks are drawn.
        if (most > 0 && values[i] > 0)
            c->draw->AddRectFilled(ImVec2(x0, c->y + 0.25f * f),
                                   ImVec2(x0 + (float)(values[i] / most) * (x1 - x0), c->y + f),
                                   theme_accent_color(values[i] == most ? 255 : 150), 2);
        float value_x = c->left + c->w - 0.7f * f - text_width(texts[i]);
        c->draw->AddText(ImVec2(value_x, c->y), ImGui::GetColorU32(ImGuiCol_Text), texts[i]);
        dump_row(c, labels[i], texts[i], c->y);
        // Where its bar's track and its value stand.
        char part[300];
        // The part names are the label followed by " bar" or " value"; snprintf cuts a label too
        // long for the 300 bytes.
        snprintf(part, sizeof part, "%s bar", labels[i]);
        menu_rows_dump(kPage, part, "", false, true, false, ImVec2(x0, c->y + 0.25f * f), ImVec2(x1, c->y + f));
        snprintf(part, sizeof part, "%s value", labels[i]);
        menu_rows_dump(kPage, part, texts[i], false, true, false, ImVec2(value_x, c->y),
                       ImVec2(c->left + c->w - 0.7f * f, c->y + f));
        c->y += 1.5f * f;
    }
}

namespace {

void stats_card_play_time(const StatsTexts& t) {
    StatsCard c;
    stats_card_begin(&c, "Play Time", stats_card_height(ImGui::GetFontSize(), 4));
    stats_card_row(&c, "This Session", t.session);
    stats_card_row(&c, "All Time", t.total);
    stats_card_row(&c, "Days Played", t.days);
    stats_card_row(&c, "Days in a Row", t.streak);
    stats_card_gap(&c);
}

void stats_card_sessions(const StatsTexts& t) {
    StatsCard c;
    stats_card_begin(&c, "Sessions", stats_card_height(ImGui::GetFontSize(), 3));
    stats_card_row(&c, "Longest Session", t.longest);
    stats_card_row(&c, "Average Session", t.average);
    stats_card_row(&c, "Sessions Played", t.sessions);
    stats_card_gap(&c);
}

void stats_card_characters(const StatsTexts& t) {
    const char* labels[kPlayCharacters];
    const char* texts[kPlayCharacters];
    for (int i = 0; i < kPlayCharacters; i++) {
        labels[i] = character_name(i);
        texts[i] = t.characters[i];
    }
    StatsCard c;
    stats_card_begin(&c, "Characters", stats_card_height(ImGui::GetFontSize(), kPlayCharacters));
    stats_bar_rows(&c, kPlayCharacters, labels, t.view.characters, texts);
    stats_card_gap(&c);
}

}  // namespace

void stats_page_focus_first() { g_card_focus.wanted = true; }

// The flag is read once: a second call returns false until another card takes a requested focus.
bool stats_page_focus_taken() {
    bool taken = g_card_focus.taken;
    g_card_focus.taken = false;
    return taken;
}

void stats_page_draw() {
    float f = ImGui::GetFontSize();
    // Two columns are used when wider than 38 font sizes. Cards fill the table row by row, so they
    // pair up: play time beside sessions, and so on.
    int columns = ImGui::GetContentRegionAvail().x > 38 * f ? 2 : 1;
    ImGuiTableFlags flags = ImGuiTableFlags_SizingStretchSame | ImGuiTableFlags_PadOuterX;
    const StatsTexts& t = frame_texts();
    if (ImGui::BeginTable("##stats", columns, flags)) {
        ImGui::TableNextColumn();
        stats_card_play_time(t);
        ImGui::TableNextColumn();
        stats_card_sessions(t);
        ImGui::TableNextColumn();
        stats_card_characters(t);
        ImGui::TableNextColumn();
        card_styles(t);
        ImGui::TableNextColumn();
        card_server(t);
        ImGui::TableNextColumn();
        card_clear_stats(t);
        ImGui::EndTable();
    }
    if (ImGui::BeginTable("##stats2", columns, flags)) {
        ImGui::TableNextColumn();
        // Title, note line, the chart or map and its labels.
        float height = fmaxf(11.6f * f, 1.9f * f + 3.6f * f + 7 * heat_cell(f));
        card_last_days(t, height);
        ImGui::TableNextColumn();
        card_when(t.view, height);
        ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 0.5f * f));
}
