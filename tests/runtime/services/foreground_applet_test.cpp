/*
 * Exercises the foreground applet service handlers. Most tests call the handlers directly through
 * `Call` objects; one sends real IPC requests through a `Guest`. The `Applet` fixture resets guest
 * memory, the reset hooks, the kernel and the notice slot before each test. Shared state carries
 * between calls within a test: the message event with its queued focus message, the launch
 * parameter that is handed out once per boot, and the storages that both the creator and the
 * accessors touch. Error reports pushed into the error applet become notice text, and an exit
 * request is run in a child process, since it ends that process.
 */
#include "services/foreground_applet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "menu/notice.h"
#include "cpu/registry.h"
#include "services/account.h"
#include "services/display_vsync.h"
#include "config/settings.h"
#include "support/exit_status.h"
#include "support/le_bytes.h"
#include "support/test_child.h"
#include "support/service_call.h"

using namespace svctest;

namespace {

// The object a handler call pushed, checked for its name and handler.
ServiceObject* pushed(const Call& call, const char* name, IpcHandler handler) {
    ServiceObject* obj = call.object();
    EXPECT_NE(obj, nullptr) << name;
    // A missing object records a failure and yields nullptr, so callers can stop with `ASSERT_NE`
    // instead of dereferencing it.
    if (!obj) return nullptr;
    EXPECT_STREQ(obj->name, name);
    EXPECT_EQ(obj->handler, handler) << name;
    return obj;
}

// An object of one of the interfaces, as the proxy makes it.
ServiceObject* proxy_object(uint32_t command) {
    Call call;
    // `call.self` is left unset here. The result is whatever object the proxy pushed, or nullptr
    // when none was pushed.
    call.run(am_application_proxy, command);
    return call.object();
}

// Resolves the reply's single copy handle through the kernel handle table. Any other copy count
// records a failure and yields nullptr, which the callers' `ASSERT_NE` turns into a stop.
KernelObject* copied_object(const Call& call) {
    EXPECT_EQ(call.reply.copy_count, 1);
    return call.reply.copy_count == 1 ? kernel_handle_get(call.reply.copy_handles[0]) : nullptr;
}

// Waits (bounded) until the notice slot shows a text; "" when none came.
std::string notice_shown() {
    char text[NOTICE_TEXT_MAX + 1];
    // The notice is shown from another thread, so this polls up to 4000 times at 1 ms apiece,
    // roughly four seconds, before giving up.
    for (int i = 0; i < 4000; i++) {
        if (notice_current(text, sizeof text)) return text;
        usleep(1000);
    }
    return "";
}

// Every test starts from a fresh boot: the reset hooks and the kernel's reset
// have run and no notice is showing.
class Applet : public ::testing::Test {
protected:
    void SetUp() override {
        reserve_guest();
        reset_hooks_run();
        // Resetting the kernel gives the test a fresh handle table.
        // `ThreadsThatOpenAtOnceMakeOneEvent` relies on that to find the message event at the
        // first handle numbers.
        kernel_reset();
        // Clears any notice an earlier test left behind, so `notice_current` and `notice_shown`
        // see only this test's notice.
        notice_post(nullptr, -1);  // expired at once
    }
};

// Runs before `main` in every process of this test binary, including children started by
// `run_test_child`. It acts only in the "am_exit" mode, where it sends command 0 to a fresh
// `ISelfController`; `ExitRequestEndsTheProcess` expects that command to end the process.
__attribute__((constructor)) void applet_child_main() {
    const char* mode = test_child_mode();
    if (!mode || strcmp(mode, "am_exit") != 0) return;
    Call call;
    call.self = ipc_service_new("ISelfController", am_self_controller, nullptr);
    call.run(am_self_controller, 0);
    _exit(3);  // not reached when the handler ends the process
}

}  // namespace

TEST_F(Applet, FirstRequestQueuesOneMessageAndSignals) {
    reserve_guest();
    EXPECT_EQ(am_message_event(), nullptr);
    Call root;
    // The first appletOE command 0 pushes the proxy, creates the message event, queues one focus
    // message and signals the event.
    root.run(ipc_service_appletoe, 0);
    pushed(root, "IApplicationProxy", am_application_proxy);
    KernelEvent* event = am_message_event();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->head.signaled, 1);
    EXPECT_EQ(am_message_count(), 1);
    // A later request with command 5 pushes no object and must neither make a second event nor
    // queue another message.
    std::string log = stderr_of([&] { root.run(ipc_service_appletoe, 5); });
    EXPECT_EQ(root.reply.out_object_count, 0);
    EXPECT_EQ(am_message_event(), event);  // no second event, no second message
    EXPECT_EQ(am_message_count(), 1);

    Call getter;
    // Getter command 0 copies a handle to the same message event. A poll on it returns 0 while the
    // event is signaled.
    getter.run(am_common_state_getter, 0);
    KernelObject* readable = copied_object(getter);
    EXPECT_EQ(readable, &event->head);
    KernelHandle handle = getter.reply.copy_handles[0];
    Guest g;
    EXPECT_EQ(g.poll(handle), 0u);

    // Command 1 pops one message as a 4-byte value. Taking the last queued message clears the
    // event, so the next poll times out.
    getter.run(am_common_state_getter, 1);
    EXPECT_EQ(getter.reply.result, 0u);
    EXPECT_EQ(getter.reply.data_size, 4u);
    EXPECT_EQ(getter.u32(0), AM_MESSAGE_FOCUS);
    EXPECT_EQ(event->head.signaled, 0);  // the last message went
    EXPECT_EQ(g.poll(handle), (uint64_t)KERNEL_TIMED_OUT);

    // With the queue empty, the same command answers `AM_RESULT_NO_MESSAGE` and carries no data.
    getter.run(am_common_state_getter, 1);
    EXPECT_EQ(getter.reply.result, AM_RESULT_NO_MESSAGE);
    EXPECT_EQ(getter.reply.data_size, 0u);
}

