#include "services/fs/romfs_format.h"

uint32_t romfs_name_hash(uint32_t parent_offset, const char* name, size_t name_len) {
    uint32_t h = parent_offset ^ 123456789u;
    for (size_t i = 0; i < name_len; i++) {
        h = (h >> 5) | (h << 27);
        h ^= (uint8_t)name[i];
    }
    return h;
}

uint32_t romfs_bucket_count(uint32_t n) {
    if (n < 3) return 3;
    if (n < 19) return n | 1;
    uint64_t m = n;
    while (m % 2 == 0 || m % 3 == 0 || m % 5 == 0 || m % 7 == 0 || m % 11 == 0 ||
           m % 13 == 0 || m % 17 == 0)
        m++;
    // 0xFFFFFFFD qualifies, so every n up to it gets an m that fits.
    return m > 0xFFFFFFFFu ? 0xFFFFFFFDu : (uint32_t)m;
}
