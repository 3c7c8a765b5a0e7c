/*
 * Browses and installs mods from the mod site for the running game, serving a menu that polls
 * every frame. Public calls take the single lock, record what is wanted in the shared browser
 * state and wake the workers; four detached lane threads (list and categories, details,
 * screenshots, install) each fetch over HTTP outside the lock and write their results back under
 * it. Details pages are parsed into a 64-entry cache that list copies and screenshot requests draw
 * on. An install downloads one file to mods/.download, unpacks it, hands the folder to the
 * user-mod installer and reports its progress through the install fields.
 */
#include "mods/mod_hosting.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "config/json.h"
#include "config/utf8_cut.h"
#include "diag/log.h"
#include "game/game_facts.h"
#include "mods/archive_unpack.h"
#include "mods/mod_install.h"
#include "net/http_client.h"
#include "net/http_image.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

// Used when RAVOVE_GAMEBANANA_URL is unset, empty or not an https address.
constexpr const char* kDefaultSite = "https://gamebanana.com";
constexpr const char* kImageHost = "images.gamebanana.com";
// Markers searched for in a mod's description; the id after the first one found becomes a short
// link on kVideoShort.
constexpr const char* kVideoEmbeds[] = {"youtube.com/embed/", "youtube-nocookie.com/embed/"};
constexpr const char* kVideoShort = "youtu.be";
constexpr int32_t kTimeoutMs = 20000;
constexpr int32_t kDownloadTimeoutMs = 30000;
constexpr int32_t kMaxImageSide = kHttpImageSideMax;  // larger screenshots are not decoded
// The largest answers taken from the site: its JSON pages, a screenshot, a mod's file.
constexpr uint64_t kJsonAnswerMax = 16ull << 20;
constexpr uint64_t kScreenshotMax = 16ull << 20;
constexpr uint64_t kModFileMax = 1ull << 30;
// Indexed by the sort value that modsite_query_set stores; fetch_list clamps it to 0..4 first, so
// an unknown sort means most downloaded.
constexpr const char* kSortNames[] = {"Generic_MostDownloaded", "Generic_MostLiked", "Generic_MostViewed",
                                      "Generic_Newest", "Generic_LatestModified"};

// One requested screenshot; a slot is added by modsite_screenshot_get and filled by the screenshot
// lane.
struct ModSiteScreenshot {
    int32_t mod_id;
    int32_t index;
    char url[128];
    // Decoded pixels, set only when the slot turns ready; modsite_screenshot_get hands this
    // pointer out, and this file never frees or replaces it.
    uint8_t* pixels;
    int32_t width, height;
    int32_t state;  // 1 queued, 2 ready, 3 failed
};

// All state shared between the menu's calls and the lane threads; every field except cancel is
// read and written only under lock.
struct ModSiteBrowser {
    std::mutex lock;
    std::condition_variable wake;
    char site[200];  // the service's https address, no trailing "/"
    char query[128];
    bool categories_asked, categories_wanted, list_wanted;
    // 1 while a list request is pending, 0 when it arrived, 2 when fetching it failed; status_text
    // carries the line to show.
    int32_t list_status;
    char status_text[160];
    ModSiteMod list[100];
    int32_t list_count;
    // Ids waiting for their details page, taken from the end, so the newest request is fetched
    // first.
    int32_t details_queue[16];
    int32_t details_queued;
    int32_t details_fetching;  // the id the worker fetches now, 0 none
    // Ids whose details could not be had, asked again only after a while:
    // the menu asks for the lit row's details every frame.
    struct Failed {
        int32_t id;
        uint64_t at_ns;
    } details_failed[16];
    // The ring slot the next failure overwrites, so the oldest of the 16 is forgotten first.
    int32_t details_failed_next;
    // install_state is 1 while running, 2 failed, 0 installed; install_reported is the mod the
    // status belongs to.
    int32_t install_state, install_mod, install_file, install_reported;
    bool install_on, install_wanted;
    float install_progress;
    char install_text[200];
    // Set by modsite_cancel and polled by the download; run_install clears it at its start.
    std::atomic<int> cancel;
    ModSiteScreenshot shots[24];
    int32_t shot_count;
    // sort indexes kSortNames; category is a category row id, with 0 or less meaning no category
    // filter.
    int32_t sort, category;
    ModSiteCategory categories[32];
    int32_t category_count;
    // Parsed details pages by mod id; once full, each new id overwrites the last entry.
    ModSiteMod cache[64];
    int32_t cache_count;
    bool lane_started[4];
};

// The worker's lanes: each kind of request has a thread of its own, so that
// a slow one (a long download, a stalled screenshot) never holds the list
// the menu waits on, nor the others.
enum Lane { kLaneList, kLaneDetails, kLaneScreenshots, kLaneInstall, kLaneCount };

// Never destroyed: the worker may still wait on it while the process exits.
ModSiteBrowser& g_site = *new ModSiteBrowser();

// The site's texts are cut to their fields without splitting a character.
void copy_text(char* dst, size_t size, const char* src) { utf8_copy(dst, size, src); }

// The named field's string, or "" when it is missing or not a string.
const char* str_of(const JsonNode* n, const char* name) { return json_string(json_get(n, name), ""); }