namespace {
// One per thread. The barrier pointer is shared by all of them; `proxy` is written by its own
// thread and read only after the join.
struct Racer {
    pthread_barrier_t* start;
    ServiceObject* proxy;
};
// Waits at the barrier so all threads enter the appletOE handler together, then records the proxy
// that its request pushed.
void* open_applet(void* arg) {
    Racer* r = (Racer*)arg;
    pthread_barrier_wait(r->start);
    Call call;
    call.run(ipc_service_appletoe, 0);
    r->proxy = call.object();
    return nullptr;
}
}  // namespace

TEST_F(Applet, ThreadsThatOpenAtOnceMakeOneEvent) {
    reserve_guest();
    constexpr int kThreads = 8;
    pthread_barrier_t start;
    // The barrier count equals the thread count, so no thread passes until all eight are waiting.
    pthread_barrier_init(&start, nullptr, kThreads);
    pthread_t threads[kThreads];
    Racer racers[kThreads];
    for (int i = 0; i < kThreads; i++) {
        racers[i] = {&start, nullptr};
        pthread_create(&threads[i], nullptr, open_applet, &racers[i]);
    }
    // Every thread is joined before the barrier is destroyed, since a barrier must not be
    // destroyed while threads may still wait on it.
    for (int i = 0; i < kThreads; i++) pthread_join(threads[i], nullptr);
    pthread_barrier_destroy(&start);
    for (int i = 0; i < kThreads; i++) EXPECT_NE(racers[i].proxy, nullptr);
    ASSERT_NE(am_message_event(), nullptr);
    // Only one of the eight racing openers may queue the focus message.
    EXPECT_EQ(am_message_count(), 1);
    // One event: its two handles are the only ones of this fresh process.
    EXPECT_EQ(kernel_handle_get(0x101), &am_message_event()->head);
    EXPECT_EQ(kernel_handle_get(0x102), &am_message_event()->head);
    // A third handle would mean the race made a second event or some other object.
    EXPECT_EQ(kernel_handle_get(0x103), nullptr);
}

TEST_F(Applet, ProxyMakesEachInterface) {
    // Maps each proxy command to the interface name and handler of the object it pushes. Several
    // interfaces share `am_generic`.
    struct Case {
        uint32_t command;
        const char* name;
        IpcHandler handler;
    } cases[] = {
        {0, "ICommonStateGetter", am_common_state_getter},
        {1, "ISelfController", am_self_controller},
        {2, "IWindowController", am_window_controller},
        {3, "IAudioController", am_generic},
        {4, "IDisplayController", am_generic},
        {10, "IProcessWindingController", am_generic},
        {11, "ILibraryAppletCreator", am_library_applet_creator},
        {20, "IApplicationFunctions", am_application_functions},
        {1000, "IDebugFunctions", am_generic},
    };
    for (const Case& c : cases) {
        Call call;
        call.run(am_application_proxy, c.command);
        pushed(call, c.name, c.handler);
        // Two asks give two objects.
        ServiceObject* first = call.object();
        // Asking again with the same command must push a new object, so the proxy keeps no cache
        // of interfaces.
        call.run(am_application_proxy, c.command);
        EXPECT_NE(call.object(), first) << c.name;
    }
    Call call;
    // The unhandled-command log names the object in `call.self`, hence the named proxy set here.
    // Command 5 pushes nothing.
    call.self = ipc_service_new("IApplicationProxy", am_application_proxy, nullptr);
    std::string log = stderr_of([&] { call.run(am_application_proxy, 5); });
    EXPECT_EQ(call.reply.out_object_count, 0);
    EXPECT_EQ(log, "[am] IApplicationProxy cmd 5 (unhandled, ok)\n");
}

TEST_F(Applet, GenericObjectsAnswerSixteenZeroBytes) {
    ServiceObject* audio = proxy_object(3);
    ASSERT_NE(audio, nullptr);
    Call call;
    call.self = audio;
    // Any command on a generic object answers 16 zero bytes and logs "(ok)" under the object's own
    // name, not "(unhandled, ok)".
    std::string log = stderr_of([&] { call.run(am_generic, 42); });
    EXPECT_EQ(call.reply.data_size, 16u);
    for (int i = 0; i < 16; i++) EXPECT_EQ(call.reply.data[i], 0);
    EXPECT_EQ(log, "[am] IAudioController cmd 42 (ok)\n");
}

