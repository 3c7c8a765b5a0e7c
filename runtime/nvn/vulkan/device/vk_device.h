// The renderer's device record and its start-up: the game window, the Vulkan
// instance, device and queue, the timeline semaphore, command pool and
// pipeline cache. Made once per process and never torn down; a reboot keeps it.
#pragma once

#include <SDL2/SDL.h>
#include <vulkan/vulkan.h>

#include "nvn/vulkan/device/vk_alloc.h"

#include <atomic>
#include <cstdint>

struct BackendTexture;
struct HostTexture;

// Swapchain images the renderer asks for at most, and the most it can hold
// (a driver may make more than it was asked for).
constexpr uint32_t VK_SC_WANT_MAX = 8;
constexpr uint32_t VK_SC_MAX = 16;
constexpr uint32_t VK_ACQUIRE_SLOTS = 3;

// The one slot through which a finished window frame passes to the present
// thread. Guarded by the present mutex (vk_frame.h).
struct PresentHandoff {
    uint8_t pending;            // 1 while a frame waits in the slot or is being presented
    uint32_t image_index;
    VkSemaphore wait_sem;       // the image's render-done semaphore
    VkSwapchainKHR swapchain;
    uint64_t target_ns;         // when to present (plat_now_ns clock)
    uint64_t after_submission;  // the window frame before this one (0 = none)
    uint64_t submission;        // this frame's own
};

struct VkDeviceRecord {
    VkInstance instance;
    VkPhysicalDevice phys;
    VkDevice dev;
    VkQueue queue;
    uint32_t queue_family;
    VmaAllocator vma;  // every buffer and image goes through it
    VkPhysicalDeviceProperties props;
    VkPipelineCache pcache;
    VkSemaphore timeline;  // value = number of the last finished submission
    VkCommandPool pool;
    uint8_t has_custom_border_color;
    uint8_t has_vertex_divisor;
    uint8_t has_host_import;
    uint8_t has_geometry_shader;
    uint8_t has_device_fault;
    uint8_t heap_by_address;  // shaders reach the guest heap through its device address
    uint8_t gmem_copies;      // shaders get per-draw copies; the heap is not imported
    // Window and swapchain (vk_swapchain.h).
    VkSurfaceKHR surface;  // 0 while lost
    VkSwapchainKHR swapchain;
    uint32_t sc_format;
    uint32_t sc_width, sc_height;
    uint32_t sc_count;
    VkImage sc_images[VK_SC_MAX];
    VkImageView sc_views[VK_SC_MAX];
    // The open window frame (vk_frame.h).
    uint32_t image_index;
    VkSemaphore acquire_sem;
    uint8_t frame_open;
    BackendTexture* frame_target;
    PresentHandoff present;
    SDL_Window* window;
    std::atomic<uint8_t> rebuild_requested;
    uint32_t acquire_slot;
    VkSemaphore acquire_sems[VK_ACQUIRE_SLOTS];
    uint64_t slot_submission[VK_ACQUIRE_SLOTS];
    // Game frames presented; written by the presenting thread only.
    std::atomic<uint64_t> frame_number;
    std::atomic<uint64_t> frame_stamp;
    HostTexture* last_texture;
    std::atomic<uint8_t> device_ready;
    uint8_t headless;  // no display: a device without a window
    uint32_t surface_lost_logs;
    VkSemaphore render_done[VK_SC_MAX];
    uint64_t last_frame_submission;
    VkDebugUtilsMessengerEXT messenger;
    std::atomic<uint32_t> message_logs;
    std::atomic<float> display_hz;
};

extern VkDeviceRecord g_vk;

