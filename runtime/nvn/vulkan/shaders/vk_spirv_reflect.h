// What a SPIR-V module declares for its descriptors, and the Vulkan objects
// made from that: descriptor set layouts and shader modules.
#pragma once

#include <vulkan/vulkan.h>

#include <cstddef>
#include <cstdint>

// One descriptor a module declares; type is a VkDescriptorType: sampler (0),
// combined image sampler (1), sampled image (2), uniform buffer (6) or
// storage buffer (7); a program's uniform buffers may become dynamic (8).
struct SpirvBinding {
    uint32_t set;
    uint32_t binding;
    uint32_t type;
};
static_assert(sizeof(SpirvBinding) == 12);

// The module's bound variables in id order (at most capacity); 0 for a module
// that is not well formed.
uint32_t vk_spirv_bindings(const uint32_t* words, size_t count, SpirvBinding* out, uint32_t capacity);

// A layout with one descriptor (count 1, the stage flags) for each binding of
// the set (at most 96; a binding listed twice is taken once). Fatal on failure.
VkDescriptorSetLayout vk_set_layout(const SpirvBinding* bindings, uint32_t count, uint32_t set,
                                    VkShaderStageFlags stages);

// The most dynamic uniform buffers one set of a program takes: the binding
// convention has 20 uniform blocks a stage (0-16, 18-20).
constexpr uint32_t VK_SET_DYNAMIC_MAX = 24;
// A program's uniform buffers live in the transient ring at a new offset
// each draw: when every set has at most VK_SET_DYNAMIC_MAX of them and the
// program as a whole at most `limit` (the device's
// maxDescriptorSetUniformBuffersDynamic), they all become dynamic uniform
// buffers, so one written set serves draws that differ only in their
// offsets. Answers the number made dynamic (0: the program keeps plain
// uniform buffers). A binding listed twice counts once.
uint32_t vk_uniforms_dynamic(SpirvBinding* bindings, uint32_t count, uint32_t limit);

// A shader module of the words, or null when the driver refuses it.
VkShaderModule vk_shader_module(const uint32_t* words, size_t count);

struct StageLimits {
    uint32_t uniform_buffers, storage_buffers, samplers;
};
// A compiled program's reflected bindings: true when every set's uniform
// buffers, storage buffers and combined image samplers stay within the
// device's per-stage limits; else false with *set, *kind (0 uniform,
// 1 storage, 2 sampler) and *n naming the first excess.
bool vk_bindings_fit(const SpirvBinding* b, int count, const StageLimits& limits, uint32_t* set, int* kind,
                     uint32_t* n);