// A string node's text cut to the field, a zero byte in it ("\u0000")
// shown as a mark: a name is never cut short there. Empty for anything but
// a string.
void node_text(char* dst, size_t size, const JsonNode* node) {
    if (node && node->type == JSON_STRING) utf8_copy_marking_nul(dst, size, node->text, node->text_len);
    else copy_text(dst, size, "");
}
void text_of(char* dst, size_t size, const JsonNode* n, const char* name) { node_text(dst, size, json_get(n, name)); }
// A string node's whole text, a zero byte in it shown as the mark as
// node_text does (each becomes two bytes); null for anything but a string
// or when no memory is left. The caller frees it.
char* node_text_whole(const JsonNode* node) {
    if (!node || node->type != JSON_STRING) return nullptr;
    // Each source byte can grow to two bytes of mark, plus the terminator: 10 bytes of text get a
    // 21-byte buffer.
    size_t size = 2 * node->text_len + 1;
    char* text = (char*)malloc(size);
    if (text) utf8_copy_marking_nul(text, size, node->text, node->text_len);
    return text;
}

// The site's numbers, brought into range before any cast (a cast of a double
// outside the target's range is undefined): a number in [lo, hi], with NaN
// and anything missing as 0.
double number_in(const JsonNode* n, const char* name, double lo, double hi) {
    double v = json_number(json_get(n, name), 0);
    // Only NaN compares unequal to itself.
    if (!(v == v)) return 0;
    return v < lo ? lo : v > hi ? hi : v;
}
int32_t count_of(const JsonNode* n, const char* name) { return (int32_t)number_in(n, name, 0, INT32_MAX); }
// The clamp keeps the value within what int64_t and uint64_t hold, so the casts stay defined; a
// count of 3e9 becomes INT32_MAX.
int64_t time_of(const JsonNode* n, const char* name) { return (int64_t)number_in(n, name, 0, 0x1p62); }
uint64_t bytes_of(const JsonNode* n, const char* name) { return (uint64_t)number_in(n, name, 0, 0x1p63); }
// A row id names a page or a download: a whole number in 1 .. 2^31 - 1, else
// 0 (refused: the row is left out).
int32_t id_of(const JsonNode* n, const char* name) {
    double v = json_number(json_get(n, name), 0);
    // The round trip through int64_t refuses fractions: 12.5 and 0 both give 0, 42 gives 42.
    return v >= 1 && v <= INT32_MAX && v == (double)(int64_t)v ? (int32_t)v : 0;
}


void* modsite_worker(void*);

// Under the lock: starts the workers on first use.
void ensure_worker() {
    // Lane 0 started means the site address is already set; only lanes whose thread failed to
    // start are tried again.
    if (g_site.lane_started[0]) {
        for (int lane = 1; lane < kLaneCount; lane++)
            if (!g_site.lane_started[lane]) g_site.lane_started[lane] = plat_thread_detached(modsite_worker, (void*)(intptr_t)lane);
        return;
    }
    const char* given = env_get("RAVOVE_GAMEBANANA_URL");
    if (given && *given && strncmp(given, "https://", 8)) {
        rt_log("[gamebanana] RAVOVE_GAMEBANANA_URL is not an https address: using %s\n", kDefaultSite);
        given = nullptr;
    }
    copy_text(g_site.site, sizeof g_site.site, given && *given ? given : kDefaultSite);
    size_t len = strlen(g_site.site);
    while (len > 8 && g_site.site[len - 1] == '/') g_site.site[--len] = 0;
    // Each lane gets its index as the thread argument; a lane whose start fails stays false and is
    // retried on a later call.
    for (int lane = 0; lane < kLaneCount; lane++)
        g_site.lane_started[lane] = plat_thread_detached(modsite_worker, (void*)(intptr_t)lane);
}

// The host part of an https address ("https://host[:port]/..."), into out.
bool https_host(const char* url, char* out, size_t size) {
    if (strncmp(url, "https://", 8)) return false;
    const char* h = url + 8;
    size_t n = strcspn(h, ":/?#");
    // An empty host or one that would not fit with its terminator is refused rather than cut.
    if (n == 0 || n >= size) return false;
    memcpy(out, h, n);
    out[n] = 0;
    return true;
}

// Screenshot addresses are fetched only over https from the service or its image host.
bool screenshot_allowed(const char* url) {
    char host[128], site_host[128];
    // The address must be https and the site's own host must be readable, or nothing is fetched.
    if (!https_host(url, host, sizeof host) || !https_host(g_site.site, site_host, sizeof site_host)) return false;
    for (const char* p = url; *p; p++)
        if ((unsigned char)*p <= 0x20 || *p == 0x7f) return false;
    return !strcasecmp(host, site_host) || !strcasecmp(host, kImageHost);
}

// Fetches site address plus path and parses the JSON; null with a message in error on no
// connection, a status other than 200 or an unreadable body. The caller frees the tree.
JsonNode* modsite_get_json(const char* path, char* error, size_t size) {
    char url[700];
    snprintf(url, sizeof url, "%s%s", g_site.site, path);
    HttpResponse r = {};
    http_request("GET", url, "Accept: application/json\r\n", nullptr, 0, kTimeoutMs, kJsonAnswerMax, &r);
    JsonNode* root = nullptr;
    if (r.status == 200 && r.body) {
        root = json_parse_answer(r.body, r.body_len);
        if (!root) snprintf(error, size, "GameBanana's answer couldn't be read");
    } else if (r.status == 0) {
        snprintf(error, size, "couldn't reach GameBanana (%s)", r.error);
    } else {
        snprintf(error, size, "GameBanana answered %u", r.status);
    }
    http_response_free(&r);
    return root;
}

