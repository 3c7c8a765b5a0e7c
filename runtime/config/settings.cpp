/*
 * Holds the runtime's settings in g_settings, which starts as kSettingsDefaults. settings_load
 * fills it once from a text file of "key = value" lines, and settings_save writes the whole file
 * back. Known keys go through the flag table and apply. Any other key goes to a registered extra
 * reader, and the matching extra writer appends its own lines when the file is formatted, so
 * another component can keep its keys in the same file. Loading clamps volume and menu scale and
 * lets two environment variables override values from the file. Saving formats a copy of the
 * record under a mutex and replaces the file through file_replace.
 */
#include "config/settings.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "config/file_replace.h"
#include "diag/log.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

const Settings kSettingsDefaults = {
    .aspect = 0,
    .fullscreen = 0,
    .resolution = 0,
    .upscaler = 2,
    .antialias = 0,
    .frame_gen = 0,
    .volume = 1.0f,
    .reverb = 1,
    .movie_audio = 1,
    .show_fps = 0,
    .menu_scale = 1.0f,
    .show_memory = 0,
    .dpad_move = 0,
    .pads_from_p2 = 0,
    .language = 0,
    .prompts = 0,
    .aspect_asked = 0,
    .menu_tip_seen = 0,
    .clean_usernames = 1,
    .own_flag = {'C', 'A', 0},
    .maker_flags = 1,
    .strip_discord_tags = 1,
    .replace_bad_mii = 1,
    .show_ravove_version = 1,
    .skip_intro = 0,
    .mute = 0,
    .keep_obj_cache = 0,
    .skip_mode_select = 0,
    .theme = 0,
    .ahead_fast = 0,
};

Settings g_settings = kSettingsDefaults;

