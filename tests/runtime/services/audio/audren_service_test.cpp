/*
 * Tests for the "audren:u" service and the renderer and audio-device objects it returns. Each test
 * goes through Call, which runs one command number against a handler and exposes the reply words,
 * the copy handles and any returned object. SetUp reserves guest memory and sets
 * QUINTREL_NO_AUDIO, so renderers open without sound output unless a test removes that variable
 * first. TearDown runs audio_reset, which the registry test shows closing every open renderer and
 * its mixer thread. Tests that need the mixer to advance poll the renderer's frame counter under
 * its lock, sleeping 1 ms per try for up to 2000 tries.
 */
#include "services/audio/audren_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>

#include "runtime/services/audio/audren_wire.h"
#include "services/audio/audio_registry.h"
#include "config/settings.h"
#include "platform/plat_audio.h"
#include "services/audio/audio_records.h"
#include "support/service_call.h"
#include "support/test_child.h"
#include "support/test_files.h"

using namespace svctest;
using namespace audtest;

namespace {

// Threads of this process with the name.
int threads_named(const char* name) {
    // Counts the entries in /proc/self/task whose comm begins with name. It returns -1 when the
    // directory cannot be opened.
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..", which are not thread directories.
        if (e->d_name[0] == '.') continue;
        std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
        FILE* f = fopen(path.c_str(), "r");
        if (!f) continue;
        char comm[64] = {};
        // The comparison covers only strlen(name) bytes, so it is a prefix match: the newline that
        // fgets keeps in comm does not matter, and a longer thread name with the same prefix also
        // counts.
        if (fgets(comm, sizeof comm, f) && strncmp(comm, name, strlen(name)) == 0) n++;
        fclose(f);
    }
    closedir(d);
    return n;
}

// Frames the renderer's mixer has made (read under its lock).
uint64_t frames_of(AudioRenderer* r) {
    // The mixer thread advances frame_counter, so it is read under the renderer's own lock.
    pthread_mutex_lock(&r->lock);
    uint64_t n = r->frame_counter;
    pthread_mutex_unlock(&r->lock);
    return n;
}

class Audren : public testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        // Keeps renderers from opening a real output; StreamGainFollowsVolumeAndMute unsets it to
        // get a stream.
        setenv("QUINTREL_NO_AUDIO", "1", 1);
    }
    // The reboot log is captured only so that it stays out of the test output.
    void TearDown() override { stderr_of([] { audio_reset(); }); }

    // Opens a renderer through "audren:u"; its IAudioRenderer object.
    ServiceObject* open(const OpenParams& p, std::string* log = nullptr) {
        Call call;
        // Command 0 opens a renderer from the parameter bytes; its stderr is kept because it
        // reports the limits the renderer settled on.
        std::string out = stderr_of([&] { call.run(ipc_service_audren_u, 0, p.bytes, sizeof p.bytes); });
        if (log) *log = out;
        return call.object();
    }
};

}  // namespace

TEST_F(Audren, ServiceCommands) {
    Call call;
    // Command 1 answers the work buffer size as one 64-bit word.
    call.run(ipc_service_audren_u, 1);
    EXPECT_EQ(call.u64(0), AUDREN_WORK_BUFFER_SIZE);
    // Commands 2 and 4 both hand back an IAudioDevice object.
    for (uint32_t command : {2u, 4u}) {
        call.run(ipc_service_audren_u, command);
        ASSERT_NE(call.object(), nullptr);
        EXPECT_STREQ(call.object()->name, "IAudioDevice");
    }
    // Command 7 only logs and answers no data.
    std::string log = stderr_of([&] { call.run(ipc_service_audren_u, 7); });
    EXPECT_EQ(log, "[audren] cmd 7 (ok)\n");
    EXPECT_EQ(call.reply.data_size, 0u);
}