TEST_F(Applet, CommonStateGetterAnswers) {
    reserve_guest();
    Call call;
    call.self = proxy_object(0);
    // Each case gives a command, the reply size in bytes and the expected value. One-byte replies
    // are read as `u8`, four-byte replies as `u32`.
    struct Case {
        uint32_t command;
        uint32_t size;
        uint32_t value;
    } cases[] = {{5, 1, 1}, {9, 1, 1}, {6, 4, 1}, {8, 1, 0}};
    for (const Case& c : cases) {
        call.run(am_common_state_getter, c.command);
        EXPECT_EQ(call.reply.data_size, c.size) << c.command;
        EXPECT_EQ(c.size == 1 ? call.u8(0) : call.u32(0), c.value) << c.command;
    }
    // Commands 13 and 61 each copy a handle to an event that is not signaled.
    for (uint32_t command : {13u, 61u}) {
        call.run(am_common_state_getter, command);
        KernelObject* event = copied_object(call);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->kind, (uint32_t)KOBJ_EVENT);
        EXPECT_EQ(event->signaled, 0) << command;
    }
    // Unknown command 77 is logged as unhandled and returns no data.
    std::string log = stderr_of([&] { call.run(am_common_state_getter, 77); });
    EXPECT_EQ(log, "[am] ICommonStateGetter cmd 77 (unhandled, ok)\n");
    EXPECT_EQ(call.reply.data_size, 0u);

    // Command 60 reads the width from `QUINTREL_DISPLAY_W`, falling back to 1920 when the variable
    // is unset. The height is always 1080, and both go out as two `u32` values in an 8-byte reply.
    struct Width {
        const char* env;
        uint32_t width;
    } widths[] = {{nullptr, 1920}, {"2560", 2560}, {"1280", 1280}};
    for (const Width& w : widths) {
        if (w.env)
            setenv("QUINTREL_DISPLAY_W", w.env, 1);
        else
            unsetenv("QUINTREL_DISPLAY_W");
        log = stderr_of([&] { call.run(am_common_state_getter, 60); });
        EXPECT_EQ(call.reply.data_size, 8u);
        EXPECT_EQ(call.u32(0), w.width);
        EXPECT_EQ(call.u32(4), 1080u);
        EXPECT_EQ(log, "[am] GetDefaultDisplayResolution -> " + std::to_string(w.width) + "x1080\n");
    }
    // Removed so later tests see the default width again.
    unsetenv("QUINTREL_DISPLAY_W");
}

TEST_F(Applet, SelfAndWindowControllers) {
    reserve_guest();
    Call call;
    call.self = proxy_object(1);
    // Self-controller command 9 copies a handle to an event that is already signaled.
    call.run(am_self_controller, 9);
    KernelObject* event = copied_object(call);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->signaled, 1);
    // Command 40 answers the `u64` value 1 and command 69 answers a single zero byte.
    call.run(am_self_controller, 40);
    EXPECT_EQ(call.reply.data_size, 8u);
    EXPECT_EQ(call.u64(0), 1u);
    call.run(am_self_controller, 69);
    EXPECT_EQ(call.reply.data_size, 1u);
    EXPECT_EQ(call.u8(0), 0);
    std::string log = stderr_of([&] { call.run(am_self_controller, 11); });
    EXPECT_EQ(log, "[am] ISelfController cmd 11 (unhandled, ok)\n");

    Call window;
    window.self = proxy_object(2);
    // Window-controller command 1 answers an 8-byte value, and unknown command 2 answers nothing.
    window.run(am_window_controller, 1);
    EXPECT_EQ(window.reply.data_size, 8u);
    EXPECT_EQ(window.u64(0), 0x1234u);
    log = stderr_of([&] { window.run(am_window_controller, 2); });
    EXPECT_EQ(window.reply.data_size, 0u);
    EXPECT_EQ(log, "[am] IWindowController cmd 2 (unhandled, ok)\n");
}

TEST_F(Applet, ExitRequestEndsTheProcess) {
    // The child runs `applet_child_main` in "am_exit" mode. Its stderr must hold the exit line,
    // and its status must pass `exited_with`.
    TestChildResult r = run_test_child("am_exit", {});
    ASSERT_TRUE(exited_with(r.status)) << r.status;
    EXPECT_NE(r.err.find("[am] application requested exit\n"), std::string::npos) << r.err;
}

