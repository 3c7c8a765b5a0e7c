// The NVN device entry points, called through their bound addresses.
#include <gtest/gtest.h>

#include "cpu/registry.h"
#include "nvn/nvn_device.h"
#include "nvn/vulkan/device/vk_device.h"
#include "nvn_harness.h"
#include "platform/plat.h"
#include "support/test_output.h"

namespace {

// Every lookup path must agree: a name's stub lies in the stub area, asking twice gives the same
// stub, and nvnDeviceGetProcAddress answers what the loader answers.
TEST(NvnDevice, FunctionsAreFoundByName) {
    NvnHarness h;
    uint64_t loader = NvnHarness::bootstrap_stub();
    uint64_t init = h.proc("nvnDeviceInitialize");
    EXPECT_GE(init, GUEST_STUB_BASE);
    EXPECT_LT(init, GUEST_STUB_BASE + GUEST_STUB_AREA_SIZE);
    EXPECT_EQ(h.proc("nvnDeviceInitialize"), init);
    // Through the device: the same stubs.
    uint64_t get_proc = h.proc("nvnDeviceGetProcAddress");
    // GetProcAddress takes the device in x0 and the name in x1; the next line passes a zero device
    // and still gets the loader's own stub, so a zero device does not stop the lookup.
    EXPECT_EQ(h.run(get_proc, {h.alloc(64), h.string("nvnDeviceInitialize")}, {}), init);
    EXPECT_EQ(h.run(get_proc, {0, h.string("nvnBootstrapLoader")}, {}), loader);
    // A name nobody implements still has a stub, the same each time; calling
    // it reaches the unimplemented fallback, which answers 0.
    uint64_t unknown = h.proc("nvnCorvaleNoSuchFunction");
    EXPECT_NE(unknown, 0u);
    EXPECT_EQ(h.proc("nvnCorvaleNoSuchFunction"), unknown);
    EXPECT_EQ(hle_lookup("nvnCorvaleNoSuchFunction"), nullptr);
    // x0 is 7 and x1.. hold kUntouched; the fallback's log is captured and dropped, and its answer
    // must be 0.
    stderr_of([&] { EXPECT_EQ(h.run(unknown, {7}, {}), 0u); });
    // Empty, null, unterminated within the name limit or outside guest memory: 0.
    uint64_t long_name = h.alloc(1024);
    memset(guest(long_name), 'n', 1024);
    // The five names are an empty string, null, 1024 'n' bytes with no terminator, the low address
    // 0x100 and the last byte before GUEST_RANGE_END; both lookup entry points must answer 0 for
    // each.
    for (uint64_t name : std::initializer_list<uint64_t>{h.string(""), 0, long_name, 0x100, GUEST_RANGE_END - 1}) {
        EXPECT_EQ(h.run(loader, {name}, {}), 0u) << std::hex << name;
        EXPECT_EQ(h.run(get_proc, {0, name}, {}), 0u) << std::hex << name;
    }
}

TEST(NvnDevice, InitializeWaitsForTheRendererOnceAndLogs) {
    NvnHarness h;
    g_vk.device_ready.store(1);  // no main loop here: the renderer counts as ready
    static int waits = 0;        // over repeats of the test in one process
    std::string log = stderr_of([&] {
        EXPECT_EQ(h.call("nvnDeviceInitialize", {h.alloc(64), h.alloc(64)}), 1u);
        EXPECT_EQ(h.call("nvnDeviceInitialize", {h.alloc(64), h.alloc(64)}), 1u);
    });
    EXPECT_EQ(count_of(log, "[nvn] device initialized\n"), 2) << log;
    waits += count_of(log, ", swapchain 0x0\n");  // the renderer's wait logs its line
    EXPECT_EQ(waits, 1) << log;                       // once per process
}

TEST(NvnDevice, IntegersComeFromTheTable) {
    NvnHarness h;
    uint64_t out = h.alloc(8), device = h.alloc(8);
    struct Case {
        uint64_t index;
        int32_t value;
    } cases[] = {
        {0, 53}, {1, 311}, {3, 65536}, {32, 2147483647}, {43, 262144}, {52, 0}, {57, 32}, {64, 1}, {65, 0},
        {0xFFFFFFFF, 0}, {0xFFFFFFFF00000001ull, 311},  // only the low 32 bits count
    };
    // Presetting -7 before each call makes the rows expecting 0 (52, 65, 0xFFFFFFFF) show that 0
    // was written rather than the slot left alone; x1 carries the index, x2 the out pointer.
    for (const Case& c : cases) {
        *h.at<int32_t>(out) = -7;
        EXPECT_EQ(h.call("nvnDeviceGetInteger", {device, c.index, out}), device);  // x0 as it was
        EXPECT_EQ(*h.at<int32_t>(out), c.value) << c.index;
    }
    // An out pointer outside guest memory is skipped.
    std::string log = stderr_of([&] { h.call("nvnDeviceGetInteger", {0, 0, 0x10}); });
    // The refusal of the low address 0x10 is checked only through its log line.
    EXPECT_NE(log.find("outside guest memory"), std::string::npos) << log;
}

// Reports hold ticks in their second 64-bit word and come back as ticks * 625 / 384, truncated:
// 614400000 ticks give 1600000 * 625 = 1000000000 ns, and 1 tick gives 1.
TEST(NvnDevice, TimestampsAndHandles) {
    NvnHarness h;
    uint64_t report = h.alloc(16);
    struct Case {
        uint64_t ticks, ns;
    } cases[] = {
        // The renderer writes reports in the GPU's 614.4 MHz ticks.
        {614400000, 1000000000}, {384, 625}, {1, 1}, {0, 0},
        {384ull << 54, 625ull << 54},  // the product with 625 needs more than 64 bits
    };
    for (const Case& c : cases) {
        h.at<uint64_t>(report)[1] = c.ticks;
        EXPECT_EQ(h.call("nvnDeviceGetTimestampInNanoseconds", {0, report}), c.ns) << c.ticks;
    }
    uint64_t before = plat_now_ns();
    uint64_t now = h.call("nvnDeviceGetCurrentTimestampInNanoseconds", {0});
    EXPECT_GE(now, before);
    EXPECT_LE(now, plat_now_ns());

    // Texture handles keep the low 20 bits of the texture id in x1 and put the low 12 bits of the
    // sampler id in x2 at bit 20: 0x123456 becomes 0x23456, 0x1001 becomes 1 << 20, together
    // 0x123456; the separate handles use one half each.
    struct Handle {
        const char* name;
        uint64_t x1, x2, handle;
    } handles[] = {
        {"nvnDeviceGetTextureHandle", 0x123456, 0x1001, 0x00123456},  // sampler bit 12 falls out
        {"nvnDeviceGetTextureHandle", 0xFFFFFFFF00000005ull, 0x7, 0x00700005},
        {"nvnDeviceGetTexelFetchHandle", 0x123456, 0, 0x23456},
        {"nvnDeviceGetImageHandle", 0xFFFFF, 0, 0xFFFFF},
        {"nvnDeviceGetSeparateTextureHandle", 0x100001, 0, 1},
        {"nvnDeviceGetSeparateSamplerHandle", 0x1001, 0, 0x00100000},
        {"nvnDeviceGetSeparateSamplerHandle", 0xFFF, 0, 0xFFF00000},
    };
    for (const Handle& c : handles) EXPECT_EQ(h.call(c.name, {0, c.x1, c.x2}), c.handle) << c.name;
}

TEST(NvnDevice, ModesLastUntilTheReboot) {
    NvnHarness h;
    std::string log = stderr_of([&] {
        h.call("nvnDeviceSetWindowOriginMode", {0, 1});
        // x1 = 0x100000001 is logged and read back as 1, so only its low 32 bits are kept.
        h.call("nvnDeviceSetDepthMode", {0, 0x100000001ull});
    });
    EXPECT_NE(log.find("[nvn] window origin mode 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[nvn] depth mode 1\n"), std::string::npos) << log;
    EXPECT_EQ(h.call("nvnDeviceGetWindowOriginMode", {0}), 1u);
    EXPECT_EQ(h.call("nvnDeviceGetDepthMode", {0}), 1u);
    EXPECT_EQ(nvn_window_origin_mode(), 1u);
    EXPECT_EQ(nvn_depth_mode(), 1u);
    // reset_hooks_run stands in for the reboot; after it both getters answer 0 again, the same
    // global state nvn_window_origin_mode and nvn_depth_mode read.
    reset_hooks_run();
    EXPECT_EQ(h.call("nvnDeviceGetWindowOriginMode", {0}), 0u);
    EXPECT_EQ(h.call("nvnDeviceGetDepthMode", {0}), 0u);
}

TEST(NvnDevice, BuilderAndFixedAnswers) {
    NvnHarness h;
    uint64_t b = h.alloc(16);
    // 0x700000005 reads back as 5, only the low 32 bits kept, and SetDefaults then clears the
    // flags to 0.
    h.call("nvnDeviceBuilderSetFlags", {b, 0x700000005ull});
    EXPECT_EQ(h.call("nvnDeviceBuilderGetFlags", {b}), 5u);
    h.call("nvnDeviceBuilderSetDefaults", {b});
    EXPECT_EQ(h.call("nvnDeviceBuilderGetFlags", {b}), 0u);

    struct Fixed {
        const char* name;
        uint64_t x0;
    } fixed[] = {
        {"nvnDeviceGenerateDebugDomainId", 1}, {"nvnDeviceRegisterFastClearColor", 1},
        {"nvnDeviceRegisterFastClearColori", 1}, {"nvnDeviceRegisterFastClearColorui", 1},
        {"nvnDeviceRegisterFastClearDepth", 1}, {"nvnDeviceIsExternalDebuggerAttached", 0},
        {"nvnDeviceFinalize", 0x1234}, {"nvnDeviceSetDebugLabel", 0x1234},
        {"nvnDeviceSetIntermediateShaderCache", 0x1234}, {"nvnDeviceInstallDebugCallback", 0x1234},
        {"nvnDeviceApplyDeferredFinalizes", 0x1234}, {"nvnDeviceFinalizeCommandHandle", 0x1234},
        {"nvnDeviceWalkDebugDatabase", 0x1234},
    };
    // Each entry point gets x0 = 0x1234 and must leave the listed x0: 1 from the id generator and
    // the fast-clear registrations, 0 from the debugger query, and 0x1234 unchanged from the
    // others.
    for (const Fixed& f : fixed) EXPECT_EQ(h.call(f.name, {0x1234}), f.x0) << f.name;
}

}  // namespace
