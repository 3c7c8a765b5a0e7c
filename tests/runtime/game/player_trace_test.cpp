// The player trace, each scenario in a fresh process (the trace state lives
// once per process): the record bytes of a player object and the blocks it
// points to, zeros for memory outside the guest range, the frame limit, the
// trace shot, the end after a run of updates of other players, and an output
// file that cannot be made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cpu/guest_context.h"
#include "diag/log.h"
#include "platform/plat.h"
#include "game/player_trace.h"
#include "support/exit_status.h"
#include "support/le_bytes.h"
#include "support/test_child.h"

namespace {

constexpr uint64_t PLAYER = GUEST_HEAP_BASE + 0x10000;
constexpr uint64_t OTHER = GUEST_HEAP_BASE + 0x18000;
constexpr uint64_t BLOCK = GUEST_HEAP_BASE + 0x20000;  // what the player points to
constexpr uint64_t NEAR_END = GUEST_RANGE_END - 4;     // a pointer to a block that runs past the range
constexpr uint64_t EDGE_PLAYER = GUEST_RANGE_END - 0x20;

uint8_t* at(uint64_t addr) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(addr)); }

// The first 0x40 bytes of the player object: 0, 1, 2, ... with a pointer to
// BLOCK at 0x10 and NEAR_END at 0x18.
std::vector<uint8_t> player_bytes() {
    std::vector<uint8_t> b(0x40);
    for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)i;
    memcpy(&b[0x10], &BLOCK, 8);
    memcpy(&b[0x18], &NEAR_END, 8);
    return b;
}
std::vector<uint8_t> block_bytes(size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(0xB0 + i);
    return b;
}

void reserve() {
    if (!plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END)) {
        rt_log("[test] no guest range\n");
        _exit(1);
    }
}

// Child: update 0 is skipped (start 1), records 0 and 1 are written, the
// frame limit ends the trace, a later update writes nothing. Byte 0x20 of the
// player changes between the records.
void scenario_basic() {
    reserve();
    std::vector<uint8_t> p = player_bytes(), b = block_bytes(0x40);
    memcpy(at(PLAYER), p.data(), p.size());
    memcpy(at(BLOCK), b.data(), b.size());
    qarn_player_hook(PLAYER);
    qarn_player_hook(PLAYER);
    at(PLAYER)[0x20] = 0xEE;
    qarn_player_hook(PLAYER);
    qarn_player_hook(PLAYER);
    rt_log("[test] shot path \"%s\" debug %d\n", trace_shot_path, (int)trace_debug_frame.load());
    _exit(0);
}

// Child: a player whose object runs past the end of the guest range; the word
// at its offset 0 is inside the range and points to BLOCK.
void scenario_edge() {
    reserve();
    std::vector<uint8_t> b = block_bytes(0x40);
    memcpy(at(BLOCK), b.data(), b.size());
    memcpy(at(EDGE_PLAYER), &BLOCK, 8);
    qarn_player_hook(EDGE_PLAYER);
    _exit(0);
}

// Child: runs of 120 updates of another player between updates of the
// followed one, then the run that ends the trace (and, with
// RAVOVE_TRACE_EXIT, the process); each miss of the last run is announced.
void scenario_misses() {
    reserve();
    qarn_player_hook(PLAYER);
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < 120; i++) qarn_player_hook(OTHER);
        qarn_player_hook(PLAYER);
    }
    for (int i = 1; i <= 200; i++) {
        rt_log("[test] miss %d\n", i);
        qarn_player_hook(OTHER);
    }
    rt_log("[test] still running\n");
    _exit(3);
}

__attribute__((constructor)) void player_trace_child_main() {
    const char* mode = test_child_mode();
    if (!mode) return;
    if (!strcmp(mode, "basic")) scenario_basic();
    if (!strcmp(mode, "edge")) scenario_edge();
    if (!strcmp(mode, "misses")) scenario_misses();
}

class PlayerTrace : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/corvale_trace_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/trace.bin";
    }
    void TearDown() override { plat_remove_tree(dir.c_str()); }
    std::vector<uint8_t> trace() {
        std::vector<uint8_t> bytes;
        FILE* f = fopen(out.c_str(), "rb");
        if (!f) return bytes;
        int c;
        while ((c = fgetc(f)) != EOF) bytes.push_back((uint8_t)c);
        fclose(f);
        return bytes;
    }
    std::string dir, out;
};

void put(std::vector<uint8_t>& v, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    v.insert(v.end(), b, b + n);
}
void zeros(std::vector<uint8_t>& v, size_t n) { v.insert(v.end(), n, 0); }

