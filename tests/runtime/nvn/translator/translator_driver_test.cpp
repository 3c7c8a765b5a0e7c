// The translator's driver: code extent, scheduling words, branch targets,
// first-error reporting and the result record.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "glsl_gate.h"
#include "shader_asm.h"
#include "support/test_child.h"

namespace {
AsmIns raw(uint64_t w) { return AsmIns{w, -1}; }
int count(const std::string& s, const std::string& what) {
    int n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
    return n;
}
}  // namespace

TEST(TranslatorDriver, CodeExtent) {
    struct Case {
        const char* what;
        std::vector<AsmIns> code;
        bool end;
        int instructions;  // -1: the translation fails
    } cases[] = {
        // A self-branch as the very first instruction is code; the next one ends it.
        {"self-branch first", {asm_op("BRA").offset(-8)}, true, 2},
        {"EXIT then self-branch", {}, true, 1},
        // A zero word at index 1-4 is decoded (and unknown); from index 5 on it ends the code.
        {"zero at index 2", {asm_op("NOP"), raw(0)}, true, -1},
        {"zero at index 5", {asm_op("NOP"), asm_op("NOP"), asm_op("NOP"), raw(0), asm_op("NOP")}, false, 3},
    };
    for (const Case& c : cases) {
        Translated t(asm_program(kShaderStageVertex, c.code, {}, c.end), kShaderStageVertex);
        if (c.instructions < 0) {
            EXPECT_FALSE(t.ok()) << c.what;
            EXPECT_STREQ(t->error, "unknown instruction 0000000000000000 at 0x10") << c.what;
        } else {
            EXPECT_TRUE(t.ok()) << c.what << ": " << t->error;
            EXPECT_EQ(t->instruction_count, c.instructions) << c.what;
        }
    }
}

TEST(TranslatorDriver, SchedulingWordsAreNeverDecoded) {
    // Scheduling words that would be unknown instructions, and a compute
    // program that starts at its first byte (no header).
    std::vector<uint64_t> words = asm_words({asm_ldc(0, 0, 0), asm_ldc(1, 0, 4), asm_ldc(2, 0, 8), asm_ldc(3, 0, 12)});
    for (size_t i = 0; i < words.size(); i += 4) words[i] = ~0ull;
    std::string code((const char*)words.data(), words.size() * 8);
    Translated t(code, kShaderStageCompute);
    ASSERT_TRUE(t.ok()) << t->error;
    EXPECT_EQ(t->instruction_count, 5);  // four loads and EXIT
    EXPECT_EQ(t->stage, kShaderStageCompute);
    EXPECT_EQ(t->cbuf_mask, 1u);
    EXPECT_EQ(t->cbuf_bytes[0], 256u);
}

TEST(TranslatorDriver, FirstErrorStopsTheWalkAndKeepsTheRecordings) {
    std::string code = asm_program(kShaderStageFragment,
                                   {asm_ldc(0, 2, 0x400), raw(0xfe00000000070000ull), raw(0xfd00000000070000ull)});
    Translated t(code, kShaderStageFragment);
    EXPECT_FALSE(t.ok());
    EXPECT_STREQ(t->error, "unknown instruction fe00000000070000 at 0x10");
    EXPECT_EQ(t->instruction_count, 2);
    EXPECT_EQ(t->cbuf_mask, 4u);
    EXPECT_EQ(t->cbuf_bytes[2], 0x500u);
    EXPECT_EQ(t->input_mask, 0u);
    EXPECT_EQ(t->output_mask, 0u);
}

