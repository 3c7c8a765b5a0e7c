// The Mii service: the default Mii and the name conversion, the validity
// table, the file / provider / default sources, the database commands, and
// one heal pass over a planted copy in a registered region.
#include "services/mii_service.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diag/watch.h"
#include "ipc/ipc.h"
#include "kernel/kernel.h"
#include "platform/plat.h"
#include "support/guest_memory.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

// Reads up to ten 16-bit units, little-endian, from byte 16 onward and stops at the first zero
// unit; bytes 0x5A, 0x00 give unit 0x5A, and a ten-unit name ends without a zero.
std::vector<uint16_t> nickname(const MiiCharInfo& m) {
    std::vector<uint16_t> units;
    for (int i = 0; i < 10; i++) {
        uint16_t u = (uint16_t)(m.bytes[16 + 2 * i] | m.bytes[17 + 2 * i] << 8);
        if (!u) break;
        units.push_back(u);
    }
    return units;
}

// A fresh state: no provider, no file, no heal thread.
struct MiiEnv {
    // The directory holds the file path that RAVOVE_MII_CHARINFO names; the file does not exist
    // until a test writes it or makes a FIFO there, so by default the file source has nothing to
    // offer.
    TempDir dir;
    // Clears the provider, points the file variable into dir, turns off the heal thread and unsets
    // the user name, so every test starts from the same sources.
    MiiEnv() {
        mii_set_provider(nullptr);
        setenv("RAVOVE_MII_CHARINFO", (dir / "mii.charinfo").c_str(), 1);
        setenv("RAVOVE_MII_NO_HEAL", "1", 1);
        unsetenv("RAVOVE_USER_NAME");
    }
    // Restores the provider and the two variables so a later test in this process does not read a
    // deleted directory.
    ~MiiEnv() {
        mii_set_provider(nullptr);
        unsetenv("RAVOVE_MII_CHARINFO");
        unsetenv("RAVOVE_MII_NO_HEAL");
    }
};

// The record the test provider hands back, and whether it answers at all.
MiiCharInfo g_provided;
bool g_provider_answers;
// Writes *out only when answering; a false return leaves *out as it was.
bool provider(MiiCharInfo* out) {
    if (g_provider_answers) *out = g_provided;
    return g_provider_answers;
}

// Starts from a valid default and changes bytes 0 and 40; the file source accepts the result, and
// it differs from any default built here.
MiiCharInfo valid_other() {
    MiiCharInfo m;
    mii_build_default(&m, "Other");
    m.bytes[0] = 'X';
    m.bytes[40] = 1;
    return m;
}

