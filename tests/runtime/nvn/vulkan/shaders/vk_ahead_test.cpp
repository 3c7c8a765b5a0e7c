// Compile-ahead over a fixture RomFS: each run is a child process working in
// one data folder, as boots of the runtime do.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "nvn/shader_jobs.h"
#include "nvn/shader_warmup.h"
#include "nvn/vulkan/shaders/vk_ahead.h"
#include "runtime/nvn/shader_warmup_fixture.h"
#include "runtime/nvn/vulkan/shaders/program_fixture.h"
#include "platform/plat.h"
#include "cpu/guest_context.h"
#include "support/in_the_way.h"
#include "support/test_child.h"
#include "support/test_files.h"

namespace {

int ahead_threads() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = read_file(std::string("/proc/self/task/") + e->d_name + "/comm");
        if (comm == "shader-ahead\n") n++;
    }
    closedir(d);
    return n;
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Starts compile-ahead in AHEAD_DIR over AHEAD_ROOT and waits for the scan
// (or, without one, for the thread); AHEAD_EXIT_MID_SCAN: the game's compile
// never goes quiet and the process exits once the scan reached a program.
void child_ahead() {
    CHILD_CHECK(chdir(getenv("AHEAD_DIR")) == 0);
    bool mid_scan = getenv("AHEAD_EXIT_MID_SCAN") != nullptr;
    if (mid_scan) shader_pending_begin();
    ShaderTranslateOptions v = {}, f = {};
    v.flip_y = 1;
    v.depth_half_range = 1;
    v.glsl = f.glsl = 1;
    vk_ahead_start_at(getenv("AHEAD_ROOT"), &v, &f);
    vk_ahead_start_at(getenv("AHEAD_ROOT"), &v, &f);  // only the first call counts
    int threads = ahead_threads();
    if (getenv("AHEAD_CAPTURE")) {
        // A program the game sets: its code copied from guest memory.
        CHILD_CHECK(plat_reserve_guest(GUEST_RANGE_START, GUEST_RANGE_END));
        std::string vs = program_fixture::vertex(7), fs = program_fixture::fragment(7);
        uint8_t* at = (uint8_t*)(uintptr_t)0x7100400000ull;
        memcpy(at, vs.data(), vs.size());
        memcpy(at + 0x1000, fs.data(), fs.size());
        shader_warmup_capture(at, at + 0x1000, nullptr, vs.size(), fs.size(), 0);
        for (int i = 0; i < 12000 && vk_ahead_counts().compiled < 2; i++) sleep_ms(10);
    }
    VkAheadCounts c = vk_ahead_counts();
    for (int i = 0; i < 12000 && threads > 0; i++) {
        c = vk_ahead_counts();
        if (mid_scan ? c.shaders_read >= 1 : c.started && (!c.scans || c.scan_done)) break;
        sleep_ms(10);
    }
    fprintf(stderr, "child: threads %d scans %d done %d read %d compiled %d cached %d failed %d untranslatable %d\n",
            threads, c.scans, c.scan_done, c.shaders_read, c.compiled, c.cached, c.failed, c.untranslatable);
    // The exit mid-scan runs the exit handlers (the stop); the other runs end
    // without them, while the thread still waits on the capture queue.
    if (mid_scan) exit(0);
    fflush(stderr);
    _exit(0);
}

[[maybe_unused]] const bool g_child_started = [] {
    const char* mode = test_child_mode();
    if (!mode) return false;
    if (!strcmp(mode, "ahead")) child_ahead();
    return true;
}();

struct AheadRun {
    std::string log;
    std::string summary;  // the child's own line
};

class CompileAhead : public testing::Test {
protected:
    void SetUp() override {
        // Two good programs and one whose vertex shader does not translate,
        // in a container below a sub-folder of the RomFS.
        using namespace program_fixture;
        write_file(romfs / "shaders/set.bnsh",
                   warmup_test::container({{vertex(1), fragment(1), ""},
                                           {vertex(2), fragment(2), ""},
                                           {vertex_broken(), fragment(3), ""}}));
    }
    AheadRun run(const std::vector<std::string>& extra) {
        std::vector<std::string> env = {"AHEAD_DIR=" + data.path, "AHEAD_ROOT=" + romfs.path,
                                        "QUINTREL_AHEAD_QUIET_MS=0"};
        env.insert(env.end(), extra.begin(), extra.end());
        TestChildResult r = run_test_child("ahead", env);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        AheadRun out;
        out.log = r.err;
        size_t at = r.err.find("child: ");
        if (at != std::string::npos) out.summary = r.err.substr(at, r.err.find('\n', at) - at);
        return out;
    }
    int cache_files() {
        int n = 0;
        if (DIR* d = opendir((data / "cache/spirv").c_str())) {
            while (dirent* e = readdir(d)) n += strstr(e->d_name, ".spv") != nullptr;
            closedir(d);
        }
        return n;
    }
    TempDir data, romfs;
};

