// GLSL to SPIR-V without a GPU: the cache's file names, hits, broken files
// and concurrent writers; the NoContraction rewrite checked with the SPIR-V
// validator; descriptor reflection as a table; the trim over sparse files.
#include <gtest/gtest.h>

#include <shaderc/shaderc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <spirv-tools/libspirv.hpp>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "nvn/vulkan/shaders/vk_spirv.h"
#include "nvn/vulkan/shaders/vk_spirv_reflect.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

using Words = std::vector<uint32_t>;

// The test works in a fresh data folder of its own.
class SpirvCache : public testing::Test {
protected:
    // Checks that the fresh folder exists, saves the current working directory in old, then moves
    // into the folder. The cache's relative paths such as cache/spirv/... then land inside this
    // test's own folder and not in a shared one.
    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        ASSERT_NE(getcwd(old, sizeof old), nullptr);
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
    }
    // Goes back to the directory saved in SetUp, so the tests that follow start from the same
    // place as before.
    void TearDown() override { ASSERT_EQ(chdir(old), 0); }
    // Builds the path the cache uses for a text and stage. The name is vk_spirv_cache_name with
    // the switch off, printed as 16 hex digits under cache/spirv/. That is 12 + 16 + 4 = 32
    // characters plus the terminator, which fits in the 40-byte buffer.
    std::string file_of(const char* text, int32_t stage) {
        char name[40];
        snprintf(name, sizeof name, "cache/spirv/%016llx.spv",
                 (unsigned long long)vk_spirv_cache_name(text, stage, false));
        return dir / name;
    }
    // dir is the test's fresh data folder; old holds the working directory to return to in
    // TearDown.
    TempDir dir;
    char old[4096];
};

// Runs the runtime's compile under the name "fs" and copies the n words it returns into a vector.
// The caller owns the returned buffer, so it is freed here. On failure the pointer is null and n
// is 0, which gives an empty vector.
Words compile(const char* text, int32_t stage) {
    size_t n = 0;
    uint32_t* w = vk_glsl_to_spirv(text, stage, "fs", &n);
    Words out(w, w + n);
    free(w);
    return out;
}

// shaderc straight, for modules the runtime's compile does not make (other
// target environments, no rewrite).
Words shaderc_words(const char* text, shaderc_shader_kind kind, shaderc_env_version env) {
    // Each call makes and releases its own compiler and options. The length shaderc reports is in
    // bytes, so dividing by 4 gives the word count. A failed compile is recorded as a test
    // failure, but the function still returns an empty vector, so the callers' size asserts stop
    // the test.
    shaderc_compiler_t c = shaderc_compiler_initialize();
    shaderc_compile_options_t o = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(o, shaderc_target_env_vulkan, env);
    shaderc_compilation_result_t r = shaderc_compile_into_spv(c, text, strlen(text), kind, "t", "main", o);
    Words w;
    if (shaderc_result_get_compilation_status(r) == shaderc_compilation_status_success) {
        const uint32_t* p = (const uint32_t*)shaderc_result_get_bytes(r);
        w.assign(p, p + shaderc_result_get_length(r) / 4);
    } else {
        ADD_FAILURE() << shaderc_result_get_error_message(r);
    }
    shaderc_result_release(r);
    shaderc_compile_options_release(o);
    shaderc_compiler_release(c);
    return w;
}

// Returns an empty string for a module the Vulkan 1.3 validator accepts. Otherwise it returns the
// collected messages, or "invalid" when the validator rejected the module without saying why.
// EXPECT_EQ(validate(w), "") therefore prints the reasons when it fails.
std::string validate(const Words& w) {
    spvtools::SpirvTools tools(SPV_ENV_VULKAN_1_3);
    std::string messages;
    tools.SetMessageConsumer([&](spv_message_level_t, const char*, const spv_position_t&, const char* m) {
        messages += std::string(m) + "\n";
    });
    return tools.Validate(w) ? "" : messages.empty() ? "invalid" : messages;
}

