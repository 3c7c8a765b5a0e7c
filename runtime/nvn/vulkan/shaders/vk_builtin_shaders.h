// The renderer's own shaders by name ("present.vert", "present.frag",
// "post.vert", "clear.vert", "clear.frag.<kind><location>",
// "clear.frag.none", and the post-processing and frame-generation fragment
// shaders of present/post_shaders.h), compiled through the SPIR-V cache and
// kept for the process.
#pragma once

#include <vulkan/vulkan.h>

// The module of the named built-in; an unknown name ("FATAL: no built-in
// shader <name>") or a text that does not compile is fatal.
VkShaderModule vk_builtin_shader(const char* name);

// The GLSL text and stage of a built-in into text (capacity bytes); false
// for an unknown name.
bool vk_builtin_text(const char* name, char* text, size_t capacity, int32_t* stage);
