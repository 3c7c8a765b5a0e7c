/*
 * Brings up the Vulkan side of the renderer, keeping its handles in the global g_vk and the
 * device-level function pointers in g_vkd. vk_init starts SDL and opens a window, or takes the
 * windowless path when there is no display. device_steps then creates the instance, the optional
 * validation messenger and the surface, and picks a physical device and a graphics+compute queue
 * family. device_create enables extensions and features and makes the device, allocator, timeline
 * semaphore and command pool. The order matters: the surface must exist before presentation is
 * checked, and the device before entry points and allocator. Both init paths return early once a
 * device exists.
 */
#include "nvn/vulkan/device/vk_device.h"

#include <SDL2/SDL_vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/settings.h"
#include "config/window_icon.h"
#include "diag/log.h"
#include "nvn/vulkan/device/vk_devlost_trace.h"
#include "nvn/vulkan/device/vk_host_loop.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/vk_backend.h"
#include "nvn/vulkan/vk_calls.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_pipeline_cache.h"
#include "nvn/vulkan/device/vk_swapchain.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "platform/env_settings.h"

// constinit zero-initialises the record, so the g_vk.dev and g_vk.window checks read null before
// init.
constinit VkDeviceRecord g_vk = {};
constinit VkDeviceEntryPoints g_vkd = {};

namespace {

// Cap on the SDL instance extensions copied; instance_create keeps one more slot for the
// debug-utils extension.
constexpr uint32_t kMaxSdlInstanceExtensions = 14;
// Validation messages logged before further ones are counted but dropped.
constexpr uint32_t kMessageLogMax = 500;
// A device-local host-visible heap below this many MB is treated as too small to import the guest
// heap into.
constexpr uint64_t kSmallSharedHeapMb = 6400;

[[noreturn]] void fatal(const char* text) {
    rt_log("FATAL: %s\n", text);
    rt_fatal();
}

// Only presence counts; the value is not read.
bool env_set(const char* name) { return env_get(name) != nullptr; }

// atoi turns a non-numeric value into 0.
int env_int(const char* name, int fallback) {
    const char* v = env_get(name);
    return v ? atoi(v) : fallback;
}

bool validation_requested() { return env_set("QUINTREL_VK_VALIDATION"); }

// The instance; a missing validation layer is not fatal.
bool instance_create(const char* const* sdl_exts, uint32_t sdl_count) {
    const char* exts[kMaxSdlInstanceExtensions + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < sdl_count && i < kMaxSdlInstanceExtensions; i++) exts[n++] = sdl_exts[i];
    bool validation = validation_requested();
    const char* layer = "VK_LAYER_KHRONOS_validation";
    // Appended last so the retry below can drop it by lowering the count by one.
    if (validation) exts[n++] = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;

    VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Quintrel";
    app.pEngineName = "Quintrel";
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ci.pApplicationInfo = &app;
    ci.enabledExtensionCount = n;
    ci.ppEnabledExtensionNames = exts;
    ci.enabledLayerCount = validation ? 1 : 0;
    ci.ppEnabledLayerNames = &layer;
    VkResult r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    // A failure with validation is taken as a missing layer, and the call is retried once without
    // both the layer and the extension.
    if (r != VK_SUCCESS && validation) {
        rt_log("[vk] validation layer unavailable (%d); continuing without\n", (int)r);
        ci.enabledExtensionCount = n - 1;
        ci.enabledLayerCount = 0;
        validation = false;
        r = vkCreateInstance(&ci, nullptr, &g_vk.instance);
    }
    if (r != VK_SUCCESS) {
        rt_log("FATAL: vkCreateInstance: %d (is a Vulkan 1.3 driver installed?)\n", (int)r);
        rt_fatal();
    }
    // Tells device_steps whether to create the messenger.
    return validation;
}

// The validation messenger.
void messenger_create() {
    // Extension function fetched through the instance; when it is absent there is simply no
    // messenger.
    auto create = (PFN_vkCreateDebugUtilsMessengerEXT)vkGetInstanceProcAddr(g_vk.instance,
                                                                            "vkCreateDebugUtilsMessengerEXT");
    if (!create) return;
    VkDebugUtilsMessengerCreateInfoEXT ci = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    ci.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    ci.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                     VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    ci.pfnUserCallback = vk_debug_message;
    VK_CHECK(create(g_vk.instance, &ci, nullptr, &g_vk.messenger));
}

// The physical device.
void physical_device_pick() {
    uint32_t count = 0;
    VK_CHECK(vkEnumeratePhysicalDevices(g_vk.instance, &count, nullptr));
    if (count == 0) fatal("no Vulkan device");
    // At most 16 devices are considered; the second call may then return VK_INCOMPLETE, which is
    // positive and passes the r < 0 check.
    if (count > 16) count = 16;
    VkPhysicalDevice devs[16];
    VkResult r = vkEnumeratePhysicalDevices(g_vk.instance, &count, devs);
    if (r < 0) VK_CHECK(r);
    VkGpuCandidate cands[16];
    VkPhysicalDeviceProperties props[16];
    for (uint32_t i = 0; i < count; i++) {
        vkGetPhysicalDeviceProperties(devs[i], &props[i]);
        uint32_t v = props[i].apiVersion;
        // apiVersion packs major in bits 22-28, minor in 12-21 and patch in 0-11.
        rt_log("[vk] gpu %u: %s (api %u.%u.%u)\n", i, props[i].deviceName, v >> 22 & 0x7F, v >> 12 & 0x3FF,
               v & 0xFFF);
        cands[i] = {v, props[i].deviceType};
    }
    // QUINTREL_GPU names a device index to prefer; -1 when it is unset prefers none.
    int pick = vk_gpu_pick(cands, count, env_int("QUINTREL_GPU", -1));
    if (pick < 0) fatal("no Vulkan 1.3 device");
    g_vk.phys = devs[pick];
    g_vk.props = props[pick];
}

// The queue family: the first with graphics and compute that can present to
// the surface (any such family without a surface).
void queue_family_pick() {
    uint32_t count = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &count, nullptr);
    if (count > 32) count = 32;
    VkQueueFamilyProperties fams[32];
    vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &count, fams);
    const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (uint32_t i = 0; i < count; i++) {
        if ((fams[i].queueFlags & want) != want) continue;
        // Without a surface (windowless) presentation is not checked, so present stays true.
        VkBool32 present = VK_TRUE;
        if (g_vk.surface)
            VK_CHECK(vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, i, g_vk.surface, &present));
        if (!present) continue;
        g_vk.queue_family = i;
        rt_log("[vk] using %s\n", g_vk.props.deviceName);
        return;
    }
    fatal("no graphics+present queue");
}