// Appends text while the used part plus reserve stays below size.
void append(char* out, size_t size, const char* text) {
    size_t len = strlen(out);
    snprintf(out + len, size - len, "%s", text);
}

// Fetches and flattens one mod's profile page into m, which is cleared first; false leaves error
// set and m unchanged.
bool modsite_profile_parse(int32_t id, ModSiteMod* m, char* error, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/apiv11/Mod/%d/ProfilePage", id);
    JsonNode* root = modsite_get_json(path, error, size);
    if (!root) return false;
    memset(m, 0, sizeof *m);
    m->id = id;
    m->has_details = 1;
    text_of(m->name, sizeof m->name, root, "_sName");
    text_of(m->submitter, sizeof m->submitter, json_get(root, "_aSubmitter"), "_sName");
    text_of(m->category, sizeof m->category, json_get(root, "_aCategory"), "_sName");
    // Falls back to the root category when the mod's own category has no name.
    if (!m->category[0]) text_of(m->category, sizeof m->category, json_get(root, "_aRootCategory"), "_sName");
    char* license = node_text_whole(json_get(root, "_sLicense"));
    html_to_text(license, m->license, sizeof m->license);
    free(license);
    text_of(m->version, sizeof m->version, root, "_sVersion");
    m->downloads = count_of(root, "_nDownloadCount");
    m->likes = count_of(root, "_nLikeCount");
    m->views = count_of(root, "_nViewCount");
    m->thanks = count_of(root, "_nThanksCount");
    m->posts = count_of(root, "_nPostCount");
    m->subscribers = count_of(root, "_nSubscriberCount");
    m->added = time_of(root, "_tsDateAdded");
    m->modified = time_of(root, "_tsDateModified");
    m->obsolete = json_bool(json_get(root, "_bIsObsolete"), false);
    m->ported = json_bool(json_get(root, "_bIsPorted"), false);
    char* text = node_text_whole(json_get(root, "_sText"));
    const char* raw = text ? text : "";
    // Only the first marker present is looked at, even if its id is refused.
    for (const char* embed : kVideoEmbeds) {
        const char* at = strstr(raw, embed);
        if (!at) continue;
        at += strlen(embed);
        size_t n = 0;
        while (at[n] && (isalnum((unsigned char)at[n]) || at[n] == '_' || at[n] == '-')) n++;
        // The id ends at ? " ' & or a blank; anything else in it is refused.
        bool ends = !at[n] || strchr("?\"'& ", at[n]);
        if (n >= 1 && n <= 39 && ends) snprintf(m->video, sizeof m->video, "https://%s/%.*s", kVideoShort, (int)n, at);
        break;
    }
    // The description is converted after the video search, which needs the raw markup.
    html_to_text(raw, m->text, sizeof m->text);
    free(text);
    for (const JsonNode* t = json_get(root, "_aTags") ? json_get(root, "_aTags")->first_child : nullptr; t;
         t = t->next) {
        // Tags may be plain strings or objects with a _sValue; a tag is added only while 40 bytes
        // of room stay free.
        char v[sizeof m->tags];
        node_text(v, sizeof v, t->type == JSON_STRING ? t : json_get(t, "_sValue"));
        if (!*v || strlen(m->tags) + 40 >= sizeof m->tags) continue;
        if (m->tags[0]) append(m->tags, sizeof m->tags, ", ");
        append(m->tags, sizeof m->tags, v);
    }
    bool first_group = true;
    for (const JsonNode* g = json_get(root, "_aCredits") ? json_get(root, "_aCredits")->first_child : nullptr; g;
         g = g->next) {
        // Credits stop once 740 bytes are used, checked before each group and each author, so the
        // last entry added may run past that.
        if (strlen(m->credits) > 739) break;
        char group[96];
        text_of(group, sizeof group, g, "_sGroupName");
        char head[160];
        snprintf(head, sizeof head, "%s%s: ", first_group ? "" : "\n", *group ? group : "Credits");
        append(m->credits, sizeof m->credits, head);
        first_group = false;
        bool first_author = true;
        for (const JsonNode* a = json_get(g, "_aAuthors") ? json_get(g, "_aAuthors")->first_child : nullptr; a;
             a = a->next) {
            if (strlen(m->credits) > 739) break;
            if (!first_author) append(m->credits, sizeof m->credits, ", ");
            const JsonNode* name = json_get(a, "_sName");
            // An author without a string name shows as "?".
            char shown[sizeof m->credits] = "?";
            if (name && name->type == JSON_STRING) node_text(shown, sizeof shown, name);
            append(m->credits, sizeof m->credits, shown);
            first_author = false;
        }
    }
    // The checklist's yes, ask and no lists become one labelled line each, and empty or missing
    // lists are left out.
    const char* lists[] = {"yes", "ask", "no"};
    const char* labels[] = {"Allowed", "Ask the author first", "Not allowed"};
    const JsonNode* checklist = json_get(root, "_aLicenseChecklist");
    for (int i = 0; i < 3; i++) {
        const JsonNode* l = json_get(checklist, lists[i]);
        if (!l || json_count(l) == 0) continue;
        char head[64];
        snprintf(head, sizeof head, "%s%s: ", m->permissions[0] ? "\n" : "", labels[i]);
        append(m->permissions, sizeof m->permissions, head);
        bool first = true;
        // Items stop once 340 bytes are used; each later group still gets its label.
        for (const JsonNode* t = l->first_child; t && strlen(m->permissions) <= 339; t = t->next) {
            if (!first) append(m->permissions, sizeof m->permissions, "; ");
            append(m->permissions, sizeof m->permissions, json_string(t, ""));
            first = false;
        }
    }
    const JsonNode* images = json_get(json_get(root, "_aPreviewMedia"), "_aImages");
    // At most six images; the 530-wide file is preferred over the full one.
    for (const JsonNode* im = images ? images->first_child : nullptr; im && m->image_count < 6; im = im->next) {
        const char* base = str_of(im, "_sBaseUrl");
        const char* file = str_of(im, "_sFile530");
        if (!*file) file = str_of(im, "_sFile");
        if (!*base || !*file) continue;
        int n = snprintf(m->images[m->image_count], sizeof m->images[0], "%s/%s", base, file);
        if (n > 0 && (size_t)n < sizeof m->images[0]) m->image_count++;  // a cut address is no address
    }
    const JsonNode* files = json_get(root, "_aFiles");
    // Only files with a valid row id are kept, at most eight, so file_index counts kept files
    // only.
    for (const JsonNode* f = files ? files->first_child : nullptr; f && m->file_count < 8; f = f->next) {
        if (!id_of(f, "_idRow")) continue;  // no download address
        int32_t k = m->file_count++;
        m->file_ids[k] = id_of(f, "_idRow");
        text_of(m->file_names[k], sizeof m->file_names[k], f, "_sFile");
        text_of(m->file_descriptions[k], sizeof m->file_descriptions[k], f, "_sDescription");
        m->file_sizes[k] = bytes_of(f, "_nFilesize");
        m->file_downloads[k] = count_of(f, "_nDownloadCount");
        m->file_dates[k] = time_of(f, "_tsDateAdded");
    }
    json_free(root);
    return true;
}

