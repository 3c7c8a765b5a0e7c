#include <dlfcn.h>
#include <gtest/gtest.h>

#include "nvn/vulkan/vk_loader.h"

TEST(VkLoader, LoadsOnceAndKeepsTheHandle) {
    ASSERT_EQ(vk_loader_probe(), 1);
    void* h = vk_loader_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dlsym(h, "vkGetInstanceProcAddr"), nullptr);
    EXPECT_EQ(vk_loader_probe(), 1);
    EXPECT_EQ(vk_loader_handle(), h);
}
