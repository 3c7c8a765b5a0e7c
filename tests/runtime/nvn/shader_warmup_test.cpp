// The shader warm-up scanner over a fixture tree (hidden and tiny files, zstd
// files from the zstd tool, Yaz0 around nested archives, one container in two
// files), the ring of files the game opens meanwhile, and the capture queue.
#include "nvn/shader_warmup.h"
#include "nvn/shader_warmup_blob.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "loader/sarc.h"
#include "services/fs/fs_romfs_storage.h"
#include "services/fs/romfs_reader.h"
#include "loader/yaz0.h"
#include "support/guest_memory.h"
#include "support/test_child.h"
#include "support/test_files.h"
#include "shader_warmup_fixture.h"

namespace {

using namespace warmup_test;

struct Seen {
    std::vector<std::string> calls;  // "name class type seed"
    std::vector<std::pair<std::string, std::string>> notes;  // noted when this name is reported
    int stop_after = -1;
};

bool record(const WarmupProgram* p, void* data) {
    Seen* s = (Seen*)data;
    int slot = p->type == 2 ? 0 : p->type;
    uint32_t seed;
    memcpy(&seed, p->code[slot] + 52, 4);
    std::string call = std::string(p->name) + " " + std::to_string(p->priority_class) + " " +
                       std::to_string(p->type) + " " + std::to_string(seed);
    if (p->type == 2) call += p->code[2] ? " +g" : "";
    s->calls.push_back(call);
    for (const auto& [when, note] : s->notes)
        if (when == p->name) shader_warmup_note_open(note.c_str());
    return s->stop_after < 0 || (int)s->calls.size() < s->stop_after;
}

std::string sarc(const std::vector<std::pair<std::string, std::string>>& members) {
    std::vector<SarcEntry> e;
    uint32_t hash = 1000;  // members keep their order
    for (const auto& [name, bytes] : members)
        e.push_back({strdup(name.c_str()), (const uint8_t*)bytes.data(), (uint32_t)bytes.size(), 8, hash++});
    size_t len = 0;
    uint8_t* out = sarc_write(e.data(), (uint32_t)e.size(), &len);
    std::string s((const char*)out, len);
    free(out);
    for (SarcEntry& x : e) free(x.name);
    return s;
}

std::string yaz0(const std::string& data) {
    size_t len = 0;
    uint8_t* out = yaz0_write_literal((const uint8_t*)data.data(), data.size(), &len);
    std::string s((const char*)out, len);
    free(out);
    return s;
}

std::string program(uint32_t seed, bool geometry = false) {
    return container({{code_block(0, seed), code_block(1, seed + 1), geometry ? code_block(2, seed + 2) : ""}});
}

std::string noise(size_t n, uint32_t seed) {
    std::string s(n, 0);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = (char)(x >> 24);
    }
    return s;
}

void zstd_file(const std::string& raw, const std::string& out, bool with_size) {
    write_file(out + ".raw", raw);
    std::vector<std::string> argv = {"zstd", "-q", "-f", "-19", with_size ? "--content-size" : "--no-content-size",
                                     out + ".raw", "-o", out};
    ASSERT_EQ(run_program(argv).status, 0) << "zstd failed";
    unlink((out + ".raw").c_str());
}

// The tree: class 0 Layout/, class 1 Effect/, class 2 Shader/, class 3 Pack/Static.pack.
void make_tree(const std::string& root) {
    write_file(root + "/.hidden/x.bnsh", program(900));
    write_file(root + "/.dot.bnsh", program(901));
    std::string tiny = program(902);
    tiny.resize(255);
    write_file(root + "/tiny.bnsh", tiny);
    write_file(root + "/Layout/a.bnsh", program(100, true));
    write_file(root + "/Shader/b.bnsh", program(100, true));  // the same container again
    std::string big = program(300);
    big.resize(5 << 20);
    write_file(root + "/Shader/big.bnsh", big);
    write_file(root + "/Shader/other.bin", "XXXX" + program(400));  // not a kept magic
    // Random tails keep the compressed files above the 256-byte minimum.
    zstd_file(program(200) + noise(1024, 1), root + "/Effect/c.zs", true);
    zstd_file(program(210) + noise(1024, 2), root + "/Effect/d.zs", false);  // not decoded
    std::string inner = sarc({{"deep.bnsh", program(500)}});
    std::string outer = sarc({{"inner.sarc", inner}, {"loose.bin", std::string(256, 0) + code_block(1, 600)}});
    write_file(root + "/Pack/Static.pack", yaz0(outer));
    // A Yaz0 file whose data ends early is scanned as its compressed bytes.
    // Here: literal groups announcing 100000 bytes, with a loose fragment
    // block at byte 256 of the file.
    std::string cut = yaz0(std::string(100, 'x')).substr(0, 16);
    put32(cut, 4, 0xA0860100);  // 100000, big-endian
    cut += std::string(240, '\xFF') + code_block(1, 710);
    write_file(root + "/Shader/cut.szs", cut);
}

