/*
 * Lays out and draws the menu's settings rows with Dear ImGui, and keeps their per-page state
 * across frames in the single record g_rows. A page is drawn between menu_rows_begin and
 * menu_page_end. The begin call picks the page's width and position slots and opens a child
 * window. Each row helper (toggle, choice, live choice, number, action, text) goes through
 * menu_row, which draws the row, adds to the widest label and value and returns a click, a step or
 * a reset request. The end call adds the reset row, stores the measured widths for the next frame
 * and, on list pages, draws the description pane. The *_next calls set one-shot flags that only
 * the next menu_row consumes. Sections and folds open cards whose background is drawn under their
 * rows when menu_card_close runs.
 */
#include "menu/ui/menu_rows.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "config/utf8_cut.h"
#include "menu/text_field.h"
#include "menu/ui/menu_clipboard.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/one_line_text.h"
#include "menu/ui/osk_window.h"
#include "menu/ui/ui_compat.h"
#include "platform/env_settings.h"

namespace {

// Table capacities. When the width or position table is full, a further page gets no slot and
// falls back to the default layout and no remembered scroll. When the fold table is full, further
// folds share its last slot.
constexpr int kWidthSlots = 24, kPositionSlots = 32, kFoldSlots = 48;
// Limit for one-line label and value buffers; menu_text_ellipsize also caps its work at this
// length so its stack buffer fits.
constexpr size_t kTextMax = 640;
constexpr size_t kDescriptionMax = 9000;

// A page's widest label and value, measured during the last frame it was drawn. It is keyed by the
// page string; an empty string marks a free slot.
struct WidthSlot {
    char page[64];
    float label, value;
};
// A page's saved scroll and its last focused row, keyed by the page's ImGui ID (0 marks a free
// slot). pending is set on reopen so that the page's next begin restores both once.
struct PositionSlot {
    ImGuiID page, row;
    float scroll;
    uint8_t has_row, pending;
};
struct RowPicture {
    ImTextureID picture;
    int32_t width, height;  // width below 0: none to be had; 0: no picture area
};
// Collapsed state of one fold, keyed by the ID of its title-cased text; id 0 marks a free slot, so
// folds with the same title share their state.
struct FoldSlot {
    ImGuiID id;
    uint8_t collapsed;
};

struct RowsState {
    // Spacing scale for the page: the caller's scale, times 1.4 in the pixel look.
    float s = 1.0f;
    char page[64] = "";
    bool big = false;
    // has_default is set by the value-row helpers just before they call menu_row, which consumes
    // it. next_disabled and next_value_as_given are likewise cleared by the next menu_row.
    bool has_default = false, next_disabled = false, next_value_as_given = false;
    MenuRowKept* next_kept = nullptr;  // what the next row's list keeps of it
    // Counts for the page's reset row: rows that have a default, and how many of them differ from
    // it.
    int with_default = 0, changed = 0;
    // page_reset_next is set when the reset is confirmed. The next begin turns it into page_reset,
    // and every row of that one frame sees it until menu_page_end clears it again.
    bool no_reset = false, reset_requested = false, page_reset = false, page_reset_next = false;
    // focus_first is the request for the next begin. focus_now then hands focus to the first row
    // or fold drawn. focus_taken records that a row took focus, until menu_rows_focus_taken reads
    // it.
    bool focus_first = false, focus_now = false, focus_taken = false;
    // The remembered row that is refocused after a reopen; menu_page_end clears it, so it applies
    // for one frame only.
    ImGuiID focus_row = 0;
    bool reset_popup = false;
    // label_max and value_max gather this frame's widest label and value. prev_label and
    // prev_value hold the page's last-frame values and drive the layout, so a width change shows
    // one frame later.
    float label_max = 0, value_max = 0, prev_label = 0, prev_value = 0;
    WidthSlot* width_slot = nullptr;
    PositionSlot* position_slot = nullptr;
    WidthSlot widths[kWidthSlots] = {};
    PositionSlot positions[kPositionSlots] = {};
    FoldSlot folds[kFoldSlots] = {};
    // Set when the menu opens again; the next begin then marks every used position slot as
    // pending.
    bool reopened = false;
    ImGuiID live_row = 0;  // the live choice whose list is open
    int live_before = 0;   // its index when the list opened
    int dump = -1;  // QUINTREL_MENU_DUMP, -1 before it was read
    // List pages and their description pane.
    bool aligned = true, wide = false;
    char last_page[128] = "";
    // This frame's descriptions of the hovered row, the focused row and the first described row,
    // plus the text the pane keeps showing between frames.
    char desc_hovered[kDescriptionMax] = "", desc_focused[kDescriptionMax] = "";
    char desc_first[kDescriptionMax] = "", desc_pane[kDescriptionMax] = "";
    RowPicture pic_hovered = {}, pic_focused = {}, pic_pane = {};
    bool last_hovered = false, last_focused = false;  // the row drawn last
    int tip_frame = -1;  // the frame a row's tooltip was shown in last
    // The text row being edited, and the frames its field is given the keyboard.
    ImGuiID text_row = 0;
    // The number of frames left on which the edited field is given the keyboard.
    int text_focus_frames = 0;
    uint64_t paste_ticket = 0;  // its "Paste" waits for the clipboard's answer, 0 none
    // The card of the section or fold drawn last (card look): its top-left
    // corner and width, and the draw list split under it.
    bool card_open = false;
    ImVec2 card_at;
    float card_width = 0;
    ImDrawList* card_list = nullptr;
    float scroll_fraction = -1;  // QUINTREL_OPT_SCROLL, below 0 none
    bool scroll_read = false;
};
RowsState g_rows;

ImU32 rgba(int r, int g, int b, int a) { return IM_COL32(r, g, b, a); }
// A positive theme pixel size selects the blocky pixel look throughout this file.
bool pixel_look() { return theme_pixel_size() > 0; }
// One pixel-art pixel: 15% of the font size, rounded and at least 2. For example, a 16 px font
// gives 2.4, which rounds to 2, and a 24 px font gives 3.6, which rounds to 4.
float glyph_px() {
    float k = roundf(0.15f * ImGui::GetFontSize());
    return k < 2 ? 2 : k;
}

// The environment variable is read once; afterwards the cached 0 or 1 answers.
bool dumping() {
    if (g_rows.dump < 0) g_rows.dump = env_get("QUINTREL_MENU_DUMP") ? 1 : 0;
    return g_rows.dump == 1;
}

// The row width: the available width, limited on aligned pages by the
// measured columns of the previous frame.
float row_width() {
    RowsState& r = g_rows;
    float w = ImGui::GetContentRegionAvail().x;
    if (!r.aligned || r.wide) return w;
    // Before any measurement the cap is 640·s. Afterwards it is the columns plus margins, and it
    // never goes below 580·s or half the room. For example, with s = 1, prev_label 200 and
    // prev_value 150 (not the pixel look), c = 414; at w = 1600 the limit is max(414, 800) = 800,
    // so rows are 800 wide.
    float c = r.prev_label > 0 ? r.prev_label + r.prev_value + 64 * r.s + (pixel_look() ? 8 * glyph_px() : 0)
                               : 640 * r.s;
    float limit = fmaxf(c, fmaxf(580 * r.s, w / 2));
    return fminf(w, limit);
}

// Where the value column starts in a row w wide, from the row's left: after
// the widest label of the previous frame, or right-aligned to its widest
// value.
float value_column(float w) {
    const RowsState& r = g_rows;
    // Example: w = 800, s = 1, prev_label 200 and prev_value 150 give max(248, 634) = 634. The
    // value column then ends 16 px before the row's edge. Before any measurement it sits at 48 +
    // 0.4·w = 368.
    return r.prev_label > 0 ? fmaxf(48 * r.s + r.prev_label + (pixel_look() ? 8 * glyph_px() : 0),
                                    w - 16 * r.s - r.prev_value)
                            : 48 * r.s + 0.4f * w;
}

// A row's width and height.
ImVec2 row_size() {
    const RowsState& r = g_rows;
    // Touch rows and pixel-look rows are 2.5 font heights tall; otherwise rows are 1.9.
    return ImVec2(row_width(), ImGui::GetFontSize() * (r.big || pixel_look() ? 2.5f : 1.9f));
}

// Nine rows of five cells, where '1' is a filled cell. Together they form a right-pointing arrow
// that is 5 cells wide and 9 cells tall.
const char* const kCursorGlyph[9] = {"1....", "11...", "111..", "1111.", "11111", "1111.", "111..", "11...", "1...."};

// Each filled cell becomes a k×k square at (x, y). With mirror set, the columns are read right to
// left, so the arrow points left.
void glyph(ImDrawList* dl, float x, float y, float k, ImU32 col, bool mirror) {
    for (int r = 0; r < 9; r++)
        for (int c = 0; c < 5; c++)
            if (kCursorGlyph[r][mirror ? 4 - c : c] == '1')
                dl->AddRectFilled(ImVec2(x + c * k, y + r * k), ImVec2(x + (c + 1) * k, y + (r + 1) * k), col);
}

// The lit row's description as its tooltip shows it, kept while the text,
// font and width stay.
struct TipLines {
    char text[kDescriptionMax];
    // Twice the text's size, so that the inserted line breaks still fit.
    char lines[2 * kDescriptionMax];
    ImFont* font;
    float size, width;
};
TipLines g_tip;

// Byte count of a UTF-8 character from its lead byte. A stray continuation byte (below 0xC0)
// counts as one, so the copy always moves forward.
size_t utf8_length(unsigned char lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

const char* menu_text_wrapped(const char* description, float width) {
    TipLines& t = g_tip;
    ImFont* font = ImGui::GetFont();
    float size = ImGui::GetFontSize();
    // The wrapped copy lives in one static buffer. It is reused while font, size, width and text
    // are all unchanged, and any other call overwrites it.
    if (t.font == font && t.size == size && t.width == width && strcmp(t.text, description) == 0) return t.lines;
    t.font = font;
    t.size = size;
    t.width = width;
    utf8_copy(t.text, sizeof t.text, description);
    const char *s = t.text, *end = s + strlen(s), *eol = nullptr;
    size_t n = 0;
    // n + 5 leaves room for one 4-byte character plus the terminator.
    while (s < end && n + 5 < sizeof t.lines) {
        if (!eol) {
            // ImGui's wrap takes a scale relative to the font's base size. The forced step past
            // eol == s makes sure every line consumes at least one byte.
            eol = font->CalcWordWrapPositionA(size / font->FontSize, s, end, width);
            if (eol == s) eol++;
        }
        if (s >= eol) {
            // A break skips the blanks after it, and one line break.
            t.lines[n++] = '\n';
            eol = nullptr;
            while (s < end && (*s == ' ' || *s == '\t')) s++;
            if (s < end && *s == '\n') s++;
            continue;
        }
        // Whole characters are copied, clipped at the text's end, so a multibyte character is
        // never split across the inserted break.
        size_t len = utf8_length((unsigned char)*s);
        if (len > (size_t)(end - s)) len = (size_t)(end - s);
        memcpy(t.lines + n, s, len);
        n += len;
        s += len;
    }
    t.lines[n] = 0;
    return t.lines;
}

// The pixel look spaces lines apart by a quarter of the font height, at least 2 px; for example, 4
// px at a 16 px font. Other looks add nothing.
float menu_text_line_gap() { return pixel_look() ? fmaxf(0.25f * ImGui::GetFontSize(), 2.0f) : 0.0f; }

ImVec2 menu_text_block_size(const char* text, float width) {
    const char* lines = menu_text_wrapped(text, width);
    int count = 1;
    for (const char* p = lines; *p; p++) count += *p == '\n';
    // Width comes from the widest wrapped line. Height is count lines plus count − 1 gaps, which
    // matches how menu_text_block spaces them.
    return ImVec2(ImGui::CalcTextSize(lines).x, count * ImGui::GetFontSize() + (count - 1) * menu_text_line_gap());
}

void menu_text_block(const char* text, float width) {
    const char* lines = menu_text_wrapped(text, width);
    // Without the pixel look, one call draws the whole wrapped text with the window's own line
    // spacing.
    if (!pixel_look()) {
        ImGui::TextUnformatted(lines);
        return;
    }
    const ImGuiStyle& st = ImGui::GetStyle();
    // Item spacing is set to the line gap, so each line's TextUnformatted sits exactly one gap
    // below the one before.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(st.ItemSpacing.x, menu_text_line_gap()));
    for (const char* s = lines;;) {
        const char* eol = strchr(s, '\n');
        // The last line keeps the window's spacing after it.
        if (!eol) ImGui::PopStyleVar();
        ImGui::TextUnformatted(s, eol ? eol : s + strlen(s));
        if (!eol) break;
        s = eol + 1;
    }
}

namespace {

void text_cut(char* buf, size_t size, const char* text, float width) {
    // Copies the text whole-character-safely, then shortens it with an ellipsis to fit width.
    utf8_copy(buf, size, text);
    menu_text_ellipsize(buf, size, width);
}

// Words that stay lowercase in title case, unless they are the first or last word.
const char* const kSmallWords[] = {"a",  "an",   "and", "as", "at", "but", "by", "for", "from",
                                   "in", "into", "of",  "on", "or", "the", "to", "vs",  "with"};

}  // namespace

// Words that already hold an uppercase letter are left as given. Any other word gets its first
// lowercase ASCII letter raised, except a small word in the middle. In words of 3 or more bytes,
// letters after hyphens are raised too. For example, "turn off the lights" becomes "Turn Off the
// Lights", "go to" becomes "Go To" (the last word counts) and "in-game" becomes "In-Game".
void menu_title_case(char* text) {
    // The words, separated by spaces; the last one is found first.
    size_t len = strlen(text), last_start = 0;
    // last_start stays 0 for a single word; that word is also the first, so it is capitalised
    // either way.
    for (size_t i = 0; i < len; i++)
        if (text[i] == ' ' && i + 1 < len && text[i + 1] != ' ') last_start = i + 1;
    bool first = true;
    for (size_t i = 0; i < len;) {
        while (i < len && text[i] == ' ') i++;
        size_t start = i;
        while (i < len && text[i] != ' ') i++;
        size_t n = i - start;
        // Only trailing spaces remain, so there are no more words.
        if (n == 0) break;
        bool upper = false;
        for (size_t j = start; j < i; j++) upper = upper || (text[j] >= 'A' && text[j] <= 'Z');
        bool small = false;
        for (const char* w : kSmallWords) small = small || (strlen(w) == n && strncmp(w, text + start, n) == 0);
        if (!upper && text[start] >= 'a' && text[start] <= 'z' && !(small && !first && start != last_start))
            text[start] = (char)(text[start] - 'a' + 'A');
        if (!upper && n >= 3)
            for (size_t j = start + 1; j < i; j++)
                if (text[j - 1] == '-' && text[j] >= 'a' && text[j] <= 'z') text[j] = (char)(text[j] - 'a' + 'A');
        first = false;
    }
}

void menu_text_ellipsize(char* text, size_t size, float width) {
    static const char kMark[] = "\xE2\x80\xA6";  // the ellipsis
    constexpr size_t kMarkLen = sizeof kMark - 1;
    // Text that already fits is left untouched, as is a buffer too small for the mark and its
    // terminator.
    if (size < kMarkLen + 1 || ImGui::CalcTextSize(text).x <= width) return;
    size_t n = strlen(text);
    if (n > kTextMax) n = kTextMax;
    // n is capped so that both the stack buffer and the caller's buffer hold the cut text, the
    // mark and a terminator; utf8_cut_length keeps the cut on a character boundary.
    if (n + kMarkLen + 1 > size) n = utf8_cut_length(text, size - kMarkLen - 1);
    // The longest start (whole characters) that fits with the mark.
    char buf[kTextMax + kMarkLen + 1];
    for (;;) {
        memcpy(buf, text, n);
        memcpy(buf + n, kMark, kMarkLen + 1);
        if (n == 0 || ImGui::CalcTextSize(buf).x <= width) break;
        // Backs off one whole character: continuation bytes (10xxxxxx) are skipped, so n always
        // lands on a lead byte.
        do n--;
        while (n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80);
    }
    // Back to the end of the last whole word, without the blanks and
    // separators after it; a first word too long for the width is cut.
    size_t word = n;
    // If the cut falls on a space, the word before it is already whole; otherwise the partial word
    // is dropped. For example, "Very long name" cut inside "name" backs off to "Very long" and
    // becomes "Very long…".
    if (text[n] != ' ')
        while (word > 0 && text[word - 1] != ' ') word--;
    while (word > 0 && strchr(" ,;:-", text[word - 1])) word--;
    // word reaching 0 means the first word alone is too long, so the character cut n stands.
    if (word > 0) n = word;
    memcpy(text + n, kMark, kMarkLen + 1);
}

// Mirrors menu_hint_draw's layout: a glyph box padded by 0.9 font heights, a 0.4 gap, then the
// label. The two must change together.
float menu_hint_width(const char* glyph, const char* label) {
    float f = ImGui::GetFontSize();
    return ImGui::CalcTextSize(glyph).x + 0.9f * f + 0.4f * f + ImGui::CalcTextSize(label).x;
}

// Draws a button hint: a 1.45-font-tall box with the glyph in the accent colour, then the label
// after it. It returns the x where the label ends, so hints can be placed in a row.
float menu_hint_draw(ImDrawList* dl, float x, float y, const char* glyph, const char* label) {
    float f = ImGui::GetFontSize(), h = 1.45f * f;
    bool square = menu_theme().frame_border > 0;  // the NES look
    // Square corners go with a bordered frame theme; pixel outlines are 2 px so they stay crisp.
    float rounding = square ? 0.0f : 0.3f * h, outline = pixel_look() ? 2.0f : 1.5f;
    float w = ImGui::CalcTextSize(glyph).x + 0.9f * f, ty = y + (h - f) / 2;
    ImVec2 a(x, y), b(x + w, y + h);
    dl->AddRectFilled(a, b, rgba(255, 255, 255, 24), rounding);
    dl->AddRect(a, b, theme_accent_color(200), rounding, 0, outline);
    dl->AddText(ImVec2(x + 0.45f * f, ty), theme_accent_color(255), glyph);
    float lx = b.x + 0.4f * f;
    dl->AddText(ImVec2(lx, ty), theme_text_color(), label);
    return lx + ImGui::CalcTextSize(label).x;
}

// With QUINTREL_MENU_DUMP set, logs one line per row drawn, with its state and screen rectangle;
// otherwise it does nothing.
void menu_rows_dump(const char* page, const char* label, const char* value, bool changed, bool enabled,
                    bool focused, ImVec2 a, ImVec2 b) {
    if (dumping())
        rt_log("[menu] row %s | %s | %s | changed=%d enabled=%d focused=%d rect=%.0f,%.0f,%.0f,%.0f\n", page, label,
               value, changed ? 1 : 0, enabled ? 1 : 0, focused ? 1 : 0, (double)a.x, (double)a.y, (double)b.x,
               (double)b.y);
}

void menu_rows_focus_first(bool on) { g_rows.focus_first = on; }

// Reads the flag and clears it, so each row's focus grab is reported only once.
bool menu_rows_focus_taken() {
    bool t = g_rows.focus_taken;
    g_rows.focus_taken = false;
    return t;
}

void menu_rows_set_touch(bool touch) { g_rows.big = touch; }

// The pane's text outlives a close, but its picture is dropped; the positions are restored at the
// next begin.
void menu_rows_reopened() {
    g_rows.reopened = true;
    // The pane keeps its text, but the menu gave up its pictures when it
    // closed (the Mods page's screenshots): a kept one would show a freed one.
    g_rows.pic_pane = RowPicture{};
}

void menu_row_disable_next() { g_rows.next_disabled = true; }

void menu_row_value_as_given_next() { g_rows.next_value_as_given = true; }

void menu_row_kept_next(MenuRowKept* kept) { g_rows.next_kept = kept; }

void menu_page_no_reset() { g_rows.no_reset = true; }

void menu_rows_begin_aligned(const char* page_id, float scale) { menu_rows_begin(page_id, scale, true); }

void menu_rows_begin_list(const char* page_id, float scale) { menu_rows_begin(page_id, scale, false); }

// Must be paired with menu_page_end in the same frame. It pushes an ID, opens the "##rows" child
// and pushes an item spacing, which menu_page_end pops, ends and pops in turn.
void menu_rows_begin(const char* page_id, float scale, bool aligned) {
    RowsState& r = g_rows;
    // The pane keeps its text while the player stays on a page.
    if (strcmp(r.last_page, page_id) != 0) {
        utf8_copy(r.last_page, sizeof r.last_page, page_id);
        r.desc_pane[0] = 0;
        r.pic_pane = RowPicture{};
    }
    r.aligned = aligned;
    utf8_copy(r.page, sizeof r.page, page_id);
    r.s = scale * (pixel_look() ? 1.4f : 1.0f);
    // The request made by menu_rows_focus_first applies to this page only, and is spent here.
    r.focus_now = r.focus_first;
    r.focus_first = false;
    if (r.focus_now) ui_compat_nav_move_cancel();
    r.with_default = r.changed = 0;
    r.reset_requested = false;
    r.desc_hovered[0] = r.desc_focused[0] = 0;
    r.pic_hovered = r.pic_focused = RowPicture{};
    r.page_reset = r.page_reset_next;
    r.page_reset_next = false;
    // The page's width slot: its own, else the first empty one.
    r.width_slot = nullptr;
    // An existing slot matching the page is preferred; otherwise the first empty one is claimed. A
    // full table leaves width_slot null and zero prev widths, so the defaults apply.
    for (WidthSlot& w : r.widths)
        if (strcmp(w.page, r.page) == 0) r.width_slot = &w;
    for (int i = 0; i < kWidthSlots && !r.width_slot; i++)
        if (r.widths[i].page[0] == 0) {
            r.width_slot = &r.widths[i];
            *r.width_slot = WidthSlot{};
            utf8_copy(r.width_slot->page, sizeof r.width_slot->page, r.page);
        }
    r.prev_label = r.width_slot ? r.width_slot->label : 0;
    r.prev_value = r.width_slot ? r.width_slot->value : 0;
    r.label_max = r.value_max = 0;
    // After a reopen every remembered page is pending; each one restores its scroll and row the
    // first time it is drawn again.
    if (r.reopened) {
        for (PositionSlot& p : r.positions)
            if (p.page) p.pending = 1;
        r.reopened = false;
    }
    ImGuiID id = ImGui::GetID(page_id);
    r.position_slot = nullptr;
    // Slots are keyed by the page's ID in the current ID stack, and a new page takes the first
    // free one.
    for (PositionSlot& p : r.positions)
        if (p.page == id) {
            r.position_slot = &p;
            break;
        }
    if (!r.position_slot)
        for (PositionSlot& p : r.positions)
            if (!p.page) {
                p = PositionSlot{id, 0, 0, 0, 0};
                r.position_slot = &p;
                break;
            }
    ImGui::PushID(page_id);
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // List pages give the rows 48% of the width; description_pane fills the rest beside them in
    // menu_page_end.
    ImGui::BeginChild("##rows", ImVec2(aligned ? avail.x : 0.48f * avail.x, avail.y), false,
                      ImGuiWindowFlags_NavFlattened);
    r.focus_row = 0;
    // A pending restore happens once: the saved scroll is applied, and the saved row is refocused
    // when menu_row draws it.
    if (r.position_slot && r.position_slot->pending) {
        r.position_slot->pending = 0;
        ImGui::SetScrollY(r.position_slot->scroll);
        if (r.position_slot->has_row) r.focus_row = r.position_slot->row;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing,
                        ImVec2(ImGui::GetStyle().ItemSpacing.x, (r.big ? 8.0f : 4.0f) * scale));
    // Rebuilt every frame from the first row that has a description; the pane falls back to it.
    r.desc_first[0] = 0;
}

namespace {

// Card look: a card opens at the cursor, as wide as a row; what follows is
// drawn on the draw list's upper channel until menu_card_close fills and
// outlines the card under it.
void card_open() {
    RowsState& r = g_rows;
    // The pixel look draws no cards, so menu_card_close finds card_open false and does nothing.
    if (pixel_look()) return;
    r.card_open = true;
    r.card_at = ImGui::GetCursorScreenPos();
    r.card_width = row_width();
    r.card_list = ImGui::GetWindowDrawList();
    // Rows go on channel 1, and the card is drawn later on channel 0. After the merge the card
    // sits under rows that were drawn before it.
    r.card_list->ChannelsSplit(2);
    r.card_list->ChannelsSetCurrent(1);
    ImGui::Dummy(ImVec2(0, 6 * r.s));
}

}  // namespace

void menu_card_close() {
    RowsState& r = g_rows;
    // Does nothing when no card is open, so section starts and page end can call it without
    // checking.
    if (!r.card_open) return;
    r.card_open = false;
    float fs = ImGui::GetFontSize(), rounding = 0.3f * fs;
    // The card ends 4·s below the last item, not counting the item spacing that follows it.
    ImVec2 b(r.card_at.x + r.card_width, ImGui::GetCursorScreenPos().y + 4 * r.s - ImGui::GetStyle().ItemSpacing.y);
    ImDrawList* dl = r.card_list;
    dl->ChannelsSetCurrent(0);
    dl->AddRectFilled(r.card_at, b, theme_accent_color(22), rounding);
    dl->AddRect(r.card_at, b, theme_accent_color(80), rounding, 0, 1.5f);
    dl->ChannelsMerge();
    ImGui::Dummy(ImVec2(0, 4 * r.s));
}

namespace {

// A section's title, title-cased or in its own spelling, cut with an
// ellipsis to the card's width less its margins.
void section_titled(const char* title, bool title_case) {
    RowsState& r = g_rows;
    // Opening a section ends the previous card; the 10·s gap is left out only at the very top of
    // the window.
    char t[kTextMax];
    ui_text_one_line(t, sizeof t, title);
    if (title_case) menu_title_case(t);
    menu_card_close();
    if (ImGui::GetCursorPosY() > ImGui::GetStyle().WindowPadding.y) ImGui::Dummy(ImVec2(0, 10 * r.s));
    card_open();
    float w = row_width();
    // The title keeps 16·s margins on each side inside the card; the underline below spans the
    // same width.
    menu_text_ellipsize(t, sizeof t, w - 32 * r.s);
    ImGui::Indent(16 * r.s);
    ImGui::PushStyleColor(ImGuiCol_Text, ImGui::ColorConvertU32ToFloat4(theme_text_color()));
    ImGui::TextUnformatted(t);
    ImGui::PopStyleColor();
    ImVec2 a = ImGui::GetItemRectMin();
    float y = ImGui::GetItemRectMax().y + 2 * r.s;
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, y), ImVec2(a.x + w - 32 * r.s, y), theme_accent_color(70), 1.0f);
    ImGui::Unindent(16 * r.s);
    ImGui::Dummy(ImVec2(0, 4 * r.s));
}

}  // namespace

