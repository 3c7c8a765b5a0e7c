// The Vulkan entry points the program calls by name. Each has the API's own
// name and signature, resolves the loader's export on its first call (one slot
// per entry point) and forwards every call to it. They are hidden, so that
// neither the loader nor a driver ever binds to them in place of its own.
// Device-level functions of Vulkan 1.3 and of extensions are not here: the
// device start-up fetches those through vkGetDeviceProcAddr.
#pragma GCC visibility push(hidden)
#include <vulkan/vulkan.h>
#pragma GCC visibility pop

#include "nvn/vulkan/vk_loader.h"

// The statement expression gives each expansion its own function-local static slot, so every
// wrapper keeps a separate slot. The slot has static storage and starts null. #name passes the
// exact export name to vk_loader_slot, and the returned pointer is cast to the PFN type of the
// same name, so the name and the signature cannot drift apart.
#define VK_FORWARD(name)                                         \
    ({                                                           \
        static std::atomic<void*> slot_;                         \
        reinterpret_cast<PFN_##name>(vk_loader_slot(&slot_, #name)); \
    })

#pragma GCC visibility push(hidden)
extern "C" {

// The result comes back unchanged, so the caller must handle VK_SUBOPTIMAL_KHR, VK_NOT_READY,
// VK_TIMEOUT and VK_ERROR_OUT_OF_DATE_KHR itself. The timeout is in nanoseconds: UINT64_MAX waits
// without limit and 0 only polls.
VkResult VKAPI_CALL vkAcquireNextImageKHR(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout, VkSemaphore semaphore, VkFence fence, uint32_t* pImageIndex) {
    return VK_FORWARD(vkAcquireNextImageKHR)(device, swapchain, timeout, semaphore, fence, pImageIndex);
}

// pAllocateInfo->commandBufferCount decides how many handles are written, so pCommandBuffers must
// have room for that many. The level (primary or secondary) also comes from the info.
VkResult VKAPI_CALL vkAllocateCommandBuffers(VkDevice device, const VkCommandBufferAllocateInfo* pAllocateInfo, VkCommandBuffer* pCommandBuffers) {
    return VK_FORWARD(vkAllocateCommandBuffers)(device, pAllocateInfo, pCommandBuffers);
}

// Pool exhaustion comes back as is, as VK_ERROR_OUT_OF_POOL_MEMORY or VK_ERROR_FRAGMENTED_POOL, so
// choosing another pool or resetting one is left to the caller. One set is written per layout in
// the info.
VkResult VKAPI_CALL vkAllocateDescriptorSets(VkDevice device, const VkDescriptorSetAllocateInfo* pAllocateInfo, VkDescriptorSet* pDescriptorSets) {
    return VK_FORWARD(vkAllocateDescriptorSets)(device, pAllocateInfo, pDescriptorSets);
}

// pAllocator goes through as given, so null selects the implementation's own host allocation. Any
// pNext chain on the allocate info, such as dedicated allocation, also reaches the driver
// untouched.
VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* pAllocateInfo, const VkAllocationCallbacks* pAllocator, VkDeviceMemory* pMemory) {
    return VK_FORWARD(vkAllocateMemory)(device, pAllocateInfo, pAllocator, pMemory);
}

// The begin flags, for example one-time-submit, reach the driver untouched. Beginning a buffer
// that was already recorded resets it implicitly only if its pool was made with the
// reset-command-buffer flag.
VkResult VKAPI_CALL vkBeginCommandBuffer(VkCommandBuffer commandBuffer, const VkCommandBufferBeginInfo* pBeginInfo) {
    return VK_FORWARD(vkBeginCommandBuffer)(commandBuffer, pBeginInfo);
}

// memoryOffset must meet the alignment reported by vkGetBufferMemoryRequirements for this buffer,
// and a buffer can be bound only once in its lifetime.
VkResult VKAPI_CALL vkBindBufferMemory(VkDevice device, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize memoryOffset) {
    return VK_FORWARD(vkBindBufferMemory)(device, buffer, memory, memoryOffset);
}

// The same alignment and bind-once rules apply as for buffers, with the alignment taken from
// vkGetImageMemoryRequirements for this image.
VkResult VKAPI_CALL vkBindImageMemory(VkDevice device, VkImage image, VkDeviceMemory memory, VkDeviceSize memoryOffset) {
    return VK_FORWARD(vkBindImageMemory)(device, image, memory, memoryOffset);
}

// dynamicOffsetCount must equal the number of dynamic buffer descriptors in the sets bound.
// pDynamicOffsets is read only when that count is above 0. Sets bind starting at firstSet of the
// given layout.
void VKAPI_CALL vkCmdBindDescriptorSets(VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint, VkPipelineLayout layout, uint32_t firstSet, uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets, uint32_t dynamicOffsetCount, const uint32_t* pDynamicOffsets) {
    VK_FORWARD(vkCmdBindDescriptorSets)(commandBuffer, pipelineBindPoint, layout, firstSet, descriptorSetCount, pDescriptorSets, dynamicOffsetCount, pDynamicOffsets);
}