namespace {

// extra_read and extra_write are atomics, so a pointer stored by settings_extra_register is read
// whole by load and save.
struct SettingsFileState {
    bool loaded = false;      // the first settings_load has run
    std::mutex save_lock;     // one writer of the file at a time
    std::atomic<SettingsExtraRead> extra_read;
    std::atomic<SettingsExtraWrite> extra_write;
};
// constinit makes this constant-initialized, so the mutex and the atomics exist before any dynamic
// initializer runs.
constinit SettingsFileState g_settings_file;

// A settings value is the code's position plus one, with 0 meaning automatic: "fr" reads as 4, and
// 4 is written back as "fr".
const char* const kLanguageCodes[] = {"ja", "en-US", "es", "fr", "de", "it",
                                      "nl", "ru", "ko", "zh-CN", "zh-TW"};
const char* const kLanguageNames[] = {
    "Japanese", "English", "Spanish", "French", "German", "Italian",
    "Dutch", "Russian", "Korean", "Chinese (Simplified)", "Chinese (Traditional)"};
// apply searches from the second entry with base 1, so "xbox" reads as 2, while "auto" or an
// unknown word reads as 0. format_settings writes entry 0 ("auto") for the value 0.
const char* const kPromptNames[] = {"auto", "nintendo", "xbox", "playstation"};

// A non-empty QUINTREL_SETTINGS wins. Otherwise the name is relative, so it resolves in the
// current folder.
const char* settings_path() {
    const char* env = env_get("QUINTREL_SETTINGS");
    return env && *env ? env : "qarn.ini";
}

// A member pointer lets apply set any uint8_t field from this table. A value counts as 1 when atoi
// gives nonzero: "2" gives 1 and "yes" gives 0.
struct FlagKey {
    const char* key;
    uint8_t Settings::*field;
};
const FlagKey kFlagKeys[] = {
    {"fullscreen", &Settings::fullscreen},
    {"reverb", &Settings::reverb},
    {"movie_audio", &Settings::movie_audio},
    {"skip_intro", &Settings::skip_intro},
    {"clean_usernames", &Settings::clean_usernames},
    {"maker_flags", &Settings::maker_flags},
    {"strip_discord_tags", &Settings::strip_discord_tags},
    {"replace_bad_mii", &Settings::replace_bad_mii},
    {"show_ravove_version", &Settings::show_ravove_version},
    {"skip_mode_select", &Settings::skip_mode_select},
    {"keep_obj_cache", &Settings::keep_obj_cache},
    {"mute", &Settings::mute},
    {"show_fps", &Settings::show_fps},
    {"show_memory", &Settings::show_memory},
    {"ahead_fast", &Settings::ahead_fast},
    {"dpad_move", &Settings::dpad_move},
    {"pads_from_p2", &Settings::pads_from_p2},
    {"aspect_asked", &Settings::aspect_asked},
    {"menu_tip_seen", &Settings::menu_tip_seen},
};

int32_t parse_resolution(const char* v) {
    if (strcmp(v, "dynamic") == 0) return 9;
    if (strncmp(v, "50%", 3) == 0) return 12;
    if (strncmp(v, "25%", 3) == 0) return 11;
    if (strncmp(v, "75%", 3) == 0 || strncmp(v, "67%", 3) == 0) return 10;
    int n = atoi(v);
    if (n <= 0) return 0;
    return n > 4 ? 4 : n;
}

// A name that is not found gives 0 whatever base is.
int32_t index_of(const char* v, const char* const* names, int count, int32_t base) {
    for (int i = 0; i < count; i++)
        if (strcmp(v, names[i]) == 0) return base + i;
    return 0;
}

// One "key = value" line into g_settings. Returns false for a key the
// settings store does not know.
bool apply(const char* key, const char* v) {
    Settings& s = g_settings;
    for (const FlagKey& f : kFlagKeys) {
        if (strcmp(key, f.key) == 0) {
            s.*f.field = atoi(v) != 0;
            return true;
        }
    }
    if (strcmp(key, "aspect") == 0) s.aspect = strcmp(v, "original") == 0;
    else if (strcmp(key, "volume") == 0) s.volume = (float)atof(v);
    else if (strcmp(key, "menu_scale") == 0) s.menu_scale = (float)atof(v);
    else if (strcmp(key, "own_flag") == 0) {
        // Only a two-character value is taken. Three bytes are copied, so the NUL comes along.
        if (strlen(v) == 2) memcpy(s.own_flag, v, 3);
    } else if (strcmp(key, "theme") == 0) s.theme = strcmp(v, "NES") == 0;
    else if (strcmp(key, "resolution") == 0) s.resolution = parse_resolution(v);
    else if (strcmp(key, "upscaler") == 0) s.upscaler = strcmp(v, "bilinear") == 0 ? 0 : 2;
    else if (strcmp(key, "frame_gen") == 0)
        s.frame_gen = strcmp(v, "120") == 0 ? 1 : strcmp(v, "replay") == 0 ? 2 : 0;
    else if (strcmp(key, "antialias") == 0) s.antialias = strcmp(v, "off") == 0 ? 0 : 1;
    else if (strcmp(key, "prompts") == 0) s.prompts = index_of(v, kPromptNames + 1, 3, 1);
    else if (strcmp(key, "language") == 0) s.language = index_of(v, kLanguageCodes, 11, 1);
    else return false;
    return true;
}

// Reads one line of at most 255 characters; the rest of a longer line is
// dropped, so that its tail is never read as a line of its own.
bool read_line(FILE* f, char* line, size_t size) {
    if (!fgets(line, (int)size, f)) return false;
    size_t len = strlen(line);
    // A buffer that ends without a newline before end of file holds a cut line, so the rest up to
    // the next newline is read and dropped. The last line of a file with no newline is left alone.
    if (len > 0 && line[len - 1] != '\n' && !feof(f)) {
        int c;
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The file's text for the record, in the file's fixed order.
char* format_settings(const Settings& s, size_t* out_len) {
    char* buf = nullptr;
    FILE* m = open_memstream(&buf, out_len);
    if (!m) return nullptr;
    fprintf(m, "# corvale settings (edited from the in-game menu: F1, Esc, or Minus+Plus on a controller)\n");
    fprintf(m, "aspect = %s\n", s.aspect == 1 ? "original" : "unlocked");
    fprintf(m, "fullscreen = %d\n", s.fullscreen);
    fprintf(m, "volume = %.2f\n", (double)s.volume);
    fprintf(m, "mute = %d\n", s.mute);
    fprintf(m, "reverb = %d\n", s.reverb);
    fprintf(m, "movie_audio = %d\n", s.movie_audio);
    fprintf(m, "skip_intro = %d\n", s.skip_intro);
    fprintf(m, "clean_usernames = %d\n", s.clean_usernames);
    fprintf(m, "maker_flags = %d\n", s.maker_flags);
    fprintf(m, "own_flag = %.2s\n", s.own_flag);
    fprintf(m, "strip_discord_tags = %d\n", s.strip_discord_tags);
    fprintf(m, "replace_bad_mii = %d\n", s.replace_bad_mii);
    fprintf(m, "show_ravove_version = %d\n", s.show_ravove_version);
    fprintf(m, "skip_mode_select = %d\n", s.skip_mode_select);
    fprintf(m, "keep_obj_cache = %d\n", s.keep_obj_cache);
    fprintf(m, "show_fps = %d\n", s.show_fps);
    fprintf(m, "menu_scale = %.2f\n", (double)s.menu_scale);
    fprintf(m, "show_memory = %d\n", s.show_memory);
    fprintf(m, "ahead_fast = %d\n", s.ahead_fast);
    fprintf(m, "theme = %s\n", s.theme == 1 ? "NES" : "Default");
    fprintf(m, "upscaler = %s\n", s.upscaler == 1 ? "metalfx" : s.upscaler == 2 ? "fsr1" : "bilinear");
    fprintf(m, "frame_gen = %s\n", s.frame_gen == 1 ? "120" : s.frame_gen == 2 ? "replay" : "off");
    fprintf(m, "antialias = %s\n", s.antialias == 1 ? "smaa" : "off");
    switch (s.resolution) {
    case 9: fprintf(m, "resolution = dynamic\n"); break;
    case 10: fprintf(m, "resolution = 75%%\n"); break;
    case 11: fprintf(m, "resolution = 25%%\n"); break;
    case 12: fprintf(m, "resolution = 50%%\n"); break;
    default:
        if (s.resolution >= 1 && s.resolution <= 8) fprintf(m, "resolution = %dx\n", s.resolution);
        else fprintf(m, "resolution = match\n");
    }
    fprintf(m, "dpad_move = %d\n", s.dpad_move);
    fprintf(m, "pads_from_p2 = %d\n", s.pads_from_p2);
    // Masking with 3 keeps any stored value inside the four names.
    fprintf(m, "prompts = %s\n", kPromptNames[s.prompts & 3]);
    // Values outside 1..11 are written as "auto", which apply reads back as 0.
    fprintf(m, "language = %s\n",
            s.language >= 1 && s.language <= 11 ? kLanguageCodes[s.language - 1] : "auto");
    fprintf(m, "aspect_asked = %d\n", s.aspect_asked);
    fprintf(m, "menu_tip_seen = %d\n", s.menu_tip_seen);
    if (SettingsExtraWrite extra = g_settings_file.extra_write.load()) extra(m);
    // fclose flushes the stream. On failure the half-built buffer is freed and no text is
    // returned.
    if (fclose(m) != 0) {
        free(buf);
        return nullptr;
    }
    return buf;
}

}  // namespace

// Only the first call reads the file; later calls return at once. A file that cannot be opened
// leaves g_settings at its defaults and logs nothing.
void settings_load() {
    SettingsFileState& st = g_settings_file;
    if (st.loaded) return;
    st.loaded = true;
    const char* path = settings_path();
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return;
    }

    Settings& s = g_settings;
    bool asked_seen = false, tip_seen = false;
    char line[256];
    while (read_line(f, line, sizeof line)) {
        char key[64], value[128] = "";
        // The key stops at '=' or a space, and the value takes the rest of the line up to 127
        // characters. "volume=0.8" and "volume = 0.8" both give "volume" and "0.8". A line holding
        // only "# ..." yields the key "#" with an empty value, which apply refuses and passes to
        // the extra reader. Blank lines are skipped.
        if (sscanf(line, " %63[^= ] = %127[^\n]", key, value) < 1) continue;
        size_t vlen = strlen(value);
        if (vlen > 0 && value[vlen - 1] == '\r') value[vlen - 1] = 0;  // a CR LF line end
        // A file that lacks either key gets 1 for it, while having no file at all keeps the
        // default 0.
        asked_seen = asked_seen || strcmp(key, "aspect_asked") == 0;
        tip_seen = tip_seen || strcmp(key, "menu_tip_seen") == 0;
        if (!apply(key, value))
            if (SettingsExtraRead extra = st.extra_read.load()) extra(key, value);
    }
    fclose(f);
    if (!asked_seen) s.aspect_asked = 1;
    if (!tip_seen) s.menu_tip_seen = 1;

    // The negated comparison also catches NaN from atof. For example, "volume = 3" ends up as 2.0
    // and "menu_scale = 0.1" as 0.5.
    if (!(s.volume >= 0.0f)) s.volume = 0.0f;  // NaN included
    if (s.volume > 2.0f) s.volume = 2.0f;
    if (!(s.menu_scale >= 0.5f)) s.menu_scale = 0.5f;
    if (s.menu_scale > 1.5f) s.menu_scale = 1.5f;

    // The environment is read after the file, so these two variables override whatever the file
    // says.
    const char* env = env_get("RAVOVE_SKIP_INTRO");
    if (env) s.skip_intro = atoi(env) != 0;
    env = env_get("RAVOVE_SKIP_MODE_SELECT");
    if (env) s.skip_mode_select = atoi(env) != 0;
    rt_log("[settings] loaded %s\n", path);
}

// Extra keys are read only during the first settings_load, so a reader registered after that never
// sees the file's keys. The writer is used by every later save.
void settings_extra_register(SettingsExtraRead read, SettingsExtraWrite write) {
    g_settings_file.extra_read.store(read);
    g_settings_file.extra_write.store(write);
}

// The mutex lets one save at a time in this process format and write the file. file_replace makes
// writers in other processes take turns.
void settings_save() {
    SettingsFileState& st = g_settings_file;
    st.save_lock.lock();
    const char* path = settings_path();
    Settings snapshot = g_settings;
    size_t len = 0;
    char* text = format_settings(snapshot, &len);

    // A save that fails or is cut short leaves the previous file whole.
    bool ok = text && file_replace(path, text, len, 0644);
    free(text);
    // A failure is only logged, and the caller is not told.
    if (!ok) rt_log("[settings] cannot write %s\n", path);
    st.save_lock.unlock();
}

const char* settings_language_code() {
    int32_t l = g_settings.language;
    // Automatic (0) or any out-of-range value gives "en-US".
    return l >= 1 && l <= 11 ? kLanguageCodes[l - 1] : "en-US";
}

const char* settings_language_name() {
    int32_t l = g_settings.language;
    // 0 is shown as "Auto", and a value outside 1..11 falls back to "English".
    if (l == 0) return "Auto";
    return l >= 1 && l <= 11 ? kLanguageNames[l - 1] : "English";
}

bool settings_ahead_fast() { return g_settings.ahead_fast != 0; }
