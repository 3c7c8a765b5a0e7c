// The fixed-function state objects: each row is a sequence of calls on a
// fresh object (filled with 0xEE first, so untouched bytes show) and the
// object's bytes afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvn/state_objects.h"
#include "nvn_harness.h"

namespace {

// One named guest call. call() puts the object in x0, so these args start at x1, and at most seven
// fit in the eight-register array.
struct Call {
    const char* name;
    std::vector<uint64_t> args;  // x1..
};

// One table row: the calls run in order on a single object, then the expected leading bytes. The
// length of bytes is also taken as the object's size, because the byte right after it must still
// read 0xEE.
struct Case {
    const char* what;
    std::vector<Call> calls;
    std::vector<uint8_t> bytes;
};

// Each byte becomes two lowercase hex digits and a space, so {0x5F, 0xFF} gives "5f ff ".
// Comparing strings rather than vectors makes a failure print the whole byte run. The 4-char
// buffer holds two digits, the space and the terminator.
std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x ", p[i]);
        s += b;
    }
    return s;
}

// Registers without an arg stay zero from the aggregate initializer, so a setter given fewer args
// sees zeros in the rest. The return value is whatever the harness reports for the guest function.
uint64_t call(NvnHarness& h, uint64_t obj, const Call& c) {
    uint64_t x[8] = {obj};
    for (size_t i = 0; i < c.args.size(); i++) x[1 + i] = c.args[i];
    return h.call(c.name, {x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]});
}