// offset is in bytes and must be a multiple of the index size: 2 for VK_INDEX_TYPE_UINT16, 4 for
// UINT32.
void VKAPI_CALL vkCmdBindIndexBuffer(VkCommandBuffer commandBuffer, VkBuffer buffer, VkDeviceSize offset, VkIndexType indexType) {
    VK_FORWARD(vkCmdBindIndexBuffer)(commandBuffer, buffer, offset, indexType);
}

// The bind point picks either the graphics slot or the compute slot, and binding to one leaves the
// pipeline in the other unchanged.
void VKAPI_CALL vkCmdBindPipeline(VkCommandBuffer commandBuffer, VkPipelineBindPoint pipelineBindPoint, VkPipeline pipeline) {
    VK_FORWARD(vkCmdBindPipeline)(commandBuffer, pipelineBindPoint, pipeline);
}

// pBuffers and pOffsets are both read for bindingCount entries, so binding n replaces slots
// firstBinding through firstBinding + n - 1.
void VKAPI_CALL vkCmdBindVertexBuffers(VkCommandBuffer commandBuffer, uint32_t firstBinding, uint32_t bindingCount, const VkBuffer* pBuffers, const VkDeviceSize* pOffsets) {
    VK_FORWARD(vkCmdBindVertexBuffers)(commandBuffer, firstBinding, bindingCount, pBuffers, pOffsets);
}

// Unlike vkCmdCopyImage, a blit may scale and convert formats. The filter applies when the source
// and destination regions differ in size, and the formats must support blitting.
void VKAPI_CALL vkCmdBlitImage(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount, const VkImageBlit* pRegions, VkFilter filter) {
    VK_FORWARD(vkCmdBlitImage)(commandBuffer, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions, filter);
}

// This is valid only inside a render pass. It clears rectangles of the current attachments, not
// whole images.
void VKAPI_CALL vkCmdClearAttachments(VkCommandBuffer commandBuffer, uint32_t attachmentCount, const VkClearAttachment* pAttachments, uint32_t rectCount, const VkClearRect* pRects) {
    VK_FORWARD(vkCmdClearAttachments)(commandBuffer, attachmentCount, pAttachments, rectCount, pRects);
}

// This is valid only outside a render pass. The image must be in VK_IMAGE_LAYOUT_GENERAL or
// TRANSFER_DST_OPTIMAL, and each range selects the levels and layers that are cleared.
void VKAPI_CALL vkCmdClearColorImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout imageLayout, const VkClearColorValue* pColor, uint32_t rangeCount, const VkImageSubresourceRange* pRanges) {
    VK_FORWARD(vkCmdClearColorImage)(commandBuffer, image, imageLayout, pColor, rangeCount, pRanges);
}

// The same rules apply as for colour clears, and each range's aspect mask selects depth, stencil
// or both.
void VKAPI_CALL vkCmdClearDepthStencilImage(VkCommandBuffer commandBuffer, VkImage image, VkImageLayout imageLayout, const VkClearDepthStencilValue* pDepthStencil, uint32_t rangeCount, const VkImageSubresourceRange* pRanges) {
    VK_FORWARD(vkCmdClearDepthStencilImage)(commandBuffer, image, imageLayout, pDepthStencil, rangeCount, pRanges);
}

// Regions are given in bytes. The source and destination regions may not overlap when both buffers
// are the same.
void VKAPI_CALL vkCmdCopyBuffer(VkCommandBuffer commandBuffer, VkBuffer srcBuffer, VkBuffer dstBuffer, uint32_t regionCount, const VkBufferCopy* pRegions) {
    VK_FORWARD(vkCmdCopyBuffer)(commandBuffer, srcBuffer, dstBuffer, regionCount, pRegions);
}

// In each region, bufferRowLength and bufferImageHeight of 0 mean the buffer is packed tightly to
// the image extent.
void VKAPI_CALL vkCmdCopyBufferToImage(VkCommandBuffer commandBuffer, VkBuffer srcBuffer, VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount, const VkBufferImageCopy* pRegions) {
    VK_FORWARD(vkCmdCopyBufferToImage)(commandBuffer, srcBuffer, dstImage, dstImageLayout, regionCount, pRegions);
}

// Copies texel blocks without scaling or conversion, so the two formats must be size-compatible.
void VKAPI_CALL vkCmdCopyImage(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount, const VkImageCopy* pRegions) {
    VK_FORWARD(vkCmdCopyImage)(commandBuffer, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions);
}

// This is the reverse of vkCmdCopyBufferToImage: 0 in the row length and image height again means
// tightly packed.
void VKAPI_CALL vkCmdCopyImageToBuffer(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout srcImageLayout, VkBuffer dstBuffer, uint32_t regionCount, const VkBufferImageCopy* pRegions) {
    VK_FORWARD(vkCmdCopyImageToBuffer)(commandBuffer, srcImage, srcImageLayout, dstBuffer, regionCount, pRegions);
}

