// The translator's driver: finds the extent of the code and its branch
// targets, walks the instructions through the decoder into the body, and hands
// the body to the GLSL output.
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nvn/translator/translator_state.h"
#include "platform/env_settings.h"

namespace {
// Input longer than this many words is cut to it.
constexpr uint32_t kMaxWords = 65536;
// Predicated branches to one target nest one if block each; past this depth
// they stay branches of the switch frame (glslang's parser takes seconds per
// thousand nested blocks and overflows at about two thousand).
constexpr uint32_t kMaxIfNesting = 16;

// An environment switch read once per process (-1 until read).
bool env_switch_once(std::atomic<int>* cached, const char* name) {
    // Relaxed order is enough: threads racing on the first read each get the same answer from the
    // environment and store the same value.
    int v = cached->load(std::memory_order_relaxed);
    if (v < 0) {
        v = env_get(name) != nullptr;
        cached->store(v, std::memory_order_relaxed);
    }
    return v != 0;
}
std::atomic<int> g_save_msl{-1};
std::atomic<int> g_no_bra_if{-1};

// memcpy allows words at any alignment.
uint64_t read_word(const uint8_t* p) {
    uint64_t w;
    memcpy(&w, p, 8);
    return w;
}
uint32_t read_u32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

bool is_self_branch(uint64_t w) {
    // The top 12 bits are 0xe24 and the offset field is -8, which shader_branch_target turns into
    // the word's own pc.
    return (w >> 52) == 0xe24 && ((w >> 20) & 0xffffff) == 0xfffff8;
}

// Words at index 0, 4, 8, ... are skipped here and in every later pass. The code ends before a
// self-branch that follows some code, or at a zero word from index 5 on. The result is one past
// the last kept index.
uint32_t code_extent(const TranslatorState* s) {
    uint32_t length = 0;
    for (uint32_t i = 0; i < s->word_count; i++) {
        if (i % 4 == 0) continue;
        uint64_t w = read_word(s->words + 8ull * i);
        if (is_self_branch(w) && length != 0) break;
        if (w == 0 && i >= 5) break;
        length = i + 1;
    }
    return length;
}

// Sets the case flags of the branch targets; a target before the code or past
// the words handed in fails the translation.
void find_targets(TranslatorState* s, uint8_t* flags) {
    uint32_t length = s->code_length;
    for (uint32_t i = 0; i < length; i++) {
        if (i % 4 == 0) continue;
        uint64_t w = read_word(s->words + 8ull * i);
        uint32_t top12 = (uint32_t)(w >> 52);
        uint32_t pc = 8 * i;
        // For direct branches the target must lie within the words handed in, but a label is only
        // placed inside the code extent.
        bool direct = (top12 == 0xe24 && !(w & 0x20)) || top12 == 0xe29 || top12 == 0xe2a || top12 == 0xe2b;
        if (direct) {
            int64_t target = shader_branch_target(w, pc);
            if (target < 0 || (uint64_t)target / 8 >= s->word_count) {
                translator_error(s, "branch target %lld outside the code at %#x", (long long)target, pc);
                return;
            }
            s->has_targets = 1;
            if ((uint64_t)target / 8 < length) flags[target / 8] = 1;
        } else if (top12 == 0xe25) {
            memset(flags, 1, length);
            s->has_targets = 1;
        } else if (((w >> 48) & 0xfff8) == 0xf0f8 || top12 == 0xe34 || top12 == 0xe35) {
            s->has_targets = 1;
        }
    }
}

// A predicated forward BRA that can become an if block around the words it
// skips; returns the target word index, or 0.
uint32_t branch_as_if(const TranslatorState* s, const uint8_t* flags, uint64_t w, uint32_t i,
                      uint32_t open_count, uint32_t open_end) {
    // Only 0xe24 words with bit 5 clear qualify, and the predicate value 7 in bits 16..18 is
    // excluded.
    if ((w >> 52) != 0xe24 || (w & 0x20)) return 0;
    if (((w >> 16) & 7) == 7) return 0;
    int64_t target = shader_branch_target(w, 8 * i);
    // The target must skip at least one word, so branches to the next word, backwards or past the
    // code stay branches.
    if (target <= 8 * (int64_t)i + 8 || (uint64_t)target / 8 >= s->code_length) return 0;
    uint32_t end = (uint32_t)(target / 8);
    // Nested blocks must share one end so that walk can close them together; a different end, or
    // depth 16, keeps the branch.
    if (open_count != 0 && open_end != end) return 0;
    if (open_count >= kMaxIfNesting) return 0;
    // Any case label inside the skipped range refuses the block, since control can enter there.
    for (uint32_t j = i + 1; j < end; j++)
        if (flags[j]) return 0;
    return end;
}

// The blocks of the body: its case labels and conditional constructs.
uint32_t body_blocks(const TextBuffer* body) {
    // The count is approximate: each ?, &&, ||, word-initial "if (" and word-initial "case "
    // counts as one.
    const char* p = body->data;
    size_t n = body->length;
    uint32_t blocks = 0;
    for (size_t i = 0; i < n; i++) {
        // Matches only where no letter, digit or underscore comes before.
        bool word = i == 0 || !(isalnum((unsigned char)p[i - 1]) || p[i - 1] == '_');
        if (p[i] == '?') {
            blocks++;
        } else if ((p[i] == '&' || p[i] == '|') && i + 1 < n && p[i + 1] == p[i]) {
            blocks++;
            i++;
        } else if (word && i + 4 <= n && memcmp(p + i, "if (", 4) == 0) {
            blocks++;
        } else if (word && i + 5 <= n && memcmp(p + i, "case ", 5) == 0) {
            blocks++;
        }
    }
    return blocks;
}

// Refuses a program whose text would take glslang too long (or too deep).
void check_size(TranslatorState* s) {
    uint32_t blocks = body_blocks(&s->body);
    if (s->body.length > kShaderMaxTextBytes)
        translator_error(s, "program too large: %zu bytes of text, at most %u", s->body.length, kShaderMaxTextBytes);
    else if (blocks > kShaderMaxBlocks)
        translator_error(s, "program too large: %u blocks of control flow, at most %u", blocks, kShaderMaxBlocks);
}

void walk(TranslatorState* s, const uint8_t* flags) {
    // With the save switch set, each instruction is preceded by a comment holding its pc and raw
    // word.
    bool save_msl = env_switch_once(&g_save_msl, "QUINTREL_SAVE_MSL");
    bool bra_if = s->has_targets && !env_switch_once(&g_no_bra_if, "QUINTREL_NO_BRA_IF");
    uint32_t open_count = 0, open_end = 0;
    for (uint32_t i = 0; i < s->code_length; i++) {
        if (i % 4 == 0) continue;
        if (s->failed) return;
        uint32_t pc = 8 * i;
        uint64_t w = read_word(s->words + 8ull * i);
        // Every open block is closed at the shared end before the label is written, so labels stay
        // at switch level.
        if (open_count != 0 && i == open_end) {
            for (; open_count != 0; open_count--) text_append(&s->body, "  }\n");
        }
        if (s->has_targets && flags[i]) text_append(&s->body, "  case %uu:\n", pc);
        if (save_msl) text_append(&s->body, "    // pc %x: %016llx\n", pc, (unsigned long long)w);
        uint32_t end = bra_if ? branch_as_if(s, flags, w, i, open_count, open_end) : 0;
        if (end != 0) {
            char buf[8];
            // The block holds the words that run when the branch is not taken, so the condition
            // passed inverts the branch's negation bit.
            bool negated = (w >> 19) & 1;
            text_append(&s->body, "  if (%s) {\n", shader_pred(s, (w >> 16) & 7, !negated, buf));
            open_count++;
            open_end = end;
        } else {
            translate_instruction(s, w, pc);
        }
        // Branches turned into blocks are counted too.
        s->result->instruction_count++;
    }
}
}  // namespace