// Views the words as raw bytes, four per word in host order, so they can be compared with a cache
// file's contents.
std::string bytes_of(const Words& w) { return std::string((const char*)w.data(), w.size() * 4); }

// A fragment shader with no inputs, used as the usual text to cache.
const char* const kFrag = "#version 450\nlayout(location = 0) out vec4 o;\nvoid main() { o = vec4(0.25); }\n";

// Pins the exact names, since they are the cache's file names. Rows that differ only in the
// switch, only in the stage, or only in the text must each give their own value. The constants are
// fixed expectations, not derived here.
TEST(SpirvCacheName, IsTheHashOfStageSwitchAndText) {
    struct Case {
        const char* text;
        int32_t stage;
        bool opt;
        uint64_t name;
    } cases[] = {
        {"", 0, false, 0xcbf29ce484222328ull},
        {"", 0, true, 0xcbf29ce484222428ull},
        {"#version 450\nvoid main() {}\n", 1, false, 0xcc6a25011bbd3e65ull},
        {"#version 450\nvoid main() {}\n", 1, true, 0x8d6ec72e4dba2f65ull},
        {"#version 450\nvoid main() {}\n", 5, false, 0xcc971b2fa1f81bc1ull},
        {"abc", 2, false, 0x2135c119256f5f5eull},
    };
    // On a mismatch the message shows the row's text, stage and switch.
    for (const Case& c : cases)
        EXPECT_EQ(vk_spirv_cache_name(c.text, c.stage, c.opt), c.name) << c.text << " " << c.stage << " " << c.opt;
}

// Counts are taken as differences from before, because the compile counter already includes any
// compiles made earlier in the process. The first compile adds exactly one, writes the words to
// the file and makes the text cached. A second compile of the same text reads that file and adds
// nothing.
TEST_F(SpirvCache, CompilesOnceThenReadsTheFile) {
    uint64_t before = vk_shaderc_compiles();
    EXPECT_FALSE(vk_spirv_cached(kFrag, VK_STAGE_FRAGMENT));
    Words first = compile(kFrag, VK_STAGE_FRAGMENT);
    // Five words is the header that the walks below skip, so anything shorter holds no
    // instructions.
    ASSERT_GE(first.size(), 5u);
    EXPECT_EQ(validate(first), "");
    EXPECT_EQ(vk_shaderc_compiles(), before + 1);
    EXPECT_EQ(read_file(file_of(kFrag, VK_STAGE_FRAGMENT)), bytes_of(first));
    EXPECT_TRUE(vk_spirv_cached(kFrag, VK_STAGE_FRAGMENT));
    EXPECT_FALSE(vk_spirv_cached(kFrag, VK_STAGE_VERTEX));  // the stage is part of the name
    EXPECT_EQ(compile(kFrag, VK_STAGE_FRAGMENT), first);
    EXPECT_EQ(vk_shaderc_compiles(), before + 1);
}

