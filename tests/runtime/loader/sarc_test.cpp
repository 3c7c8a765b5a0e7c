// SARC archives and Yaz0 containers: against the npm package
// @themezernx/sarclib in both directions, and the reader's and decoder's rules
// as tables of damaged inputs.
#include "loader/sarc.h"
#include "loader/yaz0.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/le_bytes.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

// The node script that drives sarclib for packing, listing and Yaz0 work.
const std::string kScript = std::string(CORVALE_SOURCE_DIR) + "/tests/runtime/loader/sarc_check.mjs";

// Bytes are kept as hex text, which is the form the node script prints, so members from both
// readers compare directly.
struct Member {
    std::string bytes;
    uint32_t hash;
};
typedef std::map<std::string, Member> Members;  // name -> bytes and hash

void require_sarclib() {
    struct stat st;
    ASSERT_EQ(stat(SARCLIB_DIR "/@themezernx/sarclib/package.json", &st), 0)
        << "the npm package @themezernx/sarclib is not installed in " SARCLIB_DIR;
    // The node script finds the package through this variable.
    setenv("SARCLIB_DIR", SARCLIB_DIR, 1);
}

std::string node(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", kScript};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run_program(argv);
    // A failing run is recorded, but its stdout is still returned so the test can report what
    // follows.
    EXPECT_EQ(r.status, 0) << "node " << args[0] << " failed";
    return r.out;
}

// What sarclib reads from an archive file.
Members sarclib_list(const std::string& path) {
    // Each record reads as name, hash and size, followed by hex data only when size is non-zero,
    // so an empty member is stored as an empty string. Hex text is twice the byte count.
    Members m;
    std::istringstream lines(node({"list", path}));
    std::string name, data;
    uint32_t hash;
    size_t size;
    while (lines >> name >> hash >> size) {
        if (size) lines >> data;
        else data.clear();
        EXPECT_EQ(data.size(), 2 * size) << name;
        m[name] = {data, hash};
    }
    return m;
}

// What our strict reader reads (bytes in hex, like sarclib_list).
Members our_list(const std::string& archive) {
    Members m;
    SarcEntry* e = nullptr;
    uint32_t n = 0;
    // Entries point into the archive buffer, so each member's end must lie within it. The array is
    // released only through sarc_entries_free.
    EXPECT_TRUE(sarc_read((const uint8_t*)archive.data(), archive.size(), &e, &n));
    for (uint32_t i = 0; i < n; i++) {
        EXPECT_LE(e[i].data + e[i].size, (const uint8_t*)archive.data() + archive.size());
        m[e[i].name] = {hex(std::string((const char*)e[i].data, e[i].size)), e[i].hash};
    }
    sarc_entries_free(e, n);
    return m;
}

// The archives' name hash (multiplier 101 over the name's bytes).
uint32_t name_hash(const std::string& name) {
    // Arithmetic wraps in 32 bits. For example, "ab" gives 97, then 97 * 101 + 98 = 9895.
    uint32_t h = 0;
    for (unsigned char c : name) h = h * 101 + c;
    return h;
}

// Produces deterministic pseudo-random bytes from seed. When repetitive is set, each byte comes
// from index (x >> 28) % 3 + i % 6 of a 9-character text; the index is at most 7, and the few
// letters make the output compress well.
std::string pattern(size_t size, uint32_t seed, bool repetitive = false) {
    std::string s(size, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = repetitive ? "abcabcabd"[(x >> 28) % 3 + i % 6] : (char)(x >> 24);
    }
    return s;
}

// The members cover an empty file, a one-byte file, a nested path and a 5000-byte file.
const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"Layout/Top.bflyt", pattern(300, 1)}, {"a.txt", pattern(1, 2)},
    {"deep/er/Font.bfttf", pattern(5000, 3)}, {"empty.bin", ""}, {"zz", pattern(37, 4)},
};

// files is taken by value, so the data pointers stay valid while sarc_write runs. Names are
// strdup'd into the mutable name field and freed after writing.
std::string our_archive(std::vector<std::pair<std::string, std::string>> files,
                        std::vector<uint32_t> alignments = {}) {
    std::vector<SarcEntry> e;
    for (size_t i = 0; i < files.size(); i++) {
        // A member without a given alignment uses 4, and its hash is computed with name_hash.
        e.push_back({strdup(files[i].first.c_str()), (const uint8_t*)files[i].second.data(),
                     (uint32_t)files[i].second.size(), i < alignments.size() ? alignments[i] : 4,
                     name_hash(files[i].first)});
    }
    size_t len = 0;
    uint8_t* out = sarc_write(e.data(), (uint32_t)e.size(), &len);
    EXPECT_NE(out, nullptr);
    // A failed write yields an empty string, which the callers' checks then reject.
    std::string bytes(out ? (const char*)out : "", out ? len : 0);
    free(out);
    for (SarcEntry& x : e) free(x.name);
    return bytes;
}

