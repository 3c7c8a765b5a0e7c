/*
 * Decorates every floating-point arithmetic result and every GLSL.std.450 Fma call in a SPIR-V
 * module with NoContraction, unless it already has that decoration. A first walk marks the ids
 * that already carry it, finds the GLSL.std.450 import ids and finds the first type declaration. A
 * second walk marks the results to decorate. The new module is the old one with a three-word
 * OpDecorate per marked id inserted just before that first type declaration. vk_spirv_well_formed,
 * also here, is the length check every walker runs first so that stepping by word counts stays
 * inside the module.
 */
#include <cstdlib>
#include <cstring>

#include "nvn/vulkan/shaders/vk_spirv.h"

namespace {

constexpr uint32_t kOpExtInstImport = 11;
constexpr uint32_t kOpExtInst = 12;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kNoContraction = 42;
constexpr uint32_t kGlslFma = 50;

bool arithmetic(uint32_t op) {
    switch (op) {
    case 127:  // OpFNegate
    case 129:  // OpFAdd
    case 131:  // OpFSub
    case 133:  // OpFMul
    case 136:  // OpFDiv
    case 142:  // OpVectorTimesScalar
    case 143:  // OpMatrixTimesScalar
    case 144:  // OpVectorTimesMatrix
    case 145:  // OpMatrixTimesVector
    case 146:  // OpMatrixTimesMatrix
    case 148:  // OpDot
        return true;
    default: return false;
    }
}

// Whether an OpExtInstImport names the GLSL.std.450 set.
bool glsl_set(const uint32_t* ins, uint32_t len) {
    static const char kName[] = "GLSL.std.450";
    // The name is compared including its terminating zero, so the operand needs at least 13 bytes
    // (four words) and a longer name with this prefix does not match.
    return len >= 2 && (len - 2) * 4 >= sizeof kName && memcmp(ins + 2, kName, sizeof kName) == 0;
}

}  // namespace

bool vk_spirv_well_formed(const uint32_t* words, size_t count) {
    if (!words || count < 5 || words[0] != SPIRV_MAGIC || words[3] > SPIRV_ID_BOUND_MAX) return false;
    // Each instruction's first word holds its word count in the upper 16 bits; checking it against
    // count - i makes the walk land exactly on count or be refused.
    for (size_t i = 5; i < count;) {
        uint32_t len = words[i] >> 16;
        if (len == 0 || len > count - i) return false;
        i += len;
    }
    return true;
}

uint32_t* vk_spirv_no_contraction(const uint32_t* words, size_t* count) {
    size_t n = *count;
    if (!vk_spirv_well_formed(words, n)) return nullptr;
    uint32_t bound = words[3];
    // 1: already NoContraction, 2: to decorate, 4: a GLSL.std.450 import.
    uint8_t* mark = (uint8_t*)calloc(bound ? bound : 1, 1);
    if (!mark) return nullptr;
    size_t first_type = 0, added = 0;
    for (size_t i = 5; i < n; i += words[i] >> 16) {
        uint32_t op = words[i] & 0xffff, len = words[i] >> 16;
        const uint32_t* ins = words + i;
        if (op == kOpDecorate && len >= 3 && ins[2] == kNoContraction && ins[1] < bound) mark[ins[1]] |= 1;
        else if (op == kOpExtInstImport && len >= 2 && ins[1] < bound && glsl_set(ins, len)) mark[ins[1]] |= 4;
        else if (op >= 19 && op <= 39 && !first_type) first_type = i;
    }
    // For these instructions the result id is the second operand (ins[2]); for an extended
    // instruction ins[3] is the set and ins[4] the instruction number within it.
    for (size_t i = 5; i < n; i += words[i] >> 16) {
        uint32_t op = words[i] & 0xffff, len = words[i] >> 16;
        const uint32_t* ins = words + i;
        bool hit = (arithmetic(op) && len >= 3) ||
                   (op == kOpExtInst && len >= 5 && ins[3] < bound && (mark[ins[3]] & 4) && ins[4] == kGlslFma);
        if (hit && ins[2] < bound && !(mark[ins[2]] & 3)) {
            mark[ins[2]] |= 2;
            ++added;
        }
    }
    uint32_t* out = nullptr;
    // Each added decoration takes three words; two marked results give n + 6 words. Without a type
    // declaration there is no insertion point, and null is returned even when results were marked.
    if (first_type && added) out = (uint32_t*)malloc((n + 3 * added) * 4);
    if (out) {
        memcpy(out, words, first_type * 4);
        uint32_t* p = out + first_type;
        // Decorations are written in id order, not in the order the results appear, and all of
        // them go before the first type declaration.
        for (uint32_t id = 0; id < bound; ++id) {
            if (!(mark[id] & 2)) continue;
            *p++ = (3u << 16) | kOpDecorate;
            *p++ = id;
            *p++ = kNoContraction;
        }
        memcpy(p, words + first_type, (n - first_type) * 4);
        *count = n + 3 * added;
    }
    free(mark);
    return out;
}
