// The module image parser and relocator on host buffers, against the
// fixture modules and what aarch64-linux-gnu-readelf says about them.
#include "loader/module_image.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/modules/fixture.h"
#include "module_fixture.h"

namespace {

// The bytes each module may span before the next region: main up to sdk's base, sdk up to the stub
// area. nso_header_parse rejects larger images, as in "room 4000000".
constexpr uint64_t kRoom[2] = {GUEST_SDK_BASE - GUEST_MAIN_BASE, GUEST_STUB_BASE - GUEST_SDK_BASE};
const char* const kNames[2] = {"main", "sdk"};

// Hands out stub addresses like the runtime's stub table: one per name, in
// order of first request; hosted names get a host stub.
struct StubBook {
    // Index i of names owns the stub at GUEST_STUB_BASE + 16 * i; hosted runs parallel to it.
    std::vector<std::string> names;
    std::vector<bool> hosted;
    // The names book_host_stub may give a host stub; interposed collects "module:name" from the
    // binder.
    std::vector<std::string> host = {std::begin(kHostedNames), std::end(kHostedNames)};
    std::vector<std::string> interposed;

    // A repeated name gets its first slot back, and its hosted flag keeps the first request's
    // value. For example, "missing_fn", then "hosted_fn", then "missing_fn" again give BASE, BASE
    // + 16, BASE.
    uint64_t stub(const std::string& name, bool with_host) {
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) return GUEST_STUB_BASE + 16 * i;
        names.push_back(name);
        hosted.push_back(with_host);
        return GUEST_STUB_BASE + 16 * (names.size() - 1);
    }
    // The stub of a name and whether it has a host function; 0 when none.
    uint64_t find(const std::string& name, bool* with_host) const {
        // with_host is left untouched when the name is absent, so callers preset it to the
        // opposite of what they expect, and a missing stub then fails both checks.
        for (size_t i = 0; i < names.size(); i++)
            if (names[i] == name) {
                *with_host = hosted[i];
                return GUEST_STUB_BASE + 16 * i;
            }
        return 0;
    }
};

// Binder callback: only names in the host list get a stub, marked hosted; every other name gets 0.
uint64_t book_host_stub(void* ctx, const char* name) {
    StubBook* b = (StubBook*)ctx;
    for (const std::string& h : b->host)
        if (h == name) return b->stub(name, true);
    return 0;
}
// Every name asked for here becomes a stub without a host function.
uint64_t book_unimplemented(void* ctx, const char* name) { return ((StubBook*)ctx)->stub(name, false); }
void book_interposed(void* ctx, const char* module, const char* name) {
    ((StubBook*)ctx)->interposed.push_back(std::string(module) + ":" + name);
}

// mods[i].bytes points into image[i], so the image vectors must not be resized after load_pair
// fills them.
struct Loaded {
    std::vector<uint8_t> image[2];
    ModuleImage mods[2] = {};
    StubBook book;
    int host_imports[2] = {0, 0};
};

// Runs the parser over the two module files the way the loader does: both
// loaded, then both relocated in load order.
bool load_pair(const std::vector<uint8_t> files[2], const std::string paths[2], Loaded& l,
               ModuleError* err) {
    NsoHeader h[2];
    for (int i = 0; i < 2; i++) {
        if (!nso_header_parse(files[i].data(), files[i].size(), paths[i].c_str(), kRoom[i], &h[i], err))
            return false;
        // The image is zero-filled before decoding, so bss and the room up to image_size read as
        // zero, which a later test checks.
        l.image[i].assign(h[i].image_size, 0);
        if (!nso_segments_decode(files[i].data(), files[i].size(), paths[i].c_str(), &h[i],
                                 l.image[i].data(), err))
            return false;
        ModuleImage& m = l.mods[i];
        m.name = kNames[i];
        m.bytes = l.image[i].data();
        m.base = kBase[i];
        m.image_size = h[i].image_size;
        // Both modules finish dynamic parsing before either is relocated, because module_relocate
        // resolves names across both entries of l.mods.
        if (!module_dynamic_parse(&m, &h[i], err)) return false;
    }
    // The book is the callbacks' context, so stub numbering follows the order in which relocation
    // asks for names.
    ModuleBinder binder = {&l.book, book_host_stub, book_unimplemented, book_interposed};
    for (int i = 0; i < 2; i++)
        if (!module_relocate(l.mods, 2, i, &binder, &l.host_imports[i], err)) return false;
    return true;
}