TEST(Sarc, ArchivesOfSarclibReadBackToTheSameMembers) {
    require_sarclib();
    TempDir dir;
    // The argument list ends as pack, output path, then a name and file pair per member; "pack" is
    // put in front once the loop is done.
    std::vector<std::string> args = {dir / "lib.sarc"};
    Members want;
    int i = 0;
    for (const auto& [name, bytes] : kFiles) {
        std::string file = dir / ("in" + std::to_string(i++));
        write_file(file, bytes);
        args.push_back(name);
        args.push_back(file);
        want[name] = {hex(bytes), name_hash(name)};
    }
    args.insert(args.begin(), "pack");
    node(args);
    std::string archive = read_file(dir / "lib.sarc");
    ASSERT_FALSE(archive.empty());
    Members got = our_list(archive);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, m] : want) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_EQ(got[name].bytes, m.bytes) << name;
        EXPECT_EQ(got[name].hash, m.hash) << name;
    }
}

TEST(Sarc, OurArchivesReadInSarclibAndBackUnchanged) {
    require_sarclib();
    TempDir dir;
    // The requested alignments include 8192 and 128, which force padding between members.
    std::string archive = our_archive(kFiles, {4, 8192, 32, 4, 128});
    write_file(dir / "ours.sarc", archive);
    Members lib = sarclib_list(dir / "ours.sarc");
    Members ours = our_list(archive);
    ASSERT_EQ(lib.size(), kFiles.size());
    for (const auto& [name, bytes] : kFiles) {
        EXPECT_EQ(lib[name].bytes, hex(bytes)) << name;
        EXPECT_EQ(lib[name].hash, name_hash(name)) << name;
        EXPECT_EQ(ours[name].bytes, hex(bytes)) << name;
        EXPECT_EQ(ours[name].hash, name_hash(name)) << name;
    }
    // Read and written again, the archive keeps members, order and bytes.
    SarcEntry* e = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(sarc_read((const uint8_t*)archive.data(), archive.size(), &e, &n));
    size_t len = 0;
    uint8_t* again = sarc_write(e, n, &len);
    ASSERT_NE(again, nullptr);
    // Rewriting what was read must give byte-identical output, so the read preserves order,
    // alignment and hashes.
    EXPECT_EQ(std::string((const char*)again, len), archive);
    free(again);
    sarc_entries_free(e, n);
}

TEST(Yaz0, StreamsSarclibCompressesDecode) {
    require_sarclib();
    TempDir dir;
    struct Case {
        std::string data;
        int level;
    };
    // Repetitive data at compression levels 9 and 1, data that does not repeat, and a run of one
    // byte.
    const Case cases[] = {{pattern(70000, 5, true), 9}, {pattern(4099, 6, true), 1},
                          {pattern(1000, 7), 9}, {std::string(300, 'x'), 9}};
    for (const Case& c : cases) {
        write_file(dir / "raw", c.data);
        node({"yaz0", dir / "raw", dir / "packed", std::to_string(c.level)});
        std::string packed = read_file(dir / "packed");
        // Anything shorter than the 16-byte Yaz0 header cannot be a valid stream.
        ASSERT_GE(packed.size(), 16u);
        uint32_t size = 0;
        uint8_t* out = yaz0_decode((const uint8_t*)packed.data(), packed.size(), YAZ0_LIMIT_STRICT, &size);
        ASSERT_NE(out, nullptr) << c.data.size();
        EXPECT_EQ(std::string((const char*)out, size), c.data);
        free(out);
    }
    // Our literal-only writer's output decodes in sarclib.
    std::string data = pattern(1001, 8);
    size_t len = 0;
    uint8_t* lit = yaz0_write_literal((const uint8_t*)data.data(), data.size(), &len);
    ASSERT_NE(lit, nullptr);
    write_file(dir / "lit", std::string((const char*)lit, len));
    free(lit);
    node({"unyaz0", dir / "lit", dir / "unpacked"});
    EXPECT_EQ(read_file(dir / "unpacked"), data);
}

