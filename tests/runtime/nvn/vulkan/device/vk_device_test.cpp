// The renderer's device start-up without a window: the choices it makes
// (device, shader global-memory mode, swapchain format, present mode, image
// count and extent, pipeline-cache header) as tables, and the real device on
// lavapipe with the validation layer, its pipeline-cache file saved and loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/data_root.h"
#include "nvn/translator/shader_translate.h"
#include "nvn/vulkan/device/vk_alloc.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/device/vk_frame.h"
#include "nvn/vulkan/device/vk_pipeline_cache.h"
#include "nvn/vulkan/device/vk_submit.h"
#include "nvn/vulkan/device/vk_swapchain.h"
#include "nvn/vulkan/shaders/vk_programs.h"
#include "support/gpu_device.h"
#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/xvfb.h"

namespace {
// The options the renderer hands the translator for the device it made.
ShaderTranslateOptions translator_options() {
    // Value-initialized first, so any option that vk_translate_device_options leaves unset reads
    // as zero in the comparisons that follow.
    ShaderTranslateOptions o{};
    vk_translate_device_options(&o);
    return o;
}

// The pick table treats 1.3 as the lowest version it accepts, so k12 marks a candidate that must
// never be chosen and k13 one that may be.
constexpr uint32_t k12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint32_t k13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr VkPhysicalDeviceType kDiscrete = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
constexpr VkPhysicalDeviceType kIntegrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
constexpr VkPhysicalDeviceType kCpu = VK_PHYSICAL_DEVICE_TYPE_CPU;

// One heap of the size (MiB) and flags behind one host-visible type.
VkPhysicalDeviceMemoryProperties one_heap(uint64_t mb, VkMemoryHeapFlags flags) {
    // mb << 20 turns MiB into bytes, so 2048 gives 2^31 bytes (2 GiB). The only memory type is
    // host-visible and points at heap 0, so vk_gmem_mode sees this heap as the host-visible one.
    VkPhysicalDeviceMemoryProperties m = {};
    m.memoryHeapCount = 1;
    m.memoryHeaps[0] = {mb << 20, flags};
    m.memoryTypeCount = 1;
    m.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
    return m;
}

// Not among the program's entry points: the tests fetch it from the device.
void pipeline_cache_destroy(VkPipelineCache c) {
    // A failed lookup makes ASSERT_NE return from this helper, so destroy is never called through
    // a null pointer.
    auto destroy = (PFN_vkDestroyPipelineCache)vkGetDeviceProcAddr(g_vk.dev, "vkDestroyPipelineCache");
    ASSERT_NE(destroy, nullptr);
    destroy(g_vk.dev, c, nullptr);
}

// Child scenarios: the exit handler, seen from outside. Each ends the process.
int child_main(const char* mode) {
    alarm(20);  // a deadlock ends as SIGALRM instead of hanging the test
    if (getenv("QUINTREL_DATA_ROOT")) data_root_init();  // the exit saves into the data folder
    // Every mode needs the device up. For the exit modes, this is what gives the exit handler a
    // queue and a pipeline cache to save.
    gpu_device_up();
    // Succeeds only if all of these hold: the device chose the address mode, the translator was
    // told the same, the buffer-device-address entry point was loaded, and validation reported
    // nothing.
    if (strcmp(mode, "force-gmem") == 0)
        return g_vk.heap_by_address == 1 && translator_options().gmem_by_address == 1 && g_vkd.vkGetBufferDeviceAddress &&
                       g_vk.message_logs.load() == 0
                   ? 0
                   : 1;
    // exit, not _exit, so the process's exit handlers run and the parent can see their log lines
    // and the saved file.
    if (strcmp(mode, "exit-5") == 0) exit(5);
    // Passes when the device came up with no debug messenger, which is what happens when the
    // validation layer could not be loaded.
    if (strcmp(mode, "no-layer") == 0) return g_vk.dev && g_vk.messenger == VK_NULL_HANDLE ? 0 : 1;
    if (strcmp(mode, "exit-holding-queue") == 0) {
        vk_queue_lock();  // as a fatal stop inside a submit would
        exit(4);
    }
    // An unknown mode gets 99, a status no scenario uses, so a misspelt mode cannot look like a
    // pass.
    return 99;
}

// Runs during static initialization, before gtest starts. In a child started by run_test_child,
// the scenario runs and _exit ends the process, so no test runs there. Because _exit skips exit
// handlers, only the modes that call exit themselves reach the exit handler.
[[maybe_unused]] const int g_child = [] {
    if (const char* mode = test_child_mode()) _exit(child_main(mode));
    return 0;
}();

}  // namespace

