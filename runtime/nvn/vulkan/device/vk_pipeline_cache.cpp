/*
 * Loads the device pipeline cache from a file at start-up and writes the driver's data back at
 * save. Loading reads the whole file, checks its version-one header against the physical device's
 * vendor, device and cache UUID, and creates an empty cache instead when the header does not match
 * or the driver refuses the data. Saving asks the driver for the size, then the bytes, and
 * replaces the file through file_replace; it returns false until g_vk.dev and g_vk.pcache exist.
 */
#include "nvn/vulkan/device/vk_pipeline_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "config/file_replace.h"
#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "platform/plat.h"

namespace {

constexpr const char* kCacheFile = "cache/vk_pipelines.bin";

// The whole file when it is a regular file of a sane size; null otherwise
// (a FIFO or a device in its place is refused at once, never waited on).
void* file_read(size_t* size) {
    *size = 0;
    char* data = nullptr;
    size_t len = 0;
    // A missing file (ENOENT) is the normal first run and stays silent; any other read failure is
    // logged.
    if (!plat_read_file(AT_FDCWD, kCacheFile, 0, VK_PIPELINE_CACHE_FILE_MAX, &data, &len)) {
        if (errno != ENOENT) rt_log("[vk] pipeline cache file not read (%s)\n", strerror(errno));
        return nullptr;
    }
    *size = len;
    return data;
}

}  // namespace

bool vk_pipeline_cache_header_ok(const void* data, size_t size, const VkPhysicalDeviceProperties& props) {
    VkPipelineCacheHeaderVersionOne head;
    if (!data || size < sizeof head) return false;
    memcpy(&head, data, sizeof head);
    // headerSize must cover the struct and fit in the data: a 40-byte file whose header claims 64
    // bytes is refused.
    return head.headerSize >= sizeof head && head.headerSize <= size &&
           head.headerVersion == VK_PIPELINE_CACHE_HEADER_VERSION_ONE && head.vendorID == props.vendorID &&
           head.deviceID == props.deviceID &&
           memcmp(head.pipelineCacheUUID, props.pipelineCacheUUID, VK_UUID_SIZE) == 0;
}

void vk_pipeline_cache_load() {
    size_t size = 0;
    void* data = file_read(&size);
    // The rejected buffer is kept in data so that the free at the end still releases it.
    if (size && !vk_pipeline_cache_header_ok(data, size, g_vk.props)) {
        rt_log("[vk] pipeline cache file is from another driver or GPU: starting empty\n");
        size = 0;
    }
    VkPipelineCacheCreateInfo pc = {VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO};
    pc.initialDataSize = size;
    pc.pInitialData = size ? data : nullptr;
    // The retry passes no data, so only a failure of the empty creation reaches VK_CHECK.
    if (vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache) != VK_SUCCESS) {
        if (size) rt_log("[vk] pipeline cache file refused by the driver: starting empty\n");
        pc.initialDataSize = 0;
        pc.pInitialData = nullptr;
        VK_CHECK(vkCreatePipelineCache(g_vk.dev, &pc, NULL, &g_vk.pcache));
    } else if (size) {
        rt_log("[vk] pipeline cache: %zu bytes from %s\n", size, kCacheFile);
    }
    free(data);
}

bool vk_pipeline_cache_save() {
    if (!g_vk.dev || !g_vk.pcache) return false;
    size_t size = 0;
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, nullptr) != VK_SUCCESS) return false;
    // An empty cache counts as success with nothing written; from here on, allocation, query or
    // folder failures also return true.
    if (size == 0) return true;
    void* data = malloc(size);
    if (!data) return true;
    if (vkGetPipelineCacheData(g_vk.dev, g_vk.pcache, &size, data) != VK_SUCCESS) {
        free(data);
        return true;
    }
    if (mkdir("cache", 0755) != 0 && errno != EEXIST) {
        free(data);
        return true;
    }
    // Replaced in one step through its temporary: there is never a moment without a whole file.
    if (!file_replace(kCacheFile, data, size, 0644))
        rt_log("[vk] pipeline cache not saved to %s (%s)\n", kCacheFile, strerror(errno));
    free(data);
    return true;
}
