/*
 * Registers test bindings at file scope and checks the tables they land in and the lookups over
 * them. Each table carries a null entry at each end, with real entries between. hle_lookup matches
 * names exactly, and QUINTREL_HLE_SKIP unbinds any name that contains its value. The reset hooks
 * are checked against a fixed reboot order. Hook addresses are named by reading this program's own
 * ELF symbol table, shifted to their run-time addresses.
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

#include "cpu/dispatch.h"
#include "cpu/registry.h"

namespace {

// Each bound function has its own address, and the lookup tests compare these function pointers.
void bound_a(GuestContext* ctx) { ctx->x[0] = 0xA; }
void bound_b(GuestContext* ctx) { ctx->x[0] = 0xB; }
void bound_dup(GuestContext* ctx) { ctx->x[0] = 0xD; }
void service_t(ServiceObject*, IpcRequest*, IpcReply*) {}

}  // namespace

// Three HLE entries, two of them sharing a name, plus one service entry: the lower bounds of the
// table sizes below count these.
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
    // Only the two markers may have a null symbol; every entry between them carries one.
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
    // A skip value left in the environment would unbind these names, so it is removed first.
    unsetenv("QUINTREL_HLE_SKIP");
    EXPECT_EQ(hle_lookup("corvaleTestBoundA"), bound_a);
    EXPECT_EQ(hle_lookup("_ZN7corvale4test6BoundBEv"), bound_b);
    EXPECT_EQ(hle_lookup("corvaleTestBound"), nullptr);    // a prefix is not a match
    EXPECT_EQ(hle_lookup("corvaleTestBoundAB"), nullptr);
    EXPECT_EQ(hle_lookup("corvaletestbounda"), nullptr);   // byte-wise, case counts
    EXPECT_EQ(hle_lookup(""), nullptr);
    // A null name gives null, just as an unknown name does.
    EXPECT_EQ(hle_lookup(nullptr), nullptr);
    EXPECT_EQ(svc_lookup("tst:u"), service_t);
    // Service names also need an exact match, so a prefix finds nothing.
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
        // The last argument 1 overwrites the previous case's value, so each lookup sees only its
        // own case's skip string.
        setenv("QUINTREL_HLE_SKIP", c.skip, 1);
        EXPECT_EQ(hle_lookup(c.symbol), c.want) << c.skip << " / " << c.symbol;
    }
    // Later tests expect no skip switch in the environment.
    unsetenv("QUINTREL_HLE_SKIP");
}

namespace {

// Names of the function symbols of this program, by run-time address.
std::map<uintptr_t, std::string> function_symbols() {
    std::map<uintptr_t, std::string> out;
    // Reads this program's own file whole; a failed open leaves img empty, and the size check
    // below then returns an empty map.
    std::ifstream f("/proc/self/exe", std::ios::binary);
    std::string img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (img.size() < sizeof(Elf64_Ehdr)) return out;
    const auto* eh = reinterpret_cast<const Elf64_Ehdr*>(img.data());
    // Guards against a section table that runs past the file's end before sh is indexed.
    if (eh->e_shoff + (uint64_t)eh->e_shnum * sizeof(Elf64_Shdr) > img.size()) return out;
    const auto* sh = reinterpret_cast<const Elf64_Shdr*>(img.data() + eh->e_shoff);
    uintptr_t bias = 0;
    // The callback returns 1 after the first object, so only the program's load bias is kept;
    // st_value plus that bias gives run-time addresses.
    dl_iterate_phdr([](dl_phdr_info* info, size_t, void* data) {
        *static_cast<uintptr_t*>(data) = info->dlpi_addr;  // the first object is the program
        return 1;
    }, &bias);
    for (int i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type != SHT_SYMTAB) continue;
        // For a symbol table, sh_link is the index of the section that holds its names.
        const Elf64_Shdr& strs = sh[sh[i].sh_link];
        const auto* sym = reinterpret_cast<const Elf64_Sym*>(img.data() + sh[i].sh_offset);
        for (size_t k = 0; k < sh[i].sh_size / sizeof(Elf64_Sym); k++) {
            // Keeps defined functions only; a zero value has no address in this program.
            if (ELF64_ST_TYPE(sym[k].st_info) != STT_FUNC || sym[k].st_value == 0) continue;
            std::string name = img.data() + strs.sh_offset + sym[k].st_name;
            int status = 0;
            char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
            // On a failed demangle, status is nonzero and the raw name is kept; free of a null
            // result is harmless.
            if (status == 0 && plain) name = plain;
            free(plain);
            // Cuts the parameter list, so "ns::f(int)" becomes "ns::f"; a name with no '(' stays
            // whole. A second symbol at the same address replaces the first.
            out[bias + sym[k].st_value] = name.substr(0, name.find('('));
        }
    }
    return out;
}

// The reboot order of every reset hook the runtime has or will have.
const std::vector<std::string> kResetOrder = {
    "hle_heap_reset", "heap_reset", "hid_reset", "pl_reset", "vi_reset", "am_reset",
    "audio_reset", "fs_reset", "fs_reset_image", "hid_svc_reset", "time_reset",
    "nvn_copy_strides_reset", "nvn_device_modes_reset", "nvn_pool_tables_reset",
    "skipsel_reset", "romfs_fixes_reset", "menu_reset", "worker_guard_reset", "bsd_reset",
    "bsd_relay_reset", "vk_programs_reset", "search_take_reset",
};

}  // namespace

TEST(Registry, ResetHooksRunInTheirOrderAndNoneIsDropped) {
    std::map<uintptr_t, std::string> names = function_symbols();
    ASSERT_FALSE(names.empty());
    // Every hook of the order that this program has, in the order's sequence.
    std::vector<std::string> want;
    // The wanted list follows kResetOrder, and it keeps only the hooks this binary defines.
    for (const std::string& hook : kResetOrder) {
        for (const auto& [addr, name] : names) {
            if (name == hook) {
                want.push_back(hook);
                break;
            }
        }
    }
    size_t n = 0;
    const ResetHook* rst = reset_hook_table(&n);
    std::vector<std::string> got;
    for (size_t i = 0; i < n; i++) {
        // Skips the two null markers.
        if (!rst[i]) continue;
        auto it = names.find(reinterpret_cast<uintptr_t>(rst[i]));
        // A hook with no symbol is recorded as "?", which fails the comparison below.
        got.push_back(it == names.end() ? "?" : it->second);
    }
    // Vector equality checks the order and also catches a hook that is missing or extra.
    EXPECT_EQ(got, want);
    // The runtime as it stands has at least the core's, the services' and the
    // mods' and menu's hooks.
    for (const char* hook : {"hle_heap_reset", "vi_reset", "am_reset", "fs_reset", "fs_reset_image",
                             "hid_svc_reset", "time_reset", "skipsel_reset", "romfs_fixes_reset", "menu_reset",
                             "worker_guard_reset"})
        EXPECT_NE(std::find(got.begin(), got.end(), hook), got.end()) << hook;
}

TEST(Registry, RunningTheResetHooksCallsEachOnce) {
    size_t n = 0;
    const ResetHook* rst = reset_hook_table(&n);
    // Counts only the real hooks between the markers.
    int entries = (int)std::count_if(rst, rst + n, [](ResetHook h) { return h != nullptr; });
    EXPECT_EQ(reset_hooks_run(), entries);
    // A second run must call the same number of hooks, so running them does not use them up.
    EXPECT_EQ(reset_hooks_run(), entries);
}
