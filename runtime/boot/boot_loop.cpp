/*
 * Runs the game in passes. boot_loop_run calls boot_once, which may show the setup screen, builds
 * the game code when it is absent, loads the game library and modules, sets up the kernel's
 * regions and title id, starts the guest main thread at nn::init::Start, and then runs the
 * renderer's event loop until it returns a reboot kind. The loop then stops the guest threads
 * while draining window events. It restarts the whole process when the threads would not stop or a
 * clean rebuild was asked for; otherwise it tears the boot down and starts the next pass. g_boot
 * keeps the command line, the clean-rebuild flag and the build-progress throttle across passes.
 */
#include "boot/boot_loop.h"

#include <SDL2/SDL.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cpu/guest_context.h"
#include "cpu/dispatch.h"
#include "loader/game_library.h"
#include "kernel/kernel.h"
#include "diag/log.h"
#include "loader/module_loader.h"
#include "mods/mods_boot.h"
#include "net/netcfg.h"
#include "nvn/vulkan/vk_boot.h"
#include "platform/env_settings.h"
#include "platform/plat.h"
#include "platform/plat_dialog.h"
#include "cpu/registry.h"
#include "config/settings.h"
#include "setup/gamebuild.h"
#include "setup/setup_decision.h"
#include "services/input/scripted_input.h"
#include "setup/setup_screen.h"

