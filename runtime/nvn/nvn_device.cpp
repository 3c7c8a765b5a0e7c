/*
 * Answers the game's NVN device calls on the host. Each handler reads its arguments from the guest
 * context's x registers and answers in x0 or through a checked guest pointer. Name lookups go
 * through answer_proc_address to the HLE stub registry, and nvnDeviceInitialize waits once for the
 * Vulkan device. The window origin and depth modes live in g_nvn_device: the renderer reads them
 * and the reset hook zeroes them. The HLE_BINDING lines at the end tie each NVN name to its
 * handler, and many names share one that answers a constant or does nothing.
 */
#include "nvn/nvn_device.h"

#include <atomic>

#include "cpu/dispatch.h"
#include "cpu/registry.h"
#include "diag/log.h"
#include "nvn/nvn_guest.h"
#include "nvn/vulkan/vk_calls.h"
#include "platform/plat.h"

namespace {

// Answers for nvnDeviceGetInteger, indexed by the integer id the game passes; the array holds
// NVN_DEVICE_INFO_COUNT entries, so any id at or past that count reads as 0 instead.
constexpr int32_t kDeviceInfo[NVN_DEVICE_INFO_COUNT] = {
    53,    311,   14,     65536, 256,  8,   16,      4,     16,    32,    16,    4,     4,
    4,     16,    32,     32,    256,  256, 4,       8,     65536, 4096,  256,   256,   4096,
    131072, 16,   1536,   1024,  64,   1536, 2147483647, 65535, 65535, 8,  1048576, 4096, 16,
    65536, 1,     1,      1,     262144, 15, 2048,    1,     5,     1,     15,    256,   1,
    0,     0,     0,      256,   1,    32,  1,       1,     1,     1,     1,     1,     1,
};

// Longest NVN function name asked for by name.
constexpr size_t kProcNameMax = 256;

// The modes are atomics so that a setter on one thread and a reader on another need no lock.
struct NvnDeviceState {
    std::atomic<uint32_t> window_origin_mode{0};
    std::atomic<uint32_t> depth_mode{0};
    std::atomic<bool> device_ready{false};  // never cleared: the renderer's device outlives reboots
};
constinit NvnDeviceState g_nvn_device;

// x0 := the stub address of the NVN function named at `name`, 0 for a null,
// empty or unreadable name.
void answer_proc_address(GuestContext* ctx, const char* entry, uint64_t name) {
    // The buffer bounds the name: a name with no terminator within 256 bytes is refused and
    // answers 0, like an empty one.
    char text[kProcNameMax];
    if (name == 0 || nvn_guest_string(entry, name, text, sizeof text) <= 0) {
        ctx->x[0] = 0;
        return;
    }
    ctx->x[0] = hle_stub_register(text, hle_lookup(text));
}

// The two entry points differ only in the register holding the name: x0 for the bootstrap loader,
// x1 for GetProcAddress.
void nvn_bootstrap_loader(GuestContext* ctx) { answer_proc_address(ctx, __func__, ctx->x[0]); }
void nvn_device_get_proc_address(GuestContext* ctx) { answer_proc_address(ctx, __func__, ctx->x[1]); }

// The device builder is treated as a bare 32-bit flags word at x0. A refused pointer is skipped,
// and GetFlags then answers 0.
void nvn_device_builder_set_defaults(GuestContext* ctx) {
    if (uint32_t* flags = nvn_guest<uint32_t>(__func__, ctx->x[0])) *flags = 0;
}
void nvn_device_builder_set_flags(GuestContext* ctx) {
    if (uint32_t* flags = nvn_guest<uint32_t>(__func__, ctx->x[0])) *flags = (uint32_t)ctx->x[1];
}
void nvn_device_builder_get_flags(GuestContext* ctx) {
    uint32_t* flags = nvn_guest<uint32_t>(__func__, ctx->x[0]);
    ctx->x[0] = flags ? *flags : 0;
}

void nvn_device_initialize(GuestContext* ctx) {
    // exchange makes only the first call in the process wait for the Vulkan device. Every later
    // call, including one after a reboot, answers 1 at once.
    if (!g_nvn_device.device_ready.exchange(true)) vk_wait_device_ready();
    rt_log("[nvn] device initialized\n");
    ctx->x[0] = 1;
}

// x1 holds the id and x2 the out-pointer. An out-of-range id still writes 0 rather than leaving
// the guest word untouched.
void nvn_device_get_integer(GuestContext* ctx) {
    uint32_t index = (uint32_t)ctx->x[1];
    int32_t value = index < NVN_DEVICE_INFO_COUNT ? kDeviceInfo[index] : 0;
    nvn_out_u32(__func__, ctx->x[2], (uint32_t)value);
}

void nvn_device_get_current_timestamp(GuestContext* ctx) { ctx->x[0] = plat_now_ns(); }

void nvn_device_get_timestamp(GuestContext* ctx) {
    // The report is 16 bytes, and its second 8-byte word holds the tick count; a refused report
    // answers 0.
    const uint64_t* report = (const uint64_t*)nvn_guest_block(__func__, ctx->x[1], 16);
    ctx->x[0] = report ? nvn_ticks_to_ns(report[1]) : 0;
}

// Packs the sampler id (x2) into bits 20..31 and the texture id (x1) into bits 0..19, so texture 5
// with sampler 3 gives 0x300005. Texture ids wider than 20 bits lose their high bits (0x123456
// becomes 0x23456), and the 32-bit shift drops sampler bits above 12.
void nvn_device_get_texture_handle(GuestContext* ctx) {
    ctx->x[0] = (uint32_t)((uint32_t)ctx->x[2] << 20) | (ctx->x[1] & 0xFFFFF);
}
void nvn_device_get_texture_id_handle(GuestContext* ctx) { ctx->x[0] = ctx->x[1] & 0xFFFFF; }
void nvn_device_get_separate_sampler_handle(GuestContext* ctx) { ctx->x[0] = (uint32_t)((uint32_t)ctx->x[1] << 20); }

// The mode is stored as given, with no range check; the depth mode setter does the same.
void nvn_device_set_window_origin_mode(GuestContext* ctx) {
    g_nvn_device.window_origin_mode.store((uint32_t)ctx->x[1]);
    rt_log("[nvn] window origin mode %u\n", (uint32_t)ctx->x[1]);
}
void nvn_device_get_window_origin_mode(GuestContext* ctx) { ctx->x[0] = g_nvn_device.window_origin_mode.load(); }
void nvn_device_set_depth_mode(GuestContext* ctx) {
    g_nvn_device.depth_mode.store((uint32_t)ctx->x[1]);
    rt_log("[nvn] depth mode %u\n", (uint32_t)ctx->x[1]);
}
void nvn_device_get_depth_mode(GuestContext* ctx) { ctx->x[0] = g_nvn_device.depth_mode.load(); }

void nvn_device_answer_one(GuestContext* ctx) { ctx->x[0] = 1; }
void nvn_device_answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }
void nvn_device_nothing(GuestContext*) {}

}  // namespace

