// The module loader in the guest range: the fixture modules loaded, relocated
// and bound through the runtime's own stub table, their init functions run
// through the fixture game library, and damaged modules ending the program
// with their FATAL line (in a child process).
#include "loader/module_loader.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cpu/dispatch.h"
#include "fixtures/gamelib/slots.h"
#include "fixtures/modules/fixture.h"
#include "loader/game_library.h"
#include "diag/log.h"
#include "module_fixture.h"
#include "platform/plat.h"
#include "cpu/registry.h"
#include "support/exit_status.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// Counts calls into host_hosted_fn for the whole process, so tests compare it with the value they
// read before their own calls instead of with a fixed number.
int g_hosted_calls;
// The host side of the guest name "hosted_fn": it bumps the counter and puts 0x1234 in x0, so a
// guest call that reached it can be told apart by its return register.
void host_hosted_fn(GuestContext* ctx) {
    g_hosted_calls++;
    ctx->x[0] = 0x1234;
}
// Host side of "sdk_hosted_fn", returning the distinct value 0x5678 in x0.
void host_sdk_hosted_fn(GuestContext* ctx) {
    ctx->x[0] = 0x5678;
}
// These bindings make both names hosted, which is what stub_of expects when hle_lookup finds them.
HLE_BINDING("hosted_fn", host_hosted_fn);
HLE_BINDING("sdk_hosted_fn", host_sdk_hosted_fn);

// Child scenario: load the modules of $MODULE_TEST_EXEFS; a load that
// returns says so and exits 0.
const bool g_child = [] {
    // The lambda runs during static initialisation, before any test. Only a child started with
    // mode "load" goes on; every other run returns false here and continues as a normal test
    // binary.
    const char* mode = test_child_mode();
    if (!mode || strcmp(mode, "load") != 0) return false;
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) _exit(90);
    // A damaged module is expected to end the process inside modules_load, so the log line below
    // is printed only when the load returned.
    int n = modules_load(getenv("MODULE_TEST_EXEFS"));
    rt_log("[test] loaded %d modules\n", n);
    // _exit leaves at once, skipping static destructors and the test framework, so the child never
    // runs any tests.
    _exit(0);
}();

std::string exefs() {
    return std::string(CORVALE_FIXTURE_MODULES) + "/exefs";
}

// Guest addresses are read directly in host memory at the same address; memcpy avoids any
// alignment requirement on addr.
uint64_t guest_word(uint64_t addr) {
    uint64_t v;
    memcpy(&v, (const void*)addr, sizeof v);
    return v;
}

// Looks up the module's definition of holder in its readelf data and reads the word stored at its
// loaded address. If the symbol is absent, it records a failure and returns 0 so the caller can go
// on.
uint64_t symbol_word(const ElfInfo& elf, int mod, const char* holder) {
    const ElfSym* s = defined(elf, holder, false);
    EXPECT_NE(s, nullptr) << holder;
    return s ? guest_word(kBase[mod] + s->value) : 0;
}

