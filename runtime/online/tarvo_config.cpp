#include "online/tarvo_config.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "config/file_replace.h"
#include "config/json.h"
#include "diag/log.h"
#include "net/netcfg.h"
#include "online/tarvo_mii.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

constexpr size_t kFileMax = kTarvoConfigMaxBytes + 1;
constexpr const char* kServerName = kTarvoServerName;

struct ConfigState {
    std::mutex lock;  // the record's fields, the read-once flag and file writes
    std::mutex account;
    TarvoConfig config;
    // What a value too long for its field was cut to on loading: flagged for
    // as long as the field still holds it, and saved as the whole value read
    // (never as the cut text, which would load as valid at the next start).
    char cut_domain[30];
    char cut_token[23];
    char read_domain[kFileMax];
    char read_token[kFileMax];
    bool read_once = false;
    std::atomic<void (*)()> reset_hook{nullptr};
    TarvoConfigField rows[8];
    // Counts the changes of the record's fields (under lock).
    uint64_t generation = 1;
    // The Online tab's working copy of the editable fields, which its rows
    // point at: touched by the menu's thread alone, filled from the record
    // whenever the record changed since, and committed by tarvo_menu_check.
    char menu_domain[30];
    char menu_token[23];
    uint64_t menu_generation = 0;
};
ConfigState g_cfg;
// The configuration path adopted from the setup, once (see tarvo_config_path_adopt).
std::atomic<const char*> g_adopted_path{nullptr};

