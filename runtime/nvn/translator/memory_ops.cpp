// Global and local memory: LDG, STG, LDL and STL. Global addresses become
// offsets into the guest memory window; an access that does not lie wholly
// inside the window is dropped and a load outside it gives 0.
#include <cstdio>

#include "nvn/translator/translator_state.h"

namespace {
constexpr uint32_t kRZ = 255;

// Words the access spans: sizes 0-4 fit in one 32-bit word, size 5 takes two and any larger size
// takes four.
uint32_t word_count(uint32_t size) { return size < 5 ? 1 : size == 5 ? 2 : 4; }

// The sub-word extraction of sizes 0-3 applied to a word text. out: 200 bytes.
const char* extract(uint32_t size, const char* word, char* out) {
    // Indexed by size, so size must be 0-3. Bytes shift by the low two address bits and halves by
    // bit 1 only: ga ending in 6 gives (6 & 2) * 8 = 16, the upper half. Sizes 1 and 3 sign-extend
    // through sx8 and sx16. The emitted text reads the ga that shader_decode_gmem declares.
    static const char* const kFmt[4] = {"(%s >> (uint(ga & 3ul) * 8u)) & 0xFFu",
                                        "uint(sx8(%s >> (uint(ga & 3ul) * 8u)))",
                                        "(%s >> (uint(ga & 2ul) * 8u)) & 0xFFFFu",
                                        "uint(sx16(%s >> (uint(ga & 2ul) * 8u)))"};
    snprintf(out, 200, kFmt[size], word);
    return out;
}

// The value register Rd + k of a store, "0u" for RZ and past 254.
const char* store_value(TranslatorState* s, uint32_t rd, uint32_t k, char* buf) {
    // Registers run to 254, so a store whose Rd + k reaches 255 writes zero for that word instead
    // of a register: Rd 253 with k 2 gives 0u.
    if (rd == kRZ || rd + k >= kRZ) return "0u";
    return shader_reg(s, rd + k, buf);
}

// fw is the range-table slot that gfind returns. It holds the 0xFFFFFFFF sentinel whenever ok is
// false, so the gfast_ branches need no bounds test of their own. Loads and stores try gfast_
// first and fall back to gmem_.
void gmem_via_table(TranslatorState* s, bool store, uint32_t size, uint32_t rd) {
    s->result->uses_gmem_map = 1;
    text_append(&s->body, "      uint fw = ok ? gfind(uint(ga)) : 0xFFFFFFFFu;\n");
    uint32_t n = word_count(size);
    char r[8], a[200], b[200];
    if (!store && size < 4) {
        // A narrow load into RZ emits nothing.
        if (rd != kRZ)
            text_append(&s->body, "      %s = fw != 0xFFFFFFFFu ? %s : ok ? %s : 0u;\n", shader_reg(s, rd, r),
                        extract(size, "gfast_.w[fw]", a), extract(size, "gmem_.w[uint(ga >> 2)]", b));
    } else if (!store) {
        // The loop stops before register 255, so for Rd 254 a two-word load fills R254 only.
        for (uint32_t k = 0; k < n && rd + k < kRZ; k++)
            text_append(&s->body, "      %s = fw != 0xFFFFFFFFu ? gfast_.w[fw + %uu] : ok ? gmem_.w[uint(ga >> 2) + %uu] : 0u;\n",
                        shader_reg(s, rd + k, r), k, k);
    } else {
        s->writes_gmem = 1;
        s->result->writes_gmem_map = 1;
        // Narrow stores clear and then set their bits with atomicAnd and atomicOr, so other bytes
        // of the same word written by other invocations are kept.
        if (size < 4) {
            uint32_t mask = size < 2 ? 0xff : 0xffff;
            text_append(&s->body, "      if (ok) { uint sh = uint(ga & %s) * 8u; uint v = (%s & 0x%xu) << sh;\n",
                        size < 2 ? "3ul" : "2ul", store_value(s, rd, 0, r), mask);
            text_append(&s->body, "        if (fw != 0xFFFFFFFFu) { atomicAnd(gfast_.w[fw], ~(0x%xu << sh)); atomicOr(gfast_.w[fw], v); }\n", mask);
            text_append(&s->body, "        else { atomicAnd(gmem_.w[uint(ga >> 2)], ~(0x%xu << sh)); atomicOr(gmem_.w[uint(ga >> 2)], v); } }\n", mask);
        } else {
            // Words are written from Rd upward, one per k; past R254, store_value gives 0u.
            for (uint32_t k = 0; k < n; k++) {
                const char* v = store_value(s, rd, k, r);
                text_append(&s->body, "      if (fw != 0xFFFFFFFFu) gfast_.w[fw + %uu] = %s; else if (ok) gmem_.w[uint(ga >> 2) + %uu] = %s;\n",
                            k, v, k, v);
            }
        }
    }
}

// The same accesses without the range table: every access goes straight to gmem_ and is guarded
// only by ok.
void gmem_direct(TranslatorState* s, bool store, uint32_t size, uint32_t rd) {
    uint32_t n = word_count(size);
    char r[8], a[200];
    if (!store && size < 4) {
        if (rd != kRZ) {
            shader_reg(s, rd, r);
            text_append(&s->body, "      if (ok) %s = %s; else %s = 0u;\n", r, extract(size, "gmem_.w[uint(ga >> 2)]", a), r);
        }
    } else if (!store) {
        for (uint32_t k = 0; k < n && rd + k < kRZ; k++) {
            shader_reg(s, rd + k, r);
            text_append(&s->body, "      if (ok) %s = gmem_.w[uint(ga >> 2) + %uu]; else %s = 0u;\n", r, k, r);
        }
    } else {
        s->writes_gmem = 1;
        if (size < 4) {
            uint32_t mask = size < 2 ? 0xff : 0xffff;
            text_append(&s->body, "      if (ok) { uint wi = uint(ga >> 2); uint sh = uint(ga & %s) * 8u; atomicAnd(gmem_.w[wi], ~(0x%xu << sh)); atomicOr(gmem_.w[wi], (%s & 0x%xu) << sh); }\n",
                        size < 2 ? "3ul" : "2ul", mask, store_value(s, rd, 0, r), mask);
        } else {
            for (uint32_t k = 0; k < n; k++)
                text_append(&s->body, "      if (ok) gmem_.w[uint(ga >> 2) + %uu] = %s;\n", k, store_value(s, rd, k, r));
        }
    }
}
}  // namespace

