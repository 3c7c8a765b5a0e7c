/*
 * Turns a built-in shader name into a Vulkan shader module and keeps it for the rest of the
 * process. vk_builtin_text finds the GLSL source in a fixed order: the table of present, post and
 * clear vertex shaders plus an empty fragment shader, then post_glsl_source's fragment shaders,
 * then generated clear fragment shaders. vk_builtin_shader, under one mutex, returns the module
 * made earlier for that name, or compiles the text to SPIR-V, makes a module and records it. A
 * name that is unknown or fails to compile ends the process.
 */
#include "nvn/vulkan/shaders/vk_builtin_shaders.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "diag/log.h"
#include "nvn/vulkan/present/post_shaders.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"

namespace {

// Stored names are 32 bytes, so vk_builtin_shader treats a longer name as fatal rather than
// truncating it.
constexpr size_t kNameMax = 31;
// Size of the stack buffer in vk_builtin_shader; a source that does not fit makes the lookup fail,
// which is fatal.
constexpr size_t kTextMax = 16384;

struct BuiltinText {
    const char* name;
    int32_t stage;
    const char* text;
};

// Each vertex shader draws one triangle from 3 vertices without buffers: indices 0, 1, 2 give p =
// (0,0), (2,0), (0,2), so positions (-1,-1), (3,-1), (-1,3), which cover the screen. With crop
// (0,0,1,1), present.vert's uv runs 0 to 1 across the screen.
const BuiltinText kTexts[] = {
    {"present.vert", VK_STAGE_VERTEX,
     "#version 450\nlayout(push_constant) uniform P { vec4 a; vec4 crop; } pc;\nlayout(location = 0) out vec2 uv;\n"
     "void main() {\n  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
     "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n  vec2 u = vec2(p.x, pc.a.x > 0.5 ? 1.0 - p.y : p.y);\n"
     "  uv = pc.crop.xy + u * pc.crop.zw;\n}\n"},
    {"present.frag", VK_STAGE_FRAGMENT,
     "#version 450\nlayout(set = 0, binding = 0) uniform sampler2D t;\nlayout(location = 0) in vec2 uv;\n"
     "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(texture(t, uv).rgb, 1.0); }\n"},
    {"post.vert", VK_STAGE_VERTEX,
     "#version 450\nvoid main() {\n  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
     "  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);\n}\n"},
    {"clear.vert", VK_STAGE_VERTEX,
     "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\nvoid main() {\n"
     "  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);\n"
     "  gl_Position = vec4(p * 2.0 - 1.0, pc.d.x, 1.0);\n}\n"},
    {"clear.frag.none", VK_STAGE_FRAGMENT, "#version 450\nvoid main() {}\n"},
};

struct BuiltinModule {
    char name[kNameMax + 1];
    VkShaderModule module;
};

// Every built-in made in this process (their names are few: the table grows
// as needed and is never emptied).
struct BuiltinState {
    std::mutex lock;
    BuiltinModule* modules;
    size_t count, cap;
};
BuiltinState g_builtins;

// "clear.frag.<kind><n>": kind 'i', 'u' or any other letter (float), n a
// colour target location 0-7.
bool clear_text(const char* name, char* text, size_t capacity) {
    static const char kPrefix[] = "clear.frag.";
    if (strncmp(name, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* rest = name + sizeof kPrefix - 1;
    // Exactly one letter and one digit must follow, so "clear.frag.f" and "clear.frag.f12" are
    // both rejected.
    if (rest[0] == 0 || rest[1] < '0' || rest[1] > '7' || rest[2] != 0) return false;
    const char* type = "vec4";
    const char* value = "pc.c";
    if (rest[0] == 'i') {
        type = "ivec4";
        value = "floatBitsToInt(pc.c)";
    } else if (rest[0] == 'u') {
        type = "uvec4";
        value = "floatBitsToUint(pc.c)";
    }
    int n = snprintf(text, capacity,
                     "#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n"
                     "layout(location = %d) out %s o;\nvoid main() { o = %s; }\n",
                     rest[1] - '0', type, value);
    // snprintf returns the length it needed; a value of at least capacity means the text was cut
    // off.
    return n > 0 && (size_t)n < capacity;
}

[[noreturn]] void no_builtin(const char* name) {
    rt_log("FATAL: no built-in shader %s\n", name);
    rt_fatal();
}

}  // namespace

// The table is searched first. For post and clear names the stage is set to fragment before the
// text is found, so it is set even when the lookup then fails.
bool vk_builtin_text(const char* name, char* text, size_t capacity, int32_t* stage) {
    for (const BuiltinText& b : kTexts) {
        if (strcmp(b.name, name) != 0) continue;
        size_t len = strlen(b.text);
        if (len >= capacity) return false;
        memcpy(text, b.text, len + 1);
        *stage = b.stage;
        return true;
    }
    *stage = VK_STAGE_FRAGMENT;
    if (const char* post = post_glsl_source(name)) {
        size_t len = strlen(post);
        if (len >= capacity) return false;
        memcpy(text, post, len + 1);
        return true;
    }
    return clear_text(name, text, capacity);
}

VkShaderModule vk_builtin_shader(const char* name) {
    std::lock_guard<std::mutex> hold(g_builtins.lock);
    // A linear search under the lock; each name is compiled only once while it stays recorded.
    for (size_t i = 0; i < g_builtins.count; ++i)
        if (strcmp(g_builtins.modules[i].name, name) == 0) return g_builtins.modules[i].module;
    char text[kTextMax];
    int32_t stage = 0;
    if (strlen(name) > kNameMax || !vk_builtin_text(name, text, sizeof text, &stage)) no_builtin(name);
    size_t count = 0;
    uint32_t* words = vk_glsl_to_spirv(text, stage, name, &count);
    VkShaderModule m = words ? vk_shader_module(words, count) : VK_NULL_HANDLE;
    free(words);
    if (!m) {
        rt_log("FATAL: built-in shader %s failed to compile\n", name);
        rt_fatal();
    }
    // The table doubles from 64 entries.
    if (g_builtins.count == g_builtins.cap) {
        size_t cap = g_builtins.cap ? g_builtins.cap * 2 : 64;
        BuiltinModule* more = (BuiltinModule*)realloc(g_builtins.modules, cap * sizeof(BuiltinModule));
        // When realloc fails the module is returned without being recorded, so a later call with
        // the same name compiles a second module.
        if (!more) return m;  // out of memory: the caller still gets its module
        g_builtins.modules = more;
        g_builtins.cap = cap;
    }
    BuiltinModule& b = g_builtins.modules[g_builtins.count++];
    snprintf(b.name, sizeof b.name, "%s", name);
    b.module = m;
    return m;
}