bool host_chars(const char* s) {
    for (const char* p = s; *p; p++)
        if (!((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '-' ||
              *p == '.'))
            return false;
    return true;
}

bool printable(const char* s) {
    for (const char* p = s; *p; p++)
        if (*p < 0x20 || *p > 0x7E) return false;
    return true;
}

bool dotted_ip4(const char* s) {
    int parts = 0;
    const char* p = s;
    for (;;) {
        size_t n = strspn(p, "0123456789");
        if (n == 0 || n > 3 || atoi(p) > 255) return false;
        parts++;
        p += n;
        if (*p == 0) return parts == 4;
        if (*p != '.' || parts == 4) return false;
        p++;
    }
}

// Stores value cut to the field; cut receives the stored text and read the
// whole value when the value did not fit, else cut stays empty.
void store(char* field, size_t size, const char* value, char* cut, char* read) {
    size_t n = strnlen(value, size - 1);
    memcpy(field, value, n);
    field[n] = 0;
    if (value[n]) {
        memcpy(cut, field, n + 1);
        snprintf(read, kFileMax, "%s", value);
    } else {
        cut[0] = 0;
    }
}

// A value holding a NUL: the field keeps the part before it, flagged as cut
// (never used), and a save writes the whole value back with each NUL as
// U+FFFD, so that it is never read again as that part alone.
void keep_with_nul(const JsonNode* node, const char* field, char* cut, char* read) {
    memcpy(cut, field, strlen(field) + 1);
    size_t o = 0;
    for (size_t i = 0; i < node->text_len && o + 4 < kFileMax; i++) {
        if (node->text[i]) {
            read[o++] = node->text[i];
        } else {
            memcpy(read + o, "\xEF\xBF\xBD", 3);
            o += 3;
        }
    }
    read[o] = 0;
}

// The field still holds what its value was cut to on loading.
bool still_cut(const char* field, const char* cut) { return cut[0] && strcmp(field, cut) == 0; }

bool ip_allowed(const char* s) { return !*s || dotted_ip4(s); }

// Sets the record's invalid bits from what its fields hold; called after
// every change of them.
void check_locked() {
    TarvoConfig& c = g_cfg.config;
    g_cfg.generation++;
    c.invalid = 0;
    if (!host_chars(c.domain) || still_cut(c.domain, g_cfg.cut_domain)) c.invalid |= kTarvoDomainInvalid;
    if (!printable(c.token) || still_cut(c.token, g_cfg.cut_token)) c.invalid |= kTarvoTokenInvalid;
    if (!ip_allowed(c.ip)) c.invalid |= kTarvoIpInvalid;
}

bool usable(const TarvoConfig& c) {
    return c.domain[0] && strlen(c.token) == kTarvoTokenLength &&
           !(c.invalid & (kTarvoDomainInvalid | kTarvoTokenInvalid));
}

// value with '"' and '\\' escaped, and control bytes as \u00XX, so that
// whatever a field holds the file stays JSON.
void json_escaped(const char* value, char* out, size_t size) {
    size_t o = 0;
    for (const char* p = value; *p && o + 7 < size; p++) {
        unsigned char b = (unsigned char)*p;
        if (b < 0x20 || b == 0x7F) {
            o += (size_t)snprintf(out + o, size - o, "\\u%04x", b);
            continue;
        }
        if (b == '"' || b == '\\') out[o++] = '\\';
        out[o++] = *p;
    }
    out[o] = 0;
}

// value for a log line: bytes outside 32-126 shown as '?'.
void log_text(const char* value, char* out, size_t size) {
    size_t o = 0;
    for (const char* p = value; *p && o + 1 < size; p++) out[o++] = *p >= 0x20 && *p <= 0x7E ? *p : '?';
    out[o] = 0;
}

void save_locked() {
    const char* path = tarvo_config_path();
    const TarvoConfig& c = g_cfg.config;
    // Under the lock: one writer at a time. A value read whole may take six
    // bytes for each of its own once escaped.
    static char domain[6 * kFileMax + 8], token[6 * kFileMax + 8], ip[400], text[12 * kFileMax + 1024];
    json_escaped(still_cut(c.domain, g_cfg.cut_domain) ? g_cfg.read_domain : c.domain, domain, sizeof domain);
    json_escaped(still_cut(c.token, g_cfg.cut_token) ? g_cfg.read_token : c.token, token, sizeof token);
    json_escaped(c.ip, ip, sizeof ip);
    int n = c.ip[0] ? snprintf(text, sizeof text, "{\n  \"domain\": \"%s\",\n  \"token\": \"%s\",\n  \"ip\": \"%s\"\n}\n",
                               domain, token, ip)
                    : snprintf(text, sizeof text, "{\n  \"domain\": \"%s\",\n  \"token\": \"%s\"\n}\n", domain, token);
    if (n < 0 || (size_t)n >= sizeof text || !file_replace(path, text, (size_t)n, 0600)) {
        rt_log("[tarvo] cannot write %s\n", path);
        return;
    }
    char shown_domain[30], shown_ip[64];
    log_text(c.domain, shown_domain, sizeof shown_domain);
    log_text(c.ip, shown_ip, sizeof shown_ip);
    rt_log("[tarvo] %s written (domain \"%s\"%s%s, token %s)\n", path, shown_domain, c.ip[0] ? " at " : "", shown_ip,
           c.token[0] ? "set" : "not set");
}

// The file's text, read before the configuration's lock is taken (the lock
// is never held across a file read). A small regular file only: a FIFO or
// device there never blocks the boot. Null when there is nothing to load.
struct ConfigText {
    char* text = nullptr;
    size_t n = 0;
    ~ConfigText() { free(text); }
};

void read_text(const char* path, ConfigText* out) {
    if (plat_read_file(AT_FDCWD, path, 0, kFileMax - 1, &out->text, &out->n)) return;
    out->text = nullptr;
    if (errno == EFBIG)
        rt_log("[tarvo] %s is larger than %zu bytes: ignored\n", path, kFileMax);
    else
        rt_log("[tarvo] there is no %s in the data folder: the game's online course mode stays off\n", path);
}

bool load_locked(const char* path, const ConfigText& file) {
    if (!file.text) return false;
    JsonNode* root = json_parse(file.text, file.n);
    if (!root || root->type != JSON_OBJECT) {
        json_free(root);
        rt_log("[tarvo] %s is not valid JSON: ignored\n", path);
        return false;
    }
    const JsonNode* domain_node = json_get(root, "domain");
    const JsonNode* token_node = json_get(root, "token");
    const JsonNode* ip_node = json_get(root, "ip");
    const char* domain = json_string(domain_node, "");
    const char* token = json_string(token_node, "");
    const char* ip = json_string(ip_node, "");
    // A value with a NUL would be taken as the part before it: the domain and
    // the token are kept as that part, flagged; the ip is left out.
    bool domain_nul = json_string_has_nul(domain_node), token_nul = json_string_has_nul(token_node);
    if (json_string_has_nul(ip_node)) {
        rt_log("[tarvo] \"ip\" holds a NUL character: left out\n");
        ip = "";
    }
    TarvoConfig& c = g_cfg.config;
    bool ok = true;
    size_t dlen = strlen(domain), tlen = strlen(token);
    if (domain_nul) {
        rt_log("[tarvo] \"domain\" holds a NUL character\n");
        ok = false;
    } else if (dlen == 0) {
        rt_log("[tarvo] %s has no \"domain\"\n", path);
        ok = false;
    } else if (dlen > kTarvoDomainMax) {
        rt_log("[tarvo] \"domain\" is %zu characters; the game's own slot holds %d\n", dlen, (int)kTarvoDomainMax);
        ok = false;
    } else if (!host_chars(domain)) {
        rt_log("[tarvo] \"domain\" may hold only letters, digits, '-' and '.'\n");
        ok = false;
    }
    if (token_nul) {
        rt_log("[tarvo] \"token\" holds a NUL character\n");
        ok = false;
    } else if (tlen == 0) {
        rt_log("[tarvo] %s has no \"token\"\n", path);
        ok = false;
    } else if (tlen != kTarvoTokenLength) {
        rt_log("[tarvo] \"token\" is %zu characters; it should be %d\n", tlen, (int)kTarvoTokenLength);
        ok = false;
    } else if (!printable(token)) {
        rt_log("[tarvo] \"token\" holds a character that is not printable\n");
        ok = false;
    }
    if (!ip_allowed(ip)) rt_log("[tarvo] \"ip\" is not a dotted IPv4 address: left out\n");
    char cut_ip[sizeof c.ip];  // never a dotted address: flagged by the check
    static char read_ip[kFileMax];  // under the lock
    store(c.domain, sizeof c.domain, domain, g_cfg.cut_domain, g_cfg.read_domain);
    store(c.token, sizeof c.token, token, g_cfg.cut_token, g_cfg.read_token);
    store(c.ip, sizeof c.ip, ip, cut_ip, read_ip);
    if (domain_nul) keep_with_nul(domain_node, c.domain, g_cfg.cut_domain, g_cfg.read_domain);
    if (token_nul) keep_with_nul(token_node, c.token, g_cfg.cut_token, g_cfg.read_token);
    check_locked();
    json_free(root);
    return ok && usable(c);
}

// Loads the configuration file the first time anyone asks for it. Called
// without the lock.
void read_once() {
    {
        std::lock_guard<std::mutex> hold(g_cfg.lock);
        if (g_cfg.read_once) return;
    }
    const char* path = tarvo_config_path();
    ConfigText file;
    read_text(path, &file);
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    if (g_cfg.read_once) return;
    g_cfg.read_once = true;
    load_locked(path, file);
}

void cut_trailing_blanks(char* s) {
    size_t n = strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = 0;
}

}  // namespace