// The three counts are workgroups, not invocations. If any count is 0, no workgroup runs.
void VKAPI_CALL vkCmdDispatch(VkCommandBuffer commandBuffer, uint32_t groupCountX, uint32_t groupCountY, uint32_t groupCountZ) {
    VK_FORWARD(vkCmdDispatch)(commandBuffer, groupCountX, groupCountY, groupCountZ);
}

// vertexCount or instanceCount of 0 draws nothing, and firstInstance offsets instance-rate
// attributes.
void VKAPI_CALL vkCmdDraw(VkCommandBuffer commandBuffer, uint32_t vertexCount, uint32_t instanceCount, uint32_t firstVertex, uint32_t firstInstance) {
    VK_FORWARD(vkCmdDraw)(commandBuffer, vertexCount, instanceCount, firstVertex, firstInstance);
}

// vertexOffset is signed and added to each index before vertices are fetched. For example, index 3
// with vertexOffset -2 reads vertex 1.
void VKAPI_CALL vkCmdDrawIndexed(VkCommandBuffer commandBuffer, uint32_t indexCount, uint32_t instanceCount, uint32_t firstIndex, int32_t vertexOffset, uint32_t firstInstance) {
    VK_FORWARD(vkCmdDrawIndexed)(commandBuffer, indexCount, instanceCount, firstIndex, vertexOffset, firstInstance);
}

// This is the original barrier entry point, not the synchronization2 one. Memory, buffer and image
// barriers are each read for their own count, and any count of 0 leaves its pointer unread.
void VKAPI_CALL vkCmdPipelineBarrier(VkCommandBuffer commandBuffer, VkPipelineStageFlags srcStageMask, VkPipelineStageFlags dstStageMask, VkDependencyFlags dependencyFlags, uint32_t memoryBarrierCount, const VkMemoryBarrier* pMemoryBarriers, uint32_t bufferMemoryBarrierCount, const VkBufferMemoryBarrier* pBufferMemoryBarriers, uint32_t imageMemoryBarrierCount, const VkImageMemoryBarrier* pImageMemoryBarriers) {
    VK_FORWARD(vkCmdPipelineBarrier)(commandBuffer, srcStageMask, dstStageMask, dependencyFlags, memoryBarrierCount, pMemoryBarriers, bufferMemoryBarrierCount, pBufferMemoryBarriers, imageMemoryBarrierCount, pImageMemoryBarriers);
}

// offset and size are in bytes and must be multiples of 4. They must also lie within a
// push-constant range of the layout for every stage in stageFlags.
void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer commandBuffer, VkPipelineLayout layout, VkShaderStageFlags stageFlags, uint32_t offset, uint32_t size, const void* pValues) {
    VK_FORWARD(vkCmdPushConstants)(commandBuffer, layout, stageFlags, offset, size, pValues);
}

// This must be recorded outside a render pass, before queries in the range are begun again.
void VKAPI_CALL vkCmdResetQueryPool(VkCommandBuffer commandBuffer, VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount) {
    VK_FORWARD(vkCmdResetQueryPool)(commandBuffer, queryPool, firstQuery, queryCount);
}

// The source must be multi-sampled and the destination single-sampled.
void VKAPI_CALL vkCmdResolveImage(VkCommandBuffer commandBuffer, VkImage srcImage, VkImageLayout srcImageLayout, VkImage dstImage, VkImageLayout dstImageLayout, uint32_t regionCount, const VkImageResolve* pRegions) {
    VK_FORWARD(vkCmdResolveImage)(commandBuffer, srcImage, srcImageLayout, dstImage, dstImageLayout, regionCount, pRegions);
}

// The array parameter decays to a pointer, and four floats (R, G, B, A) are read from it.
void VKAPI_CALL vkCmdSetBlendConstants(VkCommandBuffer commandBuffer, const float blendConstants[4]) {
    VK_FORWARD(vkCmdSetBlendConstants)(commandBuffer, blendConstants);
}

// A depthBiasClamp of 0 means that no clamp is applied. The state takes effect only with pipelines
// that declare depth bias dynamic.
void VKAPI_CALL vkCmdSetDepthBias(VkCommandBuffer commandBuffer, float depthBiasConstantFactor, float depthBiasClamp, float depthBiasSlopeFactor) {
    VK_FORWARD(vkCmdSetDepthBias)(commandBuffer, depthBiasConstantFactor, depthBiasClamp, depthBiasSlopeFactor);
}

// Like the viewports, scissors are dynamic state. They take effect only with pipelines that
// declare them dynamic.
void VKAPI_CALL vkCmdSetScissor(VkCommandBuffer commandBuffer, uint32_t firstScissor, uint32_t scissorCount, const VkRect2D* pScissors) {
    VK_FORWARD(vkCmdSetScissor)(commandBuffer, firstScissor, scissorCount, pScissors);
}

