/*
 * Reads a SPIR-V module's descriptor bindings and builds the Vulkan objects that depend on them.
 * vk_spirv_bindings walks the instructions once, recording per id its kind, binding, set, storage
 * class and what it points to. It then lists each decorated variable whose pointee resolves to a
 * descriptor type. The resulting SpirvBinding arrays feed vk_uniforms_dynamic, which may switch
 * uniform buffers to dynamic ones. They also feed vk_bindings_fit, which checks per-set counts
 * against stage limits, and vk_set_layout, which makes one set's layout. vk_shader_module wraps
 * the words in a module and returns a null handle if creation fails.
 */
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"

#include <cstdlib>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_spirv.h"

namespace {

enum IdKind : uint8_t { ID_NONE, ID_SAMPLER, ID_SAMPLED_IMAGE, ID_IMAGE, ID_STRUCT, ID_ARRAY, ID_POINTER, ID_VARIABLE };

constexpr uint32_t kNoBinding = 0xffffffffu;
constexpr uint32_t kStorageUniform = 2;
constexpr uint32_t kStorageStorageBuffer = 12;
constexpr uint32_t kSetLayoutMax = 96;

// Facts for one id, filled in by vk_spirv_bindings; binding starts as kNoBinding and set as 0, so
// a variable without a set decoration lands in set 0.
struct IdFacts {
    uint32_t binding;
    uint32_t set;
    uint32_t ref;      // array element type, pointee, or a variable's pointer type
    uint32_t storage;  // pointer's or variable's storage class
    uint8_t kind;
    uint8_t buffer_block;
};

// The descriptor type a variable's pointee stands for, or -1.
int descriptor_type(const IdFacts* ids, uint32_t bound, const IdFacts& var) {
    // The variable's type is followed to its pointee, then up to eight array levels are stripped,
    // so an array of samplers yields the sampler's type with a descriptor count still of 1.
    uint32_t t = var.ref < bound && ids[var.ref].kind == ID_POINTER ? ids[var.ref].ref : bound;
    for (uint32_t depth = 0; t < bound && ids[t].kind == ID_ARRAY && depth < 8; ++depth) t = ids[t].ref;
    if (t >= bound) return -1;
    switch (ids[t].kind) {
    case ID_SAMPLER: return VK_DESCRIPTOR_TYPE_SAMPLER;
    case ID_SAMPLED_IMAGE: return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    case ID_IMAGE: return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
    case ID_STRUCT:
        // A struct counts as a storage buffer if the variable is in the StorageBuffer class or the
        // struct carries the buffer-block mark, whatever its storage class; otherwise only the
        // Uniform class makes it a uniform buffer.
        if (var.storage == kStorageStorageBuffer || ids[t].buffer_block) return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        if (var.storage == kStorageUniform) return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        return -1;
    default: return -1;
    }
}

}  // namespace

uint32_t vk_spirv_bindings(const uint32_t* words, size_t count, SpirvBinding* out, uint32_t capacity) {
    if (!vk_spirv_well_formed(words, count)) return 0;
    uint32_t bound = words[3];
    IdFacts* ids = (IdFacts*)calloc(bound ? bound : 1, sizeof(IdFacts));
    if (!ids) return 0;
    for (uint32_t i = 0; i < bound; ++i) ids[i].binding = kNoBinding;
    // Instructions with fewer than two words have no id operand and are skipped; every id written
    // is first checked against the bound.
    for (size_t i = 5; i < count; i += words[i] >> 16) {
        uint32_t op = words[i] & 0xffff, len = words[i] >> 16;
        const uint32_t* ins = words + i;
        if (len < 2) continue;
        uint32_t id = ins[1];
        switch (op) {
        case 71:  // OpDecorate
            if (len < 3 || id >= bound) break;
            // The decoration operand is the third word and its value the fourth; the recorded
            // values stay as decorated, without range checks.
            if (ins[2] == 33 && len >= 4) ids[id].binding = ins[3];
            else if (ins[2] == 34 && len >= 4) ids[id].set = ins[3];
            else if (ins[2] == 3) ids[id].buffer_block = 1;
            break;
        case 25: if (id < bound) ids[id].kind = ID_IMAGE; break;
        case 26: if (id < bound) ids[id].kind = ID_SAMPLER; break;
        case 27: if (id < bound) ids[id].kind = ID_SAMPLED_IMAGE; break;
        case 30: if (id < bound) ids[id].kind = ID_STRUCT; break;
        case 28:  // OpTypeArray
        case 29:  // OpTypeRuntimeArray
            if (len >= 3 && id < bound) {
                ids[id].kind = ID_ARRAY;
                ids[id].ref = ins[2];
            }
            break;
        case 32:  // OpTypePointer
            if (len >= 4 && id < bound) {
                ids[id].kind = ID_POINTER;
                ids[id].storage = ins[2];
                ids[id].ref = ins[3];
            }
            break;
        case 59:  // OpVariable: result type, result id, storage class
            // OpVariable puts its result type before its result id, so the facts go to ins[2] and
            // ref keeps the pointer type that descriptor_type follows.
            if (len >= 4 && ins[2] < bound) {
                ids[ins[2]].kind = ID_VARIABLE;
                ids[ins[2]].ref = ins[1];
                ids[ins[2]].storage = ins[3];
            }
            break;
        default: break;
        }
    }
    uint32_t n = 0;
    // Entries come out in id order, not source order; once capacity is reached the remaining
    // variables are dropped and the count returned equals capacity.
    for (uint32_t id = 0; id < bound && n < capacity; ++id) {
        const IdFacts& v = ids[id];
        if (v.kind != ID_VARIABLE || v.binding == kNoBinding) continue;
        int type = descriptor_type(ids, bound, v);
        if (type < 0) continue;
        out[n++] = {v.set, v.binding, (uint32_t)type};
    }
    free(ids);
    return n;
}