void menu_section(const char* title) { section_titled(title, true); }

void menu_section_name(const char* name) { section_titled(name, false); }

bool menu_fold(const char* title) {
    RowsState& r = g_rows;
    char t[kTextMax];
    ui_text_one_line(t, sizeof t, title);
    menu_title_case(t);
    ImGuiID id = ImGui::GetID(t);
    // Falls back to the last slot, so when all 48 are taken the later folds share that one state.
    FoldSlot* slot = &r.folds[kFoldSlots - 1];
    for (FoldSlot& f : r.folds)
        if (f.id == id || !f.id) {
            if (!f.id) f = FoldSlot{id, 0};
            slot = &f;
            break;
        }
    menu_card_close();
    if (ImGui::GetCursorPosY() > ImGui::GetStyle().WindowPadding.y) ImGui::Dummy(ImVec2(0, 10 * r.s));
    card_open();
    float fs = ImGui::GetFontSize();
    float w = row_width(), h = (r.big ? 2.0f : 1.5f) * fs;
    ImGui::PushID(t);
    ui_compat_push_no_nav_cursor();
    // The whole header is one button as wide as a row; a click toggles the collapsed bit.
    bool clicked = ImGui::InvisibleButton("##fold", ImVec2(w, h));
    ui_compat_pop_no_nav_cursor();
    // A pending first-focus request is taken by the fold when it comes before any row.
    if (r.focus_now) {
        r.focus_now = false;
        ui_compat_focus_last_item(true);
    }
    ImGui::PopID();
    if (clicked) slot->collapsed ^= 1;
    bool lit = ImGui::IsItemHovered() || (ImGui::IsItemFocused() && ui_compat_nav_cursor_visible());
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (lit) {
        dl->AddRectFilled(a, b, rgba(255, 255, 255, 22));
        dl->AddRect(a, b, theme_accent_color(255), 0, 0, 2.0f);
    }
    ImU32 col = lit ? theme_accent_color(255) : theme_text_color();
    float tri = 0.32f * fs, cx = a.x + 0.7f * fs, cy = (a.y + b.y) / 2;
    // Collapsed draws a triangle pointing right; expanded draws one pointing down.
    if (slot->collapsed)
        dl->AddTriangleFilled(ImVec2(cx - tri / 2, cy - tri), ImVec2(cx - tri / 2, cy + tri), ImVec2(cx + tri, cy), col);
    else
        dl->AddTriangleFilled(ImVec2(cx - tri, cy - tri / 2), ImVec2(cx + tri, cy - tri / 2), ImVec2(cx, cy + tri), col);
    dl->AddText(ImVec2(a.x + 1.5f * fs, cy - fs / 2), col, t);
    dl->AddLine(ImVec2(a.x, b.y), ImVec2(b.x, b.y), theme_accent_color(70), 1.0f);
    ImGui::Dummy(ImVec2(0, 4 * r.s));
    // True while expanded; the caller draws the fold's rows only then.
    return !slot->collapsed;
}