TEST(ShaderWarmup, ScanOrderNamesAndDuplicates) {
    TempDir dir;
    make_tree(dir.path);
    shader_warmup_note_open("Pack/Static.pack");  // no scan runs: ignored
    Seen seen;
    ShaderWarmupStats stats;
    EXPECT_TRUE(shader_warmup_scan(dir.path.c_str(), record, &seen, nullptr, &stats));
    const std::vector<std::string> want = {
        "Layout/a.bnsh 0 2 100 +g",
        "Effect/c.zs 1 2 200",
        "Shader/big.bnsh 2 2 300",
        "Shader/cut.szs 2 1 710",
        "Pack/Static.pack:inner.sarc:deep.bnsh 3 2 500",
        "Pack/Static.pack:loose.bin 3 1 600",
    };
    EXPECT_EQ(seen.calls, want);
    EXPECT_EQ(stats.files_read, 7);  // a, c, d, b, big, cut, Static; not other.bin
    EXPECT_EQ(stats.archives_walked, 2);
    EXPECT_EQ(stats.container_programs, 4);
    EXPECT_EQ(stats.loose_blocks, 2);
    EXPECT_EQ(stats.duplicates_skipped, 1);
    EXPECT_EQ(stats.files_served_first, 0);
    EXPECT_GE(stats.elapsed_ms, 0.0);
}

TEST(ShaderWarmup, FilesTheGameOpensAreServedFirst) {
    TempDir dir;
    make_tree(dir.path);
    Seen seen;
    // When the first file is reported the game opens: a 5 MiB file (left for
    // its turn), then a pattern (newest: served first, every match).
    seen.notes = {{"Layout/a.bnsh", "/Shader/big.bnsh"}, {"Layout/a.bnsh", "Effect/*.zs"}};
    ShaderWarmupStats stats;
    EXPECT_TRUE(shader_warmup_scan(dir.path.c_str(), record, &seen, nullptr, &stats));
    const std::vector<std::string> want = {
        "Layout/a.bnsh 0 2 100 +g",
        "Effect/c.zs -1 2 200",
        "Shader/big.bnsh 2 2 300",
        "Shader/cut.szs 2 1 710",
        "Pack/Static.pack:inner.sarc:deep.bnsh 3 2 500",
        "Pack/Static.pack:loose.bin 3 1 600",
    };
    EXPECT_EQ(seen.calls, want);
    EXPECT_EQ(stats.files_served_first, 2);  // c.zs and d.zs
    EXPECT_EQ(stats.files_read, 7);
}

bool string_read(void* ctx, void* dst, uint64_t size, uint64_t offset) {
    const std::string* s = (const std::string*)ctx;
    if (offset > s->size() || size > s->size() - offset) return false;
    memcpy(dst, s->data() + offset, size);
    return true;
}

uint64_t g_static_pack_offset;

bool read_static_pack(const WarmupProgram* p, void* data) {
    if (!strcmp(p->name, "Layout/a.bnsh")) {
        uint8_t head[16];
        fs_romfs_read(head, sizeof head, g_static_pack_offset);
    }
    return record(p, data);
}

TEST(ShaderWarmup, GameReadsOfTheRomfsStorageAreServedFirst) {
    TempDir dir;
    make_tree(dir.path);
    unsetenv("RAVOVE_MOD_DIR");
    fs_reset();
    fs_reset_image();
    RomfsStorageRecord record_{};
    fs_romfs_prepare(dir.path.c_str(), &record_);
    std::string image(fs_romfs_size(&record_), 0);
    fs_romfs_read((uint8_t*)image.data(), image.size(), 0);  // no scan runs: nothing is noted
    RomfsReader r;
    char error[256];
    ASSERT_TRUE(romfs_reader_open(&r, string_read, &image, image.size(), error, sizeof error)) << error;
    uint32_t off;
    RomfsFileInfo f;
    ASSERT_TRUE(romfs_reader_find_file(&r, "Pack/Static.pack", &off) && romfs_reader_file_at(&r, off, &f));
    romfs_reader_close(&r);
    g_static_pack_offset = f.image_offset;
    Seen seen;
    ShaderWarmupStats stats;
    EXPECT_TRUE(shader_warmup_scan(dir.path.c_str(), read_static_pack, &seen, nullptr, &stats));
    fs_reset();
    fs_reset_image();
    ASSERT_GE(seen.calls.size(), 3u);
    EXPECT_EQ(seen.calls[1], "Pack/Static.pack:inner.sarc:deep.bnsh -1 2 500");
    EXPECT_EQ(seen.calls[2], "Pack/Static.pack:loose.bin -1 1 600");
    EXPECT_EQ(stats.files_served_first, 1);
}

