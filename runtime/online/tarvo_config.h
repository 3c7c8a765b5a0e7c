// The player's course-server account: the file "tarvo-config.json" (the
// server's domain, the personal token, optionally a fixed IPv4 address),
// the record every course-server feature reads, and the menu's table of
// editable rows. The token is never logged.
//
// Allowed values: domain: 1-29 of letters, digits, '-' and '.' (a host name
// or a dotted address); token: 22 printable ASCII characters; ip: a dotted
// IPv4 address. A value that is too long or holds other characters is kept
// (cut to its buffer) so that the menu can show and fix it, flagged in
// `invalid`, and never used to connect: a flagged domain or token keeps the
// server off, a flagged ip is not handed to the network. Until the player
// changes it, a cut value is saved whole as it was read, never as its cut
// text, so that it stays flagged at the next start too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr size_t kTarvoDomainMax = 29;  // the size of the server-name slot in the game's code
constexpr size_t kTarvoTokenLength = 22;
constexpr const char* kTarvoServerName = "TARVO";  // the course server's display name

// Bits of TarvoConfig::invalid: the field holds a value that is not allowed.
constexpr uint8_t kTarvoDomainInvalid = 1;
constexpr uint8_t kTarvoTokenInvalid = 2;
constexpr uint8_t kTarvoIpInvalid = 4;

struct TarvoConfig {
    uint8_t on;  // usable at the last boot and switched on
    char domain[30];
    char token[23];
    char ip[64];
    uint8_t invalid;  // kTarvo*Invalid bits
    // The values the server was switched on with at the last boot.
    char boot_domain[30];
    char boot_token[23];
    char boot_ip[64];
    // The player's maker code (guarded by the account lock; last, so that
    // tarvo_config_copy stops before it).
    uint8_t maker_loaded;
    uint8_t maker_known;
    char maker_code[12];
};

// One row of the menu's Online tab.
struct TarvoConfigField {
    const char* label;
    const char* help;
    bool* flag;  // null for text rows
    bool flag_default;
    char* text;  // null for the header row
    size_t text_size;
    const char* placeholder;  // shown while the text is empty
    bool masked;              // hidden until the row is activated
    size_t max_chars;
    uint8_t invalid_bit;      // the kTarvo*Invalid bit that flags the stored value (0 none)
};

// RAVOVE_TARVO_CONFIG when set and not empty, else the path adopted below,
// else "tarvo-config.json" in the data folder (the current folder).
const char* tarvo_config_path();
// Names the configuration file for the rest of the process (the setup's
// launcher.ini path) without touching the environment; the first path
// adopted stays. False when path is empty, too long or one was adopted.
bool tarvo_config_path_adopt(const char* path);
// The characters a domain and a token may hold (their lengths apart).
bool tarvo_domain_chars_ok(const char* domain);
bool tarvo_token_chars_ok(const char* token);

// The largest configuration file read, in bytes (the setup's check uses the
// same limit, so a file passes both or neither).
inline constexpr size_t kTarvoConfigMaxBytes = 2046;

// Reads and checks the file at path; true when usable. A missing, oversized
// (2047 bytes or more) or unparsable file leaves the fields as they were; an
// invalid one still fills them, flagged, for the menu to show and fix.
bool tarvo_config_load(const char* path);
// Writes the configured file from the fields (0600, replaced whole).
void tarvo_config_save();
// After the record's fields were changed in place: trailing blanks cut from
// domain and ip, the fields checked again (a value cut on loading stays
// flagged until it is changed), account caches reset, saved, and warnings
// logged for a token of the wrong length or a missing value.
void tarvo_config_edited();
// The Online tab's edit check, after one of its rows changed: commits the
// menu's copy of the domain and token (the rows of tarvo_menu_fields point
// at it, never at the record the workers read) with the same steps as
// tarvo_config_edited. The fields, their check and the reset of the maker
// state happen in one step under the configuration's and the account's
// locks. False, with nothing saved, when the copy holds what the record
// holds.
bool tarvo_menu_check();
// Loads a file the player picked; when usable it becomes the configured file,
// else the previous values are put back.
bool tarvo_config_import(const char* path);
// 0 not set up, 1 on, 2 restart needed, 3 on but the server does not answer.
int tarvo_config_status();

// The per-boot switch-on: clears on, loads the configured file and, when
// usable, sets on, keeps the boot copies and hands the host to the network.
bool tarvo_config_boot();
bool tarvo_is_on();
// A copy of the record taken under its lock: what worker threads read. The
// maker fields, which the account lock guards, stay zero in it.
void tarvo_config_copy(TarvoConfig* out);
// The record itself: its maker fields for holders of the account lock; a
// change of the other fields in place is followed by tarvo_config_edited.
TarvoConfig* tarvo_config_record();

// Guards the maker-code state and the account caches.
std::mutex& tarvo_account_lock();
// Forgets the maker code and the cached account data so that they are read
// and fetched again. Other holders of account caches register a reset here.
void tarvo_account_reset();
void tarvo_account_reset_hook(void (*fn)());

// Copies the three rows (header, "Domain", "Token") when cap is at least 3;
// returns the count copied (3 or 0). The text rows point at the menu's copy
// of the fields, refreshed from the record whenever the record changed
// since (a load, an import, a commit); call on the menu's thread.
size_t tarvo_config_fields(TarvoConfigField* dst, size_t cap);
// The rows in a static array; *out is null when there are none.
size_t tarvo_menu_fields(const TarvoConfigField** out);