int64_t shader_branch_target(uint64_t word, uint32_t pc) {
    // The 24-bit field in bits 20..43 is sign-extended and counted from the next word: pc 0x18
    // with 0x10 gives 0x30. A target on every fourth word moves one word on: pc 0x10 with offset 8
    // gives 0x20, index 4, so 0x28.
    int64_t offset = (int64_t)((word >> 20) & 0xffffff);
    if (offset & 0x800000) offset -= 0x1000000;
    int64_t target = (int64_t)pc + 8 + offset;
    if (target >= 0 && (target / 8) % 4 == 0) target += 8;
    return target;
}

void translator_error(TranslatorState* s, const char* fmt, ...) {
    // Only the first error is kept.
    if (s->failed) return;
    s->failed = 1;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s->result->error, sizeof s->result->error, fmt, ap);
    va_end(ap);
}

ShaderTranslation* shader_translate(const void* code, size_t size, int32_t stage,
                                    const ShaderTranslateOptions* options) {
    // Returns the result even when translation fails, with the reason in error; only a failed
    // allocation of the result gives null. Each later step is skipped once a step has failed.
    ShaderTranslation* t = (ShaderTranslation*)calloc(1, sizeof(ShaderTranslation));
    if (!t) return nullptr;
    t->stage = stage;
    TranslatorState* s = (TranslatorState*)calloc(1, sizeof(TranslatorState));
    if (!s) {
        snprintf(t->error, sizeof t->error, "out of memory");
        return t;
    }
    s->stage = stage;
    s->options = options;
    s->result = t;
    s->ipa_mode = -1;
    const uint8_t* bytes = (const uint8_t*)code;
    uint8_t* flags = nullptr;
    if (stage != kShaderStageCompute) {
        if (size < kShaderHeaderBytes) {
            translator_error(s, "code of %zu bytes is smaller than its %u-byte header", size, kShaderHeaderBytes);
        } else if (stage == kShaderStageFragment) {
            // The colour mask is read from header byte 120, and the depth-write flag from bit 1 of
            // the word at byte 124.
            s->colour_mask = read_u32(bytes + 120);
            s->writes_depth = (read_u32(bytes + 124) >> 1) & 1;
        } else if (stage == kShaderStageGeometry) {
            s->gs_topology = bytes[63] & 0xf;
            s->gs_max_vertices = read_u32(bytes + 64) & 0xfff;
        }
    }
    if (!s->failed) {
        size_t skip = stage == kShaderStageCompute ? 0 : kShaderHeaderBytes;
        size_t words = (size - skip) / 8;
        s->words = bytes + skip;
        s->word_count = words > kMaxWords ? kMaxWords : (uint32_t)words;
        s->code_length = code_extent(s);
        // Four spare bytes past the extent are allocated.
        flags = (uint8_t*)calloc(s->code_length + 4, 1);
        if (!flags) {
            translator_error(s, "out of memory");
        } else {
            // Word 1 is the first decoded word; flagging it gives the entry a case label whenever
            // targets exist.
            flags[1] = 1;
            find_targets(s, flags);
        }
    }
    if (!s->failed) walk(s, flags);
    if (!s->failed && s->body.failed) translator_error(s, "out of memory building the shader text");
    if (!s->failed) check_size(s);
    if (!s->failed) shader_glsl_output(s);
    // The flags, body and state are released here; the caller frees the result with
    // shader_translation_free.
    free(flags);
    text_free(&s->body);
    free(s);
    return t;
}

void shader_translation_free(ShaderTranslation* t) {
    if (!t) return;
    free(t->text);
    free(t);
}
