/*
 * Reads the course cache file and manages the counted blocks its contents go into.
 * search_cache_read checks the header against the file's size and the expected domain before it
 * allocates anything. It reads the courses into a block whose capacity doubles up from
 * kSearchFirstCapacity, forces their bytes into range, and reads the played keys into a second
 * block only for the same maker. Each block starts with one reference and is freed by the last
 * release.
 */
#include "online/search_cache_file.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/plat.h"

namespace {


bool terminated(const char* field, size_t size) { return memchr(field, 0, size) != nullptr; }

}  // namespace

// One allocation holds the 8-byte header with capacity items right after it; the caller owns the
// first reference.
SearchBlock* search_block_new(uint32_t capacity, size_t item_size) {
    void* p = malloc(sizeof(SearchBlock) + (size_t)capacity * item_size);
    if (!p) return nullptr;
    plat_huge_pages_hint(p, sizeof(SearchBlock) + (size_t)capacity * item_size);
    SearchBlock* b = new (p) SearchBlock;
    b->refs.store(1, std::memory_order_relaxed);
    b->capacity = capacity;
    return b;
}

void search_block_release(SearchBlock* b) {
    // Only the holder that takes the count from 1 to 0 destroys and frees the block; null is
    // allowed.
    if (b && b->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        b->~SearchBlock();
        free(b);
    }
}

bool search_cache_read(int fd, const char* domain, const char* code, SearchCacheImage* out) {
    *out = {};
    struct stat st;
    SearchCacheHeader h;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (uint64_t)st.st_size < sizeof h) return false;
    uint64_t size = (uint64_t)st.st_size;
    if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) return false;
    if (memcmp(h.magic, "SRC1", 4) != 0 || !terminated(h.domain, sizeof h.domain) || strcmp(h.domain, domain) != 0 ||
        h.count < 1 || h.count > kSearchCoursesMax || h.played_count > kSearchPlayedMax)
        return false;
    uint64_t courses_end = sizeof h + (uint64_t)h.count * sizeof(SearchCourse);
    if (courses_end > size) return false;
    // Example: 10000 courses get capacity 16384 (4096, 8192, 16384), which leaves room for the
    // list to grow without a copy.
    uint32_t cap = kSearchFirstCapacity;
    while (cap < h.count) cap *= 2;
    SearchBlock* b = search_block_new(cap, sizeof(SearchCourse));
    if (!b) return false;
    SearchCourse* c = search_block_courses(b);
    if (pread(fd, c, courses_end - sizeof h, sizeof h) != (ssize_t)(courses_end - sizeof h)) {
        search_block_release(b);
        return false;
    }
    // Zeroing byte 11 keeps every id terminated inside its 12-byte record, whatever the file held.
    for (uint32_t i = 0; i < h.count; i++) {
        c[i].id[11] = 0;
        if (c[i].style > 4) c[i].style = 255;
        if (c[i].theme > 9) c[i].theme = 255;
        c[i].has_condition = c[i].has_condition != 0;
        c[i].removed = c[i].removed != 0;
        c[i].generation = 0;
        c[i].zero = 0;
    }
    out->courses = b;
    out->count = h.count;
    out->last_read = h.last_read;
    bool same_maker = terminated(h.maker, sizeof h.maker) && h.maker[0] && strcmp(h.maker, code) == 0;
    uint64_t keys_bytes = (uint64_t)h.played_count * sizeof(CourseIdKey);
    // A missing, short or other maker's played section leaves keys null, but the courses are still
    // taken.
    if (h.played_count > 0 && same_maker && courses_end + keys_bytes <= size) {
        SearchBlock* k = search_block_new(h.played_count, sizeof(CourseIdKey));
        if (k && pread(fd, search_block_keys(k), keys_bytes, courses_end) == (ssize_t)keys_bytes) {
            out->keys = k;
            out->key_count = course_keys_normalize(search_block_keys(k), h.played_count);
        } else {
            search_block_release(k);
        }
    }
    return true;
}

void search_cache_image_free(SearchCacheImage* image) {
    search_block_release(image->courses);
    search_block_release(image->keys);
    *image = {};
}
