// Feeds arbitrary bytes as "tarvo-courses.bin" to the cache's reader (through
// a memory file, as the reader takes a descriptor): whatever it takes must be
// within the file, terminated and in range, with sorted unique keys.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "online/search_cache_file.h"

namespace {

void check(bool ok) {
    if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static int fd = memfd_create("search_cache_fuzz", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != (ssize_t)size)) return 0;
    SearchCacheImage image;
    if (!search_cache_read(fd, "srv.example", "K7P-2QX-9ZZ", &image)) {
        check(!image.courses && !image.keys);
        return 0;
    }
    check(image.count >= 1 && image.count <= kSearchCoursesMax);
    check(sizeof(SearchCacheHeader) + image.count * sizeof(SearchCourse) <= size);
    const SearchCourse* c = search_block_courses(image.courses);
    for (size_t i = 0; i < image.count; i++) {
        check(memchr(c[i].id, 0, sizeof c[i].id) != nullptr);
        check(c[i].style <= 4 || c[i].style == 255);
        check(c[i].theme <= 9 || c[i].theme == 255);
        check(c[i].has_condition <= 1 && c[i].removed <= 1 && c[i].generation == 0);
    }
    if (image.keys) {
        const CourseIdKey* k = search_block_keys(image.keys);
        for (size_t i = 0; i < image.key_count; i++) check(k[i] != 0 && (i == 0 || k[i - 1] < k[i]));
    }
    search_cache_image_free(&image);
    return 0;
}