class ModuleLoader : public ::testing::Test {
protected:
    // The range is reserved and then decommitted, so every test starts from empty guest memory.
    // modules_reset then forgets modules left loaded by an earlier test.
    void SetUp() override {
        ASSERT_TRUE(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
        ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
        modules_reset();
        // Index 0 is main and 1 is sdk, the same order as kBase and the loader's own module table.
        elf[0] = readelf_info(fixture_elf("main"));
        elf[1] = readelf_info(fixture_elf("sdk"));
    }
    // Clears the game tables that InitStubsRunTheModulesInitFunctions installs, so no later test
    // runs with them.
    void TearDown() override { game_tables_set(nullptr); }
    ElfInfo elf[2];
};

TEST_F(ModuleLoader, EveryRelocatedWordIsWhatReadelfSays) {
    // The return value is the number of modules loaded: main first, then sdk, each at its fixed
    // base.
    ASSERT_EQ(modules_load(exefs().c_str()), 2);
    ASSERT_EQ(modules_count(), 2);
    EXPECT_STREQ(module_entry(0)->name, "main");
    EXPECT_EQ(module_entry(0)->base, GUEST_MAIN_BASE);
    EXPECT_STREQ(module_entry(1)->name, "sdk");
    EXPECT_EQ(module_entry(1)->base, GUEST_SDK_BASE);
    EXPECT_EQ(module_entry(2), nullptr);
    // The runtime's stub table answers the address a name already has.
    auto stub_of = [](const std::string& name, bool hosted) {
        EXPECT_EQ(hle_lookup(name.c_str()) != nullptr, hosted) << name;
        return hle_stub_register(name.c_str(), nullptr);
    };
    for (int mod = 0; mod < 2; mod++) {
        ASSERT_FALSE(elf[mod].relocs.empty());
        for (const ElfReloc& r : elf[mod].relocs) {
            uint64_t want;
            // A RELATIVE word is the module's base plus the addend. For example, an addend of
            // 0x200 in sdk must read back as GUEST_SDK_BASE + 0x200.
            if (r.type == "R_AARCH64_RELATIVE") {
                want = kBase[mod] + (uint64_t)r.addend;
            } else {
                // For a symbol relocation the word is S + addend. When expected_s yields 0, the
                // word must stay 0 whatever the addend is.
                uint64_t s = expected_s(elf, mod, r.sym, stub_of);
                want = s ? s + (uint64_t)r.addend : 0;
            }
            EXPECT_EQ(guest_word(kBase[mod] + r.offset), want)
                << module_entry(mod)->name << " +" << std::hex << r.offset << " " << r.type << " " << r.sym;
        }
    }
}

TEST_F(ModuleLoader, SymbolQueriesAnswerFromTheLoadedModules) {
    ASSERT_EQ(modules_load(exefs().c_str()), 2);
    // both_fn is defined in both modules and the query answers with main's copy: the module loaded
    // first wins, as the "bound to an earlier module's" log line in the child test also shows.
    EXPECT_EQ(module_symbol_addr("sdk_fn"), kBase[1] + defined(elf[1], "sdk_fn", false)->value);
    EXPECT_EQ(module_symbol_addr("both_fn"), kBase[0] + defined(elf[0], "both_fn", false)->value);
    EXPECT_EQ(module_symbol_addr("missing_fn"), 0u);
    uint64_t off = 0;
    uint64_t sdk_calls = kBase[1] + defined(elf[1], "sdk_calls", false)->value;
    // The address lies 0x14 bytes into sdk_calls, so the nearest symbol is sdk_calls and off
    // receives the distance from its start.
    const char* near = module_symbol_near(sdk_calls + 0x14, &off);
    ASSERT_NE(near, nullptr);
    EXPECT_STREQ(near, "sdk_calls");
    EXPECT_EQ(off, 0x14u);
    // When no symbol covers an address, the result is null and off is set to the address itself.
    // This holds both for a gap inside main and for the stub area, which lies outside every
    // module.
    EXPECT_EQ(module_symbol_near(GUEST_MAIN_BASE + 8, &off), nullptr);
    EXPECT_EQ(off, GUEST_MAIN_BASE + 8);
    EXPECT_EQ(module_symbol_near(GUEST_STUB_BASE, &off), nullptr);
    EXPECT_EQ(off, GUEST_STUB_BASE);
}

TEST_F(ModuleLoader, ASymbolKeepsItsStubAcrossModulesAndLoads) {
    ASSERT_EQ(modules_load(exefs().c_str()), 2);
    // The word 0x40 bytes into each module's fixture block holds the bound address of the hosted
    // name; the two modules' blocks are relocated independently.
    const uint64_t block[2] = {GUEST_MAIN_BASE + FIXTURE_BLOCK_OFFSET + 0x40,
                               GUEST_SDK_BASE + FIXTURE_BLOCK_OFFSET + 0x40};
    uint64_t hosted[2] = {guest_word(block[0]), guest_word(block[1])};
    uint64_t missing[2] = {symbol_word(elf[0], 0, "main_missing_ptr"),
                           symbol_word(elf[1], 1, "sdk_missing_ptr")};
    // One name yields one stub in both modules, a hosted and a missing name get different stubs,
    // and both stubs lie inside the stub area of GUEST_STUB_COUNT slots.
    EXPECT_EQ(hosted[0], hosted[1]);
    EXPECT_EQ(missing[0], missing[1]);
    EXPECT_NE(hosted[0], missing[0]);
    for (uint64_t a : {hosted[0], missing[0]}) {
        EXPECT_GE(a, GUEST_STUB_BASE);
        EXPECT_LT(a, GUEST_STUB_BASE + GUEST_STUB_SIZE * GUEST_STUB_COUNT);
    }

    // The next boot: the range emptied, the table forgotten, both loaded again.
    ASSERT_TRUE(plat_decommit(GUEST_RANGE_START, GUEST_RANGE_END));
    // After the module table is reset and memory is emptied, the same names must be bound to the
    // same stub addresses, so the stub table keeps its names across modules_reset.
    modules_reset();
    EXPECT_EQ(modules_count(), 0);
    EXPECT_EQ(module_symbol_addr("sdk_fn"), 0u);
    ASSERT_EQ(modules_load(exefs().c_str()), 2);
    EXPECT_EQ(guest_word(block[0]), hosted[0]);
    EXPECT_EQ(guest_word(block[1]), hosted[1]);
    EXPECT_EQ(symbol_word(elf[0], 0, "main_missing_ptr"), missing[0]);
    EXPECT_EQ(symbol_word(elf[1], 1, "sdk_missing_ptr"), missing[1]);

    // A call through the bound word runs the host function.
    alignas(16) static GuestContext ctx;
    // A zeroed, 16-byte-aligned context; it is static so it does not sit on the test's stack.
    memset(&ctx, 0, sizeof ctx);
    int before = g_hosted_calls;
    // Calling the stub's guest address dispatches to host_hosted_fn, which both bumps the counter
    // and sets x0.
    guest_call(&ctx, hosted[0]);
    EXPECT_EQ(g_hosted_calls, before + 1);
    EXPECT_EQ(ctx.x[0], 0x1234u);
}

// The fixture game library, loaded the way the runtime loads one.
const GameTables* fixture_tables() {
    // RTLD_NOW resolves every symbol at open time, so a library with an unresolved symbol fails
    // here instead of on first use.
    void* lib = dlopen(CORVALE_FIXTURE_GAMELIB, RTLD_NOW);
    EXPECT_NE(lib, nullptr) << dlerror();
    if (!lib) return nullptr;
    GameTablesFn fn = (GameTablesFn)dlsym(lib, GAMELIB_TABLES_SYMBOL);
    EXPECT_NE(fn, nullptr);
    const GameTables* t = fn ? fn() : nullptr;
    EXPECT_NE(t, nullptr);
    if (t) {
        // The version and identity checks tie the tables to this build of the fixture library
        // before any of their data is used.
        EXPECT_EQ(t->version, GAMELIB_TABLES_VERSION);
        EXPECT_STREQ(t->identity, GAMELIB_BUILD_ID);
    }
    return t;
}

TEST_F(ModuleLoader, InitStubsRunTheModulesInitFunctions) {
    ASSERT_EQ(modules_load(exefs().c_str()), 2);
    const GameTables* t = fixture_tables();
    ASSERT_NE(t, nullptr);
    // The init stubs below run only after the tables are installed.
    game_tables_set(t);
    alignas(16) static GuestContext ctx;
    memset(&ctx, 0, sizeof ctx);
    const uint64_t* main_block = (const uint64_t*)(GUEST_MAIN_BASE + FIXTURE_BLOCK_OFFSET);
    const uint64_t* sdk_block = (const uint64_t*)(GUEST_SDK_BASE + FIXTURE_BLOCK_OFFSET);
    int before = g_hosted_calls;

    // The game's start-up code reaches the init functions through two stubs.
    uint64_t init_sdk = hle_stub_register("<rtld_init_sdk>", rtld_init_sdk);
    uint64_t init_main = hle_stub_register("<rtld_init_main>", rtld_init_main);
    guest_call(&ctx, init_sdk);
    // sdk has DT_INIT: sdk_init runs (0x51), its init array (0x5A) does not.
    EXPECT_EQ(sdk_block[0], 1u);
    EXPECT_EQ(sdk_block[1], 0x51u);
    guest_call(&ctx, init_main);
    // main has no DT_INIT: its init array runs in order, skipping the null entry;
    // main_init_b calls hosted_fn through its block.
    EXPECT_EQ(main_block[0], 2u);
    EXPECT_EQ(main_block[1], 0xA1u);
    EXPECT_EQ(main_block[2], 0xA2u);
    EXPECT_EQ(g_hosted_calls, before + 1);

    // Calls through the bound PLT slots reach the host function, the
    // unimplemented stub (x0 = 0) and the other module's functions.
    guest_call(&ctx, module_symbol_addr("main_calls"));
    EXPECT_EQ(g_hosted_calls, before + 2);
    EXPECT_EQ(sdk_block[0], 2u);
    EXPECT_EQ(sdk_block[2], 0x53u);  // sdk_fn
    guest_call(&ctx, module_symbol_addr("sdk_calls"));
    EXPECT_EQ(main_block[0], 3u);
    EXPECT_EQ(main_block[3], 0xF3u);  // main_fn
    EXPECT_EQ(g_hosted_calls, before + 3);
    // x0 holds 0 because the unimplemented stub's zero was the last value written to it.
    EXPECT_EQ(ctx.x[0], 0u);  // missing_fn came last
}

TEST_F(ModuleLoader, FixtureGameLibraryMatchesTheModules) {
    const GameTables* t = fixture_tables();
    ASSERT_NE(t, nullptr);
    const uint64_t* addrs[2] = {t->main_addrs, t->sdk_addrs};
    // Each table lists the loaded addresses that have host functions; the sort check must pass for
    // binary_search to be meaningful.
    const uint64_t counts[2] = {*t->main_count, *t->sdk_count};
    for (int mod = 0; mod < 2; mod++) {
        std::vector<uint64_t> table(addrs[mod], addrs[mod] + counts[mod]);
        EXPECT_TRUE(std::is_sorted(table.begin(), table.end()));
        int funcs = 0;
        for (const ElfSym& s : elf[mod].syms) {
            if (s.type != "FUNC" || s.ndx == "UND") continue;
            funcs++;
            EXPECT_TRUE(std::binary_search(table.begin(), table.end(), kBase[mod] + s.value))
                << s.name << " has no host function";
        }
        // Guards against passing without checking anything when a module has no defined FUNC
        // symbols.
        EXPECT_GT(funcs, 0);
    }
    struct Slot {
        const char* constant;
        const char* module;
        uint64_t offset;
        const char* type;
        const char* sym;
    };
// FIXTURE_GOT_SLOTS expands the row macro once per slot, turning each one into a Slot initialiser
// with its constant's name in string form.
#define FIXTURE_SLOT_ROW(name, module, offset, type, symbol) {#name, module, offset, type, symbol},
    const Slot slots[] = {FIXTURE_GOT_SLOTS(FIXTURE_SLOT_ROW)};
    for (const Slot& s : slots) {
        int mod = std::string(s.module) == "main" ? 0 : 1;
        bool found = false;
        // The last relocation at the slot's offset decides: it must have both the expected type
        // and the expected symbol.
        for (const ElfReloc& r : elf[mod].relocs)
            if (r.offset == s.offset) found = r.type == s.type && r.sym == s.sym;
        EXPECT_TRUE(found) << s.constant << " is not the " << s.type << " slot of " << s.sym;
    }
}

TEST(ModuleLoaderFatal, DamagedModulesEndWithTheirFatalLine) {
    std::vector<BadModule> cases = bad_modules();
    // A case with a null damage function writes no file for its module, so the load fails on
    // opening it.
    cases.push_back({"missing file", "sdk", false, nullptr, "cannot load %s: No such file or directory"});
    for (const BadModule& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ASSERT_FALSE(dir.path.empty());
        std::string detail;
        for (const char* m : {"main", "sdk"}) {
            bool bad = strcmp(m, c.module) == 0;
            // The file is read even for the missing-file case and only skipped on the next line; a
            // plain case takes its bad module from the "plain" fixtures instead of "exefs".
            std::vector<uint8_t> bytes = file_bytes(fixture_path(bad && c.plain ? "plain" : "exefs", m));
            if (bad && !c.damage) continue;  // the file is missing
            // The damage function edits the bytes in place and returns the detail text that the
            // expected FATAL line must contain.
            if (bad) detail = c.damage(bytes, readelf_info(fixture_elf(m)));
            ASSERT_TRUE(file_put(dir.path + "/" + m, bytes));
        }
        // The child runs g_child's "load" branch against this directory.
        TestChildResult r = run_test_child("load", {"MODULE_TEST_EXEFS=" + dir.path});
        std::string line = "FATAL: " + bad_module_fault(c, dir.path + "/" + c.module, detail);
        size_t at = r.err.find(line);
        EXPECT_NE(at, std::string::npos) << "wanted: " << line << "\nchild wrote:\n" << r.err;
        // The absence of the "[test] loaded" line shows that modules_load never returned.
        EXPECT_EQ(r.err.find("[test] loaded"), std::string::npos);
        EXPECT_FALSE(exited_with(r.status));
    }
}

TEST(ModuleLoaderFatal, AFifoInPlaceOfAModuleIsRefusedAtOnce) {
    TempDir dir;
    ASSERT_TRUE(file_put(dir.path + "/main", file_bytes(fixture_path("exefs", "main"))));
    // Opening a FIFO for reading would block until a writer appears; the loader must refuse it
    // with EINVAL instead of waiting.
    ASSERT_EQ(mkfifo((dir.path + "/sdk").c_str(), 0644), 0);
    TestChildResult r = run_test_child("load", {"MODULE_TEST_EXEFS=" + dir.path});
    EXPECT_NE(r.err.find("FATAL: cannot load " + dir.path + "/sdk: Invalid argument"), std::string::npos) << r.err;
    EXPECT_FALSE(exited_with(r.status));
}

TEST(ModuleLoaderFatal, UndamagedModulesLoadInAChildToo) {
    TempDir dir;
    for (const char* m : {"main", "sdk"})
        ASSERT_TRUE(file_put(dir.path + "/" + m, file_bytes(fixture_path("exefs", m))));
    TestChildResult r = run_test_child("load", {"MODULE_TEST_EXEFS=" + dir.path});
    EXPECT_TRUE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("[test] loaded 2 modules"), std::string::npos) << r.err;
    // These loader log lines, written to stderr, show that main loaded at its base, that sdk's
    // both_fn was bound to main's copy, and that sdk was relocated.
    EXPECT_NE(r.err.find("[loader] loaded main  at 7000000000 size 14000 syms"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[loader] sdk: both_fn bound to an earlier module's"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[loader] relocated sdk   ("), std::string::npos) << r.err;
}

}  // namespace
