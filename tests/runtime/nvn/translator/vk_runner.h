// Runs translated shaders on lavapipe for the translator tests: a compute
// dispatch with constant buffers and a global-memory storage buffer, and an
// offscreen draw into an integer render target. Headless, with the Khronos
// validation layer: any validation message fails the run. One Vulkan
// instance per test program, made on first use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Words of one constant-buffer bank (bound at the bank's binding).
struct GpuBank {
    uint32_t bank;
    std::vector<uint32_t> words;
};

struct GpuDispatch {
    const std::vector<uint32_t>* spirv;  // compute stage
    std::vector<GpuBank> banks;
    std::vector<uint32_t> gmem;          // binding 17; read back after the run
    std::vector<uint32_t> gmap;          // binding 20: the range table (uvec4 x 17; zero: no ranges)
    std::vector<uint32_t> gfast;         // binding 21; read back after the run
    uint32_t local_size[3] = {1, 1, 1};
    uint32_t groups[3] = {1, 1, 1};
};

// A sampled texture of the fragment stage, bound with its sampler (nearest
// filtering, clamp to edge) at binding 32 + slot.
struct GpuTexture {
    uint32_t slot = 0;
    uint32_t format = 37;          // a VkFormat: 37 RGBA8 UNORM, 100 R32 SFLOAT, 126 D32 SFLOAT
    uint32_t width = 4, height = 4, layers = 1;
    bool array = false;            // viewed as a 2D array
    bool compare = false;          // depth-compare sampler (less or equal)
    std::vector<uint8_t> texels;   // layer after layer, rows packed
};

struct GpuDraw {
    const std::vector<uint32_t>* vertex;
    const std::vector<uint32_t>* fragment;
    uint32_t vertex_inputs = 0;          // attribute locations the vertex stage reads
    std::vector<float> vertices;         // per vertex one vec4 for each location 0..n-1
    uint32_t attributes_per_vertex = 1;
    std::vector<GpuBank> vertex_banks;   // set 0
    std::vector<GpuBank> fragment_banks; // set 1
    bool fragment_render_scale = false;  // bind an identity RScale table
    std::vector<GpuTexture> fragment_textures;
    uint32_t width = 4, height = 4;
    uint32_t clear = 0xdeadbeef;         // every channel of the target before the draw
    std::vector<uint32_t> pixels;        // out: four uints per pixel, row by row
};

// False with the reason (a Vulkan failure or validation messages) in err.
bool gpu_dispatch(GpuDispatch* d, std::string* err);
bool gpu_draw(GpuDraw* d, std::string* err);