void shader_decode_gmem(TranslatorState* s, uint64_t w, uint32_t) {
    // The mask drops the low three bits of the top 16, so eight encodings share each opcode;
    // 0xeed8 is the store.
    bool store = ((w >> 48) & 0xfff8) == 0xeed8;
    s->result->uses_gmem = 1;
    int64_t offset = (int64_t)shader_bits(w, 20, 24);
    // Sign-extends the 24-bit offset: 0xFFFFFC becomes -4.
    if (offset & 0x800000) offset -= 0x1000000;
    uint32_t ra = shader_bits(w, 8, 8), rd = shader_bits(w, 0, 8), size = shader_bits(w, 48, 3);
    char addr[160], r[8], r1[8];
    // With bit 45 set, Ra+1 holds the high half of a 64-bit address and Ra holds the low half.
    if (ra == kRZ) snprintf(addr, sizeof addr, "ulong(%lld)", (long long)offset);
    else if (!shader_bits(w, 45, 1)) snprintf(addr, sizeof addr, "(ulong(%s) + ulong(%lld))", shader_reg(s, ra, r), (long long)offset);
    else snprintf(addr, sizeof addr, "((ulong(%s) << 32 | ulong(%s)) + ulong(%lld))", shader_reg(s, ra + 1, r1),
                  shader_reg(s, ra, r), (long long)offset);
    // The whole access must lie inside the window: its last word too.
    uint32_t n = word_count(size);
    // ga is a ulong, so an address below the window base wraps to a huge value and fails ga <
    // limit. The word test covers the last word: with a 0x1000-byte window, ga 0xFFC passes for n
    // 1 (0x3FF + 1 = 0x400) but fails for n 2. gmem_by_address compares against gmem_lim at run
    // time instead of a fixed size.
    if (s->options->gmem_by_address)
        text_append(&s->body, "    { ulong ga = %s - 0x%llxul; bool ok = ga < gmem_lim && (ga >> 2) + %uul <= (gmem_lim >> 2);\n",
                    addr, (unsigned long long)s->options->gmem_window_base, n);
    else
        text_append(&s->body, "    { ulong ga = %s - 0x%llxul; bool ok = ga < 0x%llxul && (ga >> 2) + %uul <= 0x%llxul;\n", addr,
                    (unsigned long long)s->options->gmem_window_base, (unsigned long long)s->options->gmem_window_size, n,
                    (unsigned long long)(s->options->gmem_window_size >> 2));
    // Compute shaders always go through the range table; other stages do so only with gmem_copies.
    if (s->stage == kShaderStageCompute || s->options->gmem_copies) gmem_via_table(s, store, size, rd);
    else gmem_direct(s, store, size, rd);
    // The braces scope ga, ok and fw to this instruction, so later accesses can declare them
    // again.
    text_append(&s->body, "    }\n");
}