void modsite_install_set(int32_t state, float progress, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Publishes the install status the menu polls; the text is formatted under the lock so a reader
// never sees it half written.
void modsite_install_set(int32_t state, float progress, const char* fmt, ...) {
    g_site.lock.lock();
    g_site.install_state = state;
    g_site.install_progress = progress;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(g_site.install_text, sizeof g_site.install_text, fmt, ap);
    va_end(ap);
    g_site.lock.unlock();
}

void modsite_download_progress(uint64_t done, uint64_t total, uint64_t) {
    // Progress is the done fraction, or -1 when the size is unknown (total 0).
    modsite_install_set(1, total ? (float)((double)done / (double)total) : -1.0f, "Downloading: %.0f of %.0f MB",
                        (double)done / 1048576.0, (double)total / 1048576.0);
}

// Progress is -1 since the number of files to come is unknown.
void modsite_unpack_progress(uint32_t files, uint64_t) { modsite_install_set(1, -1, "Unpacking: %u files", files); }

// The file's extension (dot included) when it is short and only letters and digits.
void download_extension(const char* file_name, char* out, size_t size) {
    out[0] = 0;
    const char* dot = strrchr(file_name, '.');
    if (!dot || strlen(dot) >= 8 || strlen(dot) < 2 || strlen(dot) >= size) return;
    for (const char* p = dot + 1; *p; p++)
        if (!isalnum((unsigned char)*p) || (unsigned char)*p >= 0x80) return;
    strcpy(out, dot);
}

// Runs on the install lane: details, download, unpack, install, each step publishing its status,
// every failure ending in state 2 with the reason.
void run_install(int32_t mod_id, int32_t file_index, bool turn_on) {
    char error[300] = "";
    g_site.cancel.store(0);
    modsite_install_set(1, -1, "Getting the mod's details");
    // Static so the large record stays off the worker thread's stack; only the install lane uses
    // it.
    static ModSiteMod m;
    if (!modsite_profile_parse(mod_id, &m, error, sizeof error)) {
        modsite_install_set(2, -1, "Not installed: %s", error);
        return;
    }
    if (file_index < 0 || file_index >= m.file_count) {
        modsite_install_set(2, -1, "Not installed: it has no files to download");
        return;
    }
    mkdir("mods", 0755);
    // Anything left from an earlier install is removed before the folder is made again.
    plat_remove_tree("mods/.download");
    mkdir("mods/.download", 0755);
    char url[300], local[64], ext[16];
    snprintf(url, sizeof url, "%s/dl/%d", g_site.site, m.file_ids[file_index]);
    download_extension(m.file_names[file_index], ext, sizeof ext);
    // The saved name keeps the extension, presumably so the unpacker can tell the archive kind
    // from it, but takes nothing else from the site's file name.
    snprintf(local, sizeof local, "mods/.download/download%s", ext);
    char name_shown[sizeof m.name], file_shown[sizeof m.file_names[0]];
    rt_log("[gamebanana] installing %s (%d) file %s (%llu bytes)\n", rt_log_shown(m.name, name_shown, sizeof name_shown),
           mod_id, rt_log_shown(m.file_names[file_index], file_shown, sizeof file_shown),
           (unsigned long long)m.file_sizes[file_index]);
    HttpResponse r = {};
    int status = http_download(url, local, nullptr, kDownloadTimeoutMs, kModFileMax, modsite_download_progress, 0, &g_site.cancel, &r);
    http_response_free(&r);
    // The download folder goes before the answer: once the answer is out, a
    // new install may start and make the folder again.
    if (status != 200) {
        plat_remove_tree("mods/.download");
        modsite_install_set(2, -1, "Not installed: %s", status == 0 ? r.error : "GameBanana didn't send the file");
        return;
    }
    modsite_install_set(1, -1, "Unpacking");
    if (!archive_unpack(local, "mods/.download/unpacked", modsite_unpack_progress, 0, error, sizeof error)) {
        plat_remove_tree("mods/.download");
        modsite_install_set(2, -1, "Not installed: %s", error);
        return;
    }
    // The archive is deleted before installing, leaving only the unpacked folder.
    unlink(local);
    static ModInfo info;
    memset(&info, 0, sizeof info);
    copy_text(info.name, sizeof info.name, m.name);
    copy_text(info.author, sizeof info.author, m.submitter);
    copy_text(info.category, sizeof info.category, m.category);
    copy_text(info.license, sizeof info.license, m.license);
    copy_text(info.version, sizeof info.version, m.version);
    snprintf(info.url, sizeof info.url, "%s/mods/%d", g_site.site, mod_id);
    copy_text(info.description, sizeof info.description, m.text);
    info.site_id = mod_id;
    modsite_install_set(1, -1, "Installing");
    // usermods_install reports how many mods it installed: 0 means failure with error set, more
    // than 1 means several versions were found.
    int32_t n = usermods_install("mods/.download/unpacked", &info, turn_on, error, sizeof error);
    plat_remove_tree("mods/.download");
    if (n == 0)
        modsite_install_set(2, -1, "Not installed: %s", error);
    else if (n == 1)
        modsite_install_set(0, 1, "Installed%s", turn_on ? " and on: it shows from the next start" : "");
    else
        modsite_install_set(0, 1, "Installed: %d versions (the first is on; switch under Installed)", n);
}

// Runs on the list lane when categories_wanted was set; replaces the category list, keeping up to
// 32.
void fetch_categories() {
    char path[160], error[200] = "";
    snprintf(path, sizeof path, "/apiv11/Mod/Categories?_idGameRow=%d&_sSort=a_to_z&_nPerpage=50",
             modsite_game_id());
    JsonNode* root = modsite_get_json(path, error, sizeof error);
    g_site.lock.lock();
    g_site.category_count = 0;
    // A failed fetch clears categories_asked so that the next list request asks for them again.
    if (!root) g_site.categories_asked = false;
    for (const JsonNode* c = root ? root->first_child : nullptr; c && g_site.category_count < 32; c = c->next) {
        // Obsolete and empty categories and ones without a valid id are left out.
        if (json_bool(json_get(c, "_bIsObsolete"), false) || count_of(c, "_nItemCount") == 0 || !id_of(c, "_idRow"))
            continue;
        ModSiteCategory* out = &g_site.categories[g_site.category_count++];
        out->row_id = id_of(c, "_idRow");
        out->item_count = count_of(c, "_nItemCount");
        text_of(out->name, sizeof out->name, c, "_sName");
    }
    g_site.lock.unlock();
    json_free(root);
}

// The address is copied under the lock and the fetch runs outside it, so the menu is never held up
// by the network.
void fetch_screenshot(int32_t slot) {
    char url[128];
    g_site.lock.lock();
    copy_text(url, sizeof url, g_site.shots[slot].url);
    g_site.lock.unlock();
    uint8_t* pixels = nullptr;
    int w = 0, h = 0;
    if (screenshot_allowed(url)) {
        HttpResponse r = {};
        http_request("GET", url, nullptr, nullptr, 0, kTimeoutMs, kScreenshotMax, &r);
        // The decoder caps the image side at kMaxImageSide; any failure, including a refused
        // address, marks the slot failed (state 3).
        if (r.status == 200) pixels = http_image_decode(&r, INT32_MAX, kMaxImageSide, &w, &h);
        http_response_free(&r);
    }
    g_site.lock.lock();
    ModSiteScreenshot* s = &g_site.shots[slot];
    s->pixels = pixels;
    s->width = pixels ? w : 0;
    s->height = pixels ? h : 0;
    s->state = pixels ? 2 : 3;
    g_site.lock.unlock();
    char url_shown[sizeof url];
    rt_log("[gamebanana] screenshot %s: %s\n", rt_log_shown(url, url_shown, sizeof url_shown), pixels ? "ok" : "failed");
}

// Runs on the list lane: a search when a query is set, otherwise the index sorted and filtered by
// category; the result replaces the shared list.
void fetch_list() {
    char query[128], path[512], error[200] = "";
    g_site.lock.lock();
    copy_text(query, sizeof query, g_site.query);
    int32_t sort = g_site.sort >= 0 && g_site.sort <= 4 ? g_site.sort : 0, category = g_site.category;
    g_site.lock.unlock();
    if (query[0]) {
        char encoded[400];
        size_t n = 0;
        // Unreserved ASCII passes, every other byte becomes %XX: "a b" gives "a%20b". The n + 4
        // guard keeps room for three escape bytes and the terminator.
        for (const unsigned char* p = (const unsigned char*)query; *p && n + 4 < sizeof encoded; p++) {
            if ((*p < 0x80 && isalnum(*p)) || strchr("-_.~", *p))
                encoded[n++] = (char)*p;
            else
                n += (size_t)snprintf(encoded + n, sizeof encoded - n, "%%%02X", *p);
        }
        encoded[n] = 0;
        snprintf(path, sizeof path,
                 "/apiv11/Util/Search/Results?_sModelName=Mod&_sOrder=best_match&_idGameRow=%d&_sSearchString=%s"
                 "&_nPerpage=50",
                 modsite_game_id(), encoded);
    } else {
        // The filter keys are written with their brackets already encoded as %5B and %5D.
        int n = snprintf(path, sizeof path, "/apiv11/Mod/Index?_nPerpage=50&_aFilters%%5BGeneric_Game%%5D=%d&_sSort=%s",
                         modsite_game_id(), kSortNames[sort]);
        // The category filter is appended only when the first part fitted whole.
        if (category > 0 && n > 0 && (size_t)n < sizeof path)
            snprintf(path + n, sizeof path - (size_t)n, "&_aFilters%%5BGeneric_Category%%5D=%d", category);
    }
    JsonNode* root = modsite_get_json(path, error, sizeof error);
    // Static keeps the 100 rows off the stack; only the list lane runs this.
    static ModSiteMod rows[100];
    int32_t count = 0;
    const JsonNode* records = json_get(root, "_aRecords");
    for (const JsonNode* it = records ? records->first_child : nullptr; it && count < 100; it = it->next) {
        // Search results may name other kinds of item; a record with no model name counts as a
        // mod.
        const char* model = json_string(json_get(it, "_sModelName"), "Mod");
        if (strcmp(model, "Mod") || !id_of(it, "_idRow")) continue;
        ModSiteMod* row = &rows[count++];
        memset(row, 0, sizeof *row);
        row->id = id_of(it, "_idRow");
        text_of(row->name, sizeof row->name, it, "_sName");
        text_of(row->submitter, sizeof row->submitter, json_get(it, "_aSubmitter"), "_sName");
        text_of(row->category, sizeof row->category, json_get(it, "_aRootCategory"), "_sName");
    }
    json_free(root);
    g_site.lock.lock();
    memcpy(g_site.list, rows, sizeof(ModSiteMod) * (size_t)count);
    g_site.list_count = count;
    // error is set only when the page itself failed, which also leaves count at 0.
    g_site.list_status = error[0] ? 2 : 0;
    // With rows there is no status line; with none it is the error, or "nothing found".
    copy_text(g_site.status_text, sizeof g_site.status_text, count ? "" : error[0] ? error : "nothing found");
    g_site.lock.unlock();
    char query_shown[sizeof query];
    rt_log("[gamebanana] list%s%s: %d mods%s%s\n", query[0] ? " for " : "", rt_log_shown(query, query_shown, sizeof query_shown),
           count, error[0] ? ": " : "", error);
}

constexpr uint64_t kDetailsRetryNs = 30000000000ull;

// Under the lock: the details of id failed less than kDetailsRetryNs ago.
bool details_failed_lately(int32_t id) {
    // The subtraction is unsigned; an empty slot has id 0, which no request uses since ids are
    // positive.
    uint64_t now = plat_now_ns();
    for (const ModSiteBrowser::Failed& f : g_site.details_failed)
        if (f.id == id && now - f.at_ns < kDetailsRetryNs) return true;
    return false;
}

// Runs on the details lane; a failure goes into the ring so the menu's per-frame requests do not
// refetch it before kDetailsRetryNs.
void fetch_details(int32_t id) {
    static ModSiteMod m;
    char error[200] = "";
    if (!modsite_profile_parse(id, &m, error, sizeof error)) {
        std::lock_guard<std::mutex> hold(g_site.lock);
        g_site.details_failed[g_site.details_failed_next] = {id, plat_now_ns()};
        g_site.details_failed_next = (g_site.details_failed_next + 1) % 16;
        // Cleared on both paths, otherwise modsite_details_request would keep treating this id as
        // in progress.
        g_site.details_fetching = 0;
        return;
    }
    g_site.lock.lock();
    g_site.details_fetching = 0;
    int32_t slot = -1;
    for (int32_t i = 0; i < g_site.cache_count; i++)
        if (g_site.cache[i].id == id) slot = i;
    // An existing entry for the id is refreshed in place; with 64 entries held, the last slot is
    // overwritten.
    if (slot < 0) slot = g_site.cache_count < 64 ? g_site.cache_count++ : 63;
    g_site.cache[slot] = m;
    g_site.lock.unlock();
}

// Under the lock: the first queued screenshot, or -1.
int32_t shot_waiting() {
    for (int32_t i = 0; i < g_site.shot_count; i++)
        if (g_site.shots[i].state == 1) return i;
    return -1;
}

// Under the lock: whether the lane has work.
bool work_waiting(int lane) {
    // Each lane wakes only for its own kind of work, the same shared condition variable serving
    // all four.
    switch (lane) {
    case kLaneList: return g_site.list_wanted || g_site.categories_wanted;
    case kLaneDetails: return g_site.details_queued > 0;
    case kLaneScreenshots: return shot_waiting() >= 0;
    default: return g_site.install_wanted;
    }
}

// Each lane loops forever: it waits for its work, claims it under the lock, then runs the fetch
// unlocked so other lanes and the menu proceed.
void* modsite_worker(void* arg) {
    const int lane = (int)(intptr_t)arg;
    for (;;) {
        std::unique_lock<std::mutex> hold(g_site.lock);
        g_site.wake.wait(hold, [lane] { return work_waiting(lane); });
        bool list = false, categories = false, install = false;
        int32_t details = 0, shot = -1;
        if (lane == kLaneList) {
            list = g_site.list_wanted;
            categories = g_site.categories_wanted;
            // Both flags are cleared as they are claimed, so requests made during the fetch wake
            // the lane again afterwards.
            g_site.list_wanted = g_site.categories_wanted = false;
        } else if (lane == kLaneDetails) {
            // The queue pops from its end; details_fetching marks the id so it is not queued twice
            // meanwhile.
            details = g_site.details_queue[--g_site.details_queued];
            g_site.details_fetching = details;
        } else if (lane == kLaneScreenshots) {
            // The slot stays in state 1 until fetch_screenshot finishes; this lane alone fetches
            // screenshots, so it is not picked twice.
            shot = shot_waiting();
        } else {
            install = true;
            g_site.install_wanted = false;
        }
        // Read for every lane but used only when this lane claimed the install; copied here
        // because run_install runs without the lock.
        int32_t mod = g_site.install_mod, file = g_site.install_file;
        bool on = g_site.install_on;
        hold.unlock();
        if (categories) fetch_categories();
        if (shot >= 0) fetch_screenshot(shot);
        if (install) run_install(mod, file, on);
        if (list) fetch_list();
        if (details) fetch_details(details);
    }
    return nullptr;
}

// Under the lock: the cached details of id, or null.
const ModSiteMod* cached(int32_t id) {
    for (int32_t i = 0; i < g_site.cache_count; i++)
        if (g_site.cache[i].id == id) return &g_site.cache[i];
    return nullptr;
}

}  // namespace