TEST(ShaderWarmup, CallbackAndStopFlagEndTheScan) {
    TempDir dir;
    make_tree(dir.path);
    Seen seen;
    seen.stop_after = 2;
    EXPECT_FALSE(shader_warmup_scan(dir.path.c_str(), record, &seen, nullptr, nullptr));
    EXPECT_EQ(seen.calls.size(), 2u);
    int32_t stop = 1;
    Seen none;
    ShaderWarmupStats stats;
    EXPECT_FALSE(shader_warmup_scan(dir.path.c_str(), record, &none, &stop, &stats));
    EXPECT_TRUE(none.calls.empty());
    EXPECT_EQ(stats.files_read, 0);
}

TEST(ShaderWarmup, ArchivesNestFourLevelsDeep) {
    // A container at depth 4 is found; one at depth 5 is not.
    for (int levels : {4, 5}) {
        std::string blob = program(800);
        std::string name = "f";
        for (int i = 0; i < levels; i++) {
            blob = sarc({{"m" + std::to_string(i), blob}});
            name += ":m" + std::to_string(levels - 1 - i);
        }
        Seen seen;
        ShaderWarmupStats stats = {};
        ShaderHashSet set = {};
        WarmupBlobScan scan = {};
        scan.callback = record;
        scan.data = &seen;
        scan.stats = &stats;
        scan.seen = &set;
        shader_warmup_scan_blob(&scan, (const uint8_t*)blob.data(), blob.size(), "f", 0, 5);
        if (levels == 4) {
            EXPECT_EQ(seen.calls, std::vector<std::string>{name + " 5 2 800"});
        } else {
            EXPECT_TRUE(seen.calls.empty());
        }
        EXPECT_EQ(stats.archives_walked, levels);
        shader_hash_set_free(&set);
    }
}

// An archive whose every member is the whole archive again: without a bound
// on the work per file, 16 members nest to 69,905 walks of it.
TEST(ShaderWarmup, AnArchiveThatContainsItselfCostsBoundedWork) {
    const uint32_t count = 16;
    std::vector<SarcEntry> entries(count);
    std::vector<std::string> names(count);
    const std::string member(32, 'x');
    for (uint32_t i = 0; i < count; i++) {
        names[i] = "self" + std::to_string(i);
        entries[i] = {names[i].data(), (const uint8_t*)member.data(), (uint32_t)member.size(), 4, i};
    }
    size_t len = 0;
    uint8_t* b = sarc_write(entries.data(), count, &len);
    ASSERT_NE(b, nullptr);
    memset(b + 12, 0, 4);  // the data start at the file's start
    const uint32_t whole = (uint32_t)len;
    for (uint32_t i = 0; i < count; i++) {
        memset(b + 32 + 16 * i + 8, 0, 4);
        memcpy(b + 32 + 16 * i + 12, &whole, 4);
    }
    Seen seen;
    ShaderWarmupStats stats = {};
    ShaderHashSet set = {};
    WarmupBlobScan scan = {};
    scan.callback = record;
    scan.data = &seen;
    scan.stats = &stats;
    scan.seen = &set;
    shader_warmup_scan_blob(&scan, b, len, "self", 0, 0);
    // The first two levels are walked in full; the whole stays within the budget.
    EXPECT_GE(stats.archives_walked, (int)(1 + count));
    const uint64_t visits_max = (WARMUP_WORK_BASE + WARMUP_WORK_FACTOR * len) / (len + 64) + 1;
    EXPECT_LE((uint64_t)stats.archives_walked, visits_max);
    EXPECT_LT(stats.archives_walked, 5000);
    EXPECT_EQ(scan.decoded_alive, 0u);
    // The next file starts with a budget of its own.
    ShaderWarmupStats again = {};
    scan.stats = &again;
    std::string nested = program(800);
    for (int i = 0; i < 4; i++) nested = sarc({{"m" + std::to_string(i), nested}});
    shader_warmup_scan_blob(&scan, (const uint8_t*)nested.data(), nested.size(), "f", 0, 5);
    EXPECT_EQ(again.archives_walked, 4);
    EXPECT_EQ(seen.calls.size(), 1u);
    shader_hash_set_free(&set);
    free(b);
}