TEST_F(PlayerTrace, RecordsThePlayerAndWhatItPointsTo) {
    TestChildResult r = run_test_child(
        "basic", {"RAVOVE_TRACE_OUT=" + out, "RAVOVE_TRACE_START=1", "RAVOVE_TRACE_LEN=0x40",
                  "RAVOVE_TRACE_DEREF=0x10,0x20 0x3C,8  0x18,16", "RAVOVE_TRACE_FRAMES=2", "RAVOVE_TRACE_SHOT=5, 1",
                  "RAVOVE_TRACE_SHOT_SETTLE=0", "RAVOVE_TRACE_SHOT_DIR=" + dir, "RAVOVE_TRACE_SHOT_DEBUG=1"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;

    std::vector<uint8_t> want;
    std::vector<uint8_t> object = player_bytes(), block = block_bytes(0x20);
    for (uint32_t frame = 0; frame < 2; frame++) {
        object[0x20] = frame == 0 ? 0x20 : 0xEE;
        put(want, "TRC1", 4);
        append32(want, frame);
        append64(want, PLAYER);
        append32(want, 0);  // buttons
        append32(want, 0x40);
        put(want, object.data(), object.size());
        append32(want, 3);
        append64(want, BLOCK);  // 0x10: a block inside the range
        append32(want, 0x20);
        put(want, block.data(), block.size());
        append64(want, 0);  // 0x3C: the word is not inside the traced length
        append32(want, 8);
        zeros(want, 8);
        append64(want, NEAR_END);  // 0x18: the block runs past the range: zeros
        append32(want, 16);
        zeros(want, 16);
    }
    EXPECT_EQ(trace(), want);

    std::string shot = dir + "/ravove_frame_1.png";
    const std::string lines[] = {
        "[trace] player updates to " + out + " from update 1 (0x40 bytes, 3 derefs)\n",
        "[trace] first update of player 7240010000\n",
        "[trace] frame capture after update 1 -> " + shot + "\n",
        "===== debug frame (trace shot 1) =====\n",
        "[trace] end after 2 records (done)\n",
        "[test] shot path \"" + shot + "\" debug 1\n",
    };
    size_t from = 0;
    for (const std::string& line : lines) {
        size_t pos = r.err.find(line, from);
        ASSERT_NE(pos, std::string::npos) << "missing in order: " << line << r.err;
        from = pos + line.size();
    }
}

TEST_F(PlayerTrace, PlayerAtTheEndOfTheRangeIsTracedWithZeros) {
    TestChildResult r =
        run_test_child("edge", {"RAVOVE_TRACE_OUT=" + out, "RAVOVE_TRACE_LEN=0x20000",
                                "RAVOVE_TRACE_DEREF=0,0x10 0x10,0x20000", "RAVOVE_TRACE_FRAMES=1"});
    ASSERT_TRUE(exited_with(r.status)) << r.err;
    std::vector<uint8_t> want, block = block_bytes(0x10);
    put(want, "TRC1", 4);
    append32(want, 0);
    append64(want, EDGE_PLAYER);
    append32(want, 0);
    append32(want, 0x10000);  // lengths are cut to 64 KiB
    zeros(want, 0x10000);  // the object runs past the range
    append32(want, 2);
    append64(want, BLOCK);  // the word itself is inside the range
    append32(want, 0x10);
    put(want, block.data(), block.size());
    append64(want, 0);
    append32(want, 0x10000);
    zeros(want, 0x10000);
    EXPECT_EQ(trace(), want);
    EXPECT_NE(r.err.find("[trace] trace length 131072 cut to 65536 bytes\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[trace] player updates to " + out + " from update 0 (0x10000 bytes, 2 derefs)\n"),
              std::string::npos)
        << r.err;
}

TEST_F(PlayerTrace, TheMissAfter120InARowEndsTheTrace) {
    TestChildResult r = run_test_child(
        "misses", {"RAVOVE_TRACE_OUT=" + out, "RAVOVE_TRACE_LEN=8", "RAVOVE_TRACE_DEREF=", "RAVOVE_TRACE_EXIT=1"});
    // The end stops the process with exit code 0 inside the 121st miss.
    ASSERT_TRUE(exited_with(r.status)) << r.status << r.err;
    size_t end = r.err.find("[trace] end after 3 records (the followed player is no longer updated)\n");
    ASSERT_NE(end, std::string::npos) << r.err;
    size_t last = r.err.rfind("[test] miss ", end);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(r.err.substr(last, 17), "[test] miss 121\n[") << r.err.substr(last, 200);
    EXPECT_EQ(r.err.find("[test] still running"), std::string::npos);
    std::vector<uint8_t> want;
    for (uint32_t frame = 0; frame < 3; frame++) {
        put(want, "TRC1", 4);
        append32(want, frame);
        append64(want, PLAYER);
        append32(want, 0);
        append32(want, 8);
        zeros(want, 8);
        append32(want, 0);
    }
    EXPECT_EQ(trace(), want);
}

TEST_F(PlayerTrace, OutputThatCannotBeCreatedIsFatal) {
    std::string bad = dir + "/no/such/folder/trace.bin";
    TestChildResult r = run_test_child("basic", {"RAVOVE_TRACE_OUT=" + bad});
    EXPECT_FALSE(exited_with(r.status)) << r.err;
    EXPECT_NE(r.err.find("FATAL: [trace] " + bad + ": cannot create\n"), std::string::npos) << r.err;
}

}  // namespace