// faceMask chooses front, back or both faces, and each face keeps its own compare mask.
void VKAPI_CALL vkCmdSetStencilCompareMask(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask, uint32_t compareMask) {
    VK_FORWARD(vkCmdSetStencilCompareMask)(commandBuffer, faceMask, compareMask);
}

// The reference is set for the faces selected in faceMask, and a face that is not selected keeps
// its value.
void VKAPI_CALL vkCmdSetStencilReference(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask, uint32_t reference) {
    VK_FORWARD(vkCmdSetStencilReference)(commandBuffer, faceMask, reference);
}

// The write mask is set per face in the same way as the compare mask and the reference.
void VKAPI_CALL vkCmdSetStencilWriteMask(VkCommandBuffer commandBuffer, VkStencilFaceFlags faceMask, uint32_t writeMask) {
    VK_FORWARD(vkCmdSetStencilWriteMask)(commandBuffer, faceMask, writeMask);
}

// Viewports firstViewport through firstViewport + viewportCount - 1 are replaced. A negative
// height flips Y where Vulkan 1.1 or the maintenance1 extension allows it.
void VKAPI_CALL vkCmdSetViewport(VkCommandBuffer commandBuffer, uint32_t firstViewport, uint32_t viewportCount, const VkViewport* pViewports) {
    VK_FORWARD(vkCmdSetViewport)(commandBuffer, firstViewport, viewportCount, pViewports);
}

// Usage flags in pCreateInfo bound what the buffer may be used for later. Memory is attached
// separately through vkBindBufferMemory.
VkResult VKAPI_CALL vkCreateBuffer(VkDevice device, const VkBufferCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkBuffer* pBuffer) {
    return VK_FORWARD(vkCreateBuffer)(device, pCreateInfo, pAllocator, pBuffer);
}

// Resetting single buffers later, including the implicit reset of vkBeginCommandBuffer, needs the
// reset-command-buffer flag here.
VkResult VKAPI_CALL vkCreateCommandPool(VkDevice device, const VkCommandPoolCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkCommandPool* pCommandPool) {
    return VK_FORWARD(vkCreateCommandPool)(device, pCreateInfo, pAllocator, pCommandPool);
}

// Each of createInfoCount infos yields one pipeline. On failure, elements that were not created
// hold VK_NULL_HANDLE.
VkResult VKAPI_CALL vkCreateComputePipelines(VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount, const VkComputePipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator, VkPipeline* pPipelines) {
    return VK_FORWARD(vkCreateComputePipelines)(device, pipelineCache, createInfoCount, pCreateInfos, pAllocator, pPipelines);
}

// Sets from this pool can be freed singly only if the pool is made with the free-descriptor-set
// flag.
VkResult VKAPI_CALL vkCreateDescriptorPool(VkDevice device, const VkDescriptorPoolCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkDescriptorPool* pDescriptorPool) {
    return VK_FORWARD(vkCreateDescriptorPool)(device, pCreateInfo, pAllocator, pDescriptorPool);
}

// The binding numbers declared here are the ones descriptor writes and shaders refer to.
VkResult VKAPI_CALL vkCreateDescriptorSetLayout(VkDevice device, const VkDescriptorSetLayoutCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkDescriptorSetLayout* pSetLayout) {
    return VK_FORWARD(vkCreateDescriptorSetLayout)(device, pCreateInfo, pAllocator, pSetLayout);
}

// The extensions and features to enable travel in pCreateInfo and its pNext chain. Device-level
// functions are then fetched against the returned VkDevice.
VkResult VKAPI_CALL vkCreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkDevice* pDevice) {
    return VK_FORWARD(vkCreateDevice)(physicalDevice, pCreateInfo, pAllocator, pDevice);
}

// A fence is created unsignalled unless the signalled flag is set, and a wait on an unsignalled
// fence that nothing submits never ends.
VkResult VKAPI_CALL vkCreateFence(VkDevice device, const VkFenceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkFence* pFence) {
    return VK_FORWARD(vkCreateFence)(device, pCreateInfo, pAllocator, pFence);
}

// The attachments must match the render pass in count and format, and the width, height and layer
// count must fit every attachment.
VkResult VKAPI_CALL vkCreateFramebuffer(VkDevice device, const VkFramebufferCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkFramebuffer* pFramebuffer) {
    return VK_FORWARD(vkCreateFramebuffer)(device, pCreateInfo, pAllocator, pFramebuffer);
}

// As with compute pipelines, one pipeline is created per info and failed ones are left
// VK_NULL_HANDLE. Passing a pipeline cache lets the driver reuse earlier compiles.
VkResult VKAPI_CALL vkCreateGraphicsPipelines(VkDevice device, VkPipelineCache pipelineCache, uint32_t createInfoCount, const VkGraphicsPipelineCreateInfo* pCreateInfos, const VkAllocationCallbacks* pAllocator, VkPipeline* pPipelines) {
    return VK_FORWARD(vkCreateGraphicsPipelines)(device, pipelineCache, createInfoCount, pCreateInfos, pAllocator, pPipelines);
}