// Draws one row and returns 0 for nothing, 2 for activation (click or Enter) and −1 or 1 for a
// step. A step comes from clicking a stepper arrow or from the side step of the navigation. A
// reset request turns any of these into 0; the caller sees it in g_rows.reset_requested.
int menu_row(const char* label_in, const char* value_in, bool changed, const char* description, bool title_case,
             bool stepper) {
    RowsState& r = g_rows;
    // The default flag, set by the calling helper, is taken and cleared here, so it never leaks
    // into a later row.
    bool has_default = r.has_default;
    r.has_default = false;
    r.reset_requested = false;
    char label[kTextMax], value[kTextMax];
    ui_text_one_line(label, sizeof label, label_in);
    ui_text_one_line(value, sizeof value, value_in);
    if (title_case) menu_title_case(label);
    if (stepper && !r.next_value_as_given) menu_title_case(value);
    r.next_value_as_given = false;
    MenuRowKept* kept = r.next_kept;
    r.next_kept = nullptr;
    // A kept row gets its ID through ui_compat_text_id with the kept seed and id, and takes its
    // widths from the record instead of measuring them.
    if (kept) ui_compat_push_made_id(ui_compat_text_id(label_in, &kept->seed, &kept->id));
    else ImGui::PushID(label_in);
    float fs = ImGui::GetFontSize();
    bool pixel = pixel_look();
    float k = glyph_px();
    ImVec2 size = row_size();
    float w = size.x, h = size.y;
    // The pixel look's arrows (the steppers' and the lit row's cursor) stay
    // inside the row's border: smaller pixels on a row too low for them.
    float border = (float)(int)(3 * r.s > 1 ? 3 * r.s + 0.5f : 1.0f);
    float inside = (float)(int)(h + 0.5f) - 2 * border;
    float ak = fmaxf(1.0f, fminf(k, floorf(inside / 9)));
    float arrow = pixel ? 5 * ak : 0.42f * fs, gap = 0.55f * fs;
    float label_w = kept ? kept->label_width : ImGui::CalcTextSize(label).x;
    float value_w = kept ? kept->value_width : ImGui::CalcTextSize(value).x;
    // A stepper's value counts with both arrows and gaps, so the measured column leaves room for
    // them.
    if (stepper) value_w += 2 * arrow + 2 * gap;
    r.label_max = fmaxf(r.label_max, label_w);
    r.value_max = fmaxf(r.value_max, value_w);
    float col = value_column(w);

    ui_compat_push_no_nav_cursor();
    bool clicked = ImGui::InvisibleButton("##row", ImVec2(w, h));
    ui_compat_pop_no_nav_cursor();
    ImGuiID id = ui_compat_last_item_id();
    // Restores the row remembered for this page after a reopen, matched by ID.
    if (r.focus_row && id == r.focus_row) {
        r.focus_row = 0;
        r.focus_taken = true;
        ui_compat_focus_last_item(false);
    }
    if (r.focus_now) {
        r.focus_now = false;
        r.focus_taken = true;
        ui_compat_focus_last_item(true);
    }
    bool has_focus = ImGui::IsItemFocused();
    // The focused row is saved into the page's slot for the next reopen.
    if (has_focus && r.position_slot) {
        r.position_slot->row = id;
        r.position_slot->has_row = 1;
    }
    bool disabled = r.next_disabled;
    r.next_disabled = false;
    bool hovered = ImGui::IsItemHovered();
    bool focused = has_focus && ui_compat_nav_cursor_visible();
    bool enabled = !disabled;
    int result = clicked && enabled ? 2 : 0;
    ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    if (has_default) {
        r.with_default++;
        if (changed) r.changed++;
        // Only rows with a default can be reset: by a right-click while hovered, or the gamepad's
        // left face button while focused.
        if (enabled && ((hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ||
                        (focused && ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_LEFT))))
            r.reset_requested = true;
    }
    bool described = description && description[0];
    // A row outside the view that is neither hovered nor focused is an item
    // for the navigation only: nothing of it would be seen.
    if (!hovered && !has_focus && !ImGui::IsItemVisible()) {
        if (described && !r.desc_first[0]) utf8_copy(r.desc_first, sizeof r.desc_first, description);
        r.last_hovered = r.last_focused = false;
        menu_rows_dump(r.page, label, value, has_default && changed, enabled, false, a, b);
        ImGui::PopID();
        return r.reset_requested ? 0 : result;
    }
    // A visible focused row also takes a left or right navigation step as −1 or 1.
    if (enabled && focused)
        if (int step = ui_compat_side_step()) result = step;
    // The value's room: to the row's end (less half its margin) on aligned
    // pages; on list pages what the label leaves, but at least 0.4 of the
    // row's text room (or all the value needs of it).
    float lx = a.x + 16 * r.s + (pixel ? 8 * k : 0), ty = (a.y + b.y) / 2 - fs / 2;
    float arrows = stepper ? 2 * arrow + 2 * gap : 0, value_room;
    if (r.aligned) {
        value_room = b.x - 8 * r.s - (a.x + col) - arrows;
    } else {
        float room = b.x - 16 * r.s - lx - 8 * r.s - arrows;
        value_room = fmaxf(room - label_w, fminf(ImGui::CalcTextSize(value).x, 0.4f * room));
    }
    char shown[kTextMax];
    text_cut(shown, sizeof shown, value, value_room);
    float vw = ImGui::CalcTextSize(shown).x;
    // Where the value (a stepper's: its arrows and value) starts: at the
    // value column on aligned pages, else right-aligned.
    float group = stepper ? 2 * arrow + 2 * gap + vw : vw;
    // Aligned pages start the value at the shared column; list pages right-align it 16·s before
    // the edge.
    float value_x = r.aligned ? a.x + col : b.x - 16 * r.s - group;
    // A click on a stepper is tested against the arrows, with a slack of g (2.2 gaps on touch).
    // The left zone gives −1 and the right zone +1; a click between them stays an activation (2).
    if (stepper && clicked && enabled) {
        float mx = ImGui::GetIO().MousePos.x, g = gap * (r.big ? 2.2f : 1.0f);
        float right_end = value_x + group;
        if (mx >= value_x - g && mx <= value_x + arrow + g) result = -1;
        else if (mx >= right_end - arrow - g && mx <= right_end + g) result = 1;
    }
    // A focused row without a description clears the focused text, so the pane does not show a
    // stale one for it.
    if (focused) utf8_copy(r.desc_focused, sizeof r.desc_focused, described ? description : "");
    if (hovered && described) utf8_copy(r.desc_hovered, sizeof r.desc_hovered, description);
    if (described && !r.desc_first[0]) utf8_copy(r.desc_first, sizeof r.desc_first, description);
    r.last_hovered = hovered;
    r.last_focused = focused;
    if ((hovered || focused) && described) {
        if (dumping()) {
            char logged[kDescriptionMax];
            rt_log("[menu] desc %s | %s | %s\n", r.page, label, rt_log_shown(description, logged, sizeof logged));
        }
        // One row's tooltip a frame (the first lit row's), sized for its
        // text: the GUI would size it for what it held the frame before (the
        // last row's text, or a second row's added to it).
        if (r.aligned && r.tip_frame != ImGui::GetFrameCount()) {
            r.tip_frame = ImGui::GetFrameCount();
            const ImGuiStyle& st = ImGui::GetStyle();
            // The tooltip is wrapped at 28 font heights, and the window is sized to the wrapped
            // block plus padding.
            ImVec2 text = menu_text_block_size(description, 28 * fs);
            ImGui::SetNextWindowSize(ImVec2(text.x + 2 * st.WindowPadding.x, text.y + 2 * st.WindowPadding.y));
            ImGui::BeginTooltip();
            menu_text_block(description, 28 * fs);
            ImGui::EndTooltip();
        }
    }

    ImDrawList* dl = ImGui::GetWindowDrawList();
    bool lit = hovered || focused;
    float bold = theme_row_border();
    // The pixel arrows' top: centred between the border's whole pixels.
    float arrow_top = (float)(int)(a.y + 0.5f) + border + floorf((inside - 9 * ak) / 2);
    // Three pixel boxes: lit, idle and disabled. Only an enabled, lit row gets the cursor arrow at
    // its left.
    if (pixel) {
        if (enabled && lit)
            menu_pixel_box(dl, a, b, rgba(32, 156, 238, 255), rgba(255, 255, 255, 255), 3 * r.s, rgba(0, 107, 179, 255));
        else if (enabled)
            menu_pixel_box(dl, a, b, rgba(47, 52, 58, 255), rgba(92, 97, 107, 255), 3 * r.s, rgba(26, 29, 32, 255));
        else
            menu_pixel_box(dl, a, b, rgba(27, 30, 34, 255), rgba(58, 63, 70, 255), 3 * r.s, rgba(20, 22, 25, 255));
        if (enabled && lit) glyph(dl, a.x + 16 * r.s, arrow_top, ak, rgba(255, 255, 255, 255), false);
    } else if (lit) {
        // theme_row_border above 0.5 scales with s; thinner values stay as given.
        float t = 2 * bold > 1 ? 2 * bold * r.s : 2 * bold;
        dl->AddRectFilled(a, b, rgba(255, 255, 255, 22));
        dl->AddRect(a, b, theme_accent_color(enabled ? 255 : 120), 0, 0, t);
    } else if (!r.aligned) {
        dl->AddRectFilled(a, b, rgba(0, 0, 0, 40));
        dl->AddRect(a, b, rgba(255, 255, 255, enabled ? 38 : 18), 0, 0, bold > 1 ? bold * r.s : bold);
    }
    char label_shown[kTextMax];
    // The label is cut to end 8·s before the value column (aligned) or before the value (list).
    text_cut(label_shown, sizeof label_shown, label,
             (r.aligned ? a.x + col : value_x) - lx - 8 * r.s);
    ImU32 label_col = !enabled ? rgba(110, 110, 102, 255) : pixel ? rgba(255, 255, 255, 255) : rgba(240, 236, 224, 255);
    dl->AddText(ImVec2(lx, ty), label_col, label_shown);
    // A row whose value differs from its default shows a marker at its left: a square in the pixel
    // look, an accent dot otherwise.
    if (has_default && changed && enabled) {
        float rr = fmaxf(2.5f * r.s, 0.13f * fs), cx = a.x + 8 * r.s + (pixel ? rr : 0), cy = (a.y + b.y) / 2;
        if (pixel)
            dl->AddRectFilled(ImVec2(cx - rr, cy - rr), ImVec2(cx + rr, cy + rr), rgba(255, 255, 255, 255));
        else
            dl->AddCircleFilled(ImVec2(cx, cy), rr, theme_accent_color(255));
    }
    ImU32 value_col = !enabled                        ? rgba(110, 110, 102, 255)
                      : pixel                         ? (changed || lit ? rgba(255, 255, 255, 255) : rgba(173, 175, 188, 255))
                      : changed ? rgba(255, 255, 255, 255)
                                : rgba(205, 205, 195, 255);
    // A stepper draws the left arrow (the mirrored glyph or a triangle), the cut value, then the
    // right arrow, in that order from value_x.
    if (stepper) {
        float x = value_x;
        ImU32 ac = !enabled ? rgba(110, 110, 100, 255) : lit ? (pixel ? rgba(255, 255, 255, 255) : theme_accent_color(255))
                                                             : pixel ? rgba(173, 175, 188, 255) : rgba(170, 170, 160, 255);
        float cy = ty + 0.52f * fs;
        if (pixel) {
            glyph(dl, x, arrow_top, ak, ac, true);
        } else {
            dl->AddTriangleFilled(ImVec2(x + arrow, cy - 0.75f * arrow), ImVec2(x + arrow, cy + 0.75f * arrow),
                                  ImVec2(x, cy), ac);
        }
        x += arrow + gap;
        dl->AddText(ImVec2(x, ty), value_col, shown);
        x += vw + gap;
        if (pixel)
            glyph(dl, x, arrow_top, ak, ac, false);
        else
            dl->AddTriangleFilled(ImVec2(x, cy - 0.75f * arrow), ImVec2(x, cy + 0.75f * arrow),
                                  ImVec2(x + arrow, cy), ac);
    } else {
        dl->AddText(ImVec2(value_x, ty), value_col, shown);
    }
    menu_rows_dump(r.page, label, value, has_default && changed, enabled, has_focus, a, b);
    ImGui::PopID();
    return r.reset_requested ? 0 : result;
}

