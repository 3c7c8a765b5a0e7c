// NVN sampler state to Vulkan samplers; one sampler per distinct state.
#include "nvn/vulkan/textures/vk_sampler.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#include "diag/log.h"
#include "nvn/vulkan/device/vk_device.h"
#include "platform/env_settings.h"

namespace {

// The slot index is masked with kCacheSlots - 1, so this must stay a power of two; one slot is
// always left empty, so at most 4095 states get their own sampler.
constexpr uint32_t kCacheSlots = 4096;  // distinct sampler states kept (lavapipe allows 32768 samplers)

// One open-addressing entry: it is empty while sampler is VK_NULL_HANDLE, and state holds the raw
// record bytes that lookups compare with memcmp.
struct SamplerSlot {
    uint8_t state[NVN_SAMPLER_STATE_BYTES];
    VkSampler sampler;
};

// Process-wide state behind one non-recursive mutex: the hashed sampler table, the two basic
// samplers (index 0 nearest, 1 linear) and the environment settings; full_logged limits the
// table-full message to one line.
struct SamplerCache {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    SamplerSlot slots[kCacheSlots];
    uint32_t used = 0;
    bool full_logged = false;
    VkSampler basic[2] = {};
    bool env_read = false;
    VkSamplerEnv env;
};
SamplerCache g_samplers;

// Maps an NVN wrap value to a Vulkan address mode; 1 and every value not listed fall through to
// REPEAT.
VkSamplerAddressMode address_mode(uint32_t wrap) {
    switch (wrap) {
    case 0: case 7: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    case 2: case 3: return VK_SAMPLER_ADDRESS_MODE_MIRROR_CLAMP_TO_EDGE;
    case 4: case 5: return VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    case 6: return VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT;
    default: return VK_SAMPLER_ADDRESS_MODE_REPEAT;
    }
}

// Xor-then-multiply hash over every state byte; vk_sampler uses only its low 12 bits as the
// starting slot and resolves collisions by linear probing.
uint64_t state_hash(const uint8_t* bytes) {
    uint64_t h = 0xCBF29CE484222325ull;
    for (size_t i = 0; i < NVN_SAMPLER_STATE_BYTES; ++i) h = (h ^ bytes[i]) * 0x100000001B3ull;
    return h;
}

// Creates the sampler on the global device; a failed call is handled by VK_CHECK.
VkSampler create(const VkSamplerCreateInfo& info) {
    VkSampler s = VK_NULL_HANDLE;
    VK_CHECK(vkCreateSampler(g_vk.dev, &info, nullptr, &s));
    return s;
}

}  // namespace

// Builds the create record from the sampler record alone, with no Vulkan calls. desc is zeroed
// first so pNext and every field not set below start at zero; because info.pNext may point at
// desc->border, desc must stay in place while info is in use.
void vk_sampler_describe(const HostSampler& s, const VkSamplerEnv& env, bool custom_border, float max_bias,
                         VkSamplerDesc* desc) {
    std::memset(desc, 0, sizeof(*desc));
    VkSamplerCreateInfo& ci = desc->info;
    ci.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    const uint32_t m = s.min_filter;
    ci.magFilter = s.mag_filter == 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    // min_filter 1, 3 and 5 filter linearly within a level; 4 and 5 also blend between levels, and
    // 0 and 1 use no mipmaps (see maxLod below).
    ci.minFilter = (m == 1 || m == 3 || m == 5) ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
    ci.mipmapMode = (m == 4 || m == 5) ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    ci.addressModeU = address_mode(s.wrap[0]);
    ci.addressModeV = address_mode(s.wrap[1]);
    ci.addressModeW = address_mode(s.wrap[2]);

    // Guest LODs may be NaN, which Vulkan does not take.
    float lo = std::isnan(s.lod_min) ? 0.0f : s.lod_min;
    float hi = std::isnan(s.lod_max) ? 1000.0f : s.lod_max;
    ci.minLod = lo;
    // Non-mipmapped filters pin the range to lo..lo+0.25 so only the base level is read: lod_min 0
    // gives maxLod 0.25. Otherwise the range is capped at 1000, and the next line keeps maxLod no
    // lower than minLod, so lod_min 4 with lod_max 2 gives 4..4.
    ci.maxLod = (m == 0 || m == 1) ? lo + 0.25f : std::fmin(hi, 1000.0f);
    ci.maxLod = std::fmax(ci.minLod, ci.maxLod);
    float bias = std::isnan(s.lod_bias) ? 0.0f : s.lod_bias;
    // Clamped to the device limit in both directions: with max_bias 15, a bias of 20 becomes 15
    // and -20 becomes -15.
    ci.mipLodBias = std::fmax(-max_bias, std::fmin(bias, max_bias));
    // Anisotropy turns on only above 1 and is capped at 16.
    if (s.max_anisotropy > 1.0f) {
        ci.anisotropyEnable = VK_TRUE;
        ci.maxAnisotropy = std::fmin(s.max_anisotropy, 16.0f);
    }
    // The environment overrides apply only to mipmapped filters (min_filter 2 and up);
    // QUINTREL_SAMPLER_TEST opens the full LOD range and forces 16x anisotropy.
    if (m >= 2 && env.lod_min > 0) ci.minLod = std::fmax(ci.minLod, env.lod_min);
    if (m >= 2 && env.sampler_test) {
        ci.minLod = 0, ci.maxLod = 1000;
        ci.anisotropyEnable = VK_TRUE, ci.maxAnisotropy = 16;
    }
    // The floor of QUINTREL_LOD_MIN may pass the maximum: keep the range whole.
    if (ci.maxLod < ci.minLod) ci.maxLod = ci.minLod;

    if (s.compare_mode != 0) {
        ci.compareEnable = VK_TRUE;
        uint32_t op = s.compare_func - 1;  // NVN 1 NEVER .. 8 ALWAYS; 0 wraps to ALWAYS
        // Example: compare_func 4 gives op 3, VK_COMPARE_OP_LESS_OR_EQUAL; QUINTREL_NO_SHADOW
        // makes every comparison pass.
        ci.compareOp = (env.no_shadow || op >= 7) ? VK_COMPARE_OP_ALWAYS : VkCompareOp(op);
    }

    const bool border = ci.addressModeU == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                        ci.addressModeV == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER ||
                        ci.addressModeW == VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER;
    // Transparent black is the default both without border addressing and for a colour matching no
    // built-in border when custom borders are unavailable.
    ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    if (border) {
        float c[4];
        std::memcpy(c, s.border_color, 16);
        // Exact comparisons against the three built-in border colours; only other colours need the
        // custom-border extension.
        if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        } else if (c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 1.0f) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK;
        } else if (c[0] == 1.0f && c[1] == 1.0f && c[2] == 1.0f && c[3] == 1.0f) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE;
        } else if (custom_border) {
            ci.borderColor = VK_BORDER_COLOR_FLOAT_CUSTOM_EXT;
            desc->border.sType = VK_STRUCTURE_TYPE_SAMPLER_CUSTOM_BORDER_COLOR_CREATE_INFO_EXT;
            std::memcpy(desc->border.customBorderColor.float32, c, 16);
            // VK_FORMAT_UNDEFINED leaves the custom border's format unspecified.
            desc->border.format = VK_FORMAT_UNDEFINED;
            ci.pNext = &desc->border;
        }
    }
}