// The image has no memory yet, and vkBindImageMemory must follow before use.
VkResult VKAPI_CALL vkCreateImage(VkDevice device, const VkImageCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkImage* pImage) {
    return VK_FORWARD(vkCreateImage)(device, pCreateInfo, pAllocator, pImage);
}

// The view's type, format, swizzle and subresource range all come from pCreateInfo.
VkResult VKAPI_CALL vkCreateImageView(VkDevice device, const VkImageViewCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkImageView* pView) {
    return VK_FORWARD(vkCreateImageView)(device, pCreateInfo, pAllocator, pView);
}

// Called before any instance exists, this goes straight to the loader, so the loader's layers and
// drivers take part.
VkResult VKAPI_CALL vkCreateInstance(const VkInstanceCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkInstance* pInstance) {
    return VK_FORWARD(vkCreateInstance)(pCreateInfo, pAllocator, pInstance);
}

// initialDataSize 0 starts an empty cache, and data from vkGetPipelineCacheData can be passed here
// to reuse it.
VkResult VKAPI_CALL vkCreatePipelineCache(VkDevice device, const VkPipelineCacheCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkPipelineCache* pPipelineCache) {
    return VK_FORWARD(vkCreatePipelineCache)(device, pCreateInfo, pAllocator, pPipelineCache);
}

// Set layouts and push-constant ranges fixed here must match every bind and push made with this
// layout.
VkResult VKAPI_CALL vkCreatePipelineLayout(VkDevice device, const VkPipelineLayoutCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkPipelineLayout* pPipelineLayout) {
    return VK_FORWARD(vkCreatePipelineLayout)(device, pCreateInfo, pAllocator, pPipelineLayout);
}

// Queries must be reset (vkCmdResetQueryPool) before their first use.
VkResult VKAPI_CALL vkCreateQueryPool(VkDevice device, const VkQueryPoolCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkQueryPool* pQueryPool) {
    return VK_FORWARD(vkCreateQueryPool)(device, pCreateInfo, pAllocator, pQueryPool);
}

// The attachment load and store operations and the layouts given here decide the transitions at
// the pass boundaries.
VkResult VKAPI_CALL vkCreateRenderPass(VkDevice device, const VkRenderPassCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkRenderPass* pRenderPass) {
    return VK_FORWARD(vkCreateRenderPass)(device, pCreateInfo, pAllocator, pRenderPass);
}

// Filtering, address modes and the LOD range are fixed at creation, and a sampler cannot be
// changed afterwards.
VkResult VKAPI_CALL vkCreateSampler(VkDevice device, const VkSamplerCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkSampler* pSampler) {
    return VK_FORWARD(vkCreateSampler)(device, pCreateInfo, pAllocator, pSampler);
}

// The semaphore is binary unless a timeline semaphore type is chained in pNext, and that chain is
// passed on unchanged.
VkResult VKAPI_CALL vkCreateSemaphore(VkDevice device, const VkSemaphoreCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkSemaphore* pSemaphore) {
    return VK_FORWARD(vkCreateSemaphore)(device, pCreateInfo, pAllocator, pSemaphore);
}

// codeSize is in bytes and must be a multiple of 4, since the code is read as 32-bit words.
VkResult VKAPI_CALL vkCreateShaderModule(VkDevice device, const VkShaderModuleCreateInfo* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkShaderModule* pShaderModule) {
    return VK_FORWARD(vkCreateShaderModule)(device, pCreateInfo, pAllocator, pShaderModule);
}

// A non-null oldSwapchain in the info hands its resources over. The old swapchain must still be
// destroyed after that.
VkResult VKAPI_CALL vkCreateSwapchainKHR(VkDevice device, const VkSwapchainCreateInfoKHR* pCreateInfo, const VkAllocationCallbacks* pAllocator, VkSwapchainKHR* pSwapchain) {
    return VK_FORWARD(vkCreateSwapchainKHR)(device, pCreateInfo, pAllocator, pSwapchain);
}

// Destroying VK_NULL_HANDLE does nothing, and the buffer must not be in use by pending work.
void VKAPI_CALL vkDestroyBuffer(VkDevice device, VkBuffer buffer, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyBuffer)(device, buffer, pAllocator);
}

// Destroying a pool frees every command buffer allocated from it.
void VKAPI_CALL vkDestroyCommandPool(VkDevice device, VkCommandPool commandPool, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyCommandPool)(device, commandPool, pAllocator);
}

// All sets allocated from the pool are freed with it.
void VKAPI_CALL vkDestroyDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyDescriptorPool)(device, descriptorPool, pAllocator);
}

// Sets already allocated with this layout stay usable after it is destroyed.
void VKAPI_CALL vkDestroyDescriptorSetLayout(VkDevice device, VkDescriptorSetLayout descriptorSetLayout, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyDescriptorSetLayout)(device, descriptorSetLayout, pAllocator);
}

