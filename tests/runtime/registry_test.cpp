/*
 * Tests the link-time tables that HLE_BINDING, SVC_BINDING and RESET_HOOK entries land in. Each
 * table is framed by null markers, lookups match names exactly and take the first entry, and
 * QUINTREL_HLE_SKIP unbinds names by substring. The order check rebuilds the expected hook list
 * from the runtime's CMakeLists.txt and sources. It names the table's function pointers by reading
 * this program's own ELF symbol table, so the test follows the build's layout.
 */
#include <cxxabi.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "dispatch.h"
#include "registry.h"

namespace {

// The tests compare these functions by address, so each has its own body.
void bound_a(GuestContext* ctx) { ctx->x[0] = 0xA; }
void bound_b(GuestContext* ctx) { ctx->x[0] = 0xB; }
void bound_dup(GuestContext* ctx) { ctx->x[0] = 0xD; }
void service_t(ServiceObject*, IpcRequest*, IpcReply*) {}

}  // namespace

HLE_BINDING("corvaleTestBoundA", bound_a);
HLE_BINDING("_ZN7corvale4test6BoundBEv", bound_b);
HLE_BINDING("corvaleTestBoundA", bound_dup);  // a later entry of the same name never wins
SVC_BINDING("tst:u", service_t);

TEST(Registry, EveryTableHasANullEntryAtEachEnd) {
    size_t n = 0;
    const HleBinding* hle = hle_table(&n);
    ASSERT_GE(n, 5u);  // the markers and the three bindings above
    EXPECT_EQ(hle[0].symbol, nullptr);
    EXPECT_EQ(hle[0].fn, nullptr);
    EXPECT_EQ(hle[n - 1].symbol, nullptr);
    EXPECT_EQ(hle[n - 1].fn, nullptr);
    // Every entry between the markers must carry a name, so a stray null entry inside the table
    // fails here.
    for (size_t i = 1; i + 1 < n; i++) EXPECT_NE(hle[i].symbol, nullptr) << i;

    const SvcBinding* svc = svc_table(&n);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(svc[0].name, nullptr);
    EXPECT_EQ(svc[0].entry, nullptr);
    EXPECT_EQ(svc[n - 1].name, nullptr);
    EXPECT_EQ(svc[n - 1].entry, nullptr);

    const ResetHook* rst = reset_hook_table(&n);
    ASSERT_GE(n, 3u);
    EXPECT_EQ(rst[0], nullptr);
    EXPECT_EQ(rst[n - 1], nullptr);
    for (size_t i = 1; i + 1 < n; i++) EXPECT_NE(rst[i], nullptr) << i;
}

TEST(Registry, LookupFindsTheFirstExactMatch) {
    // The variable is cleared first, since while it is set any name containing its value looks up
    // as null.
    unsetenv("QUINTREL_HLE_SKIP");
    EXPECT_EQ(hle_lookup("corvaleTestBoundA"), bound_a);
    EXPECT_EQ(hle_lookup("_ZN7corvale4test6BoundBEv"), bound_b);
    EXPECT_EQ(hle_lookup("corvaleTestBound"), nullptr);    // a prefix is not a match
    EXPECT_EQ(hle_lookup("corvaleTestBoundAB"), nullptr);
    EXPECT_EQ(hle_lookup("corvaletestbounda"), nullptr);   // byte-wise, case counts
    EXPECT_EQ(hle_lookup(""), nullptr);
    EXPECT_EQ(hle_lookup(nullptr), nullptr);
    EXPECT_EQ(svc_lookup("tst:u"), service_t);
    EXPECT_EQ(svc_lookup("tst:"), nullptr);
    EXPECT_EQ(svc_lookup(nullptr), nullptr);
}

TEST(Registry, SkipSwitchUnbindsEveryNameThatContainsIt) {
    struct Case {
        const char* skip;
        const char* symbol;
        HleFn want;
    } cases[] = {
        {"Bound", "corvaleTestBoundA", nullptr},            // contained: unbound
        {"Bound", "_ZN7corvale4test6BoundBEv", nullptr},    // every name containing it
        {"corvaleTestBoundA", "corvaleTestBoundA", nullptr},  // an exact match as well
        {"", "corvaleTestBoundA", nullptr},                 // empty: contained in every name
        {"", "_ZN7corvale4test6BoundBEv", nullptr},
        {"6BoundB", "corvaleTestBoundA", bound_a},          // not contained: bound
        {"bound", "corvaleTestBoundA", bound_a},            // substring test is case-sensitive
    };
    for (const Case& c : cases) {
        // The variable changes before each lookup, so hle_lookup must see its value at the time of
        // the call; it is cleared afterwards so later tests see every binding.
        setenv("QUINTREL_HLE_SKIP", c.skip, 1);
        EXPECT_EQ(hle_lookup(c.symbol), c.want) << c.skip << " / " << c.symbol;
    }
    unsetenv("QUINTREL_HLE_SKIP");
}