// good comes from plain shaderc. Expecting compile() to return exactly these words also checks
// that the runtime's fragment compile adds no rewrite. Each damaged file must be detected,
// compiled again (one compile) and overwritten.
TEST_F(SpirvCache, BrokenFilesAreCompiledAgainAndRewritten) {
    Words good = shaderc_words(kFrag, shaderc_fragment_shader, shaderc_env_version_vulkan_1_3);
    ASSERT_GE(good.size(), 8u);
    Words wrong_magic = good;
    // Only the first word changes, so nothing but the magic check can catch it.
    wrong_magic[0] = 0x03022307;
    Words overrun = good;
    // Word 5 is the first instruction; its high 16 bits are its word count. Setting them to 0xffff
    // makes it claim 65535 words, far past the end.
    overrun[5] = (overrun[5] & 0xffff) | (0xffffu << 16);  // the first instruction runs past the end
    Words zero_count = good;
    // A word count of 0 would leave a walk that steps by the count at the same word forever, so it
    // must be refused.
    zero_count[5] &= 0xffff;
    Words huge_bound = good;
    // Word 3 is the id bound, here set far above what the runtime accepts.
    huge_bound[3] = 0x7fffffff;
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"20 bytes", bytes_of(good).substr(0, 20)},
        {"wrong magic", bytes_of(wrong_magic)},
        {"word count past the end", bytes_of(overrun)},
        {"word count 0", bytes_of(zero_count)},
        {"id bound too large", bytes_of(huge_bound)},
        {"not whole words", bytes_of(good) + "x"},
    };
    // Every case first writes its damaged bytes over the cache file, then compiles. The test
    // expects exactly one fresh compile, the reference words back, and the file rewritten with
    // them.
    for (const Case& c : cases) {
        write_file(file_of(kFrag, VK_STAGE_FRAGMENT), c.bytes);
        uint64_t before = vk_shaderc_compiles();
        Words w = compile(kFrag, VK_STAGE_FRAGMENT);
        EXPECT_EQ(vk_shaderc_compiles(), before + 1) << c.what;
        EXPECT_EQ(w, good) << c.what;
        EXPECT_EQ(read_file(file_of(kFrag, VK_STAGE_FRAGMENT)), bytes_of(good)) << c.what;
    }
    // A truncated file must not count as cached either, so vk_spirv_cached has to check the
    // contents and not just that the file exists.
    write_file(file_of(kFrag, VK_STAGE_FRAGMENT), bytes_of(good).substr(0, 20));
    EXPECT_FALSE(vk_spirv_cached(kFrag, VK_STAGE_FRAGMENT));
}

// The pid comment gives this text its own file name. Each thread writes only its own slot of got,
// and the slots are read only after every join. Eight concurrent writers must still leave exactly
// one file holding the common result.
TEST_F(SpirvCache, EightThreadsCompilingOneTextLeaveOneValidFile) {
    std::string text = std::string(kFrag) + "// " + std::to_string(getpid()) + "\n";
    std::vector<Words> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = compile(text.c_str(), VK_STAGE_FRAGMENT); });
    for (std::thread& t : threads) t.join();
    for (const Words& w : got) EXPECT_EQ(w, got[0]);
    std::vector<std::string> names;
    DIR* d = opendir((dir / "cache/spirv").c_str());
    ASSERT_NE(d, nullptr);
    // Entries whose names start with '.', such as "." and "..", are not counted.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
    ASSERT_EQ(names.size(), 1u);  // no temporary file is left behind
    EXPECT_EQ(dir / ("cache/spirv/" + names[0]), file_of(text.c_str(), VK_STAGE_FRAGMENT));
    EXPECT_EQ(read_file(file_of(text.c_str(), VK_STAGE_FRAGMENT)), bytes_of(got[0]));
    EXPECT_EQ(validate(got[0]), "");
}

