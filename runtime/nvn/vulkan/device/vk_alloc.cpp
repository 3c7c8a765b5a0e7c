/*
 * Gives each buffer and image its own VkDeviceMemory block, so every allocation starts at offset 0
 * and backs exactly one resource. vk_alloc_memory_type picks the memory type by scoring the
 * allowed types against required, preferred and avoided property flags. allocate then allocates
 * the memory, maps it when asked, and records it in a heap-allocated VmaAllocation_T. The create
 * functions create the resource, query its requirements, allocate and bind, and on any failure
 * tear everything down through the matching destroy function. Mapping is counted by map_count,
 * while allocations mapped at creation stay mapped until release.
 */
#include "nvn/vulkan/device/vk_alloc.h"

#include <cstdlib>

// Per-device state: the device handle, the memory types read once at creation, and the flush
// granularity.
struct VmaAllocator_T {
    VkDevice dev;
    VkPhysicalDeviceMemoryProperties mem;
    // Never 0, because vmaCreateAllocator stores 1 when the device reports 0; the rounding in
    // vmaFlushAllocation divides by it.
    VkDeviceSize atom;  // nonCoherentAtomSize
};

struct VmaAllocation_T {
    VkDeviceMemory memory;
    uint32_t type;
    VkDeviceSize size;
    // Host address while mapped, else null; release unmaps whenever it is set.
    void* mapped;
    // Outstanding vmaMapMemory calls; vmaUnmapMemory unmaps only when this drops to 0 on a
    // non-persistent allocation.
    uint32_t map_count;
    // Set when mapped at creation; info_of reports the address only then, and such memory stays
    // mapped until release.
    uint8_t persistent;
};

namespace {

constexpr VkMemoryPropertyFlags kHostVisible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
// Either host-access flag makes HOST_VISIBLE mandatory in vk_alloc_memory_type.
constexpr VmaAllocationCreateFlags kHostAccess =
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;

// Counts the set property flags, used to score memory types.
int bits(uint32_t v) { return __builtin_popcount(v); }

// Allocates memory for the requirements and maps it when asked; on failure
// nothing stays allocated.
VkResult allocate(VmaAllocator a, const VkMemoryRequirements& req, const VmaAllocationCreateInfo& want,
                  bool device_address, VmaAllocation* out) {
    *out = nullptr;
    // UINT32_MAX means no allowed type has all required flags, which is reported as
    // FEATURE_NOT_PRESENT.
    uint32_t type = vk_alloc_memory_type(a->mem, req.memoryTypeBits, want);
    if (type == UINT32_MAX) return VK_ERROR_FEATURE_NOT_PRESENT;
    VkMemoryAllocateFlagsInfo flags = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
    VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    // The device-address flag is chained only for buffers that asked for it; the stack record
    // outlives the vkAllocateMemory call.
    ai.pNext = device_address ? &flags : nullptr;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    // calloc leaves mapped null, map_count 0 and persistent 0, which is the state of an unmapped
    // allocation.
    VmaAllocation al = (VmaAllocation)calloc(1, sizeof *al);
    if (!al) return VK_ERROR_OUT_OF_HOST_MEMORY;
    VkResult r = vkAllocateMemory(a->dev, &ai, nullptr, &al->memory);
    if (r != VK_SUCCESS) {
        free(al);
        return r;
    }
    al->type = type;
    al->size = req.size;
    if (want.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) {
        // A failed map frees the memory and the record, so the caller gets nullptr and nothing to
        // release.
        r = vkMapMemory(a->dev, al->memory, 0, VK_WHOLE_SIZE, 0, &al->mapped);
        if (r != VK_SUCCESS) {
            vkFreeMemory(a->dev, al->memory, nullptr);
            free(al);
            return r;
        }
        al->persistent = 1;
    }
    *out = al;
    return VK_SUCCESS;
}

// A null allocation is ignored, so destroy paths can pass nullptr after allocate failed.
void release(VmaAllocator a, VmaAllocation al) {
    if (!al) return;
    if (al->mapped) vkUnmapMemory(a->dev, al->memory);
    vkFreeMemory(a->dev, al->memory, nullptr);
    free(al);
}

// Offset is always 0 because each allocation backs one resource from its start; pMappedData stays
// null for memory mapped only through vmaMapMemory.
void info_of(VmaAllocation al, VmaAllocationInfo* out) {
    if (!out) return;
    *out = {al->type, al->memory, 0, al->size, al->persistent ? al->mapped : nullptr};
}

}  // namespace

