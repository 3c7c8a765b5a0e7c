// The mod-hosting service (GameBanana) browser and installer behind the Mods
// page: worker threads make every request, one for each kind (categories
// with lists and searches, mod details, screenshots, installs), so that a
// slow one never holds the others; the menu posts requests and copies
// results out, never blocking on the network.
//
// The service's address is "https://gamebanana.com" unless
// $RAVOVE_GAMEBANANA_URL names another https address (read when the worker
// starts). Screenshots are fetched only over https from the service's own
// host or its image host.
#pragma once

#include <cstddef>
#include <cstdint>

struct ModSiteCategory {
    int32_t row_id;
    int32_t item_count;
    char name[48];
};
static_assert(sizeof(ModSiteCategory) == 56, "ModSiteCategory layout");

// One mod as listed (id, name, submitter, category) or detailed.
struct ModSiteMod {
    int32_t id;
    char name[128];
    char submitter[96];
    char category[64];
    uint8_t has_details;
    int32_t downloads, likes, views, thanks, posts, subscribers;
    int64_t added, modified;  // seconds since 1970
    uint8_t obsolete, ported;
    char license[96];
    char version[32];
    char text[3000];  // the description as plain text
    char video[128];  // short video link or empty
    char tags[200];
    char credits[800];
    char permissions[400];
    int32_t image_count;
    char images[6][128];
    int32_t file_count;
    int32_t file_ids[8];
    char file_names[8][128];
    char file_descriptions[8][128];
    uint64_t file_sizes[8];
    int32_t file_downloads[8];
    int64_t file_dates[8];
};

bool modsite_available();
// Asks for the list: a search for text, or browsing when it is null or empty.
void modsite_list_request(const char* text);
// Sort 0-4 (most downloaded, most liked, most viewed, newest, recently
// updated) and category row id (0: all) of the next list request.
void modsite_query_set(int32_t sort, int32_t category);
// 0 ready, 1 loading, 2 failed; the status text into text.
int32_t modsite_status(char* text, size_t size);
int32_t modsite_list_copy(ModSiteMod* out, int32_t n);
int32_t modsite_categories_copy(ModSiteCategory* out, int32_t n);
void modsite_details_request(int32_t mod_id);
bool modsite_details_get(int32_t mod_id, ModSiteMod* out);
// The screenshot's RGBA pixels when loaded (kept for the process's life);
// null while loading (*width 0) or when it failed (*width -1).
const uint8_t* modsite_screenshot_get(int32_t mod_id, int32_t index, int32_t* width, int32_t* height);
// Downloads file file_index of the mod, unpacks and installs it (ignored
// while an install runs).
void modsite_install_start(int32_t mod_id, int32_t file_index, bool turn_on);
// 0 idle or finished, 1 running, 2 failed; progress 0..1 or -1.
int32_t modsite_install_status(int32_t* mod_id, float* progress, char* text, size_t size);
void modsite_cancel();
// The mod's page on the service's web host ("<site>/mods/<id>"), and that
// host (what a link to the service may open), into out.
void modsite_page_url(int32_t mod_id, char* out, size_t size);
void modsite_site_host(char* out, size_t size);

// HTML to plain text: tags dropped (line breaks for <br>, </p>, <li>, </h..>,
// </div>), the common entities decoded, runs of blanks collapsed.
void html_to_text(const char* html, char* out, size_t size);