// A fence still in use by a pending submission must not be destroyed.
void VKAPI_CALL vkDestroyFence(VkDevice device, VkFence fence, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyFence)(device, fence, pAllocator);
}

// The framebuffer must not be in use by pending work.
void VKAPI_CALL vkDestroyFramebuffer(VkDevice device, VkFramebuffer framebuffer, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyFramebuffer)(device, framebuffer, pAllocator);
}

// Memory bound to the image is not freed and still needs vkFreeMemory.
void VKAPI_CALL vkDestroyImage(VkDevice device, VkImage image, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyImage)(device, image, pAllocator);
}

// Any descriptor that still refers to the view must not be used afterwards.
void VKAPI_CALL vkDestroyImageView(VkDevice device, VkImageView imageView, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyImageView)(device, imageView, pAllocator);
}

// Work already submitted with the pipeline must have completed first.
void VKAPI_CALL vkDestroyPipeline(VkDevice device, VkPipeline pipeline, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyPipeline)(device, pipeline, pAllocator);
}

// Like set layouts, a pipeline layout may be destroyed while pipelines made from it stay valid.
void VKAPI_CALL vkDestroyPipelineLayout(VkDevice device, VkPipelineLayout pipelineLayout, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyPipelineLayout)(device, pipelineLayout, pAllocator);
}

// Pipelines and framebuffers made against the pass remain valid.
void VKAPI_CALL vkDestroyRenderPass(VkDevice device, VkRenderPass renderPass, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyRenderPass)(device, renderPass, pAllocator);
}

// Descriptors that refer to the sampler must not be used after this.
void VKAPI_CALL vkDestroySampler(VkDevice device, VkSampler sampler, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroySampler)(device, sampler, pAllocator);
}

// No pending work may still wait on or signal the semaphore.
void VKAPI_CALL vkDestroySemaphore(VkDevice device, VkSemaphore semaphore, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroySemaphore)(device, semaphore, pAllocator);
}

// Pipelines already created from the module stay valid.
void VKAPI_CALL vkDestroyShaderModule(VkDevice device, VkShaderModule shaderModule, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroyShaderModule)(device, shaderModule, pAllocator);
}

// Every swapchain on the surface must be destroyed before this call.
void VKAPI_CALL vkDestroySurfaceKHR(VkInstance instance, VkSurfaceKHR surface, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroySurfaceKHR)(instance, surface, pAllocator);
}

// The swapchain images go with it and must not be in use.
void VKAPI_CALL vkDestroySwapchainKHR(VkDevice device, VkSwapchainKHR swapchain, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkDestroySwapchainKHR)(device, swapchain, pAllocator);
}

// Blocks the calling thread until every queue of the device is idle. VK_ERROR_DEVICE_LOST comes
// back unchanged.
VkResult VKAPI_CALL vkDeviceWaitIdle(VkDevice device) {
    return VK_FORWARD(vkDeviceWaitIdle)(device);
}

// Errors that arise during recording are reported here, and the buffer cannot be submitted after a
// failure.
VkResult VKAPI_CALL vkEndCommandBuffer(VkCommandBuffer commandBuffer) {
    return VK_FORWARD(vkEndCommandBuffer)(commandBuffer);
}

// Uses the two-call pattern: a null pProperties writes the count. VK_INCOMPLETE means the array
// was too small.
VkResult VKAPI_CALL vkEnumerateDeviceExtensionProperties(VkPhysicalDevice physicalDevice, const char* pLayerName, uint32_t* pPropertyCount, VkExtensionProperties* pProperties) {
    return VK_FORWARD(vkEnumerateDeviceExtensionProperties)(physicalDevice, pLayerName, pPropertyCount, pProperties);
}

// Same two-call pattern as the extension query.
VkResult VKAPI_CALL vkEnumeratePhysicalDevices(VkInstance instance, uint32_t* pPhysicalDeviceCount, VkPhysicalDevice* pPhysicalDevices) {
    return VK_FORWARD(vkEnumeratePhysicalDevices)(instance, pPhysicalDeviceCount, pPhysicalDevices);
}

// Needed only for memory that is not host-coherent, so that host writes through the mapping become
// visible to the device.
VkResult VKAPI_CALL vkFlushMappedMemoryRanges(VkDevice device, uint32_t memoryRangeCount, const VkMappedMemoryRange* pMemoryRanges) {
    return VK_FORWARD(vkFlushMappedMemoryRanges)(device, memoryRangeCount, pMemoryRanges);
}

// Null entries in pCommandBuffers are ignored, and none of the buffers may be pending.
void VKAPI_CALL vkFreeCommandBuffers(VkDevice device, VkCommandPool commandPool, uint32_t commandBufferCount, const VkCommandBuffer* pCommandBuffers) {
    VK_FORWARD(vkFreeCommandBuffers)(device, commandPool, commandBufferCount, pCommandBuffers);
}

