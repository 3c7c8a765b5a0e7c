// The setup screen. This build has no setup screen itself: when one is needed
// the boot goes on with what is there, and ends with a clear message when the
// game files themselves are missing.
#include "setup/setup_screen.h"

#include <cstdio>
#include <sys/stat.h>

#include "config/data_root.h"
#include "diag/log.h"

namespace {
constexpr size_t kPathMax = 4096;

bool exists_as(const char* path, mode_t kind) {
    struct stat st;
    return stat(path, &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// The extracted game's files are there (whatever release they are of).
bool game_files_there(const char* game_dir) {
    char path[kPathMax];
    snprintf(path, sizeof path, "%s/exefs/main", game_dir);
    if (!exists_as(path, S_IFREG)) return false;
    snprintf(path, sizeof path, "%s/exefs/main.npdm", game_dir);
    if (!exists_as(path, S_IFREG)) return false;
    snprintf(path, sizeof path, "%s/romfs", game_dir);
    return exists_as(path, S_IFDIR);
}
}  // namespace

void setup_screen_run(const char* game_dir) {
    if (!game_files_there(game_dir)) {
        char text[kPathMax + 256];
        snprintf(text, sizeof text,
                 "no game files in %s (exefs/main, exefs/main.npdm and romfs/ are needed), and this "
                 "build has no setup screen to extract them",
                 game_dir);
        fatal_message_box(text);
    }
    rt_log("[setup] this build has no setup screen: booting %s as it is\n", game_dir);
}