namespace {

// Names of the function symbols of this program, by run-time address.
std::map<uintptr_t, std::string> function_symbols() {
    std::map<uintptr_t, std::string> out;
    std::ifstream f("/proc/self/exe", std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file too short for an ELF header, or whose section headers run past its end, yields an
    // empty map, which the order test rejects.
    if (img.size() < sizeof(Elf64_Ehdr)) return out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    if (eh->e_shoff + (uint64_t)eh->e_shnum * sizeof(Elf64_Shdr) > img.size()) return out;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    // Symbol values are link-time addresses; adding the load address of the first loaded object
    // turns them into the run-time addresses that the table's pointers hold.
    uintptr_t bias = 0;
    dl_iterate_phdr([](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;  // the first object is the program
        return 1;
    }, &bias);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        // A symbol table's sh_link names the string table that st_name is an offset into.
        const Elf64_Shdr& strs = sh[sh[i].sh_link];
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            // Symbols with value 0 are skipped, since they have no address in this program.
            if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0) continue;
            std::string name = img.data() + strs.sh_offset + sym[k].st_name;
            int status = 0;
            char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
            if (status == 0 && plain) name = plain;
            free(plain);
            // The name is cut at the first '(' so a demangled C++ name reads bare: "f(int)"
            // becomes "f", matching the names found in the sources.
            out[bias + sym[k].st_value] = name.substr(0, name.find('('));
        }
    }
    return out;
}

// The reset hooks named in the runtime's sources, in the order the build
// links them: object libraries in the order runtime/CMakeLists.txt makes
// them, each library's sources sorted by path, entries in definition order.
std::vector<std::string> reset_hooks_in_sources() {
    namespace fs = std::filesystem;
    const fs::path runtime = fs::path(CORVALE_SOURCE_DIR) / "runtime";
    std::ifstream cm(runtime / "CMakeLists.txt");
    std::stringstream text;
    text << cm.rdbuf();
    std::string all = text.str();
    std::vector<std::string> hooks;
    // Captures the arguments of each corvale_subsystem call after its first word, up to the first
    // ')'.
    const std::regex call(R"(corvale_subsystem\(\w+([^)]*)\))");
    const std::regex pattern(R"(\$\{CMAKE_CURRENT_SOURCE_DIR\}/([\w/]*)\*(\.\w+))");
    // Only a RESET_HOOK entry at the start of a line counts.
    const std::regex hook(R"(^\s*RESET_HOOK\((\w+)\);)");
    for (std::sregex_iterator c(all.begin(), all.end(), call), end; c != end; ++c) {
        std::string args = (*c)[1];
        std::vector<std::string> files;
        for (std::sregex_iterator p(args.begin(), args.end(), pattern); p != end; ++p) {
            fs::path dir = runtime / (*p)[1].str();
            // A missing folder is skipped; only regular files directly in it with the glob's
            // extension, main.cpp excepted, are read, with no descent into subfolders.
            if (!fs::is_directory(dir)) continue;
            for (const auto& e : fs::directory_iterator(dir)) {
                if (e.is_regular_file() && e.path().extension() == (*p)[2].str() &&
                    e.path().filename() != "main.cpp")
                    files.push_back(e.path().string());
            }
        }
        // Sorting by full path gives each library's file order, and removing duplicates counts a
        // file named by two globs once.
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        for (const std::string& path : files) {
            std::ifstream src(path);
            std::string line;
            std::smatch m;
            while (std::getline(src, line))
                if (std::regex_search(line, m, hook)) hooks.push_back(m[1]);
        }
    }
    return hooks;
}

}  // namespace

TEST(Registry, ResetHooksRunInSourceOrderAndNoneIsDropped) {
    std::vector<std::string> want = reset_hooks_in_sources();
    ASSERT_FALSE(want.empty());
    std::map<uintptr_t, std::string> names = function_symbols();
    ASSERT_FALSE(names.empty());
    size_t n = 0;
    const ResetHook* rst = reset_hook_table(&n);
    std::vector<std::string> got;
    for (size_t i = 0; i < n; i++) {
        // The null markers are skipped; a pointer with no symbol shows as "?", so the mismatch
        // appears in the compared lists.
        if (!rst[i]) continue;
        auto it = names.find(reinterpret_cast<uintptr_t>(rst[i]));
        got.push_back(it == names.end() ? "?" : it->second);
    }
    EXPECT_EQ(got, want);
    // The HLE heap goes back first; the mods' hooks and then the menu's come last.
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got.front(), "hle_heap_reset");
    // The last three entries must be these hooks, in this order.
    std::vector<std::string> tail(got.end() - 3, got.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"skipsel_reset", "romfs_fixes_reset", "menu_reset"}));
}

TEST(Registry, RunningTheResetHooksCallsEachOnce) {
    size_t n = 0;
    const ResetHook* rst = reset_hook_table(&n);
    int entries = (int)std::count_if(rst, rst + n, [](ResetHook h) { return h != nullptr; });
    // Running twice gives the same count, so a second reset calls every entry again and skips
    // none.
    EXPECT_EQ(reset_hooks_run(), entries);
    EXPECT_EQ(reset_hooks_run(), entries);
}
