/*
 * Turns NSO module files into relocated guest images and answers symbol queries on them. The
 * caller runs nso_header_parse to learn each segment's place and the rounded image size, then
 * fills an image of that size with nso_segments_decode. module_dynamic_parse then finds the
 * dynamic section through the MOD0 header and records the symbol, string, hash, relocation and
 * init tables as bounds-checked offsets. module_relocate must run only after every module in the
 * array is parsed, because resolve reads the other modules' symbols and lets earlier modules'
 * global definitions win. Lookups walk the ELF hash chains or, without a hash table, scan the
 * whole symbol table.
 */
#include "loader/module_image.h"

#include <lz4.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cpu/guest_context.h"
#include "platform/byte_order.h"

namespace {

void fail(ModuleError* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text longer than err->text is cut by vsnprintf; every caller returns false right after.
void fail(ModuleError* err, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err->text, sizeof err->text, fmt, ap);
    va_end(ap);
}

// True when [off, off + len) lies inside [0, size) (overflow-safe).
bool fits(uint64_t off, uint64_t len, uint64_t size) {
    // Comparing len with size - off keeps a huge offset from wrapping: off = 2^64 - 8 with len =
    // 16 would wrap to 8 in off + len and pass a naive test.
    return off <= size && len <= size - off;
}

uint32_t elf_hash(const char* name) {
    // The System V ELF hash; it must match the one the module's DT_HASH table was built with, or
    // lookups land in the wrong bucket.
    uint32_t h = 0;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) {
        h = (h << 4) + *p;
        uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

bool symbol_matches(const ModuleImage* m, uint64_t i, const char* name, bool nonlocal) {
    ModuleSym s;
    // Section index 0 marks an undefined symbol, so imports never match; with nonlocal, a binding
    // of 0 in the high nibble (local) is rejected too.
    if (!module_symbol(m, i, &s) || s.shndx == 0) return false;
    if (nonlocal && s.info < 0x10) return false;
    const char* n = module_symbol_name(m, s.name);
    return n && strcmp(n, name) == 0;
}

bool in_stub_area(uint64_t addr) {
    // Written as a subtraction so GUEST_STUB_BASE + GUEST_STUB_AREA_SIZE is never formed.
    return addr >= GUEST_STUB_BASE && addr - GUEST_STUB_BASE < GUEST_STUB_AREA_SIZE;
}

// The value S a symbol-based relocation of module index adds its addend to.
uint64_t resolve(ModuleImage* mods, int count, int index, const ModuleSym& sym, const char* name,
                 const ModuleBinder* binder) {
    const ModuleImage* m = &mods[index];
    if (sym.shndx != 0) {
        uint64_t own = m->base + sym.value;
        // Interposition: a global, default-visibility definition gives way to
        // the definition of a module loaded before it.
        if (index > 0 && sym.info >= 0x10 && (sym.other & 3) == 0) {
            // Earlier modules are searched in array order; the first global definition at a
            // nonzero address wins, and interposed fires only when it differs from this module's
            // own copy.
            for (int j = 0; j < index; j++) {
                uint64_t k = module_symbol_find(&mods[j], name, true);
                if (!k) continue;
                ModuleSym other;
                module_symbol(&mods[j], k, &other);
                uint64_t addr = mods[j].base + other.value;
                if (addr == 0) continue;
                if (addr != own && binder->interposed) binder->interposed(binder->ctx, m->name, name);
                return addr;
            }
        }
        return own;
    }
    // An undefined symbol goes first to the binder's host_stub, then to any module's definition,
    // local ones included, since module_symbol_lookup passes nonlocal false.
    uint64_t stub = binder->host_stub(binder->ctx, name);
    if (stub) return stub;
    uint64_t addr = module_symbol_lookup(mods, count, name);
    if (addr) return addr;
    // An unresolved weak import yields 0, which relocate_table writes without adding the addend.
    if ((sym.info >> 4) == 2) return 0;  // weak, and nobody provides it
    return binder->unimplemented_stub(binder->ctx, name);
}

bool relocate_table(ModuleImage* mods, int count, int index, uint64_t table, uint64_t size,
                    const ModuleBinder* binder, int* host_imports, ModuleError* err) {
    ModuleImage* m = &mods[index];
    // module_dynamic_parse has already trimmed any partial last entry and checked that the whole
    // table lies inside the image.
    uint64_t n = size / sizeof(ModuleRela);
    for (uint64_t k = 0; k < n; k++) {
        ModuleRela r;
        memcpy(&r, m->bytes + table + k * sizeof r, sizeof r);
        // As in ELF64, the low 32 bits of info hold the type and the high 32 the symbol index.
        uint32_t type = (uint32_t)r.info;
        uint32_t symi = (uint32_t)(r.info >> 32);
        // Any other type stops the whole module instead of being skipped.
        if (type != R_AARCH64_RELATIVE_TYPE && type != R_AARCH64_ABS64_TYPE &&
            type != R_AARCH64_GLOB_DAT_TYPE && type != R_AARCH64_JUMP_SLOT_TYPE) {
            fail(err, "%s: reloc type %u", m->name, type);
            return false;
        }
        // Each target is an 8-byte slot, so the whole slot must lie inside the image.
        if (!fits(r.offset, 8, m->image_size)) {
            fail(err, "%s: reloc offset %llx outside the image (size %llx)", m->name,
                 (unsigned long long)r.offset, (unsigned long long)m->image_size);
            return false;
        }
        uint64_t value;
        if (type == R_AARCH64_RELATIVE_TYPE) {
            // RELATIVE ignores the symbol: base 0x8000000 with addend 0x1234 writes 0x8001234.
            value = m->base + (uint64_t)r.addend;
        } else {
            ModuleSym sym;
            if (!module_symbol(m, symi, &sym)) {
                fail(err, "%s: reloc symbol %u past the symbol count %llu", m->name, symi,
                     (unsigned long long)m->symbol_count);
                return false;
            }
            const char* name = module_symbol_name(m, sym.name);
            if (!name) {
                fail(err, "%s: symbol %u name offset %x past the string table", m->name, symi,
                     sym.name);
                return false;
            }
            uint64_t s = resolve(mods, count, index, sym, name, binder);
            value = s ? s + (uint64_t)r.addend : 0;
            // host_imports counts only slots whose resolved value lies inside the stub area.
            if (s && in_stub_area(s)) (*host_imports)++;
        }
        // memcpy copes with unaligned offsets; the value is stored in host byte order.
        memcpy(m->bytes + r.offset, &value, sizeof value);
    }
    return true;
}

}  // namespace

bool nso_header_parse(const uint8_t* file, size_t len, const char* path, uint64_t max_image,
                      NsoHeader* out, ModuleError* err) {
    // A file shorter than the header is rejected before any field is read.
    if (len < NSO_HEADER_SIZE || memcmp(file, "NSO0", 4) != 0) {
        fail(err, "cannot load %s: not an NSO", path);
        return false;
    }
    // Bit i of this flags word tells whether segment i is stored compressed.
    uint32_t flags = le32(file + 0x0C);
    for (int i = 0; i < MODULE_SEG_COUNT; i++) {
        NsoSegment& s = out->seg[i];
        s.file_offset = le32(file + 0x10 + 0x10 * i);
        s.mem_offset = le32(file + 0x14 + 0x10 * i);
        s.size = le32(file + 0x18 + 0x10 * i);
        s.compressed_size = le32(file + 0x60 + 4 * i);
        s.compressed = (flags >> i) & 1;
        // A compressed segment occupies compressed_size bytes of the file, an uncompressed one its
        // full size.
        uint64_t stored = s.compressed ? s.compressed_size : s.size;
        if (!fits(s.file_offset, stored, len)) {
            fail(err, "cannot load %s: segment %d runs past the end of the file", path, i);
            return false;
        }
    }
    out->bss_size = le32(file + 0x3C);
    const NsoSegment& d = out->seg[MODULE_SEG_DATA];
    // The image ends where data plus bss end; sums of 32-bit fields can't overflow 64 bits. The
    // mask needs a power-of-two alignment: with 0x1000, an end of 0x12345 becomes 0x13000.
    uint64_t end = (uint64_t)d.mem_offset + d.size + out->bss_size;
    out->image_size = (end + MODULE_IMAGE_ALIGN - 1) & ~(MODULE_IMAGE_ALIGN - 1);
    // The size comes from the data segment alone, so text or rodata placed past it is caught here.
    for (int i = 0; i < MODULE_SEG_COUNT; i++) {
        if (!fits(out->seg[i].mem_offset, out->seg[i].size, out->image_size)) {
            fail(err, "cannot load %s: segment %d lies outside the image", path, i);
            return false;
        }
    }
    if (out->image_size > max_image) {
        fail(err, "cannot load %s: image of %llx bytes would overlap the next module (room %llx)",
             path, (unsigned long long)out->image_size, (unsigned long long)max_image);
        return false;
    }
    return true;
}

bool nso_segments_decode(const uint8_t* file, size_t len, const char* path, const NsoHeader* h,
                         uint8_t* image, ModuleError* err) {
    for (int i = 0; i < MODULE_SEG_COUNT; i++) {
        const NsoSegment& s = h->seg[i];
        // Requires h from nso_header_parse and an image of at least h->image_size bytes; the file
        // bounds are checked again so a header paired with another file can't read past it.
        uint8_t* dst = image + s.mem_offset;
        const uint8_t* src = file + s.file_offset;
        if (!fits(s.file_offset, s.compressed ? s.compressed_size : s.size, len)) {
            fail(err, "cannot load %s: segment %d runs past the end of the file", path, i);
            return false;
        }
        if (!s.compressed) {
            memcpy(dst, src, s.size);
            continue;
        }
        size_t produced = 0;
        // A compressed segment of compressed size 0 produces nothing and passes only when its size
        // is 0 too.
        if (s.compressed_size > 0) {
            // LZ4 takes int lengths, so larger values are refused instead of being cast down.
            if (s.compressed_size > INT_MAX || s.size > INT_MAX) {
                fail(err, "lz4 %s seg %d: bad block", path, i);
                return false;
            }
            // The safe decoder writes at most s.size bytes at dst and returns a negative count on
            // malformed input.
            int n = LZ4_decompress_safe((const char*)src, (char*)dst, (int)s.compressed_size,
                                        (int)s.size);
            if (n < 0) {
                fail(err, "lz4 %s seg %d: bad block", path, i);
                return false;
            }
            produced = (size_t)n;
        }
        // A short result fails too; the segment must be filled exactly.
        if (produced != s.size) {
            fail(err, "lz4 %s seg %d: %zu != %u", path, i, produced, s.size);
            return false;
        }
    }
    return true;
}

bool module_dynamic_parse(ModuleImage* m, const NsoHeader* h, ModuleError* err) {
    const uint64_t size = m->image_size;
    m->text_offset = h->seg[MODULE_SEG_TEXT].mem_offset;
    m->text_size = h->seg[MODULE_SEG_TEXT].size;
    m->rodata_offset = h->seg[MODULE_SEG_RODATA].mem_offset;
    m->rodata_size = h->seg[MODULE_SEG_RODATA].size;
    m->data_offset = h->seg[MODULE_SEG_DATA].mem_offset;
    m->data_bss_size = (uint64_t)h->seg[MODULE_SEG_DATA].size + h->bss_size;

    // The MOD0 offset is read from image byte 4, so at least 8 bytes are needed.
    if (size < 8) {
        fail(err, "%s: MOD0 offset outside the image", m->name);
        return false;
    }
    uint64_t mod0 = le32(m->bytes + 4);
    if (!fits(mod0, 8, size)) {
        fail(err, "%s: MOD0 offset %llx outside the image", m->name, (unsigned long long)mod0);
        return false;
    }
    int32_t rel;
    memcpy(&rel, m->bytes + mod0 + 4, sizeof rel);
    // The dynamic offset is relative to MOD0 and may be negative: MOD0 at 0x1000 with rel 0x3000
    // gives 0x4000, while a result below 0 fails.
    int64_t dyn = (int64_t)mod0 + rel;
    if (dyn < 0 || !fits((uint64_t)dyn, 16, size)) {
        fail(err, "%s: dynamic section offset %llx outside the image", m->name,
             (unsigned long long)dyn);
        return false;
    }
    m->dynamic = m->base + (uint64_t)dyn;

    uint64_t hash = 0, symtab = 0, strtab = 0, strsz = 0, rela = 0, jmprel = 0, init_array = 0;
    bool has_hash = false, has_symtab = false, has_strtab = false, has_strsz = false;
    bool has_rela = false, has_jmprel = false;
    // Cleared first so tags absent from the section leave these fields at 0.
    m->init = m->fini = m->init_array = m->fini_array = 0;
    m->init_array_size = m->fini_array_size = 0;
    m->rela_size = m->jmprel_size = 0;
    bool ended = false;
    // Entries are 16 bytes, a signed tag then a value; a repeated tag overwrites the earlier one,
    // and the walk stops at DT_NULL.
    for (uint64_t off = (uint64_t)dyn; fits(off, 16, size); off += 16) {
        int64_t tag;
        memcpy(&tag, m->bytes + off, sizeof tag);
        uint64_t val = le64(m->bytes + off + 8);
        if (tag == DT_NULL_TAG) {
            ended = true;
            break;
        }
        switch (tag) {
        case DT_HASH_TAG: hash = val; has_hash = true; break;
        case DT_STRTAB_TAG: strtab = val; has_strtab = true; break;
        case DT_SYMTAB_TAG: symtab = val; has_symtab = true; break;
        case DT_STRSZ_TAG: strsz = val; has_strsz = true; break;
        case DT_RELA_TAG: rela = val; has_rela = true; break;
        case DT_RELASZ_TAG: m->rela_size = val; break;
        case DT_JMPREL_TAG: jmprel = val; has_jmprel = true; break;
        case DT_PLTRELSZ_TAG: m->jmprel_size = val; break;
        // Init and fini become guest addresses at once; table tags stay image offsets until
        // checked below.
        case DT_INIT_TAG: m->init = m->base + val; break;
        case DT_FINI_TAG: m->fini = m->base + val; break;
        case DT_INIT_ARRAY_TAG: init_array = val; m->init_array = m->base + val; break;
        case DT_FINI_ARRAY_TAG: m->fini_array = m->base + val; break;
        case DT_INIT_ARRAYSZ_TAG: m->init_array_size = val; break;
        case DT_FINI_ARRAYSZ_TAG: m->fini_array_size = val; break;
        default: break;
        }
    }
    if (!ended) {
        fail(err, "%s: dynamic section runs past the end of the image", m->name);
        return false;
    }

    m->symbol_count = 0;
    m->hash_buckets = 0;
    m->hash_offset = 0;
    // Without DT_HASH, symbol_count stays 0, so no symbol can be read and every symbol relocation
    // fails.
    if (has_hash) {
        if (!fits(hash, 8, size)) {
            fail(err, "%s: hash table outside the image", m->name);
            return false;
        }
        uint32_t buckets = le32(m->bytes + hash);
        uint32_t chains = le32(m->bytes + hash + 4);
        // Both arrays of 32-bit entries, buckets then chains, must fit; the chain count is taken
        // as the symbol count.
        if (!fits(hash + 8, 4 * ((uint64_t)buckets + chains), size)) {
            fail(err, "%s: hash table outside the image", m->name);
            return false;
        }
        m->hash_offset = hash;
        m->hash_buckets = buckets;
        m->symbol_count = chains;
    }
    m->symtab = has_symtab ? m->base + symtab : 0;
    if (m->symbol_count > 0 &&
        (!has_symtab || !fits(symtab, m->symbol_count * sizeof(ModuleSym), size))) {
        fail(err, "%s: symbol table outside the image", m->name);
        return false;
    }
    m->strtab = has_strtab ? m->base + strtab : 0;
    m->strtab_size = 0;
    if (has_strtab) {
        // Without DT_STRSZ the table is taken to run to the end of the image.
        if (!has_strsz) strsz = strtab <= size ? size - strtab : 0;
        if (!fits(strtab, strsz, size)) {
            fail(err, "%s: string table outside the image", m->name);
            return false;
        }
        m->strtab_size = strsz;
    }
    // A table without its address tag is empty (not a table at image offset 0).
    m->rela_offset = rela;
    // A table smaller than one entry counts as empty, and a partial last entry is dropped: two and
    // a half entries keep two.
    if (!has_rela || m->rela_size < sizeof(ModuleRela)) m->rela_size = 0;
    m->rela_size -= m->rela_size % sizeof(ModuleRela);
    m->jmprel_offset = jmprel;
    if (!has_jmprel || m->jmprel_size < sizeof(ModuleRela)) m->jmprel_size = 0;
    m->jmprel_size -= m->jmprel_size % sizeof(ModuleRela);
    // Checked even for a size of 0, which still needs the offset to be within the image.
    if (!fits(rela, m->rela_size, size) || !fits(jmprel, m->jmprel_size, size)) {
        fail(err, "%s: relocation table outside the image", m->name);
        return false;
    }
    // Only a non-empty init array is bounds-checked.
    if (m->init_array_size > 0 && !fits(init_array, m->init_array_size, size)) {
        fail(err, "%s: init array outside the image", m->name);
        return false;
    }
    return true;
}

bool module_relocate(ModuleImage* mods, int count, int index, const ModuleBinder* binder,
                     int* host_imports, ModuleError* err) {
    ModuleImage* m = &mods[index];
    *host_imports = 0;
    // The RELA table goes first, then the PLT table; a failure in the first skips the second, and
    // host_imports totals both.
    return relocate_table(mods, count, index, m->rela_offset, m->rela_size, binder, host_imports,
                          err) &&
           relocate_table(mods, count, index, m->jmprel_offset, m->jmprel_size, binder,
                          host_imports, err);
}

bool module_symbol(const ModuleImage* m, uint64_t i, ModuleSym* out) {
    // Relies on module_dynamic_parse having checked that symbol_count entries fit.
    if (i >= m->symbol_count) return false;
    // symtab holds a guest address, so base is subtracted to index the image bytes.
    memcpy(out, m->bytes + (m->symtab - m->base) + i * sizeof(ModuleSym), sizeof *out);
    return true;
}

const char* module_symbol_name(const ModuleImage* m, uint32_t st_name) {
    if (st_name >= m->strtab_size) return nullptr;
    const char* p = (const char*)m->bytes + (m->strtab - m->base) + st_name;
    // Null unless a terminator lies inside the table, so a returned name never runs past
    // strtab_size.
    return memchr(p, 0, m->strtab_size - st_name) ? p : nullptr;
}

uint64_t module_symbol_find(const ModuleImage* m, const char* name, bool nonlocal) {
    // Index 0 is the reserved null symbol, so fewer than two entries leaves nothing to find; 0
    // also means not found.
    if (m->symbol_count < 2) return 0;
    if (m->hash_buckets == 0) {
        for (uint64_t i = 1; i < m->symbol_count; i++)
            if (symbol_matches(m, i, name, nonlocal)) return i;
        return 0;
    }
    // Every symbol of that name hangs in the chain of its bucket; take the
    // lowest index among them. The walk is bounded by the chain count, so a
    // looping chain ends too.
    const uint8_t* table = m->bytes + m->hash_offset;
    const uint8_t* chains = table + 8 + 4 * (uint64_t)m->hash_buckets;
    uint64_t best = 0;
    // The bucket holds the first index of its chain, and chains[i] gives the next one.
    uint64_t i = le32(table + 8 + 4 * (uint64_t)(elf_hash(name) % m->hash_buckets));
    for (uint64_t steps = 0; i != 0 && i < m->symbol_count && steps < m->symbol_count; steps++) {
        if ((best == 0 || i < best) && symbol_matches(m, i, name, nonlocal)) best = i;
        i = le32(chains + 4 * i);
    }
    return best;
}

uint64_t module_symbol_lookup(const ModuleImage* mods, int count, const char* name) {
    // The first module in array order that defines the name wins, local symbols included.
    for (int j = 0; j < count; j++) {
        uint64_t k = module_symbol_find(&mods[j], name, false);
        if (!k) continue;
        ModuleSym s;
        module_symbol(&mods[j], k, &s);
        return mods[j].base + s.value;
    }
    return 0;
}

const char* module_image_symbol_near(const ModuleImage* m, uint64_t addr, uint64_t* out_offset) {
    *out_offset = addr;
    if (addr < m->base || addr - m->base >= m->image_size) return nullptr;
    const char* best = nullptr;
    uint64_t best_addr = 0;
    for (uint64_t i = 1; i < m->symbol_count; i++) {
        ModuleSym s;
        module_symbol(m, i, &s);
        // Only functions that lie inside this module's image count.
        if (s.shndx == 0 || (s.info & 0xF) != 2 || s.value >= m->image_size) continue;
        uint64_t a = m->base + s.value;
        // Keeps the highest function start at or below addr, and a later equal one doesn't replace
        // it: functions at base+0x100 and base+0x180 with addr base+0x1A0 give the second, offset
        // 0x20.
        if (a > addr || (best && a <= best_addr)) continue;
        const char* name = module_symbol_name(m, s.name);
        if (!name) continue;
        best = name;
        best_addr = a;
    }
    if (best) *out_offset = addr - best_addr;
    return best;
}