const char* tarvo_config_path() {
    const char* env = env_get("RAVOVE_TARVO_CONFIG");
    if (env && *env) return env;
    const char* adopted = g_adopted_path.load(std::memory_order_acquire);
    return adopted ? adopted : "tarvo-config.json";
}

bool tarvo_config_path_adopt(const char* path) {
    static char kept[4200];
    static std::atomic<bool> taken{false};
    if (!path || !*path || strlen(path) >= sizeof kept || taken.exchange(true)) return false;
    memcpy(kept, path, strlen(path) + 1);
    g_adopted_path.store(kept, std::memory_order_release);
    return true;
}

bool tarvo_domain_chars_ok(const char* domain) { return host_chars(domain); }

bool tarvo_token_chars_ok(const char* token) { return printable(token); }

bool tarvo_config_load(const char* path) {
    ConfigText file;
    read_text(path, &file);
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    return load_locked(path, file);
}

void tarvo_config_save() {
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    save_locked();
}

namespace {

// After an edit of the fields (under the lock): trailing blanks cut from the
// domain and the ip, and the fields checked again. What the menu typed goes
// through the same checks as the file; a value that fails them stays for
// the player to fix, flagged.
void edit_check_locked() {
    TarvoConfig& c = g_cfg.config;
    cut_trailing_blanks(c.domain);
    cut_trailing_blanks(c.ip);
    check_locked();
}

// Then (still under the lock): warnings logged and the file saved.
void edit_save_locked() {
    TarvoConfig& c = g_cfg.config;
    // A value cut on loading was too long, or (no longer than its field) held a NUL.
    if (still_cut(c.domain, g_cfg.cut_domain) && strlen(g_cfg.read_domain) <= kTarvoDomainMax)
        rt_log("[tarvo] \"domain\" holds a NUL character\n");
    else if (still_cut(c.domain, g_cfg.cut_domain))
        rt_log("[tarvo] \"domain\" is %zu characters; the game's own slot holds %d\n", strlen(g_cfg.read_domain),
               (int)kTarvoDomainMax);
    else if (c.invalid & kTarvoDomainInvalid)
        rt_log("[tarvo] \"domain\" may hold only letters, digits, '-' and '.'\n");
    if (still_cut(c.token, g_cfg.cut_token) && strlen(g_cfg.read_token) <= kTarvoTokenLength)
        rt_log("[tarvo] \"token\" holds a NUL character\n");
    else if (still_cut(c.token, g_cfg.cut_token))
        rt_log("[tarvo] \"token\" is %zu characters; it should be %d\n", strlen(g_cfg.read_token), (int)kTarvoTokenLength);
    else if (c.invalid & kTarvoTokenInvalid)
        rt_log("[tarvo] \"token\" holds a character that is not printable\n");
    if (c.invalid & kTarvoIpInvalid) rt_log("[tarvo] \"ip\" is not a dotted IPv4 address: left out\n");
    save_locked();
    // Hidden in traffic logs from now on, though it is used from the next boot.
    net_redact_add(c.token);
    size_t tlen = strlen(c.token);
    if (tlen && tlen != kTarvoTokenLength)
        rt_log("[tarvo] the token is %zu characters; TARVO's are %d - check it\n", tlen, (int)kTarvoTokenLength);
    if (!c.domain[0] || !c.token[0]) rt_log("[tarvo] the domain and the token are not both set yet\n");
}

// The menu's copy filled from the record when the record changed since.
void menu_copy_refresh() {
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    if (g_cfg.menu_generation == g_cfg.generation) return;
    memcpy(g_cfg.menu_domain, g_cfg.config.domain, sizeof g_cfg.menu_domain);
    memcpy(g_cfg.menu_token, g_cfg.config.token, sizeof g_cfg.menu_token);
    g_cfg.menu_generation = g_cfg.generation;
}

}  // namespace