TEST_F(Applet, LaunchParameterOncePerBoot) {
    Call call;
    call.self = proxy_object(20);
    // `run_u32` passes the kind as a `u32` argument. Kind 1 yields `AM_RESULT_NO_DATA` and pushes
    // no object.
    call.run_u32(am_application_functions, 1, 1);  // another kind
    EXPECT_EQ(call.reply.result, AM_RESULT_NO_DATA);
    EXPECT_EQ(call.reply.out_object_count, 0);

    // Kind 2 pushes an `IStorage` holding the launch parameter, but only the first time in a boot.
    call.run_u32(am_application_functions, 1, 2);
    EXPECT_EQ(call.reply.result, 0u);
    ServiceObject* storage = pushed(call, "IStorage", am_storage);
    ASSERT_NE(storage, nullptr);
    const AmStorage* s = (const AmStorage*)storage->data;
    ASSERT_EQ(s->size, AM_LAUNCH_PARAM_SIZE);
    // The first eight expected bytes are fixed and the user id follows at offset 8. The rest of
    // the 136 compared bytes must be zero.
    uint8_t want[136] = {0xCA, 0x97, 0x94, 0xC7, 1, 0, 0, 0};
    memcpy(want + 8, ACC_USER_ID, 16);
    EXPECT_EQ(memcmp(s->data, want, sizeof want), 0);

    call.run_u32(am_application_functions, 1, 2);
    EXPECT_EQ(call.reply.result, AM_RESULT_NO_DATA);
    EXPECT_EQ(call.reply.out_object_count, 0);

    // After the reset, kind 2 succeeds again because the once-per-boot flag is cleared.
    am_reset();  // a reboot
    call.run_u32(am_application_functions, 1, 2);
    EXPECT_EQ(call.reply.result, 0u);
    EXPECT_NE(call.object(), nullptr);
}

TEST_F(Applet, ApplicationFunctionsAnswers) {
    reserve_guest();
    Call call;
    call.self = proxy_object(20);
    // Command 20 answers the `u64` value 0. Command 40 answers one byte, whose value is not
    // checked here.
    call.run(am_application_functions, 20);
    EXPECT_EQ(call.reply.data_size, 8u);
    EXPECT_EQ(call.u64(0), 0u);
    call.run(am_application_functions, 40);
    EXPECT_EQ(call.reply.data_size, 1u);

    struct Lang {
        int32_t setting;
        const char* code;
    } langs[] = {{0, "en-US"}, {1, "ja"}, {10, "zh-CN"}};
    // Command 21 maps `g_settings.language` to a language code in an 8-byte reply padded with
    // zeros. For example, 1 gives "ja", which leaves bytes 2 to 7 zero.
    for (const Lang& l : langs) {
        g_settings.language = l.setting;
        call.run(am_application_functions, 21);
        ASSERT_EQ(call.reply.data_size, 8u);
        char code[9] = {};
        memcpy(code, call.reply.data, 8);
        EXPECT_STREQ(code, l.code);
        for (size_t i = strlen(l.code); i < 8; i++) EXPECT_EQ(code[i], 0);
    }
    // Restores the default language so later tests see "en-US".
    g_settings.language = 0;

    // Command 23 answers a 16-byte version string chosen by `show_ravove_version`. Both strings
    // are five characters long, so bytes 5 to 15 must be zero.
    for (uint8_t on : {1, 0}) {
        g_settings.show_ravove_version = on;
        call.run(am_application_functions, 23);
        ASSERT_EQ(call.reply.data_size, 16u);
        EXPECT_STREQ((const char*)call.reply.data, on ? "0.6.1" : "3.0.3");
        for (int i = 5; i < 16; i++) EXPECT_EQ(call.reply.data[i], 0);
    }
    g_settings.show_ravove_version = 1;

    // Commands 130 and 140 each copy a handle to an event that is not signaled.
    for (uint32_t command : {130u, 140u}) {
        call.run(am_application_functions, command);
        KernelObject* event = copied_object(call);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->signaled, 0);
    }
    std::string log = stderr_of([&] { call.run(am_application_functions, 66); });
    EXPECT_EQ(log, "[am] IApplicationFunctions cmd 66 (unhandled, ok)\n");
}

TEST_F(Applet, StorageSizes) {
    struct Case {
        uint64_t asked;
        uint64_t kept;
    } cases[] = {{0, 0}, {1, 1}, {12, 12}, {0xFFFFFF, 0xFFFFFF}, {0x1000000, 0}, {~0ull, 0}};
    for (const Case& c : cases) {
        for (uint32_t command : {10u, 11u}) {
            Call call;
            uint64_t args[2] = {0, 0};
            // Command 10 takes the size from the first `u64` argument and command 11 from the
            // second. The other word is set to 5 to show it is ignored.
            args[command == 10 ? 0 : 1] = c.asked;
            args[command == 10 ? 1 : 0] = 5;  // the other word is not the size
            call.run(am_library_applet_creator, command, args, sizeof args);
            ServiceObject* storage = pushed(call, "IStorage", am_storage);
            ASSERT_NE(storage, nullptr);
            Call size;
            size.self = storage;
            // Storage command 0 pushes an accessor that shares the storage's data. Accessor
            // command 0 then reports the storage size as a `u64`.
            size.run(am_storage, 0);
            ServiceObject* accessor = pushed(size, "IStorageAccessor", am_storage_accessor);
            ASSERT_NE(accessor, nullptr);
            EXPECT_EQ(accessor->data, storage->data);  // the same storage
            size.self = accessor;
            size.run(am_storage_accessor, 0);
            EXPECT_EQ(size.reply.data_size, 8u);
            EXPECT_EQ(size.u64(0), c.kept) << c.asked << " cmd " << command;
        }
    }
}