TEST_F(Audren, OpenLimitsAndRendererCommands) {
    std::string log;
    // The words at 0x24 and 0x28 ask for 5000 and 20000. The log's 4096 splitters and the
    // destination_count of 16384 show the values the test expects once they are capped.
    ServiceObject* obj = open(OpenParams(32000, 160, 2000).set(0x24, 5000).set(0x28, 20000), &log);
    ASSERT_NE(obj, nullptr);
    EXPECT_NE(log.find("[audren] renderer 32000 Hz, 160 samples/frame, 1024 voices, 3 mixes, 24 mix buffers, "
                       "4096 splitters, 4 effects\n"),
              std::string::npos)
        << log;
    AudioRenderer* r = (AudioRenderer*)obj->data;
    EXPECT_EQ(r->destination_count, 16384u);
    Call call;
    call.self = obj;
    const struct {
        uint32_t command, value;
    } answers[] = {{0, 32000}, {1, 160}, {2, 24}, {3, 1}, {9, 100}};
    for (auto a : answers) {
        call.run(audren_renderer, a.command);
        EXPECT_EQ(call.reply.data_size, 4u) << a.command;
        EXPECT_EQ(call.u32(0), a.value) << a.command;
    }
    // Command 5 starts the renderer, so state 3 reads 0; command 6 stops it, and the state returns
    // to 1.
    call.run(audren_renderer, 5);
    call.run(audren_renderer, 3);
    EXPECT_EQ(call.u32(0), 0u);
    call.run(audren_renderer, 6);
    call.run(audren_renderer, 3);
    EXPECT_EQ(call.u32(0), 1u);
    log = stderr_of([&] { call.run(audren_renderer, 12); });
    EXPECT_EQ(log, "[audren] IAudioRenderer cmd 12 (ok)\n");

    // The event: a copy handle that the mixer signals every frame, stopped or not.
    call.run(audren_renderer, 7);
    ASSERT_EQ(call.reply.copy_count, 1);
    KernelHandle handle = call.reply.copy_handles[0];
    Guest g;
    for (int round = 0; round < 3; round++) {
        // Clearing signaled under the kernel lock before each round means a later successful poll
        // proves a fresh signal. Each round waits up to 2 s, and the renderer is stopped at this
        // point.
        kernel_lock();
        kernel_handle_get(handle)->signaled = 0;
        kernel_unlock();
        bool signalled = false;
        for (int i = 0; i < 2000 && !signalled; i++) {
            signalled = g.poll(handle) == 0;
            if (!signalled) usleep(1000);
        }
        EXPECT_TRUE(signalled) << round;
    }
}

TEST_F(Audren, UpdateThroughTheInterface) {
    ServiceObject* obj = open(OpenParams());
    ASSERT_NE(obj, nullptr);
    Update u;
    // A pool record with 4 at 0x10; the direct update tests show that a pool sent with 4 is
    // answered with state 5.
    u.pool(0).u32(0x10, 4);
    std::vector<uint8_t> in = u.build();
    memcpy(guest(SCRATCH), in.data(), in.size());
    // The output is prefilled with 0xAB so that bytes the update writes can be told from untouched
    // ones.
    memset(guest(SCRATCH + 0x10000), 0xAB, 0x400);
    Call call;
    call.self = obj;
    call.in_buffer(SCRATCH, in.size());
    call.out_buffer(SCRATCH + 0x10000, 0x400);
    // Command 4 runs the update and answers in the out buffer, not in data words.
    call.run(audren_renderer, 4);
    EXPECT_EQ(call.reply.data_size, 0u);
    std::vector<uint8_t> out(guest(SCRATCH + 0x10000), guest(SCRATCH + 0x10400));
    EXPECT_EQ(le32(out, 0x40), 5u);
    EXPECT_EQ(le32(out, 0x04), 176u);
    // Without an output buffer nothing happens.
    Call none;
    none.self = obj;
    none.in_buffer(SCRATCH, in.size());
    memset(guest(SCRATCH + 0x10000), 0xAB, 0x400);
    // Command 10 with no out buffer must leave guest memory as it was.
    none.run(audren_renderer, 10);
    EXPECT_EQ(*guest(SCRATCH + 0x10000), 0xAB);
}

