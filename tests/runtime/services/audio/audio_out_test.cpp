#include "services/audio/audio_out.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "config/settings.h"
#include "services/audio/audio_registry.h"
#include "support/service_call.h"
#include "support/test_files.h"

using namespace svctest;

namespace {

constexpr uint64_t DESCRIPTORS = SCRATCH;            // 64 bytes per buffer
constexpr uint64_t SAMPLES = SCRATCH + 0x10000;      // the PCM data
constexpr uint64_t RELEASED = SCRATCH + 0x8000;      // answer buffer of the released tags

class AudioOutTest : public testing::Test {
protected:
    void SetUp() override { reserve_guest(); }
    void TearDown() override {
        stderr_of([] { audio_reset(); });
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        unsetenv("QUINTREL_NO_AUDIO");
        g_settings.mute = kSettingsDefaults.mute;
    }

    ServiceObject* open(uint32_t rate, uint16_t channels, Call* call, std::string* log = nullptr) {
        uint8_t args[8] = {};
        memcpy(args, &rate, 4);
        memcpy(args + 4, &channels, 2);
        memset(guest(SCRATCH + 0x9000), 0x55, 16);
        call->out_buffer(SCRATCH + 0x9000, 16);
        std::string out = stderr_of([&] { call->run(ipc_service_audout_u, 1, args, sizeof args); });
        if (log) *log = out;
        return call->object();
    }

    // Appends the buffer at data (size bytes) with a tag through command 3.
    void append(ServiceObject* out, int index, uint64_t tag, uint64_t data, uint64_t size) {
        uint64_t d = DESCRIPTORS + 64 * (uint64_t)index;
        memset(guest(d), 0, 64);
        uint64_t base = data & ~0xFFFull, offset = data - base;
        memcpy(guest(d + 0x08), &base, 8);
        memcpy(guest(d + 0x18), &size, 8);
        memcpy(guest(d + 0x20), &offset, 8);
        Call call;
        call.self = out;
        call.in_buffer(d, 40);
        call.run_u64(audout_audio_out, 3, tag);
    }

    // Released tags handed out into an answer buffer of room tags.
    std::vector<uint64_t> released(ServiceObject* out, uint64_t room) {
        Call call;
        call.self = out;
        call.out_buffer(RELEASED, room * 8);
        call.run(audout_audio_out, 5);
        uint32_t n = call.u32(0);
        std::vector<uint64_t> tags(n);
        if (n) memcpy(tags.data(), guest(RELEASED), n * 8);
        return tags;
    }

    // Every tag, in release order, within 10 s.
    std::vector<uint64_t> collect(ServiceObject* out, size_t count) {
        std::vector<uint64_t> tags;
        for (int i = 0; i < 2000 && tags.size() < count; i++) {
            std::vector<uint64_t> more = released(out, 64);
            tags.insert(tags.end(), more.begin(), more.end());
            if (tags.size() < count) usleep(5000);
        }
        return tags;
    }
};

}  // namespace

TEST_F(AudioOutTest, OpenAnswersAndNames) {
    setenv("QUINTREL_NO_AUDIO", "1", 1);
    Call call;
    std::string log;
    ServiceObject* out = open(0, 4, &call, &log);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(log, "[audout] opened 48000 Hz, 2 ch\n");
    EXPECT_EQ(call.reply.data_size, 16u);
    EXPECT_EQ(call.u32(0), 48000u);
    EXPECT_EQ(call.u32(4), 2u);
    EXPECT_EQ(call.u32(8), 2u);
    EXPECT_EQ(call.u32(12), 1u);
    EXPECT_EQ(std::string((const char*)guest(SCRATCH + 0x9000), 16), std::string("DeviceOut\0\0\0\0\0\0\0", 16));
    Call list;
    list.out_buffer(SCRATCH + 0x9000, 256);
    list.run(ipc_service_audout_u, 0);
    EXPECT_EQ(list.u32(0), 1u);
    EXPECT_STREQ((const char*)guest(SCRATCH + 0x9000), "DeviceOut");
    Call state;
    state.self = out;
    state.run(audout_audio_out, 0);
    EXPECT_EQ(state.u32(0), 1u);
    state.run(audout_audio_out, 13);
    float f;
    memcpy(&f, state.reply.data, 4);
    EXPECT_EQ(f, 1.0f);
}