namespace {

// Bounds every path boot_once joins; a longer path ends the boot in path_join.
constexpr size_t kPathMax = 4096;
constexpr int32_t kDefaultPriority = 44;
constexpr uint32_t kDefaultStack = 0x100000;
// The mangled name of nn::init::Start. boot_once looks it up among the loaded modules' symbols,
// and an address of 0 ends the boot.
constexpr const char* kInitStartSymbol = "_ZN2nn4init5StartEmmPFvvES2_";

// Outlives the passes, since teardown never touches it. gamebuild_last_percent starts at -100 so
// the first progress report passes the 5-point check, even at 0%.
struct BootLoopState {
    std::atomic<uint8_t> clean_rebuild{0};     // the next reboot restarts the program
    int argc = 0;                              // the command line, kept for a restart
    char** argv = nullptr;
    int gamebuild_last_percent = -100;
};
// constinit makes this constant-initialised, so it is ready before any constructor runs, including
// the priority-101 one in main.cpp.
constinit BootLoopState g_boot;

[[noreturn]] void boot_fatal(const char* text) {
    rt_log("FATAL: %s\n", text);
    rt_fatal();
}

bool exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Form "<a><b>" into out; a path that does not fit ends the boot.
void path_join(char* out, size_t size, const char* a, const char* b) {
    // snprintf returns the length it wanted. A result of size or more means the path was cut: 4096
    // characters of text need 4097 bytes with the terminator.
    int n = snprintf(out, size, "%s%s", a, b);
    if (n < 0 || (size_t)n >= size) {
        rt_log("FATAL: path too long: %s%s\n", a, b);
        rt_fatal();
    }
}

// Starts this program again with the same arguments less "--setup" and
// "--play", appending to this log. Returns only on failure, which is fatal.
[[noreturn]] void restart_program() {
    // Room for the program path, up to RESTART_ARGS_MAX kept arguments and the closing null: the
    // 61 entries restart_args_build can write.
    const char* args[RESTART_ARGS_MAX + 2];
    static char path[kPathMax];
    restart_args_build(g_boot.argc, g_boot.argv, args, path, sizeof path);
    rt_log("[reboot] starting the program again%s\n", "");
    // Set before plat_restart so the new process inherits it through the environment.
    setenv("QUINSTREL_LOG_APPEND", "1", 1);
    // The next line runs only if plat_restart came back.
    plat_restart(args);
    boot_fatal("the program could not be started again");
}

// Step 4: builds the game code on first launch when the builder is there.
void gamebuild_if_needed(const char* game_dir, const char* main_path) {
    // Nothing is built when the game library is already there or the extracted program file is
    // absent.
    if (gamelib_present(game_dir) || !exists(main_path)) return;
    if (!gamebuild_tools_present()) {
        rt_log("[gamebuild] the game code isn't built and the builder (python3 + tools/gen.py, cc) isn't here\n");
        return;
    }
    rt_log("[gamebuild] first launch: building the game code from %s (a few minutes to half an hour)\n", game_dir);
    // A player started from a file manager has no console: the progress is in the log file.
    char text[kPathMax + 256];
    snprintf(text, sizeof text,
             "First launch: corvale now recompiles the game code from your own game files. This takes from a few "
             "minutes to half an hour; the game starts by itself when it's done (progress in the log file %s).",
             plat_log_path());
    // Shown before the build starts, because the build can take many minutes with no other sign of
    // life.
    plat_message_box_info("corvale", text);
    GamebuildOptions opt = {};
    opt.progress = gamebuild_progress_log;
    opt.jobs = plat_cpu_count();
    opt.jobs_after_generation = 0;
    opt.keep_object_cache = g_settings.keep_obj_cache != 0;
    char err[512] = {};
    // A failed build is fatal, since gamelib_load below needs the library.
    if (!gamebuild_run(game_dir, &opt, err, sizeof err)) {
        rt_log("FATAL: building the game code failed: %s (details above)\n", err);
        rt_fatal();
    }
    rt_log("[gamebuild] done\n");
}

// Steps 1-12 of a pass; returns the reboot kind the event loop ended with.
int32_t boot_once(const char* game_dir, bool setup, bool first) {
    // On the first pass, setup comes from the command line; on later passes, it is true when the
    // reboot asked for the start screen.
    if (setup_screen_needed(game_dir, setup)) setup_screen_run(game_dir, input_host_window_events);
    setup_account_lookup();

    char exefs[kPathMax], romfs[kPathMax], npdm[kPathMax], main_path[kPathMax];
    path_join(exefs, sizeof exefs, game_dir, "/exefs");
    path_join(romfs, sizeof romfs, game_dir, "/romfs");
    path_join(npdm, sizeof npdm, exefs, "/main.npdm");
    path_join(main_path, sizeof main_path, exefs, "/main");
    // Only the first pass sets the romfs path; game_dir never changes between passes, so the path
    // stays the same.
    if (first) boot_romfs_path_set(romfs);

    gamebuild_if_needed(game_dir, main_path);

    char err[512] = {};
    if (!gamelib_load(game_dir, err, sizeof err)) boot_fatal(err);
    // count is the number of loaded modules. The loop copies each module's base, section offsets
    // and image size into layout for kernel_regions_init.
    int count = modules_load(exefs);

    net_reset();
    mods_boot();
    // Run on every pass, so a reboot sees freshly reset network state, mods and settings.
    settings_load();
    KernelModuleLayout layout[MODULE_TABLE_SIZE];
    for (int i = 0; i < count; i++) {
        const ModuleImage* m = module_entry(i);
        layout[i] = {m->base, m->text_offset, m->rodata_offset, m->data_offset, m->image_size};
    }
    kernel_regions_init(layout, count);
    game_tables_set(gamelib_tables());

    MainThreadParams params = npdm_main_thread_params(npdm);
    rt_log("main thread: prio %d, stack 0x%x\n", params.priority, params.stack_size);
    kernel_set_title_id(npdm_title_id(npdm));

    uint64_t start = module_symbol_addr(kInitStartSymbol);
    if (!start) boot_fatal("nn::init::Start not found");
    // These two host functions get guest addresses here. They are passed to nn::init::Start as its
    // last two arguments below.
    uint64_t init_sdk = hle_stub_register("<rtld_init_sdk>", rtld_init_sdk);
    uint64_t init_main = hle_stub_register("<rtld_init_main>", rtld_init_main);

    vk_start_guard();
    GuestThread* t = kernel_thread_create_main(start, params.stack_size, params.priority);
    // The main thread starts at nn::init::Start with its own handle, 0, and the two stub addresses
    // as arguments.
    kernel_thread_start_args(t, t->handle, 0, init_sdk, init_main);

    // Blocks this host thread in the renderer's loop. The value it returns when a reboot is
    // requested becomes the pass's reboot kind.
    return vk_main_loop();
}

// Step 15: forgets the boot once every guest thread has ended.
void teardown(uint64_t stop_started) {
    vk_present_blank();
    vk_reboot_release();
    // Reset hooks run while guest memory and the kernel still exist. Memory is decommitted only
    // after kernel_reset, and modules are forgotten last.
    int hooks = reset_hooks_run();
    kernel_reset();
    if (!plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END)) boot_fatal("cannot reset guest memory");
    vk_after_guest_reset();
    modules_reset();
    reboot_pending_clear();
    // Measured from before the threads were stopped, so stopping is included. For example,
    // 1,234,567,890 ns is logged as 1234 ms.
    uint64_t ms = (plat_now_ns() - stop_started) / 1000000;
    rt_log("[reboot] game torn down in %llums (%d reset hooks)\n", (unsigned long long)ms, hooks);
}

}  // namespace

void clean_rebuild_request() {
    // The flag is created in the current folder, which data_root_init made the data folder;
    // startup_clean_rebuild_pending looks for it there.
    int fd = plat_open_own(AT_FDCWD, "clean-rebuild.flag", 0, 0644);
    if (fd < 0) {
        rt_log("[rebuild] cannot write clean-rebuild.flag (%s): nothing changed\n", strerror(errno));
        return;
    }
    close(fd);
    rt_log("[rebuild] clean rebuild of the game code requested: restarting\n");
    // Set only once the flag file exists. boot_loop_run then restarts the program instead of
    // tearing the boot down.
    g_boot.clean_rebuild.store(1);
    reboot_request(REBOOT_START_SCREEN);
}

