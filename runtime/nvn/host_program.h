// The host record behind a guest program: for each stage slot, where the
// shader code and its control section lie in guest memory and how long the
// code is. The renderer translates the code when a draw or dispatch first
// needs it.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
    NVN_STAGE_VERTEX = 0,
    NVN_STAGE_FRAGMENT = 1,
    NVN_STAGE_GEOMETRY = 2,
    NVN_STAGE_TESS_CONTROL = 3,
    NVN_STAGE_TESS_EVALUATION = 4,
    NVN_STAGE_OTHER = 5,  // compute, or code without the graphics header
    NVN_STAGE_SLOTS = 6,
};

struct HostProgramStage {
    uint64_t code;       // 0 guest address of the shader code
    uint64_t control;    // 8 guest address of the control section
    uint32_t code_size;  // 16 the control section's word at 0x700; readers take 0x10000 for 0
    uint32_t reserved;
};
static_assert(sizeof(HostProgramStage) == 24 && offsetof(HostProgramStage, control) == 8 &&
                  offsetof(HostProgramStage, code_size) == 16,
              "program stage layout");

struct HostProgram {
    HostProgramStage stages[NVN_STAGE_SLOTS];  // 0 empty slots all zero
    uint32_t stage_mask;                       // 144 bit n: slot n filled
    uint32_t local_size[3];                    // 148 the compute shader's group size (0 read as 1)
};
static_assert(sizeof(HostProgram) == 160 && offsetof(HostProgram, stage_mask) == 144 &&
                  offsetof(HostProgram, local_size) == 148,
              "HostProgram layout");

constexpr uint32_t NVN_SHADER_MAGIC = 0x12345678;
constexpr uint64_t NVN_SHADER_HEADER_OFFSET = 0x30;
constexpr uint64_t NVN_CONTROL_CODE_SIZE_OFFSET = 0x700;
constexpr uint32_t NVN_DEFAULT_CODE_SIZE = 0x10000;