bool offered(const VkExtensionProperties* exts, uint32_t n, const char* name) {
    for (uint32_t i = 0; i < n; i++)
        if (strcmp(exts[i].extensionName, name) == 0) return true;
    return false;
}

// A feature the renderer needs without condition: missing is fatal, named.
void require(VkBool32 supported, const char* name) {
    if (supported) return;
    rt_log("FATAL: the graphics driver lacks the feature %s (is a Vulkan 1.3 driver installed?)\n", name);
    rt_fatal();
}
// Fails unless the have record supports the field, then enables it in want; #field supplies the
// feature's name for the message.
#define REQUIRE(have, want, field) \
    do {                           \
        require((have).field, #field); \
        (want).field = VK_TRUE;    \
    } while (0)

// The same layout serves twice, once to query (have) and once to enable (want), so both must be
// linked with the same flags.
struct FeatureChain {
    VkPhysicalDeviceFeatures2 core = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    VkPhysicalDeviceVulkan11Features v11 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES};
    VkPhysicalDeviceVulkan12Features v12 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceCustomBorderColorFeaturesEXT border = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
    VkPhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VERTEX_ATTRIBUTE_DIVISOR_FEATURES_EXT};
    VkPhysicalDeviceRobustness2FeaturesEXT robust2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ROBUSTNESS_2_FEATURES_EXT};
    VkPhysicalDeviceFaultFeaturesEXT fault = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT};

    // Links the records the device's extensions allow into core's chain.
    void link(bool with_border, bool with_divisor, bool with_robust2, bool with_fault) {
        // Records left unlinked keep the driver from seeing structures of extensions that are not
        // enabled.
        void** next = &core.pNext;
        auto add = [&](auto& rec) {
            *next = &rec;
            next = &rec.pNext;
        };
        add(v11);
        add(v12);
        add(v13);
        if (with_border) add(border);
        if (with_divisor) add(divisor);
        if (with_robust2) add(robust2);
        if (with_fault) add(fault);
        *next = nullptr;
    }
};

