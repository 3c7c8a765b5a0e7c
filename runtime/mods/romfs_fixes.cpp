/*
 * Builds the patched font archive. It reads Font/Fcpx.szs from the game's RomFS, Yaz0-decodes it,
 * finds the MessageFont.bfcpx member in the SARC, and checks that member word by word and name by
 * name against the expected layout. It then rewrites the member into the seven-font layout,
 * re-packs the archive and writes it under the fixes folder. romfs_fixes_apply chooses between
 * reusing the last build and rebuilding by comparing a stamp string with the one stored beside the
 * folder. The stamp is removed before a rebuild and written only after the archive, so a stored
 * stamp always belongs to a finished build.
 */
#include "mods/romfs_fixes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag/log.h"
#include "loader/sarc.h"
#include "loader/yaz0.h"
#include "mods/archive_merge.h"
#include "platform/plat.h"

namespace {

constexpr const char* kFontArchive = "Font/Fcpx.szs";
// kPatched lies inside FIXES_DIR, so removing that tree also removes the patched archive.
constexpr const char* kPatched = "mods-generated/romfs-fixes/Font/Fcpx.szs";
constexpr const char* kMember = "MessageFont.bfcpx";
// The supported release's first message font (19 characters and a zero at 0xF0).
constexpr const char* kFirstFont = "ninP_UDMaru-M.bfotf";
// Names are compared with their zero, so this one covers 0xF0 up to 0x103, ending right where the
// next name starts at 0x104.
static_assert(sizeof "ninP_UDMaru-M.bfotf" == 20, "the first font name fills 20 bytes");

// Little-endian read: the bytes 50 01 00 00 give 0x150.
uint32_t get32(const uint8_t* p, size_t off) {
    return (uint32_t)p[off] | (uint32_t)p[off + 1] << 8 | (uint32_t)p[off + 2] << 16 | (uint32_t)p[off + 3] << 24;
}

void put32(uint8_t* p, size_t off, uint32_t v) {
    for (int i = 0; i < 4; i++) p[off + i] = (uint8_t)(v >> (8 * i));
}

constexpr uint32_t kOne = 0x3F800000;  // 1.0f

struct Word {
    uint16_t offset;
    uint32_t value;
};

// The game's member: its list of four fonts and the offsets into what follows it.
const Word kExpected[] = {
    {0x0C, 0x150}, {0x24, 4},     {0x44, 0xD8},  {0x5C, 0xC0},  {0x6C, 0xEC}, {0x84, 0xC8},
    {0x94, 0x104}, {0xAC, 0xC8},  {0xBC, 0x120}, {0xD0, 0},     {0xD4, 0xD8}, {0xD8, 0x207A},
};

struct Name {
    uint16_t offset;
    const char* text;  // compared with its zero
};

const Name kExpectedNames[] = {
    {0xF0, kFirstFont},
    {0x104, "nintendo_ext_003.bfttf"},
    {0x11C, "ninP_UDKakugoSmall-DB.bfotf"},
    {0x138, "DFP-UDGothic-W6.bfttf"},
};

// Seven fonts: the tail of the game's member moves up by 120 bytes and three
// entries naming the Chinese and Korean fonts join the list.
const Word kPatchedWords[] = {
    {0x0C, 0x1FC},       {0x24, 7},      {0x44, 0x150},  {0x5C, 0x138},       {0x6C, 0x164},  {0x84, 0x140},
    {0x94, 0x17C},       {0xAC, 0x140},  {0xBC, 0x198},  {0xD4, 0x150},       {0xDC, kOne},   {0xE4, 0x1B0},
    {0xE8, 0x00030004},  {0xEC, kOne},   {0xFC, 0x150},  {0x104, kOne},       {0x10C, 0x1C0}, {0x110, 0x00060004},
    {0x114, kOne},       {0x124, 0x150}, {0x12C, kOne},  {0x134, 0x1D0},      {0x138, 0x00050004},
    {0x13C, kOne},       {0x14C, 0x150},
};

const Name kPatchedNames[] = {
    {0x1C8, "DFHEI5A.bfttf"},
    {0x1D8, "DFPT_3.bfttf"},
    {0x1E8, "AsiaKDREAM4-R.bfttf"},
};

// The fix from the game's archive: null when the patched archive was
// written, else why not (for the log line).
const char* build_fix(const char* romfs) {
    char source[4096];
    if (snprintf(source, sizeof source, "%s/%s", romfs, kFontArchive) >= (int)sizeof source)
        return "the game's folder path is too long, the game's own is used";
    // Every buffer starts null so that the single cleanup path below serves every outcome; free of
    // a null pointer does nothing.
    uint8_t *packed = nullptr, *sarc = nullptr, *rebuilt = nullptr, *out = nullptr;
    size_t packed_len = 0, rebuilt_len = 0, out_len = 0;
    uint32_t sarc_len = 0, count = 0;
    SarcEntry* entries = nullptr;
    uint8_t member[FCPX_PATCHED_SIZE];
    const char* why = nullptr;
    // Reads at most YAZ0_LIMIT_STRICT bytes without following a link; ENOENT in errno tells a
    // missing archive (nothing to fix) apart from one that cannot be read.
    if (!plat_read_file(AT_FDCWD, source, O_NOFOLLOW, YAZ0_LIMIT_STRICT, (char**)&packed, &packed_len)) {
        why = errno == ENOENT ? "the game has no such file, nothing to fix"
                              : "not a readable file, the game's own is used";
    } else if (!(sarc = yaz0_decode(packed, packed_len, YAZ0_LIMIT_STRICT, &sarc_len)) ||
               !sarc_read(sarc, sarc_len, &entries, &count)) {
        why = "not the file this was made for, the game's own is used";
    } else {
        uint32_t i = 0;
        while (i < count && strcmp(entries[i].name, kMember) != 0) i++;
        // A missing member, or one that fcpx_patch rejects, leaves the archive unpatched.
        if (i == count || !fcpx_patch(entries[i].data, entries[i].size, member)) {
            why = "not the file this was made for, the game's own is used";
        } else {
            // The entry now points at the stack buffer member, so the archive must be rebuilt
            // before this function returns; the other entries go to sarc_write as they were read.
            entries[i].data = member;
            entries[i].size = FCPX_PATCHED_SIZE;
            if (!(rebuilt = sarc_write(entries, count, &rebuilt_len)) ||
                !(out = yaz0_write_literal(rebuilt, rebuilt_len, &out_len)) ||
                !file_write_all(kPatched, out, out_len))
                why = "the fixed copy could not be written, the game's own is used";
        }
    }
    sarc_entries_free(entries, count);
    free(packed);
    free(sarc);
    free(rebuilt);
    free(out);
    return why;
}

// "<romfs>|fcpx-3|<size> <mtime>" of the game's archive ("-" when it is missing).
void fix_stamp(const char* romfs, char* out, size_t size) {
    char source[4096];
    snprintf(source, sizeof source, "%s/%s", romfs, kFontArchive);
    struct stat st;
    // Only a regular file gets its size and nanosecond modification time; a missing file or a link
    // gives the "-" form. Changing the fixed "fcpx-3" token makes every stored stamp differ, which
    // forces a rebuild.
    if (lstat(source, &st) == 0 && S_ISREG(st.st_mode))
        snprintf(out, size, "%s|fcpx-3|%llu %lld.%09ld", romfs, (unsigned long long)st.st_size,
                 (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    else
        snprintf(out, size, "%s|fcpx-3|-", romfs);
}

}  // namespace

bool fcpx_patch(const uint8_t* game, size_t size, uint8_t* out) {
    // Rejects anything but a 336-byte member starting with FCPX, then any word or name that does
    // not match, all before out is touched.
    if (size != FCPX_GAME_SIZE || memcmp(game, "FCPX", 4) != 0) return false;
    for (const Word& w : kExpected)
        if (get32(game, w.offset) != w.value) return false;
    for (const Name& n : kExpectedNames)
        if (memcmp(game + n.offset, n.text, strlen(n.text) + 1) != 0) return false;
    memset(out, 0, FCPX_PATCHED_SIZE);
    // Layout trace: the game's first 0xD4 bytes are copied as they are. The game's 120 bytes from
    // 0xD8 to its end at 0x150 land at 0x150..0x1C8. The three new names follow at 0x1C8, 0x1D8
    // and 0x1E8, and the last (19 characters and a zero) ends at 0x1FC, which is 508,
    // FCPX_PATCHED_SIZE.
    memcpy(out, game, 0xD4);
    memcpy(out + 0x150, game + 0xD8, 0x150 - 0xD8);
    // The words are written after the copies, so they replace whatever was copied at those
    // offsets.
    for (const Word& w : kPatchedWords) put32(out, w.offset, w.value);
    for (const Name& n : kPatchedNames) memcpy(out + n.offset, n.text, strlen(n.text) + 1);
    return true;
}

bool romfs_fixes_apply(const char* romfs) {
    char stamp[4200];
    fix_stamp(romfs, stamp, sizeof stamp);
    uint8_t* stored = nullptr;
    size_t len = 0;
    struct stat st;
    // The stored stamp is read with the stamp buffer's size as the limit. Reuse needs the same
    // length and the same bytes, and the patched archive must still be a regular file.
    bool reuse = plat_read_file(AT_FDCWD, FIXES_STAMP, O_NOFOLLOW, sizeof stamp, (char**)&stored, &len) && len == strlen(stamp) &&
                 memcmp(stored, stamp, len) == 0 && lstat(kPatched, &st) == 0 && S_ISREG(st.st_mode);
    free(stored);
    if (reuse) return true;
    unlink(FIXES_STAMP);  // first, so a rebuild cut short is never reused
    // The old build is cleared before the new one is made, so a failed rebuild leaves no stale
    // archive behind.
    plat_remove_tree(FIXES_DIR);
    const char* why = build_fix(romfs);
    // A stamp that cannot be written counts as a failure even though the archive was built; the
    // folder is then removed below, so the next start tries again.
    if (!why && !file_write_all(FIXES_STAMP, stamp, strlen(stamp)))
        why = "the fixed copy could not be written, the game's own is used";
    if (!why) {
        rt_log("[romfs-fixes] Font/Fcpx.szs: the name font chain goes on to Chinese and Korean fonts\n");
        return true;
    }
    plat_remove_tree(FIXES_DIR);
    rt_log("[romfs-fixes] Font/Fcpx.szs: %s\n", why);
    return false;
}
