/*
 * Builds the translator options the tests use and runs each translation through the compile gate.
 * Translated translates the code with the given options, or the defaults when none are passed.
 * Only when the translation produced text does it compile that text to SPIR-V. A compile failure
 * records a test failure carrying the compiler message and the full text.
 */
#include "glsl_gate.h"

#include <gtest/gtest.h>

ShaderTranslateOptions default_options() {
    ShaderTranslateOptions o{};
    o.glsl = 1;
    o.subgroup_stages = kShaderSubgroupStagesDefault;
    return o;
}

ShaderTranslateOptions gmem_options(uint64_t base, uint64_t size) {
    ShaderTranslateOptions o = default_options();
    o.gmem_window_base = base;
    o.gmem_window_size = size;
    return o;
}

Translated::Translated(const std::string& code, int32_t stage, const ShaderTranslateOptions* options) {
    ShaderTranslateOptions defaults = default_options();
    t = shader_translate(code.data(), code.size(), stage, options ? options : &defaults);
    if (!ok()) return;
    std::string err;
    spirv = glsl_to_spirv(t->text, stage, &err);
    if (spirv.empty()) ADD_FAILURE() << err << "\n--- text ---\n" << t->text;
}

Translated::~Translated() { shader_translation_free(t); }
