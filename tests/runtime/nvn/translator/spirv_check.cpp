/*
 * Compiles GLSL to SPIR-V for Vulkan 1.3 with a shaderc compiler created and released within each
 * call, then runs the SPIR-V validator on the words. Either failure returns an empty vector with
 * the reason in err.
 */
#include "spirv_check.h"

#include <shaderc/shaderc.h>

#include <cstring>
#include <spirv-tools/libspirv.hpp>

namespace {
// Stage 0 is vertex, 1 fragment and 2 geometry; every other number, compute included, compiles as
// a compute shader.
shaderc_shader_kind kind_of(int32_t stage) {
    switch (stage) {
    case 0: return shaderc_vertex_shader;
    case 1: return shaderc_fragment_shader;
    case 2: return shaderc_geometry_shader;
    default: return shaderc_compute_shader;
    }
}
}  // namespace

std::vector<uint32_t> glsl_to_spirv(const char* text, int32_t stage, std::string* err) {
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
        // The result length is in bytes, so dividing by 4 gives the word count.
        words.assign(p, p + shaderc_result_get_length(r) / 4);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(opts);
    shaderc_compiler_release(compiler);
    // Empty words here mean compilation failed and err is already set, so validation is skipped.
    if (words.empty()) return words;
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t& pos, const char* m) {
        messages += "spirv-val: " + std::to_string(pos.index) + ": " + m + "\n";
    });
    // An invalid module is returned empty, like a compile failure, with every validator message
    // and its word index as err.
    if (!tools.Validate(words)) {
        *err = messages.empty() ? "spirv-val: invalid" : messages;
        words.clear();
    }
    return words;
}