TEST(TranslatorDriver, BranchTargetsChooseTheFrame) {
    // Straight code: one do/while(false) block.
    Translated plain(asm_program(kShaderStageVertex, {asm_op("NOP")}), kShaderStageVertex);
    ASSERT_TRUE(plain.ok());
    EXPECT_NE(plain.text().find("  do {\n"), std::string::npos);
    EXPECT_EQ(plain.text().find("switch (pc)"), std::string::npos);
    EXPECT_NE(plain.text().find("    break;\n  } while (false);"), std::string::npos);

    // A branch over one bundle: cases at the entry and the target only.
    Translated jump(asm_program(kShaderStageVertex, {asm_op("BRA").to(4), asm_op("NOP"), asm_op("NOP"),
                                                     asm_op("NOP"), asm_op("NOP")}),
                    kShaderStageVertex);
    ASSERT_TRUE(jump.ok());
    EXPECT_NE(jump.text().find("switch (pc) {\n  case 8u:\n    pc = 48u; continue;\n"), std::string::npos);
    EXPECT_NE(jump.text().find("  case 48u:\n"), std::string::npos);
    EXPECT_EQ(count(jump.text(), "  case "), 2);

    // A target landing on a scheduling word names the next instruction: pc 32
    // (word 4) becomes 40.
    Translated sched(asm_program(kShaderStageVertex, {asm_op("SSY").offset(16), asm_op("NOP"), asm_op("NOP"),
                                                      asm_op("NOP"), asm_op("SYNC")}),
                     kShaderStageVertex);
    ASSERT_TRUE(sched.ok());
    EXPECT_NE(sched.text().find("ssy[ssy_n++] = 40u;"), std::string::npos);
    EXPECT_NE(sched.text().find("  case 40u:\n"), std::string::npos);

    // A target past the code but inside the words handed in (the self-branch
    // that ends the program) marks no case and still selects the switch frame.
    Translated past(asm_program(kShaderStageVertex, {asm_op("BRA").to(2)}), kShaderStageVertex);
    ASSERT_TRUE(past.ok()) << past->error;
    EXPECT_NE(past.text().find("pc = 24u; continue;"), std::string::npos);
    EXPECT_EQ(count(past.text(), "  case "), 1);
    EXPECT_NE(past.text().find("  default: exit_now = true; break;\n"), std::string::npos);
}

TEST(TranslatorDriver, MalformedCodeFailsWithoutReadingOutside) {
    ShaderTranslateOptions o = default_options();
    // Graphics code shorter than its header: nothing past the bytes is read.
    std::string tiny(100, '\0');
    ShaderTranslation* t = shader_translate(tiny.data(), tiny.size(), kShaderStageFragment, &o);
    EXPECT_EQ(t->text, nullptr);
    EXPECT_STREQ(t->error, "code of 100 bytes is smaller than its 128-byte header");
    shader_translation_free(t);
    shader_translation_free(nullptr);

    // Branches before the first word or past the words handed in.
    struct Case {
        AsmIns branch;
        const char* error;
    } cases[] = {
        {asm_op("BRA").offset(-0x100), "branch target -240 outside the code at 0x8"},
        {asm_op("PBK").offset(-0x18), "branch target -8 outside the code at 0x8"},
        {asm_op("SSY").offset(0x100000), "branch target 1048592 outside the code at 0x8"},
    };
    for (const Case& c : cases) {
        Translated bad(asm_program(kShaderStageVertex, {c.branch}), kShaderStageVertex);
        EXPECT_FALSE(bad.ok());
        EXPECT_STREQ(bad->error, c.error);
    }
}

// In a fresh child process (its heap holds no freed space yet): the address
// space is limited to what the process uses plus a quarter of a megabyte, and
// 48,000 loads make about a megabyte of body text.
__attribute__((constructor)) void driver_child_main() {
    const char* mode = test_child_mode();
    if (!mode || strcmp(mode, "oom") != 0) return;
    std::vector<AsmIns> code(48000, asm_ldc(0, 0, 0));
    std::string program = asm_program(kShaderStageCompute, code);
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);  // large blocks come from fresh mappings
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kb = 0;
    while (std::getline(status, line))
        if (sscanf(line.c_str(), "VmSize: %llu kB", &vm_kb) == 1) break;
    struct rlimit lim = {(vm_kb + 256) * 1024, (vm_kb + 256) * 1024};
    if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(2);
    ShaderTranslateOptions o = default_options();
    ShaderTranslation* t = shader_translate(program.data(), program.size(), kShaderStageCompute, &o);
    if (!t) _exit(3);
    bool ok = t->text == nullptr && strcmp(t->error, "out of memory building the shader text") == 0;
    if (!ok) fprintf(stderr, "error: '%s'\n", t->error);
    _exit(ok ? 0 : 1);
}

TEST(TranslatorDriver, RunningOutOfMemoryIsATranslationError) {
    TestChildResult r = run_test_child("oom", {});
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << " " << r.err;
}

namespace {
// A compute program of n predicated branches to one target and the target:
// n if blocks and two cases (the entry and the target).
std::string branch_chain(int n) {
    std::vector<AsmIns> code;
    for (int k = 0; k < n; k++) code.push_back(asm_op("BRA").to(n).guard(0));
    code.push_back(asm_op("NOP"));
    return asm_program(kShaderStageCompute, code);
}

// A compute program of n IADD32I: text without blocks.
std::string straight(int n) {
    return asm_program(kShaderStageCompute, std::vector<AsmIns>(n, asm_top(0x1c00).rd(5).ra(5).bits(20, 32, 1)));
}

ShaderTranslation* translate(const std::string& code) {
    ShaderTranslateOptions o = default_options();
    return shader_translate(code.data(), code.size(), kShaderStageCompute, &o);
}
}  // namespace