TEST_F(Applet, StorageCopiesStopAtTheStorageEnd) {
    struct Case {
        uint64_t storage, offset, buffer, copied;
    } cases[] = {
        {12, 8, 16, 4},        // runs past the end: up to it
        {12, 0, 4, 4},         // the buffer's size
        {12, 11, 16, 1},
        {12, 12, 16, 0},       // at the end
        {12, 100, 16, 0},      // past it
        {12, ~0ull - 2, 16, 0},  // offset + size wraps around
        {0, 0, 16, 0},         // an empty storage
        {12, 4, 0, 0},         // an empty buffer
    };
    // Read and write copy `min(buffer, size - offset)` bytes, and nothing when the offset is at or
    // past the end. For example, with storage 12, offset 8 and buffer 16, four bytes move.
    for (const Case& c : cases) {
        AmStorage* s = am_storage_new(c.storage);
        // Filling the storage with 0x10 plus the index shows exactly which source bytes came out,
        // while 0xEE marks bytes left untouched.
        for (uint64_t i = 0; i < s->size; i++) s->data[i] = (uint8_t)(0x10 + i);
        uint8_t out[32];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(am_storage_read(s, c.offset, out, c.buffer), c.copied) << c.offset;
        for (uint64_t i = 0; i < sizeof out; i++)
            ASSERT_EQ(out[i], i < c.copied ? 0x10 + c.offset + i : 0xEE) << c.offset << " " << i;

        uint8_t in[32];
        memset(in, 0x77, sizeof in);
        EXPECT_EQ(am_storage_write(s, c.offset, in, c.buffer), c.copied) << c.offset;
        for (uint64_t i = 0; i < s->size; i++) {
            // The index is checked against the offset before subtracting, so the unsigned
            // difference never wraps.
            bool written = i >= c.offset && i - c.offset < c.copied;
            ASSERT_EQ(s->data[i], written ? 0x77 : 0x10 + i) << c.offset << " " << i;
        }
    }
}

TEST_F(Applet, StorageAccessorUsesTheGameBuffers) {
    reserve_guest();
    Call call;
    call.run_u64(am_library_applet_creator, 10, 12);
    ServiceObject* storage = call.object();
    ASSERT_NE(storage, nullptr);
    Call acc;
    acc.self = storage;
    acc.run(am_storage, 0);
    acc.self = acc.object();
    ASSERT_NE(acc.self, nullptr);

    uint8_t* src = guest(SCRATCH);
    for (int i = 0; i < 16; i++) src[i] = (uint8_t)(0xA0 + i);
    acc.in_buffer(SCRATCH, 16);
    // The storage holds 12 bytes, so a 16-byte buffer written at offset 4 stores only 8 bytes. The
    // leading zeros show that a new storage starts zeroed.
    acc.run_u64(am_storage_accessor, 10, 4);  // writes 8 bytes: up to the end
    const AmStorage* s = (const AmStorage*)storage->data;
    uint8_t want[12] = {0, 0, 0, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
    EXPECT_EQ(memcmp(s->data, want, 12), 0);

    Call read;
    read.self = acc.self;
    uint8_t* dst = guest(SCRATCH + 0x100);
    memset(dst, 0xEE, 32);
    read.out_buffer(SCRATCH + 0x100, 16);
    // Command 11 reads into the game's out buffer. From offset 8 only four bytes remain, and
    // nothing comes back in the reply data.
    read.run_u64(am_storage_accessor, 11, 8);  // 4 bytes left from offset 8
    for (int i = 0; i < 32; i++) ASSERT_EQ(dst[i], i < 4 ? want[8 + i] : 0xEE) << i;
    EXPECT_EQ(read.reply.data_size, 0u);

    // Other accessor and storage commands log "(ok)". Storage command 1 pushes no object.
    std::string log = stderr_of([&] { read.run(am_storage_accessor, 3); });
    EXPECT_EQ(log, "[am] IStorageAccessor cmd 3 (ok)\n");
    Call other;
    other.self = storage;
    log = stderr_of([&] { other.run(am_storage, 1); });
    EXPECT_EQ(log, "[am] IStorage cmd 1 (ok)\n");
    EXPECT_EQ(other.reply.out_object_count, 0);
}

TEST_F(Applet, LibraryAppletEndsAtOnce) {
    reserve_guest();
    Call creator;
    // The two `u32` arguments are the applet id and the mode. The handler logs both and pushes an
    // accessor for that applet.
    uint32_t args[2] = {0x11, 3};
    std::string log = stderr_of([&] { creator.run(am_library_applet_creator, 0, args, sizeof args); });
    EXPECT_EQ(log, "[am] library applet 0x11 (mode 3): ends at once\n");
    Call call;
    call.self = pushed(creator, "ILibraryAppletAccessor", am_library_applet_accessor);
    ASSERT_NE(call.self, nullptr);

    // The applet is finished at once: command 0 copies a handle to an event that is already
    // signaled, and command 1 answers the byte 1.
    call.run(am_library_applet_accessor, 0);
    KernelObject* done = copied_object(call);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->signaled, 1);
    call.run(am_library_applet_accessor, 1);
    EXPECT_EQ(call.reply.data_size, 1u);
    EXPECT_EQ(call.u8(0), 1);
    // These commands succeed silently, with no reply data and no log.
    for (uint32_t command : {10u, 20u, 25u, 30u}) {
        log = stderr_of([&] { call.run(am_library_applet_accessor, command); });
        EXPECT_EQ(call.reply.data_size, 0u);
        EXPECT_EQ(call.reply.result, 0u);
        EXPECT_EQ(log, "") << command;
    }
    // Commands 101 and 104 answer `AM_RESULT_NO_DATA`. Commands 105 and 106 give events that are
    // not signaled.
    for (uint32_t command : {101u, 104u}) {
        call.run(am_library_applet_accessor, command);
        EXPECT_EQ(call.reply.result, AM_RESULT_NO_DATA);
        EXPECT_EQ(call.reply.data_size, 0u);
    }
    for (uint32_t command : {105u, 106u}) {
        call.run(am_library_applet_accessor, command);
        KernelObject* event = copied_object(call);
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->signaled, 0);
    }
    // An unknown accessor command is logged together with the applet id it was made for.
    log = stderr_of([&] { call.run(am_library_applet_accessor, 150); });
    EXPECT_EQ(log, "[am] ILibraryAppletAccessor (applet 0x11) cmd 150 (ok)\n");
}