// The site can be used only when the running game has a site id.
bool modsite_available() { return modsite_game_id() > 0; }

// The page address uses the configured site, so the worker is started here to have it set.
void modsite_page_url(int32_t mod_id, char* out, size_t size) {
    std::lock_guard<std::mutex> hold(g_site.lock);
    ensure_worker();
    snprintf(out, size, "%s/mods/%d", g_site.site, mod_id);
}

void modsite_site_host(char* out, size_t size) {
    std::lock_guard<std::mutex> hold(g_site.lock);
    ensure_worker();
    if (!https_host(g_site.site, out, size) && size) out[0] = 0;
}

// Asks for a new list for text, an empty text meaning the index with the current sort and
// category; the categories are requested too until they were once had.
void modsite_list_request(const char* text) {
    if (!modsite_available()) return;
    g_site.lock.lock();
    ensure_worker();
    copy_text(g_site.query, sizeof g_site.query, text);
    if (!g_site.categories_asked) g_site.categories_asked = g_site.categories_wanted = true;
    g_site.list_wanted = true;
    g_site.list_status = 1;
    copy_text(g_site.status_text, sizeof g_site.status_text, "Loading from GameBanana...");
    g_site.wake.notify_all();
    g_site.lock.unlock();
}

// Takes effect from the next list request; the values are checked only when fetch_list uses them.
void modsite_query_set(int32_t sort, int32_t category) {
    g_site.lock.lock();
    g_site.sort = sort;
    g_site.category = category;
    g_site.lock.unlock();
}

