// The environment the shader translator reads.
#include "platform/env_settings.h"

namespace {
// Each row gives a variable name, its kind, when it is read, its default text and what setting
// changes; all four rows are flags.
const EnvSetting kRows[] = {
    {"QUINTREL_NO_FMZ", kEnvFlag, kEnvEachTime, "unset", "the multiply-by-zero rule is left out of the shaders"},
    {"QUINTREL_NO_DISCARD", kEnvFlag, kEnvEachTime, "unset", "fragment shaders never discard"},
    {"QUINTREL_NO_BRA_IF", kEnvFlag, kEnvOnce, "unset", "predicated branches stay branches, not if blocks"},
    {"QUINTREL_SAVE_MSL", kEnvFlag, kEnvEachTime, "unset", "each translated shader is written to build/glsl/"},
};
}  // namespace
// Hands the rows to ENV_TABLE under the prefix nvn/translator/.
ENV_TABLE("nvn/translator/", kRows);
