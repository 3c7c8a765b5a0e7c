// The fixture game's graphics tour through the runtime program booted
// headless: it bootstraps NVN by name and makes a device, a memory pool in
// its own memory, a buffer, a texture with texels written, a sampler, both
// pools, a program and each state object, and logs what it reads back; then
// it records, submits and presents three frames.
#include <gtest/gtest.h>

#include <string>

#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the graphics tour (main.c).
constexpr uint8_t kGraphicsPriority = 51;

TEST(NvnGraphicsProcess, TheGameMakesEveryObjectAndReadsItBack) {
    std::string root = make_root();
    std::string game = make_game(root, kGraphicsPriority);
    RuntimeRun r = run_runtime(root, {game}, {});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 51, stack 0x40000\n",
                        "[guest] gfx procs same=1 empty=0\n",
                        "[vk] ",  // the renderer's device is ready first
                        "[nvn] device initialized\n",
                        "[guest] gfx device api=53.311 init=1\n",
                        "[guest] gfx pool flags=9 size=65536 mapped=1\n",
                        "[guest] gfx buffer offset=256 id=1 readback=c0ffee\n",
                        // 16 x 8 RGBA8 is one GOB; texel (4, 1) holds data byte 80.
                        "[guest] gfx texture size=512 align=512 id=2 texel=241\n",
                        "[guest] gfx sampler wrap=2 lodmax=4\n",
                        "[guest] gfx pools textures=16 samplers=8 handle=100003\n",
                        "[guest] gfx program set=1\n",
                        "[guest] gfx blend 0106070809010100\n",
                        "[guest] gfx channel 5fffffff\n",
                        "[guest] gfx color 01030800\n",
                        "[guest] gfx depth 0101020088112143\n",
                        "[guest] gfx multisample 010000000400000000000000000100000000000000000000\n",
                        "[guest] gfx polygon 02010200\n",
                        "[guest] gfx attrib 25830100\n",
                        "[guest] gfx stream 1000000001000000\n",
                        // Three frames: a clear list and a draw list, submitted
                        // in order and presented into a window of two textures.
                        "[nvn] window with 2 textures\n",
                        "[vk] execute 1: 51 19 33 0\n",
                        "[vk] execute 2: 51 3 4 12 37 49 0\n",
                        "[vk] execute 3: 51 19 33 0\n",
                        "[vk] execute 4: 51 3 4 12 37 49 0\n",
                        "[vk] execute 5: 51 19 33 0\n",
                        "[vk] execute 6: 51 3 4 12 37 49 0\n",
                        "[guest] gfx frames=3 acquired=010\n",
                        "[guest] gfx done\n",
                        "ExitProcess\n",
                    },
                    "graphics tour");
    // Every NVN function the tour asked for has a host function, and no
    // guest pointer was refused.
    EXPECT_EQ(log.find("UNIMPLEMENTED nvn"), std::string::npos) << log;
    EXPECT_EQ(log.find("outside guest memory"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