TEST_F(CompileAhead, FillsTheCacheWritesTheMarkerAndTheNextRunSkipsTheScan) {
    AheadRun first = run({});
    EXPECT_EQ(first.summary,
              "child: threads 1 scans 1 done 1 read 3 compiled 4 cached 0 failed 0 untranslatable 1")
        << first.log;
    EXPECT_NE(first.log.find("[shader] compile-ahead finished: 0 shaders + 3 programs from 1 files"), std::string::npos)
        << first.log;
    EXPECT_EQ(cache_files(), 4) << first.log;
    std::string marker = read_file(data / "cache/ahead_vk.done");
    char want[256];
    ShaderTranslateOptions v = {};
    v.flip_y = v.depth_half_range = 1;
    vk_ahead_marker_line(want, sizeof want, "/proc/self/exe", &v);
    EXPECT_EQ(marker, want);
    EXPECT_EQ(marker.rfind("ahead-vk 1 exe ", 0), 0u);
    EXPECT_NE(marker.find(" key 11 gmem "), std::string::npos) << marker;

    // Same program file and key state: the scan is skipped, the thread runs.
    AheadRun second = run({});
    EXPECT_NE(second.log.find("[shader] compile-ahead: the game's files were done before (cache/ahead_vk.done); "
                              "programs the game sets still are\n"),
              std::string::npos)
        << second.log;
    EXPECT_EQ(second.summary, "child: threads 1 scans 0 done 0 read 0 compiled 0 cached 0 failed 0 untranslatable 0");

    // Without the scan, the programs the game sets are still compiled.
    AheadRun captured = run({"AHEAD_CAPTURE=1"});
    EXPECT_EQ(captured.summary, "child: threads 1 scans 0 done 0 read 0 compiled 2 cached 0 failed 0 untranslatable 0")
        << captured.log;
    EXPECT_EQ(cache_files(), 6);

    // "force" scans again and finds every stage cached.
    AheadRun forced = run({"QUINTREL_AHEAD=force"});
    EXPECT_EQ(forced.summary,
              "child: threads 1 scans 1 done 1 read 3 compiled 0 cached 4 failed 0 untranslatable 1")
        << forced.log;

    // Another key state does not match the marker.
    write_file(data / "cache/ahead_vk.done", marker.substr(0, marker.find(" key ")) + " key 01 gmem 00\n");
    AheadRun other = run({});
    EXPECT_EQ(other.summary.substr(0, 34), "child: threads 1 scans 1 done 1 re") << other.log;

    // FIFOs in place of the marker and of every cached stage are refused at
    // once, never waited on: the scan runs, compiles every stage again and
    // puts regular files back.
    std::vector<std::string> stages;
    if (DIR* d = opendir((data / "cache/spirv").c_str())) {
        while (dirent* e = readdir(d))
            if (strstr(e->d_name, ".spv")) stages.push_back(data / "cache/spirv" + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_EQ(stages.size(), 6u);
    for (const std::string& path : stages) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    }
    ASSERT_EQ(unlink((data / "cache/ahead_vk.done").c_str()), 0);
    ASSERT_EQ(mkfifo((data / "cache/ahead_vk.done").c_str(), 0644), 0);
    AheadRun fifos = run({});
    EXPECT_EQ(fifos.summary,
              "child: threads 1 scans 1 done 1 read 3 compiled 4 cached 0 failed 0 untranslatable 1")
        << fifos.log;
    EXPECT_EQ(read_file(data / "cache/ahead_vk.done"), want);
    EXPECT_EQ(cache_files(), 6);
}

// Whatever stands at the marker's temporary is replaced, never waited on or
// written through: the marker is written all the same.
TEST_F(CompileAhead, WhatStandsAtTheMarkersTemporaryNeverHoldsItUp) {
    char want[256];
    ShaderTranslateOptions v = {};
    v.flip_y = v.depth_half_range = 1;
    vk_ahead_marker_line(want, sizeof want, "/proc/self/exe", &v);
    const std::string name = data / "cache/ahead_vk.done.tmp", outside = data / "outside";
    for (const InTheWay& c : kInTheWay) {
        SCOPED_TRACE(c.what);
        unlink((data / "cache/ahead_vk.done").c_str());
        put_in_the_way(c, name, outside);
        AheadRun r = run({});
        EXPECT_EQ(r.summary.substr(0, 34), "child: threads 1 scans 1 done 1 re") << r.log;
        EXPECT_EQ(read_file(data / "cache/ahead_vk.done"), want) << r.log;
        expect_not_written_through(c, name, outside);
        EXPECT_FALSE(exists(name));
    }
}

TEST_F(CompileAhead, OffMakesNoThreadAndNoMarker) {
    AheadRun off = run({"QUINTREL_AHEAD=0"});
    EXPECT_EQ(off.summary, "child: threads 0 scans 0 done 0 read 0 compiled 0 cached 0 failed 0 untranslatable 0");
    EXPECT_FALSE(exists(data / "cache/ahead_vk.done"));
    EXPECT_EQ(cache_files(), 0);
}

TEST_F(CompileAhead, AnExitMidScanWritesNoMarker) {
    AheadRun cut = run({"AHEAD_EXIT_MID_SCAN=1"});
    EXPECT_NE(cut.summary.find("threads 1 scans 1 done 0 read 1 compiled 0"), std::string::npos) << cut.log;
    EXPECT_FALSE(exists(data / "cache/ahead_vk.done"));
    // The next run still scans.
    AheadRun next = run({});
    EXPECT_NE(next.log.find("compile-ahead finished"), std::string::npos) << next.log;
    EXPECT_TRUE(exists(data / "cache/ahead_vk.done"));
}

}  // namespace
