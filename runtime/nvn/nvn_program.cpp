// Programs: per stage slot, where the shader code and its control section lie
// in guest memory and how long the code is. Nothing is translated here.
#include <cstdlib>
#include <cstring>

#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/host_program.h"
#include "nvn/nvn_guest.h"
#include "nvn/shader_warmup.h"

namespace {

constexpr const char* kEntry = "nvnProgram";
constexpr uint64_t kShaderRecordSize = 16, kShaderExtRecordSize = 24;

// The slot of each shader type 1-5 (vertex, tessellation control,
// tessellation evaluation, geometry, fragment).
constexpr uint32_t kSlotOfType[6] = {NVN_STAGE_OTHER, NVN_STAGE_VERTEX, NVN_STAGE_TESS_CONTROL,
                                     NVN_STAGE_TESS_EVALUATION, NVN_STAGE_GEOMETRY, NVN_STAGE_FRAGMENT};

void program_initialize(GuestContext* ctx) {
    if (!nvn_guest_block(kEntry, ctx->x[0], 8)) {
        ctx->x[0] = 0;
        return;
    }
    HostProgram* p = (HostProgram*)calloc(1, sizeof(HostProgram));
    if (!p) {
        rt_log("FATAL: out of memory for a program record\n");
        rt_fatal();
    }
    nvn_record_attach(kEntry, ctx->x[0], p);  // the object was checked above
    ctx->x[0] = 1;
}

void program_finalize(GuestContext* ctx) {
    HostProgram* p = nvn_record<HostProgram>(kEntry, ctx->x[0]);
    if (!p) return;
    nvn_record_detach(kEntry, ctx->x[0], p);
    free(p);
}

// The slot of the shader code at `code`; -1 when its header is not in guest memory.
int32_t stage_slot(uint64_t code) {
    const uint32_t* head = (const uint32_t*)nvn_guest_block(kEntry, code, NVN_SHADER_HEADER_OFFSET + 4);
    if (!head) return -1;
    if (head[0] != NVN_SHADER_MAGIC) return (int32_t)NVN_STAGE_OTHER;
    uint32_t type = (head[NVN_SHADER_HEADER_OFFSET / 4] >> 10) & 0xF;
    return (int32_t)(type <= 5 ? kSlotOfType[type] : (uint32_t)NVN_STAGE_OTHER);
}

uint64_t warmup_size(uint32_t code_size) { return code_size ? code_size : NVN_DEFAULT_CODE_SIZE; }

// A binding replaces the whole previous set of stages.
void bind_shaders(GuestContext* ctx, uint64_t stride) {
    HostProgram* p = nvn_record<HostProgram>(kEntry, ctx->x[0]);
    int32_t count = (int32_t)ctx->x[1];
    if (p) *p = {};
    if (!p || count <= 0) {
        ctx->x[0] = 1;
        return;
    }
    const uint8_t* records = (const uint8_t*)nvn_guest_block(kEntry, ctx->x[2], (uint64_t)count * stride);
    for (int32_t i = 0; records && i < count; i++) {
        uint64_t code, control;
        memcpy(&code, records + i * stride, 8);
        memcpy(&control, records + i * stride + 8, 8);
        int32_t slot = stage_slot(code);
        if (slot < 0) continue;  // logged: the code is not in guest memory
        const uint32_t* size = (const uint32_t*)nvn_guest_block(kEntry, control + NVN_CONTROL_CODE_SIZE_OFFSET, 4);
        p->stages[slot] = {code, control, size ? *size : 0, 0};
        p->stage_mask |= 1u << slot;
    }
    const uint32_t both = 1u << NVN_STAGE_VERTEX | 1u << NVN_STAGE_FRAGMENT;
    if ((p->stage_mask & both) == both) {
        const HostProgramStage* s = p->stages;
        bool geometry = (p->stage_mask & (1u << NVN_STAGE_GEOMETRY)) != 0;
        shader_warmup_capture((const uint8_t*)(uintptr_t)s[NVN_STAGE_VERTEX].code,
                              (const uint8_t*)(uintptr_t)s[NVN_STAGE_FRAGMENT].code,
                              geometry ? (const uint8_t*)(uintptr_t)s[NVN_STAGE_GEOMETRY].code : nullptr,
                              warmup_size(s[NVN_STAGE_VERTEX].code_size), warmup_size(s[NVN_STAGE_FRAGMENT].code_size),
                              warmup_size(s[NVN_STAGE_GEOMETRY].code_size));
    }
    ctx->x[0] = 1;
}

void set_shaders(GuestContext* ctx) { bind_shaders(ctx, kShaderRecordSize); }
void set_shaders_ext(GuestContext* ctx) { bind_shaders(ctx, kShaderExtRecordSize); }
void answer_one(GuestContext* ctx) { ctx->x[0] = 1; }
void nothing(GuestContext*) {}

}  // namespace

HLE_BINDING("nvnProgramInitialize", program_initialize);
HLE_BINDING("nvnProgramFinalize", program_finalize);
HLE_BINDING("nvnProgramSetShaders", set_shaders);
HLE_BINDING("nvnProgramSetShadersExt", set_shaders_ext);
HLE_BINDING("nvnProgramSetSubroutineLinkage", answer_one);
HLE_BINDING("nvnProgramSetDebugLabel", nothing);
HLE_BINDING("nvnProgramSetSampleShading", nothing);