// When this is false the caller can use menu_row_skip in place of a full row. A pending focus
// always needs the real row so that its item exists.
bool menu_row_needed() {
    const RowsState& r = g_rows;
    // With the navigation cursor shown every row is needed: that is known
    // before the row's size.
    return r.focus_now || r.focus_row || ui_compat_nav_cursor_visible() || ui_compat_item_needed(row_size());
}

// The widths menu_row would measure for the same texts, after the same reduction to one line; a
// caller can keep them for menu_row_kept_next or menu_row_skip.
void menu_row_measure(const char* label_in, const char* value_in, float* label_width, float* value_width) {
    char label[kTextMax], value[kTextMax];
    ui_text_one_line(label, sizeof label, label_in);
    ui_text_one_line(value, sizeof value, value_in);
    *label_width = ImGui::CalcTextSize(label).x;
    *value_width = ImGui::CalcTextSize(value).x;
}

// Stands in for an unseen row: it reserves the row's space and still adds its widths to the column
// maxima, so the columns do not shift while rows scroll out of view.
void menu_row_skip(const char* label, const char* value, float label_width, float value_width) {
    RowsState& r = g_rows;
    r.label_max = fmaxf(r.label_max, label_width);
    r.value_max = fmaxf(r.value_max, value_width);
    ImVec2 size = row_size(), a = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    if (!dumping()) return;
    char l[kTextMax], v[kTextMax];
    ui_text_one_line(l, sizeof l, label);
    ui_text_one_line(v, sizeof v, value);
    menu_rows_dump(r.page, l, v, false, true, false, a, ImVec2(a.x + size.x, a.y + size.y));
}

