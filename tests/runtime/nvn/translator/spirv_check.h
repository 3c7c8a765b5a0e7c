// GLSL 460 text to SPIR-V with shaderc in process, then the SPIR-V validator
// (the library behind spirv-val) on the result. Safe to call from several
// threads (one compiler per call).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// SPIR-V words of the text for the translator's stage number, or empty with
// the reason in err.
std::vector<uint32_t> glsl_to_spirv(const char* text, int32_t stage, std::string* err);
