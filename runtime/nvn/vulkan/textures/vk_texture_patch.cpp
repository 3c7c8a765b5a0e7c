// The title-screen texture patch, the render scale, the presented flag and
// the target clears.
#include "nvn/vulkan/textures/vk_texture_patch.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "game/hooks.h"
#include "nvn/host_texture.h"
#include "nvn/texture_layout.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/env_settings.h"
#include "platform/plat.h"

namespace {

struct PatchState {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    bool tried;   // the data file was looked for
    bool loaded;  // the data below holds a patch
    uint64_t digest;
    char scene[TEXPATCH_SCENE_CHARS + 1];
    uint8_t blocks[TEXPATCH_ROW_BYTES * TEXPATCH_ROWS];
    std::atomic<bool> match_logged{false}, mismatch_logged{false};
    std::atomic<float> scale_x{1.0f}, scale_y{1.0f};
    std::atomic<uint32_t> generation{1};
    char scene_now[64];
    int keep_targets = -1;   // QUINTREL_KEEP_TARGETS, read once
    int no_frame_clear = -1; // QUINTREL_NO_FRAME_CLEAR, read once
};
PatchState g_patch;

// The patch data, loaded from the data folder on first use (lock held).
bool patch_ready() {
    // The caller holds g_patch.lock, and texpatch_load takes that same lock itself, so it is
    // released around the call. tried is set first so that no other caller starts a second load
    // meanwhile.
    if (!g_patch.tried) {
        g_patch.tried = true;
        pthread_mutex_unlock(&g_patch.lock);
        texpatch_load("texpatch.bin");
        pthread_mutex_lock(&g_patch.lock);
    }
    return g_patch.loaded;
}

// Each byte is XORed in and the hash is then multiplied, so for n of 0 the starting value comes
// back unchanged.
uint64_t fnv1a(const uint8_t* p, uint64_t n) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001B3ull;
    return h;
}

// The environment is read on the first call only: -1 means unread, then 1 when the variable is set
// at all, whatever its value, else 0.
bool env_once(int* cached, const char* name) {
    if (*cached < 0) *cached = env_get(name) != nullptr;
    return *cached != 0;
}

}  // namespace

// Accepted only when fstat reports exactly TEXPATCH_FILE_BYTES and one pread returns all of them.
// A failed load still sets tried, so patch_ready never retries, and it leaves loaded false. The 8
// digest bytes are copied as the host's uint64, and the 12 scene characters get a terminator
// added.
bool texpatch_load(const char* path) {
    uint8_t data[TEXPATCH_FILE_BYTES];
    bool ok = false;
    // A regular file of exactly the patch's size; a FIFO or device there is
    // refused instead of blocking the upload that asked.
    int fd = plat_open_regular(AT_FDCWD, path, O_RDONLY);
    if (fd >= 0) {
        struct stat st;
        ok = fstat(fd, &st) == 0 && (uint64_t)st.st_size == sizeof data &&
             plat_pread(fd, data, sizeof data, 0) == (long long)sizeof data;
        close(fd);
    }
    pthread_mutex_lock(&g_patch.lock);
    g_patch.tried = true;
    g_patch.loaded = ok;
    if (ok) {
        memcpy(&g_patch.digest, data, 8);
        memcpy(g_patch.scene, data + 8, TEXPATCH_SCENE_CHARS);
        g_patch.scene[TEXPATCH_SCENE_CHARS] = 0;
        memcpy(g_patch.blocks, data + 8 + TEXPATCH_SCENE_CHARS, sizeof g_patch.blocks);
    }
    pthread_mutex_unlock(&g_patch.lock);
    return ok;
}

int32_t texpatch_identify(const HostTexture* t) {
    // Cheap rejections come first: only a 384 x 60 texture whose storage covers the digest span
    // and lies wholly in guest memory is hashed.
    if (t->width != TEXPATCH_WIDTH || t->height != TEXPATCH_HEIGHT || !t->address) return -1;
    if (texture_storage_size(t) < TEXPATCH_DIGEST_BYTES) return -1;
    if (!plat_guest_range_contains(t->address, TEXPATCH_DIGEST_BYTES)) return -1;
    pthread_mutex_lock(&g_patch.lock);
    const bool ready = patch_ready();
    const uint64_t want = g_patch.digest;
    pthread_mutex_unlock(&g_patch.lock);
    const uint64_t digest = fnv1a((const uint8_t*)(uintptr_t)t->address, TEXPATCH_DIGEST_BYTES);
    // With no patch loaded, want means nothing, and ready alone makes this a mismatch;
    // exchange(true) lets only the first match and the first mismatch be logged.
    const bool match = ready && digest == want;
    std::atomic<bool>& logged = match ? g_patch.match_logged : g_patch.mismatch_logged;
    if (!logged.exchange(true))
        rt_log("[texpatch] a 384 x 60 texture: hash %016llx (%s)\n", (unsigned long long)digest,
               match ? "the title screen's corner line: replaced" : "not the title screen's corner line");
    return match ? 0 : -1;
}

