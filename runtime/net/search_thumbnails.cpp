/*
 * Keeps a fixed table of course thumbnails, shared under one mutex, that search results poll.
 * search_thumbnail finds the slot holding a course id, or claims one that is not loading and
 * starts a detached fetch for it. Until the fetch lands it returns null. thumbnail_thread fetches
 * and decodes the picture without holding the lock, then stores the pixels into the slot only if
 * that slot is still loading the same id. Callers therefore call search_thumbnail again each frame
 * until pixels or a failure appear.
 */
#include "net/search_thumbnails.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

#include "net/http_client.h"
#include "net/search_cache.h"
#include "net/tarvo_account.h"
#include "net/tarvo_api.h"

namespace {

constexpr int32_t kTimeoutMs = 15000;

enum SlotState { SLOT_EMPTY = 0, SLOT_LOADING = 1, SLOT_READY = 2, SLOT_FAILED = 3 };

struct ThumbSlot {
    char id[12];
    uint8_t* pixels;
    int width, height;
    int state;
};

struct ThumbState {
    std::mutex lock;
    ThumbSlot slots[kThumbnailSlots];
    int cursor;
};
ThumbState g_thumbs;

// The picture's pixels when the body is a PNG or JPEG within the limits.
uint8_t* decode(const HttpResponse& r, int* w, int* h) {
    // The body size is checked before any decoding, so an empty or oversized body never reaches
    // the decoder.
    if (!r.body || r.body_len == 0 || r.body_len > kThumbnailBodyMax) return nullptr;
    const stbi_uc* p = (const stbi_uc*)r.body;
    int n, comp;
    // Probing the header first rejects pictures with too large a side before the full decode
    // allocates their pixels.
    if (!stbi_info_from_memory(p, (int)r.body_len, w, h, &comp)) return nullptr;
    if (*w < 1 || *h < 1 || *w > kThumbnailSideMax || *h > kThumbnailSideMax) return nullptr;
    int dw, dh;
    // Forcing 4 channels gives RGBA pixels of w * h * 4 bytes, whatever the file stores.
    uint8_t* px = stbi_load_from_memory(p, (int)r.body_len, &dw, &dh, &n, 4);
    if (px && (dw != *w || dh != *h)) {
        stbi_image_free(px);
        return nullptr;
    }
    return px;
}

void* thumbnail_thread(void* arg) {
    char id[12];
    // The thread owns the strdup copy made by search_thumbnail, so it copies the id out and frees
    // it at once.
    snprintf(id, sizeof id, "%s", (const char*)arg);
    free(arg);
    char domain[64], code[12];
    uint8_t* px = nullptr;
    int w = 0, h = 0;
    if (tarvo_account(domain, sizeof domain, code)) {
        HttpResponse r;
        if (tarvo_api_thumbnail(id, kTimeoutMs, &r) == 200) px = decode(r, &w, &h);
        http_response_free(&r);
    }
    // The lock is taken only after the network wait, so search_thumbnail is never blocked by a
    // slow fetch.
    std::lock_guard<std::mutex> hold(g_thumbs.lock);
    for (ThumbSlot& s : g_thumbs.slots) {
        // A slot claimed meanwhile for another course no longer matches, so a late result cannot
        // land in it.
        if (s.state != SLOT_LOADING || strcmp(s.id, id) != 0) continue;
        s.pixels = px;
        s.width = px ? w : 0;
        s.height = px ? h : 0;
        s.state = px ? SLOT_READY : SLOT_FAILED;
        return nullptr;
    }
    stbi_image_free(px);  // the slot was reused meanwhile
    return nullptr;
}

}  // namespace

const uint8_t* search_thumbnail(const char* course_id, int* width, int* height) {
    *width = *height = 0;
    std::lock_guard<std::mutex> hold(g_thumbs.lock);
    ThumbState& t = g_thumbs;
    ThumbSlot* slot = nullptr;
    for (ThumbSlot& s : t.slots)
        if (s.state != SLOT_EMPTY && strncmp(s.id, course_id, sizeof s.id) == 0) slot = &s;
    if (!slot) {
        for (int i = 0; i < kThumbnailSlots && !slot; i++) {
            // Round-robin from the cursor: with the cursor on the last slot, the search wraps to
            // slot 0. Loading slots are skipped because a thread will still write into them.
            int at = (t.cursor + i) % kThumbnailSlots;
            if (t.slots[at].state != SLOT_LOADING) {
                slot = &t.slots[at];
                t.cursor = (at + 1) % kThumbnailSlots;
            }
        }
        if (!slot) return nullptr;  // all 8 loading
        // Frees the pixels of the course being evicted before the slot is cleared.
        stbi_image_free(slot->pixels);
        *slot = {};
        snprintf(slot->id, sizeof slot->id, "%s", course_id);
        slot->state = SLOT_LOADING;
        char* copy = strdup(slot->id);
        // Without a worker nothing would ever leave LOADING, so the slot is marked failed at once.
        if (!copy || !search_thread_start(thumbnail_thread, copy)) {
            free(copy);
            slot->state = SLOT_FAILED;
        }
    }
    // A width of -1 tells a failure apart from a fetch still under way, since both return null.
    if (slot->state == SLOT_FAILED) *width = -1;
    if (slot->state != SLOT_READY) return nullptr;
    *width = slot->width;
    *height = slot->height;
    return slot->pixels;
}