// Each name must become UTF-16 units. Null and empty both give "Player", names are cut to ten
// units, and code points beyond U+FFFF become '?'. For example, 0xC3 0xAB becomes (0x03 << 6) |
// 0x2B = 0xEB.
TEST(Mii, DefaultMiiAndNames) {
    struct Case {
        const char* name;
        std::vector<uint16_t> units;
    } cases[] = {
        {nullptr, {'P', 'l', 'a', 'y', 'e', 'r'}},
        {"", {'P', 'l', 'a', 'y', 'e', 'r'}},
        {"Zo\xC3\xAB", {0x5A, 0x6F, 0xEB}},
        {"ABCDEFGHIJKL", {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'}},
        {"\xE6\x97\xA5!", {0x65E5, '!'}},
        {"a\xF0\x9F\x98\x80" "b", {'a', '?', 'b'}},  // beyond U+FFFF
        {"\xC3" "A", {0x03, 'A'}},                   // a sequence cut short
        {"\x80x", {0x80, 'x'}},                      // a stray continuation byte
    };
    for (const Case& c : cases) {
        MiiCharInfo m;
        // Prefilling with 0xEE makes any byte the builder leaves unwritten show up in the checks
        // below.
        memset(&m, 0xEE, sizeof m);
        mii_build_default(&m, c.name);
        EXPECT_EQ(nickname(m), c.units) << (c.name ? c.name : "(null)");
        // The first sixteen bytes and bytes 36, 37, 41 and 86 come out the same whatever the name.
        EXPECT_EQ(memcmp(m.bytes, "RavoveMi\x80\x01\x02\x03\x04\x05\x06\x07", 16), 0);
        EXPECT_EQ(m.bytes[36], 0);
        EXPECT_EQ(m.bytes[37], 0);
        EXPECT_EQ(m.bytes[41], 0x40);
        EXPECT_EQ(m.bytes[86], 0x14);
        // Every default must pass the validity check that the file source applies.
        EXPECT_TRUE(mii_charinfo_valid(m.bytes, sizeof m.bytes));
    }
}

// Each case changes one byte of a valid default, mostly in pairs on either side of a limit: byte
// 86 takes 30 but not 31, byte 49 takes 131 but not 132, and byte 85 takes 16 but not 17.
TEST(Mii, ValidityRules) {
    MiiCharInfo base;
    mii_build_default(&base, "x");
    struct Case {
        int offset;
        uint8_t value;
        bool valid;
    } cases[] = {
        {8, 0x7F, false}, {8, 0xC0, false}, {8, 0xBF, true},  {65, 2, false}, {65, 3, true},
        {86, 31, false},  {86, 30, true},   {38, 4, false},   {38, 3, true},  {41, 128, false},
        {49, 131, true},  {49, 132, false}, {85, 17, false},  {85, 16, true}, {87, 0xFF, true},
    };
    for (const Case& c : cases) {
        MiiCharInfo m = base;
        m.bytes[c.offset] = c.value;
        EXPECT_EQ(mii_charinfo_valid(m.bytes, 88), c.valid) << c.offset << "=" << (int)c.value;
    }
    // The length must be exactly 88: one byte short fails, and so do 89 bytes whose first 88 are
    // valid.
    EXPECT_FALSE(mii_charinfo_valid(base.bytes, 87));
    uint8_t longer[89] = {};
    memcpy(longer, base.bytes, 88);
    EXPECT_FALSE(mii_charinfo_valid(longer, 89));
}

TEST(Mii, SourcesInOrderAndTheirLogLines) {
    // Runs in a forked child whose return code names the first step that failed, 1 to 4; its
    // captured output is checked afterwards.
    ForkedChild child = run_forked([] {
        MiiEnv env;
        mii_set_provider(provider);
        setenv("RAVOVE_USER_NAME", "Kim", 1);
        MiiCharInfo def, out, other = valid_other();
        mii_build_default(&def, "Kim");
        g_provider_answers = false;
        // With the provider silent and no file, the answer is the default built for the user name,
        // here "Kim".
        uint64_t h1 = mii_current(&out);
        if (memcmp(&out, &def, 88) != 0) return 1;
        // Asking again with nothing changed adds no log line; the count of four at the end depends
        // on this.
        mii_current(&out);  // the same pair: no second line
        g_provided = other;
        g_provided.bytes[1] = 'P';
        g_provider_answers = true;
        // A provider answer replaces the default, and the returned value must change with it.
        uint64_t h2 = mii_current(&out);
        if (memcmp(&out, &g_provided, 88) != 0 || h2 == h1) return 2;
        // A valid file outranks the provider.
        write_file(env.dir / "mii.charinfo", std::string((const char*)other.bytes, 88));
        mii_current(&out);
        if (memcmp(&out, &other, 88) != 0) return 3;
        MiiCharInfo bad = other;
        // Byte 86 = 31 fails validity, so the file is skipped with a note and the provider answers
        // again.
        bad.bytes[86] = 31;
        write_file(env.dir / "mii.charinfo", std::string((const char*)bad.bytes, 88));
        mii_current(&out);
        if (memcmp(&out, &g_provided, 88) != 0) return 4;
        // The 89-byte file's answer is not checked; this step must only add no fifth log line.
        write_file(env.dir / "mii.charinfo", std::string((const char*)other.bytes, 88) + "!");  // 89 bytes
        mii_current(&out);
        return 0;
    });
    ASSERT_EQ(child.code, 0) << child.out;
    expect_in_order(child.out,
                    {"[mii] the database holds the default Mii\n",
                     "[mii] the database holds the player's Mii from TARVO\n",
                     "[mii] the database holds the local mii.charinfo\n",
                     "[mii] the database holds the player's Mii from TARVO (mii.charinfo is not a valid CharInfo: skipped)\n"},
                    "sources");
    EXPECT_EQ(count_of(child.out, "[mii] the database holds"), 4) << child.out;
}

// A FIFO named mii.charinfo is no Mii file: the next source answers at once
// instead of the read waiting for a writer.
TEST(Mii, AFifoIsNoCharInfo) {
    ForkedChild child = run_forked([] {
        MiiEnv env;
        mii_set_provider(provider);
        g_provided = valid_other();
        g_provider_answers = true;
        // A FIFO opened for reading would block until a writer appears; getting the provider's
        // record back shows the file source passes over it instead.
        if (mkfifo((env.dir / "mii.charinfo").c_str(), 0644) != 0) return 1;
        MiiCharInfo out;
        mii_current(&out);
        return memcmp(&out, &g_provided, 88) == 0 ? 0 : 2;
    });
    EXPECT_EQ(child.code, 0) << child.out;
}

TEST(Mii, DatabaseCommands) {
    reserve_guest();
    MiiEnv env;
    mii_set_provider(provider);
    g_provider_answers = false;
    svctest::Call root;
    // Command 0 on the root service opens the database object, which the calls below use through
    // c.self.
    root.run(ipc_service_mii_u, 0);
    ServiceObject* db = root.object();
    ASSERT_NE(db, nullptr);
    EXPECT_STREQ(db->name, "mii:IDatabaseService");
    svctest::Call c;
    c.self = db;
    // IsUpdated: 0 while the Mii stays, 1 once after it changed.
    c.run(mii_database_service, 0);
    EXPECT_EQ(c.u8(0), 0);
    g_provided = valid_other();
    g_provider_answers = true;
    std::string log = stderr_of([&] { c.run(mii_database_service, 0); });
    EXPECT_EQ(c.u8(0), 1);
    EXPECT_NE(log.find("[mii] IsUpdated: the Mii changed since the last look\n"), std::string::npos) << log;
    c.run(mii_database_service, 0);
    EXPECT_EQ(c.u8(0), 0);
    // Command 2 answers a count of 1, and command 20 answers a single zero byte.
    c.run(mii_database_service, 2);
    EXPECT_EQ(c.u32(0), 1u);
    c.run(mii_database_service, 20);
    EXPECT_EQ(c.reply.data_size, 1u);
    EXPECT_EQ(c.u8(0), 0);
    // Get (92 bytes: the record and a zero word) and Get1 (88 bytes).
    uint8_t* buf = guest(svctest::SCRATCH);
    for (uint32_t cmd : {3u, 4u}) {
        // Command 3 writes a 92-byte entry (the 88-byte record and a zero word); command 4 writes
        // the bare 88 bytes.
        uint32_t entry = cmd == 3 ? 92 : 88;
        // The 0xAB fill shows that the byte just past the entry stays unwritten.
        memset(buf, 0xAB, 200);
        // Each out_buffer call is preceded by clearing the buffer count, so the handler sees only
        // the one buffer set up next.
        c.req.b_count = 0;
        c.out_buffer(svctest::SCRATCH, entry);
        log = stderr_of([&] { c.run(mii_database_service, cmd); });
        EXPECT_EQ(c.u32(0), 1u) << cmd;
        EXPECT_EQ(memcmp(buf, g_provided.bytes, 88), 0) << cmd;
        if (cmd == 3) EXPECT_EQ(buf[88] | buf[89] | buf[90] | buf[91], 0);
        EXPECT_EQ(buf[entry], 0xAB) << "written past the entry";
        EXPECT_NE(log.find(cmd == 3 ? "[mii] Get served the database's Mii\n" : "[mii] Get1 served the database's Mii\n"),
                  std::string::npos)
            << log;
        c.req.b_count = 0;
        // A buffer one byte short gets a count of 0, no bytes, and a log line naming both sizes.
        c.out_buffer(svctest::SCRATCH, entry - 1);
        memset(buf, 0xAB, 200);
        log = stderr_of([&] { c.run(mii_database_service, cmd); });
        EXPECT_EQ(c.u32(0), 0u);
        EXPECT_EQ(buf[0], 0xAB);
        char line[120];
        snprintf(line, sizeof line, "[mii] Get%s: the game's buffer is %u bytes, one entry needs %u\n",
                 cmd == 3 ? "" : "1", entry - 1, entry);
        EXPECT_NE(log.find(line), std::string::npos) << log;
    }
    c.req.b_count = 0;
    // BuildRandom and BuildDefault answer the default Mii for the user name.
    setenv("RAVOVE_USER_NAME", "Ana", 1);
    MiiCharInfo def;
    mii_build_default(&def, "Ana");
    for (uint32_t cmd : {6u, 7u}) {
        c.run(mii_database_service, cmd);
        ASSERT_EQ(c.reply.data_size, 88u);
        EXPECT_EQ(memcmp(c.reply.data, def.bytes, 88), 0);
    }
    // Commands 8 and 9 answer a single zero word, 22 answers nothing, and an unknown 99 answers a
    // 16-byte reply.
    for (uint32_t cmd : {8u, 9u}) {
        c.run(mii_database_service, cmd);
        EXPECT_EQ(c.reply.data_size, 4u);
        EXPECT_EQ(c.u32(0), 0u);
    }
    c.run(mii_database_service, 22);
    EXPECT_EQ(c.reply.data_size, 0u);
    c.run(mii_database_service, 99);
    EXPECT_EQ(c.reply.data_size, 16u);
    // Command 5 on the other root service answers no data.
    root.run(ipc_service_mii_e, 5);
    EXPECT_EQ(root.reply.data_size, 0u);
}

TEST(Mii, HealPassOverwritesCopiesOfTheDefault) {
    reserve_guest();
    constexpr uint64_t kRegion = GUEST_RANGE_START + 0x6000000;
    constexpr uint64_t kSize = 0x10000;
    // Registers the region so the heal pass scans it.
    kernel_region_add(kRegion, kSize, 4, 3);  // read/write
    uint8_t* mem = guest(kRegion);
    memset(mem, 0, kSize);
    MiiCharInfo def, current = valid_other(), copy;
    mii_build_default(&def, "Player");
    // A default built under another name still counts as a copy, even at the unaligned offset
    // 0x1003.
    mii_build_default(&copy, "SomeoneElse");  // another nickname: still a copy
    memcpy(mem + 0x1003, copy.bytes, 88);
    MiiCharInfo looks = def;
    // Changing only byte 50 makes the record no copy, so the pass leaves it.
    looks.bytes[50] ^= 1;  // create id alone: left
    memcpy(mem + 0x3000, looks.bytes, 88);
    memcpy(mem + 0x8000, def.bytes, 88);
    // The last 50 bytes cannot hold a whole 88-byte record, so this partial copy is neither
    // counted nor changed.
    memcpy(mem + kSize - 50, def.bytes, 50);  // no room for a whole record
    // Two records are replaced, at 0x1003 and 0x8000; a second pass finds none, since both now
    // hold the current record.
    EXPECT_EQ(mii_heal_pass(&def, &current), 2);
    EXPECT_EQ(memcmp(mem + 0x1003, current.bytes, 88), 0);
    EXPECT_EQ(memcmp(mem + 0x8000, current.bytes, 88), 0);
    EXPECT_EQ(memcmp(mem + kSize - 50, def.bytes, 50), 0);
    EXPECT_EQ(memcmp(mem + 0x3000, looks.bytes, 88), 0);
    EXPECT_EQ(mii_heal_pass(&def, &current), 0);
    kernel_region_remove(kRegion);
}

// A copy of the default Mii in the page under the page watchpoint (no access
// while armed, and no fault handler installed here) is found and healed
// without a fault; one beside it too.
TEST(Mii, HealPassReadsTheWatchedPageWithoutFaulting) {
    reserve_guest();
    constexpr uint64_t kRegion = GUEST_RANGE_START + 0x6100000;
    constexpr uint64_t kSize = 0x20000;
    kernel_region_add(kRegion, kSize, 4, 3);
    // The region is registered in the parent, while the arming and reads happen in the forked
    // child, whose exit code reports the checks.
    ForkedChild child = run_forked([&] {
        uint8_t* mem = guest(kRegion);
        memset(mem, 0, kSize);
        MiiCharInfo def, current = valid_other();
        mii_build_default(&def, "Player");
        memcpy(mem + 0x4100, def.bytes, 88);  // in the watched page
        // 0x3FE0 plus 88 reaches 0x4038, so this record overlaps the start of the watched page.
        memcpy(mem + 0x3FE0, def.bytes, 88);  // across its start
        memcpy(mem + 0x9000, def.bytes, 88);  // outside it
        watch_range = {kRegion + 0x4000, kRegion + 0x4008};
        watch_page_arm();
        // Armed once a read of the page fails.
        uint8_t probe;
        // Arming is seen once a read of the page fails; this polls for that up to 2000 times, 1 ms
        // apart.
        for (int i = 0; i < 2000 && plat_read_mem(kRegion + 0x4000, &probe, 1); i++) usleep(1000);
        CHILD_CHECK(!plat_read_mem(kRegion + 0x4000, &probe, 1));
        // All three copies must be found and replaced without a fault, even though no fault
        // handler is installed.
        CHILD_CHECK(mii_heal_pass(&def, &current) == 3);
        for (uint64_t at : {0x4100, 0x3FE0, 0x9000}) {
            uint8_t got[88];
            // Reads back through watch_read, because a plain read of the armed page fails.
            CHILD_CHECK(watch_read(kRegion + at, got, 88));
            CHILD_CHECK(memcmp(got, current.bytes, 88) == 0);
        }
        CHILD_CHECK(mii_heal_pass(&def, &current) == 0);
        return 0;
    });
    EXPECT_EQ(child.code, 0) << child.out;
    kernel_region_remove(kRegion);
}

}  // namespace