// Fetches each Vulkan 1.3 command through the device into g_vkd; it must run after vkCreateDevice,
// and any missing command is fatal.
void entry_points_fetch() {
    struct Entry {
        const char* name;
        PFN_vkVoidFunction* slot;
    };
#define ENTRY(n) {#n, reinterpret_cast<PFN_vkVoidFunction*>(&g_vkd.n)}
    const Entry entries[] = {
        ENTRY(vkCmdBeginRendering),        ENTRY(vkCmdEndRendering),
        ENTRY(vkCmdPipelineBarrier2),      ENTRY(vkCmdSetCullMode),
        ENTRY(vkCmdSetDepthBiasEnable),    ENTRY(vkCmdSetDepthCompareOp),
        ENTRY(vkCmdSetDepthTestEnable),    ENTRY(vkCmdSetDepthWriteEnable),
        ENTRY(vkCmdSetFrontFace),          ENTRY(vkCmdSetPrimitiveRestartEnable),
        ENTRY(vkCmdSetPrimitiveTopology),  ENTRY(vkCmdSetStencilOp),
        ENTRY(vkCmdSetStencilTestEnable),  ENTRY(vkCmdWriteTimestamp2),
        ENTRY(vkQueueSubmit2),             ENTRY(vkGetSemaphoreCounterValue),
        ENTRY(vkWaitSemaphores),           ENTRY(vkGetBufferDeviceAddress),
    };
#undef ENTRY
    for (const Entry& e : entries) {
        *e.slot = vkGetDeviceProcAddr(g_vk.dev, e.name);
        if (!*e.slot) {
            rt_log("FATAL: the graphics driver lacks %s (is a Vulkan 1.3 driver installed?)\n", e.name);
            rt_fatal();
        }
    }
}

// Extensions, features, memory mode, device, entry points, allocator,
// timeline semaphore and command pool.
void device_create(bool with_swapchain) {
    uint32_t n = 0;
    VK_CHECK(vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, nullptr));
    // n ? n : 1 keeps calloc from being asked for zero bytes when no extension is offered.
    VkExtensionProperties* offers = (VkExtensionProperties*)calloc(n ? n : 1, sizeof *offers);
    VkResult r = vkEnumerateDeviceExtensionProperties(g_vk.phys, nullptr, &n, offers);
    // VK_INCOMPLETE passes; only errors stop here.
    if (r < 0) VK_CHECK(r);
    // At most six names are added, so eight slots hold them.
    const char* exts[8];
    uint32_t count = 0;
    if (with_swapchain) exts[count++] = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    // Appends the name and returns 1 only when the device offers it.
    auto take = [&](const char* name) {
        if (!offered(offers, n, name)) return (uint8_t)0;
        exts[count++] = name;
        return (uint8_t)1;
    };
    g_vk.has_custom_border_color = take(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME);
    g_vk.has_vertex_divisor = take(VK_EXT_VERTEX_ATTRIBUTE_DIVISOR_EXTENSION_NAME);
    g_vk.has_host_import = take(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
    g_vk.has_device_fault = take(VK_EXT_DEVICE_FAULT_EXTENSION_NAME);
    bool robust = env_int("QUINTREL_VK_ROBUST", 0) != 0;
    // The && skips take unless QUINTREL_VK_ROBUST is nonzero, so robustness2 is only enabled when
    // asked for.
    bool has_robust2 = robust && take(VK_EXT_ROBUSTNESS_2_EXTENSION_NAME);
    free(offers);

    FeatureChain have, want;
    have.link(g_vk.has_custom_border_color, g_vk.has_vertex_divisor, has_robust2, g_vk.has_device_fault);
    want.link(g_vk.has_custom_border_color, g_vk.has_vertex_divisor, has_robust2, g_vk.has_device_fault);
    // have is linked before the query so the driver fills the extension records too.
    vkGetPhysicalDeviceFeatures2(g_vk.phys, &have.core);
    VkPhysicalDeviceMemoryProperties mem;
    vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mem);

    // How shaders reach guest global memory.
    VkGmemFacts facts = {};
    facts.host_import = g_vk.has_host_import;
    facts.buffer_device_address = have.v12.bufferDeviceAddress;
    facts.shader_int64 = have.core.features.shaderInt64;
    facts.no_gmem = env_set("QUINTREL_VK_NO_GMEM");
    facts.no_bda = env_set("QUINTREL_VK_NO_BDA");
    facts.force_gmem = env_set("QUINTREL_VK_FORCE_GMEM");
    uint64_t small_mb = 0;
    // small_mb comes back nonzero when the shared heap is under the threshold.
    VkGmemMode mode = vk_gmem_mode(mem, facts, &small_mb);
    if (small_mb && facts.host_import && !facts.force_gmem)
        rt_log("[vk] shared GPU memory is %llu MB: the guest heap is not imported (it would leave too little "
               "for textures)\n",
               (unsigned long long)small_mb);
    g_vk.heap_by_address = mode == VK_GMEM_ADDRESS;
    g_vk.gmem_copies = mode == VK_GMEM_COPIES;

    // The optional core features as supported, the rest checked.
    const VkPhysicalDeviceFeatures& hf = have.core.features;
    VkPhysicalDeviceFeatures& wf = want.core.features;