bool menu_row_toggle(const char* label, uint8_t* value, bool def, const char* description) {
    RowsState& r = g_rows;
    bool on = *value != 0;
    r.has_default = true;
    int got = menu_row(label, on ? "On" : "Off", on != def, description, true, false);
    // The reset is checked before the click, so a reset frame returns the default even if the row
    // was also clicked.
    if ((r.reset_requested || r.page_reset) && on != def) {
        *value = def;
        return true;
    }
    if (got == 0) return false;
    *value = on ? 0 : 1;
    return true;
}

bool menu_row_choice(const char* label, int32_t* index, const char* const* names, int count, int def,
                     const char* description, bool wrap) {
    RowsState& r = g_rows;
    // An index outside 0..count−1 is shown and stepped as 0.
    int i = *index >= 0 && *index < count ? *index : 0;
    r.has_default = true;
    int got = menu_row(label, names[i], i != def, description, true, true);
    if ((r.reset_requested || r.page_reset) && i != def) {
        *index = def;
        return true;
    }
    if (got == 0) return false;
    // Activation steps forward. Wrapping goes round, e.g. count 3: 2 + 1 gives 0. Otherwise the
    // index clamps, so 2 + 1 stays 2, and an unchanged index returns false.
    int step = got == 2 ? 1 : got;
    int n = wrap ? (i + step + count) % count : i + step < 0 ? 0 : i + step >= count ? count - 1 : i + step;
    if (n == *index) return false;
    *index = n;
    return true;
}