// Returns the list status (1 loading, 0 done, 2 failed) and copies its line.
int32_t modsite_status(char* text, size_t size) {
    g_site.lock.lock();
    if (text && size) copy_text(text, size, g_site.status_text);
    int32_t s = g_site.list_status;
    g_site.lock.unlock();
    return s;
}

// Copies up to n rows, each replaced by its cached details page when that is known, so rows gain
// detail as pages arrive.
int32_t modsite_list_copy(ModSiteMod* out, int32_t n) {
    g_site.lock.lock();
    int32_t count = g_site.list_count < n ? g_site.list_count : n;
    for (int32_t i = 0; i < count; i++) {
        const ModSiteMod* c = cached(g_site.list[i].id);
        out[i] = c ? *c : g_site.list[i];
    }
    g_site.lock.unlock();
    // A negative n gives 0 copies.
    return count < 0 ? 0 : count;
}

int32_t modsite_categories_copy(ModSiteCategory* out, int32_t n) {
    g_site.lock.lock();
    int32_t count = g_site.category_count < n ? g_site.category_count : n;
    if (count > 0) memcpy(out, g_site.categories, sizeof(ModSiteCategory) * (size_t)count);
    g_site.lock.unlock();
    return count < 0 ? 0 : count;
}

// Skips ids already cached, queued, being fetched or failed lately, and drops the request while 16
// are queued; the menu calls this every frame for the lit row.
void modsite_details_request(int32_t mod_id) {
    g_site.lock.lock();
    ensure_worker();
    bool queued = cached(mod_id) != nullptr || g_site.details_queued >= 16 || g_site.details_fetching == mod_id ||
                  details_failed_lately(mod_id);
    for (int32_t i = 0; i < g_site.details_queued; i++) queued = queued || g_site.details_queue[i] == mod_id;
    if (!queued) {
        g_site.details_queue[g_site.details_queued++] = mod_id;
        g_site.wake.notify_all();
    }
    g_site.lock.unlock();
}