// Enables each optional core feature exactly when the device has it.
#define AS_SUPPORTED(field) wf.field = hf.field
    AS_SUPPORTED(robustBufferAccess);
    AS_SUPPORTED(imageCubeArray);
    AS_SUPPORTED(independentBlend);
    AS_SUPPORTED(geometryShader);
    AS_SUPPORTED(sampleRateShading);
    AS_SUPPORTED(dualSrcBlend);
    AS_SUPPORTED(depthClamp);
    AS_SUPPORTED(depthBiasClamp);
    AS_SUPPORTED(fillModeNonSolid);
    AS_SUPPORTED(wideLines);
    AS_SUPPORTED(largePoints);
    AS_SUPPORTED(samplerAnisotropy);
    AS_SUPPORTED(textureCompressionBC);
    AS_SUPPORTED(vertexPipelineStoresAndAtomics);
    AS_SUPPORTED(fragmentStoresAndAtomics);
    AS_SUPPORTED(shaderClipDistance);
    AS_SUPPORTED(shaderInt64);
#undef AS_SUPPORTED
    g_vk.has_geometry_shader = hf.geometryShader ? 1 : 0;
    if (has_robust2) {
        // robustBufferAccess2 is only asked for when the core robustBufferAccess is also on.
        want.robust2.robustBufferAccess2 = have.robust2.robustBufferAccess2 && hf.robustBufferAccess;
        want.robust2.robustImageAccess2 = have.robust2.robustImageAccess2;
        want.robust2.nullDescriptor = have.robust2.nullDescriptor;
    }
    if (g_vk.has_device_fault) {
        REQUIRE(have.fault, want.fault, deviceFault);
        want.fault.deviceFaultVendorBinary = VK_FALSE;
    }
    REQUIRE(have.v11, want.v11, storageBuffer16BitAccess);
    REQUIRE(have.v12, want.v12, samplerMirrorClampToEdge);
    REQUIRE(have.v12, want.v12, storageBuffer8BitAccess);
    REQUIRE(have.v12, want.v12, uniformAndStorageBuffer8BitAccess);
    REQUIRE(have.v12, want.v12, shaderInt8);
    REQUIRE(have.v12, want.v12, scalarBlockLayout);
    REQUIRE(have.v12, want.v12, timelineSemaphore);
    // Device addresses are required only when the heap is reached by address.
    if (g_vk.heap_by_address) REQUIRE(have.v12, want.v12, bufferDeviceAddress);
    REQUIRE(have.v13, want.v13, shaderDemoteToHelperInvocation);
    REQUIRE(have.v13, want.v13, shaderTerminateInvocation);
    REQUIRE(have.v13, want.v13, synchronization2);
    REQUIRE(have.v13, want.v13, dynamicRendering);
    REQUIRE(have.v13, want.v13, maintenance4);
    if (robust) want.v13.robustImageAccess = have.v13.robustImageAccess;
    if (g_vk.has_custom_border_color) {
        REQUIRE(have.border, want.border, customBorderColors);
        REQUIRE(have.border, want.border, customBorderColorWithoutFormat);
    }
    if (g_vk.has_vertex_divisor) {
        REQUIRE(have.divisor, want.divisor, vertexAttributeInstanceRateDivisor);
        want.divisor.vertexAttributeInstanceRateZeroDivisor = VK_FALSE;
    }

    if (robust)
        rt_log("[vk] robust access: images %d, robustness2 buffers %d images %d null descriptors %d\n",
               (int)have.v13.robustImageAccess, (int)want.robust2.robustBufferAccess2,
               (int)want.robust2.robustImageAccess2, (int)want.robust2.nullDescriptor);
    if (!hf.shaderInt64) rt_log("[vk] warning: no shaderInt64 (64-bit address math in shaders)\n");

    float priority = 1.0f;
    VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qi.queueFamilyIndex = g_vk.queue_family;
    qi.queueCount = 1;
    qi.pQueuePriorities = &priority;
    VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    // want.core heads the feature chain; with VkPhysicalDeviceFeatures2 in pNext, pEnabledFeatures
    // stays null.
    di.pNext = &want.core;
    di.queueCreateInfoCount = 1;
    di.pQueueCreateInfos = &qi;
    di.enabledExtensionCount = count;
    di.ppEnabledExtensionNames = exts;
    VK_CHECK(vkCreateDevice(g_vk.phys, &di, nullptr, &g_vk.dev));
    rt_log("[vk] shader global memory: %s\n",
           mode == VK_GMEM_ADDRESS  ? "the heap through its device address"
           : mode == VK_GMEM_COPIES ? "per-draw copies of the storage buffers (no host memory import)"
                                    : "the heap as a storage buffer");
    vkGetDeviceQueue(g_vk.dev, g_vk.queue_family, 0, &g_vk.queue);

    // Needs the device just created; the allocator and everything after it use g_vk.dev.
    entry_points_fetch();
    VmaAllocatorCreateInfo ai = {0, g_vk.phys, g_vk.dev, g_vk.instance, VK_API_VERSION_1_3};
    VK_CHECK(vmaCreateAllocator(&ai, &g_vk.vma));
    VkSemaphoreTypeCreateInfo type = {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    si.pNext = &type;
    // A timeline semaphore, which the required timelineSemaphore feature permits.
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &g_vk.timeline));
    VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Lets each command buffer from the pool be reset on its own.
    pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pi.queueFamilyIndex = g_vk.queue_family;
    VK_CHECK(vkCreateCommandPool(g_vk.dev, &pi, nullptr, &g_vk.pool));
}