// In the setters row, byte 0 is the multisample enable, bytes 4..7 the samples, 8..11 the raster
// samples and 12 the alpha-to-coverage enable. Byte 13 is its dither, and bytes 14..16 hold the
// coverage-to-color enable, output and modulation mode.
const std::vector<uint8_t> kMultisampleDefaults = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                   0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// Blend setters keep only the low byte, so target 0x103 lands as 3, and AdvancedOverlap changes
// none of the 8 bytes. Channel masks hold one nibble per target, with odd targets in the high half
// and one bit per nonzero channel. Target 9 acts as target 1, so r=1 and b=5 make nibble 0x5 and
// byte 0 becomes 0x5F. Alpha on target 7 gives 0x8F in byte 3.
TEST(NvnStateObjects, CallsGiveTheseBytes) {
    // In depth-stencil, byte 4 holds the stencil funcs: face 1 in the low nibble, face 2 in the
    // high nibble, face 3 in both. Bytes 5..7 are 24 bits of 4-bit ops, face 1 in bits 0..11 and
    // face 2 in bits 12..23. Ops 2,3,4 pack as 0x432, giving 32 14 for face 1 and 21 43 for face 2
    // around the default 1s. Op 0x15 keeps only its 5.
    const Case cases[] = {
        {"blend defaults", {{"nvnBlendStateSetDefaults", {}}}, {0, 2, 1, 2, 1, 1, 1, 0}},
        {"blend setters",
         {{"nvnBlendStateSetDefaults", {}},
          {"nvnBlendStateSetBlendTarget", {0x103}},
          {"nvnBlendStateSetBlendFunc", {6, 7, 8, 9}},
          {"nvnBlendStateSetBlendEquation", {3, 4}},
          {"nvnBlendStateSetAdvancedMode", {0x12}},
          {"nvnBlendStateSetAdvancedOverlap", {5}}},
         {3, 6, 7, 8, 9, 3, 4, 0x12}},
        {"channel mask defaults", {{"nvnChannelMaskStateSetDefaults", {}}}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"channel mask target 9 is target 1",
         {{"nvnChannelMaskStateSetDefaults", {}}, {"nvnChannelMaskStateSetChannelMask", {9, 1, 0, 5, 0}}},
         {0x5F, 0xFF, 0xFF, 0xFF}},
        {"channel mask target 7",
         {{"nvnChannelMaskStateSetDefaults", {}}, {"nvnChannelMaskStateSetChannelMask", {7, 0, 0, 0, 1}}},
         {0xFF, 0xFF, 0xFF, 0x8F}},
        {"color defaults leave byte 3", {{"nvnColorStateSetDefaults", {}}}, {0, 3, 8, 0xEE}},
        {"color setters",
         {{"nvnColorStateSetDefaults", {}},
          {"nvnColorStateSetBlendEnable", {2, 7}},
          {"nvnColorStateSetBlendEnable", {33, 1}},   // target 1
          {"nvnColorStateSetBlendEnable", {8, 1}},    // not stored
          {"nvnColorStateSetBlendEnable", {2, 0}},
          {"nvnColorStateSetLogicOp", {0x10C}},
          {"nvnColorStateSetAlphaTest", {5}}},
         {0x02, 0x0C, 5, 0xEE}},
        {"depth-stencil defaults", {{"nvnDepthStencilStateSetDefaults", {}}}, {0, 1, 2, 0, 0x88, 0x11, 0x11, 0x11}},
        {"depth-stencil setters",
         {{"nvnDepthStencilStateSetDefaults", {}},
          {"nvnDepthStencilStateSetDepthTestEnable", {1}},
          {"nvnDepthStencilStateSetDepthWriteEnable", {0}},
          {"nvnDepthStencilStateSetDepthFunc", {7}},
          {"nvnDepthStencilStateSetStencilTestEnable", {1}},
          {"nvnDepthStencilStateSetStencilFunc", {2, 0x13}}},
         {1, 0, 7, 1, 0x38, 0x11, 0x11, 0x11}},
        {"stencil ops of the front face",
         {{"nvnDepthStencilStateSetDefaults", {}}, {"nvnDepthStencilStateSetStencilOp", {1, 2, 3, 4}}},
         {0, 1, 2, 0, 0x88, 0x32, 0x14, 0x11}},
        {"stencil ops of the back face",
         {{"nvnDepthStencilStateSetDefaults", {}}, {"nvnDepthStencilStateSetStencilOp", {2, 2, 3, 4}}},
         {0, 1, 2, 0, 0x88, 0x11, 0x21, 0x43}},
        {"stencil ops and functions of both faces",
         {{"nvnDepthStencilStateSetDefaults", {}},
          {"nvnDepthStencilStateSetStencilOp", {3, 0x15, 6, 7}},
          {"nvnDepthStencilStateSetStencilFunc", {3, 4}}},
         {0, 1, 2, 0, 0x44, 0x65, 0x57, 0x76}},
        {"multisample defaults", {{"nvnMultisampleStateSetDefaults", {}}}, kMultisampleDefaults},
        {"multisample setters",
         {{"nvnMultisampleStateSetDefaults", {}},
          {"nvnMultisampleStateSetMultisampleEnable", {0}},
          {"nvnMultisampleStateSetSamples", {4}},
          {"nvnMultisampleStateSetRasterSamples", {0x100000008ull}},
          {"nvnMultisampleStateSetAlphaToCoverageEnable", {1}},
          {"nvnMultisampleStateSetAlphaToCoverageDither", {0}},
          {"nvnMultisampleStateSetCoverageToColorEnable", {1}},
          {"nvnMultisampleStateSetCoverageToColorOutput", {0x203}},
          {"nvnMultisampleStateSetCoverageModulationMode", {2}},
          {"nvnMultisampleStateSetSampleLocationsEnable", {1}}},
         {0, 0, 0, 0, 4, 0, 0, 0, 8, 0, 0, 0, 1, 0, 1, 3, 2, 0, 0, 0, 0, 0, 0, 0}},
        {"polygon defaults", {{"nvnPolygonStateSetDefaults", {}}}, {0, 1, 2, 0}},
        {"polygon setters",
         {{"nvnPolygonStateSetCullFace", {2}},
          {"nvnPolygonStateSetFrontFace", {0}},
          {"nvnPolygonStateSetPolygonMode", {1}},
          {"nvnPolygonStateSetPolygonOffsetEnables", {5}}},
         {2, 0, 1, 5}},
        {"vertex attribute keeps its stream",
         {{"nvnVertexAttribStateSetDefaults", {}},
          {"nvnVertexAttribStateSetStreamIndex", {3}},
          {"nvnVertexAttribStateSetFormat", {37, 12}}},
         {0x25, 0x83, 0x01, 0}},  // 12 << 13 | 3 << 8 | 37
        {"vertex attribute stream index modulo 32",
         {{"nvnVertexAttribStateSetDefaults", {}}, {"nvnVertexAttribStateSetStreamIndex", {35}}},
         {0, 3, 0, 0}},
        {"vertex stream",
         {{"nvnVertexStreamStateSetDefaults", {}},
          {"nvnVertexStreamStateSetStride", {0x20}},
          {"nvnVertexStreamStateSetDivisor", {2}}},
         {0x20, 0, 0, 0, 2, 0, 0, 0}},
    };
    // Color blend enables are one bit per target in byte 0. (2,7) sets bit 2, 33 reaches bit 1, 8
    // is dropped, and (2,0) clears bit 2 again, which leaves 0x02. LogicOp 0x10C keeps 0x0C. The
    // vertex attribute word comes to 0x18325, stored little-endian as 25 83 01 00, and stream
    // index 35 keeps only 3.
    NvnHarness h;
    for (const Case& c : cases) {
        // Each row gets its own 32-byte allocation, so no row sees another's bytes. 32 covers the
        // longest row (24 bytes) plus the guard byte.
        uint64_t obj = h.alloc(32);
        memset(guest(obj), 0xEE, 32);
        // Return values are ignored here; only the resulting bytes are checked.
        for (const Call& k : c.calls) call(h, obj, k);
        EXPECT_EQ(hex(guest(obj), c.bytes.size()), hex(c.bytes.data(), c.bytes.size())) << c.what;
        // Only the single byte directly past the expected length is checked, and it lies inside
        // the 32-byte allocation for every row.
        EXPECT_EQ(guest(obj)[c.bytes.size()], 0xEE) << c.what << ": a byte past the object was written";
    }
}