void tarvo_config_edited() {
    tarvo_account_reset();
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    edit_check_locked();
    edit_save_locked();
}

bool tarvo_menu_check() {
    read_once();
    char domain[sizeof g_cfg.menu_domain], token[sizeof g_cfg.menu_token];
    snprintf(domain, sizeof domain, "%.*s", (int)sizeof domain - 1, g_cfg.menu_domain);
    snprintf(token, sizeof token, "%.*s", (int)sizeof token - 1, g_cfg.menu_token);
    cut_trailing_blanks(domain);
    // The fields, their check and the maker state change in one step under
    // both locks (the account lock first, as the maker code's reader takes
    // them): a worker's copy never holds a new domain with old flags, nor a
    // maker code learned for the previous account.
    std::unique_lock<std::mutex> account(g_cfg.account);
    std::unique_lock<std::mutex> hold(g_cfg.lock);
    TarvoConfig& c = g_cfg.config;
    if (strcmp(domain, c.domain) == 0 && strcmp(token, c.token) == 0) return false;
    memcpy(c.domain, domain, sizeof domain);
    memcpy(c.token, token, sizeof token);
    edit_check_locked();
    c.maker_loaded = 0;
    c.maker_known = 0;
    account.unlock();
    edit_save_locked();
    hold.unlock();
    tarvo_mii_forget();
    if (void (*fn)() = g_cfg.reset_hook.load()) fn();
    return true;
}

bool tarvo_config_import(const char* path) {
    read_once();
    ConfigText file;
    read_text(path, &file);
    std::unique_lock<std::mutex> hold(g_cfg.lock);
    TarvoConfig kept = g_cfg.config;
    char kept_cut_domain[sizeof g_cfg.cut_domain], kept_cut_token[sizeof g_cfg.cut_token];
    memcpy(kept_cut_domain, g_cfg.cut_domain, sizeof kept_cut_domain);
    memcpy(kept_cut_token, g_cfg.cut_token, sizeof kept_cut_token);
    static char kept_read_domain[kFileMax], kept_read_token[kFileMax];  // under the lock
    memcpy(kept_read_domain, g_cfg.read_domain, kFileMax);
    memcpy(kept_read_token, g_cfg.read_token, kFileMax);
    if (!load_locked(path, file)) {
        TarvoConfig& c = g_cfg.config;
        memcpy(c.domain, kept.domain, sizeof c.domain);
        memcpy(c.token, kept.token, sizeof c.token);
        memcpy(c.ip, kept.ip, sizeof c.ip);
        c.invalid = kept.invalid;
        c.on = kept.on;
        g_cfg.generation++;
        memcpy(g_cfg.cut_domain, kept_cut_domain, sizeof kept_cut_domain);
        memcpy(g_cfg.cut_token, kept_cut_token, sizeof kept_cut_token);
        memcpy(g_cfg.read_domain, kept_read_domain, kFileMax);
        memcpy(g_cfg.read_token, kept_read_token, kFileMax);
        return false;
    }
    save_locked();
    net_redact_add(g_cfg.config.token);
    hold.unlock();
    tarvo_account_reset();
    return true;
}