// Everything after the window (or without one): instance, surface, device, pipeline cache.
void device_steps(const char* const* instance_exts, uint32_t ext_count, bool with_window) {
    vk_exit_register();
    // The messenger is made only when validation survived the instance retry.
    if (instance_create(instance_exts, ext_count)) messenger_create();
    // The surface must exist before queue_family_pick, which checks presentation against it.
    if (with_window && !SDL_Vulkan_CreateSurface(g_vk.window, g_vk.instance, &g_vk.surface)) {
        rt_log("FATAL: SDL_Vulkan_CreateSurface: %s\n", SDL_GetError());
        rt_fatal();
    }
    physical_device_pick();
    queue_family_pick();
    // Only a windowed device enables the swapchain extension.
    device_create(with_window);
    vk_pipeline_cache_load();
    vk_queue_backend_use(&vk_device_queue_backend);
}

// Whether SDL's video driver can show a window: false without a display.
bool display_present() {
    // The dummy and offscreen video drivers have no display to show a window on.
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    return driver && strcmp(driver, "dummy") != 0 && strcmp(driver, "offscreen") != 0;
}

// Scripted input keeps the window from taking focus.
bool input_scripted() {
    // When QUINTREL_NO_USER_INPUT is set its value alone decides; otherwise any listed variable
    // being set counts as scripted.
    if (const char* v = env_get("QUINTREL_NO_USER_INPUT")) return atoi(v) != 0;
    for (const char* name :
         {"QUINTREL_INPUT", "QUINTREL_DOORJUMP_TEST", "QUINTREL_PLACE", "QUINTREL_HOST_INPUT", "QUINTREL_BIND_TEST"})
        if (env_set(name)) return true;
    return false;
}

}  // namespace

