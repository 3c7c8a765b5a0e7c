/*
 * Builds, rebuilds and tears down the game window's swapchain and surface, with all of their state
 * kept in g_vk. vk_swapchain_create reads the surface's capabilities, formats and modes, makes its
 * choices through the four vk_sc_* functions and creates the new swapchain from the old one. Only
 * once that succeeds does it destroy the old views and swapchain and make a view for each image.
 * Rebuild and destroy first wait for the present hand-off and then for an idle device under the
 * queue lock. A lost surface, or a window in use, ends in vk_swapchain_destroy, which leaves
 * g_vk.surface null until vk_surface_recreate makes a new one.
 */
#include "nvn/vulkan/device/vk_swapchain.h"

#include <SDL2/SDL_vulkan.h>

#include <cstdlib>
#include <cstring>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "platform/env_settings.h"

namespace {

constexpr uint32_t kMaxFormats = 64;
constexpr uint32_t kMaxModes = 16;
// Only the first five failed surface creations are logged, as counted in g_vk.surface_lost_logs.
constexpr uint32_t kSurfaceLostLogs = 5;

// Only the sc_count views that exist are destroyed. The count then drops to 0, so a second call
// does nothing.
void views_destroy() {
    for (uint32_t i = 0; i < g_vk.sc_count; i++) {
        vkDestroyImageView(g_vk.dev, g_vk.sc_views[i], nullptr);
        g_vk.sc_views[i] = VK_NULL_HANDLE;
    }
    g_vk.sc_count = 0;
}

// The queue mutex is released before VK_CHECK acts on the result, so a failure never happens with
// the lock held.
void wait_idle_for_swapchain() {
    vk_present_wait_idle();
    vk_queue_lock();
    VkResult r = vk_device_wait_idle();
    vk_queue_unlock();
    VK_CHECK(r);
}

}  // namespace