TEST(ShaderWarmup, BlobStageAndPatterns) {
    for (int stage : {0, 1, 2}) EXPECT_EQ(shader_blob_stage((const uint8_t*)code_block(stage, 1).data(), 256), stage);
    std::string b = code_block(0, 1);
    EXPECT_EQ(shader_blob_stage((const uint8_t*)b.data(), 135), -1);
    put32(b, 20, 1);
    EXPECT_EQ(shader_blob_stage((const uint8_t*)b.data(), 256), -1);
    b = code_block(0, 1);
    put32(b, 48, 1 | 4 << 5 | 1 << 10);
    EXPECT_EQ(shader_blob_stage((const uint8_t*)b.data(), 256), -1);
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {{"Effect/*.zs", "Effect/c.zs", true},   {"Effect/*.zs", "Effect/a/b.zs", true},
                 {"Effect/*.zs", "Effect/c.zsx", false}, {"*", "", true},
                 {"a*b*c", "aXbYbZc", true},             {"a*b", "a", false},
                 {"effect/*", "Effect/x", false},        {"Pack/x", "Pack/x", true}};
    for (const Case& c : cases) EXPECT_EQ(shader_warmup_match(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Captures live for the process: each run of a test uses code no earlier run used.
uint32_t g_capture_round = 0;

void drain() {
    while (WarmupProgram* p = shader_warmup_pop(0, -1)) shader_warmup_entry_free(p);
}

TEST(ShaderWarmup, CaptureQueueKeepsEachProgramOnceAndDropsTheOldest) {
    reserve_guest();
    uint32_t round = ++g_capture_round;
    uint8_t* code = guest(0x7100000000ull + (uint64_t)round * 0x1000000);
    shader_warmup_capture_enable(true);
    drain();
    EXPECT_EQ(shader_warmup_pop(0, -1), nullptr);
    // Vertex bytes carry the capture's number, so 4097 programs are distinct.
    auto capture = [&](uint32_t i, bool geometry) {
        uint8_t* v = code + 64 * (i % 8192);
        uint32_t words[2] = {round, i};
        memcpy(v, words, 8);
        shader_warmup_capture(v, code + 0x800000, geometry ? code + 0x800100 : nullptr, 8, 16, 32);
    };
    memcpy(code + 0x800000, "fragment-code-16", 16);
    uint64_t dropped = shader_warmup_dropped();
    capture(0, true);
    capture(0, true);  // the same program: queued once
    WarmupProgram* p = shader_warmup_pop(0, -1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, 2);
    EXPECT_STREQ(p->name, "(set by the game)");
    EXPECT_EQ(p->priority_class, -2);
    EXPECT_EQ(memcmp(p->code[1], "fragment-code-16", 16), 0);
    EXPECT_NE(p->code[2], nullptr);
    EXPECT_EQ(p->size[0] + p->size[1] + p->size[2], 56u);
    EXPECT_NE(p->code[0], code);  // a copy
    shader_warmup_entry_free(p);
    EXPECT_EQ(shader_warmup_pop(0, -1), nullptr);
    for (uint32_t i = 1; i <= 4097; i++) capture(i, false);
    EXPECT_EQ(shader_warmup_dropped(), dropped + 1);
    p = shader_warmup_pop(0, -1);
    ASSERT_NE(p, nullptr);
    uint32_t words[2];
    memcpy(words, p->code[0], 8);
    EXPECT_EQ(words[1], 2u);  // capture 1 was dropped
    EXPECT_EQ(p->code[2], nullptr);
    shader_warmup_entry_free(p);
    drain();
    // Capture off, or code outside the guest range: nothing is queued.
    shader_warmup_capture_enable(false);
    capture(5000, false);
    shader_warmup_capture_enable(true);
    static const uint8_t host_code[16] = {1};
    shader_warmup_capture(host_code, code + 0x800000, nullptr, 16, 16, 0);
    EXPECT_EQ(shader_warmup_pop(0, -1), nullptr);
    // The newest only when it is young enough.
    capture(5001, false);
    usleep(3000);
    EXPECT_EQ(shader_warmup_pop(0, 1.0), nullptr);
    p = shader_warmup_pop(100, 60000.0);
    ASSERT_NE(p, nullptr);
    shader_warmup_entry_free(p);
    shader_warmup_capture_enable(false);
}

TEST(ShaderWarmup, ProgressValues) {
    shader_warmup_progress_set(3, -1, 7);
    ShaderWarmupProgress p = shader_warmup_progress_get();
    EXPECT_EQ(p.value[0], 3);
    EXPECT_EQ(p.value[1], -1);
    EXPECT_EQ(p.value[2], 7);
}

}  // namespace