VkSampler vk_sampler(HostSampler* s) {
    // Pool entries are read by several threads: the handle is read and set whole.
    if (uint64_t h = __atomic_load_n(&s->renderer_handle, __ATOMIC_ACQUIRE)) return VkSampler(h);
    SamplerCache& c = g_samplers;
    pthread_mutex_lock(&c.lock);
    // Read under the lock on the first creation only.
    if (!c.env_read) {
        const char* lod = env_get("QUINTREL_LOD_MIN");
        c.env.lod_min = lod ? std::strtof(lod, nullptr) : 0.0f;
        if (std::isnan(c.env.lod_min)) c.env.lod_min = 0;
        c.env.sampler_test = env_get("QUINTREL_SAMPLER_TEST") != nullptr;
        c.env_read = true;
    }
    c.env.no_shadow = env_get("QUINTREL_NO_SHADOW") != nullptr;  // looked up at each creation
    // The key is the first NVN_SAMPLER_STATE_BYTES of the record, so records with equal bytes
    // share one VkSampler.
    uint8_t key[NVN_SAMPLER_STATE_BYTES];
    std::memcpy(key, s, sizeof key);
    uint32_t at = uint32_t(state_hash(key)) & (kCacheSlots - 1);
    VkSampler found = VK_NULL_HANDLE;
    // Linear probing from the hashed slot: an empty slot ends the search and receives the new
    // state, while a byte-equal slot returns its sampler. Example: if slot 100 holds another state
    // and slot 101 is empty, a new state hashing to 100 goes into 101.
    for (uint32_t probe = 0; probe < kCacheSlots; ++probe, at = (at + 1) & (kCacheSlots - 1)) {
        SamplerSlot& slot = c.slots[at];
        if (slot.sampler == VK_NULL_HANDLE) {
            if (c.used + 1 >= kCacheSlots) break;  // keep one slot free so probes end
            VkSamplerDesc desc;
            vk_sampler_describe(*s, c.env, g_vk.has_custom_border_color != 0, g_vk.props.limits.maxSamplerLodBias,
                                &desc);
            std::memcpy(slot.state, key, sizeof key);
            slot.sampler = create(desc.info);
            c.used++;
            found = slot.sampler;
            break;
        }
        if (std::memcmp(slot.state, key, sizeof key) == 0) {
            found = slot.sampler;
            break;
        }
    }
    // found stays null only when a new state finds no room in the table.
    if (found == VK_NULL_HANDLE && !c.full_logged) {
        c.full_logged = true;
        rt_log("[vk] sampler cache full (%u states): further new states sample with the linear sampler\n", c.used);
    }
    pthread_mutex_unlock(&c.lock);
    // The fallback is fetched after unlocking because vk_sampler_basic takes the same
    // non-recursive lock. It is not stored in the record, so later calls try the table again.
    if (found == VK_NULL_HANDLE) return vk_sampler_basic(1);
    // Cached in the record so later calls return from the lock-free check at the top.
    __atomic_store_n(&s->renderer_handle, uint64_t(found), __ATOMIC_RELEASE);
    return found;
}

// Lazily creates and keeps one nearest sampler (argument 0) and one linear sampler (any nonzero
// argument); maxLod 0.25 restricts both to the base level.
VkSampler vk_sampler_basic(uint32_t linear) {
    SamplerCache& c = g_samplers;
    const uint32_t i = linear ? 1 : 0;
    pthread_mutex_lock(&c.lock);
    if (!c.basic[i]) {
        VkSamplerCreateInfo ci = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
        ci.magFilter = ci.minFilter = i ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
        ci.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        ci.addressModeU = ci.addressModeV = ci.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        ci.minLod = 0, ci.maxLod = 0.25f;
        ci.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
        c.basic[i] = create(ci);
    }
    VkSampler s = c.basic[i];
    pthread_mutex_unlock(&c.lock);
    return s;
}