TEST_F(Applet, ErrorTexts) {
    // Builds a zeroed report of the given size with the report type in byte 0.
    auto arg = [](uint8_t type, uint64_t size) {
        std::vector<uint8_t> a(size, 0);
        a[0] = type;
        return a;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> arg;
        const char* want;
    };
    std::vector<Case> cases;
    // Reports too short for their type, and types without readable details, fall back to the
    // generic "(type N)" text.
    cases.push_back({"short", arg(3, 8), "The game reports an error (type 3)."});
    cases.push_back({"short type 0", arg(0, 19), "The game reports an error (type 0)."});
    cases.push_back({"type 1", arg(1, 40), "The game reports an error (type 1)."});
    {
        auto a = arg(2, 24);
        // A type-2 report carries its code at offset 8 and its text from offset 20 to the end. At
        // 20 bytes there is no text, so the generic form is used.
        put32(a, 8, 2345);
        memcpy(a.data() + 20, "abcd", 4);
        cases.push_back({"type 2 text", a, "The game reports error 2345: abcd"});
    }
    {
        auto a = arg(2, 20);  // no text at all
        put32(a, 8, 2345);
        cases.push_back({"type 2 without text", a, "The game reports an error (type 2)."});
    }
    {
        auto a = arg(0, 24);
        // With byte 6 set, a type-0 report prints the two `u32` values at offsets 8 and 12 as
        // 2168-0002.
        a[6] = 1;
        put32(a, 8, 2168);
        put32(a, 12, 2);
        cases.push_back({"type 0 direct", a, "The game reports error 2168-0002."});
    }
    {
        auto a = arg(0, 24);
        // Here the value at offset 16 has 22 in its low nine bits and 123 above them, and the
        // expected text shows these as 2022-0123.
        put32(a, 16, (123u << 9) | 0x16);
        cases.push_back({"type 0 result", a, "The game reports error 2022-0123."});
    }
    for (const Case& c : cases) {
        char text[AM_ERROR_TEXT_MAX + 1];
        am_error_text(c.arg.data(), c.arg.size(), text, sizeof text);
        EXPECT_STREQ(text, c.want) << c.what;
    }

    // A long message is cut to 511 characters; the output to its buffer.
    auto a = arg(2, 20 + 1000);
    put32(a, 8, 7);
    memset(a.data() + 20, 'm', 1000);
    char text[AM_ERROR_TEXT_MAX + 1];
    am_error_text(a.data(), a.size(), text, sizeof text);
    // The 1000 'm' characters shrink to 511 in the message.
    EXPECT_EQ(std::string(text), "The game reports error 7: " + std::string(511, 'm'));
    char small[10];
    memset(small, '#', sizeof small);
    // A buffer of 8 gets seven characters and a terminator, and byte 8 keeps its '#'.
    am_error_text(a.data(), a.size(), small, 8);
    EXPECT_STREQ(small, "The gam");
    EXPECT_EQ(small[8], '#');
    am_error_text(a.data(), a.size(), small, 0);  // nothing at all
    // A size of 0 writes nothing, so `small` still starts with the 'T' from the previous call.
    EXPECT_EQ(small[0], 'T');
}

