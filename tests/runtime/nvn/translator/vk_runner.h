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

struct GpuDraw {
    const std::vector<uint32_t>* vertex;
    const std::vector<uint32_t>* fragment;
    uint32_t vertex_inputs = 0;          // attribute locations the vertex stage reads
    std::vector<float> vertices;         // per vertex one vec4 for each location 0..n-1
    uint32_t attributes_per_vertex = 1;
    std::vector<GpuBank> vertex_banks;   // set 0
    std::vector<GpuBank> fragment_banks; // set 1
    bool fragment_render_scale = false;  // bind an identity RScale table
    uint32_t width = 4, height = 4;
    uint32_t clear = 0xdeadbeef;         // every channel of the target before the draw
    std::vector<uint32_t> pixels;        // out: four uints per pixel, row by row
};

// False with the reason (a Vulkan failure or validation messages) in err.
bool gpu_dispatch(GpuDispatch* d, std::string* err);
bool gpu_draw(GpuDraw* d, std::string* err);