TEST(VkDevice, PicksTheDevice) {
    // preferred -1 means no preference, and pick -1 means no candidate qualifies.
    struct Case {
        const char* what;
        std::vector<VkGpuCandidate> gpus;
        int preferred;
        int pick;
    } cases[] = {
        {"discrete over integrated over other", {{k13, kCpu}, {k13, kIntegrated}, {k13, kDiscrete}}, -1, 2},
        {"below 1.3 is never taken", {{k12, kDiscrete}, {k13, kCpu}}, -1, 1},
        {"the preferred index wins", {{k13, kDiscrete}, {k13, kCpu}}, 1, 1},
        {"a preferred device below 1.3 is not taken", {{k12, kDiscrete}, {k13, kCpu}, {k13, kIntegrated}}, 0, 2},
        {"equal scores: the lower index", {{k13, kCpu}, {k13, kDiscrete}, {k13, kDiscrete}}, -1, 1},
        {"none eligible", {{k12, kDiscrete}}, -1, -1},
        {"a preferred index beyond the list", {{k13, kCpu}}, 5, 0},
    };
    // The table's rules: candidates below 1.3 are dropped, then discrete beats integrated beats
    // any other type, and ties go to the lower index. A preferred index wins only if it is in
    // range and eligible. For example, in the fourth case the preferred device 0 is 1.2, so the
    // integrated device at index 2 beats the CPU at index 1.
    for (const Case& c : cases)
        EXPECT_EQ(vk_gpu_pick(c.gpus.data(), (uint32_t)c.gpus.size(), c.preferred), c.pick) << c.what;
}

TEST(VkDevice, ChoosesTheShaderGlobalMemoryMode) {
    const VkMemoryHeapFlags local = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    struct Case {
        const char* what;
        VkPhysicalDeviceMemoryProperties mem;
        // The facts fields are positional. From the cases, the first is host import, the third is
        // shaderInt64, and the fourth, fifth and sixth stand for QUINTREL_VK_NO_GMEM,
        // QUINTREL_VK_NO_BDA and QUINTREL_VK_FORCE_GMEM.
        VkGmemFacts facts;
        VkGmemMode mode;
        // small_mb is the heap size reported through the out parameter. In the cases it is 2048
        // whenever a 2048 MiB device-local heap is the host-visible one, and 0 otherwise.
        uint64_t small_mb;
    } cases[] = {
        {"no host import", one_heap(16384, 0), {false, true, true}, VK_GMEM_COPIES, 0},
        {"lavapipe's 2 GiB shared heap", one_heap(2048, local), {true, true, true}, VK_GMEM_COPIES, 2048},
        {"a 6400 MiB shared heap is imported", one_heap(6400, local), {true, true, true}, VK_GMEM_ADDRESS, 0},
        {"a small heap that is not device-local", one_heap(2048, 0), {true, true, true}, VK_GMEM_ADDRESS, 0},
        {"QUINTREL_VK_NO_GMEM", one_heap(16384, 0), {true, true, true, true}, VK_GMEM_COPIES, 0},
        {"QUINTREL_VK_NO_BDA", one_heap(16384, 0), {true, true, true, false, true}, VK_GMEM_STORAGE, 0},
        {"no shaderInt64", one_heap(16384, 0), {true, true, false}, VK_GMEM_STORAGE, 0},
        {"QUINTREL_VK_FORCE_GMEM imports the small heap", one_heap(2048, local),
         {true, true, true, false, false, true}, VK_GMEM_ADDRESS, 2048},
        {"QUINTREL_VK_FORCE_GMEM without host import", one_heap(2048, local),
         {false, true, true, false, false, true}, VK_GMEM_COPIES, 2048},
    };
    for (const Case& c : cases) {
        // 99 is a value no case expects, so each case proves the call writes the out parameter,
        // including when it writes 0.
        uint64_t small = 99;
        EXPECT_EQ(vk_gmem_mode(c.mem, c.facts, &small), c.mode) << c.what;
        EXPECT_EQ(small, c.small_mb) << c.what;
    }
    // The largest host-visible heap counts; a bigger heap no host-visible type uses does not.
    VkPhysicalDeviceMemoryProperties two = one_heap(2048, local);
    two.memoryHeapCount = 2;
    // 65536ull keeps the shift in 64 bits: 65536 << 20 is 2^36 bytes (64 GiB) and would overflow a
    // 32-bit int. Type 1 is device-local only and not host-visible, so this larger heap is ignored
    // and the 2048 MiB heap still forces copies.
    two.memoryHeaps[1] = {65536ull << 20, local};
    two.memoryTypeCount = 2;
    two.memoryTypes[1] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
    uint64_t small = 0;
    EXPECT_EQ(vk_gmem_mode(two, {true, true, true}, &small), VK_GMEM_COPIES);
    EXPECT_EQ(small, 2048u);
}

