// The run-time loaded Vulkan loader and the program's own vk* entry points:
// the real loader is found once; over a stand-in loader (a child process with
// it first on the library path) an entry point looks its name up once and
// forwards every call, and a missing name or library aborts with the name.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vulkan/vulkan.h>

#include <cstdlib>
#include <cstring>

#include "diag/fatal.h"
#include "nvn/vulkan/vk_loader.h"
#include "support/test_child.h"

namespace {

// Child scenarios; each ends the process.
int child_main(const char* mode) {
    if (strcmp(mode, "forward") == 0) {
        VkPhysicalDeviceProperties props = {};
        for (int i = 0; i < 3; i++) vkGetPhysicalDeviceProperties(VK_NULL_HANDLE, &props);
        auto resolves = (int (*)())dlsym(vk_loader_handle(), "fake_loader_resolves");
        auto calls = (int (*)())dlsym(vk_loader_handle(), "fake_loader_calls");
        if (!resolves || !calls) return 10;
        if (props.apiVersion != 0x12345) return 11;
        return resolves() * 10 + calls();
    }
    // A missing name aborts with its FATAL line alone, also once the crash
    // hooks of a game thread are in place.
    thread_crash_setup();
    if (strcmp(mode, "too-old") == 0) {
        uint32_t n = 0;
        vkGetPhysicalDeviceSurfacePresentModesKHR(VK_NULL_HANDLE, VK_NULL_HANDLE, &n, nullptr);
        return 0;
    }
    if (strcmp(mode, "not-found") == 0) {
        vkCreateInstance(nullptr, nullptr, nullptr);
        return 0;
    }
    return 99;
}

[[maybe_unused]] const int g_child = [] {
    if (const char* mode = test_child_mode()) _exit(child_main(mode));
    return 0;
}();

std::string library_path(const char* sub) { return std::string("LD_LIBRARY_PATH=") + FAKE_LOADER_DIR + "/" + sub; }

}  // namespace

TEST(VkLoader, LoadsOnceAndKeepsTheHandle) {
    ASSERT_EQ(vk_loader_probe(), 1);
    void* h = vk_loader_handle();
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dlsym(h, "vkGetInstanceProcAddr"), nullptr);
    EXPECT_EQ(vk_loader_probe(), 1);
    EXPECT_EQ(vk_loader_handle(), h);
}

TEST(VkLoader, AnEntryPointLooksItsNameUpOnceAndForwardsEveryCall) {
    TestChildResult r = run_test_child("forward", {library_path("good")});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), 13) << "10 x lookups + calls\n" << r.err;
}

TEST(VkLoader, AMissingNameOrLibraryAbortsNamingIt) {
    struct Case {
        const char* mode;
        const char* dir;
        const char* line;
    } cases[] = {
        {"too-old", "good",
         "FATAL: Vulkan: vkGetPhysicalDeviceSurfacePresentModesKHR is missing (libvulkan.so.1 too old)\n"},
        {"not-found", "broken", "FATAL: Vulkan: vkCreateInstance is missing (libvulkan.so.1 not found)\n"},
    };
    for (const Case& c : cases) {
        TestChildResult r = run_test_child(c.mode, {library_path(c.dir)});
        EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGABRT) << c.mode << " status " << r.status;
        EXPECT_EQ(r.err, c.line) << c.mode;
    }
}