// One object and one scratch output are shared across sections. Each section starts from
// SetDefaults of its own state, so earlier bytes don't leak in. The stride section is the
// exception: it writes only the stride over the vertex attribute's word.
TEST(NvnStateObjects, GettersReadTheFieldsBack) {
    NvnHarness h;
    uint64_t obj = h.alloc(32), out = h.alloc(32);
    uint32_t* o = h.at<uint32_t>(out);

    h.call("nvnBlendStateSetDefaults", {obj});
    h.call("nvnBlendStateSetBlendFunc", {obj, 6, 7, 8, 9});
    // The getter takes four output pointers with one uint32 slot each, and fills them in the order
    // the setter took its arguments.
    h.call("nvnBlendStateGetBlendFunc", {obj, out, out + 4, out + 8, out + 12});
    EXPECT_EQ(std::vector<uint32_t>(o, o + 4), (std::vector<uint32_t>{6, 7, 8, 9}));
    EXPECT_EQ(h.call("nvnBlendStateGetBlendTarget", {obj}), 0u);
    EXPECT_EQ(h.call("nvnBlendStateGetAdvancedOverlap", {obj}), 0u);
    EXPECT_EQ(h.call("nvnBlendStateGetAdvancedPremultipliedSrc", {obj}), 1u);
    EXPECT_EQ(h.call("nvnBlendStateGetAdvancedNormalizedDst", {obj}), 1u);

    h.call("nvnChannelMaskStateSetDefaults", {obj});
    h.call("nvnChannelMaskStateSetChannelMask", {obj, 1, 1, 0, 5, 0});
    // Filling first lets the check prove the getter writes all four byte outputs, as 0 or 1 rather
    // than as the stored nibble bits. Target 9 reads target 1's nibble.
    memset(guest(out), 0xEE, 4);
    h.call("nvnChannelMaskStateGetChannelMask", {obj, 9, out, out + 1, out + 2, out + 3});
    EXPECT_EQ(hex(guest(out), 4), "01 00 01 00 ");

    h.call("nvnColorStateSetDefaults", {obj});
    h.call("nvnColorStateSetBlendEnable", {obj, 33, 1});
    EXPECT_EQ(h.call("nvnColorStateGetBlendEnable", {obj, 1}), 1u);
    // Target 8 was not stored by the setter, so it reads back as 0. Logic op 3 and alpha test 8
    // are the defaults seen in the byte rows.
    EXPECT_EQ(h.call("nvnColorStateGetBlendEnable", {obj, 8}), 0u);
    EXPECT_EQ(h.call("nvnColorStateGetLogicOp", {obj}), 3u);
    EXPECT_EQ(h.call("nvnColorStateGetAlphaTest", {obj}), 8u);

    h.call("nvnDepthStencilStateSetDefaults", {obj});
    h.call("nvnDepthStencilStateSetStencilOp", {obj, 1, 2, 3, 4});
    h.call("nvnDepthStencilStateSetStencilFunc", {obj, 2, 5});
    // Face 1 reads back ops 2,3,4 just set, while face 3 reads face 2's untouched defaults of 1.
    h.call("nvnDepthStencilStateGetStencilOp", {obj, 1, out, out + 4, out + 8});
    EXPECT_EQ(std::vector<uint32_t>(o, o + 3), (std::vector<uint32_t>{2, 3, 4}));
    h.call("nvnDepthStencilStateGetStencilOp", {obj, 3, out, out + 4, out + 8});  // 3 reads the back
    EXPECT_EQ(std::vector<uint32_t>(o, o + 3), (std::vector<uint32_t>{1, 1, 1}));
    // Func 5 went to face 2, so face 1 keeps its default 8 while face 3 reads 5.
    EXPECT_EQ(h.call("nvnDepthStencilStateGetStencilFunc", {obj, 1}), 8u);
    EXPECT_EQ(h.call("nvnDepthStencilStateGetStencilFunc", {obj, 3}), 5u);
    EXPECT_EQ(h.call("nvnDepthStencilStateGetDepthFunc", {obj}), 2u);

    h.call("nvnMultisampleStateSetDefaults", {obj});
    EXPECT_EQ(h.call("nvnMultisampleStateGetMultisampleEnable", {obj}), 1u);
    EXPECT_EQ(h.call("nvnMultisampleStateGetAlphaToCoverageDither", {obj}), 1u);
    h.call("nvnMultisampleStateSetSamples", {obj, 8});
    EXPECT_EQ(h.call("nvnMultisampleStateGetSamples", {obj}), 8u);
    EXPECT_EQ(h.call("nvnMultisampleStateGetSampleLocationsEnable", {obj}), 0u);
    EXPECT_EQ(h.call("nvnMultisampleStateGetSampleLocationsGridEnable", {obj}), 0u);
    // The getter leaves x0 untouched, so the harness sees the object pointer come back.
    EXPECT_EQ(h.call("nvnMultisampleStateGetSampleLocationsGrid", {obj}), obj);  // x0 as it was

    h.call("nvnVertexAttribStateSetDefaults", {obj});
    h.call("nvnVertexAttribStateSetStreamIndex", {obj, 3});
    h.call("nvnVertexAttribStateSetFormat", {obj, 37, 12});
    EXPECT_EQ(*h.at<uint32_t>(obj), 12u << 13 | 3u << 8 | 37u);
    // Sixteen bytes of 0xEE let the next checks show that the second output is written as a full
    // 64-bit value at out+8, beside a 32-bit format at out.
    memset(guest(out), 0xEE, 16);
    h.call("nvnVertexAttribStateGetFormat", {obj, out, out + 8});
    EXPECT_EQ(o[0], 37u);
    EXPECT_EQ(*h.at<uint64_t>(out + 8), 12u);
    EXPECT_EQ(h.call("nvnVertexAttribStateGetStreamIndex", {obj}), 3u);

    // The stride setter runs without SetDefaults, on bytes left by the vertex attribute, and must
    // still read back 24.
    h.call("nvnVertexStreamStateSetStride", {obj, 24});
    EXPECT_EQ(h.call("nvnVertexStreamStateGetStride", {obj}), 24u);
    h.call("nvnPolygonStateSetDefaults", {obj});
    // Polygon mode default 2 matches byte 2 of the polygon defaults row.
    EXPECT_EQ(h.call("nvnPolygonStateGetPolygonMode", {obj}), 2u);
}

}  // namespace