// A failed load is reported through EXPECT only, and the partly filled Loaded is still returned.
std::unique_ptr<Loaded> load_fixtures(const char* kind = "exefs") {
    std::string paths[2] = {fixture_path(kind, "main"), fixture_path(kind, "sdk")};
    std::vector<uint8_t> files[2] = {file_bytes(paths[0]), file_bytes(paths[1])};
    auto l = std::make_unique<Loaded>();
    ModuleError err = {};
    EXPECT_TRUE(load_pair(files, paths, *l, &err)) << err.text;
    return l;
}

// Reads the eight bytes at an image offset in host order, the width of every relocated word.
uint64_t word_at(const Loaded& l, int mod, uint64_t offset) {
    uint64_t v;
    memcpy(&v, l.image[mod].data() + offset, 8);
    return v;
}

TEST(ModuleImage, EveryRelocatedWordIsWhatReadelfSays) {
    ElfInfo elf[2] = {readelf_info(fixture_elf("main")), readelf_info(fixture_elf("sdk"))};
    auto l = load_fixtures();
    std::map<std::string, int> types;
    for (int mod = 0; mod < 2; mod++) {
        ASSERT_FALSE(elf[mod].relocs.empty());
        int stubbed = 0;
        for (const ElfReloc& r : elf[mod].relocs) {
            types[r.type]++;
            uint64_t want;
            if (r.type == "R_AARCH64_RELATIVE") {
                // RELATIVE words are the module's base plus the addend, with no symbol involved.
                want = kBase[mod] + (uint64_t)r.addend;
            } else {
                uint64_t s = expected_s(elf, mod, r.sym, [&](const std::string& name, bool hosted) {
                    // h starts opposite to the expected flag, so a name the book never saw leaves
                    // it wrong and the check fails.
                    bool h = !hosted;
                    uint64_t a = l->book.find(name, &h);
                    EXPECT_EQ(h, hosted) << name;
                    return a;
                });
                // An S of 0 comes only from an unbound weak symbol, whose word stays 0 even with a
                // non-zero addend.
                want = s ? s + (uint64_t)r.addend : 0;
                // Symbol relocations that land in the stub area are counted; module_relocate's
                // count for the module must equal this.
                if (s >= GUEST_STUB_BASE && s < GUEST_STUB_BASE + GUEST_STUB_AREA_SIZE) stubbed++;
            }
            EXPECT_EQ(word_at(*l, mod, r.offset), want)
                << kNames[mod] << " +" << std::hex << r.offset << " " << r.type << " " << r.sym;
        }
        EXPECT_EQ(l->host_imports[mod], stubbed) << kNames[mod];
    }
    // Guards against fixtures that no longer exercise one of the four relocation types.
    for (const char* t : {"R_AARCH64_RELATIVE", "R_AARCH64_ABS64", "R_AARCH64_GLOB_DAT",
                          "R_AARCH64_JUMP_SLOT"})
        EXPECT_GT(types[t], 0) << "the fixtures lack " << t;
}