// n starts at 7 so the test can see that a failure resets it to 0. The failed text must leave no
// cache file behind.
TEST_F(SpirvCache, AFailedCompileIsLoggedAndGivesNothing) {
    const char* bad = "#version 450\nvoid main() { undeclared = 1; }\n";
    size_t n = 7;
    uint32_t* w = nullptr;
    std::string err = stderr_of([&] { w = vk_glsl_to_spirv(bad, VK_STAGE_FRAGMENT, "fs", &n); });
    EXPECT_EQ(w, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_NE(err.find("[shader] fs: GLSL compile failed:\n"), std::string::npos) << err;
    EXPECT_NE(err.find("undeclared"), std::string::npos) << err;
    EXPECT_FALSE(exists(file_of(bad, VK_STAGE_FRAGMENT)));
}

// ---- NoContraction ----

const std::set<uint32_t> kArithmetic = {127, 129, 131, 133, 136, 142, 143, 144, 145, 146, 148};

// decorated keeps repeats so the test can check that each result is decorated exactly once and not
// twice.
struct Contraction {
    std::set<uint32_t> results;                   // ids of results that must be exact
    std::vector<uint32_t> decorated;              // NoContraction targets, repeats kept
};

// Walks the instructions from word 5, stepping by each one's word count (high 16 bits); the low 16
// bits are the opcode. It records the id of the GLSL.std.450 import and the target of each
// decoration whose third word is 42. It also records the result id (word i+2) of every kArithmetic
// opcode, and of every ext-inst whose set is that import and whose instruction number is 50. This
// relies on the import coming before its uses, as SPIR-V's module layout requires.
Contraction contraction_of(const Words& w) {
    Contraction c;
    uint32_t glsl = 0;
    for (size_t i = 5; i < w.size(); i += w[i] >> 16) {
        uint32_t op = w[i] & 0xffff, len = w[i] >> 16;
        if (op == 11 && strcmp((const char*)&w[i + 2], "GLSL.std.450") == 0) glsl = w[i + 1];
        if (op == 71 && w[i + 2] == 42) c.decorated.push_back(w[i + 1]);
        if (kArithmetic.count(op) || (op == 12 && len >= 5 && w[i + 3] == glsl && w[i + 4] == 50))
            c.results.insert(w[i + 2]);
    }
    return c;
}

// Compares the plain module with the rewritten one. The rewritten module must validate and keep
// the same set of arithmetic results. Each result is then decorated exactly once, and only ids
// that are results or were decorated already carry the decoration. Each new decoration adds three
// words. For example, 20 results with 4 decorated beforehand grow the module by 3 × 16 = 48 words.
TEST(SpirvNoContraction, DecoratesExactlyTheArithmeticResultsNotYetDecorated) {
    const char* vs =
        "#version 450\n"
        "layout(location = 0) in vec4 p;\nlayout(location = 1) in vec4 q;\n"
        "layout(set = 0, binding = 0) uniform U { mat4 m; mat4 n; float k; } u;\n"
        "layout(location = 0) out float d;\n"
        "void main() {\n"
        "  precise float e = p.x * q.y + p.z;\n"  // glslang decorates these itself
        "  vec4 w = (u.m * u.n) * p + q * u.k - (-q) / 2.0;\n"
        "  d = dot(p, q) + fma(p.y, q.x, e) + (p * u.m).x * u.k;\n"
        "  gl_Position = w;\n"
        "}\n";
    Words raw = shaderc_words(vs, shaderc_vertex_shader, shaderc_env_version_vulkan_1_3);
    ASSERT_GE(raw.size(), 5u);
    Contraction before = contraction_of(raw);
    // The precise line guarantees some results start out decorated, so the "already" case is
    // really exercised.
    ASSERT_FALSE(before.decorated.empty());  // some results start out decorated
    size_t n = raw.size();
    uint32_t* out = vk_spirv_no_contraction(raw.data(), &n);
    ASSERT_NE(out, nullptr);
    Words exact(out, out + n);
    free(out);
    EXPECT_EQ(validate(exact), "");
    Contraction after = contraction_of(exact);
    EXPECT_EQ(after.results, before.results);
    for (uint32_t id : after.results)
        EXPECT_EQ(std::count(after.decorated.begin(), after.decorated.end(), id), 1) << "id " << id;
    std::set<uint32_t> allowed = after.results;
    allowed.insert(before.decorated.begin(), before.decorated.end());
    for (uint32_t id : after.decorated) EXPECT_TRUE(allowed.count(id)) << "id " << id;
    size_t already = 0;
    for (uint32_t id : before.decorated) already += after.results.count(id);
    EXPECT_EQ(exact.size(), raw.size() + 3 * (after.results.size() - already));
    // Each of the listed kinds is among the results.
    std::set<uint32_t> ops;
    // The check that an instruction has at least 3 words keeps the read of the result at i+2
    // inside the instruction. The collected opcodes then show that each listed kind of arithmetic
    // was produced.
    for (size_t i = 5; i < exact.size(); i += exact[i] >> 16)
        if (after.results.count(exact[i + 2]) && (exact[i] >> 16) >= 3) ops.insert(exact[i] & 0xffff);
    for (uint32_t op : {12u, 127u, 129u, 131u, 133u, 136u, 142u, 144u, 145u, 146u, 148u})
        EXPECT_TRUE(ops.count(op)) << "opcode " << op;
}

// Through the runtime's compile, a vertex shader comes back with every arithmetic result
// decorated, and the cache file holds those rewritten words. A compute shader's arithmetic is left
// undecorated.
TEST_F(SpirvCache, TheVertexStageIsCachedExactAndOtherStagesAsCompiled) {
    const char* vs = "#version 450\nlayout(location = 0) in vec4 p;\nvoid main() { gl_Position = p * p.w + p; }\n";
    Words w = compile(vs, VK_STAGE_VERTEX);
    EXPECT_EQ(validate(w), "");
    Contraction c = contraction_of(w);
    ASSERT_FALSE(c.results.empty());
    EXPECT_EQ(std::set<uint32_t>(c.decorated.begin(), c.decorated.end()), c.results);
    EXPECT_EQ(read_file(file_of(vs, VK_STAGE_VERTEX)), bytes_of(w));
    const char* cs = "#version 450\nlayout(local_size_x = 1) in;\nlayout(std430, binding = 0) buffer B { float v[]; };\n"
                     "void main() { v[0] = v[1] * v[2] + v[3]; }\n";
    EXPECT_TRUE(contraction_of(compile(cs, VK_STAGE_COMPUTE)).decorated.empty());
}

// When there is nothing to decorate, the rewrite returns null and leaves n as it was. The caller
// keeps its own words. This covers a module of constants only and a module of five header words
// with no instructions.
TEST(SpirvNoContraction, LeavesModulesWithoutArithmeticOrTypesAlone) {
    Words plain = shaderc_words("#version 450\nvoid main() { gl_Position = vec4(1.0); }\n", shaderc_vertex_shader,
                                shaderc_env_version_vulkan_1_3);
    size_t n = plain.size();
    EXPECT_EQ(vk_spirv_no_contraction(plain.data(), &n), nullptr);
    EXPECT_EQ(n, plain.size());
    Words header_only = {SPIRV_MAGIC, 0x10000, 0, 10, 0};
    n = header_only.size();
    EXPECT_EQ(vk_spirv_no_contraction(header_only.data(), &n), nullptr);
}

// The same bad inputs must be refused by all three entry points. Reflection gives 0 bindings and
// the rewrite gives null, just as the well-formed check says false.
TEST(SpirvWalk, RefusesModulesThatAreNotWellFormed) {
    Words ok = shaderc_words(kFrag, shaderc_fragment_shader, shaderc_env_version_vulkan_1_3);
    ASSERT_TRUE(vk_spirv_well_formed(ok.data(), ok.size()));
    struct Case {
        const char* what;
        size_t word;
        uint32_t value;
        size_t size;
    } cases[] = {
        {"wrong magic", 0, 0x12345678, ok.size()},
        {"id bound above the cap", 3, SPIRV_ID_BOUND_MAX + 1, ok.size()},
        {"word count 0", 5, ok[5] & 0xffff, ok.size()},
        {"word count past the end", 5, (ok[5] & 0xffff) | 0xfff00000, ok.size()},
        {"four words", 0, SPIRV_MAGIC, 4},
    };
    // The case patches one word of a copy, and size can cut the module short. With size 4 the
    // module ends before its five-word header does.
    for (const Case& c : cases) {
        Words w = ok;
        w[c.word] = c.value;
        SpirvBinding b[4];
        size_t n = c.size;
        EXPECT_FALSE(vk_spirv_well_formed(w.data(), c.size)) << c.what;
        EXPECT_EQ(vk_spirv_bindings(w.data(), c.size, b, 4), 0u) << c.what;
        EXPECT_EQ(vk_spirv_no_contraction(w.data(), &n), nullptr) << c.what;
    }
}

// ---- Reflection ----

TEST(SpirvReflect, FindsEachBoundVariableWithItsSetAndType) {
    // Each row is a shader body and the (set, binding, type) entries expected from reflection. An
    // array such as t[4] gives a single entry, and a push-constant block gives none. The Vulkan
    // 1.0 row must give the same type for its storage buffer as a 1.3 module would.
    struct Case {
        const char* body;
        shaderc_env_version env;
        std::vector<SpirvBinding> want;
    } cases[] = {
        {"layout(set = 1, binding = 3) uniform sampler2D t[4];\n"
         "void main() { v = texture(t[1], vec2(0.5)).x; }\n",
         shaderc_env_version_vulkan_1_3, {{1, 3, 1}}},
        {"layout(binding = 2) uniform texture2D img;\nlayout(binding = 5) uniform sampler s[2];\n"
         "void main() { v = texture(sampler2D(img, s[1]), vec2(0.5)).x; }\n",
         shaderc_env_version_vulkan_1_3, {{0, 2, 2}, {0, 5, 0}}},
        {"layout(set = 2, binding = 7) uniform U { vec4 a; } u;\n"
         "layout(std430, set = 3, binding = 1) buffer B { float f[]; } b;\n"
         "void main() { v = u.a.x + b.f[0]; }\n",
         shaderc_env_version_vulkan_1_3, {{2, 7, 6}, {3, 1, 7}}},
        // Vulkan 1.0 modules declare storage buffers as BufferBlock in Uniform.
        {"layout(std430, binding = 4) buffer B { float f[]; } b;\nlayout(binding = 6) uniform U { vec4 a; } u;\n"
         "void main() { v = b.f[1] * u.a.y; }\n",
         shaderc_env_version_vulkan_1_0, {{0, 4, 7}, {0, 6, 6}}},
        {"layout(push_constant) uniform P { vec4 c; } pc;\nvoid main() { v = pc.c.x; }\n",
         shaderc_env_version_vulkan_1_3, {}},
    };
    // The common prefix declares the output v for the bodies to write. Both lists are sorted
    // before comparing, so the order in which reflection reports bindings does not matter. A
    // buffer with room for one entry must get exactly one.
    for (const Case& c : cases) {
        std::string text = std::string("#version 450\nlayout(location = 0) out float v;\n") + c.body;
        Words w = shaderc_words(text.c_str(), shaderc_fragment_shader, c.env);
        ASSERT_FALSE(w.empty()) << c.body;
        SpirvBinding got[8];
        uint32_t n = vk_spirv_bindings(w.data(), w.size(), got, 8);
        ASSERT_EQ(n, c.want.size()) << c.body;
        std::vector<std::vector<uint32_t>> a, b;
        for (uint32_t i = 0; i < n; ++i) a.push_back({got[i].set, got[i].binding, got[i].type});
        for (const SpirvBinding& x : c.want) b.push_back({x.set, x.binding, x.type});
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << c.body;
        if (n > 1) {
            EXPECT_EQ(vk_spirv_bindings(w.data(), w.size(), got, 1), 1u);  // stops at the capacity
        }
    }
}

// A program's uniform buffers all become dynamic when the program fits the
// device's limit and each set the per-set bound; otherwise none does. Other
// descriptors are left as they are; a binding listed twice counts once.
TEST(SpirvReflect, UniformBuffersBecomeDynamicWithinTheLimits) {
    // Short names keep the case table readable.
    constexpr uint32_t U = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, D = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    constexpr uint32_t S = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, T = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    // set_of builds n uniform buffers in one set, at bindings 0 to n-1.
    auto set_of = [](uint32_t set, uint32_t n) {
        std::vector<SpirvBinding> v;
        for (uint32_t i = 0; i < n; i++) v.push_back({set, i, U});
        return v;
    };
    auto join = [](std::vector<SpirvBinding> a, const std::vector<SpirvBinding>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // made is the count the call returns: the distinct uniform-buffer bindings it turned dynamic.
    // In "a binding listed twice" there are three entries but two distinct bindings, so the limit
    // of 2 is met, made is 2, and all three entries change. In "one past the limit", three buffers
    // against a limit of 2 leave all of them unchanged.
    struct Case {
        const char* what;
        std::vector<SpirvBinding> in;
        uint32_t limit, made;
    } cases[] = {
        {"two sets within the limit", {{0, 1, U}, {0, 17, S}, {1, 3, U}, {1, 32, T}, {1, 19, U}}, 8, 3},
        {"exactly at the limit", {{0, 1, U}, {1, 3, U}, {1, 19, U}}, 3, 3},
        {"one past the limit", {{0, 1, U}, {1, 3, U}, {1, 19, U}}, 2, 0},
        {"a binding listed twice counts once", {{1, 3, U}, {1, 3, U}, {0, 1, U}}, 2, 2},
        {"no uniform buffers", {{0, 17, S}, {1, 32, T}}, 8, 0},
        {"a limit of 0", {{0, 1, U}}, 0, 0},
        {"a full set", set_of(1, VK_SET_DYNAMIC_MAX), 100, VK_SET_DYNAMIC_MAX},
        {"one past a set's bound", set_of(1, VK_SET_DYNAMIC_MAX + 1), 100, 0},
        {"three sets just within", join(join(set_of(0, 20), set_of(1, 20)), set_of(2, 20)), 60, 60},
        {"a set index past the third", {{0, 1, U}, {3, 0, U}}, 8, 0},
    };
    // A uniform buffer must become dynamic only when the call made any change. Every other type,
    // and every set and binding, must stay exactly as given.
    for (const Case& c : cases) {
        std::vector<SpirvBinding> b = c.in;
        EXPECT_EQ(vk_uniforms_dynamic(b.data(), (uint32_t)b.size(), c.limit), c.made) << c.what;
        for (size_t i = 0; i < b.size(); i++) {
            uint32_t want = c.in[i].type == U && c.made ? D : c.in[i].type;
            EXPECT_EQ(b[i].type, want) << c.what << " binding " << i;
            EXPECT_EQ(b[i].set, c.in[i].set);
            EXPECT_EQ(b[i].binding, c.in[i].binding);
        }
    }
}

// ---- Trim ----

void sparse_file(const std::string& path, off_t size, time_t age) {
    // Truncates to size without writing data, so 70 files of 10 MiB take little real space on file
    // systems that support sparse files. Both access and modification times are set to age seconds
    // ago, whichever of the two the trim reads as last use.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, size), 0);
    struct timespec t[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    ASSERT_EQ(futimens(fd, t), 0);
    close(fd);
}

// 70 files of 10 MiB make 700 MiB. Removing the 22 oldest leaves 700 - 220 = 480 MiB. File i is 70
// - i minutes old, so files 0 to 21 must go. The stale temporary file is removed but not counted
// in the 22. The young temporary file and the file with a foreign name are kept.
TEST(SpirvTrim, RemovesTheOldestUntil480MiBRemainAndLogsOnce) {
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    // 70 files of 10 MiB, file i last used i minutes before the youngest.
    for (int i = 0; i < 70; ++i) {
        char name[32];
        // %016x gives the 16-hex-digit names the cache uses.
        snprintf(name, sizeof name, "%016x.spv", i);
        sparse_file(dir / name, 10 << 20, 60 * (70 - i));
    }
    sparse_file(dir / "00000000000000aa.spv.1f", 1, 2 * 86400);  // an abandoned temporary file
    sparse_file(dir / "00000000000000bb.spv.2f", 1, 60);         // one being written
    sparse_file(dir / std::string(40, 'a'), 1, 2 * 86400);       // not the cache's: too long a name
    size_t removed = 0;
    std::string err = stderr_of([&] { removed = vk_spirv_trim(dir.path.c_str()); });
    EXPECT_EQ(removed, 22u);
    EXPECT_EQ(count_of(err, "[vk] SPIR-V cache: 22 least recently used shaders removed (700 -> 480 MB)\n"), 1) << err;
    for (int i = 0; i < 70; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%016x.spv", i);
        EXPECT_EQ(exists(dir / name), i >= 22) << name;
    }
    EXPECT_FALSE(exists(dir / "00000000000000aa.spv.1f"));
    EXPECT_TRUE(exists(dir / "00000000000000bb.spv.2f"));
    EXPECT_TRUE(exists(dir / std::string(40, 'a')));
    // At 480 MiB nothing more goes, and nothing is logged.
    err = stderr_of([&] { removed = vk_spirv_trim(dir.path.c_str()); });
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(err, "");
}

}  // namespace