// Example: PREFER_DEVICE with no host flags, type 0 DEVICE_LOCAL and type 1
// DEVICE_LOCAL|HOST_VISIBLE: type 0 scores 4*1-0 = 4, type 1 scores 4*1-1 = 3, so type 0 is
// returned.
uint32_t vk_alloc_memory_type(const VkPhysicalDeviceMemoryProperties& mem, uint32_t type_bits,
                              const VmaAllocationCreateInfo& want) {
    VkMemoryPropertyFlags required = want.requiredFlags;
    VkMemoryPropertyFlags preferred = want.preferredFlags;
    VkMemoryPropertyFlags avoided = 0;
    // Any host-access or mapped request requires HOST_VISIBLE, so such allocations can be mapped.
    if (want.flags & (kHostAccess | VMA_ALLOCATION_CREATE_MAPPED_BIT)) required |= kHostVisible;
    if (want.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    if (want.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE) preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    if (want.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST) avoided |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    // Memory the host never touches need not be visible to it.
    if (!(required & kHostVisible) && want.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE) avoided |= kHostVisible;
    uint32_t best = UINT32_MAX;
    // Far below any reachable score, so the first type that passes the filters is always taken.
    int best_score = -1000;
    for (uint32_t i = 0; i < mem.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; i++) {
        VkMemoryPropertyFlags f = mem.memoryTypes[i].propertyFlags;
        if (!(type_bits & (1u << i)) || (f & required) != required) continue;
        // Preferred properties count most, avoided ones count against; the
        // lower index wins a tie.
        int score = 4 * bits(f & preferred) - bits(f & avoided);
        if (score > best_score) {
            best = i;
            best_score = score;
        }
    }
    return best;
}

// Reads the memory types and nonCoherentAtomSize once; the flags, instance and API version in info
// are not read.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* out) {
    VmaAllocator a = (VmaAllocator)calloc(1, sizeof *a);
    if (!a) return VK_ERROR_OUT_OF_HOST_MEMORY;
    a->dev = info->device;
    vkGetPhysicalDeviceMemoryProperties(info->physicalDevice, &a->mem);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(info->physicalDevice, &props);
    a->atom = props.limits.nonCoherentAtomSize ? props.limits.nonCoherentAtomSize : 1;
    *out = a;
    return VK_SUCCESS;
}

// Only frees the record; allocations need the allocator to be released, so it must be destroyed
// after them.
void vmaDestroyAllocator(VmaAllocator allocator) { free(allocator); }

VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* buffer_info, const VmaAllocationCreateInfo* want,
                         VkBuffer* buffer, VmaAllocation* allocation, VmaAllocationInfo* out_info) {
    *buffer = VK_NULL_HANDLE;
    *allocation = nullptr;
    // On failure here nothing exists yet and both outputs are already null.
    VkResult r = vkCreateBuffer(a->dev, buffer_info, nullptr, buffer);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetBufferMemoryRequirements(a->dev, *buffer, &req);
    bool device_address = buffer_info->usage & VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
    r = allocate(a, req, *want, device_address, allocation);
    // Bound at offset 0, since the memory was allocated at exactly the buffer's required size.
    if (r == VK_SUCCESS) r = vkBindBufferMemory(a->dev, *buffer, (*allocation)->memory, 0);
    if (r != VK_SUCCESS) {
        // Destroys the buffer and releases the allocation, which is null when allocate failed.
        vmaDestroyBuffer(a, *buffer, *allocation);
        *buffer = VK_NULL_HANDLE;
        *allocation = nullptr;
        return r;
    }
    info_of(*allocation, out_info);
    return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation allocation) {
    if (buffer) vkDestroyBuffer(a->dev, buffer, nullptr);
    release(a, allocation);
}

VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* image_info, const VmaAllocationCreateInfo* want,
                        VkImage* image, VmaAllocation* allocation, VmaAllocationInfo* out_info) {
    *image = VK_NULL_HANDLE;
    *allocation = nullptr;
    VkResult r = vkCreateImage(a->dev, image_info, nullptr, image);
    if (r != VK_SUCCESS) return r;
    VkMemoryRequirements req;
    vkGetImageMemoryRequirements(a->dev, *image, &req);
    // Images never ask for device-address memory.
    r = allocate(a, req, *want, false, allocation);
    if (r == VK_SUCCESS) r = vkBindImageMemory(a->dev, *image, (*allocation)->memory, 0);
    if (r != VK_SUCCESS) {
        vmaDestroyImage(a, *image, *allocation);
        *image = VK_NULL_HANDLE;
        *allocation = nullptr;
        return r;
    }
    info_of(*allocation, out_info);
    return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation allocation) {
    if (image) vkDestroyImage(a->dev, image, nullptr);
    release(a, allocation);
}

void vmaGetAllocationInfo(VmaAllocator, VmaAllocation allocation, VmaAllocationInfo* out_info) {
    info_of(allocation, out_info);
}

// Maps the whole allocation only when it is not mapped yet; later calls and persistent allocations
// reuse the address. Each success must be paired with vmaUnmapMemory.
VkResult vmaMapMemory(VmaAllocator a, VmaAllocation al, void** data) {
    if (!al->mapped) {
        VkResult r = vkMapMemory(a->dev, al->memory, 0, VK_WHOLE_SIZE, 0, &al->mapped);
        if (r != VK_SUCCESS) return r;
    }
    al->map_count++;
    *data = al->mapped;
    return VK_SUCCESS;
}

void vmaUnmapMemory(VmaAllocator a, VmaAllocation al) {
    // Unbalanced calls (count already 0) are ignored; persistent memory stays mapped even when its
    // count reaches 0.
    if (al->map_count == 0 || --al->map_count != 0 || al->persistent) return;
    vkUnmapMemory(a->dev, al->memory);
    al->mapped = nullptr;
}

// Example with atom 64 and size 1000: offset 100, size 50 gives begin 64 and end 150 rounded to
// 192, a 128-byte range; offset 900 with VK_WHOLE_SIZE gives end 1000 rounded to 1024, so
// VK_WHOLE_SIZE is sent.
VkResult vmaFlushAllocation(VmaAllocator a, VmaAllocation al, VkDeviceSize offset, VkDeviceSize size) {
    // Coherent memory needs no flush.
    if (a->mem.memoryTypes[al->type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) return VK_SUCCESS;
    // An offset at or past the end flushes nothing.
    if (offset >= al->size) return VK_SUCCESS;
    // The range grows out to whole atoms, and never past the allocation.
    VkDeviceSize begin = offset / a->atom * a->atom;
    VkDeviceSize end = size == VK_WHOLE_SIZE || size > al->size - offset ? al->size : offset + size;
    end = (end + a->atom - 1) / a->atom * a->atom;
    VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
    range.memory = al->memory;
    range.offset = begin;
    // An end rounded up to or past the allocation size is sent as VK_WHOLE_SIZE, keeping the range
    // inside the memory.
    range.size = end >= al->size ? VK_WHOLE_SIZE : end - begin;
    return vkFlushMappedMemoryRanges(a->dev, 1, &range);
}