TEST(Sarc, AlignmentFollowsTheDataStart) {
    // Each start maps to its largest power-of-two divisor, capped at 8192: 0x60 is 32 * 3, so 32;
    // 0x3000 is 4096 * 3, so 4096; 0 gives the cap.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 8192}, {0x60, 32}, {0x64, 4}, {8, 8},
                                                   {0x1000, 4096}, {0x2000, 8192}, {0x3000, 4096},
                                                   {0x6004, 4}};
    for (auto [start, align] : cases) EXPECT_EQ(sarc_alignment_of(start), align) << start;
    // A member at relative offset 0 takes 8192, so the written data offset is
    // a multiple of 8192; members come out sorted by hash.
    std::string archive = our_archive({{"b", "22"}, {"a", "1"}, {"c", "333"}}, {8192, 4, 4});
    uint32_t data_offset;
    // The data offset field sits at byte 12 of the header.
    memcpy(&data_offset, archive.data() + 12, 4);
    EXPECT_EQ(data_offset % 8192, 0u);
    SarcEntry* e = nullptr;
    uint32_t n = 0;
    ASSERT_TRUE(sarc_read((const uint8_t*)archive.data(), archive.size(), &e, &n));
    ASSERT_EQ(n, 3u);
    EXPECT_STREQ(e[0].name, "a");
    EXPECT_STREQ(e[1].name, "b");
    EXPECT_STREQ(e[2].name, "c");
    EXPECT_EQ(e[0].alignment, 8192u);  // "a" now starts at 0
    sarc_entries_free(e, n);
}


TEST(Sarc, DamagedArchivesAreRejectedWhole) {
    // One well-formed archive with two members: "ab" (node 0) and "cd" (node 1).
    const std::string good = our_archive({{"ab", "xyz"}, {"cd", "0123"}});
    // The node table starts at byte 32 and each node is 16 bytes, so node 1 starts at 48. Within a
    // node, +4 is the name field, +8 the data start and +12 the data end.
    const size_t node1 = 32 + 16;
    uint32_t data_offset;
    memcpy(&data_offset, good.data() + 12, 4);
    struct Case {
        const char* what;
        std::string bytes;
        bool strict, lenient;   // accepted by each mode
        uint32_t lenient_count;
        const char* lenient_name1;  // node 1's name in lenient mode
    };
    std::vector<Case> cases;
    cases.push_back({"well-formed", good, true, true, 2, "cd"});
    std::string s = good;
    // Bytes 6 and 7 hold the byte-order mark; swapping it makes both modes reject the archive.
    s[6] = (char)0xFE, s[7] = (char)0xFF;
    cases.push_back({"big-endian mark", s, false, false, 0, ""});
    s = good;
    // The name field's top byte is set and the offset is 0xFFFFFF, which points past the buffer.
    // The strict reader rejects this, while the lenient one keeps the member and names it "?".
    put32(s, node1 + 4, 0x01000000 | 0x00FFFFFF);
    cases.push_back({"name offset past the end", s, false, true, 2, "?"});
    s = good;
    put32(s, node1 + 4, 0);
    cases.push_back({"member without a name", s, false, true, 2, "?"});
    s = good;
    // The end is relative to the data offset, so an end equal to the buffer's size lies past the
    // buffer. The lenient reader drops the member and keeps only node 0.
    put32(s, node1 + 12, (uint32_t)good.size());
    cases.push_back({"data end past the buffer", s, false, true, 1, ""});
    s = good;
    put32(s, node1 + 12, 0);
    put32(s, node1 + 8, 4);
    cases.push_back({"end before start", s, false, true, 1, ""});
    s = good;
    // Adding 0xFFFFFFFF to a start in 32 bits would wrap to a small value, which must not pass as
    // in range.
    put32(s, node1 + 12, 0xFFFFFFFF);
    cases.push_back({"end that wraps in 32 bits", s, false, true, 1, ""});
    s = good;
    // With the data region past the buffer, the lenient reader keeps no members but still
    // succeeds.
    put32(s, 12, 0xFFFFFFF0);
    cases.push_back({"data offset past the buffer", s, false, true, 0, ""});
    cases.push_back({"cut before the name table", good.substr(0, 40 + 16), false, false, 0, ""});
    cases.push_back({"shorter than a header", good.substr(0, 31), false, false, 0, ""});
    // The names' table cut right inside "cd": no terminating zero.
    std::string cut = good.substr(0, 40 + 32 + 4 + 1);
    put32(cut, 12, (uint32_t)cut.size());
    put32(cut, 32 + 8, 0), put32(cut, 32 + 12, 0), put32(cut, node1 + 8, 0), put32(cut, node1 + 12, 0);
    cases.push_back({"name without its zero", cut, false, true, 2, "c"});
    s = good;
    // Byte 4 is the header size; the strict reader accepts 24, while the lenient reader looks for
    // the member table at that size and fails.
    s[4] = 24;  // the lenient walk looks for the member table at the header size
    cases.push_back({"other header size", s, true, false, 0, ""});
    for (const Case& c : cases) {
        for (SarcMode mode : {SARC_STRICT, SARC_LENIENT}) {
            // e and n start as garbage so the test shows that a failed read resets them to null
            // and 0.
            SarcEntry* e = (SarcEntry*)1;
            uint32_t n = 99;
            bool ok = sarc_read((const uint8_t*)c.bytes.data(), c.bytes.size(), &e, &n, mode);
            bool want = mode == SARC_STRICT ? c.strict : c.lenient;
            EXPECT_EQ(ok, want) << c.what << " mode " << mode;
            if (!ok) {
                EXPECT_EQ(e, nullptr) << c.what;
                EXPECT_EQ(n, 0u) << c.what;
                continue;
            }
            if (mode == SARC_LENIENT) {
                EXPECT_EQ(n, c.lenient_count) << c.what;
                if (n == 2) {
                    EXPECT_STREQ(e[1].name, c.lenient_name1) << c.what;
                }
            }
            for (uint32_t i = 0; i < n; i++)
                EXPECT_LE(e[i].data + e[i].size, (const uint8_t*)c.bytes.data() + c.bytes.size()) << c.what;
            sarc_entries_free(e, n);
        }
    }
}

