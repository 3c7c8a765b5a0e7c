// The fixture game's executor scene through the runtime program booted
// headless (the renderer's windowless device): one list of fills, a buffer
// copy, a uniform update, a counter and a value report and a fence, submitted
// and waited for with nvnSyncWait; then copies between a heap buffer and
// textures of a memory pool, and a compute shader writing global memory; the
// game reads the results back.
#include <gtest/gtest.h>

#include <string>

#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the executor scene (main.c).
constexpr uint8_t kExecPriority = 54;

TEST(VkExecProcess, TheGameSeesItsHostWorkDone) {
    std::string root = make_root();
    std::string game = make_game(root, kExecPriority);
    RuntimeRun r = run_runtime(root, {game}, {});
    std::string log = r.log();
    EXPECT_TRUE(r.exited_with(0)) << "status " << r.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 54, stack 0x40000\n",
                        "[nvn] device initialized\n",
                        "[vk] execute 1: 51 36 36 43 48 54 60 49 0\n",
                        // 24 bytes fill six words, 2 bytes none; the copy
                        // saw the fill; the update's first word at offset 8.
                        "exec fill=a5a5a5a5 words=6 copy=a5a5a5a5 ubo=11111111 value=1234 counter=1 sync=0\n",
                        // The region's 2 rows of 16 bytes arrive, the 16 bytes
                        // after each row keep the game's; the RGB8 read-back
                        // (3-byte texels) writes nothing.
                        "exec tex texels=32 pad=32 rgb8=32\n",
                        // Word 0 copied into word 1 by the shader, word 2 kept.
                        "exec compute word=cafe1234 next=ee\n",
                        "ExitProcess\n",
                    },
                    "executor scene");
    EXPECT_EQ(log.find("outside guest memory"), std::string::npos) << log;
    EXPECT_EQ(log.find("is not guest memory"), std::string::npos) << log;
    EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
    remove_root(root);
}

}  // namespace