namespace {
// Pushes a storage holding arg into an accessor for the applet and returns
// what was logged.
std::string push_into_applet(uint32_t applet_id, const std::vector<uint8_t>& arg, uint32_t command = 100) {
    Call creator;
    uint32_t args[2] = {applet_id, 0};
    // Mode 0 is passed, and the pushed object is the accessor for that applet.
    creator.run(am_library_applet_creator, 0, args, sizeof args);
    ServiceObject* accessor = creator.object();
    // Creates a storage exactly as long as the argument, then fills it from offset 0.
    creator.run_u64(am_library_applet_creator, 10, arg.size());
    ServiceObject* storage = creator.object();
    AmStorage* s = (AmStorage*)storage->data;
    am_storage_write(s, 0, arg.data(), arg.size());

    // The storage goes in as the first input object of a domain request.
    static ServiceObject* domain[IPC_DOMAIN_SLOTS];
    // A domain table of storage objects. Slot 5 holds the storage, and the request names that slot
    // as its only input object.
    memset(domain, 0, sizeof domain);
    domain[5] = storage;
    Call call;
    call.self = accessor;
    call.req.domain = domain;
    call.req.in_objects[0] = 5;
    call.req.in_object_count = 1;
    std::string log = stderr_of([&] {
        call.req.type = 4;
        call.req.command = command;
        call.req.data = call.args;
        // The handler is called directly with this prepared request, rather than through `run`,
        // and only its stderr is kept.
        am_library_applet_accessor(accessor, &call.req, &call.reply);
    });
    EXPECT_EQ(call.reply.data_size, 0u);
    EXPECT_EQ(call.reply.result, 0u);
    return log;
}

// Builds a type-2 report with the code at offset 8 in host byte order and the text from offset 20,
// cut to fit. For example, `type2(9, "x", 21)` holds exactly one text byte. Callers pass sizes of
// at least 20.
std::vector<uint8_t> type2(uint32_t code, const char* text, size_t size) {
    std::vector<uint8_t> a(size, 0);
    a[0] = 2;
    memcpy(a.data() + 8, &code, 4);
    memcpy(a.data() + 20, text, strnlen(text, size - 20));
    return a;
}
}  // namespace

TEST_F(Applet, ErrorAppletBecomesANotice) {
    std::string log = push_into_applet(AM_APPLET_ERROR, type2(1234, "abcd", 24));
    // The notice thread may log its own line meanwhile.
    EXPECT_EQ(log.rfind("[am] error applet: The game reports error 1234: abcd\n", 0), 0u) << log;
    std::string shown = notice_shown();
    // The notice repeats the error text and goes on with advice that names the config file.
    EXPECT_EQ(shown.rfind("The game reports error 1234: abcd If this is an online error", 0), 0u) << shown;
    EXPECT_NE(shown.find("tarvo-config.json"), std::string::npos) << shown;
}

TEST_F(Applet, ErrorAppletThroughPushInData103) {
    // Command 103 is accepted as a push of the report, just as 100 is.
    std::string log = push_into_applet(AM_APPLET_ERROR, type2(9, "x", 21), 103);
    EXPECT_EQ(log.rfind("[am] error applet: The game reports error 9: x\n", 0), 0u) << log;
    EXPECT_EQ(notice_shown().rfind("The game reports error 9: x", 0), 0u);
}

