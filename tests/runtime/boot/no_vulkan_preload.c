/* Preloaded into the runtime by a start-up test: the Vulkan loader library
 * cannot be opened, as on a PC without a Vulkan driver; every other library
 * opens as usual. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <string.h>

void* dlopen(const char* name, int flags) {
    static void* (*real_dlopen)(const char*, int);
    if (name && strstr(name, "libvulkan")) return NULL;
    if (!real_dlopen) real_dlopen = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
    return real_dlopen(name, flags);
}
