// The compile gate of the translator tests: every successful translation
// must pass glsl_to_spirv.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvn/translator/shader_translate.h"

#include "spirv_check.h"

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

// Options as the renderer fills them by default: glsl set, the default
// subgroup stages, everything else 0.
ShaderTranslateOptions default_options();
// The default options with the global-memory window [base, base + size).
ShaderTranslateOptions gmem_options(uint64_t base, uint64_t size);
