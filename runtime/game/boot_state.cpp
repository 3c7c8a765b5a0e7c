// The boot's state that lower rooms read: the pending reboot, the first boot's
// RomFS folder and the presented-frame source.
#include "game/boot_state.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "platform/env_settings.h"

namespace {

constexpr size_t kPathMax = 4096;

struct BootState {
    std::atomic<int32_t> reboot{REBOOT_NONE};  // written by exchange from any thread
    char romfs_path[kPathMax] = {};            // the first boot's, for the process's life
    // QUINTREL_REBOOT_AT: read on first use; only the presenter's thread moves it.
    bool reboot_at_read = false;
    const char* reboot_at = nullptr;
    std::atomic<uint64_t (*)()> frame_source{nullptr};
};
constinit BootState g_state;

const char* reboot_kind_name(int32_t kind) { return kind == REBOOT_START_SCREEN ? "start screen" : "boot"; }

}  // namespace

void reboot_request(int32_t kind) {
    if (kind != REBOOT_START_SCREEN) kind = REBOOT_BOOT;
    rt_log("[reboot] requested (%s)\n", reboot_kind_name(kind));
    g_state.reboot.exchange(kind);
}

int32_t reboot_pending() { return g_state.reboot.load(); }

void reboot_pending_clear() { g_state.reboot.store(REBOOT_NONE); }

void reboot_at_check(uint64_t frame) {
    BootState& s = g_state;
    if (!s.reboot_at_read) {
        s.reboot_at_read = true;
        s.reboot_at = env_get("QUINTREL_REBOOT_AT");
    }
    if (!s.reboot_at || !*s.reboot_at) return;
    long at = 0;
    char kind[128];
    if (sscanf(s.reboot_at, "%ld:%127[^,]", &at, kind) != 2) return;
    if (at < 0 || (uint64_t)at > frame) return;
    const char* comma = strchr(s.reboot_at, ',');
    s.reboot_at = comma ? comma + 1 : "";
    reboot_request(strcmp(kind, "title") == 0 ? REBOOT_START_SCREEN : REBOOT_BOOT);
}

const char* boot_romfs_path() { return g_state.romfs_path; }

void boot_romfs_path_set(const char* path) { snprintf(g_state.romfs_path, sizeof g_state.romfs_path, "%s", path); }

uint64_t presented_frame_number() {
    uint64_t (*source)() = g_state.frame_source.load();
    return source ? source() : 0;
}

void presented_frame_source_register(uint64_t (*frame_number)()) { g_state.frame_source.store(frame_number); }