void shader_decode_lmem(TranslatorState* s, uint64_t w, uint32_t) {
    bool store = ((w >> 48) & 0xfff8) == 0xef50;
    s->uses_lmem = 1;
    // Shifting left 8 and then arithmetically right 8 sign-extends the 24-bit offset, as in
    // shader_decode_gmem.
    int32_t offset = (int32_t)(shader_bits(w, 20, 24) << 8) >> 8;
    uint32_t ra = shader_bits(w, 8, 8), rd = shader_bits(w, 0, 8), size = shader_bits(w, 48, 3);
    char r[8];
    // la is a uint byte address; an RZ base means the offset alone.
    if (ra == kRZ) text_append(&s->body, "    { uint la = %du;\n", offset);
    else text_append(&s->body, "    { uint la = (%s + %du);\n", shader_reg(s, ra, r), offset);
    uint32_t n = word_count(size);
    // Sizes 1 and 3 sign-extend through char and short casts; the shift sh is built from la & 3
    // for all four sizes.
    static const char* const kExtract[4] = {"(v >> sh) & 0xFFu", "uint(int(char((v >> sh) & 0xFFu)))",
                                            "(v >> sh) & 0xFFFFu", "uint(int(short((v >> sh) & 0xFFFFu)))"};
    // Every lmem index is masked to 0-255, so addresses wrap: la 0x404 lands in word 1 (0x101 &
    // 255).
    if (!store && size < 4) {
        if (rd != kRZ)
            text_append(&s->body, "      uint v = lmem[(la >> 2) & %uu]; uint sh = (la & 3u) * 8u; %s = %s;\n", 255u,
                        shader_reg(s, rd, r), kExtract[size]);
    } else if (!store) {
        for (uint32_t k = 0; k < n && rd + k < kRZ; k++)
            text_append(&s->body, "      %s = lmem[((la >> 2) + %uu) & %uu];\n", shader_reg(s, rd + k, r), k, 255u);
    } else if (size < 4) {
        uint32_t mask = size < 2 ? 0xff : 0xffff;
        // A narrow local store is a plain read-modify-write: clear the mask bits at sh, then OR in
        // the masked value.
        text_append(&s->body, "      uint sh = (la & 3u) * 8u; uint i = (la >> 2) & %uu; lmem[i] = (lmem[i] & ~(0x%xu << sh)) | ((%s & 0x%xu) << sh);\n",
                    255u, mask, store_value(s, rd, 0, r), mask);
    } else {
        for (uint32_t k = 0; k < n; k++)
            text_append(&s->body, "      lmem[((la >> 2) + %uu) & %uu] = %s;\n", k, 255u, store_value(s, rd, k, r));
    }
    text_append(&s->body, "    }\n");
}
