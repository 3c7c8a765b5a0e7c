/*
 * Runs SPIR-V shaders on a CPU Vulkan device with the validation layer enabled and hands the
 * results back to the caller. gpu_dispatch runs one compute shader and copies its two storage
 * buffers back; gpu_draw draws a triangle list into a four-channel 32-bit unsigned image and
 * copies the pixels back. The device is opened once, through entry points loaded at run time into
 * the shared g_vk. Each call holds g_vk.lock, builds every object in a Run whose destructor
 * releases them, records one command buffer, submits it and waits on a fence. It then reports the
 * first Vulkan failure, or else any collected validation messages.
 */
#include "vk_runner.h"

#define VK_NO_PROTOTYPES
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace {
// Instance-level entry points, fetched through vkGetInstanceProcAddr once the instance exists;
// each name becomes a field of Vk with the same name.
#define VK_INSTANCE_FNS(X) \
    X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties) \
    X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties) X(vkCreateDevice) \
    X(vkGetDeviceProcAddr) X(vkCreateDebugUtilsMessengerEXT)
// Device-level entry points, fetched through vkGetDeviceProcAddr after the device is created; any
// Vulkan call used below needs its name in one of these two lists.
#define VK_DEVICE_FNS(X) \
    X(vkGetDeviceQueue) X(vkCreateBuffer) X(vkDestroyBuffer) X(vkGetBufferMemoryRequirements) \
    X(vkAllocateMemory) X(vkFreeMemory) X(vkBindBufferMemory) X(vkMapMemory) X(vkCreateImage) X(vkDestroyImage) \
    X(vkGetImageMemoryRequirements) X(vkBindImageMemory) X(vkCreateImageView) X(vkDestroyImageView) \
    X(vkCreateShaderModule) X(vkDestroyShaderModule) X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) \
    X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateComputePipelines) X(vkCreateGraphicsPipelines) \
    X(vkDestroyPipeline) X(vkCreateDescriptorPool) X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets) \
    X(vkUpdateDescriptorSets) X(vkCreateCommandPool) X(vkDestroyCommandPool) X(vkAllocateCommandBuffers) \
    X(vkBeginCommandBuffer) X(vkEndCommandBuffer) X(vkCmdBindPipeline) X(vkCmdBindDescriptorSets) \
    X(vkCmdDispatch) X(vkCmdPipelineBarrier) X(vkCmdBeginRendering) X(vkCmdEndRendering) \
    X(vkCmdBindVertexBuffers) X(vkCmdDraw) X(vkCmdCopyImageToBuffer) X(vkCmdClearColorImage) \
    X(vkCmdCopyBufferToImage) X(vkCreateSampler) X(vkDestroySampler) \
    X(vkQueueSubmit) X(vkQueueWaitIdle) X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences)

// Process-wide Vulkan state, filled once by vk_open; if opening stops part way, the fields after
// that step stay null or zero and ready stays false.
struct Vk {
    bool ready = false;
    // Text from the step where vk_open stopped; vk_ready hands it to every caller.
    std::string failure;
    PFN_vkGetInstanceProcAddr gipa = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice phys = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t family = 0;
    // Index of the first memory type that has both flags, or 0 if none does; every buffer and
    // image allocation in a run uses it.
    uint32_t memory_type = 0;  // host-visible, coherent
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    std::mutex lock;           // one run at a time; guards messages
    // Validation text appended by on_message and handed to the current run by finish, which then
    // clears it.
    std::string messages;
// Expands each listed name into a function-pointer field of the same name, initialised to null.
#define DECLARE(name) PFN_##name name = nullptr;
    VK_INSTANCE_FNS(DECLARE) VK_DEVICE_FNS(DECLARE)
#undef DECLARE
};
Vk g_vk;

// Debug-utils callback for the warning and error messages selected in vk_open. It returns
// VK_FALSE, so the Vulkan call that raised the message is not aborted and the message only
// surfaces through finish.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // pMessage may be null, and "?" keeps the string building below valid.
    const char* m = data->pMessage ? data->pMessage : "?";
    // The layer of Debian 12 (1.3.239) warns about the Invariant decoration
    // that glslang puts on the gl_PerVertex member for "invariant
    // gl_Position"; SPIR-V allows it and spirv-val accepts it.
    if (strstr(m, "Decoration not allowed on struct members: SpvDecorationInvariant")) return VK_FALSE;
    // One prefixed line per message, so several messages build up into a single multi-line error
    // for the run.
    g_vk.messages += std::string("validation: ") + m + "\n";
    return VK_FALSE;
}

// Records "<what> failed (<code>)" as the open failure and returns false, so each step of vk_open
// can end with return fail(...); for example, snprintf cuts anything past 127 characters.
bool fail(const char* what, VkResult r) {
    char buf[128];
    snprintf(buf, sizeof buf, "%s failed (%d)", what, (int)r);
    g_vk.failure = buf;
    return false;
}