// Returns false until the details lane has cached the page.
bool modsite_details_get(int32_t mod_id, ModSiteMod* out) {
    g_site.lock.lock();
    const ModSiteMod* c = cached(mod_id);
    if (c) *out = *c;
    g_site.lock.unlock();
    return c != nullptr;
}

// Null until ready; a width of -1 marks a failed screenshot. A missing slot is made, and queued,
// only once the mod's details are cached and the index names one of its images.
const uint8_t* modsite_screenshot_get(int32_t mod_id, int32_t index, int32_t* width, int32_t* height) {
    g_site.lock.lock();
    ensure_worker();
    *width = 0;
    *height = 0;
    const uint8_t* pixels = nullptr;
    int32_t slot = -1;
    for (int32_t i = 0; i < g_site.shot_count; i++)
        if (g_site.shots[i].mod_id == mod_id && g_site.shots[i].index == index) slot = i;
    if (slot >= 0) {
        const ModSiteScreenshot* s = &g_site.shots[slot];
        if (s->state == 3) *width = -1;
        if (s->state == 2) {
            pixels = s->pixels;
            *width = s->width;
            *height = s->height;
        }
    } else if (const ModSiteMod* c = cached(mod_id)) {
        // At most 24 screenshots are ever requested; no slot is given back in this file, so later
        // ones stay null with width 0.
        if (index >= 0 && index < c->image_count && g_site.shot_count < 24) {
            ModSiteScreenshot* s = &g_site.shots[g_site.shot_count++];
            memset(s, 0, sizeof *s);
            s->mod_id = mod_id;
            s->index = index;
            copy_text(s->url, sizeof s->url, c->images[index]);
            s->state = 1;
            g_site.wake.notify_all();
        }
    }
    g_site.lock.unlock();
    return pixels;
}

