// The renderer's memory allocator: every buffer and image gets one device
// memory allocation of its own, of the memory type its use asks for, with the
// call shapes of the usual Vulkan allocator (vmaCreateBuffer, vmaCreateImage,
// AUTO_PREFER_DEVICE / AUTO_PREFER_HOST, persistent mapping).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>

typedef struct VmaAllocator_T* VmaAllocator;
typedef struct VmaAllocation_T* VmaAllocation;

enum VmaMemoryUsage : uint32_t {
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,  // device-local first
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,    // not device-local first
};

enum VmaAllocationCreateFlagBits : uint32_t {
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x4,                      // mapped for the allocation's life
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x400,  // the host writes it: host-visible
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x800,            // the host reads it: host-visible, cached first
};
typedef uint32_t VmaAllocationCreateFlags;

struct VmaAllocatorCreateInfo {
    uint32_t flags;  // none are known
    VkPhysicalDevice physicalDevice;
    VkDevice device;
    VkInstance instance;
    uint32_t vulkanApiVersion;
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags = 0;
    VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
    VkMemoryPropertyFlags requiredFlags = 0;   // the type must have all of these
    VkMemoryPropertyFlags preferredFlags = 0;  // a type with more of these wins
};

struct VmaAllocationInfo {
    uint32_t memoryType;
    VkDeviceMemory deviceMemory;
    VkDeviceSize offset;  // always 0: one allocation per resource
    VkDeviceSize size;
    void* pMappedData;    // with the mapped flag, else null
};

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* info, VmaAllocator* out);
void vmaDestroyAllocator(VmaAllocator allocator);
// Creates the buffer, allocates and binds its memory; buffers used by device
// address get memory allocated for it. Errors leave nothing behind.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* buffer_info,
                         const VmaAllocationCreateInfo* alloc_info, VkBuffer* buffer, VmaAllocation* allocation,
                         VmaAllocationInfo* out_info);
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);
VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* image_info,
                        const VmaAllocationCreateInfo* alloc_info, VkImage* image, VmaAllocation* allocation,
                        VmaAllocationInfo* out_info);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);
void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* out_info);
// Maps (counted; a persistently mapped allocation keeps its address).
VkResult vmaMapMemory(VmaAllocator allocator, VmaAllocation allocation, void** data);
void vmaUnmapMemory(VmaAllocator allocator, VmaAllocation allocation);
// Makes host writes visible on memory that is not host-coherent.
VkResult vmaFlushAllocation(VmaAllocator allocator, VmaAllocation allocation, VkDeviceSize offset,
                            VkDeviceSize size);

// The memory type for the requirement's type bits and the wanted use, or
// UINT32_MAX when none fits.
uint32_t vk_alloc_memory_type(const VkPhysicalDeviceMemoryProperties& mem, uint32_t type_bits,
                              const VmaAllocationCreateInfo& want);