// Only valid for pools made with the free-descriptor-set flag. Null handles in the list are
// ignored.
VkResult VKAPI_CALL vkFreeDescriptorSets(VkDevice device, VkDescriptorPool descriptorPool, uint32_t descriptorSetCount, const VkDescriptorSet* pDescriptorSets) {
    return VK_FORWARD(vkFreeDescriptorSets)(device, descriptorPool, descriptorSetCount, pDescriptorSets);
}

// Objects bound to the memory must no longer be in use, and the mapping ends implicitly.
void VKAPI_CALL vkFreeMemory(VkDevice device, VkDeviceMemory memory, const VkAllocationCallbacks* pAllocator) {
    VK_FORWARD(vkFreeMemory)(device, memory, pAllocator);
}

// Writes size, alignment and memoryTypeBits. Bit i of memoryTypeBits allows memory type i.
void VKAPI_CALL vkGetBufferMemoryRequirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements* pMemoryRequirements) {
    VK_FORWARD(vkGetBufferMemoryRequirements)(device, buffer, pMemoryRequirements);
}

// Addresses returned from here are the loader's or driver's own, so calls through them bypass
// these wrappers.
PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char* pName) {
    return VK_FORWARD(vkGetDeviceProcAddr)(device, pName);
}

// queueIndex must be below the queue count requested for that family at device creation.
void VKAPI_CALL vkGetDeviceQueue(VkDevice device, uint32_t queueFamilyIndex, uint32_t queueIndex, VkQueue* pQueue) {
    VK_FORWARD(vkGetDeviceQueue)(device, queueFamilyIndex, queueIndex, pQueue);
}

// Fills the same three fields as the buffer query, for the image.
void VKAPI_CALL vkGetImageMemoryRequirements(VkDevice device, VkImage image, VkMemoryRequirements* pMemoryRequirements) {
    VK_FORWARD(vkGetImageMemoryRequirements)(device, image, pMemoryRequirements);
}

// With a null instance, only global commands such as vkCreateInstance resolve.
PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char* pName) {
    return VK_FORWARD(vkGetInstanceProcAddr)(instance, pName);
}

// Feature structures chained in pFeatures->pNext are filled in as well.
void VKAPI_CALL vkGetPhysicalDeviceFeatures2(VkPhysicalDevice physicalDevice, VkPhysicalDeviceFeatures2* pFeatures) {
    VK_FORWARD(vkGetPhysicalDeviceFeatures2)(physicalDevice, pFeatures);
}

// Reports linear, optimal and buffer features separately, so a format that can be sampled in one
// tiling may not be in another.
void VKAPI_CALL vkGetPhysicalDeviceFormatProperties(VkPhysicalDevice physicalDevice, VkFormat format, VkFormatProperties* pFormatProperties) {
    VK_FORWARD(vkGetPhysicalDeviceFormatProperties)(physicalDevice, format, pFormatProperties);
}

// Indices into memoryTypes are the bit positions used in memoryTypeBits.
void VKAPI_CALL vkGetPhysicalDeviceMemoryProperties(VkPhysicalDevice physicalDevice, VkPhysicalDeviceMemoryProperties* pMemoryProperties) {
    VK_FORWARD(vkGetPhysicalDeviceMemoryProperties)(physicalDevice, pMemoryProperties);
}

// Fills limits such as the alignment bounds and the API version the device supports.
void VKAPI_CALL vkGetPhysicalDeviceProperties(VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties* pProperties) {
    VK_FORWARD(vkGetPhysicalDeviceProperties)(physicalDevice, pProperties);
}

// Properties structures chained in pNext, such as those of extensions, are filled in too.
void VKAPI_CALL vkGetPhysicalDeviceProperties2(VkPhysicalDevice physicalDevice, VkPhysicalDeviceProperties2* pProperties) {
    VK_FORWARD(vkGetPhysicalDeviceProperties2)(physicalDevice, pProperties);
}

// Uses the two-call pattern but returns nothing, so a short array simply lowers the count that is
// written.
void VKAPI_CALL vkGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice physicalDevice, uint32_t* pQueueFamilyPropertyCount, VkQueueFamilyProperties* pQueueFamilyProperties) {
    VK_FORWARD(vkGetPhysicalDeviceQueueFamilyProperties)(physicalDevice, pQueueFamilyPropertyCount, pQueueFamilyProperties);
}

// The current extent can change with the window, so it must be queried again before the swapchain
// is recreated.
VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceCapabilitiesKHR(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, VkSurfaceCapabilitiesKHR* pSurfaceCapabilities) {
    return VK_FORWARD(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)(physicalDevice, surface, pSurfaceCapabilities);
}

// Same two-call pattern as the other enumerations, returning format and colour-space pairs.
VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, uint32_t* pSurfaceFormatCount, VkSurfaceFormatKHR* pSurfaceFormats) {
    return VK_FORWARD(vkGetPhysicalDeviceSurfaceFormatsKHR)(physicalDevice, surface, pSurfaceFormatCount, pSurfaceFormats);
}