TEST(ModuleImage, ImportsBindInTheDesignedOrder) {
    ElfInfo elf[2] = {readelf_info(fixture_elf("main")), readelf_info(fixture_elf("sdk"))};
    auto l = load_fixtures();
    // Reads the pointer stored at a holder symbol's own address, plus add bytes.
    auto word = [&](int mod, const char* holder, uint64_t add = 0) {
        const ElfSym* s = defined(elf[mod], holder, false);
        EXPECT_NE(s, nullptr) << holder;
        return s ? word_at(*l, mod, s->value + add) : 0;
    };
    // No null check: the name must be defined in that module, or this dereferences nullptr.
    auto addr = [&](int mod, const char* name) { return kBase[mod] + defined(elf[mod], name, false)->value; };
    auto stub = [&](const char* name, bool hosted) {
        bool h = !hosted;
        uint64_t a = l->book.find(name, &h);
        EXPECT_EQ(h, hosted) << name;
        return a;
    };
    struct Case {
        const char* what;
        uint64_t got, want;
    } cases[] = {
        {"a host function wins over sdk's definition", word(0, "main_sdk_hosted_ptr"), stub("sdk_hosted_fn", true)},
        {"main's import of an sdk function", word(0, "main_sdk_fn_ptr"), addr(1, "sdk_fn")},
        {"an undefined weak symbol stays 0", word(0, "main_weak_ptr"), 0},
        {"an import nobody provides", word(0, "main_missing_ptr"), stub("missing_fn", false)},
        {"the same import from sdk", word(1, "sdk_missing_ptr"), stub("missing_fn", false)},
        {"sdk's import that main defines", word(1, "sdk_main_fn_ptr"), addr(0, "main_fn")},
        {"main's definition replaces sdk's own", word(1, "sdk_both_ptr"), addr(0, "both_fn")},
        {"sdk's own data", word(1, "sdk_counter_ptr"), addr(1, "sdk_counter")},
        {"main's host import", word_at(*l, 0, FIXTURE_BLOCK_OFFSET + 0x40), stub("hosted_fn", true)},
        {"sdk's host import", word_at(*l, 1, FIXTURE_BLOCK_OFFSET + 0x40), stub("hosted_fn", true)},
        {"an addend is added", word(0, "main_table_ptr"), addr(1, "sdk_table") + 16},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_NE(stub("missing_fn", false), 0u);
    // Exactly one interposition is reported: main's both_fn replacing sdk's own.
    EXPECT_EQ(l->book.interposed, std::vector<std::string>{"sdk:both_fn"});
}

TEST(ModuleImage, DynamicSectionFieldsPointIntoTheImage) {
    ElfInfo elf[2] = {readelf_info(fixture_elf("main")), readelf_info(fixture_elf("sdk"))};
    auto l = load_fixtures();
    for (int mod = 0; mod < 2; mod++) {
        const ModuleImage& m = l->mods[mod];
        const auto& sec = elf[mod].sections;
        EXPECT_EQ(m.dynamic, kBase[mod] + sec.at(".dynamic")) << kNames[mod];
        EXPECT_EQ(m.symtab, kBase[mod] + sec.at(".dynsym")) << kNames[mod];
        EXPECT_EQ(m.strtab, kBase[mod] + sec.at(".dynstr")) << kNames[mod];
        EXPECT_EQ(m.init_array, kBase[mod] + sec.at(".init_array")) << kNames[mod];
        EXPECT_EQ(m.symbol_count, elf[mod].syms.size()) << kNames[mod];
        // Image sizes are rounded to MODULE_IMAGE_ALIGN, and text starts each image.
        EXPECT_EQ(m.image_size % MODULE_IMAGE_ALIGN, 0u);
        EXPECT_EQ(m.text_offset, 0u);
    }
    // main has no DT_INIT, so init stays 0, while sdk's points at sdk_init.
    EXPECT_EQ(l->mods[0].init, 0u);
    EXPECT_EQ(l->mods[0].init_array_size, 24u);  // main_init_a, a null entry, main_init_b
    EXPECT_EQ(l->mods[1].init, kBase[1] + defined(elf[1], "sdk_init", false)->value);
    EXPECT_EQ(l->mods[1].init_array_size, 8u);
}

TEST(ModuleImage, CompressedAndPlainSegmentsDecodeAlike) {
    auto packed = load_fixtures("exefs");
    auto plain = load_fixtures("plain");
    for (int mod = 0; mod < 2; mod++) {
        ASSERT_EQ(packed->image[mod].size(), plain->image[mod].size());
        EXPECT_TRUE(packed->image[mod] == plain->image[mod]) << kNames[mod];
        // The bss and the room up to the image end are zero.
        const ModuleImage& m = packed->mods[mod];
        std::vector<uint8_t> file = file_bytes(fixture_path("exefs", kNames[mod]));
        // The value at 0x38 of the compressed file marks where the decoded data ends; every byte
        // from there to image_size must be zero.
        uint64_t data_end = m.data_offset + get32(file, 0x38);
        for (uint64_t i = data_end; i < m.image_size; i++) ASSERT_EQ(packed->image[mod][i], 0) << i;
    }
}

TEST(ModuleImage, SymbolQueriesFollowLoadOrder) {
    ElfInfo elf[2] = {readelf_info(fixture_elf("main")), readelf_info(fixture_elf("sdk"))};
    auto l = load_fixtures();
    int checked = 0;
    for (int mod = 0; mod < 2; mod++)
        for (const ElfSym& s : elf[mod].syms) {
            if (s.ndx == "UND" || s.type == "SECTION" || s.name.empty()) continue;
            // A name main defines resolves to main even when sdk also defines it; only sdk's own
            // names fall through to kBase[1] plus the value.
            uint64_t want = defined(elf[0], s.name, false) ? kBase[0] + defined(elf[0], s.name, false)->value
                                                           : kBase[1] + s.value;
            EXPECT_EQ(module_symbol_lookup(l->mods, 2, s.name.c_str()), want) << s.name;
            checked++;
            if (s.type != "FUNC") continue;
            uint64_t off = 0;
            // An address four bytes into a function must name that function with offset 4.
            const char* near = module_image_symbol_near(&l->mods[mod], kBase[mod] + s.value + 4, &off);
            ASSERT_NE(near, nullptr) << s.name;
            EXPECT_EQ(std::string(near), s.name);
            EXPECT_EQ(off, 4u);
        }
    EXPECT_GT(checked, 20);
    EXPECT_EQ(module_symbol_lookup(l->mods, 2, "missing_fn"), 0u);
    uint64_t off = 0;
    // Offset 0x10 of main lies below every function, so the lookup fails and off receives the
    // address itself.
    EXPECT_EQ(module_image_symbol_near(&l->mods[0], kBase[0] + 0x10, &off), nullptr);
    EXPECT_EQ(off, kBase[0] + 0x10);
    // sdk's base lies outside main, so main's lookup fails the same way.
    EXPECT_EQ(module_image_symbol_near(&l->mods[0], kBase[1], &off), nullptr);
    EXPECT_EQ(off, kBase[1]);
}

TEST(ModuleImage, JumpSlotsAreBoundWithoutARelaTable) {
    ElfInfo elf[2] = {readelf_info(fixture_elf("main")), readelf_info(fixture_elf("sdk"))};
    // main's dynamic section loses its DT_RELASZ (8) or its DT_RELA (7): the
    // tag becomes one nobody reads.
    for (int64_t dropped_tag : {8, 7}) {
        SCOPED_TRACE(dropped_tag);
        std::string paths[2] = {fixture_path("plain", "main"), fixture_path("exefs", "sdk")};
        std::vector<uint8_t> files[2] = {file_bytes(paths[0]), file_bytes(paths[1])};
        int dropped = 0;
        // Dynamic entries are 16-byte pairs of tag and value, walked in the plain file up to the
        // DT_NULL tag of 0.
        for (uint64_t off = elf[0].sections.at(".dynamic");; off += 16) {
            uint64_t at = plain_file_offset(files[0], off);
            int64_t tag;
            memcpy(&tag, files[0].data() + at, 8);
            if (tag == 0) break;
            if (tag == dropped_tag) {
                put64(files[0], at, 0x6ffffff0 + 0x100);
                dropped++;
            }
        }
        // Exactly one entry must carry the dropped tag, or the case would not test what it claims.
        ASSERT_EQ(dropped, 1);
        auto l = std::make_unique<Loaded>();
        ModuleError err = {};
        ASSERT_TRUE(load_pair(files, paths, *l, &err)) << err.text;
        EXPECT_EQ(l->mods[0].rela_size, 0u);
        int slots = 0;
        for (const ElfReloc& r : elf[0].relocs) {
            uint64_t unrelocated;
            memcpy(&unrelocated, files[0].data() + plain_file_offset(files[0], r.offset), 8);
            // Without the RELA table, every other relocated word must keep its bytes from the
            // file.
            if (r.type != "R_AARCH64_JUMP_SLOT") {
                EXPECT_EQ(word_at(*l, 0, r.offset), unrelocated) << std::hex << r.offset;
                continue;
            }
            slots++;
            // The hosted flag is ignored here; only the bound address matters.
            uint64_t s = expected_s(elf, 0, r.sym, [&](const std::string& name, bool) {
                bool h;
                return l->book.find(name, &h);
            });
            EXPECT_EQ(word_at(*l, 0, r.offset), s ? s + (uint64_t)r.addend : 0) << r.sym;
        }
        EXPECT_GT(slots, 0);
    }
}

TEST(ModuleImage, NearestFunctionIgnoresSymbolsOutsideTheModule) {
    ElfInfo elf = readelf_info(fixture_elf("main"));
    std::string paths[2] = {fixture_path("plain", "main"), fixture_path("exefs", "sdk")};
    std::vector<uint8_t> files[2] = {file_bytes(paths[0]), file_bytes(paths[1])};
    // main_calls now claims to sit 4 KiB below main's base.
    const ElfSym* sym = defined(elf, "main_calls", false);
    ASSERT_NE(sym, nullptr);
    // st_value is eight bytes into the 24-byte symbol; -0x1000 wraps, so base plus value falls 4
    // KiB below main's base.
    put64(files[0], plain_file_offset(files[0], elf.sections.at(".dynsym") + 24 * sym->index + 8),
          (uint64_t)-0x1000);
    auto l = std::make_unique<Loaded>();
    ModuleError err = {};
    ASSERT_TRUE(load_pair(files, paths, *l, &err)) << err.text;
    uint64_t off = 0;
    // The moved symbol does not count, so offset 0x10 still has no function below it.
    EXPECT_EQ(module_image_symbol_near(&l->mods[0], kBase[0] + 0x10, &off), nullptr);
    EXPECT_EQ(off, kBase[0] + 0x10);
    const char* near = module_image_symbol_near(&l->mods[0], kBase[0] + 0x610, &off);
    ASSERT_NE(near, nullptr);
    EXPECT_STREQ(near, "main_read_counter") << "the nearest function inside main below 0x610";
}

TEST(ModuleImage, DamagedModulesNameTheirFault) {
    for (const BadModule& c : bad_modules()) {
        SCOPED_TRACE(c.label);
        // Only the damaged module may come from the plain copy; the other is always the compressed
        // one.
        int bad = std::string(c.module) == "main" ? 0 : 1;
        ElfInfo elf = readelf_info(fixture_elf(c.module));
        std::string paths[2] = {fixture_path("exefs", "main"), fixture_path("exefs", "sdk")};
        paths[bad] = fixture_path(c.plain ? "plain" : "exefs", c.module);
        std::vector<uint8_t> files[2] = {file_bytes(paths[0]), file_bytes(paths[1])};
        std::string detail = c.damage(files[bad], elf);
        auto l = std::make_unique<Loaded>();
        ModuleError err = {};
        EXPECT_FALSE(load_pair(files, paths, *l, &err));
        std::string want = bad_module_fault(c, paths[bad], detail);
        // rfind at position 0 is a prefix test, so the loader's text may carry more after the
        // expected fault.
        EXPECT_EQ(std::string(err.text).rfind(want, 0), 0u) << err.text << "\nshould start with\n" << want;
    }
}

}  // namespace