VkSurfaceFormatKHR vk_sc_pick_format(const VkSurfaceFormatKHR* formats, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            return formats[i];
    // A first entry in B8G8R8A8_UNORM with any colour space wins over R8G8B8A8 in sRGB. For
    // example, {B8G8R8A8 in an extended space, R8G8B8A8 in sRGB} gives the first entry.
    if (count && formats[0].format == VK_FORMAT_B8G8R8A8_UNORM) return formats[0];
    for (uint32_t i = 0; i < count; i++)
        if (formats[i].format == VK_FORMAT_R8G8B8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            return formats[i];
    if (count) return formats[0];
    return {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

uint32_t vk_sc_image_count(const VkSurfaceCapabilitiesKHR& caps) {
    // A minImageCount of 2 gives 3 and of 3 gives 4. With a maxImageCount of 3, that 4 becomes 3.
    uint32_t n = caps.minImageCount + 1 > 3 ? caps.minImageCount + 1 : 3;
    if (caps.maxImageCount && caps.maxImageCount < n) n = caps.maxImageCount;
    return n > VK_SC_WANT_MAX ? VK_SC_WANT_MAX : n;
}

VkPresentModeKHR vk_sc_present_mode(const char* want, const VkPresentModeKHR* modes, uint32_t count) {
    VkPresentModeKHR mode = VK_PRESENT_MODE_MAILBOX_KHR;
    // A null want gives mailbox, and so does "mailbox". "immediate" gives immediate, and any other
    // word, such as "fifo", gives FIFO.
    if (want && strcmp(want, "immediate") == 0)
        mode = VK_PRESENT_MODE_IMMEDIATE_KHR;
    else if (want && strcmp(want, "mailbox") != 0)
        mode = VK_PRESENT_MODE_FIFO_KHR;
    for (uint32_t i = 0; i < count; i++)
        if (modes[i] == mode) return mode;
    // Vulkan requires every surface to support FIFO, so it is the fallback.
    return VK_PRESENT_MODE_FIFO_KHR;
}

VkExtent2D vk_sc_extent(const VkSurfaceCapabilitiesKHR& caps, int window_w, int window_h) {
    if (caps.currentExtent.width != 0xFFFFFFFFu) return caps.currentExtent;
    // A negative window size becomes 0, which vk_swapchain_create treats as nothing to draw.
    return {(uint32_t)(window_w > 0 ? window_w : 0), (uint32_t)(window_h > 0 ? window_h : 0)};
}

void vk_swapchain_create() {
    if (!g_vk.surface) return;
    VkSurfaceCapabilitiesKHR caps;
    VkResult cr = vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_vk.phys, g_vk.surface, &caps);
    // The whole chain, surface included, is destroyed, and vk_surface_recreate must then make a
    // new one.
    if (cr == VK_ERROR_SURFACE_LOST_KHR) {
        vk_swapchain_destroy();
        return;
    }
    VK_CHECK(cr);
    int ww = 0, wh = 0;
    SDL_Vulkan_GetDrawableSize(g_vk.window, &ww, &wh);
    VkExtent2D extent = vk_sc_extent(caps, ww, wh);
    // A zero-sized window, such as a minimised one, keeps the old swapchain and its views
    // untouched.
    if (extent.width == 0 || extent.height == 0) return;

    uint32_t nf = kMaxFormats;
    VkSurfaceFormatKHR formats[kMaxFormats];
    cr = vkGetPhysicalDeviceSurfaceFormatsKHR(g_vk.phys, g_vk.surface, &nf, formats);
    // VK_INCOMPLETE (more formats than kMaxFormats) is a positive result, so only errors stop
    // here, and the choice works on the first 64.
    if (cr < 0) VK_CHECK(cr);
    VkSurfaceFormatKHR format = vk_sc_pick_format(formats, nf);
    uint32_t nm = kMaxModes;
    VkPresentModeKHR modes[kMaxModes];
    cr = vkGetPhysicalDeviceSurfacePresentModesKHR(g_vk.phys, g_vk.surface, &nm, modes);
    if (cr < 0) VK_CHECK(cr);

    VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = g_vk.surface;
    ci.minImageCount = vk_sc_image_count(caps);
    ci.imageFormat = format.format;
    ci.imageColorSpace = format.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    ci.presentMode = vk_sc_present_mode(env_get("QUINTREL_VK_PRESENT"), modes, nm);
    ci.clipped = VK_TRUE;
    // The old swapchain stays valid through creation, and it is destroyed only after the new one
    // exists.
    ci.oldSwapchain = g_vk.swapchain;
    VkSwapchainKHR sc = VK_NULL_HANDLE;
    cr = vkCreateSwapchainKHR(g_vk.dev, &ci, nullptr, &sc);
    // Here the old swapchain is still alive, and vk_swapchain_destroy removes it together with the
    // surface.
    if (cr == VK_ERROR_NATIVE_WINDOW_IN_USE_KHR || cr == VK_ERROR_SURFACE_LOST_KHR) {
        vk_swapchain_destroy();
        return;
    }
    VK_CHECK(cr);

    views_destroy();
    if (g_vk.swapchain) vkDestroySwapchainKHR(g_vk.dev, g_vk.swapchain, nullptr);
    g_vk.swapchain = sc;
    g_vk.sc_format = format.format;
    g_vk.sc_width = extent.width;
    g_vk.sc_height = extent.height;
    // The driver may make more images than were asked for; every one it made
    // can be acquired, so all of them need a view.
    uint32_t count = 0;
    VK_CHECK(vkGetSwapchainImagesKHR(g_vk.dev, sc, &count, nullptr));
    // The second query writes count handles into g_vk.sc_images, so the process stops before a
    // count above VK_SC_MAX reaches it.
    if (count > VK_SC_MAX) {
        rt_log("FATAL: the driver made %u swapchain images (at most %u are handled)\n", count, VK_SC_MAX);
        rt_fatal();
    }
    VK_CHECK(vkGetSwapchainImagesKHR(g_vk.dev, sc, &count, g_vk.sc_images));
    for (uint32_t i = 0; i < count; i++) {
        VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vi.image = g_vk.sc_images[i];
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = format.format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VK_CHECK(vkCreateImageView(g_vk.dev, &vi, NULL, &g_vk.sc_views[i]));
        // Raised one view at a time, so that views_destroy frees only the views that were made.
        g_vk.sc_count = i + 1;
    }
}

void vk_swapchain_rebuild() {
    wait_idle_for_swapchain();
    vk_swapchain_create();
}

void vk_swapchain_destroy() {
    wait_idle_for_swapchain();
    views_destroy();
    if (g_vk.swapchain) vkDestroySwapchainKHR(g_vk.dev, g_vk.swapchain, nullptr);
    g_vk.swapchain = VK_NULL_HANDLE;
    // The surface goes last, because Vulkan requires a swapchain to be destroyed before its
    // surface.
    if (g_vk.surface) vkDestroySurfaceKHR(g_vk.instance, g_vk.surface, nullptr);
    g_vk.surface = VK_NULL_HANDLE;
}

bool vk_surface_recreate() {
    vk_swapchain_destroy();
    if (!SDL_Vulkan_CreateSurface(g_vk.window, g_vk.instance, &g_vk.surface)) {
        g_vk.surface = VK_NULL_HANDLE;
        if (g_vk.surface_lost_logs++ < kSurfaceLostLogs)
            rt_log("[vk] surface lost; no new one yet: %s\n", SDL_GetError());
        return false;
    }
    VkBool32 support = VK_FALSE;
    VK_CHECK(vkGetPhysicalDeviceSurfaceSupportKHR(g_vk.phys, g_vk.queue_family, g_vk.surface, &support));
    rt_log("[vk] surface recreated (present support %d)\n", (int)support);
    vk_swapchain_create();
    // True only when a swapchain was made; a zero-sized window leaves it null and gives false.
    return g_vk.swapchain != VK_NULL_HANDLE;
}
