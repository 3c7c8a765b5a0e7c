#include "gpu_device.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "nvn/vulkan/device/vk_device.h"
#include "xvfb.h"

namespace {

// The renderer keeps compiled shaders in the current folder's cache/spirv: a
// test's device keeps none, so that nothing is left in the folder the test
// runs in (the cache's own tests work in temporary folders).
void no_shader_cache() { setenv("QUINTREL_VK_NO_SPIRV_CACHE", "1", 0); }

}  // namespace

void gpu_device_up() {
    gpu_test_env_apply("");
    no_shader_cache();
    vk_init_windowless();
    ASSERT_NE(g_vk.dev, nullptr);
}

void gpu_device_up_in_mode(bool import) {
    gpu_test_env_apply("");
    no_shader_cache();
    if (import) setenv("QUINTREL_VK_FORCE_GMEM", "1", 1);
    vk_init_windowless();
    unsetenv("QUINTREL_VK_FORCE_GMEM");
    ASSERT_NE(g_vk.dev, nullptr);
    ASSERT_EQ(g_vk.gmem_copies, import ? 0 : 1) << "the device runs the other memory mode";
}