uint32_t nvn_window_origin_mode() { return g_nvn_device.window_origin_mode.load(); }
uint32_t nvn_depth_mode() { return g_nvn_device.depth_mode.load(); }

// Only the two modes go back to 0; device_ready stays set, so nvnDeviceInitialize does not wait
// again.
void nvn_device_modes_reset() {
    g_nvn_device.window_origin_mode.store(0);
    g_nvn_device.depth_mode.store(0);
}
RESET_HOOK(nvn_device_modes_reset, 13);

// The product is taken in 128 bits so that large tick counts do not overflow before the division:
// 614400000 ticks give 614400000 x 625 / 384 = 1000000000 ns.
uint64_t nvn_ticks_to_ns(uint64_t ticks) { return (uint64_t)((unsigned __int128)ticks * 625 / 384); }

// The texel fetch, image and separate texture handles below all share one handler that answers
// just the texture id.
HLE_BINDING("nvnBootstrapLoader", nvn_bootstrap_loader);
HLE_BINDING("nvnDeviceGetProcAddress", nvn_device_get_proc_address);
HLE_BINDING("nvnDeviceBuilderSetDefaults", nvn_device_builder_set_defaults);
HLE_BINDING("nvnDeviceBuilderSetFlags", nvn_device_builder_set_flags);
HLE_BINDING("nvnDeviceBuilderGetFlags", nvn_device_builder_get_flags);
HLE_BINDING("nvnDeviceInitialize", nvn_device_initialize);
HLE_BINDING("nvnDeviceGetInteger", nvn_device_get_integer);
HLE_BINDING("nvnDeviceGetCurrentTimestampInNanoseconds", nvn_device_get_current_timestamp);
HLE_BINDING("nvnDeviceGetTimestampInNanoseconds", nvn_device_get_timestamp);
HLE_BINDING("nvnDeviceGetTextureHandle", nvn_device_get_texture_handle);
HLE_BINDING("nvnDeviceGetTexelFetchHandle", nvn_device_get_texture_id_handle);
HLE_BINDING("nvnDeviceGetImageHandle", nvn_device_get_texture_id_handle);
HLE_BINDING("nvnDeviceGetSeparateTextureHandle", nvn_device_get_texture_id_handle);
HLE_BINDING("nvnDeviceGetSeparateSamplerHandle", nvn_device_get_separate_sampler_handle);
HLE_BINDING("nvnDeviceSetWindowOriginMode", nvn_device_set_window_origin_mode);
HLE_BINDING("nvnDeviceGetWindowOriginMode", nvn_device_get_window_origin_mode);
HLE_BINDING("nvnDeviceSetDepthMode", nvn_device_set_depth_mode);
HLE_BINDING("nvnDeviceGetDepthMode", nvn_device_get_depth_mode);
// These answer a constant and record nothing: 1 for the debug domain id and the fast clear
// registrations, 0 for the debugger query.
HLE_BINDING("nvnDeviceGenerateDebugDomainId", nvn_device_answer_one);
HLE_BINDING("nvnDeviceRegisterFastClearColor", nvn_device_answer_one);
HLE_BINDING("nvnDeviceRegisterFastClearColori", nvn_device_answer_one);
HLE_BINDING("nvnDeviceRegisterFastClearColorui", nvn_device_answer_one);
HLE_BINDING("nvnDeviceRegisterFastClearDepth", nvn_device_answer_one);
HLE_BINDING("nvnDeviceIsExternalDebuggerAttached", nvn_device_answer_zero);
// No-ops: x0 is left as the game passed it.
HLE_BINDING("nvnDeviceFinalize", nvn_device_nothing);
HLE_BINDING("nvnDeviceSetDebugLabel", nvn_device_nothing);
HLE_BINDING("nvnDeviceSetIntermediateShaderCache", nvn_device_nothing);
HLE_BINDING("nvnDeviceInstallDebugCallback", nvn_device_nothing);
HLE_BINDING("nvnDeviceApplyDeferredFinalizes", nvn_device_nothing);
HLE_BINDING("nvnDeviceFinalizeCommandHandle", nvn_device_nothing);
HLE_BINDING("nvnDeviceWalkDebugDatabase", nvn_device_nothing);
