/*
 * Builds small PNG files by hand and checks that http_image_decode accepts or refuses them by body
 * size, side limits, missing image data and format. For each decoded image it reads back the last
 * pixel. The helpers write big-endian words, each chunk's CRC and a zlib stream made of stored
 * deflate blocks, so the test needs no compression library.
 */
#include "net/http_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

void be32(std::string* s, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s->push_back((char)(v >> shift));
}

uint32_t crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        // Bitwise CRC-32 with the reflected polynomial and inverted start and end, the checksum
        // PNG requires on every chunk.
        for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return c ^ 0xFFFFFFFFu;
}

void chunk(std::string* png, const char* type, const std::string& data) {
    be32(png, (uint32_t)data.size());
    // The CRC covers the chunk type and data but not the length word written before them.
    std::string body = std::string(type) + data;
    *png += body;
    be32(png, crc32(body));
}

// An RGBA PNG of w x h (pixel (x, y) = x, y, 7, 255 modulo 256), its image
// data in stored deflate blocks; without pixels, only the header.
std::string png(uint32_t w, uint32_t h, bool pixels = true) {
    std::string out = "\x89PNG\r\n\x1a\n";
    std::string ihdr;
    be32(&ihdr, w);
    be32(&ihdr, h);
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    chunk(&out, "IHDR", ihdr);
    if (!pixels) return out;
    std::string raw;
    raw.reserve((size_t)h * (w * 4 + 1));
    for (uint32_t y = 0; y < h; y++) {
        // Each scanline starts with filter byte 0, so the stored bytes are the pixels unchanged.
        raw.push_back(0);
        // x and y are cut to one byte, which gives the modulo 256 in the pixel values.
        for (uint32_t x = 0; x < w; x++) raw += {(char)x, (char)y, 7, (char)255};
    }
    std::string z = "\x78\x01";
    // A stored block holds at most 65535 bytes. The at == 0 test still emits one block when raw is
    // empty. For 2048 x 2048, raw is 2048 * 8193 = 16779264 bytes, which makes 257 blocks, the
    // last one 2304 bytes long.
    for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
        size_t n = std::min<size_t>(65535, raw.size() - at);
        // Only the block that reaches the end of raw carries the final-block flag.
        z.push_back(at + n >= raw.size() ? 1 : 0);
        // The block length and its ones' complement, each as two little-endian bytes.
        z += {(char)(n & 0xFF), (char)(n >> 8), (char)(~n & 0xFF), (char)((~n >> 8) & 0xFF)};
        z.append(raw, at, n);
    }
    // The zlib stream ends with the Adler-32 of the uncompressed bytes, written big-endian.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    be32(&z, (b << 16) | a);
    chunk(&out, "IDAT", z);
    chunk(&out, "IEND", "");
    return out;
}

TEST(HttpImage, SidesAreCappedBeforeDecoding) {
    struct Case {
        const char* name;
        std::string body;
        uint64_t max_body;
        int max_side;
        bool decoded;
    } cases[] = {
        {"1x1", png(1, 1), 1 << 20, 64, true},
        {"2048 x 2048", png(2048, 2048), 64u << 20, 2048, true},
        {"2049 wide though the caller allows 4096", png(2049, 1), 1 << 20, 4096, false},
        {"2049 high", png(1, 2049), 1 << 20, 4096, false},
        {"beyond the caller's side", png(64, 64), 1 << 20, 32, false},
        {"a header of 65536 x 65536", png(65536, 65536, false), 1 << 20, 1 << 30, false},
        {"a header of 2^31 - 1 sides", png(0x7FFFFFFF, 0x7FFFFFFF, false), 1 << 20, 1 << 30, false},
        {"zero sides", png(0, 0, false), 1 << 20, 64, false},
        {"a header without pixels", png(4, 4, false), 1 << 20, 64, false},
        {"a body over the caller's limit", png(8, 8), 64, 64, false},
        {"not a picture", "GIF89a", 1 << 20, 64, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only status and the body pointer are set. The body still belongs to c.body.
        HttpResponse r = {};
        r.status = 200;
        r.body = c.body.data();
        r.body_len = c.body.size();
        int w = -1, h = -1;
        // The 2048 x 2048 case needs a 64 MiB body limit because its PNG is about 16 MB.
        uint8_t* px = http_image_decode(&r, c.max_body, c.max_side, &w, &h);
        EXPECT_EQ(px != nullptr, c.decoded);
        if (px) {
            EXPECT_LE(w, kHttpImageSideMax);
            EXPECT_LE(h, kHttpImageSideMax);
            // Offset of the last RGBA pixel. For 2048 x 2048 it is (2047 * 2048 + 2047) * 4 =
            // 16777212, where the expected bytes are 255, 255 and 7.
            size_t last = ((size_t)(h - 1) * (size_t)w + (size_t)(w - 1)) * 4;
            EXPECT_EQ(px[last], (uint8_t)(w - 1));
            EXPECT_EQ(px[last + 1], (uint8_t)(h - 1));
            EXPECT_EQ(px[last + 2], 7);
        } else {
            // w and h start at -1, so these checks prove that a refusal writes zeros.
            EXPECT_EQ(w, 0);
            EXPECT_EQ(h, 0);
        }
        http_image_free(px);
    }
}

}  // namespace