// Past its bounds a program is refused before glslang sees it (which takes
// the square of the cases in time and overflows a thread's stack on some
// 37,000 blocks in a row). At them the text is handed out; a shorter chain
// of the same form passes the compile gate (whose validator takes the
// square of the blocks: over a minute at the bound).
TEST(TranslatorDriver, ProgramsPastTheBoundsAreRefused) {
    const int at_bound = (int)kShaderMaxBlocks - 2;
    ShaderTranslation* chain = translate(branch_chain(at_bound));
    ASSERT_NE(chain->text, nullptr) << chain->error;
    EXPECT_EQ(count(chain->text, "if (p0) {") + count(chain->text, "if (!p0) {"), at_bound);
    EXPECT_EQ(count(chain->text, "  case "), 2);
    shader_translation_free(chain);
    Translated shorter(branch_chain(500), kShaderStageCompute);
    EXPECT_FALSE(shorter.spirv.empty()) << shorter->error;

    ShaderTranslation* past = translate(branch_chain(at_bound + 1));
    EXPECT_EQ(past->text, nullptr);
    EXPECT_STREQ(past->error, ("program too large: " + std::to_string(kShaderMaxBlocks + 1) +
                               " blocks of control flow, at most " + std::to_string(kShaderMaxBlocks))
                                  .c_str());
    shader_translation_free(past);

    // The text: the longest straight program taken, found by halving, and
    // the next one. Every word the code can hold is past it.
    int lo = 1, hi = 49000;
    ShaderTranslation* longest = translate(straight(hi));
    EXPECT_EQ(longest->text, nullptr);
    EXPECT_NE(strstr(longest->error, " bytes of text, at most 2097152"), nullptr) << longest->error;
    shader_translation_free(longest);
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        ShaderTranslation* t = translate(straight(mid));
        (t->text ? lo : hi) = mid;
        shader_translation_free(t);
    }
    ShaderTranslation* taken = translate(straight(lo));
    ShaderTranslation* refused = translate(straight(hi));
    ASSERT_NE(taken->text, nullptr) << taken->error;
    EXPECT_GT(lo, 20000);
    EXPECT_EQ(refused->text, nullptr);
    EXPECT_EQ(strncmp(refused->error, "program too large: ", 19), 0) << refused->error;
    shader_translation_free(taken);
    shader_translation_free(refused);
}

namespace {
// A predicate instruction with every source predicate PT: PSETP (0x5090)
// writes P0, PSET (0x5088) R0; both combine the sources with op.
uint64_t predicate_op(uint32_t top16, uint32_t op) {
    return (uint64_t)top16 << 48 | (uint64_t)op << 45 | 7ull << 39 | 7ull << 29 | (uint64_t)op << 24 | 7ull << 16 |
           7ull << 12 | (top16 == 0x5090 ? 7ull : 0ull);
}
}  // namespace

// Every conditional construct of the text counts towards the block bound, as
// glslang's time grows with each: && and || (PSETP, two a word) and ?: (PSET,
// one a word with its two && or ||). At the bound a program is taken, a word
// more is refused with the blocks it holds.
TEST(TranslatorDriver, EveryConditionalFormCountsAsABlock) {
    const struct {
        const char* name;
        uint64_t word;
        uint32_t blocks;  // per word
    } forms[] = {
        {"PSETP &&", predicate_op(0x5090, 0), 2},
        {"PSETP ||", predicate_op(0x5090, 1), 2},
        {"PSET ?: &&", predicate_op(0x5088, 0), 3},
        {"PSET ?: ||", predicate_op(0x5088, 1), 3},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.name);
        const int at_bound = (int)(kShaderMaxBlocks / f.blocks);
        ShaderTranslation* taken =
            translate(asm_program(kShaderStageCompute, std::vector<AsmIns>(at_bound, AsmIns{f.word, -1})));
        ASSERT_NE(taken->text, nullptr) << taken->error;
        shader_translation_free(taken);
        ShaderTranslation* past =
            translate(asm_program(kShaderStageCompute, std::vector<AsmIns>(at_bound + 1, AsmIns{f.word, -1})));
        EXPECT_EQ(past->text, nullptr);
        EXPECT_STREQ(past->error, ("program too large: " + std::to_string((at_bound + 1) * f.blocks) +
                                   " blocks of control flow, at most " + std::to_string(kShaderMaxBlocks))
                                      .c_str());
        shader_translation_free(past);
    }
}
