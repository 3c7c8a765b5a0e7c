#include "glsl_gate.h"

#include <gtest/gtest.h>
#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.hpp>

namespace {
shaderc_shader_kind kind_of(int32_t stage) {
    switch (stage) {
    case kShaderStageVertex: return shaderc_vertex_shader;
    case kShaderStageFragment: return shaderc_fragment_shader;
    case kShaderStageGeometry: return shaderc_geometry_shader;
    default: return shaderc_compute_shader;
    }
}
}  // namespace

std::vector<uint32_t> glsl_to_spirv(const char* text, int32_t stage, std::string* err) {
    // One compiler per call keeps the gate usable from several threads.
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t opts = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(opts, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_3);
    shaderc_compilation_result_t r =
        shaderc_compile_into_spv(compiler, text, strlen(text), kind_of(stage), "translated", "main", opts);
    std::vector<uint32_t> words;
    if (shaderc_result_get_compilation_status(r) != shaderc_compilation_status_success) {
        *err = std::string("shaderc: ") + shaderc_result_get_error_message(r);
    } else {
        const uint32_t* p = (const uint32_t*)shaderc_result_get_bytes(r);
        words.assign(p, p + shaderc_result_get_length(r) / 4);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    if (words.empty()) return words;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& pos, const char* m) {
        messages += "spirv-val: " + std::to_string(pos.index) + ": " + m + "\n";
    });
    if (!tools.Validate(words)) {
        *err = messages.empty() ? "spirv-val: invalid" : messages;
        words.clear();
    }
    return words;
}

ShaderTranslateOptions default_options() {
    ShaderTranslateOptions o{};
    o.glsl = 1;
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
