// The environment the renderer's draws read.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable, its kind (flag, integer or text), whether it is read once or at each
// use, its default as shown to the user, and the effect of setting it. QUINTREL_VK_MRT_SPLIT is
// the only row read each time, so it can change while the game runs. Its default depends on the
// device rather than being a fixed value.
const EnvSetting kRows[] = {
    {"QUINTREL_NO_DEPTH_TEST", kEnvFlag, kEnvOnce, "unset", "depth tests are switched off"},
    {"QUINTREL_VK_EQUAL_TOL", kEnvFlag, kEnvOnce, "unset", "depth tests for equal pass with a small tolerance"},
    {"QUINTREL_VK_NO_CULL", kEnvFlag, kEnvOnce, "unset", "nothing is culled"},
    {"QUINTREL_VK_FLIP_WINDING", kEnvFlag, kEnvOnce, "unset", "the front face's winding is flipped"},
    {"QUINTREL_NO_DEPTH_BIAS", kEnvFlag, kEnvOnce, "unset", "depth bias is switched off"},
    {"QUINTREL_VK_STATE_FILTER", kEnvInt, kEnvOnce, "1", "0: every dynamic state is set again at each draw"},
    {"QUINTREL_NO_FEEDBACK", kEnvFlag, kEnvOnce, "unset", "a draw that reads its own target takes no snapshot"},
    {"QUINTREL_NO_SNAPSHOT_REUSE", kEnvFlag, kEnvOnce, "unset", "each such draw takes a snapshot of its own"},
    {"QUINTREL_VK_COPY_VERTICES", kEnvFlag, kEnvOnce, "unset", "vertex data is copied, never read in place"},
    {"QUINTREL_VK_MRT_SPLIT", kEnvInt, kEnvEachTime, "on for lavapipe only", "not 0: draws to several targets are split"},
    {"QUINTREL_VK_PROF", kEnvFlag, kEnvOnce, "unset", "time the draws"},
    {"QUINTREL_LOG_FSHASH", kEnvFlag, kEnvOnce, "unset", "log each fragment shader's hash"},
    {"QUINTREL_SKIP_FSHASH", kEnvText, kEnvOnce, "unset", "draws with these fragment-shader hashes (hex) are skipped"},
    {"QUINTREL_VK_SKIP_FS", kEnvText, kEnvOnce, "unset", "draws with fragment shaders at these addresses (hex) are skipped"},
    {"QUINTREL_DEBUG_PROBE_DRAWS", kEnvText, kEnvOnce, "unset", "log the draws of this shader address (hex; 1: all)"},
    {"QUINTREL_VK_NO_TEX_MEMO", kEnvFlag, kEnvOnce, "unset", "texture bindings are looked up again at each draw"},
    {"QUINTREL_VK_VCACHE", kEnvInt, kEnvOnce, "1", "0 switches the vertex cache off"},
    {"QUINTREL_VK_CLEAR_ENDS_PASS", kEnvFlag, kEnvOnce, "unset", "a clear ends the render pass"},
};
}  // namespace
// ENV_TABLE hands kRows over under the prefix nvn/vulkan/draw/, the directory of the draw code
// that reads these variables.
ENV_TABLE("nvn/vulkan/draw/", kRows);