// Loads the Vulkan loader, creates an instance with the validation layer and debug utils, picks
// the CPU-type device, a graphics queue family and a host-visible coherent memory type, and
// creates the device with the features below. It returns false at the first checked step that
// fails, with g_vk.failure set.
bool vk_open() {
    // Overwrites any existing value, and is set before the loader is opened and the instance is
    // created, so the loader finds only the driver listed in that file.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return fail("dlopen libvulkan.so.1", VK_ERROR_INITIALIZATION_FAILED);
    // Only vkGetInstanceProcAddr comes from the shared library; every other entry point is fetched
    // through it.
    g_vk.gipa = (PFN_vkGetInstanceProcAddr)dlsym(lib, "vkGetInstanceProcAddr");
    // A null instance is how global commands such as vkCreateInstance are fetched.
    auto create_instance = (PFN_vkCreateInstance)g_vk.gipa(VK_NULL_HANDLE, "vkCreateInstance");
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.apiVersion = VK_API_VERSION_1_3;
    const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
    const char* exts[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
    // Chaining dbg into the instance create info also reports messages raised while the instance
    // itself is created; the same struct is reused below for the lasting messenger.
    VkDebugUtilsMessengerCreateInfoEXT dbg{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    // Info and verbose messages are not requested, so only warnings and errors reach on_message.
    dbg.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    dbg.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    dbg.pfnUserCallback = on_message;
    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pNext = &dbg;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = 1;
    ici.ppEnabledLayerNames = layers;
    ici.enabledExtensionCount = 1;
    ici.ppEnabledExtensionNames = exts;
    VkResult r = create_instance(&ici, nullptr, &g_vk.instance);
    if (r != VK_SUCCESS) return fail("vkCreateInstance with the validation layer", r);
#define LOAD_I(name) g_vk.name = (PFN_##name)g_vk.gipa(g_vk.instance, #name);
    VK_INSTANCE_FNS(LOAD_I)
#undef LOAD_I
    g_vk.vkCreateDebugUtilsMessengerEXT(g_vk.instance, &dbg, nullptr, &g_vk.messenger);
    uint32_t n = 0;
    // Two-call enumeration: the first call gets the count, the second fills the sized vector.
    g_vk.vkEnumeratePhysicalDevices(g_vk.instance, &n, nullptr);
    std::vector<VkPhysicalDevice> devs(n);
    g_vk.vkEnumeratePhysicalDevices(g_vk.instance, &n, devs.data());
    // If several devices have the CPU type, the last one listed is kept; if none does, phys stays
    // null and the open fails below.
    for (VkPhysicalDevice d : devs) {
        VkPhysicalDeviceProperties p;
        g_vk.vkGetPhysicalDeviceProperties(d, &p);
        if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) g_vk.phys = d;
    }
    if (!g_vk.phys) return fail("finding lavapipe", VK_ERROR_INITIALIZATION_FAILED);
    uint32_t nq = 0;
    g_vk.vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nq, nullptr);
    std::vector<VkQueueFamilyProperties> qs(nq);
    g_vk.vkGetPhysicalDeviceQueueFamilyProperties(g_vk.phys, &nq, qs.data());
    // Takes the first family with graphics; if none has it, family stays 0. Compute and draw runs
    // both submit to this family's queue.
    for (uint32_t i = 0; i < nq; i++)
        if (qs[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) { g_vk.family = i; break; }
    VkPhysicalDeviceMemoryProperties mp;
    g_vk.vkGetPhysicalDeviceMemoryProperties(g_vk.phys, &mp);
    for (uint32_t i = 0; i < mp.memoryTypeCount; i++) {
        VkMemoryPropertyFlags want = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
        if ((mp.memoryTypes[i].propertyFlags & want) == want) { g_vk.memory_type = i; break; }
    }
    float prio = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = g_vk.family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &prio;
    // Feature chain dci → f2 → f12 → f13; dynamic rendering is required by vkCmdBeginRendering in
    // gpu_draw. A feature the device lacks makes vkCreateDevice fail, and every later run then
    // reports that failure.
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    f13.dynamicRendering = VK_TRUE;
    f13.maintenance4 = VK_TRUE;  // the compute stage's local size comes from specialisation ids
    VkPhysicalDeviceVulkan12Features f12{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
    f12.pNext = &f13;
    f12.bufferDeviceAddress = VK_TRUE;
    f12.shaderInt8 = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &f12;
    f2.features.shaderInt64 = VK_TRUE;
    f2.features.geometryShader = VK_TRUE;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = &f2;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    r = g_vk.vkCreateDevice(g_vk.phys, &dci, nullptr, &g_vk.device);
    if (r != VK_SUCCESS) return fail("vkCreateDevice", r);
// Device-level pointers fetched from the device itself, for every name in VK_DEVICE_FNS.
#define LOAD_D(name) g_vk.name = (PFN_##name)g_vk.vkGetDeviceProcAddr(g_vk.device, #name);
    VK_DEVICE_FNS(LOAD_D)
#undef LOAD_D
    g_vk.vkGetDeviceQueue(g_vk.device, g_vk.family, 0, &g_vk.queue);
    return true;
}

// std::call_once runs vk_open once per process, even when several threads arrive together; later
// calls reuse its result. A failed open is never retried, and every later caller gets the same
// failure text.
bool vk_ready(std::string* err) {
    static std::once_flag once;
    std::call_once(once, [] { g_vk.ready = vk_open(); });
    if (!g_vk.ready) *err = g_vk.failure;
    return g_vk.ready;
}

// Everything one run makes, released at its end.
struct Run {
    // Buffers and memories are kept in creation order and released only in the destructor, after
    // everything that uses them.
    std::vector<VkBuffer> buffers;
    std::vector<VkDeviceMemory> memories;
    std::vector<VkShaderModule> modules;
    std::vector<VkDescriptorSetLayout> set_layouts;
    // Single handles start as VK_NULL_HANDLE; Vulkan destroy calls ignore null handles, so the
    // destructor does not need to track which objects were made.
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkCommandPool cmd_pool = VK_NULL_HANDLE;
    // Render target and its view, set only by gpu_draw; dispatch runs leave them null.
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    std::vector<VkImage> textures;
    std::vector<VkImageView> texture_views;
    std::vector<VkSampler> samplers;
    // Created by submit and waited on there.
    VkFence fence = VK_NULL_HANDLE;
    bool submitted = false;  // handed to the queue: nothing goes before the queue is idle
    // Text of the first failed check; later failures leave it unchanged.
    std::string error;

    // Waits only when work was submitted, then destroys users before what they depend on: pools
    // and the pipeline before layouts, views before images, and buffers and images before their
    // memory is freed.
    ~Run() {
        VkDevice d = g_vk.device;
        // A wait that gave up (a program still running after 30 s) leaves the
        // work on the queue: the objects it uses go only once it is done.
        if (submitted) g_vk.vkQueueWaitIdle(g_vk.queue);
        g_vk.vkDestroyFence(d, fence, nullptr);
        g_vk.vkDestroyCommandPool(d, cmd_pool, nullptr);
        g_vk.vkDestroyDescriptorPool(d, pool, nullptr);
        g_vk.vkDestroyPipeline(d, pipeline, nullptr);
        g_vk.vkDestroyPipelineLayout(d, layout, nullptr);
        for (VkDescriptorSetLayout l : set_layouts) g_vk.vkDestroyDescriptorSetLayout(d, l, nullptr);
        for (VkShaderModule m : modules) g_vk.vkDestroyShaderModule(d, m, nullptr);
        for (VkSampler x : samplers) g_vk.vkDestroySampler(d, x, nullptr);
        for (VkImageView x : texture_views) g_vk.vkDestroyImageView(d, x, nullptr);
        for (VkImage x : textures) g_vk.vkDestroyImage(d, x, nullptr);
        g_vk.vkDestroyImageView(d, view, nullptr);
        g_vk.vkDestroyImage(d, image, nullptr);
        for (VkBuffer b : buffers) g_vk.vkDestroyBuffer(d, b, nullptr);
        for (VkDeviceMemory m : memories) g_vk.vkFreeMemory(d, m, nullptr);
    }
    // Returns whether r is VK_SUCCESS and keeps only the first failure; for example,
    // VK_ERROR_OUT_OF_HOST_MEMORY from vkCreateBuffer gives "vkCreateBuffer failed (-1)".
    bool check(VkResult r, const char* what) {
        if (r == VK_SUCCESS) return true;
        if (error.empty()) error = std::string(what) + " failed (" + std::to_string((int)r) + ")";
        return false;
    }
    // Allocates exactly req.size from g_vk.memory_type; the run owns the allocation. On failure it
    // returns null with the error recorded.
    VkDeviceMemory allocate(VkMemoryRequirements req) {
        VkMemoryAllocateInfo ai{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        ai.allocationSize = req.size;
        ai.memoryTypeIndex = g_vk.memory_type;
        VkDeviceMemory m = VK_NULL_HANDLE;
        if (!check(g_vk.vkAllocateMemory(g_vk.device, &ai, nullptr, &m), "vkAllocateMemory")) return VK_NULL_HANDLE;
        memories.push_back(m);
        return m;
    }
    // A host-visible buffer holding bytes (zero-filled to size); mapped into *map.
    VkBuffer buffer(VkBufferUsageFlags usage, size_t size, const void* bytes, size_t n, void** map = nullptr) {
        VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bci.size = size;
        bci.usage = usage;
        VkBuffer b = VK_NULL_HANDLE;
        if (!check(g_vk.vkCreateBuffer(g_vk.device, &bci, nullptr, &b), "vkCreateBuffer")) return VK_NULL_HANDLE;
        buffers.push_back(b);
        VkMemoryRequirements req;
        g_vk.vkGetBufferMemoryRequirements(g_vk.device, b, &req);
        VkDeviceMemory m = allocate(req);
        if (!m) return VK_NULL_HANDLE;
        g_vk.vkBindBufferMemory(g_vk.device, b, m, 0);
        void* p = nullptr;
        g_vk.vkMapMemory(g_vk.device, m, 0, VK_WHOLE_SIZE, 0, &p);
        // Zero-filling means the bytes past n read as zero; for example, a 10-word bank copies 40
        // bytes and leaves the other 65496 bytes of its 64 KiB buffer at zero.
        memset(p, 0, size);
        if (n) memcpy(p, bytes, n);
        if (map) *map = p;
        return b;
    }
    // codeSize is in bytes, four per SPIR-V word: 250 words give 1000. The handle is stored even
    // if creation failed; pipelines are created only while run.error is empty.
    VkShaderModule module(const std::vector<uint32_t>& spirv) {
        VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        ci.codeSize = spirv.size() * 4;
        ci.pCode = spirv.data();
        VkShaderModule m = VK_NULL_HANDLE;
        check(g_vk.vkCreateShaderModule(g_vk.device, &ci, nullptr, &m), "vkCreateShaderModule");
        modules.push_back(m);
        return m;
    }
};

// One descriptor of a set. Buffer kinds use buffer, and combined image samplers use view and
// sampler; make_layouts tells the two apart by whether view is non-null.
struct Binding {
    uint32_t binding;
    VkDescriptorType type;
    VkBuffer buffer;
    VkImageView view = VK_NULL_HANDLE;  // combined image samplers
    VkSampler sampler = VK_NULL_HANDLE;
};

// One descriptor set layout per stage set, from its bindings.
void make_layouts(Run* run, const std::vector<std::vector<Binding>>& sets, VkShaderStageFlags stages,
                  std::vector<VkDescriptorSet>* out) {
    // Per-type counts used to size the pool; any type other than uniform or storage buffer is
    // counted as a sampler.
    uint32_t ubos = 0, ssbos = 0, samplers = 0;
    for (const auto& set : sets) {
        std::vector<VkDescriptorSetLayoutBinding> lb;
        for (const Binding& b : set) {
            // Each binding holds one descriptor, visible to every stage in stages.
            lb.push_back({b.binding, b.type, 1, stages, nullptr});
            (b.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ? ubos : b.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER ? ssbos : samplers)++;
        }
        VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
        ci.bindingCount = (uint32_t)lb.size();
        ci.pBindings = lb.data();
        VkDescriptorSetLayout l = VK_NULL_HANDLE;
        run->check(g_vk.vkCreateDescriptorSetLayout(g_vk.device, &ci, nullptr, &l), "vkCreateDescriptorSetLayout");
        run->set_layouts.push_back(l);
    }
    VkPipelineLayoutCreateInfo pli{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    // Layouts are appended to run->set_layouts, and each run calls make_layouts once, so layout
    // index s matches set index s.
    pli.setLayoutCount = (uint32_t)run->set_layouts.size();
    pli.pSetLayouts = run->set_layouts.data();
    run->check(g_vk.vkCreatePipelineLayout(g_vk.device, &pli, nullptr, &run->layout), "vkCreatePipelineLayout");
    // Each count gets one extra, so no pool size has a descriptor count of zero, which Vulkan does
    // not allow, even when a set has no descriptor of that type.
    VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, ubos + 1},
                                     {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, ssbos + 1},
                                     {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, samplers + 1}};
    VkDescriptorPoolCreateInfo pci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    // One set per inner vector of sets, allocated in one call against the matching layouts.
    pci.maxSets = (uint32_t)sets.size();
    pci.poolSizeCount = 3;
    pci.pPoolSizes = sizes;
    run->check(g_vk.vkCreateDescriptorPool(g_vk.device, &pci, nullptr, &run->pool), "vkCreateDescriptorPool");
    out->resize(sets.size());
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = run->pool;
    ai.descriptorSetCount = (uint32_t)sets.size();
    ai.pSetLayouts = run->set_layouts.data();
    run->check(g_vk.vkAllocateDescriptorSets(g_vk.device, &ai, out->data()), "vkAllocateDescriptorSets");
    std::vector<VkDescriptorBufferInfo> infos;
    // Writes keep pointers taken with back(), so these vectors must not reallocate before
    // vkUpdateDescriptorSets; the reserves leave room for 64 buffer and 64 image descriptors.
    infos.reserve(64);
    std::vector<VkDescriptorImageInfo> images;
    images.reserve(64);
    std::vector<VkWriteDescriptorSet> writes;
    for (size_t s = 0; s < sets.size(); s++) {
        for (const Binding& b : sets[s]) {
            VkWriteDescriptorSet w{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
            w.dstSet = (*out)[s];
            w.dstBinding = b.binding;
            w.descriptorCount = 1;
            w.descriptorType = b.type;
            // Bindings with a view become image writes in the shader-read layout; all others bind
            // their whole buffer from offset 0.
            if (b.view) {
                images.push_back({b.sampler, b.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL});
                w.pImageInfo = &images.back();
            } else {
                infos.push_back({b.buffer, 0, VK_WHOLE_SIZE});
                w.pBufferInfo = &infos.back();
            }
            writes.push_back(w);
        }
    }
    // All writes are applied in one call, after every pointer they hold is final.
    g_vk.vkUpdateDescriptorSets(g_vk.device, (uint32_t)writes.size(), writes.data(), 0, nullptr);
}

// One uniform buffer per bank, bound at the bank's number; the bank's words fill the start of the
// buffer and the rest is zero.
std::vector<Binding> bank_bindings(Run* run, const std::vector<GpuBank>& banks) {
    std::vector<Binding> out;
    for (const GpuBank& b : banks) {
        // Each bank is a full 64 KiB, the most a constant buffer declares.
        VkBuffer buf = run->buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, 65536, b.words.data(), b.words.size() * 4);
        out.push_back({b.bank, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, buf});
    }
    return out;
}

// Creates the run's command pool on the chosen queue family and one primary command buffer, then
// begins recording for a single submit; the pool, and its buffer with it, is destroyed with the
// run.
VkCommandBuffer begin(Run* run) {
    VkCommandPoolCreateInfo cpi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cpi.queueFamilyIndex = g_vk.family;
    run->check(g_vk.vkCreateCommandPool(g_vk.device, &cpi, nullptr, &run->cmd_pool), "vkCreateCommandPool");
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = run->cmd_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    run->check(g_vk.vkAllocateCommandBuffers(g_vk.device, &ai, &cb), "vkAllocateCommandBuffers");
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    g_vk.vkBeginCommandBuffer(cb, &bi);
    return cb;
}

// Ends recording, creates an unsignalled fence, submits, and waits at most 30ull × 10^9 ns = 30 s.
// A timeout returns VK_TIMEOUT, not VK_SUCCESS, so it is recorded as "vkWaitForFences failed (2)"
// and the caller skips its readback.
bool submit(Run* run, VkCommandBuffer cb) {
    g_vk.vkEndCommandBuffer(cb);
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!run->check(g_vk.vkCreateFence(g_vk.device, &fci, nullptr, &run->fence), "vkCreateFence")) return false;
    VkSubmitInfo si{VK_STRUCTURE_TYPE_SUBMIT_INFO};
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cb;
    if (!run->check(g_vk.vkQueueSubmit(g_vk.queue, 1, &si, run->fence), "vkQueueSubmit")) return false;
    // Set only after a successful submit, so the destructor waits on the queue only when work was
    // actually handed to it.
    run->submitted = true;
    return run->check(g_vk.vkWaitForFences(g_vk.device, 1, &run->fence, VK_TRUE, 30ull * 1000000000ull), "vkWaitForFences");
}

// The run's verdict: its own error, else any validation message.
bool finish(Run* run, std::string* err) {
    // A run's own error takes priority over validation messages; messages are cleared either way,
    // so they never carry over into the next run.
    if (run->error.empty() && !g_vk.messages.empty()) run->error = g_vk.messages;
    g_vk.messages.clear();
    *err = run->error;
    return run->error.empty();
}
// A sampled image with its view and sampler, filled from a staging buffer by
// commands recorded into cb (left in the shader-read layout).
Binding make_texture(Run* run, VkCommandBuffer cb, const GpuTexture& t) {
    // t.format is taken directly as a VkFormat value; only D32_SFLOAT is treated as depth, and
    // every other format uses the colour aspect.
    VkFormat format = (VkFormat)t.format;
    bool depth = format == VK_FORMAT_D32_SFLOAT;
    VkImageAspectFlags aspect = depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {t.width, t.height, 1};
    ici.mipLevels = 1;
    // One mip level with t.layers layers; the view and the copy below cover the same layers.
    ici.arrayLayers = t.layers;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VkImage image = VK_NULL_HANDLE;
    run->check(g_vk.vkCreateImage(g_vk.device, &ici, nullptr, &image), "vkCreateImage");
    run->textures.push_back(image);
    VkMemoryRequirements req;
    g_vk.vkGetImageMemoryRequirements(g_vk.device, image, &req);
    g_vk.vkBindImageMemory(g_vk.device, image, run->allocate(req), 0);
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = image;
    // t.array picks an array view even when the image has only one layer.
    vci.viewType = t.array ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {aspect, 0, 1, 0, t.layers};
    VkImageView view = VK_NULL_HANDLE;
    run->check(g_vk.vkCreateImageView(g_vk.device, &vci, nullptr, &view), "vkCreateImageView");
    run->texture_views.push_back(view);
    VkSamplerCreateInfo sci{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    // Nearest filtering and clamp-to-edge on a single mip level; when t.compare is set, samples
    // are compared with less-or-equal.
    sci.magFilter = sci.minFilter = VK_FILTER_NEAREST;
    sci.addressModeU = sci.addressModeV = sci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sci.maxLod = 0.25f;
    sci.compareEnable = t.compare;
    sci.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
    VkSampler sampler = VK_NULL_HANDLE;
    run->check(g_vk.vkCreateSampler(g_vk.device, &sci, nullptr, &sampler), "vkCreateSampler");
    run->samplers.push_back(sampler);
    // Staging is 4 bytes longer than the texels, which also keeps its size above zero for an empty
    // texel vector; the extra bytes are zeroed.
    VkBuffer staging = run->buffer(VK_BUFFER_USAGE_TRANSFER_SRC_BIT, t.texels.size() + 4, t.texels.data(), t.texels.size());
    // Moves the image from UNDEFINED to TRANSFER_DST before the copy; any earlier contents are
    // discarded.
    VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
    ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    ib.image = image;
    ib.subresourceRange = vci.subresourceRange;
    g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                              nullptr, 1, &ib);
    // Row length and image height are 0, so the buffer is read tightly packed: t.texels must hold
    // every layer's rows of mip 0, one after another.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {aspect, 0, 0, t.layers};
    copy.imageExtent = {t.width, t.height, 1};
    g_vk.vkCmdCopyBufferToImage(cb, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    // Reuses the same barrier to move the image to SHADER_READ_ONLY, making the copy visible to
    // fragment shader reads, the layout that make_layouts writes into the descriptor.
    ib.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    ib.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    ib.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    ib.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr,
                              0, nullptr, 1, &ib);
    // Texture slots start at binding 32: slot 2 becomes binding 34. The buffer stays null, so
    // make_layouts writes this as an image descriptor.
    return {32 + t.slot, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE, view, sampler};
}
}  // namespace

