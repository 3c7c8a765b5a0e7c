// The compile gate of the translator tests: GLSL 460 text to SPIR-V with
// shaderc in process, then the SPIR-V validator (the library behind
// spirv-val) on the result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvn/translator/shader_translate.h"

// SPIR-V words of the text for the stage, or empty with the reason in err.
std::vector<uint32_t> glsl_to_spirv(const char* text, int32_t stage, std::string* err);

// Translates and, when the translation succeeds, requires its text to pass
// the gate (a failed test otherwise). The record is freed by the holder.
struct Translated {
    ShaderTranslation* t = nullptr;
    std::vector<uint32_t> spirv;
    Translated(const std::string& code, int32_t stage, const ShaderTranslateOptions* options = nullptr);
    ~Translated();
    Translated(const Translated&) = delete;
    Translated& operator=(const Translated&) = delete;
    ShaderTranslation* operator->() const { return t; }
    bool ok() const { return t && t->text; }
    std::string text() const { return t && t->text ? t->text : ""; }
};

// Options as the renderer fills them by default: glsl set, everything else 0.
ShaderTranslateOptions default_options();
