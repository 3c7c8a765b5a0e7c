// Feeds arbitrary code to the shader translator: it must never read outside
// the bytes it is given or crash, its record must be consistent, and every
// text it returns must compile to valid SPIR-V (a program the translator
// accepts always compiles). The seeds hold every instruction form the
// translator decodes, with random operands (make_seeds.py).
//
// Input: byte 0 the stage (0 vertex, 1 fragment, 2 geometry, 3 compute),
// byte 1 option bits (flip_x, flip_y, depth_half_range, feeds_geometry, the
// kind of colour target 0 in bits 4-5, gmem_by_address, gmem_copies), bytes
// 2-5 the previous stage's output mask, then the code (with the 128-byte
// header for the graphics stages). libFuzzer hands over a buffer of exactly
// the given size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nvn/translator/shader_translate.h"
#include "tests/runtime/nvn/translator/spirv_check.h"

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "translator_fuzz: %s\n", what);
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static const int32_t kStages[4] = {kShaderStageVertex, kShaderStageFragment, kShaderStageGeometry,
                                       kShaderStageCompute};
    int32_t stage = kStages[data[0] & 3];
    ShaderTranslateOptions o{};
    o.glsl = 1;
    o.flip_x = data[1] & 1;
    o.flip_y = (data[1] >> 1) & 1;
    o.depth_half_range = (data[1] >> 2) & 1;
    o.feeds_geometry = (data[1] >> 3) & 1;
    o.colour_output_kind[0] = (data[1] >> 4) & 3;
    o.gmem_by_address = (data[1] >> 6) & 1;
    o.gmem_copies = data[1] >> 7;
    o.subgroup_stages = kShaderSubgroupStagesDefault;
    o.gmem_window_base = 0x7240000000ull;
    o.gmem_window_size = 1ull << 30;
    memcpy(&o.previous_stage_outputs, data + 2, 4);
    // The code in a buffer of its own, so any read past it is caught.
    size_t n = size - 6;
    uint8_t* code = (uint8_t*)malloc(n ? n : 1);
    memcpy(code, data + 6, n);
    ShaderTranslation* t = shader_translate(code, n, stage, &o);
    free(code);
    check(t != nullptr, "no record");
    check(t->stage == stage, "stage");
    check(memchr(t->error, '\0', sizeof t->error) != nullptr, "error not terminated");
    check((t->text == nullptr) == (t->error[0] != '\0'), "text and error disagree");
    check(t->cbuf_mask >> kShaderCbufBanks == 0, "bank past the records");
    if (t->text) {
        std::string err;
        if (glsl_to_spirv(t->text, stage, &err).empty()) {
            fprintf(stderr, "%s\n--- text ---\n%s\n", err.c_str(), t->text);
            check(false, "accepted text does not compile");
        }
    }
    shader_translation_free(t);
    return 0;
}
