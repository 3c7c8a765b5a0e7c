/*
 * Keeps eight course pictures in a ring of slots guarded by one mutex. search_thumbnail finds the
 * slot that holds a course, or claims the next slot that is not loading and starts
 * thumbnail_thread. That thread fetches and decodes the picture outside the lock, then stores it
 * in the slot that is still loading that id.
 */
#include "online/search_thumbnails.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "net/http_client.h"
#include "net/http_image.h"
#include "online/search_cache.h"
#include "online/tarvo_account.h"
#include "online/tarvo_api.h"

namespace {

constexpr int32_t kTimeoutMs = 15000;

enum SlotState { SLOT_EMPTY = 0, SLOT_LOADING = 1, SLOT_READY = 2, SLOT_FAILED = 3 };

// A slot owns its pixels; they are freed only when the slot is claimed again.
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

void* thumbnail_thread(void* arg) {
    char id[12];
    snprintf(id, sizeof id, "%s", (const char*)arg);
    free(arg);
    char domain[64], code[12];
    uint8_t* px = nullptr;
    int w = 0, h = 0;
    // With no account, a non-200 answer or a refused picture, px stays null and the slot becomes
    // failed.
    if (tarvo_account(domain, sizeof domain, code)) {
        HttpResponse r;
        if (tarvo_api_thumbnail(id, kTimeoutMs, &r) == 200)
            px = http_image_decode(&r, kThumbnailBodyMax, kThumbnailSideMax, &w, &h);
        http_response_free(&r);
    }
    std::lock_guard<std::mutex> hold(g_thumbs.lock);
    for (ThumbSlot& s : g_thumbs.slots) {
        if (s.state != SLOT_LOADING || strcmp(s.id, id) != 0) continue;
        s.pixels = px;
        s.width = px ? w : 0;
        s.height = px ? h : 0;
        s.state = px ? SLOT_READY : SLOT_FAILED;
        return nullptr;
    }
    http_image_free(px);  // the slot was reused meanwhile
    return nullptr;
}

}  // namespace

const uint8_t* search_thumbnail(const char* course_id, int* width, int* height) {
    *width = *height = 0;
    std::lock_guard<std::mutex> hold(g_thumbs.lock);
    ThumbState& t = g_thumbs;
    ThumbSlot* slot = nullptr;
    // Failed slots match too, so a failed course is not fetched again until its slot is claimed
    // for another course.
    for (ThumbSlot& s : t.slots)
        if (s.state != SLOT_EMPTY && strncmp(s.id, course_id, sizeof s.id) == 0) slot = &s;
    if (!slot) {
        // Example: with cursor 7, slots are tried as 7, 0, 1 and onward, and the cursor moves just
        // past the slot claimed.
        for (int i = 0; i < kThumbnailSlots && !slot; i++) {
            int at = (t.cursor + i) % kThumbnailSlots;
            if (t.slots[at].state != SLOT_LOADING) {
                slot = &t.slots[at];
                t.cursor = (at + 1) % kThumbnailSlots;
            }
        }
        if (!slot) return nullptr;  // all 8 loading
        http_image_free(slot->pixels);
        *slot = {};
        snprintf(slot->id, sizeof slot->id, "%s", course_id);
        slot->state = SLOT_LOADING;
        char* copy = strdup(slot->id);
        if (!copy || !search_thread_start(thumbnail_thread, copy)) {
            free(copy);
            slot->state = SLOT_FAILED;
        }
    }
    if (slot->state == SLOT_FAILED) *width = -1;
    if (slot->state != SLOT_READY) return nullptr;
    *width = slot->width;
    *height = slot->height;
    return slot->pixels;
}
