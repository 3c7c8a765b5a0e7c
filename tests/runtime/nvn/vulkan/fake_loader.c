/* A stand-in Vulkan loader library for the entry-point tests: it exports
   vkGetPhysicalDeviceProperties as an indirect function, whose resolver runs
   at every lookup of the name, so the test can count lookups and calls. It
   exports no other Vulkan name. */
#include <stdint.h>

static int g_resolves;
static int g_calls;

static void fake_get_properties(void* device, uint32_t* props) {
    (void)device;
    g_calls++;
    props[0] = 0x12345;
}

typedef void (*GetProperties)(void*, uint32_t*);

static GetProperties resolve_get_properties(void) {
    g_resolves++;
    return fake_get_properties;
}

void vkGetPhysicalDeviceProperties(void* device, uint32_t* props)
    __attribute__((ifunc("resolve_get_properties")));

int fake_loader_resolves(void) { return g_resolves; }
int fake_loader_calls(void) { return g_calls; }