// Example: integrated 1.3, discrete 1.3 and discrete 1.2 with preferred -1 score 2, 3 and skipped,
// so 1 is picked; preferred 0 scores 100 and wins. Devices below 1.3 are skipped even when
// preferred, ties keep the lower index, and -1 means none qualified.
int vk_gpu_pick(const VkGpuCandidate* gpus, uint32_t count, int preferred) {
    int best = -1, best_score = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (gpus[i].api_version < VK_API_VERSION_1_3) continue;
        int score = (int)i == preferred                                       ? 100
                    : gpus[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU    ? 3
                    : gpus[i].type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU ? 2
                                                                              : 1;
        if (score > best_score) {
            best = (int)i;
            best_score = score;
        }
    }
    return best;
}

// Finds the largest heap behind any host-visible type; if that heap is device-local and under
// kSmallSharedHeapMb, its size goes to small_heap_mb. Example: a single 4096 MB device-local heap
// that is host-visible reports 4096 and gives VK_GMEM_COPIES unless force_gmem is set. Otherwise
// address mode needs device addresses and shaderInt64, else storage.
VkGmemMode vk_gmem_mode(const VkPhysicalDeviceMemoryProperties& mem, const VkGmemFacts& facts,
                        uint64_t* small_heap_mb) {
    int heap = -1;
    for (uint32_t i = 0; i < mem.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        if (!(mem.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) continue;
        uint32_t h = mem.memoryTypes[i].heapIndex;
        if (h >= mem.memoryHeapCount || h >= VK_MAX_MEMORY_HEAPS) continue;
        if (heap < 0 || mem.memoryHeaps[h].size > mem.memoryHeaps[heap].size) heap = (int)h;
    }
    *small_heap_mb = 0;
    if (heap >= 0 && (mem.memoryHeaps[heap].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)) {
        uint64_t mb = mem.memoryHeaps[heap].size >> 20;
        if (mb < kSmallSharedHeapMb) *small_heap_mb = mb;
    }
    bool small = *small_heap_mb != 0 && !facts.force_gmem;
    if (!facts.host_import || small || facts.no_gmem) return VK_GMEM_COPIES;
    if (facts.buffer_device_address && facts.shader_int64 && !facts.no_bda) return VK_GMEM_ADDRESS;
    return VK_GMEM_STORAGE;
}

// Non-negative results, VK_INCOMPLETE among them, pass; device loss dumps the trace and fault
// report before the fatal log, and the file name is cut to its base name.
void vk_check(VkResult r, const char* text, const char* file, int line) {
    if (r >= 0) return;
    if (r == VK_ERROR_DEVICE_LOST) {
        vk_devlost_dump();
        vk_report_device_fault();
    }
    const char* base = strrchr(file, '/');
    rt_log("FATAL: %s failed: %d (%s:%d)\n", text, (int)r, base ? base + 1 : file, line);
    rt_fatal();
}

void vk_init_windowless() {
    if (g_vk.dev) return;
    device_steps(nullptr, 0, false);
}

// Settings load before the window because fullscreen is read from g_settings below.
void vk_init() {
    if (g_vk.window || g_vk.dev) return;
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    settings_load();
    vk_shaderc_init();
    // Without a video device the events (and gamepads, where they can be had) still run.
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0 &&
        SDL_Init(SDL_INIT_EVENTS | SDL_INIT_GAMECONTROLLER) != 0 && SDL_Init(SDL_INIT_EVENTS) != 0) {
        rt_log("FATAL: SDL_Init: %s\n", SDL_GetError());
        rt_fatal();
    }
    if (!display_present()) {
        rt_log("[vk] no display: the device runs without a window\n");
        rt_log_terminal("no display: running without a window\n");
        g_vk.headless = 1;
        vk_init_windowless();
        return;
    }
    int w = 1280, h = 720;
    const char* size = env_get("QUINTREL_WINDOW");
    if (size) {
        int pw = 0, ph = 0;
        // "1920x1080" sets both sizes; "1600" sets only the width, keeping the height at 720.
        int got = sscanf(size, "%dx%d", &pw, &ph);
        if (got >= 1 && pw > 0) w = pw;
        if (got == 2 && ph > 0) h = ph;
    }
    if (input_scripted()) SDL_SetHint("SDL_WINDOW_ACTIVATE_WHEN_SHOWN", "0");
    bool hidden = env_set("QUINTREL_HIDDEN");
    uint32_t flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (hidden) flags |= SDL_WINDOW_HIDDEN;
    g_vk.window = SDL_CreateWindow("corvale", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
    if (!g_vk.window) {
        rt_log("FATAL: SDL_CreateWindow: %s\n", SDL_GetError());
        rt_fatal();
    }
    window_icon_set(g_vk.window);
    // Fullscreen applies only without an explicit window size and when the window is shown.
    if (g_settings.fullscreen == 1 && !size && !hidden) SDL_SetWindowFullscreen(g_vk.window, SDL_WINDOW_FULLSCREEN_DESKTOP);

    unsigned ext_count = 0;
    SDL_Vulkan_GetInstanceExtensions(g_vk.window, &ext_count, nullptr);
    const char* exts[32];
    // At most 32 extensions are fetched; SDL reports failure if the array is too small.
    if (ext_count > 32) ext_count = 32;
    if (!SDL_Vulkan_GetInstanceExtensions(g_vk.window, &ext_count, exts)) {
        rt_log("FATAL: SDL_Vulkan_GetInstanceExtensions: %s\n", SDL_GetError());
        rt_fatal();
    }
    device_steps(exts, ext_count, true);
    // The swapchain is created after the device exists.
    vk_swapchain_create();
}

SDL_Window* vk_window() { return g_vk.window; }

// Polls every millisecond; the acquire load makes what was written before the flag was set visible
// here.
void vk_wait_device_ready() {
    while (!g_vk.device_ready.load(std::memory_order_acquire)) SDL_Delay(1);
    rt_log("[vk] %s, swapchain %ux%u\n", g_vk.props.deviceName, g_vk.sc_width, g_vk.sc_height);
}

// A plain binary semaphore; the timeline one is made in device_create.
VkSemaphore vk_semaphore_create() {
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSemaphore(g_vk.dev, &si, nullptr, &s));
    return s;
}

VkBool32 VKAPI_PTR vk_debug_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                    VkDebugUtilsMessageTypeFlagsEXT types,
                                    const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // Messages below warning severity are ignored.
    if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
    // The renderer keeps its images in GENERAL layout on purpose: the advice
    // to copy into TRANSFER_DST_OPTIMAL instead is not counted.
    constexpr int32_t kGeneralLayoutAdvice = 0x4dae5635;
    if (types == VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT && data &&
        data->messageIdNumber == kGeneralLayoutAdvice)
        return VK_FALSE;
    // Translated vertex shaders declare gl_Position invariant; the SPIR-V
    // checker of this layer version warns about the decoration on a member of
    // the built-in block, which SPIR-V allows: not counted.
    if (severity == VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && data && data->pMessage &&
        strstr(data->pMessage, "Decoration not allowed on struct members: SpvDecorationInvariant"))
        return VK_FALSE;
    // The counter is shared by all callers; past kMessageLogMax messages are counted but not
    // logged, and VK_FALSE never aborts the call that raised them.
    if (g_vk.message_logs.fetch_add(1, std::memory_order_relaxed) < kMessageLogMax)
        rt_log("[vk] %s\n", data && data->pMessage ? data->pMessage : "");
    return VK_FALSE;
}