VkDescriptorSetLayout vk_set_layout(const SpirvBinding* bindings, uint32_t count, uint32_t set,
                                    VkShaderStageFlags stages) {
    VkDescriptorSetLayoutBinding b[kSetLayoutMax];
    uint32_t n = 0;
    // Only entries of the requested set are taken, the first entry for a binding number wins, and
    // at most 96 bindings fit; each gets one descriptor visible to the given stages.
    for (uint32_t i = 0; i < count && n < kSetLayoutMax; ++i) {
        if (bindings[i].set != set) continue;
        bool seen = false;
        for (uint32_t j = 0; j < n && !seen; ++j) seen = b[j].binding == bindings[i].binding;
        if (seen) continue;
        b[n++] = {bindings[i].binding, (VkDescriptorType)bindings[i].type, 1, stages, nullptr};
    }
    VkDescriptorSetLayoutCreateInfo ci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = n;
    ci.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    VK_CHECK(vkCreateDescriptorSetLayout(g_vk.dev, &ci, NULL, &l));
    return l;
}

// Counts distinct uniform-buffer (set, binding) pairs. If any lies outside sets 0 to 2, any set
// exceeds VK_SET_DYNAMIC_MAX, there are none, or the total exceeds limit, it returns 0 and changes
// nothing. Otherwise every uniform-buffer entry, duplicates included, becomes dynamic, and it
// returns the distinct count.
uint32_t vk_uniforms_dynamic(SpirvBinding* bindings, uint32_t count, uint32_t limit) {
    uint32_t per_set[3] = {0, 0, 0}, total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const SpirvBinding& b = bindings[i];
        if (b.type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER) continue;
        bool seen = false;
        for (uint32_t j = 0; j < i && !seen; ++j)
            seen = bindings[j].set == b.set && bindings[j].binding == b.binding &&
                   bindings[j].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        if (seen) continue;
        if (b.set >= 3 || ++per_set[b.set] > VK_SET_DYNAMIC_MAX) return 0;
        total++;
    }
    if (!total || total > limit) return 0;
    for (uint32_t i = 0; i < count; ++i)
        if (bindings[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER)
            bindings[i].type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    return total;
}

VkShaderModule vk_shader_module(const uint32_t* words, size_t count) {
    VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    ci.codeSize = count * 4;
    ci.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    if (vkCreateShaderModule(g_vk.dev, &ci, nullptr, &m) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m;
}

bool vk_bindings_fit(const SpirvBinding* b, int count, const StageLimits& limits, uint32_t* set, int* kind,
                     uint32_t* n) {
    // Sets 0 to 2 are checked in order, and within a set uniform buffers (plain and dynamic)
    // before storage buffers and then combined image samplers. Entries are counted without
    // removing duplicates. The first count over its limit is reported as set, kind 0, 1 or 2 in
    // that order, and the count.
    for (uint32_t s = 0; s < 3; s++) {
        uint32_t c[3] = {0, 0, 0};
        for (int i = 0; i < count; i++) {
            if (b[i].set != s) continue;
            if (b[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER || b[i].type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
                c[0]++;
            else if (b[i].type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) c[1]++;
            else if (b[i].type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) c[2]++;
        }
        uint32_t lim[3] = {limits.uniform_buffers, limits.storage_buffers, limits.samplers};
        for (int k = 0; k < 3; k++) {
            if (c[k] > lim[k]) {
                *set = s;
                *kind = k;
                *n = c[k];
                return false;
            }
        }
    }
    return true;
}
