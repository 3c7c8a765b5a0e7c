#include "diag/fnprof.h"
#include "boot/startup.h"

// Before main, in this order: the guest range, then the profiler, which must
// come after everything that registers overrides. One initialiser keeps the
// order in one place; its priority puts it ahead of every ordinary static
// initialiser of the runtime.
__attribute__((constructor(101))) static void startup_static_init() {
    guest_space_reserve();
    fnprof_init();
}

int main(int argc, char** argv) {
    return runtime_main(argc, argv);
}