TEST_F(Audren, AudioDevice) {
    Call call;
    call.run(ipc_service_audren_u, 2);
    call.self = call.object();
    uint8_t* buf = guest(SCRATCH);
    memset(buf, 0x55, 512);
    call.out_buffer(SCRATCH, 128);
    // Command 0 answers a count of 1 but writes nothing into the 128-byte buffer.
    call.run(audren_audio_device, 0);
    EXPECT_EQ(call.u32(0), 1u);
    EXPECT_EQ(buf[0], 0x55);  // too small for a name
    // Resizing the request's first B buffer reuses the same guest address with a new size for the
    // following commands.
    call.req.b[0].size = 256;
    call.run(audren_audio_device, 6);
    EXPECT_STREQ((const char*)buf, "AudioTvOutput");
    // Only 14 bytes, the 13 characters and their NUL, are written; byte 14 keeps its fill.
    EXPECT_EQ(buf[14], 0x55);
    memset(buf, 0x55, 512);
    call.req.b[0].size = 5;
    call.run(audren_audio_device, 3);
    // With a 5-byte buffer, command 3 writes exactly "Audio" with no terminator, so byte 5 keeps
    // 0x55.
    EXPECT_EQ(std::string((const char*)buf, 6), "Audio\x55");
    call.req.b[0].size = 20;
    call.run(audren_audio_device, 10);
    // With 20 bytes, command 10 writes the name and zero-fills the rest of the buffer.
    EXPECT_EQ(std::string((const char*)buf, 20), std::string("AudioTvOutput\0\0\0\0\0\0\0", 20));
    call.run(audren_audio_device, 5);
    EXPECT_EQ(call.u32(0), 2u);
    call.run(audren_audio_device, 8);
    float f;
    // Command 8 answers a float, so its bits are copied out rather than read through u32.
    memcpy(&f, call.reply.data, 4);
    EXPECT_EQ(f, 1.0f);
    for (uint32_t command : {4u, 11u, 12u}) {
        call.run(audren_audio_device, command);
        // Commands 4, 11 and 12 each hand back one copy handle.
        EXPECT_EQ(call.reply.copy_count, 1) << command;
    }
}

TEST_F(Audren, RegistryCapacityAndReboot) {
    // Mixer threads are counted relative to those already running, because other tests' threads
    // may still be present.
    int before = threads_named("audren_mixer");
    for (int i = 0; i < AUDIO_REGISTRY_SLOTS; i++) ASSERT_NE(open(OpenParams()), nullptr) << i;
    // Each opened renderer adds exactly one thread named audren_mixer.
    EXPECT_EQ(threads_named("audren_mixer"), before + AUDIO_REGISTRY_SLOTS);
    Call call;
    // One open past the registry's capacity fails with AUDIO_RESULT_OUT_OF_RESOURCE, returns no
    // object and logs why.
    std::string log = stderr_of([&] { call.run(ipc_service_audren_u, 0, OpenParams().bytes, 0x34); });
    EXPECT_EQ(call.object(), nullptr);
    EXPECT_EQ(call.reply.result, AUDIO_RESULT_OUT_OF_RESOURCE);
    EXPECT_NE(log.find("[audren] renderer not opened: all renderer slots are taken\n"), std::string::npos) << log;
    log = stderr_of([] { audio_reset(); });
    EXPECT_EQ(log, "[audio] reboot: 8 outputs closed\n");
    EXPECT_EQ(audio_registered_count(), 0);
    EXPECT_EQ(threads_named("audren_mixer"), before);
}

// The WAV dump: float stereo at the renderer's own rate, its sizes fixed
// when the renderer is closed.
TEST_F(Audren, WavDumpCarriesTheRenderersRate) {
    TempDir dir;
    std::string file = dir / "dump.wav";
    // The variable is read at open only: it is unset right after, yet the dump is still written.
    setenv("QUINTREL_AUDIO_WAV", file.c_str(), 1);
    ServiceObject* obj = open(OpenParams(32000, 160, 2));
    unsetenv("QUINTREL_AUDIO_WAV");
    ASSERT_NE(obj, nullptr);
    Call call;
    call.self = obj;
    call.run(audren_renderer, 5);
    // Waits for at least 5 mixed frames so that the file has data to check.
    for (int i = 0; i < 2000 && frames_of((AudioRenderer*)obj->data) < 5; i++) usleep(1000);
    // Closing the renderer through audio_reset is what writes the final sizes into the header.
    stderr_of([] { audio_reset(); });
    std::string wav = read_file(file);
    // 44 header bytes plus 5 frames × 160 samples × 8 bytes per stereo float sample = 6444 bytes
    // at least.
    ASSERT_GE(wav.size(), 44u + 5 * 160 * 8);
    auto u32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](size_t at) {
        uint16_t v;
        memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u16(20), 3);  // IEEE float
    EXPECT_EQ(u16(22), 2);
    EXPECT_EQ(u32(24), 32000u);
    // Byte rate is rate × block align: 32000 × 8 = 256000.
    EXPECT_EQ(u32(28), 32000u * 8);
    EXPECT_EQ(u16(32), 8);
    EXPECT_EQ(u16(34), 32);
    EXPECT_EQ(wav.substr(36, 4), "data");
    // The data chunk size is everything after the 44-byte header, and the RIFF size is the file
    // minus its first 8 bytes.
    EXPECT_EQ(u32(40), wav.size() - 44);
    EXPECT_EQ(u32(4), wav.size() - 8);
    // Only whole frames of 160 × 8 = 1280 bytes are written.
    EXPECT_EQ((wav.size() - 44) % (160 * 8), 0u);
}