// Ignored while an install runs (state 1); otherwise the state turns to running at once so the
// menu shows it before the lane starts.
void modsite_install_start(int32_t mod_id, int32_t file_index, bool turn_on) {
    g_site.lock.lock();
    ensure_worker();
    if (g_site.install_state != 1) {
        g_site.install_mod = mod_id;
        g_site.install_file = file_index;
        g_site.install_on = turn_on;
        g_site.install_wanted = true;
        g_site.install_state = 1;
        g_site.install_reported = mod_id;
        g_site.install_progress = -1;
        copy_text(g_site.install_text, sizeof g_site.install_text, "Starting");
        g_site.wake.notify_all();
    }
    g_site.lock.unlock();
}

// Returns the install state (1 running, 0 installed, 2 failed) with the mod, progress and text of
// the latest one.
int32_t modsite_install_status(int32_t* mod_id, float* progress, char* text, size_t size) {
    g_site.lock.lock();
    if (mod_id) *mod_id = g_site.install_reported;
    if (progress) *progress = g_site.install_progress;
    if (text && size) copy_text(text, size, g_site.install_text);
    int32_t s = g_site.install_state;
    g_site.lock.unlock();
    return s;
}

// Atomic, so no lock is taken; only a running download polls it.
void modsite_cancel() { g_site.cancel.store(1); }

// Turns HTML into plain text: whitespace runs become one space, the listed entities become their
// character, tags are dropped, and the break tags start a new line. "<p>a&amp;b</p>" gives "a&b".
void html_to_text(const char* html, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    // A one-byte buffer stays empty, as does a null source.
    if (size < 2 || !html) return;
    static const struct {
        const char* entity;
        char c;
    } kEntities[] = {{"&amp;", '&'},  {"&lt;", '<'},    {"&gt;", '>'},   {"&quot;", '"'},
                     {"&#39;", '\''}, {"&nbsp;", ' '}, {"&apos;", '\''}};
    static const char* const kBreaks[] = {"<br", "</p", "<li", "</h", "</div"};
    // Each step writes at most one byte, so stopping at size - 2 always leaves room for the
    // terminator.
    size_t n = 0, max = size - 2;
    bool line_start = true;
    for (const char* p = html; *p && n < max;) {
        char c = *p;
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
            // Leading and repeated blanks are dropped; line_start marks that a blank or break was
            // just written.
            if (!line_start) out[n++] = ' ';
            line_start = true;
            p++;
            continue;
        }
        if (c == '&') {
            bool matched = false;
            for (const auto& e : kEntities) {
                size_t len = strlen(e.entity);
                if (!strncmp(p, e.entity, len)) {
                    out[n++] = e.c;
                    p += len;
                    matched = true;
                    break;
                }
            }
            line_start = false;
            // An unknown entity keeps its '&' and the rest is copied as ordinary text.
            if (!matched) {
                out[n++] = '&';
                p++;
            }
            continue;
        }
        if (c == '<') {
            bool br = false;
            for (const char* b : kBreaks) br = br || !strncasecmp(p, b, strlen(b));
            const char* close = strchr(p, '>');
            // A tag with no closing '>' drops the rest of the input.
            p = close ? close + 1 : p + strlen(p);
            if (br) {
                // No two breaks in a row; a blank before the break stays until the final trim.
                if (n > 0 && out[n - 1] != '\n') out[n++] = '\n';
                line_start = true;
            }
            continue;
        }
        out[n++] = c;
        line_start = false;
        p++;
    }
    while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\n')) n--;
    out[n] = 0;
}
