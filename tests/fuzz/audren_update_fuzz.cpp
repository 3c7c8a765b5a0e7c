// Feeds arbitrary bytes to the audio renderer's update as the game's update
// request. The first 8 bytes choose the renderer (voices, splitters,
// destinations, effects, mixes, revision form) and the answer buffer's size;
// the rest is the request, in a buffer of exactly its size, so
// AddressSanitizer catches any read past it or write past the answer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "services/audio/audren_renderer.h"
#include "services/audio/audren_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    uint8_t params[AUDREN_OPEN_PARAMS_SIZE] = {};
    auto set = [&](uint32_t offset, uint32_t v) { memcpy(params + offset, &v, 4); };
    set(0x00, 48000);
    set(0x04, 1 + data[0] % 240);
    set(0x08, 24);
    set(0x0C, data[1] % 6);
    set(0x10, data[2] % 17);
    set(0x18, data[3] % 5);
    set(0x24, data[4] % 5);
    set(0x28, data[5] % 9);
    set(0x30, (uint32_t)(data[6] % 2 ? '6' : '8') << 24);
    size_t out_size = 0x40 + 16 * (size_t)data[7];
    AudioRenderer* r = audren_renderer_new(params);
    if (!r) abort();
    std::vector<uint8_t> in(data + 8, data + size);
    uint8_t* out = (uint8_t*)malloc(out_size);
    bool ok = audren_update(r, in.data(), in.size(), out, out_size);
    if (ok) {
        uint32_t total;
        memcpy(&total, out + 0x3C, 4);
        if (total < 0x40 + 192) abort();
    }
    free(out);
    audren_renderer_free(r);
    return 0;
}