// Device-level entry points, fetched once through vkGetDeviceProcAddr after
// the device exists.
struct VkDeviceEntryPoints {
    PFN_vkCmdBeginRendering vkCmdBeginRendering;
    PFN_vkCmdEndRendering vkCmdEndRendering;
    PFN_vkCmdPipelineBarrier2 vkCmdPipelineBarrier2;
    PFN_vkCmdSetCullMode vkCmdSetCullMode;
    PFN_vkCmdSetDepthBiasEnable vkCmdSetDepthBiasEnable;
    PFN_vkCmdSetDepthCompareOp vkCmdSetDepthCompareOp;
    PFN_vkCmdSetDepthTestEnable vkCmdSetDepthTestEnable;
    PFN_vkCmdSetDepthWriteEnable vkCmdSetDepthWriteEnable;
    PFN_vkCmdSetFrontFace vkCmdSetFrontFace;
    PFN_vkCmdSetPrimitiveRestartEnable vkCmdSetPrimitiveRestartEnable;
    PFN_vkCmdSetPrimitiveTopology vkCmdSetPrimitiveTopology;
    PFN_vkCmdSetStencilOp vkCmdSetStencilOp;
    PFN_vkCmdSetStencilTestEnable vkCmdSetStencilTestEnable;
    PFN_vkCmdWriteTimestamp2 vkCmdWriteTimestamp2;
    PFN_vkQueueSubmit2 vkQueueSubmit2;
    PFN_vkGetSemaphoreCounterValue vkGetSemaphoreCounterValue;
    PFN_vkWaitSemaphores vkWaitSemaphores;
    PFN_vkGetBufferDeviceAddress vkGetBufferDeviceAddress;
};
extern VkDeviceEntryPoints g_vkd;

// Checks a Vulkan result: an error prints "FATAL: <call> failed: <code>
// (<file>:<line>)" (after the device-fault report on a lost device) and stops.
#define VK_CHECK(call) vk_check((call), #call, __FILE__, __LINE__)
void vk_check(VkResult r, const char* text, const char* file, int line);

// The window and the whole device; every call after the first returns at
// once. Without a display (no video device, or SDL's dummy or offscreen
// driver) the device is made without a window and `headless` is set.
void vk_init();
// The device steps alone, without a window or surface (GPU tests, and
// vk_init without a display); returns at once when the device exists.
void vk_init_windowless();
SDL_Window* vk_window();
// A new binary semaphore (fatal on failure).
VkSemaphore vk_semaphore_create();
VkBool32 VKAPI_PTR vk_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user);

// ---- Choices made at start-up, kept apart so they can be checked alone ----
struct VkGpuCandidate {
    uint32_t api_version;
    VkPhysicalDeviceType type;
};
// The index of the device to use: below Vulkan 1.3 none is eligible;
// preferred (-1 none) scores 100, else discrete 3, integrated 2, other 1;
// the lower index wins a tie. -1 when none is eligible.
int vk_gpu_pick(const VkGpuCandidate* gpus, uint32_t count, int preferred);

enum VkGmemMode : int32_t {
    VK_GMEM_COPIES = 0,      // per-draw copies of the storage buffers
    VK_GMEM_ADDRESS = 1,     // the imported heap through its device address
    VK_GMEM_STORAGE = 2,     // the imported heap bound as a storage buffer
};
struct VkGmemFacts {
    bool host_import = false;          // VK_EXT_external_memory_host offered
    bool buffer_device_address = false;
    bool shader_int64 = false;
    bool no_gmem = false;              // QUINTREL_VK_NO_GMEM
    bool no_bda = false;               // QUINTREL_VK_NO_BDA
    bool force_gmem = false;           // QUINTREL_VK_FORCE_GMEM: a small shared heap does not force copies
};
// The shader global-memory mode; *small_heap_mb is set to the size in MiB of
// the largest host-visible heap when it is device-local and below 6400 MiB
// (the heap would leave too little for textures), else to 0.
VkGmemMode vk_gmem_mode(const VkPhysicalDeviceMemoryProperties& mem, const VkGmemFacts& facts,
                        uint64_t* small_heap_mb);
