// A second boot compiles nothing: the fixture game's shader scene sets three
// programs and draws a triangle with each in every frame; the submit's
// prefetch makes their programs and pipelines and the draws run on the GPU
// (the game exits right after its last frame, while the driver may still
// compile for those draws: the exit must wait for it and end with 0). The
// boot after a QUINTREL_REBOOT_AT reboot and a second process on the same
// data folder make all three again with 0 shaderc compiles (the SPIR-V
// cache), as each boot's totals line says, and the second process takes the
// pipeline-cache file the first one saved.
// Compile-ahead is off (QUINTREL_AHEAD=0): its thread compiles when the game
// has been quiet for a while, which would make the counts depend on timing;
// it has tests of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/runtime_run.h"
#include "support/test_output.h"

namespace {

// The main thread's priority that picks the shader scene (main.c).
constexpr uint8_t kShadersPriority = 59;

// The shaderc compiles of the first totals line that starts with head; -1
// when there is none.
long compiles_after(const std::string& log, const std::string& head) {
    size_t at = log.find(head);
    if (at == std::string::npos) return -1;
    size_t n = log.find(" pipelines, ", at);
    if (n == std::string::npos) return -1;
    return strtol(log.c_str() + n + 12, nullptr, 10);
}

TEST(ShaderSecondBoot, TheBootAfterARebootAndASecondProcessCompileNothing) {
    std::string root = make_root();
    std::string game = make_game(root, kShadersPriority);
    RuntimeRun first = run_runtime(root, {game}, {"QUINTREL_REBOOT_AT=2:boot", "QUINTREL_AHEAD=0"});
    std::string log = first.log();
    ASSERT_TRUE(first.exited_with(0)) << "status " << first.status << "\n" << log;
    // The first boot compiled the scene's four texts (two vertex, two
    // fragment; the same text may be compiled twice when two programs build
    // at once) and ended at the reboot; the boot after it compiled nothing.
    expect_in_order(log,
                    {
                        "main thread: prio 59, stack 0x40000\n",
                        "[reboot] requested (boot)\n",
                        "[shader] boot ends: 3 programs, 3 pipelines, ",
                        "main thread: prio 59, stack 0x40000\n",
                        "[guest] shaders done\n",
                        "[shader] at exit: 3 programs, 3 pipelines, 0 shaderc compiles\n",
                    },
                    "first process");
    long compiled = compiles_after(log, "[shader] boot ends: ");
    EXPECT_GE(compiled, 4) << log;
    EXPECT_LE(compiled, 6) << log;
    for (const char* bad : {"translate failed", "GLSL compile failed", "pipeline creation failed", "FATAL"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
    struct stat st;
    ASSERT_EQ(stat((root + "/data/cache/vk_pipelines.bin").c_str(), &st), 0) << log;
    EXPECT_GT(st.st_size, 0);

    RuntimeRun second = run_runtime(root, {game}, {"QUINTREL_AHEAD=0"});
    log = second.log();
    ASSERT_TRUE(second.exited_with(0)) << "status " << second.status << "\n" << log;
    expect_in_order(log,
                    {
                        "main thread: prio 59, stack 0x40000\n",
                        "[vk] pipeline cache: " + std::to_string(st.st_size) + " bytes from cache/vk_pipelines.bin\n",
                        "[guest] shaders done\n",
                        "[shader] at exit: 3 programs, 3 pipelines, 0 shaderc compiles\n",
                    },
                    "second process");
    EXPECT_EQ(log.find("[vk] pipeline cache file"), std::string::npos) << log;  // neither refused nor unread
    remove_root(root);
}

}  // namespace
