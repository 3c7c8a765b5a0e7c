/*
 * Draws the Achievements tab's leaderboards card from a snapshot that tarvo_boards_get fills each
 * frame, or a card asking for configuration when the status is 0. The shared spinner and refresh
 * button draw straight into a card's draw list. The button places an invisible GUI item at the
 * card's top right and puts the layout cursor back afterwards, so the card's rows are laid out as
 * if it were not there.
 */
#include "menu/ui/menu_boards_card.h"

#include <cmath>
#include <cstdio>

#include "menu/notice.h"
#include "menu/ui/menu_rows.h"
#include "menu/ui/menu_theme.h"
#include "menu/ui/ui_compat.h"
#include "online/tarvo_boards.h"
#include "online/tarvo_config.h"

namespace {

const char* const kBoardLabels[kTarvoBoards] = {
    "Maker Points (Weekly)", "Maker Points (All Time)", "Clears",           "First Clear",           "World Records",
    "Endless (Easy)",        "Endless (Normal)",        "Endless (Expert)", "Endless (Super Expert)"};

constexpr int32_t kRankPending = -2;

}  // namespace

void ui_spinner(ImDrawList* draw, float cx, float cy, float radius, ImU32 colour, float phase) {
    ImVec2 points[14];
    for (int k = 0; k < 14; k++) {
        // 14 points 0.3230769 radians apart span about 4.2 radians, near 240 degrees, which leaves
        // the arc open.
        float a = phase + 0.3230769f * (float)k;
        points[k] = ImVec2(cx + radius * cosf(a), cy + radius * sinf(a));
    }
    draw->AddPolyline(points, 14, colour, ImDrawFlags_None, 2.0f);
}

bool card_refresh_button(const StatsCard* c, bool busy) {
    float f = c->f, side = 1.5f * f;
    ImVec2 at(c->left + c->w - side - 0.3f * f, c->top + 0.15f * f);
    ImVec2 keep = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(at);
    ImGui::PushID("##card_refresh");
    ui_compat_push_no_nav_cursor();
    bool clicked = ImGui::InvisibleButton("##r", ImVec2(side, side));
    ui_compat_pop_no_nav_cursor();
    bool lit = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    menu_rows_dump("##stats", "Refresh", busy ? "busy" : "", false, !busy, ImGui::IsItemFocused(), at,
                   ImVec2(at.x + side, at.y + side));
    ImGui::PopID();
    ImGui::SetCursorScreenPos(keep);
    ImU32 colour = lit && !busy ? ImGui::GetColorU32(ImGuiCol_Text) : theme_text_color();
    float cx = at.x + side / 2, cy = at.y + side / 2, r = 0.4f * f;
    if (busy) {
        // While busy, the arc turns with time and a click is ignored.
        ui_spinner(c->draw, cx, cy, r, colour, (float)notice_now_seconds() * 5);
        return false;
    }
    ui_spinner(c->draw, cx, cy, r, colour, 0.6f);
    // The arrow head at the arc's end.
    ImVec2 end(cx + r * 0.0875f, cy - r * 0.9962f);
    float s = 0.28f * f;
    c->draw->AddTriangleFilled(ImVec2(end.x + s * 0.960f, end.y - s * 0.279f),
                               ImVec2(end.x + s * 0.439f, end.y + s * 0.899f),
                               ImVec2(end.x + s * 0.714f, end.y - s * 0.003f), colour);
    return clicked;
}

void card_ask_for_config(const char* title) {
    char ask[96];
    snprintf(ask, sizeof ask, "Add your %s config in the Online tab", kTarvoServerName);
    StatsCard c;
    float f = ImGui::GetFontSize();
    float note = stats_card_note_height(ImGui::GetContentRegionAvail().x, ask);
    // The height is that of zero rows plus the note wrapped to the available width.
    stats_card_begin(&c, title, stats_card_height(f, 0) + note);
    stats_card_note(&c, ask, nullptr);
    stats_card_gap(&c);
}

void menu_boards_card() {
    float f = ImGui::GetFontSize();
    ImGui::Dummy(ImVec2(0, 0.2f * f));
    if (tarvo_config_status() == 0) {
        card_ask_for_config("Leaderboards");
        return;
    }
    StatsCard c;
    TarvoLeaderboards boards;
    tarvo_boards_get(&boards);
    bool tool = tarvo_boards_tool_found();
    // Two columns are used from 38 font sizes of width, but only the first is filled, so on a wide
    // area the card takes half the width.
    int columns = ImGui::GetContentRegionAvail().x > 38 * f ? 2 : 1;
    if (ImGui::BeginTable("##boards", columns, ImGuiTableFlags_SizingStretchSame)) {
        ImGui::TableNextColumn();
        const char* no_tool = "The leaderboards tool is not installed (see the README)";
        float height = stats_card_height(f, kTarvoBoards);
        if (!tool) height += stats_card_note_height(ImGui::GetContentRegionAvail().x, no_tool);
        stats_card_begin(&c, "Leaderboards", height);
        if (card_refresh_button(&c, boards.busy != 0)) tarvo_boards_refresh();
        if (!tool) stats_card_note(&c, no_tool, nullptr);
        for (int i = 0; i < kTarvoBoards; i++) {
            int32_t rank = boards.rank[i];
            // Ranks below 1 show as "-". The pending mark -2, or a snapshot not yet loaded, draws
            // an empty value with a spinner instead, unless the tool is missing and nothing is
            // running.
            if (boards.loaded && rank != kRankPending) {
                char value[16];
                if (rank < 1)
                    snprintf(value, sizeof value, "-");
                else
                    snprintf(value, sizeof value, "#%d", (int)rank);
                stats_card_row(&c, kBoardLabels[i], value);
                continue;
            }
            // y is read before the row is drawn, so the spinner lines up with this row.
            float y = c.y;
            stats_card_row(&c, kBoardLabels[i], "");
            if (tool || boards.busy)
                ui_spinner(c.draw, c.left + c.w - 0.7f * f - 0.32f * f, y + 0.5f * f, 0.32f * f, theme_text_color(),
                           (float)notice_now_seconds() * 5);
        }
        stats_card_gap(&c);
        ImGui::EndTable();
    }
    ImGui::Dummy(ImVec2(0, 0.5f * f));
}

void menu_achievements_tab() {
    ImGui::BeginChild("##achievements", ImVec2(0, 0), false, ImGuiWindowFlags_NavFlattened);
    menu_boards_card();
    ImGui::EndChild();
}