void texpatch_apply(uint32_t index, uint32_t level, uint8_t* blocks, uint32_t width, uint32_t height,
                    uint32_t row_stride) {
    if (index != 0 || level != 0 || width != TEXPATCH_WIDTH || height != TEXPATCH_HEIGHT) return;
    // Rows are written row_stride apart, so a stride shorter than one replacement row is refused;
    // before a patch has loaded the call changes nothing.
    if (row_stride < TEXPATCH_ROW_BYTES) return;
    pthread_mutex_lock(&g_patch.lock);
    if (g_patch.loaded)
        for (uint32_t i = 0; i < TEXPATCH_ROWS; ++i)
            memcpy(blocks + size_t(i) * row_stride, g_patch.blocks + size_t(i) * TEXPATCH_ROW_BYTES,
                   TEXPATCH_ROW_BYTES);
    pthread_mutex_unlock(&g_patch.lock);
}

int32_t texpatch_generation() { return 0; }

void vk_render_scale_set(float x, float y) {
    g_patch.scale_x.store(x);
    g_patch.scale_y.store(y);
}

void vk_render_scale_get(float* x, float* y) {
    *x = g_patch.scale_x.load();
    *y = g_patch.scale_y.load();
}

// A texture with no record, or one whose record is not scalable, reports (1, 1); otherwise it
// reports the scale stored when the record's image was made, not the current render scale.
void vk_texture_scale(HostTexture* t, float* x, float* y) {
    const BackendTexture* r = t ? t->backend : nullptr;
    *x = r && r->scalable ? r->scale_x : 1.0f;
    *y = r && r->scalable ? r->scale_y : 1.0f;
}

void vk_texture_mark_presented(HostTexture* t) {
    if (t && t->backend) t->backend->presented = 1;
}

bool vk_texture_is_presented(HostTexture* t) { return t && t->backend && t->backend->presented; }

// Work happens only when the level name changes; scene_now keeps its first 63 characters. The
// generation rises when the new name starts with the patch's full 12-character scene, or on any
// change while QUINTREL_CLEAR_ALL_LEVELS is set.
void vk_scene_check() {
    const char* name = hook_level_name();
    if (strncmp(name, g_patch.scene_now, 63) == 0) return;
    snprintf(g_patch.scene_now, sizeof g_patch.scene_now, "%.63s", name);
    pthread_mutex_lock(&g_patch.lock);
    const bool ready = patch_ready();
    const bool scene = ready && strncmp(name, g_patch.scene, TEXPATCH_SCENE_CHARS) == 0 &&
                       strlen(g_patch.scene) == TEXPATCH_SCENE_CHARS;
    pthread_mutex_unlock(&g_patch.lock);
    if (scene || env_get("QUINTREL_CLEAR_ALL_LEVELS")) g_patch.generation.fetch_add(1);
}

uint32_t vk_target_generation() { return g_patch.generation.load(); }

bool vk_target_generation_check(HostTexture* t) {
    BackendTexture* r = t ? t->backend : nullptr;
    if (env_once(&g_patch.keep_targets, "QUINTREL_KEEP_TARGETS") || !r) return false;
    const uint32_t now = g_patch.generation.load();
    if (r->target_generation == now) return false;
    const uint32_t before = r->target_generation;
    r->target_generation = now;
    // The generation starts at 1, so a stamp of 0 marks a record never checked: it takes the
    // generation without a clear. Non-scalable records update their stamp but never ask for one.
    return before != 0 && r->scalable;
}

bool vk_target_frame_clear(HostTexture* t) {
    BackendTexture* r = t ? t->backend : nullptr;
    // Only scalable records whose x and y scales differ, for example 1.5 and 1.0, ask for a clear;
    // QUINTREL_NO_FRAME_CLEAR turns this off.
    if (env_once(&g_patch.no_frame_clear, "QUINTREL_NO_FRAME_CLEAR") || !r || !r->scalable ||
        r->scale_x == r->scale_y)
        return false;
    // The stamp is the frame being recorded: with vk_frame_number() at 41 the first call stores 42
    // and returns true, and later calls in that frame see 42 and return false.
    const uint64_t next = vk_frame_number() + 1;
    if (r->frame_clear_frame == next) return false;
    r->frame_clear_frame = next;
    return true;
}

bool vk_target_presented_clear(HostTexture* t) {
    BackendTexture* r = t ? t->backend : nullptr;
    // This uses the same once-per-frame stamp as the frame clear, on its own field, keyed on the
    // presented flag, and with no environment switch.
    if (!r || !r->presented || r->scale_x == r->scale_y) return false;
    const uint64_t next = vk_frame_number() + 1;
    if (r->presented_clear_frame == next) return false;
    r->presented_clear_frame = next;
    return true;
}