// Without sound output: a buffer of data size 0 waits 4096 bytes' play time
// and is released; a 16-byte answer takes two tags at a time.
TEST_F(AudioOutTest, ReleasedTagsWithoutSound) {
    setenv("QUINTREL_NO_AUDIO", "1", 1);
    Call call;
    ServiceObject* out = open(48000, 2, &call);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 5; i++) append(out, i, 0x100 + i, SAMPLES, i == 0 ? 0 : 400);
    Call pending;
    pending.self = out;
    pending.run(audout_audio_out, 9);
    EXPECT_EQ(pending.u32(0), 5u);
    pending.run(audout_audio_out, 1);  // start
    std::vector<uint64_t> all;
    for (int i = 0; i < 2000 && all.size() < 5; i++) {
        std::vector<uint64_t> two = released(out, 2);
        EXPECT_LE(two.size(), 2u);
        all.insert(all.end(), two.begin(), two.end());
        usleep(2000);
    }
    EXPECT_EQ(all, (std::vector<uint64_t>{0x100, 0x101, 0x102, 0x103, 0x104}));
    pending.run(audout_audio_out, 10);
    EXPECT_EQ(pending.u64(0), 1024u + 4 * 100);  // sample frames played
}

// Through the game's own route (a request message and supervisor call 0x21):
// samples that lie in a host block used as guest memory (an enlarged unit
// heap) are played and released like samples in the guest range. (The
// descriptor itself stays in the guest range: a message's buffer descriptors
// carry 39-bit addresses.)
TEST_F(AudioOutTest, SamplesInAnEnlargedHeapArePlayed) {
    setenv("QUINTREL_NO_AUDIO", "1", 1);
    TempDir dir;
    setenv("QUINTREL_AUDOUT_WAV", (dir / "out.raw").c_str(), 1);
    void* block = nullptr;
    ASSERT_EQ(posix_memalign(&block, 4096, 0x10000), 0);
    memset(block, 0x11, 0x10000);
    uint64_t at = (uint64_t)(uintptr_t)block;
    ASSERT_TRUE(plat_guest_block_add(at, 0x10000));
    Guest g;
    KernelHandle session = g.open("audout:u");
    ASSERT_NE(session, 0u);
    TestIpcRequest open_req;
    open_req.command = 1;
    uint32_t format[2] = {48000, 2};
    open_req.arg_bytes(format, sizeof format);
    TestIpcReply opened;
    stderr_of([&] { opened = g.send(session, open_req); });
    unsetenv("QUINTREL_AUDOUT_WAV");
    ASSERT_EQ(opened.result, 0u);
    ASSERT_EQ(opened.moves.size(), 1u);
    KernelHandle out = opened.moves[0];
    TestIpcRequest start;
    start.command = 1;
    EXPECT_EQ(g.send(out, start).result, 0u);
    uint64_t size = 480 * 4;
    uint64_t descriptor[5] = {0, at, 0, size, 0x100};  // the samples at the block's offset 0x100
    memcpy(guest(DESCRIPTORS), descriptor, sizeof descriptor);
    TestIpcRequest append;
    append.command = 3;
    append.arg_u64(0xB10C);
    append.a.push_back({DESCRIPTORS, 40});
    EXPECT_EQ(g.send(out, append).result, 0u);
    std::vector<uint64_t> tags;
    for (int i = 0; i < 2000 && tags.empty(); i++) {
        TestIpcRequest take;
        take.command = 5;
        take.b.push_back({RELEASED, 64});
        TestIpcReply r = g.send(out, take);
        for (uint32_t k = 0; r.result == 0 && k < r.data_u32(0); k++) tags.push_back(((uint64_t*)guest(RELEASED))[k]);
        if (tags.empty()) usleep(1000);
    }
    EXPECT_EQ(tags, (std::vector<uint64_t>{0xB10C}));
    TestIpcRequest played;
    played.command = 10;
    EXPECT_EQ(g.send(out, played).data_u32(0), 480u);  // sample frames played
    stderr_of([] { audio_reset(); });
    // The output's dump holds what it played: the block's samples.
    EXPECT_EQ(read_file(dir / "out.raw"), std::string(size, '\x11'));
    plat_guest_block_remove(at);
    free(block);
}