TEST(VkDevice, ChoosesTheSwapchainFormat) {
    const VkColorSpaceKHR srgb = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    const VkColorSpaceKHR other = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    struct Case {
        const char* what;
        std::vector<VkSurfaceFormatKHR> formats;
        VkSurfaceFormatKHR pick;
    } cases[] = {
        {"B8G8R8A8 sRGB-nonlinear anywhere",
         {{VK_FORMAT_B8G8R8A8_SRGB, srgb}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
        {"a first B8G8R8A8 of another colour space",
         {{VK_FORMAT_B8G8R8A8_UNORM, other}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         {VK_FORMAT_B8G8R8A8_UNORM, other}},
        {"R8G8B8A8 sRGB-nonlinear next",
         {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, srgb}, {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
         {VK_FORMAT_R8G8B8A8_UNORM, srgb}},
        {"else the first", {{VK_FORMAT_R16G16B16A16_SFLOAT, other}}, {VK_FORMAT_R16G16B16A16_SFLOAT, other}},
        {"none reported", {}, {VK_FORMAT_B8G8R8A8_UNORM, srgb}},
    };
    // Expected order, from the table: B8G8R8A8_UNORM with sRGB-nonlinear anywhere in the list.
    // Otherwise the first B8G8R8A8_UNORM of any colour space, even ahead of an sRGB R8G8B8A8. Then
    // R8G8B8A8_UNORM with sRGB-nonlinear, then the first entry. An empty list gives B8G8R8A8_UNORM
    // with sRGB-nonlinear. B8G8R8A8_SRGB is passed over in favour of UNORM.
    for (const Case& c : cases) {
        VkSurfaceFormatKHR f = vk_sc_pick_format(c.formats.data(), (uint32_t)c.formats.size());
        EXPECT_EQ(f.format, c.pick.format) << c.what;
        EXPECT_EQ(f.colorSpace, c.pick.colorSpace) << c.what;
    }
}

TEST(VkDevice, ChoosesPresentModeImageCountAndExtent) {
    const VkPresentModeKHR all[] = {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR,
                                    VK_PRESENT_MODE_FIFO_KHR};
    const VkPresentModeKHR fifo_only[] = {VK_PRESENT_MODE_FIFO_KHR};
    struct ModeCase {
        const char* want;
        const VkPresentModeKHR* modes;
        uint32_t count;
        VkPresentModeKHR pick;
    } modes[] = {
        {nullptr, all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
        {"mailbox", all, 3, VK_PRESENT_MODE_MAILBOX_KHR},
        {"immediate", all, 3, VK_PRESENT_MODE_IMMEDIATE_KHR},
        {"vsync", all, 3, VK_PRESENT_MODE_FIFO_KHR},
        {"immediate", fifo_only, 1, VK_PRESENT_MODE_FIFO_KHR},
        {nullptr, fifo_only, 1, VK_PRESENT_MODE_FIFO_KHR},
    };
    // When no mode is asked for, mailbox is taken if the surface offers it. A named mode is used
    // when offered, and "vsync" means FIFO. Anything unavailable falls back to FIFO, which Vulkan
    // guarantees every surface supports.
    for (const ModeCase& c : modes)
        EXPECT_EQ(vk_sc_present_mode(c.want, c.modes, c.count), c.pick) << (c.want ? c.want : "(unset)");

    struct CountCase {
        uint32_t min, max, count;
    } counts[] = {{1, 0, 3}, {2, 0, 3}, {3, 0, 4}, {8, 0, 8}, {1, 2, 2}, {9, 16, 8}};
    for (const CountCase& c : counts) {
        VkSurfaceCapabilitiesKHR caps = {};
        caps.minImageCount = c.min;
        caps.maxImageCount = c.max;
        EXPECT_EQ(vk_sc_image_count(caps), c.count) << "min " << c.min << " max " << c.max;
    }

    VkSurfaceCapabilitiesKHR caps = {};
    // 0xFFFFFFFF in currentExtent is Vulkan's marker that the swapchain decides the size, so the
    // requested 800x600 is used. A real current extent (640x480 below) wins over the request.
    caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
    VkExtent2D e = vk_sc_extent(caps, 800, 600);
    EXPECT_EQ(e.width, 800u);
    EXPECT_EQ(e.height, 600u);
    caps.currentExtent = {640, 480};
    e = vk_sc_extent(caps, 800, 600);
    EXPECT_EQ(e.width, 640u);
    EXPECT_EQ(e.height, 480u);
}

TEST(VkDevice, StartsWithoutAWindowUnderValidation) {
    // stderr_of captures what the start-up prints. It is empty when an earlier test in this
    // process already brought the device up.
    std::string err = stderr_of([] { gpu_device_up(); });
    ASSERT_NE(g_vk.dev, nullptr);
    VkDevice dev = g_vk.dev;
    vk_init_windowless();  // a second call changes nothing
    EXPECT_EQ(g_vk.dev, dev);
    EXPECT_EQ(g_vk.window, nullptr);
    EXPECT_EQ(g_vk.swapchain, VK_NULL_HANDLE);
    // A pipeline cache exists after start-up even when no cache file was loaded.
    EXPECT_NE(g_vk.pcache, VK_NULL_HANDLE);
    EXPECT_NE(g_vkd.vkQueueSubmit2, nullptr);
    EXPECT_NE(g_vkd.vkGetBufferDeviceAddress, nullptr);
    EXPECT_GE(g_vk.props.apiVersion, VK_API_VERSION_1_3);
    // lavapipe's one 2 GiB shared heap: copies mode.
    EXPECT_EQ(g_vk.gmem_copies, 1);
    // Copies mode and by-address mode are expected never to be on together.
    EXPECT_EQ(g_vk.heap_by_address, 0);
    ShaderTranslateOptions told = translator_options();  // the translator is told
    EXPECT_EQ(told.gmem_copies, 1);
    EXPECT_EQ(told.gmem_by_address, 0);
    EXPECT_EQ(told.gmem_window_base, VK_GMEM_WINDOW_BASE);
    EXPECT_EQ(told.gmem_window_size, VK_GMEM_WINDOW_SIZE);
    if (!err.empty()) {  // the first call of this process
        EXPECT_NE(err.find("[vk] using llvmpipe"), std::string::npos) << err;
        EXPECT_NE(err.find("[vk] shared GPU memory is 2048 MB: the guest heap is not imported"), std::string::npos)
            << err;
        EXPECT_NE(err.find("[vk] shader global memory: per-draw copies of the storage buffers (no host memory "
                           "import)\n"),
                  std::string::npos)
            << err;
    }
    // Empty submissions run and are counted on the timeline.
    uint64_t n = vk_submit(VK_NULL_HANDLE, VK_NULL_HANDLE);
    EXPECT_EQ(vk_next_submission(), n + 1);
    EXPECT_TRUE(vk_wait_submission(n));
    EXPECT_GE(vk_completed_submission(), n);
    // message_logs counts validation messages, so zero means the layer reported nothing during
    // this test.
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

TEST(VkDevice, SavesAndLoadsThePipelineCacheFile) {
    gpu_device_up();
    TempDir dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    // The cache file is saved under a path relative to the working folder, so changing into the
    // temporary folder keeps the save out of the real one.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    EXPECT_TRUE(vk_pipeline_cache_save());
    std::string saved = read_file(dir / "cache/vk_pipelines.bin");
    // The save writes a temporary file and renames it into place, so after a successful save no
    // temporary is left.
    EXPECT_FALSE(exists(dir / "cache/vk_pipelines.bin.tmp"));
    // The size check comes first, so header_ok is only handed data at least as long as a header.
    ASSERT_GE(saved.size(), sizeof(VkPipelineCacheHeaderVersionOne));
    EXPECT_TRUE(vk_pipeline_cache_header_ok(saved.data(), saved.size(), g_vk.props));

    // A saved file loads with the one line that says how much it held; one of
    // another GPU is dropped with one line.
    VkPipelineCache before = g_vk.pcache;
    // The load creates a new cache object in g_vk.pcache, and the test destroys the one it
    // replaced.
    EXPECT_EQ(stderr_of([] { vk_pipeline_cache_load(); }),
              "[vk] pipeline cache: " + std::to_string(saved.size()) + " bytes from cache/vk_pipelines.bin\n");
    EXPECT_NE(g_vk.pcache, before);
    pipeline_cache_destroy(before);
    std::string other = saved;
    // In the version-one header layout, bytes 0 to 7 hold the header size and version and byte 8
    // starts vendorID. Flipping its low byte makes the header name another vendor.
    other[8] ^= 0x55;  // the vendor
    write_file(dir / "cache/vk_pipelines.bin", other);
    before = g_vk.pcache;
    EXPECT_EQ(stderr_of([] { vk_pipeline_cache_load(); }),
              "[vk] pipeline cache file is from another driver or GPU: starting empty\n");
    pipeline_cache_destroy(before);
    // A FIFO in the file's place is refused at once, never waited on: the
    // cache starts empty.
    ASSERT_EQ(unlink((dir / "cache/vk_pipelines.bin").c_str()), 0);
    // Opening a FIFO to read would normally block until a writer appears. The expected line shows
    // the load refuses it with EINVAL instead.
    ASSERT_EQ(mkfifo((dir / "cache/vk_pipelines.bin").c_str(), 0644), 0);
    before = g_vk.pcache;
    EXPECT_EQ(stderr_of([] { vk_pipeline_cache_load(); }), "[vk] pipeline cache file not read (Invalid argument)\n");
    EXPECT_NE(g_vk.pcache, before);
    pipeline_cache_destroy(before);
    EXPECT_TRUE(vk_pipeline_cache_save());  // the rename replaces the FIFO
    // The new file is checked with the size of the first save, which covers the header.
    EXPECT_TRUE(vk_pipeline_cache_header_ok(read_file(dir / "cache/vk_pipelines.bin").data(), saved.size(),
                                            g_vk.props));
    ASSERT_EQ(chdir(old_cwd), 0);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// Whatever stands at the cache file's temporary is replaced, never waited on
// or written through: the save at exit ends with the whole file in place.
TEST(VkDevice, WhatStandsAtThePipelineCacheTemporaryNeverHoldsTheSaveUp) {
    gpu_device_up();
    TempDir dir;
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // Each kInTheWay case puts something different at the temporary path, set up so a write
    // through it would reach "outside". expect_not_written_through then checks that "outside" is
    // untouched.
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        // The final file is removed first, so finding it afterwards proves this save made it.
        unlink("cache/vk_pipelines.bin");
        put_in_the_way(c, "cache/vk_pipelines.bin.tmp", "outside");
        alarm(120);  // a save that blocks ends this program instead of holding up the suite
        EXPECT_TRUE(vk_pipeline_cache_save());
        // Cancels the pending alarm once the save has returned.
        alarm(0);
        expect_not_written_through(c, "cache/vk_pipelines.bin.tmp", "outside");
        EXPECT_FALSE(exists("cache/vk_pipelines.bin.tmp"));
        struct stat st;
        // lstat, not stat, so a symbolic link left at the final name would fail the regular-file
        // check instead of being followed.
        ASSERT_EQ(lstat("cache/vk_pipelines.bin", &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        std::string saved = read_file("cache/vk_pipelines.bin");
        EXPECT_TRUE(vk_pipeline_cache_header_ok(saved.data(), saved.size(), g_vk.props));
    }
    ASSERT_EQ(chdir(old_cwd), 0);
}

TEST(VkDevice, ChecksThePipelineCacheHeader) {
    VkPhysicalDeviceProperties props = {};
    props.vendorID = 0x10005;
    props.deviceID = 7;
    memset(props.pipelineCacheUUID, 0xAB, VK_UUID_SIZE);
    // A headerSize of 32 equals sizeof(VkPipelineCacheHeaderVersionOne): four 4-byte fields plus a
    // 16-byte UUID. The vendor, device and UUID match props, so unchanged this header passes.
    VkPipelineCacheHeaderVersionOne good = {32, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, 0x10005, 7, {}};
    memset(good.pipelineCacheUUID, 0xAB, VK_UUID_SIZE);
    struct Case {
        const char* what;
        void (*change)(VkPipelineCacheHeaderVersionOne&);
        size_t size;
        bool ok;
    } cases[] = {
        {"this device", [](VkPipelineCacheHeaderVersionOne&) {}, 32, true},
        {"shorter than the header", [](VkPipelineCacheHeaderVersionOne&) {}, 31, false},
        {"another vendor", [](VkPipelineCacheHeaderVersionOne& h) { h.vendorID++; }, 32, false},
        {"another device", [](VkPipelineCacheHeaderVersionOne& h) { h.deviceID++; }, 32, false},
        {"another driver build", [](VkPipelineCacheHeaderVersionOne& h) { h.pipelineCacheUUID[15] = 0; }, 32, false},
        {"another header version", [](VkPipelineCacheHeaderVersionOne& h) { h.headerVersion = (VkPipelineCacheHeaderVersion)2; }, 32, false},
        {"a header size beyond the data", [](VkPipelineCacheHeaderVersionOne& h) { h.headerSize = 64; }, 32, false},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy of the good header, so one case's change never
        // carries into the next.
        VkPipelineCacheHeaderVersionOne h = good;
        c.change(h);
        EXPECT_EQ(vk_pipeline_cache_header_ok(&h, c.size, props), c.ok) << c.what;
    }
}

TEST(VkDevice, AnExitKeepsItsStatusAndSavesThePipelineCacheUnlessItHoldsTheQueue) {
    struct Case {
        const char* mode;
        int status;
        bool data_root;  // the child chose a data folder (the runtime always does)
        bool saved;
    } cases[] = {{"exit-5", 5, true, true}, {"exit-holding-queue", 4, true, false},
                 {"exit-5", 5, false, false}};  // a process without one leaves nothing
    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    for (const Case& c : cases) {
        TempDir dir;
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        std::vector<std::string> env;
        // gpu_test_env_entries is a null-terminated list, and the loop stops at the null.
        for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
        env.push_back("QUINTREL_VK_TRACE=1");
        // child_main calls data_root_init only when this variable is set, so leaving it out gives
        // a process with no data folder.
        if (c.data_root) env.push_back("QUINTREL_DATA_ROOT=" + dir.path);
        TestChildResult r = run_test_child(c.mode, env);
        // The working folder is restored before the checks, while this iteration's TempDir still
        // exists.
        ASSERT_EQ(chdir(old_cwd), 0);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == c.status) << c.mode << " status " << r.status
                                                                              << "\n" << r.err;
        EXPECT_EQ(exists(dir / "cache/vk_pipelines.bin"), c.saved) << c.mode;
        EXPECT_EQ(count_of(r.err, "[vk] exit: saving the pipeline cache\n"), c.saved ? 1 : 0) << r.err;
        // The terminating line shows up exactly once in every case, including when the queue was
        // held and the save was skipped.
        EXPECT_EQ(count_of(r.err, "[vk] exit: terminating\n"), 1) << r.err;
    }
}

TEST(VkDevice, AMissingValidationLayerIsOneLineAndTheDeviceStartsWithoutIt) {
    TempDir empty;  // the loader looks for explicit layers here only
    std::vector<std::string> env;
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    // Pointing VK_LAYER_PATH at an empty folder leaves the loader no validation layer to find.
    env.push_back("VK_LAYER_PATH=" + empty.path);
    TestChildResult r = run_test_child("no-layer", env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    // -6 is VK_ERROR_LAYER_NOT_PRESENT, and the test expects it to be reported on exactly one
    // line.
    EXPECT_EQ(count_of(r.err, "[vk] validation layer unavailable (-6); continuing without\n"), 1) << r.err;
    EXPECT_NE(r.err.find("[vk] using llvmpipe"), std::string::npos) << r.err;
}

// QUINTREL_VK_FORCE_GMEM: lavapipe's small shared heap no longer forces the
// copies mode, so tests can run the heap import (by device address here).
TEST(VkDevice, ForcedGuestHeapImportTakesTheDeviceAddressMode) {
    std::vector<std::string> env;
    for (const char* const* e = gpu_test_env_entries(); *e; e++) env.push_back(*e);
    env.push_back("QUINTREL_VK_FORCE_GMEM=1");
    TestChildResult r = run_test_child("force-gmem", env);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status << "\n" << r.err;
    EXPECT_NE(r.err.find("[vk] shader global memory: the heap through its device address\n"), std::string::npos)
        << r.err;
    // With the import forced, the line saying that the small shared heap was not imported must not
    // appear.
    EXPECT_EQ(r.err.find("[vk] shared GPU memory is"), std::string::npos) << r.err;
}

TEST(VkDevice, ChoosesTheMemoryTypeForEachUse) {
    const VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    const VkMemoryPropertyFlags visible = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    const VkMemoryPropertyFlags cached = VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    // A discrete GPU's usual types: 0 device-local, 1 host, 2 host cached, 3 shared (resizable BAR).
    VkPhysicalDeviceMemoryProperties mem = {};
    // memoryHeapCount stays 0 because this table only looks at the type flags and type_bits.
    mem.memoryTypeCount = 4;
    mem.memoryTypes[0] = {local, 0};
    mem.memoryTypes[1] = {visible, 1};
    mem.memoryTypes[2] = {visible | cached, 1};
    mem.memoryTypes[3] = {local | visible, 0};
    const VmaAllocationCreateFlags mapped = VMA_ALLOCATION_CREATE_MAPPED_BIT;
    const VmaAllocationCreateFlags write = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | mapped;
    const VmaAllocationCreateFlags read = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | mapped;
    struct Case {
        const char* what;
        VmaAllocationCreateInfo want;
        uint32_t type_bits;
        uint32_t type;
    } cases[] = {
        {"device only", {0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE}, 0xF, 0},
        {"device, written by the host", {write, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE}, 0xF, 3},
        {"host upload", {write, VMA_MEMORY_USAGE_AUTO_PREFER_HOST}, 0xF, 1},
        {"host read-back prefers cached", {read, VMA_MEMORY_USAGE_AUTO_PREFER_HOST}, 0xF, 2},
        {"the resource allows only some types", {0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE}, 0x6, 1},
        {"a required property", {0, VMA_MEMORY_USAGE_AUTO_PREFER_HOST, cached}, 0xF, 2},
        {"nothing fits", {write, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE}, 0x1, UINT32_MAX},
    };
    // Expected choices: write access from the host moves a device preference to the shared type 3.
    // A host preference picks plain host memory for uploads and cached memory for random reads.
    // type_bits 0x6 allows only types 1 and 2, so type 1 is chosen. With bits 0x1, only
    // device-local type 0 is allowed, and it cannot satisfy host writes, so the result is
    // UINT32_MAX.
    for (const Case& c : cases) EXPECT_EQ(vk_alloc_memory_type(mem, c.type_bits, c.want), c.type) << c.what;
}

TEST(VkDevice, BuffersAndImagesGetMemoryOfTheirOwn) {
    gpu_device_up();
    const VkDeviceSize size = 64 * 1024;
    // An ASSERT inside the lambda returns only from the lambda, so a failed buffer creation does
    // not stop the test body.
    auto buffer = [&](VmaMemoryUsage usage, VmaAllocationCreateFlags flags, VkBuffer* b, VmaAllocation* a,
                      VmaAllocationInfo* info) {
        VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = size;
        bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo ai = {flags, usage};
        ASSERT_EQ(vmaCreateBuffer(g_vk.vma, &bi, &ai, b, a, info), VK_SUCCESS);
        EXPECT_GE(info->size, size);
    };
    VkBuffer up, mid, down;
    VmaAllocation up_a, mid_a, down_a;
    VmaAllocationInfo up_i, mid_i, down_i;
    buffer(VMA_MEMORY_USAGE_AUTO_PREFER_HOST, VMA_ALLOCATION_CREATE_MAPPED_BIT |
           VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT, &up, &up_a, &up_i);
    buffer(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0, &mid, &mid_a, &mid_i);
    buffer(VMA_MEMORY_USAGE_AUTO_PREFER_HOST, VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT, &down, &down_a, &down_i);
    ASSERT_NE(up_i.pMappedData, nullptr);
    EXPECT_EQ(mid_i.pMappedData, nullptr);
    EXPECT_EQ(down_i.pMappedData, nullptr);  // not asked to stay mapped
    // i * 7 + 1 is truncated to a byte, so neighbouring bytes differ and a shifted copy would fail
    // the memcmp. For example, i = 37 gives 260, stored as 4.
    for (VkDeviceSize i = 0; i < size; i++) ((uint8_t*)up_i.pMappedData)[i] = (uint8_t)(i * 7 + 1);
    // The flush makes the host writes visible if the chosen memory is not coherent.
    EXPECT_EQ(vmaFlushAllocation(g_vk.vma, up_a, 0, VK_WHOLE_SIZE), VK_SUCCESS);
    // up -> mid -> down on the GPU, then read down through a counted mapping.
    VkCommandBuffer cmd = vk_cmd_main();
    VkBufferCopy whole = {0, 0, size};
    vkCmdCopyBuffer(cmd, up, mid, 1, &whole);
    // The second copy reads mid, which the first copy writes. Without this transfer write-to-read
    // barrier, the two copies could overlap.
    VkMemoryBarrier bar = {VK_STRUCTURE_TYPE_MEMORY_BARRIER};
    bar.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    bar.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 1, &bar, 0, nullptr,
                         0, nullptr);
    vkCmdCopyBuffer(cmd, mid, down, 1, &whole);
    // The test waits for the submission to complete before mapping, so down already holds the
    // copied bytes.
    ASSERT_TRUE(vk_wait_submission(vk_submit(VK_NULL_HANDLE, VK_NULL_HANDLE)));
    void* p = nullptr;
    ASSERT_EQ(vmaMapMemory(g_vk.vma, down_a, &p), VK_SUCCESS);
    void* again = nullptr;
    // VMA counts mappings: a second map returns the same pointer, so each map needs its own unmap.
    ASSERT_EQ(vmaMapMemory(g_vk.vma, down_a, &again), VK_SUCCESS);
    EXPECT_EQ(again, p);
    EXPECT_EQ(memcmp(p, up_i.pMappedData, size), 0);
    vmaUnmapMemory(g_vk.vma, down_a);
    vmaUnmapMemory(g_vk.vma, down_a);
    // An image with memory of its own.
    VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ii.imageType = VK_IMAGE_TYPE_2D;
    ii.format = VK_FORMAT_R8G8B8A8_UNORM;
    ii.extent = {256, 128, 1};
    ii.mipLevels = 1;
    ii.arrayLayers = 1;
    ii.samples = VK_SAMPLE_COUNT_1_BIT;
    ii.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    VmaAllocationCreateInfo ai = {0, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    VkImage image;
    VmaAllocation image_a;
    VmaAllocationInfo image_i;
    ASSERT_EQ(vmaCreateImage(g_vk.vma, &ii, &ai, &image, &image_a, &image_i), VK_SUCCESS);
    // 256 × 128 texels at 4 bytes each (RGBA8) is 131072 bytes, the least the allocation can be.
    EXPECT_GE(image_i.size, 256u * 128 * 4);
    EXPECT_NE(image_i.deviceMemory, up_i.deviceMemory);
    vmaDestroyImage(g_vk.vma, image, image_a);
    vmaDestroyBuffer(g_vk.vma, up, up_a);
    vmaDestroyBuffer(g_vk.vma, mid, mid_a);
    vmaDestroyBuffer(g_vk.vma, down, down_a);
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// A picture's path may name folders the working folder does not have (the
// window shot's "build/window.png" where the runtime works in build/runtime):
// they are made, and the log line names the picture by its full path.
TEST(VkDevice, SavingAPictureMakesItsFoldersAndNamesItsFullPath) {
    TempDir dir;
    char before[4096], here[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    // The working folder is read back after the chdir so the expected path matches the one the
    // runtime sees, even if the temporary folder's name leads through a link.
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    // Two RGBA pixels in one row: red, then blue.
    const uint8_t px[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    bool saved = false;
    // Neither build nor build/shots exists in the temporary folder, so the save has to make both.
    std::string err = stderr_of([&] { saved = vk_save_png("build/shots/window.png", px, 2, 1); });
    ASSERT_EQ(chdir(before), 0);
    EXPECT_TRUE(saved) << err;
    EXPECT_TRUE(exists(dir.path + "/build/shots/window.png"));
    EXPECT_EQ(err, std::string("[vk] saved ") + here + "/build/shots/window.png (2x1)\n");
}