bool menu_row_live_choice(const char* label, int32_t* index, const char* const* names, int count, int def,
                          const char* description) {
    RowsState& r = g_rows;
    int i = *index >= 0 && *index < count ? *index : 0;
    ImGuiID id = ImGui::GetID(label);
    bool open = r.live_row == id;
    r.has_default = true;
    // While the list is open, the changed marker compares the value it had at opening, so previews
    // do not flip it.
    int got = menu_row(label, names[i], (open ? r.live_before : i) != def, description, true, true);
    ImVec2 row_min = ImGui::GetItemRectMin(), row_max = ImGui::GetItemRectMax();
    if ((r.reset_requested || r.page_reset) && i != def) {
        *index = def;
        return true;
    }
    bool changed = false;
    // Arrow steps always wrap and take effect at once, without the list.
    if (got == -1 || got == 1) {
        *index = (i + got + count) % count;
        changed = true;
    }
    ImGui::PushID(label);
    if (got == 2 && !open) {
        r.live_row = id;
        r.live_before = i;
        open = true;
        ImGui::OpenPopup("##live");
    }
    if (open) {
        // The list opens below a row in the upper half of the display and above a row in the lower
        // half (pivot y = 1).
        bool upper = row_min.y < ImGui::GetIO().DisplaySize.y / 2;
        ImGui::SetNextWindowPos(upper ? ImVec2(row_min.x, row_max.y) : row_min, ImGuiCond_Always,
                                ImVec2(0, upper ? 0.0f : 1.0f));
        bool picked = false, shown = false;
        if (ImGui::BeginPopup("##live", ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) {
            shown = true;
            // Hover previews only after the mouse moves, so a resting pointer does not override
            // the item the gamepad moved to.
            bool moved = ImGui::GetIO().MouseDelta.x != 0 || ImGui::GetIO().MouseDelta.y != 0;
            for (int k = 0; k < count; k++) {
                if (ImGui::Selectable(names[k], k == r.live_before)) {
                    *index = k;
                    picked = true;
                }
                if (k == r.live_before) ImGui::SetItemDefaultFocus();
                // Hovering or focusing an item writes it to *index at once, so the setting is
                // previewed live before any pick.
                bool preview = (ImGui::IsItemHovered() && moved) || ImGui::IsItemFocused();
                if (!picked && preview && *index != k) {
                    *index = k;
                    changed = true;
                }
            }
            bool back = ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT) || ui_compat_pressed(MENU_KEY_ESCAPE);
            if (picked || back) ImGui::CloseCurrentPopup();
            // Back without a pick counts as closed, which restores the value it had on opening
            // below.
            if (back && !picked) shown = false;
            ImGui::EndPopup();
        }
        if (picked) {
            r.live_row = 0;
            changed = true;
        } else if (!shown) {
            // Closed without a pick: the value it had when the list opened.
            r.live_row = 0;
            if (*index != r.live_before) {
                *index = r.live_before;
                changed = true;
            }
        }
    }
    ImGui::PopID();
    return changed;
}

