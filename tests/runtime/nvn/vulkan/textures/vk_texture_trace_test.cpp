// The device-loss trace (QUINTREL_VK_DEVLOST_TRACE, on for this whole
// program): the ring keeps the last 256 entries and logs them oldest first,
// and every copy of a texture upload and every submission leaves its entry.
#include "nvn/vulkan/device/vk_devlost_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/textures/vk_texture.h"
#include "nvn/vulkan/textures/vk_texture_patch.h"
#include "nvn/vulkan/textures/vk_texture_upload.h"
#include "nvn/vulkan/vk_calls.h"
#include "runtime/nvn/vulkan/textures/texture_fixture.h"
#include "support/gpu_device.h"
#include "support/guest_memory.h"
#include "support/test_output.h"

namespace {

// The trace reads its switch once: set before any test runs.
const int g_trace_on = setenv("QUINTREL_VK_DEVLOST_TRACE", "1", 1);

constexpr uint64_t kStorage = 0x7100000000ull;

// 301 entries go into a ring of 256, so ops 0 to 44 are dropped. Ops 45 to 299 stay, followed by
// the long entry, which is logged cut to 127 characters.
TEST(VkDevlostTrace, TheLast256EntriesAreLoggedOldestFirst) {
    // A non-zero value would mean the setenv done during static initialisation failed, and the
    // trace would be off.
    ASSERT_EQ(g_trace_on, 0);
    for (int i = 0; i < 300; i++) vk_devlost_trace("op %d", i);
    const std::string long_entry(200, 'x');
    vk_devlost_trace("%s", long_entry.c_str());
    const std::string log = stderr_of([] { vk_devlost_dump(); });
    // The header must appear once, and exactly 256 entry lines must follow it.
    EXPECT_EQ(count_of(log, "[vk] last GPU operations before the device loss (oldest first):\n"), 1) << log;
    EXPECT_EQ(count_of(log, "[vk]   "), 256) << log;
    EXPECT_EQ(log.find("[vk]   op 44\n"), std::string::npos) << log;
    std::vector<std::string> steps = {"(oldest first):\n"};
    for (int i = 45; i < 300; i++) steps.push_back("[vk]   op " + std::to_string(i) + "\n");
    // The 200-character entry is logged as only its first 127 characters.
    steps.push_back("[vk]   " + long_entry.substr(0, 127) + "\n");
    expect_in_order(log, steps, "dump");
}

TEST(VkDevlostTrace, UploadCopiesAndSubmissionsLeaveTheirEntries) {
    // This test has no fixture, so it brings up guest memory and the device itself and does its
    // own checks at the end.
    reserve_guest();
    ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    vk_render_scale_set(1.0f, 1.0f);
    TextureDesc d;
    // Three levels give one upload copy each, at halved sizes: 40x20, 20x10, then 10x5.
    d.width = 40, d.height = 20, d.levels = 3;  // RGBA8
    HostTexture t = make_texture(d, kStorage);
    // Fills the storage with a non-zero pattern, i*7+1 taken mod 256.
    for (uint64_t i = 0; i < 0x10000; i++) guest(kStorage)[i] = uint8_t(i * 7 + 1);
    BackendTexture* r = vk_texture_get(&t, false);
    const uint64_t n = vk_submit_plain();
    const std::string log = stderr_of([] { vk_devlost_dump(); });
    char image[32];
    // Formatting the handle with %p matches the way the dump writes it.
    snprintf(image, sizeof image, "%p", (void*)r->image);
    expect_in_order(log,
                    {
                        "[vk]     upload " + std::string(image) + " 40x20 lv0\n",
                        "[vk]     upload " + std::string(image) + " 20x10 lv1\n",
                        "[vk]     upload " + std::string(image) + " 10x5 lv2\n",
                        "[vk]   submit " + std::to_string(n) + "\n",
                    },
                    "dump");
    vk_texture_release(&t);
    // Waits for the GPU before checking the counter, as the fixtures of the other files do in
    // TearDown.
    vk_flush_and_wait();
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