// FIFO is the only mode that Vulkan requires to be present, and the others must be looked for in
// the list.
VkResult VKAPI_CALL vkGetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice physicalDevice, VkSurfaceKHR surface, uint32_t* pPresentModeCount, VkPresentModeKHR* pPresentModes) {
    return VK_FORWARD(vkGetPhysicalDeviceSurfacePresentModesKHR)(physicalDevice, surface, pPresentModeCount, pPresentModes);
}

// The answer is per queue family, so each family must be asked on its own.
VkResult VKAPI_CALL vkGetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice physicalDevice, uint32_t queueFamilyIndex, VkSurfaceKHR surface, VkBool32* pSupported) {
    return VK_FORWARD(vkGetPhysicalDeviceSurfaceSupportKHR)(physicalDevice, queueFamilyIndex, surface, pSupported);
}

// A null pData writes the size. A buffer that is too small gives VK_INCOMPLETE and only part of
// the data.
VkResult VKAPI_CALL vkGetPipelineCacheData(VkDevice device, VkPipelineCache pipelineCache, size_t* pDataSize, void* pData) {
    return VK_FORWARD(vkGetPipelineCacheData)(device, pipelineCache, pDataSize, pData);
}

// Without the wait flag, queries that are not available give VK_NOT_READY, and stride spaces the
// results in pData.
VkResult VKAPI_CALL vkGetQueryPoolResults(VkDevice device, VkQueryPool queryPool, uint32_t firstQuery, uint32_t queryCount, size_t dataSize, void* pData, VkDeviceSize stride, VkQueryResultFlags flags) {
    return VK_FORWARD(vkGetQueryPoolResults)(device, queryPool, firstQuery, queryCount, dataSize, pData, stride, flags);
}

// Same two-call pattern, and the index from vkAcquireNextImageKHR selects an entry in this list.
VkResult VKAPI_CALL vkGetSwapchainImagesKHR(VkDevice device, VkSwapchainKHR swapchain, uint32_t* pSwapchainImageCount, VkImage* pSwapchainImages) {
    return VK_FORWARD(vkGetSwapchainImagesKHR)(device, swapchain, pSwapchainImageCount, pSwapchainImages);
}

// VK_WHOLE_SIZE maps from offset to the end, and memory already mapped must not be mapped again.
VkResult VKAPI_CALL vkMapMemory(VkDevice device, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size, VkMemoryMapFlags flags, void** ppData) {
    return VK_FORWARD(vkMapMemory)(device, memory, offset, size, flags, ppData);
}

// Results such as VK_SUBOPTIMAL_KHR and VK_ERROR_OUT_OF_DATE_KHR come back as is, and the caller
// decides whether to recreate the swapchain.
VkResult VKAPI_CALL vkQueuePresentKHR(VkQueue queue, const VkPresentInfoKHR* pPresentInfo) {
    return VK_FORWARD(vkQueuePresentKHR)(queue, pPresentInfo);
}

// fence may be VK_NULL_HANDLE. The fence, if given, is signalled once all submitCount batches
// finish.
VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t submitCount, const VkSubmitInfo* pSubmits, VkFence fence) {
    return VK_FORWARD(vkQueueSubmit)(queue, submitCount, pSubmits, fence);
}

// Blocks the calling thread until this queue alone is idle.
VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue) {
    return VK_FORWARD(vkQueueWaitIdle)(queue);
}

// Every buffer of the pool returns to its initial state, and none of them may be pending.
VkResult VKAPI_CALL vkResetCommandPool(VkDevice device, VkCommandPool commandPool, VkCommandPoolResetFlags flags) {
    return VK_FORWARD(vkResetCommandPool)(device, commandPool, flags);
}

// Every set allocated from the pool is freed at once, whatever flags the pool was created with.
VkResult VKAPI_CALL vkResetDescriptorPool(VkDevice device, VkDescriptorPool descriptorPool, VkDescriptorPoolResetFlags flags) {
    return VK_FORWARD(vkResetDescriptorPool)(device, descriptorPool, flags);
}

// Host pointers obtained from vkMapMemory are invalid after this call.
void VKAPI_CALL vkUnmapMemory(VkDevice device, VkDeviceMemory memory) {
    VK_FORWARD(vkUnmapMemory)(device, memory);
}

// All writes are applied before the copies, and each of the two arrays is read for its own count.
void VKAPI_CALL vkUpdateDescriptorSets(VkDevice device, uint32_t descriptorWriteCount, const VkWriteDescriptorSet* pDescriptorWrites, uint32_t descriptorCopyCount, const VkCopyDescriptorSet* pDescriptorCopies) {
    VK_FORWARD(vkUpdateDescriptorSets)(device, descriptorWriteCount, pDescriptorWrites, descriptorCopyCount, pDescriptorCopies);
}

}  // extern "C"
#pragma GCC visibility pop