// Builds set 0 from the constant banks, gmem at binding 17, gmap at 20 and gfast at 21, then
// creates a compute pipeline whose three specialisation constants come from d->local_size. It
// dispatches d->groups and, after the fence, copies gmem and gfast back into d.
bool gpu_dispatch(GpuDispatch* d, std::string* err) {
    if (!vk_ready(err)) return false;
    // The lock is taken before the inner block, so Run's destructor, including its queue wait,
    // finishes while the lock is still held.
    std::lock_guard<std::mutex> hold(g_vk.lock);
    bool ok;
    {
        Run run;
        std::vector<Binding> set0 = bank_bindings(&run, d->banks);
        void* gmem_map = nullptr;
        size_t gmem_bytes = d->gmem.size() * 4;
        // An empty gmem still gets a 4-byte buffer, since a buffer cannot have size zero; the
        // copy-back below is skipped when gmem_bytes is 0.
        VkBuffer gmem = run.buffer(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gmem_bytes ? gmem_bytes : 4, d->gmem.data(),
                                   gmem_bytes, &gmem_map);
        set0.push_back({17, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gmem});
        // The range table (binding 20, 17 uvec4) and its fast buffer (21).
        std::vector<uint32_t> gmap = d->gmap;
        // Shorter tables are padded with zero words and longer ones are cut, so binding 20 always
        // holds 68 words.
        gmap.resize(68);
        set0.push_back({20, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                        run.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, gmap.size() * 4, gmap.data(), gmap.size() * 4)});
        void* gfast_map = nullptr;
        size_t gfast_bytes = d->gfast.size() * 4;
        VkBuffer gfast = run.buffer(VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, gfast_bytes ? gfast_bytes : 4, d->gfast.data(),
                                    gfast_bytes, &gfast_map);
        set0.push_back({21, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, gfast});
        std::vector<VkDescriptorSet> sets;
        make_layouts(&run, {set0}, VK_SHADER_STAGE_COMPUTE_BIT, &sets);
        // Constant ids 0, 1 and 2 read 4 bytes each at offsets 0, 4 and 8 of the 12 bytes at
        // d->local_size.
        VkSpecializationMapEntry entries[3] = {{0, 0, 4}, {1, 4, 4}, {2, 8, 4}};
        VkSpecializationInfo spec{3, entries, 12, d->local_size};
        VkComputePipelineCreateInfo ci{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
        ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_COMPUTE_BIT,
                    run.module(*d->spirv), "main", &spec};
        ci.layout = run.layout;
        // The pipeline is built only if nothing has failed so far; otherwise control goes straight
        // to finish, which reports the first failure.
        if (run.error.empty() &&
            run.check(g_vk.vkCreateComputePipelines(g_vk.device, VK_NULL_HANDLE, 1, &ci, nullptr, &run.pipeline),
                      "vkCreateComputePipelines")) {
            VkCommandBuffer cb = begin(&run);
            g_vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.pipeline);
            g_vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, run.layout, 0, 1, sets.data(), 0, nullptr);
            g_vk.vkCmdDispatch(cb, d->groups[0], d->groups[1], d->groups[2]);
            // Makes the compute shader's writes visible to host reads, so the memcpy calls below
            // see the results.
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
            g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0,
                                      nullptr, 0, nullptr);
            // Copies back only after a successful wait; otherwise d->gmem and d->gfast keep their
            // input values.
            if (submit(&run, cb)) {
                if (gmem_bytes) memcpy(d->gmem.data(), gmem_map, gmem_bytes);
                if (gfast_bytes) memcpy(d->gfast.data(), gfast_map, gfast_bytes);
            }
        }
        ok = finish(&run, err);
    }
    return ok;
}

