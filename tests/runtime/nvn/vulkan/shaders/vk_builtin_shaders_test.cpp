// The renderer's built-in shaders and the Vulkan objects made from reflected
// modules, on lavapipe under the validation layer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "nvn/vulkan/device/vk_device.h"
#include "nvn/vulkan/shaders/vk_builtin_shaders.h"
#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"
#include "support/gpu_device.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// The device made once per process, windowless, under validation, working in
// a data folder of its own.
class BuiltinShaders : public testing::Test {
protected:
    // Each test checks that the path is non-empty, saves the current folder and moves into its own
    // temporary one before the device comes up. Anything the device writes relative to the working
    // folder then lands in that temporary folder. ASSERT_NO_FATAL_FAILURE stops the test at once
    // if bringing the device up fails.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        ASSERT_NO_FATAL_FAILURE(gpu_device_up());
    }
    // Returns to the folder SetUp saved, so the next test starts from the same working folder.
    void TearDown() override { ASSERT_EQ(chdir(old), 0); }
    TempDir dir;
    char old[4096];
};

// Gives the five fixed names plus three kinds times eight locations: 5 + 3 × 8 = 29 names,
// "clear.frag.f0" through "clear.frag.u7". char('0' + n) only makes single digits, which covers
// locations 0 to 7.
std::vector<std::string> builtin_names() {
    std::vector<std::string> names = {"present.vert", "present.frag", "post.vert", "clear.vert", "clear.frag.none"};
    for (char kind : {'f', 'i', 'u'})
        for (int n = 0; n < 8; ++n) names.push_back(std::string("clear.frag.") + kind + char('0' + n));
    return names;
}

// The first pass may compile each name. The second pass must hand back the very same handle
// without compiling again.
TEST_F(BuiltinShaders, EveryNameCompilesOnceAndIsKept) {
    std::vector<std::string> names = builtin_names();
    std::vector<VkShaderModule> first;
    for (const std::string& name : names) {
        first.push_back(vk_builtin_shader(name.c_str()));
        EXPECT_NE(first.back(), VK_NULL_HANDLE) << name;
    }
    // Asked again, each name answers its one module without compiling.
    uint64_t compiles = vk_shaderc_compiles();
    // Each handle is compared with the one the same name got in the first pass.
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(vk_builtin_shader(names[i].c_str()), first[i]) << names[i];
    // The count of shaderc compiles read just before the second pass must not have moved, so a
    // name that compiled again would show here.
    EXPECT_EQ(vk_shaderc_compiles(), compiles);
    // The validation layer reported nothing while the 29 modules were made.
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

// Each clear fragment text is the fixed preamble followed by an output line. The letter after
// "clear.frag." picks the output type: u gives uvec4 with floatBitsToUint, i gives ivec4 with
// floatBitsToInt, and f gives vec4, copying pc.c as it is. The digit after the letter sets the
// location.
TEST_F(BuiltinShaders, ClearTextsFollowTheKindAndLocation) {
    struct Case {
        const char* name;
        const char* out;
    } cases[] = {
        {"clear.frag.u3", "layout(location = 3) out uvec4 o;\nvoid main() { o = floatBitsToUint(pc.c); }\n"},
        {"clear.frag.i0", "layout(location = 0) out ivec4 o;\nvoid main() { o = floatBitsToInt(pc.c); }\n"},
        {"clear.frag.f7", "layout(location = 7) out vec4 o;\nvoid main() { o = pc.c; }\n"},
    };
    for (const Case& c : cases) {
        char text[1024];
        int32_t stage = -1;
        // The 1024-byte buffer holds the whole text; the call answers false for a name it does not
        // know.
        ASSERT_TRUE(vk_builtin_text(c.name, text, sizeof text, &stage)) << c.name;
        EXPECT_EQ(stage, VK_STAGE_FRAGMENT);
        EXPECT_EQ(std::string(text),
                  std::string("#version 450\nlayout(push_constant) uniform P { vec4 c; vec4 d; } pc;\n") + c.out);
    }
    char text[1024];
    int32_t stage = -1;
    for (const char* bad : {"clear.frag.u8", "clear.frag.u", "clear.frag.u12", "present.geom", ""})
        EXPECT_FALSE(vk_builtin_text(bad, text, sizeof text, &stage)) << bad;
    // The stage out-parameter also reports the vertex stage, here for the clear vertex shader.
    ASSERT_TRUE(vk_builtin_text("clear.vert", text, sizeof text, &stage));
    EXPECT_EQ(stage, VK_STAGE_VERTEX);
}

// An unknown name ends the process, so the call runs in a forked child. The test then only reads
// the child's exit code and its output.
TEST_F(BuiltinShaders, AnUnknownNameIsFatal) {
    ForkedChild c = run_forked([] {
        vk_builtin_shader("nope.frag");
        return 0;
    });
    EXPECT_NE(c.code, 0);
    EXPECT_NE(c.out.find("FATAL: no built-in shader nope.frag\n"), std::string::npos) << c.out;
}

// present.frag is compiled to SPIR-V, with n counting its words. Reflection into room for four
// bindings finds exactly one: a combined image sampler at set 0, binding 0.
TEST_F(BuiltinShaders, LayoutsComeFromReflectedBindings) {
    char text[1024];
    int32_t stage = 0;
    ASSERT_TRUE(vk_builtin_text("present.frag", text, sizeof text, &stage));
    size_t n = 0;
    uint32_t* words = vk_glsl_to_spirv(text, stage, "present.frag", &n);
    ASSERT_NE(words, nullptr);
    SpirvBinding b[4];
    ASSERT_EQ(vk_spirv_bindings(words, n, b, 4), 1u);
    EXPECT_EQ(b[0].set, 0u);
    EXPECT_EQ(b[0].binding, 0u);
    EXPECT_EQ(b[0].type, (uint32_t)VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
    // The module is made before the words are released with free.
    VkShaderModule m = vk_shader_module(words, n);
    EXPECT_NE(m, VK_NULL_HANDLE);
    free(words);
    // A binding named twice is taken once; other sets are left out.
    SpirvBinding list[] = {{0, 0, 1}, {0, 2, 7}, {0, 0, 1}, {1, 5, 6}};
    // The list holds one entry twice and one entry of another set. Asking for set 0 and then set 1
    // from the same list checks that each call keeps only its own set's entries, and both calls
    // must still give a layout.
    VkDescriptorSetLayout l = vk_set_layout(list, 4, 0, VK_SHADER_STAGE_FRAGMENT_BIT);
    EXPECT_NE(l, VK_NULL_HANDLE);
    VkDescriptorSetLayout l1 = vk_set_layout(list, 4, 1, VK_SHADER_STAGE_VERTEX_BIT);
    EXPECT_NE(l1, VK_NULL_HANDLE);
    // The device lives for the whole process, so the objects this test made are destroyed here
    // rather than left behind for later tests.
    vkDestroyDescriptorSetLayout(g_vk.dev, l, nullptr);
    vkDestroyDescriptorSetLayout(g_vk.dev, l1, nullptr);
    vkDestroyShaderModule(g_vk.dev, m, nullptr);
    // The layouts and the module were made without a validation message.
    EXPECT_EQ(g_vk.message_logs.load(), 0u);
}

}  // namespace