bool menu_row_number(const char* label, float* value, float minimum, float maximum, float step, float def,
                     const char* format, const char* description) {
    RowsState& r = g_rows;
    char text[32];
    snprintf(text, sizeof text, format, (double)*value);
    // A value within 1% of a step from the default counts as unchanged, which absorbs float drift.
    bool changed = fabsf(*value - def) > 0.01f * step;
    r.has_default = true;
    int got = menu_row(label, text, changed, description, true, true);
    if ((r.reset_requested || r.page_reset) && changed) {
        *value = def;
        return true;
    }
    if (got == 0) return false;
    // The value is snapped to the step grid before stepping; activation steps up. For example,
    // 0.33 with step 0.1 stepped left gives round(3.3)·0.1 − 0.1 = 0.2.
    float v = roundf(*value / step) * step + (got < 0 ? -step : step);
    // Only activation wraps: past the maximum it returns to the minimum. For example, 1.0 with
    // step 0.1 and range 0..1 gives 1.1, which becomes 0. Arrow steps clamp instead.
    if (got == 2 && v > maximum + 0.01f * step) v = minimum;
    *value = v < minimum ? minimum : v > maximum ? maximum : v;
    return true;
}

bool menu_row_action(const char* label, const char* value, const char* description, bool title_case) {
    // Steps are ignored; only activation counts.
    return menu_row(label, value, false, description, title_case, false) == 2;
}

bool menu_row_button(const char* label, const char* description) {
    return menu_row_action(label, "", description, true);
}

