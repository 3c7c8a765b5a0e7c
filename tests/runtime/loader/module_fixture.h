// Helpers of the module tests: the fixture modules' files, what
// aarch64-linux-gnu-readelf says about them, and the table of damaged modules.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cpu/guest_context.h"
#include "support/le_bytes.h"
#include "support/test_child.h"
#include "support/test_files.h"

// Joins the fixture root, the kind of copy and the module name with slashes; the tests use the
// kinds "exefs" (compressed segments) and "plain", so fixture_path("plain", "sdk") names the plain
// sdk module.
inline std::string fixture_path(const char* kind, const char* module) {
    return std::string(CORVALE_FIXTURE_MODULES) + "/" + kind + "/" + module;
}

// The ELF a module was built from lies beside the kind directories as "<module>.elf", and
// readelf_info reads it rather than the NSO.
inline std::string fixture_elf(const char* module) {
    return std::string(CORVALE_FIXTURE_MODULES) + "/" + module + ".elf";
}

// Copies read_file's string into a byte vector byte for byte, so the damage lambdas and
// get32/put32 can index it.
inline std::vector<uint8_t> file_bytes(const std::string& path) {
    std::string bytes = read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Creates or truncates the file with mode 0644 and reports success only when a single write call
// takes every byte; a short write counts as failure and is not retried.
inline bool file_put(const std::string& path, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    close(fd);
    return ok;
}

// One relocation row of readelf: offset is the image offset of the word to patch, and addend is
// signed because symbol rows may print "- value".
struct ElfReloc {
    uint64_t offset;
    std::string type;  // "R_AARCH64_RELATIVE" ...
    std::string sym;   // empty for RELATIVE
    int64_t addend;
};

// One .dynsym row: index and value are parsed numbers, and the other columns keep readelf's text,
// so an undefined symbol has ndx "UND" and a nameless entry has an empty name.
struct ElfSym {
    uint64_t index;
    uint64_t value;
    std::string type, bind, vis, ndx, name;
};

struct ElfInfo {
    std::vector<ElfReloc> relocs;                // .rela.dyn, then .rela.plt
    std::vector<ElfSym> syms;                    // .dynsym in index order
    std::map<std::string, uint64_t> sections;    // section name -> address
};

// What aarch64-linux-gnu-readelf -rSW --dyn-syms says about an ELF file.
inline ElfInfo readelf_info(const std::string& elf) {
    // The run is checked with EXPECT, so a failing readelf still lets the parse go on over
    // whatever output came back, which yields empty tables.
    ElfInfo info;
    ProgramResult run = run_program({"aarch64-linux-gnu-readelf", "-rSW", "--dyn-syms", elf});
    EXPECT_EQ(run.status, 0) << "readelf failed on " << elf;
    std::istringstream lines(run.out);
    std::string line;
    // Each table heading of readelf switches the parser to that table, and every other line is
    // read only as a row of the current table.
    enum { NONE, SECTIONS, RELOCS, SYMS } part = NONE;
    while (std::getline(lines, line)) {
        if (line.rfind("Section Headers:", 0) == 0) { part = SECTIONS; continue; }
        if (line.rfind("Relocation section", 0) == 0) { part = RELOCS; continue; }
        if (line.rfind("Symbol table '.dynsym'", 0) == 0) { part = SYMS; continue; }
        // A blank line or the flag key ends the section and relocation tables so their trailing
        // lines are not parsed as rows; once in .dynsym, blank lines do not leave it, and its rows
        // are read to the end of the output.
        if (line.rfind("Key to Flags", 0) == 0 || line.empty()) { part = part == SYMS ? SYMS : NONE; continue; }
        std::istringstream f(line);
        if (part == SECTIONS) {
            // Section rows look like "[ 5] .dynsym DYNSYM 0000000000000230 ..."; the name, type
            // and address follow the closing bracket, and rows without brackets are skipped.
            size_t rb = line.find(']');
            if (line.find('[') == std::string::npos || rb == std::string::npos) continue;
            std::istringstream g(line.substr(rb + 1));
            std::string name, type, addr;
            if (!(g >> name >> type >> addr)) continue;
            info.sections[name] = strtoull(addr.c_str(), nullptr, 16);
        } else if (part == RELOCS) {
            std::string off, inf, type;
            // Column headings and any row whose third field lacks the R_AARCH64_ prefix are
            // skipped, so only real relocation rows are kept, in the order readelf prints them.
            if (!(f >> off >> inf >> type) || type.rfind("R_AARCH64_", 0) != 0) continue;
            ElfReloc r{strtoull(off.c_str(), nullptr, 16), type, "", 0};
            // RELATIVE rows carry no symbol value or name, so the field after the type is already
            // the hexadecimal addend.
            if (type == "R_AARCH64_RELATIVE") {
                std::string add;
                f >> add;
                r.addend = (int64_t)strtoull(add.c_str(), nullptr, 16);
            } else {
                // Symbol rows print "value name + addend" or "value name - addend"; the addend is
                // read as an unsigned hex number and negated for "-", so "sdk_table + 10" gives
                // 16.
                std::string val, sign, add;
                f >> val >> r.sym >> sign >> add;
                r.addend = (int64_t)strtoull(add.c_str(), nullptr, 16);
                if (sign == "-") r.addend = -r.addend;
            }
            info.relocs.push_back(r);
        } else if (part == SYMS) {
            std::string num, val, size;
            ElfSym s;
            if (!(f >> num >> val >> size >> s.type >> s.bind >> s.vis >> s.ndx)) continue;
            // Symbol rows start with an index like "12:"; the heading row "Num:" fails the digit
            // test and is dropped.
            if (num.empty() || num.back() != ':' || !isdigit((unsigned char)num[0])) continue;
            // The name is read after the check so that entry 0, which has no name, is still kept
            // with an empty name and .dynsym indices stay aligned with positions.
            f >> s.name;
            s.index = strtoull(num.c_str(), nullptr, 10);
            s.value = strtoull(val.c_str(), nullptr, 16);
            info.syms.push_back(s);
        }
    }
    return info;
}

// Reads four bytes at off in host byte order, with no bounds check against the vector's size.
inline uint32_t get32(const std::vector<uint8_t>& b, uint64_t off) {
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return v;
}

// File offset of image offset x in an NSO whose segment x lies in is stored
// plainly.
inline uint64_t plain_file_offset(const std::vector<uint8_t>& nso, uint64_t x) {
    // The three segment entries sit at 0x10 apart from 0x10, each holding a file offset and then a
    // memory offset. Scanning from the last entry down picks the highest segment starting at or
    // below x, which assumes segments are ordered by memory offset. For example, file 0x2100 and
    // memory 0x3000 map x = 0x3010 to 0x2110; x below every segment gives 0.
    for (int i = 2; i >= 0; i--) {
        uint32_t file_off = get32(nso, 0x10 + 0x10 * i), mem_off = get32(nso, 0x14 + 0x10 * i);
        if (x >= mem_off) return file_off + (x - mem_off);
    }
    return 0;
}

// A damaged module: which file is changed (main or sdk; the plain copy when
// the change is to image bytes), how, and the fault its load must name. In
// the fault, "%s" stands for the file's path and "{}" for what damage returns.
struct BadModule {
    const char* label;
    const char* module;
    bool plain;
    // Edits the file's bytes in place before loading and gets readelf's view of the damaged
    // module; the returned text fills "{}" in fault and is empty when the fault has none.
    std::function<std::string(std::vector<uint8_t>& nso, const ElfInfo& elf)> damage;
    std::string fault;
};

inline std::vector<BadModule> bad_modules() {
    // Gives the image offset of the first 24-byte .rela.dyn entry that is a symbol relocation
    // (with_sym) or a RELATIVE one (otherwise). The count runs over elf.relocs, where .rela.dyn
    // comes first, so rows RELATIVE, RELATIVE, GLOB_DAT with with_sym give base + 48. When nothing
    // matches, it falls back to the first entry.
    auto rela_entry = [](const ElfInfo& elf, bool with_sym) {
        uint64_t base = elf.sections.at(".rela.dyn");
        size_t i = 0;
        for (const ElfReloc& r : elf.relocs) {
            if ((r.type != "R_AARCH64_RELATIVE") == with_sym) return base + 24 * i;
            i++;
        }
        return base;
    };
    return {
        {"short file", "main", false, [](auto& b, auto&) { b.resize(100); return ""; }, "cannot load %s: not an NSO"},
        {"no magic", "sdk", false, [](auto& b, auto&) { b[3] = 'X'; return ""; }, "cannot load %s: not an NSO"},
        {"segment past the end of the file", "main", false,
         [](auto& b, auto&) { put32(b, 0x10, (uint32_t)b.size() - 4); return ""; },
         "cannot load %s: segment 0 runs past the end of the file"},
        {"plain segment past the end of the file", "sdk", false,
         [](auto& b, auto&) { put32(b, 0x28, get32(b, 0x28) + 0x1000); return ""; },
         "cannot load %s: segment 1 runs past the end of the file"},
        {"segment outside the image", "main", false, [](auto& b, auto&) { put32(b, 0x14, 0x100000); return ""; },
         "cannot load %s: segment 0 lies outside the image"},
        {"main overlaps sdk", "main", false, [](auto& b, auto&) { put32(b, 0x3C, 0x4000000); return ""; },
         "cannot load %s: image of 4014000 bytes would overlap the next module (room 4000000)"},
        {"bad lz4 block", "main", false,
         [](auto& b, auto&) { memset(b.data() + get32(b, 0x10), 0xFF, get32(b, 0x60)); return ""; },
         "lz4 %s seg 0: bad block"},
        {"short lz4 block", "main", false, [](auto& b, auto&) {
             // Raising the stored size by 0x100 makes the block decode to fewer bytes than the
             // header asks for; for a size of 4096, the detail is "4096 != 4352".
             uint32_t size = get32(b, 0x18);
             put32(b, 0x18, size + 0x100);
             return std::to_string(size) + " != " + std::to_string(size + 0x100);
         },
         "lz4 %s seg 0: {}"},
        {"empty lz4 block", "sdk", false, [](auto& b, auto&) {
             // With this field zeroed, segment 2 decodes to nothing; the detail is the value at
             // 0x38, which the fault names as the wanted length, giving "0 != N".
             put32(b, 0x68, 0);
             return std::to_string(get32(b, 0x38));
         },
         "lz4 %s seg 2: 0 != {}"},
        {"MOD0 offset outside the image", "main", true,
         [](auto& b, auto&) { put32(b, plain_file_offset(b, 4), 0xFFFFFFF0u); return ""; }, "main: MOD0 offset fffffff0 outside the image"},
        {"dynamic offset outside the image", "sdk", true,
         [](auto& b, auto&) {
             // Image offset 4 holds the MOD0 offset, as the previous case shows, and the dynamic
             // offset at MOD0 + 4 is relative to MOD0. The fault therefore prints their sum in
             // hex: MOD0 at 0x1000 gives "80000ff0".
             uint32_t mod0 = get32(b, plain_file_offset(b, 4));
             put32(b, plain_file_offset(b, mod0 + 4), 0x7FFFFFF0u);
             char t[32];
             snprintf(t, sizeof t, "%llx", (unsigned long long)mod0 + 0x7FFFFFF0u);
             return std::string(t);
         },
         "sdk: dynamic section offset {}"},
        {"hash table outside the image", "main", true,
         [](auto& b, const ElfInfo& e) {
             // The second word of the ELF hash table is its chain count; 0x10000000 chains stretch
             // the table far beyond the image.
             put32(b, plain_file_offset(b, e.sections.at(".hash") + 4), 0x10000000u);
             return "";
         },
         "main: hash table outside the image"},
        {"relocation offset outside the image", "sdk", true,
         [rela_entry](auto& b, const ElfInfo& e) {
             // r_offset is the first eight bytes of an Elf64_Rela, so the entry now targets image
             // offset 0x10000000.
             put64(b, plain_file_offset(b, rela_entry(e, true)), 0x10000000u);
             return "";
         },
         "sdk: reloc offset 10000000 outside the image"},
        {"symbol index past the symbol count", "main", true,
         [rela_entry](auto& b, const ElfInfo& e) {
             // The symbol index is the upper half of r_info, which in little-endian order starts
             // four bytes in, at entry + 12.
             put32(b, plain_file_offset(b, rela_entry(e, true) + 12), 0xFFFF);
             return "";
         },
         "main: reloc symbol 65535 past the symbol count"},
        {"name offset past the string table", "sdk", true,
         [](auto& b, const ElfInfo& e) {
             // Finds missing_fn's .dynsym index; if there were none, sym would stay 0 and entry 0
             // would be damaged. st_name is the first word of each 24-byte symbol.
             uint64_t sym = 0;
             for (const ElfSym& s : e.syms)
                 if (s.name == "missing_fn") sym = s.index;
             put32(b, plain_file_offset(b, e.sections.at(".dynsym") + 24 * sym), 0xFFFFFF);
             return std::to_string(sym);
         },
         "sdk: symbol {} name offset ffffff past the string table"},
        {"unknown relocation type", "main", true,
         [rela_entry](auto& b, const ElfInfo& e) {
             // The type is the lower half of r_info at entry + 8, taken here from a RELATIVE entry
             // so no symbol lookup runs first.
             put32(b, plain_file_offset(b, rela_entry(e, false) + 8), 9999);
             return "";
         },
         "main: reloc type 9999"},
    };
}

// The fault text of a case for the module's file path and what its damage
// returned.
inline std::string bad_module_fault(const BadModule& c, const std::string& path,
                                    const std::string& detail) {
    // Only the first "%s" and the first "{}" are replaced, path first: "lz4 %s seg 2: 0 != {}"
    // with detail "8192" gives "lz4 <path> seg 2: 0 != 8192".
    std::string f = c.fault;
    size_t p = f.find("%s");
    if (p != std::string::npos) f.replace(p, 2, path);
    p = f.find("{}");
    if (p != std::string::npos) f.replace(p, 2, detail);
    return f;
}

// Load bases by module index, 0 for main and 1 for sdk, the same order as the ElfInfo pairs and
// the loaded images.
constexpr uint64_t kBase[2] = {GUEST_MAIN_BASE, GUEST_SDK_BASE};
// The imports bound to host functions: by the tests, and the runtime's own
// NVN loader and controller state.
const char* const kHostedNames[] = {"hosted_fn", "sdk_hosted_fn", "nvnBootstrapLoader",
                                    "_ZN2nn3hid12GetNpadStateEPNS0_16NpadFullKeyStateERKj"};

// Returns the first .dynsym entry of that name that is not undefined; with nonlocal, LOCAL
// bindings are passed over too, and nullptr means no match.
inline const ElfSym* defined(const ElfInfo& e, const std::string& name, bool nonlocal) {
    for (const ElfSym& s : e.syms)
        if (s.name == name && s.ndx != "UND" && (!nonlocal || s.bind != "LOCAL")) return &s;
    return nullptr;
}

// Unlike defined, this also matches undefined entries, so an import's own binding (such as WEAK)
// can be read.
inline const ElfSym* any_sym(const ElfInfo& e, const std::string& name) {
    for (const ElfSym& s : e.syms)
        if (s.name == name) return &s;
    return nullptr;
}

// The value S a symbol relocation of module mod must use, from readelf's
// symbols of both modules and the binding order: the module's own
// definition (unless an earlier module's global definition replaces it); for
// an import a host stub, else the first module that defines it, else 0 for a
// weak symbol, else an unimplemented stub. stub_of answers the stub address
// of a name and checks whether it is a host stub.
inline uint64_t expected_s(const ElfInfo elf[2], int mod, const std::string& name,
                           const std::function<uint64_t(const std::string&, bool)>& stub_of) {
    // The relocating module's own entry must exist; a missing one fails the test and yields 0.
    const ElfSym* s = any_sym(elf[mod], name);
    EXPECT_NE(s, nullptr) << name;
    if (!s) return 0;
    if (s->ndx != "UND") {
        // Only sdk can be interposed, and only for a non-local symbol of default visibility; then
        // main's non-local definition of the same name wins.
        if (mod == 1 && s->bind != "LOCAL" && s->vis == "DEFAULT")
            if (const ElfSym* m = defined(elf[0], name, true)) return kBase[0] + m->value;
        return kBase[mod] + s->value;
    }
    // Host names are checked before any module definition, so a hosted name that sdk defines still
    // binds to its host stub.
    for (const char* h : kHostedNames)
        if (name == h) return stub_of(name, true);
    // main is searched before sdk, and local definitions count here, unlike the interposition
    // check above.
    for (int j = 0; j < 2; j++)
        if (const ElfSym* d = defined(elf[j], name, false)) return kBase[j] + d->value;
    // An undefined weak symbol that nobody defines gets 0, which callers treat as a whole word of
    // 0 with no addend added.
    if (s->bind == "WEAK") return 0;
    uint64_t stub = stub_of(name, false);
    // A 0 here means no unimplemented stub was handed out for this name.
    EXPECT_NE(stub, 0u) << name;
    return stub;
}