TEST_F(Applet, StoragesThatAreNoErrorReportShowNothing) {
    struct Case {
        const char* what;
        uint32_t applet;
        std::vector<uint8_t> arg;
    } cases[] = {
        {"32 bytes", AM_APPLET_ERROR, type2(1, "abcd", 32)},
        {"7 bytes", AM_APPLET_ERROR, std::vector<uint8_t>(7, 0)},
        {"type above 8", AM_APPLET_ERROR, std::vector<uint8_t>{9, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"another applet", 0x11, type2(1, "abcd", 24)},
    };
    for (const Case& c : cases) EXPECT_EQ(push_into_applet(c.applet, c.arg), "") << c.what;
    char text[8];
    // The fixture cleared the notice slot, so any notice here would have come from these pushes.
    EXPECT_FALSE(notice_current(text, sizeof text));
}

TEST_F(Applet, ResetForgetsTheBoot) {
    reserve_guest();
    Call root;
    root.run(ipc_service_appletoe, 0);
    KernelEvent* first = am_message_event();
    ASSERT_NE(first, nullptr);
    Call getter;
    // Popping the focus message empties the queue.
    getter.run(am_common_state_getter, 1);
    EXPECT_EQ(am_message_count(), 0);

    am_reset();
    EXPECT_EQ(am_message_event(), nullptr);
    // With no event after the reset, command 0 still copies one handle, but that handle is 0.
    getter.run(am_common_state_getter, 0);  // no event yet: handle 0
    EXPECT_EQ(getter.reply.copy_count, 1);
    EXPECT_EQ(getter.reply.copy_handles[0], 0u);

    // Opening again makes a new event, queues a new focus message and signals it.
    root.run(ipc_service_appletoe, 0);
    KernelEvent* second = am_message_event();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(am_message_count(), 1);
    EXPECT_EQ(second->head.signaled, 1);
    getter.run(am_common_state_getter, 1);
    EXPECT_EQ(getter.u32(0), AM_MESSAGE_FOCUS);
}

TEST_F(Applet, ResetHookRunsAfterTheDisplaysAndIsRunByTheTable) {
    size_t n = 0;
    // `am_reset` must come after `vi_reset` in the table that `reset_hooks_run` walks.
    const ResetHook* rst = reset_hook_table(&n);
    int am = -1, vi = -1;
    for (size_t i = 0; i < n; i++) {
        if (rst[i] == am_reset) am = (int)i;
        if (rst[i] == vi_reset) vi = (int)i;
    }
    ASSERT_GE(am, 0);
    ASSERT_GE(vi, 0);
    EXPECT_GT(am, vi);

    reserve_guest();
    Call root;
    root.run(ipc_service_appletoe, 0);
    Call functions;
    // Taking the launch parameter here makes the second request below show that running the table
    // resets it.
    functions.run_u32(am_application_functions, 1, 2);
    ASSERT_NE(am_message_event(), nullptr);
    reset_hooks_run();
    EXPECT_EQ(am_message_event(), nullptr);
    EXPECT_EQ(am_message_count(), 0);
    functions.run_u32(am_application_functions, 1, 2);
    EXPECT_EQ(functions.reply.result, 0u);
}

// The game's road: "sm:" -> "appletOE" -> proxy -> getter, the message event
// through a wait, the message, then storages and the error applet with the
// storage passed as a copy handle.
TEST_F(Applet, RequestsThroughTheIpcPath) {
    reserve_guest();
    Guest g;
    // `g.open` resolves the named service, and `g.object(handle, command)` asks that object for a
    // sub-object by command number.
    KernelHandle applet = g.open("appletOE");
    ASSERT_NE(applet, 0u);
    KernelHandle proxy = g.object(applet, 0);
    ASSERT_NE(proxy, 0u);
    KernelHandle getter = g.object(proxy, 0);
    ASSERT_NE(getter, 0u);

    TestIpcRequest req;
    req.command = 0;
    TestIpcReply r = g.send(getter, req);
    ASSERT_EQ(r.copies.size(), 1u);
    KernelHandle event = r.copies[0];
    EXPECT_EQ(g.poll(event), 0u);

    req.command = 1;
    r = g.send(getter, req);
    EXPECT_EQ(r.result, 0u);
    ASSERT_GE(r.data.size(), 4u);
    EXPECT_EQ(r.data_u32(0), AM_MESSAGE_FOCUS);
    r = g.send(getter, req);
    EXPECT_EQ(r.result, AM_RESULT_NO_MESSAGE);
    EXPECT_EQ(g.poll(event), (uint64_t)KERNEL_TIMED_OUT);

    // A 12-byte storage, written and read through the game's buffers.
    KernelHandle creator = g.object(proxy, 11);
    ASSERT_NE(creator, 0u);
    TestIpcRequest make;
    make.command = 10;
    // Storage creation returns its handle as a move, not a copy.
    make.arg_u64(12);
    r = g.send(creator, make);
    ASSERT_EQ(r.moves.size(), 1u);
    KernelHandle storage = r.moves[0];
    KernelHandle accessor = g.object(storage, 0);
    ASSERT_NE(accessor, 0u);
    for (int i = 0; i < 16; i++) guest(SCRATCH)[i] = (uint8_t)('a' + i);
    TestIpcRequest write;
    write.command = 10;
    write.arg_u64(0);
    // Writes travel in an `a` buffer and reads in a `b` buffer. Reading 16 bytes from offset 8 of
    // the 12 letters "a" to "l" returns only "ijkl".
    write.a.push_back({SCRATCH, 16});
    r = g.send(accessor, write);
    EXPECT_EQ(r.result, 0u);
    memset(guest(SCRATCH + 0x100), 0xEE, 16);
    TestIpcRequest read;
    read.command = 11;
    read.arg_u64(8);
    read.b.push_back({SCRATCH + 0x100, 16});
    r = g.send(accessor, read);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(memcmp(guest(SCRATCH + 0x100), "ijkl", 4), 0);
    for (int i = 4; i < 16; i++) EXPECT_EQ(guest(SCRATCH + 0x100)[i], 0xEE) << i;

    // The error applet gets a 24-byte report as the first input object.
    TestIpcRequest create;
    create.command = 0;
    create.arg_u32(AM_APPLET_ERROR);
    create.arg_u32(0);
    r = g.send(creator, create);
    ASSERT_EQ(r.moves.size(), 1u);
    KernelHandle error_applet = r.moves[0];
    // The same creation request is reused with a size of 24 for the report storage.
    make.args.clear();
    make.arg_u64(24);
    r = g.send(creator, make);
    ASSERT_EQ(r.moves.size(), 1u);
    KernelHandle report = r.moves[0];
    KernelHandle report_accessor = g.object(report, 0);
    std::vector<uint8_t> arg = type2(4321, "oops", 24);
    memcpy(guest(SCRATCH), arg.data(), arg.size());
    write.a[0] = {SCRATCH, 24};
    g.send(report_accessor, write);
    TestIpcRequest push;
    push.command = 100;
    // The report storage goes to the error applet as a copy handle rather than through a domain
    // slot.
    push.copies.push_back(report);
    std::string log = stderr_of([&] { r = g.send(error_applet, push); });
    EXPECT_EQ(r.result, 0u);
    EXPECT_NE(log.find("[am] error applet: The game reports error 4321: oops\n"), std::string::npos) << log;
    EXPECT_EQ(notice_shown().rfind("The game reports error 4321: oops", 0), 0u);
}