// A game that exits without closing its renderer still leaves a finished
// dump: the sizes in the header are those of the samples written.
TEST_F(Audren, WavDumpIsFinishedAtExit) {
    TempDir dir;
    std::string file = dir / "dump.wav";
    // The child exits while its renderer is still running and never calls audio_reset, so the
    // sizes can only have been set by what runs at process exit.
    ForkedChild child = run_forked([&]() -> int {
        setenv("QUINTREL_AUDIO_WAV", file.c_str(), 1);
        ServiceObject* obj = open(OpenParams(48000, 240, 2));
        CHILD_CHECK(obj != nullptr);
        Call call;
        call.self = obj;
        call.run(audren_renderer, 5);
        for (int i = 0; i < 2000 && frames_of((AudioRenderer*)obj->data) < 5; i++) usleep(1000);
        CHILD_CHECK(frames_of((AudioRenderer*)obj->data) >= 5);
        exit(0);  // the renderer still runs
    });
    // child.out carries the child's output into the failure message.
    ASSERT_EQ(child.code, 0) << child.out;
    std::string wav = read_file(file);
    ASSERT_GE(wav.size(), 44u + 5 * 240 * 8);
    uint32_t riff, data;
    memcpy(&riff, wav.data() + 4, 4);
    memcpy(&data, wav.data() + 40, 4);
    EXPECT_EQ(data, wav.size() - 44);
    EXPECT_EQ(riff, wav.size() - 8);
    EXPECT_EQ((wav.size() - 44) % (240 * 8), 0u);
}

// With sound output (SDL's disk driver) the stream's gain follows the
// volume setting, and mute sets it to 0 while the frames go on. (The
// settings change between renderers: the mixer reads them without a lock.)
TEST_F(Audren, StreamGainFollowsVolumeAndMute) {
    TempDir dir;
    // One renderer per mute setting; g_settings is changed only while no renderer is open.
    for (bool mute : {false, true}) {
        g_settings.volume = 0.5f;
        g_settings.mute = mute;
        unsetenv("QUINTREL_NO_AUDIO");
        // SDL's disk driver writes the output to a file in the temporary directory, so a stream
        // opens without sound hardware.
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", (dir / "played.raw").c_str(), 1);
        ServiceObject* obj = open(OpenParams());
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
        ASSERT_NE(obj, nullptr);
        AudioRenderer* r = (AudioRenderer*)obj->data;
        // A non-null stream proves that sound output opened rather than being skipped.
        ASSERT_NE(r->stream, nullptr);
        Call call;
        call.self = obj;
        call.run(audren_renderer, 5);
        // Waits for 3 frames so that the mixer has run and applied the gain.
        for (int i = 0; i < 2000 && frames_of(r) < 3; i++) usleep(1000);
        EXPECT_GE(frames_of(r), 3u) << mute;
        EXPECT_EQ(plat_audio_gain(r->stream), mute ? 0.0f : 0.5f);
        stderr_of([] { audio_reset(); });
    }
    // g_settings is global, so both fields go back to their defaults for later tests.
    g_settings.mute = kSettingsDefaults.mute;
    g_settings.volume = kSettingsDefaults.volume;
}