int tarvo_config_status() {
    read_once();
    {
        std::lock_guard<std::mutex> hold(g_cfg.lock);
        const TarvoConfig& c = g_cfg.config;
        if (!usable(c)) return 0;
        if (c.on != 1 || strcmp(c.domain, c.boot_domain) != 0 || strcmp(c.token, c.boot_token) != 0 ||
            strcmp(c.ip, c.boot_ip) != 0)
            return 2;
    }
    return net_probe_server() != 0 ? 1 : 3;
}

bool tarvo_config_boot() {
    const char* path = tarvo_config_path();
    ConfigText file;
    read_text(path, &file);
    std::unique_lock<std::mutex> hold(g_cfg.lock);
    TarvoConfig& c = g_cfg.config;
    c.on = 0;
    g_cfg.read_once = true;
    if (!load_locked(path, file)) return false;
    c.on = 1;
    memcpy(c.boot_domain, c.domain, sizeof c.domain);
    memcpy(c.boot_token, c.token, sizeof c.token);
    memcpy(c.boot_ip, c.ip, sizeof c.ip);
    char domain[30], ip[64];
    memcpy(domain, c.domain, sizeof domain);
    memcpy(ip, c.ip, sizeof ip);
    if (c.invalid & kTarvoIpInvalid) ip[0] = 0;  // kept for the menu, never used
    net_redact_add(c.token);
    hold.unlock();
    net_set_server_host(domain, ip[0] ? ip : nullptr);
    return true;
}

bool tarvo_is_on() {
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    return g_cfg.config.on == 1;
}

void tarvo_config_copy(TarvoConfig* out) {
    *out = {};
    std::lock_guard<std::mutex> hold(g_cfg.lock);
    memcpy(out, &g_cfg.config, offsetof(TarvoConfig, maker_loaded));
}

TarvoConfig* tarvo_config_record() { return &g_cfg.config; }

std::mutex& tarvo_account_lock() { return g_cfg.account; }

void tarvo_account_reset() {
    {
        std::lock_guard<std::mutex> hold(g_cfg.account);
        g_cfg.config.maker_loaded = 0;
        g_cfg.config.maker_known = 0;
    }
    tarvo_mii_forget();
    if (void (*fn)() = g_cfg.reset_hook.load()) fn();
}

void tarvo_account_reset_hook(void (*fn)()) { g_cfg.reset_hook.store(fn); }

size_t tarvo_config_fields(TarvoConfigField* dst, size_t cap) {
    if (cap < 3) return 0;
    read_once();
    menu_copy_refresh();
    dst[0] = {kServerName, "", nullptr, false, nullptr, 0, "", false, 0, 0};
    dst[1] = {"Domain",
              "The server's host as its site gives it (at most 29 characters, the size of the slot in the game's own "
              "code); an address may be given instead. Takes effect at the next start.",
              nullptr, false, g_cfg.menu_domain, sizeof g_cfg.menu_domain, "not set", false, kTarvoDomainMax,
              kTarvoDomainInvalid};
    dst[2] = {"Token",
              "The personal token of 22 characters from the config file the server's site gives. Not shown until the "
              "row is activated, hidden again when the menu closes, never written to a log. Takes effect at the "
              "next start.",
              nullptr, false, g_cfg.menu_token, sizeof g_cfg.menu_token, "not set", true, kTarvoTokenLength,
              kTarvoTokenInvalid};
    return 3;
}

size_t tarvo_menu_fields(const TarvoConfigField** out) {
    size_t n = tarvo_config_fields(g_cfg.rows, sizeof g_cfg.rows / sizeof g_cfg.rows[0]);
    *out = n ? g_cfg.rows : nullptr;
    return n;
}