void gamebuild_progress_log(float fraction, const char* text) {
    // The percent is truncated: 0.149 gives 14. With 10 last logged, 14 is skipped and 15 is
    // logged.
    int percent = (int)(fraction * 100.0f);
    if (percent < g_boot.gamebuild_last_percent + 5) return;
    rt_log("[gamebuild] %d%% %s\n", percent, text ? text : "");
    g_boot.gamebuild_last_percent = percent;
}

void reboot_wait_poll() {
    // Without SDL's event subsystem there is nothing to poll.
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;  // no window: nothing to drain
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        if (e.type == SDL_QUIT) {
            rt_log("window closed\n");
            // Closing the window while the threads stop ends the process with code 0 instead of
            // waiting for the reboot.
            plat_exit(0);
        }
    }
}

MainThreadParams npdm_main_thread_params(const char* npdm_path) {
    MainThreadParams p = {kDefaultPriority, kDefaultStack};
    int fd = plat_open_regular(AT_FDCWD, npdm_path, O_RDONLY);
    if (fd < 0) return p;
    uint8_t head[128];
    long long got = plat_pread(fd, head, sizeof head, 0);
    close(fd);
    // A failed open, a short read or a wrong magic all leave the defaults. Both fields come from
    // the same 128-byte read.
    if (got != (long long)sizeof head || memcmp(head, "META", 4) != 0) return p;
    uint32_t stack;
    // memcpy reads the u32 without any alignment need, in host byte order.
    memcpy(&stack, head + 0x1C, sizeof stack);
    // A single byte, so the priority is always 0 to 255 when read from the file.
    p.priority = head[0x0E];
    p.stack_size = stack;
    return p;
}

uint64_t npdm_title_id(const char* npdm_path) {
    uint8_t head[128], aci[0x18];
    uint32_t aci_offset = 0, aci_size = 0;
    int fd = plat_open_regular(AT_FDCWD, npdm_path, O_RDONLY);
    bool found = fd >= 0 && plat_pread(fd, head, sizeof head, 0) == (long long)sizeof head &&
                 memcmp(head, "META", 4) == 0;
    if (found) {
        memcpy(&aci_offset, head + 0x70, 4);
        memcpy(&aci_size, head + 0x74, 4);
        // Needs an access-control part of at least 24 bytes. Its first 24 bytes at aci_offset must
        // start with "ACI0"; if they don't, found turns false and the environment is tried.
        found = aci_size >= sizeof aci && plat_pread(fd, aci, sizeof aci, aci_offset) == (long long)sizeof aci &&
                memcmp(aci, "ACI0", 4) == 0;
    }
    // The descriptor is closed on every path where the open succeeded.
    if (fd >= 0) close(fd);
    uint64_t id = 0;
    if (found) {
        memcpy(&id, aci + 0x10, 8);
    } else if (const char* v = env_get("QUINTREL_TITLE_ID")) {
        char* end = nullptr;
        unsigned long long parsed = strtoull(v, &end, 16);
        // The whole value must be hex. "1A" gives 0x1A; "1AZ" or an empty value leaves 0.
        if (end != v && *end == 0) id = parsed;
    }
    return id;
}

void restart_args_build(int argc, char** argv, const char** out, char* path_buf, unsigned path_size) {
    int n = 0;
    // plat_exe_path is preferred over argv[0], which may be a bare or relative name.
    if (plat_exe_path(path_buf, path_size))
        out[n++] = path_buf;
    else
        out[n++] = argc > 0 ? argv[0] : "corvale-runtime";
    int kept = 0;
    // Example: {"prog", "--setup", "game"} becomes {program path, "game", null}. At most 59
    // arguments are kept, so n ends at 60 or less and the null fits in entry 60.
    for (int i = 1; i < argc && kept < RESTART_ARGS_MAX; i++) {
        if (strcmp(argv[i], "--setup") == 0 || strcmp(argv[i], "--play") == 0) continue;
        out[n++] = argv[i];
        kept++;
    }
    out[n] = nullptr;
}

void boot_loop_run(int argc, char** argv, const char* game_dir, bool setup) {
    g_boot.argc = argc;
    g_boot.argv = argv;
    for (bool first = true;; first = false) {
        int32_t kind = boot_once(game_dir, setup, first);
        uint64_t stop_started = plat_now_ns();
        // A nonzero result means the guest threads could not all be stopped, so no clean teardown
        // is possible.
        int stop = kernel_stop_guest_threads(reboot_wait_poll);
        // A clean rebuild needs a new process, because the compiled code is deleted at start-up by
        // startup_clean_rebuild_pending.
        if (stop != 0 || g_boot.clean_rebuild.load()) restart_program();
        teardown(stop_started);
        setup = kind == REBOOT_START_SCREEN;
    }
}