// The device's recording (float samples) as the 16-bit samples they were
// converted from.
std::string recording_as_s16(const std::string& rec) {
    std::string out;
    for (size_t at = 0; at + 4 <= rec.size(); at += 4) {
        float f;
        memcpy(&f, rec.data() + at, 4);
        long v = lrintf(f * 32768.0f);
        int16_t s = (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
        out.append((const char*)&s, 2);
    }
    return out;
}

// Follows a recording the disk driver is writing: each poll converts only
// what was added since the last one (whole samples), so waiting for a long
// recording costs no more than reading it once.
struct RecordingFollower {
    std::string path;
    size_t read = 0;    // bytes of the file converted
    std::string s16;    // the recording so far, as 16-bit samples
    size_t counted = 0;  // bytes of s16 whose stereo frames were counted
    size_t sound = 0;    // frames that are not silent

    void poll() {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return;
        std::string more;
        char chunk[65536];
        if (fseek(f, (long)read, SEEK_SET) == 0) {
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) more.append(chunk, n);
        }
        fclose(f);
        more.resize(more.size() / 4 * 4);
        read += more.size();
        s16 += recording_as_s16(more);
        for (; counted + 4 <= s16.size(); counted += 4) sound += s16.compare(counted, 4, std::string(4, '\0')) != 0;
    }
};

// Under SDL's disk driver the recording holds exactly the appended buffers;
// the tags come back in order and the event is signalled. Closing the
// session frees the output.
TEST_F(AudioOutTest, DiskDriverRecordsTheBuffers) {
    TempDir dir;
    std::string file = dir / "out.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    for (bool mute : {false, true}) {
        g_settings.mute = mute;
        Call call;
        std::string opened;
        ServiceObject* out = open(48000, 2, &call, &opened);
        ASSERT_NE(out, nullptr);
        ASSERT_NE(((AudioOut*)out->data)->stream, nullptr) << opened;
        std::vector<int16_t> pcm(4 * 2400 * 2);
        for (size_t i = 0; i < pcm.size(); i++) pcm[i] = (int16_t)(1000 + (i * 37) % 20000);
        memcpy(guest(SAMPLES), pcm.data(), pcm.size() * 2);
        Call control;
        control.self = out;
        control.run(audout_audio_out, 4);
        ASSERT_EQ(control.reply.copy_count, 1);
        KernelHandle event = control.reply.copy_handles[0];
        for (int i = 0; i < 4; i++) append(out, i, 0xA0 + i, SAMPLES + i * 9600, 9600);
        control.run(audout_audio_out, 1);
        EXPECT_EQ(collect(out, 4), (std::vector<uint64_t>{0xA0, 0xA1, 0xA2, 0xA3}));
        Guest g;
        EXPECT_EQ(g.poll(event), 0u);
        // The device plays in real time: wait until the recording holds it all
        // (on a machine busy enough to starve the device's thread for a
        // while, too: the minute is only a bound on a wait that never ends).
        RecordingFollower follow;
        follow.path = file;
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
            follow.poll();
            if (mute ? follow.s16.size() >= 4 * 9600 : follow.sound * 4 >= 4 * 9600) break;
            usleep(5000);
        }
        const std::string& rec = follow.s16;
        if (mute) {
            EXPECT_GE(rec.size(), 4u * 9600);
            EXPECT_EQ(rec.find_first_not_of('\0'), std::string::npos) << "muted output is silent";
        } else {
            // The device plays silence whenever the queue runs dry (before the
            // first buffer, and when a busy machine delays the thread): the
            // frames that are not silent are the buffers, whole and in order
            // (no sample of theirs is 0).
            std::string sound;
            for (size_t at = 0; at + 4 <= rec.size(); at += 4)
                if (rec.compare(at, 4, std::string(4, '\0')) != 0) sound.append(rec, at, 4);
            EXPECT_EQ(sound.substr(0, 4 * 9600), std::string((const char*)pcm.data(), 4 * 9600));
        }
        int before = audio_registered_count();
        std::string log = stderr_of([&] { audout_close(out); });
        EXPECT_EQ(log, "[audout] closed\n");
        EXPECT_EQ(audio_registered_count(), before - 1);
        Call late;
        late.self = out;
        late.run(audout_audio_out, 9);  // a closed output answers nothing
        EXPECT_EQ(late.reply.data_size, 0u);
    }
}
