// Fuzzes the SARC reader in both modes and the Yaz0 decoder: every member it
// accepts lies inside the input, and an accepted archive written again reads
// back with the same members.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "loader/sarc.h"
#include "loader/yaz0.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint32_t out_size = 0;
    // A small limit keeps runs fast; the rules do not depend on it.
    uint8_t* decoded = yaz0_decode(data, size, 1u << 20, &out_size);
    const uint8_t* archive = decoded ? decoded : data;
    size_t length = decoded ? out_size : size;
    for (SarcMode mode : {SARC_STRICT, SARC_LENIENT}) {
        SarcEntry* e = nullptr;
        uint32_t n = 0;
        if (!sarc_read(archive, length, &e, &n, mode)) continue;
        for (uint32_t i = 0; i < n; i++) {
            if (e[i].data < archive || e[i].data + e[i].size > archive + length) __builtin_trap();
            if (strlen(e[i].name) > length) __builtin_trap();
        }
        if (mode == SARC_STRICT) {
            size_t written = 0;
            uint8_t* again = sarc_write(e, n, &written);
            SarcEntry* e2 = nullptr;
            uint32_t n2 = 0;
            if (again && (!sarc_read(again, written, &e2, &n2) || n2 != n)) __builtin_trap();
            for (uint32_t i = 0; i < n2; i++)
                if (e2[i].size != e[i].size || strcmp(e2[i].name, e[i].name) != 0 ||
                    (e[i].size && memcmp(e2[i].data, e[i].data, e[i].size) != 0))
                    __builtin_trap();
            sarc_entries_free(e2, n2);
            free(again);
        }
        sarc_entries_free(e, n);
    }
    free(decoded);
    return 0;
}