// Renders d->vertices as a triangle list into a width × height target cleared to d->clear, using
// set 0 for vertex banks and set 1 for fragment banks, textures and the optional scale table. It
// then copies the target into d->pixels.
bool gpu_draw(GpuDraw* d, std::string* err) {
    if (!vk_ready(err)) return false;
    std::lock_guard<std::mutex> hold(g_vk.lock);
    bool ok;
    {
        Run run;
        // Four 32-bit channels, 16 bytes per pixel, which pixel_bytes and the readback size rely
        // on.
        const VkFormat format = VK_FORMAT_R32G32B32A32_UINT;
        VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        ici.imageType = VK_IMAGE_TYPE_2D;
        ici.format = format;
        ici.extent = {d->width, d->height, 1};
        ici.mipLevels = 1;
        ici.arrayLayers = 1;
        ici.samples = VK_SAMPLE_COUNT_1_BIT;
        ici.tiling = VK_IMAGE_TILING_OPTIMAL;
        ici.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        run.check(g_vk.vkCreateImage(g_vk.device, &ici, nullptr, &run.image), "vkCreateImage");
        VkMemoryRequirements req;
        g_vk.vkGetImageMemoryRequirements(g_vk.device, run.image, &req);
        g_vk.vkBindImageMemory(g_vk.device, run.image, run.allocate(req), 0);
        VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vci.image = run.image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = format;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        run.check(g_vk.vkCreateImageView(g_vk.device, &vci, nullptr, &run.view), "vkCreateImageView");

        // For example, 4 × 2 pixels give 128 bytes, which become 32 words in d->pixels.
        size_t pixel_bytes = (size_t)d->width * d->height * 16;
        void* readback_map = nullptr;
        VkBuffer readback = run.buffer(VK_BUFFER_USAGE_TRANSFER_DST_BIT, pixel_bytes, nullptr, 0, &readback_map);
        // The extra 16 bytes keep the vertex buffer size above zero when there are no vertices.
        VkBuffer vbuf = run.buffer(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, d->vertices.size() * 4 + 16, d->vertices.data(),
                                   d->vertices.size() * 4);
        // Recording starts before the textures are made, because make_texture records its uploads
        // into cb; they run before the draw in the same submit.
        VkCommandBuffer cb = begin(&run);
        std::vector<Binding> set1 = bank_bindings(&run, d->fragment_banks);
        for (const GpuTexture& t : d->fragment_textures) set1.push_back(make_texture(&run, cb, t));
        // 66 entries of 4 floats, 1056 bytes, bound at binding 18 of set 1.
        if (d->fragment_render_scale) {
            // Every entry: scale 1, offset 0 (x, y, then offsets in z, w).
            float table[66 * 4] = {};
            for (int i = 0; i < 66; i++) table[4 * i] = table[4 * i + 1] = 1.0f;
            set1.push_back({18, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER,
                            run.buffer(VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, sizeof table, table, sizeof table)});
        }
        std::vector<VkDescriptorSet> sets;
        // Set 0 holds the vertex banks and set 1 the fragment bindings; both are visible to the
        // vertex and fragment stages.
        make_layouts(&run, {bank_bindings(&run, d->vertex_banks), set1},
                     VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, &sets);

        VkPipelineShaderStageCreateInfo stages[2] = {
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT,
             run.module(*d->vertex), "main", nullptr},
            {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT,
             run.module(*d->fragment), "main", nullptr}};
        // Stride is attributes_per_vertex × 16 bytes, each attribute being four floats.
        VkVertexInputBindingDescription vb{0, d->attributes_per_vertex * 16, VK_VERTEX_INPUT_RATE_VERTEX};
        std::vector<VkVertexInputAttributeDescription> attrs;
        // Bit i of vertex_inputs enables location i at offset 16 × i: 0b101 gives locations 0 and
        // 2 at offsets 0 and 32, which fits only if attributes_per_vertex is above the highest set
        // bit.
        for (uint32_t i = 0; i < 32; i++)
            if ((d->vertex_inputs >> i) & 1) attrs.push_back({i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i});
        VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &vb;
        vi.vertexAttributeDescriptionCount = (uint32_t)attrs.size();
        vi.pVertexAttributeDescriptions = attrs.data();
        VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
        ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkViewport viewport{0, 0, (float)d->width, (float)d->height, 0, 1};
        VkRect2D scissor{{0, 0}, {d->width, d->height}};
        VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
        vp.viewportCount = 1;
        vp.pViewports = &viewport;
        vp.scissorCount = 1;
        vp.pScissors = &scissor;
        VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
        rs.polygonMode = VK_POLYGON_MODE_FILL;
        rs.cullMode = VK_CULL_MODE_NONE;
        rs.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
        ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        // Blending stays off, and mask 0xf writes all four channels.
        VkPipelineColorBlendAttachmentState att{};
        att.colorWriteMask = 0xf;
        VkPipelineColorBlendStateCreateInfo cbs{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
        cbs.attachmentCount = 1;
        cbs.pAttachments = &att;
        // With dynamic rendering, the attachment format is declared here instead of in a render
        // pass.
        VkPipelineRenderingCreateInfo rci{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
        rci.colorAttachmentCount = 1;
        rci.pColorAttachmentFormats = &format;
        VkGraphicsPipelineCreateInfo gci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
        gci.pNext = &rci;
        gci.stageCount = 2;
        gci.pStages = stages;
        gci.pVertexInputState = &vi;
        gci.pInputAssemblyState = &ia;
        gci.pViewportState = &vp;
        gci.pRasterizationState = &rs;
        gci.pMultisampleState = &ms;
        gci.pColorBlendState = &cbs;
        gci.layout = run.layout;
        if (run.error.empty() &&
            run.check(g_vk.vkCreateGraphicsPipelines(g_vk.device, VK_NULL_HANDLE, 1, &gci, nullptr, &run.pipeline),
                      "vkCreateGraphicsPipelines")) {
            // Moves the target from UNDEFINED to TRANSFER_DST for the clear; any earlier contents
            // are discarded.
            VkImageMemoryBarrier ib{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
            ib.srcAccessMask = 0;
            ib.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            ib.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
            ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            ib.srcQueueFamilyIndex = ib.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
            ib.image = run.image;
            ib.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
            g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                                      0, nullptr, 1, &ib);
            VkClearColorValue clear;
            // The same value goes into all four channels.
            for (int i = 0; i < 4; i++) clear.uint32[i] = d->clear;
            g_vk.vkCmdClearColorImage(cb, run.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &ib.subresourceRange);
            ib.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
            // Second transition: from the clear into the attachment layout, so the draw sees the
            // cleared values.
            ib.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            ib.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
            ib.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                                      0, nullptr, 0, nullptr, 1, &ib);
            VkRenderingAttachmentInfo ca{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
            ca.imageView = run.view;
            ca.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            // LOAD keeps the cleared values underneath the draw.
            ca.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
            ca.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
            VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
            ri.renderArea = scissor;
            ri.layerCount = 1;
            ri.colorAttachmentCount = 1;
            ri.pColorAttachments = &ca;
            g_vk.vkCmdBeginRendering(cb, &ri);
            g_vk.vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, run.pipeline);
            g_vk.vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, run.layout, 0, 2, sets.data(), 0, nullptr);
            VkDeviceSize zero = 0;
            g_vk.vkCmdBindVertexBuffers(cb, 0, 1, &vbuf, &zero);
            // Vertex count is the float count / (4 × attributes_per_vertex): 24 floats with 2
            // attributes per vertex give 3 vertices; leftover floats are ignored.
            g_vk.vkCmdDraw(cb, (uint32_t)(d->vertices.size() / (4 * d->attributes_per_vertex)), 1, 0, 0);
            g_vk.vkCmdEndRendering(cb);
            // Moves the target to TRANSFER_SRC for the copy into the readback buffer.
            ib.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
            ib.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
            ib.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
            ib.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
            g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0,
                                      0, nullptr, 0, nullptr, 1, &ib);
            VkBufferImageCopy copy{};
            // Row length 0 packs the rows tightly, so the readback holds width × height × 16
            // bytes, row after row.
            copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            copy.imageExtent = {d->width, d->height, 1};
            g_vk.vkCmdCopyImageToBuffer(cb, run.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
            // Makes the copy visible to host reads before the memcpy below.
            VkMemoryBarrier mb{VK_STRUCTURE_TYPE_MEMORY_BARRIER, nullptr, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT};
            g_vk.vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &mb, 0, nullptr,
                                      0, nullptr);
            // Fills d->pixels only after a successful wait, with four 32-bit words per pixel.
            if (submit(&run, cb)) {
                d->pixels.resize(pixel_bytes / 4);
                memcpy(d->pixels.data(), readback_map, pixel_bytes);
            }
        }
        ok = finish(&run, err);
    }
    return ok;
}