// Returns 1 for the first button, −1 for the second or the back keys, and 0 otherwise. The open
// request is consumed on the frame it is seen, and the popup stays centred on the display.
int menu_confirm_popup(const char* title, bool* open_request, const char* text, bool progress_lost,
                       const char* first, const char* second, float scale) {
    if (*open_request) {
        *open_request = false;
        if (!ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
    }
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings;
    if (!ImGui::BeginPopupModal(title, nullptr, f)) return 0;
    int answer = 0;
    // Text wraps at 640·scale, less the cursor's indent.
    float wrap = 640 * scale - ImGui::GetCursorPosX();
    menu_text_block(text, wrap);
    if (progress_lost) {
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
        menu_text_block("Progress since your last save is lost.", wrap);
        ImGui::PopStyleColor();
    }
    ImGui::Spacing();
    if (ImGui::Button(first)) answer = 1;
    ImGui::SameLine();
    if (ImGui::Button(second)) answer = -1;
    // Default focus goes to the second button, so an accidental confirm picks it.
    ImGui::SetItemDefaultFocus();
    if (ui_compat_pressed(MENU_KEY_GAMEPAD_FACE_RIGHT) || ui_compat_pressed(MENU_KEY_ESCAPE)) answer = -1;
    if (answer) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return answer;
}

namespace {

// The picture area of the pane: a 16:9 box as wide as the pane (at most half
// its height) with the picture fitted in, or why there is none.
void pane_picture(const RowPicture& p) {
    // Example: w = 400 gives h = 225, but with 300 of height available it is capped at 150. A
    // 1920×1080 picture then fits at k = min(0.208, 0.139) and is drawn at about 267×150, centred.
    float w = ImGui::GetContentRegionAvail().x, h = w * 9 / 16;
    float most = ImGui::GetContentRegionAvail().y / 2;
    if (h > most) h = most;
    ImVec2 a = ImGui::GetCursorScreenPos(), b(a.x + w, a.y + h);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, rgba(0, 0, 0, 110));
    if (p.width > 0 && p.height > 0 && p.picture) {
        float k = fminf(w / (float)p.width, h / (float)p.height);
        float pw = (float)p.width * k, ph = (float)p.height * k;
        ImVec2 c(a.x + (w - pw) / 2, a.y + (h - ph) / 2);
        dl->AddImage(p.picture, c, ImVec2(c.x + pw, c.y + ph));
    } else {
        const char* t = p.width < 0 ? "No screenshot" : "Loading screenshot...";
        ImVec2 ts = ImGui::CalcTextSize(t);
        dl->AddText(ImVec2(a.x + (w - ts.x) / 2, a.y + (h - ts.y) / 2), theme_text_color(), t);
    }
    ImGui::Dummy(ImVec2(w, h));
    ImGui::Spacing();
}

// List pages: the description of the row under the cursor (with its
// picture) beside the rows; it keeps the last one while none is.
void description_pane() {
    RowsState& r = g_rows;
    // The hovered row wins over the focused one. When neither has text, the pane keeps its last
    // text and falls back to the first description only while it is empty.
    if (r.desc_hovered[0]) {
        utf8_copy(r.desc_pane, sizeof r.desc_pane, r.desc_hovered);
        r.pic_pane = r.pic_hovered;
    } else if (r.desc_focused[0]) {
        utf8_copy(r.desc_pane, sizeof r.desc_pane, r.desc_focused);
        r.pic_pane = r.pic_focused;
    } else if (!r.desc_pane[0]) {
        utf8_copy(r.desc_pane, sizeof r.desc_pane, r.desc_first);
        r.pic_pane = RowPicture{};
    }
    if (dumping()) {
        char shown[kDescriptionMax];
        rt_log("[menu] pane %s | %s | %s\n", r.page,
               r.pic_pane.width == 0   ? "no picture"
               : r.pic_pane.width < 0  ? "No screenshot"
               : !r.pic_pane.picture   ? "Loading screenshot..."
                                       : "picture",
               rt_log_shown(r.desc_pane, shown, sizeof shown));
    }
    float gap = 24 * r.s;
    // Placed to the right of the rows child, which has just ended, across the remaining width.
    ImGui::SameLine(0, gap);
    ImVec2 a = ImGui::GetCursorScreenPos(), avail = ImGui::GetContentRegionAvail();
    ImVec2 b(a.x + avail.x, a.y + avail.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImVec2 padding;
    int colors = 0;
    // The pixel look boxes the pane and clears the child's own background so the box shows
    // through. Other looks draw a line halfway across the gap.
    if (pixel_look()) {
        menu_pixel_box(dl, a, b, ImGui::GetColorU32(ImGuiCol_ChildBg), rgba(173, 175, 188, 255), 3 * r.s, 0);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
        colors = 1;
        padding = ImVec2(26 * r.s, 20 * r.s);
    } else {
        float x = a.x - gap / 2;
        dl->AddLine(ImVec2(x, a.y), ImVec2(x, b.y), theme_accent_color(110), 1.0f);
        padding = ImVec2(14 * r.s, 6 * r.s);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::BeginChild("##desc", avail, false, ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoNav);
    // Text outside the pixel look is drawn 1.3 times larger; the scale is reset before the child
    // ends.
    ImGui::SetWindowFontScale(pixel_look() ? 1.0f : 1.3f);
    if (r.pic_pane.width != 0) pane_picture(r.pic_pane);
    menu_text_block(r.desc_pane, ImGui::GetContentRegionAvail().x);
    ImGui::SetWindowFontScale(1.0f);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(colors);
}

}  // namespace

// Attaches to the row drawn last, so it must be called right after that row. It is stored only
// when that row is hovered or focused.
void menu_row_set_picture(ImTextureID picture, int32_t width, int32_t height) {
    RowsState& r = g_rows;
    RowPicture p = {picture, width, height};
    if (r.last_hovered) r.pic_hovered = p;
    if (r.last_focused) r.pic_focused = p;
}

void menu_rows_set_wide(bool wide) { g_rows.wide = wide; }

bool menu_row_text_editing(const char* label) {
    return g_rows.text_row != 0 && g_rows.text_row == ImGui::GetID(label);
}

// Shows as a normal row until activated; then a field and a "Paste" button take its place. Returns
// true once, on the frame an edit completes (Enter, the field's or on-screen keyboard's
// completion, or a paste); a cancel or focus moving away ends the edit without it.
bool menu_row_text(const char* label, char* text, size_t size, const char* placeholder, const char* description) {
    RowsState& r = g_rows;
    // A zero-size buffer cannot hold even the terminator, so the row is not drawn at all.
    if (size == 0) return false;
    ImGuiID id = ImGui::GetID(label);
    if (r.text_row != id) {
        if (menu_row(label, text[0] ? text : (placeholder ? placeholder : ""), false, description, true, false) == 2) {
            r.text_row = id;
            // Keyboard focus is requested on two frames, the first one drawing the field.
            r.text_focus_frames = 2;
            r.paste_ticket = 0;
        }
        return false;
    }
    // Being edited: the field and "Paste" in the row's place.
    ImGui::PushID(label);
    float w = row_width();
    const ImGuiStyle& st = ImGui::GetStyle();
    float paste_w = ImGui::CalcTextSize("Paste").x + 2 * st.FramePadding.x;
    bool done = false, keep = true;
    if (ImGui::BeginTable("##textrow", 2, ImGuiTableFlags_None, ImVec2(w, 0))) {
        ImGui::TableSetupColumn("field", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("paste", ImGuiTableColumnFlags_WidthFixed, paste_w);
        ImGui::TableNextColumn();
        bool focusing = r.text_focus_frames > 0;
        if (focusing) {
            r.text_focus_frames--;
            ImGui::SetKeyboardFocusHere();
        }
        bool changed = osk_text_field("##text", text, size, 0, placeholder, label);
        ImGuiID field = ui_compat_last_item_id();
        bool active = ImGui::IsItemActive();
        bool entered = ImGui::IsItemDeactivated() &&
                       (ui_compat_pressed(MENU_KEY_ENTER) || ui_compat_pressed(MENU_KEY_KEYPAD_ENTER));
        if (ImGui::IsItemFocused() && description)
            utf8_copy(r.desc_focused, sizeof r.desc_focused, description);
        ImGui::TableNextColumn();
        // Only one clipboard request is open at a time; further presses are ignored until it is
        // answered.
        if (ImGui::Button("Paste", ImVec2(paste_w, 0)) && !r.paste_ticket) r.paste_ticket = menu_clipboard_ask();
        ImGuiID paste = ui_compat_last_item_id();
        bool paste_lit = ImGui::IsItemHovered() || ImGui::IsItemActive();
        // The main loop reads the clipboard: its answer comes at a later frame.
        const char* c = r.paste_ticket ? menu_clipboard_answer(r.paste_ticket) : nullptr;
        if (c) {
            // The clipboard's text without surrounding blanks and line ends.
            r.paste_ticket = 0;
            size_t n = strlen(c);
            while (n > 0 && strchr(" \t\r\n", c[0])) c++, n--;
            while (n > 0 && strchr(" \t\r\n", c[n - 1])) n--;
            // The paste is cut to the buffer on a character boundary. For example, with size 8 the
            // trimmed "hello world" (11 bytes) becomes "hello w".
            size_t cut = utf8_cut_length(c, n < size - 1 ? n : size - 1);
            memcpy(text, c, cut);
            text[cut] = 0;
            done = true;
        } else if (entered || (changed && !active && !osk_is_open())) {
            done = true;  // the field's own completion, or its keyboard's
        } else if (osk_was_cancelled() ||
                   (!focusing && !active && !paste_lit && !r.paste_ticket && !osk_is_open())) {
            keep = false;
        }
        ImGui::EndTable();
        // An edit that ends with the cursor on the field or "Paste" leaves it
        // on the row, drawn in their place from the next frame (a click that
        // ended it on another item moves it there).
        ImGuiID cursor = ui_compat_focus_id();
        // "##row" under PushID(label) is the ID menu_row's button gets for an unkept row, so the
        // cursor returns to that row.
        if ((done || !keep) && (cursor == field || cursor == paste)) ui_compat_focus_item(ImGui::GetID("##row"));
    }
    ImGui::PopID();
    if (done || !keep) r.text_row = 0;
    return done;
}

void menu_page_end() {
    RowsState& r = g_rows;
    // page_reset has now served every row of this frame and is cleared.
    menu_card_close();
    r.page_reset = false;
    if (r.with_default > 0 && !r.no_reset) {
        ImGui::Dummy(ImVec2(0, 10 * r.s));
        // With nothing changed the reset row is disabled, and any pending popup request is
        // dropped.
        if (r.changed == 0) {
            menu_row_disable_next();
            r.reset_popup = false;
        }
        if (menu_row_action("Reset Page to Defaults", "",
                            "Puts every setting on this page back to its default. Right-click a changed setting (X "
                            "on a controller) to reset just that one.",
                            true))
            r.reset_popup = true;
        // A confirmed reset is applied on the next frame, through page_reset_next and the next
        // begin.
        if (menu_confirm_popup("Reset this page?##reset", &r.reset_popup,
                               "Put every setting on this page back to its default?", false, "Reset page", "Cancel",
                               r.s) == 1)
            r.page_reset_next = true;
    }
    // Pops the item spacing pushed by menu_rows_begin; it has to happen before EndChild.
    ImGui::PopStyleVar();
    r.no_reset = false;
    r.wide = false;
    // The scroll is saved every frame, so the slot always holds the latest one.
    if (r.position_slot) r.position_slot->scroll = ImGui::GetScrollY();
    r.focus_row = 0;
    if (!r.scroll_read) {
        r.scroll_read = true;
        // QUINTREL_OPT_SCROLL is read once and clamped to 0..1. When present, it sets the scroll
        // to that fraction of the range at the end of every page.
        if (const char* v = env_get("QUINTREL_OPT_SCROLL")) r.scroll_fraction = fminf(fmaxf(strtof(v, nullptr), 0), 1);
    }
    if (r.scroll_fraction >= 0) ImGui::SetScrollY(r.scroll_fraction * ImGui::GetScrollMaxY());
    ImGui::EndChild();
    if (r.aligned) {
        // The widths measured this frame become the page's layout for its next frame.
        if (r.width_slot) {
            r.width_slot->label = r.label_max;
            r.width_slot->value = r.value_max;
        }
    } else {
        description_pane();
    }
    ImGui::PopID();
}