std::string yaz0(uint32_t size, const std::string& stream) {
    std::string s = "Yaz0";
    // The header is "Yaz0", then the decoded size as big-endian bytes, then 8 zero bytes, 16 bytes
    // in all before the stream.
    for (int sh = 24; sh >= 0; sh -= 8) s += (char)(size >> sh);
    return s + std::string(8, '\0') + stream;
}

TEST(Yaz0, DecoderRules) {
    struct Case {
        const char* what;
        std::string in;
        uint32_t limit;
        bool ok;
        std::string out;
    };
    const Case cases[] = {
        {"literals", yaz0(3, "\xE0" "abc"), YAZ0_LIMIT_STRICT, true, "abc"},
        {"overlapping back-reference", yaz0(6, std::string("\xC0" "ab\x30\x01", 5)), YAZ0_LIMIT_STRICT,
         true, "ababab"},
        {"long count from the third byte", yaz0(21, std::string("\x80" "a\x00\x00\x02", 5)),
         YAZ0_LIMIT_STRICT, true, std::string(21, 'a')},
        {"a run past the size stops at it", yaz0(4, std::string("\x80" "a\xF0\x00", 4)),
         YAZ0_LIMIT_STRICT, true, "aaaa"},
        {"size 0 is empty", yaz0(0, ""), YAZ0_LIMIT_STRICT, true, ""},
        {"back-reference before the start", yaz0(4, std::string("\x80" "a\x10\x01", 4)),
         YAZ0_LIMIT_STRICT, false, ""},
        {"back-reference first", yaz0(4, std::string("\x00\x10\x00", 3)), YAZ0_LIMIT_STRICT, false, ""},
        {"stream ends early", yaz0(9, "\xFF" "abcdefgh"), YAZ0_LIMIT_STRICT, false, ""},
        {"stream ends inside a reference", yaz0(9, std::string("\xC0" "ab\x30", 4)), YAZ0_LIMIT_STRICT,
         false, ""},
        {"stream ends before the third byte", yaz0(30, std::string("\x80" "a\x00\x00", 4)),
         YAZ0_LIMIT_STRICT, false, ""},
        {"size above the limit", yaz0(YAZ0_LIMIT_STRICT + 1, "\xFF"), YAZ0_LIMIT_STRICT, false, ""},
        {"the scanner's limit is larger", yaz0(1, "\x80z"), YAZ0_LIMIT_SCAN, true, "z"},
        {"no magic", "Yaz1" + yaz0(1, "\x80z").substr(4), YAZ0_LIMIT_STRICT, false, ""},
        {"shorter than a header", yaz0(0, "").substr(0, 15), YAZ0_LIMIT_STRICT, false, ""},
    };
    for (const Case& c : cases) {
        // 12345 is a starting value that a successful decode must overwrite with the output size.
        uint32_t size = 12345;
        uint8_t* out = yaz0_decode((const uint8_t*)c.in.data(), c.in.size(), c.limit, &size);
        EXPECT_EQ(out != nullptr, c.ok) << c.what;
        if (out) {
            EXPECT_EQ(std::string((const char*)out, size), c.out) << c.what;
        }
        free(out);
    }
    // The literal-only writer: 9 bytes become 16 + 9 + 2 and decode back.
    size_t len = 0;
    uint8_t* lit = yaz0_write_literal((const uint8_t*)"123456789", 9, &len);
    ASSERT_NE(lit, nullptr);
    EXPECT_EQ(len, 27u);
    uint32_t size = 0;
    uint8_t* back = yaz0_decode(lit, len, YAZ0_LIMIT_STRICT, &size);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::string((const char*)back, size), "123456789");
    free(back);
    free(lit);
}

}  // namespace
